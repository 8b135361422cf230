// Construction, pinning and destruction of an engine, and the per-type shared
// buffers that the first live engine of a type sets up and the last one
// tears down.
//
// Failure policy: a constructor either completes or leaves nothing behind.
// Node allocations that fail, and a GPU buffer pool that cannot be allocated
// (on a machine without a driver every pool allocation fails), undo
// everything done so far, including the type's live count, so that the next
// engine of the type is its first again.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "cpu/backend/backend_numa.h"
#include "cpu/backend/numa_alloc.h"
#include "cuda/gpu_buffer_pool.h"
#include "moe/engine_types.h"
#include "moe/moe_v2.h"
#include "moe/scale_grid_check.h"
#include "moe/weight_placement.h"

namespace xq {

template <class W, class A>
MOE_V2<W, A>::MOE_V2(const MOEConfigV2& cfg, void* w13_weight, void* w2_weight, void* w13_scale, void* w2_scale,
                     float* w13_global_scale, float* w2_global_scale)
    : config_(cfg),
      w13_weight_(w13_weight),
      w2_weight_(w2_weight),
      w13_scale_(w13_scale),
      w2_scale_(w2_scale),
      up_block_rows_(cfg.stride >= 1 ? cfg.stride : 32),
      down_block_rows_(cfg.stride >= 1 ? cfg.stride : 32),
      num_w13_proj_(cfg.has_gate_proj ? 2 : 1),
      w13_global_scale_(w13_global_scale),
      w2_global_scale_(w2_global_scale),
      gate_block_bytes_(0),
      up_block_bytes_(0),
      down_block_bytes_(0) {
  validate_arguments();
  Backend_NUMA::init(cfg.num_processes, cfg.process_id, cfg.gpu_id);

  // The type's flag follows the most recent engine that was actually built:
  // a failed construction puts the previous value back.
  const bool previous_gpu_prefill = gpu_prefill_enabled_;
  gpu_prefill_enabled_ = cfg.use_gpu_prefill;

  const size_t nodes = static_cast<size_t>(Backend_NUMA::num_numa_nodes_);
  for (auto* v : {&gate_node_ptrs_, &up_node_ptrs_, &down_node_ptrs_, &gate_scale_ptrs_, &up_scale_ptrs_,
                  &down_scale_ptrs_})
    v->assign(nodes, nullptr);
  for (auto* v : {&gate_node_bytes_, &up_node_bytes_, &down_node_bytes_, &gate_scale_bytes_, &up_scale_bytes_,
                  &down_scale_bytes_})
    v->assign(nodes, 0);
  for (auto* v : {&gate_blocks_, &up_blocks_, &down_blocks_}) v->assign(nodes, NumaBlock{0, 0, 0});

  bool placed = false;
  try {
    distribute_weights();
    placed = true;
    register_numa_weights();
    join_type();
  } catch (...) {
    // distribute_weights makes the global-scale copies last, all or nothing:
    // before it returned, the members still hold the caller's arrays.
    release_node_buffers(placed && w13_global_scale_ != nullptr && w2_global_scale_ != nullptr);
    gpu_prefill_enabled_ = previous_gpu_prefill;
    throw;
  }
}

template <class W, class A>
MOE_V2<W, A>::~MOE_V2() {
  release_node_buffers(false);
  std::lock_guard<std::mutex> lock(instance_mutex_);
  if (instance_count_.fetch_sub(1) == 1) {
    free_shared_buffers();
    free_decode_staging();
    if (gpu_prefill_enabled_) free_gpu_pool_quietly();
  }
  // Both set means both are the engine's copies; one alone is the caller's.
  if (w13_global_scale_ != nullptr && w2_global_scale_ != nullptr) {
    delete[] w13_global_scale_;
    delete[] w2_global_scale_;
    w13_global_scale_ = w2_global_scale_ = nullptr;
  }
}

template <class W, class A>
void MOE_V2<W, A>::validate_arguments() const {
  // Reading through a null tensor or dividing by an empty scale group would
  // crash a worker thread, which ends the process; refuse here instead.
  const std::string name = engine_class_name<W, A>;
  // Every one of these sizes node buffers or the type's shared buffers: a
  // negative one reaches the allocator as a wrapped byte count, and a zero
  // one leaves the type's buffers (which its first engine sizes for all) with
  // room for nothing.
  const struct {
    const char* field;
    int32_t value;
  } sizes[] = {{"expert_num", config_.expert_num},       {"top_k", config_.top_k},
               {"hidden_size", config_.hidden_size},     {"intermediate_size", config_.intermediate_size},
               {"max_num_seqs", config_.max_num_seqs},   {"group_max_len", config_.group_max_len},
               {"max_batch_size", config_.use_gpu_prefill ? config_.max_batch_size : 1}};
  for (const auto& s : sizes)
    if (s.value < 1)
      throw std::invalid_argument(name + ": " + s.field + " must be at least 1, got " + std::to_string(s.value));
  if (config_.max_batch_size < 0)
    throw std::invalid_argument(name + ": max_batch_size must not be negative, got " +
                                std::to_string(config_.max_batch_size));
  if (w13_weight_ == nullptr || w2_weight_ == nullptr)
    throw std::invalid_argument(name + ": w13_weight and w2_weight must not be null");
  if constexpr (kHasScales) {
    if (w13_scale_ == nullptr || w2_scale_ == nullptr)
      throw std::invalid_argument(name + ": w13_scale and w2_scale must not be null for this weight format");
    if (config_.groupN < 1 || config_.groupK < 1)
      throw std::invalid_argument(name + ": groupN and groupK must be at least 1 (got groupN=" +
                                  std::to_string(config_.groupN) + ", groupK=" + std::to_string(config_.groupK) +
                                  ")");
    // The copies read the caller's scales at offsets derived from the block
    // rows and the groups; refuse before any of them runs past the grid.
    const MOEConfigV2& c = config_;
    const struct {
      const char* tensor;
      ScaleGridShape shape;
    } grids[] = {{"w13_scale", {c.expert_num, num_w13_proj_, c.intermediate_size, c.hidden_size, up_block_rows_,
                                c.groupN, c.groupK}},
                 {"w2_scale", {c.expert_num, 1, c.hidden_size, c.intermediate_size, down_block_rows_, c.groupN,
                               c.groupK}}};
    for (const auto& g : grids) {
      const std::string problem = scale_grid_problem<kLayout>(g.shape);
      if (!problem.empty())
        throw std::invalid_argument(
            name + ": stride=" + std::to_string(c.stride) + ", groupN=" + std::to_string(c.groupN) +
            ", groupK=" + std::to_string(c.groupK) + ", hidden_size=" + std::to_string(c.hidden_size) +
            " and intermediate_size=" + std::to_string(c.intermediate_size) + " index " + g.tensor +
            " past its grid of ceil(outputs / groupN) x ceil(inputs / groupK) scales per expert and projection (" +
            problem + ")");
    }
  }
}

template <class W, class A>
void MOE_V2<W, A>::register_numa_weights() {
  const NumaInterval r = Backend_NUMA::curr_process_numa_;
  for (int node = r.start_node; node < r.end_node; ++node) {
    // A node without up blocks holds no gate or up blocks; its down buffer
    // (if any) stays pageable.
    if (up_blocks_[node].block_count == 0) continue;
    auto pin = [](void* p, size_t bytes) {
      if (p != nullptr) (void)cudaHostRegister(p, bytes, 0);
    };
    if (config_.has_gate_proj) pin(gate_node_ptrs_[node], gate_node_bytes_[node]);
    pin(up_node_ptrs_[node], up_node_bytes_[node]);
    pin(down_node_ptrs_[node], down_node_bytes_[node]);
    if constexpr (kHasScales) {
      pin(gate_scale_ptrs_[node], gate_scale_bytes_[node]);
      pin(up_scale_ptrs_[node], up_scale_bytes_[node]);
      pin(down_scale_ptrs_[node], down_scale_bytes_[node]);
    }
  }
}

template <class W, class A>
void MOE_V2<W, A>::unregister_numa_weights() {
  const NumaInterval r = Backend_NUMA::curr_process_numa_;
  for (int node = r.start_node; node < r.end_node; ++node) {
    for (void* p : {gate_node_ptrs_[node], up_node_ptrs_[node], down_node_ptrs_[node]})
      if (p != nullptr) (void)cudaHostUnregister(p);
    if constexpr (kHasScales) {
      for (void* p : {gate_scale_ptrs_[node], up_scale_ptrs_[node], down_scale_ptrs_[node]})
        if (p != nullptr) (void)cudaHostUnregister(p);
    }
  }
}

template <class W, class A>
void MOE_V2<W, A>::release_node_buffers(bool owns_global_scales) noexcept {
  unregister_numa_weights();
  const NumaInterval r = Backend_NUMA::curr_process_numa_;
  for (int node = r.start_node; node < r.end_node && node < static_cast<int>(up_node_ptrs_.size()); ++node) {
    for (auto* v : {&gate_node_ptrs_, &up_node_ptrs_, &down_node_ptrs_, &gate_scale_ptrs_, &up_scale_ptrs_,
                    &down_scale_ptrs_}) {
      void*& p = (*v)[node];
      if (p != nullptr) numa_free_aligned(p);
      p = nullptr;
    }
  }
  if (owns_global_scales) {
    delete[] w13_global_scale_;
    delete[] w2_global_scale_;
    w13_global_scale_ = w2_global_scale_ = nullptr;
  }
}

template <class W, class A>
void MOE_V2<W, A>::join_type() {
  std::lock_guard<std::mutex> lock(instance_mutex_);
  if (instance_count_.fetch_add(1) != 0) return;
  bool pool_requested = false;
  try {
    alloc_shared_buffers();
    alloc_decode_staging();
    if (gpu_prefill_enabled_) {
      pool_requested = true;
      GpuBufferPool<W, A>::instance().allocate(config_.expert_num, config_.hidden_size, config_.intermediate_size,
                                               config_.max_batch_size, config_.top_k, config_.groupK,
                                               config_.groupN);
    }
  } catch (...) {
    // A partly allocated pool would be taken as allocated by the next
    // engine; free whatever it holds.
    if (pool_requested) free_gpu_pool_quietly();
    free_decode_staging();
    free_shared_buffers();
    instance_count_.fetch_sub(1);
    throw;
  }
}

template <class W, class A>
void MOE_V2<W, A>::free_gpu_pool_quietly() noexcept {
  try {
    GpuBufferPool<W, A>::instance().free();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: releasing the GPU buffer pool failed: %s\n", engine_class_name<W, A>, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: releasing the GPU buffer pool failed\n", engine_class_name<W, A>);
  }
}

// ---- per-type shared buffers ----

template <class W, class A>
void* MOE_V2<W, A>::numa_alloc_pinned(size_t bytes) {
  void* p = numa_alloc_aligned(bytes, gpu_numa_node());
  if (p != nullptr) (void)cudaHostRegister(p, bytes, 0);
  return p;
}

template <class W, class A>
void MOE_V2<W, A>::numa_free_pinned(void* p) {
  if (p == nullptr) return;
  (void)cudaHostUnregister(p);
  numa_free_aligned(p);
}

namespace lifecycle_detail {
// A pinned buffer of `count` elements of T, or std::runtime_error after the
// allocator's failure line. Counts are products of 32-bit configuration
// fields, formed in 64 bits.
template <class T, class Engine>
T* alloc_pinned_or_throw(Engine& engine, int64_t count) {
  const size_t bytes = static_cast<size_t>(count) * sizeof(T);
  const int node = engine.gpu_numa_node();
  void* p = count < 0 ? report_numa_alloc_failure(bytes, node) : numa_alloc_aligned(bytes, node);
  if (p == nullptr) throw std::runtime_error(node_alloc_failure_text(bytes, node));
  (void)cudaHostRegister(p, bytes, 0);
  return static_cast<T*>(p);
}
}  // namespace lifecycle_detail

template <class W, class A>
void MOE_V2<W, A>::alloc_shared_buffers() {
  using lifecycle_detail::alloc_pinned_or_throw;
  const int64_t H = config_.hidden_size, I = config_.intermediate_size, K = config_.top_k;
  // Each pointer lands in the static at once, so free_shared_buffers can
  // release a partly made set.
  for (auto [set, R] : {std::pair<ForwardScratch*, int64_t>{&decode_scratch_, config_.max_num_seqs},
                        std::pair<ForwardScratch*, int64_t>{&prefill_scratch_, config_.group_max_len}}) {
    set->gate_out = alloc_pinned_or_throw<float>(*this, K * R * I);
    set->up_out = alloc_pinned_or_throw<float>(*this, K * R * I);
    set->down_out = alloc_pinned_or_throw<float>(*this, K * R * H);
    set->input_copy = alloc_pinned_or_throw<A>(*this, R * H);
    set->grouped_input = alloc_pinned_or_throw<A>(*this, K * R * H);
  }
}

template <class W, class A>
void MOE_V2<W, A>::free_shared_buffers() {
  for (ForwardScratch* set : {&decode_scratch_, &prefill_scratch_}) {
    numa_free_pinned(set->gate_out);
    numa_free_pinned(set->up_out);
    numa_free_pinned(set->down_out);
    numa_free_pinned(set->input_copy);
    numa_free_pinned(set->grouped_input);
    *set = ForwardScratch{};
  }
}

template <class W, class A>
void MOE_V2<W, A>::alloc_decode_staging() {
  using lifecycle_detail::alloc_pinned_or_throw;
  DecodeStaging& s = decode_staging_;
  s.max_num_seqs = config_.max_num_seqs;
  s.hidden_size = config_.hidden_size;
  s.top_k = config_.top_k;
  const int64_t rows = config_.max_num_seqs, H = config_.hidden_size, K = config_.top_k;
  s.input = alloc_pinned_or_throw<A>(*this, rows * H);
  s.expert_ids = alloc_pinned_or_throw<int>(*this, K * rows);
  s.weights = alloc_pinned_or_throw<float>(*this, K * rows);
  s.output = alloc_pinned_or_throw<float>(*this, rows * H);
  // The first decode may copy back rows of slots no task wrote.
  std::memset(static_cast<void*>(s.input), 0, static_cast<size_t>(rows * H) * sizeof(A));
  std::memset(s.expert_ids, 0, static_cast<size_t>(K * rows) * sizeof(int));
  std::memset(s.weights, 0, static_cast<size_t>(K * rows) * sizeof(float));
  std::memset(s.output, 0, static_cast<size_t>(rows * H) * sizeof(float));
}

template <class W, class A>
void MOE_V2<W, A>::free_decode_staging() {
  DecodeStaging& s = decode_staging_;
  numa_free_pinned(s.input);
  numa_free_pinned(s.expert_ids);
  numa_free_pinned(s.weights);
  numa_free_pinned(s.output);
  s = DecodeStaging{};
}

}  // namespace xq
