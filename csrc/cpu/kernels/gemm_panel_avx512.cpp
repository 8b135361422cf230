// 512-bit form of the panel kernels: each quantised format's decoder run once
// over a block into an fp32 panel, and the fp32-panel row tiles of 8 rows.
#include "cpu_kernels.h"
#include "gemm_fp8.h"
#include "gemm_mxfp4.h"
#include "gemm_nvfp4.h"
#include "gemm_panel.h"
#include "gemm_wna16.h"

namespace xq {
namespace avx512 {

using Ops = ::xq::Avx512Ops;
using namespace ::xq::kernels_detail;

XQ_KERNEL_FN void decode_panel_fp8_block(const uint8_t* W, const float* scales, float* panel, int64_t N, int64_t K,
                                         int64_t ldw, int64_t num_k_groups) {
  decode_panel<Ops>(Fp8BlockFactory<Ops>{W, scales, ldw, num_k_groups}, panel, N, K);
}

XQ_KERNEL_FN void decode_panel_fp8_channel(const uint8_t* W, const float* scales, float* panel, int64_t N, int64_t K,
                                           int64_t ldw, int64_t num_k_groups) {
  decode_panel<Ops>(Fp8ChannelFactory<Ops>{W, scales, ldw, num_k_groups}, panel, N, K);
}

XQ_KERNEL_FN void decode_panel_wna16(const uint8_t* W, const BFloat16* scales, float* panel, int64_t N, int64_t K,
                                     int64_t ldw) {
  decode_panel<Ops>(wna16_factory<Ops>(W, scales, ldw), panel, N, K);
}

// The global scale belongs to the finished sums (gemm_<act>_panel).
XQ_KERNEL_FN void decode_panel_nvfp4(const uint8_t* W, const uint8_t* scales, float* panel, int64_t N, int64_t K,
                                     int64_t ldw) {
  decode_panel<Ops>(nvfp4_factory<Ops>(W, scales, ldw, 1.0f, K, ::xq::e2m1_table), panel, N, K);
}

XQ_KERNEL_FN void decode_panel_mxfp4(const uint8_t* W, const uint8_t* scales, float* panel, int stride, int groupN,
                                     int64_t N, int64_t K, int64_t ldw) {
  const Ops::table16 values = Ops::load_table16(e2m1_table.v);
  if (uses_channel_scales(stride, groupN)) {
    decode_panel<Ops>(Mxfp4ChannelFactory<Ops>{W, scales, ldw, values}, panel, N, K);
  } else {
    decode_panel<Ops>(Mxfp4BlockFactory<Ops>{W, scales, ldw, values}, panel, N, K);
  }
}

namespace {
// The NVFP4 rule for an empty sum: +0 whatever the global scale.
template <class Act>
XQ_INLINE void panel_rows(const Act* A, const float* panel, float* C, int64_t M, int64_t N, int64_t K, int64_t lda,
                          int64_t ldc, float global_scale) {
  const bool scaled = global_scale != 1.0f && K > 0;
  gemm_driver_blocked<Ops, 8>(A, C, M, N, K, lda, ldc, PanelFactory<Ops>{panel, N, scaled, global_scale});
}
}  // namespace

XQ_KERNEL_FN void gemm_bf16_panel(const BFloat16* A, const float* panel, float* C, int64_t M, int64_t N, int64_t K,
                                  int64_t lda, int64_t ldc, float global_scale) {
  panel_rows(A, panel, C, M, N, K, lda, ldc, global_scale);
}
XQ_KERNEL_FN void gemm_f16_panel(const Float16* A, const float* panel, float* C, int64_t M, int64_t N, int64_t K,
                                 int64_t lda, int64_t ldc, float global_scale) {
  panel_rows(A, panel, C, M, N, K, lda, ldc, global_scale);
}
XQ_KERNEL_FN void gemm_f32_panel(const float* A, const float* panel, float* C, int64_t M, int64_t N, int64_t K,
                                 int64_t lda, int64_t ldc, float global_scale) {
  panel_rows(A, panel, C, M, N, K, lda, ldc, global_scale);
}

}  // namespace avx512
}  // namespace xq
