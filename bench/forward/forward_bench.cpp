// The MoE layer on the CPU, engine members called directly: decode latency
// per token (batch 1, 2, 4: decode_one, and the grouped path on the decode
// scratch that the stream's host function runs for batches) with the weight
// bandwidth it implies, and prefill tokens/s and GFLOP/s (cpu_prefill, qlen
// 512 and 2048), for the layer shapes of forward_shapes.h with uniformly
// random routing. Each figure is printed beside this machine's all-thread
// read bandwidth and all-thread FMA peak, measured in the same run with the
// same thread count.
//
// The CPU backend reads XQ_THREADS once per process, so the program runs
// itself once per thread count (7 and 8 unless given: bench_forward 4 8).
// XQ_FORWARD_BENCH_SHAPE=<index> limits the run to one shape of the table.
//
// Decode GB/s counts the bytes of the distinct experts a call's tokens chose
// (gate, up and down weights), which is what a memory-bound decode must read;
// the routings rotate over far more weight bytes than the last-level cache
// holds, so every call reads cold weights. Prefill FLOP: 2 * 3 * hidden *
// intermediate * k per token.
#include <sys/wait.h>
#include <unistd.h>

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

#include "common/machine_limits.h"
#include "common/routing.h"
#include "cpu/backend/backend_numa.h"
#include "forward_shapes.h"
#include "moe/activation.h"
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

// All-thread fp32 FMA peak: the single-core loop on `threads` threads at once.
double fma_peak_all_gflops(int threads) {
  std::vector<double> g(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&g, t] { g[static_cast<size_t>(t)] = fma_peak_gflops(); });
  for (auto& th : pool) th.join();
  // The slowest thread bounds what all of them sustain together.
  return *std::min_element(g.begin(), g.end()) * threads;
}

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
    auto row = [&](const BFloat16* w, int64_t n, int64_t K, const float* a) {
      float acc = 0.0f;
      for (int64_t k = 0; k < K; ++k) acc = std::fmaf(a[k], ref::value(w[n * K + k]), acc);
      return acc;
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

// Other processes on the cores stall every job: the workers are pinned and
// the caller waits for the last of them. The figures carry the load they
// were measured under.
std::string load_average() {
  char buf[64] = {0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  const size_t cut = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
  return cut == std::string::npos ? s : s.substr(0, cut);
}

void run_shape(const ForwardShape& s, const MachineLimits& m, double fma_all, double read_all, int threads) {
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
  std::printf("\n== %s: %lld experts, top-%d, %.2f GB of BF16 weights, XQ_THREADS %d (load average %s)\n", s.label,
              static_cast<long long>(E), c.top_k, expert_bytes * static_cast<double>(E) * 1e-9, threads,
              load_average().c_str());

  // Enough layers (engines of the same shape, each with its own node copy of
  // the weights) that the decode's rotation streams from memory, not from the
  // last-level cache; as a model's successive layers do.
  const double layer_bytes = expert_bytes * static_cast<double>(E);
  const int layers = static_cast<int>(std::clamp(std::ceil(2.0 * static_cast<double>(cold_bytes()) / layer_bytes), 1.0,
                                                 std::max(1.0, std::floor(8e9 / layer_bytes))));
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
  Engine* engine = engines[0].get();
  // One check of the result during warm-up.
  {
    std::vector<float> got(static_cast<size_t>(H));
    engine->decode_one(c.top_k, r1.ids.data(), r1.w.data(), x1.data(), got.data());
    int bad = 0;
    for (int64_t j = 0; j < H; ++j) bad += std::memcmp(&got[j], &check_want[j], 4) != 0;
    std::printf("check against the scalar reference: %s\n", bad == 0 ? "bit-exact" : "MISMATCH");
    if (bad != 0) std::exit(1);
  }

  // Decode: rotate through routings; GB/s over the distinct experts' bytes.
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (int batch : {1, 2, 4}) {
    constexpr int kRoutings = 64;
    std::vector<Routing> routes;
    double bytes = 0;
    for (int i = 0; i < kRoutings; ++i) {
      routes.push_back(random_routing(batch, c.top_k, s.experts, rng));
      bytes += expert_bytes * static_cast<double>(std::set<int32_t>(routes.back().ids.begin(), routes.back().ids.end()).size());
    }
    bytes /= kRoutings;
    std::vector<BFloat16> x(static_cast<size_t>(batch * H));
    for (auto& v : x) v = ref::bf16_from_float(d(rng));
    std::vector<float> out(static_cast<size_t>(batch * H));
    int next = 0;
    auto call = [&] {
      const Routing& r = routes[static_cast<size_t>(next % kRoutings)];
      Engine* e = engines[static_cast<size_t>(next % layers)].get();
      ++next;
      if (batch == 1)
        e->decode_one(c.top_k, r.ids.data(), r.w.data(), x.data(), out.data());
      else
        e->forward_many(batch, c.top_k, r.ids.data(), r.w.data(), x.data(), out.data());
    };
    for (int i = 0; i < 8; ++i) call();
    const double sec = best_seconds_per_call(call, 5, 0.3);
    const double gbs = bytes / sec * 1e-9;
    std::printf("decode batch %d: %8.3f ms per call, %8.3f ms per token; %6.1f GB/s of expert weights = %5.1f%% of the "
                "all-core %.1f GB/s\n",
                batch, sec * 1e3, sec * 1e3 / batch, gbs, 100.0 * gbs / read_all, read_all);
  }

  // Prefill.
  for (int qlen : {512, 2048}) {
    const Routing r = random_routing(qlen, c.top_k, s.experts, rng);
    std::vector<BFloat16> x(static_cast<size_t>(qlen * H));
    for (auto& v : x) v = ref::bf16_from_float(d(rng));
    std::vector<float> out(static_cast<size_t>(qlen * H));
    auto call = [&] { engine->cpu_prefill(qlen, c.top_k, r.ids.data(), r.w.data(), x.data(), out.data()); };
    call();
    // Token 0 of the batch against the single-token path, bit for bit.
    std::vector<float> one(static_cast<size_t>(H));
    engine->decode_one(c.top_k, r.ids.data(), r.w.data(), x.data(), one.data());
    if (std::memcmp(one.data(), out.data(), static_cast<size_t>(H) * 4) != 0) {
      std::printf("prefill row 0 differs from decode_one\n");
      std::exit(1);
    }
    const double sec = best_seconds_per_call(call, 3, 0.5);
    const double flops = 2.0 * 3.0 * static_cast<double>(H) * static_cast<double>(I) * c.top_k * qlen;
    const double gf = flops / sec * 1e-9;
    std::printf("prefill qlen %4d: %8.1f ms, %8.0f tokens/s, %7.1f GFLOP/s = %5.1f%% of the all-core "
                "%.1f GFLOP/s\n",
                qlen, sec * 1e3, qlen / sec, gf, 100.0 * gf / fma_all, fma_all);
  }
  (void)m;
  std::fflush(stdout);
}

int child_main() {
  const char* env = std::getenv("XQ_THREADS");
  const int threads = env != nullptr ? std::atoi(env) : static_cast<int>(std::thread::hardware_concurrency());
  const MachineLimits m = measure_machine_limits();
  print_machine_limits(m);
  // The targets are fractions of the all-core limits: the read bandwidth of
  // every hardware thread, and the single-core FMA peak times the cores (a
  // concurrent measurement is printed too, but one descheduled thread drags
  // it down).
  const double read_all = m.read_gbs_all;
  const double fma_all = m.fma_gflops_core * m.threads;
  std::printf("all-core limits: read bandwidth %.1f GB/s, fp32 FMA peak %.1f GFLOP/s (%d x %.1f)\n", read_all,
              fma_all, m.threads, m.fma_gflops_core);
  std::printf("measured with the engine's %d threads: read bandwidth %.1f GB/s, fp32 FMA %.1f GFLOP/s\n", threads,
              read_bandwidth_gbs(threads, cold_bytes()), fma_peak_all_gflops(threads));
  // XQ_FORWARD_BENCH_SHAPE=<index> runs one shape of the table only.
  const char* only = std::getenv("XQ_FORWARD_BENCH_SHAPE");
  int index = 0;
  for (const ForwardShape& s : kForwardShapes) {
    if (only == nullptr || std::atoi(only) == index) run_shape(s, m, fma_all, read_all, threads);
    ++index;
  }
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace xq

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return xq::bench::child_main();
  std::vector<std::string> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(argv[i]);
  if (counts.empty()) counts = {"7", "8"};
  for (const std::string& n : counts) {
    std::printf("\n######## XQ_THREADS=%s\n", n.c_str());
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("XQ_THREADS", n.c_str(), 1);
      execl("/proc/self/exe", argv[0], "--child", static_cast<char*>(nullptr));
      std::perror("exec");
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
