// The grouped GEMM step of a GPU prefill projection: from the call's routing
// metadata, one problem per used expert with rows (its padded row group of A
// times its slot's [N][K] weights, into the same rows of D), all run as one
// grouped launch on the stream by a fresh GroupedGemmRunner.
//
// T is the 16-bit element type of the GPU path (__nv_bfloat16 or __half).
// Each builder first reads the counts, offsets and active list back to the
// host and synchronises the stream: that wait is also what guarantees the
// previous dequantisation has finished reading the staging buffers before the
// driver queues the next projection's uploads into them.
//
// A runner status other than 0 prints "<Gate|Up|Down> GEMM failed: <status>"
// on standard output and raises std::runtime_error with the same text (minus
// the newline): D is then not a result. Device allocation or copy failures of
// the runner raise std::runtime_error as well. num_active 0 does nothing.
#pragma once

#include <cuda_runtime_api.h>

#include "cuda/gpu_routing_metadata.h"

namespace xq {

template <class T>
void grouped_gate_gemm(const T* A, const T* B, T* D, const GpuRoutingMetadata* meta, int K, int N,
                       const int* expert_slot, cudaStream_t stream);
template <class T>
void grouped_up_gemm(const T* A, const T* B, T* D, const GpuRoutingMetadata* meta, int K, int N,
                     const int* expert_slot, cudaStream_t stream);
template <class T>
void grouped_down_gemm(const T* A, const T* B, T* D, const GpuRoutingMetadata* meta, int K, int N,
                       const int* expert_slot, cudaStream_t stream);

}  // namespace xq
