// The token reorder and weighted-sum kernels of the GPU prefill, for both
// 16-bit element types.
#include "cuda/gpu_kernel_launchers.h"
#include "cuda/token_reorder_kernels.h"

namespace xq {

template <class T>
__global__ void moe_reorder_tokens(const T* input, const int* positions, const int* topk_ids, T* output,
                                   int num_tokens, int hidden, int top_k) {
  gpu::moe_reorder_tokens_thread(this_grid_point(), input, positions, topk_ids, output, num_tokens, hidden, top_k);
}

template <class T>
__global__ void moe_weighted_sum_kernel(const T* expert_out, const float* topk_weights, const int* positions,
                                        const int* topk_ids, T* output, int num_tokens, int hidden, int top_k,
                                        bool accumulate, const int* active_experts, int num_active,
                                        int num_experts) {
  extern __shared__ unsigned char active_map[];
  const GridPoint p = this_grid_point();
  gpu::weighted_sum_clear_map_thread(p, active_map, num_experts);
  __syncthreads();
  gpu::weighted_sum_fill_map_thread(p, active_map, active_experts, num_active, num_experts);
  __syncthreads();
  gpu::weighted_sum_column_thread(p, active_map, expert_out, topk_weights, positions, topk_ids, output, num_tokens,
                                  hidden, top_k, accumulate, num_experts);
}

template <class T>
TokenKernels<T>& token_kernels() {
  static TokenKernels<T> table{XQ_DEVICE_LAUNCH(moe_reorder_tokens<T>), XQ_DEVICE_LAUNCH(moe_weighted_sum_kernel<T>)};
  return table;
}

// Pairs per block along x, column lanes per pair along y.
constexpr int kReorderPairs = 32, kReorderLanes = 8;
// Output columns per weighted-sum block.
constexpr int kSumColumns = 64;
static_assert(kReorderPairs * kReorderLanes <= 1024 && kSumColumns <= 1024, "threads per block");

template <class T>
void launch_moe_reorder_tokens(const T* input, const int* positions, const int* topk_ids, T* output,
                               int num_tokens, int hidden, int top_k, cudaStream_t stream) {
  const LaunchShape s{dim3(blocks_for(int64_t(num_tokens) * top_k, kReorderPairs)), dim3(kReorderPairs, kReorderLanes),
                      0, stream};
  if (s.grid.x == 0) return;
  token_kernels<T>().reorder_tokens(s, input, positions, topk_ids, output, num_tokens, hidden, top_k);
}

template <class T>
void launch_moe_weighted_sum(const T* expert_out, const float* topk_weights, const int* positions,
                             const int* topk_ids, T* output, int num_tokens, int hidden, int top_k, bool accumulate,
                             const int* active_experts, int num_active, int num_experts, cudaStream_t stream) {
  if (num_tokens <= 0 || hidden <= 0) return;
  const LaunchShape s{dim3(unsigned(num_tokens), blocks_for(hidden, kSumColumns)), dim3(kSumColumns),
                      size_t(num_experts > 0 ? num_experts : 0), stream};
  token_kernels<T>().weighted_sum(s, expert_out, topk_weights, positions, topk_ids, output, num_tokens, hidden,
                                  top_k, accumulate, active_experts, num_active, num_experts);
}

#define XQ_INSTANTIATE_TOKEN_KERNELS(T)                                                                        \
  template TokenKernels<T>& token_kernels<T>();                                                                \
  template void launch_moe_reorder_tokens<T>(const T*, const int*, const int*, T*, int, int, int, cudaStream_t); \
  template void launch_moe_weighted_sum<T>(const T*, const float*, const int*, const int*, T*, int, int, int, bool, \
                                           const int*, int, int, cudaStream_t);
XQ_INSTANTIATE_TOKEN_KERNELS(__nv_bfloat16)
XQ_INSTANTIATE_TOKEN_KERNELS(__half)
#undef XQ_INSTANTIATE_TOKEN_KERNELS

}  // namespace xq
