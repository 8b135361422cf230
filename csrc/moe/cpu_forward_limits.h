// What the CPU forward refuses before it queues or posts anything: layers its
// kernels cannot serve, and calls that do not fit the engine type's shared
// scratch and staging buffers.
//
// Construction stays permissive (the GPU path may serve a layer the CPU
// kernels cannot), so the refusal comes from cpu_decode and cpu_prefill, as
// std::invalid_argument with the reason.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "cpu/backend/numa_alloc.h"
#include "moe/config_records.h"
#include "moe/engine_types.h"
#include "moe/moe_format_bodies.h"

namespace xq {

// "" when the CPU kernels can serve a layer of this configuration with blocks
// of `block_rows` output features, else why not. The kernels write whole tiles
// of 32 columns and the activation works in 16-lane steps, and the jobs cover
// exactly intermediate_size / R and hidden_size / R column blocks.
template <class W, class A>
std::string cpu_forward_problem(const MOEConfigV2& cfg, int block_rows) {
  const std::string name = std::string(engine_class_name<W, A>) + ": ";
  if (block_rows < 32 || block_rows % 32 != 0)
    return name + "the CPU kernels need block rows (stride) that are a positive multiple of 32, got " +
           std::to_string(block_rows);
  if (cfg.hidden_size < 1 || cfg.intermediate_size < 1)
    return name + "hidden_size and intermediate_size must be positive, got " + std::to_string(cfg.hidden_size) +
           " and " + std::to_string(cfg.intermediate_size);
  if (cfg.hidden_size % block_rows != 0 || cfg.intermediate_size % block_rows != 0)
    return name + "hidden_size (" + std::to_string(cfg.hidden_size) + ") and intermediate_size (" +
           std::to_string(cfg.intermediate_size) + ") must be multiples of the block rows (" +
           std::to_string(block_rows) + ") for the CPU kernels";
  const std::string format = FormatBodies<W, A>::config_problem(cfg, block_rows);
  return format.empty() ? format : name + format;
}

// Raises std::invalid_argument with the reason when the CPU kernels cannot
// serve the engine's layer; `what` names the refusing call.
template <class Engine>
void check_cpu_forward(const Engine& e, const char* what) {
  const std::string problem =
      cpu_forward_problem<typename Engine::Traits, typename Engine::Act>(e.config_, e.up_block_rows_);
  if (!problem.empty()) throw std::invalid_argument(problem + " (" + what + ")");
}

// The shape a scratch set (or the staging) was made for by the type's first
// live engine: token rows, experts per token, row widths.
struct ScratchCapacity {
  int64_t rows = 0;
  int64_t top_k = 0;
  int64_t hidden = 0;
  int64_t intermediate = 0;
};

namespace limits_detail {
// Bytes requested for a NUMA block: its header keeps the raw size, which is
// the request plus the allocator's fixed padding.
inline int64_t requested_bytes(const void* block) {
  if (block == nullptr) return 0;
  NumaAllocHeader h;
  std::memcpy(&h, static_cast<const unsigned char*>(block) - sizeof h, sizeof h);
  return static_cast<int64_t>(h.size - kNumaAllocPadding);
}
inline int64_t div_or_zero(int64_t a, int64_t b) { return b > 0 ? a / b : 0; }
}  // namespace limits_detail

// The decode set and staging: the staging records its capacities; the row
// width of the intermediate buffers follows from the bytes of gate_out
// (top_k * rows * intermediate floats).
template <class Engine>
ScratchCapacity decode_capacity() {
  using namespace limits_detail;
  const auto& st = Engine::decode_staging_;
  ScratchCapacity c;
  c.rows = st.max_num_seqs;
  c.top_k = st.top_k;
  c.hidden = st.hidden_size;
  c.intermediate = div_or_zero(requested_bytes(Engine::decode_scratch_.gate_out) / 4, c.top_k * c.rows);
  return c;
}

// The prefill set, made by the same first engine: its rows from input_copy
// (rows * hidden elements), its intermediate width from gate_out.
template <class Engine>
ScratchCapacity prefill_capacity() {
  using namespace limits_detail;
  using A = typename Engine::Act;
  const auto& st = Engine::decode_staging_;
  const auto& s = Engine::prefill_scratch_;
  ScratchCapacity c;
  c.top_k = st.top_k;
  c.hidden = st.hidden_size;
  c.rows = div_or_zero(requested_bytes(s.input_copy) / static_cast<int64_t>(sizeof(A)), c.hidden);
  c.intermediate = div_or_zero(requested_bytes(s.gate_out) / 4, c.top_k * c.rows);
  return c;
}

// "" when an engine of this configuration fits the set, calling with k
// experts per token; else why not.
inline std::string capacity_problem(const char* what, const ScratchCapacity& c, const MOEConfigV2& cfg, int k) {
  if (k < 1 || k > c.top_k)
    return std::string(what) + ": k must lie in 1.." + std::to_string(c.top_k) + " (the top_k the type's buffers were made for), got " +
           std::to_string(k);
  if (cfg.hidden_size > c.hidden || cfg.intermediate_size > c.intermediate)
    return std::string(what) + ": this engine (hidden_size " + std::to_string(cfg.hidden_size) +
           ", intermediate_size " + std::to_string(cfg.intermediate_size) +
           ") is larger than the type's shared buffers (hidden_size " + std::to_string(c.hidden) +
           ", intermediate_size " + std::to_string(c.intermediate) +
           "), which the type's first live engine sized";
  if (c.rows < 1) return std::string(what) + ": the type's shared buffers hold no token rows";
  return {};
}

}  // namespace xq
