// The grouped GEMM problems of one projection of a GPU prefill: the row group
// of every used expert and one problem per expert that has rows. Pure host
// arithmetic; the driver and the three builders (grouped_projection_gemm.h)
// derive the same row layout from the same per-expert counts with it.
// Free of CUDA and CUTLASS headers.
#pragma once

#include <cstdint>
#include <vector>

namespace xq {

// One product D = A x B of a grouped launch; all pointers are device addresses.
template <class T>
struct GroupedGemmProblem {
  int m, n, k;
  const T* A;  // [m][k] row-major
  const T* B;  // the expert's [n][k] weights: a k x n column-major matrix, leading dimension k
  T* D;        // [m][n] row-major
};

// Rows are grouped by expert in groups of a multiple of 8 rows: the GEMM's
// 128-bit accesses need every group to start on a multiple of 8 rows.
inline constexpr int kExpertRowAlign = 8;

// The row groups of the used experts of a call, indexed by expert id.
struct ExpertRowGroups {
  std::vector<int> counts;       // rows of each used expert's group; 0 for the others
  std::vector<int64_t> offsets;  // first row of each used expert's group; 0 for the others
  int64_t total = 0;             // rows of all groups
  bool padded = false;           // the groups were rounded up to multiples of 8
};

// From the per-expert pair counts and the exclusive prefix sums of the routing
// metadata (num_experts entries each) and the ascending list of used experts:
// when every used expert's count is a multiple of 8 the groups are the counts
// at the prefix-sum offsets as they are; otherwise every used expert with
// rows, aligned or not, is rounded up to a multiple of 8 and the groups are
// laid back to back in list order.
ExpertRowGroups expert_row_groups(const std::vector<int>& counts, const std::vector<int>& offsets,
                                  const std::vector<int>& active, int num_experts);

// One problem per used expert with rows, in list order: its group of rows of
// A ([rows][K]) times its slot's [N][K] weights in B, into the same rows of D
// ([rows][N]). The slot is expert_slot[e], or e itself when expert_slot is
// null. Offsets are element counts formed in 64 bits.
template <class T>
std::vector<GroupedGemmProblem<T>> grouped_gemm_problems(const ExpertRowGroups& rows, const std::vector<int>& counts,
                                                         const std::vector<int>& active, const int* expert_slot,
                                                         const T* A, const T* B, T* D, int K, int N) {
  std::vector<GroupedGemmProblem<T>> problems;
  for (int e : active) {
    if (counts[e] == 0) continue;
    const int64_t slot = expert_slot != nullptr ? expert_slot[e] : e;
    const int64_t first = rows.offsets[e];
    problems.push_back({rows.counts[e], N, K, A + first * K, B + slot * N * K, D + first * N});
  }
  return problems;
}

}  // namespace xq
