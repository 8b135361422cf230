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

inline int64_t ceil_div(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Offsets are formed in 128 bits: products of four 32-bit fields pass 2^63
// for absurd but passable configurations, which must be refused, not wrap.
using Wide = __int128;

// What the copy of global block S reads: the source element range
// [first, end) and the row groups [row_first, row_end) in the copy's own
// numbering (one row group per block in the block form, rows / groupN in the
// channel form). Mirrors copy_node_block.
struct BlockRead {
  Wide first, end, row_first, row_end;
};

template <BlockLayout L>
BlockRead block_read(const ScaleGridShape& g, Wide S) {
  const int64_t Rg = g.rows / g.groupN, KG = g.K / g.groupK;
  const int64_t SE = scale_slot_elems(static_cast<int>(g.rows), static_cast<int>(g.K), static_cast<int>(g.groupN),
                                      static_cast<int>(g.groupK));
  const Wide S_src = g.groupN > g.rows ? S / (g.groupN / g.rows) : S;
  Wide len = 0;
  if constexpr (L == BlockLayout::NVFP4) {
    len = (g.K >= 16 && g.rows >= 1) ? Wide{g.rows} * (g.K / 16) : 0;
  } else if constexpr (L == BlockLayout::FP8) {
    len = Wide{Rg > 1 ? Rg : 1} * (KG > 1 ? KG : 1);
  } else {
    len = Wide{Rg > 1 ? Rg : 1} * (KG > 0 ? KG : 0);
  }
  BlockRead r;
  r.first = S_src * Wide{SE};
  r.end = r.first + len;
  if constexpr (L == BlockLayout::NVFP4) {
    // One scale row per output feature.
    r.row_first = S_src * Wide{g.rows};
    r.row_end = r.row_first + g.rows;
  } else {
    r.row_first = Rg > 1 ? S_src * Wide{Rg} : S_src;
    r.row_end = r.row_first + (Rg > 1 ? Rg : 1);
  }
  return r;
}

inline std::string decimal(Wide v) {
  if (v < 0) return "-" + decimal(-v);
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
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
    const Wide J = Wide{g.experts} * g.num_proj;  // grids in the tensor
    if (B <= 0 || J <= 0 || g.K <= 0) return {};
    // NVFP4 keeps one row per output feature whatever groupN says.
    const int64_t RG = L == BlockLayout::NVFP4 ? g.N : ceil_div(g.N, g.groupN);
    const int64_t KGc = ceil_div(g.K, L == BlockLayout::NVFP4 ? 16 : g.groupK);
    const Wide tensor_elems = J * RG * KGc;  // below 2^96
    // Offsets grow with the block index, so the tensor's last block reads
    // furthest.
    const BlockRead last = block_read<L>(g, J * B - 1);
    if (last.end > tensor_elems)
      return "the scale copy reads past the " + decimal(tensor_elems) + " scales of the tensor (to element " +
             decimal(last.end - 1) + ")";
    // A grid's row groups drift by a fixed amount per grid when they drift at
    // all (the copy's row groups per grid differ from RG), and repeat with a
    // period of at most groupN / rows grids: the grids of that span at both
    // ends hold the extremes.
    const int64_t period = g.groupN > g.rows ? g.groupN / g.rows : 1;
    const Wide span = std::min<Wide>(J, Wide{2} * period + 1);
    for (int pass = 0; pass < 2; ++pass) {
      for (Wide i = 0; i < span; ++i) {
        const Wide j = pass == 0 ? i : J - 1 - i;
        // Row groups grow with the block: a grid's first and last blocks
        // bound what all of its blocks read.
        for (const int64_t b : {int64_t{0}, B - 1}) {
          const BlockRead r = block_read<L>(g, j * B + b);
          if (r.row_first < j * RG || r.row_end > (j + 1) * RG)
            return "block " + std::to_string(b) + " of grid " + decimal(j) + " reads row groups [" +
                   decimal(r.row_first - j * RG) + ", " + decimal(r.row_end - j * RG) + ") of a grid of " +
                   std::to_string(RG);
        }
      }
    }
    return {};
  }
}

}  // namespace xq
