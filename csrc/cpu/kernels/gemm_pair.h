// One activation row through two blocks of 32 columns at once: the gate and
// up blocks of one expert in the single-token decode. A single row on one
// 32-column block has two accumulation chains and one weight stream; on cold
// weights a thread then waits on memory as much as it computes. Decoding both
// blocks in one loop doubles the independent chains and the streams in flight
// (one thread, K 7168, cold weights: WNA16 9.6 -> 12.2 GB/s, FP8 9.1 -> 11.8,
// against two separate calls; 8-core AVX-512 Xeon test VM).
//
// Each output keeps its own chain, in ascending k, over the values its own
// block's decoder makes: the results are those of one call per block, bit for
// bit. A format's global scale (NVFP4) multiplies each finished sum once.
//
// Kernel code only (intrinsics through simd_ops.h).
#pragma once

#include <cstdint>

#include "gemm_frame.h"

namespace xq {
namespace kernels_detail {

// Two decoders of one format as one decoder of twice the vectors: vectors
// [0, NV) from the first block, [NV, 2 NV) from the second. Its sums are
// finished by the caller, per block.
template <class Ops, class Dec>
struct PairDecoder {
  static constexpr int kVecs = 2 * Dec::kVecs;
  static constexpr int kStep = Dec::kStep;
  static constexpr int kGroup = Dec::kGroup;
  using vec = typename Ops::vec;

  Dec first, second;

  XQ_INLINE void begin_group(int64_t k) {
    first.begin_group(k);
    second.begin_group(k);
  }
  XQ_INLINE void decode(int64_t k, vec (&out)[kStep][kVecs]) const {
    constexpr int NV = Dec::kVecs;
    if constexpr (has_prefetch<Dec>::value) {
      first.prefetch(k);
      second.prefetch(k);
    }
    vec a[kStep][NV], b[kStep][NV];
    first.decode(k, a);
    second.decode(k, b);
    Unroll<kStep>::run([&](auto s) {
      Unroll<NV>::run([&](auto j) {
        out[s()][j()] = a[s()][j()];
        out[s()][NV + j()] = b[s()][j()];
      });
    });
  }
  XQ_INLINE vec finish(vec acc) const { return acc; }
};

// C0[0 .. 32) and C1[0 .. 32): the row A through the first 32 columns of the
// blocks make0 and make1 decode, each sum times its block's global scale
// (g0, g1; none when 1, and none for K <= 0, whose sums are +0).
template <class Ops, class Act, class MakeDec>
XQ_INLINE void gemv_pair(const Act* A, const MakeDec& make0, const MakeDec& make1, float* C0, float* C1, int64_t K,
                         float g0, float g1) {
  constexpr int V = kTileCols / Ops::kLanes;
  using Dec = decltype(make0(IC<V>{}, 0));
  alignas(64) float sums[2 * kTileCols];
  gemm_tile<Ops, 1>(A, 0, PairDecoder<Ops, Dec>{make0(IC<V>{}, 0), make1(IC<V>{}, 0)}, sums, 0, K);
  const bool scale0 = g0 != 1.0f && K > 0, scale1 = g1 != 1.0f && K > 0;
  Unroll<V>::run([&](auto j) {
    const typename Ops::vec s0 = Ops::load(sums + j() * Ops::kLanes);
    const typename Ops::vec s1 = Ops::load(sums + kTileCols + j() * Ops::kLanes);
    Ops::store(C0 + j() * Ops::kLanes, scale0 ? Ops::mul(s0, Ops::set1(g0)) : s0);
    Ops::store(C1 + j() * Ops::kLanes, scale1 ? Ops::mul(s1, Ops::set1(g1)) : s1);
  });
}

}  // namespace kernels_detail
}  // namespace xq
