// The elementwise activation between the gate/up and the down projection of
// an expert: relu2 without a gate projection, SwiGLU-OAI when activation_type
// is 1, SiLU-gated otherwise; clamping by swiglu_limit only when it is above 0.
//
// Results must not depend on which path (single token or grouped rows)
// produced the segment, nor, except through the approximate reciprocal, on
// the build's vector width, so every step is written in a fixed order of
// single-precision operations on 16-lane steps:
//  - min(a, b) / max(a, b) are the x86 minps / maxps semantics: a when a < b
//    (a > b), else b, so the SECOND operand comes back when either is NaN.
//    Operand order matters and is kept exactly; std::min / std::max would not
//    keep it.
//  - The exponential is a base-2 split with rint (ties to even, the default
//    MXCSR rounding) and a degree-6 polynomial evaluated highest term first;
//    the exponent 2^n is built by integer arithmetic, no table, no call.
//  - The logistic function uses an approximate reciprocal (vrcp14ps, or
//    vrcpps in the 256-bit form) refined by exactly one Newton step written
//    as q = r*d, q = r*q, r' = (r + r) - q.
//
// Intrinsics only; the callers are the task bodies, which run with the MXCSR
// default (round to nearest even, no flush-to-zero): the module is never built
// with -ffast-math, so nothing switches FTZ on in the process.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "moe/config_records.h"

#define XQ_ACT_INLINE inline __attribute__((always_inline))

namespace xq {

namespace activation_detail {

// Each the nearest single-precision value (IEEE division is correctly rounded,
// so 1.0f / 6.0f is the nearest float to 1/6).
inline constexpr float kLog2e = 1.44269504088896340736f;
inline constexpr float kLn2 = 0.69314718055994530942f;
inline constexpr float kInv6 = 1.0f / 6.0f;
inline constexpr float kInv24 = 1.0f / 24.0f;
inline constexpr float kInv120 = 1.0f / 120.0f;
inline constexpr float kInv720 = 1.0f / 720.0f;

#if defined(__AVX512F__)
// One 16-lane step in one zmm register.
struct Act16Avx512 {
  using V = __m512;
  using I = __m512i;
  // The zero-masked forms with a full mask are the plain instructions; they
  // avoid GCC's false maybe-uninitialized warning on the unmasked intrinsics.
  static constexpr __mmask16 kAll = 0xFFFF;
  static XQ_ACT_INLINE V set1(float x) { return _mm512_set1_ps(x); }
  static XQ_ACT_INLINE V load(const float* p) { return _mm512_loadu_ps(p); }
  static XQ_ACT_INLINE void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static XQ_ACT_INLINE V min(V a, V b) { return _mm512_maskz_min_ps(kAll, a, b); }
  static XQ_ACT_INLINE V max(V a, V b) { return _mm512_maskz_max_ps(kAll, a, b); }
  static XQ_ACT_INLINE V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static XQ_ACT_INLINE V add(V a, V b) { return _mm512_add_ps(a, b); }
  static XQ_ACT_INLINE V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static XQ_ACT_INLINE V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static XQ_ACT_INLINE I cvt_rint(V a) { return _mm512_maskz_cvtps_epi32(kAll, a); }
  static XQ_ACT_INLINE V cvt_f32(I a) { return _mm512_maskz_cvtepi32_ps(kAll, a); }
  // (n + 127) << 23 as a float: 2^n for n in [-126, 127].
  static XQ_ACT_INLINE V pow2i(I n) {
    return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(kAll, _mm512_add_epi32(n, _mm512_set1_epi32(127)), 23));
  }
  // Relative error below 2^-14. vrcp14ps writes subnormal results exactly
  // (unless FTZ is on), which the reciprocal of d = 2^127 needs.
  static XQ_ACT_INLINE V rcp(V d) { return _mm512_maskz_rcp14_ps(kAll, d); }
};
#endif

#if defined(__AVX2__) && defined(__FMA__)
// One 16-lane step as two ymm halves; every lane sees the same operations as
// in the 512-bit form.
struct Act16Avx2 {
  struct V {
    __m256 lo, hi;
  };
  struct I {
    __m256i lo, hi;
  };
  static XQ_ACT_INLINE V set1(float x) { return {_mm256_set1_ps(x), _mm256_set1_ps(x)}; }
  static XQ_ACT_INLINE V load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
  static XQ_ACT_INLINE void store(float* p, V v) {
    _mm256_storeu_ps(p, v.lo);
    _mm256_storeu_ps(p + 8, v.hi);
  }
  static XQ_ACT_INLINE V min(V a, V b) { return {_mm256_min_ps(a.lo, b.lo), _mm256_min_ps(a.hi, b.hi)}; }
  static XQ_ACT_INLINE V max(V a, V b) { return {_mm256_max_ps(a.lo, b.lo), _mm256_max_ps(a.hi, b.hi)}; }
  static XQ_ACT_INLINE V mul(V a, V b) { return {_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)}; }
  static XQ_ACT_INLINE V add(V a, V b) { return {_mm256_add_ps(a.lo, b.lo), _mm256_add_ps(a.hi, b.hi)}; }
  static XQ_ACT_INLINE V sub(V a, V b) { return {_mm256_sub_ps(a.lo, b.lo), _mm256_sub_ps(a.hi, b.hi)}; }
  static XQ_ACT_INLINE V fmadd(V a, V b, V c) {
    return {_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)};
  }
  static XQ_ACT_INLINE I cvt_rint(V a) { return {_mm256_cvtps_epi32(a.lo), _mm256_cvtps_epi32(a.hi)}; }
  static XQ_ACT_INLINE V cvt_f32(I a) { return {_mm256_cvtepi32_ps(a.lo), _mm256_cvtepi32_ps(a.hi)}; }
  static XQ_ACT_INLINE V pow2i(I n) {
    const __m256i bias = _mm256_set1_epi32(127);
    return {_mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n.lo, bias), 23)),
            _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n.hi, bias), 23))};
  }
  // vrcpps (relative error at most 1.5 * 2^-12, which one Newton step takes
  // to about 2^-22), except where it fails: for d >= 2^126 the reciprocal lies
  // below the smallest normal float and vrcpps returns +0 on the CPUs here, so
  // a saturated sigmoid (SiLU gate >= 87.3, SwiGLU-OAI gate * alpha >= 87.3)
  // would come out 0 instead of 1. Those lanes take the correctly rounded
  // (subnormal) quotient 1 / d instead, which keeps the sigmoid within
  // rounding of 1.
  static XQ_ACT_INLINE __m256 rcp8(__m256 d) {
    const __m256 flushes = _mm256_cmp_ps(d, _mm256_set1_ps(0x1p126f), _CMP_GE_OQ);
    return _mm256_blendv_ps(_mm256_rcp_ps(d), _mm256_div_ps(_mm256_set1_ps(1.0f), d), flushes);
  }
  static XQ_ACT_INLINE V rcp(V d) { return {rcp8(d.lo), rcp8(d.hi)}; }
};
#endif

}  // namespace activation_detail

// 2^t for a 16-lane input already scaled to base 2 (steps 1-6 of the logistic
// function): t is clamped to [-126, 127] so that 2^n is a normal number and the
// result never overflows; the result is P(f) * 2^n with f = (t - n) * ln 2.
template <class Ops>
XQ_ACT_INLINE typename Ops::V vec_exp(typename Ops::V t) {
  using namespace activation_detail;
  t = Ops::min(t, Ops::set1(127.0f));
  t = Ops::max(t, Ops::set1(-126.0f));
  const auto n = Ops::cvt_rint(t);
  const auto f = Ops::mul(Ops::sub(t, Ops::cvt_f32(n)), Ops::set1(kLn2));
  const auto f2 = Ops::mul(f, f);
  const auto f3 = Ops::mul(f, f2);
  const auto f4 = Ops::mul(f, f3);
  const auto f5 = Ops::mul(f, f4);
  auto h = Ops::mul(Ops::mul(f, Ops::set1(kInv720)), f5);
  h = Ops::fmadd(f5, Ops::set1(kInv120), h);
  h = Ops::fmadd(f4, Ops::set1(kInv24), h);
  h = Ops::fmadd(f3, Ops::set1(kInv6), h);
  h = Ops::fmadd(f2, Ops::set1(0.5f), h);
  h = Ops::add(f, h);
  const auto P = Ops::add(h, Ops::set1(1.0f));
  return Ops::mul(P, Ops::pow2i(n));
}

// Logistic function of x * c / log2(e): sigma = E / (1 + E), E = 2^(x * c).
// The scaled input is the single product x * c.
template <class Ops>
XQ_ACT_INLINE typename Ops::V vec_sigmoid(typename Ops::V x, typename Ops::V c) {
  const auto E = vec_exp<Ops>(Ops::mul(x, c));
  const auto d = Ops::add(E, Ops::set1(1.0f));
  const auto r = Ops::rcp(d);
  auto q = Ops::mul(r, d);
  q = Ops::mul(r, q);
  const auto r1 = Ops::sub(Ops::add(r, r), q);
  return Ops::mul(E, r1);
}

// Activates the R values at `up` in place (R a multiple of 16), reading `gate`
// at the same positions for the gated forms; `gate` is not read without a gate
// projection. The configuration fields are read on every call.
template <class Ops>
inline void apply_activation_with(float* up, const float* gate, int R, const MOEConfigV2& cfg) {
  using namespace activation_detail;
  const float L = cfg.swiglu_limit;
  const bool clamp = L > 0.0f;
  const auto vL = Ops::set1(L);
  const auto vnegL = Ops::set1(-L);
  if (!cfg.has_gate_proj) {
    const auto zero = Ops::set1(0.0f);
    for (int i = 0; i < R; i += 16) {
      const auto u = Ops::load(up + i);
      const auto x = clamp ? Ops::max(Ops::max(Ops::min(vL, u), vnegL), zero) : Ops::max(zero, u);
      Ops::store(up + i, Ops::mul(x, x));
    }
    return;
  }
  if (cfg.activation_type == 1) {
    // SwiGLU-OAI: the gate is cut from above only; c is formed once.
    const auto c = Ops::set1(cfg.swiglu_alpha * kLog2e);
    const auto one = Ops::set1(1.0f);
    for (int i = 0; i < R; i += 16) {
      auto g = Ops::load(gate + i);
      auto u = Ops::load(up + i);
      if (clamp) {
        g = Ops::min(vL, g);
        u = Ops::min(Ops::max(vnegL, u), vL);
      }
      const auto p = Ops::mul(Ops::add(u, one), g);
      Ops::store(up + i, Ops::mul(p, vec_sigmoid<Ops>(g, c)));
    }
    return;
  }
  // SiLU-gated: both operands cut to [-L, L]; alpha is not used.
  const auto c = Ops::set1(kLog2e);
  for (int i = 0; i < R; i += 16) {
    auto g = Ops::load(gate + i);
    auto u = Ops::load(up + i);
    if (clamp) {
      g = Ops::max(Ops::min(vL, g), vnegL);
      u = Ops::min(Ops::max(vnegL, u), vL);
    }
    const auto p = Ops::mul(g, u);
    Ops::store(up + i, Ops::mul(p, vec_sigmoid<Ops>(g, c)));
  }
}

// The build's form: the same 16-lane steps in one zmm register or two ymm.
#if defined(XQ_ISA_AVX512) || (!defined(XQ_ISA_AVX2) && defined(__AVX512F__))
using ActivationOps = activation_detail::Act16Avx512;
#elif defined(__AVX2__) && defined(__FMA__)
using ActivationOps = activation_detail::Act16Avx2;
#else
#error "the activation needs the build's instruction-set flags (xq_target_isa)"
#endif

inline void apply_activation(float* up, const float* gate, int R, const MOEConfigV2& cfg) {
  apply_activation_with<ActivationOps>(up, gate, R, cfg);
}

}  // namespace xq
