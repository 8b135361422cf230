// Starts the real backend in its own process, as the first engine would, and
// reports on standard output what the test cannot see from outside: whether
// the instance exists, whether a job runs, whether every worker is bound
// where placement put it, and whether waits yield the CPU.
//   backend_startup_probe <num_processes> <process_id> <gpu_id> [<sysfs root>]
// With PROBE_REFUSE_BIND=cpu:<c> the kernel's answer to binding a worker to
// CPU c, or with PROBE_REFUSE_BIND=memory to any memory bind, is EINVAL for
// the first start; the probe then reports the threads left and starts again
// with the real calls.
#include <dirent.h>
#include <numa.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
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
  std::vector<int> cpus;
  bitmask* mask = numa_allocate_cpumask();
  numa_node_to_cpus(info.node_id, mask);
  for (int c : allowed)
    if (numa_bitmask_isbitset(mask, static_cast<unsigned>(c))) cpus.push_back(c);
  numa_bitmask_free(mask);
  return cpus;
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
  if (!try_init(num_processes, process_id, gpu_id)) {
    if (!refuse.empty()) {
      std::cout << "probe: threads left: " << live_threads() << std::endl;
      Backend_NUMA::set_bind_calls_for_testing({nullptr, nullptr});
    }
    // A failed start leaves nothing behind: the next call starts afresh.
    if (!try_init(num_processes, process_id, gpu_id)) return 0;
  }
  // Later calls are ignored, whatever their arguments.
  try_init(1, 0, 7);

  Backend_NUMA& b = *Backend_NUMA::instance();
  const int workers = b.max_threads();
  std::vector<int> bound_ok(static_cast<size_t>(workers), -1);
  std::atomic<int> tasks{0};
  try {
    // Enough tasks for every worker to get a share and so run the prologue.
    b.do_k_work_stealing_job(
        1, workers * 4,
        [&](int w) {
          const std::vector<int> cpus = own_affinity();
          bound_ok[w] = cpus == expected_affinity(b, w, allowed) &&
                        std::includes(allowed.begin(), allowed.end(), cpus.begin(), cpus.end()) &&
                        Backend_NUMA::numa_node_ == b.thread_infos()[w].node_id;
        },
        [&](int) { ++tasks; }, nullptr);
    std::cout << "probe: job ran " << tasks.load() << " tasks" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "probe: job failed: " << e.what() << std::endl;
  }
  int bad = 0;
  for (int ok : bound_ok) bad += ok != 1;
  std::cout << "probe: " << bad << " of " << workers << " workers bound wrongly" << std::endl;
  std::cout << "probe: waits yield the CPU: " << (b.yields_while_waiting() ? "yes" : "no") << std::endl;
  return 0;
}
