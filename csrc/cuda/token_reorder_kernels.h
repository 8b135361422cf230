// Thread bodies of the token reorder (token order to the grouped-by-expert
// rows) and of the weighted sum (grouped rows back to token order, weighted by
// the routing weights).
//
// Row offsets are 64-bit products: rows x hidden passes 2^31 elements on large
// batches. A pair whose id is outside [0, num_experts) belongs to no expert:
// the reorder skips a pair without a row (negative id or position), the
// weighted sum a pair whose id is not an active expert.
#pragma once

#include <cstdint>

#include "cuda/gpu_launch.h"
#include "cuda/gpu_numerics.h"

namespace xq {
namespace gpu {

// Launch: block (32, 8): x = pair within the block, y = column lane.
template <class T>
XQ_GPU_HD inline void moe_reorder_tokens_thread(const GridPoint& p, const T* input, const int* positions,
                                                const int* topk_ids, T* output, int num_tokens, int hidden,
                                                int top_k) {
  const int64_t i = static_cast<int64_t>(p.block.x) * p.block_dim.x + p.thread.x;
  if (i >= static_cast<int64_t>(num_tokens) * top_k) return;
  if (topk_ids[i] < 0) return;
  const int64_t row = positions[i];
  if (row < 0) return;
  const int64_t t = i / top_k;
  const T* src = input + t * hidden;
  T* dst = output + row * hidden;
  for (int64_t c = p.thread.y; c < hidden; c += p.block_dim.y) dst[c] = src[c];
}

// The weighted sum runs in three phases separated by block barriers; all
// threads of a block take part in the first two. active_map is the block's
// shared memory, num_experts bytes.
XQ_GPU_HD inline void weighted_sum_clear_map_thread(const GridPoint& p, unsigned char* active_map,
                                                    int num_experts) {
  for (int j = p.thread.x; j < num_experts; j += p.block_dim.x) active_map[j] = 0;
}

XQ_GPU_HD inline void weighted_sum_fill_map_thread(const GridPoint& p, unsigned char* active_map,
                                                   const int* active_experts, int num_active, int num_experts) {
  for (int j = p.thread.x; j < num_active; j += p.block_dim.x) {
    const int e = active_experts[j];
    if (e >= 0 && e < num_experts) active_map[e] = 1;
  }
}

// Launch: grid (num_tokens, ceil(hidden / 64)), block 64: one thread per
// output column of one token.
template <class T>
XQ_GPU_HD inline void weighted_sum_column_thread(const GridPoint& p, const unsigned char* active_map,
                                                 const T* expert_out, const float* topk_weights,
                                                 const int* positions, const int* topk_ids, T* output,
                                                 int num_tokens, int hidden, int top_k, bool accumulate,
                                                 int num_experts) {
  const int64_t t = p.block.x;
  const int64_t c = static_cast<int64_t>(p.block.y) * p.block_dim.x + p.thread.x;
  if (t >= num_tokens || c >= hidden) return;
  float acc = 0.0f;
  for (int k = 0; k < top_k; ++k) {
    const int64_t q = t * top_k + k;
    const int id = topk_ids[q];
    if (id < 0 || id >= num_experts || active_map[id] == 0) continue;
    const int64_t row = positions[q];
    acc = fm_fma(to_float(expert_out[row * hidden + c]), topk_weights[q], acc);
  }
  T* out = output + t * hidden + c;
  *out = from_float<T>(accumulate ? fm_add(to_float(*out), acc) : acc);
}

}  // namespace gpu
}  // namespace xq
