#include "forward_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace xq {

uint32_t test_seed() {
  static const uint32_t seed = [] {
    const char* s = std::getenv("XQ_TEST_SEED");
    return s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : 20261212u;
  }();
  return seed;
}

namespace {
// Prints the seed after every failed test so that a failure can be replayed
// with XQ_TEST_SEED.
class SeedPrinter : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result()->Failed()) std::printf("[ seed ] XQ_TEST_SEED=%u\n", test_seed());
  }
};
const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SeedPrinter);
  return true;
}();
}  // namespace

}  // namespace xq
