// Placement of a layer's weights on the process's NUMA nodes.
//
// Each projection (gate, up, down) of every expert is cut into blocks of
// `rows` output features. The blocks are dealt to the work nodes (the nodes
// of the range on which the process may use CPUs) in contiguous runs, the
// same run for every expert, by the job runner's own split of units over
// those nodes; so the allocation job (1, work nodes) runs each node's
// allocation on a worker of that node (the pages are first touched where they
// will be read) and the copy job (experts, blocks) runs every block's copy on
// a worker of the node that holds it. A node without usable CPUs holds no
// block and gets no buffer.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/backend/backend_numa.h"
#include "cpu/backend/numa_alloc.h"
#include "moe/moe_v2.h"
#include "moe/node_block_layout.h"
#include "moe/numa_block.h"

namespace xq {

// The engine members that describe one projection on the nodes.
struct ProjectionPlacement {
  std::vector<NumaBlock>& blocks;
  std::vector<void*>& node_ptrs;
  std::vector<size_t>& node_bytes;
  std::vector<void*>& scale_ptrs;
  std::vector<size_t>& scale_bytes;
};

// Allocates `bytes` on `node` (64-byte aligned, freed with numa_free_aligned);
// null on failure, after writing the failure line.
using NodeAllocator = void* (*)(size_t bytes, int node);

inline std::string node_alloc_failure_text(size_t bytes, int node) {
  return "Failed to allocate " + std::to_string(bytes) + " bytes on NUMA node " + std::to_string(node);
}

// Asks the kernel to back the untouched pages of a fresh node buffer with huge
// pages. A placement writes every byte of its buffers once, right after
// allocating them, so first-touch page faults, not the copy, would otherwise
// set its speed: 2 MiB pages take 512 times fewer faults than 4 KiB ones.
// Advice only: where it is refused the buffer keeps small pages.
inline void advise_huge_pages(void* block, size_t bytes) {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kPage - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Runs the partition, allocation and copy jobs of one layer on `backend`,
// whose jobs split their units over its work nodes, the nodes of
// [range.start_node, range.end_node) that get work.
template <class WeightTraits>
class WeightPlacer {
 public:
  static constexpr BlockLayout kLayout = NodeBlockFormat<WeightTraits>::layout;

  WeightPlacer(Backend_NUMA& backend, NumaInterval range, int expert_num, int groupN, int groupK,
               NodeAllocator alloc = &numa_alloc_aligned)
      : backend_(backend), range_(range), expert_num_(expert_num), groupN_(groupN), groupK_(groupK),
        alloc_(alloc) {}

  int nodes() const { return std::max(1, range_.end_node - range_.start_node); }
  int work_nodes() const { return static_cast<int>(backend_.work_nodes().size()); }

  // Deals the N / rows blocks of a projection with `cols` inputs to the nodes,
  // sizes and allocates every node's weight buffer (and scale buffer) on its
  // node. Returns the bytes of one block. Raises std::runtime_error when a
  // node allocation failed; the buffers made so far stay in `p` for the
  // caller to free.
  uint64_t allocate(ProjectionPlacement& p, int rows, int N, int cols) {
    const int blocks = N / rows;
    const uint64_t block_bytes = WeightTraits::block_bytes(static_cast<uint64_t>(static_cast<int64_t>(rows)),
                                                           static_cast<uint64_t>(static_cast<int64_t>(cols)));
    const uint64_t experts = static_cast<uint64_t>(static_cast<int64_t>(expert_num_));
    partition_blocks(blocks, range_.start_node, range_.start_node + nodes(), backend_.work_nodes(),
                     experts * block_bytes, p.blocks, p.node_bytes);
    allocate_on_nodes(p.blocks, p.node_ptrs, p.node_bytes);
    if constexpr (WeightTraits::kHasScales) {
      const uint64_t slot_bytes =
          static_cast<uint64_t>(scale_slot_elems(rows, cols, groupN_, groupK_)) * WeightTraits::kScaleBytes;
      for (int node = range_.start_node; node < range_.start_node + nodes(); ++node)
        p.scale_bytes[node] =
            static_cast<size_t>(slot_bytes * experts * static_cast<uint64_t>(p.blocks[node].block_count));
      allocate_on_nodes(p.blocks, p.scale_ptrs, p.scale_bytes);
    }
    return block_bytes;
  }

  // Copies every block (and scale slot) of projection `proj` of the source
  // tensors, which hold `num_proj` projections of N x cols per expert, into
  // the node buffers that allocate() made.
  void copy(ProjectionPlacement& p, const void* src, const void* src_scale, int num_proj, int proj, int rows,
            int N, int cols) {
    const int blocks = N / rows;
    if (expert_num_ <= 0 || blocks <= 0) return;
    ProjectionCopy job{p.blocks.data(), expert_num_, rows, cols, blocks * num_proj, blocks * proj,
                       groupN_, groupK_, src, src_scale, p.node_ptrs.data(), p.scale_ptrs.data()};
    backend_.do_k_work_stealing_job(
        expert_num_, blocks, JobFunction(),
        [&job](int t) { copy_node_block<kLayout>(job, Backend_NUMA::numa_node_, t); }, JobFunction());
  }

 private:
  void allocate_on_nodes(const std::vector<NumaBlock>& blocks, std::vector<void*>& ptrs,
                         const std::vector<size_t>& bytes) {
    const NodeAllocator alloc = alloc_;
    backend_.do_k_work_stealing_job(
        1, work_nodes(), JobFunction(),
        [&, alloc](int) {
          const int node = Backend_NUMA::numa_node_;
          if (blocks[node].block_count == 0) return;
          void* p = alloc(bytes[node], node);
          if (p != nullptr) advise_huge_pages(p, bytes[node]);
          ptrs[node] = p;
        },
        JobFunction());
    for (int node = range_.start_node; node < range_.start_node + nodes(); ++node)
      if (blocks[node].block_count != 0 && ptrs[node] == nullptr)
        throw std::runtime_error(node_alloc_failure_text(bytes[node], node));
  }

  Backend_NUMA& backend_;
  NumaInterval range_;
  int expert_num_;
  int groupN_, groupK_;
  NodeAllocator alloc_;
};

template <class WeightTraits, class ActType>
void MOE_V2<WeightTraits, ActType>::distribute_weights() {
  WeightPlacer<WeightTraits> placer(*Backend_NUMA::instance(), Backend_NUMA::curr_process_numa_,
                                    config_.expert_num, config_.groupN, config_.groupK);
  ProjectionPlacement gate{gate_blocks_, gate_node_ptrs_, gate_node_bytes_, gate_scale_ptrs_, gate_scale_bytes_};
  ProjectionPlacement up{up_blocks_, up_node_ptrs_, up_node_bytes_, up_scale_ptrs_, up_scale_bytes_};
  ProjectionPlacement down{down_blocks_, down_node_ptrs_, down_node_bytes_, down_scale_ptrs_, down_scale_bytes_};
  const int H = config_.hidden_size, I = config_.intermediate_size;

  // All allocations first: a node that cannot hold its share stops the
  // construction before any copy work is spent.
  if (config_.has_gate_proj) gate_block_bytes_ = placer.allocate(gate, up_block_rows_, I, H);
  up_block_bytes_ = placer.allocate(up, up_block_rows_, I, H);
  down_block_bytes_ = placer.allocate(down, down_block_rows_, H, I);

  if (config_.has_gate_proj) placer.copy(gate, w13_weight_, w13_scale_, num_w13_proj_, 0, up_block_rows_, I, H);
  placer.copy(up, w13_weight_, w13_scale_, num_w13_proj_, num_w13_proj_ - 1, up_block_rows_, I, H);
  placer.copy(down, w2_weight_, w2_scale_, 1, 0, down_block_rows_, H, I);

  // Own copies only when both arrays are given; a single array stays the
  // caller's (the destructor tells the two cases apart the same way).
  if (w13_global_scale_ != nullptr && w2_global_scale_ != nullptr) {
    const int64_t n13 = static_cast<int64_t>(config_.expert_num) * num_w13_proj_;
    const int64_t n2 = config_.expert_num;
    std::unique_ptr<float[]> g13(new float[n13]);
    std::unique_ptr<float[]> g2(new float[n2]);
    std::copy(w13_global_scale_, w13_global_scale_ + n13, g13.get());
    std::copy(w2_global_scale_, w2_global_scale_ + n2, g2.get());
    w13_global_scale_ = g13.release();
    w2_global_scale_ = g2.release();
  }
}

}  // namespace xq
