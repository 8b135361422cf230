// 512-bit form of the panel kernels: each quantised format's decoder run once
// over a block into an fp32 panel, the fp32-panel row tiles of up to 8 rows,
// and the tiles of up to 6 rows over an expert's gate and up panels at once.
#include "cpu_kernels.h"
#include "gemm_16bit.h"
#include "gemm_fp8.h"
#include "gemm_mxfp4.h"
#include "gemm_nvfp4.h"
#include "gemm_panel.h"
#include "gemm_wna16.h"

namespace xq {
namespace avx512 {

using Ops = ::xq::Avx512Ops;
using namespace ::xq::kernels_detail;

// Decodes inputs k_begin to k_end of an FP8 block-scaled weight into the panel, ldp floats apart
// per input, through the same factory the FP8 drivers build. The whole-block form below passes 0,
// K and N.
XQ_KERNEL_FN void decode_panel_fp8_block_range(const uint8_t* W, const float* scales, float* panel, int64_t N, int64_t ldw,
                                         int64_t num_k_groups, int64_t k_begin, int64_t k_end, int64_t ldp) {
  decode_panel<Ops>(Fp8BlockFactory<Ops>{W, scales, ldw, num_k_groups}, panel, N, k_begin, k_end, ldp);
}

XQ_KERNEL_FN void decode_panel_fp8_channel_range(const uint8_t* W, const float* scales, float* panel, int64_t N,
                                           int64_t ldw, int64_t num_k_groups, int64_t k_begin, int64_t k_end,
                                           int64_t ldp) {
  // This is the channel-scaled twin of the block form: the arguments are the same and only the
  // factory type differs.
  decode_panel<Ops>(Fp8ChannelFactory<Ops>{W, scales, ldw, num_k_groups}, panel, N, k_begin, k_end, ldp);
}

XQ_KERNEL_FN void decode_panel_wna16_range(const uint8_t* W, const BFloat16* scales, float* panel, int64_t N, int64_t ldw,
                                     int64_t k_begin, int64_t k_end, int64_t ldp) {
  // wna16_factory loads the table of code values once per call, so one range decode pays that load
  // once for its whole k range.
  decode_panel<Ops>(wna16_factory<Ops>(W, scales, ldw), panel, N, k_begin, k_end, ldp);
}

// The global scale belongs to the finished sums (gemm_<act>_panel); the
// factory's K only chooses that scale, so any K > 0 serves.
XQ_KERNEL_FN void decode_panel_nvfp4_range(const uint8_t* W, const uint8_t* scales, float* panel, int64_t N, int64_t ldw,
                                     int64_t k_begin, int64_t k_end, int64_t ldp) {
  // The panel therefore holds the codes times their block scales only, so one panel serves
  // whatever global scale the row kernels are given later.
  decode_panel<Ops>(nvfp4_factory<Ops>(W, scales, ldw, 1.0f, 1, ::xq::e2m1_table), panel, N, k_begin, k_end, ldp);
}

XQ_KERNEL_FN void decode_panel_mxfp4_range(const uint8_t* W, const uint8_t* scales, float* panel, int stride, int groupN,
                                     int64_t N, int64_t ldw, int64_t k_begin, int64_t k_end, int64_t ldp) {
  // The e2m1 table is loaded once here and handed to whichever factory the scale layout picks.
  const Ops::table16 values = Ops::load_table16(e2m1_table.v);
  // stride and groupN decide the scale layout: uses_channel_scales selects per-channel scales, and
  // otherwise the per-block factory is used.
  if (uses_channel_scales(stride, groupN)) {
    decode_panel<Ops>(Mxfp4ChannelFactory<Ops>{W, scales, ldw, values}, panel, N, k_begin, k_end, ldp);
  } else {
    decode_panel<Ops>(Mxfp4BlockFactory<Ops>{W, scales, ldw, values}, panel, N, k_begin, k_end, ldp);
  }
}

// 16-bit weights widened into a panel in column order.
XQ_KERNEL_FN void decode_panel_bf16_range(const BFloat16* W, float* panel, int64_t N, int64_t ldw, int64_t k_begin,
                                          int64_t k_end, int64_t ldp) {
  decode_panel<Ops>(Widen16Factory<Ops, BFloat16, true>{W, ldw}, panel, N, k_begin, k_end, ldp);
}
XQ_KERNEL_FN void decode_panel_f16_range(const Float16* W, float* panel, int64_t N, int64_t ldw, int64_t k_begin,
                                         int64_t k_end, int64_t ldp) {
  decode_panel<Ops>(Widen16Factory<Ops, Float16, true>{W, ldw}, panel, N, k_begin, k_end, ldp);
}

// The whole block into a panel of N floats per input.
void decode_panel_fp8_block(const uint8_t* W, const float* scales, float* panel, int64_t N, int64_t K, int64_t ldw,
                            int64_t num_k_groups) {
  // With k_begin 0, k_end K and ldp N, the panel is K rows of N floats back to back. For N 32 and
  // K 2048 that is 65536 floats, or 256 KiB.
  decode_panel_fp8_block_range(W, scales, panel, N, ldw, num_k_groups, 0, K, N);
}
void decode_panel_fp8_channel(const uint8_t* W, const float* scales, float* panel, int64_t N, int64_t K, int64_t ldw,
                              int64_t num_k_groups) {
  decode_panel_fp8_channel_range(W, scales, panel, N, ldw, num_k_groups, 0, K, N);
}
void decode_panel_wna16(const uint8_t* W, const BFloat16* scales, float* panel, int64_t N, int64_t K, int64_t ldw) {
  // The same layout holds for WNA16. The caller's panel must hold at least K * N floats.
  decode_panel_wna16_range(W, scales, panel, N, ldw, 0, K, N);
}
void decode_panel_nvfp4(const uint8_t* W, const uint8_t* scales, float* panel, int64_t N, int64_t K, int64_t ldw) {
  // The same layout holds for NVFP4, and the global scale again stays out of the panel.
  decode_panel_nvfp4_range(W, scales, panel, N, ldw, 0, K, N);
}
void decode_panel_mxfp4(const uint8_t* W, const uint8_t* scales, float* panel, int stride, int groupN, int64_t N,
                        int64_t K, int64_t ldw) {
  // stride and groupN go through to the range form unchanged, which makes the scale-layout choice.
  decode_panel_mxfp4_range(W, scales, panel, stride, groupN, N, ldw, 0, K, N);
}

// The NVFP4 rule for an empty sum: +0 whatever the global scale.
#define XQ_DEFINE_PANEL_ROWS(ACT, ActT)                                                                              \
  XQ_KERNEL_FN void gemm_##ACT##_panel(const ActT* A, const float* panel, float* C, int64_t M, int64_t N, int64_t K, \
                                       int64_t lda, int64_t ldc, float global_scale) {                              \
    const bool scaled = global_scale != 1.0f && K > 0;                                                               \
    panel_driver<Ops>(A, C, M, N, K, lda, ldc, PanelFactory<Ops>{panel, N, scaled, global_scale});                  \
  }                                                                                                                  \
  XQ_KERNEL_FN void gemm_##ACT##_panel_pair(const ActT* A, const float* panel, float* C_gate, float* C_up, int64_t M, \
                                            int64_t N, int64_t K, int64_t lda, int64_t ldc, float global_gate,     \
                                            float global_up, bool resume, bool last) {                             \
    panel_pair_driver<Ops>(A, panel, C_gate, C_up, M, N, K, lda, ldc, global_gate, global_up, resume, last);       \
  }
// Each expansion exports gemm_<act>_panel and gemm_<act>_panel_pair for one activation type.
// scaled is false when global_scale is exactly 1, so no multiply is done. The 512-bit decoding
// entry points call these kernels for their remaining rows.
XQ_DEFINE_PANEL_ROWS(bf16, BFloat16)
XQ_DEFINE_PANEL_ROWS(f16, Float16)
XQ_DEFINE_PANEL_ROWS(f32, float)
#undef XQ_DEFINE_PANEL_ROWS

}  // namespace avx512
}  // namespace xq
