// Routing metadata of the GPU prefill: the count and position kernels, the
// exclusive scan, and build_routing_metadata.
#define XQ_CUDA_SOURCE "csrc/cuda/moe_v2_gpu_metadata"

#include <cub/device/device_scan.cuh>

#include "cuda/cuda_check.h"
#include "cuda/gpu_kernel_launchers.h"
#include "cuda/gpu_routing_metadata.h"
#include "cuda/routing_kernels.h"

namespace xq {

__global__ void compute_expert_counts_kernel(const int* topk_ids, int* counts, int num_tokens, int top_k,
                                             int num_experts) {
  gpu::compute_expert_counts_thread(this_grid_point(), topk_ids, counts, num_tokens, top_k, num_experts);
}

__global__ void compute_token_positions_kernel(const int* topk_ids, const int* expert_offsets, int* positions,
                                               int* counters, int num_tokens, int top_k, int num_experts,
                                               const int* expert_filter, int filter_len) {
  gpu::compute_token_positions_thread(this_grid_point(), topk_ids, expert_offsets, positions, counters, num_tokens,
                                      top_k, num_experts, expert_filter, filter_len);
}

namespace {

cudaError_t device_exclusive_sum(void* temp_storage, size_t& temp_storage_bytes, const int* in, int* out,
                                 int num_items, cudaStream_t stream) {
  return cub::DeviceScan::ExclusiveSum(temp_storage, temp_storage_bytes, in, out, num_items, stream);
}

constexpr int kPairsPerBlock = 256;

LaunchShape pair_shape(int num_tokens, int top_k, cudaStream_t stream) {
  return {dim3(blocks_for(int64_t(num_tokens) * top_k, kPairsPerBlock)), dim3(kPairsPerBlock), 0, stream};
}

}  // namespace

RoutingKernels& routing_kernels() {
  static RoutingKernels table{XQ_DEVICE_LAUNCH(compute_expert_counts_kernel),
                              XQ_DEVICE_LAUNCH(compute_token_positions_kernel), &device_exclusive_sum};
  return table;
}

void launch_compute_expert_counts(const int* topk_ids, int* counts, int num_tokens, int top_k, int num_experts,
                                  cudaStream_t stream) {
  const LaunchShape s = pair_shape(num_tokens, top_k, stream);
  if (s.grid.x == 0) return;
  routing_kernels().expert_counts(s, topk_ids, counts, num_tokens, top_k, num_experts);
}

void launch_compute_token_positions(const int* topk_ids, const int* expert_offsets, int* positions, int* counters,
                                    int num_tokens, int top_k, int num_experts, const int* expert_filter,
                                    int filter_len, cudaStream_t stream) {
  const LaunchShape s = pair_shape(num_tokens, top_k, stream);
  if (s.grid.x == 0) return;
  routing_kernels().token_positions(s, topk_ids, expert_offsets, positions, counters, num_tokens, top_k,
                                    num_experts, expert_filter, filter_len);
}

GpuRoutingMetadata carve_routing_metadata(void* workspace, int num_experts, int64_t num_pairs, int num_active) {
  int* p = static_cast<int*>(workspace);
  GpuRoutingMetadata m{};
  m.expert_offsets = p;
  p += int64_t(num_experts) + 1;
  m.token_positions = p;
  p += num_pairs;
  m.active_experts = p;
  p += num_active;
  m.expert_counts = p;
  p += num_experts;
  m.expert_counts_copy = p;
  p += num_experts;
  m.temp_storage = p;
  m.temp_storage_bytes = kRoutingScanBytes;
  m.total_rows = 0;
  m.num_active = num_active;
  m.num_pairs = num_pairs;
  m.num_experts = num_experts;
  return m;
}

void build_routing_metadata(const int* topk_ids, const int* active_experts, int num_tokens, int top_k,
                            GpuRoutingMetadata* meta, cudaStream_t stream) {
  const int E = meta->num_experts;
  const size_t expert_bytes = size_t(E) * sizeof(int);
  XQ_CUDA_CHECK(cudaMemcpyAsync(meta->active_experts, active_experts, size_t(meta->num_active) * sizeof(int),
                                cudaMemcpyHostToDevice, stream));
  XQ_CUDA_CHECK(cudaMemsetAsync(meta->expert_counts, 0, expert_bytes, stream));
  launch_compute_expert_counts(topk_ids, meta->expert_counts, num_tokens, top_k, E, stream);
  XQ_CUDA_CHECK(cudaMemcpyAsync(meta->expert_counts_copy, meta->expert_counts, expert_bytes,
                                cudaMemcpyDeviceToDevice, stream));
  size_t temp_bytes = meta->temp_storage_bytes;
  (void)routing_kernels().exclusive_sum(meta->temp_storage, temp_bytes, meta->expert_counts, meta->expert_offsets,
                                        E, stream);
  // The total is the last offset plus the last count; both land in host ints
  // that read 0 should the expert count be 0.
  int last_offset = 0, last_count = 0;
  if (E > 0) {
    XQ_CUDA_CHECK(cudaMemcpyAsync(&last_offset, meta->expert_offsets + (E - 1), sizeof(int), cudaMemcpyDeviceToHost,
                                  stream));
    XQ_CUDA_CHECK(cudaMemcpyAsync(&last_count, meta->expert_counts_copy + (E - 1), sizeof(int),
                                  cudaMemcpyDeviceToHost, stream));
  }
  XQ_CUDA_CHECK(cudaStreamSynchronize(stream));
  meta->total_rows = last_offset + last_count;
  // The source is the record's own field: it must stay as it is until the
  // stream reaches the copy, that is until the caller's next synchronisation.
  XQ_CUDA_CHECK(cudaMemcpyAsync(meta->expert_offsets + E, &meta->total_rows, sizeof(int), cudaMemcpyHostToDevice,
                                stream));
  XQ_CUDA_CHECK(cudaMemsetAsync(meta->expert_counts, 0, expert_bytes, stream));
  launch_compute_token_positions(topk_ids, meta->expert_offsets, meta->token_positions, meta->expert_counts,
                                 num_tokens, top_k, E, nullptr, 0, stream);
}

}  // namespace xq
