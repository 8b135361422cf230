// 256-bit form of the 16-bit-weight kernels: row tiles of 1 and 2 rows, the
// single-row tile kernels (even and odd inputs in two chains), and the drivers
// that send a call of one row to them and more rows in pairs to the tiles.
#include "cpu_kernels.h"
#include "gemm_16bit.h"

namespace xq {
namespace avx2 {

#define XQ_OPS ::xq::Avx2Ops
#define XQ_MAX_ROWS 2
#include "gemm_16bit_impl.h"

#define XQ_FAMILY(ACT, WT, ActT, WeightT)        \
  XQ_DEFINE_16BIT_TILE(ACT, WT, ActT, WeightT, 1) \
  XQ_DEFINE_16BIT_TILE(ACT, WT, ActT, WeightT, 2) \
  XQ_DEFINE_16BIT_DRIVER(ACT, WT, ActT, WeightT)

XQ_FAMILY(bf16, bf16, BFloat16, BFloat16)
XQ_FAMILY(f32, bf16, float, BFloat16)
XQ_FAMILY(f16, f16, Float16, Float16)
XQ_FAMILY(f32, f16, float, Float16)

#define XQ_DEFINE_GEMV_256(ACT, WT, ActT, WeightT)                                                             \
  XQ_KERNEL_FN void gemv_##ACT##_##WT(const ActT* A, const WeightT* W, float* C, int64_t K, int64_t ldw) {     \
    using namespace ::xq::kernels_detail;                                                                      \
    gemv_tile_two_chains<XQ_OPS>(A, Widen16Decoder<XQ_OPS, kTileCols / XQ_OPS::kLanes, WeightT>{W, ldw}, C, K); \
  }
XQ_DEFINE_GEMV_256(bf16, bf16, BFloat16, BFloat16)
XQ_DEFINE_GEMV_256(f16, f16, Float16, Float16)
XQ_DEFINE_GEMV_256(f32, bf16, float, BFloat16)
XQ_DEFINE_GEMV_256(f32, f16, float, Float16)

void gemm_bf16_bf16(const BFloat16* A, const BFloat16* W, float* C, int64_t M, int64_t N, int64_t K, int64_t lda,
                    int64_t ldw, int64_t ldc) {
  gemm_bf16_bf16(A, W, C, nullptr, M, N, K, lda, ldw, ldc, 1);
}
void gemm_f16_f16(const Float16* A, const Float16* W, float* C, int64_t M, int64_t N, int64_t K, int64_t lda,
                  int64_t ldw, int64_t ldc) {
  gemm_f16_f16(A, W, C, nullptr, M, N, K, lda, ldw, ldc, 1);
}

}  // namespace avx2
}  // namespace xq
