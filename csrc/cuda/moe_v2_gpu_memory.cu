// Device memory of the GPU prefill: the per-engine-type buffer pool and its lease.
#define XQ_CUDA_SOURCE "csrc/cuda/moe_v2_gpu_memory"

#include <algorithm>
#include <stdexcept>

#include "cuda/cuda_check.h"
#include "cuda/gpu_buffer_pool.h"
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
  const int64_t E = expert_num, H = hidden_size, I = intermediate_size;
  const int64_t rows = int64_t(max_batch_size) * top_k + kPadRowsPerExpert * E;
  const int64_t weights = H * I;
  try {
    XQ_CUDA_CHECK(cudaMalloc(&weight_staging_, size_t(E * (weights * F::kWeightNum / F::kWeightDen))));
    XQ_CUDA_CHECK(cudaMalloc(&weight_buf_, size_t(E * weights * 2)));
    if constexpr (F::kScaleBytes > 0) {
      // Scales per expert of the gate/up projection (H inputs, I outputs) and
      // of the down projection (I inputs, H outputs), for blocks of 32 rows.
      const int64_t gk = groupK, row_groups = std::max<int64_t>(32 / groupN, 1);
      const int64_t up_scales = std::max<int64_t>(H / gk, 1) * (I / 32) * row_groups;
      const int64_t down_scales = std::max<int64_t>(I / gk, 1) * (H / 32) * row_groups;
      XQ_CUDA_CHECK(cudaMalloc(&scale_staging_, size_t(E * std::max(up_scales, down_scales) * F::kScaleBytes)));
    }
    XQ_CUDA_CHECK(cudaMalloc(&hidden_buf_, size_t(rows * H * 2)));
    XQ_CUDA_CHECK(cudaMalloc(&up_buf_, size_t(rows * I * 2)));
    XQ_CUDA_CHECK(cudaMalloc(&gate_buf_, size_t(rows * I * 2)));
    XQ_CUDA_CHECK(cudaMalloc(&workspace_, size_t(kWorkspaceBytes)));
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
GpuPoolLease<W, A> GpuBufferPool<W, A>::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return !in_use_; });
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

#define XQ_INSTANTIATE_GPU_BUFFER_POOL(W, A, NAME) template class GpuBufferPool<W, A>;
XQ_FOR_EACH_ENGINE_TYPE(XQ_INSTANTIATE_GPU_BUFFER_POOL)
#undef XQ_INSTANTIATE_GPU_BUFFER_POOL

}  // namespace xq
