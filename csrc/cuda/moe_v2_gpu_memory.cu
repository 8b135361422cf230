// Device memory of the GPU prefill: the per-engine-type buffer pool, its
// lease, and the weight uploads into its staging buffers.
#define XQ_CUDA_SOURCE "csrc/cuda/moe_v2_gpu_memory"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cuda/cuda_check.h"
#include "cuda/gpu_buffer_pool.h"
#include "cuda/gpu_prefill_workspace.h"
#include "cuda/gpu_weight_upload.h"
#include "moe/engine_types.h"

namespace xq {

template <class W, class A>
GpuBufferPool<W, A>& GpuBufferPool<W, A>::instance() {
  static GpuBufferPool pool;
  return pool;
}

template <class W, class A>
void GpuBufferPool<W, A>::allocate(int expert_num, int hidden_size, int intermediate_size, int max_batch_size,
                                   int top_k, int groupK, int groupN) {
  if (weight_staging_ != nullptr) return;
  using F = GpuStagingFormat<W>;
  if (F::kScaleBytes > 0 && (groupK < 1 || groupN < 1)) {
    throw std::invalid_argument("GPU buffer pool: groupK and groupN must be at least 1");
  }
  // Products of 32-bit configuration values overflow int: every size is formed in 64 bits.
  const int64_t rows = int64_t(max_batch_size) * top_k + kPadRowsPerExpert * int64_t(expert_num);
  const GpuPoolSizes sz = gpu_pool_sizes<W>(expert_num, hidden_size, intermediate_size, rows, groupK, groupN);
  try {
    XQ_CUDA_CHECK(cudaMalloc(&weight_staging_, size_t(sz.weight_staging_bytes)));
    XQ_CUDA_CHECK(cudaMalloc(&weight_buf_, size_t(sz.weight_buf_bytes)));
    if constexpr (F::kScaleBytes > 0) XQ_CUDA_CHECK(cudaMalloc(&scale_staging_, size_t(sz.scale_staging_bytes)));
    XQ_CUDA_CHECK(cudaMalloc(&hidden_buf_, size_t(sz.hidden_bytes)));
    XQ_CUDA_CHECK(cudaMalloc(&up_buf_, size_t(sz.up_bytes)));
    XQ_CUDA_CHECK(cudaMalloc(&gate_buf_, size_t(sz.up_bytes)));
    XQ_CUDA_CHECK(cudaMalloc(&workspace_, size_t(sz.workspace_bytes)));
    for (int i = 0; i < kStreams; ++i) {
      XQ_CUDA_CHECK(cudaStreamCreate(&streams_[i]));
      XQ_CUDA_CHECK(cudaEventCreate(&events_[i]));
    }
  } catch (...) {
    // A half-allocated pool would pass the allocated test and hand null
    // buffers to the next engine of the type: go back to empty.
    release_after_failed_allocate();
    throw;
  }
  max_rows_ = rows;
  sizes_ = sz;
}

template <class W, class A>
void GpuBufferPool<W, A>::release_after_failed_allocate() noexcept {
  for (void** buf : {&weight_staging_, &scale_staging_, &weight_buf_, &hidden_buf_, &up_buf_, &gate_buf_,
                     &workspace_}) {
    if (*buf != nullptr) cudaFree(*buf);
    *buf = nullptr;
  }
  for (int i = 0; i < kStreams; ++i) {
    if (events_[i] != nullptr) cudaEventDestroy(events_[i]);
    events_[i] = nullptr;
    if (streams_[i] != nullptr) cudaStreamDestroy(streams_[i]);
    streams_[i] = nullptr;
  }
  (void)cudaGetLastError();
}

template <class W, class A>
void GpuBufferPool<W, A>::free() {
  sizes_ = GpuPoolSizes{};
  for (void** buf : {&weight_staging_, &scale_staging_, &weight_buf_, &hidden_buf_, &up_buf_, &gate_buf_,
                     &workspace_}) {
    if (*buf != nullptr) {
      cudaFree(*buf);
      *buf = nullptr;
    }
  }
  for (int i = 0; i < kStreams; ++i) {
    if (events_[i] != nullptr) {
      XQ_CUDA_CHECK(cudaEventDestroy(events_[i]));
      events_[i] = nullptr;
    }
    if (streams_[i] != nullptr) {
      XQ_CUDA_CHECK(cudaStreamDestroy(streams_[i]));
      streams_[i] = nullptr;
    }
  }
}

template <class W, class A>
bool GpuBufferPool<W, A>::fits(int expert_num, int hidden_size, int intermediate_size, int groupK, int groupN,
                               int64_t num_pairs) const {
  if (!is_allocated() || expert_num < 0 || hidden_size < 0 || intermediate_size < 0 || num_pairs < 0) return false;
  if (GpuStagingFormat<W>::kScaleBytes > 0 && (groupK < 1 || groupN < 1)) return false;
  if (!prefill_workspace_fits(expert_num, num_pairs, expert_num, W::kHasGlobalScale)) return false;
  const int64_t rows = num_pairs + kPadRowsPerExpert * int64_t(expert_num);
  const GpuPoolSizes need = gpu_pool_sizes<W>(expert_num, hidden_size, intermediate_size, rows, groupK, groupN);
  return need.rows <= sizes_.rows && need.hidden_bytes <= sizes_.hidden_bytes && need.up_bytes <= sizes_.up_bytes &&
         need.weight_staging_bytes <= sizes_.weight_staging_bytes &&
         need.weight_buf_bytes <= sizes_.weight_buf_bytes && need.scale_staging_bytes <= sizes_.scale_staging_bytes;
}

template <class W, class A>
GpuPoolLease<W, A> GpuBufferPool<W, A>::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return !in_use_; });
  if (!is_allocated()) {
    throw std::runtime_error(std::string(engine_class_name<W, A>) +
                             ": the GPU buffer pool is not allocated (GPU prefill was off when the type's first "
                             "engine was constructed, or every engine of the type is gone)");
  }
  in_use_ = true;
  void* const slots[kViewSlots] = {hidden_buf_,     up_buf_,        gate_buf_,  hidden_buf_,
                                   weight_staging_, scale_staging_, weight_buf_, workspace_};
  std::copy(slots, slots + kViewSlots, view_);
  return GpuPoolLease<W, A>(this, view_);
}

template <class W, class A>
void GpuBufferPool<W, A>::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  in_use_ = false;
  cv_.notify_one();
}

template <class W, class A>
void upload_experts_to_gpu(const std::vector<int>& experts, const std::vector<int>& slots, void* weight_dst,
                           void* scale_dst, const std::vector<void*>& node_weight_bases,
                           const std::vector<void*>& node_scale_bases, const std::vector<NodeBlockRange>& blocks,
                           size_t block_bytes, int K, int N, int groupK, int groupN) {
  const GpuBufferPool<W, A>& pool = GpuBufferPool<W, A>::instance();
  for (const UploadCopy& c :
       plan_expert_upload<W>(experts, slots, node_weight_bases, blocks, block_bytes, K, N, groupK, groupN)) {
    const void* src = static_cast<const char*>((c.scale ? node_scale_bases : node_weight_bases)[c.node]) + c.src_offset;
    void* dst = static_cast<char*>(c.scale ? scale_dst : weight_dst) + c.dst_offset;
    XQ_CUDA_CHECK(cudaMemcpyAsync(dst, src, size_t(c.bytes), cudaMemcpyHostToDevice, pool.stream(c.stream)));
  }
}

#define XQ_INSTANTIATE_GPU_BUFFER_POOL(W, A, NAME)                                                               \
  template class GpuBufferPool<W, A>;                                                                            \
  template void upload_experts_to_gpu<W, A>(const std::vector<int>&, const std::vector<int>&, void*, void*,      \
                                            const std::vector<void*>&, const std::vector<void*>&,                \
                                            const std::vector<NodeBlockRange>&, size_t, int, int, int, int);
XQ_FOR_EACH_ENGINE_TYPE(XQ_INSTANTIATE_GPU_BUFFER_POOL)
#undef XQ_INSTANTIATE_GPU_BUFFER_POOL

}  // namespace xq
