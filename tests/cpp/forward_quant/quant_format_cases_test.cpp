// Format-specific cases of the quantised engines, each built to show one kind
// of fault as a wrong number: WNA16's code 8, nibble order and scale reach;
// the exactness of NVFP4's global scale; MXFP4's scale bytes 0 and 255 in both
// layouts. Values come from the engine's decode scratch rows of one token
// (the raw gate projection is kept there, before the activation).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "moe/moe_format_bodies.h"
#include "quant_fixture.h"

namespace xq {
namespace qt {
namespace {

MOEConfigV2 layer_config(int H, int I, int groupN, int groupK) {
  MOEConfigV2 c;
  c.expert_num = 3;
  c.top_k = 2;
  c.hidden_size = H;
  c.intermediate_size = I;
  c.max_num_seqs = 2;
  c.group_max_len = 4;
  c.stride = 32;
  c.groupN = groupN;
  c.groupK = groupK;
  c.use_gpu_prefill = false;
  return c;
}

template <class Engine>
struct OneToken {
  using A = typename Engine::Act;
  // Decodes x through slots {ids}; returns the slots' raw gate rows and down
  // rows copied out of the type's scratch.
  std::vector<float> gate, down, out;
  OneToken(Engine& e, const std::vector<A>& x, std::vector<int32_t> ids, std::vector<float> w) {
    const int k = static_cast<int>(ids.size());
    const int64_t H = e.config_.hidden_size, I = e.config_.intermediate_size;
    auto& s = Engine::decode_scratch_;
    std::fill(s.gate_out, s.gate_out + k * I, kQNaN);
    std::fill(s.down_out, s.down_out + k * H, kQNaN);
    out.assign(static_cast<size_t>(H), kQNaN);
    e.decode_one(k, ids.data(), w.data(), x.data(), out.data());
    gate.assign(s.gate_out, s.gate_out + k * I);
    down.assign(s.down_out, s.down_out + k * H);
  }
};

template <class A>
std::vector<A> random_row(int64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<A> x(static_cast<size_t>(n));
  for (auto& v : x) v = to_act<A>(d(rng));
  return x;
}

template <class Engine>
class Wna16Cases : public ::testing::Test {};
using Wna16Engines = ::testing::Types<MOE_V2<WNA16WeightTraits, BFloat16>, MOE_V2<WNA16WeightTraits, Float16>>;
TYPED_TEST_SUITE(Wna16Cases, Wna16Engines);

// Code 8 stands for 0: a block of bytes 0x88 gives exactly +0 in every
// column, whatever the scales and inputs, in gate, up and down alike.
TYPED_TEST(Wna16Cases, Code8GivesPlusZero) {
  using A = typename TypeParam::Act;
  QuantLayer<TypeParam> L(layer_config(320, 192, 1, 32), test_seed());
  for (int64_t p = 0; p < L.P; ++p)
    for (int64_t n = 0; n < L.I; ++n)
      for (int64_t k = 0; k < L.H; k += 2) *L.code_byte(false, 1, p, n, k) = 0x88;
  for (int64_t n = 0; n < L.H; ++n)
    for (int64_t k = 0; k < L.I; k += 2) *L.code_byte(true, 1, 0, n, k) = 0x88;
  auto e = L.make_engine();
  const OneToken<TypeParam> t(*e, random_row<A>(L.H, test_seed()), {1}, {1.0f});
  for (float v : t.gate) ASSERT_EQ(float_bits(v), 0u);
  for (float v : t.down) ASSERT_EQ(float_bits(v), 0u);
}

// Byte 0xF0 at pair p: input 2p (low nibble 0) weighs -8 x scale, input
// 2p + 1 (high nibble 15) +7 x scale, the scale read as BFloat16 under either
// activation type. A one-hot input row picks out one weight per column.
TYPED_TEST(Wna16Cases, NibbleOrderAndBFloat16Scales) {
  using A = typename TypeParam::Act;
  QuantLayer<TypeParam> L(layer_config(320, 192, 1, 32), test_seed() + 1);
  for (int64_t n = 0; n < L.I; ++n)
    for (int64_t k = 0; k < L.H; k += 2) *L.code_byte(false, 0, 0, n, k) = 0xF0;
  auto e = L.make_engine();
  for (int64_t k : {0, 1, 34, 35, 318, 319}) {
    std::vector<A> x(static_cast<size_t>(L.H), to_act<A>(0.0f));
    x[k] = to_act<A>(1.0f);
    const OneToken<TypeParam> t(*e, x, {0}, {1.0f});
    for (int64_t n = 0; n < L.I; ++n) {
      const float expect = static_cast<float>(k % 2 == 0 ? -8 : 7) * ref::bf16_value(L.scale(false, 0, 0, n, k));
      ASSERT_EQ(float_bits(t.gate[n]), float_bits(expect)) << "input " << k << ", column " << n;
    }
  }
}

// One changed scale (column n, group G) moves only column n, and only
// through the 32 inputs of group G.
TYPED_TEST(Wna16Cases, OneScaleReachesOnlyItsColumnAndGroup) {
  using A = typename TypeParam::Act;
  QuantLayer<TypeParam> L(layer_config(320, 192, 1, 32), test_seed() + 2);
  auto before = L.make_engine();
  const int64_t n = 37, G = 3;
  uint16_t& s = L.scale(false, 0, 0, n, 32 * G);
  s = ref::bf16_from_float(ref::bf16_value(s) * 2.0f).bits;
  auto after = L.make_engine();

  std::vector<A> x = random_row<A>(L.H, test_seed() + 3);
  const OneToken<TypeParam> a(*before, x, {0}, {1.0f}), b(*after, x, {0}, {1.0f});
  for (int64_t c = 0; c < L.I; ++c) {
    if (c == n)
      EXPECT_NE(float_bits(a.gate[c]), float_bits(b.gate[c]));
    else
      ASSERT_EQ(float_bits(a.gate[c]), float_bits(b.gate[c])) << "column " << c;
  }
  for (int64_t k = 32 * G; k < 32 * (G + 1); ++k) x[k] = to_act<A>(0.0f);
  const OneToken<TypeParam> a0(*before, x, {0}, {1.0f}), b0(*after, x, {0}, {1.0f});
  EXPECT_TRUE(same_bits(a0.gate, b0.gate)) << "inputs outside the group";
}

template <class Engine>
class Nvfp4Cases : public ::testing::Test {};
using Nvfp4Engines = ::testing::Types<MOE_V2<NVFP4WeightTraits, BFloat16>, MOE_V2<NVFP4WeightTraits, Float16>>;
TYPED_TEST_SUITE(Nvfp4Cases, Nvfp4Engines);

// The global scale multiplies each finished sum once: 2.0 doubles the gate
// projection exactly, and 2.0 on the down projection alone doubles it given
// the same activated rows.
TYPED_TEST(Nvfp4Cases, GlobalScaleTwoDoublesExactly) {
  using A = typename TypeParam::Act;
  QuantLayer<TypeParam> L(layer_config(320, 192, 1, 16), test_seed() + 4);
  const std::vector<A> x = random_row<A>(L.H, test_seed() + 5);
  auto run = [&](float g13, float g2) {
    std::fill(L.g13.begin(), L.g13.end(), g13);
    std::fill(L.g2.begin(), L.g2.end(), g2);
    auto e = L.make_engine();  // both arrays given: the engine copies them
    return OneToken<TypeParam>(*e, x, {2, 0}, {0.5f, -1.0f});
  };
  const OneToken<TypeParam> one = run(1.0f, 1.0f), gate2 = run(2.0f, 1.0f), down2 = run(1.0f, 2.0f);
  size_t nonzero = 0;
  for (size_t i = 0; i < one.gate.size(); ++i) {
    ASSERT_EQ(float_bits(gate2.gate[i]), float_bits(2.0f * one.gate[i])) << "gate " << i;
    nonzero += one.gate[i] != 0.0f;
  }
  EXPECT_GT(nonzero, one.gate.size() / 2);
  for (size_t i = 0; i < one.down.size(); ++i)
    ASSERT_EQ(float_bits(down2.down[i]), float_bits(2.0f * one.down[i])) << "down " << i;
}

template <class Engine>
class Mxfp4Cases : public ::testing::Test {};
using Mxfp4Engines = ::testing::Types<MOE_V2<MXFP4WeightTraits, BFloat16>, MOE_V2<MXFP4WeightTraits, Float16>>;
TYPED_TEST_SUITE(Mxfp4Cases, Mxfp4Engines);

// Scale byte 0 is a tiny power of two, never zero: 2^-127 in both layouts of
// both builds; a gate projection scaled by it alone gives the reference's tiny
// sums bit for bit. Byte 255 poisons (NaN) in the channel layout only its
// feature's column, in the block layout every column of the block.
TYPED_TEST(Mxfp4Cases, ScaleBytesZeroAndMax) {
  using A = typename TypeParam::Act;
  for (int groupN : {1, 32}) {
    SCOPED_TRACE(groupN == 1 ? "channel layout" : "block layout");
    const std::vector<A> x = random_row<A>(320, test_seed() + 6);
    {
      QuantLayer<TypeParam> L(layer_config(320, 192, groupN, 32), test_seed() + 7);
      for (int64_t n = 0; n < L.I; ++n)
        for (int64_t k = 0; k < L.H; k += 32) L.scale(false, 1, 0, n, k) = 0;
      L.densify();
      auto e = L.make_engine();
      const int32_t ids[1] = {1};
      const float w[1] = {1.0f};
      const TokenReference r = reference_token(L, x.data(), 1, ids, w);
      const OneToken<TypeParam> t(*e, x, {1}, {1.0f});
      EXPECT_TRUE(same_bits(t.gate, r.gate[0]));
      size_t tiny = 0;
      for (float v : t.gate) tiny += v != 0.0f && std::fabs(v) < 1e-33f;
      EXPECT_GT(tiny, t.gate.size() / 2) << "byte 0 must scale by a tiny power of two, not by 0";
    }
    {
      QuantLayer<TypeParam> L(layer_config(320, 192, groupN, 32), test_seed() + 8);
      const int64_t n = 37, G = 2;  // feature 37 lies in the second block
      L.scale(false, 0, 0, n, 32 * G) = 255;
      auto e = L.make_engine();
      const OneToken<TypeParam> t(*e, x, {0}, {1.0f});
      for (int64_t c = 0; c < L.I; ++c) {
        const bool poisoned = groupN == 1 ? c == n : c / 32 == n / 32;
        ASSERT_EQ(!std::isfinite(t.gate[c]), poisoned) << "column " << c;
      }
    }
  }
}

}  // namespace
}  // namespace qt
}  // namespace xq
