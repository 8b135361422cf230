// The row groups of a prefill's used experts and the grouped GEMM problems
// built on them: pure host arithmetic, expectations written from the layout
// rules (groups of multiples of 8 rows back to back in list order, or the
// prefix-sum offsets as they are when no group needs padding).
#include "cuda/gemm/grouped_gemm_problems.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace xq {
namespace {

struct RowCase {
  const char* what;
  std::vector<int> counts, offsets, active;
  std::vector<int> rows;
  std::vector<int64_t> first;
  int64_t total;
  bool padded;
};

TEST(ExpertRowGroups, PadsEveryUsedExpertWhenOneIsUnalignedElseKeepsTheOffsets) {
  const RowCase cases[] = {
      {"3 and 16 rows: both padded, back to back",
       {3, 0, 16}, {0, 3, 3}, {0, 2}, {8, 0, 16}, {0, 0, 8}, 24, true},
      {"the part's example: 5, 8, -, 17",
       {5, 8, 0, 17}, {0, 5, 13, 13}, {0, 1, 3}, {8, 8, 0, 24}, {0, 8, 0, 16}, 40, true},
      {"an active expert without rows gets no group",
       {3, 0, 16}, {0, 3, 3}, {0, 1, 2}, {8, 0, 16}, {0, 0, 8}, 24, true},
      {"all multiples of 8: the device offsets as they are",
       {8, 0, 16, 24}, {0, 8, 8, 24}, {0, 2, 3}, {8, 0, 16, 24}, {0, 0, 8, 24}, 48, false},
      {"nothing used", {0, 0}, {0, 0}, {}, {0, 0}, {0, 0}, 0, false},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ExpertRowGroups g = expert_row_groups(c.counts, c.offsets, c.active, int(c.counts.size()));
    EXPECT_EQ(g.counts, c.rows);
    EXPECT_EQ(g.offsets, c.first);
    EXPECT_EQ(g.total, c.total);
    EXPECT_EQ(g.padded, c.padded);
  }
}

// Addresses only: the problems are never run here.
using E = uint16_t;
E* fake(uintptr_t address) { return reinterpret_cast<E*>(address); }
uintptr_t at(const E* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(GroupedGemmProblems, OneProblemPerUsedExpertWithRowsInListOrder) {
  const std::vector<int> counts = {3, 0, 16, 0};
  const std::vector<int> active = {0, 1, 2};  // expert 1 listed but without rows
  const ExpertRowGroups rows = expert_row_groups(counts, {0, 3, 3, 19}, active, 4);
  const int K = 64, N = 40;
  const uintptr_t a = 0x100000, b = 0x200000, d = 0x300000;
  const int slot[] = {0, 1, 2, -1};

  for (const int* expert_slot : {slot, static_cast<const int*>(nullptr)}) {
    SCOPED_TRACE(expert_slot ? "slots" : "expert id as slot");
    const auto problems = grouped_gemm_problems<E>(rows, counts, active, expert_slot, fake(a), fake(b), fake(d), K, N);
    ASSERT_EQ(problems.size(), 2u);
    // Expert 0: rows 0..7 (3 real, padded to 8); expert 2: rows 8..23.
    const int experts[] = {0, 2};
    const int64_t first[] = {0, 8};
    const int m[] = {8, 16};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(problems[i].m, m[i]);
      EXPECT_EQ(problems[i].n, N);
      EXPECT_EQ(problems[i].k, K);
      EXPECT_EQ(at(problems[i].A), a + uintptr_t(first[i] * K * 2));
      EXPECT_EQ(at(problems[i].B), b + uintptr_t(int64_t(experts[i]) * N * K * 2)) << "slot of expert " << experts[i];
      EXPECT_EQ(at(problems[i].D), d + uintptr_t(first[i] * N * 2));
    }
  }
}

TEST(GroupedGemmProblems, OffsetsAreFormedIn64Bits) {
  // 2^20 rows before the expert's group and K = 4096: 2^32 elements into A.
  const int big = 1 << 20;
  const std::vector<int> counts = {big, 8}, active = {0, 1};
  const ExpertRowGroups rows = expert_row_groups(counts, {0, big}, active, 2);
  const int K = 4096, N = 2048;
  const int slot[] = {0, 70000};  // slot x N x K past 2^32 as well
  const auto problems = grouped_gemm_problems<E>(rows, counts, active, slot, fake(0x1000), fake(0x1000),
                                                 fake(0x1000), K, N);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(at(problems[1].A), 0x1000 + uintptr_t(int64_t(big) * K * 2));
  EXPECT_EQ(at(problems[1].B), 0x1000 + uintptr_t(int64_t(70000) * N * K * 2));
  EXPECT_EQ(at(problems[1].D), 0x1000 + uintptr_t(int64_t(big) * N * 2));
}

}  // namespace
}  // namespace xq
