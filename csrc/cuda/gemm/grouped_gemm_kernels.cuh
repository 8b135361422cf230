// The CUTLASS composition of the grouped GEMM kernels: one kernel per
// (configuration, layout variant, element type).
//
// Included only by the per-configuration translation units
// (grouped_gemm_sm*.cu), each built just for the GPU targets that can run its
// configuration, so that a target carries only the kernels its dispatch can
// reach.
#pragma once

#include <cstdio>
#include <type_traits>

#include <cutlass/cutlass.h>
#include <cutlass/epilogue/thread/linear_combination.h>
#include <cutlass/gemm/device/gemm_grouped.h>
#include <cutlass/gemm/kernel/default_gemm_grouped.h>

#include "cuda/gemm/grouped_gemm_runner.h"

namespace xq {

template <class T, GroupedGemmConfigId Id, bool ARowMajor, bool CRowMajor>
struct GroupedGemmKernel {
  static constexpr GroupedGemmConfig kConfig = grouped_gemm_config(Id);

  using LayoutA = std::conditional_t<ARowMajor, cutlass::layout::RowMajor, cutlass::layout::ColumnMajor>;
  using LayoutC = std::conditional_t<CRowMajor, cutlass::layout::RowMajor, cutlass::layout::ColumnMajor>;
  // D = alpha x accumulator + beta x C in fp32, rounded to nearest into T,
  // 8 elements (128 bits) per access.
  using Epilogue = cutlass::epilogue::thread::LinearCombination<T, 8, float, float>;
  // The logical layouts go in as they are: with a column-major C the
  // composition itself builds the transposed kernel (D^T = B^T x A^T).
  // The Sm80 tag serves every range from 7.5 up: it is the one whose
  // multistage main loop composes with this kernel for all five tiles (the
  // Turing tag takes two stages only; the newer tags do not compose); below
  // 8.0 its asynchronous copies fall back to plain loads.
  using Kernel = typename cutlass::gemm::kernel::DefaultGemmGrouped<
      T, LayoutA, cutlass::ComplexTransform::kNone, 8,                            //
      T, cutlass::layout::ColumnMajor, cutlass::ComplexTransform::kNone, 8,       //
      T, LayoutC, float,                                                          //
      cutlass::arch::OpClassTensorOp, cutlass::arch::Sm80,                        //
      cutlass::gemm::GemmShape<kConfig.tile_m, kConfig.tile_n, kConfig.tile_k>,  //
      cutlass::gemm::GemmShape<64, 64, 32>,                                       //
      cutlass::gemm::GemmShape<16, 8, kConfig.inst_k>,                            //
      Epilogue, cutlass::gemm::threadblock::GemmBatchedIdentityThreadblockSwizzle, kConfig.stages,
      cutlass::gemm::kernel::GroupScheduleMode::kDeviceOnly, cutlass::arch::OpMultiplyAdd>::GemmKernel;
  using Gemm = cutlass::gemm::device::GemmGrouped<Kernel>;

  // The table's launch figures are the composed kernel's.
  static_assert(sizeof(typename Kernel::SharedStorage) == kConfig.smem_bytes,
                "dynamic shared memory of the configuration");
  static_assert(Kernel::kThreadCount == kConfig.threads, "threads per block of the configuration");
  static_assert(Gemm::kStages == kConfig.stages, "main-loop stages of the configuration");
  static_assert(Gemm::ThreadblockShape::kM == kConfig.tile_m && Gemm::ThreadblockShape::kN == kConfig.tile_n &&
                    Gemm::ThreadblockShape::kK == kConfig.tile_k,
                "threadblock tile of the configuration");
  static_assert(Gemm::InstructionShape::kK == kConfig.inst_k, "tensor-core instruction of the configuration");
  static_assert(Kernel::kTransposed == !CRowMajor, "a column-major D is the transposed kernel");

  static int max_active_blocks() { return Gemm::maximum_active_blocks(); }

  static int launch(const GroupedGemmLaunch<T>& a, cudaStream_t stream) {
    const typename Gemm::Arguments args(a.problem_sizes, a.problem_count, a.threadblock_count,
                                        typename Epilogue::Params(a.alpha, a.beta), a.ptr_A, a.ptr_B, a.ptr_C,
                                        a.ptr_D, a.lda, a.ldb, a.ldc, a.ldd);
    Gemm op;
    const cutlass::Status init = op.initialize(args, nullptr, stream);
    if (init != cutlass::Status::kSuccess) {
      (void)cudaGetLastError();  // not the next launch's error
      std::printf("GroupedGemmRunner: initialize failed, status=%d\n", static_cast<int>(init));
      std::fflush(stdout);
      return static_cast<int>(init);
    }
    return static_cast<int>(op.run(stream));
  }
};

template <class T, GroupedGemmConfigId Id>
const GroupedGemmKernelOps<T>* grouped_gemm_config_kernels(bool a_row_major, bool c_row_major) {
  // Indexed by (a_row_major, c_row_major).
  static const GroupedGemmKernelOps<T> ops[2][2] = {
      {{&GroupedGemmKernel<T, Id, false, false>::max_active_blocks, &GroupedGemmKernel<T, Id, false, false>::launch},
       {&GroupedGemmKernel<T, Id, false, true>::max_active_blocks, &GroupedGemmKernel<T, Id, false, true>::launch}},
      {{&GroupedGemmKernel<T, Id, true, false>::max_active_blocks, &GroupedGemmKernel<T, Id, true, false>::launch},
       {&GroupedGemmKernel<T, Id, true, true>::max_active_blocks, &GroupedGemmKernel<T, Id, true, true>::launch}},
  };
  return &ops[a_row_major][c_row_major];
}

}  // namespace xq
