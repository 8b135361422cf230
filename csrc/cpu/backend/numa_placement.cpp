/*
 * Chooses, for one of num_processes processes, a range of NUMA nodes and the CPUs its worker
 * threads bind to, as a pure function of PlacementInput. place_process runs a Placer, which picks
 * one of three strategies from how the node and process counts divide. Each strategy deals thread
 * slots to CPUs through take_strided and take, and take numbers the threads in the order the CPUs
 * are taken. Every console line the strategies write is returned in Placement::lines, together
 * with the range, the per-thread CPU info and each node's thread list.
 */
#include "cpu/backend/numa_placement.h"

#include <algorithm>

namespace xq {

namespace {

class Placer {
 public:
  Placer(const PlacementInput& in, Console& console) : in_(in), console_(console) {
    // Slots are sized up front so take can write by thread index; a negative max_threads or
    // num_nodes gives empty vectors.
    result_.thread_infos.assign(static_cast<size_t>(std::max(in.max_threads, 0)), ThreadInfo{});
    result_.node_threads.assign(static_cast<size_t>(std::max(in.num_nodes, 0)), {});
  }

  Placement run();

 private:
  // CPUs of node d in ascending number; SMT siblings are as eligible as first threads.
  std::vector<const CpuInfo*> cpus_of(int d) const {
    std::vector<const CpuInfo*> cpus;
    for (const CpuInfo& c : in_.cpus)
      if (c.node_id == d) cpus.push_back(&c);
    return cpus;
  }

  void take(const CpuInfo& c, int d) {
    // Once max_threads CPUs have been taken, later CPUs are ignored, whatever share a node was
    // given.
    if (next_thread_ >= in_.max_threads) return;
    const int t = next_thread_++;
    result_.thread_infos[t] = ThreadInfo{t, c.cpu_id, c.core_id, d, c.package_id, c.smt_index};
    result_.node_threads[d].push_back(t);
    if (c.node_id != d) console_.out_partial("numa_node_of_cpu(cid) != nid   cid:", c.cpu_id, " nid:", d);
    console_.out("Backend_NUMA[", in_.process_id, "] init, thread_id: ", t, " cpu_id:", c.cpu_id,
                 " core_id:", c.core_id, "[", c.smt_index, "]", " node_id:", d);
  }

  // Takes the CPUs n of node d with n % stride == slot, at most `share` of them.
  void take_strided(int d, int share, int stride, int slot) {
    // Resets this node's list so it holds only the threads this call takes.
    result_.node_threads[d].clear();
    int taken = 0, n = 0;
    for (const CpuInfo* c : cpus_of(d)) {
      if (taken >= share) break;
      // Example: stride 2 and slot 1 over CPUs 4..11 visit 5, 7, 9 and 11, so two processes
      // sharing the node take alternating CPUs.
      if (n++ % stride == slot) {
        take(*c, d);
        ++taken;
      }
    }
  }

  // The worker shares are dealt over the nodes with CPUs the process may use
  // only, so that every worker lands on a CPU; the other nodes get none.
  void assign_threads_interleaved() {
    const int N = in_.num_processes;
    const std::vector<int> nodes = nodes_with_cpus(in_.cpus, 0, in_.num_nodes);
    const int P = static_cast<int>(nodes.size());
    for (int r = 0; r < P; ++r) {
      // The remainder goes to the first nodes: 10 threads over 3 nodes give shares 4, 3 and 3.
      const int share = in_.max_threads / P + (r < in_.max_threads % P ? 1 : 0);
      take_strided(nodes[r], share, N, in_.process_id % N);
    }
  }

  void interleaved() {
    result_.range = {0, in_.num_nodes};
    assign_threads_interleaved();
    console_.out("num_packages_ : ", in_.num_packages, ", num_processes_ : ", in_.num_processes,
                 ", curr_process_numa_.start_node: ", 0, ", curr_process_numa_.end_node: ",
                 in_.num_nodes);
  }

  void fallback_exclusive() {
    console_.out("Cannot use exclusive, falling back to INTERLEAVED");
    result_.range = {0, in_.num_nodes};
    console_.out("curr_process_numa_.start_node: ", 0, ", curr_process_numa_.end_node: ",
                 in_.num_nodes);
    assign_threads_interleaved();
  }

  void exclusive();
  void multi_process_per_node();

  const PlacementInput& in_;
  Console& console_;
  Placement result_;
  int next_thread_ = 0;
};

void Placer::exclusive() {
  const int P = in_.num_nodes, N = in_.num_processes, g = in_.gpu_node;
  // Q is the number of nodes per process and G the number of Q-node intervals: with 8 nodes and 4
  // processes, Q = 2 and G = 4, giving the intervals [0,2), [2,4), [4,6) and [6,8).
  const int Q = P / N, G = P / Q;
  if (g < 0 || g >= P) return fallback_exclusive();
  console_.append(in_.gpu_nodes.lines);
  const std::vector<int>& list = in_.gpu_nodes.nodes;
  if (std::any_of(list.begin(), list.end(), [](int v) { return v < 0; })) return fallback_exclusive();
  // A process beyond the GPU list has no listed GPU node of its own.
  if (in_.process_id >= static_cast<int>(list.size())) return fallback_exclusive();
  const int y = list[in_.process_id];
  if (y < 0 || y >= P) return fallback_exclusive();

  // An interval counts as claimed when the home interval of the GPU node of a lower process id
  // falls in it.
  auto claimed = [&](int e) {
    for (int j = 0; j < in_.process_id; ++j)
      if (list[j] / Q % G == e) return true;
    return false;
  };
  const int h = y / Q;
  int e = h;
  if (in_.process_id <= 0 || !claimed(h)) {
    console_.out("EXCLUSIVE: GPU ", in_.gpu_id, " on node ", y, " gets local interval ", h, " [",
                 h * Q, ", ", h * Q + Q, ")");
  } else {
    bool found = false;
    // Example: 4 nodes, 2 processes and list {1, 0}. Process 1's home interval 0 is claimed by
    // process 0, so candidate (1 + 0) % 2 = 1 is checked first and taken, giving the range [2, 4).
    for (int i = 0; i < G && !found; ++i) {
      const int cand = (in_.process_id + i) % G;
      if (!claimed(cand)) {
        e = cand;
        found = true;
      }
    }
    if (!found) return fallback_exclusive();
    console_.out("EXCLUSIVE: GPU ", in_.gpu_id, " on node ", y, " gets remote interval ", e, " [",
                 e * Q, ", ", e * Q + Q, ")");
  }
  result_.range = {e * Q, e * Q + Q};
  const std::vector<int> nodes = nodes_with_cpus(in_.cpus, e * Q, e * Q + Q);
  const int U = static_cast<int>(nodes.size());
  for (int r = 0; r < U; ++r) {
    const int share = in_.max_threads / U + (r < in_.max_threads % U ? 1 : 0);
    // Stride 1, because the process holds its interval alone and takes each CPU of a node up to
    // that node's share.
    take_strided(nodes[r], share, 1, 0);
  }
}

void Placer::multi_process_per_node() {
  const int P = in_.num_nodes, N = in_.num_processes, g = in_.gpu_node;
  const int R = N / P;
  console_.out("MULTI-PROCESS PER NODE: GPU on node ", g, ", processes_per_node: ", R);
  if (g < 0 || g >= P) {
    console_.out("Invalid GPU NUMA node, falling back to INTERLEAVED");
    result_.range = {0, P};
    assign_threads_interleaved();
    return;
  }
  console_.append(in_.gpu_nodes.lines);
  const std::vector<int>& list = in_.gpu_nodes.nodes;
  std::vector<int> count(P, 0);
  for (int v : list)
    if (v >= 0 && v < P) ++count[v];
  console_.out("GPU distribution across NUMA nodes:");
  for (int d = 0; d < P; ++d) console_.out("  Node ", d, ": ", count[d], " GPU(s)");

  int node = g;
  if (count[g] <= R) {
    console_.out("Node ", g, " has ", count[g], " GPU(s) <= ", R,
                 " processes per node, staying on same node");
  } else {
    // Only processes that appear in the list can be counted ahead of this one.
    const int scan = std::min(in_.process_id, static_cast<int>(list.size()));
    int pos = 0;
    // pos is this process's rank among the listed processes whose GPU sits on node g.
    for (int j = 0; j < scan; ++j)
      if (list[j] == g) ++pos;
    console_.out("Physical GPU ", in_.gpu_id, " is GPU #", pos, " on node ", g);
    if (pos < R) {
      console_.out("Keeping process on GPU's node ", g, " (within first ", R, " GPUs)");
    } else {
      int chosen = -1;
      // Looks for the first node after g, wrapping around, that holds fewer than R GPUs. Example:
      // 2 nodes, 4 processes (R = 2) and list {0,0,0,1}. Process 2 has pos 2, node 1 holds one
      // GPU, so process 2 moves to node 1.
      for (int i = 1; i < P && chosen < 0; ++i) {
        const int d = (g + i) % P;
        if (count[d] < R) chosen = d;
      }
      if (chosen < 0) {
        // count[g] > R needs more listed GPUs than one node holds, so P >= 2 here.
        chosen = (pos - R) % (P - 1);
        // Spreads the overflow over the other nodes in turn and skips g itself.
        if (chosen >= g) ++chosen;
      }
      node = chosen;
      console_.out("Moving process to node ", node, " (GPU exceeds capacity on node ", g, ")");
    }
  }
  result_.range = {node, node + 1};
  console_.out("Process ", in_.process_id, " (physical GPU ", in_.gpu_id, ") on node ", g,
               " assigned to NUMA node: [", node, ", ", node + 1, ")");
  // The R processes sharing the node split its CPUs by process_id % R.
  take_strided(node, in_.max_threads, R, in_.process_id % R);
}

Placement Placer::run() {
  const int P = in_.num_nodes, N = in_.num_processes;
  // 4 nodes with 2 processes run exclusive; 2 nodes with 4 processes run multi-process per node; 3
  // nodes with 2 processes run interleaved. When both counts are equal, exclusive is chosen.
  if (P % N == 0)
    exclusive();
  else if (N % P == 0)
    multi_process_per_node();
  else
    interleaved();
  return std::move(result_);
}

}  // namespace

Placement place_process(const PlacementInput& in) {
  Console console(false);
  Placer placer(in, console);
  Placement p = placer.run();
  p.lines = console.lines();
  return p;
}

}  // namespace xq

namespace xq {

// Each node of the range is checked against every CPU, so a node with no listed CPU is left out.
std::vector<int> nodes_with_cpus(const std::vector<CpuInfo>& cpus, int first, int end) {
  std::vector<int> nodes;
  for (int d = first; d < end; ++d)
    if (std::any_of(cpus.begin(), cpus.end(), [d](const CpuInfo& c) { return c.node_id == d; }))
      nodes.push_back(d);
  return nodes;
}

}  // namespace xq
