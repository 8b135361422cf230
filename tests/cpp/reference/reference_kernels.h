// Scalar references of the CPU matrix kernels, written from the formulas and
// independent of the vector code: decode the elements, dequantise a block into
// a dense fp32 [K][N] matrix, then run the plain product with the kernels'
// order of operations (one std::fmaf chain per output, ascending k, from +0).
// Compiled with -ffp-contract=off. Used by the kernel tests and by every later
// engine test.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/numeric_types.h"

namespace xq {
namespace ref {

// ---- Elements -------------------------------------------------------------
float bf16_value(uint16_t bits);  // upper half of a binary32
float f16_value(uint16_t bits);   // IEEE half by its fields
float e4m3_value(uint8_t code);   // (-1)^s 2^(e-7) (1 + m/8); e = 0: m 2^-9; 0x7F/0xFF NaN
float e8m0_value(uint8_t code);   // 2^(e-127); 0: 2^-127; 255: NaN
float e2m1_value(uint8_t code);   // (-1)^s: e = 0: m / 2, else 2^(e-1) (1 + m/2)
int int4_value(uint8_t code);     // q - 8

inline float value(BFloat16 v) { return bf16_value(v.bits); }
inline float value(Float16 v) { return f16_value(v.bits); }
inline float value(float v) { return v; }

// Narrowing for building test data (round to nearest even; NaN stays NaN).
BFloat16 bf16_from_float(float x);
Float16 f16_from_float(float x);

// ---- Activations ----------------------------------------------------------
// M rows of K widened values, dense [M][K], from rows with stride lda.
template <class T>
std::vector<float> widen_rows(const T* A, int64_t M, int64_t K, int64_t lda) {
  std::vector<float> out(static_cast<size_t>(M * (K > 0 ? K : 0)));
  for (int64_t m = 0; m < M; ++m)
    for (int64_t k = 0; k < K; ++k) out[m * K + k] = value(A[m * lda + k]);
  return out;
}

// ---- Weight blocks, dequantised to dense fp32 [K][N] -----------------------
std::vector<float> dequant_bf16(const BFloat16* W, int64_t K, int64_t N, int64_t ldw);
std::vector<float> dequant_f16(const Float16* W, int64_t K, int64_t N, int64_t ldw);
// FP8 block scales: scale of k is scales[num_k_groups == 1 ? 0 : k / 128];
// w = fp32(e4m3 * scale), one rounded product.
std::vector<float> dequant_fp8_block(const uint8_t* W, const float* scales, int64_t K, int64_t N, int64_t ldw,
                                     int64_t num_k_groups);
// FP8 channel scales: scale of (k, n) is scales[g * ldw + n], g as above.
std::vector<float> dequant_fp8_channel(const uint8_t* W, const float* scales, int64_t K, int64_t N, int64_t ldw,
                                       int64_t num_k_groups);

// ---- Products ---------------------------------------------------------------
// C[m * ldc + n] = chain_k fmaf(a[m][k], w[k][n], acc), acc from +0, then
// times post_scale when post_scale_used (one rounded product: the global scale
// of NVFP4). a is dense [M][K], w dense [K][N].
void gemm_chain(const float* a, const float* w, float* C, int64_t M, int64_t N, int64_t K, int64_t ldc,
                bool post_scale_used = false, float post_scale = 1.0f);
// The 256-bit single-row scheme: the inputs in steps of `step` (1: single
// inputs; 2: the input pairs of a packed 4-bit row), even steps k / step in
// one chain and odd steps in the other, each an ascending fmaf chain from +0;
// C[n] = even + odd, then times post_scale when post_scale_used.
void gemv_even_odd(const float* a, const float* w, float* C, int64_t N, int64_t K, int64_t step = 1,
                   bool post_scale_used = false, float post_scale = 1.0f);

}  // namespace ref
}  // namespace xq
