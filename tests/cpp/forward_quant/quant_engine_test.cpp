// The CPU forward of the eight quantised engine types, end to end on real
// engines against the scalar reference, bit for bit, the reference summing as
// the build's kernels do (one chain per output; in the AVX2 build two chains
// for a product of exactly one row):
//  - every type over a table of scale layouts and shapes: decode_one (output
//    and the slot's gate, activated up and down rows), forward_many_impl and
//    cpu_prefill, each with the row counts its products had;
//  - the batched row walks (every row count an expert can get up to 12);
//  - format cases: FP8 per-channel and block scales with unused experts'
//    scales poisoned and a single K group; WNA16 code 8, the nibble order of
//    byte 0xF0 and the reach of one scale; NVFP4 with none, one or both
//    global-scale arrays and a global scale of 2 doubling exactly; MXFP4 both
//    layouts with scale bytes 0 and 255;
//  - the CPU paths' refusals of scale grids the kernels cannot serve.
// Both builds run this file; where every used expert has two or more rows the
// reference is the same one chain in both, so both builds give the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "moe/engine_types.h"
#include "moe/moe_format_bodies.h"
#include "quant_fixture.h"

namespace xq {
namespace qt {

namespace {

MOEConfigV2 base_config(int H, int I, int stride, int groupN, int groupK) {
  MOEConfigV2 c;
  c.expert_num = 5;
  c.top_k = 4;
  c.hidden_size = H;
  c.intermediate_size = I;
  c.max_num_seqs = 4;
  c.group_max_len = 4;  // cpu_prefill of the 9-token batches runs in chunks
  c.stride = stride;
  c.groupN = groupN;
  c.groupK = groupK;
  c.use_gpu_prefill = false;
  return c;
}

struct Case {
  std::string name;
  MOEConfigV2 cfg;
  GlobalScales globals = kBothGlobals;
};

// The layouts and shapes each format's bodies must serve.
template <class W>
std::vector<Case> cases_of() {
  std::vector<Case> v;
  if constexpr (std::is_same<W, FP8WeightTraits>::value) {
    v.push_back({"channel_k256", base_config(256, 384, 32, 1, 128)});
    v.push_back({"block_groupN128", base_config(256, 384, 32, 128, 128)});
    v.push_back({"block_stride64_groupN64", base_config(256, 384, 64, 64, 128)});
    v.push_back({"block_groupN32", base_config(256, 384, 32, 32, 128)});
    v.push_back({"channel_single_group_k320", base_config(320, 192, 32, 1, 512)});
    v.push_back({"block_single_group_k320", base_config(320, 192, 32, 64, 320)});
    v.push_back({"stride0_channel", base_config(256, 128, 0, 1, 128)});
  } else if constexpr (std::is_same<W, WNA16WeightTraits>::value) {
    v.push_back({"k320", base_config(320, 192, 32, 1, 32)});
    v.push_back({"stride0", base_config(256, 96, 0, 1, 32)});
  } else if constexpr (std::is_same<W, NVFP4WeightTraits>::value) {
    v.push_back({"both_globals", base_config(320, 192, 32, 1, 16), kBothGlobals});
    v.push_back({"no_globals", base_config(320, 192, 32, 1, 16), kNoGlobals});
    v.push_back({"w13_global_only", base_config(320, 192, 32, 1, 16), kW13Only});
    v.push_back({"w2_global_only", base_config(320, 192, 32, 1, 16), kW2Only});
    v.push_back({"k2880", base_config(2880, 64, 32, 1, 16)});
  } else {
    v.push_back({"channel", base_config(320, 192, 32, 1, 32)});
    v.push_back({"block_groupN32", base_config(320, 192, 32, 32, 32)});
    v.push_back({"block_groupN64", base_config(256, 192, 32, 64, 32)});
    v.push_back({"stride0_channel", base_config(256, 96, 0, 1, 32)});
  }
  // Without a gate projection (relu2, the up partition), and SwiGLU-OAI.
  Case nogate = v.front();
  nogate.name += "_relu2";
  nogate.cfg.has_gate_proj = false;
  nogate.cfg.swiglu_limit = 3.0f;
  v.push_back(nogate);
  Case oai = v.front();
  oai.name += "_swiglu_oai";
  oai.cfg.activation_type = 1;
  oai.cfg.swiglu_limit = 7.0f;
  v.push_back(oai);
  return v;
}

template <class Engine>
class QuantEngineTest : public EngineForwardTest<Engine> {};

using QuantEngines = ::testing::Types<MOE_V2<FP8WeightTraits, BFloat16>, MOE_V2<FP8WeightTraits, Float16>,
                                      MOE_V2<WNA16WeightTraits, BFloat16>, MOE_V2<WNA16WeightTraits, Float16>,
                                      MOE_V2<NVFP4WeightTraits, BFloat16>, MOE_V2<NVFP4WeightTraits, Float16>,
                                      MOE_V2<MXFP4WeightTraits, BFloat16>, MOE_V2<MXFP4WeightTraits, Float16>>;
class EngineNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return engine_class_name<typename T::Traits, typename T::Act>;
  }
};
TYPED_TEST_SUITE(QuantEngineTest, QuantEngines, EngineNames);

TYPED_TEST(QuantEngineTest, AllPathsMatchTheReferenceBitForBit) {
  using W = typename TypeParam::Traits;
  using A = typename TypeParam::Act;
  for (const Case& cs : cases_of<W>()) {
    SCOPED_TRACE(cs.name);
    QuantLayer<TypeParam> L(cs.cfg, test_seed());
    L.globals = cs.globals;
    // The last expert is never routed: its scales are NaN, so a slot or
    // block addressed one expert too far shows.
    const int routable = cs.cfg.expert_num - 1;
    if constexpr (std::is_same<W, FP8WeightTraits>::value) L.fill_expert_scales(routable, kQNaN);
    if constexpr (std::is_same<W, WNA16WeightTraits>::value) L.fill_expert_scales(routable, 0x7FC0);
    if constexpr (std::is_same<W, NVFP4WeightTraits>::value) L.fill_expert_scales(routable, 0x7F);
    if constexpr (std::is_same<W, MXFP4WeightTraits>::value) L.fill_expert_scales(routable, 0xFF);
    L.densify();
    auto engine = L.make_engine();
    const int64_t H = cs.cfg.hidden_size, I = cs.cfg.intermediate_size;
    const Batch<A> b = random_batch<A>(9, cs.cfg.top_k, H, routable, test_seed() + 1);
    auto& scratch = TypeParam::decode_scratch_;

    for (int t = 0; t < b.qlen; ++t) {
      std::fill(scratch.gate_out, scratch.gate_out + b.k * I, kQNaN);
      const std::vector<float> out = this->decode(*engine, b, t);
      const TokenReference r = reference_token(L, b.x.data() + t * H, b.k, b.ids.data() + t * b.k, b.w.data() + t * b.k);
      ASSERT_TRUE(same_bits(out, r.out)) << "decode_one, token " << t;
      for (int s = 0; s < b.k; ++s) {
        if (r.act[s].empty()) continue;
        if (cs.cfg.has_gate_proj) {
          EXPECT_TRUE(same_bits(scratch.gate_out + s * I, r.gate[s].data(), I)) << "gate";
        }
        EXPECT_TRUE(same_bits(scratch.up_out + s * I, r.act[s].data(), I)) << "activated up, slot " << s;
        EXPECT_TRUE(same_bits(scratch.down_out + s * H, r.down[s].data(), H)) << "down, slot " << s;
      }
      if (!cs.cfg.has_gate_proj) {
        for (int64_t i = 0; i < b.k * I; ++i) ASSERT_TRUE(std::isnan(scratch.gate_out[i])) << "gate_out written";
      }
    }
    const std::vector<float> grouped = forward_many(*engine, b);
    const std::vector<float> chunked = this->prefill(*engine, b);
    const int E = cs.cfg.expert_num, G = cs.cfg.group_max_len;
    const std::vector<int> all_rows = expert_rows(b.ids, b.k, 0, b.qlen, E);
    for (int t = 0; t < b.qlen; ++t) {
      const int32_t* ids = b.ids.data() + t * b.k;
      const float* w = b.w.data() + t * b.k;
      const TokenReference r = reference_token(L, b.x.data() + t * H, b.k, ids, w, &all_rows);
      EXPECT_TRUE(same_bits(this->row(grouped, t, H), r.out)) << "forward_many_impl, token " << t;
      const int c0 = t / G * G;
      const std::vector<int> chunk_rows = expert_rows(b.ids, b.k, c0, std::min(c0 + G, b.qlen), E);
      const TokenReference rc = reference_token(L, b.x.data() + t * H, b.k, ids, w, &chunk_rows);
      EXPECT_TRUE(same_bits(this->row(chunked, t, H), rc.out)) << "cpu_prefill, token " << t;
    }
  }
}

// The decode runs its gate/up and down jobs over groups of slots: routings
// whose last group is partial (odd k, k = 1), whose groups start or end with
// an empty slot, hold a whole empty group, an id past the experts or one
// expert twice. Every routed slot's gate, activated up and down rows and the
// output equal the reference's bits; the rows of empty slots and of slots
// past k stay untouched.
TYPED_TEST(QuantEngineTest, DecodeOverSlotGroupsMatchesTheReferenceBitForBit) {
  using W = typename TypeParam::Traits;
  using A = typename TypeParam::Act;
  const std::vector<std::vector<int32_t>> routings = {
      {2},
      {0, 1, 3},
      {-1, 1, 3},
      {1, -1, 3, -1, 0},
      {-1, -1, -1, -1, 0, 1, 2, 3},
      {-1, 0, 1, -1, 2, 3, 3, -1},
      {3, 2, 1, 0, 5, 1, 2},  // 5 is no expert of the layer
  };
  const std::vector<Case> all = cases_of<W>();
  for (const Case& cs : {all.front(), all[all.size() - 2]}) {  // gated, and relu2 over the up partition
    SCOPED_TRACE(cs.name);
    QuantLayer<TypeParam> L(cs.cfg, test_seed() + 5);
    L.globals = cs.globals;
    L.densify();
    auto engine = L.make_engine();
    const int64_t H = cs.cfg.hidden_size, I = cs.cfg.intermediate_size;
    auto& scratch = TypeParam::decode_scratch_;
    for (const std::vector<int32_t>& ids : routings) {
      const int k = static_cast<int>(ids.size());
      SCOPED_TRACE("k " + std::to_string(k) + ", first id " + std::to_string(ids[0]));
      Batch<A> b = random_batch<A>(1, k, H, 4, test_seed() + 6 + k);
      b.ids = ids;
      for (int s = 0; s < k; ++s)
        if (!is_routed_expert(ids[s], cs.cfg.expert_num)) b.w[s] = kQNaN;
      // Every scratch row the layer's configuration allows: a group reaching
      // past slot k - 1 shows in the rows after it.
      const int rows = cs.cfg.top_k * cs.cfg.max_num_seqs;
      ASSERT_LE(k, rows);
      std::fill(scratch.gate_out, scratch.gate_out + rows * I, kQNaN);
      std::fill(scratch.up_out, scratch.up_out + rows * I, kQNaN);
      std::fill(scratch.down_out, scratch.down_out + rows * H, kQNaN);
      const std::vector<float> out = this->decode(*engine, b, 0);
      const TokenReference r = reference_token(L, b.x.data(), k, b.ids.data(), b.w.data());
      ASSERT_TRUE(same_bits(out, r.out)) << "output";
      for (int s = 0; s < rows; ++s) {
        if (s >= k || r.act[s].empty()) {
          for (int64_t i = 0; i < I; ++i) ASSERT_TRUE(std::isnan(scratch.up_out[s * I + i])) << "slot " << s;
          for (int64_t i = 0; i < H; ++i) ASSERT_TRUE(std::isnan(scratch.down_out[s * H + i])) << "slot " << s;
          continue;
        }
        if (cs.cfg.has_gate_proj) {
          EXPECT_TRUE(same_bits(scratch.gate_out + s * I, r.gate[s].data(), I)) << "gate " << s;
        }
        EXPECT_TRUE(same_bits(scratch.up_out + s * I, r.act[s].data(), I)) << "activated up, slot " << s;
        EXPECT_TRUE(same_bits(scratch.down_out + s * H, r.down[s].data(), H)) << "down, slot " << s;
      }
    }
  }
}

// Row counts an expert can get (1 to 12, 17, 33): the row walks (5-row passes
// for NVFP4, groups of 4 for MXFP4's down rows, the drivers' own walks and the
// panel's 8-row tiles in the AVX-512 build; pairs and an odd last row in the
// AVX2 build) give each row one chain, which in the AVX-512 build is also the
// single token's.
TYPED_TEST(QuantEngineTest, EveryRowCountOfAnExpertMatchesTheReference) {
  using W = typename TypeParam::Traits;
  using A = typename TypeParam::Act;
  const Case cs = cases_of<W>().front();
  QuantLayer<TypeParam> L(cs.cfg, test_seed() + 2);
  L.densify();
  auto engine = L.make_engine();
  const int64_t H = cs.cfg.hidden_size;
  // 1 .. 12 cover the tiles' row walks; from 17 rows on the 512-bit build
  // decodes the block once into a panel (quant_detail::kPanelMinRows), whose
  // 8-row tiles are checked at their first rows and the last row.
  for (int m : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 17, 33}) {
    SCOPED_TRACE("rows " + std::to_string(m));
    // k = 1, all tokens on expert 2: the expert gets exactly m rows.
    Batch<A> b = random_batch<A>(m, 1, H, 1, test_seed() + 3 + m);
    for (int t = 0; t < m; ++t) b.ids[t] = 2, b.w[t] = 1.0f - 0.125f * t;
    const std::vector<float> grouped = forward_many(*engine, b);
    const std::vector<int> rows = expert_rows(b.ids, 1, 0, m, cs.cfg.expert_num);
    for (int t = 0; t < m; ++t) {
      if (m > 12 && t % 8 != 0 && t != m - 1) continue;
      const TokenReference r = reference_token(L, b.x.data() + t * H, 1, b.ids.data() + t, b.w.data() + t, &rows);
      ASSERT_TRUE(same_bits(this->row(grouped, t, H), r.out)) << "token " << t;
    }
    const TokenReference alone = reference_token(L, b.x.data(), 1, b.ids.data(), b.w.data());
    EXPECT_TRUE(same_bits(this->decode(*engine, b, 0), alone.out)) << "decode_one";
  }
}

TYPED_TEST(QuantEngineTest, UnservableScaleGridsAreRefusedWithTheReason) {
  using W = typename TypeParam::Traits;
  using A = typename TypeParam::Act;
  // Grids whose scale copies would read past the caller's tensor are refused
  // by the construction (naming the fields); the others are built and
  // refused by the CPU paths with the reason.
  constexpr const char* kPastGrid = "past its grid";
  struct Bad {
    MOEConfigV2 cfg;
    const char* reason;
  };
  std::vector<Bad> bad;
  if constexpr (std::is_same<W, FP8WeightTraits>::value) {
    bad.push_back({base_config(256, 384, 64, 1, 128), "groupN 1 and block rows (stride) 32"});
    bad.push_back({base_config(256, 384, 32, 8, 128), "groupN 1 and block rows (stride) 32"});
    bad.push_back({base_config(256, 384, 64, 96, 128), kPastGrid});
    bad.push_back({base_config(256, 384, 32, 1, 64), "groupK 128"});
    bad.push_back({base_config(384, 320, 32, 1, 128), "intermediate_size 320"});
    // Blocks of the up projection would read the gate projection's scales.
    bad.push_back({base_config(256, 384, 32, 256, 128), kPastGrid});
  } else if constexpr (std::is_same<W, WNA16WeightTraits>::value) {
    bad.push_back({base_config(256, 128, 64, 1, 32), "block rows (stride) 32, groupN 1 and groupK 32"});
    bad.push_back({base_config(256, 128, 32, 2, 32), "groupN 1"});
    bad.push_back({base_config(256, 128, 32, 1, 64), "groupK 32"});
  } else if constexpr (std::is_same<W, NVFP4WeightTraits>::value) {
    bad.push_back({base_config(256, 128, 64, 1, 16), "block rows (stride) 32, groupN 1 and groupK 16"});
    bad.push_back({base_config(256, 128, 32, 1, 8), kPastGrid});
    bad.push_back({base_config(256, 128, 32, 2, 8), "groupN 1"});
  } else {
    bad.push_back({base_config(256, 128, 64, 1, 32), "block rows (stride) 32, groupK 32"});
    bad.push_back({base_config(256, 128, 32, 4, 32), "or a multiple of 32"});
    bad.push_back({base_config(256, 128, 32, 48, 32), kPastGrid});
    bad.push_back({base_config(256, 128, 32, 1, 16), "groupK 32"});
    bad.push_back({base_config(320, 128, 32, 128, 32), kPastGrid});
  }
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.reason);
    QuantLayer<TypeParam> L(c.cfg, test_seed());
    if (c.reason == kPastGrid) {
      try {
        L.make_engine();
        ADD_FAILURE() << "the construction accepted the grid";
      } catch (const std::invalid_argument& ex) {
        const std::string what = ex.what();
        EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        EXPECT_NE(what.find("stride=" + std::to_string(c.cfg.stride) + ", groupN=" + std::to_string(c.cfg.groupN) +
                            ", groupK=" + std::to_string(c.cfg.groupK)),
                  std::string::npos)
            << what;
      }
      continue;
    }
    auto engine = L.make_engine();
    const Batch<A> b = random_batch<A>(2, 2, c.cfg.hidden_size, c.cfg.expert_num, test_seed());
    std::vector<float> out(static_cast<size_t>(2 * c.cfg.hidden_size), kQNaN);
    try {
      engine->cpu_prefill(b.qlen, b.k, b.ids.data(), b.w.data(), b.x.data(), out.data());
      ADD_FAILURE() << "cpu_prefill accepted the layer";
    } catch (const std::invalid_argument& ex) {
      const std::string what = ex.what();
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
      EXPECT_EQ(what.rfind(engine_class_name<W, A>, 0), 0u) << what;
    }
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isnan(v); })) << "output written";
  }
}

// The down products read fp32 rows: the BFloat16 and Float16 engines' bodies
// must give the same bits for the same block, scales and rows.
template <class W>
void expect_down_bodies_equal(const MOEConfigV2& cfg) {
  using FB = FormatBodies<W, BFloat16>;
  using FH = FormatBodies<W, Float16>;
  using Eng = MOE_V2<W, BFloat16>;
  QuantLayer<Eng> L(cfg, test_seed() + 9);
  const int R = 32;
  const int64_t K = cfg.intermediate_size;
  // One block of expert 0's down projection in the node layout, by hand.
  std::vector<uint8_t> block(static_cast<size_t>(R * K / (kFourBit<W> ? 2 : 1)));
  for (int64_t k = 0; k < (kFourBit<W> ? K / 2 : K); ++k)
    for (int n = 0; n < R; ++n) block[k * R + n] = *L.code_byte(true, 0, 0, n, kFourBit<W> ? 2 * k : k);
  std::vector<typename ScaleOf<W>::type> slot(L.s2.begin(), L.s2.begin() + scale_count(R, K, cfg.groupN, cfg.groupK));
  BlockRef ref{block.data(), slot.data(), 1.5f};
  std::mt19937 rng(test_seed());
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  for (int m : {1, 2, 3, 4, 5, 6, 7}) {
    std::vector<float> a(static_cast<size_t>(m * K));
    for (auto& v : a) v = d(rng);
    std::vector<float> cb(static_cast<size_t>(m * R), kQNaN), ch(static_cast<size_t>(m * R), 0.0f);
    FB::f32_rows(ref, a.data(), K, m, cb.data(), R, R, K, cfg);
    FH::f32_rows(ref, a.data(), K, m, ch.data(), R, R, K, cfg);
    EXPECT_TRUE(same_bits(cb, ch)) << W::kName << ", rows " << m;
    std::vector<float> one_b(R, kQNaN), one_h(R, 0.0f);
    FB::f32_row(ref, a.data(), one_b.data(), R, K, cfg);
    FH::f32_row(ref, a.data(), one_h.data(), R, K, cfg);
    EXPECT_TRUE(same_bits(one_b, one_h)) << W::kName << ", one row";
    // One row alone sums as a product of m rows only where the build keeps
    // one chain for a single row.
    if (m == 1 || single_row_step<W>() == 0) {
      EXPECT_TRUE(same_bits(one_b.data(), cb.data(), R)) << W::kName << ", one row vs first of " << m;
    }
  }
}

TEST(QuantDownBodies, BothActivationTypesGiveTheSameBits) {
  expect_down_bodies_equal<FP8WeightTraits>(base_config(128, 256, 32, 1, 128));
  expect_down_bodies_equal<FP8WeightTraits>(base_config(128, 256, 32, 128, 128));
  expect_down_bodies_equal<WNA16WeightTraits>(base_config(128, 256, 32, 1, 32));
  expect_down_bodies_equal<NVFP4WeightTraits>(base_config(128, 256, 32, 1, 16));
  expect_down_bodies_equal<MXFP4WeightTraits>(base_config(128, 256, 32, 1, 32));
  expect_down_bodies_equal<MXFP4WeightTraits>(base_config(128, 256, 32, 32, 32));
}

}  // namespace
}  // namespace qt
}  // namespace xq
