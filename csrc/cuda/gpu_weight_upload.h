// The upload of one projection's weights (and scales) of the active experts
// from an engine's pinned NUMA node buffers into the pool's staging buffers.
//
// Node n holds blocks [first_block, first_block + block_count) of every
// expert, expert after expert (expert e's share starts at e x block_count x
// block_bytes). Staging slot s holds one expert's whole projection with its
// blocks in global order. So each (node, expert) is one contiguous copy for
// the weights and one for the scales, on the pool's stream (expert id mod 8).
//
// The plan is pure host arithmetic; upload_experts_to_gpu (defined in
// moe_v2_gpu_memory.cu, one per engine type) follows it with
// cudaMemcpyAsync through the CUDA error check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/weight_traits.h"
#include "cuda/gpu_buffer_pool.h"

namespace xq {

// The row blocks one node buffer holds: blocks [first_block, first_block +
// block_count) of the projection, for every expert. The caller hands over its
// placement as these plain numbers; the upload depends on nothing else of it.
struct NodeBlockRange {
  int first_block;
  int block_count;  // 0: the node holds none
};

// One host-to-device copy of an upload.
struct UploadCopy {
  int node;             // source: node_weight_bases[node] or node_scale_bases[node]
  bool scale;           // a scale copy (else weights)
  int stream;           // pool stream index, expert id mod 8
  uint64_t src_offset;  // bytes into the node buffer
  uint64_t dst_offset;  // bytes into the weight or scale staging
  uint64_t bytes;
};

// Staging geometry of one projection (K inputs, N outputs) of format W:
// bytes of one block's scales and of one slot of weights and of scales. The
// scales of a block are the node layout's slot, max(1, rows / groupN) x
// max(1, K / groupK) of them, for the block's own height (rows).
struct UploadGeometry {
  uint64_t weight_slot_bytes;  // K x N weights in the stored format
  uint64_t block_scale_bytes;  // 0 for the 16-bit formats
  uint64_t scale_slot_bytes;   // block_scale_bytes x (N / rows)
};

template <class W>
UploadGeometry upload_geometry(size_t block_bytes, int K, int N, int groupK, int groupN) {
  using F = GpuStagingFormat<W>;
  UploadGeometry g{};
  g.weight_slot_bytes = uint64_t(int64_t(K) * N * F::kWeightNum / F::kWeightDen);
  if constexpr (F::kScaleBytes > 0) {
    // Block height from the block's bytes: rows x K weights.
    const uint64_t row_bytes = uint64_t(int64_t(K) * F::kWeightNum / F::kWeightDen);
    const int64_t rows = row_bytes == 0 ? 0 : int64_t(block_bytes / row_bytes);
    if (rows > 0) {
      g.block_scale_bytes = scale_count(rows, K, groupN, groupK) * uint64_t(F::kScaleBytes);
      g.scale_slot_bytes = g.block_scale_bytes * uint64_t(N / rows);
    }
  }
  return g;
}

// The copies in the order they are queued: node by node, within a node the
// listed experts in order, an expert's weight copy before its scale copy.
// Nodes without blocks or without a weight buffer are skipped.
template <class W>
std::vector<UploadCopy> plan_expert_upload(const std::vector<int>& experts, const std::vector<int>& slots,
                                           const std::vector<void*>& node_weight_bases,
                                           const std::vector<NodeBlockRange>& blocks, size_t block_bytes, int K, int N,
                                           int groupK, int groupN) {
  std::vector<UploadCopy> copies;
  if (experts.empty() || node_weight_bases.empty()) return copies;
  const UploadGeometry g = upload_geometry<W>(block_bytes, K, N, groupK, groupN);
  for (size_t n = 0; n < node_weight_bases.size() && n < blocks.size(); ++n) {
    const NodeBlockRange& nb = blocks[n];
    if (nb.block_count == 0 || node_weight_bases[n] == nullptr) continue;
    const uint64_t count = uint64_t(nb.block_count), first = uint64_t(nb.first_block);
    for (size_t j = 0; j < experts.size(); ++j) {
      const uint64_t e = uint64_t(experts[j]), s = uint64_t(slots[j]);
      const int stream = experts[j] % GpuBufferPool<W, BFloat16>::kStreams;
      copies.push_back({int(n), false, stream, e * count * block_bytes, s * g.weight_slot_bytes + first * block_bytes,
                        count * block_bytes});
      if (g.block_scale_bytes > 0) {
        copies.push_back({int(n), true, stream, e * count * g.block_scale_bytes,
                          s * g.scale_slot_bytes + first * g.block_scale_bytes, count * g.block_scale_bytes});
      }
    }
  }
  return copies;
}

// Queues the plan's copies on the pool's streams (none waited for). The caller
// holds the pool's lease and joins the streams into its own before reading the
// staging. A copy that fails to enqueue raises the CUDA error naming
// "csrc/cuda/moe_v2_gpu_memory"; the copies before it stay queued.
template <class W, class A>
void upload_experts_to_gpu(const std::vector<int>& experts, const std::vector<int>& slots, void* weight_dst,
                           void* scale_dst, const std::vector<void*>& node_weight_bases,
                           const std::vector<void*>& node_scale_bases, const std::vector<NodeBlockRange>& blocks,
                           size_t block_bytes, int K, int N, int groupK, int groupN);

}  // namespace xq
