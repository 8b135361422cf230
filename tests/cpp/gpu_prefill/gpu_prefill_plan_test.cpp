// The GPU prefill's host plan: the experts a call uses and their slots, the
// engines the GPU path refuses, each projection's shape and global-scale
// selection, the activation and the padding rows. Expectations are written
// from the layer's rules, not from the code.
#include "cuda/gpu_prefill_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/weight_traits.h"

namespace xq {
namespace {

TEST(GpuPrefillPlan, UsedExpertsAreTheInRangeIdsInAscendingOrder) {
  struct Case {
    const char* what;
    std::vector<int> ids;
    int E;
    std::vector<int> active;
  };
  const Case cases[] = {
      {"repeats, -1 and ids out of range", {3, -1, 0, 3, 6, -2, 5, 0, 100}, 6, {0, 3, 5}},
      {"nothing routed", {-1, -1, 7}, 6, {}},
      {"no pairs", {}, 4, {}},
      {"every expert", {2, 1, 0}, 3, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UsedExperts u = used_experts(c.ids.data(), int64_t(c.ids.size()), c.E);
    EXPECT_EQ(u.active, c.active);
    ASSERT_EQ(u.slot.size(), size_t(c.E));
    ASSERT_EQ(u.slots.size(), c.active.size());
    for (int e = 0; e < c.E; ++e) {
      int want = -1;
      for (size_t s = 0; s < c.active.size(); ++s) {
        if (c.active[s] == e) want = int(s);
      }
      EXPECT_EQ(u.slot[size_t(e)], want) << "expert " << e;
    }
    for (size_t s = 0; s < u.slots.size(); ++s) EXPECT_EQ(u.slots[s], int(s));
  }
}

TEST(GpuPrefillPlan, RefusesQuantisedBlocksOtherThan32RowsAndSizesOffTheGemmAccess) {
  // 16-bit formats serve any block height; the quantised ones only 32.
  EXPECT_EQ(gpu_prefill_refusal<BF16WeightTraits>(64, 96, 64, 64), "");
  EXPECT_EQ(gpu_prefill_refusal<FP16WeightTraits>(64, 96, 32, 32), "");
  EXPECT_EQ(gpu_prefill_refusal<FP8WeightTraits>(64, 96, 32, 32), "");
  EXPECT_NE(gpu_prefill_refusal<FP8WeightTraits>(64, 128, 64, 64).find("block rows (stride) of 32, got 64"),
            std::string::npos);
  EXPECT_NE(gpu_prefill_refusal<WNA16WeightTraits>(64, 128, 64, 64), "");
  EXPECT_NE(gpu_prefill_refusal<NVFP4WeightTraits>(64, 128, 64, 64), "");
  EXPECT_NE(gpu_prefill_refusal<MXFP4WeightTraits>(64, 128, 64, 64), "");
  // Hidden or intermediate size not a multiple of 8.
  const std::string h = gpu_prefill_refusal<BF16WeightTraits>(60, 96, 32, 32);
  EXPECT_NE(h.find("multiples of 8"), std::string::npos) << h;
  EXPECT_NE(h.find("60"), std::string::npos) << h;
  EXPECT_NE(gpu_prefill_refusal<MXFP4WeightTraits>(64, 100, 32, 32).find("multiples of 8"), std::string::npos);
}

// The scale grids the dequantisation kernels read correctly, for a layer of
// hidden_size 256 and intermediate_size 96 in 32-row blocks: the refused ones
// name the field and its value, the served ones (every format's CPU grid among
// them) give no reason.
TEST(GpuPrefillPlan, ScaleGridsTheDequantisationCannotReadAreRefused) {
  const int H = 256, I = 96;
  struct Case {
    const char* format;
    std::string (*refusal)(int, int, int, int);
    int groupN, groupK;
    const char* refused;  // "groupN 16", "groupK 32"; null: served
  };
  const Case cases[] = {
      {"NVFP4", &gpu_prefill_grid_refusal<NVFP4WeightTraits>, 1, 16, nullptr},
      {"NVFP4", &gpu_prefill_grid_refusal<NVFP4WeightTraits>, 1, 32, "groupK 32"},
      {"NVFP4", &gpu_prefill_grid_refusal<NVFP4WeightTraits>, 1, 8, "groupK 8"},
      {"NVFP4", &gpu_prefill_grid_refusal<NVFP4WeightTraits>, 32, 16, "groupN 32"},
      {"NVFP4", &gpu_prefill_grid_refusal<NVFP4WeightTraits>, 2, 16, "groupN 2"},
      {"MXFP4", &gpu_prefill_grid_refusal<MXFP4WeightTraits>, 1, 32, nullptr},
      {"MXFP4", &gpu_prefill_grid_refusal<MXFP4WeightTraits>, 32, 32, nullptr},
      {"MXFP4", &gpu_prefill_grid_refusal<MXFP4WeightTraits>, 16, 32, "groupN 16"},
      {"MXFP4", &gpu_prefill_grid_refusal<MXFP4WeightTraits>, 2, 32, "groupN 2"},
      {"MXFP4", &gpu_prefill_grid_refusal<MXFP4WeightTraits>, 48, 32, "groupN 48"},
      {"MXFP4", &gpu_prefill_grid_refusal<MXFP4WeightTraits>, 64, 32, "groupN 64"},  // 96 rows: not whole groups
      {"MXFP4", &gpu_prefill_grid_refusal<MXFP4WeightTraits>, 1, 16, "groupK 16"},
      {"MXFP4", &gpu_prefill_grid_refusal<MXFP4WeightTraits>, 1, 64, "groupK 64"},
      {"FP8", &gpu_prefill_grid_refusal<FP8WeightTraits>, 1, 128, nullptr},
      {"FP8", &gpu_prefill_grid_refusal<FP8WeightTraits>, 16, 32, nullptr},
      {"FP8", &gpu_prefill_grid_refusal<FP8WeightTraits>, 32, 256, nullptr},   // one K group per projection
      {"FP8", &gpu_prefill_grid_refusal<FP8WeightTraits>, 32, 4096, nullptr},  // the same
      {"FP8", &gpu_prefill_grid_refusal<FP8WeightTraits>, 32, 96, "groupK 96"},  // 256 inputs of gate and up
      {"FP8", &gpu_prefill_grid_refusal<FP8WeightTraits>, 3, 128, "groupN 3"},
      {"FP8", &gpu_prefill_grid_refusal<FP8WeightTraits>, 24, 128, "groupN 24"},
      {"FP8", &gpu_prefill_grid_refusal<FP8WeightTraits>, 64, 128, "groupN 64"},
      {"FP8", &gpu_prefill_grid_refusal<FP8WeightTraits>, 1, 64, "groupK 64"},    // 96 inputs of the down projection
      {"FP8", &gpu_prefill_grid_refusal<FP8WeightTraits>, 1, 200, "groupK 200"},  // 256 inputs of gate and up
      {"WNA16", &gpu_prefill_grid_refusal<WNA16WeightTraits>, 1, 32, nullptr},
      {"WNA16", &gpu_prefill_grid_refusal<WNA16WeightTraits>, 8, 16, nullptr},
      {"WNA16", &gpu_prefill_grid_refusal<WNA16WeightTraits>, 32, 32, nullptr},
      {"WNA16", &gpu_prefill_grid_refusal<WNA16WeightTraits>, 12, 32, "groupN 12"},
      {"WNA16", &gpu_prefill_grid_refusal<WNA16WeightTraits>, 1, 128, "groupK 128"},  // no scale for 96 inputs
      {"WNA16", &gpu_prefill_grid_refusal<WNA16WeightTraits>, 1, 48, "groupK 48"},
      {"WNA16", &gpu_prefill_grid_refusal<WNA16WeightTraits>, 1, 96, "groupK 96"},
      {"BF16", &gpu_prefill_grid_refusal<BF16WeightTraits>, 7, 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " groupN " + std::to_string(c.groupN) + " groupK " + std::to_string(c.groupK));
    const std::string why = c.refusal(H, I, c.groupN, c.groupK);
    if (c.refused == nullptr) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(std::string("got ") + c.refused), std::string::npos) << why;
      EXPECT_NE(why.find(c.format), std::string::npos) << why;
    }
  }
}

TEST(GpuPrefillPlan, ProjectionShapesAndTheirGlobalScales) {
  const int H = 256, I = 96;
  struct Case {
    Projection p;
    bool gate;
    ProjectionShape want;
  };
  const Case cases[] = {
      {Projection::kGate, true, {H, I, 32, 2, 0}},
      {Projection::kUp, true, {H, I, 32, 2, 1}},
      {Projection::kUp, false, {H, I, 32, 1, 0}},
      {Projection::kDown, true, {I, H, 64, 1, 0}},
      {Projection::kDown, false, {I, H, 64, 1, 0}},
  };
  for (const Case& c : cases) {
    const ProjectionShape s = projection_shape(c.p, H, I, 32, 64, c.gate);
    EXPECT_EQ(s.K, c.want.K);
    EXPECT_EQ(s.N, c.want.N);
    EXPECT_EQ(s.block_rows, c.want.block_rows);
    EXPECT_EQ(s.gs_stride, c.want.gs_stride);
    EXPECT_EQ(s.gs_offset, c.want.gs_offset);
  }
}

TEST(GpuPrefillPlan, ActivationFromTheGateAndItsType) {
  EXPECT_EQ(gpu_activation(false, 1), GpuActivation::kRelu2);
  EXPECT_EQ(gpu_activation(false, 0), GpuActivation::kRelu2);
  EXPECT_EQ(gpu_activation(true, 1), GpuActivation::kSwigluOai);
  for (int t : {0, 2, -1, 7}) EXPECT_EQ(gpu_activation(true, t), GpuActivation::kSilu) << t;
}

TEST(GpuPrefillPlan, PaddingRowsFollowEachGroupsRealRows) {
  // Counts 13, 0 (listed), 16, 5: padded to 16, -, 16, 8 back to back.
  const std::vector<int> counts = {13, 0, 16, 5}, active = {0, 1, 2, 3};
  const ExpertRowGroups rows = expert_row_groups(counts, {0, 13, 13, 29}, active, 4);
  const std::vector<RowRange> fills = padding_rows(rows, counts, active);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].begin, 13);
  EXPECT_EQ(fills[0].end, 16);
  EXPECT_EQ(fills[1].begin, 32 + 5);
  EXPECT_EQ(fills[1].end, 32 + 8);
  // Aligned groups: nothing to fill.
  const std::vector<int> aligned = {8, 16};
  EXPECT_TRUE(padding_rows(expert_row_groups(aligned, {0, 8}, {0, 1}, 2), aligned, {0, 1}).empty());
}

TEST(GpuPrefillPlan, MissingGlobalScalesAreOnes) {
  const float given[] = {0.5f, 2.0f, 3.0f};
  EXPECT_EQ(global_scales_or_ones(given, 3), (std::vector<float>{0.5f, 2.0f, 3.0f}));
  EXPECT_EQ(global_scales_or_ones(nullptr, 4), (std::vector<float>(4, 1.0f)));
}

}  // namespace
}  // namespace xq
