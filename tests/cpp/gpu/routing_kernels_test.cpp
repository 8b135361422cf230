// The count and position kernels' thread bodies over whole grids of 256-thread
// blocks, against counts and offsets worked out from the routing here. Any
// order of the rows within an expert's group is accepted.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cuda/routing_kernels.h"
#include "gpu_test_util.h"
#include "routing_test_cases.h"

namespace xq_test {
namespace {

constexpr int kGuard = 4;  // canary counters after the experts'
constexpr int kCanary = 0x5EED;

dim3 pair_grid(const Routing& r) { return dim3(unsigned((r.ids.size() + 255) / 256)); }

std::vector<int> run_counts(const Routing& r) {
  std::vector<int> counts(size_t(r.num_experts + kGuard), kCanary);
  std::fill(counts.begin(), counts.begin() + r.num_experts, 0);
  run_grid(pair_grid(r), dim3(256), [&](const xq::GridPoint& p) {
    xq::gpu::compute_expert_counts_thread(p, r.ids.data(), counts.data(), r.num_tokens, r.top_k, r.num_experts);
  });
  for (int g = 0; g < kGuard; ++g) EXPECT_EQ(counts[size_t(r.num_experts + g)], kCanary) << "counter past the experts";
  counts.resize(size_t(r.num_experts));
  return counts;
}

// Positions from the given offsets, with an optional filter; checks that the
// counters end as the listed experts' counts and nothing past them moved.
std::vector<int> run_positions(const Routing& r, const std::vector<int>& offsets, const std::vector<int>* filter) {
  std::vector<int> positions(r.ids.size(), 12345);
  std::vector<int> counters(size_t(r.num_experts + kGuard), kCanary);
  std::fill(counters.begin(), counters.begin() + r.num_experts, 0);
  const int* f = filter != nullptr ? filter->data() : nullptr;
  const int flen = filter != nullptr ? int(filter->size()) : 0;
  run_grid(pair_grid(r), dim3(256), [&](const xq::GridPoint& p) {
    xq::gpu::compute_token_positions_thread(p, r.ids.data(), offsets.data(), positions.data(), counters.data(),
                                            r.num_tokens, r.top_k, r.num_experts, f, flen);
  });
  for (int g = 0; g < kGuard; ++g) EXPECT_EQ(counters[size_t(r.num_experts + g)], kCanary) << "counter past the experts";
  const std::vector<int> counts = ref_counts(r);
  for (int e = 0; e < r.num_experts; ++e) {
    const bool listed = filter == nullptr || std::find(filter->begin(), filter->end(), e) != filter->end();
    EXPECT_EQ(counters[size_t(e)], listed ? counts[size_t(e)] : 0) << "counter of expert " << e;
  }
  return positions;
}

TEST(RoutingKernelBodies, CountsAndPositionsOverEveryRouting) {
  XQ_SEED_TRACE();
  for (const Routing& r : routing_cases()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(run_counts(r), ref_counts(r));
    const std::vector<int> offsets = exclusive_sum(ref_counts(r));
    std::vector<int> all(size_t(r.num_experts));
    for (int e = 0; e < r.num_experts; ++e) all[size_t(e)] = e;
    expect_positions(r, run_positions(r, offsets, nullptr), offsets, all);
  }
}

// The filtered pass: an occurring expert missing from the filter gets -1 for
// its pairs while the others keep their rows; an empty filter gives -1 to all.
TEST(RoutingKernelBodies, FilteredPositions) {
  XQ_SEED_TRACE();
  for (const Routing& r : routing_cases()) {
    SCOPED_TRACE(r.name);
    const std::vector<int> offsets = exclusive_sum(ref_counts(r));
    std::vector<int> filter = active_list(r);
    if (!filter.empty()) filter.erase(filter.begin() + filter.size() / 2);
    expect_positions(r, run_positions(r, offsets, &filter), offsets, filter);
    const std::vector<int> none;
    std::vector<int> one_entry = {0};  // non-null, length 0
    std::vector<int> positions(r.ids.size(), 12345);
    std::vector<int> counters(size_t(r.num_experts), 0);
    run_grid(pair_grid(r), dim3(256), [&](const xq::GridPoint& p) {
      xq::gpu::compute_token_positions_thread(p, r.ids.data(), offsets.data(), positions.data(), counters.data(),
                                              r.num_tokens, r.top_k, r.num_experts, one_entry.data(), 0);
    });
    expect_positions(r, positions, offsets, none);
  }
}

}  // namespace
}  // namespace xq_test
