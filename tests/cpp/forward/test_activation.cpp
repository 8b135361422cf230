// The activation step: relu2 and the clamps bit for bit, the exponential and
// the gated activations bit for bit against scalar replays of their fixed
// operation order, and the gated activations against a float64 formula within
// a derived ulp bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "moe/activation.h"
#include "forward_test_util.h"

namespace xq {
namespace {

using activation_detail::kInv120;
using activation_detail::kInv24;
using activation_detail::kInv6;
using activation_detail::kInv720;
using activation_detail::kLn2;
using activation_detail::kLog2e;

// x86 minps / maxps on scalars: the second operand unless the comparison holds.
float x86_min(float a, float b) { return a < b ? a : b; }
float x86_max(float a, float b) { return a > b ? a : b; }

// Steps 1-6 of the logistic function replayed in scalar fp32 (this file is
// compiled with -ffp-contract=off, so only fmaf fuses). ties_even = false
// replays a wrong rounding to show the tie cases tell the two apart.
float scalar_exp2_poly(float t, bool ties_even = true) {
  t = x86_min(t, 127.0f);
  t = x86_max(t, -126.0f);
  const int n = ties_even ? static_cast<int>(std::nearbyint(t)) : static_cast<int>(std::round(t));
  const float f = (t - static_cast<float>(n)) * kLn2;
  const float f2 = f * f, f3 = f * f2, f4 = f * f3, f5 = f * f4;
  float h = (f * kInv720) * f5;
  h = std::fmaf(f5, kInv120, h);
  h = std::fmaf(f4, kInv24, h);
  h = std::fmaf(f3, kInv6, h);
  h = std::fmaf(f2, 0.5f, h);
  h = f + h;
  const float P = h + 1.0f;
  const uint32_t sbits = static_cast<uint32_t>(n + 127) << 23;
  float s;
  std::memcpy(&s, &sbits, 4);
  return P * s;
}

// float64 reference of the gated forms. The clamps, p and the scaled input t
// are the exact fp32 operations of the definition (they are deterministic);
// only the sigmoid of the clamped t is taken in float64.
double sigmoid_ref(float t) {
  double tc = static_cast<double>(x86_max(x86_min(t, 127.0f), -126.0f));
  return 1.0 / (1.0 + std::exp2(-tc));
}
double silu_ref(float g, float u, float L) {
  if (L > 0) {
    g = x86_max(x86_min(L, g), -L);
    u = x86_min(x86_max(-L, u), L);
  }
  const float p = g * u;
  return static_cast<double>(p) * sigmoid_ref(g * kLog2e);
}
double swiglu_ref(float g, float u, float alpha, float L) {
  if (L > 0) {
    g = x86_min(L, g);
    u = x86_min(x86_max(-L, u), L);
  }
  const float p = (u + 1.0f) * g;
  const float c = alpha * kLog2e;
  return static_cast<double>(p) * sigmoid_ref(g * c);
}
float relu2_ref(float u, float L) {
  const float x = L > 0 ? x86_max(x86_max(x86_min(L, u), -L), 0.0f) : x86_max(0.0f, u);
  return x * x;
}

// Distance in units of the last place of the float nearest to ref (subnormal
// spacing below the normal range).
double ulps(float y, double ref) {
  if (std::isnan(ref) || std::isnan(y)) return std::isnan(ref) && std::isnan(y) ? 0 : 1e30;
  const float rf = static_cast<float>(ref);
  const float a = std::fabs(rf);
  const float next = std::nextafter(a, std::numeric_limits<float>::infinity());
  const double ulp = static_cast<double>(next) - static_cast<double>(a);
  return std::fabs(static_cast<double>(y) - ref) / ulp;
}

// Worst case of the fp32 evaluation, in ulps of the result:
//  - the degree-6 polynomial leaves f^7/7! <= (ln2/2)^7/5040 ~ 1.2e-7 ~ 1 ulp
//    relative in E, plus ~1.5 ulp from rounding the Horner steps and f;
//  - sigma = E * r': the Newton step leaves ~(2^-14)^2 plus ~1.5 ulp of
//    rounding, and E's error enters damped by (1 - sigma);
//  - y = p * sigma: 0.5 ulp.
// The 256-bit reciprocal starts from 1.5 * 2^-12, which the Newton step
// takes to ~2.3 * 2^-24: 2.3 ulp more of sigma in [0.5, 1).
// A saturated sigmoid (t near 127) computes r' in the subnormal range where
// the reciprocal keeps ~21 bits: up to 2^-21 relative, 4 ulp of 1.
constexpr double kGatedUlps = 6.0;

MOEConfigV2 config(bool gate, int type, float alpha, float limit) {
  MOEConfigV2 c;
  c.has_gate_proj = gate;
  c.activation_type = type;
  c.swiglu_alpha = alpha;
  c.swiglu_limit = limit;
  return c;
}

template <class Ops>
std::vector<float> run(std::vector<float> up, const std::vector<float>& gate, const MOEConfigV2& cfg) {
  AlignedFloats u(up.size()), g(gate.size());
  std::copy(up.begin(), up.end(), u.data());
  std::copy(gate.begin(), gate.end(), g.data());
  apply_activation_with<Ops>(u.data(), gate.empty() ? nullptr : g.data(), static_cast<int>(up.size()), cfg);
  return std::vector<float>(u.data(), u.data() + up.size());
}

// Pads a case list to a whole number of 16-lane steps by repeating it.
std::vector<float> pad16(std::vector<float> v) {
  const size_t n = v.size();
  while (v.size() % 16 != 0 || v.size() < 32) v.push_back(v[v.size() % n]);
  return v;
}

template <class Ops>
struct OpsName;
#if defined(__AVX512F__)
template <>
struct OpsName<activation_detail::Act16Avx512> {
  static constexpr const char* value = "avx512";
};
#endif
template <>
struct OpsName<activation_detail::Act16Avx2> {
  static constexpr const char* value = "avx2";
};

template <class Ops>
class ActivationTest : public ::testing::Test {};
#if defined(__AVX512F__)
using OpsTypes = ::testing::Types<activation_detail::Act16Avx512, activation_detail::Act16Avx2>;
#else
using OpsTypes = ::testing::Types<activation_detail::Act16Avx2>;
#endif
TYPED_TEST_SUITE(ActivationTest, OpsTypes);

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TYPED_TEST(ActivationTest, Relu2BitExactWithAndWithoutClamp) {
  const std::vector<float> u = pad16({0.0f, -0.0f, 1.5f, -1.5f, 3.0f, 7.0f, 7.5f, 100.0f, -100.0f, kInf, -kInf,
                                      kNaN, 1e-30f, -1e-30f, 6.999f, 0.25f, 65504.0f, -7.0f});
  const std::vector<float> nan_gate(u.size(), kNaN);
  for (float L : {0.0f, -1.0f, 7.0f, 0.5f}) {
    for (int type : {0, 1, 5}) {
      // Without a gate projection the activation type is ignored and the gate
      // segment is never read: a NaN gate changes nothing.
      const auto y = run<TypeParam>(u, nan_gate, config(false, type, 1.702f, L));
      for (size_t i = 0; i < u.size(); ++i) {
        const float want = relu2_ref(u[i], L);
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(y[i])) << "u=" << u[i] << " L=" << L;
        } else {
          EXPECT_EQ(float_bits(y[i]), float_bits(want)) << "u=" << u[i] << " L=" << L << " type=" << type;
        }
      }
    }
  }
  // Spot values that a wrong operand order would change: with a clamp, NaN
  // becomes 0 (max(NaN, -L) returns -L); without one it stays NaN.
  const auto y = run<TypeParam>(pad16({kNaN, 100.0f, -3.0f}), {}, config(false, 0, 1.702f, 7.0f));
  EXPECT_EQ(float_bits(y[0]), float_bits(0.0f));
  EXPECT_EQ(y[1], 49.0f);
  EXPECT_EQ(float_bits(y[2]), float_bits(0.0f));
  EXPECT_TRUE(std::isnan(run<TypeParam>(pad16({kNaN}), {}, config(false, 0, 1.702f, 0.0f))[0]));
}

TYPED_TEST(ActivationTest, ExponentialMatchesItsScalarReplayBitForBit) {
  std::vector<float> t = {0.5f,  2.5f,   -0.5f,  -2.5f, 1.5f,   126.5f, -125.5f, 0.0f,  -0.0f, 1.0f,
                          127.0f, 128.0f, 1e6f,  -126.0f, -127.0f, -1e6f, 0.3f, -0.3f, 3.999f, kInf, -kInf};
  std::mt19937 rng(test_seed());
  std::uniform_real_distribution<float> dist(-130.0f, 130.0f);
  while (t.size() % 16 != 0 || t.size() < 256) t.push_back(dist(rng));
  for (size_t i = 0; i < t.size(); i += 16) {
    float out[16];
    TypeParam::store(out, vec_exp<TypeParam>(TypeParam::load(&t[i])));
    for (int j = 0; j < 16; ++j)
      EXPECT_EQ(float_bits(out[j]), float_bits(scalar_exp2_poly(t[i + j]))) << "t=" << t[i + j];
  }
  // The halfway inputs really test the rounding: rounding them away from zero
  // would give other bits.
  for (float tie : {0.5f, 2.5f, -2.5f})
    EXPECT_NE(float_bits(scalar_exp2_poly(tie, true)), float_bits(scalar_exp2_poly(tie, false))) << tie;
  // Saturation: 2^127 exactly at the top, a normal 2^-126 at the bottom.
  EXPECT_EQ(scalar_exp2_poly(1000.0f), std::ldexp(1.0f, 127));
  EXPECT_EQ(scalar_exp2_poly(-1000.0f), std::ldexp(1.0f, -126));
}

TYPED_TEST(ActivationTest, GatedFormsWithinUlpsOfFloat64) {
  std::mt19937 rng(test_seed() + 1);
  std::uniform_real_distribution<float> wide(-40.0f, 40.0f), narrow(-4.0f, 4.0f);
  std::vector<float> g, u;
  // Fixed cases: zeros, saturating and hugely negative gates, gates whose
  // scaled input lies near a half-integer (the ties themselves are checked bit
  // for bit above), tiny gates.
  const float fixed_g[] = {0.0f, -0.0f, 1.0f, -1.0f, 100.0f, -100.0f, 1000.0f, -1000.0f, 88.0f, -88.0f, 7.0f, -7.0f,
                           0.34657359f, 1.7328679f, 1e-20f, -1e-20f};
  const float fixed_u[] = {1.0f, -1.0f, 3.0f, 0.5f, 2.0f, -2.0f, 100.0f, -100.0f, 1.0f, 1.0f, 8.0f, -8.0f,
                           1.0f, 1.0f, 1.0f, 1.0f};
  g.assign(std::begin(fixed_g), std::end(fixed_g));
  u.assign(std::begin(fixed_u), std::end(fixed_u));
  while (g.size() < 512) {
    g.push_back(g.size() % 2 ? wide(rng) : narrow(rng));
    u.push_back(narrow(rng));
  }
  double worst = 0;
  for (float L : {0.0f, -1.0f, 7.0f, 2.5f}) {
    for (int type : {0, 1, 2}) {
      const float alpha = 1.702f;
      const auto y = run<TypeParam>(u, g, config(true, type, alpha, L));
      for (size_t i = 0; i < g.size(); ++i) {
        const double ref = type == 1 ? swiglu_ref(g[i], u[i], alpha, L) : silu_ref(g[i], u[i], L);
        const double e = ulps(y[i], ref);
        worst = std::max(worst, e);
        EXPECT_LE(e, kGatedUlps) << "type=" << type << " L=" << L << " g=" << g[i] << " u=" << u[i]
                                 << " y=" << y[i] << " ref=" << ref;
      }
    }
  }
  ::testing::Test::RecordProperty("worst_ulps", std::to_string(worst));
}

// The reciprocal a form starts its Newton step from, on one lane: the form's
// own instruction on a scalar (vrcp14ss and vrcpss give what vrcp14ps and
// vrcpps give per lane, on hardware and in an emulator alike), and in the
// 256-bit form the quotient where d >= 2^126.
template <class Ops>
float scalar_rcp(float d);
#if defined(__AVX512F__)
template <>
float scalar_rcp<activation_detail::Act16Avx512>(float d) {
  return _mm_cvtss_f32(_mm_rcp14_ss(_mm_setzero_ps(), _mm_set_ss(d)));
}
#endif
template <>
float scalar_rcp<activation_detail::Act16Avx2>(float d) {
  return d >= 0x1p126f ? 1.0f / d : _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d)));
}

// One lane of a gated activation replayed in scalar fp32, operation by
// operation: the clamps in their operand order, p = (u' + 1) * g' or g' * u',
// the single product g' * c, the exponential, d = E + 1, the reciprocal and
// its Newton step q = r * d, q = r * q, r' = (r + r) - q, sigma = E * r' and
// y = p * sigma.
template <class Ops>
float scalar_gated(int type, float g, float u, float alpha, float L) {
  const bool swiglu = type == 1;
  if (L > 0) {
    g = swiglu ? x86_min(L, g) : x86_max(x86_min(L, g), -L);
    u = x86_min(x86_max(-L, u), L);
  }
  const float p = swiglu ? (u + 1.0f) * g : g * u;
  const float c = swiglu ? alpha * kLog2e : kLog2e;
  const float E = scalar_exp2_poly(g * c);
  const float d = E + 1.0f;
  const float r = scalar_rcp<Ops>(d);
  float q = r * d;
  q = r * q;
  const float r1 = (r + r) - q;
  return p * (E * r1);
}

// The gated forms bit for bit against their replay (any NaN equal to any
// NaN). Per limit: ordinary values; gate and up exactly at +-L and one ulp
// either side; gates whose scaled input t lies around 126 (where d reaches
// 2^126 and the 256-bit form divides) and 127, for both scale factors; gates
// that overflow or underflow the exponential; zeros, infinities and NaN.
TYPED_TEST(ActivationTest, GatedFormsMatchTheirScalarReplayBitForBit) {
  const float alpha = 1.702f;
  const float inf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(test_seed() + 3);
  std::uniform_real_distribution<float> ordinary(-6.0f, 6.0f);
  for (float L : {0.0f, -1.0f, 7.0f, 60.0f}) {
    std::vector<float> g, u;
    auto add = [&](float gv, float uv) {
      g.push_back(gv);
      u.push_back(uv);
    };
    for (int i = 0; i < 96; ++i) add(ordinary(rng), ordinary(rng));
    const float edges[] = {7.0f,  -7.0f,  std::nextafter(7.0f, inf),   std::nextafter(7.0f, 0.0f),
                           60.0f, -60.0f, std::nextafter(60.0f, inf),  std::nextafter(-60.0f, -inf),
                           std::nextafter(-7.0f, -inf), std::nextafter(-7.0f, 0.0f)};
    for (float e : edges) {
      add(e, 1.5f);
      add(0.75f, e);
      add(e, e);
    }
    for (float c : {kLog2e, alpha * kLog2e})
      for (float t : {125.5f, 125.999f, 126.0f, 126.001f, 126.5f, 127.0f, 127.5f, 130.0f}) add(t / c, -2.5f);
    const float specials[] = {0.0f, -0.0f, 1e-30f, -1e-30f, 88.0f, 100.0f, 1e30f, -100.0f, -1000.0f, -1e30f, inf, -inf,
                              kNaN};
    for (float s : specials) {
      add(s, 3.0f);
      add(1.25f, s);
    }
    while (g.size() % 16 != 0) add(ordinary(rng), ordinary(rng));
    for (int type : {0, 1}) {
      const auto y = run<TypeParam>(u, g, config(true, type, alpha, L));
      int wrong = 0;
      for (size_t i = 0; i < g.size(); ++i) {
        const float want = scalar_gated<TypeParam>(type, g[i], u[i], alpha, L);
        if (float_bits(y[i]) == float_bits(want) || (std::isnan(y[i]) && std::isnan(want))) continue;
        if (++wrong <= 8)
          ADD_FAILURE() << "type=" << type << " L=" << L << " g=" << g[i] << " u=" << u[i] << ": y=" << y[i]
                        << " (0x" << std::hex << float_bits(y[i]) << "), replay " << want << " (0x"
                        << float_bits(want) << std::dec << ")";
      }
      EXPECT_EQ(wrong, 0) << "type=" << type << " L=" << L << ", lanes differing from the replay";
    }
  }
}

TYPED_TEST(ActivationTest, ClampsCutWhatTheyShouldAndNothingElse) {
  const float L = 7.0f;
  auto one = [&](float g, float u, int type, float lim) {
    return run<TypeParam>(pad16({u}), pad16({g}), config(true, type, 1.702f, lim))[0];
  };
  // SiLU-gated: both operands cut to [-L, L], the sigmoid sees the cut gate.
  EXPECT_EQ(float_bits(one(50.0f, 3.0f, 0, L)), float_bits(one(7.0f, 3.0f, 0, L)));
  EXPECT_EQ(float_bits(one(-50.0f, 3.0f, 0, L)), float_bits(one(-7.0f, 3.0f, 0, L)));
  EXPECT_EQ(float_bits(one(2.0f, 90.0f, 0, L)), float_bits(one(2.0f, 7.0f, 0, L)));
  EXPECT_EQ(float_bits(one(2.0f, -90.0f, 0, L)), float_bits(one(2.0f, -7.0f, 0, L)));
  // SwiGLU-OAI: the gate is cut from above only; up cut to [-L, L] before + 1.
  EXPECT_EQ(float_bits(one(50.0f, 3.0f, 1, L)), float_bits(one(7.0f, 3.0f, 1, L)));
  EXPECT_NE(float_bits(one(-8.0f, 3.0f, 1, L)), float_bits(one(-7.0f, 3.0f, 1, L)));
  EXPECT_EQ(float_bits(one(2.0f, 90.0f, 1, L)), float_bits(one(2.0f, 7.0f, 1, L)));
  EXPECT_EQ(float_bits(one(2.0f, -90.0f, 1, L)), float_bits(one(2.0f, -7.0f, 1, L)));
  // Limits 0 and -1 clamp nothing, in all three forms.
  for (int type : {0, 1}) {
    EXPECT_EQ(float_bits(one(50.0f, 90.0f, type, 0.0f)), float_bits(one(50.0f, 90.0f, type, -1.0f)));
    EXPECT_NE(float_bits(one(50.0f, 90.0f, type, 0.0f)), float_bits(one(7.0f, 7.0f, type, L)));
  }
  // A huge gate saturates the sigmoid without overflow: y = g * u within the
  // bound of a saturated sigmoid.
  EXPECT_LE(ulps(one(100.0f, 3.0f, 0, 0.0f), 300.0), kGatedUlps);
  EXPECT_LE(ulps(one(1e30f, 2.0f, 0, 0.0f), 2e30), kGatedUlps);
  // A hugely negative gate gives sigma = 2^-126 * P, never 0 and never NaN:
  // y = g * u * ~2^-126 keeps its sign.
  const float neg = one(-1000.0f, 1.0f, 0, 0.0f);
  EXPECT_TRUE(std::isfinite(neg));
  EXPECT_LT(neg, 0.0f);
}

// Saturating gates put the sigmoid's denominator 1 + 2^t at 2^126 and above,
// where the reciprocal lies below the normal range and the 256-bit
// approximate reciprocal returns +0: the sigmoid must still come out 1 within
// rounding, so the result is gate x up (SiLU-gated, gate >= 87.3) or
// (up + 1) x gate (SwiGLU-OAI, gate x alpha >= 87.3), not 0.
TYPED_TEST(ActivationTest, SaturatedSigmoidStaysOne) {
  struct Case {
    int type;
    float g, u;
    double want;
  };
  const Case cases[] = {{0, 100.0f, 3.0f, 300.0}, {0, 87.5f, 2.0f, 175.0},  {0, 1000.0f, -1.0f, -1000.0},
                        {1, 60.0f, 2.0f, 180.0},  {1, 52.0f, 1.0f, 104.0}, {1, 100.0f, 0.5f, 150.0}};
  for (const Case& c : cases) {
    const float y = run<TypeParam>(pad16({c.u}), pad16({c.g}), config(true, c.type, 1.702f, 0.0f))[0];
    EXPECT_LE(ulps(y, c.want), kGatedUlps) << "type=" << c.type << " g=" << c.g << " u=" << c.u << " y=" << y;
  }
}

TYPED_TEST(ActivationTest, AlphaScalesOnlySwiglu) {
  const std::vector<float> g = pad16({0.5f, -1.25f, 2.0f, 3.5f});
  const std::vector<float> u = pad16({1.0f, 2.0f, -0.5f, 0.75f});
  // SiLU ignores alpha entirely (bit for bit), SwiGLU depends on it.
  EXPECT_EQ(run<TypeParam>(u, g, config(true, 0, 1.702f, 0)), run<TypeParam>(u, g, config(true, 0, 3.0f, 0)));
  EXPECT_NE(run<TypeParam>(u, g, config(true, 1, 1.702f, 0)), run<TypeParam>(u, g, config(true, 1, 3.0f, 0)));
}

#if defined(__AVX512F__)
// Both widths produce the same bits wherever no reciprocal is involved, and
// gated results within the bound of each other.
TEST(ActivationWidths, AgreeAcrossVectorWidths) {
  std::mt19937 rng(test_seed() + 2);
  std::uniform_real_distribution<float> dist(-20.0f, 20.0f);
  std::vector<float> g(256), u(256);
  for (auto& x : g) x = dist(rng);
  for (auto& x : u) x = dist(rng);
  using A = activation_detail::Act16Avx512;
  using B = activation_detail::Act16Avx2;
  for (float L : {0.0f, 5.0f}) {
    EXPECT_EQ(run<A>(u, g, config(false, 0, 1.702f, L)), run<B>(u, g, config(false, 0, 1.702f, L)));
    for (int type : {0, 1}) {
      const auto a = run<A>(u, g, config(true, type, 1.702f, L));
      const auto b = run<B>(u, g, config(true, type, 1.702f, L));
      for (size_t i = 0; i < a.size(); ++i) EXPECT_LE(ulps(a[i], b[i]), 2 * kGatedUlps);
    }
  }
}
#endif

}  // namespace
}  // namespace xq
