// Weight decoder of the 16-bit formats (BF16WeightTraits, FP16WeightTraits)
// for the GEMM frame: the weights are widened, exactly, and used unchanged.
//
// Kernel code only (intrinsics through simd_ops.h).
#pragma once

#include <cstdint>

#include "gemm_frame.h"

namespace xq {
namespace kernels_detail {

// W: K rows of ldw 16-bit weights (BFloat16 or Float16), already offset to
// the first column this decoder covers; NV * lanes consecutive columns.
// InOrder: vectors in column order for every weight type (what a panel
// stores), never the BFloat16 tiles' even/odd column split below.
template <class Ops, int NV, class WeightT, bool InOrder = false>
struct Widen16Decoder {
  static constexpr int kVecs = NV;
  static constexpr int kStep = 1;
  static constexpr int kGroup = kKBlock;  // no scales: one "group" per K block
  using vec = typename Ops::vec;

  const WeightT* w;  // [K][ldw] elements
  int64_t ldw;       // elements between the rows of consecutive inputs

  XQ_INLINE void begin_group(int64_t) {}
  XQ_INLINE void decode(int64_t k, vec (&out)[1][NV]) const {
    const WeightT* p = w + k * ldw;
    Unroll<NV>::run([&](auto j) { out[0][j()] = Ops::widen(p + j() * Ops::kLanes); });
  }
  XQ_INLINE void prefetch(int64_t k) const { prefetch_ahead<Ops, NV * Ops::kLanes * 2>(w + k * ldw, ldw * 2); }
  XQ_INLINE vec finish(vec acc) const { return acc; }
};

// BFloat16 weights need no conversion, only a shift or a mask: one 64-byte
// load gives the even columns (shift) and the odd columns (mask) of 32
// weights, half the operations of widening 16 at a time. The accumulators then
// hold columns by parity and the tile stores them back in order.
template <class Ops, int NV>
struct Widen16Decoder<Ops, NV, BFloat16, false> {
  static constexpr int kVecs = NV;
  static constexpr int kStep = 1;
  static constexpr int kGroup = kKBlock;
  static constexpr bool kPairedColumns = true;
  using vec = typename Ops::vec;
  static_assert(NV % 2 == 0, "a column tile is an even number of vectors");

  const BFloat16* w;  // [K][ldw] elements
  int64_t ldw;

  XQ_INLINE void begin_group(int64_t) {}
  XQ_INLINE void decode(int64_t k, vec (&out)[1][NV]) const {
    const BFloat16* p = w + k * ldw;
    Unroll<NV / 2>::run([&](auto j) {
      Ops::widen_bf16_pairs(p + 2 * j() * Ops::kLanes, out[0][2 * j()], out[0][2 * j() + 1]);
    });
  }
  XQ_INLINE void prefetch(int64_t k) const { prefetch_ahead<Ops, NV * Ops::kLanes * 2>(w + k * ldw, ldw * 2); }
  XQ_INLINE vec finish(vec acc) const { return acc; }
};

// Decoder factory for the drivers: columns from col0 of the block W.
template <class Ops, class WeightT, bool InOrder = false>
struct Widen16Factory {
  const WeightT* w;
  int64_t ldw;
  template <int NV>
  XQ_INLINE Widen16Decoder<Ops, NV, WeightT, InOrder> operator()(IC<NV>, int64_t col0) const {
    return {w + col0, ldw};
  }
};

}  // namespace kernels_detail
}  // namespace xq
