// The GPU kernels as the prefill driver launches them: one function per kernel
// that derives the launch shape and launches through its family's table (the
// launch seam, gpu_launch.h). Nothing here checks a launch's status: a failed
// launch surfaces at the stream's next checked call.
//
// T is the 16-bit element type of the GPU path: __nv_bfloat16 for engines with
// BFloat16 activations, __half for Float16 ones (gpu_element_t).
//
// Defined in moe_v2_gpu_metadata.cu, moe_v2_gpu_forward_kernels.cu,
// moe_v2_gpu_dequant_kernels.cu and moe_v2_gpu_activation_kernels.cu.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime_api.h>

#include "formats/numeric_types.h"
#include "cuda/gpu_launch.h"

namespace xq {

template <class ActType>
struct GpuElement;
template <>
struct GpuElement<BFloat16> {
  using type = __nv_bfloat16;
};
template <>
struct GpuElement<Float16> {
  using type = __half;
};
template <class ActType>
using gpu_element_t = typename GpuElement<ActType>::type;

// ---- launch tables, one per family ----

struct RoutingKernels {
  KernelLauncher<const int*, int*, int, int, int> expert_counts;
  KernelLauncher<const int*, const int*, int*, int*, int, int, int, const int*, int> token_positions;
  // CUB's device-wide exclusive sum with the given temporary storage (no size
  // query first); its status is returned unexamined by the callers.
  cudaError_t (*exclusive_sum)(void* temp_storage, size_t& temp_storage_bytes, const int* in, int* out,
                               int num_items, cudaStream_t stream);
};
RoutingKernels& routing_kernels();

template <class T>
struct TokenKernels {
  KernelLauncher<const T*, const int*, const int*, T*, int, int, int> reorder_tokens;
  KernelLauncher<const T*, const float*, const int*, const int*, T*, int, int, int, bool, const int*, int, int>
      weighted_sum;
};
template <class T>
TokenKernels<T>& token_kernels();

template <class T>
struct DequantKernels {
  KernelLauncher<const T*, T*, int, int, int, int64_t> reorder_weight;
  KernelLauncher<const __nv_fp8_e4m3*, const float*, T*, int, int, int, int, int, uint64_t, uint64_t> fp8;
  KernelLauncher<const unsigned char*, const __nv_bfloat16*, T*, int, int, int, int, int, uint64_t, uint64_t>
      wna16;
  KernelLauncher<const unsigned char*, const __nv_fp8_e4m3*, const float*, const int*, T*, int, int, int, int, int,
                 uint64_t, uint64_t>
      nvfp4;
  KernelLauncher<const unsigned char*, const __nv_fp8_e8m0*, T*, int, int, int, uint64_t, uint64_t> mxfp4;
};
template <class T>
DequantKernels<T>& dequant_kernels();

template <class T>
struct ActivationKernels {
  KernelLauncher<T*, int, int64_t, int64_t> fill_padding_rows;
  KernelLauncher<const T*, const T*, T*, int64_t, float, float> swigluoai;
  KernelLauncher<const T*, const T*, T*, int64_t, float> silu;
  KernelLauncher<const T*, T*, int64_t, float> relu2;
};
template <class T>
ActivationKernels<T>& activation_kernels();

// ---- routing metadata (one thread per pair, blocks of 256) ----

// counts[id] += 1 for every pair with an id in [0, num_experts).
void launch_compute_expert_counts(const int* topk_ids, int* counts, int num_tokens, int top_k, int num_experts,
                                  cudaStream_t stream);
// positions[i] = offsets[id] + rank within the expert (counters counting up),
// or -1 for an id outside [0, num_experts) or, with a filter, not in
// expert_filter[0, filter_len).
void launch_compute_token_positions(const int* topk_ids, const int* expert_offsets, int* positions, int* counters,
                                    int num_tokens, int top_k, int num_experts, const int* expert_filter,
                                    int filter_len, cudaStream_t stream);

// ---- token reorder and weighted sum ----

// output[positions[i]] = input[i / top_k] (whole rows of `hidden`) for every
// pair with a non-negative id and position.
template <class T>
void launch_moe_reorder_tokens(const T* input, const int* positions, const int* topk_ids, T* output,
                               int num_tokens, int hidden, int top_k, cudaStream_t stream);
// output[t] = (accumulate ? output[t] : 0) + sum over the token's pairs whose id
// is an active expert of weight x expert_out[position], in fp32, rounded once.
// num_experts must not exceed 49152 (the map lives in 48 KiB of shared memory).
template <class T>
void launch_moe_weighted_sum(const T* expert_out, const float* topk_weights, const int* positions,
                             const int* topk_ids, T* output, int num_tokens, int hidden, int top_k, bool accumulate,
                             const int* active_experts, int num_active, int num_experts, cudaStream_t stream);

// ---- dequantise-and-reorder: staged slots to [slot][N][K] row-major T ----
// Nothing is launched for num_slots < 1. block_rows, groupK and groupN are at
// least 1; N is a multiple of block_rows.

// 16-bit weights, moved unchanged; expert_stride in elements per slot.
template <class T>
void launch_reorder_weight(const T* src, T* dst, int num_slots, int K, int N, int block_rows, int64_t expert_stride,
                           cudaStream_t stream);
template <class T>
void launch_fp8_dequant_reorder(const __nv_fp8_e4m3* w, const float* scales, T* out, int num_slots, int K, int N,
                                int block_rows, int groupK, int groupN, cudaStream_t stream);
template <class T>
void launch_wna16_dequant_reorder(const unsigned char* w, const __nv_bfloat16* scales, T* out, int num_slots, int K,
                                  int N, int block_rows, int groupK, int groupN, cudaStream_t stream);
// global_scales may be null (factor 1); else slot s is scaled by
// global_scales[slot_expert[s] * gs_stride + gs_offset].
template <class T>
void launch_nvfp4_dequant_reorder(const unsigned char* w, const __nv_fp8_e4m3* block_scales,
                                  const float* global_scales, const int* slot_expert, T* out, int num_slots, int K,
                                  int N, int block_rows, int gs_stride, int gs_offset, cudaStream_t stream);
// Per-row scales exactly when groupN is 1, else one scale per 32-row block;
// blocks of 32 rows.
template <class T>
void launch_mxfp4_dequant_reorder(const unsigned char* w, const __nv_fp8_e8m0* scales, T* out, int num_slots, int K,
                                  int N, int groupN, cudaStream_t stream);

// ---- padding rows and fused activations ----

// Rows [row_begin, row_end) of buf (cols elements each) set to +0.
template <class T>
void launch_fill_padding_rows(T* buf, int cols, int64_t row_begin, int64_t row_end, cudaStream_t stream);
template <class T>
void launch_moe_swigluoai_fuse(const T* gate, const T* up, T* out, int64_t n, float alpha, float limit,
                               cudaStream_t stream);
template <class T>
void launch_moe_silu_fuse(const T* gate, const T* up, T* out, int64_t n, float limit, cudaStream_t stream);
template <class T>
void launch_moe_relu2_fuse(const T* in, T* out, int64_t n, float limit, cudaStream_t stream);

}  // namespace xq
