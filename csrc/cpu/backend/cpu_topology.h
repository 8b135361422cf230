// CPU topology and GPU discovery.
//
// Everything the backend learns about the machine comes from sysfs text files,
// libnuma's CPU-to-node map and one run of nvidia-smi. Each source sits behind
// one narrow function or parameter so that tests can hand in a fake machine:
// a sysfs root directory, a node-of-CPU function, canned nvidia-smi output.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cpu/backend/backend_types.h"
#include "cpu/backend/console.h"

namespace xq {

// Root under which "sys/..." is read. "/" unless a test changed it; set it
// before the backend starts and not while it starts.
const std::string& sysfs_root();
void set_sysfs_root(const std::string& root);
// root + relative path, with exactly one '/' between them.
std::string sysfs_path(const std::string& root, const std::string& relative);

using NodeOfCpu = std::function<int(int cpu)>;

struct CpuTopology {
  int num_cpus = 0;
  int num_cores = 0;     // distinct (package, core_id) pairs
  int num_packages = 0;  // distinct package ids
  std::vector<CpuInfo> cpu_infos;  // ascending CPU number
};

// The CPU numbers of an online list such as "0-3,8-11". Raises the
// std::invalid_argument / std::out_of_range of std::stoi on a malformed item.
std::vector<int> parse_online_cpu_list(const std::string& line);

// Reads "sys/devices/system/cpu/online" and each CPU's topology files under
// `root`. When the online file is missing, CPUs 0 .. configured_cpus - 1.
CpuTopology read_cpu_topology(const std::string& root, const NodeOfCpu& node_of_cpu,
                              int configured_cpus, Console& console);

// What the process may use when the backend starts: the CPUs of its affinity
// mask (what taskset, numactl, a container's cpuset or a batch scheduler set)
// and the NUMA nodes it may allocate on.
struct AllowedResources {
  std::vector<int> cpus;       // ascending
  std::vector<int> mem_nodes;  // ascending
};

// The calling thread's affinity mask and the memory nodes the process may
// use, as the kernel reports them now. The nodes come from the
// "Mems_allowed_list:" line of the thread's /proc status, which a cpuset
// sets and which needs no memory-policy call (a container's seccomp profile
// may refuse those); without that line, every node with memory under `root`
// (sysfs), or node 0 on a machine without NUMA. Raises std::runtime_error
// naming the system error when the mask cannot be read.
AllowedResources read_allowed_resources(const std::string& root = sysfs_root());

// The memory nodes a process may use, ascending, from its /proc status text:
// the "Mems_allowed_list:" line; without it, every node with memory under
// `root` (sysfs), every node holding CPUs where sysfs does not say which have
// memory, or node 0 on a machine without NUMA.
std::vector<int> allowed_memory_nodes(const std::string& status_text, const std::string& root);

// NUMA nodes as sysfs shows them, for when libnuma may not be asked
// (numa_available() < 0).
struct SysfsNodes {
  // Nodes with memory (as libnuma counts configured nodes), at least 1.
  int num_nodes = 1;
  // The "has_memory" list, ascending; empty when sysfs has none.
  std::vector<int> with_memory;
  // From each node's cpulist. Without "sys/devices/system/node" (a kernel
  // without NUMA) it is empty and every CPU is on node 0.
  std::map<int, int> node_of_cpu;
  bool has_node_dir = false;

  // The CPU's node: -1 for a CPU no node lists, 0 on a machine without NUMA.
  int node_of(int cpu) const;
};
SysfsNodes read_sysfs_nodes(const std::string& root);

// The part of the online topology the process may place workers on: the CPUs
// in `allowed.cpus` whose NUMA node's memory it may use. Cores and packages
// are counted over those CPUs and the core indices renumbered over them;
// smt_index stays the CPU's place in its core. Prints one line when a CPU is
// left out, nothing otherwise.
CpuTopology usable_topology(const CpuTopology& online, const AllowedResources& allowed, Console& console);

// nvidia-smi "index, bus id" lines to a map of GPU index to sysfs-style bus id.
std::map<int, std::string> parse_gpu_bus_ids(const std::string& nvidia_smi_output,
                                             Console& console);
// A zero PCI domain becomes "0000", and the id is lowercased.
std::string normalize_pci_bus_id(const std::string& bus);

// Maps a visible GPU index through a CUDA_VISIBLE_DEVICES value (null: unset).
int map_visible_device(const char* cuda_visible_devices, int gpu, Console& console);

// The NUMA node of GPU `gpu_id` given its bus ids, from
// "<root>/sys/bus/pci/devices/<bus>/numa_node"; -1 when unknown.
int gpu_numa_node_from(const std::map<int, std::string>& bus_ids, int gpu_id, bool verbose,
                       const std::string& root, Console& console);

// The command whose standard output lists the GPUs; run through the shell, so
// the first nvidia-smi on PATH answers.
extern const char* const kNvidiaSmiCommand;
// Standard output of `command` run through popen; empty if it cannot start.
std::string run_command(const char* command);

// The per-process bus-id cache is built once; tests that swap the nvidia-smi
// on PATH call this to have it built again.
void reset_gpu_bus_id_cache_for_testing();

// Overloads of the global functions below that write to `console`.
int get_gpu_numa_node(int gpu_id, bool verbose, Console& console);
int map_visible_device_to_physical(int gpu, Console& console);
std::vector<int> get_process_gpu_nodes(int num_processes, Console& console);

}  // namespace xq

// The integer in <directory>/<name>, or -1.
int read_sysfs_int(const std::string& directory, const std::string& name);
// GPU index -> PCI bus id, from one nvidia-smi run per process.
const std::map<int, std::string>& query_gpu_pci_bus_ids();
// NUMA node of the GPU with nvidia-smi index `gpu_id`, or -1.
int get_gpu_numa_node(int gpu_id, bool verbose);
// Physical GPU id of visible GPU index `gpu` under CUDA_VISIBLE_DEVICES.
int map_visible_device_to_physical(int gpu);
// The GPU NUMA node of each process index i, taking process i to drive
// visible GPU i; at most as many entries as GPUs listed.
std::vector<int> get_process_gpu_nodes(int num_processes);
