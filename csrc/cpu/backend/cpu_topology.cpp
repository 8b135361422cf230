/*
 * Reads the machine's CPU and NUMA layout from a sysfs tree under a settable root, narrows it to
 * the CPUs and memory nodes the calling thread may use, and finds the NUMA node of a GPU from its
 * PCI bus id. read_cpu_topology lists online CPUs with dense core indices; read_allowed_resources
 * gives the affinity mask and the allowed memory nodes, and usable_topology filters the online
 * list against them. GPU bus ids come from one external command, parsed once and cached for the
 * process. The global functions without a Console wrap the namespaced ones with an echoing
 * Console.
 */
#include "cpu/backend/cpu_topology.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace xq {

namespace {

// The root that every sysfs path is joined to; "/" reads the live system, and set_sysfs_root
// points the readers at another tree.
std::string& sysfs_root_storage() {
  static std::string root = "/";
  return root;
}

// Strips the given characters from both ends; a string made only of them becomes empty.
std::string trim(const std::string& s, const char* blanks) {
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Keeps empty fields: "a,,b" gives {"a", "", "b"} and an empty string gives one empty item, which
// callers skip after trimming.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    items.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return items;
}

// -1 both when the file cannot be opened and when it does not start with an integer.
int read_int_file(const std::string& path) {
  std::ifstream f(path);
  int value = -1;
  if (!f.is_open() || !(f >> value)) return -1;
  return value;
}

// The map from GPU index to normalised bus id, plus whether the query has run, so an empty map
// from a failed query is not queried again.
struct BusIdCache {
  std::map<int, std::string> map;
  bool built = false;
};

BusIdCache& bus_id_cache() {
  static BusIdCache cache;
  return cache;
}

}  // namespace

const std::string& sysfs_root() { return sysfs_root_storage(); }
void set_sysfs_root(const std::string& root) { sysfs_root_storage() = root; }

// Leading slashes of relative are dropped so exactly one separator joins the parts: root "/tmp/s"
// with "/sys/x" gives "/tmp/s/sys/x", and an empty root gives "/sys/x".
std::string sysfs_path(const std::string& root, const std::string& relative) {
  std::string rel = relative;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (root.empty()) return "/" + rel;
  return root.back() == '/' ? root + rel : root + "/" + rel;
}

// Parses a kernel list such as "0-2,5" into {0, 1, 2, 5}, in written order; blank items are
// skipped and an empty line gives no CPUs, while a non-number raises std::stoi's exceptions and a
// descending range such as "5-3" raises std::invalid_argument.
std::vector<int> parse_online_cpu_list(const std::string& line) {
  std::vector<int> cpus;
  for (const std::string& raw_item : split(line, ',')) {
    const std::string item = trim(raw_item, " \t\r\n");
    if (item.empty()) continue;
    const size_t dash = item.find('-');
    if (dash == std::string::npos) {
      cpus.push_back(std::stoi(item));
      continue;
    }
    const int a = std::stoi(item.substr(0, dash));
    const int b = std::stoi(item.substr(dash + 1));
    if (b < a) throw std::invalid_argument("stoi");
    for (int c = a; c <= b; ++c) cpus.push_back(c);
  }
  return cpus;
}

CpuTopology read_cpu_topology(const std::string& root, const NodeOfCpu& node_of_cpu,
                              int configured_cpus, Console& console) {
  CpuTopology topo;
  std::vector<int> cpus;
  std::ifstream online(sysfs_path(root, "sys/devices/system/cpu/online"));
  if (online.is_open()) {
    std::string line;
    std::getline(online, line);
    // The real CPU numbers are kept: a list with holes ("0-3,8-11") must not be
    // renumbered, or workers would be bound to CPUs that are offline.
    cpus = parse_online_cpu_list(line);
    topo.num_cpus = static_cast<int>(cpus.size());
    console.out("Read online CPUs: ", topo.num_cpus);
  } else {
    // Without the online file, every configured CPU number from 0 up is taken as online.
    topo.num_cpus = configured_cpus;
    for (int c = 0; c < configured_cpus; ++c) cpus.push_back(c);
    console.out("Fallback to numa_num_configured_cpus(): ", topo.num_cpus);
  }

  // A core is a (package, core_id) pair: core ids restart in every package.
  std::map<std::pair<int, int>, int> core_index;
  // Counts the CPUs seen per core, so each gets its hardware thread index in list order: CPUs 0
  // and 8 on package 0 core 0 get smt_index 0 and 1. A CPU whose topology files cannot be read
  // gets -1 for both ids and so joins key (-1, -1).
  std::map<std::pair<int, int>, int> threads_seen;
  std::set<int> packages;
  topo.cpu_infos.reserve(cpus.size());
  for (int cpu : cpus) {
    const std::string dir = sysfs_path(root, "sys/devices/system/cpu/cpu" + std::to_string(cpu));
    const int core = read_sysfs_int(dir, "topology/core_id");
    const int pkg = read_sysfs_int(dir, "topology/physical_package_id");
    packages.insert(pkg);
    const std::pair<int, int> key{pkg, core};
    auto it = core_index.find(key);
    // Dense core index by first appearance: cores (0,0), (0,1), (1,0) met in that order become 0,
    // 1 and 2.
    if (it == core_index.end()) it = core_index.emplace(key, static_cast<int>(core_index.size())).first;
    CpuInfo info;
    info.cpu_id = cpu;
    info.core_id = it->second;
    info.node_id = node_of_cpu(cpu);
    info.package_id = pkg;
    info.smt_index = threads_seen[key]++;
    topo.cpu_infos.push_back(info);
  }
  topo.num_packages = static_cast<int>(packages.size());
  topo.num_cores = static_cast<int>(core_index.size());
  return topo;
}

namespace {

// The calling thread's affinity mask: the buffer grows until it holds the
// kernel's whole mask, so machines beyond 1024 CPUs read whole.
std::vector<int> read_thread_affinity() {
  // The kernel answers EINVAL while the buffer is smaller than its mask, so only that error
  // doubles the size; any other error, or reaching 2^24 bits, raises std::runtime_error. The set
  // is freed on every path before returning, retrying or raising.
  for (int bits = 1024;; bits *= 2) {
    cpu_set_t* set = CPU_ALLOC(bits);
    const size_t bytes = CPU_ALLOC_SIZE(bits);
    if (sched_getaffinity(0, bytes, set) == 0) {
      std::vector<int> cpus;
      for (int c = 0; c < bits; ++c)
        if (CPU_ISSET_S(c, bytes, set)) cpus.push_back(c);
      CPU_FREE(set);
      return cpus;
    }
    const int e = errno;
    CPU_FREE(set);
    if (e != EINVAL || bits >= (1 << 24))
      throw std::runtime_error(std::string("Backend_NUMA: cannot read the CPU affinity mask: ") + std::strerror(e));
  }
}

// The whole file as text; empty when it cannot be opened, which the list parser turns into an
// empty list.
std::string read_text_file(const std::string& path) {
  std::ifstream f(path);
  if (!f.is_open()) return "";
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

}  // namespace

// Without a node directory the machine counts as one node, so every CPU is node 0; with one, a CPU
// that no node's cpulist names gets -1.
int SysfsNodes::node_of(int cpu) const {
  if (!has_node_dir) return 0;
  const auto it = node_of_cpu.find(cpu);
  return it == node_of_cpu.end() ? -1 : it->second;
}

SysfsNodes read_sysfs_nodes(const std::string& root) {
  SysfsNodes nodes;
  const std::string dir = sysfs_path(root, "sys/devices/system/node");
  DIR* d = opendir(dir.c_str());
  // No node directory: has_node_dir stays false and the map stays empty.
  if (d == nullptr) return nodes;
  nodes.has_node_dir = true;
  int node_dirs = 0;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Only entries named "node" followed by one or more digits count, so other files in the same
    // directory, such as has_memory, are skipped.
    if (name.size() < 5 || name.compare(0, 4, "node") != 0 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos)
      continue;
    const int node = std::stoi(name.substr(4));
    ++node_dirs;
    for (int cpu : parse_online_cpu_list(read_text_file(dir + "/" + name + "/cpulist")))
      nodes.node_of_cpu[cpu] = node;
  }
  closedir(d);
  nodes.with_memory = parse_online_cpu_list(read_text_file(dir + "/has_memory"));
  // The node count is the number of nodes with memory, or the number of node directories when
  // has_memory is missing or empty, and never below 1.
  nodes.num_nodes = std::max(1, nodes.with_memory.empty() ? node_dirs : static_cast<int>(nodes.with_memory.size()));
  return nodes;
}

std::vector<int> allowed_memory_nodes(const std::string& status_text, const std::string& root) {
  const std::string key = "Mems_allowed_list:";
  // A Mems_allowed_list line wins and is parsed as a list; the sysfs fallback below runs only when
  // no line of the status text starts with that key.
  for (const std::string& line : split(status_text, '\n'))
    if (line.rfind(key, 0) == 0) return parse_online_cpu_list(line.substr(key.size()));
  // Every node with memory; where sysfs does not say which, every node that
  // holds CPUs, so that no CPU is left out for want of the answer.
  const SysfsNodes nodes = read_sysfs_nodes(root);
  // Without a node directory the only node is 0.
  if (!nodes.has_node_dir) return {0};
  if (!nodes.with_memory.empty()) return nodes.with_memory;
  std::set<int> with_cpus;
  for (const auto& [cpu, node] : nodes.node_of_cpu) with_cpus.insert(node);
  return std::vector<int>(with_cpus.begin(), with_cpus.end());
}

AllowedResources read_allowed_resources(const std::string& root) {
  AllowedResources r;
  // The affinity CPUs come out ascending, as usable_topology's binary search needs.
  r.cpus = read_thread_affinity();
  // The calling thread's own status: a cpuset can differ between threads.
  std::string status = read_text_file("/proc/thread-self/status");
  // The process's status file stands in when the per-thread one cannot be read.
  if (status.empty()) status = read_text_file("/proc/self/status");
  r.mem_nodes = allowed_memory_nodes(status, root);
  return r;
}

CpuTopology usable_topology(const CpuTopology& online, const AllowedResources& allowed, Console& console) {
  // Membership uses binary_search, so allowed.cpus and allowed.mem_nodes must be sorted ascending;
  // the affinity reader and the set-based fallback both give sorted lists.
  auto contains = [](const std::vector<int>& v, int x) { return std::binary_search(v.begin(), v.end(), x); };
  CpuTopology topo;
  std::map<std::pair<int, int>, int> core_index;  // (package, online core index) -> new index
  std::set<int> packages;
  std::string list;
  for (const CpuInfo& c : online.cpu_infos) {
    // A CPU whose node's memory the process may not use would bind its worker
    // to memory the kernel refuses; a node the kernel gives no node id keeps
    // its CPUs.
    if (!contains(allowed.cpus, c.cpu_id)) continue;
    if (c.node_id >= 0 && !contains(allowed.mem_nodes, c.node_id)) continue;
    const std::pair<int, int> key{c.package_id, c.core_id};
    auto it = core_index.find(key);
    // Core indices are renumbered densely over the kept CPUs only: if just the CPUs of online
    // cores 2 and 5 survive, they become cores 0 and 1. smt_index and node_id are carried over
    // unchanged.
    if (it == core_index.end()) it = core_index.emplace(key, static_cast<int>(core_index.size())).first;
    CpuInfo info = c;
    info.core_id = it->second;
    topo.cpu_infos.push_back(info);
    packages.insert(c.package_id);
    // The kept CPU numbers, printed only when some online CPU was dropped.
    list += (list.empty() ? "" : ",") + std::to_string(c.cpu_id);
  }
  topo.num_cpus = static_cast<int>(topo.cpu_infos.size());
  topo.num_cores = static_cast<int>(core_index.size());
  topo.num_packages = static_cast<int>(packages.size());
  if (topo.num_cpus < online.num_cpus)
    console.out("Process may use ", topo.num_cpus, " of ", online.num_cpus, " online CPUs: ", list);
  return topo;
}

// Widens an empty or all-zero PCI domain to four zeros and lower-cases the id, so
// "00000000:3B:00.0" becomes "0000:3b:00.0", the form of the sysfs device directory names.
std::string normalize_pci_bus_id(const std::string& bus_in) {
  std::string bus = bus_in;
  const size_t colon = bus.find(':');
  if (colon != std::string::npos &&
      bus.find_first_not_of('0') >= colon) {  // domain empty or all zeros
    bus = "0000" + bus.substr(colon);
  }
  for (char& c : bus) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return bus;
}

// Each line is "index, bus id"; blank lines and lines without a comma are skipped, a non-numeric
// index raises from std::stoi, and a repeated index keeps its last bus id.
std::map<int, std::string> parse_gpu_bus_ids(const std::string& output, Console& console) {
  std::map<int, std::string> ids;
  for (const std::string& line : split(output, '\n')) {
    if (line.empty()) continue;
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const int index = std::stoi(line.substr(0, comma));
    const std::string bus = normalize_pci_bus_id(trim(line.substr(comma + 1), " \t\n\r"));
    ids[index] = bus;
    console.out("Mapping GPU ", index, " -> ", bus);
  }
  return ids;
}

// An unset or empty value leaves the id unchanged; otherwise the virtual id indexes the listed
// physical ids, so "2,3" maps 1 to 3. An id past the end of the list also stays unchanged, and any
// item std::stoi rejects gives a warning and the unchanged id.
int map_visible_device(const char* value, int gpu, Console& console) {
  if (value == nullptr || *value == '\0') return gpu;
  std::vector<int> physical;
  for (const std::string& raw_item : split(value, ',')) {
    const std::string item = trim(raw_item, " \t");
    if (item.empty()) continue;
    try {
      physical.push_back(std::stoi(item));
    } catch (const std::logic_error&) {  // invalid_argument or out_of_range
      console.err("Warning: Unsupported CUDA_VISIBLE_DEVICES format: ", item,
                  ", using virtual ID as fallback");
      return gpu;
    }
  }
  if (gpu >= 0 && gpu < static_cast<int>(physical.size())) {
    const int p = physical[gpu];
    console.out("CUDA_VISIBLE_DEVICES mapping: virtual GPU ", gpu, " -> physical GPU ", p);
    return p;
  }
  return gpu;
}

// -1 when the id has no bus entry, when the device's numa_node file cannot be opened, or when it
// holds no integer; otherwise the kernel's value, which may itself be -1.
int gpu_numa_node_from(const std::map<int, std::string>& bus_ids, int gpu_id, bool verbose,
                       const std::string& root, Console& console) {
  const auto it = bus_ids.find(gpu_id);
  if (it == bus_ids.end()) {
    console.err("Invalid GPU ID: ", gpu_id);
    return -1;
  }
  if (verbose) console.out("GPU ", gpu_id, " PCI ID: ", it->second);
  const std::string path = sysfs_path(root, "sys/bus/pci/devices/" + it->second + "/numa_node");
  std::ifstream f(path);
  if (!f.is_open()) {
    console.err("Failed to read NUMA node for GPU ", gpu_id, " at ", path);
    return -1;
  }
  // A file without an integer means the kernel knows no affinity: same as -1.
  int node = -1;
  if (!(f >> node)) return -1;
  return node;
}

const char* const kNvidiaSmiCommand = "nvidia-smi --query-gpu=index,pci.bus_id --format=csv,noheader";

// Collects the command's whole standard output in 128-byte reads; the result is empty when the
// pipe cannot be opened, and the exit status is not looked at.
std::string run_command(const char* command) {
  std::string output;
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return output;
  char buffer[128];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

// Clears the cached bus ids so that the next query runs the command again.
void reset_gpu_bus_id_cache_for_testing() {
  BusIdCache& cache = bus_id_cache();
  cache.map.clear();
  cache.built = false;
}

namespace {

const std::map<int, std::string>& query_gpu_pci_bus_ids(Console& console) {
  // Normally built while the backend starts; the lock covers a first use from
  // another thread (an engine asking for its GPU's node). Once built the map
  // never changes, so the returned reference is read without the lock.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  BusIdCache& cache = bus_id_cache();
  // An empty result from a failed command is cached as well, so the command runs at most once
  // until the test reset.
  if (!cache.built) {
    cache.map = parse_gpu_bus_ids(run_command(kNvidiaSmiCommand), console);
    cache.built = true;
  }
  return cache.map;
}

}  // namespace

int get_gpu_numa_node(int gpu_id, bool verbose, Console& console) {
  return gpu_numa_node_from(query_gpu_pci_bus_ids(console), gpu_id, verbose, sysfs_root(), console);
}

int map_visible_device_to_physical(int gpu, Console& console) {
  return map_visible_device(std::getenv("CUDA_VISIBLE_DEVICES"), gpu, console);
}

std::vector<int> get_process_gpu_nodes(int num_processes, Console& console) {
  const int count = static_cast<int>(query_gpu_pci_bus_ids(console).size());
  // With fewer GPUs than processes the count is clamped, so the result can be shorter than
  // num_processes; entry i is the node of process i's GPU after the visible-device mapping, or -1
  // where it is unknown.
  if (count < num_processes) {
    console.out("Warning: num_processes is greater than device_count, ",
                "set num_processes to device_count: ", count);
    num_processes = count;
  }
  std::vector<int> nodes;
  for (int i = 0; i < num_processes; ++i)
    nodes.push_back(get_gpu_numa_node(map_visible_device_to_physical(i, console), true, console));
  return nodes;
}

}  // namespace xq

// -1 when the file is missing or holds no integer.
int read_sysfs_int(const std::string& directory, const std::string& name) {
  return xq::read_int_file(directory + "/" + name);
}

const std::map<int, std::string>& query_gpu_pci_bus_ids() {
  xq::Console console(true);
  return xq::query_gpu_pci_bus_ids(console);
}

int get_gpu_numa_node(int gpu_id, bool verbose) {
  xq::Console console(true);
  return xq::get_gpu_numa_node(gpu_id, verbose, console);
}

int map_visible_device_to_physical(int gpu) {
  xq::Console console(true);
  return xq::map_visible_device_to_physical(gpu, console);
}

std::vector<int> get_process_gpu_nodes(int num_processes) {
  xq::Console console(true);
  return xq::get_process_gpu_nodes(num_processes, console);
}
