// GroupedGemmRunner<T>: a list of independent 16-bit matrix products run as
// one CUTLASS grouped GEMM launch on a stream, with the kernel configuration
// of the current GPU's SM version (gemm/grouped_gemm_config.h).
//
// T is cutlass::bfloat16_t (engines with BFloat16 activations) or
// cutlass::half_t (Float16 activations). The kernels live in one translation
// unit per configuration, each compiled only for the GPU targets that can run
// it (grouped_gemm_kernels.cuh); the runner itself is host code.
#pragma once

#include <cstdint>
#include <vector>

#include <cuda_runtime_api.h>

#include <cutlass/gemm_coord.h>
#include <cutlass/numeric_types.h>
#include <cutlass/util/device_memory.h>

#include "cuda/gemm/grouped_gemm_config.h"
#include "cuda/gemm/grouped_gemm_problems.h"

namespace xq {

// The device arguments of one launch as the runner copied them: count
// entries in each array, leading dimensions in elements.
template <class T>
struct GroupedGemmLaunch {
  cutlass::gemm::GemmCoord* problem_sizes;
  int problem_count;
  int threadblock_count;
  T** ptr_A;
  T** ptr_B;
  T** ptr_C;  // null entries: beta is 0 and no source matrix is read
  T** ptr_D;
  int64_t* lda;
  int64_t* ldb;
  int64_t* ldc;
  int64_t* ldd;
  float alpha;
  float beta;
  bool a_row_major;
  bool c_row_major;
};

// One compiled kernel: a (configuration, layout variant, element type).
template <class T>
struct GroupedGemmKernelOps {
  // Sets the kernel's opt-in dynamic shared memory, then returns its resident
  // blocks per SM; -1 when either call fails (the runtime's error cleared).
  int (*max_active_blocks)();
  // Initialises the kernel's parameters (setting the shared-memory attribute
  // again) and launches it on the stream: 0, or 7 for a failed initialisation
  // (with its line) or launch.
  int (*launch)(const GroupedGemmLaunch<T>& args, cudaStream_t stream);
};

// The kernels of a configuration and variant in this build; null when none of
// the build's GPU targets can run the configuration (or for bfloat16 below
// SM 8.0, which has no such kernels).
template <class T>
const GroupedGemmKernelOps<T>* grouped_gemm_kernels(GroupedGemmConfigId config, bool a_row_major, bool c_row_major);

// The launch seam. Null in production; a test sets it to run every launch on
// the host (queued on the stream) instead of the compiled kernel, after the
// runner has done everything else.
template <class T>
using GroupedGemmLaunchFn = int (*)(const GroupedGemmLaunch<T>& args, cudaStream_t stream);
template <class T>
GroupedGemmLaunchFn<T>& grouped_gemm_launch_override();

template <class T>
class GroupedGemmRunner {
 public:
  // Records the SM version of the current device; a failed query leaves 0,
  // which run() refuses with status 5.
  GroupedGemmRunner();

  // Queues D_i = alpha x A_i x B_i for every problem (beta must be 0) and
  // returns a cutlass::Status as int without waiting for the kernel:
  //   0 success or an empty list (no CUDA call);
  //   4 no threadblock can be launched ("sufficient returned 0");
  //   5 SM version below 7.5, bfloat16 below 8.0, or no kernels for the
  //     version in this build (nothing touched);
  //   7 kernel initialisation or launch failed.
  // Leading dimensions must be multiples of 8 and addresses 16-byte aligned
  // (128-bit accesses); nothing checks that. A device allocation or argument
  // copy that fails raises std::runtime_error with the CUDA error text.
  int run(const std::vector<GroupedGemmProblem<T>>& problems, cudaStream_t stream, bool a_row_major,
          bool c_row_major, float alpha, float beta);

  int sm_version() const { return sm_version_; }
  // Problems each device argument array holds: 0 until the first run, then
  // the largest count run so far (the arrays never shrink).
  int capacity() const { return capacity_; }

 private:
  int run_kernel(const GroupedGemmKernelOps<T>& ops, const GroupedGemmConfig& config,
                 const std::vector<GroupedGemmProblem<T>>& problems, cudaStream_t stream, bool a_row_major,
                 bool c_row_major, float alpha, float beta);
  void grow(int count);

  int sm_version_;
  // Workspaces of the row-major-A and column-major-A variants: the
  // device-scheduled kernels need none, so both stay empty and every launch
  // gets a null workspace.
  cutlass::DeviceAllocation<uint8_t> workspace_row_;
  cutlass::DeviceAllocation<uint8_t> workspace_col_;
  cutlass::DeviceAllocation<cutlass::gemm::GemmCoord> problem_sizes_;
  cutlass::DeviceAllocation<T*> ptr_A_;
  cutlass::DeviceAllocation<T*> ptr_B_;
  cutlass::DeviceAllocation<T*> ptr_C_;
  cutlass::DeviceAllocation<T*> ptr_D_;
  cutlass::DeviceAllocation<int64_t> lda_;
  cutlass::DeviceAllocation<int64_t> ldb_;
  cutlass::DeviceAllocation<int64_t> ldc_;
  cutlass::DeviceAllocation<int64_t> ldd_;
  int capacity_ = 0;
};

extern template class GroupedGemmRunner<cutlass::bfloat16_t>;
extern template class GroupedGemmRunner<cutlass::half_t>;

}  // namespace xq
