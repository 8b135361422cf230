// Grouping of a batch's (token, choice) pairs by expert, for the multi-token
// forward: every expert then multiplies one contiguous block of rows with each
// of its weight blocks instead of one row per (token, expert).
//
// Numbering: pair i = t * k + j (token t, choice j) with expert e owns grouped
// row offsets[e] + slot, where slot counts the earlier pairs of the same
// expert in token-major order (t ascending, then j). So the rows of expert e
// are [offsets[e], offsets[e] + counts[e]), ordered by token then choice, and a
// token that lists an expert twice owns two of its rows.
//
// A choice whose id lies outside [0, expert_num) (the -1 of an empty choice,
// or a corrupt id) owns no row and takes no part in any sum: indexing the
// routing arrays or the weight buffers with it would read out of bounds.
//
// Built serially on the calling thread before the first job; the task bodies
// only read it. Row numbers are 64-bit because they are multiplied by row
// widths (a 300k-token prompt times hidden 7168 passes 2^31 elements).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace xq {

struct ExpertRouting {
  struct Pair {
    int32_t expert;  // -1 when the choice is empty (or its id out of range)
    int32_t slot;    // index of the pair among its expert's rows; -1 when empty
  };

  int qlen = 0;
  int k = 0;
  std::vector<int32_t> counts;   // [expert_num] rows routed to each expert
  std::vector<int64_t> offsets;  // [expert_num + 1] first row of each expert; last = total rows
  std::vector<Pair> pairs;       // [qlen * k] in token-major order

  int64_t total_rows() const { return offsets.back(); }
  // Grouped row of pair i, or -1 for an empty choice.
  int64_t row_of(int64_t i) const {
    const Pair p = pairs[static_cast<size_t>(i)];
    return p.expert < 0 ? -1 : offsets[static_cast<size_t>(p.expert)] + p.slot;
  }
};

inline bool is_routed_expert(int32_t id, int expert_num) { return id >= 0 && id < expert_num; }

// The caller's expert ids and routing weights of one call (or chunk), read
// once before the first job. Every phase of the call uses this copy: the
// caller's buffers may change while the call runs (another thread writing
// them while the interpreter lock is released elsewhere, an unfinished
// asynchronous copy into a pinned buffer), and phases that read different
// ids disagree about which grouped rows exist, so a combine would read a row
// that no phase wrote, or before the scratch.
struct RoutingSnapshot {
  std::vector<int32_t> ids;
  std::vector<float> weights;

  RoutingSnapshot(int64_t pairs, const int32_t* expert_ids, const float* routing_weights)
      : ids(expert_ids, expert_ids + (pairs > 0 ? pairs : 0)),
        weights(routing_weights, routing_weights + (pairs > 0 ? pairs : 0)) {}
};

// Raises std::length_error for a negative qlen (or k), before anything else.
inline ExpertRouting route_by_expert(int qlen, int k, const int32_t* expert_ids, int expert_num) {
  if (qlen < 0 || k < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  ExpertRouting r;
  r.qlen = qlen;
  r.k = k;
  const int num_experts = expert_num > 0 ? expert_num : 0;
  r.counts.assign(static_cast<size_t>(num_experts), 0);
  r.offsets.assign(static_cast<size_t>(num_experts) + 1, 0);
  const int64_t n_pairs = static_cast<int64_t>(qlen) * k;
  r.pairs.resize(static_cast<size_t>(n_pairs));
  for (int64_t i = 0; i < n_pairs; ++i) {
    const int32_t e = expert_ids[i];
    if (is_routed_expert(e, num_experts)) {
      r.pairs[static_cast<size_t>(i)] = {e, r.counts[static_cast<size_t>(e)]++};
    } else {
      r.pairs[static_cast<size_t>(i)] = {-1, -1};
    }
  }
  int64_t sum = 0;
  for (int e = 0; e < num_experts; ++e) {
    r.offsets[static_cast<size_t>(e)] = sum;
    sum += r.counts[static_cast<size_t>(e)];
  }
  r.offsets[static_cast<size_t>(num_experts)] = sum;
  return r;
}

}  // namespace xq
