// Placement of one process on NUMA nodes and CPUs.
//
// Processes sharing a machine never talk to each other: each computes the same
// picture from sysfs and nvidia-smi and takes its own share. The choice is a
// pure function of that picture, so it is tested on made-up machines.
#pragma once

#include <vector>

#include "cpu/backend/backend_types.h"
#include "cpu/backend/console.h"

namespace xq {

// The per-process GPU node list (process i drives visible GPU i) together with
// the lines its lookup printed; the lines show up in the transcript only where
// placement consults the list.
struct GpuNodeList {
  std::vector<int> nodes;
  std::vector<ConsoleLine> lines;
};

struct PlacementInput {
  // The CPUs the process may place workers on, ascending number. The worker
  // shares of the range are dealt over its nodes that have some of them; a
  // node with none gets no worker.
  std::vector<CpuInfo> cpus;
  int num_nodes = 1;          // configured NUMA nodes
  int num_packages = 1;
  int num_processes = 1;
  int process_id = 0;
  int gpu_id = 0;    // physical GPU id, only printed
  int gpu_node = -1; // NUMA node of this process's GPU, -1 if unknown
  GpuNodeList gpu_nodes;
  int max_threads = 0;
};

struct Placement {
  NumaInterval range;
  // max_threads entries; slots beyond the CPUs actually taken stay all-zero
  // and belong to no node.
  std::vector<ThreadInfo> thread_infos;
  std::vector<std::vector<int>> node_threads;  // num_nodes lists, ascending
  std::vector<ConsoleLine> lines;
};

Placement place_process(const PlacementInput& in);

// The nodes of [first, end) that hold some of `cpus`, ascending: the nodes a
// placement gives workers and a job gives units.
std::vector<int> nodes_with_cpus(const std::vector<CpuInfo>& cpus, int first, int end);

}  // namespace xq
