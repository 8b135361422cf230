// What the layer benchmarks (forward, forward_quant) share: the run of the
// program once per worker count, the limits measured around those runs, and
// the timing of one layer's decode and prefill.
//
// The CPU backend reads XQ_THREADS once per process, so the program runs
// itself once per worker count: the default (XQ_THREADS unset) and one worker
// fewer than the CPUs, so that a stall of the default shows beside a count
// that leaves the waiting caller a core. The parent measures the machine's
// limits before the first child starts and after the last one ended, when
// nothing of the benchmark runs; each child reports its rows to the parent,
// which quotes them against the better of the two measurements.
//
// XQ_BENCH_QUICK=1 runs the small size scripts/bench.sh uses: one shape,
// fewer batches and one prefill length, short timing windows.
// XQ_BENCH_THREADS=1,4 runs those worker counts instead of the two above (on a
// loaded machine, one worker's figures are the ones worth comparing).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_table.h"
#include "common/machine_limits.h"
#include "common/routing.h"
#include "cpu/backend/backend_numa.h"
#include "moe/config_records.h"

namespace xq {
namespace bench {

inline bool quick_mode() {
  const char* q = std::getenv("XQ_BENCH_QUICK");
  return q != nullptr && *q != 0 && std::strcmp(q, "0") != 0;
}

// Other processes on the cores stall every job: the workers are pinned and
// the caller waits for the last of them. The figures carry the 1-, 5- and
// 15-minute load they were measured under.
inline std::string load_average() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// A child's view of the run: the limits the parent measured before it, its
// worker count, and the rows it hands back.
struct LayerBenchChild {
  MachineLimits limits;
  BenchTable table;
  // "8 workers (default)" or "7 workers"; known once the backend started.
  std::string workers() const {
    const Backend_NUMA* b = Backend_NUMA::instance();
    const int n = b != nullptr ? b->max_threads() : 0;
    const char* env = std::getenv("XQ_THREADS");
    return std::to_string(n) + (env == nullptr || *env == 0 ? " workers (default)" : " workers");
  }
};

namespace layer_bench_detail {
inline std::string encode(const MachineLimits& m) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.17g,%.17g,%.17g,%.17g,%d", m.fma_gflops_core, m.fma_gflops_all,
                m.read_gbs_thread, m.read_gbs_all, m.threads);
  return buf;
}
inline MachineLimits decode(const char* s) {
  MachineLimits m{};
  if (s == nullptr ||
      std::sscanf(s, "%lf,%lf,%lf,%lf,%d", &m.fma_gflops_core, &m.fma_gflops_all, &m.read_gbs_thread,
                  &m.read_gbs_all, &m.threads) != 5)
    return measure_machine_limits();
  return m;
}
}  // namespace layer_bench_detail

// main() of a layer benchmark. In the parent: measures the limits, runs the
// program as a child for each worker count (`counts`; empty means the two
// above) passing the other arguments through, measures the limits again and
// prints the table. In a child (first argument --child): child_main(args,
// ctx), then the rows go back to the parent.
template <class ChildMain>
int layer_bench_main(int argc, char** argv, std::vector<std::string> counts, ChildMain child_main) {
  if (argc > 1 && std::string(argv[1]) == "--child") {
    LayerBenchChild ctx;
    ctx.limits = layer_bench_detail::decode(std::getenv("XQ_BENCH_LIMITS"));
    std::vector<std::string> args(argv + 2, argv + argc);
    const int rc = child_main(args, ctx);
    if (const char* rows = std::getenv("XQ_BENCH_ROWS")) ctx.table.append_to(rows);
    return rc;
  }
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (const char* list = std::getenv("XQ_BENCH_THREADS"); counts.empty() && list != nullptr && *list != 0) {
    std::stringstream ss(list);
    for (std::string n; std::getline(ss, n, ',');) counts.push_back(n);
  }
  if (counts.empty()) counts = {"", std::to_string(std::max(1, cpus - 1))};
  const MachineLimits before = measure_and_print_limits("before the runs");
  char rows_path[] = "/tmp/xq_bench_rows_XXXXXX";
  const int fd = mkstemp(rows_path);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  close(fd);
  int rc = 0;
  for (const std::string& n : counts) {
    std::printf("\n######## XQ_THREADS=%s\n", n.empty() ? "(unset: the default)" : n.c_str());
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      if (n.empty()) unsetenv("XQ_THREADS");
      else setenv("XQ_THREADS", n.c_str(), 1);
      setenv("XQ_BENCH_LIMITS", layer_bench_detail::encode(before).c_str(), 1);
      setenv("XQ_BENCH_ROWS", rows_path, 1);
      std::vector<char*> args{argv[0], const_cast<char*>("--child")};
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      execv("/proc/self/exe", args.data());
      std::perror("exec");
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  std::printf("\n");
  const MachineLimits after = measure_and_print_limits("after the runs");
  BenchTable table;
  table.read_from(rows_path);
  std::remove(rows_path);
  table.finish(before, after);
  return rc;
}

// One layer's timings on its engines (several copies of the same layer, so
// that the decode's rotation reads cold weights): an empty decode (routing,
// two jobs posted, the wait), decode of batches 1, 2, 4 in stored bytes per
// second of the distinct experts chosen, and prefill in GFLOP/s. Every figure
// is printed against the limits measured before the runs and handed to the
// table. act_of(float) makes one activation.
template <class Engine, class A, class ActOf>
void time_layer(const std::vector<std::unique_ptr<Engine>>& engines, const MOEConfigV2& c, double expert_bytes,
                ActOf act_of, std::mt19937& rng, LayerBenchChild& ctx, const std::string& format,
                const std::string& shape) {
  const bool quick = quick_mode();
  const int64_t H = c.hidden_size, I = c.intermediate_size;
  const int layers = static_cast<int>(engines.size());
  const std::string workers = ctx.workers();
  const double read_all = ctx.limits.read_gbs_all, fma_all = ctx.limits.fma_gflops_all;
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  {
    // No routed slot: no task reads weights, every job still runs.
    std::vector<int32_t> ids(static_cast<size_t>(c.top_k), -1);
    std::vector<float> w(static_cast<size_t>(c.top_k), 0.0f);
    std::vector<A> x(static_cast<size_t>(H));
    for (auto& v : x) v = act_of(d(rng));
    std::vector<float> out(static_cast<size_t>(H));
    auto call = [&] { engines[0]->decode_one(c.top_k, ids.data(), w.data(), x.data(), out.data()); };
    for (int i = 0; i < 8; ++i) call();
    const double sec = best_seconds_per_call(call, 5, quick ? 0.02 : 0.1);
    std::printf("decode, no expert routed: %8.1f us per call (routing, two jobs posted, the wait)\n", sec * 1e6);
    ctx.table.add(format, shape, "empty decode, " + workers, sec * 1e6, "us", Limit::kNone);
  }
  const std::vector<int> batches = quick ? std::vector<int>{1, 4} : std::vector<int>{1, 2, 4};
  for (int batch : batches) {
    // Enough calls that the walk over the experts ends where it began
    // (calls * batch * k a multiple of the expert count), at least 64.
    const int per_call = batch * c.top_k;
    int routings = c.expert_num / std::gcd(c.expert_num, per_call);
    routings *= (64 + routings - 1) / routings;
    // Copy l's j-th call takes routing j: each copy walks the experts, and an
    // expert's weights come back only after every copy's other experts.
    const std::vector<Routing> routes = walking_routings(routings, batch, c.top_k, c.expert_num, rng);
    double bytes = 0;
    for (const Routing& r : routes)
      bytes += expert_bytes * static_cast<double>(std::set<int32_t>(r.ids.begin(), r.ids.end()).size());
    bytes /= routings;
    std::vector<A> x(static_cast<size_t>(batch * H));
    for (auto& v : x) v = act_of(d(rng));
    std::vector<float> out(static_cast<size_t>(batch * H));
    int next = 0;
    auto call = [&] {
      const Routing& r = routes[static_cast<size_t>((next / layers) % routings)];
      Engine* e = engines[static_cast<size_t>(next % layers)].get();
      ++next;
      if (batch == 1)
        e->decode_one(c.top_k, r.ids.data(), r.w.data(), x.data(), out.data());
      else
        e->forward_many(batch, c.top_k, r.ids.data(), r.w.data(), x.data(), out.data());
    };
    for (int i = 0; i < 8; ++i) call();
    const double sec = best_seconds_per_call(call, 5, quick ? 0.1 : 0.3);
    const double gbs = bytes / sec * 1e-9;
    std::printf("decode batch %d: %8.3f ms per call, %8.3f ms per token; %6.1f GB/s stored = %5.1f%% of the "
                "%.1f GB/s all-thread read bandwidth\n",
                batch, sec * 1e3, sec * 1e3 / batch, gbs, 100.0 * gbs / read_all, read_all);
    ctx.table.add(format, shape, "decode batch " + std::to_string(batch) + ", " + workers, gbs, "GB/s",
                   Limit::kReadAll);
  }
  const std::vector<int> qlens = quick ? std::vector<int>{2048} : std::vector<int>{512, 2048};
  for (int qlen : qlens) {
    const Routing r = random_routing(qlen, c.top_k, c.expert_num, rng);
    std::vector<A> x(static_cast<size_t>(qlen * H));
    for (auto& v : x) v = act_of(d(rng));
    std::vector<float> out(static_cast<size_t>(qlen * H));
    auto call = [&] { engines[0]->cpu_prefill(qlen, c.top_k, r.ids.data(), r.w.data(), x.data(), out.data()); };
    const double t0 = now_seconds();
    call();
    const double first = now_seconds() - t0;
    // Token 0 of the batch, bit for bit, against the same token twice in one
    // forward_many call, so that each of its experts gets two rows and runs
    // the row kernels' single chain per output, as every expert of the
    // prefill does. Not against decode_one: in the 256-bit build a lone row
    // sums its even and odd inputs in two chains and rounds differently.
    std::vector<A> twice(static_cast<size_t>(2 * H));
    std::copy(x.begin(), x.begin() + H, twice.begin());
    std::copy(x.begin(), x.begin() + H, twice.begin() + H);
    std::vector<int32_t> ids2(r.ids.begin(), r.ids.begin() + c.top_k);
    ids2.insert(ids2.end(), r.ids.begin(), r.ids.begin() + c.top_k);
    std::vector<float> w2(r.w.begin(), r.w.begin() + c.top_k);
    w2.insert(w2.end(), r.w.begin(), r.w.begin() + c.top_k);
    std::vector<float> pair(static_cast<size_t>(2 * H));
    engines[0]->forward_many(2, c.top_k, ids2.data(), w2.data(), twice.data(), pair.data());
    if (std::memcmp(pair.data(), out.data(), static_cast<size_t>(H) * 4) != 0) {
      std::printf("prefill row 0 differs from the same token run as a pair\n");
      std::exit(1);
    }
    // Quick runs still take the best of up to three calls when they fit in
    // about a second: a single call of a small layer (150-250 ms) moved by
    // up to 40% between neighbouring runs on the shared test VM, the host's
    // other tenants only ever slowing it.
    const int quick_reps = static_cast<int>(std::clamp(1.0 / std::max(first, 1e-9), 1.0, 3.0));
    const double sec = quick ? best_seconds_per_call(call, quick_reps, 0.0) : best_seconds_per_call(call, 3, 0.5);
    const double flops = 2.0 * 3.0 * static_cast<double>(H) * static_cast<double>(I) * c.top_k * qlen;
    const double gf = flops / sec * 1e-9;
    std::printf("prefill qlen %4d: %8.1f ms, %8.0f tokens/s, %7.1f GFLOP/s = %5.1f%% of the %.1f GFLOP/s "
                "all-thread FMA peak\n",
                qlen, sec * 1e3, qlen / sec, gf, 100.0 * gf / fma_all, fma_all);
    ctx.table.add(format, shape, "prefill qlen " + std::to_string(qlen) + ", " + workers, gf, "GFLOP/s",
                   Limit::kFmaAll);
  }
  std::fflush(stdout);
}

// Copies of one layer that the decode's rotation needs to stream from memory
// rather than the last-level cache (as a model's successive layers do), at
// most `max_bytes` of them together. With the walking routings an expert's
// weights are read again only after all copies' other experts were, so the
// copies together need to outgrow the cache as a cold read probe does.
inline int cold_layer_copies(double layer_bytes, double max_bytes) {
  const double want = std::ceil(static_cast<double>(cold_bytes()) / layer_bytes);
  return static_cast<int>(std::clamp(want, 1.0, std::max(1.0, std::floor(max_bytes / layer_bytes))));
}

}  // namespace bench
}  // namespace xq
