// Grouping of (token, choice) pairs by expert.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "moe/expert_routing.h"
#include "forward_test_util.h"

namespace xq {
namespace {

// Pair i is token i / k, choice i % k. Rows group by expert in id order and, within an expert,
// follow pair order; offsets is the running sum of counts, so expert 5 starts at row 2, after
// expert 3's two rows.
TEST(ExpertRouting, SlotsAreTokenMajor) {
  // Rows (3, 5) and (5, 3): expert 3 gets (0,0) then (1,1), expert 5 gets
  // (0,1) then (1,0).
  const std::vector<int32_t> ids = {3, 5, 5, 3};
  const auto r = route_by_expert(2, 2, ids.data(), 8);
  EXPECT_EQ(r.counts[3], 2);
  EXPECT_EQ(r.counts[5], 2);
  EXPECT_EQ(r.offsets[3], 0);
  EXPECT_EQ(r.offsets[4], 2);
  EXPECT_EQ(r.offsets[5], 2);
  EXPECT_EQ(r.offsets[6], 4);
  EXPECT_EQ(r.total_rows(), 4);
  EXPECT_EQ(r.row_of(0), 0);  // (0,0) -> expert 3, slot 0
  EXPECT_EQ(r.row_of(3), 1);  // (1,1) -> expert 3, slot 1
  EXPECT_EQ(r.row_of(1), 2);  // (0,1) -> expert 5, slot 0
  EXPECT_EQ(r.row_of(2), 3);  // (1,0) -> expert 5, slot 1
}

TEST(ExpertRouting, EmptyAndOutOfRangeChoicesOwnNoRow) {
  // -1, expert_num itself, a large id and another negative id are all empty
  // choices; the same expert twice in one token owns two rows.
  const int E = 4;
  const std::vector<int32_t> ids = {-1, 2, 2, 4, 1000, -7, 0, -1};
  // Only pairs 1, 2 and 6 are routed: pair 6 (expert 0) takes row 0, and pairs 1 and 2 (expert 2)
  // take rows 1 and 2 because offsets[2] = 1.
  const auto r = route_by_expert(2, 4, ids.data(), E);
  EXPECT_EQ(r.counts, (std::vector<int32_t>{1, 0, 2, 0}));
  EXPECT_EQ(r.offsets, (std::vector<int64_t>{0, 1, 1, 3, 3}));
  const std::vector<int64_t> rows = {-1, 1, 2, -1, -1, -1, 0, -1};
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(r.row_of(static_cast<int64_t>(i)), rows[i]) << i;
}

TEST(ExpertRouting, DegenerateSizes) {
  // With qlen 0 no id is read, so a null pointer is accepted, and offsets still holds expert_num +
  // 1 entries.
  const auto none = route_by_expert(0, 8, nullptr, 16);
  EXPECT_EQ(none.total_rows(), 0);
  EXPECT_EQ(none.offsets.size(), 17u);
  EXPECT_TRUE(none.pairs.empty());
  // A negative token count is rejected with std::length_error rather than yielding an empty
  // routing.
  EXPECT_THROW(route_by_expert(-1, 2, nullptr, 16), std::length_error);
  const std::vector<int32_t> all_empty(12, -1);
  const auto r = route_by_expert(3, 4, all_empty.data(), 16);
  EXPECT_EQ(r.total_rows(), 0);
}

TEST(ExpertRouting, EveryRoutedPairOwnsOneRowInItsExpertsRange) {
  std::mt19937 rng(test_seed());
  for (int trial = 0; trial < 50; ++trial) {
    const int E = 1 + static_cast<int>(rng() % 20), qlen = static_cast<int>(rng() % 40), k = 1 + static_cast<int>(rng() % 8);
    std::vector<int32_t> ids(static_cast<size_t>(qlen) * k);
    // Ids run one below and two above the valid range, so both kinds of empty choice appear; qlen
    // may be 0.
    for (auto& id : ids) id = static_cast<int32_t>(rng() % (E + 3)) - 1;  // -1 .. E+1
    const auto r = route_by_expert(qlen, k, ids.data(), E);
    std::set<int64_t> seen;
    std::vector<int64_t> last_row(static_cast<size_t>(E), -1);
    for (size_t i = 0; i < ids.size(); ++i) {
      const int64_t row = r.row_of(static_cast<int64_t>(i));
      if (ids[i] < 0 || ids[i] >= E) {
        EXPECT_EQ(row, -1);
        continue;
      }
      const size_t e = static_cast<size_t>(ids[i]);
      EXPECT_GE(row, r.offsets[e]);
      EXPECT_LT(row, r.offsets[e] + r.counts[e]);
      // Pairs are walked in order, so each expert's rows must strictly increase.
      EXPECT_GT(row, last_row[e]) << "rows of an expert follow pair order";
      last_row[e] = row;
      EXPECT_TRUE(seen.insert(row).second);
    }
    // Distinct rows inside each expert's range, as many as total_rows, mean every row belongs to
    // exactly one routed pair.
    EXPECT_EQ(static_cast<int64_t>(seen.size()), r.total_rows());
  }
}

}  // namespace
}  // namespace xq
