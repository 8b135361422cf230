// One NUMA node's share of one projection's row blocks, and the split that
// deals a projection's blocks to the process's nodes.
//
// The split is the job runner's split of n units over the node range, so a job
// of (k, blocks) posts to each node exactly the task ids of the blocks that
// node holds: every task reads node-local weights without knowing which worker
// runs it. The two must never diverge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xq {

struct NumaBlock {
  int node;         // absolute NUMA node id
  int first_block;  // index of the node's first block within the projection
  int block_count;  // consecutive blocks held; 0: the node holds none
};
static_assert(sizeof(NumaBlock) == 12, "three ints, read by the task bodies");

// Deals `blocks` blocks to the nodes [start_node, end_node) in node order: each
// node blocks / nodes, the first blocks % nodes nodes one more. Writes the
// entries of the range into `partition` (indexed by absolute node id, which
// must already be long enough) and each node's buffer size,
// bytes_per_block_all_experts x its count, into `node_bytes`. Entries outside
// the range are left untouched. A range of fewer than one node counts as one.
inline void partition_blocks(int blocks, int start_node, int end_node,
                             uint64_t bytes_per_block_all_experts,
                             std::vector<NumaBlock>& partition,
                             std::vector<size_t>& node_bytes) {
  const int nodes = end_node - start_node < 1 ? 1 : end_node - start_node;
  const int base = blocks / nodes;
  const int extra = blocks % nodes;
  int first = 0;
  for (int r = 0; r < nodes; ++r) {
    const int node = start_node + r;
    const int count = base + (r < extra ? 1 : 0);
    partition[node] = NumaBlock{node, first, count};
    node_bytes[node] = static_cast<size_t>(bytes_per_block_all_experts * static_cast<uint64_t>(count));
    first += count;
  }
}

}  // namespace xq
