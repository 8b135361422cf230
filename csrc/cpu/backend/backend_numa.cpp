#include "cpu/backend/backend_numa.h"

#include <linux/futex.h>
#include <numa.h>
#include <numaif.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "cpu/backend/backend_env.h"
#include "cpu/backend/cpu_topology.h"
#include "cpu/backend/numa_placement.h"
#include "cpu/backend/numa_support.h"

NumaInterval Backend_NUMA::curr_process_numa_{0, 0};
int Backend_NUMA::num_numa_nodes_ = 0;
std::vector<int> Backend_NUMA::curr_process_nodes_without_cpus_;
std::atomic<Backend_NUMA*> Backend_NUMA::instance_{nullptr};
std::mutex Backend_NUMA::creation_mutex_;
std::mutex Backend_NUMA::job_mutex_;
std::atomic<unsigned> Backend_NUMA::fork_generation_{0};

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long a waiting thread spins before it sleeps in the kernel. A spinning
// thread answers in well under a microsecond; a sleeping one costs a wake-up
// (tens of microseconds to get back on a CPU), but a spinning one takes a CPU
// that other work on the machine, or the caller, may need. Chosen on the
// 8-CPU AVX-512 Xeon VM with a 64-expert layer (2048/768, top 8, BF16 and
// WNA16), one-token calls and 512-token prefills, quiet and beside 1 to 4
// busy processes (bench/shared_machine.py):
//
// | wait | spinning | power saving | why this long |
// | --- | --- | --- | --- |
// | idle worker after its last share | 2 ms | 0.1 ms | the jobs of one call follow each other within microseconds and the calls of a decode loop within a few hundred; 2 ms keeps the workers awake across both, and asleep within 2 ms of the last job |
// | caller, once no share is left to claim | 0.1 ms | 0.02 ms | covers the last tasks still running (a decode task streams about 0.5 MB of weights, 40-60 us); a longer job puts the caller to sleep until its last share is done. Sleeping sooner cost one-token calls 10-20% (the wake-up, twice a call); 1 ms gained nothing |
//
// The idle spin yields the CPU at every poll (a yield returns at once when no
// other thread wants the CPU): a worker that keeps its CPU from other work is
// preempted by it at the end of a time slice, possibly inside a task, which
// then holds up a job for the whole slice (with one CPU left free, 7 workers
// spinning without yielding gave one-token calls beside 2 busy processes a
// mean of about 2x their quiet median; yielding, 1.1x). The caller's spin
// yields only under power saving: a caller that yields to another process
// loses its CPU for a whole time slice, and the call with it.
struct WaitPolicy {
  int64_t idle_spin_ns;
  int64_t caller_spin_ns;
};
constexpr WaitPolicy kSpinningWaits{2000000, 100000};
constexpr WaitPolicy kPowerSavingWaits{100000, 20000};

// A spinning worker claims its share within about a microsecond of the
// posting; one that has not after this long is asleep or off its CPU.
constexpr int64_t kRemoteClaimDelayNs = 20000;

const WaitPolicy& wait_policy(bool power_saving) { return power_saving ? kPowerSavingWaits : kSpinningWaits; }

inline void cpu_relax() { __builtin_ia32_pause(); }

// Sleeps while *word == expected (or until a wake or a signal: callers
// re-check their condition).
void futex_wait(std::atomic<int>* word, int expected) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word is one int");
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<int>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

int set_thread_cpus(const std::vector<int>& cpus) {
  // A set just large enough for the highest CPU: the kernel reads the bits
  // given and takes the rest as clear.
  int bits = 1;
  for (int c : cpus) bits = std::max(bits, c + 1);
  cpu_set_t* set = CPU_ALLOC(bits);
  const size_t bytes = CPU_ALLOC_SIZE(bits);
  CPU_ZERO_S(bytes, set);
  for (int c : cpus)
    if (c >= 0) CPU_SET_S(static_cast<size_t>(c), bytes, set);
  const int rc = sched_setaffinity(0, bytes, set);
  const int e = errno;
  CPU_FREE(set);
  return rc < 0 ? e : 0;
}

int set_thread_memory_node(int node) {
  bitmask* mask = numa_allocate_nodemask();
  if (node >= 0 && static_cast<unsigned>(node) < mask->size) numa_bitmask_setbit(mask, static_cast<unsigned>(node));
  const int rc = set_mempolicy(MPOL_BIND, mask->maskp, mask->size);
  const int e = errno;
  numa_bitmask_free(mask);
  return rc != 0 ? e : 0;
}

struct ThreadStartFailure {
  int worker = -1;
  int error = 0;
};

ThreadStartFailure& thread_start_failure() {
  static ThreadStartFailure failure;
  return failure;
}

std::function<void(const Backend_NUMA&, int)>& worker_started_hook() {
  static std::function<void(const Backend_NUMA&, int)> hook;
  return hook;
}

ThreadBindCalls& bind_calls() {
  static ThreadBindCalls calls{&set_thread_cpus, &set_thread_memory_node};
  return calls;
}

// "2-5,7" for an ascending list.
std::string cpu_list_text(const std::vector<int>& cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    text += (text.empty() ? "" : ",") + std::to_string(cpus[i]);
    if (j > i) text += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace

void Backend_NUMA::register_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No job may be in flight across fork(): the child would inherit posted
    // slots and no worker to finish them. Holding the job mutex over the fork
    // also hands the child an unlocked mutex.
    pthread_atfork([] { job_mutex_.lock(); }, [] { job_mutex_.unlock(); },
                   [] {
                     fork_generation_.fetch_add(1, std::memory_order_relaxed);
                     job_mutex_.unlock();
                   });
  });
}

void Backend_NUMA::init(int num_processes, int process_id, int gpu_id) {
  std::lock_guard<std::mutex> lock(creation_mutex_);
  if (instance_.load(std::memory_order_acquire) != nullptr) return;
  // The placement divides by the process count and looks processes up by index.
  if (num_processes < 1 || process_id < 0 || process_id >= num_processes) {
    throw std::invalid_argument("Backend_NUMA::init: need num_processes >= 1 and 0 <= process_id < "
                                "num_processes, got num_processes " +
                                std::to_string(num_processes) + ", process_id " +
                                std::to_string(process_id));
  }
  register_fork_handlers();
  Backend_NUMA* backend = new Backend_NUMA(num_processes, process_id, gpu_id);
  instance_.store(backend, std::memory_order_release);
}

Backend_NUMA* Backend_NUMA::instance() { return instance_.load(std::memory_order_acquire); }

std::vector<int> Backend_NUMA::curr_process_work_nodes() {
  const std::vector<int>& idle = curr_process_nodes_without_cpus_;
  std::vector<int> nodes;
  for (int d = curr_process_numa_.start_node; d < curr_process_numa_.end_node; ++d)
    if (std::find(idle.begin(), idle.end(), d) == idle.end()) nodes.push_back(d);
  return nodes;
}

int Backend_NUMA::curr_process_work_node_or_first(int node) {
  const std::vector<int> nodes = curr_process_work_nodes();
  if (std::find(nodes.begin(), nodes.end(), node) != nodes.end()) return node;
  return nodes.empty() ? curr_process_numa_.start_node : nodes.front();
}

void Backend_NUMA::set_bind_calls_for_testing(const ThreadBindCalls& calls) {
  bind_calls() = ThreadBindCalls{calls.set_cpus ? calls.set_cpus : &set_thread_cpus,
                                 calls.set_memory_node ? calls.set_memory_node : &set_thread_memory_node};
}

void Backend_NUMA::set_thread_start_failure_for_testing(int worker, int error) {
  thread_start_failure() = ThreadStartFailure{worker, error};
}

void Backend_NUMA::set_worker_started_hook_for_testing(std::function<void(const Backend_NUMA&, int)> hook) {
  worker_started_hook() = std::move(hook);
}

void Backend_NUMA::init_cpu_topology(const xq::SysfsNodes* sysfs_nodes, xq::Console& console) {
  // Without libnuma (sysfs_nodes set) sysfs gives the nodes and the C library
  // the configured CPU count.
  xq::NodeOfCpu node_of_cpu = [](int cpu) { return numa_node_of_cpu(cpu); };
  if (sysfs_nodes) node_of_cpu = [sysfs_nodes](int cpu) { return sysfs_nodes->node_of(cpu); };
  const int configured_cpus =
      sysfs_nodes ? static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)) : numa_num_configured_cpus();
  const xq::CpuTopology online = xq::read_cpu_topology(xq::sysfs_root(), node_of_cpu, configured_cpus, console);
  const xq::CpuTopology topo = xq::usable_topology(online, xq::read_allowed_resources(), console);
  num_cpus_ = topo.num_cpus;
  num_cores_ = topo.num_cores;
  num_packages_ = topo.num_packages;
  cpu_infos_ = topo.cpu_infos;
}

Backend_NUMA::Backend_NUMA(int num_processes, int process_id, int gpu_id)
    : process_id_(process_id), num_processes_(num_processes) {
  xq::Console console(true);
  gpu_id_ = xq::map_visible_device_to_physical(gpu_id, console);
  // Without libnuma (numa_available() < 0, said once on standard error) none
  // of its calls may be made: the nodes come from sysfs.
  std::optional<xq::SysfsNodes> sysfs_nodes;
  if (!xq::numa_support().library) sysfs_nodes = xq::read_sysfs_nodes(xq::sysfs_root());
  const int num_nodes = sysfs_nodes ? sysfs_nodes->num_nodes : numa_num_configured_nodes();
  init_cpu_topology(sysfs_nodes ? &*sysfs_nodes : nullptr, console);
  power_saving_ = xq::parse_xq_power_saving(std::getenv("XQ_POWER_SAVING"), console);
  // Every node with CPUs the process may use needs at least one worker of its
  // own; a node without them gets none.
  std::vector<int> cpu_nodes;
  for (const CpuInfo& c : cpu_infos_)
    if (std::find(cpu_nodes.begin(), cpu_nodes.end(), c.node_id) == cpu_nodes.end()) cpu_nodes.push_back(c.node_id);
  const int nodes_needing_workers = std::max(1, static_cast<int>(cpu_nodes.size()));
  if (num_cores_ < nodes_needing_workers) {
    throw std::runtime_error("Total available physical cores: " + std::to_string(num_cores_) +
                             " less than NUMA nodes: " + std::to_string(nodes_needing_workers));
  }
  const int cores_per_process = num_cores_ / num_processes_;
  max_threads_ = xq::parse_xq_threads(std::getenv("XQ_THREADS"), cores_per_process, num_cores_,
                                      num_processes_, console);
  thread_binding_ = xq::parse_xq_thread_binding(std::getenv("XQ_THREAD_BINDING"), console);
  console.out("Process ", process_id_, "/", num_processes_, " using ", max_threads_, " threads",
              " (total across all processes: ", static_cast<long long>(max_threads_) * num_processes_,
              "/", num_cpus_, " CPUs)");

  xq::PlacementInput in;
  in.cpus = cpu_infos_;
  in.num_nodes = num_nodes;
  in.num_packages = num_packages_;
  in.num_processes = num_processes_;
  in.process_id = process_id_;
  in.gpu_id = gpu_id_;
  in.max_threads = max_threads_;
  in.gpu_node = xq::get_gpu_numa_node(gpu_id_, false, console);
  // The GPU list is looked up exactly when placement will consult it; its
  // lines are replayed at the point where placement does so.
  const bool node_modes = num_nodes % num_processes_ == 0 || num_processes_ % num_nodes == 0;
  if (node_modes && in.gpu_node >= 0 && in.gpu_node < num_nodes) {
    xq::Console list_console(false);
    in.gpu_nodes.nodes = xq::get_process_gpu_nodes(num_processes_, list_console);
    in.gpu_nodes.lines = list_console.lines();
  }
  xq::Placement placement = xq::place_process(in);
  console.append(placement.lines);
  thread_infos_ = std::move(placement.thread_infos);
  node_threads_ = std::move(placement.node_threads);
  process_numa_ = placement.range;
  // A node whose CPUs the process may not use is left without workers by
  // placement and gets no work; every other node of the range must have one.
  work_nodes_ = xq::nodes_with_cpus(cpu_infos_, process_numa_.start_node, process_numa_.end_node);
  std::vector<int> nodes_without_cpus;
  for (int d = process_numa_.start_node; d < process_numa_.end_node; ++d)
    if (std::find(work_nodes_.begin(), work_nodes_.end(), d) == work_nodes_.end()) nodes_without_cpus.push_back(d);
  check_placement_has_workers();
  for (const CpuInfo& c : cpu_infos_) {
    if (c.cpu_id < 0) continue;
    if (static_cast<size_t>(c.cpu_id) >= node_of_cpu_.size()) node_of_cpu_.resize(static_cast<size_t>(c.cpu_id) + 1, -1);
    node_of_cpu_[static_cast<size_t>(c.cpu_id)] = c.node_id;
  }
  workers_generation_ = fork_generation_.load(std::memory_order_relaxed);

  create_thread_states();
  try {
    start_workers();
  } catch (...) {
    // No destructor runs for a constructor that raises.
    for (ThreadState* s : thread_states_) delete s;
    thread_states_.clear();
    throw;
  }
  // Published only for a backend that started: a refused start leaves them
  // as they were.
  num_numa_nodes_ = num_nodes;
  curr_process_numa_ = process_numa_;
  curr_process_nodes_without_cpus_ = nodes_without_cpus;
  console.out("Backend_NUMA init suscess, numa nodes: ",
              process_numa_.end_node - process_numa_.start_node, " cors:", num_cores_,
              " cpus:", num_cpus_, " max_threads: ", max_threads_);
}

Backend_NUMA::Backend_NUMA(const FakeNumaMachine& machine) : bind_threads_(false) {
  register_fork_handlers();
  workers_generation_ = fork_generation_.load(std::memory_order_relaxed);
  power_saving_ = machine.power_saving;
  after_each_job_ = machine.after_each_job;
  workers_off_cpu_ = machine.workers_off_cpu;
  process_numa_ = machine.range;
  for (int d = process_numa_.start_node; d < process_numa_.end_node; ++d)
    if (std::find(machine.nodes_without_cpus.begin(), machine.nodes_without_cpus.end(), d) ==
        machine.nodes_without_cpus.end())
      work_nodes_.push_back(d);
  num_processes_ = 1;
  node_threads_.assign(machine.workers_per_node.size(), {});
  // Placed workers get distinct made-up CPU numbers from 1 up, so that none
  // looks like an unplaced slot (CPU 0, node 0) to the stealing test.
  int cpu = 1;
  for (size_t d = 0; d < machine.workers_per_node.size(); ++d) {
    for (int i = 0; i < machine.workers_per_node[d]; ++i) {
      const int t = static_cast<int>(thread_infos_.size());
      thread_infos_.push_back(ThreadInfo{t, cpu++, t, static_cast<int>(d), 0, 0});
      node_threads_[d].push_back(t);
    }
  }
  for (int i = 0; i < machine.unplaced_workers; ++i) thread_infos_.push_back(ThreadInfo{});
  max_threads_ = static_cast<int>(thread_infos_.size());
  create_thread_states();
  try {
    start_workers();
  } catch (...) {
    for (ThreadState* s : thread_states_) delete s;
    throw;
  }
}

std::unique_ptr<Backend_NUMA> Backend_NUMA::create_with_fake_nodes(const FakeNumaMachine& machine) {
  return std::unique_ptr<Backend_NUMA>(new Backend_NUMA(machine));
}

Backend_NUMA::~Backend_NUMA() {
  stop_workers();
  for (ThreadState* s : thread_states_) delete s;
}

void Backend_NUMA::create_thread_states() {
  thread_states_.reserve(static_cast<size_t>(max_threads_));
  for (int i = 0; i < max_threads_; ++i) thread_states_.push_back(new ThreadState());
}

void Backend_NUMA::start_workers() {
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    workers_started_ = 0;
    bind_error_.clear();
  }
  threads_.reserve(static_cast<size_t>(max_threads_));
  int started = 0;
  std::string start_error;
  for (int i = 0; i < max_threads_; ++i) {
    try {
      if (thread_start_failure().worker == i)
        throw std::system_error(thread_start_failure().error, std::generic_category());
      threads_.emplace_back(&Backend_NUMA::worker_loop, this, i);
      ++started;
    } catch (const std::system_error& e) {
      // Most often a limit on the process's threads (a container's or pod's
      // pids limit, systemd's TasksMax): fewer workers is what fits under it.
      start_error = "Backend_NUMA: started " + std::to_string(started) + " of the " +
                    std::to_string(max_threads_) + " worker threads needed: cannot start worker thread " +
                    std::to_string(i) + ": " + e.code().message() +
                    ". Where the process's threads are limited (a container's pids limit, systemd's "
                    "TasksMax), set XQ_THREADS to fewer threads.";
      break;
    }
  }
  std::string error;
  {
    std::unique_lock<std::mutex> lock(start_mutex_);
    start_cv_.wait(lock, [&] { return workers_started_ == started; });
    error = start_error.empty() ? bind_error_ : start_error;
  }
  if (error.empty()) return;
  // A worker that did not start, or that the kernel would not bind, cannot
  // serve its node; the others are stopped so that the refused start leaves
  // no thread behind.
  stop_workers();
  throw std::runtime_error(error);
}

void Backend_NUMA::stop_workers() {
  stop_.store(true);
  job_seq_.fetch_add(1);
  futex_wake(&job_seq_, INT_MAX);
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  stop_.store(false, std::memory_order_relaxed);
}

void Backend_NUMA::restart_workers_after_fork() {
  // The handles name threads of the parent process: joining one would wait
  // for ever and destroying a joinable one terminates. They stay reachable
  // here, unused, for the life of the process.
  static std::vector<std::thread>* const parent_threads = new std::vector<std::thread>();
  for (std::thread& t : threads_) parent_threads->push_back(std::move(t));
  threads_.clear();
  // The fork handlers keep jobs out of the fork, so every slot is idle; reset
  // them anyway so that no share of the parent can reach a new worker.
  for (ThreadState* s : thread_states_) {
    s->next_task.store(0, std::memory_order_relaxed);
    s->end_task.store(0, std::memory_order_relaxed);
    s->status.store(1, std::memory_order_relaxed);
  }
  // The parent's sleeping workers are not this process's.
  sleepers_.store(0, std::memory_order_relaxed);
  pending_.store(0, std::memory_order_relaxed);
  caller_sleeping_.store(0, std::memory_order_relaxed);
  start_workers();
  workers_generation_ = fork_generation_.load(std::memory_order_relaxed);
}

bool Backend_NUMA::is_placed(int w) const {
  for (const std::vector<int>& workers : node_threads_)
    if (std::find(workers.begin(), workers.end(), w) != workers.end()) return true;
  return false;
}

std::string Backend_NUMA::bind_worker(int w) {
  const ThreadInfo& info = thread_infos_[w];
  // A slot placement found no CPU for belongs to no node and never gets a
  // task: it keeps the starting thread's CPUs, which the process may use.
  if (!is_placed(w)) return "";
  std::vector<int> cpus;
  if (thread_binding_ == CPU_CORE) {
    cpus.push_back(info.cpu_id);
  } else {
    // The node's CPUs this process may use, not all of the node's.
    for (const CpuInfo& c : cpu_infos_)
      if (c.node_id == info.node_id) cpus.push_back(c.cpu_id);
  }
  const std::string who = "Backend_NUMA: cannot bind worker thread " + std::to_string(w);
  if (const int e = bind_calls().set_cpus(cpus); e != 0)
    return who + " to CPU" + (cpus.size() == 1 ? " " : "s ") + cpu_list_text(cpus) + " (NUMA node " +
           std::to_string(info.node_id) + "): sched_setaffinity: " + std::strerror(e);
  // Where the system refuses memory binding the worker keeps its CPUs and its
  // memory comes by first touch; only the kernel rejecting the node is an error.
  if (!xq::numa_support().memory_binding) return "";
  if (const int e = bind_calls().set_memory_node(numa_node_); e != 0) {
    if (xq::refuses_memory_binding(e)) {
      xq::note_memory_binding_refused("set_mempolicy", e);
      return "";
    }
    return who + " to the memory of NUMA node " + std::to_string(numa_node_) + ": set_mempolicy: " +
           std::strerror(e);
  }
  return "";
}

void Backend_NUMA::worker_loop(int w) {
  const ThreadInfo info = thread_infos_[w];
  numa_node_ = info.node_id;
  const std::string error = bind_threads_ ? bind_worker(w) : std::string();
  if (error.empty() && worker_started_hook()) worker_started_hook()(*this, w);
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    if (!error.empty() && bind_error_.empty()) bind_error_ = error;
    ++workers_started_;
  }
  start_cv_.notify_all();
  // The starting thread stops every worker once it sees the refusal.
  if (!error.empty()) return;
  if (std::find(workers_off_cpu_.begin(), workers_off_cpu_.end(), w) != workers_off_cpu_.end()) {
    while (!stop_.load()) sleep_until_posted(job_seq_.load());
    return;
  }
  const int node = info.node_id;
  // An unplaced slot never gets a share and takes up none of another worker's.
  const bool placed = is_placed(w);
  const int64_t spin_ns = wait_policy(power_saving_).idle_spin_ns;
  int64_t last_active = now_ns();
  int seen_seq = job_seq_.load(std::memory_order_acquire);

  while (true) {
    if (claim(w)) {
      run_claimed(w, node);
      last_active = now_ns();
      continue;
    }
    // A posting whose share for this worker another thread took (while this
    // one was asleep or off its CPU) may have left a share of the node that
    // nobody runs yet: take that one up instead.
    const int seq = job_seq_.load(std::memory_order_acquire);
    if (seq != seen_seq) {
      seen_seq = seq;
      const int other = placed ? claim_in_node(node) : -1;
      if (other >= 0) {
        run_claimed(other, node);
        last_active = now_ns();
      }
      continue;
    }
    if (stop_.load(std::memory_order_relaxed)) return;
    // Spin for a while after a job so that the next job of the call, or of
    // the next call, starts at once; then sleep until a job is posted.
    if (now_ns() - last_active < spin_ns) {
      sched_yield();
      continue;
    }
    sleep_until_posted(seen_seq);
  }
}

void Backend_NUMA::sleep_until_posted(int seen_seq) {
  // Counting itself before the last look at job_seq_, against the poster's
  // bump before its look at sleepers_ (all sequentially consistent): either
  // this thread sees the posting or the poster sees a sleeper and wakes it.
  sleepers_.fetch_add(1);
  if (job_seq_.load() == seen_seq && !stop_.load()) futex_wait(&job_seq_, seen_seq);
  sleepers_.fetch_sub(1);
}

bool Backend_NUMA::claim(int w) {
  std::atomic<int>& status = thread_states_[w]->status;
  int posted = 0;
  return status.load(std::memory_order_acquire) == 0 &&
         status.compare_exchange_strong(posted, 2, std::memory_order_acq_rel, std::memory_order_relaxed);
}

int Backend_NUMA::claim_in_node(int node) {
  if (node < 0 || node >= static_cast<int>(node_threads_.size())) return -1;
  for (int v : node_threads_[node])
    if (claim(v)) return v;
  return -1;
}

void Backend_NUMA::run_claimed(int w, int node) noexcept {
  auto drain = [this](ThreadState* s) {
    for (int id = s->next_task.fetch_add(1); id < s->end_task.load(std::memory_order_relaxed);
         id = s->next_task.fetch_add(1))
      job_body_(id);
  };
  // Shares of the node claimed while stealing; their epilogues run after the
  // stealing, as their workers' would. Reused, so a job allocates nothing here.
  thread_local std::vector<int> taken;
  taken.clear();
  if (job_prologue_) job_prologue_(w);
  drain(thread_states_[w]);
  // Help the rest of the node only: a task never leaves the node whose memory
  // it was placed next to. A share nobody has taken up yet is claimed whole,
  // so that its worker, descheduled or asleep, does not hold up the job.
  for (int v : node_threads_[node]) {
    if (v == w) continue;
    ThreadState* const victim = thread_states_[v];
    const int status = victim->status.load(std::memory_order_acquire);
    if (status == 0 && claim(v)) {
      if (job_prologue_) job_prologue_(v);
      taken.push_back(v);
      drain(victim);
    } else if (status == 2) {
      drain(victim);
    }
  }
  for (int v : taken) {
    if (job_epilogue_) job_epilogue_(v);
    finish(v);
  }
  if (job_epilogue_) job_epilogue_(w);
  finish(w);
}

void Backend_NUMA::finish(int w) {
  // The status store publishes the share's effects to thieves' and the next
  // posting's readers; the decrement (a release sequence ending at 0)
  // publishes them to the caller.
  thread_states_[w]->status.store(1, std::memory_order_release);
  if (pending_.fetch_sub(1) == 1 && caller_sleeping_.load()) futex_wake(&pending_, 1);
}

void Backend_NUMA::wait_for_job() {
  const WaitPolicy& policy = wait_policy(power_saving_);
  // Shares no worker has claimed yet: most often the share of the worker
  // whose CPU this thread occupies, and on a busy machine those of workers
  // another process has taken the CPU from. Those of the node this thread
  // runs on at once; those of other nodes, read from remote memory, only
  // once their own workers have had a few microseconds to take them up.
  int here = sched_getcpu();
  here = here >= 0 && here < static_cast<int>(node_of_cpu_.size()) ? node_of_cpu_[static_cast<size_t>(here)] : -1;
  auto help = [&](bool local) {
    for (int d : work_nodes_) {
      if ((here < 0 || d == here) != local) continue;
      for (int v; (v = claim_in_node(d)) >= 0;) {
        numa_node_ = d;
        run_claimed(v, d);
        numa_node_ = -1;
      }
    }
  };
  help(true);
  bool helped_remote = false;
  const int64_t start = now_ns();
  while (pending_.load(std::memory_order_acquire) != 0) {
    const int64_t waited = now_ns() - start;
    if (!helped_remote && waited >= std::min(kRemoteClaimDelayNs, policy.caller_spin_ns)) {
      helped_remote = true;
      help(false);
      continue;
    }
    if (waited >= policy.caller_spin_ns) {
      // Every share is claimed by a thread that runs it: sleep until the one
      // that finishes the last share wakes this thread.
      caller_sleeping_.store(1);
      for (int left; (left = pending_.load()) != 0;) futex_wait(&pending_, left);
      caller_sleeping_.store(0, std::memory_order_relaxed);
      break;
    }
    if (power_saving_) {
      sched_yield();
    } else {
      cpu_relax();
    }
  }
}

void Backend_NUMA::check_placement_has_workers() const {
  // Every job of such a backend would fail, and the backend is never made
  // again: refuse it while a later, valid configuration can still start.
  const std::string who = "Backend_NUMA: process " + std::to_string(process_id_) + "/" +
                          std::to_string(num_processes_) + " would have no worker thread";
  if (work_nodes_.empty()) {
    throw std::runtime_error(who + " on NUMA nodes [" + std::to_string(process_numa_.start_node) + ", " +
                             std::to_string(process_numa_.end_node) +
                             "): the process may use none of their CPUs (they are outside its CPU affinity mask, "
                             "or their memory is outside the allowed memory nodes)");
  }
  for (int d : work_nodes_) {
    if (d >= 0 && d < static_cast<int>(node_threads_.size()) && !node_threads_[d].empty()) continue;
    std::string why;
    if (max_threads_ == 0) {
      why = std::to_string(num_processes_) + " processes share " + std::to_string(num_cores_) +
            " physical cores, which leaves no core per process; start at most " + std::to_string(num_cores_) +
            " processes on this machine";
    } else {
      why = std::to_string(max_threads_) + " worker threads over NUMA nodes [" +
            std::to_string(process_numa_.start_node) + ", " + std::to_string(process_numa_.end_node) +
            ") leave node " + std::to_string(d) + " none (its CPUs are dealt among " +
            std::to_string(num_processes_) + " processes); raise XQ_THREADS or start fewer processes";
    }
    throw std::runtime_error(who + " on NUMA node " + std::to_string(d) + ": " + why);
  }
}

void Backend_NUMA::check_nodes_have_workers() const {
  for (int d : work_nodes_) {
    if (d < 0 || d >= static_cast<int>(node_threads_.size()) || node_threads_[d].empty())
      throw std::runtime_error("Backend_NUMA::do_k_work_stealing_job: n_threads == 0");
  }
}

void Backend_NUMA::do_k_work_stealing_job(int k, int n, const JobFunction& prologue,
                                          const JobFunction& body, const JobFunction& epilogue) {
  std::lock_guard<std::mutex> lock(job_mutex_);
  if (fork_generation_.load(std::memory_order_relaxed) != workers_generation_) restart_workers_after_fork();
  // Checked for every node before any is posted: a failure after posting would
  // leave tasks running on callables the caller's frame is about to destroy.
  check_nodes_have_workers();
  const int64_t total = static_cast<int64_t>(k) * n;
  // Claims run past a share's end by up to one per share of its node run in
  // the job (at most one per worker); ids must stay ints.
  if (total > static_cast<int64_t>(INT_MAX) - max_threads_)
    throw std::invalid_argument("Backend_NUMA::do_k_work_stealing_job: k * n too large");

  job_prologue_ = prologue;
  job_body_ = body;
  job_epilogue_ = epilogue;

  // Work nodes only: a node of the range without usable CPUs has no worker
  // and owns no unit (partition_blocks skips it the same way).
  const int P = static_cast<int>(work_nodes_.size());
  if (k > 0 && n > 0 && P > 0) {
    const int base = n / P, extra = n % P;
    // Every non-empty share is posted; pending_ counts them before the first
    // posting makes one claimable.
    int posted = 0;
    for (int r = 0; r < P; ++r) {
      const int T = k * (base + (r < extra ? 1 : 0));
      posted += std::min(T, static_cast<int>(node_threads_[work_nodes_[r]].size()));
    }
    pending_.store(posted, std::memory_order_relaxed);
    int v = 0;
    for (int r = 0; r < P; ++r) {
      const int d = work_nodes_[r];
      const std::vector<int>& W = node_threads_[d];
      const int m = static_cast<int>(W.size());
      const int T = k * (base + (r < extra ? 1 : 0));
      if (T == 0) continue;
      const int q = T / m, s = T % m;
      for (int j = 0; j < m; ++j) {
        const int e = v + q + (j < s ? 1 : 0);
        ThreadState* const slot = thread_states_[W[j]];
        if (e > v) {
          slot->next_task.store(v, std::memory_order_relaxed);
          slot->end_task.store(e, std::memory_order_relaxed);
          slot->status.store(0, std::memory_order_release);
        } else {
          slot->status.store(1, std::memory_order_relaxed);
          slot->end_task.store(-1, std::memory_order_relaxed);
          slot->next_task.store(0, std::memory_order_relaxed);
        }
        v = e;
      }
    }
    // Sleeping workers are woken once per posting, all at once: the bump
    // against their count, as in sleep_until_posted.
    job_seq_.fetch_add(1);
    if (sleepers_.load() > 0) futex_wake(&job_seq_, INT_MAX);
    wait_for_job();
  }
  if (after_each_job_) after_each_job_();
}
