// The padding fill and the fused activation kernels of the GPU prefill.
#include "cuda/activation_kernels.h"
#include "cuda/gpu_kernel_launchers.h"

namespace xq {

template <class T>
__global__ void fill_padding_rows_kernel(T* buf, int cols, int64_t row_begin, int64_t row_end) {
  gpu::fill_padding_rows_thread(this_grid_point(), buf, cols, row_begin, row_end);
}

template <class T>
__global__ void moe_swigluoai_fuse_kernel(const T* gate, const T* up, T* out, int64_t n, float alpha, float limit) {
  gpu::moe_swigluoai_fuse_thread(this_grid_point(), gate, up, out, n, alpha, limit);
}

template <class T>
__global__ void moe_silu_fuse_kernel(const T* gate, const T* up, T* out, int64_t n, float limit) {
  gpu::moe_silu_fuse_thread(this_grid_point(), gate, up, out, n, limit);
}

template <class T>
__global__ void moe_relu2_fuse_kernel(const T* in, T* out, int64_t n, float limit) {
  gpu::moe_relu2_fuse_thread(this_grid_point(), in, out, n, limit);
}

template <class T>
ActivationKernels<T>& activation_kernels() {
  static ActivationKernels<T> table{
      XQ_DEVICE_LAUNCH(fill_padding_rows_kernel<T>), XQ_DEVICE_LAUNCH(moe_swigluoai_fuse_kernel<T>),
      XQ_DEVICE_LAUNCH(moe_silu_fuse_kernel<T>), XQ_DEVICE_LAUNCH(moe_relu2_fuse_kernel<T>)};
  return table;
}

namespace {
constexpr int kThreads = 256;
static_assert(kThreads <= 1024, "threads per block");
LaunchShape flat_shape(int64_t items, cudaStream_t stream) {
  return {dim3(blocks_for(items, kThreads)), dim3(kThreads), 0, stream};
}
}  // namespace

template <class T>
void launch_fill_padding_rows(T* buf, int cols, int64_t row_begin, int64_t row_end, cudaStream_t stream) {
  if (row_end <= row_begin) return;
  activation_kernels<T>().fill_padding_rows(flat_shape(row_end - row_begin, stream), buf, cols, row_begin, row_end);
}

template <class T>
void launch_moe_swigluoai_fuse(const T* gate, const T* up, T* out, int64_t n, float alpha, float limit,
                               cudaStream_t stream) {
  if (n <= 0) return;
  activation_kernels<T>().swigluoai(flat_shape(n, stream), gate, up, out, n, alpha, limit);
}

template <class T>
void launch_moe_silu_fuse(const T* gate, const T* up, T* out, int64_t n, float limit, cudaStream_t stream) {
  if (n <= 0) return;
  activation_kernels<T>().silu(flat_shape(n, stream), gate, up, out, n, limit);
}

template <class T>
void launch_moe_relu2_fuse(const T* in, T* out, int64_t n, float limit, cudaStream_t stream) {
  if (n <= 0) return;
  activation_kernels<T>().relu2(flat_shape(n, stream), in, out, n, limit);
}

#define XQ_INSTANTIATE_ACTIVATION_KERNELS(T)                                                                    \
  template ActivationKernels<T>& activation_kernels<T>();                                                       \
  template void launch_fill_padding_rows<T>(T*, int, int64_t, int64_t, cudaStream_t);                           \
  template void launch_moe_swigluoai_fuse<T>(const T*, const T*, T*, int64_t, float, float, cudaStream_t);      \
  template void launch_moe_silu_fuse<T>(const T*, const T*, T*, int64_t, float, cudaStream_t);                  \
  template void launch_moe_relu2_fuse<T>(const T*, T*, int64_t, float, cudaStream_t);
XQ_INSTANTIATE_ACTIVATION_KERNELS(__nv_bfloat16)
XQ_INSTANTIATE_ACTIVATION_KERNELS(__half)
#undef XQ_INSTANTIATE_ACTIVATION_KERNELS

}  // namespace xq
