// Host-executed launches for the GPU code's launch seam (cuda/gpu_launch.h).
//
// A host launch queues one host function on the launch's stream (through
// cudaLaunchHostFunc, so the CUDA runtime stand-in runs it in stream order)
// that runs the kernel's thread bodies over the whole grid, block by block;
// a kernel with block barriers runs each phase over all threads of the block
// before the next. HostKernels installs host launchers in every family's table
// for its lifetime, so the driver code runs unchanged.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include <cuda_runtime_api.h>

#include "cuda/activation_kernels.h"
#include "cuda/dequant_reorder_kernels.h"
#include "cuda/gpu_kernel_launchers.h"
#include "cuda/gpu_launch.h"
#include "cuda/routing_kernels.h"
#include "cuda/token_reorder_kernels.h"

namespace xq_test {

using xq::GridPoint;
using xq::LaunchShape;

// Queues f on the stream; it runs (and is freed) when the stream reaches it.
inline cudaError_t enqueue_host(cudaStream_t stream, std::function<void()> f) {
  auto* work = new std::function<void()>(std::move(f));
  const cudaError_t err = cudaLaunchHostFunc(
      stream,
      [](void* p) {
        auto* w = static_cast<std::function<void()>*>(p);
        (*w)();
        delete w;
      },
      work);
  if (err != cudaSuccess) delete work;
  return err;
}

// Calls f(block) for every block of the grid, then block_f(block, thread) for
// every thread of it, in x-fastest order.
template <class F>
void for_each_block(const LaunchShape& s, F f) {
  for (unsigned z = 0; z < s.grid.z; ++z)
    for (unsigned y = 0; y < s.grid.y; ++y)
      for (unsigned x = 0; x < s.grid.x; ++x) f(make_uint3(x, y, z));
}
template <class F>
void for_each_thread(const LaunchShape& s, uint3 block, F f) {
  const uint3 dim = make_uint3(s.block.x, s.block.y, s.block.z);
  for (unsigned z = 0; z < s.block.z; ++z)
    for (unsigned y = 0; y < s.block.y; ++y)
      for (unsigned x = 0; x < s.block.x; ++x) f(GridPoint{block, make_uint3(x, y, z), dim});
}

// A barrier-free kernel: HostLaunch<decltype(body), body>::run is a launcher
// with the kernel's parameters.
template <class Sig, Sig* Body>
struct HostLaunch;
template <class... P, void (*Body)(const GridPoint&, P...)>
struct HostLaunch<void(const GridPoint&, P...), Body> {
  static void run(const LaunchShape& s, P... p) {
    enqueue_host(s.stream, [s, p...] {
      for_each_block(s, [&](uint3 b) { for_each_thread(s, b, [&](const GridPoint& g) { Body(g, p...); }); });
    });
  }
};
#define XQ_HOST_LAUNCH(body) (&::xq_test::HostLaunch<std::remove_reference_t<decltype(body)>, body>::run)

// The weighted sum's three phases, each over the whole block, with the
// block's shared memory as a fresh byte array.
template <class T>
void host_weighted_sum(const LaunchShape& s, const T* expert_out, const float* topk_weights, const int* positions,
                       const int* topk_ids, T* output, int num_tokens, int hidden, int top_k, bool accumulate,
                       const int* active_experts, int num_active, int num_experts) {
  enqueue_host(s.stream, [=] {
    for_each_block(s, [&](uint3 b) {
      std::vector<unsigned char> shared(s.shared_bytes, 0xA5);  // garbage until cleared
      for_each_thread(s, b, [&](const GridPoint& g) {
        xq::gpu::weighted_sum_clear_map_thread(g, shared.data(), num_experts);
      });
      for_each_thread(s, b, [&](const GridPoint& g) {
        xq::gpu::weighted_sum_fill_map_thread(g, shared.data(), active_experts, num_active, num_experts);
      });
      for_each_thread(s, b, [&](const GridPoint& g) {
        xq::gpu::weighted_sum_column_thread(g, shared.data(), expert_out, topk_weights, positions, topk_ids, output,
                                            num_tokens, hidden, top_k, accumulate, num_experts);
      });
    });
  });
}

inline cudaError_t host_exclusive_sum(void*, size_t&, const int* in, int* out, int num_items, cudaStream_t stream) {
  return enqueue_host(stream, [=] {
    int sum = 0;
    for (int i = 0; i < num_items; ++i) {
      const int v = in[i];
      out[i] = sum;
      sum += v;
    }
  });
}

// Each table entry stands in for one kernel, in the table's order:
// compute_expert_counts_kernel, compute_token_positions_kernel, CUB's scan.
inline xq::RoutingKernels host_routing_kernels() {
  return {XQ_HOST_LAUNCH(xq::gpu::compute_expert_counts_thread), XQ_HOST_LAUNCH(xq::gpu::compute_token_positions_thread),
          &host_exclusive_sum};
}
// moe_reorder_tokens, moe_weighted_sum_kernel.
template <class T>
xq::TokenKernels<T> host_token_kernels() {
  return {XQ_HOST_LAUNCH(xq::gpu::moe_reorder_tokens_thread<T>), &host_weighted_sum<T>};
}
// reorder_weight_kernel, fp8_dequant_reorder_kernel,
// wna16_dequant_reorder_kernel, nvfp4_dequant_reorder_kernel,
// mxfp4_dequant_reorder_kernel.
template <class T>
xq::DequantKernels<T> host_dequant_kernels() {
  return {XQ_HOST_LAUNCH(xq::gpu::reorder_weight_thread<T>), XQ_HOST_LAUNCH(xq::gpu::fp8_dequant_reorder_thread<T>),
          XQ_HOST_LAUNCH(xq::gpu::wna16_dequant_reorder_thread<T>),
          XQ_HOST_LAUNCH(xq::gpu::nvfp4_dequant_reorder_thread<T>),
          XQ_HOST_LAUNCH(xq::gpu::mxfp4_dequant_reorder_thread<T>)};
}
// fill_padding_rows_kernel, moe_swigluoai_fuse_kernel, moe_silu_fuse_kernel,
// moe_relu2_fuse_kernel.
template <class T>
xq::ActivationKernels<T> host_activation_kernels() {
  return {XQ_HOST_LAUNCH(xq::gpu::fill_padding_rows_thread<T>), XQ_HOST_LAUNCH(xq::gpu::moe_swigluoai_fuse_thread<T>),
          XQ_HOST_LAUNCH(xq::gpu::moe_silu_fuse_thread<T>), XQ_HOST_LAUNCH(xq::gpu::moe_relu2_fuse_thread<T>)};
}

// Installs the host launchers of every family (both element types) and puts
// the previous tables back on destruction.
class HostKernels {
 public:
  HostKernels()
      : routing_(swap(xq::routing_kernels(), host_routing_kernels())),
        token_bf16_(swap(xq::token_kernels<__nv_bfloat16>(), host_token_kernels<__nv_bfloat16>())),
        token_f16_(swap(xq::token_kernels<__half>(), host_token_kernels<__half>())),
        dequant_bf16_(swap(xq::dequant_kernels<__nv_bfloat16>(), host_dequant_kernels<__nv_bfloat16>())),
        dequant_f16_(swap(xq::dequant_kernels<__half>(), host_dequant_kernels<__half>())),
        act_bf16_(swap(xq::activation_kernels<__nv_bfloat16>(), host_activation_kernels<__nv_bfloat16>())),
        act_f16_(swap(xq::activation_kernels<__half>(), host_activation_kernels<__half>())) {}
  ~HostKernels() {
    xq::routing_kernels() = routing_;
    xq::token_kernels<__nv_bfloat16>() = token_bf16_;
    xq::token_kernels<__half>() = token_f16_;
    xq::dequant_kernels<__nv_bfloat16>() = dequant_bf16_;
    xq::dequant_kernels<__half>() = dequant_f16_;
    xq::activation_kernels<__nv_bfloat16>() = act_bf16_;
    xq::activation_kernels<__half>() = act_f16_;
  }
  HostKernels(const HostKernels&) = delete;
  HostKernels& operator=(const HostKernels&) = delete;

 private:
  template <class Table>
  static Table swap(Table& installed, Table replacement) {
    Table old = installed;
    installed = replacement;
    return old;
  }
  xq::RoutingKernels routing_;
  xq::TokenKernels<__nv_bfloat16> token_bf16_;
  xq::TokenKernels<__half> token_f16_;
  xq::DequantKernels<__nv_bfloat16> dequant_bf16_;
  xq::DequantKernels<__half> dequant_f16_;
  xq::ActivationKernels<__nv_bfloat16> act_bf16_;
  xq::ActivationKernels<__half> act_f16_;
};

}  // namespace xq_test
