// Starts the real backend in its own process, as the first engine would, and
// reports on standard output what the test cannot see from outside: whether
// the instance exists, whether a job runs, whether every worker is bound
// where placement put it, and whether waits yield the CPU.
//   backend_startup_probe <num_processes> <process_id> <gpu_id> [<sysfs root>]
#include <numa.h>
#include <sched.h>

#include <atomic>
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

// The CPUs a worker may run on, given how it was bound.
std::vector<int> expected_affinity(const Backend_NUMA& b, int w) {
  const ThreadInfo& info = b.thread_infos()[w];
  if (b.thread_binding() == CPU_CORE) return {info.cpu_id};
  std::vector<int> cpus;
  bitmask* mask = numa_allocate_cpumask();
  numa_node_to_cpus(info.node_id, mask);
  for (unsigned c = 0; c < mask->size; ++c)
    if (numa_bitmask_isbitset(mask, c)) cpus.push_back(static_cast<int>(c));
  numa_bitmask_free(mask);
  return cpus;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: backend_startup_probe <num_processes> <process_id> <gpu_id> [<sysfs root>]\n";
    return 64;
  }
  if (argc > 4) xq::set_sysfs_root(argv[4]);
  const int num_processes = std::atoi(argv[1]), process_id = std::atoi(argv[2]), gpu_id = std::atoi(argv[3]);
  if (!try_init(num_processes, process_id, gpu_id)) {
    // A failed start leaves nothing behind: the next call starts afresh.
    try_init(num_processes, process_id, gpu_id);
    return 0;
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
          cpu_set_t set;
          CPU_ZERO(&set);
          sched_getaffinity(0, sizeof set, &set);
          std::vector<int> cpus;
          for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
          bound_ok[w] = cpus == expected_affinity(b, w) && Backend_NUMA::numa_node_ == b.thread_infos()[w].node_id;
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
