// The grouped GEMM's host arithmetic: which configuration each SM version
// runs, tiles per problem, the threadblock count of a launch and the leading
// dimensions of the four layout variants. Expectations are written from the
// configuration table's ranges and formulas, not from the code.
#include "cuda/gemm/grouped_gemm_config.h"

#include <gtest/gtest.h>

#include <string>

namespace xq {
namespace {

struct Selection {
  int sm;
  int tile_m, tile_n, inst_k, stages, threads, smem;  // 0: refused
  bool half_runs, bf16_runs;
};

TEST(GroupedGemmConfig, EverySmVersionRunsItsRangesConfiguration) {
  const Selection cases[] = {
      {0, 0, 0, 0, 0, 0, 0, false, false},
      {74, 0, 0, 0, 0, 0, 0, false, false},
      {75, 128, 128, 8, 3, 128, 49168, true, false},
      {79, 128, 128, 8, 3, 128, 49168, true, false},
      {80, 128, 256, 16, 5, 256, 122896, true, true},
      {85, 128, 256, 16, 5, 256, 122896, true, true},
      {86, 128, 128, 16, 4, 128, 65552, true, true},
      {87, 128, 128, 16, 4, 128, 65552, true, true},
      {88, 128, 128, 16, 4, 128, 65552, true, true},
      {89, 128, 128, 16, 4, 128, 65552, true, true},
      {90, 256, 128, 16, 5, 256, 122896, true, true},
      {100, 256, 128, 16, 5, 256, 122896, true, true},
      {119, 256, 128, 16, 5, 256, 122896, true, true},
      {120, 128, 256, 16, 4, 256, 98320, true, true},
      {121, 128, 256, 16, 4, 256, 98320, true, true},
  };
  for (const Selection& c : cases) {
    SCOPED_TRACE("SM " + std::to_string(c.sm));
    const GroupedGemmDispatch half = grouped_gemm_dispatch(c.sm, false);
    const GroupedGemmDispatch bf16 = grouped_gemm_dispatch(c.sm, true);
    if (c.tile_m == 0) {
      EXPECT_EQ(half.kind, GroupedGemmDispatch::kUnsupportedSm);
      EXPECT_EQ(bf16.kind, GroupedGemmDispatch::kUnsupportedSm);
      continue;
    }
    ASSERT_EQ(half.kind, GroupedGemmDispatch::kRun);
    EXPECT_EQ(bf16.kind, c.bf16_runs ? GroupedGemmDispatch::kRun : GroupedGemmDispatch::kNoBf16);
    EXPECT_EQ(bf16.config, half.config) << "both element types share the range's configuration";
    const GroupedGemmConfig& g = grouped_gemm_config(half.config);
    EXPECT_EQ(g.tile_m, c.tile_m);
    EXPECT_EQ(g.tile_n, c.tile_n);
    EXPECT_EQ(g.tile_k, 32);
    EXPECT_EQ(g.inst_k, c.inst_k);
    EXPECT_EQ(g.stages, c.stages);
    EXPECT_EQ(g.threads, c.threads);
    EXPECT_EQ(g.smem_bytes, c.smem);
  }
  // 86 to 88 and 89 are one configuration, hence the same kernels.
  EXPECT_EQ(grouped_gemm_dispatch(86, true).config, grouped_gemm_dispatch(89, true).config);
  EXPECT_NE(grouped_gemm_dispatch(85, true).config, grouped_gemm_dispatch(86, true).config);
}

TEST(GroupedGemmConfig, TilesCountRowsAndColumnsOfTheKernelsOrientation) {
  const GroupedGemmConfig& sm80 = grouped_gemm_config(GroupedGemmConfigId::kSm80);  // 128 x 256
  const GroupedGemmConfig& sm90 = grouped_gemm_config(GroupedGemmConfigId::kSm90);  // 256 x 128
  struct Case {
    const GroupedGemmConfig* c;
    int m, n;
    bool transposed;
    int tiles;
  };
  const Case cases[] = {
      {&sm80, 1000, 1024, false, 8 * 4},
      {&sm80, 256, 128, false, 2},
      {&sm80, 256, 128, true, 1},  // tiled as (n, m) = (128, 256)
      {&sm80, 128, 256, false, 1},
      {&sm80, 129, 257, false, 2 * 2},
      {&sm80, 127, 255, false, 1},
      {&sm80, 8, 8, true, 1},
      {&sm80, 0, 1024, false, 0},
      {&sm90, 1000, 1024, false, 4 * 8},
      {&sm90, 1000, 1024, true, 4 * 8},  // (1024 / 256) x ceil(1000 / 128)
      {&sm90, 257, 129, false, 2 * 2},
      {&sm90, 257, 129, true, 1 * 3},  // (129, 257)
  };
  for (const Case& t : cases) {
    EXPECT_EQ(grouped_gemm_problem_tiles(*t.c, t.m, t.n, t.transposed), t.tiles)
        << t.c->tile_m << "x" << t.c->tile_n << " m=" << t.m << " n=" << t.n << " transposed=" << t.transposed;
  }
}

TEST(GroupedGemmConfig, GridIsOneBlockPerTileForOneProblemElseAtMostOneWave) {
  struct Case {
    int tiles, count, sms, blocks_per_sm, grid;
  };
  const Case cases[] = {
      {32, 1, 2, 1, 32},       // one problem: every tile its block, beyond a wave
      {32, 2, 2, 1, 2},        // several: one wave of 2 x 1
      {32, 2, 132, 1, 32},     // fewer tiles than a wave
      {500, 7, 108, 2, 216},   // the wave is SMs x resident blocks
      {216, 7, 108, 2, 216},
      {0, 1, 108, 2, 0},       // nothing to tile
      {0, 3, 108, 2, 0},
      {10, 2, 108, 0, 0},      // no block can be resident
      {10, 2, 108, -1, 0},     // the occupancy query failed
      {10, 1, 0, 2, 0},        // the SM count query failed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grouped_gemm_grid(c.tiles, c.count, c.sms, c.blocks_per_sm), c.grid)
        << "tiles=" << c.tiles << " count=" << c.count << " sms=" << c.sms << " blocks=" << c.blocks_per_sm;
  }
}

TEST(GroupedGemmConfig, LeadingDimensionsOfTheFourVariants) {
  const int m = 24, n = 40, k = 56;
  struct Case {
    bool a_row, c_row;
    int64_t lda, ldb, ldc;
  };
  const Case cases[] = {
      {true, true, k, k, n},
      {true, false, k, k, m},
      {false, true, m, k, n},
      {false, false, m, k, m},
  };
  for (const Case& c : cases) {
    const GroupedGemmLeadingDims ld = grouped_gemm_leading_dims(m, n, k, c.a_row, c.c_row);
    EXPECT_EQ(ld.lda, c.lda) << c.a_row << c.c_row;
    EXPECT_EQ(ld.ldb, c.ldb) << c.a_row << c.c_row;
    EXPECT_EQ(ld.ldc, c.ldc) << c.a_row << c.c_row;
    EXPECT_EQ(ld.ldd, c.ldc) << "D shares C's layout";
  }
}

}  // namespace
}  // namespace xq
