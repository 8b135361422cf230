// The three grouped GEMM builders: download, row groups, problems, one
// runner launch, and the failure turned into an exception.
#define XQ_CUDA_SOURCE "csrc/cuda/moe_v2_gpu_prefill"

#include "cuda/gemm/grouped_projection_gemm.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include "cuda/gemm/grouped_gemm_problems.h"
#include "cuda/gemm/grouped_gemm_runner.h"
#include "cuda/gpu_prefill_helpers.h"

namespace xq {

namespace {

// The CUTLASS element type of a CUDA 16-bit type: the same bits.
template <class T>
struct CutlassElement;
template <>
struct CutlassElement<__nv_bfloat16> {
  using type = cutlass::bfloat16_t;
};
template <>
struct CutlassElement<__half> {
  using type = cutlass::half_t;
};

// Gets the rows of each active expert from the routing metadata, builds one GEMM problem per
// active expert over A, B and D, and runs them all as one grouped launch on the stream. D is
// written only when every step succeeds.
template <class T>
void grouped_projection_gemm(const char* projection, const T* A, const T* B, T* D, const GpuRoutingMetadata* meta,
                             int K, int N, const int* expert_slot, cudaStream_t stream) {
  using C = typename CutlassElement<T>::type;
  // The casts of A, B and D to CUTLASS pointers below rely on this: both types must lay out each
  // element in the same bytes.
  static_assert(sizeof(C) == sizeof(T), "the CUTLASS type has the CUDA type's bits");
  // With no active expert there is nothing to download or launch, so D is left untouched.
  if (meta->num_active == 0) return;
  std::vector<int> counts, offsets, active;
  // Copies the counts, offsets and active list to the host and synchronises the stream, so every
  // later step reads settled values.
  download_routing_metadata(*meta, stream, counts, offsets, active);
  const ExpertRowGroups rows = expert_row_groups(counts, offsets, active, meta->num_experts);
  // One problem per active expert, with expert_slot choosing which weights in B it multiplies.
  const std::vector<GroupedGemmProblem<C>> problems =
      grouped_gemm_problems(rows, counts, active, expert_slot, reinterpret_cast<const C*>(A),
                            reinterpret_cast<const C*>(B), reinterpret_cast<C*>(D), K, N);
  // A new runner for each call, so no state carries over from one projection to the next.
  GroupedGemmRunner<C> runner;
  const int status = runner.run(problems, stream, true, true, 1.0f, 0.0f);
  if (status != 0) {
    // Flushed first so the message reaches standard output before the exception unwinds the stack.
    std::printf("%s GEMM failed: %d\n", projection, status);
    std::fflush(stdout);
    // Raised, not only printed: D holds no result the caller could use.
    throw std::runtime_error(std::string(projection) + " GEMM failed: " + std::to_string(status));
  }
}

}  // namespace

// The gate, up and down builders differ only in the name they put in the failure message.
template <class T>
void grouped_gate_gemm(const T* A, const T* B, T* D, const GpuRoutingMetadata* meta, int K, int N,
                       const int* expert_slot, cudaStream_t stream) {
  grouped_projection_gemm("Gate", A, B, D, meta, K, N, expert_slot, stream);
}
template <class T>
void grouped_up_gemm(const T* A, const T* B, T* D, const GpuRoutingMetadata* meta, int K, int N,
                     const int* expert_slot, cudaStream_t stream) {
  grouped_projection_gemm("Up", A, B, D, meta, K, N, expert_slot, stream);
}
template <class T>
void grouped_down_gemm(const T* A, const T* B, T* D, const GpuRoutingMetadata* meta, int K, int N,
                       const int* expert_slot, cudaStream_t stream) {
  grouped_projection_gemm("Down", A, B, D, meta, K, N, expert_slot, stream);
}

// The templates are defined here and only declared in the header, so callers can link only against
// the element types instantiated below.
#define XQ_INSTANTIATE_BUILDERS(T)                                                                              \
  template void grouped_gate_gemm<T>(const T*, const T*, T*, const GpuRoutingMetadata*, int, int, const int*, \
                                     cudaStream_t);                                                           \
  template void grouped_up_gemm<T>(const T*, const T*, T*, const GpuRoutingMetadata*, int, int, const int*,   \
                                   cudaStream_t);                                                             \
  template void grouped_down_gemm<T>(const T*, const T*, T*, const GpuRoutingMetadata*, int, int, const int*, \
                                     cudaStream_t);
// Only these two types have a CutlassElement mapping.
XQ_INSTANTIATE_BUILDERS(__nv_bfloat16)
XQ_INSTANTIATE_BUILDERS(__half)
#undef XQ_INSTANTIATE_BUILDERS

}  // namespace xq
