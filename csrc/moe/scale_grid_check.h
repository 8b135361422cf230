// Whether the scale copies of a projection stay inside the caller's scale
// tensor. The caller's tensor holds, per expert and projection, a grid of
// ceil(N / groupN) row groups by ceil(K / groupK) K groups; the copy
// (copy_node_block) reads each block's slot at an offset derived from the
// block's index, the block rows and the groups. Some combinations of those
// (a groupN that is neither a divisor nor a multiple of the block rows, a
// groupK that does not divide K, more blocks than row groups) make that offset
// run past the grid: the construction would read memory the caller never
// handed over. This check mirrors the copy's offsets, so it refuses exactly
// the configurations whose reads leave a projection's grid or the tensor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "moe/node_block_layout.h"

namespace xq {

// One projection of the caller's scale tensor: experts x num_proj grids of a
// projection with N outputs and K inputs, cut into blocks of `rows` outputs.
struct ScaleGridShape {
  int64_t experts, num_proj, N, K, rows, groupN, groupK;
};

namespace scale_grid_detail {

inline int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// What the copy of global block S reads: the source element range
// [first, end) and the row groups [row_first, row_end) in the copy's own
// numbering (one row group per block in the block form, rows / groupN in the
// channel form). Mirrors copy_node_block.
struct BlockRead {
  int64_t first, end, row_first, row_end;
};

template <BlockLayout L>
BlockRead block_read(const ScaleGridShape& g, int64_t S) {
  const int64_t Rg = g.rows / g.groupN, KG = g.K / g.groupK;
  const int64_t SE = scale_slot_elems(static_cast<int>(g.rows), static_cast<int>(g.K), static_cast<int>(g.groupN),
                                      static_cast<int>(g.groupK));
  const int64_t S_src = g.groupN > g.rows ? S / (g.groupN / g.rows) : S;
  int64_t len = 0;
  if constexpr (L == BlockLayout::NVFP4) {
    len = (g.K >= 16 && g.rows >= 1) ? g.rows * (g.K / 16) : 0;
  } else if constexpr (L == BlockLayout::FP8) {
    len = (Rg > 1 ? Rg : 1) * (KG > 1 ? KG : 1);
  } else {
    len = (Rg > 1 ? Rg : 1) * (KG > 0 ? KG : 0);
  }
  BlockRead r;
  r.first = S_src * SE;
  r.end = r.first + len;
  if constexpr (L == BlockLayout::NVFP4) {
    // One scale row per output feature.
    r.row_first = S_src * g.rows;
    r.row_end = r.row_first + g.rows;
  } else {
    r.row_first = Rg > 1 ? S_src * Rg : S_src;
    r.row_end = r.row_first + (Rg > 1 ? Rg : 1);
  }
  return r;
}

}  // namespace scale_grid_detail

// "" when every scale read of the copy lies in its own expert's and
// projection's grid, else what goes wrong. Needs rows, groupN, groupK >= 1.
template <BlockLayout L>
std::string scale_grid_problem(const ScaleGridShape& g) {
  using namespace scale_grid_detail;
  if constexpr (L == BlockLayout::Bits16) {
    (void)g;
    return {};
  } else {
    const int64_t B = g.rows > 0 ? g.N / g.rows : 0;
    const int64_t J = g.experts * g.num_proj;  // grids in the tensor
    if (B <= 0 || J <= 0 || g.K <= 0) return {};
    // NVFP4 keeps one row per output feature whatever groupN says.
    const int64_t RG = L == BlockLayout::NVFP4 ? g.N : ceil_div(g.N, g.groupN);
    const int64_t KGc = ceil_div(g.K, L == BlockLayout::NVFP4 ? 16 : g.groupK);
    const unsigned __int128 tensor_elems =
        static_cast<unsigned __int128>(J) * static_cast<unsigned __int128>(RG) * static_cast<unsigned __int128>(KGc);
    // Offsets grow with the block index, so the tensor's last block reads
    // furthest.
    const BlockRead last = block_read<L>(g, J * B - 1);
    if (static_cast<unsigned __int128>(last.end) > tensor_elems)
      return "the scale copy reads element " + std::to_string(last.end - 1) + " of a tensor of " +
             std::to_string(static_cast<uint64_t>(tensor_elems)) + " scales";
    // A grid's row groups drift by a fixed amount per grid when they drift at
    // all (the copy's row groups per grid differ from RG), and repeat with a
    // period of at most groupN / rows grids: the first and last grids of
    // that span at both ends hold the extremes.
    const int64_t period = g.groupN > g.rows ? g.groupN / g.rows : 1;
    const int64_t span = std::min<int64_t>(J, 2 * period + 1);
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t i = 0; i < span; ++i) {
        const int64_t j = pass == 0 ? i : J - 1 - i;
        for (int64_t b = 0; b < B; ++b) {
          const BlockRead r = block_read<L>(g, j * B + b);
          if (r.row_first < j * RG || r.row_end > (j + 1) * RG)
            return "block " + std::to_string(b) + " of grid " + std::to_string(j) + " reads row groups [" +
                   std::to_string(r.row_first - j * RG) + ", " + std::to_string(r.row_end - j * RG) +
                   ") of a grid of " + std::to_string(RG);
        }
      }
    }
    return {};
  }
}

}  // namespace xq
