// The CUDA error check: a failed runtime call becomes a std::runtime_error
// "CUDA error at <source>:<line> - <runtime's error text>".
//
// <source> is the translation unit's path in the repository without its
// extension, spelled out by the unit itself so that the message is the same
// wherever the tree is built:
//
//   #define XQ_CUDA_SOURCE "csrc/cuda/moe_v2_gpu_memory"
//   #include "cuda/cuda_check.h"
//   ...
//   XQ_CUDA_CHECK(cudaMalloc(&p, bytes));
//
// Usable from .cu and .cpp files alike.
#pragma once

#include <stdexcept>
#include <string>

#include <cuda_runtime_api.h>

namespace xq {

// Out of line and cold: the checked calls sit on paths that must not carry
// the string building.
[[noreturn]] __attribute__((noinline, cold)) inline void throw_cuda_error(cudaError_t err, const char* source,
                                                                          int line) {
  // The error is now the exception's; left as the thread's last error it would
  // surface again at the next unrelated cudaGetLastError (a kernel launch check).
  (void)cudaGetLastError();
  throw std::runtime_error(std::string("CUDA error at ") + source + ":" + std::to_string(line) + " - " +
                           cudaGetErrorString(err));
}

inline void cuda_check(cudaError_t err, const char* source, int line) {
  if (__builtin_expect(err != cudaSuccess, 0)) throw_cuda_error(err, source, line);
}

}  // namespace xq

#define XQ_CUDA_CHECK(call) ::xq::cuda_check((call), XQ_CUDA_SOURCE, __LINE__)
