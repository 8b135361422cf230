// A token embedding table spread over the process's NUMA nodes, and its row
// gathers: directly into a host buffer, or queued on a CUDA stream (ids copied
// from the GPU into pinned staging, rows gathered on the CPU workers by a host
// function, rows copied back in stream order).
//
// The table works on the CPU backend that the first engine starts; it never
// starts the backend itself. Its stream bridge is in
// cuda/embedding_cpu_decode.cu.
#pragma once

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/backend/backend_numa.h"
#include "cpu/backend/cpu_topology.h"
#include "cpu/backend/numa_alloc.h"
#include "formats/numeric_types.h"
#include "moe/config_records.h"

namespace xq {

class XQEmbedding;

// The process-wide landing buffers of the stream-queued gather, shared by
// every table; sized and placed by the table whose decode made them.
struct EmbeddingStaging {
  int* ids;           // [max_batch_size], copied from the GPU
  BFloat16* output;   // [max_batch_size][embedding_dim], copied back to the GPU
  int max_batch_size;
  int embedding_dim;
};

// User data of one queued gather; owned by the host function from the moment
// it is queued, which frees it.
struct HostGatherArgs {
  XQEmbedding* embedding;
  int qlen;
};

class XQEmbedding {
 public:
  // Splits `table` ([num_embeddings][embedding_dim] BFloat16, read only here)
  // into one contiguous row range per work node of the process: part i on
  // the i-th work node (the range's first node when there is none). The
  // parts are not pinned. Raises std::invalid_argument for a null table with
  // rows and for a negative embedding_dim or a byte count beyond 64 bits with
  // rows, std::runtime_error when a part cannot be allocated, after freeing
  // the parts made.
  XQEmbedding(const EmbeddingConfigV2& cfg, const void* table);
  // Unpins and frees every part.
  ~XQEmbedding();
  XQEmbedding(const XQEmbedding&) = delete;
  XQEmbedding& operator=(const XQEmbedding&) = delete;

  EmbeddingConfigV2 cfg() const { return config_; }

  // Node of GPU config_.gpu_id when it is a work node of the process's
  // range, else the range's first work node.
  int gpu_numa_node() const {
    return Backend_NUMA::curr_process_work_node_or_first(::get_gpu_numa_node(config_.gpu_id, false));
  }

  // Writes row ids[a] to out + a * embedding_dim for every a < n whose id lies
  // in [0, num_embeddings); other rows of `out` keep their contents. Runs one
  // job of n tasks on the backend; std::runtime_error when no engine has
  // started the backend yet.
  void gather_cpu(int n, const int* ids, BFloat16* out);

  // Queues on `stream`: the copy of qlen ids from the GPU into the staging,
  // the gather as a host function, the copy of the rows to output_gpu.
  // Returns without waiting. Raises, before queuing anything,
  // std::runtime_error when no engine has started the backend and
  // std::invalid_argument when qlen is negative or the call does not fit the
  // staging (qlen above its max_batch_size, rows wider than its
  // embedding_dim); a runtime call that fails raises the CUDA error.
  void decode(cudaStream_t stream, int qlen, const int* ids_gpu, BFloat16* output_gpu);

  // Pin / unpin every part (best effort, answers ignored).
  void register_numa_weights() {
    for (size_t i = 0; i < node_ptrs_.size(); ++i)
      if (node_ptrs_[i] != nullptr) (void)cudaHostRegister(node_ptrs_[i], node_bytes_[i], 0);
  }
  void unregister_numa_weights() {
    for (void* p : node_ptrs_)
      if (p != nullptr) (void)cudaHostUnregister(p);
  }

  // The staging: allocation (std::runtime_error when a buffer cannot be
  // allocated, leaving none), release, and allocation when absent.
  void alloc_decode_staging();
  static void free_decode_staging();
  void ensure_decode_staging() {
    if (decode_staging_.ids == nullptr) alloc_decode_staging();
  }

  // The host function queued by decode; never throws.
  static void CUDART_CB decode_host_task(void* args);

  EmbeddingConfigV2 config_;
  std::vector<void*> node_ptrs_;     // per part; null for a part without rows
  std::vector<size_t> node_bytes_;   // per part
  std::vector<int64_t> node_rows_;   // per part

  static inline EmbeddingStaging decode_staging_{};

 private:
  static void require_backend(const char* what);
};

inline XQEmbedding::XQEmbedding(const EmbeddingConfigV2& cfg, const void* table) : config_(cfg) {
  if (table == nullptr && config_.num_embeddings > 0)
    throw std::invalid_argument("XQEmbedding: table is null but num_embeddings is " +
                                std::to_string(config_.num_embeddings));
  // The table's byte count must be a number: a wrapped product would build a
  // small table that later gathers read far past.
  int64_t table_bytes = 0;
  if (config_.num_embeddings > 0 &&
      (config_.embedding_dim < 0 ||
       __builtin_mul_overflow(config_.num_embeddings, static_cast<int64_t>(config_.embedding_dim) * 2, &table_bytes)))
    throw std::invalid_argument("XQEmbedding: num_embeddings (" + std::to_string(config_.num_embeddings) +
                                ") x embedding_dim (" + std::to_string(config_.embedding_dim) +
                                ") x 2 bytes is not a valid table size");
  // One part per work node: a node of the range on which the process may use
  // no CPU holds none.
  const std::vector<int> work_nodes = Backend_NUMA::curr_process_work_nodes();
  const int parts = std::max(1, static_cast<int>(work_nodes.size()));
  const int64_t rows_per_part = config_.num_embeddings / parts + (config_.num_embeddings % parts != 0 ? 1 : 0);
  const int64_t row_bytes = static_cast<int64_t>(config_.embedding_dim) * 2;
  node_ptrs_.assign(parts, nullptr);
  node_bytes_.assign(parts, 0);
  node_rows_.assign(parts, 0);
  int64_t remaining = config_.num_embeddings;
  const uint8_t* src = static_cast<const uint8_t*>(table);
  for (int i = 0; i < parts; ++i) {
    const int64_t rows = std::min(rows_per_part, remaining);
    if (rows > 0) {
      const size_t bytes = static_cast<size_t>(row_bytes * rows);
      const int node = work_nodes.empty() ? Backend_NUMA::curr_process_numa_.start_node : work_nodes[i];
      void* p = numa_alloc_aligned(bytes, node);
      if (p == nullptr) {
        for (void*& q : node_ptrs_) {
          if (q != nullptr) numa_free_aligned(q);
          q = nullptr;
        }
        throw std::runtime_error("Failed to allocate " + std::to_string(bytes) + " bytes on NUMA node " +
                                 std::to_string(node));
      }
      std::memcpy(p, src, bytes);
      node_ptrs_[i] = p;
      node_bytes_[i] = bytes;
      node_rows_[i] = rows;
    }
    src += rows_per_part * row_bytes;
    remaining -= rows_per_part;
  }
}

inline XQEmbedding::~XQEmbedding() {
  // Memory the CUDA runtime still holds as pinned must not go back to the
  // node allocator; unpinning a part that is not pinned is a harmless error.
  for (void*& p : node_ptrs_) {
    if (p == nullptr) continue;
    (void)cudaHostUnregister(p);
    numa_free_aligned(p);
    p = nullptr;
  }
}

inline void XQEmbedding::require_backend(const char* what) {
  if (Backend_NUMA::instance() == nullptr)
    throw std::runtime_error(std::string("XQEmbedding::") + what +
                             ": the CPU backend has not started; construct an engine first");
}

inline void XQEmbedding::gather_cpu(int n, const int* ids, BFloat16* out) {
  require_backend("gather_cpu");
  if (n <= 0) return;
  const int parts = static_cast<int>(node_ptrs_.size());
  const int64_t rows_per_part =
      parts > 0 ? config_.num_embeddings / parts + (config_.num_embeddings % parts != 0 ? 1 : 0) : 0;
  const size_t row_bytes = static_cast<size_t>(config_.embedding_dim) * 2;
  const int64_t dim = config_.embedding_dim;
  const int64_t num = config_.num_embeddings;
  Backend_NUMA::instance()->do_k_work_stealing_job(
      1, n, JobFunction(),
      [&](int a) {
        const int64_t id = ids[a];
        if (id < 0 || id >= num) return;  // the output row keeps what it held
        int part = 0;
        int64_t local = id;
        if (parts >= 2) {
          part = static_cast<int>(std::min<int64_t>(parts - 1, id / rows_per_part));
          local = id - part * rows_per_part;
        }
        std::memcpy(out + a * dim, static_cast<const uint8_t*>(node_ptrs_[part]) + local * row_bytes, row_bytes);
      },
      JobFunction());
}

}  // namespace xq
