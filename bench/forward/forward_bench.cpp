// The MoE layer on the CPU, engine members called directly: decode latency
// per token (batch 1, 2, 4: decode_one, and the grouped path on the decode
// scratch that the stream's host function runs for batches) with the weight
// bandwidth it implies, the time of a decode with no expert routed, and
// prefill tokens/s and GFLOP/s (cpu_prefill, qlen 512 and 2048), for the layer
// shapes of forward_shapes.h with uniformly random routing. Each figure is
// quoted against this machine's all-thread read bandwidth and FMA peak,
// measured before and after the runs (common/layer_bench.h).
//
//   bench_forward [<XQ_THREADS> ...]   worker counts to run (default: the
//                                      default count and one fewer than the CPUs)
//   XQ_FORWARD_BENCH_SHAPE=<index>     one shape of the table only
//   XQ_BENCH_QUICK=1                   the small shape at a short run
//
// Decode GB/s counts the bytes of the distinct experts a call's tokens chose
// (gate, up and down weights), which is what a memory-bound decode must read;
// the routings rotate over far more weight bytes than the last-level cache
// holds, so every call reads cold weights. Prefill FLOP: 2 * 3 * hidden *
// intermediate * k per token.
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
#include "forward_shapes.h"
#include "moe/activation.h"
#include "moe/engine_types.h"
#include "moe/moe_v2.h"
#include "reference/reference_kernels.h"

namespace xq {
namespace bench {
namespace {

using Engine = MOE_V2<BF16WeightTraits, BFloat16>;

// A 64-byte aligned float row, as the engine's scratch rows are.
struct AlignedUp {
  explicit AlignedUp(size_t n) : p(static_cast<float*>(std::aligned_alloc(64, ((n * 4 + 63) / 64) * 64))) {}
  ~AlignedUp() { std::free(p); }
  AlignedUp(const AlignedUp&) = delete;
  AlignedUp& operator=(const AlignedUp&) = delete;
  float* p;
};

#if defined(XQ_ISA_AVX2)
constexpr bool kSingleRowSplits = true;
#else
constexpr bool kSingleRowSplits = false;
#endif

// One token through the layer in plain scalar code from the caller's weights
// (fused multiply-add chains in the engine's order), for the one check of the
// engine's result.
std::vector<float> reference_token(const MOEConfigV2& c, const BFloat16* w13, const BFloat16* w2, const BFloat16* x,
                                   const int32_t* ids, const float* weights) {
  const int64_t H = c.hidden_size, I = c.intermediate_size;
  std::vector<float> out(static_cast<size_t>(H), 0.0f);
  std::vector<float> xa(static_cast<size_t>(H));
  for (int64_t i = 0; i < H; ++i) xa[i] = ref::value(x[i]);
  std::vector<std::vector<float>> down(static_cast<size_t>(c.top_k));
  AlignedUp up(static_cast<size_t>(I)), gate(static_cast<size_t>(I));
  for (int s = 0; s < c.top_k; ++s) {
    const int64_t e = ids[s];
    // The AVX2 build sums a product of one row as even-k and odd-k chains
    // added once; the AVX-512 build in one chain.
    auto row = [&](const BFloat16* w, int64_t n, int64_t K, const float* a) {
      float acc[2] = {0.0f, 0.0f};
      for (int64_t k = 0; k < K; ++k) {
        float& c = acc[kSingleRowSplits ? k & 1 : 0];
        c = std::fmaf(a[k], ref::value(w[n * K + k]), c);
      }
      return kSingleRowSplits ? acc[0] + acc[1] : acc[0];
    };
    const BFloat16* g = w13 + e * 2 * I * H;
    const BFloat16* u = g + I * H;
    for (int64_t n = 0; n < I; ++n) {
      gate.p[n] = row(g, n, H, xa.data());
      up.p[n] = row(u, n, H, xa.data());
    }
    apply_activation(up.p, gate.p, static_cast<int>(I), c);
    down[static_cast<size_t>(s)].resize(static_cast<size_t>(H));
    for (int64_t n = 0; n < H; ++n) down[static_cast<size_t>(s)][n] = row(w2 + e * H * I, n, I, up.p);
  }
  for (int64_t j = 0; j < H; ++j) {
    float acc = weights[0] * down[0][j];
    for (int s = 1; s < c.top_k; ++s) acc = std::fmaf(weights[s], down[static_cast<size_t>(s)][j], acc);
    out[static_cast<size_t>(j)] = acc;
  }
  return out;
}

void run_shape(const ForwardShape& s, LayerBenchChild& ctx) {
  MOEConfigV2 c;
  c.expert_num = s.experts;
  c.top_k = s.top_k;
  c.hidden_size = s.hidden;
  c.intermediate_size = s.intermediate;
  c.activation_type = s.activation_type;
  c.swiglu_alpha = s.swiglu_alpha;
  c.swiglu_limit = s.swiglu_limit;
  c.max_num_seqs = 4;
  c.group_max_len = 1024;
  c.use_gpu_prefill = false;
  const int64_t E = c.expert_num, H = c.hidden_size, I = c.intermediate_size;
  const double expert_bytes = 3.0 * static_cast<double>(H) * static_cast<double>(I) * 2.0;
  const char* env = std::getenv("XQ_THREADS");
  std::printf("\n== %s: %lld experts, top-%d, %.2f GB of BF16 weights, XQ_THREADS %s (load average %s)\n", s.label,
              static_cast<long long>(E), c.top_k, expert_bytes * static_cast<double>(E) * 1e-9,
              env != nullptr ? env : "unset", load_average().c_str());

  const int layers = cold_layer_copies(expert_bytes * static_cast<double>(E), 8e9);
  std::mt19937 rng(1234);
  std::vector<std::unique_ptr<Engine>> engines;
  std::vector<float> check_want;
  std::vector<BFloat16> x1(static_cast<size_t>(H));
  Routing r1 = random_routing(1, c.top_k, s.experts, rng);
  {
    // The caller's tensors live only while the engine copies them.
    std::vector<BFloat16> w13(static_cast<size_t>(E * 2 * I * H)), w2(static_cast<size_t>(E * H * I));
    std::vector<std::thread> fill;
    for (int t = 0; t < 8; ++t)
      fill.emplace_back([&, t] {
        std::mt19937 g(static_cast<uint32_t>(77 + t));
        std::uniform_real_distribution<float> d(-0.05f, 0.05f);
        for (size_t i = static_cast<size_t>(t); i < w13.size(); i += 8) w13[i] = ref::bf16_from_float(d(g));
        for (size_t i = static_cast<size_t>(t); i < w2.size(); i += 8) w2[i] = ref::bf16_from_float(d(g));
      });
    for (auto& th : fill) th.join();
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto& v : x1) v = ref::bf16_from_float(d(rng));
    check_want = reference_token(c, w13.data(), w2.data(), x1.data(), r1.ids.data(), r1.w.data());
    const double t0 = now_seconds();
    for (int l = 0; l < layers; ++l)
      engines.push_back(std::make_unique<Engine>(c, w13.data(), w2.data(), nullptr, nullptr, nullptr, nullptr));
    std::printf("%d layer(s) placed in %.2f s\n", layers, now_seconds() - t0);
  }
  // One check of the result during warm-up.
  {
    std::vector<float> got(static_cast<size_t>(H));
    engines[0]->decode_one(c.top_k, r1.ids.data(), r1.w.data(), x1.data(), got.data());
    int bad = 0;
    for (int64_t j = 0; j < H; ++j) bad += std::memcmp(&got[j], &check_want[j], 4) != 0;
    std::printf("check against the scalar reference: %s\n", bad == 0 ? "bit-exact" : "MISMATCH");
    if (bad != 0) std::exit(1);
  }
  char shape[64];
  std::snprintf(shape, sizeof shape, "%lldx%lld, %lld experts, top-%d", static_cast<long long>(H),
                static_cast<long long>(I), static_cast<long long>(E), c.top_k);
  time_layer<Engine, BFloat16>(engines, c, expert_bytes, [](float v) { return ref::bf16_from_float(v); }, rng, ctx,
                               xq::engine_class_name<BF16WeightTraits, BFloat16>, shape);
}

// The small shape is the quick run's.
constexpr int kQuickShape = 1;

int child_main(const std::vector<std::string>&, LayerBenchChild& ctx) {
  const char* only = std::getenv("XQ_FORWARD_BENCH_SHAPE");
  int index = 0;
  for (const ForwardShape& s : kForwardShapes) {
    const bool chosen = only != nullptr ? std::atoi(only) == index : !quick_mode() || index == kQuickShape;
    if (chosen) run_shape(s, ctx);
    ++index;
  }
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace xq

int main(int argc, char** argv) {
  // The parent's arguments are worker counts; a child ignores them.
  std::vector<std::string> counts;
  if (!(argc > 1 && std::string(argv[1]) == "--child")) counts.assign(argv + 1, argv + argc);
  return xq::bench::layer_bench_main(argc, argv, counts, xq::bench::child_main);
}
