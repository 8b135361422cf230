// The row groups of a prefill's used experts, shared by the driver and the
// grouped GEMM builders.
#define XQ_CUDA_SOURCE "csrc/cuda/moe_v2_gpu_prefill"

#include "cuda/gemm/grouped_gemm_problems.h"

#include "cuda/gpu_prefill_helpers.h"

namespace xq {

ExpertRowGroups expert_row_groups(const std::vector<int>& counts, const std::vector<int>& offsets,
                                  const std::vector<int>& active, int num_experts) {
  ExpertRowGroups g;
  for (int e : active) {
    const int c = counts[size_t(e)];
    if (c > 0 && c % kExpertRowAlign != 0) g.padded = true;
  }
  if (g.padded) {
    pad_expert_rows(counts, active, num_experts, g.counts, g.offsets, g.total, kExpertRowAlign);
    return g;
  }
  g.counts.assign(counts.begin(), counts.begin() + num_experts);
  g.offsets.assign(size_t(num_experts), 0);
  for (int e : active) {
    g.offsets[size_t(e)] = offsets[size_t(e)];
    g.total += counts[size_t(e)];
  }
  return g;
}

}  // namespace xq
