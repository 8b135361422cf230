// Thread bodies of the routing metadata kernels: per-expert counts of the
// (token, choice) pairs, and each pair's row in the grouped-by-expert layout.
//
// A pair whose id lies outside [0, num_experts) belongs to no expert: it is
// not counted, gets position -1 and touches no counter (-1 marks an empty
// choice; any other such id would index the counters and offsets out of
// bounds).
#pragma once

#include <cstdint>

#include "cuda/gpu_launch.h"

namespace xq {
namespace gpu {

XQ_GPU_HD inline int atomic_fetch_add(int* p, int v) {
#if defined(__CUDA_ARCH__)
  return atomicAdd(p, v);
#else
  return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
#endif
}

// Pair i = block x * block size + thread x.
XQ_GPU_HD inline int64_t flat_index(const GridPoint& p) {
  return static_cast<int64_t>(p.block.x) * p.block_dim.x + p.thread.x;
}

XQ_GPU_HD inline void compute_expert_counts_thread(const GridPoint& p, const int* topk_ids, int* counts,
                                                   int num_tokens, int top_k, int num_experts) {
  const int64_t i = flat_index(p);
  if (i >= static_cast<int64_t>(num_tokens) * top_k) return;
  const int id = topk_ids[i];
  if (id >= 0 && id < num_experts) atomic_fetch_add(&counts[id], 1);
}

// positions[i] = expert_offsets[id] + the pair's rank among its expert's
// pairs (the order in which threads reach the counter). With a filter, ids
// not in expert_filter[0, filter_len) get -1 as well.
XQ_GPU_HD inline void compute_token_positions_thread(const GridPoint& p, const int* topk_ids,
                                                     const int* expert_offsets, int* positions, int* counters,
                                                     int num_tokens, int top_k, int num_experts,
                                                     const int* expert_filter, int filter_len) {
  const int64_t i = flat_index(p);
  if (i >= static_cast<int64_t>(num_tokens) * top_k) return;
  const int id = topk_ids[i];
  if (id < 0 || id >= num_experts) {
    positions[i] = -1;
    return;
  }
  if (expert_filter != nullptr) {
    bool listed = false;
    for (int j = 0; j < filter_len && !listed; ++j) listed = expert_filter[j] == id;
    if (!listed) {
      positions[i] = -1;
      return;
    }
  }
  positions[i] = expert_offsets[id] + atomic_fetch_add(&counters[id], 1);
}

}  // namespace gpu
}  // namespace xq
