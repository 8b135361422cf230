// The token reorder and the weighted sum's thread bodies over whole grids (the
// weighted sum's barrier phases as three loops over each block), against a
// scalar reference. Inputs are small integers and weights powers of two, so
// every product and sum is exact and the comparison is bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cuda/token_reorder_kernels.h"
#include "gpu_test_util.h"
#include "routing_test_cases.h"

namespace xq_test {
namespace {

// Grouped rows of a routing: positions from the metadata (ranks in pair
// order), and a few padding rows after each expert's group.
struct Grouping {
  std::vector<int> positions;
  int64_t rows;
};

Grouping group_rows(const Routing& r, const std::vector<int>& listed) {
  const std::vector<int> counts = ref_counts(r);
  std::vector<int> offsets(size_t(r.num_experts), 0), next(size_t(r.num_experts), 0);
  int64_t row = 0;
  for (int e : listed) {
    offsets[size_t(e)] = int(row);
    row += counts[size_t(e)] + 3;  // padding rows nobody maps to
  }
  Grouping g{std::vector<int>(r.ids.size(), -1), row};
  for (size_t i = 0; i < r.ids.size(); ++i) {
    const int id = r.ids[i];
    if (id < 0 || id >= r.num_experts || std::find(listed.begin(), listed.end(), id) == listed.end()) continue;
    g.positions[i] = offsets[size_t(id)] + next[size_t(id)]++;
  }
  return g;
}

template <class T>
void reorder_case(const Routing& r, int hidden) {
  SCOPED_TRACE(std::string(element_name<T>()) + " hidden " + std::to_string(hidden));
  const Grouping g = group_rows(r, active_list(r));
  std::vector<T> input(size_t(r.num_tokens) * hidden);
  for (auto& v : input) v = from_bits<T>(uint16_t(uniform_int(0, 0xFFFF)));
  std::vector<T> output(size_t(g.rows + 1) * hidden, unwritten<T>());  // one canary row
  const dim3 grid(unsigned((r.ids.size() + 31) / 32));
  run_grid(grid, dim3(32, 8), [&](const xq::GridPoint& p) {
    xq::gpu::moe_reorder_tokens_thread(p, input.data(), g.positions.data(), r.ids.data(), output.data(),
                                       r.num_tokens, hidden, r.top_k);
  });
  std::vector<bool> mapped(size_t(g.rows + 1), false);
  for (size_t i = 0; i < r.ids.size(); ++i) {
    if (g.positions[i] < 0) continue;
    mapped[size_t(g.positions[i])] = true;
    const size_t t = i / size_t(r.top_k);
    for (int c = 0; c < hidden; ++c)
      ASSERT_EQ(bits_of(output[size_t(g.positions[i]) * hidden + c]), bits_of(input[t * hidden + c]))
          << "pair " << i << " column " << c;
  }
  for (size_t row = 0; row < mapped.size(); ++row) {
    if (mapped[row]) continue;
    for (int c = 0; c < hidden; ++c)
      ASSERT_EQ(bits_of(output[row * hidden + c]), bits_of(unwritten<T>())) << "row " << row << " written";
  }
}

TEST(TokenKernelBodies, ReorderCopiesEachPairsRowAndNothingElse) {
  XQ_SEED_TRACE();
  for (const Routing& r : routing_cases()) {
    SCOPED_TRACE(r.name);
    for (int hidden : {1, 8, 13, 70}) {
      reorder_case<__nv_bfloat16>(r, hidden);
      reorder_case<__half>(r, hidden);
    }
  }
}

// A pair whose id is valid but has no row (position -1) is skipped as well.
TEST(TokenKernelBodies, ReorderSkipsAPairWithoutARow) {
  const std::vector<int> ids = {1, 0}, positions = {-1, 0};
  std::vector<__half> input = {__float2half(1.0f), __float2half(2.0f)};
  std::vector<__half> output(2, unwritten<__half>());
  run_grid(dim3(1), dim3(32, 8), [&](const xq::GridPoint& p) {
    xq::gpu::moe_reorder_tokens_thread(p, input.data(), positions.data(), ids.data(), output.data() + 1, 2, 1, 1);
  });
  EXPECT_EQ(bits_of(output[0]), bits_of(unwritten<__half>())) << "wrote before the buffer";
  EXPECT_EQ(__half2float(output[1]), 2.0f);
}

template <class T>
std::vector<T> run_weighted_sum(const Routing& r, const std::vector<int>& positions, const std::vector<T>& expert_out,
                                const std::vector<float>& weights, std::vector<T> output, int hidden,
                                bool accumulate, const std::vector<int>& active) {
  const xq::LaunchShape s{dim3(unsigned(r.num_tokens), unsigned((hidden + 63) / 64)), dim3(64),
                          size_t(r.num_experts), nullptr};
  for_each_block(s, [&](uint3 b) {
    std::vector<unsigned char> shared(s.shared_bytes, 0xA5);
    for_each_thread(s, b, [&](const xq::GridPoint& p) {
      xq::gpu::weighted_sum_clear_map_thread(p, shared.data(), r.num_experts);
    });
    for_each_thread(s, b, [&](const xq::GridPoint& p) {
      xq::gpu::weighted_sum_fill_map_thread(p, shared.data(), active.data(), int(active.size()), r.num_experts);
    });
    for_each_thread(s, b, [&](const xq::GridPoint& p) {
      xq::gpu::weighted_sum_column_thread(p, shared.data(), expert_out.data(), weights.data(), positions.data(),
                                          r.ids.data(), output.data(), r.num_tokens, hidden, r.top_k, accumulate,
                                          r.num_experts);
    });
  });
  return output;
}

template <class T>
void weighted_sum_case(const Routing& r, int hidden, bool accumulate) {
  SCOPED_TRACE(std::string(element_name<T>()) + " hidden " + std::to_string(hidden) +
               (accumulate ? " accumulate" : ""));
  // The active list lacks one occurring expert: its pairs have rows but are
  // skipped like ids out of range.
  const std::vector<int> all = active_list(r);
  std::vector<int> active = all;
  if (active.size() > 1) active.erase(active.begin());
  const Grouping g = group_rows(r, all);
  std::vector<T> expert_out(size_t(g.rows) * hidden);
  for (auto& v : expert_out) v = xq::gpu::from_float<T>(float(uniform_int(-8, 8)));
  std::vector<float> weights(r.ids.size());
  for (auto& w : weights) w = std::ldexp(float(uniform_int(-1, 1)), -uniform_int(0, 3));  // 0, +-2^-j
  std::vector<T> before(size_t(r.num_tokens) * hidden);
  for (auto& v : before) v = xq::gpu::from_float<T>(float(uniform_int(-4, 4)));
  const std::vector<T> got = run_weighted_sum(r, g.positions, expert_out, weights, before, hidden, accumulate, active);
  for (int t = 0; t < r.num_tokens; ++t)
    for (int c = 0; c < hidden; ++c) {
      float acc = 0.0f;
      for (int k = 0; k < r.top_k; ++k) {
        const size_t q = size_t(t) * r.top_k + k;
        const int id = r.ids[q];
        if (id < 0 || id >= r.num_experts || std::find(active.begin(), active.end(), id) == active.end()) continue;
        acc = std::fma(xq::gpu::to_float(expert_out[size_t(g.positions[q]) * hidden + c]), weights[q], acc);
      }
      const size_t o = size_t(t) * hidden + c;
      const float want = accumulate ? xq::gpu::to_float(before[o]) + acc : acc;
      ASSERT_EQ(bits_of(got[o]), bits_of(xq::gpu::from_float<T>(want))) << "token " << t << " column " << c;
    }
}

TEST(TokenKernelBodies, WeightedSumOverEveryRouting) {
  XQ_SEED_TRACE();
  std::vector<Routing> cases = routing_cases();
  cases.push_back(random_routing("top_k_one", 40, 1, 5, -1, 6));
  for (const Routing& r : cases) {
    SCOPED_TRACE(r.name);
    for (int hidden : {1, 64, 70, 130}) {
      for (bool accumulate : {false, true}) {
        weighted_sum_case<__nv_bfloat16>(r, hidden, accumulate);
        weighted_sum_case<__half>(r, hidden, accumulate);
      }
    }
  }
}

// The weighted sum is one fp32 fused multiply-add chain over a token's
// choices in slot order. The inputs above keep every partial sum exact, so
// any order passes them; in these rows a large product cancels or swallows a
// small one, and the slot order and the reverse order give different sums.
TEST(TokenKernelBodies, WeightedSumRunsOverTheSlotsInOrder) {
  struct Case {
    const char* what;
    std::vector<float> rows;     // each slot's expert row value (one column), exact in bf16 and half
    std::vector<float> weights;  // each slot's routing weight
  };
  const Case cases[] = {
      {"cancel, then add", {1.0f, 1.0f, 1.0f}, {1e8f, -1e8f, 1.0f}},
      {"swallowed, then cancel", {1.0f, 1.0f, 1.0f}, {1.0f, 1e8f, -1e8f}},
      {"four slots", {3.0f, -2.0f, 0.5f, 2.0f}, {0.1f, 3e7f, 0.3f, 3e7f}},
      {"halves of an ulp", {1.0f, 1.0f, 1.0f, 1.0f}, {1.0f, 0x1p-24f, 0x1p-24f, -1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int k = int(c.rows.size());
    float forward = 0.0f, backward = 0.0f;
    for (int j = 0; j < k; ++j) forward = std::fma(c.rows[size_t(j)], c.weights[size_t(j)], forward);
    for (int j = k - 1; j >= 0; --j) backward = std::fma(c.rows[size_t(j)], c.weights[size_t(j)], backward);
    // One token, slot j at grouped row j of expert j.
    Routing r{c.what, 1, k, k, {}};
    std::vector<int> positions;
    for (int j = 0; j < k; ++j) {
      r.ids.push_back(j);
      positions.push_back(j);
    }
    std::vector<int> active = positions;
    const auto check = [&](auto zero) {
      using T = decltype(zero);
      const uint16_t want = bits_of(xq::gpu::from_float<T>(forward));
      ASSERT_NE(bits_of(xq::gpu::from_float<T>(backward)), want) << "the case does not tell the orders apart";
      std::vector<T> rows;
      for (float v : c.rows) rows.push_back(xq::gpu::from_float<T>(v));
      const auto got = run_weighted_sum(r, positions, rows, c.weights, std::vector<T>(1, unwritten<T>()), 1, false,
                                        active);
      EXPECT_EQ(bits_of(got[0]), want) << element_name<T>();
    };
    check(__nv_bfloat16());
    check(__half());
  }
}

// Hand-made: a token whose choices are all empty gets 0 (or keeps its value
// when accumulating); the same expert twice counts twice with its own
// weights; a zero weight adds 0.
TEST(TokenKernelBodies, WeightedSumHandMadeRows) {
  const Routing r{"hand", 3, 2, 4, {-1, -1, /**/ 2, 2, /**/ 1, 7}};
  const std::vector<int> positions = {-1, -1, 0, 1, 2, -1}, active = {1, 2};
  const std::vector<__nv_bfloat16> expert_out = {__float2bfloat16(3.0f), __float2bfloat16(5.0f),
                                                 __float2bfloat16(-2.0f)};
  const std::vector<float> weights = {1.0f, 1.0f, 0.5f, 0.25f, 0.0f, 1.0f};
  const std::vector<__nv_bfloat16> before(3, __float2bfloat16(10.0f));
  const auto fresh = run_weighted_sum(r, positions, expert_out, weights, before, 1, false, active);
  EXPECT_EQ(bits_of(fresh[0]), 0u);
  EXPECT_EQ(__bfloat162float(fresh[1]), 1.5f + 1.25f);
  EXPECT_EQ(bits_of(fresh[2]), 0u) << "a zero weight adds a zero product";
  const auto acc = run_weighted_sum(r, positions, expert_out, weights, before, 1, true, active);
  EXPECT_EQ(__bfloat162float(acc[0]), 10.0f);
  EXPECT_EQ(__bfloat162float(acc[1]), 12.75f);
}

}  // namespace
}  // namespace xq_test
