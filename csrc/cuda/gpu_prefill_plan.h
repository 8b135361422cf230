// The host plan of a GPU prefill call: what the driver works out on the host
// before and between its GPU steps, as pure functions with tests of their own
// (the experts in use and their slots, what an engine needs of the GPU path,
// each projection's shape and global-scale selection, the activation, the
// padding rows). The executor,
// MOE_V2::gpu_prefill (csrc/cuda/moe_v2_gpu_prefill.cu), follows it.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "cuda/gemm/grouped_gemm_problems.h"
#include "cuda/gpu_buffer_pool.h"

namespace xq {

// ---- experts in use ----

struct UsedExperts {
  std::vector<int> active;  // ascending ids of the experts some pair routes to
  std::vector<int> slot;    // [num_experts]: rank of each used expert in `active`, -1 for the others
  std::vector<int> slots;   // 0, 1, ..., active.size() - 1: the staging slot of each listed expert
};

// Ids outside [0, num_experts), -1 among them, route to no expert.
inline UsedExperts used_experts(const int* ids, int64_t num_pairs, int num_experts) {
  std::vector<char> used(size_t(num_experts), 0);
  for (int64_t i = 0; i < num_pairs; ++i) {
    if (ids[i] >= 0 && ids[i] < num_experts) used[size_t(ids[i])] = 1;
  }
  UsedExperts u;
  u.slot.assign(size_t(num_experts), -1);
  for (int e = 0; e < num_experts; ++e) {
    if (!used[size_t(e)]) continue;
    u.slot[size_t(e)] = int(u.active.size());
    u.slots.push_back(int(u.active.size()));
    u.active.push_back(e);
  }
  return u;
}

// ---- what an engine can run ----

// Why the GPU path cannot serve an engine of format W with these sizes, or
// empty. The dequantisation kernels of the quantised formats and the pool's
// scale staging lay scales out for blocks of 32 rows; the grouped GEMM moves 8
// elements (128 bits) per access, so every leading dimension (H and I) must be
// a multiple of 8.
template <class W>
std::string gpu_prefill_refusal(int hidden_size, int intermediate_size, int up_block_rows, int down_block_rows) {
  if (GpuStagingFormat<W>::kScaleBytes > 0 && (up_block_rows != 32 || down_block_rows != 32)) {
    return "the GPU path of the quantised formats needs block rows (stride) of 32, got " +
           std::to_string(up_block_rows == 32 ? down_block_rows : up_block_rows);
  }
  if (hidden_size % 8 != 0 || intermediate_size % 8 != 0) {
    return "the GPU path needs hidden_size and intermediate_size to be multiples of 8 (128-bit GEMM "
           "accesses), got " +
           std::to_string(hidden_size) + " and " + std::to_string(intermediate_size);
  }
  return {};
}

// Why the dequantisation kernels of format W would read an engine's scale
// grid (groupN output features by groupK inputs per scale) wrongly, or empty.
// Checked after gpu_prefill_refusal, so the blocks are 32 rows. The upload
// copies each block's scale slot as the engine's placement laid it out, and
// the kernels index that slot with their own fixed rules:
// - NVFP4 reads one scale per output feature and 16 inputs: groupN 1 and
//   groupK 16 only.
// - MXFP4 reads one scale per 32 inputs, per output feature (groupN 1) or per
//   32-row block (any other groupN): groupK 32, and groupN 1 or a multiple of
//   32 that divides both hidden_size and intermediate_size (so every block
//   lies in one row group and each projection starts a new one).
// - FP8 and WNA16 read scale (block, K group, row group in the block) with
//   row groups of groupN rows when a block holds two or more, else one row of
//   K groups per block. That is right for groupN dividing 32 and for groupN
//   a multiple of 32 that divides hidden_size and intermediate_size; any other
//   groupN puts rows of one block under the scale of another row group. The
//   K groups are right when groupK divides K of every projection (hidden_size
//   for gate and up, intermediate_size for down): a remainder of inputs would
//   read the next K group's or block's scale. FP8 also serves a groupK of K
//   or more (one scale for all of K); WNA16 places no scale then.
template <class W>
std::string gpu_prefill_grid_refusal(int hidden_size, int intermediate_size, int groupN, int groupK) {
  using F = GpuStagingFormat<W>;
  if constexpr (F::kScaleBytes == 0) {
    (void)hidden_size, (void)intermediate_size, (void)groupN, (void)groupK;
    return {};
  } else {
    const std::string got_n = ", got groupN " + std::to_string(groupN);
    const std::string got_k = ", got groupK " + std::to_string(groupK);
    const bool rows_divide = groupN >= 1 && hidden_size % groupN == 0 && intermediate_size % groupN == 0;
    const bool per_block = groupN >= 32 && groupN % 32 == 0 && rows_divide;
    if constexpr (std::is_same_v<W, NVFP4WeightTraits>) {
      if (groupN != 1) return "the GPU dequantisation of NVFP4 weights reads groupN 1 only" + got_n;
      if (groupK != 16) return "the GPU dequantisation of NVFP4 weights reads groupK 16 only" + got_k;
    } else if constexpr (std::is_same_v<W, MXFP4WeightTraits>) {
      if (groupK != 32) return "the GPU dequantisation of MXFP4 weights reads groupK 32 only" + got_k;
      if (groupN != 1 && !per_block)
        return "the GPU dequantisation of MXFP4 weights reads groupN 1 or a multiple of 32 that divides "
               "hidden_size and intermediate_size" +
               got_n;
    } else {
      const char* format = std::is_same_v<W, FP8WeightTraits> ? "FP8" : "WNA16";
      if (!(groupN >= 1 && 32 % groupN == 0) && !per_block)
        return std::string("the GPU dequantisation of ") + format +
               " weights reads groupN dividing 32 or a multiple of 32 that divides hidden_size and "
               "intermediate_size" +
               got_n;
      const bool one_group = std::is_same_v<W, FP8WeightTraits>;  // a groupK of K or more
      for (const int K : {hidden_size, intermediate_size}) {
        if (groupK < 1 || (groupK <= K ? K % groupK != 0 : !one_group))
          return std::string("the GPU dequantisation of ") + format + " weights reads groupK that " +
                 (one_group ? "divides, or is at least, each of" : "divides") + " hidden_size and intermediate_size" +
                 got_k;
      }
    }
    return {};
  }
}

// ---- the three projections ----

enum class Projection { kGate, kUp, kDown };

// One projection's GEMM shape (K inputs, N outputs), weight block height and
// the NVFP4 global scale of slot s: staged array [active[s] x gs_stride +
// gs_offset], the gate/up array for gate and up (per expert the gate scale,
// then the up scale) and the down array for down.
struct ProjectionShape {
  int K, N, block_rows;
  int gs_stride, gs_offset;
};
constexpr ProjectionShape projection_shape(Projection p, int hidden_size, int intermediate_size, int up_block_rows,
                                           int down_block_rows, bool has_gate) {
  switch (p) {
    case Projection::kGate:
      return {hidden_size, intermediate_size, up_block_rows, 2, 0};
    case Projection::kUp:
      return {hidden_size, intermediate_size, up_block_rows, has_gate ? 2 : 1, has_gate ? 1 : 0};
    case Projection::kDown:
    default:
      return {intermediate_size, hidden_size, down_block_rows, 1, 0};
  }
}

// ---- activation ----

enum class GpuActivation { kRelu2, kSwigluOai, kSilu };

// Squared ReLU without a gate projection; with one, SwiGLU-OAI for
// activation_type 1 and SiLU-GLU for every other value.
constexpr GpuActivation gpu_activation(bool has_gate, int activation_type) {
  if (!has_gate) return GpuActivation::kRelu2;
  return activation_type == 1 ? GpuActivation::kSwigluOai : GpuActivation::kSilu;
}

// ---- padding rows ----

struct RowRange {
  int64_t begin, end;
};

// The rows that pad each used expert's group past its real rows (to be
// zeroed in the grouped input); none when the groups were not padded.
inline std::vector<RowRange> padding_rows(const ExpertRowGroups& rows, const std::vector<int>& counts,
                                          const std::vector<int>& active) {
  std::vector<RowRange> fills;
  if (!rows.padded) return fills;
  for (int e : active) {
    const int64_t c = counts[size_t(e)], p = rows.counts[size_t(e)];
    if (p > c) fills.push_back({rows.offsets[size_t(e)] + c, rows.offsets[size_t(e)] + p});
  }
  return fills;
}

// The global scales an NVFP4 engine stages: its own array, or 1.0 for each of
// the n factors when it was built without one.
inline std::vector<float> global_scales_or_ones(const float* scales, size_t n) {
  return scales != nullptr ? std::vector<float>(scales, scales + n) : std::vector<float>(n, 1.0f);
}

}  // namespace xq
