/*
 * A host replacement for the grouped GEMM launch. While a HostGroupedGemm exists, both element
 * types' launch overrides point at host_launch. It records each launch under a mutex, then queues
 * a heap copy of the arguments on the stream. When the stream reaches it, run_queued computes
 * every problem in fp32, scales by alpha, writes T and frees the copy. The destructor removes the
 * overrides.
 */
#include "host_grouped_gemm.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace xq_test {
namespace {

// Guards g_launches, which keeps every launch until the next HostGroupedGemm constructor clears
// it.
std::mutex g_mutex;
std::vector<HostGemmLaunchRecord> g_launches;

[[noreturn]] void refuse(int problem, const char* what) {
  std::fprintf(stderr, "host grouped GEMM: problem %d: %s\n", problem, what);
  std::abort();
}

bool aligned16(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

template <class T>
void compute(const xq::GroupedGemmLaunch<T>& a) {
  for (int i = 0; i < a.problem_count; ++i) {
    const cutlass::gemm::GemmCoord& size = a.problem_sizes[i];
    const int m = size.m(), n = size.n(), k = size.k();
    const T* A = a.ptr_A[i];
    const T* B = a.ptr_B[i];
    T* D = a.ptr_D[i];
    const int64_t lda = a.lda[i], ldb = a.ldb[i], ldd = a.ldd[i];
    // Any refused problem aborts the whole process instead of returning a status.
    if (lda % 8 != 0 || ldb % 8 != 0 || ldd % 8 != 0) refuse(i, "leading dimension not a multiple of 8");
    if (!aligned16(A) || !aligned16(B) || !aligned16(D)) refuse(i, "operand not 16-byte aligned");
    if (a.beta != 0.0f) refuse(i, "beta must be 0: there is no C operand");
    for (int r = 0; r < m; ++r) {
      for (int j = 0; j < n; ++j) {
        float acc = 0.0f;
        for (int kk = 0; kk < k; ++kk) {
          // For column-major A the row and k indices swap roles, e.g. lda = 24, r = 1, kk = 2
          // reads element 2 * 24 + 1 = 49.
          const float x = float(a.a_row_major ? A[r * lda + kk] : A[kk * lda + r]);
          const float w = float(B[j * ldb + kk]);  // k x n column-major
          acc = std::fmaf(x, w, acc);
        }
        T& out = a.c_row_major ? D[r * ldd + j] : D[j * ldd + r];
        out = T(a.alpha * acc);
      }
    }
  }
}

template <class T>
void run_queued(void* data) {
  auto* launch = static_cast<xq::GroupedGemmLaunch<T>*>(data);
  compute(*launch);
  delete launch;
}

template <class T>
int host_launch(const xq::GroupedGemmLaunch<T>& args, cudaStream_t stream) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_launches.push_back({args.problem_count, args.threadblock_count, args.a_row_major, args.c_row_major,
                          std::is_same_v<T, cutlass::bfloat16_t>});
  }
  // The copy is computed later on the stream. If queueing fails it is freed here, and the sticky
  // error is cleared so a later call does not see it.
  auto* queued = new xq::GroupedGemmLaunch<T>(args);
  if (cudaLaunchHostFunc(stream, &run_queued<T>, queued) != cudaSuccess) {
    delete queued;
    (void)cudaGetLastError();
    return static_cast<int>(cutlass::Status::kErrorInternal);
  }
  return static_cast<int>(cutlass::Status::kSuccess);
}

void set_overrides(bool on) {
  xq::grouped_gemm_launch_override<cutlass::bfloat16_t>() = on ? &host_launch<cutlass::bfloat16_t> : nullptr;
  xq::grouped_gemm_launch_override<cutlass::half_t>() = on ? &host_launch<cutlass::half_t> : nullptr;
}

}  // namespace

HostGroupedGemm::HostGroupedGemm() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_launches.clear();
  }
  set_overrides(true);
}

HostGroupedGemm::~HostGroupedGemm() { set_overrides(false); }

std::vector<HostGemmLaunchRecord> HostGroupedGemm::launches() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_launches;
}

// Installs both overrides without clearing the record, and no destructor removes them.
void install_host_grouped_gemm() { set_overrides(true); }

}  // namespace xq_test
