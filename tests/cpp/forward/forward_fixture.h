// A small MoE layer for the engine-level forward tests: random 16-bit weights
// in the caller's layout, their dense fp32 [K][N] matrices per expert, and the
// scalar reference of one token's layer output with the engine's order of
// operations (one fused multiply-add chain per projection output from +0, or
// in the AVX2 build even-k and odd-k chains added once for a product of
// exactly one row; the activation, a plain product for slot 0 and fused steps
// for later slots).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "forward_engine_util.h"
#include "moe/activation.h"
#include "moe/expert_routing.h"
#include "moe/moe_v2.h"
#include "reference/reference_kernels.h"

namespace xq {

// A layer small enough for every test, with K ranges that cross a K block of
// 128 (hidden 320 for gate and up, intermediate 192 for down) and block rows
// that divide both (32 or 64).
inline MOEConfigV2 small_config(int stride = 32) {
  MOEConfigV2 c;
  c.expert_num = 6;
  c.top_k = 4;
  c.hidden_size = 320;
  c.intermediate_size = 192;
  c.max_num_seqs = 8;
  c.group_max_len = 5;
  c.stride = stride;
  c.use_gpu_prefill = false;
  return c;
}

template <class Engine>
struct Layer {
  using W = typename Engine::Traits;
  using A = typename Engine::Act;

  MOEConfigV2 cfg;
  std::vector<A> w13;  // [E][P][I][H]
  std::vector<A> w2;   // [E][H][I]
  // Widened weights as dense [K][N] per expert: gate and up [H][I], down [I][H].
  std::vector<std::vector<float>> gate_kn, up_kn, down_kn;

  // nan_expert >= 0 fills that expert's weights with NaN.
  Layer(const MOEConfigV2& c, uint32_t seed, int nan_expert = -1) : cfg(c) {
    const int64_t E = c.expert_num, H = c.hidden_size, I = c.intermediate_size, P = c.has_gate_proj ? 2 : 1;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    w13.resize(static_cast<size_t>(E * P * I * H));
    w2.resize(static_cast<size_t>(E * H * I));
    for (int64_t e = 0; e < E; ++e) {
      const bool poison = e == nan_expert;
      for (int64_t i = 0; i < P * I * H; ++i) w13[e * P * I * H + i] = to_act<A>(poison ? kQNaN : dist(rng));
      for (int64_t i = 0; i < H * I; ++i) w2[e * H * I + i] = to_act<A>(poison ? kQNaN : dist(rng));
    }
    for (int64_t e = 0; e < E; ++e) {
      auto dense = [&](const A* src, int64_t N, int64_t K) {  // src [N][K] -> [K][N]
        std::vector<float> out(static_cast<size_t>(K * N));
        for (int64_t n = 0; n < N; ++n)
          for (int64_t k = 0; k < K; ++k) out[k * N + n] = ref::value(src[n * K + k]);
        return out;
      };
      const A* base = w13.data() + e * P * I * H;
      gate_kn.push_back(c.has_gate_proj ? dense(base, I, H) : std::vector<float>{});
      up_kn.push_back(dense(base + (P - 1) * I * H, I, H));
      down_kn.push_back(dense(w2.data() + e * H * I, H, I));
    }
  }

  std::unique_ptr<Engine> make_engine(const MOEConfigV2& c) {
    return std::make_unique<Engine>(c, w13.data(), w2.data(), nullptr, nullptr, nullptr, nullptr);
  }
  std::unique_ptr<Engine> make_engine() { return make_engine(cfg); }
};

// Per slot: the projections and the activated row; and the token's output.
struct TokenReference {
  std::vector<std::vector<float>> gate, up, act, down;  // [k][...]; empty for empty slots
  std::vector<float> out;                               // [hidden]
};

// relu2 of the engine, written out in scalar form (x86 max/min semantics).
inline float relu2_scalar(float u, float L) {
  auto mn = [](float a, float b) { return a < b ? a : b; };
  auto mx = [](float a, float b) { return a > b ? a : b; };
  const float x = L > 0 ? mx(mx(mn(L, u), -L), 0.0f) : mx(0.0f, u);
  return x * x;
}

// Whether the build sums a product of exactly one row in two chains (the
// AVX2 build: even and odd inputs, added once); otherwise every product is one
// chain per output whatever its row count.
constexpr bool kSingleRowSplits =
#if defined(XQ_ISA_AVX2)
    true;
#else
    false;
#endif

// One row's projection (dense a [K], w [K][N]), the row being one of m rows of
// its product.
inline void model_product(const float* a, const float* w, float* C, int64_t m, int64_t N, int64_t K) {
  if (m == 1 && kSingleRowSplits) {
    ref::gemv_even_odd(a, w, C, N, K);
  } else {
    ref::gemm_chain(a, w, C, 1, N, K, N);
  }
}

// rows: each expert's row count in the products that computed this token
// (null: the single-token path, one row each).
template <class Engine>
TokenReference reference_token(const Layer<Engine>& L, const typename Engine::Act* x, int k, const int32_t* ids,
                               const float* weights, const std::vector<int>* rows = nullptr) {
  const MOEConfigV2& c = L.cfg;
  const int64_t H = c.hidden_size, I = c.intermediate_size;
  const std::vector<float> xa = ref::widen_rows(x, 1, H, H);
  TokenReference r;
  r.gate.resize(k);
  r.up.resize(k);
  r.act.resize(k);
  r.down.resize(k);
  for (int s = 0; s < k; ++s) {
    const int e = ids[s];
    if (!is_routed_expert(e, c.expert_num)) continue;
    const int64_t m = rows != nullptr ? (*rows)[e] : 1;
    r.up[s].resize(I);
    model_product(xa.data(), L.up_kn[e].data(), r.up[s].data(), m, I, H);
    AlignedFloats act(static_cast<size_t>(I));
    if (c.has_gate_proj) {
      r.gate[s].resize(I);
      model_product(xa.data(), L.gate_kn[e].data(), r.gate[s].data(), m, I, H);
      // The gated activations are checked against float64 on their own; here
      // the engine's step is the reference for them.
      AlignedFloats g(static_cast<size_t>(I));
      std::copy(r.up[s].begin(), r.up[s].end(), act.data());
      std::copy(r.gate[s].begin(), r.gate[s].end(), g.data());
      apply_activation(act.data(), g.data(), static_cast<int>(I), c);
    } else {
      for (int64_t i = 0; i < I; ++i) act[i] = relu2_scalar(r.up[s][i], c.swiglu_limit);
    }
    r.act[s].assign(act.data(), act.data() + I);
    r.down[s].resize(H);
    model_product(r.act[s].data(), L.down_kn[e].data(), r.down[s].data(), m, H, I);
  }
  r.out = weighted_slots(r.down, ids, weights, k, H, c.expert_num);
  return r;
}

// The outputs of a grouped forward over b in chunks of `chunk` tokens (each
// chunk's experts getting that chunk's rows), [qlen][hidden].
template <class Engine>
std::vector<float> reference_batch(const Layer<Engine>& L, const Batch<typename Engine::Act>& b, int chunk) {
  const int64_t H = L.cfg.hidden_size;
  std::vector<float> out;
  for (int c0 = 0; c0 < b.qlen; c0 += chunk) {
    const int c1 = c0 + chunk < b.qlen ? c0 + chunk : b.qlen;
    const std::vector<int> rows = expert_rows(b.ids, b.k, c0, c1, L.cfg.expert_num);
    for (int t = c0; t < c1; ++t) {
      const TokenReference r =
          reference_token(L, b.row(t, H), b.k, b.ids.data() + t * b.k, b.w.data() + t * b.k, &rows);
      out.insert(out.end(), r.out.begin(), r.out.end());
    }
  }
  return out;
}

}  // namespace xq
