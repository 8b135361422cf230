// WNA16 kernels as a decoder of the GEMM frame: unsigned 4-bit q standing for
// q - 8, times the BFloat16 scale of the weight's output feature and group of
// 32 inputs, formed in fp32 before the multiply-add:
//   w = float(q - 8) * bf16(scales[(k / 32) * ldw + n])   (exact: 4 x 8 bits)
// The code-to-value step is a permute of the table {-8 .. 7}; it gives exactly
// float(q - 8) and spares the subtract and the conversion.
//
// XQ_DEFINE_WNA16_FAMILY(Ops, act, Act) defines the exported kernels inside
// the namespace of one instruction set (see gemm_wna16_avx512.cpp).
//
// Kernel code only (intrinsics through simd_ops.h).
#pragma once

#include <cstdint>

#include "gemm_4bit.h"
#include "formats/weight_traits.h"

namespace xq {
namespace kernels_detail {

constexpr int kWna16Group = 32;  // inputs per scale row
static_assert(kWna16Group == WNA16WeightTraits::kGroupK, "the kernels read the scale grid the traits declare");
static_assert(WNA16WeightTraits::kBlockRowsExact == 32, "the engine's blocks are one column tile wide");

template <class Ops, int NV>
struct Wna16Decoder {
  static constexpr int kVecs = NV;
  static constexpr int kStep = 2;
  static constexpr int kGroup = kWna16Group;
  using vec = typename Ops::vec;

  const uint8_t* w;              // [K/2][ldw] packed codes, at the tile's first column
  const BFloat16* scales;        // [K/32][ldw], at the tile's first column
  int64_t ldw;                   // bytes per pair row, BFloat16 per scale row
  typename Ops::table16 values;  // float(q - 8) by code
  vec s[NV];                     // the current group's scales, widened

  XQ_INLINE void begin_group(int64_t k) {
    const BFloat16* row = scales + (k / kGroup) * ldw;
    Unroll<NV>::run([&](auto j) { s[j()] = Ops::widen_bf16(row + j() * Ops::kLanes); });
  }
  XQ_INLINE void decode(int64_t k, vec (&out)[2][NV]) const {
    lookup_pair_row<Ops, NV, TableKind::kInt4>(values, w + (k / 2) * ldw, ldw, out);
    Unroll<NV>::run([&](auto j) {
      out[0][j()] = Ops::mul(out[0][j()], s[j()]);
      out[1][j()] = Ops::mul(out[1][j()], s[j()]);
    });
  }
  XQ_INLINE vec finish(vec acc) const { return acc; }

  // For the single-row table tiles (gemm_pair.h): the bound below which
  // |scale| keeps every value * scale finite (|q - 8| <= 8).
  static constexpr float kScaleBound = 0x1p125f;
};

// Weights and scales move together with the column tile.
template <class Ops>
struct Wna16Factory {
  const uint8_t* w;
  const BFloat16* scales;
  int64_t ldw;
  typename Ops::table16 values;

  template <int NV>
  XQ_INLINE Wna16Decoder<Ops, NV> operator()(IC<NV>, int64_t col0) const {
    Wna16Decoder<Ops, NV> d{w + col0, scales + col0, ldw, values, {}};
    Unroll<NV>::run([&](auto j) { d.s[j()] = Ops::zero(); });
    return d;
  }
};

template <class Ops>
XQ_INLINE Wna16Factory<Ops> wna16_factory(const uint8_t* W, const BFloat16* scales, int64_t ldw) {
  return Wna16Factory<Ops>{W, scales, ldw, Ops::load_table16(int4_table.v)};
}

// Rows in steps of 5 (10 accumulators of the 5-row tile, plus the decoded pair
// row and the scales, fill the 16-lane register file without spilling).
constexpr int kWna16RowStep = 5;

}  // namespace kernels_detail
}  // namespace xq

#define XQ_DEFINE_WNA16_TILE(OPS, ACT, ActT, R)                                                                \
  XQ_KERNEL_FN void gemm_##ACT##_wna16_m##R(const ActT* A, const uint8_t* W, float* C, const BFloat16* scales, \
                                            int64_t K, int64_t lda, int64_t ldw, int64_t ldc, int64_t col0) {  \
    using namespace ::xq::kernels_detail;                                                                      \
    q4_tile<OPS, R>(A, C, K, lda, ldc, col0, wna16_factory<OPS>(W, scales, ldw));                              \
  }

#define XQ_DEFINE_WNA16_FAMILY(OPS, ACT, ActT)                                                                   \
  XQ_KERNEL_FN void gemm_##ACT##_wna16(const ActT* A, const uint8_t* W, float* C, const BFloat16* scales, int M, \
                                       int N, int K, int lda, int ldw, int ldc) {                                \
    using namespace ::xq::kernels_detail;                                                                        \
    q4_driver<OPS, kWna16RowStep>(A, C, M, N, K, lda, ldc, wna16_factory<OPS>(W, scales, ldw));                  \
  }                                                                                                              \
  XQ_DEFINE_WNA16_TILE(OPS, ACT, ActT, 2)                                                                        \
  XQ_DEFINE_WNA16_TILE(OPS, ACT, ActT, 3)                                                                        \
  XQ_DEFINE_WNA16_TILE(OPS, ACT, ActT, 4)                                                                        \
  XQ_DEFINE_WNA16_TILE(OPS, ACT, ActT, 5)

#define XQ_DEFINE_GEMV_F32_WNA16(OPS)                                                                                \
  XQ_KERNEL_FN void gemv_f32_wna16(const float* A, const uint8_t* W, float* C, const BFloat16* scales, int N, int K, \
                                   int, int ldw) {                                                                   \
    using namespace ::xq::kernels_detail;                                                                            \
    q4_driver<OPS, kWna16RowStep>(A, C, 1, N, K, 0, 0, wna16_factory<OPS>(W, scales, ldw));                          \
  }
