// Starts the real backend in its own process, as the first engine would, and
// reports on standard output what the test cannot see from outside: whether
// the instance exists, whether a job runs and whether every worker is bound
// where placement put it.
//   backend_startup_probe <num_processes> <process_id> <gpu_id> [<sysfs root>]
// With PROBE_REFUSE_BIND=cpu:<c> the kernel's answer to binding a worker to
// CPU c, or with PROBE_REFUSE_BIND=memory to any memory bind, is EINVAL for
// the first start; with PROBE_FAIL_THREAD=<w> worker w of the first start
// cannot be created (EAGAIN). The probe then reports the threads left and
// starts again with the real calls. With PROBE_REPORT_MEMPOLICY=1 it also
// reports the memory policies its workers run under.
#include <dirent.h>
#include <numaif.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <set>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "cpu/backend/backend_numa.h"
#include "cpu/backend/cpu_topology.h"

namespace {

bool try_init(int num_processes, int process_id, int gpu_id) {
  try {
    Backend_NUMA::init(num_processes, process_id, gpu_id);
  } catch (const std::exception& e) {
    std::cout << "probe: init failed: " << e.what() << std::endl;
  }
  std::cout << "probe: instance " << (Backend_NUMA::instance() ? "set" : "null") << std::endl;
  return Backend_NUMA::instance() != nullptr;
}

std::vector<int> own_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// The CPUs a worker may run on, given how it was bound: its own, or those of
// its node that the probe itself may run on.
std::vector<int> expected_affinity(const Backend_NUMA& b, int w, const std::vector<int>& allowed) {
  const ThreadInfo& info = b.thread_infos()[w];
  if (b.thread_binding() == CPU_CORE) return {info.cpu_id};
  // From sysfs rather than libnuma, which a start without NUMA may not call.
  std::ifstream list("/sys/devices/system/node/node" + std::to_string(info.node_id) + "/cpulist");
  std::string line;
  std::getline(list, line);
  const std::vector<int> node_cpus = xq::parse_online_cpu_list(line);
  std::vector<int> cpus;
  for (int c : allowed)
    if (std::count(node_cpus.begin(), node_cpus.end(), c)) cpus.push_back(c);
  return cpus;
}

// The calling thread's memory policy, asked of the kernel directly:
// "bind <nodes>", "default", or the refusal.
std::string memory_policy() {
  int mode = -1;
  unsigned long nodes[16] = {};
  if (syscall(SYS_get_mempolicy, &mode, nodes, 16UL * 64, nullptr, 0UL) != 0)
    return std::string("unknown (get_mempolicy: ") + std::strerror(errno) + ")";
  if (mode == MPOL_DEFAULT) return "default";
  std::string text = mode == MPOL_BIND ? "bind" : "mode " + std::to_string(mode);
  for (int n = 0; n < 16 * 64; ++n)
    if (nodes[n / 64] >> (n % 64) & 1) text += " " + std::to_string(n);
  return text;
}

int refused_cpu = -1;

int refuse_one_cpu(const std::vector<int>& cpus) {
  if (cpus == std::vector<int>{refused_cpu}) return EINVAL;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? 0 : errno;
}

int refuse_memory(int) { return EINVAL; }

int live_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: backend_startup_probe <num_processes> <process_id> <gpu_id> [<sysfs root>]\n";
    return 64;
  }
  if (argc > 4) xq::set_sysfs_root(argv[4]);
  const int num_processes = std::atoi(argv[1]), process_id = std::atoi(argv[2]), gpu_id = std::atoi(argv[3]);
  const std::vector<int> allowed = own_affinity();
  const std::string refuse = std::getenv("PROBE_REFUSE_BIND") ? std::getenv("PROBE_REFUSE_BIND") : "";
  if (refuse.rfind("cpu:", 0) == 0) {
    refused_cpu = std::atoi(refuse.c_str() + 4);
    Backend_NUMA::set_bind_calls_for_testing({&refuse_one_cpu, nullptr});
  } else if (refuse == "memory") {
    Backend_NUMA::set_bind_calls_for_testing({nullptr, &refuse_memory});
  }
  const char* fail_thread = std::getenv("PROBE_FAIL_THREAD");
  if (fail_thread) Backend_NUMA::set_thread_start_failure_for_testing(std::atoi(fail_thread), EAGAIN);
  // Each worker checks its own binding on its own thread as it starts.
  std::mutex checks_mutex;
  std::vector<int> bound_ok;
  std::vector<std::string> policies;
  Backend_NUMA::set_worker_started_hook_for_testing([&](const Backend_NUMA& b, int w) {
    const std::vector<int> cpus = own_affinity();
    const bool ok = cpus == expected_affinity(b, w, allowed) &&
                    std::includes(allowed.begin(), allowed.end(), cpus.begin(), cpus.end()) &&
                    Backend_NUMA::numa_node_ == b.thread_infos()[w].node_id;
    const std::string policy = memory_policy();
    std::lock_guard<std::mutex> lock(checks_mutex);
    if (bound_ok.size() < static_cast<size_t>(b.max_threads())) {
      bound_ok.assign(static_cast<size_t>(b.max_threads()), -1);
      policies.assign(static_cast<size_t>(b.max_threads()), "");
    }
    bound_ok[static_cast<size_t>(w)] = ok;
    policies[static_cast<size_t>(w)] = policy;
  });
  if (!try_init(num_processes, process_id, gpu_id)) {
    if (!refuse.empty() || fail_thread) {
      std::cout << "probe: threads left: " << live_threads() << std::endl;
      Backend_NUMA::set_bind_calls_for_testing({nullptr, nullptr});
      Backend_NUMA::set_thread_start_failure_for_testing(-1, 0);
    }
    // A failed start leaves nothing behind: the next call starts afresh.
    if (!try_init(num_processes, process_id, gpu_id)) return 0;
  }
  // Later calls are ignored, whatever their arguments.
  try_init(1, 0, 7);

  Backend_NUMA& b = *Backend_NUMA::instance();
  const int workers = b.max_threads();
  std::atomic<int> tasks{0};
  try {
    b.do_k_work_stealing_job(1, workers * 4, nullptr, [&](int) { ++tasks; }, nullptr);
    std::cout << "probe: job ran " << tasks.load() << " tasks" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "probe: job failed: " << e.what() << std::endl;
  }
  std::lock_guard<std::mutex> lock(checks_mutex);
  bound_ok.resize(static_cast<size_t>(workers), -1);
  policies.resize(static_cast<size_t>(workers));
  int bad = 0;
  for (int ok : bound_ok) bad += ok != 1;
  std::cout << "probe: " << bad << " of " << workers << " workers bound wrongly" << std::endl;
  if (std::getenv("PROBE_REPORT_MEMPOLICY")) {
    const std::set<std::string> distinct(policies.begin(), policies.end());
    std::cout << "probe: worker memory policy:";
    for (const std::string& p : distinct) std::cout << " " << (p.empty() ? "(none ran)" : p);
    std::cout << std::endl;
  }
  return 0;
}
