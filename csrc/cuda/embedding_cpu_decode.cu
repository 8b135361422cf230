// The embedding table's stream bridge: the gather of a decode step queued on
// the caller's CUDA stream. The ids come from the GPU into the process-wide
// pinned staging, a host function gathers the rows on the CPU workers when
// the stream reaches it, and the rows go back to the GPU in stream order.
//
// The staging has no lock: stream order keeps the gathers of one stream
// apart, and decodes must not be in flight on two streams at once.
#define XQ_CUDA_SOURCE "csrc/cuda/embedding_cpu_decode"

#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "cpu/backend/numa_alloc.h"
#include "cuda/cuda_check.h"
#include "moe/xq_embedding.h"

namespace xq {

void XQEmbedding::alloc_decode_staging() {
  EmbeddingStaging s{};
  s.max_batch_size = config_.max_batch_size;
  s.embedding_dim = config_.embedding_dim;
  const size_t ids_bytes = static_cast<size_t>(static_cast<int64_t>(s.max_batch_size) * 4);
  const size_t out_bytes =
      static_cast<size_t>(static_cast<int64_t>(s.max_batch_size) * static_cast<int64_t>(s.embedding_dim) * 2);
  const int node = gpu_numa_node();
  s.ids = static_cast<int*>(numa_alloc_aligned(ids_bytes, node));
  if (s.ids == nullptr)
    throw std::runtime_error("Failed to allocate " + std::to_string(ids_bytes) + " bytes on NUMA node " +
                             std::to_string(node));
  s.output = static_cast<BFloat16*>(numa_alloc_aligned(out_bytes, node));
  if (s.output == nullptr) {
    numa_free_aligned(s.ids);
    throw std::runtime_error("Failed to allocate " + std::to_string(out_bytes) + " bytes on NUMA node " +
                             std::to_string(node));
  }
  (void)cudaHostRegister(s.ids, ids_bytes, 0);
  (void)cudaHostRegister(s.output, out_bytes, 0);
  // Rows of invalid ids are copied back as the staging holds them: zeros
  // until a gather wrote that slot.
  std::memset(s.ids, 0, ids_bytes);
  std::memset(static_cast<void*>(s.output), 0, out_bytes);
  decode_staging_ = s;
}

void XQEmbedding::free_decode_staging() {
  EmbeddingStaging& s = decode_staging_;
  if (s.ids == nullptr) return;
  (void)cudaHostUnregister(s.ids);
  numa_free_aligned(s.ids);
  if (s.output != nullptr) {
    (void)cudaHostUnregister(s.output);
    numa_free_aligned(s.output);
  }
  s = EmbeddingStaging{};
}

void XQEmbedding::decode(cudaStream_t stream, int qlen, const int* ids_gpu, BFloat16* output_gpu) {
  require_backend("decode");
  // Capacities of the staging, or of the one this call is about to make.
  const bool have = decode_staging_.ids != nullptr;
  const int cap_rows = have ? decode_staging_.max_batch_size : config_.max_batch_size;
  const int cap_dim = have ? decode_staging_.embedding_dim : config_.embedding_dim;
  if (qlen < 0) throw std::invalid_argument("XQEmbedding::decode: qlen " + std::to_string(qlen) + " is negative");
  if (qlen > cap_rows)
    throw std::invalid_argument("XQEmbedding::decode: qlen " + std::to_string(qlen) +
                                " exceeds the decode staging's max_batch_size " + std::to_string(cap_rows));
  if (config_.embedding_dim > cap_dim)
    throw std::invalid_argument("XQEmbedding::decode: embedding_dim " + std::to_string(config_.embedding_dim) +
                                " exceeds the decode staging's embedding_dim " + std::to_string(cap_dim));
  ensure_decode_staging();

  const EmbeddingStaging s = decode_staging_;
  const size_t ids_bytes = static_cast<size_t>(qlen) * 4;
  const size_t out_bytes = static_cast<size_t>(qlen) * static_cast<size_t>(config_.embedding_dim) * 2;
  XQ_CUDA_CHECK(cudaMemcpyAsync(s.ids, ids_gpu, ids_bytes, cudaMemcpyDeviceToHost, stream));
  std::unique_ptr<HostGatherArgs> args(new HostGatherArgs{this, qlen});
  XQ_CUDA_CHECK(cudaLaunchHostFunc(stream, &XQEmbedding::decode_host_task, args.get()));
  args.release();  // the host function owns it now
  XQ_CUDA_CHECK(cudaMemcpyAsync(output_gpu, s.output, out_bytes, cudaMemcpyHostToDevice, stream));
}

void CUDART_CB XQEmbedding::decode_host_task(void* p) {
  std::unique_ptr<HostGatherArgs> args(static_cast<HostGatherArgs*>(p));
  // The runtime's callback thread has no one to hand an exception to.
  try {
    args->embedding->gather_cpu(args->qlen, decode_staging_.ids, decode_staging_.output);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "XQEmbedding::decode: gather failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "XQEmbedding::decode: gather failed\n");
  }
}

}  // namespace xq
