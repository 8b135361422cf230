// Weight decoders of FP8WeightTraits for the GEMM frame: E4M3 bytes decoded
// (Ops::e4m3) and scaled per weight before the multiply-add,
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

// NV * kLanes E4M3 codes from p, exactly decoded, two vectors at a time.
template <class Ops, int NV>
XQ_INLINE void decode_e4m3_row(const uint8_t* p, typename Ops::vec (&out)[NV]) {
  static_assert(NV % 2 == 0, "a column tile is an even number of vectors");
  Unroll<NV / 2>::run([&](auto j) {
    Ops::e4m3_x2(p + 2 * j() * Ops::kLanes, out[2 * j()], out[2 * j() + 1]);
  });
}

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
  vec s;

  XQ_INLINE void begin_group(int64_t k) { s = Ops::set1(scales[fp8_scale_group(k, num_k_groups)]); }
  XQ_INLINE void decode(int64_t k, vec (&out)[1][NV]) const {
    decode_e4m3_row<Ops, NV>(w + k * ldw, out[0]);
    Unroll<NV>::run([&](auto j) { out[0][j()] = Ops::mul(out[0][j()], s); });
  }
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
  vec s[NV];

  XQ_INLINE void begin_group(int64_t k) {
    const float* row = scales + fp8_scale_group(k, num_k_groups) * ldw;
    Unroll<NV>::run([&](auto j) { s[j()] = Ops::load(row + j() * Ops::kLanes); });
  }
  XQ_INLINE void decode(int64_t k, vec (&out)[1][NV]) const {
    decode_e4m3_row<Ops, NV>(w + k * ldw, out[0]);
    Unroll<NV>::run([&](auto j) { out[0][j()] = Ops::mul(out[0][j()], s[j()]); });
  }
  XQ_INLINE vec finish(vec acc) const { return acc; }
};

template <class Ops>
struct Fp8BlockFactory {
  const uint8_t* w;
  const float* scales;
  int64_t ldw, num_k_groups;
  template <int NV>
  XQ_INLINE Fp8BlockDecoder<Ops, NV> operator()(IC<NV>, int64_t col0) const {
    Fp8BlockDecoder<Ops, NV> d{w + col0, scales, ldw, num_k_groups, Ops::zero()};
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
    Fp8ChannelDecoder<Ops, NV> d{w + col0, scales + col0, ldw, num_k_groups, {}};
    Unroll<NV>::run([&](auto j) { d.s[j()] = Ops::zero(); });
    return d;
  }
};

}  // namespace kernels_detail
}  // namespace xq
