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
//
// What is left in this tile, one thread, hot panel, 64 bf16 rows, K 2048:
// 173-174 GFLOP/s, 81% of the core's register-only FMA peak (212-215). The
// same 4 loads, 6 broadcasts and 24 multiply-adds per input, written by hand,
// reach 91% when every load hits the same L1 lines and 86-87% streaming a
// 32 KiB panel from L1, so this mix of loads and multiply-adds tops out near
// 87% on that core. Neither the panel's place (6 rows over K 128, panel in
// L1: 171 GFLOP/s) nor widening the activations once instead of per K block
// (a compiled copy of the loop, within the noise) moves the tile; the last 6%
// lie in the loop as GCC schedules it.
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

// The first row block of a panel decodes the blocks itself: a tile of R rows
// over one column tile of NB blocks side by side (NB = 2: an expert's gate and
// up blocks) runs each block's format decoder, multiplies the decoded weight
// vectors into its accumulators straight away and stores them to the panel,
// where the later row blocks read them. The decoding's waits for cold weights
// then overlap this tile's multiply-adds instead of a pass of their own, and
// the first tile reads no panel. Every output's chain and every w' are the
// panel path's: decoders are run over the same inputs from the same first
// input, and k_begin (a multiple of 128) keeps their groups aligned.
//
// dec[b] decodes block b from input k_begin on; the tile's panel row k (of
// the range) is at P + k * ldp, block b's vectors from P + b * off. C[b] row r
// at C[b] + r * ldc. resume and scaled as the pair panel's decoder takes them.
template <class Ops, int R, int NB, class Act, class Dec>
XQ_INLINE void decoding_panel_tile(const Act* A, int64_t lda, Dec (&dec)[NB], int64_t k_begin, float* P, int64_t ldp,
                                   int64_t off, float* const (&C)[NB], int64_t ldc, int64_t K, bool resume,
                                   bool scaled, const float (&global)[NB]) {
  using vec = typename Ops::vec;
  constexpr int L = Ops::kLanes;
  constexpr int V = Dec::kVecs;
  constexpr int S = Dec::kStep;
  static_assert(kKBlock % Dec::kGroup == 0 && Dec::kGroup % S == 0, "scale groups tile a K block");

  vec acc[R][NB][V];
  Unroll<R>::run([&](auto r) {
    Unroll<NB>::run([&](auto b) {
      Unroll<V>::run([&](auto j) {
        acc[r()][b()][j()] = resume ? Ops::load(C[b()] + r() * ldc + j() * L) : Ops::zero();
      });
    });
  });
  if (K > 0) {
    ActPanel<Ops, Act, R> panel;
    for (int64_t k0 = 0; k0 < K; k0 += kKBlock) {
      const int len = static_cast<int>(K - k0 < kKBlock ? K - k0 : kKBlock);
      panel.load(A, lda, k0, len);
      for (int g0 = 0; g0 < len; g0 += Dec::kGroup) {
        Unroll<NB>::run([&](auto b) { dec[b()].begin_group(k_begin + k0 + g0); });
        const int gend = len < g0 + Dec::kGroup ? len : g0 + Dec::kGroup;
        for (int kk = g0; kk < gend; kk += S) {
          // One block at a time: its decoded vectors die before the next
          // block's are made, which keeps the 6-row pair tile in registers.
          Unroll<NB>::run([&](auto b) {
            vec w[S][V];
            if constexpr (has_prefetch<Dec>::value) dec[b()].prefetch(k_begin + k0 + kk);
            dec[b()].decode(k_begin + k0 + kk, w);
            float* row = P + (k0 + kk) * ldp + b() * off;
            Unroll<S>::run([&](auto s) {
              Unroll<V>::run([&](auto j) { Ops::store(row + s() * ldp + j() * L, w[s()][j()]); });
              Unroll<R>::run([&](auto r) {
                const vec a = panel.bcast(r(), kk + s());
                Unroll<V>::run([&](auto j) { acc[r()][b()][j()] = Ops::fmadd(a, w[s()][j()], acc[r()][b()][j()]); });
              });
            });
          });
        }
      }
    }
  }
  Unroll<R>::run([&](auto r) {
    Unroll<NB>::run([&](auto b) {
      const vec g = Ops::set1(global[b()]);
      Unroll<V>::run([&](auto j) {
        const vec v = acc[r()][b()][j()];
        Ops::store(C[b()] + r() * ldc + j() * L, scaled ? Ops::mul(v, g) : v);
      });
    });
  });
}

// Rows of the first row block of a pair panel, the one that decodes it. Set
// apart from the other row blocks' (kPairMaxRows): the two decoders' scales
// and table compete with the tile's accumulators for the 32 registers. One
// thread, an expert's 24 gate and 24 up blocks, 128 bf16 rows, K 4096, weights
// hot, GFLOP/s for FP8 / WNA16 / MXFP4 against 156-160 with a decoding pass
// of its own: 6 rows 158 / 160 / 150, 5 rows 159-161 / 165-166 / 162-170,
// 4 rows 161 / 163 / 164 (8-core AVX-512 Xeon test VM under load).
constexpr int kPairDecodeRows = 5;

// The first row block of an expert's gate and up blocks over inputs k_begin
// .. k_end - 1 (A at k_begin): decodes both into the pair panel (row stride
// 2N, gate then up) as it runs its rows, and returns how many rows it ran;
// the caller runs the others over the panel (gemm_<act>_panel_pair).
// make_gate / make_up are the format's factories of the two blocks.
template <class Ops, class Act, class MakeDec>
XQ_INLINE int64_t decoding_pair_first(const Act* A, const MakeDec& make_gate, const MakeDec& make_up, float* panel,
                                      float* C_gate, float* C_up, int64_t M, int64_t N, int64_t k_begin,
                                      int64_t k_end, int64_t lda, int64_t ldc, float global_gate, float global_up,
                                      bool resume, bool last) {
  if (M < 1 || N < 1) return 0;
  constexpr int V = kTileCols / Ops::kLanes;
  const int64_t K = k_end - k_begin;
  const bool scaled = last && K > 0 && (global_gate != 1.0f || global_up != 1.0f);
  const int64_t first = M < kPairDecodeRows ? M : kPairDecodeRows;
  const float global[2] = {global_gate, global_up};
  switch_rows<kPairDecodeRows>(first, [&](auto r) {
    for (int64_t col0 = 0; col0 < N; col0 += kTileCols) {
      decltype(make_gate(IC<V>{}, col0)) dec[2] = {make_gate(IC<V>{}, col0), make_up(IC<V>{}, col0)};
      float* const C[2] = {C_gate + col0, C_up + col0};
      decoding_panel_tile<Ops, decltype(r)::value, 2>(A, lda, dec, k_begin, panel + col0, 2 * N, N, C, ldc, K, resume,
                                                      scaled, global);
    }
  });
  return first;
}

// The same for one block's rows through its panel (whole K): the first row
// block of up to 8 decodes the block; the caller runs the other rows over the
// panel (gemm_<act>_panel). Two adjacent down blocks through one pair panel
// instead (6-row tiles over 64 columns, the fp32 rows copied per K block into
// a stack panel so the tile keeps its weight vectors in registers) were
// slower: one thread, 24 down blocks, 128 fp32 rows, K 7168, GFLOP/s for
// FP8 / WNA16 / MXFP4, K ranges of 2048: 135 / 138 / 139, of 512-1024:
// 142 / 147 / 146, against 153-156 / 150-164 / 149-161 one block at a time
// (without the copy 107-110; 8-core AVX-512 Xeon test VM).
template <class Ops, class Act, class MakeDec>
XQ_INLINE int64_t decoding_panel_first(const Act* A, const MakeDec& make_dec, float* panel, float* C, int64_t M,
                                       int64_t N, int64_t K, int64_t lda, int64_t ldc, float global_scale) {
  if (M < 1 || N < 1) return 0;
  constexpr int V = kTileCols / Ops::kLanes;
  const bool scaled = global_scale != 1.0f && K > 0;
  const int64_t first = M < 8 ? M : 8;
  const float global[1] = {global_scale};
  switch_rows<8>(first, [&](auto r) {
    for (int64_t col0 = 0; col0 < N; col0 += kTileCols) {
      decltype(make_dec(IC<V>{}, col0)) dec[1] = {make_dec(IC<V>{}, col0)};
      float* const out[1] = {C + col0};
      decoding_panel_tile<Ops, decltype(r)::value, 1>(A, lda, dec, 0, panel + col0, N, 0, out, ldc, K, false, scaled,
                                                      global);
    }
  });
  return first;
}

}  // namespace kernels_detail
}  // namespace xq
