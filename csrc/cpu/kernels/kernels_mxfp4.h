// Declarations of the MXFP4 kernels (E2M1 weights, E8M0 power-of-two scales
// per 32 inputs). Include cpu_kernels.h rather than this file.
//
//   gemm_<act>_mxfp4(A, W, C, scales, stride, groupN, M, N, K, lda, ldw, ldc)
//     Scale layout: channel when stride / groupN >= 2 (32-bit division), the
//     scale of (k, n) at scales[(k / 32) * ldw + n]; block otherwise, the
//     scale of k at scales[k / 32] for every column. E8M0 byte e is 2^(e-127),
//     0 gives 2^-127 and 255 NaN, in both layouts.
//     C[m * ldc + n] = ascending-k FMA chain from +0 of
//     a(m, k) * (e2m1(code(k, n)) * scale), the weight one exact product;
//     code(k, n) is nibble k & 1 (low nibble for even k) of W[(k / 2) * ldw + n].
//     Rows in steps of 4, a last single row computed in place. M < 1 or N < 1:
//     nothing written; K <= 0: zeros, nothing read. groupN must not be 0.
//     act is bf16, f16 or f32; counts are 32-bit.
//   gemm_<act>_mxfp4_block_m<R> / gemm_<act>_mxfp4_channel_m<R>, R = 2 .. 4:
//     (A, W, C, scales, K, lda, ldw, ldc, col0, e2m1_table), R rows x 32
//     columns; W and (channel) scales are the block's, read from column col0;
//     C at the tile's first output. Counts 64-bit.
//
// The engine's blocks have N = ldw = 32; wider blocks run every 32-column
// tile. K is a multiple of 32 (whole scale groups are read).
//
// Units: A in activation elements, W, scales and ldw in bytes, C and ldc in
// floats. No alignment needed. Plain declarations: safe for nvcc host code.
#pragma once

#include <cstdint>

#include "kernels_nvfp4.h"
#include "formats/numeric_types.h"

#define XQ_DECLARE_MXFP4_TILE(ACT, ActT, LAYOUT, R)                                                                  \
  void gemm_##ACT##_mxfp4_##LAYOUT##_m##R(                                                                           \
      const ActT* A, /* [R][lda] */ const uint8_t* W, /* block [K/2][ldw] */ float* C, /* [R][ldc] at column col0 */ \
      const uint8_t* scales, /* channel [K/32][ldw], block [K/32] */                                                 \
      int64_t K, int64_t lda, int64_t ldw, int64_t ldc, int64_t col0, Fp4Table e2m1_table);

#define XQ_DECLARE_MXFP4_FAMILY(ACT, ActT)                                                                    \
  void gemm_##ACT##_mxfp4(const ActT* A, /* [M][lda] */ const uint8_t* W, /* [K/2][ldw] packed E2M1 */        \
                          float* C, /* [M][ldc] */ const uint8_t* scales, /* E8M0, layout by stride/groupN */ \
                          int stride, int groupN, int M, int N, int K, int lda, int ldw, int ldc);            \
  XQ_DECLARE_MXFP4_TILE(ACT, ActT, block, 2)                                                                  \
  XQ_DECLARE_MXFP4_TILE(ACT, ActT, block, 3)                                                                  \
  XQ_DECLARE_MXFP4_TILE(ACT, ActT, block, 4)                                                                  \
  XQ_DECLARE_MXFP4_TILE(ACT, ActT, channel, 2)                                                                \
  XQ_DECLARE_MXFP4_TILE(ACT, ActT, channel, 3)                                                                \
  XQ_DECLARE_MXFP4_TILE(ACT, ActT, channel, 4)

namespace xq {

namespace avx512 {
XQ_DECLARE_MXFP4_FAMILY(bf16, BFloat16)
XQ_DECLARE_MXFP4_FAMILY(f16, Float16)
XQ_DECLARE_MXFP4_FAMILY(f32, float)
}  // namespace avx512

// The 256-bit form: one kernel per activation type and layout, the caller
// choosing the layout: gemm_<act>_mxfp4_block / gemm_<act>_mxfp4_channel
// (A, W, C, scales, M, N, K, lda, ldw, ldc). Block layout: the scale of group g
// for column tile t (columns 32t .. 32t + 31) at scales[t * (K/32) + g], decoded
// as above (0: 2^-127, 255: NaN). Channel layout: scales[g * ldw + n], decoded
// the same way. Rows in pairs (a last odd row alone, one chain), K / 32 whole
// groups read (K < 32 stores zeros). A call of exactly one row sums alternate
// pair rows in two chains (pair p into the first when p is even) and adds them
// once: it may differ in the last bits from the same row inside M >= 2.
namespace avx2 {
#define XQ_DECLARE_MXFP4_256(ACT, ActT, LAYOUT)                                                                 \
  void gemm_##ACT##_mxfp4_##LAYOUT(const ActT* A, /* [M][lda] */ const uint8_t* W, /* [K/2][ldw] packed E2M1 */ \
                                   float* C, /* [M][ldc] */ const uint8_t* scales, /* E8M0, LAYOUT */ int M,     \
                                   int N, int K, int lda, int ldw, int ldc);
XQ_DECLARE_MXFP4_256(bf16, BFloat16, block)
XQ_DECLARE_MXFP4_256(f16, Float16, block)
XQ_DECLARE_MXFP4_256(f32, float, block)
XQ_DECLARE_MXFP4_256(bf16, BFloat16, channel)
XQ_DECLARE_MXFP4_256(f16, Float16, channel)
XQ_DECLARE_MXFP4_256(f32, float, channel)
#undef XQ_DECLARE_MXFP4_256
}  // namespace avx2

}  // namespace xq
