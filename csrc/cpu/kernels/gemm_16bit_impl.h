// Definitions of the 16-bit-weight GEMM kernels for one SIMD-ops struct; a
// translation unit per instruction set includes it inside its namespace
// (xq::avx512 or xq::avx2) after defining XQ_OPS and XQ_MAX_ROWS.
//
// Kernel code only.

#define XQ_DEFINE_16BIT_TILE(ACT, WT, ActT, WeightT, R)                                                      \
  XQ_KERNEL_FN void gemm_##ACT##_##WT##_m##R(const ActT* A, const WeightT* W, float* C, const void*, int64_t K,        \
                                int64_t lda, int64_t ldw, int64_t ldc) {                                   \
    using namespace ::xq::kernels_detail;                                                                   \
    gemm_tile<XQ_OPS, R>(A, lda, Widen16Decoder<XQ_OPS, kTileCols / XQ_OPS::kLanes, WeightT>{W, ldw}, C, ldc, \
                         K);                                                                                \
  }

// The 512-bit driver takes rows in blocks of 8, the 256-bit one in pairs with
// the even/odd scheme for a single row.
#define XQ_DEFINE_16BIT_DRIVER(ACT, WT, ActT, WeightT)                                                        \
  XQ_KERNEL_FN void gemm_##ACT##_##WT(const ActT* A, const WeightT* W, float* C, const void*, int64_t M, int64_t N,       \
                         int64_t K, int64_t lda, int64_t ldw, int64_t ldc, int64_t) {                        \
    using namespace ::xq::kernels_detail;                                                                     \
    const Widen16Factory<XQ_OPS, WeightT> dec{W, ldw};                                                        \
    if constexpr (XQ_MAX_ROWS == 2) {                                                                         \
      gemm_driver_pairs<XQ_OPS>(A, C, M, N, K, lda, ldc, dec);                                                \
    } else {                                                                                                  \
      gemm_driver_blocked<XQ_OPS, XQ_MAX_ROWS>(A, C, M, N, K, lda, ldc, dec);                                 \
    }                                                                                                         \
  }
