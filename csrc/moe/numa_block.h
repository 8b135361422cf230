// One NUMA node's share of one projection's row blocks, and the split that
// deals a projection's blocks to the process's nodes.
//
// The split is the job runner's split of n units over the work nodes of the
// range, so a job of (k, blocks) posts to each node exactly the task ids of
// the blocks that node holds: every task reads node-local weights without
// knowing which worker runs it. The two must never diverge.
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

// Deals `blocks` blocks to `work_nodes` (ascending nodes of [start_node,
// end_node)) in node order: each blocks / work_nodes.size(), the first
// blocks % work_nodes.size() one more. Every other node of the range (one on
// which the process may use no CPU) gets {node, the next first block, 0} and
// 0 bytes: the job runner, which splits units over the same nodes, posts it
// no task. Writes the entries of the range into `partition` (indexed by
// absolute node id, which must already be long enough) and each node's
// buffer size, bytes_per_block_all_experts x its count, into `node_bytes`.
// Entries outside the range are left untouched.
inline void partition_blocks(int blocks, int start_node, int end_node, const std::vector<int>& work_nodes,
                             uint64_t bytes_per_block_all_experts, std::vector<NumaBlock>& partition,
                             std::vector<size_t>& node_bytes) {
  const int nodes = static_cast<int>(work_nodes.size());
  const int base = nodes > 0 ? blocks / nodes : 0;
  const int extra = nodes > 0 ? blocks % nodes : 0;
  int first = 0;
  int r = 0;  // index of the next work node
  for (int node = start_node; node < end_node; ++node) {
    int count = 0;
    if (r < nodes && work_nodes[r] == node) count = base + (r++ < extra ? 1 : 0);
    partition[node] = NumaBlock{node, first, count};
    node_bytes[node] = static_cast<size_t>(bytes_per_block_all_experts * static_cast<uint64_t>(count));
    first += count;
  }
}

// The same over a range whose nodes all work. A range of fewer than one node
// counts as one.
inline void partition_blocks(int blocks, int start_node, int end_node, uint64_t bytes_per_block_all_experts,
                             std::vector<NumaBlock>& partition, std::vector<size_t>& node_bytes) {
  const int end = end_node - start_node < 1 ? start_node + 1 : end_node;
  std::vector<int> nodes;
  for (int node = start_node; node < end; ++node) nodes.push_back(node);
  partition_blocks(blocks, start_node, end, nodes, bytes_per_block_all_experts, partition, node_bytes);
}

}  // namespace xq
