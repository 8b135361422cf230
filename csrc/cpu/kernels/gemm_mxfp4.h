// MXFP4 kernels as decoders of the GEMM frame: E2M1 codes times an E8M0
// power-of-two scale per group of 32 inputs, in one of two layouts:
//   channel: w = e2m1(code) * e8m0(scales[(k / 32) * ldw + n])
//   block:   w = (e2m1 * e8m0(scales[k / 32]))[code]
// The block layout scales the 16-entry table once per group and then costs
// only the permute per weight; the channel layout permutes the plain table and
// multiplies by the column's scale. Both form the same single product, exact
// unless it overflows (the scale is a power of two).
//
// XQ_DEFINE_MXFP4_FAMILY(Ops, act, Act) defines the exported kernels inside
// the namespace of one instruction set (see gemm_mxfp4_avx512.cpp).
//
// Kernel code only (intrinsics through simd_ops.h).
#pragma once

#include <cstdint>

#include "gemm_4bit.h"
#include "formats/weight_traits.h"

namespace xq {
namespace kernels_detail {

constexpr int kMxfp4Group = 32;  // inputs per scale
static_assert(kMxfp4Group == MXFP4WeightTraits::kGroupK, "the kernels read the scale grid the traits declare");
static_assert(MXFP4WeightTraits::kBlockRowsExact == 32, "the engine's blocks are one column tile wide");

// One E8M0 byte per output feature and group: scale rows of ldw bytes, each
// byte decoded as decode_e8m0 decodes it (0 is 2^-127, 255 NaN) in every
// form, so that a byte means one weight value whatever the build.
template <class Ops, int NV>
struct Mxfp4ChannelDecoder {
  static constexpr int kVecs = NV;
  static constexpr int kStep = 2;
  static constexpr int kGroup = kMxfp4Group;
  using vec = typename Ops::vec;

  const uint8_t* w;       // [K/2][ldw] packed codes, at the tile's first column
  const uint8_t* scales;  // [K/32][ldw] E8M0 bytes, at the tile's first column
  int64_t ldw;
  typename Ops::table16 values;  // the E2M1 table
  vec s[NV];

  XQ_INLINE void begin_group(int64_t k) {
    const uint8_t* row = scales + (k / kGroup) * ldw;
    Unroll<NV>::run([&](auto j) { s[j()] = Ops::e8m0(row + j() * Ops::kLanes); });
  }
  XQ_INLINE void decode(int64_t k, vec (&out)[2][NV]) const {
    lookup_pair_row<Ops, NV, TableKind::kSignSymmetric>(values, w + (k / 2) * ldw, ldw, out);
    Unroll<NV>::run([&](auto j) {
      out[0][j()] = Ops::mul(out[0][j()], s[j()]);
      out[1][j()] = Ops::mul(out[1][j()], s[j()]);
    });
  }
  XQ_INLINE vec finish(vec acc) const { return acc; }

  // For the single-row table tiles (gemm_pair.h): the bound below which
  // |scale| keeps every value * scale finite (|e2m1| <= 6).
  static constexpr float kScaleBound = 0x1p125f;
};

// One E8M0 byte per group for every column of the block.
template <class Ops, int NV>
struct Mxfp4BlockDecoder {
  static constexpr int kVecs = NV;
  static constexpr int kStep = 2;
  static constexpr int kGroup = kMxfp4Group;
  using vec = typename Ops::vec;

  const uint8_t* w;       // [K/2][ldw] packed codes, at the tile's first column
  const uint8_t* scales;  // [K/32] E8M0 bytes of the whole block
  int64_t ldw;
  typename Ops::table16 values;  // the E2M1 table
  typename Ops::table16 scaled;  // values * the current group's scale

  XQ_INLINE void begin_group(int64_t k) {
    scaled = Ops::mul_table16(values, Ops::set1(decode_e8m0(scales[k / kGroup])));
  }
  XQ_INLINE void decode(int64_t k, vec (&out)[2][NV]) const {
    lookup_pair_row<Ops, NV, TableKind::kSignSymmetric>(scaled, w + (k / 2) * ldw, ldw, out);
  }
  XQ_INLINE vec finish(vec acc) const { return acc; }
};

template <class Ops>
struct Mxfp4ChannelFactory {
  const uint8_t* w;
  const uint8_t* scales;
  int64_t ldw;
  typename Ops::table16 values;

  template <int NV>
  XQ_INLINE Mxfp4ChannelDecoder<Ops, NV> operator()(IC<NV>, int64_t col0) const {
    Mxfp4ChannelDecoder<Ops, NV> d{w + col0, scales + col0, ldw, values, {}};
    Unroll<NV>::run([&](auto j) { d.s[j()] = Ops::zero(); });
    return d;
  }
};

// Block scales do not move with the column tile.
template <class Ops>
struct Mxfp4BlockFactory {
  const uint8_t* w;
  const uint8_t* scales;
  int64_t ldw;
  typename Ops::table16 values;

  template <int NV>
  XQ_INLINE Mxfp4BlockDecoder<Ops, NV> operator()(IC<NV>, int64_t col0) const {
    return Mxfp4BlockDecoder<Ops, NV>{w + col0, scales, ldw, values, values};
  }
};

// The 256-bit block layout: one row of K/32 scale bytes per 32-column tile,
// the rows of consecutive tiles adjacent (tile t's at scales + t * groups).
template <class Ops>
struct Mxfp4TileRowsFactory {
  const uint8_t* w;
  const uint8_t* scales;
  int64_t ldw;
  int64_t groups;  // K / 32: bytes of one tile's scale row
  typename Ops::table16 values;

  template <int NV>
  XQ_INLINE Mxfp4BlockDecoder<Ops, NV> operator()(IC<NV>, int64_t col0) const {
    static_assert(NV * Ops::kLanes == kTileCols, "one scale row per decoder: column tiles are not interleaved");
    return Mxfp4BlockDecoder<Ops, NV>{w + col0, scales + (col0 / kTileCols) * groups, ldw, values, values};
  }
};

// Rows in steps of 4.
constexpr int kMxfp4RowStep = 4;

template <class Ops, class Act>
XQ_INLINE void mxfp4_entry(const Act* A, const uint8_t* W, float* C, const uint8_t* scales, int stride, int groupN,
                           int M, int N, int K, int lda, int ldw, int ldc) {
  const typename Ops::table16 values = Ops::load_table16(e2m1_table.v);
  if (uses_channel_scales(stride, groupN)) {
    q4_driver<Ops, kMxfp4RowStep>(A, C, M, N, K, lda, ldc, Mxfp4ChannelFactory<Ops>{W, scales, ldw, values});
  } else {
    q4_driver<Ops, kMxfp4RowStep>(A, C, M, N, K, lda, ldc, Mxfp4BlockFactory<Ops>{W, scales, ldw, values});
  }
}

}  // namespace kernels_detail
}  // namespace xq

#define XQ_DEFINE_MXFP4_TILE(OPS, ACT, ActT, LAYOUT, Layout, R)                                                    \
  XQ_KERNEL_FN void gemm_##ACT##_mxfp4_##LAYOUT##_m##R(const ActT* A, const uint8_t* W, float* C,                  \
                                                       const uint8_t* scales, int64_t K, int64_t lda, int64_t ldw, \
                                                       int64_t ldc, int64_t col0, Fp4Table e2m1_table) {           \
    using namespace ::xq::kernels_detail;                                                                          \
    q4_tile<OPS, R>(A, C, K, lda, ldc, col0,                                                                       \
                    Mxfp4##Layout##Factory<OPS>{W, scales, ldw, OPS::load_table16(e2m1_table.v)});                 \
  }

#define XQ_DEFINE_MXFP4_FAMILY(OPS, ACT, ActT)                                                                       \
  XQ_KERNEL_FN void gemm_##ACT##_mxfp4(const ActT* A, const uint8_t* W, float* C, const uint8_t* scales, int stride, \
                                       int groupN, int M, int N, int K, int lda, int ldw, int ldc) {                 \
    ::xq::kernels_detail::mxfp4_entry<OPS>(A, W, C, scales, stride, groupN, M, N, K, lda, ldw, ldc);                 \
  }                                                                                                                  \
  XQ_DEFINE_MXFP4_TILE(OPS, ACT, ActT, block, Block, 2)                                                              \
  XQ_DEFINE_MXFP4_TILE(OPS, ACT, ActT, block, Block, 3)                                                              \
  XQ_DEFINE_MXFP4_TILE(OPS, ACT, ActT, block, Block, 4)                                                              \
  XQ_DEFINE_MXFP4_TILE(OPS, ACT, ActT, channel, Channel, 2)                                                          \
  XQ_DEFINE_MXFP4_TILE(OPS, ACT, ActT, channel, Channel, 3)                                                          \
  XQ_DEFINE_MXFP4_TILE(OPS, ACT, ActT, channel, Channel, 4)
