// Declarations of the 16-bit-weight kernels (BF16WeightTraits, FP16WeightTraits)
// in both forms. Include cpu_kernels.h rather than this file.
//
//   gemm_<act>_<w>(A, W, C, scales, M, N, K, lda, ldw, ldc, num_k_groups)
//     C[m * ldc + n] (m < M, n < 32 * ceil(N / 32)) = ascending-k FMA chain of
//     widened A[m * lda + k] * W[k * ldw + n]; scales and num_k_groups unread
//     (pass nullptr and 1). M < 1 or N < 1: nothing written; K <= 0: zeros.
//     The 256-bit driver runs M == 1 as even-k + odd-k chains.
//   gemm_<act>_<w>_m<R>(A, W, C, scales, K, lda, ldw, ldc): R rows x one
//     32-column tile; W and C at the tile's first column. _m1 reads neither lda
//     nor ldc. 512-bit R = 1..8, 256-bit R = 1, 2. The overloads without scales
//     (A, W, C, K, lda, ldw, ldc) and, for one row, (A, W, C, K, ldw) are the
//     same tiles.
//   gemv_<act>_<w>(A, W, C, N, K, lda, ldw, ldc) (512-bit form): one row, all
//     column tiles, one chain per output; lda and ldc unread.
//   gemv_<act>_<w>(A, W, C, K, ldw) (256-bit form, below): one row, one tile.
//
// Pointer units: A in activation elements, W in weight elements (K rows of
// ldw), C in floats. No alignment needed anywhere. N must be a multiple of 32:
// whole tiles are read and written, none masked.
//
// Plain declarations: safe for nvcc-compiled host code.
#pragma once

#include <cstdint>

#include "formats/numeric_types.h"

#define XQ_DECLARE_16BIT_TILE(ACT, WT, ActT, WeightT, R)                                                    \
  void gemm_##ACT##_##WT##_m##R(const ActT* A, /* [R][lda] */ const WeightT* W, /* [K][ldw] */ float* C, \
                                /* [R][ldc] */ const void* scales, int64_t K, int64_t lda, int64_t ldw,  \
                                int64_t ldc);

#define XQ_DECLARE_16BIT_DRIVER(ACT, WT, ActT, WeightT)                                                      \
  void gemm_##ACT##_##WT(const ActT* A, /* [M][lda] */ const WeightT* W, /* [K][ldw] */ float* C,        \
                         /* [M][ldc] */ const void* scales, int64_t M, int64_t N, int64_t K, int64_t lda,    \
                         int64_t ldw, int64_t ldc, int64_t num_k_groups);                                   \
  inline void gemm_##ACT##_##WT##_m2(const ActT* A, const WeightT* W, float* C, int64_t K, int64_t lda,      \
                                     int64_t ldw, int64_t ldc) {                                              \
    gemm_##ACT##_##WT##_m2(A, W, C, nullptr, K, lda, ldw, ldc);                                              \
  }                                                                                                           \
  inline void gemm_##ACT##_##WT##_m1(const ActT* A, const WeightT* W, float* C, int64_t K, int64_t ldw) {     \
    gemm_##ACT##_##WT##_m1(A, W, C, nullptr, K, 0, ldw, 0);                                                  \
  }

#define XQ_DECLARE_16BIT_FAMILY_512(ACT, WT, ActT, WeightT) \
  XQ_DECLARE_16BIT_TILE(ACT, WT, ActT, WeightT, 1)          \
  XQ_DECLARE_16BIT_TILE(ACT, WT, ActT, WeightT, 2)          \
  XQ_DECLARE_16BIT_TILE(ACT, WT, ActT, WeightT, 3)          \
  XQ_DECLARE_16BIT_TILE(ACT, WT, ActT, WeightT, 4)          \
  XQ_DECLARE_16BIT_TILE(ACT, WT, ActT, WeightT, 5)          \
  XQ_DECLARE_16BIT_TILE(ACT, WT, ActT, WeightT, 6)          \
  XQ_DECLARE_16BIT_TILE(ACT, WT, ActT, WeightT, 7)          \
  XQ_DECLARE_16BIT_TILE(ACT, WT, ActT, WeightT, 8)          \
  XQ_DECLARE_16BIT_DRIVER(ACT, WT, ActT, WeightT)

#define XQ_DECLARE_16BIT_FAMILY_256(ACT, WT, ActT, WeightT) \
  XQ_DECLARE_16BIT_TILE(ACT, WT, ActT, WeightT, 1)          \
  XQ_DECLARE_16BIT_TILE(ACT, WT, ActT, WeightT, 2)          \
  XQ_DECLARE_16BIT_DRIVER(ACT, WT, ActT, WeightT)

namespace xq {

namespace avx512 {
XQ_DECLARE_16BIT_FAMILY_512(bf16, bf16, BFloat16, BFloat16)
XQ_DECLARE_16BIT_FAMILY_512(f32, bf16, float, BFloat16)
XQ_DECLARE_16BIT_FAMILY_512(f16, f16, Float16, Float16)
XQ_DECLARE_16BIT_FAMILY_512(f32, f16, float, Float16)

void gemv_bf16_bf16(const BFloat16* A, /* [K] */ const BFloat16* W, /* [K][ldw] */ float* C, /* [N] */
                    int64_t N, int64_t K, int64_t lda, int64_t ldw, int64_t ldc);
void gemv_f16_f16(const Float16* A, /* [K] */ const Float16* W, /* [K][ldw] */ float* C, /* [N] */
                  int64_t N, int64_t K, int64_t lda, int64_t ldw, int64_t ldc);
}  // namespace avx512

namespace avx2 {
XQ_DECLARE_16BIT_FAMILY_256(bf16, bf16, BFloat16, BFloat16)
XQ_DECLARE_16BIT_FAMILY_256(f32, bf16, float, BFloat16)
XQ_DECLARE_16BIT_FAMILY_256(f16, f16, Float16, Float16)
XQ_DECLARE_16BIT_FAMILY_256(f32, f16, float, Float16)

// One row times one 32-column tile (W and C at the tile's first column): even
// inputs and odd inputs in two chains, ascending k, added once. K <= 0 stores
// 32 zeros.
#define XQ_DECLARE_GEMV_256(ACT, WT, ActT, WeightT) \
  void gemv_##ACT##_##WT(const ActT* A, /* [K] */ const WeightT* W, /* [K][ldw] */ float* C, /* [32] */ int64_t K, \
                         int64_t ldw);
XQ_DECLARE_GEMV_256(bf16, bf16, BFloat16, BFloat16)
XQ_DECLARE_GEMV_256(f16, f16, Float16, Float16)
XQ_DECLARE_GEMV_256(f32, bf16, float, BFloat16)
XQ_DECLARE_GEMV_256(f32, f16, float, Float16)
#undef XQ_DECLARE_GEMV_256

// The drivers without the scale arguments: (A, W, C, M, N, K, lda, ldw, ldc).
void gemm_bf16_bf16(const BFloat16* A, const BFloat16* W, float* C, int64_t M, int64_t N, int64_t K, int64_t lda,
                    int64_t ldw, int64_t ldc);
void gemm_f16_f16(const Float16* A, const Float16* W, float* C, int64_t M, int64_t N, int64_t K, int64_t lda,
                  int64_t ldw, int64_t ldc);
}  // namespace avx2

}  // namespace xq
