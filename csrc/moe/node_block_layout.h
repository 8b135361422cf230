// How one row block of a projection lies in a node buffer, and the copy that
// puts it there.
//
// A node buffer of a projection is [expert][local block][block]. Inside a block
// the weights are K-major: for each input k the block's `rows` output features
// lie together, so a kernel loads one contiguous row of outputs per input with
// the weight-row stride equal to the block rows. 4-bit formats keep the
// caller's bytes whole (two inputs per byte, even input in the low nibble) and
// transpose byte rows of input pairs. Each block of a scaled format owns a
// scale slot of max(1, rows / groupN) * max(1, cols / groupK) elements at the
// same position in the node's scale buffer.
//
// Every reader depends on this: the CPU kernels address a block with it, the
// forward task bodies find a block and its slot by (node, expert, local block),
// and the GPU upload copies one expert's blocks of a node as one contiguous
// piece, which is why the blocks of one expert lie together.
//
// All offsets are 64-bit products: a node buffer of a large layer passes 2^31
// elements long before any single count does.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "formats/weight_traits.h"
#include "moe/numa_block.h"

namespace xq {

// The five copies; BF16 and FP16 share one (the activation type and the 16-bit
// element's meaning do not change where it goes).
enum class BlockLayout { Bits16, FP8, WNA16, NVFP4, MXFP4 };

template <class WeightTraits>
struct NodeBlockFormat;
template <>
struct NodeBlockFormat<BF16WeightTraits> {
  static constexpr BlockLayout layout = BlockLayout::Bits16;
};
template <>
struct NodeBlockFormat<FP16WeightTraits> {
  static constexpr BlockLayout layout = BlockLayout::Bits16;
};
template <>
struct NodeBlockFormat<FP8WeightTraits> {
  static constexpr BlockLayout layout = BlockLayout::FP8;
};
template <>
struct NodeBlockFormat<WNA16WeightTraits> {
  static constexpr BlockLayout layout = BlockLayout::WNA16;
};
template <>
struct NodeBlockFormat<NVFP4WeightTraits> {
  static constexpr BlockLayout layout = BlockLayout::NVFP4;
};
template <>
struct NodeBlockFormat<MXFP4WeightTraits> {
  static constexpr BlockLayout layout = BlockLayout::MXFP4;
};

// Scale elements of one block's slot; groupN and groupK must be >= 1.
constexpr int64_t scale_slot_elems(int rows, int cols, int groupN, int groupK) {
  return static_cast<int64_t>(scale_count(rows, cols, groupN, groupK));
}

// One projection's copy job, shared by all its tasks (read-only while it runs).
struct ProjectionCopy {
  const NumaBlock* partition;     // [node id]
  int expert_num;
  int rows;                       // output features per block
  int cols;                       // inputs of the projection (K)
  int src_blocks_per_expert;      // projections in the source tensor * blocks per projection
  int src_block_offset;           // projection index * blocks per projection
  int groupN, groupK;             // scale grid (scaled formats only)
  const void* src;                // caller's weights, [E][num_proj][N][cols] (4-bit: [..][cols/2] bytes)
  const void* src_scale;          // caller's scales, see the slot copies below
  void* const* node_ptrs;         // [node id] node weight buffers
  void* const* node_scale_ptrs;   // [node id] node scale buffers (scaled formats)
};

namespace node_block_detail {

// 8 x 8 tile of 16-bit elements: eight 16-byte row loads, three rounds of
// unpacks, eight 16-byte column stores (SSE2, in every x86-64 build). The
// scalar walk costs one strided load per element, which on a large layer
// made the copy itself, not memory, the limit of the placement.
inline void transpose8x8_u16(const uint16_t* src, int64_t src_stride, uint16_t* dst, int64_t dst_stride) {
  __m128i r[8], t[8], u[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * src_stride));
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);      // inputs 0-3 of rows 2i, 2i+1
    t[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);  // inputs 4-7
  }
  for (int h = 0; h < 2; ++h) {
    for (int lohi = 0; lohi < 2; ++lohi) {
      u[4 * h + 2 * lohi] = _mm_unpacklo_epi32(t[4 * h + lohi], t[4 * h + 2 + lohi]);
      u[4 * h + 2 * lohi + 1] = _mm_unpackhi_epi32(t[4 * h + lohi], t[4 * h + 2 + lohi]);
    }
  }
  // u[4h + m] holds inputs 2m, 2m + 1 of rows 4h .. 4h + 3.
  for (int m = 0; m < 4; ++m) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * m) * dst_stride), _mm_unpacklo_epi64(u[m], u[4 + m]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * m + 1) * dst_stride), _mm_unpackhi_epi64(u[m], u[4 + m]));
  }
}

// 16 x 16 tile of bytes (FP8 codes, 4-bit pairs, NVFP4 scales): sixteen row
// loads, four rounds of unpacks (byte, 16-bit, 32-bit, 64-bit), sixteen
// column stores.
inline void transpose16x16_u8(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride) {
  __m128i r[16], a[16], b[16], c[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * src_stride));
  // a[2p + h]: rows 2p, 2p + 1 interleaved, inputs 8h .. 8h + 7.
  for (int p = 0; p < 8; ++p) {
    a[2 * p] = _mm_unpacklo_epi8(r[2 * p], r[2 * p + 1]);
    a[2 * p + 1] = _mm_unpackhi_epi8(r[2 * p], r[2 * p + 1]);
  }
  // b[4q + 2h + m]: rows 4q .. 4q + 3, inputs 8h + 4m .. 8h + 4m + 3.
  for (int q = 0; q < 4; ++q)
    for (int h = 0; h < 2; ++h) {
      b[4 * q + 2 * h] = _mm_unpacklo_epi16(a[4 * q + h], a[4 * q + 2 + h]);
      b[4 * q + 2 * h + 1] = _mm_unpackhi_epi16(a[4 * q + h], a[4 * q + 2 + h]);
    }
  // c[8g + 2j + n] (j = 2h + m): rows 8g .. 8g + 7, inputs 4j + 2n, 4j + 2n + 1.
  for (int g = 0; g < 2; ++g)
    for (int j = 0; j < 4; ++j) {
      c[8 * g + 2 * j] = _mm_unpacklo_epi32(b[8 * g + j], b[8 * g + 4 + j]);
      c[8 * g + 2 * j + 1] = _mm_unpackhi_epi32(b[8 * g + j], b[8 * g + 4 + j]);
    }
  // Input 2t and 2t + 1, all sixteen rows.
  for (int t = 0; t < 8; ++t) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * t) * dst_stride), _mm_unpacklo_epi64(c[t], c[8 + t]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * t + 1) * dst_stride), _mm_unpackhi_epi64(c[t], c[8 + t]));
  }
}

// dst[k * rows + i] = src[i * cols + k] for a rows x cols block.
template <class T>
inline void transpose_tiled(const T* src, T* dst, int64_t rows, int64_t cols) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2, "16-bit weights or byte codes");
  // Whole tiles by vector (8 x 8 of 16-bit elements, 16 x 16 bytes), grouped
  // 16 x 16 elements for locality; the edges (rows or inputs beyond a
  // multiple of the tile) by the scalar walk.
  constexpr int64_t kT = sizeof(T) == 2 ? 8 : 16;
  const int64_t rows_t = rows / kT * kT, cols_t = cols / kT * kT;
  for (int64_t k0 = 0; k0 < cols_t; k0 += 16)
    for (int64_t i0 = 0; i0 < rows_t; i0 += 16)
      for (int64_t k = k0; k < std::min(cols_t, k0 + 16); k += kT)
        for (int64_t i = i0; i < std::min(rows_t, i0 + 16); i += kT) {
          if constexpr (sizeof(T) == 2)
            transpose8x8_u16(reinterpret_cast<const uint16_t*>(src) + i * cols + k, cols,
                             reinterpret_cast<uint16_t*>(dst) + k * rows + i, rows);
          else
            transpose16x16_u8(reinterpret_cast<const uint8_t*>(src) + i * cols + k, cols,
                              reinterpret_cast<uint8_t*>(dst) + k * rows + i, rows);
        }
  for (int64_t k = 0; k < cols; ++k)
    for (int64_t i = (k < cols_t ? rows_t : 0); i < rows; ++i) dst[k * rows + i] = src[i * cols + k];
}

// Scale slot of FP8, WNA16 and MXFP4. Q is the number of K groups a source
// row holds (FP8 keeps one group when groupK covers all inputs; the others
// hold cols / groupK, possibly none).
template <class T>
inline void copy_group_scales(const T* src, T* dst, int64_t row_groups, int64_t Q) {
  if (row_groups <= 1) {
    // Block form: one row of K groups shared by every feature of the block.
    if (Q > 0) std::memcpy(dst, src, static_cast<size_t>(Q) * sizeof(T));
    return;
  }
  // Channel form: the caller's [row group][K group] becomes [K group][row group].
  for (int64_t q = 0; q < Q; ++q)
    for (int64_t s = 0; s < row_groups; ++s) dst[q * row_groups + s] = src[s * Q + q];
}

}  // namespace node_block_detail

// Body of one copy task: task id t of the job (expert_num, blocks per
// projection), run on a worker of `node`. Copies the block of (expert, local
// block) that t stands for, and its scale slot. Writes only that block and
// that slot; never throws.
template <BlockLayout L>
inline void copy_node_block(const ProjectionCopy& p, int node, int64_t t) {
  using namespace node_block_detail;
  const NumaBlock nb = p.partition[node];
  if (nb.block_count == 0) return;
  const uint64_t local = static_cast<uint64_t>(t - static_cast<int64_t>(p.expert_num) * nb.first_block);
  const uint64_t c = static_cast<uint64_t>(nb.block_count);
  const int64_t e = static_cast<int64_t>(local / c);
  const int64_t j = static_cast<int64_t>(local % c);
  const int64_t L_pos = static_cast<int64_t>(local);  // e * c + j
  const int64_t S = e * p.src_blocks_per_expert + p.src_block_offset + nb.first_block + j;
  const int64_t rows = p.rows, cols = p.cols;
  const int64_t elems = rows * cols;

  if constexpr (L == BlockLayout::Bits16) {
    if (rows >= 1 && cols >= 1)
      transpose_tiled(static_cast<const uint16_t*>(p.src) + S * elems,
                      static_cast<uint16_t*>(p.node_ptrs[node]) + L_pos * elems, rows, cols);
  } else if constexpr (L == BlockLayout::FP8) {
    if (rows >= 1 && cols >= 1)
      transpose_tiled(static_cast<const uint8_t*>(p.src) + S * elems,
                      static_cast<uint8_t*>(p.node_ptrs[node]) + L_pos * elems, rows, cols);
  } else {
    // Byte rows of input pairs; nibbles travel inside their byte.
    if (rows >= 1 && cols > 1)
      transpose_tiled(static_cast<const uint8_t*>(p.src) + (static_cast<uint64_t>(S * elems) >> 1),
                      static_cast<uint8_t*>(p.node_ptrs[node]) + (static_cast<uint64_t>(L_pos * elems) >> 1),
                      rows, cols / 2);
  }

  if constexpr (L != BlockLayout::Bits16) {
    const int gN = p.groupN, gK = p.groupK;
    const int64_t Rg = rows / gN;
    const int64_t KG = cols / gK;
    const int64_t SE = scale_slot_elems(p.rows, p.cols, gN, gK);
    // When a scale group spans several blocks, those blocks share its row.
    const int64_t S_src = gN > p.rows ? S / (gN / p.rows) : S;
    if constexpr (L == BlockLayout::NVFP4) {
      // Fixed 16-input groups, one scale per output feature: the slot is
      // [K group][row], filled exactly when groupN = 1 and groupK = 16. A
      // coarser grid sizes the slot below the rows x cols / 16 scales the
      // format stores; no forward path serves such an engine, and its slots
      // stay unwritten rather than spill into the next block's and past the
      // node buffer's end.
      if (cols >= 16 && rows >= 1 && SE >= static_cast<int64_t>(rows) * (cols / 16)) {
        const uint8_t* src = static_cast<const uint8_t*>(p.src_scale) + S_src * SE;
        uint8_t* dst = static_cast<uint8_t*>(p.node_scale_ptrs[node]) + L_pos * SE;
        transpose_tiled(src, dst, rows, cols / 16);
      }
    } else if constexpr (L == BlockLayout::FP8) {
      const float* src = static_cast<const float*>(p.src_scale) + S_src * SE;
      float* dst = static_cast<float*>(p.node_scale_ptrs[node]) + L_pos * SE;
      copy_group_scales(src, dst, Rg, std::max<int64_t>(1, KG));
    } else if constexpr (L == BlockLayout::WNA16) {
      const uint16_t* src = static_cast<const uint16_t*>(p.src_scale) + S_src * SE;
      uint16_t* dst = static_cast<uint16_t*>(p.node_scale_ptrs[node]) + L_pos * SE;
      copy_group_scales(src, dst, Rg, KG);
    } else {
      const uint8_t* src = static_cast<const uint8_t*>(p.src_scale) + S_src * SE;
      uint8_t* dst = static_cast<uint8_t*>(p.node_scale_ptrs[node]) + L_pos * SE;
      copy_group_scales(src, dst, Rg, KG);
    }
  }
}

}  // namespace xq
