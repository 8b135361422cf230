// Prints what the job runner costs on this machine with the real backend
// (placement, binding and thread count as configured by XQ_THREADS and
// friends):
//  - post-and-wait latency of an empty job, one task per worker, with the
//    workers hot (each job follows the previous one at once);
//  - the same for k * n = 0, which posts nothing (the floor of the call);
//  - the cost per task of a million trivial tasks (wall time / tasks).
// The caller runs the shares no worker has taken up (with as many workers as
// CPUs, the share of the worker whose CPU it occupies) and then waits;
// XQ_THREADS=<cpus - 1> shows the figure with a CPU left to the caller.
//   bench_job_runner [jobs]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_table.h"
#include "cpu/backend/backend_numa.h"

namespace {

using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

struct Stats {
  double median, p99, mean;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], v[v.size() * 99 / 100], sum / static_cast<double>(v.size())};
}

Stats time_jobs(Backend_NUMA& b, int jobs, int k, int n, const JobFunction& body) {
  for (int i = 0; i < jobs / 10 + 1; ++i) b.do_k_work_stealing_job(k, n, nullptr, body, nullptr);  // warm-up
  std::vector<double> ns;
  ns.reserve(static_cast<size_t>(jobs));
  for (int i = 0; i < jobs; ++i) {
    const auto t0 = Clock::now();
    b.do_k_work_stealing_job(k, n, nullptr, body, nullptr);
    ns.push_back(ns_since(t0));
  }
  return stats(ns);
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 5000;
  Backend_NUMA::init(1, 0, 0);
  Backend_NUMA& b = *Backend_NUMA::instance();
  const int workers = b.max_threads();
  // Microsecond figures are sensitive to anything else running: the load
  // average says how quiet the machine was.
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("\njob runner: %d workers, %u CPUs online to this process, power saving %s, load average %s\n",
              workers, std::thread::hardware_concurrency(), b.power_saving() ? "on" : "off", load.c_str());

  const JobFunction empty = [](int) {};
  const Stats one_each = time_jobs(b, jobs, 1, workers, empty);
  std::printf("empty job, one task per worker: median %8.2f us  p99 %8.2f us  mean %8.2f us  (%d jobs)\n",
              one_each.median / 1e3, one_each.p99 / 1e3, one_each.mean / 1e3, jobs);
  const Stats nothing = time_jobs(b, jobs, 0, 0, empty);
  std::printf("job of k*n = 0 (posts nothing):  median %8.2f us  p99 %8.2f us  mean %8.2f us\n",
              nothing.median / 1e3, nothing.p99 / 1e3, nothing.mean / 1e3);

  // Trivial bodies: an empty one, and one that counts into a per-worker
  // counter (no shared line) that the epilogue adds up, so the count can be
  // checked and the compiler cannot drop the work.
  constexpr int kTasks = 1000000;
  constexpr int kReps = 21;
  static thread_local long local_count = 0;
  std::atomic<long> total{0};
  const JobFunction empty_task = [](int) {};
  const JobFunction count_task = [](int) { ++local_count; };
  const JobFunction reset = [](int) { local_count = 0; };
  const JobFunction collect = [&](int) { total += local_count; };
  std::vector<double> per_task_empty, per_task_count;
  for (int rep = 0; rep < kReps; ++rep) {
    auto t0 = Clock::now();
    b.do_k_work_stealing_job(1, kTasks, nullptr, empty_task, nullptr);
    per_task_empty.push_back(ns_since(t0) / kTasks);
    t0 = Clock::now();
    b.do_k_work_stealing_job(1, kTasks, reset, count_task, collect);
    per_task_count.push_back(ns_since(t0) / kTasks);
  }
  const Stats e = stats(per_task_empty), c = stats(per_task_count);
  std::printf("1e6 empty tasks:             median %6.2f ns/task wall (%6.2f ns/task per worker)\n", e.median,
              e.median * workers);
  std::printf("1e6 tasks counting per worker: median %6.2f ns/task wall (%6.2f ns/task per worker)\n", c.median,
              c.median * workers);
  // Latencies have no machine limit to be quoted against.
  xq::bench::BenchTable table;
  const std::string mode = std::to_string(workers) + " workers";
  table.add("job runner", "empty job, one task per worker", mode, one_each.median / 1e3, "us", xq::bench::Limit::kNone);
  table.add("job runner", "1e6 empty tasks", mode, e.median, "ns/task", xq::bench::Limit::kNone);
  table.finish(xq::bench::MachineLimits{}, xq::bench::MachineLimits{});
  if (total.load() != static_cast<long>(kReps) * kTasks) {
    std::printf("task count mismatch: %ld\n", total.load());
    return 1;
  }
  return 0;
}
