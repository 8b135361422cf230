// What the engine-level forward tests of the 16-bit and of the quantised
// engines share: narrowing to the activation type, bitwise comparison, random
// routed token batches and the row counts they give each expert, a token's
// output as the engine sums its slots, and a fixture that runs decode_one and
// cpu_prefill into NaN-filled outputs.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "forward_test_util.h"
#include "moe/expert_routing.h"
#include "reference/reference_kernels.h"

namespace xq {

inline constexpr float kQNaN = std::numeric_limits<float>::quiet_NaN();

inline BFloat16 narrow(float x, BFloat16*) { return ref::bf16_from_float(x); }
inline Float16 narrow(float x, Float16*) { return ref::f16_from_float(x); }
template <class A>
A to_act(float x) {
  return narrow(x, static_cast<A*>(nullptr));
}

// Bitwise equality of two float ranges, NaN included; reports the first
// difference.
inline ::testing::AssertionResult same_bits(const float* a, const float* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (float_bits(a[i]) != float_bits(b[i]))
      return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " (0x" << std::hex << float_bits(a[i])
                                           << ") vs " << b[i] << " (0x" << float_bits(b[i]) << ")" << std::dec;
  return ::testing::AssertionSuccess();
}
inline ::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
  return same_bits(a.data(), b.data(), a.size());
}

// A batch of tokens: input rows, k ids and weights per token. Empty choices
// get a NaN routing weight, which must never be read.
template <class A>
struct Batch {
  int qlen = 0, k = 0;
  std::vector<A> x;          // [qlen][H]
  std::vector<int32_t> ids;  // [qlen][k]
  std::vector<float> w;      // [qlen][k]

  const A* row(int t, int64_t H) const { return x.data() + t * H; }
};

// Random tokens routed to experts [0, routable) with a share of empty choices
// and repeated experts.
template <class A>
Batch<A> random_batch(int qlen, int k, int64_t H, int routable, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Batch<A> b;
  b.qlen = qlen;
  b.k = k;
  b.x.resize(static_cast<size_t>(qlen * H));
  for (auto& v : b.x) v = to_act<A>(dist(rng));
  b.ids.resize(static_cast<size_t>(qlen * k));
  b.w.resize(static_cast<size_t>(qlen * k));
  for (size_t i = 0; i < b.ids.size(); ++i) {
    b.ids[i] = rng() % 8 == 0 ? -1 : static_cast<int32_t>(rng() % routable);
    b.w[i] = b.ids[i] < 0 ? kQNaN : dist(rng);
  }
  return b;
}

// Rows each expert gets from tokens [t0, t1) of ids ([qlen][k]): the row
// counts of the products of one grouped forward over those tokens.
inline std::vector<int> expert_rows(const std::vector<int32_t>& ids, int k, int t0, int t1, int expert_num) {
  std::vector<int> rows(static_cast<size_t>(expert_num), 0);
  for (int i = t0 * k; i < t1 * k; ++i)
    if (is_routed_expert(ids[i], expert_num)) ++rows[ids[i]];
  return rows;
}

// A token's output [H] from its k slots' down rows (empty for empty slots):
// a plain product for slot 0, fused steps in slot order for the later ones;
// the weight of an empty slot is not read.
inline std::vector<float> weighted_slots(const std::vector<std::vector<float>>& down, const int32_t* ids,
                                         const float* weights, int k, int64_t H, int expert_num) {
  std::vector<float> out(static_cast<size_t>(H), 0.0f);
  for (int64_t j = 0; j < H; ++j) {
    float acc = is_routed_expert(ids[0], expert_num) ? weights[0] * down[0][j] : 0.0f;
    for (int s = 1; s < k; ++s)
      if (is_routed_expert(ids[s], expert_num)) acc = std::fmaf(weights[s], down[s][j], acc);
    out[j] = acc;
  }
  return out;
}

// decode_one of token t and cpu_prefill of a whole batch, each into an output
// filled with NaN before, so that an unwritten value shows.
template <class Engine>
class EngineForwardTest : public ::testing::Test {
 protected:
  using A = typename Engine::Act;

  static std::vector<float> decode(Engine& e, const Batch<A>& b, int t) {
    const int64_t H = e.config_.hidden_size;
    std::vector<float> out(static_cast<size_t>(H), kQNaN);
    e.decode_one(b.k, b.ids.data() + t * b.k, b.w.data() + t * b.k, b.row(t, H), out.data());
    return out;
  }
  static std::vector<float> prefill(Engine& e, const Batch<A>& b) {
    std::vector<float> out(static_cast<size_t>(b.qlen) * e.config_.hidden_size, kQNaN);
    e.cpu_prefill(b.qlen, b.k, b.ids.data(), b.w.data(), b.x.data(), out.data());
    return out;
  }
  // Token t's row of a batch's outputs.
  static std::vector<float> row(const std::vector<float>& all, int t, int64_t H) {
    return std::vector<float>(all.begin() + t * H, all.begin() + (t + 1) * H);
  }
};

}  // namespace xq
