// The engine template's members and the ten engine types, the GPU prefill
// among them.
//
// Every member of MOE_V2 is instantiated here, once per engine type, from the
// one list of engine types; other translation units only declare them.
//
// MOE_V2::gpu_prefill, one whole MoE layer for a batch on the GPU: the host
// plan (cuda/gpu_prefill_plan.h) decides, this executor queues the steps in
// order on the caller's stream (the uploads on the pool's streams) and waits
// for the stream before it returns. Its CUDA errors name this unit.
#define XQ_CUDA_SOURCE "csrc/cuda/moe_v2_gpu_prefill"

#include <cuda_runtime_api.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cuda/cuda_check.h"
#include "cuda/gemm/grouped_gemm_problems.h"
#include "cuda/gemm/grouped_projection_gemm.h"
#include "cuda/gpu_buffer_pool.h"
#include "cuda/gpu_dequant_step.h"
#include "cuda/gpu_kernel_launchers.h"
#include "cuda/gpu_prefill_helpers.h"
#include "cuda/gpu_prefill_plan.h"
#include "cuda/gpu_prefill_workspace.h"
#include "cuda/gpu_routing_metadata.h"
#include "cuda/gpu_weight_upload.h"
#include "moe/engine_types.h"
#include "moe/moe_cpu_forward.h"
#include "moe/moe_v2.h"
#include "moe/moe_v2_lifecycle.h"
#include "moe/weight_placement.h"

namespace xq {

namespace gpu_prefill_detail {

// Once GPU work of a call is queued, an exception must not hand the pool to
// the next call while that work may still read or write its buffers (or the
// call's host arrays): on unwinding, wait for the caller's stream and the
// pool's eight streams, best effort and without throwing. Declared after the
// lease and the host arrays, so it runs before either goes.
template <class Pool>
class DrainOnUnwind {
 public:
  DrainOnUnwind(const Pool& pool, cudaStream_t stream)
      : pool_(pool), stream_(stream), exceptions_(std::uncaught_exceptions()) {}
  ~DrainOnUnwind() {
    if (!armed_ || std::uncaught_exceptions() == exceptions_) return;
    (void)cudaStreamSynchronize(stream_);
    for (int i = 0; i < Pool::kStreams; ++i) (void)cudaStreamSynchronize(pool_.stream(i));
    (void)cudaGetLastError();
  }
  DrainOnUnwind(const DrainOnUnwind&) = delete;
  DrainOnUnwind& operator=(const DrainOnUnwind&) = delete;
  void arm() { armed_ = true; }

 private:
  const Pool& pool_;
  cudaStream_t stream_;
  int exceptions_;
  bool armed_ = false;
};

}  // namespace gpu_prefill_detail

template <class W, class A>
void MOE_V2<W, A>::gpu_prefill(const void* input, void* output, const int* topk_ids, const float* topk_weights,
                               int qlen, int k, cudaStream_t stream) {
  using T = gpu_element_t<A>;
  using Pool = GpuBufferPool<W, A>;
  const std::string name = engine_class_name<W, A>;
  const int E = config_.expert_num, H = config_.hidden_size, I = config_.intermediate_size;
  const bool has_gate = config_.has_gate_proj;

  // Refused before the lease and any CUDA call: the layer's shape, then the
  // scale grid the dequantisation kernels can read.
  std::string refusal = gpu_prefill_refusal<W>(H, I, up_block_rows_, down_block_rows_);
  if (refusal.empty()) refusal = gpu_prefill_grid_refusal<W>(H, I, config_.groupN, config_.groupK);
  if (!refusal.empty()) throw std::invalid_argument(name + ": gpu_prefill: " + refusal);
  // qlen or k of 0 or below route no pair.
  const int64_t P = (qlen > 0 && k > 0) ? int64_t(qlen) * k : 0;

  // 1. Lease (an unallocated pool is refused here, before any CUDA call),
  // then what this engine and batch need of the pool, which the type's first
  // engine sized (a later engine of the type may be larger).
  Pool& pool = Pool::instance();
  GpuPoolLease<W, A> lease = pool.acquire();
  if (!pool.fits(E, H, I, config_.groupK, config_.groupN, P)) {
    const GpuPoolSizes& have = pool.sizes();
    throw std::runtime_error(name + ": gpu_prefill: " + std::to_string(P) + " pairs of an engine with expert_num " +
                             std::to_string(E) + ", hidden_size " + std::to_string(H) + ", intermediate_size " +
                             std::to_string(I) + " do not fit the type's GPU buffer pool (" +
                             std::to_string(have.rows) + " rows for expert_num " + std::to_string(have.expert_num) +
                             ", hidden_size " + std::to_string(have.hidden_size) + ", intermediate_size " +
                             std::to_string(have.intermediate_size) + ")");
  }
  void* const* view = lease.view();
  T* const hidden_rows = static_cast<T*>(view[0]);
  T* const up_out = static_cast<T*>(view[1]);
  T* const gate_out = static_cast<T*>(view[2]);
  T* const down_out = static_cast<T*>(view[3]);
  void* const weight_staging = view[4];
  void* const scale_staging = view[5];
  T* const weights = static_cast<T*>(view[6]);
  void* const workspace = view[7];

  // Host working set: outlives every copy queued from it (the drain below
  // runs first on unwinding).
  std::vector<int> host_ids(size_t(P), -1);
  std::vector<float> staged_w13, staged_w2;
  std::vector<int> counts, offsets, listed, device_offsets;
  gpu_prefill_detail::DrainOnUnwind<Pool> drain(pool, stream);

  // 2-5. Ids to the host, the experts in use and their slots.
  drain.arm();
  if (P > 0) {
    XQ_CUDA_CHECK(
        cudaMemcpyAsync(host_ids.data(), topk_ids, size_t(P) * sizeof(int), cudaMemcpyDeviceToHost, stream));
    XQ_CUDA_CHECK(cudaStreamSynchronize(stream));
  }
  const UsedExperts used = used_experts(host_ids.data(), P, E);
  const int n_active = int(used.active.size());
  if (n_active == 0) return;  // the output keeps its contents

  // 6. NVFP4: the slot-to-expert table and the global scales (1.0 where the
  // engine has none) staged in the workspace.
  const Nvfp4GlobalScaleStaging nvfp4 = carve_nvfp4_global_scales(workspace, E, num_w13_proj_);
  if constexpr (W::kHasGlobalScale) {
    staged_w13 = global_scales_or_ones(w13_global_scale_, size_t(E) * num_w13_proj_);
    staged_w2 = global_scales_or_ones(w2_global_scale_, size_t(E));
    (void)cudaMemcpyAsync(nvfp4.slot_expert, used.active.data(), size_t(n_active) * sizeof(int),
                          cudaMemcpyHostToDevice, stream);
    (void)cudaMemcpyAsync(nvfp4.w13_scales, staged_w13.data(), staged_w13.size() * sizeof(float),
                          cudaMemcpyHostToDevice, stream);
    (void)cudaMemcpyAsync(nvfp4.w2_scales, staged_w2.data(), staged_w2.size() * sizeof(float),
                          cudaMemcpyHostToDevice, stream);
    (void)cudaStreamSynchronize(stream);
  }

  // 7-9. Routing metadata, read back, and the row groups.
  GpuRoutingMetadata meta = carve_routing_metadata(workspace, E, P, n_active);
  build_routing_metadata(topk_ids, used.active.data(), qlen, k, &meta, stream);
  download_routing_metadata(meta, stream, counts, offsets, listed);
  const ExpertRowGroups rows = expert_row_groups(counts, offsets, listed, E);

  // 10-11. The final offsets, then every pair's row in its group.
  device_offsets.assign(rows.offsets.begin(), rows.offsets.end());
  (void)cudaMemcpyAsync(meta.expert_offsets, device_offsets.data(), size_t(E) * sizeof(int), cudaMemcpyHostToDevice,
                        stream);
  (void)cudaMemsetAsync(meta.expert_counts, 0, size_t(E) * sizeof(int), stream);
  launch_compute_token_positions(topk_ids, meta.expert_offsets, meta.token_positions, meta.expert_counts, qlen, k, E,
                                 meta.active_experts, n_active, stream);
  meta.total_rows = int(rows.total);

  // 12-13. Token rows grouped by expert; padding rows zeroed.
  launch_moe_reorder_tokens<T>(static_cast<const T*>(input), meta.token_positions, topk_ids, hidden_rows, qlen, H, k,
                               stream);
  for (const RowRange& r : padding_rows(rows, counts, listed)) {
    launch_fill_padding_rows<T>(hidden_rows, H, r.begin, r.end, stream);
  }

  // 14-17. Per projection: upload, join the upload streams, dequantise, GEMM.
  auto prepare = [&](Projection which, const std::vector<void*>& node_weights, const std::vector<void*>& node_scales,
                     const std::vector<NumaBlock>& blocks, size_t block_bytes) {
    const ProjectionShape s =
        projection_shape(which, H, I, up_block_rows_, down_block_rows_, has_gate);
    std::vector<NodeBlockRange> ranges;
    ranges.reserve(blocks.size());
    for (const NumaBlock& nb : blocks) ranges.push_back({nb.first_block, nb.block_count});
    upload_experts_to_gpu<W, A>(used.active, used.slots, weight_staging, scale_staging, node_weights, node_scales,
                                ranges, block_bytes, s.K, s.N, config_.groupK, config_.groupN);
    sync_pool_streams<W, A>(stream);
    launch_dequantise_projection<W, T>(weight_staging, scale_staging, weights, n_active, s.K, s.N, s.block_rows,
                                       config_.groupK, config_.groupN,
                                       which == Projection::kDown ? nvfp4.w2_scales : nvfp4.w13_scales,
                                       nvfp4.slot_expert, s.gs_stride, s.gs_offset, stream);
  };
  if (has_gate) {
    prepare(Projection::kGate, gate_node_ptrs_, gate_scale_ptrs_, gate_blocks_, gate_block_bytes_);
    grouped_gate_gemm<T>(hidden_rows, weights, gate_out, &meta, H, I, used.slot.data(), stream);
  }
  prepare(Projection::kUp, up_node_ptrs_, up_scale_ptrs_, up_blocks_, up_block_bytes_);
  grouped_up_gemm<T>(hidden_rows, weights, up_out, &meta, H, I, used.slot.data(), stream);

  const int64_t n = int64_t(I) * rows.total;
  switch (gpu_activation(has_gate, config_.activation_type)) {
    case GpuActivation::kRelu2:
      launch_moe_relu2_fuse<T>(up_out, up_out, n, config_.swiglu_limit, stream);
      break;
    case GpuActivation::kSwigluOai:
      launch_moe_swigluoai_fuse<T>(gate_out, up_out, up_out, n, config_.swiglu_alpha, config_.swiglu_limit, stream);
      break;
    case GpuActivation::kSilu:
      launch_moe_silu_fuse<T>(gate_out, up_out, up_out, n, config_.swiglu_limit, stream);
      break;
  }

  prepare(Projection::kDown, down_node_ptrs_, down_scale_ptrs_, down_blocks_, down_block_bytes_);
  grouped_down_gemm<T>(up_out, weights, down_out, &meta, I, H, used.slot.data(), stream);

  // 18. Every output row written: the weighted sum of its pairs' rows.
  launch_moe_weighted_sum<T>(down_out, topk_weights, meta.token_positions, topk_ids, static_cast<T*>(output), qlen,
                             H, k, false, meta.active_experts, n_active, E, stream);

  // 19. The output is complete only when the stream has drained: a failure
  // here is raised, not only reported, so no caller reads an unwritten output.
  const cudaError_t err = cudaStreamSynchronize(stream);
  if (err != cudaSuccess) {
    (void)cudaGetLastError();
    std::fprintf(stderr, "After gpu_prefill, stream sync failed: %s\n", cudaGetErrorString(err));
    throw std::runtime_error(std::string("After gpu_prefill, stream sync failed: ") + cudaGetErrorString(err));
  }
}

#define XQ_INSTANTIATE_ENGINE(W, A, NAME) template class MOE_V2<W, A>;
XQ_FOR_EACH_ENGINE_TYPE(XQ_INSTANTIATE_ENGINE)
#undef XQ_INSTANTIATE_ENGINE

}  // namespace xq
