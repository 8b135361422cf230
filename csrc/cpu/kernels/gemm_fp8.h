// Weight decoders of FP8WeightTraits for the GEMM frame: E4M3 bytes decoded
// (through half precision, Ops::e4m3_x2_shifted) and scaled per weight before the multiply-add,
//   w' = fp32(decode(W[k][n]) * s),
// never applied to a sum. The scale group along K is always the K block of 128
// inputs; num_k_groups == 1 means scale group 0 serves every block.
//
// Kernel code only (intrinsics through simd_ops.h).
#pragma once

#include <cstdint>

#include "gemm_frame.h"

namespace xq {
namespace kernels_detail {

XQ_INLINE int64_t fp8_scale_group(int64_t k, int64_t num_k_groups) {
  return num_k_groups == 1 ? 0 : k / kKBlock;
}

// NV * kLanes E4M3 codes from p as e4m3 * 2^-8, exact, two vectors at a time.
template <class Ops, int NV>
XQ_INLINE void decode_e4m3_row_shifted(const uint8_t* p, typename Ops::vec (&out)[NV]) {
  static_assert(NV % 2 == 0, "a column tile is an even number of vectors");
  Unroll<NV / 2>::run([&](auto j) {
    Ops::e4m3_x2_shifted(p + 2 * j() * Ops::kLanes, out[2 * j()], out[2 * j() + 1]);
  });
}

// The half-precision decode yields d * 2^-8; the scale takes the 2^8 back:
// for |s| < 2^120, s * 256 is exact and (d * 2^-8) * (s * 256) is the same
// real product as d * s, rounded once, so w' = fp32(d * s) bit for bit with
// one multiplication. A larger finite scale would overflow there and takes
// the two multiplications (d * 2^-8 * 256 exact, then * s); the choice is
// made once per scale group.
constexpr float kFoldedScaleLimit = 0x1p120f;

// Block scales: one float per K group for every column of the block.
template <class Ops, int NV>
struct Fp8BlockDecoder {
  static constexpr int kVecs = NV;
  static constexpr int kStep = 1;
  static constexpr int kGroup = kKBlock;
  using vec = typename Ops::vec;

  const uint8_t* w;      // [K][ldw] E4M3 bytes, offset to the first column
  const float* scales;   // [num_k_groups] (or [1])
  int64_t ldw;           // bytes between the rows of consecutive inputs
  int64_t num_k_groups;
  vec s;                 // the group's scale, times 256 when folded
  bool folded;

  XQ_INLINE void begin_group(int64_t k) {
    const float x = scales[fp8_scale_group(k, num_k_groups)];
    folded = !(x >= kFoldedScaleLimit || x <= -kFoldedScaleLimit);
    s = Ops::set1(folded ? x * 256.0f : x);
  }
  XQ_INLINE void decode(int64_t k, vec (&out)[1][NV]) const {
    decode_e4m3_row_shifted<Ops, NV>(w + k * ldw, out[0]);
    if (folded) {
      Unroll<NV>::run([&](auto j) { out[0][j()] = Ops::mul(out[0][j()], s); });
    } else {
      Unroll<NV>::run([&](auto j) { out[0][j()] = Ops::mul(Ops::mul(out[0][j()], Ops::set1(256.0f)), s); });
    }
  }
  XQ_INLINE void prefetch(int64_t k) const { prefetch_ahead<Ops, NV * Ops::kLanes>(w + k * ldw, ldw); }
  XQ_INLINE vec finish(vec acc) const { return acc; }
};

// Channel scales: scale row g at scales + g * ldw floats (the weight rows'
// stride in floats), entry n for column n; the row of the current K block is
// held in registers.
template <class Ops, int NV>
struct Fp8ChannelDecoder {
  static constexpr int kVecs = NV;
  static constexpr int kStep = 1;
  static constexpr int kGroup = kKBlock;
  using vec = typename Ops::vec;

  const uint8_t* w;      // [K][ldw] E4M3 bytes, offset to the first column
  const float* scales;   // [groups][ldw] floats, offset to the first column
  int64_t ldw;
  int64_t num_k_groups;
  vec s[NV];             // the row's scales, times 256 when folded
  bool folded;

  XQ_INLINE void begin_group(int64_t k) {
    const float* row = scales + fp8_scale_group(k, num_k_groups) * ldw;
    bool big = false;
    Unroll<NV>::run([&](auto j) {
      s[j()] = Ops::load(row + j() * Ops::kLanes);
      big = big || Ops::any_abs_ge(s[j()], kFoldedScaleLimit);
    });
    folded = !big;
    if (folded) Unroll<NV>::run([&](auto j) { s[j()] = Ops::mul(s[j()], Ops::set1(256.0f)); });
  }
  XQ_INLINE void decode(int64_t k, vec (&out)[1][NV]) const {
    decode_e4m3_row_shifted<Ops, NV>(w + k * ldw, out[0]);
    if (folded) {
      Unroll<NV>::run([&](auto j) { out[0][j()] = Ops::mul(out[0][j()], s[j()]); });
    } else {
      Unroll<NV>::run([&](auto j) { out[0][j()] = Ops::mul(Ops::mul(out[0][j()], Ops::set1(256.0f)), s[j()]); });
    }
  }
  XQ_INLINE void prefetch(int64_t k) const { prefetch_ahead<Ops, NV * Ops::kLanes>(w + k * ldw, ldw); }
  XQ_INLINE vec finish(vec acc) const { return acc; }
};

template <class Ops>
struct Fp8BlockFactory {
  const uint8_t* w;
  const float* scales;
  int64_t ldw, num_k_groups;
  template <int NV>
  XQ_INLINE Fp8BlockDecoder<Ops, NV> operator()(IC<NV>, int64_t col0) const {
    Fp8BlockDecoder<Ops, NV> d{w + col0, scales, ldw, num_k_groups, Ops::zero(), true};
    return d;
  }
};

// The channel scales move with the column tile: tile t reads floats
// 32t .. 32t + 31 of each scale row.
template <class Ops>
struct Fp8ChannelFactory {
  const uint8_t* w;
  const float* scales;
  int64_t ldw, num_k_groups;
  template <int NV>
  XQ_INLINE Fp8ChannelDecoder<Ops, NV> operator()(IC<NV>, int64_t col0) const {
    Fp8ChannelDecoder<Ops, NV> d{w + col0, scales + col0, ldw, num_k_groups, {}, true};
    Unroll<NV>::run([&](auto j) { d.s[j()] = Ops::zero(); });
    return d;
  }
};

}  // namespace kernels_detail
}  // namespace xq
