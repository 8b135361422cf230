// What the three 4-bit weight families (WNA16, NVFP4, MXFP4) share on top of
// the GEMM frame: the register-table decoding of a packed pair row, and the
// driver that walks rows in the family's step (5 or 4) and 32-column tiles.
//
// A packed block holds two inputs of one output feature per byte: input 2p in
// the low nibble, 2p + 1 in the high one, pair row p at W + p * ldw. Decoders
// over it have kStep 2 and turn both nibbles of a pair row into fp32 values
// with one permute of a 16-entry register table each, no branch and no memory
// lookup.
//
// Kernel code only (intrinsics through simd_ops.h).
#pragma once

#include <cstdint>

#include "gemm_frame.h"
#include "kernels_nvfp4.h"

namespace xq {
namespace kernels_detail {

// The unsigned 4-bit integer q stands for q - 8; float(q - 8) by code, exact.
inline constexpr Fp4Table int4_table = {{-8.0f, -7.0f, -6.0f, -5.0f, -4.0f, -3.0f, -2.0f, -1.0f,  //
                                         0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f}};

// Tuning constants of the 4-bit kernels, chosen on this machine (Xeon with
// AVX-512 and 2 FMA ports, in a VM, one thread streaming ~9.5 GB/s) with
// bench_kernels_kernel_bench_4bit:
//  - kPrefetchPairRows: how far ahead of the decoded pair row its bytes are
//    prefetched. With the hardware prefetchers alone a single row on cold
//    weights streamed about 4 GB/s where a plain read loop streams ~9.5;
//    128 rows ahead (4 KiB at the engine's 32-byte rows) took it to about
//    7.5 GB/s. A prefetch past the block is harmless (it cannot fault) and
//    usually lands in the caller's next block.
//  - q4_tiles_at_once (below): column tiles one row tile runs together.
constexpr int64_t kPrefetchPairRows = 128;

// Both inputs of one pair row, NV * kLanes columns from p: out[0] the low
// nibbles (input 2p), out[1] the high nibbles (input 2p + 1), looked up in t.
// lookup16 selects by the low 4 bits of a lane, so the low nibble needs no
// mask; the high one is the byte shifted right by 4.
// With two tables: the low nibbles looked up in t_low, the high ones in t_high
// (the single-row tiles of gemm_pair.h pass the table times each input's
// activation). K says what the tables hold (see TableKind).
template <class Ops, int NV, TableKind K = TableKind::kAny>
XQ_INLINE void lookup_pair_row(const typename Ops::table16& t_low, const typename Ops::table16& t_high,
                               const uint8_t* p, int64_t ldw, typename Ops::vec (&out)[2][NV]) {
  constexpr int kBytes = NV * Ops::kLanes;  // one byte per column
  for (int b = 0; b < kBytes; b += 64) Ops::prefetch(p + kPrefetchPairRows * ldw + b);
  Unroll<NV>::run([&](auto j) {
    const typename Ops::ivec b = Ops::load_u8(p + j() * Ops::kLanes);
    // The plain lookup wherever it serves: GCC 12 compiled the 512-bit group
    // kernels of fp32 rows with a third of their loop spilled when every
    // lookup went through the kind's template (down, 4 blocks per call, one
    // thread: WNA16 9.0 -> 5.9 GB/s).
    if constexpr (K == TableKind::kAny || Ops::kLookup16OfAnyKind) {
      out[0][j()] = Ops::lookup16(t_low, b);
      out[1][j()] = Ops::lookup16(t_high, Ops::high_nibble(b));
    } else {
      out[0][j()] = Ops::template lookup16_of<K>(t_low, b);
      out[1][j()] = Ops::template lookup16_of<K>(t_high, Ops::high_nibble(b));
    }
  });
}
template <class Ops, int NV, TableKind K = TableKind::kAny>
XQ_INLINE void lookup_pair_row(const typename Ops::table16& t, const uint8_t* p, int64_t ldw,
                               typename Ops::vec (&out)[2][NV]) {
  lookup_pair_row<Ops, NV, K>(t, t, p, ldw, out);
}

// Column tiles one row tile computes together. Interleaving changes no result
// (every output keeps its own chain) and gives a single row independent chains
// to cover the FMA latency, which two accumulators alone cannot; it also lets
// one pass over K read whole pair rows of a wide block instead of one slice
// per pass. A 4-bit decoder holds the decoded pair row (2 * NV vectors) and,
// with per-column scales, NV scale vectors next to the R * NV accumulators:
// four tiles at one row spill a few of those to the stack (the hot loop is
// some 20% slower) but on cold weights streamed from memory they beat two
// tiles (6.0 against 5.0 GB/s at 128 block rows), which is the single-row
// case that matters. Rows 2 .. 5 are FMA-bound and keep one tile. The 8-lane
// form has 16 registers and never interleaves.
template <class Ops>
constexpr int q4_tiles_at_once(int rows) {
  if (Ops::kLanes < 16) return 1;
  return rows == 1 ? 4 : 1;
}

// One row block of R rows over every column tile, ascending: groups of T
// tiles, then pairs, then single tiles. make_dec(IC<NV>, col0) builds the
// decoder of NV vectors from column col0 of the block.
template <class Ops, int R, class Act, class MakeDec>
XQ_INLINE void q4_row_block(const Act* A, float* C, int64_t N, int64_t K, int64_t lda, int64_t ldc,
                            const MakeDec& make_dec) {
  constexpr int V = kTileCols / Ops::kLanes;
  constexpr int T = q4_tiles_at_once<Ops>(R);
  const int64_t tiles = (N + kTileCols - 1) / kTileCols;
  int64_t t = 0;
  if constexpr (T >= 4) {
    for (; t + 4 <= tiles; t += 4)
      gemm_tile<Ops, R>(A, lda, make_dec(IC<4 * V>{}, kTileCols * t), C + kTileCols * t, ldc, K);
  }
  if constexpr (T >= 2) {
    for (; t + 2 <= tiles; t += 2)
      gemm_tile<Ops, R>(A, lda, make_dec(IC<2 * V>{}, kTileCols * t), C + kTileCols * t, ldc, K);
  }
  for (; t < tiles; ++t) gemm_tile<Ops, R>(A, lda, make_dec(IC<V>{}, kTileCols * t), C + kTileCols * t, ldc, K);
}

// Rows in steps of Step (row blocks outer, column tiles inner); a block of
// R < Step rows at the end runs the R-row computation, R = 1 included.
// M < 1 or N < 1 writes nothing; K <= 0 stores zeros without reading A, W or
// the scales (the decoders read nothing before their first group).
template <class Ops, int Step, class Act, class MakeDec>
XQ_INLINE void q4_driver(const Act* A, float* C, int64_t M, int64_t N, int64_t K, int64_t lda, int64_t ldc,
                         const MakeDec& make_dec) {
  if (M < 1 || N < 1) return;
  for (int64_t m0 = 0; m0 < M; m0 += Step) {
    const int64_t rows = M - m0 < Step ? M - m0 : Step;
    switch_rows<Step>(rows, [&](auto r) {
      q4_row_block<Ops, decltype(r)::value>(A + m0 * lda, C + m0 * ldc, N, K, lda, ldc, make_dec);
    });
  }
}

// The 256-bit 4-bit kernels read whole scale groups only: inputs from the
// last whole group of `group` on are neither read nor summed.
constexpr int64_t whole_groups(int64_t K, int group) { return K > 0 ? K / group * group : 0; }

// One row tile of exactly R rows by the 32 columns from col0 (C already at
// that column).
template <class Ops, int R, class Act, class MakeDec>
XQ_INLINE void q4_tile(const Act* A, float* C, int64_t K, int64_t lda, int64_t ldc, int64_t col0,
                       const MakeDec& make_dec) {
  gemm_tile<Ops, R>(A, lda, make_dec(IC<kTileCols / Ops::kLanes>{}, col0), C, ldc, K);
}

}  // namespace kernels_detail
}  // namespace xq
