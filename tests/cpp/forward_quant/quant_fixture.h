// A small quantised MoE layer for the engine-level tests of the FP8, WNA16,
// NVFP4 and MXFP4 engines: random codes and scales in the caller's layout,
// each expert's projections dequantised to dense fp32 [K][N] by the scalar
// element decoders of the reference library, and the scalar reference of one
// token with the engine's order of operations (one fused multiply-add chain
// per projection output from +0, or in the AVX2 build two chains added once
// for a product of one row; the NVFP4 global scale once on the finished sum,
// the activation, a plain product for slot 0 and fused steps for later
// slots).
//
// Caller layout: weights [E][P][N][K] (FP8 bytes) or [E][P][N][K/2] (4-bit, even
// input in the low nibble); scales per projection [max(1, N / groupN)][KG]
// with KG = max(1, K / groupK) for FP8 and K / groupK for WNA16 and MXFP4, and
// [N][K / 16] E4M3 bytes for NVFP4; global scales [E][P] and [E].
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "forward/forward_engine_util.h"
#include "moe/activation.h"
#include "moe/expert_routing.h"
#include "moe/moe_v2.h"
#include "reference/ref_mxfp4.h"
#include "reference/reference_kernels.h"

namespace xq {
namespace qt {

// 64-byte aligned storage (the scratch rows the activation works on are
// aligned so in the engine too).
template <class T>
struct Aligned {
  explicit Aligned(size_t n, T fill) : n(n) {
    p.reset(static_cast<T*>(std::aligned_alloc(64, ((n * sizeof(T) + 63) / 64) * 64 + 64)));
    for (size_t i = 0; i < n; ++i) p.get()[i] = fill;
  }
  struct Free {
    void operator()(T* q) const { std::free(q); }
  };
  std::unique_ptr<T, Free> p;
  size_t n;
  T* data() { return p.get(); }
};

// ---- Per-format element handling -------------------------------------------

// Scale element type of the caller's scale tensor.
template <class W>
struct ScaleOf;
template <>
struct ScaleOf<FP8WeightTraits> {
  using type = float;
};
template <>
struct ScaleOf<WNA16WeightTraits> {
  using type = uint16_t;  // BFloat16 bits, also under Float16 activations
};
template <>
struct ScaleOf<NVFP4WeightTraits> {
  using type = uint8_t;  // E4M3
};
template <>
struct ScaleOf<MXFP4WeightTraits> {
  using type = uint8_t;  // E8M0
};

template <class W>
constexpr bool kFourBit = W::kBitsPerWeight == 4;

// K groups one caller scale row holds for a projection of K inputs.
template <class W>
int64_t k_groups(const MOEConfigV2& c, int64_t K) {
  if constexpr (std::is_same<W, NVFP4WeightTraits>::value) return K / 16;
  const int64_t g = K / c.groupK;
  if constexpr (std::is_same<W, FP8WeightTraits>::value) return g > 1 ? g : 1;
  return g;
}
template <class W>
int64_t row_groups(const MOEConfigV2& c, int64_t N) {
  if constexpr (std::is_same<W, NVFP4WeightTraits>::value) return N;
  const int64_t g = N / c.groupN;
  return g > 1 ? g : 1;
}

// Random code of one weight (a byte for FP8, a nibble pair for 4-bit) and
// random scale element. FP8 codes keep to exponent fields 0..9 (subnormals,
// both zeros, values up to 7.5) so that sums stay finite; NaN codes appear
// only where a test puts them.
template <class W>
uint8_t random_code(std::mt19937& rng) {
  const uint8_t u = static_cast<uint8_t>(rng());
  if constexpr (std::is_same<W, FP8WeightTraits>::value) return static_cast<uint8_t>((u & 0x87u) | ((u % 10u) << 3));
  return u;
}
template <class W>
typename ScaleOf<W>::type random_scale(std::mt19937& rng) {
  if constexpr (std::is_same<W, FP8WeightTraits>::value) {
    return std::uniform_real_distribution<float>(0.01f, 0.2f)(rng);
  } else if constexpr (std::is_same<W, WNA16WeightTraits>::value) {
    return ref::bf16_from_float(std::uniform_real_distribution<float>(0.005f, 0.1f)(rng)).bits;
  } else if constexpr (std::is_same<W, NVFP4WeightTraits>::value) {
    // E4M3 exponent fields 2..8 (2^-5 .. 2^1 times 1 + m/8), either sign;
    // one in eight from field 0 (m * 2^-9, both zeros), which the decoders
    // must read as subnormals.
    if (rng() % 8 == 0) return static_cast<uint8_t>(rng() & 0x87u);
    return static_cast<uint8_t>((rng() & 0x87u) | ((2u + rng() % 7u) << 3));
  } else {
    return static_cast<uint8_t>(120u + rng() % 10u);  // 2^-7 .. 2^2
  }
}
template <class W>
float scale_value(typename ScaleOf<W>::type s) {
  if constexpr (std::is_same<W, FP8WeightTraits>::value) return s;
  if constexpr (std::is_same<W, WNA16WeightTraits>::value) return ref::bf16_value(s);
  if constexpr (std::is_same<W, NVFP4WeightTraits>::value) return ref::e4m3_value(s);
  return ref::e8m0_value(s);
}
// The summation order of the build's products: the AVX2 build sums a product
// of exactly one row in two chains, alternate steps of this many inputs (the
// input pairs of the packed 4-bit formats, single inputs otherwise) into
// alternate chains, added once; 0: one chain per output for any row count.
template <class W>
constexpr int64_t single_row_step() {
#if defined(XQ_ISA_AVX2)
  return W::kBitsPerWeight == 4 ? 2 : 1;
#else
  return 0;
#endif
}

// One row's projection (dense a [K], w [K][N]) in that order, the row being
// one of m rows of its product; post: the NVFP4 global scale once on each
// finished sum.
template <class W>
void model_product(const float* a, const float* w, float* C, int64_t m, int64_t N, int64_t K, bool post, float g) {
  if (m == 1 && single_row_step<W>() > 0) {
    ref::gemv_even_odd(a, w, C, N, K, single_row_step<W>(), post, g);
  } else {
    ref::gemm_chain(a, w, C, 1, N, K, N, post, g);
  }
}

// The dequantised weight: code value times its scale, one rounded product
// (exact for the 4-bit formats).
template <class W>
float weight_value(uint8_t code, float scale) {
  if constexpr (std::is_same<W, FP8WeightTraits>::value) return ref::e4m3_value(code) * scale;
  if constexpr (std::is_same<W, WNA16WeightTraits>::value) return static_cast<float>(ref::int4_value(code)) * scale;
  return ref::e2m1_value(code) * scale;
}

// Which global-scale arrays an NVFP4 engine is given.
enum GlobalScales { kNoGlobals = 0, kW13Only = 1, kW2Only = 2, kBothGlobals = 3 };

// ---- The layer -------------------------------------------------------------

template <class Engine>
struct QuantLayer {
  using W = typename Engine::Traits;
  using A = typename Engine::Act;
  using S = typename ScaleOf<W>::type;

  MOEConfigV2 cfg;
  int64_t E, H, I, P;
  std::vector<uint8_t> w13, w2;  // caller weights
  std::vector<S> s13, s2;        // caller scales
  std::vector<float> g13, g2;    // global scales [E][P], [E] (NVFP4)
  GlobalScales globals = kBothGlobals;

  QuantLayer(const MOEConfigV2& c, uint32_t seed) : cfg(c) {
    E = c.expert_num, H = c.hidden_size, I = c.intermediate_size, P = c.has_gate_proj ? 2 : 1;
    std::mt19937 rng(seed);
    const int64_t per_byte = kFourBit<W> ? 2 : 1;
    w13.resize(static_cast<size_t>(E * P * I * H / per_byte));
    w2.resize(static_cast<size_t>(E * H * I / per_byte));
    for (auto& b : w13) b = random_code<W>(rng);
    for (auto& b : w2) b = random_code<W>(rng);
    // A dense caller grid; for the grids the CPU paths refuse, at least as
    // much as the placement reads (one slot per block).
    const int64_t R = c.stride < 1 ? 32 : c.stride;
    const int64_t slot13 = static_cast<int64_t>(scale_count(R, H, c.groupN, c.groupK));
    const int64_t slot2 = static_cast<int64_t>(scale_count(R, I, c.groupN, c.groupK));
    s13.resize(static_cast<size_t>(std::max(E * P * row_groups<W>(c, I) * k_groups<W>(c, H), E * P * (I / R) * slot13)));
    s2.resize(static_cast<size_t>(std::max(E * row_groups<W>(c, H) * k_groups<W>(c, I), E * (H / R) * slot2)));
    for (auto& s : s13) s = random_scale<W>(rng);
    for (auto& s : s2) s = random_scale<W>(rng);
    std::uniform_real_distribution<float> gd(0.25f, 2.0f);
    g13.resize(static_cast<size_t>(E * P));
    g2.resize(static_cast<size_t>(E));
    for (auto& g : g13) g = gd(rng);
    for (auto& g : g2) g = gd(rng);
  }

  // Code of (expert, projection p of the w13 tensor or the w2 tensor, output
  // n, input k) and its caller scale.
  uint8_t* code_byte(bool down, int64_t e, int64_t p, int64_t n, int64_t k) {
    const int64_t N = down ? H : I, K = down ? I : H;
    const int64_t per_byte = kFourBit<W> ? 2 : 1;
    uint8_t* base = down ? w2.data() + e * N * K / per_byte : w13.data() + (e * P + p) * N * K / per_byte;
    return base + n * (K / per_byte) + k / per_byte;
  }
  uint8_t code(bool down, int64_t e, int64_t p, int64_t n, int64_t k) {
    const uint8_t b = *code_byte(down, e, p, n, k);
    if constexpr (kFourBit<W>) return static_cast<uint8_t>((k & 1) ? (b >> 4) : (b & 0x0F));
    return b;
  }
  S& scale(bool down, int64_t e, int64_t p, int64_t n, int64_t k) {
    const int64_t N = down ? H : I, K = down ? I : H;
    const int64_t rg = row_groups<W>(cfg, N), kg = k_groups<W>(cfg, K);
    S* base = down ? s2.data() + e * rg * kg : s13.data() + (e * P + p) * rg * kg;
    int64_t row, col;
    if constexpr (std::is_same<W, NVFP4WeightTraits>::value) {
      row = n, col = k / 16;
    } else {
      row = n / cfg.groupN;
      if (row >= rg) row = rg - 1;
      col = kg > 1 ? k / cfg.groupK : 0;
    }
    return base[row * kg + col];
  }
  // Every scale of an expert (for poisoning the experts no token uses).
  void fill_expert_scales(int64_t e, S value) {
    const int64_t n13 = P * row_groups<W>(cfg, I) * k_groups<W>(cfg, H), n2 = row_groups<W>(cfg, H) * k_groups<W>(cfg, I);
    std::fill(s13.begin() + e * n13, s13.begin() + (e + 1) * n13, value);
    std::fill(s2.begin() + e * n2, s2.begin() + (e + 1) * n2, value);
  }

  // Dense [K][N] of one projection.
  std::vector<float> dense(bool down, int64_t e, int64_t p) {
    const int64_t N = down ? H : I, K = down ? I : H;
    std::vector<float> out(static_cast<size_t>(K * N));
    for (int64_t n = 0; n < N; ++n)
      for (int64_t k = 0; k < K; ++k)
        out[k * N + n] = weight_value<W>(code(down, e, p, n, k), scale_value<W>(scale(down, e, p, n, k)));
    return out;
  }
  // The factor the engine applies to the finished sums of a projection.
  bool post_scaled() const { return std::is_same<W, NVFP4WeightTraits>::value; }
  float global(bool down, int64_t e, int64_t p) const {
    if (!post_scaled()) return 1.0f;
    if (down) return (globals & kW2Only) ? g2[e] : 1.0f;
    return (globals & kW13Only) ? g13[e * P + p] : 1.0f;
  }

  std::unique_ptr<Engine> make_engine() {
    float* a13 = (post_scaled() && (globals & kW13Only)) ? g13.data() : nullptr;
    float* a2 = (post_scaled() && (globals & kW2Only)) ? g2.data() : nullptr;
    return std::make_unique<Engine>(cfg, w13.data(), w2.data(), s13.data(), s2.data(), a13, a2);
  }

  // Dense matrices, built once per layer content (call after any edit).
  std::vector<std::vector<float>> gate_kn, up_kn, down_kn;
  void densify() {
    gate_kn.assign(E, {});
    up_kn.assign(E, {});
    down_kn.assign(E, {});
    for (int64_t e = 0; e < E; ++e) {
      if (cfg.has_gate_proj) gate_kn[e] = dense(false, e, 0);
      up_kn[e] = dense(false, e, P - 1);
      down_kn[e] = dense(true, e, 0);
    }
  }
};

// Per slot: the raw gate, the activated up row and the down row; and the
// token's output.
struct TokenReference {
  std::vector<std::vector<float>> gate, act, down;
  std::vector<float> out;
};

// rows: each expert's row count in the products that computed this token
// (null: the single-token path, one row each).
template <class Engine>
TokenReference reference_token(QuantLayer<Engine>& L, const typename Engine::Act* x, int k, const int32_t* ids,
                               const float* weights, const std::vector<int>* rows = nullptr) {
  using W = typename Engine::Traits;
  const MOEConfigV2& c = L.cfg;
  const int64_t H = c.hidden_size, I = c.intermediate_size;
  const std::vector<float> xa = ref::widen_rows(x, 1, H, H);
  TokenReference r;
  r.gate.resize(k);
  r.act.resize(k);
  r.down.resize(k);
  for (int s = 0; s < k; ++s) {
    const int e = ids[s];
    if (!is_routed_expert(e, c.expert_num)) continue;
    const int64_t m = rows != nullptr ? (*rows)[e] : 1;
    Aligned<float> up(static_cast<size_t>(I), 0.0f), gate(static_cast<size_t>(I), 0.0f);
    model_product<W>(xa.data(), L.up_kn[e].data(), up.data(), m, I, H, L.post_scaled(), L.global(false, e, L.P - 1));
    if (c.has_gate_proj) {
      model_product<W>(xa.data(), L.gate_kn[e].data(), gate.data(), m, I, H, L.post_scaled(), L.global(false, e, 0));
      r.gate[s].assign(gate.data(), gate.data() + I);
    }
    // The activation is checked on its own elsewhere; here the engine's step
    // is the reference for it.
    apply_activation(up.data(), c.has_gate_proj ? gate.data() : nullptr, static_cast<int>(I), c);
    r.act[s].assign(up.data(), up.data() + I);
    r.down[s].resize(H);
    model_product<W>(r.act[s].data(), L.down_kn[e].data(), r.down[s].data(), m, H, I, L.post_scaled(),
                     L.global(true, e, 0));
  }
  r.out = weighted_slots(r.down, ids, weights, k, H, c.expert_num);
  return r;
}

// One scratch set for forward_many_impl, NaN-filled so unwritten rows show.
template <class A>
struct OwnScratch {
  Aligned<A> input_copy, grouped;
  Aligned<float> gate, up, down;
  OwnScratch(int64_t rows, int64_t k, int64_t H, int64_t I)
      : input_copy(static_cast<size_t>(rows * H), to_act<A>(kQNaN)),
        grouped(static_cast<size_t>(rows * k * H), to_act<A>(kQNaN)),
        gate(static_cast<size_t>(rows * k * I), kQNaN),
        up(static_cast<size_t>(rows * k * I), kQNaN),
        down(static_cast<size_t>(rows * k * H), kQNaN) {}
};

template <class Engine>
std::vector<float> forward_many(Engine& e, const Batch<typename Engine::Act>& b) {
  const int64_t H = e.config_.hidden_size, I = e.config_.intermediate_size;
  OwnScratch<typename Engine::Act> s(b.qlen, b.k, H, I);
  std::vector<float> out(static_cast<size_t>(b.qlen * H), kQNaN);
  e.forward_many_impl(b.qlen, b.k, b.ids.data(), b.w.data(), b.x.data(), out.data(), s.input_copy.data(),
                      s.grouped.data(), s.gate.data(), s.up.data(), s.down.data());
  return out;
}

}  // namespace qt
}  // namespace xq
