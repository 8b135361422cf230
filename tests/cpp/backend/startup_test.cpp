// A real start-up on this machine, in a child process, compared line by line
// with the transcript the machine's sysfs predicts. Also the argument checks
// of init, which construct nothing and so can run in this process.
#include <gtest/gtest.h>
#include <numa.h>

#include <sched.h>

#include <algorithm>
#include <csignal>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/backend/backend_numa.h"
#include "cpu/backend/cpu_topology.h"
#include "test_util.h"

using xq_test::ChildResult;
using xq_test::TempDir;

namespace {

// Returns the file's first line without its newline, or an empty string when the file cannot be
// opened or is empty.
std::string read_line(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// This machine as sysfs shows it, seen by a process with this one's CPU
// affinity (the probe inherits it): the online CPUs it may use, with their
// core index renumbered over them and their hardware-thread index within the
// core, cores counted as (package, core_id) pairs among them.
struct RealMachine {
  // The raw text of sysfs's online list, kept so that copy_cpus_to can write it back unchanged.
  std::string online;
  int online_count = 0;
  // Parallel vectors, one entry per usable CPU in online-list order. Entry t is the CPU the
  // expected transcript puts worker t on.
  std::vector<int> cpus, core_index, smt;
  int cores = 0;

  // seen counts every online CPU of a (package, core_id) pair, including CPUs outside the mask, so
  // smt is the thread's index within the whole core. index numbers only cores that have a usable
  // CPU, in order of first use. Example: CPUs 0,1 on core 0 and 2,3 on core 1, with mask {1,2},
  // give CPU 1 core_index 0 and smt 1, and CPU 2 core_index 1 and smt 0.
  RealMachine() {
    online = read_line("/sys/devices/system/cpu/online");
    const std::vector<int> all = xq::parse_online_cpu_list(online);
    online_count = static_cast<int>(all.size());
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::map<std::pair<std::string, std::string>, int> index, seen;
    for (int c : all) {
      const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(c) + "/topology/";
      const auto key = std::make_pair(read_line(dir + "physical_package_id"), read_line(dir + "core_id"));
      const int thread = seen[key]++;
      // seen is bumped before this skip so that unusable siblings still shift the smt index. The
      // CPU_SETSIZE test keeps CPU_ISSET inside the set.
      if (c >= CPU_SETSIZE || !CPU_ISSET(c, &set)) continue;
      if (!index.count(key)) index[key] = static_cast<int>(index.size());
      cpus.push_back(c);
      core_index.push_back(index[key]);
      smt.push_back(thread);
    }
    // Counts distinct cores among usable CPUs only. This is the K that automatic thread counts are
    // compared with.
    cores = static_cast<int>(index.size());
  }

  // The line a start prints when the process may not use every online CPU.
  std::vector<std::string> may_use_lines() const {
    // A process that may use every online CPU prints no such line, so the piece is empty and
    // concat adds nothing.
    if (num_cpus() == online_count) return {};
    std::string list;
    for (int c : cpus) list += (list.empty() ? "" : ",") + std::to_string(c);
    return {"Process may use " + std::to_string(num_cpus()) + " of " + std::to_string(online_count) +
            " online CPUs: " + list};
  }

  int num_cpus() const { return static_cast<int>(cpus.size()); }

  // Worker t is expected on the t-th usable CPU, always with node_id 0, because SetUp skips
  // machines with more than one node. threads must not exceed num_cpus().
  std::vector<std::string> worker_lines(int threads) const {
    std::vector<std::string> lines;
    for (int t = 0; t < threads; ++t)
      lines.push_back("Backend_NUMA[0] init, thread_id: " + std::to_string(t) + " cpu_id:" + std::to_string(cpus[t]) +
                      " core_id:" + std::to_string(core_index[t]) + "[" + std::to_string(smt[t]) + "] node_id:0");
    return lines;
  }

  // A fake sysfs root holding copies of this machine's CPU files.
  void copy_cpus_to(const TempDir& root) const {
    // Writes the online list and topology files of every online CPU, unusable ones included. The
    // caller adds any PCI numa_node files it needs.
    root.write("sys/devices/system/cpu/online", online + "\n");
    for (int c : xq::parse_online_cpu_list(online)) {
      const std::string rel = "sys/devices/system/cpu/cpu" + std::to_string(c) + "/topology/";
      for (const char* f : {"core_id", "physical_package_id"})
        root.write(rel + f, read_line("/" + rel + f) + "\n");
    }
  }
};

class RealStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // numa_available is asked first so that, when it reports failure, the || short-circuits and
    // numa_num_configured_nodes is never called.
    if (numa_available() < 0 || numa_num_configured_nodes() != 1)
      GTEST_SKIP() << "the expected transcripts are written for a one-node machine";
  }

  // Builds the probe's command line after the probe path. The four bare variable names go ahead of
  // the caller's assignments, and PATH puts bin_ first so the fake nvidia-smi is found before any
  // real one.
  ChildResult probe(const std::vector<std::string>& args, std::vector<std::string> env) {
    std::vector<std::string> argv{XQ_STARTUP_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* v : {"XQ_THREADS", "XQ_THREAD_BINDING", "XQ_POWER_SAVING", "CUDA_VISIBLE_DEVICES"})
      env.insert(env.begin(), v);
    env.push_back("PATH=" + bin_.path() + ":/usr/bin:/bin");
    return xq_test::run_child(argv, env);
  }

  // Joins transcript pieces in order; an empty piece, such as may_use_lines() on an unrestricted
  // process, contributes nothing.
  static std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  // Read in the test process, whose CPU affinity the child inherits, so both see the same usable
  // CPUs.
  RealMachine m_;
  TempDir bin_;  // holds the fake nvidia-smi
};

// The default thread count is one per core. "instance set" appears twice because the probe's
// ignored second init also reports. The job runs four tasks per worker, so 4*k.
TEST_F(RealStartup, OneProcessWithAGpuOfUnknownNode) {
  // A bus id that no machine has: the node lookup fails, placement falls back.
  xq_test::write_fake_nvidia_smi(bin_, "0, ABCD:EF:00.0\n");
  // One process, process id 0, GPU 0, and no sysfs root, so the real /sys is read.
  const ChildResult r = probe({"1", "0", "0"}, {});
  ASSERT_EQ(r.exit_status, 0);
  const int n = m_.num_cpus(), k = m_.cores;
  const std::string N = std::to_string(n), K = std::to_string(k), O = std::to_string(m_.online_count);
  EXPECT_EQ(r.out, concat({{"Read online CPUs: " + O},
                           m_.may_use_lines(),
                           {"Auto-calculated threads per process: " + K + " (physical cores: " + K +
                                ", processes/GPUs: 1)",
                            "Process 0/1 using " + K + " threads (total across all processes: " + K + "/" + N + " CPUs)",
                            "Mapping GPU 0 -> abcd:ef:00.0",
                            "Cannot use exclusive, falling back to INTERLEAVED",
                            "curr_process_numa_.start_node: 0, curr_process_numa_.end_node: 1"},
                           m_.worker_lines(k),
                           {"Backend_NUMA init suscess, numa nodes: 1 cors:" + K + " cpus:" + N + " max_threads: " + K,
                            "probe: instance set", "probe: instance set",
                            "probe: job ran " + std::to_string(4 * k) + " tasks",
                            "probe: 0 of " + K + " workers bound wrongly"}}));
  // The node lookup fails on the lowercased bus id under the real /sys, which gives this single
  // line on standard error.
  EXPECT_EQ(r.err, std::vector<std::string>{
                       "Failed to read NUMA node for GPU 0 at /sys/bus/pci/devices/abcd:ef:00.0/numa_node"});
}

// The fake root holds copies of the CPU files plus a numa_node file for bus 3b only.
// CUDA_VISIBLE_DEVICES=1,0 maps virtual GPU 0 to physical GPU 1, whose node is then found as 0,
// allowing EXCLUSIVE placement.
TEST_F(RealStartup, EnvironmentAndVisibleDevicesWithGpuOnNode0) {
  TempDir root;
  m_.copy_cpus_to(root);
  root.write("sys/bus/pci/devices/0000:3b:00.0/numa_node", "0\n");
  xq_test::write_fake_nvidia_smi(bin_, "0, 00000000:86:00.0\n1, 00000000:3B:00.0\n");
  const ChildResult r = probe({"1", "0", "0", root.path()},
                              {"XQ_THREADS=2", "XQ_THREAD_BINDING=node", "XQ_POWER_SAVING=On",
                               "CUDA_VISIBLE_DEVICES=1,0"});
  ASSERT_EQ(r.exit_status, 0);
  const std::string N = std::to_string(m_.num_cpus()), K = std::to_string(m_.cores),
                    O = std::to_string(m_.online_count);
  // The skip comes after the child has run, so its exit status is still checked on a one-core
  // machine.
  if (m_.cores < 2) GTEST_SKIP() << "needs two cores";
  EXPECT_EQ(r.out, concat({{"CUDA_VISIBLE_DEVICES mapping: virtual GPU 0 -> physical GPU 1",
                            "Read online CPUs: " + O},
                           m_.may_use_lines(),
                           {"Using XQ_POWER_SAVING from environment: on",
                            "Using XQ_THREADS from environment: 2",
                            "Using thread binding to NUMA nodes",
                            "Process 0/1 using 2 threads (total across all processes: 2/" + N + " CPUs)",
                            "Mapping GPU 0 -> 0000:86:00.0",
                            "Mapping GPU 1 -> 0000:3b:00.0",
                            "CUDA_VISIBLE_DEVICES mapping: virtual GPU 0 -> physical GPU 1",
                            "GPU 1 PCI ID: 0000:3b:00.0",
                            "EXCLUSIVE: GPU 1 on node 0 gets local interval 0 [0, 1)"},
                           m_.worker_lines(2),
                           {"Backend_NUMA init suscess, numa nodes: 1 cors:" + K + " cpus:" + N + " max_threads: 2",
                            "probe: instance set", "probe: instance set", "probe: job ran 8 tasks",
                            "probe: 0 of 2 workers bound wrongly"}}));
  // front() is evaluated only when the expectation fails, and then err is non-empty.
  EXPECT_TRUE(r.err.empty()) << r.err.front();
}

// Twice as many processes as cores leaves zero cores per process. Example: 4 cores gives P=8,
// XQ_THREADS=99 is cut to 0, and init refuses, suggesting at most 4 processes. The failing
// nvidia-smi produces node -1.
TEST_F(RealStartup, MoreProcessesThanCoresIsRefusedAndLeavesNothing) {
  xq_test::write_fake_nvidia_smi(bin_, "", 1);  // nvidia-smi present but failing
  const int processes = 2 * m_.cores;
  const std::string P = std::to_string(processes), N = std::to_string(m_.num_cpus()),
                    K = std::to_string(m_.cores), O = std::to_string(m_.online_count);
  const ChildResult r = probe({P, "0", "0"}, {"XQ_THREAD_BINDING=", "XQ_THREADS=99"});
  ASSERT_EQ(r.exit_status, 0);
  const std::vector<std::string> attempt = concat({{"Read online CPUs: " + O}, m_.may_use_lines(), {
      "XQ_THREADS 99 exceeds physical cores per GPU (0), adjusting to 0",
      "Auto-calculated threads per process: 0 (physical cores: " + K + ", processes/GPUs: " + P + ")",
      "Process 0/" + P + " using 0 threads (total across all processes: 0/" + N + " CPUs)",
      "MULTI-PROCESS PER NODE: GPU on node -1, processes_per_node: " + P,
      "Invalid GPU NUMA node, falling back to INTERLEAVED",
      "probe: init failed: Backend_NUMA: process 0/" + P + " would have no worker thread on NUMA node 0: " + P +
          " processes share " + K + " physical cores, which leaves no core per process; start at most " + K +
          " processes on this machine",
      "probe: instance null"}});
  // The probe tries twice: a refused start leaves nothing behind, so the
  // second one runs afresh and is refused the same way.
  EXPECT_EQ(r.out, concat({attempt, attempt}));
  // Each of the two attempts prints the same two warnings.
  const std::vector<std::string> warnings{
      "Warning: Invalid value for XQ_THREAD_BINDING: ''. Using default (CPU_CORE).", "Invalid GPU ID: 0"};
  EXPECT_EQ(r.err, concat({warnings, warnings}));
}

// Only the online file exists in the fake root. "0-x" fails in stoi before the count line is
// printed. An empty list reads zero CPUs and so zero cores for one node.
TEST_F(RealStartup, FailedStartLeavesNoInstance) {
  xq_test::write_fake_nvidia_smi(bin_, "");
  const struct {
    const char* name;
    std::string online;
    std::vector<std::string> out;
  } cases[] = {
      {"malformed online list", "0-x", {"probe: init failed: stoi", "probe: instance null"}},
      {"no cores for the node",
       "",
       {"Read online CPUs: 0", "probe: init failed: Total available physical cores: 0 less than NUMA nodes: 1",
        "probe: instance null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root.write("sys/devices/system/cpu/online", c.online + "\n");
    const ChildResult r = probe({"1", "0", "0", root.path()}, {});
    ASSERT_EQ(r.exit_status, 0);
    // The probe tries twice: the second start runs afresh and fails the same way.
    std::vector<std::string> twice = c.out;
    // Expected output is the case's lines, then the same lines again for the retry.
    twice.insert(twice.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(r.out, twice);
    EXPECT_TRUE(r.err.empty());
  }
}

// Each case narrows the probe with taskset to CPUs taken from the end of the usable list.
TEST_F(RealStartup, WorkersStayInsideTheAffinityMask) {
  xq_test::write_fake_nvidia_smi(bin_, "", 1);
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> allowed;
  for (int c : m_.cpus)
    if (CPU_ISSET(c, &set)) allowed.push_back(c);
  if (allowed.size() < 2) GTEST_SKIP() << "the test process may use only one CPU, which leaves nothing to restrict";
  // The last allowed CPU alone, and the last two: a set that works on a
  // two-CPU machine and leaves CPU 0 out.
  const std::vector<int> last{allowed.back()}, last_two{allowed[allowed.size() - 2], allowed.back()};
  // Counts distinct core indices among the given CPUs. If the last two CPUs are SMT siblings, k2
  // is 1; if they sit on different cores, k2 is 2.
  auto cores_in = [&](const std::vector<int>& cpus) {
    std::vector<int> seen;
    for (size_t i = 0; i < m_.cpus.size(); ++i)
      if (std::count(cpus.begin(), cpus.end(), m_.cpus[i]) && !std::count(seen.begin(), seen.end(), m_.core_index[i]))
        seen.push_back(m_.core_index[i]);
    return static_cast<int>(seen.size());
  };
  auto list = [](const std::vector<int>& cpus) {
    std::string s;
    for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
  };
  const int k1 = cores_in(last), k2 = cores_in(last_two);
  const std::string N = std::to_string(m_.online_count);
  // Every case expects one worker per core in its CPU set. XQ_THREADS=64 is clamped to that count,
  // and node binding does not change it.
  const struct {
    const char* name;
    std::vector<int> cpus;
    std::vector<std::string> env;
    int workers;
    std::string count_line;
  } cases[] = {
      {"default count", last, {}, k1,
       "Auto-calculated threads per process: " + std::to_string(k1) + " (physical cores: " + std::to_string(k1) +
           ", processes/GPUs: 1)"},
      {"XQ_THREADS above the usable cores", last_two, {"XQ_THREADS=64"}, k2,
       "XQ_THREADS 64 exceeds physical cores per GPU (" + std::to_string(k2) + "), adjusting to " +
           std::to_string(k2)},
      {"node binding", last_two, {"XQ_THREAD_BINDING=node"}, k2,
       "Auto-calculated threads per process: " + std::to_string(k2) + " (physical cores: " + std::to_string(k2) +
           ", processes/GPUs: 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    // The same environment that probe() builds, with the case's entries after the bare names,
    // because here the command starts with taskset.
    for (const char* v : {"XQ_THREADS", "XQ_THREAD_BINDING", "XQ_POWER_SAVING", "CUDA_VISIBLE_DEVICES"})
      env.insert(env.begin(), v);
    env.push_back("PATH=" + bin_.path() + ":/usr/bin:/bin");
    // taskset restricts the whole process from outside, before it starts.
    const ChildResult r = xq_test::run_child({"/usr/bin/taskset", "-c", list(c.cpus), XQ_STARTUP_PROBE, "1", "0", "0"}, env);
    ASSERT_EQ(r.exit_status, 0) << (r.err.empty() ? "" : r.err.back());
    const std::string W = std::to_string(c.workers), S = std::to_string(c.cpus.size());
    // True only if the line occurs exactly once, which also catches lines printed twice.
    auto has = [&](const std::string& line) { return std::count(r.out.begin(), r.out.end(), line) == 1; };
    EXPECT_TRUE(has("Process may use " + S + " of " + N + " online CPUs: " + list(c.cpus)));
    EXPECT_TRUE(has(c.count_line));
    EXPECT_TRUE(has("Process 0/1 using " + W + " threads (total across all processes: " + W + "/" + S + " CPUs)"));
    int worker_lines = 0;
    for (const std::string& l : r.out) {
      // The CPU number starts right after " cpu_id:" (8 characters). stoi stops at the following
      // space, so "... cpu_id:5 core_id:..." yields 5.
      const size_t at = l.find(" cpu_id:");
      if (l.rfind("Backend_NUMA[0] init, thread_id: ", 0) != 0 || at == std::string::npos) continue;
      ++worker_lines;
      EXPECT_EQ(std::count(c.cpus.begin(), c.cpus.end(), std::stoi(l.substr(at + 8))), 1) << l;
    }
    EXPECT_EQ(worker_lines, c.workers);
    // Each worker's own mask is its CPU, or its node's CPUs within the set.
    EXPECT_TRUE(has("probe: 0 of " + W + " workers bound wrongly"));
    // The failing fake nvidia-smi accounts for the only line expected on standard error.
    EXPECT_TRUE(r.err.size() == 1 && r.err[0] == "Invalid GPU ID: 0");
  }
}

// With XQ_THREADS=2 and core binding, worker 1 goes on the second usable CPU, so refusing that CPU
// fails worker 1's bind.
TEST_F(RealStartup, RefusedBindOrThreadFailsTheStartAndLeavesNoThread) {
  xq_test::write_fake_nvidia_smi(bin_, "", 1);
  if (m_.cores < 2) GTEST_SKIP() << "needs two cores";
  const std::string c1 = std::to_string(m_.cpus[1]);
  const struct {
    const char* name;
    std::string env;
    std::string prefix, suffix;  // of the error line
  } cases[] = {
      {"CPU of worker 1", "PROBE_REFUSE_BIND=cpu:" + c1,
       "probe: init failed: Backend_NUMA: cannot bind worker thread 1 to CPU " + c1 +
           " (NUMA node 0): sched_setaffinity: Invalid argument",
       ""},
      // Every worker is refused; whichever reports first is named.
      {"memory node", "PROBE_REFUSE_BIND=memory", "probe: init failed: Backend_NUMA: cannot bind worker thread ",
       " to the memory of NUMA node 0: set_mempolicy: Invalid argument"},
      // Worker 0 started and is stopped again.
      {"worker 1 cannot be created", "PROBE_FAIL_THREAD=1",
       "probe: init failed: Backend_NUMA: started 1 of the 2 worker threads needed: cannot start worker thread 1: "
       "Resource temporarily unavailable. Where the process's threads are limited (a container's pids limit, "
       "systemd's TasksMax), set XQ_THREADS to fewer threads.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = probe({"1", "0", "0"}, {"XQ_THREADS=2", c.env});
    ASSERT_EQ(r.exit_status, 0) << (r.err.empty() ? "" : r.err.back());
    // The first failure line belongs to the first attempt, because the probe only retries after a
    // failure.
    const auto failed = std::find_if(r.out.begin(), r.out.end(),
                                     [](const std::string& l) { return l.rfind("probe: init failed: ", 0) == 0; });
    ASSERT_NE(failed, r.out.end());
    EXPECT_EQ(failed->rfind(c.prefix, 0), 0u) << *failed;
    EXPECT_TRUE(failed->size() >= c.suffix.size() &&
                failed->compare(failed->size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
        << *failed;
    // Nothing of the refused start is left: no instance, no thread but the
    // probe's own, and a second start runs in full.
    ASSERT_LE(failed + 3, r.out.end());
    EXPECT_EQ(failed[1], "probe: instance null");
    EXPECT_EQ(failed[2], "probe: threads left: 1");
    // The retry must print everything the failed attempt printed before its failure, then go on to
    // a full start.
    const std::vector<std::string> first(r.out.begin(), failed), second(failed + 3, r.out.end());
    ASSERT_GE(second.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin()));
    EXPECT_EQ(second.back(), "probe: 0 of 2 workers bound wrongly");
  }
}

// An ordinary container: a seccomp profile that refuses the memory-policy
// calls, a libnuma that reports NUMA unavailable, or both (a libnuma from
// 2.0.19 under that profile). The start prints what an unrestricted one
// prints, places the workers on the same CPUs, leaves their memory unbound,
// and says so in one line on standard error.
TEST_F(RealStartup, ContainerRestrictionsKeepTheCpuPlacementAndSayOnce) {
  // Each case runs the probe twice: once unrestricted and once under the case's seccomp launcher
  // and/or preload. The restricted transcript must equal the plain one except for the
  // memory-policy line.
  xq_test::write_fake_nvidia_smi(bin_, "", 1);
  if (m_.cores < 2) GTEST_SKIP() << "needs two cores";
  const std::string refused =
      "Backend_NUMA: the system refuses memory binding (set_mempolicy: Operation not permitted); worker threads "
      "stay bound to their CPUs but memory is not bound to NUMA nodes (pages land where first touched). Run with "
      "CAP_SYS_NICE (docker run --cap-add SYS_NICE) for node-local memory.";
  const std::string no_numa =
      "Backend_NUMA: NUMA placement is off: libnuma reports NUMA unavailable (numa_available() < 0); worker "
      "threads are bound to their CPUs only and memory is allocated without node binding.";
  const std::string no_numa_refused =
      "Backend_NUMA: NUMA placement is off: libnuma reports NUMA unavailable (get_mempolicy: Operation not "
      "permitted); worker threads are bound to their CPUs only and memory is allocated without node binding. Run "
      "with CAP_SYS_NICE (docker run --cap-add SYS_NICE) for node-local memory.";
  const std::string policy = "probe: worker memory policy: ";
  const std::string seccomp_policy = policy + "unknown (get_mempolicy: Operation not permitted)";
  const std::string shim = std::string("LD_PRELOAD=") + XQ_NUMA_UNAVAILABLE_SHIM;
  const struct {
    const char* name;
    bool seccomp;
    std::string preload;  // an environment entry
    const char* binding;
    std::string line, policy;
  } cases[] = {
      {"memory-policy calls refused", true, "LD_PRELOAD", "core", refused, seccomp_policy},
      {"memory-policy calls refused, node binding", true, "LD_PRELOAD", "node", refused, seccomp_policy},
      {"NUMA unavailable", false, shim, "core", no_numa, policy + "default"},
      {"NUMA unavailable, node binding", false, shim, "node", no_numa, policy + "default"},
      {"NUMA unavailable because the calls are refused", true, shim, "core", no_numa_refused, seccomp_policy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The shim is preloaded, which a sanitizer runtime cannot share, so those cases are left out.
    if (c.preload != "LD_PRELOAD") continue;  // the sanitizer runtime must be the first library loaded
#endif
    std::vector<std::string> env{"XQ_THREADS", "XQ_THREAD_BINDING", "XQ_POWER_SAVING", "CUDA_VISIBLE_DEVICES",
                                 "PATH=" + bin_.path() + ":/usr/bin:/bin", "XQ_THREADS=2",
                                 std::string("XQ_THREAD_BINDING=") + c.binding, "PROBE_REPORT_MEMPOLICY=1"};
    // The plain run happens before the preload entry is appended, so it never sees the shim.
    const ChildResult plain = xq_test::run_child({XQ_STARTUP_PROBE, "1", "0", "0"}, env);
    env.push_back(c.preload);
    std::vector<std::string> argv{XQ_STARTUP_PROBE, "1", "0", "0"};
    // The seccomp launcher is put in front of the probe path, so it starts the probe.
    if (c.seccomp) argv.insert(argv.begin(), XQ_NO_MEMPOLICY_LAUNCHER);
    const ChildResult r = xq_test::run_child(argv, env);
    ASSERT_EQ(plain.exit_status, 0);
    ASSERT_EQ(r.exit_status, 0) << (r.err.empty() ? "" : r.err.back());
    std::vector<std::string> want = plain.out;
    // On one node every bound worker reports "bind 0". The probe prints distinct policies, so this
    // is a single line to replace.
    const auto at = std::find(want.begin(), want.end(), policy + "bind 0");
    ASSERT_NE(at, want.end()) << "an unrestricted worker's memory is bound to its node";
    *at = c.policy;
    EXPECT_EQ(r.out, want);
    // The one notice comes first on standard error, followed by whatever the plain run printed
    // there.
    EXPECT_EQ(r.err, concat({{c.line}, plain.err}));
  }
}

TEST_F(RealStartup, WorkerThatCannotStartFailsTheStartInsteadOfTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes create threads their own way";
#endif
  // A stack limit of 256 TiB becomes the default thread stack size, more than
  // the user address space: no worker can start, in either attempt.
  xq_test::write_fake_nvidia_smi(bin_, "", 1);
  // The shell sets the stack limit, then execs the probe, so the probe inherits the limit.
  ChildResult r = xq_test::run_child(
      {"/bin/sh", "-c", std::string("ulimit -s 274877906944 && exec ") + XQ_STARTUP_PROBE + " 1 0 0"},
      {"XQ_THREADS", "XQ_THREAD_BINDING", "XQ_POWER_SAVING", "CUDA_VISIBLE_DEVICES",
       "PATH=" + bin_.path() + ":/usr/bin:/bin"});
  EXPECT_EQ(r.exit_status, 0);
  // The default count is one thread per core, so the failure names m_.cores threads needed, of
  // which none started.
  const std::string failed = "probe: init failed: Backend_NUMA: started 0 of the " + std::to_string(m_.cores) +
                             " worker threads needed: cannot start worker thread 0: ";
  std::vector<std::string> failures;
  // i + 1 < size keeps r.out[i + 1] in range. The line after each failure must be "instance null".
  for (size_t i = 0; i + 1 < r.out.size(); ++i)
    if (r.out[i].rfind(failed, 0) == 0) failures.push_back(r.out[i + 1]);
  EXPECT_EQ(failures, (std::vector<std::string>{"probe: instance null", "probe: instance null"}));
  EXPECT_EQ(r.err, (std::vector<std::string>{"Invalid GPU ID: 0", "Invalid GPU ID: 0"}));
}

TEST(BackendInit, RejectsArgumentsOutsideTheirLimits) {
  // Pairs of {num_processes, process_id}: zero or negative counts, and process ids that are
  // negative or not below the count, such as {1,1}.
  const int cases[][2] = {{0, 0}, {-1, 0}, {2, 2}, {2, -1}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("num_processes " + std::to_string(c[0]) + " process_id " + std::to_string(c[1]));
    testing::internal::CaptureStdout();
    EXPECT_THROW(Backend_NUMA::init(c[0], c[1], 0), std::invalid_argument);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing was started
    EXPECT_EQ(Backend_NUMA::instance(), nullptr);
    // The failed argument check leaves the process's node range at zero, as a start that never
    // placed anything.
    EXPECT_EQ(Backend_NUMA::curr_process_numa_.end_node, 0);
  }
}

}  // namespace
