// Host helpers of the GPU prefill: joining the pool's upload streams into the
// compute stream, reading the routing metadata back, and padding each used
// expert's row group to a multiple of the alignment.
//
// sync_pool_streams checks its calls with the including translation unit's
// CUDA error source (the prefill's, "csrc/cuda/moe_v2_gpu_prefill").
#pragma once

#include <cstdint>
#include <vector>

#include <cuda_runtime_api.h>

#include "cuda/cuda_check.h"
#include "cuda/gpu_buffer_pool.h"
#include "cuda/gpu_routing_metadata.h"

#ifndef XQ_CUDA_SOURCE
#error "define XQ_CUDA_SOURCE (the translation unit's path for CUDA error messages) before this header"
#endif

namespace xq {

// Records each pool stream's event and makes `stream` wait for it, stream by
// stream, then waits for `stream` on the host: every upload queued so far and
// everything queued on `stream` before the call have finished on return.
template <class W, class A>
void sync_pool_streams(cudaStream_t stream) {
  const GpuBufferPool<W, A>& pool = GpuBufferPool<W, A>::instance();
  for (int i = 0; i < GpuBufferPool<W, A>::kStreams; ++i) {
    XQ_CUDA_CHECK(cudaEventRecord(pool.event(i), pool.stream(i)));
    XQ_CUDA_CHECK(cudaStreamWaitEvent(stream, pool.event(i), 0));
  }
  XQ_CUDA_CHECK(cudaStreamSynchronize(stream));
}

// Host copies of the per-expert counts and offsets (num_experts each; the
// offsets' total entry is not read) and of the active list, then a stream
// synchronisation. Nothing is checked: on a failure the arrays keep what the
// copies left.
inline void download_routing_metadata(const GpuRoutingMetadata& meta, cudaStream_t stream, std::vector<int>& counts,
                                      std::vector<int>& offsets, std::vector<int>& active) {
  counts.assign(size_t(meta.num_experts), 0);
  offsets.assign(size_t(meta.num_experts), 0);
  active.assign(size_t(meta.num_active), 0);
  const size_t expert_bytes = size_t(meta.num_experts) * sizeof(int);
  (void)cudaMemcpyAsync(counts.data(), meta.expert_counts_copy, expert_bytes, cudaMemcpyDeviceToHost, stream);
  (void)cudaMemcpyAsync(offsets.data(), meta.expert_offsets, expert_bytes, cudaMemcpyDeviceToHost, stream);
  (void)cudaMemcpyAsync(active.data(), meta.active_experts, size_t(meta.num_active) * sizeof(int),
                        cudaMemcpyDeviceToHost, stream);
  (void)cudaStreamSynchronize(stream);
}

// Every listed expert with rows gets its count rounded up to a multiple of
// align and its group placed right after the previous listed expert's;
// experts with no rows, and those not listed, keep count 0 and offset 0.
inline void pad_expert_rows(const std::vector<int>& counts, const std::vector<int>& active_experts, int num_experts,
                            std::vector<int>& padded_counts, std::vector<int64_t>& padded_offsets, int64_t& total,
                            int align) {
  padded_counts.assign(size_t(num_experts), 0);
  padded_offsets.assign(size_t(num_experts), 0);
  int64_t sum = 0;
  for (int e : active_experts) {
    const int c = counts[size_t(e)];
    if (c <= 0) continue;
    const int p = (c + align - 1) - (c + align - 1) % align;
    padded_counts[size_t(e)] = p;
    padded_offsets[size_t(e)] = sum;
    sum += p;
  }
  total = sum;
}

}  // namespace xq
