// 256-bit form of the one-block panel kernels: a quantised block decoded once
// into an fp32 panel, then every row over the panel, in pairs with an odd
// last row alone. The 256-bit drivers decode the block again for every pair
// of rows, and the decoding costs more than the pair's multiply-adds: one
// thread, 24 WNA16 blocks of 32 columns, K 2048, bf16 rows, GFLOP/s driver
// against panel: 3 rows 22 / 30, 4 rows 28 / 38, 8 rows 28 / 54, 64 rows
// 28 / 79 (K 768: 26 / 74; K 7168: 28 / 75), against a 256-bit FMA peak near
// 114 (8-core AVX-512 Xeon test VM). Tiles of 3 rows over the panel ran
// slower than pairs (62 against 79 at 64 rows): 12 accumulators, 4 weight
// vectors and the broadcast overflow the 16 registers.
#include "cpu_kernels.h"
#include "gemm_panel.h"
#include "gemm_panel_blocks.h"

namespace xq {
namespace avx2 {

using Ops = ::xq::Avx2Ops;
using namespace ::xq::kernels_detail;

// Every row keeps its single ascending chain over the panel, the global scale
// (NVFP4) applied once to the finished sum; +0 stays +0 for K <= 0.
#define XQ_DEFINE_PANEL_ROWS_256(ACT, ActT)                                                                          \
  XQ_KERNEL_FN void gemm_##ACT##_panel(const ActT* A, const float* panel, float* C, int64_t M, int64_t N, int64_t K, \
                                       int64_t lda, int64_t ldc, float global_scale) {                               \
    if (M < 1 || N < 1) return;                                                                                      \
    const bool scaled = global_scale != 1.0f && K > 0;                                                               \
    gemm_row_pairs<Ops>(A, C, M, N, K, lda, ldc, PanelFactory<Ops>{panel, N, scaled, global_scale});                 \
  }
XQ_DEFINE_PANEL_ROWS_256(bf16, BFloat16)
XQ_DEFINE_PANEL_ROWS_256(f16, Float16)
XQ_DEFINE_PANEL_ROWS_256(f32, float)
#undef XQ_DEFINE_PANEL_ROWS_256

namespace {

XQ_DEFINE_PANEL_REST_ONE()

// The block decoded whole, then the rows over it.
template <class Act, class Make>
void one_block(const Act* A, const BlockGroup& B, const Make& make, bool global, float* panel, int64_t M, int64_t N,
               int64_t K, int64_t lda, int64_t ldc) {
  if (M < 1 || N < 1) return;
  decode_panel<Ops>(make(B.w[0], B.s[0]), panel, N, 0, K, N);
  rest_one(A, panel, B.c[0], M, N, K, lda, ldc, global ? B.g[0] : 1.0f);
}

}  // namespace

XQ_DEFINE_DECODING_PANEL(bf16, BFloat16)
XQ_DEFINE_DECODING_PANEL(f16, Float16)
XQ_DEFINE_DECODING_PANEL(f32, float)
#undef XQ_DEFINE_DECODING_PANEL

}  // namespace avx2
}  // namespace xq
