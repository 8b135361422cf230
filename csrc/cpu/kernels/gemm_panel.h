// Many rows through one quantised weight block, decoding the block once: the
// block's weights, decoded and scaled exactly as a row tile would make them
// (w' of every input and column), are written K-major into an fp32 panel, and
// the rows then run the frame's fp32-weight tiles over the panel. The direct
// drivers decode the whole block again for every row block (ceil(M/8) or
// ceil(M/5) times); with the panel the decoding is paid once and the row tiles
// cost what a 16-bit block's do.
//
// Results are the direct drivers' bit for bit: each output keeps its single
// chain of fused multiply-adds in ascending k over the same w' values, the
// format's finish (the NVFP4 global scale) is applied once to the finished
// sum, and neither the row tile nor the column interleave changes a chain.
//
// Kernel code only (intrinsics through simd_ops.h).
#pragma once

#include <cstdint>

#include "gemm_frame.h"

namespace xq {
namespace kernels_detail {

// Writes w'(k, n) of the N columns of a block to panel[k * N + n] for k in
// [0, K): every 32-column tile runs the format's decoder over K in its scale
// groups, as gemm_tile does. K is a multiple of the decoder's step.
template <class Ops, class MakeDec>
XQ_INLINE void decode_panel(const MakeDec& make_dec, float* panel, int64_t N, int64_t K) {
  constexpr int V = kTileCols / Ops::kLanes;
  for (int64_t col0 = 0; col0 < N; col0 += kTileCols) {
    auto dec = make_dec(IC<V>{}, col0);
    using Dec = decltype(dec);
    constexpr int S = Dec::kStep;
    for (int64_t g = 0; g < K; g += Dec::kGroup) {
      dec.begin_group(g);
      const int64_t end = K < g + Dec::kGroup ? K : g + Dec::kGroup;
      for (int64_t k = g; k < end; k += S) {
        typename Ops::vec w[S][V];
        if constexpr (has_prefetch<Dec>::value) dec.prefetch(k);
        dec.decode(k, w);
        Unroll<S>::run([&](auto s) {
          Unroll<V>::run([&](auto j) { Ops::store(panel + (k + s()) * N + col0 + j() * Ops::kLanes, w[s()][j()]); });
        });
      }
    }
  }
}

// The fp32 weights of a panel, ldw floats per input, from the tile's first
// column; finish multiplies a finished sum by the format's global scale when
// it has one (scaled), as the format's own decoder does.
template <class Ops, int NV>
struct PanelDecoder {
  static constexpr int kVecs = NV;
  static constexpr int kStep = 1;
  static constexpr int kGroup = kKBlock;
  using vec = typename Ops::vec;

  const float* w;  // [K][ldw] decoded weights, at the tile's first column
  int64_t ldw;
  bool scaled;
  vec global;

  XQ_INLINE void begin_group(int64_t) {}
  XQ_INLINE void decode(int64_t k, vec (&out)[1][NV]) const {
    Unroll<NV>::run([&](auto j) { out[0][j()] = Ops::load(w + k * ldw + j() * Ops::kLanes); });
  }
  XQ_INLINE vec finish(vec acc) const { return scaled ? Ops::mul(acc, global) : acc; }
};

template <class Ops>
struct PanelFactory {
  const float* panel;
  int64_t ldw;
  bool scaled;
  float global_scale;
  template <int NV>
  XQ_INLINE PanelDecoder<Ops, NV> operator()(IC<NV>, int64_t col0) const {
    return PanelDecoder<Ops, NV>{panel + col0, ldw, scaled, Ops::set1(global_scale)};
  }
};

}  // namespace kernels_detail
}  // namespace xq
