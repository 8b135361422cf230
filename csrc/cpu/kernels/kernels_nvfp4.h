// Declarations of the NVFP4 kernels (E2M1 weights, one E4M3 scale byte per
// output feature and 16 inputs, an fp32 global scale per call), and the E2M1
// code table they and the MXFP4 kernels decode with. Include cpu_kernels.h
// rather than this file.
//
//   gemm_<act>_nvfp4(A, W, C, scales, M, N, global_scale, K, lda, ldw, ldc)
//     C[m * ldc + n] = fl(global_scale * chain), chain = ascending-k FMA chain
//     from +0 of a(m, k) * (e2m1(code(k, n)) * e4m3(scales[(k / 16) * ldw + n]));
//     the weight product is exact, the global scale multiplies the finished
//     sum once. code(k, n) is nibble k & 1 (low nibble for even k) of byte
//     W[(k / 2) * ldw + n]. Rows in steps of 5: M = 7 runs _m5 then _m2.
//     M < 1 or N < 1: nothing written; K <= 0: +0 stored (whatever the global
//     scale), nothing read. act is bf16, f16 or f32; counts are 32-bit.
//   gemm_<act>_nvfp4_m<R>(A, W, C, scales, global_scale, K, lda, ldw, ldc, col0,
//                         e2m1_table), R = 2 .. 5, and
//   gemm_<act>_nvfp4_m1(A, W, C, scales, global_scale, K, ldw, col0, e2m1_table):
//     R rows x 32 columns. W and scales are the block's; the tile itself reads
//     from column col0 (a multiple of 32) of both. A is at the row block's
//     first row, C at the tile's first output (column col0). Counts 64-bit.
//   gemv_f32_nvfp4(A, W, C, scales, N, global_scale, K, lda, ldw): one fp32
//     row, every column tile (lda unread); equals gemm_f32_nvfp4 with M = 1.
//
// Units: A in activation elements, W, scales and ldw in bytes, C and ldc in
// floats. K is a multiple of 16 (whole scale groups are read) and N of 32
// (whole column tiles are read and written). No alignment needed.
//
// Plain declarations: safe for nvcc-compiled host code.
#pragma once

#include <cstdint>

#include "formats/numeric_types.h"

namespace xq {

// A 16-entry fp32 table indexed by a 4-bit code. The tiles take it by value
// and hold it in one register; it is a plain struct rather than a vector type
// because these declarations are also compiled without vector flags (tests,
// nvcc host code), where a 512-bit vector argument would change the calling
// convention. Passed in memory either way, it costs one load per call.
struct Fp4Table {
  float v[16];
};
static_assert(sizeof(Fp4Table) == 64, "one 512-bit register or two 256-bit ones");

// E2M1 by code (bit 3 sign, bits 2-1 exponent with bias 1, bit 0 mantissa;
// code 8 is -0): the values of numeric_types.h in the form the tiles take.
constexpr Fp4Table fp4_table_of(const float (&values)[16]) {
  Fp4Table t{};
  for (int i = 0; i < 16; ++i) t.v[i] = values[i];
  return t;
}
inline constexpr Fp4Table e2m1_table = fp4_table_of(e2m1_values);

}  // namespace xq

#define XQ_DECLARE_NVFP4_FAMILY(ACT, ActT)                                                                      \
  void gemm_##ACT##_nvfp4(const ActT* A, /* [M][lda] */ const uint8_t* W, /* [K/2][ldw] packed E2M1 */          \
                          float* C, /* [M][ldc] */ const uint8_t* scales, /* [K/16][ldw] E4M3 */ int M, int N,  \
                          float global_scale, int K, int lda, int ldw, int ldc);                                \
  void gemm_##ACT##_nvfp4_m1(const ActT* A, /* [K] */ const uint8_t* W,                 /* block [K/2][ldw] */  \
                             float* C, /* [32] at column col0 */ const uint8_t* scales, /* block [K/16][ldw] */ \
                             float global_scale, int64_t K, int64_t ldw, int64_t col0, Fp4Table e2m1_table);    \
  XQ_DECLARE_NVFP4_TILE(ACT, ActT, 2)                                                                           \
  XQ_DECLARE_NVFP4_TILE(ACT, ActT, 3)                                                                           \
  XQ_DECLARE_NVFP4_TILE(ACT, ActT, 4)                                                                           \
  XQ_DECLARE_NVFP4_TILE(ACT, ActT, 5)

#define XQ_DECLARE_NVFP4_TILE(ACT, ActT, R)                                                                     \
  void gemm_##ACT##_nvfp4_m##R(const ActT* A, /* [R][lda] */ const uint8_t* W, /* block [K/2][ldw] */           \
                               float* C, /* [R][ldc] at column col0 */ const uint8_t* scales,                   \
                               /* block [K/16][ldw] */ float global_scale, int64_t K, int64_t lda, int64_t ldw, \
                               int64_t ldc, int64_t col0, Fp4Table e2m1_table);

namespace xq {

namespace avx512 {
XQ_DECLARE_NVFP4_FAMILY(bf16, BFloat16)
XQ_DECLARE_NVFP4_FAMILY(f16, Float16)
XQ_DECLARE_NVFP4_FAMILY(f32, float)
void gemv_f32_nvfp4(const float* A, /* [K] */ const uint8_t* W, /* [K/2][ldw] */ float* C, /* [N] */
                    const uint8_t* scales, /* [K/16][ldw] */ int N, float global_scale, int K, int lda, int ldw);
}  // namespace avx512

// The 256-bit form: the same products with rows in pairs (a last odd row as
// the pair algorithm with its second row off: one chain) and K / 16 whole
// groups read (K < 16 stores +0). A call of exactly one row (M == 1, and
// gemv_f32_nvfp4, whose lda and ldc are not read) sums even byte rows (k mod 4
// in {0, 1}) and odd byte rows in two chains and adds them once before the
// global scale: it may differ in the last bits from the same row inside M >= 2.
namespace avx2 {
#define XQ_DECLARE_NVFP4_256(ACT, ActT)                                                                        \
  void gemm_##ACT##_nvfp4(const ActT* A, /* [M][lda] */ const uint8_t* W, /* [K/2][ldw] packed E2M1 */         \
                          float* C, /* [M][ldc] */ const uint8_t* scales, /* [K/16][ldw] E4M3 */ int M, int N, \
                          float global_scale, int K, int lda, int ldw, int ldc);
XQ_DECLARE_NVFP4_256(bf16, BFloat16)
XQ_DECLARE_NVFP4_256(f16, Float16)
XQ_DECLARE_NVFP4_256(f32, float)
#undef XQ_DECLARE_NVFP4_256
void gemv_f32_nvfp4(const float* A, /* [K] */ const uint8_t* W, /* [K/2][ldw] */ float* C, /* [N] */
                    const uint8_t* scales, /* [K/16][ldw] */ int N, float global_scale, int K, int lda, int ldw,
                    int ldc);
}  // namespace avx2

}  // namespace xq
