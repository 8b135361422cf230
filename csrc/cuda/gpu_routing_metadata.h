// Routing metadata of one GPU prefill call: the (token, choice) pairs grouped
// by expert on the device. The record's arrays are carved from the start of
// the pool's workspace; it owns nothing and is valid while its caller holds
// the pool's lease.
//
// build_routing_metadata is defined in moe_v2_gpu_metadata.cu; its CUDA errors
// name "csrc/cuda/moe_v2_gpu_metadata".
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime_api.h>

namespace xq {

struct GpuRoutingMetadata {
  int* expert_offsets;       // [num_experts + 1] first row of each expert's group; last: total rows
  int* token_positions;      // [num_pairs] row of each pair in the grouped layout, or -1
  int* active_experts;       // [num_active] device copy of the active list
  int* expert_counts;        // [num_experts] pairs per expert, then the position pass's counters
  int* expert_counts_copy;   // [num_experts] pairs per expert, kept for reading back
  void* temp_storage;        // the exclusive scan's temporary storage
  size_t temp_storage_bytes;
  int total_rows;            // host: rows of all groups
  int num_active;
  int64_t num_pairs;
  int num_experts;
};

// Bytes of the scan's temporary storage.
constexpr size_t kRoutingScanBytes = 131072;

// Bytes of workspace the record's arrays and the scan storage take:
// 4 x (3 E + 1 + P + n_active) + 131072.
constexpr int64_t routing_metadata_bytes(int num_experts, int64_t num_pairs, int num_active) {
  return 4 * (3 * int64_t(num_experts) + 1 + num_pairs + num_active) + int64_t(kRoutingScanBytes);
}

// The record carved from `workspace`, one array right after the other in field
// order, then the scan storage; total_rows 0. Pure: touches no memory.
GpuRoutingMetadata carve_routing_metadata(void* workspace, int num_experts, int64_t num_pairs, int num_active);

// Fills the record from the routing ids (device, num_tokens x top_k) and the
// host list of active experts (meta->num_active entries), on `stream`: the
// active list copied, counts, their copy, the exclusive sum into the offsets,
// the total read back (one stream synchronisation), the offsets' last entry,
// then the unfiltered position pass (queued, not waited for). Ids outside
// [0, num_experts) are no expert: not counted, position -1. A failed copy, fill
// or synchronisation raises the CUDA error; launches and the scan are not
// checked.
void build_routing_metadata(const int* topk_ids, const int* active_experts, int num_tokens, int top_k,
                            GpuRoutingMetadata* meta, cudaStream_t stream);

}  // namespace xq
