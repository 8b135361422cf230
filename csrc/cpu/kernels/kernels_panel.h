// Declarations of the panel kernels of the 512-bit form (gemm_panel.h): many
// rows through one quantised block, the block decoded once. Include
// cpu_kernels.h rather than this file.
//
//   decode_panel_<format>(W, scales, panel, ..., N, K, ldw): writes the
//     block's weights as the format's row tiles make them before the
//     multiply-add (decoded and scaled; NVFP4 without its global scale) to
//     panel[k * N + n], k < K, n < N. W, scales and ldw as the format's
//     drivers take them; N a multiple of 32, K of the format's scale group
//     (FP8: any K, its K blocks of 128 as in its drivers).
//   gemm_<act>_panel(A, panel, C, M, N, K, lda, ldc, global_scale):
//     C[m * ldc + n] = chain over ascending k from +0 of fma(a(m, k),
//     panel[k * N + n]), times global_scale once when global_scale is not 1
//     (NVFP4; +0 stays +0 for K <= 0). Bit for bit the format's own driver on
//     the same block. Row blocks of at most 8. M < 1 or N < 1: nothing
//     written.
//   An expert's gate and up blocks together, a K range at a time, so that
//   the activation rows are widened and broadcast once for both:
//   decode_panel_<format>_range(W, scales, panel, N, ldw, ..., k_begin, k_end,
//     ldp) (and decode_panel_bf16_range / _f16_range for the 16-bit formats,
//     widened weights without scales, W and ldw in elements) writes inputs
//     k_begin .. k_end - 1 of a block to
//     panel[(k - k_begin) * ldp + n]; k_begin a multiple of 128, the length
//     a multiple of the format's scale group (or reaching K). The gate block
//     goes to panel, the up block to panel + N, ldp = 2N.
//   gemm_<act>_panel_pair(A, panel, C_gate, C_up, M, N, K, lda, ldc,
//     global_gate, global_up, resume, last): the M rows over such a range
//     (A at its first input, K its length) into C_gate and C_up; resume
//     continues every output's chain from the partial sum it holds (stored
//     by the call over the range before), else from +0; last applies the
//     global scales (NVFP4; pass 1 otherwise). Ranges in ascending order,
//     the first without resume and the final one with last, store bit for
//     bit what gemm_<act>_panel stores for each block alone. Row blocks of
//     at most 6.
//
//   The same with the decoding done by the first row block (see
//   decoding_panel_tile), each block's decoder reading W, scales and ldw as
//   the format's drivers do, B.w[b] / B.s[b] block b, B.c[b] its outputs
//   (row stride ldc), B.g[b] its NVFP4 global scale:
//   gemm_<act>_panel_<format>(A, B (n = 1), ..., panel, M, N, K, lda, ldc):
//     what decode_panel_<format> then gemm_<act>_panel with B.g[0] (NVFP4;
//     1 otherwise) store, bit for bit, and the same panel.
//   gemm_<act>_panel_pair_<format>(A, B (n = 2: gate, up), ..., panel, M, N,
//     k_begin, k_end, lda, ldc, resume, last): what decoding the range of
//     both blocks with decode_panel_<format>_range then gemm_<act>_panel_pair
//     stores (A at input k_begin), and the same panel.
//   gemm_bf16_panel_pair_bf16 / gemm_f16_panel_pair_f16: the same for the
//     16-bit formats' blocks (weights of the rows' own type, B.w[b] at the
//     block's first element, ldw in elements), what decode_panel_<bf16|f16>_
//     range then gemm_<act>_panel_pair store.
//   panel holds at least K x N (one block) or (k_end - k_begin) x 2N floats.
//
// Units: A in activation elements, W, scales and ldw in bytes (WNA16 scales
// in BFloat16), panel, C and ldc in floats. No alignment needed.
//
// Plain declarations: safe for nvcc-compiled host code.
#pragma once

#include <cstdint>

#include "kernels_pair.h"
#include "formats/numeric_types.h"

namespace xq {
namespace avx512 {

void decode_panel_fp8_block(const uint8_t* W, /* [K][ldw] E4M3 */ const float* scales, /* [groups] */
                            float* panel, /* [K][N] */ int64_t N, int64_t K, int64_t ldw, int64_t num_k_groups);
void decode_panel_fp8_channel(const uint8_t* W, /* [K][ldw] E4M3 */ const float* scales, /* [groups][ldw] */
                              float* panel, /* [K][N] */ int64_t N, int64_t K, int64_t ldw, int64_t num_k_groups);
void decode_panel_wna16(const uint8_t* W, /* [K/2][ldw] packed */ const BFloat16* scales, /* [K/32][ldw] */
                        float* panel, /* [K][N] */ int64_t N, int64_t K, int64_t ldw);
void decode_panel_nvfp4(const uint8_t* W, /* [K/2][ldw] packed */ const uint8_t* scales, /* [K/16][ldw] E4M3 */
                        float* panel, /* [K][N] */ int64_t N, int64_t K, int64_t ldw);
void decode_panel_mxfp4(const uint8_t* W, /* [K/2][ldw] packed */ const uint8_t* scales, /* E8M0, by layout */
                        float* panel, /* [K][N] */ int stride, int groupN, int64_t N, int64_t K, int64_t ldw);

void decode_panel_fp8_block_range(const uint8_t* W, const float* scales, float* panel, int64_t N, int64_t ldw,
                            int64_t num_k_groups, int64_t k_begin, int64_t k_end, int64_t ldp);
void decode_panel_fp8_channel_range(const uint8_t* W, const float* scales, float* panel, int64_t N, int64_t ldw,
                              int64_t num_k_groups, int64_t k_begin, int64_t k_end, int64_t ldp);
void decode_panel_wna16_range(const uint8_t* W, const BFloat16* scales, float* panel, int64_t N, int64_t ldw,
                        int64_t k_begin, int64_t k_end, int64_t ldp);
void decode_panel_nvfp4_range(const uint8_t* W, const uint8_t* scales, float* panel, int64_t N, int64_t ldw,
                        int64_t k_begin, int64_t k_end, int64_t ldp);
void decode_panel_mxfp4_range(const uint8_t* W, const uint8_t* scales, float* panel, int stride, int groupN, int64_t N,
                        int64_t ldw, int64_t k_begin, int64_t k_end, int64_t ldp);

void decode_panel_bf16_range(const BFloat16* W, /* [K][ldw] */ float* panel, int64_t N, int64_t ldw, int64_t k_begin,
                             int64_t k_end, int64_t ldp);
void decode_panel_f16_range(const Float16* W, /* [K][ldw] */ float* panel, int64_t N, int64_t ldw, int64_t k_begin,
                            int64_t k_end, int64_t ldp);

void gemm_bf16_panel(const BFloat16* A, /* [M][lda] */ const float* panel, /* [K][N] */ float* C, /* [M][ldc] */
                     int64_t M, int64_t N, int64_t K, int64_t lda, int64_t ldc, float global_scale);
void gemm_f16_panel(const Float16* A, /* [M][lda] */ const float* panel, /* [K][N] */ float* C, /* [M][ldc] */
                    int64_t M, int64_t N, int64_t K, int64_t lda, int64_t ldc, float global_scale);
void gemm_f32_panel(const float* A, /* [M][lda] */ const float* panel, /* [K][N] */ float* C, /* [M][ldc] */
                    int64_t M, int64_t N, int64_t K, int64_t lda, int64_t ldc, float global_scale);

void gemm_bf16_panel_pair(const BFloat16* A, /* [M][lda] */ const float* panel, /* [K][2N] */ float* C_gate,
                          float* C_up, /* [M][ldc] each */ int64_t M, int64_t N, int64_t K, int64_t lda, int64_t ldc,
                          float global_gate, float global_up, bool resume, bool last);
void gemm_f16_panel_pair(const Float16* A, const float* panel, float* C_gate, float* C_up, int64_t M, int64_t N,
                         int64_t K, int64_t lda, int64_t ldc, float global_gate, float global_up, bool resume,
                         bool last);
void gemm_f32_panel_pair(const float* A, const float* panel, float* C_gate, float* C_up, int64_t M, int64_t N,
                         int64_t K, int64_t lda, int64_t ldc, float global_gate, float global_up, bool resume,
                         bool last);

#define XQ_DECLARE_DECODING_PANEL(ACT, ActT)                                                                     \
  void gemm_##ACT##_panel_fp8(const ActT* A, const BlockGroup& B, bool channel, int64_t ldw, int64_t num_k_groups,  \
                              float* panel, int64_t M, int64_t N, int64_t K, int64_t lda, int64_t ldc);             \
  void gemm_##ACT##_panel_wna16(const ActT* A, const BlockGroup& B, int64_t ldw, float* panel, int64_t M, int64_t N, \
                                int64_t K, int64_t lda, int64_t ldc);                                               \
  void gemm_##ACT##_panel_nvfp4(const ActT* A, const BlockGroup& B, int64_t ldw, float* panel, int64_t M, int64_t N, \
                                int64_t K, int64_t lda, int64_t ldc);                                               \
  void gemm_##ACT##_panel_mxfp4(const ActT* A, const BlockGroup& B, int stride, int groupN, int64_t ldw,            \
                                float* panel, int64_t M, int64_t N, int64_t K, int64_t lda, int64_t ldc);
XQ_DECLARE_DECODING_PANEL(bf16, BFloat16)
XQ_DECLARE_DECODING_PANEL(f16, Float16)
XQ_DECLARE_DECODING_PANEL(f32, float)

#define XQ_DECLARE_DECODING_PAIR(ACT, ActT)                                                                      \
  void gemm_##ACT##_panel_pair_fp8(const ActT* A, const BlockGroup& B, bool channel, int64_t ldw,                 \
                                   int64_t num_k_groups, float* panel, int64_t M, int64_t N, int64_t k_begin,     \
                                   int64_t k_end, int64_t lda, int64_t ldc, bool resume, bool last);              \
  void gemm_##ACT##_panel_pair_wna16(const ActT* A, const BlockGroup& B, int64_t ldw, float* panel, int64_t M,    \
                                     int64_t N, int64_t k_begin, int64_t k_end, int64_t lda, int64_t ldc,         \
                                     bool resume, bool last);                                                     \
  void gemm_##ACT##_panel_pair_nvfp4(const ActT* A, const BlockGroup& B, int64_t ldw, float* panel, int64_t M,    \
                                     int64_t N, int64_t k_begin, int64_t k_end, int64_t lda, int64_t ldc,         \
                                     bool resume, bool last);                                                     \
  void gemm_##ACT##_panel_pair_mxfp4(const ActT* A, const BlockGroup& B, int stride, int groupN, int64_t ldw,     \
                                     float* panel, int64_t M, int64_t N, int64_t k_begin, int64_t k_end,          \
                                     int64_t lda, int64_t ldc, bool resume, bool last);
void gemm_bf16_panel_pair_bf16(const BFloat16* A, const BlockGroup& B, int64_t ldw, float* panel, int64_t M,
                               int64_t N, int64_t k_begin, int64_t k_end, int64_t lda, int64_t ldc, bool resume,
                               bool last);
void gemm_f16_panel_pair_f16(const Float16* A, const BlockGroup& B, int64_t ldw, float* panel, int64_t M, int64_t N,
                             int64_t k_begin, int64_t k_end, int64_t lda, int64_t ldc, bool resume, bool last);

XQ_DECLARE_DECODING_PAIR(bf16, BFloat16)
XQ_DECLARE_DECODING_PAIR(f16, Float16)
#undef XQ_DECLARE_DECODING_PAIR

}  // namespace avx512

// The 256-bit form of the one-block panel path (gemm_panel_avx2.cpp), the
// same signatures as above: gemm_<act>_panel_<format> decodes the block into
// the panel (decode_panel_<format>'s layout) and then runs every row over it,
// rows in pairs and an odd last row alone, one ascending chain per output
// whatever M (a single row too, unlike the 256-bit drivers' call of one row):
// bit for bit the format's 256-bit driver for M >= 2. gemm_<act>_panel runs
// the rows over a panel already decoded.
namespace avx2 {
void gemm_bf16_panel(const BFloat16* A, /* [M][lda] */ const float* panel, /* [K][N] */ float* C, /* [M][ldc] */
                     int64_t M, int64_t N, int64_t K, int64_t lda, int64_t ldc, float global_scale);
void gemm_f16_panel(const Float16* A, const float* panel, float* C, int64_t M, int64_t N, int64_t K, int64_t lda,
                    int64_t ldc, float global_scale);
void gemm_f32_panel(const float* A, const float* panel, float* C, int64_t M, int64_t N, int64_t K, int64_t lda,
                    int64_t ldc, float global_scale);
XQ_DECLARE_DECODING_PANEL(bf16, BFloat16)
XQ_DECLARE_DECODING_PANEL(f16, Float16)
XQ_DECLARE_DECODING_PANEL(f32, float)
}  // namespace avx2

#undef XQ_DECLARE_DECODING_PANEL
}  // namespace xq
