// Routings the routing metadata tests run over: -1 slots, repeated experts in
// one token, ids out of range on both sides, unused experts, one expert with
// every pair, and counts around the 256-pair block.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "gpu_test_util.h"

namespace xq_test {

struct Routing {
  std::string name;
  int num_tokens, top_k, num_experts;
  std::vector<int> ids;  // num_tokens x top_k
};

// Ids drawn from [lo, hi] for every pair.
inline Routing random_routing(std::string name, int tokens, int top_k, int experts, int lo, int hi) {
  Routing r{std::move(name), tokens, top_k, experts, {}};
  for (int i = 0; i < tokens * top_k; ++i) r.ids.push_back(uniform_int(lo, hi));
  return r;
}

inline std::vector<Routing> routing_cases() {
  std::vector<Routing> cases;
  cases.push_back({"hand_made", 4, 3, 6, {2, 2, -1, /**/ 0, 6, 2, /**/ -1, -1, -1, /**/ 5, 9, -3}});
  cases.push_back({"all_empty", 3, 2, 4, {-1, -1, -1, -1, -1, -1}});
  cases.push_back({"one_expert_takes_all", 129, 2, 8, std::vector<int>(258, 3)});
  cases.push_back(random_routing("mixed_with_out_of_range", 257, 4, 16, -2, 18));
  cases.push_back(random_routing("few_experts_used", 17, 3, 64, -1, 5));
  cases.push_back(random_routing("single_token", 1, 8, 32, -1, 31));
  return cases;
}

// Counts per expert of the ids in [0, E).
inline std::vector<int> ref_counts(const Routing& r) {
  std::vector<int> c(size_t(r.num_experts), 0);
  for (int id : r.ids)
    if (id >= 0 && id < r.num_experts) ++c[size_t(id)];
  return c;
}

inline std::vector<int> exclusive_sum(const std::vector<int>& v) {
  std::vector<int> out(v.size() + 1, 0);
  for (size_t i = 0; i < v.size(); ++i) out[i + 1] = out[i] + v[i];
  return out;
}

// The ascending distinct ids in [0, E).
inline std::vector<int> active_list(const Routing& r) {
  std::vector<int> c = ref_counts(r), a;
  for (int e = 0; e < r.num_experts; ++e)
    if (c[size_t(e)] > 0) a.push_back(e);
  return a;
}

// Positions are right when every pair of an expert in `listed` has a distinct
// row in [offsets[id], offsets[id] + counts[id]) and every other pair has -1.
inline void expect_positions(const Routing& r, const std::vector<int>& positions, const std::vector<int>& offsets,
                             const std::vector<int>& listed) {
  const std::vector<int> counts = ref_counts(r);
  std::vector<std::vector<bool>> seen(size_t(r.num_experts));
  for (int e = 0; e < r.num_experts; ++e) seen[size_t(e)].assign(size_t(counts[size_t(e)]), false);
  for (size_t i = 0; i < r.ids.size(); ++i) {
    const int id = r.ids[i];
    const bool in_list = id >= 0 && id < r.num_experts &&
                         std::find(listed.begin(), listed.end(), id) != listed.end();
    if (!in_list) {
      EXPECT_EQ(positions[i], -1) << "pair " << i << " id " << id;
      continue;
    }
    const int rank = positions[i] - offsets[size_t(id)];
    ASSERT_TRUE(rank >= 0 && rank < counts[size_t(id)]) << "pair " << i << " id " << id << " row " << positions[i];
    EXPECT_FALSE(seen[size_t(id)][size_t(rank)]) << "row " << positions[i] << " given twice";
    seen[size_t(id)][size_t(rank)] = true;
  }
}

}  // namespace xq_test
