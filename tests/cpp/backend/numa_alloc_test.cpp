// NUMA-local aligned blocks: alignment, header, failure report.
#include <gtest/gtest.h>
#include <numaif.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cpu/backend/numa_alloc.h"
#include "cpu/backend/numa_support.h"
#include "test_util.h"

namespace {

NumaAllocHeader header_of(void* block) {
  NumaAllocHeader h;
  std::memcpy(&h, static_cast<char*>(block) - sizeof h, sizeof h);
  return h;
}

TEST(NumaAlloc, BlocksAreAlignedWithTheirHeaderBelow) {
  // Sizes around the alignment and the page, and a few MiB.
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{63}, size_t{64}, size_t{65},
                      size_t{4017}, size_t{4096}, size_t{4097}, size_t{3} << 20}) {
    SCOPED_TRACE("size " + std::to_string(size));
    void* block = numa_alloc_aligned(size, 0);
    ASSERT_NE(block, nullptr);
    const auto b = reinterpret_cast<uintptr_t>(block);
    EXPECT_EQ(b % 64, 0u);
    const NumaAllocHeader h = header_of(block);
    const auto raw = reinterpret_cast<uintptr_t>(h.raw);
    EXPECT_EQ(h.size, size + 79);
    EXPECT_GE(b - raw, 16u);
    EXPECT_LE(b - raw, 79u);
    EXPECT_LE(b + size, raw + h.size);
    // The whole block is usable, first and last byte included.
    if (size > 0) {
      std::memset(block, 0xA5, size);
      EXPECT_EQ(static_cast<unsigned char*>(block)[size - 1], 0xA5);
    }
    numa_free_aligned(block);
  }
}

TEST(NumaAlloc, ManyBlocksFreedInAnyOrder) {
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i) {
    blocks.push_back(numa_alloc_aligned(static_cast<size_t>(i) * 97, 0));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (size_t i = 0; i < blocks.size(); i += 2) numa_free_aligned(blocks[i]);
  for (size_t i = 1; i < blocks.size(); i += 2) numa_free_aligned(blocks[i]);
}

// Where the system refuses memory binding, or libnuma reports NUMA
// unavailable, blocks are the same but unbound: nothing calls mbind (which
// would be refused, and libnuma would complain once per block). Freeing
// unmaps the whole raw range either way.
TEST(NumaAlloc, BlocksWithoutMemoryBindingAreUnboundAndFreedWhole) {
  const xq::NumaSupport real = xq::numa_support();
  if (!real.memory_binding) GTEST_SKIP() << "this process may not bind memory, so no block could be bound";
  const struct {
    const char* name;
    xq::NumaSupport support;
    int policy;
  } cases[] = {
      {"memory binding", {true, true}, MPOL_BIND},
      {"memory binding refused", {true, false}, MPOL_DEFAULT},
      {"no NUMA", {false, false}, MPOL_DEFAULT},
  };
  const long page = sysconf(_SC_PAGESIZE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xq::set_numa_support_for_testing(c.support);
    testing::internal::CaptureStderr();
    const size_t size = 3 * static_cast<size_t>(page) + 5;
    void* block = numa_alloc_aligned(size, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    const NumaAllocHeader h = header_of(block);
    EXPECT_EQ(h.size, size + 79);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h.raw) % static_cast<uintptr_t>(page), 0u);
    std::memset(block, 0x5A, size);
    int mode = -1;
    unsigned long nodes[16] = {};
    ASSERT_EQ(syscall(SYS_get_mempolicy, &mode, nodes, 16UL * 64, block, static_cast<unsigned long>(MPOL_F_ADDR)), 0);
    EXPECT_EQ(mode, c.policy);
    if (c.policy == MPOL_BIND) {
      EXPECT_EQ(nodes[0], 1u);
    }
    numa_free_aligned(block);
    // Every page of the raw range is unmapped again.
    const size_t pages = (h.size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page);
    std::vector<unsigned char> resident(pages);
    EXPECT_EQ(mincore(h.raw, h.size, resident.data()), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  xq::set_numa_support_for_testing(real);
}

TEST(NumaAlloc, FailureWritesOneLineAndReturnsNull) {
  const size_t max = std::numeric_limits<size_t>::max();
  const struct {
    size_t size;
    int node;
  } cases[] = {
      {size_t{1} << 60, 0},  // more than any machine has
      {max - 78, 0},         // size + 79 would wrap to 0
      {max, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    testing::internal::CaptureStderr();
    void* block = numa_alloc_aligned(c.size, c.node);
    const std::vector<std::string> lines = xq_test::split_lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(block, nullptr);
    const std::string expected =
        "Failed to allocate " + std::to_string(c.size) + " bytes on NUMA node " + std::to_string(c.node);
    // libnuma may add a warning of its own; ours is there exactly once.
    int ours = 0;
    for (const std::string& l : lines) ours += l == expected;
    EXPECT_EQ(ours, 1);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(report_numa_alloc_failure(12, -1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to allocate 12 bytes on NUMA node -1\n");
}

}  // namespace
