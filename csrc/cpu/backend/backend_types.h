// Plain records shared by the backend's topology reader, placement and runner.
#pragma once

// One online CPU.
struct CpuInfo {
  int cpu_id = 0;      // Linux CPU number (the real one, also for lists with holes)
  int core_id = 0;     // index of the CPU's (package, core) pair, by first appearance
  int node_id = 0;     // NUMA node of the CPU
  int package_id = 0;  // physical package
  int smt_index = 0;   // hardware thread index within its core, in CPU-number order
};

// Half-open range [start_node, end_node) of NUMA node ids a process works on.
struct NumaInterval {
  int start_node = 0;
  int end_node = 0;
};

// One worker thread; the index in Backend_NUMA's list is the worker index.
struct ThreadInfo {
  int thread_id = 0;
  int cpu_id = 0;
  int core_id = 0;
  int node_id = 0;
  int package_id = 0;
  int smt_index = 0;
};

// How a worker is bound: to its one CPU (with memory bound to the node), or to
// the CPUs and memory of its node.
enum ThreadBinding : int { CPU_CORE = 0, NUMA_NODE = 1 };
