// The grouped GEMM runner's host side: dispatch by SM version, the device
// argument arrays, the threadblock count, the launch and its statuses.
#include "cuda/gemm/grouped_gemm_runner.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <cutlass/util/exceptions.h>

namespace xq {

namespace {

// The runner reports on standard output; flushed per line so that a caller
// reading a pipe sees the line before the process ends.
template <class... Args>
void report(const char* format, Args... args) {
  std::printf(format, args...);
  std::fflush(stdout);
}

// cutlass::cuda_exception's what() is only "std::exception": keep the CUDA
// error text, which is what a caller can act on.
[[noreturn]] void rethrow_with_text(const char* what, const cutlass::cuda_exception& e) {
  (void)cudaGetLastError();  // the error is now the exception's
  throw std::runtime_error(std::string("GroupedGemmRunner: ") + what + ": " + cudaGetErrorString(e.cudaError()));
}

}  // namespace

// Defined by the configurations' translation units that this build compiles
// (XQ_GROUPED_GEMM_SM<min_sm>, set by the build for each).
template <class T, GroupedGemmConfigId Id>
const GroupedGemmKernelOps<T>* grouped_gemm_config_kernels(bool a_row_major, bool c_row_major);

template <class T>
const GroupedGemmKernelOps<T>* grouped_gemm_kernels(GroupedGemmConfigId config, bool a_row_major, bool c_row_major) {
  using Id = GroupedGemmConfigId;
  switch (config) {
#if XQ_GROUPED_GEMM_SM120
    case Id::kSm120:
      return grouped_gemm_config_kernels<T, Id::kSm120>(a_row_major, c_row_major);
#endif
#if XQ_GROUPED_GEMM_SM90
    case Id::kSm90:
      return grouped_gemm_config_kernels<T, Id::kSm90>(a_row_major, c_row_major);
#endif
#if XQ_GROUPED_GEMM_SM86
    case Id::kSm86:
      return grouped_gemm_config_kernels<T, Id::kSm86>(a_row_major, c_row_major);
#endif
#if XQ_GROUPED_GEMM_SM80
    case Id::kSm80:
      return grouped_gemm_config_kernels<T, Id::kSm80>(a_row_major, c_row_major);
#endif
#if XQ_GROUPED_GEMM_SM75
    case Id::kSm75:
      if constexpr (grouped_gemm_config(Id::kSm75).bf16 || !std::is_same_v<T, cutlass::bfloat16_t>) {
        return grouped_gemm_config_kernels<T, Id::kSm75>(a_row_major, c_row_major);
      }
      return nullptr;
#endif
    default:
      return nullptr;
  }
}

template <class T>
GroupedGemmLaunchFn<T>& grouped_gemm_launch_override() {
  static GroupedGemmLaunchFn<T> fn = nullptr;
  return fn;
}

template <class T>
GroupedGemmRunner<T>::GroupedGemmRunner() {
  // Value-initialised: a failed query leaves major and minor 0, never garbage.
  cudaDeviceProp prop{};
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess || cudaGetDeviceProperties(&prop, device) != cudaSuccess) {
    // Not the next launch's error to report.
    (void)cudaGetLastError();
  }
  sm_version_ = prop.major * 10 + prop.minor;
}

template <class T>
int GroupedGemmRunner<T>::run(const std::vector<GroupedGemmProblem<T>>& problems, cudaStream_t stream,
                              bool a_row_major, bool c_row_major, float alpha, float beta) {
  const GroupedGemmDispatch d = grouped_gemm_dispatch(sm_version_, std::is_same_v<T, cutlass::bfloat16_t>);
  switch (d.kind) {
    case GroupedGemmDispatch::kUnsupportedSm:
      report("GroupedGemmRunner: unsupported SM version %d\n", sm_version_);
      return static_cast<int>(cutlass::Status::kErrorNotSupported);
    case GroupedGemmDispatch::kNoBf16:
      // Turing's bf16 kernels would be trap instructions that kill the context.
      report("GroupedGemmRunner: no bfloat16 tensor-core instructions on SM version %d\n", sm_version_);
      return static_cast<int>(cutlass::Status::kErrorNotSupported);
    case GroupedGemmDispatch::kRun:
      break;
  }
  const GroupedGemmKernelOps<T>* ops = grouped_gemm_kernels<T>(d.config, a_row_major, c_row_major);
  if (ops == nullptr) {
    report("GroupedGemmRunner: no kernels for SM version %d in this build\n", sm_version_);
    return static_cast<int>(cutlass::Status::kErrorNotSupported);
  }
  return run_kernel(*ops, grouped_gemm_config(d.config), problems, stream, a_row_major, c_row_major, alpha, beta);
}

template <class T>
void GroupedGemmRunner<T>::grow(int count) {
  try {
    // Each reset allocates the new block before freeing the old one; a failure
    // leaves capacity_ as it was, so the next run regrows every array.
    problem_sizes_.reset(count);
    ptr_A_.reset(count);
    ptr_B_.reset(count);
    ptr_C_.reset(count);
    ptr_D_.reset(count);
    lda_.reset(count);
    ldb_.reset(count);
    ldc_.reset(count);
    ldd_.reset(count);
  } catch (const cutlass::cuda_exception& e) {
    rethrow_with_text("Failed to allocate memory", e);
  }
  capacity_ = count;
}

template <class T>
int GroupedGemmRunner<T>::run_kernel(const GroupedGemmKernelOps<T>& ops, const GroupedGemmConfig& config,
                                     const std::vector<GroupedGemmProblem<T>>& problems, cudaStream_t stream,
                                     bool a_row_major, bool c_row_major, float alpha, float beta) {
  const int count = static_cast<int>(problems.size());
  if (count == 0) return static_cast<int>(cutlass::Status::kSuccess);
  if (capacity_ < count) grow(count);

  std::vector<cutlass::gemm::GemmCoord> sizes(count);
  std::vector<T*> a(count), b(count), c(count, nullptr), dst(count);
  std::vector<int64_t> lda(count), ldb(count), ldc(count), ldd(count);
  const bool transposed = !c_row_major;
  int32_t tiles = 0;
  for (int i = 0; i < count; ++i) {
    const GroupedGemmProblem<T>& p = problems[i];
    sizes[i] = cutlass::gemm::GemmCoord(p.m, p.n, p.k);
    // The kernel's argument arrays are non-const; it only reads A and B.
    a[i] = const_cast<T*>(p.A);
    b[i] = const_cast<T*>(p.B);
    dst[i] = p.D;
    const GroupedGemmLeadingDims ld = grouped_gemm_leading_dims(p.m, p.n, p.k, a_row_major, c_row_major);
    lda[i] = ld.lda, ldb[i] = ld.ldb, ldc[i] = ld.ldc, ldd[i] = ld.ldd;
    tiles += grouped_gemm_problem_tiles(config, p.m, p.n, transposed);
  }

  // Threadblocks: at most one full wave of resident blocks on the device
  // current now.
  int device = 0, sms = 0, blocks_per_sm = 0;
  if (cudaGetDevice(&device) != cudaSuccess ||
      cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
    (void)cudaGetLastError();
  } else {
    blocks_per_sm = ops.max_active_blocks();
  }
  const int grid = grouped_gemm_grid(tiles, count, sms, blocks_per_sm);
  if (grid == 0) {
    report("GroupedGemmRunner: sufficient returned 0, G=%d\n", count);
    return static_cast<int>(cutlass::Status::kErrorInvalidProblem);
  }

  try {
    // Blocking copies: the host arrays may go as soon as they return.
    cutlass::device_memory::copy_to_device(problem_sizes_.get(), sizes.data(), count);
    cutlass::device_memory::copy_to_device(ptr_A_.get(), a.data(), count);
    cutlass::device_memory::copy_to_device(ptr_B_.get(), b.data(), count);
    cutlass::device_memory::copy_to_device(ptr_C_.get(), c.data(), count);
    cutlass::device_memory::copy_to_device(ptr_D_.get(), dst.data(), count);
    cutlass::device_memory::copy_to_device(lda_.get(), lda.data(), count);
    cutlass::device_memory::copy_to_device(ldb_.get(), ldb.data(), count);
    cutlass::device_memory::copy_to_device(ldc_.get(), ldc.data(), count);
    cutlass::device_memory::copy_to_device(ldd_.get(), ldd.data(), count);
  } catch (const cutlass::cuda_exception& e) {
    rethrow_with_text("argument copy failed", e);
  }

  const GroupedGemmLaunch<T> launch{problem_sizes_.get(), count, grid, ptr_A_.get(), ptr_B_.get(), ptr_C_.get(),
                                    ptr_D_.get(), lda_.get(), ldb_.get(), ldc_.get(), ldd_.get(), alpha, beta,
                                    a_row_major, c_row_major};
  const GroupedGemmLaunchFn<T> override_fn = grouped_gemm_launch_override<T>();
  return override_fn != nullptr ? override_fn(launch, stream) : ops.launch(launch, stream);
}

template const GroupedGemmKernelOps<cutlass::bfloat16_t>* grouped_gemm_kernels<cutlass::bfloat16_t>(
    GroupedGemmConfigId, bool, bool);
template const GroupedGemmKernelOps<cutlass::half_t>* grouped_gemm_kernels<cutlass::half_t>(GroupedGemmConfigId,
                                                                                          bool, bool);
template GroupedGemmLaunchFn<cutlass::bfloat16_t>& grouped_gemm_launch_override<cutlass::bfloat16_t>();
template GroupedGemmLaunchFn<cutlass::half_t>& grouped_gemm_launch_override<cutlass::half_t>();
template class GroupedGemmRunner<cutlass::bfloat16_t>;
template class GroupedGemmRunner<cutlass::half_t>;

}  // namespace xq
