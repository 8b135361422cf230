// Topology and GPU discovery on fake sysfs trees and canned nvidia-smi output.
#include <gtest/gtest.h>
#include <numa.h>
#include <sched.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpu/backend/cpu_topology.h"
#include "test_util.h"

using xq::Console;
using xq::ConsoleLine;
using xq_test::FakeCpu;
using xq_test::ScopedEnv;
using xq_test::TempDir;

namespace {

// Builds the inclusive list a, a+1, …, b. It is empty when a > b, and range(0, 63) holds 64 CPUs.
std::vector<int> range(int a, int b) {  // [a, b]
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}

// Expected results: comma-separated items, each a single CPU or an inclusive range. An empty line
// gives no CPUs, and a trailing newline is ignored.
TEST(OnlineCpuList, ParsesItemsAndRanges) {
  const struct {
    const char* line;
    std::vector<int> cpus;
  } cases[] = {
      {"0-63", range(0, 63)},
      // Holes keep their real numbers: 8-11 are not renumbered to 4-7.
      {"0-3,8-11", {0, 1, 2, 3, 8, 9, 10, 11}},
      {"0", {0}},
      {"", {}},
      {"5", {5}},
      {"0,2,4-5", {0, 2, 4, 5}},
      {"0-7\n", range(0, 7)},
  };
  for (const auto& c : cases) {
    // The line is quoted in the trace so that the empty case and the trailing-newline case can be
    // told apart in a failure message.
    SCOPED_TRACE(std::string("'") + c.line + "'");
    EXPECT_EQ(xq::parse_online_cpu_list(c.line), c.cpus);
  }
  // A non-numeric bound on either side of the dash raises std::invalid_argument. A bound too large
  // for an int raises std::out_of_range instead.
  EXPECT_THROW(xq::parse_online_cpu_list("a-3"), std::invalid_argument);
  EXPECT_THROW(xq::parse_online_cpu_list("0-x"), std::invalid_argument);
  EXPECT_THROW(xq::parse_online_cpu_list("0-99999999999"), std::out_of_range);
}

// In each FakeCpu entry the third field is the package id, as the checks read it. core_index is
// the dense index read_cpu_topology assigns, not the raw sysfs core_id.
struct TopologyCase {
  const char* name;
  std::string online;
  std::vector<FakeCpu> cpus;
  // Expected per listed CPU: core index, smt index.
  std::vector<int> cpu_ids, core_index, smt;
  int num_cores, num_packages;
};

TEST(CpuTopology, CoresPackagesAndSiblingsFromSysfs) {
  // Core indexes follow the order in which each (package, core_id) pair first appears. In "sparse
  // core ids", core 17 is met first and becomes 0, and core 4 becomes 1. smt counts the earlier
  // CPUs already seen on that pair, so CPU 2 (core 17 again) gets smt 1.
  const TopologyCase cases[] = {
      {"one cpu", "0", {{0, 0, 0}}, {0}, {0}, {0}, 1, 1},
      // Siblings numbered the way Linux does: cpu i and i + 2 share a core.
      {"two threads per core",
       "0-3",
       {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {3, 1, 0}},
       {0, 1, 2, 3},
       {0, 1, 0, 1},
       {0, 0, 1, 1},
       2,
       1},
      {"two packages reuse core ids",
       "0-3",
       {{0, 0, 0}, {1, 1, 0}, {2, 0, 1}, {3, 1, 1}},
       {0, 1, 2, 3},
       {0, 1, 2, 3},
       {0, 0, 0, 0},
       4,
       2},
      {"holes in the online list",
       "0-1,8-9",
       {{0, 0, 0}, {1, 1, 0}, {8, 0, 1}, {9, 1, 1}},
       {0, 1, 8, 9},
       {0, 1, 2, 3},
       {0, 0, 0, 0},
       4,
       2},
      // core_id values need not be small or dense.
      {"sparse core ids",
       "0-2",
       {{0, 17, 3}, {1, 4, 3}, {2, 17, 3}},
       {0, 1, 2},
       {0, 1, 0},
       {0, 0, 1},
       2,
       1},
  };
  for (const TopologyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    xq_test::write_fake_cpus(root, c.online, c.cpus);
    Console console;
    // Fake nodes: CPUs below 8 on node 0, the rest on node 1.
    const xq::CpuTopology t =
        xq::read_cpu_topology(root.path(), [](int cpu) { return cpu < 8 ? 0 : 1; }, 999, console);
    EXPECT_EQ(console.text(ConsoleLine::Out),
              std::vector<std::string>{"Read online CPUs: " + std::to_string(c.cpu_ids.size())});
    ASSERT_EQ(t.num_cpus, static_cast<int>(c.cpu_ids.size()));
    ASSERT_EQ(t.cpu_infos.size(), c.cpu_ids.size());
    EXPECT_EQ(t.num_cores, c.num_cores);
    EXPECT_EQ(t.num_packages, c.num_packages);
    for (size_t i = 0; i < c.cpu_ids.size(); ++i) {
      const CpuInfo& info = t.cpu_infos[i];
      EXPECT_EQ(info.cpu_id, c.cpu_ids[i]) << i;
      EXPECT_EQ(info.core_id, c.core_index[i]) << i;
      EXPECT_EQ(info.smt_index, c.smt[i]) << i;
      EXPECT_EQ(info.node_id, c.cpu_ids[i] < 8 ? 0 : 1) << i;
      EXPECT_EQ(info.package_id, c.cpus[i].package_id) << i;
    }
  }
}

TEST(CpuTopology, MissingFilesAndMalformedList) {
  {
    // With no online file, the count passed in (3) stands in for the CPU list and the fallback
    // message is printed.
    TempDir root;  // no online file: CPUs 0 .. configured - 1, all files unreadable
    Console console;
    const xq::CpuTopology t = xq::read_cpu_topology(root.path(), [](int) { return 0; }, 3, console);
    EXPECT_EQ(console.text(ConsoleLine::Out),
              std::vector<std::string>{"Fallback to numa_num_configured_cpus(): 3"});
    ASSERT_EQ(t.num_cpus, 3);
    // Unreadable topology files read as -1: all three share the pair (-1, -1).
    EXPECT_EQ(t.num_cores, 1);
    EXPECT_EQ(t.num_packages, 1);
    EXPECT_EQ(t.cpu_infos[2].package_id, -1);
    // The three CPUs all fall on the one (-1, -1) core, so the third one is that core's third
    // sibling.
    EXPECT_EQ(t.cpu_infos[2].smt_index, 2);
  }
  {
    TempDir root;
    // An online file holding only a newline parses to no CPUs. The configured count is not used
    // here, and the result is an empty topology with no cores or packages.
    root.write("sys/devices/system/cpu/online", "\n");
    Console console;
    const xq::CpuTopology t = xq::read_cpu_topology(root.path(), [](int) { return 0; }, 3, console);
    EXPECT_EQ(t.num_cpus, 0);
    EXPECT_EQ(t.num_cores, 0);
    EXPECT_EQ(t.num_packages, 0);
  }
  {
    TempDir root;
    root.write("sys/devices/system/cpu/online", "0-x\n");
    Console console;
    // The parse error from the online list reaches the caller unchanged.
    EXPECT_THROW(xq::read_cpu_topology(root.path(), [](int) { return 0; }, 3, console),
                 std::invalid_argument);
  }
}

// Two packages on two nodes, two hardware threads per core numbered the way
// Linux does: CPUs 0-3 on node 0 (0 and 2 share a core, 1 and 3), 4-7 on node 1.
xq::CpuTopology two_node_online(const TempDir& root, Console& console) {
  xq_test::write_fake_cpus(root, "0-7",
                           {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {3, 1, 0}, {4, 0, 1}, {5, 1, 1}, {6, 0, 1}, {7, 1, 1}});
  // Node of each CPU is cpu / 4, and configured is 8, matching the online list.
  return xq::read_cpu_topology(root.path(), [](int cpu) { return cpu / 4; }, 8, console);
}

// Expected behaviour: CPUs are kept when they are online, in the affinity mask and on a node whose
// memory is allowed. Each kept CPU keeps the core_id and smt_index it had in the online topology;
// for example, CPU 2 under taskset keeps smt 1 although its sibling CPU 0 is gone. num_cores and
// num_packages count only the kept CPUs. The "Process may use" line appears only when the kept set
// differs from the online set.
TEST(CpuTopology, UsableCpusAreTheAffinityMaskOnAllowedMemoryNodes) {
  const struct {
    const char* name;
    xq::AllowedResources allowed;
    std::vector<int> cpu_ids, core_index, smt;
    int num_cores, num_packages;
    std::vector<std::string> out;
  } cases[] = {
      {"unrestricted", {range(0, 7), {0, 1}}, range(0, 7), {0, 1, 0, 1, 2, 3, 2, 3}, {0, 0, 1, 1, 0, 0, 1, 1}, 4, 2, {}},
      // A mask may name possible CPUs that are not online.
      {"mask wider than the online CPUs", {range(0, 63), {0, 1}}, range(0, 7), {0, 1, 0, 1, 2, 3, 2, 3},
       {0, 0, 1, 1, 0, 0, 1, 1}, 4, 2, {}},
      {"taskset -c 2-7", {range(2, 7), {0, 1}}, range(2, 7), {0, 1, 2, 3, 2, 3}, {1, 1, 0, 0, 1, 1}, 4, 2,
       {"Process may use 6 of 8 online CPUs: 2,3,4,5,6,7"}},
      {"two siblings of one core", {{0, 2}, {0, 1}}, {0, 2}, {0, 0}, {0, 1}, 1, 1,
       {"Process may use 2 of 8 online CPUs: 0,2"}},
      {"memory of node 1 not allowed", {range(0, 7), {0}}, range(0, 3), {0, 1, 0, 1}, {0, 0, 1, 1}, 2, 1,
       {"Process may use 4 of 8 online CPUs: 0,1,2,3"}},
      {"CPUs only on the node whose memory is not allowed", {range(4, 7), {0}}, {}, {}, {}, 0, 0,
       {"Process may use 0 of 8 online CPUs: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Console read_console;
    // The online topology is read into its own console, so only the output of usable_topology is
    // compared.
    const xq::CpuTopology online = two_node_online(root, read_console);
    Console console;
    const xq::CpuTopology t = xq::usable_topology(online, c.allowed, console);
    EXPECT_EQ(console.text(ConsoleLine::Out), c.out);
    ASSERT_EQ(t.num_cpus, static_cast<int>(c.cpu_ids.size()));
    ASSERT_EQ(t.cpu_infos.size(), c.cpu_ids.size());
    EXPECT_EQ(t.num_cores, c.num_cores);
    EXPECT_EQ(t.num_packages, c.num_packages);
    for (size_t i = 0; i < c.cpu_ids.size(); ++i) {
      const CpuInfo& info = t.cpu_infos[i];
      EXPECT_EQ(info.cpu_id, c.cpu_ids[i]) << i;
      EXPECT_EQ(info.core_id, c.core_index[i]) << i;
      EXPECT_EQ(info.smt_index, c.smt[i]) << i;
      EXPECT_EQ(info.node_id, c.cpu_ids[i] / 4) << i;
      EXPECT_EQ(info.package_id, c.cpu_ids[i] / 4) << i;
    }
  }
}

// Without libnuma (numa_available() < 0) the nodes come from sysfs alone.
TEST(SysfsNodes, NodesAndTheirCpusWithoutLibnuma) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;  // under sys/devices/system/node/
    // num_nodes counts the nodes listed in has_memory when that file exists, and the node
    // directories otherwise.
    int num_nodes;
    // A CPU in no cpulist maps to -1, as CPU 8 does in the first case.
    std::vector<std::pair<int, int>> node_of;  // cpu, node
  } cases[] = {
      {"two nodes", {{"node0/cpulist", "0-3\n"}, {"node1/cpulist", "4-7\n"}, {"has_memory", "0-1\n"}}, 2,
       {{0, 0}, {3, 0}, {4, 1}, {7, 1}, {8, -1}}},
      // Counted as libnuma counts configured nodes: those with memory.
      {"a node without memory", {{"node0/cpulist", "0-3\n"}, {"node1/cpulist", "4-7\n"}, {"has_memory", "0\n"}}, 1,
       {{1, 0}, {5, 1}}},
      {"no has_memory file", {{"node0/cpulist", "0,2\n"}, {"node1/cpulist", "1,3\n"}}, 2, {{2, 0}, {3, 1}}},
      {"sparse node ids and an empty cpulist",
       {{"node0/cpulist", "0-1\n"}, {"node2/cpulist", "2-3\n"}, {"node3/cpulist", "\n"}, {"has_memory", "0,2-3\n"}},
       3,
       {{1, 0}, {2, 2}}},
      // A kernel without NUMA has no node directory: one node 0 holds every CPU.
      {"no node directory", {}, 1, {{0, 0}, {63, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root.write("sys/devices/system/cpu/online", "0-7\n");
    // The node files are written relative to the temporary root, so read_sysfs_nodes never touches
    // the real /sys.
    for (const auto& [path, text] : c.files) root.write("sys/devices/system/node/" + path, text);
    const xq::SysfsNodes nodes = xq::read_sysfs_nodes(root.path());
    EXPECT_EQ(nodes.num_nodes, c.num_nodes);
    for (const auto& [cpu, node] : c.node_of) EXPECT_EQ(nodes.node_of(cpu), node) << "cpu " << cpu;
  }
}

// The first topology is read before any node files exist, with nodes taken from the cpu / 4
// lambda. The second uses the sysfs node lookup. Both must give identical CPU records and
// identical console lines.
TEST(SysfsNodes, GiveTheSameTopologyAsLibnuma) {
  TempDir root;
  Console libnuma_console;
  const xq::CpuTopology with_libnuma = two_node_online(root, libnuma_console);
  root.write("sys/devices/system/node/node0/cpulist", "0-3\n");
  root.write("sys/devices/system/node/node1/cpulist", "4-7\n");
  root.write("sys/devices/system/node/has_memory", "0-1\n");
  const xq::SysfsNodes nodes = xq::read_sysfs_nodes(root.path());
  Console console;
  const xq::CpuTopology t =
      xq::read_cpu_topology(root.path(), [&](int cpu) { return nodes.node_of(cpu); }, 8, console);
  EXPECT_EQ(console.lines(), libnuma_console.lines());
  ASSERT_EQ(t.cpu_infos.size(), with_libnuma.cpu_infos.size());
  EXPECT_EQ(t.num_cores, with_libnuma.num_cores);
  EXPECT_EQ(t.num_packages, with_libnuma.num_packages);
  for (size_t i = 0; i < t.cpu_infos.size(); ++i) {
    const CpuInfo &a = t.cpu_infos[i], &b = with_libnuma.cpu_infos[i];
    EXPECT_TRUE(a.cpu_id == b.cpu_id && a.core_id == b.core_id && a.node_id == b.node_id &&
                a.package_id == b.package_id && a.smt_index == b.smt_index)
        << i;
  }
}

// Read from /proc rather than asked of the kernel: get_mempolicy, which
// libnuma would ask, is refused in an ordinary container.
TEST(AllowedResources, MemoryNodesFromTheStatusTextOrSysfs) {
  // The base status has a Mems_allowed hex mask but no Mems_allowed_list. In the fallback cases
  // the result comes from sysfs, not from that mask: it is {0, 2} and not the mask's nodes.
  const std::string status = "Name:\tpython3\nCpus_allowed_list:\t0-7\nMems_allowed:\t00000000,0000000b\n";
  const struct {
    const char* name;
    std::string status;
    std::map<std::string, std::string> files;  // under sys/devices/system/node/
    std::vector<int> nodes;
  } cases[] = {
      {"a cpuset's list", status + "Mems_allowed_list:\t0-1,3\nvoluntary_ctxt_switches:\t1\n",
       {{"has_memory", "0-3\n"}}, {0, 1, 3}},
      {"one node", status + "Mems_allowed_list:\t0\n", {}, {0}},
      {"no list: every node with memory", status, {{"node0/cpulist", "0\n"}, {"has_memory", "0,2\n"}}, {0, 2}},
      {"no list, no has_memory: every node with CPUs", status,
       {{"node0/cpulist", "0-1\n"}, {"node1/cpulist", "\n"}, {"node4/cpulist", "2\n"}}, {0, 4}},
      {"no list, no NUMA in the kernel", status, {}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& [path, text] : c.files) root.write("sys/devices/system/node/" + path, text);
    EXPECT_EQ(xq::allowed_memory_nodes(c.status, root.path()), c.nodes);
  }
}

TEST(AllowedResources, ReadsTheCallingThreadsMaskAndTheAllowedNodes) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The reference mask is the calling thread's own affinity, read the same way the code under test
  // is expected to read it.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> mask;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) mask.push_back(c);
  EXPECT_EQ(xq::read_allowed_resources().cpus, mask);
  if (mask.size() < 2) GTEST_SKIP() << "needs two allowed CPUs to restrict one thread";
  // A thread restricted to the last CPU reads its own mask, not the process's.
  xq::AllowedResources in_thread;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(mask.back(), &one);
    // If pinning fails, in_thread stays default-constructed and the check on its cpus fails rather
    // than passing by accident.
    if (sched_setaffinity(0, sizeof one, &one) == 0) in_thread = xq::read_allowed_resources();
  });
  t.join();
  EXPECT_EQ(in_thread.cpus, std::vector<int>{mask.back()});
  std::vector<int> nodes;
  // The memory nodes are compared against libnuma's answer for the same thread. The bitmask comes
  // from libnuma and is freed after the scan.
  bitmask* m = numa_get_mems_allowed();
  for (unsigned n = 0; n < m->size; ++n)
    if (numa_bitmask_isbitset(m, n)) nodes.push_back(static_cast<int>(n));
  numa_bitmask_free(m);
  EXPECT_EQ(in_thread.mem_nodes, nodes);
}

TEST(GpuBusIds, ParsesNvidiaSmiLines) {
  Console console;
  // Expected parsing: blank lines and lines without a comma are skipped silently. Index and bus id
  // are trimmed of spaces, tabs and the carriage return. The bus id is lowercased and its domain
  // normalised, and each accepted line is logged as a mapping.
  const auto ids = xq::parse_gpu_bus_ids(
      "0, 00000000:3B:00.0\n"
      "\n"
      "no comma here\n"
      "1,\t0001:AF:00.0 \r\n"
      "2, :86:00.0\n"
      "3, ABCDEF\n"
      "1, 00000000:D8:00.0\n",  // a repeated index overwrites
      console);
  const std::map<int, std::string> expected{
      {0, "0000:3b:00.0"}, {1, "0000:d8:00.0"}, {2, "0000:86:00.0"}, {3, "abcdef"}};
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(console.text(ConsoleLine::Out),
            (std::vector<std::string>{"Mapping GPU 0 -> 0000:3b:00.0", "Mapping GPU 1 -> 0001:af:00.0",
                                      "Mapping GPU 2 -> 0000:86:00.0", "Mapping GPU 3 -> abcdef",
                                      "Mapping GPU 1 -> 0000:d8:00.0"}));
  Console quiet;
  EXPECT_TRUE(xq::parse_gpu_bus_ids("", quiet).empty());
  // A non-numeric index throws rather than being skipped.
  EXPECT_THROW(xq::parse_gpu_bus_ids("x, 0000:3b:00.0\n", quiet), std::invalid_argument);
}

// A domain of zeros of any width, or an empty one, becomes "0000". A non-zero domain keeps its
// digits and width and is only lowercased, and a string without a colon is only lowercased.
TEST(GpuBusIds, NormalisesOnlyAZeroDomain) {
  const struct {
    const char *in, *out;
  } cases[] = {{"00000000:3B:00.0", "0000:3b:00.0"}, {"0000:3b:00.0", "0000:3b:00.0"},
               {":3B:00.0", "0000:3b:00.0"},         {"0:3B:00.0", "0000:3b:00.0"},
               {"0001:3B:00.0", "0001:3b:00.0"},     {"00A0:3B:00.0", "00a0:3b:00.0"},
               {"DEAD", "dead"},                     {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(xq::normalize_pci_bus_id(c.in), c.out) << c.in;
}

// Expected rules: an unset or empty variable leaves the id unchanged and prints nothing. Entries
// are trimmed, empty entries are dropped ("2,,3" index 1 gives 3), and leading digits are read
// ("1abc" gives 1). An id beyond the list or negative is returned unchanged and silently. An
// unparsable entry anywhere in the list makes the whole lookup fall back to the virtual id with a
// warning on Err. In the overflow case this happens even though entry 0 ("1") is valid.
TEST(CudaVisibleDevices, MapsVisibleToPhysical) {
  const char* kUuid = "GPU-8f6c0f5e-1c2d-4e3f-9a8b-7c6d5e4f3a2b";
  const struct {
    const char* value;
    int gpu;
    int expected;
    const char* out;
    std::string err;
  } cases[] = {
      {nullptr, 1, 1, nullptr, ""},
      {"", 1, 1, nullptr, ""},
      {"2,3", 1, 3, "CUDA_VISIBLE_DEVICES mapping: virtual GPU 1 -> physical GPU 3", ""},
      {" 2 , 3 ", 1, 3, "CUDA_VISIBLE_DEVICES mapping: virtual GPU 1 -> physical GPU 3", ""},
      {"\t2,\t3\t", 0, 2, "CUDA_VISIBLE_DEVICES mapping: virtual GPU 0 -> physical GPU 2", ""},
      {"2,,3", 1, 3, "CUDA_VISIBLE_DEVICES mapping: virtual GPU 1 -> physical GPU 3", ""},
      {"1abc", 0, 1, "CUDA_VISIBLE_DEVICES mapping: virtual GPU 0 -> physical GPU 1", ""},
      {"2,3", 2, 2, nullptr, ""},   // beyond the list: unchanged, silent
      {"2,3", -1, -1, nullptr, ""},
      {kUuid, 0, 0, nullptr,
       std::string("Warning: Unsupported CUDA_VISIBLE_DEVICES format: ") + kUuid +
           ", using virtual ID as fallback"},
      {"1, 99999999999", 0, 0, nullptr,
       "Warning: Unsupported CUDA_VISIBLE_DEVICES format: 99999999999, using virtual ID as fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("'") + c.value + "' gpu " + std::to_string(c.gpu) : "(unset)");
    Console console;
    EXPECT_EQ(xq::map_visible_device(c.value, c.gpu, console), c.expected);
    EXPECT_EQ(console.text(ConsoleLine::Out),
              c.out ? std::vector<std::string>{c.out} : std::vector<std::string>{});
    EXPECT_EQ(console.text(ConsoleLine::Err),
              c.err.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.err});
  }
  // The global form reads the variable from the environment.
  ScopedEnv env("CUDA_VISIBLE_DEVICES", "2,3");
  Console console;
  EXPECT_EQ(xq::map_visible_device_to_physical(1, console), 3);
}

// A fake sysfs with three GPU devices: node 1, no affinity (-1), garbage.
void write_fake_gpus(const TempDir& root) {
  root.write("sys/bus/pci/devices/0000:3b:00.0/numa_node", "1\n");
  root.write("sys/bus/pci/devices/0000:86:00.0/numa_node", "-1\n");
  root.write("sys/bus/pci/devices/0000:5e:00.0/numa_node", "unknown\n");
}

// In verbose mode the PCI id line goes to Out before the node is read. A missing numa_node file
// gives -1 plus an Err line naming the full path. An index absent from the map gives -1 and
// "Invalid GPU ID" on Err, with no PCI line.
TEST(GpuNumaNode, ReadsTheDeviceNodeFromSysfs) {
  TempDir root;
  write_fake_gpus(root);
  const std::map<int, std::string> ids{
      {0, "0000:3b:00.0"}, {1, "0000:86:00.0"}, {2, "0000:af:00.0"}, {3, "0000:5e:00.0"}};
  const std::string missing = root.path() + "/sys/bus/pci/devices/0000:af:00.0/numa_node";
  const struct {
    int gpu;
    bool verbose;
    int node;
    std::vector<std::string> out, err;
  } cases[] = {
      {0, true, 1, {"GPU 0 PCI ID: 0000:3b:00.0"}, {}},
      {0, false, 1, {}, {}},
      {1, false, -1, {}, {}},  // -1 from sysfs is returned silently
      {2, true, -1, {"GPU 2 PCI ID: 0000:af:00.0"}, {"Failed to read NUMA node for GPU 2 at " + missing}},
      {3, false, -1, {}, {}},
      {7, true, -1, {}, {"Invalid GPU ID: 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("gpu " + std::to_string(c.gpu));
    Console console;
    EXPECT_EQ(xq::gpu_numa_node_from(ids, c.gpu, c.verbose, root.path(), console), c.node);
    EXPECT_EQ(console.text(ConsoleLine::Out), c.out);
    EXPECT_EQ(console.text(ConsoleLine::Err), c.err);
  }
}

// The real lookup path: nvidia-smi found on PATH, nodes under the sysfs root.
class FakeMachineGpus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus-id cache is process-wide. Clearing it before each test makes the test run its own
    // fake nvidia-smi, and clearing it again in TearDown keeps later tests from seeing these fake
    // ids.
    xq::reset_gpu_bus_id_cache_for_testing();
    // Global lookups read numa_node files under the temporary root until TearDown points them back
    // at "/".
    xq::set_sysfs_root(root_.path());
    write_fake_gpus(root_);
  }
  void TearDown() override {
    xq::set_sysfs_root("/");
    xq::reset_gpu_bus_id_cache_for_testing();
  }
  // The fake binary directory comes first on PATH, so its nvidia-smi is found before any real one.
  std::string path_with(const TempDir& bin) { return bin.path() + ":/usr/bin:/bin"; }

  TempDir root_;
};

TEST_F(FakeMachineGpus, RunsNvidiaSmiWithTheQueryArguments) {
  TempDir bin;
  // The script prints its own arguments, so the output shows exactly the query run_command passed.
  bin.write("nvidia-smi", "#!/bin/sh\necho \"$@\"\n", true);
  ScopedEnv path("PATH", path_with(bin).c_str());
  // The captured output keeps the trailing newline of the command.
  EXPECT_EQ(xq::run_command(xq::kNvidiaSmiCommand),
            "--query-gpu=index,pci.bus_id --format=csv,noheader\n");
}

// Trace of the expected result: "1,0" maps virtual 0 to physical 1, whose bus 86:00.0 has
// numa_node -1. Virtual 1 maps to physical 0, on bus 3b:00.0, which reads node 1. That gives {-1,
// 1}.
TEST_F(FakeMachineGpus, ProcessGpuNodesFollowVisibleDevices) {
  TempDir bin;
  xq_test::write_fake_nvidia_smi(bin, "0, 00000000:3B:00.0\n1, 00000000:86:00.0\n");
  ScopedEnv path("PATH", path_with(bin).c_str());
  ScopedEnv visible("CUDA_VISIBLE_DEVICES", "1,0");
  Console console;
  // Three processes but two GPUs: the list is cut to two entries.
  EXPECT_EQ(xq::get_process_gpu_nodes(3, console), (std::vector<int>{-1, 1}));
  EXPECT_EQ(console.text(ConsoleLine::Out),
            (std::vector<std::string>{
                "Mapping GPU 0 -> 0000:3b:00.0", "Mapping GPU 1 -> 0000:86:00.0",
                "Warning: num_processes is greater than device_count, set num_processes to device_count: 2",
                "CUDA_VISIBLE_DEVICES mapping: virtual GPU 0 -> physical GPU 1",
                "GPU 1 PCI ID: 0000:86:00.0",
                "CUDA_VISIBLE_DEVICES mapping: virtual GPU 1 -> physical GPU 0",
                "GPU 0 PCI ID: 0000:3b:00.0"}));
  EXPECT_TRUE(console.text(ConsoleLine::Err).empty());

  // The bus ids are cached: a second lookup does not run nvidia-smi again.
  ScopedEnv no_path("PATH", "/nonexistent");
  Console again;
  EXPECT_EQ(xq::get_gpu_numa_node(0, false, again), 1);
  EXPECT_EQ(query_gpu_pci_bus_ids().size(), 2u);
}

TEST_F(FakeMachineGpus, FailingNvidiaSmiLeavesNoGpus) {
  TempDir bin;
  // The fake exits with status 9 and prints nothing, which is expected to leave an empty GPU map
  // rather than raise.
  xq_test::write_fake_nvidia_smi(bin, "", 9);
  ScopedEnv path("PATH", path_with(bin).c_str());
  Console console;
  EXPECT_EQ(xq::get_gpu_numa_node(0, false, console), -1);
  EXPECT_EQ(console.text(ConsoleLine::Err), std::vector<std::string>{"Invalid GPU ID: 0"});
  Console list_console;
  // With zero GPUs, the process count is cut to zero and the list is empty.
  EXPECT_TRUE(xq::get_process_gpu_nodes(1, list_console).empty());
  EXPECT_EQ(list_console.text(ConsoleLine::Out),
            std::vector<std::string>{
                "Warning: num_processes is greater than device_count, set num_processes to device_count: 0"});
}

TEST_F(FakeMachineGpus, MalformedIndexIsRetriedOnNextUse) {
  TempDir bad;
  xq_test::write_fake_nvidia_smi(bad, "zero, 00000000:3B:00.0\n");
  {
    ScopedEnv path("PATH", path_with(bad).c_str());
    Console console;
    // The parse error escapes, and the cache is expected to stay unfilled. The next lookup must
    // therefore run nvidia-smi again and succeed.
    EXPECT_THROW(xq::get_gpu_numa_node(0, false, console), std::invalid_argument);
  }
  TempDir good;
  xq_test::write_fake_nvidia_smi(good, "0, 00000000:3B:00.0\n");
  ScopedEnv path("PATH", path_with(good).c_str());
  Console console;
  EXPECT_EQ(xq::get_gpu_numa_node(0, false, console), 1);
}

// Only the first whitespace-separated integer is read ("-3 7" gives -3). Unparsable text and a
// missing file both give -1, which cannot be told apart from a file that holds -1.
TEST(SysfsInt, ReadsOneIntegerOrMinusOne) {
  TempDir dir;
  dir.write("a", "42\n");
  dir.write("b", "x\n");
  dir.write("c", "-3 7\n");
  EXPECT_EQ(read_sysfs_int(dir.path(), "a"), 42);
  EXPECT_EQ(read_sysfs_int(dir.path(), "b"), -1);
  EXPECT_EQ(read_sysfs_int(dir.path(), "c"), -3);
  EXPECT_EQ(read_sysfs_int(dir.path(), "missing"), -1);
}

}  // namespace
