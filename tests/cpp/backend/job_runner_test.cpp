// The work-stealing job runner over fake NUMA nodes (workers not bound), so
// the multi-node split and node-local stealing run on any machine.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpu/backend/backend_numa.h"
#include "moe/numa_block.h"

namespace {

thread_local int t_worker = -1;  // set by the prologue on the worker running it

// Ids [first, end) owned by each node of the range, computed from the split
// rule: node r of P gets n / P units, the first n % P nodes one more.
std::vector<std::pair<int, int>> node_id_ranges(int k, int n, int nodes) {
  std::vector<std::pair<int, int>> ranges;
  int first_unit = 0;
  for (int r = 0; r < nodes; ++r) {
    const int units = n / nodes + (r < n % nodes ? 1 : 0);
    ranges.push_back({k * first_unit, k * (first_unit + units)});
    first_unit += units;
  }
  return ranges;
}

// Waits for `done` with a guard that turns a hang into a test failure.
bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

struct RunnerCase {
  std::vector<int> workers_per_node;
  NumaInterval range;
  int k, n;
  int unplaced = 0;
  std::vector<int> nodes_without_cpus = {};
};

// The nodes of the case's range that get work.
std::vector<int> work_nodes(const RunnerCase& c) {
  std::vector<int> nodes;
  for (int d = c.range.start_node; d < c.range.end_node; ++d)
    if (std::find(c.nodes_without_cpus.begin(), c.nodes_without_cpus.end(), d) == c.nodes_without_cpus.end())
      nodes.push_back(d);
  return nodes;
}

std::string describe(const RunnerCase& c) {
  std::string s = "workers {";
  for (int w : c.workers_per_node) s += std::to_string(w) + " ";
  s += "} range [" + std::to_string(c.range.start_node) + ", " + std::to_string(c.range.end_node) + ") k " +
       std::to_string(c.k) + " n " + std::to_string(c.n) + " unplaced " + std::to_string(c.unplaced);
  for (int d : c.nodes_without_cpus) s += " no CPUs on " + std::to_string(d);
  return s;
}

// Runs one job and checks: every id exactly once, on a worker of the node that
// owns it, with numa_node_ telling that node; prologue once before the
// worker's first task and epilogue once after its last, only on workers with
// a share of their own.
void check_job(Backend_NUMA& backend, const RunnerCase& c) {
  SCOPED_TRACE(describe(c));
  const int total = c.k * c.n;
  const int workers = backend.max_threads();
  std::vector<std::atomic<int>> runs(total);
  std::vector<int> node_seen(total, -2), worker_seen(total, -2);
  std::vector<std::atomic<int>> prologues(workers), epilogues(workers), bad_order(workers);

  backend.do_k_work_stealing_job(
      c.k, c.n,
      [&](int w) {
        t_worker = w;
        ++prologues[w];
      },
      [&](int id) {
        if (id < 0 || id >= total) {
          ADD_FAILURE() << "id out of range " << id;
          return;
        }
        if (runs[id]++ == 0) {
          node_seen[id] = Backend_NUMA::numa_node_;
          worker_seen[id] = t_worker;
        }
        if (t_worker < 0 || prologues[t_worker] != 1 || epilogues[t_worker] != 0) ++bad_order[t_worker < 0 ? 0 : t_worker];
      },
      [&](int w) {
        ++epilogues[w];
        t_worker = -1;
      });

  // Units are split over the work nodes only.
  const std::vector<int> nodes = work_nodes(c);
  const auto ranges = node_id_ranges(c.k, c.n, static_cast<int>(nodes.size()));
  for (int id = 0; id < total; ++id) {
    ASSERT_EQ(runs[id].load(), 1) << "id " << id;
    int node = -1;
    for (size_t r = 0; r < ranges.size(); ++r)
      if (id >= ranges[r].first && id < ranges[r].second) node = nodes[r];
    ASSERT_EQ(node_seen[id], node) << "id " << id;
    ASSERT_GE(worker_seen[id], 0) << "id " << id;
    ASSERT_EQ(backend.thread_infos()[worker_seen[id]].node_id, node) << "id " << id;
  }
  // Workers taking part: the first min(T, m) of each node of the range.
  std::vector<int> expected(workers, 0);
  for (size_t r = 0; r < nodes.size(); ++r) {
    const auto& ids = ranges[r];
    const auto& list = backend.node_threads()[nodes[r]];
    const int t = ids.second - ids.first;
    for (int j = 0; j < static_cast<int>(list.size()) && j < t; ++j) expected[list[j]] = 1;
  }
  for (int w = 0; w < workers; ++w) {
    EXPECT_EQ(prologues[w].load(), expected[w]) << "worker " << w;
    EXPECT_EQ(epilogues[w].load(), expected[w]) << "worker " << w;
    EXPECT_EQ(bad_order[w].load(), 0) << "worker " << w;
  }
}

const RunnerCase kCases[] = {
    {{2, 2}, {0, 2}, 2, 5},        // two nodes of two workers, 5 units of 2 ids
    {{1, 1}, {0, 2}, 3, 7},        // one worker per node: no stealing possible
    {{3, 1}, {0, 2}, 1, 1},        // fewer units than nodes: node 1 gets none
    {{2, 3}, {0, 2}, 5, 1000},
    {{1, 4, 2}, {1, 3}, 4, 33},    // range not starting at node 0; node 0 idle
    {{4}, {0, 1}, 1, 2},           // fewer ids than workers
    {{2, 2}, {0, 2}, 7, 13, 2},    // two spare workers that belong to no node
    {{2, 2, 2}, {0, 3}, 1, 3},     // one task per node
    {{3, 3}, {0, 2}, 8, 5000},
};

TEST(JobRunner, EveryTaskOnceOnItsNode) {
  for (bool power_saving : {false, true}) {
    for (const RunnerCase& c : kCases) {
      FakeNumaMachine m;
      m.range = c.range;
      m.workers_per_node = c.workers_per_node;
      m.unplaced_workers = c.unplaced;
      m.power_saving = power_saving;
      auto backend = Backend_NUMA::create_with_fake_nodes(m);
      check_job(*backend, c);
      // The same backend again: slots are reusable and visibility holds.
      check_job(*backend, c);
    }
  }
}

// A node of the range on which the process may use no CPU has no worker and
// gets no task: the units go to the other nodes, split as the weight
// partition deals its blocks (task id == block index on every node).
TEST(JobRunner, NodesWithoutUsableCpusGetNoTask) {
  const RunnerCase cases[] = {
      {{0, 2}, {0, 2}, 1, 7, 0, {0}},          // a container on the CPUs of socket 1
      {{0, 2}, {0, 2}, 3, 1, 0, {0}},          // one unit
      {{2, 0, 1}, {0, 3}, 2, 5, 0, {1}},       // a middle node
      {{1, 3, 0}, {0, 3}, 4, 9, 1, {2}},       // the last node, and a spare worker
      {{0, 2, 0, 1}, {0, 4}, 1, 2, 0, {0, 2}}, // two of four, as many units as work nodes
      {{0, 1, 0, 2, 3}, {1, 5}, 5, 11, 0, {2}},// a range not starting at node 0
  };
  for (const RunnerCase& c : cases) {
    FakeNumaMachine m;
    m.range = c.range;
    m.workers_per_node = c.workers_per_node;
    m.unplaced_workers = c.unplaced;
    m.nodes_without_cpus = c.nodes_without_cpus;
    auto backend = Backend_NUMA::create_with_fake_nodes(m);
    EXPECT_EQ(backend->work_nodes(), work_nodes(c)) << describe(c);
    check_job(*backend, c);

    // The weight partition of n blocks gives each node exactly the units its
    // tasks decode, and the nodes without CPUs none.
    SCOPED_TRACE(describe(c));
    const size_t configured = c.workers_per_node.size();
    std::vector<xq::NumaBlock> blocks(configured, xq::NumaBlock{-1, -1, -1});
    std::vector<size_t> bytes(configured, 99);
    xq::partition_blocks(c.n, c.range.start_node, c.range.end_node, backend->work_nodes(), 10, blocks, bytes);
    const std::vector<int> nodes = work_nodes(c);
    const auto ranges = node_id_ranges(1, c.n, static_cast<int>(nodes.size()));
    int first = 0;
    for (int d = c.range.start_node; d < c.range.end_node; ++d) {
      const auto it = std::find(nodes.begin(), nodes.end(), d);
      const int count = it == nodes.end() ? 0 : ranges[it - nodes.begin()].second - ranges[it - nodes.begin()].first;
      EXPECT_EQ(blocks[d].node, d);
      EXPECT_EQ(blocks[d].first_block, first) << "node " << d;
      EXPECT_EQ(blocks[d].block_count, count) << "node " << d;
      EXPECT_EQ(bytes[d], static_cast<size_t>(10 * count)) << "node " << d;
      first += count;
    }
  }
}

TEST(JobRunner, SingleWorkerRunsItsIdsInOrder) {
  FakeNumaMachine m;
  m.range = {0, 2};
  m.workers_per_node = {1, 1};
  auto backend = Backend_NUMA::create_with_fake_nodes(m);
  std::vector<int> order0, order1;  // each touched by one worker only
  backend->do_k_work_stealing_job(2, 5, nullptr,
                                  [&](int id) { (Backend_NUMA::numa_node_ == 0 ? order0 : order1).push_back(id); },
                                  nullptr);
  // The worked split: node 0 owns units 0-2 (ids 0-5), node 1 units 3-4 (ids 6-9).
  EXPECT_EQ(order0, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(order1, (std::vector<int>{6, 7, 8, 9}));
}

TEST(JobRunner, BlockedTaskIsFreedOnlyByStealing) {
  // One node, two workers: worker 0 owns ids 0 and 1, worker 1 owns 2 and 3.
  // Task 0 waits for task 1, which sits behind it in the same share, so the
  // job ends only if the other worker steals it.
  FakeNumaMachine m;
  m.range = {0, 1};
  m.workers_per_node = {2};
  auto backend = Backend_NUMA::create_with_fake_nodes(m);
  std::atomic<bool> task1_done{false}, timed_out{false};
  backend->do_k_work_stealing_job(1, 4, nullptr,
                                  [&](int id) {
                                    if (id == 0 && !wait_for([&] { return task1_done.load(); })) timed_out = true;
                                    if (id == 1) task1_done = true;
                                  },
                                  nullptr);
  EXPECT_FALSE(timed_out.load());
}

TEST(JobRunner, NoStealingAcrossNodes) {
  // Node 0 has one worker and ids 0-3; node 1 has three idle-prone workers.
  // Task 0 holds node 0's worker until every node-1 worker has passed its
  // stealing phase (its epilogue ran): ids 1-3 must still be left for node 0.
  FakeNumaMachine m;
  m.range = {0, 2};
  m.workers_per_node = {1, 3};
  auto backend = Backend_NUMA::create_with_fake_nodes(m);
  std::atomic<int> node1_epilogues{0};
  std::atomic<bool> timed_out{false};
  std::vector<int> node_of(8, -1);
  backend->do_k_work_stealing_job(
      1, 8, nullptr,
      [&](int id) {
        node_of[id] = Backend_NUMA::numa_node_;
        if (id == 0 && !wait_for([&] { return node1_epilogues.load() == 3; })) timed_out = true;
      },
      [&](int) {
        if (Backend_NUMA::numa_node_ == 1) ++node1_epilogues;
      });
  EXPECT_FALSE(timed_out.load());
  EXPECT_EQ(node_of, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST(JobRunner, EmptyJobRunsNothing) {
  FakeNumaMachine m;
  m.range = {0, 2};
  m.workers_per_node = {2, 2};
  auto backend = Backend_NUMA::create_with_fake_nodes(m);
  std::atomic<int> calls{0};
  const JobFunction count = [&](int) { ++calls; };
  backend->do_k_work_stealing_job(0, 5, count, count, count);
  backend->do_k_work_stealing_job(3, 0, count, count, count);
  backend->do_k_work_stealing_job(0, 0, count, JobFunction(), count);
  EXPECT_EQ(calls.load(), 0);
}

TEST(JobRunner, NodeWithoutWorkersRaisesBeforeAnythingRuns) {
  FakeNumaMachine m;
  m.range = {0, 3};
  m.workers_per_node = {2, 2, 0};  // the last node of the range has no worker
  auto backend = Backend_NUMA::create_with_fake_nodes(m);
  std::atomic<int> calls{0};
  const JobFunction count = [&](int) { ++calls; };
  for (int n : {30, 0}) {
    try {
      backend->do_k_work_stealing_job(1, n, count, count, count);
      ADD_FAILURE() << "no exception for n " << n;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Backend_NUMA::do_k_work_stealing_job: n_threads == 0");
    }
  }
  EXPECT_EQ(calls.load(), 0);

  // A node without workers outside the range does not matter.
  FakeNumaMachine ok;
  ok.range = {0, 2};
  ok.workers_per_node = {2, 2, 0};
  auto fine = Backend_NUMA::create_with_fake_nodes(ok);
  fine->do_k_work_stealing_job(1, 30, nullptr, count, nullptr);
  EXPECT_EQ(calls.load(), 30);
}

TEST(JobRunner, BackToBackJobsSeeEachOthersWrites) {
  for (bool power_saving : {true, false}) {
    SCOPED_TRACE(power_saving ? "power saving" : "spinning");
    FakeNumaMachine m;
    m.range = {0, 2};
    // Spinning workers and a spinning caller outnumbering the CPUs of a small
    // CI machine make every job wait for a time slice: keep that variant small.
    m.workers_per_node = power_saving ? std::vector<int>{2, 2} : std::vector<int>{1, 1};
    m.power_saving = power_saving;
    auto backend = Backend_NUMA::create_with_fake_nodes(m);
    // Plain ints: the runner's return must publish every task's writes, and
    // the next job's tasks must see what the caller wrote in between.
    std::vector<int> data(8, 0);
    int bad = 0;
    const int jobs = power_saving ? 10000 : 300;
    for (int j = 1; j <= jobs; ++j) {
      const int expect_before = j - 1;
      std::atomic<int> stale{0};
      backend->do_k_work_stealing_job(1, 8, nullptr,
                                      [&, j, expect_before](int id) {
                                        if (data[id] != expect_before) ++stale;
                                        data[id] = j;
                                      },
                                      nullptr);
      bad += stale.load();
      for (int v : data) bad += v != j;
    }
    EXPECT_EQ(bad, 0);
  }
}

TEST(JobRunner, CallersOnTwoThreadsAreSerialised) {
  // The interpreter thread and a CUDA callback thread may post at once.
  FakeNumaMachine m;
  m.range = {0, 2};
  m.workers_per_node = {2, 2};
  m.power_saving = true;
  auto backend = Backend_NUMA::create_with_fake_nodes(m);
  auto poster = [&](int* failures) {
    std::vector<int> data(16, 0);
    for (int j = 1; j <= 500; ++j) {
      backend->do_k_work_stealing_job(2, 8, nullptr, [&, j](int id) { data[id] += j; }, nullptr);
      for (int v : data) *failures += v != j * (j + 1) / 2;
    }
  };
  int f1 = 0, f2 = 0;
  std::thread a(poster, &f1), b(poster, &f2);
  a.join();
  b.join();
  EXPECT_EQ(f1, 0);
  EXPECT_EQ(f2, 0);
}

// Workers that never get their CPU (other processes hold it) must not hold up
// a job: a share nobody has taken up is claimed whole by the caller or by a
// running worker of its node, which runs it as its worker would (its node in
// numa_node_, the prologue and epilogue with its worker index).
TEST(JobRunner, SharesOfWorkersOffTheirCpusAreRunByOthers) {
  struct OffCase {
    RunnerCase c;
    std::vector<int> off;
  };
  const OffCase cases[] = {
      {{{2, 2}, {0, 2}, 2, 5}, {1}},           // one of node 0's two workers
      {{{2, 2}, {0, 2}, 3, 40}, {2, 3}},       // both of node 1's: only the caller can run them
      {{{1, 1}, {0, 2}, 3, 7}, {0}},           // the only worker of node 0
      {{{3, 1}, {0, 2}, 1, 1}, {0, 1, 2}},     // every worker of the one node with work
      {{{3}, {0, 1}, 4, 30}, {0, 1, 2}},       // no worker runs at all
      {{{2, 2}, {0, 2}, 7, 13, 2}, {0, 3}},    // with spare workers that belong to no node
  };
  for (bool power_saving : {false, true}) {
    for (const OffCase& oc : cases) {
      FakeNumaMachine m;
      m.range = oc.c.range;
      m.workers_per_node = oc.c.workers_per_node;
      m.unplaced_workers = oc.c.unplaced;
      m.power_saving = power_saving;
      m.workers_off_cpu = oc.off;
      auto backend = Backend_NUMA::create_with_fake_nodes(m);
      check_job(*backend, oc.c);
      check_job(*backend, oc.c);
      EXPECT_EQ(Backend_NUMA::numa_node_, -1);
    }
  }
}

TEST(JobRunner, CallerHasNoNodeOutsideTheSharesItRuns) {
  EXPECT_EQ(Backend_NUMA::numa_node_, -1);
  FakeNumaMachine m;
  m.range = {0, 2};
  m.workers_per_node = {1, 1};
  m.workers_off_cpu = {1};  // node 1's share (ids 50-99) can only run on the caller
  auto backend = Backend_NUMA::create_with_fake_nodes(m);
  const auto caller = std::this_thread::get_id();
  std::vector<int> node_on_caller(100, -2);  // ids run on the caller: the node they saw
  backend->do_k_work_stealing_job(1, 100, nullptr,
                                  [&](int id) {
                                    if (std::this_thread::get_id() == caller) node_on_caller[id] = Backend_NUMA::numa_node_;
                                  },
                                  nullptr);
  for (int id = 0; id < 100; ++id) {
    if (id >= 50) {
      EXPECT_EQ(node_on_caller[id], 1) << "id " << id;
    } else if (node_on_caller[id] != -2) {
      EXPECT_EQ(node_on_caller[id], 0) << "id " << id;
    }
  }
  EXPECT_EQ(Backend_NUMA::numa_node_, -1);
}

// CPU time of a thread, in nanoseconds.
int64_t cpu_ns(pthread_t thread) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Waiting costs no CPU: idle workers sleep within a few milliseconds of their
// last job, and a caller whose job outlasts its short spin sleeps (or runs a
// share) until the job is done, whether it is the thread that made the
// backend or another one (the CUDA runtime's callback thread posts decode
// jobs). A spinning wait would show as CPU time close to the wall time.
TEST(JobRunner, IdleWorkersAndAWaitingCallerUseNoCpu) {
  std::mutex mutex;
  std::vector<pthread_t> workers;
  Backend_NUMA::set_worker_started_hook_for_testing([&](const Backend_NUMA&, int) {
    std::lock_guard<std::mutex> lock(mutex);
    workers.push_back(pthread_self());
  });
  auto workers_cpu_ns = [&] {
    int64_t sum = 0;
    for (pthread_t t : workers) sum += cpu_ns(t);
    return sum;
  };
  for (bool power_saving : {false, true}) {
    for (bool other_thread : {false, true}) {
      SCOPED_TRACE(std::string(power_saving ? "power saving" : "spinning") +
                   (other_thread ? ", caller on another thread" : ", caller on the creating thread"));
      workers.clear();
      FakeNumaMachine m;
      m.range = {0, 2};
      m.workers_per_node = {2, 2};
      m.power_saving = power_saving;
      auto backend = Backend_NUMA::create_with_fake_nodes(m);
      ASSERT_EQ(workers.size(), 4u);
      auto run = [&] {
        // One 100 ms task per worker: the job takes at least as long, during
        // which every thread either sleeps in a task or waits.
        const auto t0 = std::chrono::steady_clock::now();
        const int64_t caller0 = cpu_ns(pthread_self());
        backend->do_k_work_stealing_job(1, 4, nullptr,
                                        [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); },
                                        nullptr);
        const int64_t caller_cpu = cpu_ns(pthread_self()) - caller0;
        const auto wall = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(wall, std::chrono::milliseconds(100));
        EXPECT_LT(caller_cpu, 20000000) << "the caller spun through the job";
      };
      if (other_thread) {
        std::thread caller(run);
        caller.join();
      } else {
        run();
      }
      // Past the idle spin (2 ms at most), every worker sleeps.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int64_t before = workers_cpu_ns();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const int64_t idle_cpu = workers_cpu_ns() - before;
      EXPECT_LT(idle_cpu, 20000000) << "idle workers used " << idle_cpu / 1000 << " us of CPU in 300 ms";
    }
  }
  Backend_NUMA::set_worker_started_hook_for_testing(nullptr);
}

TEST(JobRunner, ChildOfForkRunsJobsOnFreshWorkers) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support starting threads after a multi-threaded fork";
#endif
#if defined(__SANITIZE_ADDRESS__)
  // glibc's malloc takes its locks around fork(); this GCC's AddressSanitizer
  // allocator does not, so a child forked while the poster thread allocates
  // inherits the allocator's lock held and its first allocation never returns.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while another thread allocates";
#endif
  // The child inherits the backend but not its workers. Another thread keeps
  // posting jobs while this one forks, so a fork can fall while a job runs.
  FakeNumaMachine m;
  m.range = {0, 2};
  m.workers_per_node = {2, 1};
  m.power_saving = true;
  auto backend = Backend_NUMA::create_with_fake_nodes(m);
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    std::atomic<int> sink{0};
    while (!stop.load()) backend->do_k_work_stealing_job(2, 6, nullptr, [&](int) { ++sink; }, nullptr);
  });
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("fork " + std::to_string(round));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(30);  // a hang ends the child with SIGALRM
      // Twice: the first job starts the workers, the second must reuse them.
      int ok = 0;
      for (int j = 0; j < 2; ++j) {
        std::vector<std::atomic<int>> ran(60);
        backend->do_k_work_stealing_job(3, 20, nullptr, [&](int id) { ++ran[id]; }, nullptr);
        int once = 0;
        for (auto& r : ran) once += r.load() == 1;
        ok += once == 60;
      }
      _exit(ok == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
  stop.store(true);
  poster.join();
  // The parent's workers are untouched.
  std::atomic<int> calls{0};
  backend->do_k_work_stealing_job(1, 30, nullptr, [&](int) { ++calls; }, nullptr);
  EXPECT_EQ(calls.load(), 30);
}

TEST(JobRunner, AfterEachJobRunsOnTheCallerOnceAllTasksRan) {
  std::atomic<int> tasks{0};
  std::vector<int> seen;
  FakeNumaMachine m;
  m.range = {0, 1};
  m.workers_per_node = {2};
  m.after_each_job = [&] { seen.push_back(tasks.load()); };
  auto backend = Backend_NUMA::create_with_fake_nodes(m);
  for (int n : {5, 0, 7}) backend->do_k_work_stealing_job(1, n, nullptr, [&](int) { ++tasks; }, nullptr);
  EXPECT_EQ(seen, (std::vector<int>{5, 5, 12}));
}

}  // namespace
