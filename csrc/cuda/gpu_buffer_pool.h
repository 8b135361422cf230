// The device buffers of the GPU prefill, one pool per engine type, and the
// lease through which a prefill call holds them.
//
// The first engine of a type (with GPU prefill enabled) sizes and allocates
// the pool; every later engine of the type, for any layer, shares it; the last
// one frees it. A prefill call leases the whole pool for its duration, so the
// prefill calls of one engine type run one at a time. Device memory is
// allocated only here, never on the prefill path.
//
// Members are defined in moe_v2_gpu_memory.cu and instantiated there for the
// ten engine types.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <cuda_runtime_api.h>

namespace xq {

struct BF16WeightTraits;
struct FP16WeightTraits;
struct FP8WeightTraits;
struct WNA16WeightTraits;
struct NVFP4WeightTraits;
struct MXFP4WeightTraits;

// What the pool's staging buffers hold per weight format: one weight of the
// stored format takes kWeightNum / kWeightDen bytes, one scale kScaleBytes
// (0: the format has no scales and the scale staging is not allocated).
template <class W>
struct GpuStagingFormat;
template <>
struct GpuStagingFormat<BF16WeightTraits> {
  static constexpr int64_t kWeightNum = 2, kWeightDen = 1, kScaleBytes = 0;
};
template <>
struct GpuStagingFormat<FP16WeightTraits> {
  static constexpr int64_t kWeightNum = 2, kWeightDen = 1, kScaleBytes = 0;
};
template <>
struct GpuStagingFormat<FP8WeightTraits> {  // E4M3 bytes, fp32 scales
  static constexpr int64_t kWeightNum = 1, kWeightDen = 1, kScaleBytes = 4;
};
template <>
struct GpuStagingFormat<WNA16WeightTraits> {  // 4-bit codes, bf16 scales
  static constexpr int64_t kWeightNum = 1, kWeightDen = 2, kScaleBytes = 2;
};
template <>
struct GpuStagingFormat<NVFP4WeightTraits> {  // E2M1 codes, E4M3 scale bytes
  static constexpr int64_t kWeightNum = 1, kWeightDen = 2, kScaleBytes = 1;
};
template <>
struct GpuStagingFormat<MXFP4WeightTraits> {  // E2M1 codes, E8M0 scale bytes
  static constexpr int64_t kWeightNum = 1, kWeightDen = 2, kScaleBytes = 1;
};

// What a pool of weight format W allocates for one configuration: the row
// capacity and the bytes of every buffer (all products in 64 bits), and the
// configuration itself. R = max_batch_size x top_k + 7 x expert_num rows:
// every expert's group may be padded by up to 7 rows to a multiple of 8.
struct GpuPoolSizes {
  int expert_num = 0, hidden_size = 0, intermediate_size = 0, groupK = 0, groupN = 0;
  int64_t rows = 0;
  int64_t weight_staging_bytes = 0;  // one projection of every expert, stored format
  int64_t weight_buf_bytes = 0;      // the same dequantised to 16 bits
  int64_t scale_staging_bytes = 0;   // 0 for the 16-bit formats
  int64_t hidden_bytes = 0;          // R rows of hidden_size 16-bit values
  int64_t up_bytes = 0;              // R rows of intermediate_size, and the gate buffer alike
  int64_t workspace_bytes = 0;
};

constexpr int64_t kGpuPoolWorkspaceBytes = int64_t(1) << 28;

// Scales per expert of the larger of the gate/up projection (H inputs, I
// outputs) and the down projection (I inputs, H outputs), for blocks of 32
// rows; groupK and groupN at least 1.
constexpr int64_t gpu_pool_scales_per_expert(int64_t H, int64_t I, int64_t groupK, int64_t groupN) {
  const int64_t row_groups = 32 / groupN > 1 ? 32 / groupN : 1;
  const int64_t up = (H / groupK > 1 ? H / groupK : 1) * (I / 32) * row_groups;
  const int64_t down = (I / groupK > 1 ? I / groupK : 1) * (H / 32) * row_groups;
  return up > down ? up : down;
}

template <class W>
constexpr GpuPoolSizes gpu_pool_sizes(int expert_num, int hidden_size, int intermediate_size, int64_t rows,
                                      int groupK, int groupN) {
  using F = GpuStagingFormat<W>;
  const int64_t E = expert_num, H = hidden_size, I = intermediate_size;
  GpuPoolSizes s;
  s.expert_num = expert_num;
  s.hidden_size = hidden_size;
  s.intermediate_size = intermediate_size;
  s.groupK = groupK;
  s.groupN = groupN;
  s.rows = rows;
  s.weight_staging_bytes = E * (H * I * F::kWeightNum / F::kWeightDen);
  s.weight_buf_bytes = E * H * I * 2;
  s.scale_staging_bytes = F::kScaleBytes > 0 ? E * gpu_pool_scales_per_expert(H, I, groupK, groupN) * F::kScaleBytes : 0;
  s.hidden_bytes = rows * H * 2;
  s.up_bytes = rows * I * 2;
  s.workspace_bytes = kGpuPoolWorkspaceBytes;
  return s;
}

template <class W, class A>
class GpuBufferPool;

// Holds a pool exclusively from acquire() until it is destroyed or assigned
// over. Move-only; a moved-from lease releases nothing.
template <class W, class A>
class GpuPoolLease {
 public:
  GpuPoolLease(GpuBufferPool<W, A>* pool, void* const* bufs) : pool_(pool), bufs_(bufs), released_(false) {}
  ~GpuPoolLease() {
    if (!released_ && pool_ != nullptr) pool_->release();
  }
  GpuPoolLease(const GpuPoolLease&) = delete;
  GpuPoolLease& operator=(const GpuPoolLease&) = delete;
  GpuPoolLease(GpuPoolLease&& other) noexcept
      : pool_(other.pool_), bufs_(other.bufs_), released_(other.released_) {
    other.released_ = true;
  }
  GpuPoolLease& operator=(GpuPoolLease&& other) noexcept {
    if (this == &other) return *this;
    if (!released_ && pool_ != nullptr) pool_->release();
    pool_ = other.pool_;
    bufs_ = other.bufs_;
    released_ = other.released_;
    other.released_ = true;
    return *this;
  }

  // The eight view slots (device pointers), unchanged while the lease is held:
  // 0 reordered input rows, 1 up output and activation result, 2 gate output,
  // 3 down output (slot 0's buffer again), 4 weight staging, 5 scale staging
  // (null for the 16-bit formats), 6 dequantised weights, 7 workspace.
  void* const* view() const { return bufs_; }

 private:
  GpuBufferPool<W, A>* pool_;
  void* const* bufs_;
  bool released_;
};

template <class W, class A>
class GpuBufferPool {
 public:
  static constexpr int kStreams = 8;
  static constexpr int kViewSlots = 8;
  static constexpr int64_t kWorkspaceBytes = kGpuPoolWorkspaceBytes;
  // Rows the driver may add to each expert's group to pad it to a multiple of 8.
  static constexpr int64_t kPadRowsPerExpert = 7;

  // The type's pool, constructed empty on first use and never destroyed
  // before process exit (which releases no device memory).
  static GpuBufferPool& instance();

  GpuBufferPool(const GpuBufferPool&) = delete;
  GpuBufferPool& operator=(const GpuBufferPool&) = delete;

  // Allocates the buffers, streams and events on the calling thread's current
  // device, sized from one engine's configuration; does nothing when the pool
  // is allocated. The 16-bit formats ignore groupK and groupN. A failing call
  // raises the CUDA error after releasing what this call had created, so the
  // pool is either fully allocated or empty.
  void allocate(int expert_num, int hidden_size, int intermediate_size, int max_batch_size, int top_k,
                int groupK, int groupN);
  // Releases every buffer (cudaFree results are not examined), then every
  // event and stream through the CUDA error check; a failing destruction
  // raises and leaves its handle and those of later slots in place.
  void free();

  bool is_allocated() const { return weight_staging_ != nullptr; }
  int64_t max_rows() const { return max_rows_; }
  // What the allocated pool was sized for (all zero while it is empty).
  const GpuPoolSizes& sizes() const { return sizes_; }
  // Whether a prefill of an engine of this type with the given configuration
  // and num_pairs (tokens x top_k) pairs fits the allocated buffers: every
  // buffer it needs, with its groups padded, is no larger than allocated, and
  // its routing metadata fits the workspace.
  bool fits(int expert_num, int hidden_size, int intermediate_size, int groupK, int groupN, int64_t num_pairs) const;
  // Upload stream and event i mod 8 (i non-negative).
  cudaStream_t stream(int i) const { return streams_[i & (kStreams - 1)]; }
  cudaEvent_t event(int i) const { return events_[i & (kStreams - 1)]; }

  // Waits, without a time limit, until no lease is held, then leases the pool.
  // A pool that is not allocated would hand out null view slots: acquire
  // raises std::runtime_error naming the engine type instead, before any CUDA
  // call and without taking the lease.
  GpuPoolLease<W, A> acquire();
  void release();

 private:
  GpuBufferPool() = default;
  ~GpuBufferPool() = default;
  void release_after_failed_allocate() noexcept;

  void* hidden_buf_ = nullptr;      // max_rows_ x hidden_size activations
  void* up_buf_ = nullptr;          // max_rows_ x intermediate_size activations
  void* gate_buf_ = nullptr;        // max_rows_ x intermediate_size activations
  void* weight_staging_ = nullptr;  // one projection of every expert, stored format
  void* scale_staging_ = nullptr;   // its scales; null for the 16-bit formats
  void* weight_buf_ = nullptr;      // one projection of every expert, 16-bit
  void* workspace_ = nullptr;       // kWorkspaceBytes of scratch
  cudaStream_t streams_[kStreams] = {};
  cudaEvent_t events_[kStreams] = {};
  std::mutex mutex_;  // guards in_use_ and view_
  std::condition_variable cv_;
  bool in_use_ = false;
  void* view_[kViewSlots] = {};
  int64_t max_rows_ = 0;
  GpuPoolSizes sizes_{};
};

}  // namespace xq
