// The CPU forward of the 16-bit engines, end to end on real engines:
//  - decode_one against the scalar reference, bit for bit, projections
//    included, with empty and invalid choices, NaN weights of empty slots, the
//    sign of a zero first term, no gate projection;
//  - forward_many_impl, cpu_prefill and prefill_chunk at any chunking and
//    batch composition against the same reference, each product summed as
//    the build's kernels sum a product of its row count (in the AVX2 build a
//    product of one row in two chains; otherwise, and in the AVX-512 build
//    always, one chain, so that there every path gives the same bits);
//  - the refusals of cpu_prefill and the scratch gate (two threads, a chunk
//    that throws).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure_hook.h"
#include "forward_fixture.h"
#include "moe/moe_v2.h"

namespace xq {
namespace {

template <class Engine>
class ForwardEngineTest : public EngineForwardTest<Engine> {};

using EngineTypes16 = ::testing::Types<MOE_V2<BF16WeightTraits, BFloat16>, MOE_V2<FP16WeightTraits, Float16>>;
TYPED_TEST_SUITE(ForwardEngineTest, EngineTypes16);

struct ActivationCase {
  const char* name;
  bool gate;
  int type;
  float limit;
  int stride;
};
const ActivationCase kActivations[] = {
    {"silu", true, 0, 0.0f, 32},           {"silu_clamped", true, 0, 1.5f, 64},
    {"swiglu_oai", true, 1, 7.0f, 32},     {"relu2", false, 0, 0.0f, 32},
    {"relu2_clamped_type1", false, 1, 2.0f, 64},
};

MOEConfigV2 with_activation(const ActivationCase& a) {
  MOEConfigV2 c = small_config(a.stride);
  c.has_gate_proj = a.gate;
  c.activation_type = a.type;
  c.swiglu_limit = a.limit;
  return c;
}

TYPED_TEST(ForwardEngineTest, DecodeOneMatchesTheReferenceBitForBit) {
  using A = typename TypeParam::Act;
  for (const ActivationCase& act : kActivations) {
    SCOPED_TRACE(act.name);
    const MOEConfigV2 cfg = with_activation(act);
    Layer<TypeParam> L(cfg, test_seed());
    auto engine = L.make_engine();
    const int64_t H = cfg.hidden_size, I = cfg.intermediate_size;
    auto& scratch = TypeParam::decode_scratch_;

    struct Tok {
      std::vector<int32_t> ids;
      std::vector<float> w;
    };
    const Tok toks[] = {
        {{-1, 3, -1, 3}, {kQNaN, 0.75f, kQNaN, -1.25f}},  // same expert twice, empty slots with NaN weights
        {{2, 0, 5, 1}, {0.5f, 0.25f, 2.0f, -1.0f}},       // weights not normalised
        {{-1, -1, -1, -1}, {kQNaN, kQNaN, kQNaN, kQNaN}},  // nothing routed: zeros
        {{6, 99, -7, 4}, {kQNaN, kQNaN, kQNaN, 1.0f}},    // ids outside [0, 6) are empty choices
        {{1}, {-0.0f}},                                   // k = 1: one rounded product, -0 where down > 0
        {{5, 2}, {0.0f, 1.0f}},                           // a zero weight still computes its expert
    };
    std::mt19937 rng(test_seed() + 7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const Tok& tok : toks) {
      const int k = static_cast<int>(tok.ids.size());
      std::vector<A> x(static_cast<size_t>(H));
      for (auto& v : x) v = to_act<A>(dist(rng));
      // Unwritten scratch rows must not matter: fill the gate rows with NaN
      // (without a gate projection they must stay so).
      std::fill(scratch.gate_out, scratch.gate_out + k * I, kQNaN);
      std::vector<float> out(static_cast<size_t>(H), kQNaN);
      engine->decode_one(k, tok.ids.data(), tok.w.data(), x.data(), out.data());
      const TokenReference r = reference_token(L, x.data(), k, tok.ids.data(), tok.w.data());
      EXPECT_TRUE(same_bits(out, r.out));
      for (int s = 0; s < k; ++s) {
        if (r.up[s].empty()) continue;
        if (cfg.has_gate_proj) {
          EXPECT_TRUE(same_bits(scratch.gate_out + s * I, r.gate[s].data(), I)) << "gate";
        }
        EXPECT_TRUE(same_bits(scratch.up_out + s * I, r.act[s].data(), I)) << "activated up, slot " << s;
        EXPECT_TRUE(same_bits(scratch.down_out + s * H, r.down[s].data(), H)) << "down, slot " << s;
      }
      if (!cfg.has_gate_proj) {
        for (int64_t i = 0; i < k * I; ++i) ASSERT_TRUE(std::isnan(scratch.gate_out[i])) << "gate_out touched";
      }
      if (k == 1) {
        // The first term is a product, not a fused step from +0: a -0 weight
        // gives -0 wherever the down value is positive.
        int negative_zeros = 0;
        for (int64_t j = 0; j < H; ++j) negative_zeros += float_bits(out[j]) == 0x80000000u;
        EXPECT_GT(negative_zeros, 0);
      }
    }
  }
}

TYPED_TEST(ForwardEngineTest, AllPathsMatchTheReferenceAtAnyChunkingAndBatchComposition) {
  using A = typename TypeParam::Act;
  for (const ActivationCase& act : {kActivations[2], kActivations[4]}) {
    SCOPED_TRACE(act.name);
    const MOEConfigV2 cfg = with_activation(act);
    const int E = cfg.expert_num;
    // The last expert is never routed and holds NaN weights: it must change
    // nothing.
    Layer<TypeParam> L(cfg, test_seed() + 11, /*nan_expert=*/E - 1);
    auto engine = L.make_engine();  // sizes the scratch: 5 prefill rows, 8 decode rows
    MOEConfigV2 one = cfg;
    one.group_max_len = 1;
    auto engine_g1 = L.make_engine(one);
    const int64_t H = cfg.hidden_size;
    const int G = cfg.group_max_len;

    for (int qlen : {G, G + 1, 2 * G + 3}) {
      SCOPED_TRACE("qlen " + std::to_string(qlen));
      const Batch<A> b = random_batch<A>(qlen, cfg.top_k, H, E - 1, test_seed() + qlen);
      const std::vector<float> chunked = this->prefill(*engine, b);
      const std::vector<float> single = this->prefill(*engine_g1, b);
      EXPECT_TRUE(same_bits(chunked, reference_batch(L, b, G))) << "cpu_prefill, chunks of " << G;
      EXPECT_TRUE(same_bits(single, reference_batch(L, b, 1))) << "cpu_prefill, chunks of 1";
      for (int t = 0; t < qlen; ++t) {
        const TokenReference r =
            reference_token(L, b.row(t, H), b.k, b.ids.data() + t * b.k, b.w.data() + t * b.k);
        EXPECT_TRUE(same_bits(this->decode(*engine, b, t), r.out)) << "decode_one, token " << t;
      }
      // The decode scratch path (the host function's for batches) and one
      // gated chunk group all their tokens at once.
      if (qlen <= cfg.max_num_seqs) {
        std::vector<float> many(chunked.size(), kQNaN);
        engine->forward_many(qlen, b.k, b.ids.data(), b.w.data(), b.x.data(), many.data());
        EXPECT_TRUE(same_bits(many, reference_batch(L, b, qlen))) << "forward_many";
      }
      if (qlen <= G) {
        std::vector<float> chunk(chunked.size(), kQNaN);
        engine->prefill_chunk(qlen, b.k, b.ids.data(), b.w.data(), b.x.data(), chunk.data());
        EXPECT_TRUE(same_bits(chunk, chunked)) << "prefill_chunk";
      }
    }
    // A token alone and the same token inside a batch of 7 with other
    // routings, with fewer experts per call than top_k.
    for (int k : {3}) {
      const Batch<A> b = random_batch<A>(7, k, H, E - 1, test_seed() + 100 + k);
      EXPECT_TRUE(same_bits(this->prefill(*engine, b), reference_batch(L, b, G))) << "k " << k;
      for (int t = 0; t < 7; ++t) {
        Batch<A> alone;
        alone.qlen = 1;
        alone.k = k;
        alone.x.assign(b.x.begin() + t * H, b.x.begin() + (t + 1) * H);
        alone.ids.assign(b.ids.begin() + t * k, b.ids.begin() + (t + 1) * k);
        alone.w.assign(b.w.begin() + t * k, b.w.begin() + (t + 1) * k);
        EXPECT_TRUE(same_bits(this->prefill(*engine, alone), reference_batch(L, alone, 1))) << "k " << k << " token " << t;
        const TokenReference r = reference_token(L, alone.row(0, H), k, alone.ids.data(), alone.w.data());
        EXPECT_TRUE(same_bits(this->decode(*engine, alone, 0), r.out));
      }
    }
  }
}

TYPED_TEST(ForwardEngineTest, EveryTokenToOneExpertAndExpertsWithoutTokens) {
  using A = typename TypeParam::Act;
  const MOEConfigV2 cfg = small_config();
  Layer<TypeParam> L(cfg, test_seed() + 3);
  auto engine = L.make_engine();
  const int64_t H = cfg.hidden_size;
  // 11 tokens, every choice expert 4 (so 44 rows of one expert, over several
  // chunks), the others idle.
  Batch<A> b = random_batch<A>(11, cfg.top_k, H, cfg.expert_num, test_seed() + 4);
  std::fill(b.ids.begin(), b.ids.end(), 4);
  for (auto& w : b.w) w = 0.5f;
  EXPECT_TRUE(same_bits(this->prefill(*engine, b), reference_batch(L, b, cfg.group_max_len)));
}

// Experts with 16 to 132 rows in a chunk: from 17 rows the AVX-512 build runs
// an expert's gate and up blocks through one widened panel in 6-row tiles
// (quant_detail::kPanelMinRows), below that through the drivers; the AVX2
// build takes a quantised block through its panel from 3 rows. Every row
// keeps its chain. Block rows 64 and 32 (two column tiles and one), a gated
// and an ungated activation.
TYPED_TEST(ForwardEngineTest, ExpertsWithManyRowsMatchTheReference) {
  using A = typename TypeParam::Act;
  for (const ActivationCase& act : {kActivations[1], kActivations[3]}) {
    SCOPED_TRACE(act.name);
    MOEConfigV2 cfg = with_activation(act);
    cfg.group_max_len = 33;
    Layer<TypeParam> L(cfg, test_seed() + 21);
    auto engine = L.make_engine();
    const int64_t H = cfg.hidden_size;
    // 33 tokens of 4 slots per chunk: expert 1 takes slots 0 and 1 of every
    // token (66 rows); slot 2 goes to expert 3 for the first 17 tokens and to
    // expert 5 for the other 16, slot 3 to expert 4 for the first 16 and to
    // expert 0 for the other 17: two experts on each side of the threshold.
    Batch<A> b = random_batch<A>(33, cfg.top_k, H, cfg.expert_num, test_seed() + 22);
    for (int t = 0; t < 33; ++t) {
      b.ids[t * 4 + 0] = b.ids[t * 4 + 1] = 1;
      b.ids[t * 4 + 2] = t < 17 ? 3 : 5;
      b.ids[t * 4 + 3] = t < 16 ? 4 : 0;
    }
    EXPECT_TRUE(same_bits(this->prefill(*engine, b), reference_batch(L, b, cfg.group_max_len)));
    // All 132 rows of a chunk on one expert.
    std::fill(b.ids.begin(), b.ids.end(), 2);
    EXPECT_TRUE(same_bits(this->prefill(*engine, b), reference_batch(L, b, cfg.group_max_len)));
  }
}

TYPED_TEST(ForwardEngineTest, PrefillRefusesWhatItCannotServe) {
  using A = typename TypeParam::Act;
  const MOEConfigV2 cfg = small_config();
  Layer<TypeParam> L(cfg, test_seed());
  auto engine = L.make_engine();
  const int64_t H = cfg.hidden_size;
  Batch<A> b = random_batch<A>(3, cfg.top_k, H, cfg.expert_num, test_seed());
  std::vector<float> out(static_cast<size_t>(3 * H), kQNaN);

  // qlen <= 0 returns at once, whatever the addresses; the grouped path with
  // no tokens writes nothing, and a negative count fails before any job.
  EXPECT_NO_THROW(engine->cpu_prefill(0, cfg.top_k, nullptr, nullptr, nullptr, nullptr));
  EXPECT_NO_THROW(engine->cpu_prefill(-4, 0, nullptr, nullptr, nullptr, nullptr));
  const auto& ps = TypeParam::prefill_scratch_;
  EXPECT_NO_THROW(engine->forward_many_impl(0, 2, nullptr, nullptr, nullptr, out.data(), ps.input_copy,
                                            ps.grouped_input, ps.gate_out, ps.up_out, ps.down_out));
  EXPECT_THROW(engine->forward_many_impl(-1, 2, nullptr, nullptr, nullptr, out.data(), ps.input_copy,
                                         ps.grouped_input, ps.gate_out, ps.up_out, ps.down_out),
               std::length_error);

  auto refuses = [&](TypeParam& e, int qlen, int k, const char* needle) {
    try {
      e.cpu_prefill(qlen, k, b.ids.data(), b.w.data(), b.x.data(), out.data());
      ADD_FAILURE() << "no refusal, expected one mentioning '" << needle << "'";
    } catch (const std::invalid_argument& ex) {
      EXPECT_NE(std::string(ex.what()).find(needle), std::string::npos) << ex.what();
    }
  };
  refuses(*engine, 3, cfg.top_k + 1, "k must lie in 1..4");
  refuses(*engine, 3, 0, "k must lie in 1..4");
  EXPECT_NO_THROW(engine->cpu_prefill(0, 0, nullptr, nullptr, nullptr, nullptr));
  {
    // Chunks of no tokens would never advance: such an engine is not built.
    MOEConfigV2 c = cfg;
    c.group_max_len = 0;
    EXPECT_THROW(L.make_engine(c), std::invalid_argument);
  }
  {
    // Larger than the type's shared scratch, which the first engine sized.
    MOEConfigV2 c = cfg;
    c.intermediate_size = 2 * cfg.intermediate_size;
    Layer<TypeParam> big(c, test_seed());
    auto e = big.make_engine();
    refuses(*e, 3, 2, "larger than the type's shared buffers");
  }
  // Configurations the kernels cannot serve are built, and refused by the CPU
  // paths with the reason.
  for (auto [stride, hidden, needle] : {std::tuple<int, int, const char*>{16, 320, "multiple of 32"},
                                        std::tuple<int, int, const char*>{48, 336, "multiple of 32"},
                                        std::tuple<int, int, const char*>{64, 352, "multiples of the block rows"}}) {
    MOEConfigV2 c = cfg;
    c.stride = stride;
    c.hidden_size = hidden;
    Layer<TypeParam> odd(c, test_seed());
    std::unique_ptr<TypeParam> e;
    ASSERT_NO_THROW(e = odd.make_engine());
    refuses(*e, 3, 2, needle);
  }
  // Nothing above wrote an output row.
  for (float v : out) EXPECT_TRUE(std::isnan(v));
}

TYPED_TEST(ForwardEngineTest, LongerGroupMaxLenThanTheScratchRunsInScratchSizedChunks) {
  using A = typename TypeParam::Act;
  const MOEConfigV2 cfg = small_config();
  Layer<TypeParam> L(cfg, test_seed() + 5);
  auto first = L.make_engine();  // 5 prefill rows
  MOEConfigV2 c = cfg;
  c.group_max_len = 64;
  auto longer = L.make_engine(c);
  const int64_t H = cfg.hidden_size;
  const Batch<A> b = random_batch<A>(13, 2, H, cfg.expert_num, test_seed() + 6);
  EXPECT_TRUE(same_bits(this->prefill(*longer, b), this->prefill(*first, b)));
}

TYPED_TEST(ForwardEngineTest, TwoThreadsPrefillTwoEnginesOfOneType) {
  using A = typename TypeParam::Act;
  const MOEConfigV2 cfg = small_config();
  Layer<TypeParam> L1(cfg, test_seed() + 20), L2(cfg, test_seed() + 21);
  auto e1 = L1.make_engine();
  auto e2 = L2.make_engine();
  const int64_t H = cfg.hidden_size;
  const Batch<A> b1 = random_batch<A>(23, cfg.top_k, H, cfg.expert_num, test_seed() + 22);
  const Batch<A> b2 = random_batch<A>(17, 3, H, cfg.expert_num, test_seed() + 23);
  // Each engine alone, first.
  const std::vector<float> want1 = this->prefill(*e1, b1), want2 = this->prefill(*e2, b2);
  std::vector<float> got1, got2;
  std::atomic<int> ready{0};
  auto run = [&](TypeParam& e, const Batch<A>& b, std::vector<float>& out) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int rep = 0; rep < 5; ++rep) out = this->prefill(e, b);
  };
  std::thread t1(run, std::ref(*e1), std::cref(b1), std::ref(got1));
  std::thread t2(run, std::ref(*e2), std::cref(b2), std::ref(got2));
  t1.join();
  t2.join();
  EXPECT_TRUE(same_bits(got1, want1));
  EXPECT_TRUE(same_bits(got2, want2));
  EXPECT_FALSE(TypeParam::scratch_lock_.busy);
}

TYPED_TEST(ForwardEngineTest, AChunkThatThrowsLeavesTheGateFree) {
  using A = typename TypeParam::Act;
  MOEConfigV2 cfg = small_config();
  cfg.expert_num = 13;  // the chunk's first allocation: 13 int32 counts, 52 bytes
  Layer<TypeParam> L(cfg, test_seed() + 30);
  auto engine = L.make_engine();
  const int64_t H = cfg.hidden_size;
  const Batch<A> b = random_batch<A>(12, 2, H, cfg.expert_num, test_seed() + 31);
  const std::vector<float> want = this->prefill(*engine, b);

  std::vector<float> out(want.size(), kQNaN);
  test::arm_allocation_failure(13 * sizeof(int32_t), test::FailOn::kThisThread);
  EXPECT_THROW(engine->cpu_prefill(b.qlen, b.k, b.ids.data(), b.w.data(), b.x.data(), out.data()),
               std::bad_alloc);
  test::disarm_allocation_failure();
  EXPECT_TRUE(test::allocation_failure_fired());
  EXPECT_FALSE(TypeParam::scratch_lock_.busy);
  // Later prefills of the type, from this thread and another, go through.
  EXPECT_TRUE(same_bits(this->prefill(*engine, b), want));
  std::vector<float> other;
  std::thread t([&] { other = this->prefill(*engine, b); });
  t.join();
  EXPECT_TRUE(same_bits(other, want));
}

}  // namespace
}  // namespace xq
