// The quantised MoE layers on the CPU, engine members called directly: for
// every quantised format (FP8, WNA16, NVFP4, MXFP4; BFloat16 activations
// unless a class name ending in _FP16 is given), decode latency per token
// (batch 1: decode_one; 2 and 4: the grouped path the stream's host function
// runs) with the weight bandwidth it implies, and prefill tokens/s and
// GFLOP/s (cpu_prefill, qlen 512 and 2048), for the layer shapes of
// forward/forward_shapes.h, uniformly random routing, and the time of a
// decode with no expert routed. Each figure stands beside this machine's
// all-thread read bandwidth and FMA peak, measured in the same
//
//   bench_forward_quant [MOE_FP8 MOE_WNA16 ... | MOE_FP8_FP16 ...]
//   XQ_THREADS=<n>                  worker threads (the backend reads it once)
//   XQ_FORWARD_BENCH_SHAPE=<index>  one shape of the table only
//
// Decode GB/s counts the stored bytes of the distinct experts a call's tokens
// chose: code bytes and scale bytes of gate, up and down, as placed on the
// nodes; that is what a memory-bound decode must read. The routings rotate
// over more weight bytes than the last-level cache holds. Prefill FLOP:
// 2 * 3 * hidden * intermediate * k per token.
//
// Scale grids: FP8 one fp32 scale per output feature and 128 inputs (a single
// K group when the inputs are not a multiple of 128), WNA16 BFloat16 per 32,
// NVFP4 E4M3 per 16 with a global scale per expert and projection, MXFP4 E8M0
// per output feature and 32. Every layer is checked once against a scalar
// token computed from the caller's tensors, and the prefill's first row
// against decode_one, bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/layer_bench.h"
#include "common/routing.h"
#include "cpu/backend/backend_numa.h"
#include "forward/forward_shapes.h"
#include "moe/activation.h"
#include "moe/cpu_forward_limits.h"
#include "moe/engine_types.h"
#include "moe/moe_v2.h"
#include "reference/reference_kernels.h"

namespace xq {
namespace bench {
namespace {

// Largest layer placed per format and shape: the caller's copy and the
// engine's node copy coexist while it is built, on a machine shared with
// other work.
constexpr double kMaxLayerBytes = 1.5e9;

struct AlignedRow {
  explicit AlignedRow(size_t n) : p(static_cast<float*>(std::aligned_alloc(64, ((n * 4 + 63) / 64) * 64))) {}
  ~AlignedRow() { std::free(p); }
  AlignedRow(const AlignedRow&) = delete;
  AlignedRow& operator=(const AlignedRow&) = delete;
  float* p;
};

// The scale grid of each format on these shapes.
template <class W>
void set_grid(MOEConfigV2& c) {
  c.stride = 32;
  c.groupN = 1;
  if constexpr (std::is_same<W, FP8WeightTraits>::value) {
    c.groupK = (c.hidden_size % 128 == 0 && c.intermediate_size % 128 == 0)
                   ? 128
                   : std::max(c.hidden_size, c.intermediate_size);
  } else if constexpr (std::is_same<W, NVFP4WeightTraits>::value) {
    c.groupK = 16;
  } else {
    c.groupK = 32;
  }
}

// Caller tensors of one layer: codes [E][P][N][K] (4-bit: [..][K/2] bytes),
// scales [E][P][N / groupN][K groups], NVFP4 global scales.
template <class W>
struct CallerLayer {
  int64_t E, H, I, P;
  MOEConfigV2 c;
  std::vector<uint8_t> w13, w2;
  std::vector<uint8_t> s13, s2;  // scale bytes in the format's element type
  std::vector<float> g13, g2;

  static constexpr int kPerByte = W::kBitsPerWeight == 4 ? 2 : 1;
  static int64_t k_groups(const MOEConfigV2& c, int64_t K) {
    if constexpr (std::is_same<W, NVFP4WeightTraits>::value) return K / 16;
    return std::max<int64_t>(1, K / c.groupK);
  }

  explicit CallerLayer(const MOEConfigV2& cfg) : c(cfg) {
    E = c.expert_num, H = c.hidden_size, I = c.intermediate_size, P = c.has_gate_proj ? 2 : 1;
    w13.resize(static_cast<size_t>(E * P * I * H / kPerByte));
    w2.resize(static_cast<size_t>(E * H * I / kPerByte));
    s13.resize(static_cast<size_t>(E * P * I * k_groups(c, H) * W::kScaleBytes));
    s2.resize(static_cast<size_t>(E * H * k_groups(c, I) * W::kScaleBytes));
    auto fill = [](std::vector<uint8_t>& v, uint32_t seed, auto code) {
      std::vector<std::thread> pool;
      for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
          std::mt19937 g(seed + static_cast<uint32_t>(t));
          for (size_t i = static_cast<size_t>(t); i < v.size(); i += 8) v[i] = code(g);
        });
      for (auto& th : pool) th.join();
    };
    // Codes of moderate size (FP8 exponent fields 6 to 8: 0.5 .. 3.75), so
    // sums stay far from overflow and from subnormals.
    auto weight_code = [](std::mt19937& g) {
      const uint32_t u = g();
      if constexpr (std::is_same<W, FP8WeightTraits>::value) return static_cast<uint8_t>((u & 0x87u) | ((6u + u % 3u) << 3));
      return static_cast<uint8_t>(u);
    };
    fill(w13, 11, weight_code);
    fill(w2, 12, weight_code);
    auto set_scales = [&](std::vector<uint8_t>& s) {
      for (size_t i = 0; i < s.size(); i += W::kScaleBytes) {
        if constexpr (std::is_same<W, FP8WeightTraits>::value) {
          const float v = 0.01f;
          std::memcpy(&s[i], &v, 4);
        } else if constexpr (std::is_same<W, WNA16WeightTraits>::value) {
          const uint16_t b = ref::bf16_from_float(0.01f).bits;
          std::memcpy(&s[i], &b, 2);
        } else if constexpr (std::is_same<W, NVFP4WeightTraits>::value) {
          s[i] = 0x08;  // E4M3 2^-6
        } else {
          s[i] = 120;  // E8M0 2^-7
        }
      }
    };
    set_scales(s13);
    set_scales(s2);
    g13.assign(static_cast<size_t>(E * P), 0.75f);
    g2.assign(static_cast<size_t>(E), 1.25f);
  }

  float weight(bool down, int64_t e, int64_t p, int64_t n, int64_t k) const {
    const int64_t N = down ? H : I, K = down ? I : H;
    const uint8_t* wb = down ? w2.data() + e * N * K / kPerByte : w13.data() + (e * P + p) * N * K / kPerByte;
    uint8_t code = wb[n * (K / kPerByte) + k / kPerByte];
    if (kPerByte == 2) code = static_cast<uint8_t>((k & 1) ? code >> 4 : code & 0x0F);
    const int64_t kg = k_groups(c, K);
    const int64_t row = std::is_same<W, NVFP4WeightTraits>::value ? n : n / c.groupN;
    const int64_t col = std::is_same<W, NVFP4WeightTraits>::value ? k / 16 : (kg > 1 ? k / c.groupK : 0);
    const int64_t rows = std::is_same<W, NVFP4WeightTraits>::value ? N : N / c.groupN;
    const uint8_t* sb = (down ? s2.data() + e * rows * kg * W::kScaleBytes
                              : s13.data() + (e * P + p) * rows * kg * W::kScaleBytes) +
                        (row * kg + col) * W::kScaleBytes;
    if constexpr (std::is_same<W, FP8WeightTraits>::value) {
      float s;
      std::memcpy(&s, sb, 4);
      return ref::e4m3_value(code) * s;
    } else if constexpr (std::is_same<W, WNA16WeightTraits>::value) {
      uint16_t b;
      std::memcpy(&b, sb, 2);
      return static_cast<float>(ref::int4_value(code)) * ref::bf16_value(b);
    } else if constexpr (std::is_same<W, NVFP4WeightTraits>::value) {
      return ref::e2m1_value(code) * ref::e4m3_value(*sb);
    } else {
      return ref::e2m1_value(code) * ref::e8m0_value(*sb);
    }
  }
};

// One token in plain scalar code from the caller's tensors, fused chains in
// the engine's order, the NVFP4 global scale once per finished sum.
template <class W, class A>
std::vector<float> reference_token(const CallerLayer<W>& L, const A* x, const int32_t* ids, const float* weights) {
  const MOEConfigV2& c = L.c;
  const int64_t H = L.H, I = L.I;
  const bool post = std::is_same<W, NVFP4WeightTraits>::value;
#if defined(XQ_ISA_AVX2)
  constexpr int64_t kSingleRowStep = W::kBitsPerWeight == 4 ? 2 : 1;
#else
  constexpr int64_t kSingleRowStep = 0;
#endif
  std::vector<float> xa(static_cast<size_t>(H));
  for (int64_t i = 0; i < H; ++i) xa[static_cast<size_t>(i)] = ref::value(x[i]);
  std::vector<std::vector<float>> down(static_cast<size_t>(c.top_k));
  AlignedRow up(static_cast<size_t>(I)), gate(static_cast<size_t>(I));
  for (int s = 0; s < c.top_k; ++s) {
    const int64_t e = ids[s];
    // The AVX2 build sums a product of one row in two chains added once:
    // alternate inputs (FP8) or alternate input pairs (the 4-bit formats).
    // The AVX-512 build keeps one chain.
    auto row = [&](bool dn, int64_t p, int64_t n, int64_t K, const float* a, float g) {
      float acc[2] = {0.0f, 0.0f};
      for (int64_t k = 0; k < K; ++k) {
        float& ck = acc[kSingleRowStep > 0 ? (k / kSingleRowStep) & 1 : 0];
        ck = std::fmaf(a[k], L.weight(dn, e, p, n, k), ck);
      }
      const float sum = kSingleRowStep > 0 ? acc[0] + acc[1] : acc[0];
      return post ? sum * g : sum;
    };
    for (int64_t n = 0; n < I; ++n) {
      gate.p[n] = row(false, 0, n, H, xa.data(), L.g13[static_cast<size_t>(e * L.P)]);
      up.p[n] = row(false, L.P - 1, n, H, xa.data(), L.g13[static_cast<size_t>(e * L.P + L.P - 1)]);
    }
    apply_activation(up.p, gate.p, static_cast<int>(I), c);
    down[static_cast<size_t>(s)].resize(static_cast<size_t>(H));
    for (int64_t n = 0; n < H; ++n) down[static_cast<size_t>(s)][n] = row(true, 0, n, I, up.p, L.g2[static_cast<size_t>(e)]);
  }
  std::vector<float> out(static_cast<size_t>(H));
  for (int64_t j = 0; j < H; ++j) {
    float acc = weights[0] * down[0][j];
    for (int s = 1; s < c.top_k; ++s) acc = std::fmaf(weights[s], down[static_cast<size_t>(s)][j], acc);
    out[static_cast<size_t>(j)] = acc;
  }
  return out;
}

template <class A>
A act_of(float v) {
  if constexpr (std::is_same<A, BFloat16>::value) {
    return ref::bf16_from_float(v);
  } else {
    return ref::f16_from_float(v);
  }
}

template <class W, class A>
void run_shape(const ForwardShape& s, LayerBenchChild& ctx) {
  using Engine = MOE_V2<W, A>;
  const char* name = engine_class_name<W, A>;
  MOEConfigV2 c;
  c.top_k = s.top_k;
  c.hidden_size = s.hidden;
  c.intermediate_size = s.intermediate;
  c.activation_type = s.activation_type;
  c.swiglu_alpha = s.swiglu_alpha;
  c.swiglu_limit = s.swiglu_limit;
  c.max_num_seqs = 4;
  c.group_max_len = 1024;
  c.use_gpu_prefill = false;
  set_grid<W>(c);
  const int64_t H = c.hidden_size, I = c.intermediate_size;
  // Stored bytes of one expert: codes and the scale slots of every block.
  auto projection_bytes = [&](int64_t N, int64_t K) {
    const double codes = static_cast<double>(W::block_bytes(static_cast<uint64_t>(N), static_cast<uint64_t>(K)));
    const double scales = static_cast<double>(N / 32) *
                          static_cast<double>(scale_count(32, K, c.groupN, c.groupK)) * W::kScaleBytes;
    return codes + scales;
  };
  const double expert_bytes = 2.0 * projection_bytes(I, H) + projection_bytes(H, I);
  c.expert_num = static_cast<int>(std::min<double>(s.experts, std::floor(kMaxLayerBytes / expert_bytes)));
  const int64_t E = c.expert_num;
  std::printf("\n== %s, %s: %lld experts, top-%d, %.2f GB stored (codes and scales; groupN %d, groupK %d), "
              "XQ_THREADS %s (load average %s)\n",
              name, s.label, static_cast<long long>(E), c.top_k, expert_bytes * static_cast<double>(E) * 1e-9,
              c.groupN, c.groupK, std::getenv("XQ_THREADS") != nullptr ? std::getenv("XQ_THREADS") : "unset",
              load_average().c_str());
  const std::string problem = cpu_forward_problem<W, A>(c, c.stride);
  if (!problem.empty()) {
    std::printf("not run: %s\n", problem.c_str());
    return;
  }

  const int layers = cold_layer_copies(expert_bytes * static_cast<double>(E), 3e9);
  std::mt19937 rng(1234);
  std::vector<std::unique_ptr<Engine>> engines;
  std::vector<A> x1(static_cast<size_t>(H));
  Routing r1 = random_routing(1, c.top_k, static_cast<int>(E), rng);
  std::vector<float> want;
  {
    CallerLayer<W> L(c);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto& v : x1) v = act_of<A>(d(rng));
    want = reference_token(L, x1.data(), r1.ids.data(), r1.w.data());
    const double t0 = now_seconds();
    for (int l = 0; l < layers; ++l)
      engines.push_back(std::make_unique<Engine>(c, L.w13.data(), L.w2.data(), L.s13.data(), L.s2.data(),
                                                 L.g13.data(), L.g2.data()));
    std::printf("%d layer(s) placed in %.2f s\n", layers, now_seconds() - t0);
  }
  Engine* engine = engines[0].get();
  {
    std::vector<float> got(static_cast<size_t>(H));
    engine->decode_one(c.top_k, r1.ids.data(), r1.w.data(), x1.data(), got.data());
    int bad = 0;
    for (int64_t j = 0; j < H; ++j) bad += std::memcmp(&got[static_cast<size_t>(j)], &want[static_cast<size_t>(j)], 4) != 0;
    std::printf("check against the scalar reference: %s\n", bad == 0 ? "bit-exact" : "MISMATCH");
    if (bad != 0) std::exit(1);
  }

  char shape[64];
  std::snprintf(shape, sizeof shape, "%lldx%lld, %lld experts, top-%d", static_cast<long long>(H),
                static_cast<long long>(I), static_cast<long long>(E), c.top_k);
  time_layer<Engine, A>(engines, c, expert_bytes, act_of<A>, rng, ctx, name, shape);
}

// The small shape is the quick run's.
constexpr int kQuickShape = 1;

template <class W, class A>
void run_format(LayerBenchChild& ctx) {
  if constexpr (!W::kHasScales) return;  // the 16-bit engines have their own benchmark
  const char* only = std::getenv("XQ_FORWARD_BENCH_SHAPE");
  int index = 0;
  for (const ForwardShape& s : kForwardShapes) {
    const bool chosen = only != nullptr ? std::atoi(only) == index : !quick_mode() || index == kQuickShape;
    if (chosen) run_shape<W, A>(s, ctx);
    ++index;
  }
}

int child_main(const std::vector<std::string>& args, LayerBenchChild& ctx) {
  std::vector<std::string> names = args;
  if (names.empty()) names = {"MOE_FP8", "MOE_WNA16", "MOE_NVFP4", "MOE_MXFP4"};
  for (const std::string& n : names) {
    bool known = false;
#define XQ_BENCH_QUANT_TYPE(W, A, NAME) \
  if (W::kHasScales && n == #NAME) {    \
    known = true;                       \
    run_format<W, A>(ctx);              \
  }
    XQ_FOR_EACH_ENGINE_TYPE(XQ_BENCH_QUANT_TYPE)
#undef XQ_BENCH_QUANT_TYPE
    if (!known) {
      std::fprintf(stderr, "unknown quantised engine class %s\n", n.c_str());
      return 2;
    }
  }
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace xq

int main(int argc, char** argv) { return xq::bench::layer_bench_main(argc, argv, {}, xq::bench::child_main); }
