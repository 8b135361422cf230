// Several blocks of 32 columns of one format in one loop: the blocks of one
// decode task (the gate and up blocks of one or more experts through the
// token's row, or the down blocks of several slots, each through its own
// activated row). A single row on one 32-column block has two accumulation
// chains and one weight stream; 4-cycle FMA latency on two ports needs eight
// chains, and a thread streaming cold weights wants several streams in
// flight. Decoding n blocks in one loop gives 2n chains and n streams
// (one thread, K 7168, cold weights, the gate and up blocks of one expert
// together: WNA16 9.6 -> 12.2 GB/s, FP8 9.1 -> 11.8, against two separate
// calls; 8-core AVX-512 Xeon test VM).
//
// Each output keeps its own chain, in ascending k, over the values its own
// block's decoder makes, and each block's sums are finished by its own
// decoder (a format's global scale): the results are those of one call per
// block, bit for bit. Each block's decoded weights are consumed right after
// decoding, so only the 2n accumulators live across the loop.
//
// Kernel code only (intrinsics through simd_ops.h).
#pragma once

#include <cstdint>

#include "gemm_4bit.h"
#include "gemm_frame.h"

namespace xq {
namespace kernels_detail {

// One activation row shared by every block of a group: widened once per K
// block and broadcast once per input.
template <class Ops, class Act>
struct SharedRow {
  const Act* a;
  ActPanel<Ops, Act, 1> panel;
  XQ_INLINE void load(int64_t k0, int len) { panel.load(a, 0, k0, len); }
  XQ_INLINE typename Ops::vec bcast(int, int kk) const { return panel.bcast(0, kk); }
};

// One fp32 row per block (the down blocks of several slots).
template <class Ops, int N>
struct OwnRows {
  const float* const* a;  // [N] rows
  const float* at[N];
  XQ_INLINE void load(int64_t k0, int) {
    Unroll<N>::run([&](auto b) { at[b()] = a[b()] + k0; });
  }
  XQ_INLINE typename Ops::vec bcast(int b, int kk) const { return Ops::broadcast(at[b] + kk); }
};

// C[b][0 .. NV * lanes) for the N decoders dec[b], block b's row from rows.
// K <= 0 reads nothing and stores each decoder's finished +0.
template <class Ops, int N, class Rows, class Dec>
XQ_INLINE void gemv_group_tile(Rows& rows, Dec (&dec)[N], float* const* C, int64_t K) {
  using vec = typename Ops::vec;
  constexpr int NV = Dec::kVecs;
  constexpr int S = Dec::kStep;
  static_assert(kKBlock % Dec::kGroup == 0 && Dec::kGroup % S == 0, "scale groups tile a K block");

  vec acc[N][NV];
  Unroll<N>::run([&](auto b) { Unroll<NV>::run([&](auto j) { acc[b()][j()] = Ops::zero(); }); });
  for (int64_t k0 = 0; k0 < K; k0 += kKBlock) {
    const int len = static_cast<int>(K - k0 < kKBlock ? K - k0 : kKBlock);
    rows.load(k0, len);
    for (int g0 = 0; g0 < len; g0 += Dec::kGroup) {
      Unroll<N>::run([&](auto b) { dec[b()].begin_group(k0 + g0); });
      const int gend = len < g0 + Dec::kGroup ? len : g0 + Dec::kGroup;
      for (int kk = g0; kk < gend; kk += S) {
        Unroll<N>::run([&](auto b) {
          vec w[S][NV];
          if constexpr (has_prefetch<Dec>::value) dec[b()].prefetch(k0 + kk);
          dec[b()].decode(k0 + kk, w);
          Unroll<S>::run([&](auto s) {
            const vec a = rows.bcast(b(), kk + s());
            Unroll<NV>::run([&](auto j) { acc[b()][j()] = Ops::fmadd(a, w[s()][j()], acc[b()][j()]); });
          });
        });
      }
    }
  }
  Unroll<N>::run([&](auto b) { store_row<Ops>(C[b()], dec[b()], acc[b()]); });
}

// The shared-row tile of the 4-bit formats with a scale per column (WNA16,
// NVFP4, MXFP4 channel scales), with the multiplication moved: the plain
// tile forms each weight w = t[code] * s and adds a * w, which costs a
// permute, a multiply and a fused multiply-add per weight vector and input.
// Here the 16-entry table is multiplied by the input's activation once per
// input (t * a, shared by every block and column) and the permute of t * a
// goes straight into the fused multiply-add with the scale:
//   acc = fma(a, t[code] * s, acc)      becomes      acc = fma((t * a)[code], s, acc)
// one multiply per input instead of one per weight vector and input: a
// quarter of the vector instructions of a single-row decode, which is bound
// by them. Both are the same value: fma rounds once the exact product, and
// t[code] * a and t[code] * s are both exact (a table value has at most 3
// significant bits, an activation at most 11 and a scale at most 8; the
// lowest bit of either product stays above 2^-149), provided neither
// overflows and neither factor is infinite or NaN. So the tile checks
// |a| < kRowTableActBound for every activation (the largest table value,
// NVFP4's e2m1 * 2^8, is below 2^11) and |s| < Dec::kScaleBound for every
// scale it reads, folding both into one lane mask, and a call that fails runs
// again by the plain tile, whose results then stand, NaN payloads included.
// Real activations and scales never come near the bounds; the check costs
// two instructions per 16 activations or scales and keeps the loop free of
// branches (a branch per group kept GCC from holding the accumulators in
// registers).
//
// A decoder for it is a 4-bit one (gemm_4bit.h) with the packed codes `w`
// and their pair-row stride `ldw`, the table `values`, the group's scales
// `s[kVecs]` and kScaleBound.
constexpr float kRowTableActBound = 0x1p116f;

// False, with nothing stored, when a bound was not met.
template <class Ops, int N, class Act, class Dec>
XQ_INLINE bool gemv_group_tile_tables(const Act* a, Dec (&dec)[N], float* const* C, int64_t K) {
  using vec = typename Ops::vec;
  using mask = typename Ops::mask;
  constexpr int NV = Dec::kVecs;
  constexpr int S = Dec::kStep;
  constexpr int L = Ops::kLanes;
  static_assert(S == 2 && kKBlock % Dec::kGroup == 0 && Dec::kGroup % S == 0, "pair rows in scale groups");

  vec acc[N][NV];
  Unroll<N>::run([&](auto b) { Unroll<NV>::run([&](auto j) { acc[b()][j()] = Ops::zero(); }); });
  mask ok = Ops::kAllLanes;
  ActPanel<Ops, Act, 1> panel;
  for (int64_t k0 = 0; k0 < K; k0 += kKBlock) {
    const int len = static_cast<int>(K - k0 < kKBlock ? K - k0 : kKBlock);
    panel.load(a, 0, k0, len);
    // The panel holds zeros past len.
    for (int i = 0; i < len; i += L) ok = Ops::and_abs_lt(ok, Ops::load(panel.buf[0] + i), kRowTableActBound);
    for (int g0 = 0; g0 < len; g0 += Dec::kGroup) {
      Unroll<N>::run([&](auto b) { dec[b()].begin_group(k0 + g0); });
      if constexpr (Dec::kScaleBound < __builtin_inff()) {
        Unroll<N>::run([&](auto b) {
          Unroll<NV>::run([&](auto j) { ok = Ops::and_abs_lt(ok, dec[b()].s[j()], Dec::kScaleBound); });
        });
      }
      const int gend = len < g0 + Dec::kGroup ? len : g0 + Dec::kGroup;
      // Pair-row pointers stepped along the group rather than recomputed
      // from k per block and pair row: the scalar address arithmetic shares
      // the vector ports.
      const uint8_t* p[N];
      Unroll<N>::run([&](auto b) { p[b()] = dec[b()].w + (k0 + g0) / 2 * dec[b()].ldw; });
      for (int kk = g0; kk < gend; kk += S) {
        const typename Ops::table16 t_low = Ops::mul_table16(dec[0].values, panel.bcast(0, kk));
        const typename Ops::table16 t_high = Ops::mul_table16(dec[0].values, panel.bcast(0, kk + 1));
        Unroll<N>::run([&](auto b) {
          vec v[S][NV];
          lookup_pair_row<Ops, NV>(t_low, t_high, p[b()], dec[b()].ldw, v);
          p[b()] += dec[b()].ldw;
          Unroll<S>::run([&](auto s) {
            Unroll<NV>::run([&](auto j) { acc[b()][j()] = Ops::fmadd(v[s()][j()], dec[b()].s[j()], acc[b()][j()]); });
          });
        });
      }
    }
  }
  if (ok != Ops::kAllLanes) return false;
  Unroll<N>::run([&](auto b) { store_row<Ops>(C[b()], dec[b()], acc[b()]); });
  return true;
}

// Builds the decoders of n blocks (make(b, IC<NV>), one column tile each)
// and runs run(IC<n>, dec); n outside 1 .. MaxN runs nothing.
template <class Ops, int MaxN, class MakeDec, class Run>
XQ_INLINE void with_group_decoders(int n, const MakeDec& make, Run&& run) {
  constexpr int V = kTileCols / Ops::kLanes;
  switch_rows<MaxN>(n, [&](auto nn) {
    constexpr int N = decltype(nn)::value;
    using Dec = decltype(make(0, IC<V>{}));
    Dec dec[N] = {};
    Unroll<N>::run([&](auto b) { dec[b()] = make(b(), IC<V>{}); });
    run(nn, dec);
  });
}

// n blocks of 32 columns: block b decoded by make(b, IC<NV>) (one column
// tile) into C[b], its row from make_rows(IC<n>) (a SharedRow or OwnRows);
// n outside 1 .. MaxN writes nothing.
template <class Ops, int MaxN, class MakeRows, class MakeDec>
XQ_INLINE void gemv_group(int n, const MakeRows& make_rows, const MakeDec& make, float* const* C, int64_t K) {
  with_group_decoders<Ops, MaxN>(n, make, [&](auto nn, auto& dec) {
    auto rows = make_rows(nn);
    gemv_group_tile<Ops, decltype(nn)::value>(rows, dec, C, K);
  });
}

// n blocks through one shared row by the table tile, or by the plain one
// where a bound is not met.
template <class Ops, int MaxN, class Act, class MakeDec>
XQ_INLINE void gemv_group_tables(int n, const Act* a, const MakeDec& make, float* const* C, int64_t K) {
  bool done = false;
  with_group_decoders<Ops, MaxN>(n, make, [&](auto, auto& dec) { done = gemv_group_tile_tables<Ops>(a, dec, C, K); });
  if (!done) gemv_group<Ops, MaxN>(n, [&](auto) { return SharedRow<Ops, Act>{a, {}}; }, make, C, K);
}

}  // namespace kernels_detail
}  // namespace xq
