// The CPU matrix kernels: one header for every caller (engine task bodies,
// tests, benchmarks). Plain declarations, no intrinsics: nvcc-compiled host
// code includes it too.
//
// Each kernel exists in namespace xq::avx512 (512-bit form, built into
// xq_kernels_avx512 only in the AVX-512 build) and, where the format has a
// 256-bit form, in xq::avx2 (xq_kernels_avx2, both builds). The instruction set
// is fixed by the build, never chosen at run time: a target compiled with
// xq_target_isa(... avx512|avx2) gets XQ_ISA_AVX512 or XQ_ISA_AVX2 defined, and
// xq::cpu_kernels names the namespace of that build:
//
//   xq::cpu_kernels::gemm_bf16_fp8_block(A, W, C, scales, M, N, K, lda, ldw, ldc, groups);
//
// Code without either macro (tests, which link both forms) names the
// namespaces explicitly. Per family, the contract sits with its declarations:
// kernels_16bit.h, kernels_fp8.h, and the 4-bit formats' kernels_wna16.h,
// kernels_nvfp4.h, kernels_mxfp4.h, included here when present, and the
// 512-bit panel kernels of the quantised formats' many-row products,
// kernels_panel.h, and their gate-and-up pair kernels, kernels_pair.h.
#pragma once

#include "kernels_16bit.h"
#include "kernels_fp8.h"
#include "formats/numeric_types.h"
#include "formats/weight_traits.h"

#if __has_include("kernels_wna16.h")
#include "kernels_wna16.h"
#endif
#if __has_include("kernels_nvfp4.h")
#include "kernels_nvfp4.h"
#endif
#if __has_include("kernels_mxfp4.h")
#include "kernels_mxfp4.h"
#endif
#include "kernels_pair.h"
#include "kernels_panel.h"

namespace xq {
#if defined(XQ_ISA_AVX512)
namespace cpu_kernels = avx512;
#elif defined(XQ_ISA_AVX2)
namespace cpu_kernels = avx2;
#endif
}  // namespace xq
