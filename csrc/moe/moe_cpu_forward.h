// The engine's CPU forward members: decode_one (one token), forward_many_impl
// (many tokens grouped by expert), and the chunked prefill under the type's
// scratch gate (cpu_prefill, prefill_chunk) with its ungated counterpart on
// the decode scratch (forward_many). The stream-queued decode is in
// moe/moe_cpu_decode.h.
//
// The work itself is the format-independent task bodies of
// moe/moe_task_bodies.h run on the process's backend over a view of the
// engine's node buffers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cpu/backend/backend_numa.h"
#include "moe/cpu_forward_limits.h"
#include "moe/moe_task_bodies.h"
#include "moe/moe_v2.h"
#include "moe/scratch_gate.h"

namespace xq {

// What the task bodies read of an engine.
template <class W, class A>
LayerView make_layer_view(const MOE_V2<W, A>& e) {
  const MOEConfigV2& c = e.config_;
  auto projection = [&](const std::vector<NumaBlock>& blocks, const std::vector<void*>& ptrs,
                        const std::vector<void*>& scales, size_t block_bytes, int rows, int K, const float* global,
                        int global_stride, int global_index) {
    ProjectionView p;
    p.blocks = blocks.data();
    p.node_ptrs = ptrs.data();
    p.scale_ptrs = W::kHasScales ? scales.data() : nullptr;
    p.block_bytes = block_bytes;
    p.scale_slot_bytes =
        W::kHasScales ? scale_count(rows, K, c.groupN, c.groupK) * static_cast<uint64_t>(W::kScaleBytes) : 0;
    p.global_scales = W::kHasGlobalScale ? global : nullptr;
    p.global_stride = global_stride;
    p.global_index = global_index;
    return p;
  };
  LayerView L;
  L.cfg = c;
  L.up_rows = e.up_block_rows_;
  L.down_rows = e.down_block_rows_;
  L.w13_blocks = c.has_gate_proj ? e.gate_blocks_.data() : e.up_blocks_.data();
  // Global scales: gate at expert * num_w13_proj_, up at the last projection
  // of the expert, down at the expert.
  L.gate = projection(e.gate_blocks_, e.gate_node_ptrs_, e.gate_scale_ptrs_, e.gate_block_bytes_, e.up_block_rows_,
                      c.hidden_size, e.w13_global_scale_, e.num_w13_proj_, 0);
  L.up = projection(e.up_blocks_, e.up_node_ptrs_, e.up_scale_ptrs_, e.up_block_bytes_, e.up_block_rows_,
                    c.hidden_size, e.w13_global_scale_, e.num_w13_proj_, e.num_w13_proj_ - 1);
  L.down = projection(e.down_blocks_, e.down_node_ptrs_, e.down_scale_ptrs_, e.down_block_bytes_,
                      e.down_block_rows_, c.intermediate_size, e.w2_global_scale_, 1, 0);
  return L;
}

namespace forward_detail {
inline Backend_NUMA& backend() {
  Backend_NUMA* b = Backend_NUMA::instance();
  // Only an engine's construction starts the backend, so this cannot happen
  // for a live engine; a null here would crash a worker-less job instead.
  if (b == nullptr) throw std::runtime_error("the CPU backend has not been started");
  return *b;
}
}  // namespace forward_detail

template <class W, class A>
void MOE_V2<W, A>::decode_one(int k, const int* expert_ids, const float* weights, const A* input, float* output) {
  const ForwardScratch& s = decode_scratch_;
  decode_layer<W, A>(forward_detail::backend(), make_layer_view(*this), k, expert_ids, weights, input, output,
                     DecodeRows{s.gate_out, s.up_out, s.down_out});
}

template <class W, class A>
void MOE_V2<W, A>::forward_many_impl(int qlen, int k, const int* expert_ids, const float* weights, const A* input,
                                     float* output, A* input_copy, A* grouped_input, float* gate_out, float* up_out,
                                     float* down_out) {
  if (qlen > 0 && (input_copy == nullptr || grouped_input == nullptr || gate_out == nullptr ||
                   up_out == nullptr || down_out == nullptr))
    throw std::invalid_argument(std::string(engine_class_name<W, A>) +
                                ": forward_many_impl needs all five scratch buffers");
  forward_layer<W, A>(forward_detail::backend(), make_layer_view(*this), qlen, k, expert_ids, weights, input, output,
                      ForwardRows<A>{input_copy, grouped_input, gate_out, up_out, down_out});
}

template <class W, class A>
void MOE_V2<W, A>::forward_many(int qlen, int k, const int* expert_ids, const float* weights, const A* input,
                                float* output) {
  if (qlen <= 0) return;
  check_cpu_forward(*this, "forward_many");
  const ScratchCapacity cap = decode_capacity<MOE_V2>();
  std::string problem = capacity_problem("forward_many", cap, config_, k);
  if (problem.empty() && qlen > cap.rows)
    problem = "forward_many: qlen must not exceed the decode scratch's " + std::to_string(cap.rows) + " rows";
  if (!problem.empty()) throw std::invalid_argument(std::string(engine_class_name<W, A>) + ": " + problem);
  const ForwardScratch& s = decode_scratch_;
  forward_many_impl(qlen, k, expert_ids, weights, input, output, s.input_copy, s.grouped_input, s.gate_out,
                    s.up_out, s.down_out);
}

template <class W, class A>
void MOE_V2<W, A>::prefill_chunk(int qlen, int k, const int* expert_ids, const float* weights, const A* input,
                                 float* output) {
  if (qlen <= 0) return;
  check_cpu_forward(*this, "prefill_chunk");
  const ScratchCapacity cap = prefill_capacity<MOE_V2>();
  std::string problem = capacity_problem("prefill_chunk", cap, config_, k);
  if (problem.empty() && qlen > cap.rows)
    problem = "prefill_chunk: qlen must not exceed the prefill scratch's " + std::to_string(cap.rows) + " rows";
  if (!problem.empty()) throw std::invalid_argument(std::string(engine_class_name<W, A>) + ": " + problem);
  ScratchGateHold hold(scratch_lock_);
  const ForwardScratch& s = prefill_scratch_;
  forward_many_impl(qlen, k, expert_ids, weights, input, output, s.input_copy, s.grouped_input, s.gate_out,
                    s.up_out, s.down_out);
}

template <class W, class A>
void MOE_V2<W, A>::cpu_prefill(int qlen, int k, const int* expert_ids, const float* weights, const A* input,
                               float* output) {
  if (qlen <= 0) return;
  const std::string name = engine_class_name<W, A>;
  check_cpu_forward(*this, "cpu_prefill");
  if (config_.group_max_len < 1)
    throw std::invalid_argument(name + ": cpu_prefill needs group_max_len >= 1, got " +
                                std::to_string(config_.group_max_len));
  const ScratchCapacity cap = prefill_capacity<MOE_V2>();
  const std::string problem = capacity_problem("cpu_prefill", cap, config_, k);
  if (!problem.empty()) throw std::invalid_argument(name + ": " + problem);
  if (expert_ids == nullptr || weights == nullptr || input == nullptr || output == nullptr)
    throw std::invalid_argument(name + ": cpu_prefill needs non-null expert_ids, weights, input and output");

  // An engine with a longer group_max_len than the type's first still runs
  // in chunks the shared scratch can hold.
  const int64_t chunk = std::min<int64_t>(config_.group_max_len, cap.rows);
  const int64_t H = config_.hidden_size;
  const ForwardScratch& s = prefill_scratch_;
  for (int64_t done = 0; done < qlen;) {
    const int n = static_cast<int>(std::min<int64_t>(chunk, qlen - done));
    {
      // Taken and given back per chunk, so prompts of two callers interleave
      // at chunk boundaries.
      ScratchGateHold hold(scratch_lock_);
      forward_many_impl(n, k, expert_ids + done * k, weights + done * k, input + done * H, output + done * H,
                        s.input_copy, s.grouped_input, s.gate_out, s.up_out, s.down_out);
    }
    done += n;
  }
}

}  // namespace xq
