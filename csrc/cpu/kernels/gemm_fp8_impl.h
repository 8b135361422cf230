// Definitions of the FP8 GEMM kernels (block and channel scales) for one
// SIMD-ops struct; included inside xq::avx512 or xq::avx2 after defining
// XQ_OPS and XQ_MAX_ROWS.
//
// Kernel code only.

#define XQ_DEFINE_FP8_TILE(ACT, FORM, Form, ActT, R)                                                       \
  XQ_KERNEL_FN void gemm_##ACT##_fp8_##FORM##_m##R(const ActT* A, const uint8_t* W, float* C, const float* scales,   \
                                      int64_t K, int64_t lda, int64_t ldw, int64_t ldc,                  \
                                      int64_t num_k_groups) {                                            \
    using namespace ::xq::kernels_detail;                                                                 \
    const Fp8##Form##Factory<XQ_OPS> dec{W, scales, ldw, num_k_groups};                                   \
    gemm_tile<XQ_OPS, R>(A, lda, dec(IC<kTileCols / XQ_OPS::kLanes>{}, 0), C, ldc, K);                   \
  }

// Defines gemm_<ACT>_fp8_<FORM>, the whole M x N product. The factory holds W and the scales at
// column 0. Each driver asks it for a decoder per column tile at col0 = 32t, and the channel form
// moves its scale pointer by col0 as well. With XQ_MAX_ROWS 2, a call of one row runs the
// two-chain scheme and more rows go in pairs. Otherwise rows go in blocks of XQ_MAX_ROWS, so M =
// 11 runs an 8-row block, then a 3-row one. M < 1 or N < 1 writes nothing; K <= 0 stores zeros
// without reading W or the scales.
#define XQ_DEFINE_FP8_DRIVER(ACT, FORM, Form, ActT)                                                        \
  XQ_KERNEL_FN void gemm_##ACT##_fp8_##FORM(const ActT* A, const uint8_t* W, float* C, const float* scales, int64_t M, \
                               int64_t N, int64_t K, int64_t lda, int64_t ldw, int64_t ldc,              \
                               int64_t num_k_groups) {                                                   \
    using namespace ::xq::kernels_detail;                                                                 \
    const Fp8##Form##Factory<XQ_OPS> dec{W, scales, ldw, num_k_groups};                                   \
    if constexpr (XQ_MAX_ROWS == 2) {                                                                     \
      gemm_driver_pairs<XQ_OPS>(A, C, M, N, K, lda, ldc, dec);                                            \
    } else {                                                                                              \
      gemm_driver_blocked<XQ_OPS, XQ_MAX_ROWS>(A, C, M, N, K, lda, ldc, dec);                             \
    }                                                                                                     \
  }
