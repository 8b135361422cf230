// The task bodies of the CPU forward, written once for every weight format
// over the format's products (moe/moe_format_bodies.h): the single-token
// decode (two jobs) and the grouped forward over many tokens (four jobs).
//
// Task ids and NUMA placement. A projection cut into n blocks is placed on the
// process's nodes exactly as the job runner splits n units: node r holds
// blocks [first_block, first_block + block_count) of every expert and runs the
// task ids [K * first_block, K * (first_block + block_count)) of a job (K, n).
// A body therefore decodes its id from its own node's NumaBlock alone:
//   local = id - K * first_block, u = local / block_count, b = local % block_count
// where u is the slot group (decode gate/up; the decode's down job has K = 1),
// the expert (grouped projections) or the token (grouped combine), and b the node-local block; the weights it reads are the
// block of (u's expert, b) in its own node's buffer, and it writes output
// columns (first_block + b) * R .. + R - 1. No weight crosses a node.
//
// Choices whose expert id lies outside [0, expert_num) (the -1 of an empty
// choice or a corrupt id) add nothing: no task reads weights for them and
// their routing weight is never read.
//
// Everything here is independent of the engine object: the bodies read a
// LayerView of the engine's members and run on the backend they are given, so
// a test can run them on a fake multi-node backend over its own node buffers.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu/backend/backend_numa.h"
#include "moe/activation.h"
#include "moe/config_records.h"
#include "moe/expert_routing.h"
#include "moe/moe_format_bodies.h"
#include "moe/numa_block.h"

namespace xq {

// One projection as the tasks see it; every array is indexed by absolute node
// id.
struct ProjectionView {
  const NumaBlock* blocks;      // the partition the job of this projection runs over
  void* const* node_ptrs;       // node weight buffers, [expert][local block][block]
  void* const* scale_ptrs;      // node scale buffers in the same order; null without scales
  uint64_t block_bytes;         // bytes of one weight block
  uint64_t scale_slot_bytes;    // bytes of one block's scale slot; 0 without scales
  const float* global_scales;   // [expert][global_stride], entry global_index; null: 1.0
  int global_stride;
  int global_index;

  BlockRef block(int node, int expert, int local_block, int block_count) const {
    const uint64_t pos = static_cast<uint64_t>(expert) * static_cast<uint64_t>(block_count) +
                         static_cast<uint64_t>(local_block);
    BlockRef r;
    r.weights = static_cast<const uint8_t*>(node_ptrs[node]) + pos * block_bytes;
    r.scales = (scale_ptrs != nullptr && scale_ptrs[node] != nullptr)
                   ? static_cast<const uint8_t*>(scale_ptrs[node]) + pos * scale_slot_bytes
                   : nullptr;
    r.global_scale = global_scales != nullptr
                         ? global_scales[static_cast<int64_t>(expert) * global_stride + global_index]
                         : 1.0f;
    return r;
  }
};

struct LayerView {
  MOEConfigV2 cfg;
  int up_rows;                  // block rows of the gate and up projections
  int down_rows;                // block rows of the down projection
  const NumaBlock* w13_blocks;  // the gate/up jobs' partition: the gate's with a gate projection, else the up's
  ProjectionView gate;          // unused without a gate projection
  ProjectionView up;
  ProjectionView down;
};

// The fp32 scratch rows of the single-token path: row s of each belongs to
// slot s.
struct DecodeRows {
  float* gate_out;  // [k][intermediate_size]
  float* up_out;    // [k][intermediate_size]
  float* down_out;  // [k][hidden_size]
};

// One scratch set of the grouped path, in the order forward_many_impl takes
// it.
template <class A>
struct ForwardRows {
  A* input_copy;      // [qlen][hidden_size]
  A* grouped_input;   // [rows][hidden_size], rows grouped by expert
  float* gate_out;    // [rows][intermediate_size]
  float* up_out;      // [rows][intermediate_size], activated in place
  float* down_out;    // [rows][hidden_size]
};

namespace combine_detail {
// out = w * d (one rounded product) or out = fma(w, d, out), elementwise, in
// 16-lane steps where the build has them, then 8 lanes, then scalar: every
// element gets the same single operation whatever its position.
template <bool kFused>
inline void weighted_step(float* out, const float* d, float w, int64_t n) {
  int64_t j = 0;
#if defined(__AVX512F__)
  const __m512 w16 = _mm512_set1_ps(w);
  for (; j + 16 <= n; j += 16) {
    const __m512 v = _mm512_loadu_ps(d + j);
    _mm512_storeu_ps(out + j, kFused ? _mm512_fmadd_ps(w16, v, _mm512_loadu_ps(out + j)) : _mm512_mul_ps(w16, v));
  }
#endif
  const __m256 w8 = _mm256_set1_ps(w);
  for (; j + 8 <= n; j += 8) {
    const __m256 v = _mm256_loadu_ps(d + j);
    _mm256_storeu_ps(out + j, kFused ? _mm256_fmadd_ps(w8, v, _mm256_loadu_ps(out + j)) : _mm256_mul_ps(w8, v));
  }
  for (; j < n; ++j) out[j] = kFused ? std::fma(w, d[j], out[j]) : w * d[j];
}
}  // namespace combine_detail

// out[0 .. n) = the routing-weighted sum of the k slots' rows (row_of(s) is
// slot s's row at the same columns): slot 0's term is one rounded product (not
// a fused multiply-add onto +0: the two differ in the sign of a zero), or +0
// when slot 0 is empty; every later routed slot is one fused multiply-add, in
// slot order. Empty slots are skipped and their weight is never read. Each
// column sees the same operations whatever the vector width.
template <class RowOf>
inline void combine_columns(float* out, int64_t n, int k, const int32_t* ids, const float* weights, int expert_num,
                            RowOf row_of) {
  if (is_routed_expert(ids[0], expert_num)) {
    combine_detail::weighted_step<false>(out, row_of(0), weights[0], n);
  } else {
    std::memset(out, 0, static_cast<size_t>(n) * sizeof(float));
  }
  for (int s = 1; s < k; ++s) {
    if (!is_routed_expert(ids[s], expert_num)) continue;
    combine_detail::weighted_step<true>(out, row_of(s), weights[s], n);
  }
}

// Decodes a task id of a job (K, n) over partition P on the running worker's
// node; false when the node holds no block of P.
struct TaskPos {
  int node;
  NumaBlock p;
  int unit;         // slot, expert or token
  int local_block;  // block index within the node
};
inline bool decode_task_id(const NumaBlock* P, int K, int id, TaskPos& t) {
  t.node = Backend_NUMA::numa_node_;
  t.p = P[t.node];
  if (t.p.block_count == 0) return false;
  const int64_t local = static_cast<int64_t>(id) - static_cast<int64_t>(K) * t.p.first_block;
  t.unit = static_cast<int>(local / t.p.block_count);
  t.local_block = static_cast<int>(local % t.p.block_count);
  return true;
}

// Slots per task in the decode's gate/up job and in its down job: a task runs
// one block index for a group of slots, so the token's row meets the gate and
// up blocks of two experts (four blocks, eight chains) and a down task the
// down blocks of four slots, each through its own row. Four blocks per loop
// were the fastest group on one thread (see BlockGroup::kMaxBlocks: against
// one block per call, cold 32-column blocks, K 2048: FP8 8.2 -> 12.2 GB/s,
// WNA16 8.8 -> 11.3, NVFP4 8.0 -> 10.4, MXFP4 8.1 -> 10.5; down rows of K 768
// 7.9-8.9 -> 9.3-11.2). The larger tasks still leave every worker several
// (top-8, 2048x768: 96 gate/up and 128 down tasks for 8 workers). Decode of
// that layer, 128 experts, top-8, 8 workers, GB/s, against one slot per task
// (gate+up pair, one down block) and the other splits (1 up slot / 4 down,
// 2 / 2):
//   FP8 87.7 -> 94.3 (90.5, 91.5)    WNA16 76.4 -> 87.1 (84.5, 87.0)
//   NVFP4 72.2 -> 81.5 (77.1, 78.7)  MXFP4 73.0 -> 81.9 (78.2, 78.7)
// and on one thread FP8 12.3 -> 12.6, WNA16 11.2 -> 12.3, NVFP4 10.1 -> 11.1,
// MXFP4 10.2 -> 11.1 (8-core AVX-512 Xeon test VM, best of three runs
// alternated, load average 4-8 from other builds).
constexpr int kDecodeUpSlots = 2;
constexpr int kDecodeDownSlots = 4;
static_assert(2 * kDecodeUpSlots <= BlockGroup::kMaxBlocks && kDecodeDownSlots <= BlockGroup::kMaxBlocks,
              "a decode task's blocks fit one group call");

inline int slot_groups(int k, int slots_per_group) { return (k + slots_per_group - 1) / slots_per_group; }

// The end of a decode job. Its tasks are coarse (a gate/up task streams four
// blocks, a down task one block of every slot), and whole tasks leave the
// workers idle at the job's end: with stealing the last workers finish up to
// one task apart. So a job's tasks leave out the last `blocks` local blocks
// of each node, and these run as `per_block` finer pieces each (one slot's
// gate and up blocks; one slot group's down blocks) that the node's workers
// claim one at a time once nothing of the job is left to steal (the job's
// epilogue). About one piece per worker of the node. Decode at 2048x768,
// top-8, FP8, 6 workers, traced (wall time of each job against the sum of
// its tasks' times over the workers): the time lost at the end of the
// gate/up job fell from 15.8-17.8 to 10.1-12.1 us and of the down job from
// 9.5-13.2 to 7.8-8.7 us, per token of about 550 us; two or three pieces per
// worker gave no further gain. End to end the gain is near the noise of the
// shared test machine: tails on and off alternated in one process, 30-40
// rounds each, 8 and 7 workers, the median speed ratio of paired rounds was
// 0.99-1.017 over four sessions (FP8, WNA16, NVFP4, MXFP4; about +1% in
// most; 8-core AVX-512 Xeon test VM, load average 5-7 from other work).
// Pieces only regroup whole blocks: every output keeps its chain.
struct DecodeTail {
  int blocks = 0;     // local blocks at the end of the node's range run as pieces
  int per_block = 1;  // pieces per such block

  int pieces() const { return blocks * per_block; }
  bool in_tail(const NumaBlock& p, int local_block) const { return local_block >= p.block_count - blocks; }
  int local_block(const NumaBlock& p, int piece) const { return p.block_count - blocks + piece / per_block; }
  int part(int piece) const { return piece % per_block; }
};

// The tail of a node holding block_count blocks of a job, for `workers`
// workers of that node.
inline DecodeTail decode_tail(int block_count, int per_block, int workers) {
  DecodeTail t;
  t.per_block = std::max(1, per_block);
  t.blocks = std::clamp((workers + t.per_block - 1) / t.per_block, 0, std::max(0, block_count));
  return t;
}

// One claim counter per node, each on its own cache line.
struct alignas(64) NodeCounter {
  std::atomic<int> next{0};
};

// Runs run(i) for the pieces [0, count) not yet claimed from `next`.
template <class Run>
inline void claim_pieces(std::atomic<int>& next, int count, const Run& run) {
  for (int i = next.fetch_add(1, std::memory_order_relaxed); i < count;
       i = next.fetch_add(1, std::memory_order_relaxed))
    run(i);
}

// One token through the layer: two jobs (gate and up with the activation;
// down with the weighted combine). k >= 1 rows of `rows` are used, one per slot.
template <class W, class A>
void decode_layer(Backend_NUMA& backend, const LayerView& L, int k, const int32_t* expert_ids_in,
                  const float* weights_in, const A* input, float* output, const DecodeRows& rows) {
  using F = FormatBodies<W, A>;
  const MOEConfigV2& cfg = L.cfg;
  const int64_t H = cfg.hidden_size, I = cfg.intermediate_size;
  const int E = cfg.expert_num;
  const int Ru = L.up_rows, Rd = L.down_rows;
  const int n_up = cfg.intermediate_size / Ru, n_down = cfg.hidden_size / Rd;
  const RoutingSnapshot routing(k, expert_ids_in, weights_in);
  const int32_t* const expert_ids = routing.ids.data();
  const float* const weights = routing.weights.data();

  // Slots go through the kernels in groups (group u holds slots u * G ..
  // u * G + G - 1 below k): a gate/up task takes one local block of every
  // routed slot of its group (the task scheme's unit is the group), a down
  // task the same block of each group in turn. A single block is the plain
  // one-block product.
  const int up_groups = slot_groups(k, kDecodeUpSlots), down_groups = slot_groups(k, kDecodeDownSlots);
  const std::vector<std::vector<int>>& node_workers = backend.node_threads();
  auto tail_of = [&](int node, const NumaBlock& p, int per_block) {
    return decode_tail(p.block_count, per_block, static_cast<int>(node_workers[static_cast<size_t>(node)].size()));
  };
  std::vector<NodeCounter> claimed(2 * node_workers.size());  // [node] gate/up, [nodes + node] down

  // The gate and up blocks of slots [s_begin, s_end) at one local block, then
  // their activation.
  auto gate_up_slots = [&](int node, const NumaBlock& p, int local_block, int s_begin, int s_end) {
    const int64_t col0 = static_cast<int64_t>(p.first_block + local_block) * Ru;
    BlockRef blocks[2 * kDecodeUpSlots];
    float* outs[2 * kDecodeUpSlots];
    float* ups[kDecodeUpSlots];
    float* gates[kDecodeUpSlots];
    int n = 0, routed = 0;
    for (int s = s_begin; s < s_end; ++s) {
      const int e = expert_ids[s];
      if (!is_routed_expert(e, E)) continue;
      ups[routed] = rows.up_out + s * I + col0;
      gates[routed] = cfg.has_gate_proj ? rows.gate_out + s * I + col0 : nullptr;
      if (cfg.has_gate_proj) {
        blocks[n] = L.gate.block(node, e, local_block, p.block_count);
        outs[n++] = gates[routed];
      }
      blocks[n] = L.up.block(node, e, local_block, p.block_count);
      outs[n++] = ups[routed++];
    }
    if (n == 1 || !row_group<F>(blocks, n, input, outs, Ru, H, cfg))
      for (int i = 0; i < n; ++i) F::act_row(blocks[i], input, outs[i], Ru, H, cfg);
    for (int i = 0; i < routed; ++i) apply_activation(ups[i], gates[i], Ru, cfg);
  };
  const JobFunction decode_gate_up_task = [&](int id) {
    TaskPos t;
    if (!decode_task_id(L.w13_blocks, up_groups, id, t)) return;
    if (tail_of(t.node, t.p, k).in_tail(t.p, t.local_block)) return;
    gate_up_slots(t.node, t.p, t.local_block, t.unit * kDecodeUpSlots, std::min(k, (t.unit + 1) * kDecodeUpSlots));
  };
  // The gate/up tail: one slot per piece.
  const JobFunction decode_gate_up_tail = [&](int) {
    const int node = Backend_NUMA::numa_node_;
    const NumaBlock p = L.w13_blocks[node];
    const DecodeTail tail = tail_of(node, p, k);
    claim_pieces(claimed[static_cast<size_t>(node)].next, tail.pieces(), [&](int i) {
      gate_up_slots(node, p, tail.local_block(p, i), tail.part(i), tail.part(i) + 1);
    });
  };

  // The down blocks of slot group u at one local block.
  auto down_group = [&](int node, const NumaBlock& p, int local_block, int u) {
    const int64_t col0 = static_cast<int64_t>(p.first_block + local_block) * Rd;
    BlockRef blocks[kDecodeDownSlots];
    const float* ins[kDecodeDownSlots];
    float* outs[kDecodeDownSlots];
    int n = 0;
    const int s_end = std::min(k, (u + 1) * kDecodeDownSlots);
    for (int s = u * kDecodeDownSlots; s < s_end; ++s) {
      const int e = expert_ids[s];
      if (!is_routed_expert(e, E)) continue;
      blocks[n] = L.down.block(node, e, local_block, p.block_count);
      ins[n] = rows.up_out + s * I;
      outs[n++] = rows.down_out + s * H + col0;
    }
    if (n == 1 || !row_group<F>(blocks, n, static_cast<const float* const*>(ins), outs, Rd, I, cfg))
      for (int i = 0; i < n; ++i) F::f32_row(blocks[i], ins[i], outs[i], Rd, I, cfg);
  };
  // The weighted sum of a down block's columns, which only that block's rows
  // feed.
  auto combine_block = [&](const NumaBlock& p, int local_block) {
    const int64_t col0 = static_cast<int64_t>(p.first_block + local_block) * Rd;
    combine_columns(output + col0, Rd, k, expert_ids, weights, E,
                    [&](int s) { return rows.down_out + s * H + col0; });
  };
  // One task per down block: the down blocks of every slot group at that
  // block, then the block's weighted sum. Folding the sum into the down job
  // saves the third job's post, wait and barrier (empty decode, 8 workers:
  // 13.6-15.5 -> 8.3-12.1 us); n_down tasks of k blocks each still leave
  // every worker several (64 at 2048x768 for 8 workers).
  const JobFunction decode_down_task = [&](int id) {
    TaskPos t;
    if (!decode_task_id(L.down.blocks, 1, id, t)) return;
    if (tail_of(t.node, t.p, down_groups).in_tail(t.p, t.local_block)) return;
    for (int u = 0; u < down_groups; ++u) down_group(t.node, t.p, t.local_block, u);
    combine_block(t.p, t.local_block);
  };
  // The down tail: one slot group per piece; the piece that finishes a
  // block's last group sums the block (the counter's acquire-release makes
  // the other pieces' rows visible to it).
  std::vector<std::atomic<int>> groups_done(static_cast<size_t>(n_down));
  const JobFunction decode_down_tail = [&](int) {
    const int node = Backend_NUMA::numa_node_;
    const NumaBlock p = L.down.blocks[node];
    const DecodeTail tail = tail_of(node, p, down_groups);
    claim_pieces(claimed[node_workers.size() + static_cast<size_t>(node)].next, tail.pieces(), [&](int i) {
      const int b = tail.local_block(p, i);
      down_group(node, p, b, tail.part(i));
      std::atomic<int>& done = groups_done[static_cast<size_t>(p.first_block + b)];
      if (done.fetch_add(1, std::memory_order_acq_rel) == down_groups - 1) combine_block(p, b);
    });
  };

  // Every node with blocks of a job has a worker with a share of it (its
  // block_count * K ids are at least one), and that worker's epilogue claims
  // whatever pieces of the node are left.
  const JobFunction none;
  backend.do_k_work_stealing_job(up_groups, n_up, none, decode_gate_up_task, decode_gate_up_tail);
  backend.do_k_work_stealing_job(1, n_down, none, decode_down_task, decode_down_tail);
}

// qlen tokens through the layer, grouped by expert: gather, gate and up with
// the activation, down, combine; each job a barrier for the next. The scratch
// set must hold qlen input rows and qlen * k grouped rows.
template <class W, class A>
void forward_layer(Backend_NUMA& backend, const LayerView& L, int qlen, int k, const int32_t* expert_ids_in,
                   const float* weights_in, const A* input, float* output, const ForwardRows<A>& s) {
  using F = FormatBodies<W, A>;
  const MOEConfigV2& cfg = L.cfg;
  const int64_t H = cfg.hidden_size, I = cfg.intermediate_size;
  const int E = cfg.expert_num;
  const int Ru = L.up_rows, Rd = L.down_rows;
  const int n_up = cfg.intermediate_size / Ru, n_down = cfg.hidden_size / Rd;

  // A negative qlen or k copies nothing; route_by_expert then refuses it.
  const RoutingSnapshot routing(qlen > 0 && k > 0 ? static_cast<int64_t>(qlen) * k : 0, expert_ids_in, weights_in);
  const int32_t* const expert_ids = routing.ids.data();
  const float* const weights = routing.weights.data();
  const ExpertRouting route = route_by_expert(qlen, k, expert_ids, E);
  if (qlen == 0) return;
  if (static_cast<int64_t>(qlen) * k > std::numeric_limits<int>::max())
    throw std::invalid_argument("forward_many_impl: qlen * k must fit a job's task count");

  std::memcpy(static_cast<void*>(s.input_copy), input, static_cast<size_t>(qlen * H) * sizeof(A));

  const JobFunction forward_gather_task = [&](int i) {
    const int64_t row = route.row_of(i);
    if (row < 0) return;
    const int64_t t = i / k;
    std::memcpy(static_cast<void*>(s.grouped_input + row * H), s.input_copy + t * H,
                static_cast<size_t>(H) * sizeof(A));
  };
  const JobFunction forward_gate_up_task = [&](int id) {
    TaskPos t;
    if (!decode_task_id(L.w13_blocks, E, id, t)) return;
    const int e = t.unit;
    const int64_t m = route.counts[static_cast<size_t>(e)];
    if (m == 0) return;
    const int64_t row0 = route.offsets[static_cast<size_t>(e)];
    const int64_t col0 = static_cast<int64_t>(t.p.first_block + t.local_block) * Ru;
    const A* a = s.grouped_input + row0 * H;
    float* gate = s.gate_out + row0 * I + col0;
    float* up = s.up_out + row0 * I + col0;
    const BlockRef up_block = L.up.block(t.node, e, t.local_block, t.p.block_count);
    if (cfg.has_gate_proj) {
      const BlockRef gate_block = L.gate.block(t.node, e, t.local_block, t.p.block_count);
      // An expert with one row takes its gate and up blocks in one loop: a
      // group gives each block exactly the chain of act_rows with m = 1 (the
      // formats offer groups only in the build where that holds).
      const BlockRef blocks[2] = {gate_block, up_block};
      float* const outs[2] = {gate, up};
      const bool one_row_done = m == 1 && row_group<F>(blocks, 2, a, outs, Ru, H, cfg);
      if (!one_row_done && !act_rows_pair<F>(gate_block, up_block, a, H, m, gate, up, I, Ru, H, cfg)) {
        F::act_rows(gate_block, a, H, m, gate, I, Ru, H, cfg);
        F::act_rows(up_block, a, H, m, up, I, Ru, H, cfg);
      }
    } else {
      F::act_rows(up_block, a, H, m, up, I, Ru, H, cfg);
    }
    for (int64_t r = 0; r < m; ++r)
      apply_activation(up + r * I, cfg.has_gate_proj ? gate + r * I : nullptr, Ru, cfg);
  };
  const JobFunction forward_down_task = [&](int id) {
    TaskPos t;
    if (!decode_task_id(L.down.blocks, E, id, t)) return;
    const int e = t.unit;
    const int64_t m = route.counts[static_cast<size_t>(e)];
    if (m == 0) return;
    const int64_t row0 = route.offsets[static_cast<size_t>(e)];
    const int64_t col0 = static_cast<int64_t>(t.p.first_block + t.local_block) * Rd;
    F::f32_rows(L.down.block(t.node, e, t.local_block, t.p.block_count), s.up_out + row0 * I, I, m,
                s.down_out + row0 * H + col0, H, Rd, I, cfg);
  };
  // Over the down partition, so each node combines the columns its own down
  // tasks wrote.
  const JobFunction forward_combine_task = [&](int id) {
    TaskPos t;
    if (!decode_task_id(L.down.blocks, qlen, id, t)) return;
    const int64_t tok = t.unit;
    const int64_t col0 = static_cast<int64_t>(t.p.first_block + t.local_block) * Rd;
    combine_columns(output + tok * H + col0, Rd, k, expert_ids + tok * k, weights + tok * k, E,
                    [&](int j) { return s.down_out + route.row_of(tok * k + j) * H + col0; });
  };

  const JobFunction none;
  // Without a routed pair no projection has rows: only the combine (zeros)
  // has work.
  if (route.total_rows() > 0) {
    backend.do_k_work_stealing_job(1, qlen * k, none, forward_gather_task, none);
    backend.do_k_work_stealing_job(E, n_up, none, forward_gate_up_task, none);
    backend.do_k_work_stealing_job(E, n_down, none, forward_down_task, none);
  }
  backend.do_k_work_stealing_job(qlen, n_down, none, forward_combine_task, none);
}

}  // namespace xq
