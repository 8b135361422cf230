// Shared pieces of the GPU code's host tests: one seed for every generator
// (XQ_TEST_SEED overrides it; printed on failure), running a thread body over
// a whole grid, and the 16-bit element types' bits.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include "host_launch.h"

namespace xq_test {

inline uint64_t gpu_test_seed() {
  static const uint64_t seed = [] {
    const char* s = std::getenv("XQ_TEST_SEED");
    return s != nullptr ? std::strtoull(s, nullptr, 10) : uint64_t(20261213);
  }();
  return seed;
}
#define XQ_SEED_TRACE() SCOPED_TRACE("seed " + std::to_string(::xq_test::gpu_test_seed()) + " (XQ_TEST_SEED)")

inline std::mt19937_64& rng() {
  static std::mt19937_64 g(gpu_test_seed());
  return g;
}
inline int uniform_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng()); }

// Runs body(point) for every thread of the grid, block after block.
template <class F>
void run_grid(dim3 grid, dim3 block, F body) {
  const xq::LaunchShape s{grid, block, 0, nullptr};
  for_each_block(s, [&](uint3 b) { for_each_thread(s, b, body); });
}

template <class T>
uint16_t bits_of(T v) {
  uint16_t b;
  std::memcpy(&b, &v, 2);
  return b;
}
template <class T>
T from_bits(uint16_t b) {
  T v;
  std::memcpy(static_cast<void*>(&v), &b, 2);
  return v;
}
inline uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
// A quiet NaN that no kernel writes: unwritten elements show as this pattern.
template <class T>
T unwritten() {
  return from_bits<T>(0x7FD3);
}

template <class T>
const char* element_name();
template <>
inline const char* element_name<__nv_bfloat16>() {
  return "bf16";
}
template <>
inline const char* element_name<__half>() {
  return "half";
}

// The reference's fast-math step: subnormal to signed zero.
inline float ref_ftz(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x; }
inline float ref_mul(float a, float b) { return ref_ftz(ref_ftz(a) * ref_ftz(b)); }

}  // namespace xq_test
