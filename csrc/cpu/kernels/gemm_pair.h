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

// n blocks of 32 columns: block b decoded by make(b, IC<NV>) (one column
// tile) into C[b], its row from make_rows(IC<n>) (a SharedRow or OwnRows);
// n outside 1 .. MaxN writes nothing.
template <class Ops, int MaxN, class MakeRows, class MakeDec>
XQ_INLINE void gemv_group(int n, const MakeRows& make_rows, const MakeDec& make, float* const* C, int64_t K) {
  constexpr int V = kTileCols / Ops::kLanes;
  switch_rows<MaxN>(n, [&](auto nn) {
    constexpr int N = decltype(nn)::value;
    using Dec = decltype(make(0, IC<V>{}));
    Dec dec[N] = {};
    Unroll<N>::run([&](auto b) { dec[b()] = make(b(), IC<V>{}); });
    auto rows = make_rows(nn);
    gemv_group_tile<Ops, N>(rows, dec, C, K);
  });
}

}  // namespace kernels_detail
}  // namespace xq
