// Placement of a process on made-up machines: node range, worker CPUs and the
// exact console transcript.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu/backend/cpu_topology.h"
#include "cpu/backend/numa_placement.h"
#include "test_util.h"

using xq::ConsoleLine;
using xq::GpuNodeList;
using xq::Placement;
using xq::PlacementInput;

namespace {

// `nodes` nodes of `per_node` CPUs, numbered node after node, one core each.
std::vector<CpuInfo> machine(int nodes, int per_node) {
  std::vector<CpuInfo> cpus;
  for (int c = 0; c < nodes * per_node; ++c) cpus.push_back(CpuInfo{c, c, c / per_node, c / per_node, 0});
  return cpus;
}

PlacementInput input(int nodes, int per_node, int processes, int pid, int gpu_node,
                     std::vector<int> gpu_list, int max_threads) {
  PlacementInput in;
  in.cpus = machine(nodes, per_node);
  in.num_nodes = nodes;
  in.num_packages = nodes;
  in.num_processes = processes;
  in.process_id = pid;
  in.gpu_id = pid;
  in.gpu_node = gpu_node;
  in.gpu_nodes.nodes = gpu_list;
  // Stands for the lookup's own lines, which appear only where the list is consulted.
  in.gpu_nodes.lines = {ConsoleLine{ConsoleLine::Out, "<gpu list lookup>", true}};
  in.max_threads = max_threads;
  return in;
}

std::vector<std::string> worker_lines(int pid, const std::vector<int>& cpus, int per_node) {
  std::vector<std::string> lines;
  for (size_t t = 0; t < cpus.size(); ++t) {
    const int c = cpus[t];
    lines.push_back("Backend_NUMA[" + std::to_string(pid) + "] init, thread_id: " + std::to_string(t) +
                    " cpu_id:" + std::to_string(c) + " core_id:" + std::to_string(c) + "[0]" +
                    " node_id:" + std::to_string(c / per_node));
  }
  return lines;
}

std::vector<std::string> out_lines(const Placement& p) {
  std::vector<std::string> out;
  for (const ConsoleLine& l : p.lines) {
    EXPECT_EQ(l.stream, ConsoleLine::Out) << l.text;
    EXPECT_TRUE(l.newline) << l.text;
    out.push_back(l.text);
  }
  return out;
}

struct Case {
  const char* name;
  PlacementInput in;
  int per_node;
  NumaInterval range;
  std::vector<int> cpus;  // CPU of each worker, in worker order
  std::vector<std::string> before, after;  // lines around the worker lines
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const Placement p = xq::place_process(c.in);
  EXPECT_EQ(p.range.start_node, c.range.start_node);
  EXPECT_EQ(p.range.end_node, c.range.end_node);
  ASSERT_EQ(p.thread_infos.size(), static_cast<size_t>(c.in.max_threads));
  ASSERT_EQ(p.node_threads.size(), static_cast<size_t>(c.in.num_nodes));
  std::vector<std::vector<int>> expected_lists(c.in.num_nodes);
  for (size_t t = 0; t < c.cpus.size(); ++t) {
    const ThreadInfo& ti = p.thread_infos[t];
    EXPECT_EQ(ti.thread_id, static_cast<int>(t));
    EXPECT_EQ(ti.cpu_id, c.cpus[t]) << "worker " << t;
    EXPECT_EQ(ti.node_id, c.cpus[t] / c.per_node) << "worker " << t;
    EXPECT_EQ(ti.core_id, c.cpus[t]);
    expected_lists[c.cpus[t] / c.per_node].push_back(static_cast<int>(t));
  }
  EXPECT_EQ(p.node_threads, expected_lists);
  std::vector<std::string> expected = c.before;
  for (const std::string& l : worker_lines(c.in.process_id, c.cpus, c.per_node)) expected.push_back(l);
  for (const std::string& l : c.after) expected.push_back(l);
  EXPECT_EQ(out_lines(p), expected);
}

const char* kFallback = "Cannot use exclusive, falling back to INTERLEAVED";

TEST(Placement, Exclusive) {
  const Case cases[] = {
      {"one node, one process, GPU without node",
       input(1, 4, 1, 0, -1, {}, 4), 4, {0, 1}, {0, 1, 2, 3},
       {kFallback, "curr_process_numa_.start_node: 0, curr_process_numa_.end_node: 1"}, {}},
      {"one node, one process, GPU on node 0",
       input(1, 4, 1, 0, 0, {0}, 4), 4, {0, 1}, {0, 1, 2, 3},
       {"<gpu list lookup>", "EXCLUSIVE: GPU 0 on node 0 gets local interval 0 [0, 1)"}, {}},
      {"two nodes, both GPUs on node 0, process 0",
       input(2, 4, 2, 0, 0, {0, 0}, 4), 4, {0, 1}, {0, 1, 2, 3},
       {"<gpu list lookup>", "EXCLUSIVE: GPU 0 on node 0 gets local interval 0 [0, 1)"}, {}},
      {"two nodes, both GPUs on node 0, process 1 takes the free group",
       input(2, 4, 2, 1, 0, {0, 0}, 4), 4, {1, 2}, {4, 5, 6, 7},
       {"<gpu list lookup>", "EXCLUSIVE: GPU 1 on node 0 gets remote interval 1 [1, 2)"}, {}},
      {"four nodes, two processes: two nodes each, threads dealt over them",
       input(4, 2, 2, 1, 3, {0, 3}, 3), 2, {2, 4}, {4, 5, 6},
       {"<gpu list lookup>", "EXCLUSIVE: GPU 1 on node 3 gets local interval 1 [2, 4)"}, {}},
      {"four nodes, home group taken by a lower process",
       input(4, 2, 2, 1, 3, {2, 3}, 2), 2, {0, 2}, {0, 2},
       {"<gpu list lookup>", "EXCLUSIVE: GPU 1 on node 3 gets remote interval 0 [0, 2)"}, {}},
      {"a GPU of the list without node",
       input(2, 4, 2, 0, 0, {0, -1}, 4), 4, {0, 2}, {0, 2, 4, 6},
       {"<gpu list lookup>", kFallback, "curr_process_numa_.start_node: 0, curr_process_numa_.end_node: 2"},
       {}},
      {"the process's own GPU node out of range",
       input(2, 4, 2, 1, 5, {0, 0}, 4), 4, {0, 2}, {1, 3, 5, 7},
       {kFallback, "curr_process_numa_.start_node: 0, curr_process_numa_.end_node: 2"}, {}},
      // Two processes share the one GPU listed: process 1 has no list entry.
      {"process beyond the GPU list",
       input(2, 4, 2, 1, 0, {0}, 4), 4, {0, 2}, {1, 3, 5, 7},
       {"<gpu list lookup>", kFallback, "curr_process_numa_.start_node: 0, curr_process_numa_.end_node: 2"},
       {}},
  };
  for (const Case& c : cases) check(c);
}

TEST(Placement, MultiProcessPerNode) {
  const std::vector<std::string> two_each = {"GPU distribution across NUMA nodes:", "  Node 0: 2 GPU(s)",
                                             "  Node 1: 2 GPU(s)"};
  const std::vector<std::string> all_on_0 = {"GPU distribution across NUMA nodes:", "  Node 0: 4 GPU(s)",
                                             "  Node 1: 0 GPU(s)"};
  auto lines = [](std::vector<std::string> head, const std::vector<std::string>& mid,
                  std::vector<std::string> tail) {
    head.insert(head.end(), mid.begin(), mid.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::string mppn = "MULTI-PROCESS PER NODE: GPU on node ";
  const Case cases[] = {
      {"two GPUs per node, process 0: even CPUs of node 0",
       input(2, 4, 4, 0, 0, {0, 0, 1, 1}, 2), 4, {0, 1}, {0, 2},
       lines({mppn + "0, processes_per_node: 2", "<gpu list lookup>"}, two_each,
             {"Node 0 has 2 GPU(s) <= 2 processes per node, staying on same node",
              "Process 0 (physical GPU 0) on node 0 assigned to NUMA node: [0, 1)"}),
       {}},
      {"two GPUs per node, process 3: odd CPUs of node 1",
       input(2, 4, 4, 3, 1, {0, 0, 1, 1}, 2), 4, {1, 2}, {5, 7},
       lines({mppn + "1, processes_per_node: 2", "<gpu list lookup>"}, two_each,
             {"Node 1 has 2 GPU(s) <= 2 processes per node, staying on same node",
              "Process 3 (physical GPU 3) on node 1 assigned to NUMA node: [1, 2)"}),
       {}},
      {"all GPUs on node 0, process 1 keeps it",
       input(2, 4, 4, 1, 0, {0, 0, 0, 0}, 2), 4, {0, 1}, {1, 3},
       lines({mppn + "0, processes_per_node: 2", "<gpu list lookup>"}, all_on_0,
             {"Physical GPU 1 is GPU #1 on node 0", "Keeping process on GPU's node 0 (within first 2 GPUs)",
              "Process 1 (physical GPU 1) on node 0 assigned to NUMA node: [0, 1)"}),
       {}},
      {"all GPUs on node 0, process 2 moves to node 1",
       input(2, 4, 4, 2, 0, {0, 0, 0, 0}, 2), 4, {1, 2}, {4, 6},
       lines({mppn + "0, processes_per_node: 2", "<gpu list lookup>"}, all_on_0,
             {"Physical GPU 2 is GPU #2 on node 0", "Moving process to node 1 (GPU exceeds capacity on node 0)",
              "Process 2 (physical GPU 2) on node 0 assigned to NUMA node: [1, 2)"}),
       {}},
      {"all GPUs on node 0, process 3 moves to node 1",
       input(2, 4, 4, 3, 0, {0, 0, 0, 0}, 2), 4, {1, 2}, {5, 7},
       lines({mppn + "0, processes_per_node: 2", "<gpu list lookup>"}, all_on_0,
             {"Physical GPU 3 is GPU #3 on node 0", "Moving process to node 1 (GPU exceeds capacity on node 0)",
              "Process 3 (physical GPU 3) on node 0 assigned to NUMA node: [1, 2)"}),
       {}},
      {"GPU without node",
       input(1, 4, 2, 1, -1, {0, 0}, 2), 4, {0, 1}, {1, 3},
       {mppn + "-1, processes_per_node: 2", "Invalid GPU NUMA node, falling back to INTERLEAVED"}, {}},
      // Four processes, only two GPUs listed; the later processes count only
      // the listed ones ahead of them.
      {"processes beyond the GPU list",
       input(2, 4, 4, 3, 0, {0, 0}, 2), 4, {0, 1}, {1, 3},
       lines({mppn + "0, processes_per_node: 2", "<gpu list lookup>"},
             {"GPU distribution across NUMA nodes:", "  Node 0: 2 GPU(s)", "  Node 1: 0 GPU(s)"},
             {"Node 0 has 2 GPU(s) <= 2 processes per node, staying on same node",
              "Process 3 (physical GPU 3) on node 0 assigned to NUMA node: [0, 1)"}),
       {}},
  };
  for (const Case& c : cases) check(c);
}

TEST(Placement, Interleaved) {
  const std::string closing =
      "num_packages_ : 2, num_processes_ : 3, curr_process_numa_.start_node: 0, curr_process_numa_.end_node: 2";
  // Three processes on two nodes of six CPUs: process k takes the CPUs n of
  // each node with n % 3 == k.
  const Case cases[] = {
      {"process 0", input(2, 6, 3, 0, 0, {0, 0, 1}, 4), 6, {0, 2}, {0, 3, 6, 9}, {}, {closing}},
      {"process 1", input(2, 6, 3, 1, 0, {0, 0, 1}, 4), 6, {0, 2}, {1, 4, 7, 10}, {}, {closing}},
      {"process 2", input(2, 6, 3, 2, 1, {0, 0, 1}, 4), 6, {0, 2}, {2, 5, 8, 11}, {}, {closing}},
      // An odd thread count gives the first node the extra worker.
      {"odd thread count", input(2, 6, 3, 0, 0, {}, 3), 6, {0, 2}, {0, 3, 6}, {}, {closing}},
  };
  for (const Case& c : cases) check(c);
}

TEST(Placement, FewerCpusThanThreadsLeavesUnplacedSlots) {
  // A node of 4 CPUs shared by two processes: only 2 eligible CPUs for 3 threads.
  PlacementInput in = input(2, 4, 4, 0, 0, {0, 0, 1, 1}, 3);
  const Placement p = xq::place_process(in);
  ASSERT_EQ(p.thread_infos.size(), 3u);
  EXPECT_EQ(p.node_threads[0], (std::vector<int>{0, 1}));
  EXPECT_TRUE(p.node_threads[1].empty());
  EXPECT_EQ(p.thread_infos[1].cpu_id, 2);
  const ThreadInfo& spare = p.thread_infos[2];
  EXPECT_EQ(spare.thread_id, 0);
  EXPECT_EQ(spare.cpu_id, 0);
  EXPECT_EQ(spare.node_id, 0);
}

TEST(Placement, NoThreadsOrTooFewForTheNodes) {
  {
    // More processes than cores: no worker at all.
    const Placement p = xq::place_process(input(1, 4, 8, 5, -1, {}, 0));
    EXPECT_TRUE(p.thread_infos.empty());
    EXPECT_TRUE(p.node_threads[0].empty());
    EXPECT_EQ(p.range.end_node, 1);
  }
  {
    // One thread, interleaved over two nodes: node 1 stays without a worker.
    const Placement p = xq::place_process(input(2, 4, 1, 0, -1, {}, 1));
    EXPECT_EQ(p.range.start_node, 0);
    EXPECT_EQ(p.range.end_node, 2);
    EXPECT_EQ(p.node_threads[0], std::vector<int>{0});
    EXPECT_TRUE(p.node_threads[1].empty());
  }
}

TEST(Placement, SmtSiblingsAreTakenInCpuOrder) {
  // Hardware threads of one core are as eligible as first threads.
  PlacementInput in = input(1, 4, 1, 0, -1, {}, 4);
  in.cpus = {CpuInfo{0, 0, 0, 0, 0}, CpuInfo{1, 1, 0, 0, 0}, CpuInfo{2, 0, 0, 0, 1}, CpuInfo{3, 1, 0, 0, 1}};
  const Placement p = xq::place_process(in);
  ASSERT_EQ(p.lines.size(), 6u);
  EXPECT_EQ(p.lines[4].text, "Backend_NUMA[0] init, thread_id: 2 cpu_id:2 core_id:0[1] node_id:0");
  for (const ConsoleLine& l : p.lines) EXPECT_TRUE(l.newline);
}

TEST(Placement, WorkersStayOnTheCpusTheProcessMayUse) {
  // Two nodes of four CPUs (0-3, 4-7), one core each; the process may use
  // only some of them, and the default count is its usable cores.
  const struct {
    const char* name;
    xq::AllowedResources allowed;
    int processes, pid;
    std::vector<int> worker_cpus;
  } cases[] = {
      // Six workers, three per node: node 0 has only two CPUs for its three.
      {"taskset -c 2-7", {{2, 3, 4, 5, 6, 7}, {0, 1}}, 1, 0, {2, 3, 4, 5, 6}},
      {"one CPU per node", {{3, 4}, {0, 1}}, 1, 0, {3, 4}},
      // A node with none of the usable CPUs gets no worker: every worker
      // lands on the other node.
      {"node 1's memory not allowed", {{0, 1, 2, 3, 4, 5, 6, 7}, {0}}, 1, 0, {0, 1, 2, 3}},
      {"two processes deal the allowed CPUs", {{1, 2, 3, 5, 6, 7}, {0, 1}}, 2, 1, {2, 6}},
      {"cpuset of node 1's CPUs", {{4, 5, 6, 7}, {0, 1}}, 1, 0, {4, 5, 6, 7}},
      {"one CPU of node 1", {{6}, {0, 1}}, 1, 0, {6}},
      {"two processes, node 0 left out", {{4, 5, 6, 7}, {0, 1}}, 2, 1, {5, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xq::CpuTopology online;
    online.cpu_infos = machine(2, 4);
    online.num_cpus = online.num_cores = 8;
    online.num_packages = 2;
    xq::Console console;
    const xq::CpuTopology usable = xq::usable_topology(online, c.allowed, console);
    PlacementInput in = input(2, 4, c.processes, c.pid, -1, {}, usable.num_cores / c.processes);
    in.cpus = usable.cpu_infos;
    const Placement p = xq::place_process(in);
    std::vector<int> placed;
    for (size_t d = 0; d < p.node_threads.size(); ++d) {
      for (int w : p.node_threads[d]) {
        placed.push_back(p.thread_infos[w].cpu_id);
        EXPECT_EQ(p.thread_infos[w].cpu_id / 4, static_cast<int>(d)) << "worker " << w;
      }
    }
    std::sort(placed.begin(), placed.end());
    EXPECT_EQ(placed, c.worker_cpus);
  }
}

// Where numa_available() < 0 the nodes come from sysfs alone: on a NUMA
// machine they place the workers as libnuma's nodes do; on a kernel without
// NUMA (no node directory) one node 0 holds every CPU.
TEST(Placement, WithoutLibnumaTheSysfsNodesPlaceTheWorkers) {
  const struct {
    const char* name;
    bool node_dirs;
    int num_nodes;
    std::vector<int> worker_nodes;  // of workers 0 .. 5
  } cases[] = {
      {"two nodes", true, 2, {0, 0, 0, 1, 1, 1}},
      {"a kernel without NUMA", false, 1, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two packages of four cores; node d holds CPUs 4d .. 4d+3.
    xq_test::TempDir root;
    std::vector<xq_test::FakeCpu> cpus;
    for (int i = 0; i < 8; ++i) cpus.push_back({i, i % 4, i / 4});
    xq_test::write_fake_cpus(root, "0-7", cpus);
    if (c.node_dirs) {
      root.write("sys/devices/system/node/node0/cpulist", "0-3\n");
      root.write("sys/devices/system/node/node1/cpulist", "4-7\n");
      root.write("sys/devices/system/node/has_memory", "0-1\n");
    }
    const xq::SysfsNodes nodes = xq::read_sysfs_nodes(root.path());
    ASSERT_EQ(nodes.num_nodes, c.num_nodes);
    xq::Console console;
    const xq::CpuTopology topo =
        xq::read_cpu_topology(root.path(), [&](int cpu) { return nodes.node_of(cpu); }, 8, console);
    PlacementInput in = input(c.num_nodes, 8 / c.num_nodes, 1, 0, -1, {}, 6);
    in.cpus = topo.cpu_infos;
    in.num_packages = topo.num_packages;
    const Placement p = xq::place_process(in);
    EXPECT_EQ(p.range.start_node, 0);
    EXPECT_EQ(p.range.end_node, c.num_nodes);
    std::vector<int> worker_nodes;
    for (const ThreadInfo& t : p.thread_infos) {
      worker_nodes.push_back(t.node_id);
      EXPECT_EQ(topo.cpu_infos[t.cpu_id].node_id, t.node_id) << "worker " << t.thread_id;
    }
    EXPECT_EQ(worker_nodes, c.worker_nodes);
  }
}

TEST(Placement, NodesWithoutUsableCpusGetNoWorkerInEveryMode) {
  // Four nodes of four CPUs (node d: CPUs 4d .. 4d+3); the process may use
  // none of node `empty`'s CPUs. The range is chosen as without the
  // restriction; the threads go to its nodes that have CPUs.
  const struct {
    const char* name;
    int processes, pid, gpu_node;
    std::vector<int> gpu_list;
    int max_threads, empty;
    NumaInterval range;
    std::vector<int> worker_cpus;
  } cases[] = {
      {"interleaved, first node empty", 3, 0, -1, {}, 6, 0, {0, 4}, {4, 7, 8, 11, 12, 15}},
      {"exclusive group with its first node empty", 2, 1, 3, {0, 3}, 3, 2, {2, 4}, {12, 13, 14}},
      {"exclusive group with its last node empty", 2, 0, 0, {0, 3}, 3, 1, {0, 2}, {0, 1, 2}},
      {"exclusive, empty node outside the group", 2, 0, 0, {0, 3}, 3, 3, {0, 2}, {0, 1, 4}},
      {"fallback to interleaved", 2, 1, -1, {}, 4, 1, {0, 4}, {1, 3, 9, 13}},
      // The one node chosen has no usable CPU: no worker at all (the backend
      // refuses such a start).
      {"one node per process, chosen node empty", 8, 5, 2, {0, 0, 1, 1, 2, 2, 3, 3}, 2, 2, {2, 3}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlacementInput in = input(4, 4, c.processes, c.pid, c.gpu_node, c.gpu_list, c.max_threads);
    in.cpus.erase(std::remove_if(in.cpus.begin(), in.cpus.end(), [&](const CpuInfo& x) { return x.node_id == c.empty; }),
                  in.cpus.end());
    const Placement p = xq::place_process(in);
    EXPECT_EQ(p.range.start_node, c.range.start_node);
    EXPECT_EQ(p.range.end_node, c.range.end_node);
    EXPECT_TRUE(p.node_threads[c.empty].empty());
    std::vector<int> placed;
    for (size_t d = 0; d < p.node_threads.size(); ++d)
      for (int w : p.node_threads[d]) {
        placed.push_back(p.thread_infos[w].cpu_id);
        EXPECT_EQ(p.thread_infos[w].cpu_id / 4, static_cast<int>(d)) << "worker " << w;
      }
    std::sort(placed.begin(), placed.end());
    EXPECT_EQ(placed, c.worker_cpus);
  }
}

}  // namespace
