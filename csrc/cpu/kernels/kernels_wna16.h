// Declarations of the WNA16 kernels (unsigned 4-bit integers q standing for
// q - 8, one BFloat16 scale per output feature and 32 inputs, also under
// Float16 activations). Include cpu_kernels.h rather than this file.
//
//   gemm_<act>_wna16(A, W, C, scales, M, N, K, lda, ldw, ldc)
//     C[m * ldc + n] = ascending-k FMA chain from +0 of
//     a(m, k) * ((q(k, n) - 8) * bf16(scales[(k / 32) * ldw + n])), the weight
//     formed in fp32 before its multiply-add (exact). q(k, n) is nibble k & 1
//     (low nibble for even k) of byte W[(k / 2) * ldw + n]. Rows in steps of 5,
//     a last single row computed in place. M < 1 or N < 1: nothing written;
//     K <= 0: zeros, nothing read. act is bf16, f16 or f32; counts are 32-bit.
//   gemm_<act>_wna16_m<R>(A, W, C, scales, K, lda, ldw, ldc, col0), R = 2 .. 5:
//     R rows x 32 columns; W and scales are the block's, read from column col0
//     (a multiple of 32); C at the tile's first output. Counts 64-bit.
//   gemv_f32_wna16(A, W, C, scales, N, K, x, ldw): one fp32 row, every column
//     tile; x is not read.
//
// The engine's blocks have N = ldw = 32, so the scale row of group g starts at
// element 32 * g; for wider blocks the scale rows have the weight rows' stride
// ldw (the node layout stores [K group][block rows]) and the drivers run every
// 32-column tile. K is a multiple of 32 (whole scale groups are read).
//
// Units: A in activation elements, W and ldw in bytes (ldw also counts the
// BFloat16 scales of a row), C and ldc in floats. No alignment needed.
//
// Plain declarations: safe for nvcc-compiled host code.
#pragma once

#include <cstdint>

#include "formats/numeric_types.h"

#define XQ_DECLARE_WNA16_TILE(ACT, ActT, R)                                                              \
  void gemm_##ACT##_wna16_m##R(const ActT* A, /* [R][lda] */ const uint8_t* W, /* block [K/2][ldw] */    \
                               float* C, /* [R][ldc] at column col0 */ const BFloat16* scales,           \
                               /* block [K/32][ldw] */ int64_t K, int64_t lda, int64_t ldw, int64_t ldc, \
                               int64_t col0);

#define XQ_DECLARE_WNA16_FAMILY(ACT, ActT)                                                                        \
  void gemm_##ACT##_wna16(const ActT* A, /* [M][lda] */ const uint8_t* W, /* [K/2][ldw] packed q */               \
                          float* C, /* [M][ldc] */ const BFloat16* scales, /* [K/32][ldw] */ int M, int N, int K, \
                          int lda, int ldw, int ldc);                                                             \
  XQ_DECLARE_WNA16_TILE(ACT, ActT, 2)                                                                             \
  XQ_DECLARE_WNA16_TILE(ACT, ActT, 3)                                                                             \
  XQ_DECLARE_WNA16_TILE(ACT, ActT, 4)                                                                             \
  XQ_DECLARE_WNA16_TILE(ACT, ActT, 5)

namespace xq {

namespace avx512 {
XQ_DECLARE_WNA16_FAMILY(bf16, BFloat16)
XQ_DECLARE_WNA16_FAMILY(f16, Float16)
XQ_DECLARE_WNA16_FAMILY(f32, float)
void gemv_f32_wna16(const float* A, /* [K] */ const uint8_t* W, /* [K/2][ldw] */ float* C, /* [N] */
                    const BFloat16* scales, /* [K/32][ldw] */ int N, int K, int x, int ldw);
}  // namespace avx512

// The 256-bit form: the same products with rows in pairs (a last odd row alone,
// one chain) and K / 32 whole groups read (inputs past them unread, K < 32
// stores zeros). A call of exactly one row (M == 1, and gemv_f32_wna16, whose
// lda and ldc are not read) sums alternate pair rows in two chains, pair p
// (inputs 2p, 2p + 1 in order) into the first when p is even, and adds the
// two once: it may differ in the last bits from the same row inside M >= 2.
namespace avx2 {
#define XQ_DECLARE_WNA16_256(ACT, ActT)                                                                          \
  void gemm_##ACT##_wna16(const ActT* A, /* [M][lda] */ const uint8_t* W, /* [K/2][ldw] packed q */               \
                          float* C, /* [M][ldc] */ const BFloat16* scales, /* [K/32][ldw] */ int M, int N, int K, \
                          int lda, int ldw, int ldc);
XQ_DECLARE_WNA16_256(bf16, BFloat16)
XQ_DECLARE_WNA16_256(f16, Float16)
XQ_DECLARE_WNA16_256(f32, float)
#undef XQ_DECLARE_WNA16_256
void gemv_f32_wna16(const float* A, /* [K] */ const uint8_t* W, /* [K/2][ldw] */ float* C, /* [N] */
                    const BFloat16* scales, /* [K/32][ldw] */ int N, int K, int lda, int ldw, int ldc);
}  // namespace avx2

}  // namespace xq
