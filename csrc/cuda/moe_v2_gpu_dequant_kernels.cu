// The dequantise-and-reorder kernels of the GPU prefill: staged weight slots
// of every format to row-major 16-bit matrices, and their launchers.
#include <algorithm>

#include "cuda/dequant_reorder_kernels.h"
#include "cuda/gpu_kernel_launchers.h"

namespace xq {

template <class T>
__global__ void reorder_weight_kernel(const T* src, T* dst, int K, int N, int block_rows, int64_t expert_stride) {
  gpu::reorder_weight_thread(this_grid_point(), src, dst, K, N, block_rows, expert_stride);
}

template <class T>
__global__ void fp8_dequant_reorder_kernel(const __nv_fp8_e4m3* w, const float* scales, T* out, int K, int N,
                                           int block_rows, int groupK, int groupN, uint64_t w_stride,
                                           uint64_t scale_stride) {
  gpu::fp8_dequant_reorder_thread(this_grid_point(), w, scales, out, K, N, block_rows, groupK, groupN, w_stride,
                                  scale_stride);
}

template <class T>
__global__ void wna16_dequant_reorder_kernel(const unsigned char* w, const __nv_bfloat16* scales, T* out, int K,
                                             int N, int block_rows, int groupK, int groupN, uint64_t w_stride,
                                             uint64_t scale_stride) {
  gpu::wna16_dequant_reorder_thread(this_grid_point(), w, scales, out, K, N, block_rows, groupK, groupN, w_stride,
                                    scale_stride);
}

template <class T>
__global__ void nvfp4_dequant_reorder_kernel(const unsigned char* w, const __nv_fp8_e4m3* block_scales,
                                             const float* global_scales, const int* slot_expert, T* out, int K, int N,
                                             int block_rows, int gs_stride, int gs_offset, uint64_t w_stride,
                                             uint64_t scale_stride) {
  gpu::nvfp4_dequant_reorder_thread(this_grid_point(), w, block_scales, global_scales, slot_expert, out, K, N,
                                    block_rows, gs_stride, gs_offset, w_stride, scale_stride);
}

template <class T>
__global__ void mxfp4_dequant_reorder_kernel(const unsigned char* w, const __nv_fp8_e8m0* scales, T* out, int K,
                                             int N, int per_row_scales, uint64_t w_stride, uint64_t scale_stride) {
  gpu::mxfp4_dequant_reorder_thread(this_grid_point(), w, scales, out, K, N, per_row_scales, w_stride,
                                    scale_stride);
}

template <class T>
DequantKernels<T>& dequant_kernels() {
  static DequantKernels<T> table{
      XQ_DEVICE_LAUNCH(reorder_weight_kernel<T>), XQ_DEVICE_LAUNCH(fp8_dequant_reorder_kernel<T>),
      XQ_DEVICE_LAUNCH(wna16_dequant_reorder_kernel<T>), XQ_DEVICE_LAUNCH(nvfp4_dequant_reorder_kernel<T>),
      XQ_DEVICE_LAUNCH(mxfp4_dequant_reorder_kernel<T>)};
  return table;
}

namespace {

// Blocks of 32 x 8 threads; the dequantise kernels put x on n, y on k.
const dim3 kTile(32, 8);

LaunchShape dequant_shape(int num_slots, int K, int N, cudaStream_t stream) {
  return {dim3(blocks_for(N, 32), blocks_for(K, 8), unsigned(num_slots)), kTile, 0, stream};
}

// Scales of one slot of the FP8 and WNA16 layouts.
uint64_t group_scale_stride(int K, int N, int block_rows, int groupK, int groupN) {
  return uint64_t(N / block_rows) * uint64_t(std::max(block_rows / groupN, 1)) * uint64_t(std::max(K / groupK, 1));
}

}  // namespace

template <class T>
void launch_reorder_weight(const T* src, T* dst, int num_slots, int K, int N, int block_rows, int64_t expert_stride,
                           cudaStream_t stream) {
  if (num_slots < 1) return;
  const LaunchShape s{dim3(blocks_for(K, 32), blocks_for(N, 8), unsigned(num_slots)), kTile, 0, stream};
  dequant_kernels<T>().reorder_weight(s, src, dst, K, N, block_rows, expert_stride);
}

template <class T>
void launch_fp8_dequant_reorder(const __nv_fp8_e4m3* w, const float* scales, T* out, int num_slots, int K, int N,
                                int block_rows, int groupK, int groupN, cudaStream_t stream) {
  if (num_slots < 1) return;
  const uint64_t w_stride = uint64_t(block_rows) * uint64_t(N / block_rows) * uint64_t(K);
  dequant_kernels<T>().fp8(dequant_shape(num_slots, K, N, stream), w, scales, out, K, N, block_rows, groupK, groupN,
                           w_stride, group_scale_stride(K, N, block_rows, groupK, groupN));
}

template <class T>
void launch_wna16_dequant_reorder(const unsigned char* w, const __nv_bfloat16* scales, T* out, int num_slots, int K,
                                  int N, int block_rows, int groupK, int groupN, cudaStream_t stream) {
  if (num_slots < 1) return;
  const uint64_t w_stride = uint64_t(block_rows) * uint64_t(N / block_rows) * uint64_t(K / 2);
  dequant_kernels<T>().wna16(dequant_shape(num_slots, K, N, stream), w, scales, out, K, N, block_rows, groupK,
                             groupN, w_stride, group_scale_stride(K, N, block_rows, groupK, groupN));
}

template <class T>
void launch_nvfp4_dequant_reorder(const unsigned char* w, const __nv_fp8_e4m3* block_scales,
                                  const float* global_scales, const int* slot_expert, T* out, int num_slots, int K,
                                  int N, int block_rows, int gs_stride, int gs_offset, cudaStream_t stream) {
  if (num_slots < 1) return;
  const uint64_t blocks = uint64_t(N / block_rows);
  const uint64_t w_stride = blocks * uint64_t(K / 2) * uint64_t(block_rows);
  const uint64_t scale_stride = blocks * uint64_t(K / 16) * uint64_t(block_rows);
  dequant_kernels<T>().nvfp4(dequant_shape(num_slots, K, N, stream), w, block_scales, global_scales, slot_expert,
                             out, K, N, block_rows, gs_stride, gs_offset, w_stride, scale_stride);
}

template <class T>
void launch_mxfp4_dequant_reorder(const unsigned char* w, const __nv_fp8_e8m0* scales, T* out, int num_slots, int K,
                                  int N, int groupN, cudaStream_t stream) {
  if (num_slots < 1) return;
  const int per_row = groupN == 1 ? 1 : 0;
  const uint64_t w_stride = uint64_t(N / 32) * uint64_t(K / 2) * 32u;
  const uint64_t scale_stride = uint64_t(N / 32) * uint64_t(K / 32) * (per_row ? 32u : 1u);
  dequant_kernels<T>().mxfp4(dequant_shape(num_slots, K, N, stream), w, scales, out, K, N, per_row, w_stride,
                             scale_stride);
}

#define XQ_INSTANTIATE_DEQUANT_KERNELS(T)                                                                          \
  template DequantKernels<T>& dequant_kernels<T>();                                                                \
  template void launch_reorder_weight<T>(const T*, T*, int, int, int, int, int64_t, cudaStream_t);                  \
  template void launch_fp8_dequant_reorder<T>(const __nv_fp8_e4m3*, const float*, T*, int, int, int, int, int, int, \
                                              cudaStream_t);                                                        \
  template void launch_wna16_dequant_reorder<T>(const unsigned char*, const __nv_bfloat16*, T*, int, int, int, int,  \
                                                int, int, cudaStream_t);                                            \
  template void launch_nvfp4_dequant_reorder<T>(const unsigned char*, const __nv_fp8_e4m3*, const float*,            \
                                                const int*, T*, int, int, int, int, int, int, cudaStream_t);        \
  template void launch_mxfp4_dequant_reorder<T>(const unsigned char*, const __nv_fp8_e8m0*, T*, int, int, int, int,  \
                                                cudaStream_t);
XQ_INSTANTIATE_DEQUANT_KERNELS(__nv_bfloat16)
XQ_INSTANTIATE_DEQUANT_KERNELS(__half)
#undef XQ_INSTANTIATE_DEQUANT_KERNELS

}  // namespace xq
