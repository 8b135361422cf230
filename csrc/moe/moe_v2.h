// The engine: one object per MoE layer, a class template over a weight
// format's traits and the activation type. Ten pairs are instantiated (the
// list in moe/engine_types.h); each is an engine type with its own static
// state: the scratch gate, the live-engine count, the shared forward scratch
// and decode staging buffers, and its GPU buffer pool.
//
// An engine copies its configuration, places every expert's weights as row
// blocks on the process's NUMA nodes (moe/weight_placement.h, in the layout
// of moe/node_block_layout.h), pins those node buffers, and afterwards
// computes only from them. The members are public and fixed after
// construction: the forward task bodies and the GPU upload read them directly.
//
// Member definitions live in moe/moe_v2_lifecycle.h and
// moe/weight_placement.h; the translation unit that instantiates the ten
// types includes them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "cpu/backend/backend_numa.h"
#include "cpu/backend/cpu_topology.h"
#include "formats/numeric_types.h"
#include "formats/weight_traits.h"
#include "moe/config_records.h"
#include "moe/node_block_layout.h"
#include "moe/numa_block.h"

// cudaStream_t is a CUstream_st*; declared here so that this header does not
// pull in the CUDA runtime headers.
struct CUstream_st;

namespace xq {

// Lets one CPU prefill chunk of an engine type use the type's prefill scratch
// at a time: lock, wait until !busy, set busy, unlock; run; lock, clear busy,
// notify_one, unlock.
struct ScratchBusyLock {
  std::mutex mutex;
  std::condition_variable cv;
  bool busy = false;
};

template <class WeightTraits, class ActType>
class MOE_V2 {
 public:
  using Traits = WeightTraits;
  using Act = ActType;
  static constexpr BlockLayout kLayout = NodeBlockFormat<WeightTraits>::layout;
  static constexpr bool kHasScales = WeightTraits::kHasScales;
  static constexpr int kScaleBytes = WeightTraits::kScaleBytes;

  // One set of forward buffers, in the order forward_many_impl takes them.
  // R rows: max_num_seqs for the decode set, group_max_len for the prefill set.
  struct ForwardScratch {
    ActType* input_copy;     // [R][hidden_size]
    ActType* grouped_input;  // [top_k * R][hidden_size], rows regrouped by expert
    float* gate_out;         // [top_k * R][intermediate_size]
    float* up_out;           // [top_k * R][intermediate_size], activated in place
    float* down_out;         // [top_k * R][hidden_size]
  };

  // Pinned landing buffers of the stream-ordered decode, and the capacities
  // they were made with.
  struct DecodeStaging {
    ActType* input;    // [max_num_seqs][hidden_size], copied from the GPU
    int* expert_ids;   // [max_num_seqs][top_k]
    float* weights;    // [max_num_seqs][top_k]
    float* output;     // [max_num_seqs][hidden_size], copied back to the GPU
    int max_num_seqs;
    int hidden_size;
    int top_k;
  };

  // Raises std::invalid_argument (before the backend starts or anything is
  // allocated) for a buffer size below 1 (expert_num, top_k, hidden_size,
  // intermediate_size, max_num_seqs, group_max_len; max_batch_size with
  // use_gpu_prefill), a null weight tensor and, for the formats with scales, a
  // null scale tensor, groupN / groupK below 1, or a stride and groups whose
  // scale copies would read past the caller's scale grid; std::runtime_error when a
  // node, scratch or staging allocation fails or the GPU buffer pool cannot
  // be allocated. A failed construction leaves nothing behind: the type's
  // live count, shared buffers and pool are as before, and the next engine of
  // the type is its first again.
  MOE_V2(const MOEConfigV2& cfg, void* w13_weight, void* w2_weight, void* w13_scale, void* w2_scale,
         float* w13_global_scale, float* w2_global_scale);
  // Never throws: a failure to release the GPU buffer pool is written to
  // standard error.
  ~MOE_V2();
  MOE_V2(const MOE_V2&) = delete;
  MOE_V2& operator=(const MOE_V2&) = delete;

  MOEConfigV2 cfg() const { return config_; }

  // The node that holds the type's shared buffers: the node of GPU
  // config_.gpu_id (taken as an nvidia-smi index, untranslated) when it is a
  // work node of the process's range, else the range's first work node.
  int gpu_numa_node() const {
    return Backend_NUMA::curr_process_work_node_or_first(::get_gpu_numa_node(config_.gpu_id, false));
  }

  // Address of the scale slot of local block `block` of `expert` on `node`
  // (the node holding `blocks_on_node` blocks of the projection); null for the
  // formats without scales.
  uint8_t* scale_ptr(const std::vector<void*>& scale_ptrs, int node, int expert, int blocks_on_node,
                     int block, int rows, int cols) const {
    if constexpr (!kHasScales) {
      (void)scale_ptrs, (void)node, (void)expert, (void)blocks_on_node, (void)block, (void)rows, (void)cols;
      return nullptr;
    } else {
      const int64_t gn = rows / config_.groupN < 1 ? 1 : rows / config_.groupN;
      const int64_t gk = cols / config_.groupK < 1 ? 1 : cols / config_.groupK;
      const int64_t slot = static_cast<int64_t>(expert) * blocks_on_node + block;
      return static_cast<uint8_t*>(scale_ptrs[node]) + slot * gn * gk * kScaleBytes;
    }
  }

  // Pin / unpin the node buffers with the CUDA runtime (best effort: the
  // runtime's answers are not looked at, an unpinned buffer still works).
  void register_numa_weights();
  void unregister_numa_weights();

  // Per-type shared buffers; called by the constructor and the destructor
  // under instance_mutex_. The allocating members raise std::runtime_error
  // when a node allocation fails (what they made stays for the free members).
  void* numa_alloc_pinned(size_t bytes);
  static void numa_free_pinned(void* p);
  void alloc_shared_buffers();
  static void free_shared_buffers();
  void alloc_decode_staging();
  static void free_decode_staging();

  // Splits every projection's blocks over the process's nodes, allocates the
  // node buffers on their nodes and copies the blocks there; copies the global
  // scales when both are given. Raises std::runtime_error on a failed node
  // allocation, leaving what it allocated in the members for the caller.
  void distribute_weights();

  // The forward members (decode_one, forward_many_impl, cpu_decode and its
  // host task, cpu_prefill, gpu_prefill) belong here.

  // CPU forward (moe/moe_cpu_forward.h). One token: k slots of expert ids
  // (-1 or any id outside [0, expert_num) for none) and routing weights,
  // hidden_size input values; writes hidden_size fp32 outputs. Uses the type's
  // decode scratch.
  void decode_one(int k, const int* expert_ids, const float* weights, const ActType* input, float* output);
  // qlen tokens (rows of k ids and weights, rows of hidden_size inputs and
  // fp32 outputs) grouped by expert, on the given scratch set.
  void forward_many_impl(int qlen, int k, const int* expert_ids, const float* weights, const ActType* input,
                         float* output, ActType* input_copy, ActType* grouped_input, float* gate_out,
                         float* up_out, float* down_out);
  // forward_many_impl on the type's decode scratch, without the gate.
  void forward_many(int qlen, int k, const int* expert_ids, const float* weights, const ActType* input,
                    float* output);
  // One forward_many_impl on the prefill scratch under the type's gate.
  void prefill_chunk(int qlen, int k, const int* expert_ids, const float* weights, const ActType* input,
                     float* output);
  // A whole prompt in chunks of at most group_max_len tokens, each under the
  // type's gate. Raises std::invalid_argument for what the CPU cannot serve.
  void cpu_prefill(int qlen, int k, const int* expert_ids, const float* weights, const ActType* input,
                   float* output);
  // Stream-queued decode (moe/moe_cpu_decode.h, instantiated in
  // csrc/cuda/moe_v2_cpu_decode.cu): device addresses, returns at once.
  void cpu_decode(CUstream_st* stream, int batch_size, int k, const ActType* input_gpu, const int* expert_ids_gpu,
                  const float* weights_gpu, float* output_gpu);
  static void cpu_decode_host_task(void* args);
  // GPU prefill (csrc/cuda/moe_v2_gpu_prefill.cu): qlen tokens' input rows (device, qlen x
  // hidden_size of ActType), k expert ids and routing weights per token
  // (device); writes the output rows (device, ActType) and returns once the
  // stream has drained. Leaves the output as it was when no id names an
  // expert. Raises std::invalid_argument for an engine the GPU path cannot
  // serve and std::runtime_error for an unallocated or too small pool of the
  // type, a CUDA failure or a failed grouped GEMM.
  void gpu_prefill(const void* input, void* output, const int* topk_ids, const float* topk_weights, int qlen, int k,
                   CUstream_st* stream);

  // ---- data members (fixed after construction) ----
  MOEConfigV2 config_;
  void* w13_weight_;  // caller's tensors, read only while constructing
  void* w2_weight_;
  void* w13_scale_;
  void* w2_scale_;
  int up_block_rows_;
  int down_block_rows_;
  int num_w13_proj_;
  // [expert][num_w13_proj_] and [expert]: the engine's own copies when both
  // were given, else the caller's pointers (possibly null).
  float* w13_global_scale_;
  float* w2_global_scale_;
  // Indexed by absolute node id, Backend_NUMA::num_numa_nodes_ entries; only
  // the process's range is ever filled.
  std::vector<void*> gate_node_ptrs_;
  std::vector<void*> up_node_ptrs_;
  std::vector<void*> down_node_ptrs_;
  std::vector<size_t> gate_node_bytes_;
  std::vector<size_t> up_node_bytes_;
  std::vector<size_t> down_node_bytes_;
  std::vector<void*> gate_scale_ptrs_;
  std::vector<void*> up_scale_ptrs_;
  std::vector<void*> down_scale_ptrs_;
  std::vector<size_t> gate_scale_bytes_;
  std::vector<size_t> up_scale_bytes_;
  std::vector<size_t> down_scale_bytes_;
  std::vector<NumaBlock> gate_blocks_;
  std::vector<NumaBlock> up_blocks_;
  std::vector<NumaBlock> down_blocks_;
  size_t gate_block_bytes_;
  size_t up_block_bytes_;
  size_t down_block_bytes_;

  // ---- per-type static state: one object per instantiation in the whole
  // program (inline statics of the template) ----
  static inline ScratchBusyLock scratch_lock_{};
  static inline std::mutex instance_mutex_{};
  static inline std::atomic<int> instance_count_{0};
  // use_gpu_prefill of the most recently constructed engine of the type.
  static inline bool gpu_prefill_enabled_ = false;
  static inline ForwardScratch decode_scratch_{};
  static inline ForwardScratch prefill_scratch_{};
  static inline DecodeStaging decode_staging_{};

 private:
  void validate_arguments() const;
  // Unpins and frees the node buffers; with owns_global_scales also the
  // global-scale copies.
  void release_node_buffers(bool owns_global_scales) noexcept;
  // Raises the live count; the first engine of the type sets up the shared
  // buffers and the pool, rolling all of it back if any step fails.
  void join_type();
  // Releases the type's GPU buffer pool, writing a failure to standard error.
  static void free_gpu_pool_quietly() noexcept;
};

}  // namespace xq
