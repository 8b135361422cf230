// The blocked GEMM frame every CPU kernel family is built from, written once
// over a SIMD-ops struct (simd_ops.h) and a weight decoder per format.
//
//   C[m][n] = chain over k = 0 .. K-1 of acc = fma(a(m, k), w(k, n), acc), acc = +0
//
// Bit-exactness is the contract: one fp32 accumulator per output, one fused
// multiply-add per input in ascending k, no partial sums, nothing reduced at
// the end. Whatever tile, row block or column interleave computes an output,
// its chain is the same, so results do not depend on M, on where a row sits or
// on the instruction set. The one sanctioned exception is the 256-bit
// single-row scheme (gemv_tile_two_chains), which runs alternate steps of k in
// two chains and adds them once.
//
// Shapes: a column tile is 32 outputs (2 vectors of 16 or 4 of 8 lanes), a K
// block 128 inputs. A tile keeps R rows x NV vectors of accumulators in
// registers for the whole K range; for each input the decoder yields the NV
// weight vectors once and every row reuses them.
//
// A decoder (one per weight format) is a small value type:
//   static constexpr int kVecs;    // NV: weight vectors per input (32 * tiles / lanes)
//   static constexpr int kStep;    // inputs decoded per call (2 for packed nibbles)
//   static constexpr int kGroup;   // inputs sharing one scale load; divides 128
//   void begin_group(int64_t k);   // first input of a group: load its scales
//   void decode(int64_t k, vec (&w)[kStep][kVecs]);
//   vec finish(vec acc);           // applied once per stored vector (global scale)
//   void prefetch(int64_t k);      // optional: prefetch the rows decode(k) will
//                                  // need kPrefetchBytes of this slice later
//   static constexpr bool kPairedColumns;  // optional, default false: vectors
//                                  // 2j and 2j + 1 hold the even and odd columns
//                                  // of their 2 * lanes columns (stored back in
//                                  // order by Ops::store_interleaved)
// It is built from pointers only and reads nothing until begin_group, so that
// K <= 0 reads neither W nor the scales.
//
// Kernel code only (intrinsics through simd_ops.h).
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "simd_ops.h"

namespace xq {
namespace kernels_detail {

constexpr int kTileCols = 32;  // outputs of one column tile
constexpr int kKBlock = 128;   // inputs of one K block

template <int I>
using IC = std::integral_constant<int, I>;

// Compile-time loop: f(IC<0>{}), ..., f(IC<N-1>{}), fully expanded so that
// arrays of vectors indexed by the constants stay in registers.
template <int N>
struct Unroll {
  template <class F>
  static XQ_INLINE void run(F&& f) {
    run_impl(f, std::make_integer_sequence<int, N>{});
  }

 private:
  template <class F, int... I>
  static XQ_INLINE void run_impl(F& f, std::integer_sequence<int, I...>) {
    (f(IC<I>{}), ...);
  }
};

template <class Dec, class = void>
struct has_prefetch : std::false_type {};
template <class Dec>
struct has_prefetch<Dec, std::void_t<decltype(std::declval<Dec&>().prefetch(int64_t{0}))>> : std::true_type {};

// Optional, for decoders of weights already decoded (gemm_panel.h):
//   kTwoOutputs: two blocks side by side (an expert's gate and up blocks);
//     vectors j < kVecs / 2 belong to C, the others to dec.second, both with
//     row stride ldc; finish_at(j, acc) replaces finish.
//   kResumes: with the run-time flag dec.resume the accumulators start from
//     the partial sums the outputs hold (the store of an earlier call over
//     the inputs before), else from +0. A chain split over calls in K stays
//     one chain: an fp32 accumulator is stored and reloaded exactly.
template <class Dec, class = void>
struct two_outputs : std::false_type {};
template <class Dec>
struct two_outputs<Dec, std::void_t<decltype(Dec::kTwoOutputs)>> : std::bool_constant<Dec::kTwoOutputs> {};

template <class Dec, class = void>
struct resumes : std::false_type {};
template <class Dec>
struct resumes<Dec, std::void_t<decltype(Dec::kResumes)>> : std::bool_constant<Dec::kResumes> {};

// Where vector j of a tile row that starts `off` floats into the output lies.
template <class Ops, class Dec, int J>
XQ_INLINE float* tile_out(const Dec& dec, float* C, int64_t off) {
  if constexpr (two_outputs<Dec>::value) {
    constexpr int H = Dec::kVecs / 2;
    return J < H ? C + off + J * Ops::kLanes : dec.second + off + (J - H) * Ops::kLanes;
  } else {
    return C + off + J * Ops::kLanes;
  }
}

template <class Dec, class = void>
struct paired_columns : std::false_type {};
template <class Dec>
struct paired_columns<Dec, std::void_t<decltype(Dec::kPairedColumns)>> : std::bool_constant<Dec::kPairedColumns> {};

// Stores one row of NV finished accumulator vectors in column order.
template <class Ops, class Dec, int NV>
XQ_INLINE void store_row(float* c, const Dec& dec, const typename Ops::vec (&v)[NV]) {
  constexpr int L = Ops::kLanes;
  if constexpr (paired_columns<Dec>::value) {
    static_assert(NV % 2 == 0, "paired columns come in pairs of vectors");
    Unroll<NV / 2>::run([&](auto j) {
      Ops::store_interleaved(c + 2 * j() * L, dec.finish(v[2 * j()]), dec.finish(v[2 * j() + 1]));
    });
  } else {
    Unroll<NV>::run([&](auto j) { Ops::store(c + j() * L, dec.finish(v[j()])); });
  }
}

// Software prefetch of the weight rows a decoder will read: about this many
// bytes of its column slice ahead of the row it decodes. Without it a single
// row streaming cold weights leaves memory and decoding serialised (the
// hardware prefetcher does not run far enough ahead of a consumer that
// computes between lines): FP8 with one 32-column tile went from 3.8 to
// 7.2 GB/s with 4 KiB ahead (2 to 16 KiB tried: 1 KiB 6.1 GB/s, 16 KiB no
// better), on the 8-core AVX-512 Xeon test VM, 1 GiB of cold blocks.
// Every row tile prefetches: on a block already in L2 (8-row tiles after the
// first row block) it costs nothing measurable (bf16 8-row tile 144 GFLOP/s
// either way), and the first row block reads cold weights too.
constexpr int kPrefetchBytes = 4096;

// Prefetches the kSliceBytes bytes (whole cache lines) that a decoder reading
// kSliceBytes per row of row_bytes will need kPrefetchBytes of slices later.
template <class Ops, int kSliceBytes>
XQ_INLINE void prefetch_ahead(const void* slice, int64_t row_bytes) {
  constexpr int kRowsAhead = kPrefetchBytes / kSliceBytes > 1 ? kPrefetchBytes / kSliceBytes : 1;
  const uint8_t* p = static_cast<const uint8_t*>(slice) + kRowsAhead * row_bytes;
  Unroll<(kSliceBytes + 63) / 64>::run([&](auto i) { Ops::prefetch(p + 64 * decltype(i)::value); });
}

// Maps a run-time row count 1 .. MaxR to a tile instantiation.
template <int MaxR, class F>
XQ_INLINE void switch_rows(int64_t rows, F&& f) {
  static_assert(MaxR >= 1 && MaxR <= 8, "row tiles hold at most 8 rows");
  switch (rows) {
    case 1: f(IC<1>{}); break;
    case 2: if constexpr (MaxR >= 2) f(IC<2>{}); break;
    case 3: if constexpr (MaxR >= 3) f(IC<3>{}); break;
    case 4: if constexpr (MaxR >= 4) f(IC<4>{}); break;
    case 5: if constexpr (MaxR >= 5) f(IC<5>{}); break;
    case 6: if constexpr (MaxR >= 6) f(IC<6>{}); break;
    case 7: if constexpr (MaxR >= 7) f(IC<7>{}); break;
    case 8: if constexpr (MaxR >= 8) f(IC<8>{}); break;
    default: break;
  }
}

// The activations of R rows for one K block, widened to fp32 once per block.
// Converting 16 (or 8) elements with one instruction into this stack panel,
// and then broadcasting each from memory straight into the FMA, costs far
// less than a scalar load, shift or convert and broadcast per (row, input).
// Widening is exact, so the panel changes no result.
template <class Ops, class Act, int R>
struct ActPanel {
  static constexpr int L = Ops::kLanes;
  alignas(64) float buf[R][kKBlock];

  XQ_INLINE void load(const Act* A, int64_t lda, int64_t k0, int len) {
    Unroll<R>::run([&](auto r) {
      const Act* a = A + r() * lda + k0;  // r == 0: lda is not read
      float* d = buf[r()];
      int i = 0;
      for (; i + L <= len; i += L) Ops::store(d + i, Ops::widen(a + i));
      if (i < len) Ops::store(d + i, Ops::widen_partial(a + i, len - i));
    });
  }
  XQ_INLINE typename Ops::vec bcast(int r, int kk) const { return Ops::broadcast(&buf[r][kk]); }
};

// fp32 rows need no widening: broadcast from the rows themselves.
template <class Ops, int R>
struct ActPanel<Ops, float, R> {
  const float* rows[R];

  XQ_INLINE void load(const float* A, int64_t lda, int64_t k0, int) {
    Unroll<R>::run([&](auto r) { rows[r()] = A + r() * lda + k0; });
  }
  XQ_INLINE typename Ops::vec bcast(int r, int kk) const { return Ops::broadcast(rows[r] + kk); }
};

// R rows x Dec::kVecs vectors of outputs: C row r at C + r * ldc, kVecs * kLanes
// consecutive floats per row, stored whole (C is never read).
template <class Ops, int R, class Act, class Dec>
XQ_INLINE void gemm_tile(const Act* A, int64_t lda, Dec dec, float* C, int64_t ldc, int64_t K) {
  using vec = typename Ops::vec;
  constexpr int NV = Dec::kVecs;
  constexpr int S = Dec::kStep;
  static_assert(kKBlock % Dec::kGroup == 0 && Dec::kGroup % S == 0, "scale groups tile a K block");

  vec acc[R][NV];
  Unroll<R>::run([&](auto r) { Unroll<NV>::run([&](auto j) { acc[r()][j()] = Ops::zero(); }); });
  if constexpr (resumes<Dec>::value) {
    if (dec.resume)
      Unroll<R>::run([&](auto r) {
        Unroll<NV>::run([&](auto j) { acc[r()][j()] = Ops::load(tile_out<Ops, Dec, j()>(dec, C, r() * ldc)); });
      });
  }

  if (K > 0) {
    ActPanel<Ops, Act, R> panel;
    for (int64_t k0 = 0; k0 < K; k0 += kKBlock) {
      const int len = static_cast<int>(K - k0 < kKBlock ? K - k0 : kKBlock);
      panel.load(A, lda, k0, len);
      for (int g0 = 0; g0 < len; g0 += Dec::kGroup) {
        dec.begin_group(k0 + g0);
        const int gend = len < g0 + Dec::kGroup ? len : g0 + Dec::kGroup;
        // Unrolled so the scheduler sees several inputs' loads and FMAs at
        // once: about +8% for the 8-row 16-bit tiles on the test machine.
#pragma GCC unroll 4
        for (int kk = g0; kk < gend; kk += S) {
          vec w[S][NV];
          if constexpr (has_prefetch<Dec>::value) dec.prefetch(k0 + kk);
          dec.decode(k0 + kk, w);
          Unroll<S>::run([&](auto s) {
            Unroll<R>::run([&](auto r) {
              const vec a = panel.bcast(r(), kk + s());
              Unroll<NV>::run([&](auto j) { acc[r()][j()] = Ops::fmadd(a, w[s()][j()], acc[r()][j()]); });
            });
          });
        }
      }
    }
  }
  if constexpr (two_outputs<Dec>::value) {
    Unroll<R>::run([&](auto r) {
      Unroll<NV>::run([&](auto j) {
        Ops::store(tile_out<Ops, Dec, j()>(dec, C, r() * ldc), dec.finish_at(j(), acc[r()][j()]));
      });
    });
  } else {
    Unroll<R>::run([&](auto r) { store_row<Ops>(C + r() * ldc, dec, acc[r()]); });
  }
}

// The 256-bit single-row scheme: the decoder's steps (single inputs, or the
// two inputs of a packed 4-bit pair row) alternate between two chains per
// output by the parity of the step index counted from k = 0 over the whole K:
// even steps into one chain, odd steps into the other, each in ascending k
// (a pair's two inputs in order), stored as the sum of the two with one
// addition. Two independent chains per vector hide the FMA latency that one
// row alone cannot.
template <class Ops, class Act, class Dec>
XQ_INLINE void gemv_tile_two_chains(const Act* A, Dec dec, float* C, int64_t K) {
  using vec = typename Ops::vec;
  constexpr int NV = Dec::kVecs;
  constexpr int S = Dec::kStep;
  static_assert(Dec::kGroup % (2 * S) == 0, "groups start at an even step so parity is absolute");

  vec even[NV], odd[NV];
  Unroll<NV>::run([&](auto j) {
    even[j()] = Ops::zero();
    odd[j()] = Ops::zero();
  });
  auto add_step = [&](const ActPanel<Ops, Act, 1>& panel, int kk, const vec (&w)[S][NV], vec (&acc)[NV]) {
    Unroll<S>::run([&](auto s) {
      const vec a = panel.bcast(0, kk + s());
      Unroll<NV>::run([&](auto j) { acc[j()] = Ops::fmadd(a, w[s()][j()], acc[j()]); });
    });
  };
  if (K > 0) {
    ActPanel<Ops, Act, 1> panel;
    for (int64_t k0 = 0; k0 < K; k0 += kKBlock) {
      const int len = static_cast<int>(K - k0 < kKBlock ? K - k0 : kKBlock);
      panel.load(A, 0, k0, len);
      for (int g0 = 0; g0 < len; g0 += Dec::kGroup) {
        dec.begin_group(k0 + g0);
        const int gend = len < g0 + Dec::kGroup ? len : g0 + Dec::kGroup;
        int kk = g0;
        for (; kk + 2 * S <= gend; kk += 2 * S) {
          vec w0[S][NV], w1[S][NV];
          if constexpr (has_prefetch<Dec>::value) {
            dec.prefetch(k0 + kk);
            dec.prefetch(k0 + kk + S);
          }
          dec.decode(k0 + kk, w0);
          dec.decode(k0 + kk + S, w1);
          add_step(panel, kk, w0, even);
          add_step(panel, kk + S, w1, odd);
        }
        if (kk < gend) {  // one step left (an odd K of single inputs): even, as k0 and g0 are
          vec w0[S][NV];
          dec.decode(k0 + kk, w0);
          add_step(panel, kk, w0, even);
        }
      }
    }
  }
  vec sum[NV];
  Unroll<NV>::run([&](auto j) { sum[j()] = Ops::add(even[j()], odd[j()]); });
  store_row<Ops>(C, dec, sum);
}

// Column tiles computed together by one row tile, per row count. Interleaving
// tiles changes no result (chains stay per output); it gives a short row tile
// enough independent chains to cover the FMA latency (4 cycles x 2 ports needs
// 8 chains) when a block has several tiles, and R * NV accumulators + NV
// weights must fit the 32 registers of the 16-lane form.
//
//   rows   tiles   measured (N = 256, K = 1024, bf16 / fp8-channel GFLOP/s)
//   1      4       51 / 21   (1 tile: 30 / 13)
//   2      2       77 / 36   (1 tile: 52 / 30; 4 tiles: 66 / 37)
//   3      2       99 / 49   (1 tile: 70 / 37)
//   4..8   1       (4 rows x 2 tiles would need 32 registers)
//
// Measured with a hot block on the 8-core AVX-512 Xeon test VM. The 8-lane
// form has 16 registers and never interleaves.
template <class Ops>
constexpr int tiles_at_once(int rows) {
  if (Ops::kLanes < 16) return 1;
  return rows == 1 ? 4 : rows <= 3 ? 2 : 1;
}

// Runs one row block of R rows over every column tile, ascending.
// make_dec(IC<NV>, col0) builds the decoder for NV vectors from column col0.
template <class Ops, int R, class Act, class MakeDec>
XQ_INLINE void gemm_row_block(const Act* A, float* C, int64_t N, int64_t K, int64_t lda, int64_t ldc,
                              const MakeDec& make_dec) {
  constexpr int V = kTileCols / Ops::kLanes;
  constexpr int T = tiles_at_once<Ops>(R);
  const int64_t tiles = (N + kTileCols - 1) / kTileCols;
  int64_t t = 0;
  if constexpr (T > 1) {
    for (; t + T <= tiles; t += T)
      gemm_tile<Ops, R>(A, lda, make_dec(IC<T * V>{}, kTileCols * t), C + kTileCols * t, ldc, K);
  }
  for (; t < tiles; ++t) gemm_tile<Ops, R>(A, lda, make_dec(IC<V>{}, kTileCols * t), C + kTileCols * t, ldc, K);
}

// Driver with row blocks of MaxR (8 in the 512-bit form): M < 1 or N < 1
// writes nothing; K <= 0 stores zeros.
template <class Ops, int MaxR, class Act, class MakeDec>
XQ_INLINE void gemm_driver_blocked(const Act* A, float* C, int64_t M, int64_t N, int64_t K, int64_t lda,
                                   int64_t ldc, const MakeDec& make_dec) {
  if (M < 1 || N < 1) return;
  for (int64_t m0 = 0; m0 < M; m0 += MaxR) {
    const int64_t rows = M - m0 < MaxR ? M - m0 : MaxR;
    switch_rows<MaxR>(rows, [&](auto r) {
      gemm_row_block<Ops, decltype(r)::value>(A + m0 * lda, C + m0 * ldc, N, K, lda, ldc, make_dec);
    });
  }
}

// Rows in pairs, a last odd row through the one-row tile: one chain per
// output whatever M, so a row alone equals the same row inside a pair.
template <class Ops, class Act, class MakeDec>
XQ_INLINE void gemm_row_pairs(const Act* A, float* C, int64_t M, int64_t N, int64_t K, int64_t lda, int64_t ldc,
                              const MakeDec& make_dec) {
  for (int64_t m0 = 0; m0 < M; m0 += 2) {
    if (M - m0 >= 2) {
      gemm_row_block<Ops, 2>(A + m0 * lda, C + m0 * ldc, N, K, lda, ldc, make_dec);
    } else {
      gemm_row_block<Ops, 1>(A + m0 * lda, C + m0 * ldc, N, K, lda, ldc, make_dec);
    }
  }
}

// Driver of the 256-bit form: a call of exactly one row goes through the
// two-chain scheme, more rows in pairs (gemm_row_pairs).
template <class Ops, class Act, class MakeDec>
XQ_INLINE void gemm_driver_pairs(const Act* A, float* C, int64_t M, int64_t N, int64_t K, int64_t lda,
                                 int64_t ldc, const MakeDec& make_dec) {
  constexpr int V = kTileCols / Ops::kLanes;
  if (M < 1 || N < 1) return;
  const int64_t tiles = (N + kTileCols - 1) / kTileCols;
  if (M == 1) {
    for (int64_t t = 0; t < tiles; ++t)
      gemv_tile_two_chains<Ops>(A, make_dec(IC<V>{}, kTileCols * t), C + kTileCols * t, K);
    return;
  }
  gemm_row_pairs<Ops>(A, C, M, N, K, lda, ldc, make_dec);
}

}  // namespace kernels_detail
}  // namespace xq
