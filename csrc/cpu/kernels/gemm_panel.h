// Many rows through one quantised weight block (or an expert's gate and up
// blocks together), decoding the block once: the block's weights, decoded and
// scaled exactly as a row tile would make them (w' of every input and
// column), are written K-major into an fp32 panel, and the rows then run the
// frame's fp32-weight tiles over the panel. The direct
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

// Writes w'(k, n) of the N columns of a block to panel[(k - k_begin) * ldp + n]
// for k in [k_begin, k_end): every 32-column tile runs the format's decoder
// over the range in its scale groups, as gemm_tile does. k_begin is a
// multiple of 128 (so of every scale group and K block), the range's length
// a multiple of the decoder's step; ldp >= N.
template <class Ops, class MakeDec>
XQ_INLINE void decode_panel(const MakeDec& make_dec, float* panel, int64_t N, int64_t k_begin, int64_t k_end,
                            int64_t ldp) {
  constexpr int V = kTileCols / Ops::kLanes;
  for (int64_t col0 = 0; col0 < N; col0 += kTileCols) {
    auto dec = make_dec(IC<V>{}, col0);
    using Dec = decltype(dec);
    constexpr int S = Dec::kStep;
    for (int64_t g = k_begin; g < k_end; g += Dec::kGroup) {
      dec.begin_group(g);
      const int64_t end = k_end < g + Dec::kGroup ? k_end : g + Dec::kGroup;
      for (int64_t k = g; k < end; k += S) {
        typename Ops::vec w[S][V];
        if constexpr (has_prefetch<Dec>::value) dec.prefetch(k);
        dec.decode(k, w);
        float* row = panel + (k - k_begin) * ldp + col0;
        Unroll<S>::run([&](auto s) {
          Unroll<V>::run([&](auto j) { Ops::store(row + s() * ldp + j() * Ops::kLanes, w[s()][j()]); });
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

// Splits M rows into ceil(M / MaxR) row blocks of near-equal size (the first
// M % blocks one row longer) and runs f(IC<rows>, m0) on each, in order,
// instead of full blocks and a short last one: a block of few rows runs well
// below the FMA peak (it loads the panel once per 2R multiply-adds; one
// thread, fp32 rows, K 2048: 8 rows 82% of the one-core peak, 7 rows 80%,
// 6 rows 77%, 5 rows 73%, 4 rows 68% on the test machine), and at a
// hundred-odd rows per expert a short last block cost a few percent. Which
// block computes a row changes no result.
template <int MaxR, class F>
XQ_INLINE void balanced_row_blocks(int64_t M, F&& f) {
  const int64_t blocks = (M + MaxR - 1) / MaxR;
  const int64_t base = M / blocks, longer = M % blocks;
  int64_t m0 = 0;
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t rows = base + (b < longer ? 1 : 0);
    switch_rows<MaxR>(rows, [&](auto r) { f(r, m0); });
    m0 += rows;
  }
}

// Driver of the panel row tiles, row blocks of at most 8. M < 1 or N < 1
// writes nothing.
template <class Ops, class Act>
XQ_INLINE void panel_driver(const Act* A, float* C, int64_t M, int64_t N, int64_t K, int64_t lda, int64_t ldc,
                            const PanelFactory<Ops>& make_dec) {
  if (M < 1 || N < 1) return;
  balanced_row_blocks<8>(M, [&](auto r, int64_t m0) {
    gemm_row_block<Ops, decltype(r)::value>(A + m0 * lda, C + m0 * ldc, N, K, lda, ldc, make_dec);
  });
}

// An expert's gate and up blocks (N columns each) decoded side by side into
// one panel, row k = [gate w'(k, 0 .. N) | up w'(k, 0 .. N)] (ldp = 2N), and
// run by tiles of 32 gate and the same 32 up columns at once: each row's
// activation is widened and broadcast once for four weight vectors instead of
// two, which is where the 8 x 32 tile of one block loses against the FMA peak
// (the widened activations are stored to the stack panel and broadcast back,
// once per 2 multiply-adds). Measured one thread, an expert's 24 gate and 24
// up WNA16 blocks of 32 rows, K 2048, 128 bf16 rows, decoding included:
// 151-158 GFLOP/s against 143-148 one block at a time (70-73% against 67-69%
// of the one-core FMA peak; 11-17% ahead in runs under load), on the 8-core
// AVX-512 Xeon test VM. Each output keeps its own chain; the global scales
// (NVFP4) apply to the finished sums of their block, the gate's to the first
// half of the vectors, the up's to the second.
template <class Ops>
struct PanelPairDecoder {
  static constexpr int V = kTileCols / Ops::kLanes;
  static constexpr int kVecs = 2 * V;
  static constexpr int kStep = 1;
  static constexpr int kGroup = kKBlock;
  static constexpr bool kTwoOutputs = true;
  static constexpr bool kResumes = true;
  using vec = typename Ops::vec;

  const float* w;  // [K][ldp] panel at the tile's gate column; its up column N later
  int64_t ldp, N;
  float* second;   // the up outputs of the tile's first row
  bool resume;
  bool scaled;
  // Scalars, broadcast at the store: two vector registers held through the
  // loop would push a weight vector of the 6-row tile to the stack.
  float global_gate, global_up;

  XQ_INLINE void begin_group(int64_t) {}
  XQ_INLINE void decode(int64_t k, vec (&out)[1][kVecs]) const {
    const float* g = w + k * ldp;
    const float* u = g + N;
    Unroll<V>::run([&](auto j) { out[0][j()] = Ops::load(g + j() * Ops::kLanes); });
    Unroll<V>::run([&](auto j) { out[0][V + j()] = Ops::load(u + j() * Ops::kLanes); });
  }
  XQ_INLINE vec finish_at(int j, vec acc) const {
    return scaled ? Ops::mul(acc, Ops::set1(j < V ? global_gate : global_up)) : acc;
  }
};

// Rows of the pair panel: row blocks of at most 6 (24 accumulators, 4 weight
// vectors and the broadcast in the 32 registers; GCC 12 keeps them there, no
// stack access in the loop, checked in the disassembly). Tiles of 12 rows by
// 16 gate and the same 16 up columns, which read half the panel bytes per
// multiply-add but broadcast twice as often, were slower: one thread, an
// expert's 24 FP8 gate and up blocks, 128 bf16 rows, K 2048, cold weights,
// row tiles alone 143 GFLOP/s at best against 157 (test VM under load). Over
// the K range the panel holds: resume continues the chains from the sums the
// outputs hold, last applies the global scales.
constexpr int kPairMaxRows = 6;

template <class Ops, class Act>
XQ_INLINE void panel_pair_driver(const Act* A, const float* panel, float* C_gate, float* C_up, int64_t M, int64_t N,
                                 int64_t K, int64_t lda, int64_t ldc, float global_gate, float global_up, bool resume,
                                 bool last) {
  if (M < 1 || N < 1) return;
  const bool scaled = last && K > 0 && (global_gate != 1.0f || global_up != 1.0f);
  balanced_row_blocks<kPairMaxRows>(M, [&](auto r, int64_t m0) {
    for (int64_t col0 = 0; col0 < N; col0 += kTileCols) {
      const PanelPairDecoder<Ops> dec{panel + col0, 2 * N, N, C_up + m0 * ldc + col0, resume, scaled, global_gate,
                                      global_up};
      gemm_tile<Ops, decltype(r)::value>(A + m0 * lda, lda, dec, C_gate + m0 * ldc + col0, ldc, K);
    }
  });
}

}  // namespace kernels_detail
}  // namespace xq
