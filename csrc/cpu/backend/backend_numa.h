// The process-wide CPU backend: worker threads bound to this process's NUMA
// nodes and the work-stealing job runner that all parallel CPU work uses.
//
// Job interface. A job is k x n tasks with ids 0 .. k*n-1. Its n units are
// split, in node order, over the work nodes of the process's range [S, E):
// every node of the range except those on which the process may use no CPU.
// The r-th work node owns c_r = n/P units (P work nodes), plus one when
// r < n%P, starting at unit F_r (the running sum), and runs exactly the ids
// [k*F_r, k*F_r + k*c_r), unit fastest: local = id - k*F_r,
// unit = F_r + local % c_r, k-index = local / c_r. A node of the range
// without usable CPUs owns no unit.
// A node's ids are dealt to its workers in contiguous shares; a thread that
// finishes a share steals only from shares of the same node, so a task body
// touches only memory of the node in `Backend_NUMA::numa_node_`.
//
// A share is run by whichever thread claims it first: its worker, another
// worker of its node, or the job's caller. A worker that has not taken up its
// share (descheduled beside other work on a busy machine, or still waking)
// does not hold up the job: the share is claimed by a thread that is running,
// and the job ends when every share is done. The claiming thread runs the
// share as that worker would (numa_node_ set to the share's node, the
// prologue and epilogue called with that worker's index).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu/backend/backend_types.h"
#include "cpu/backend/console.h"

namespace xq {
struct SysfsNodes;
}

using JobFunction = std::function<void(int)>;

// One worker's job slot. Each field sits on its own cache line and every slot
// is its own 64-byte aligned allocation, so the runner, the owner and thieves
// never false-share.
struct alignas(64) ThreadState {
  // 0: a share of the current job is posted; 2: a thread has claimed the
  // share (compare-and-swap from 0) and runs it; 1: idle or done.
  alignas(64) std::atomic<int> status{1};
  // Next unclaimed id of the share; claimed by fetch-and-add by the owner and
  // same-node thieves, so it may run past end_task by the failed claims.
  alignas(64) std::atomic<int> next_task{0};
  // One past the share's last id; -1 for an empty share.
  alignas(64) std::atomic<int> end_task{0};
};
static_assert(sizeof(ThreadState) == 192, "three 64-byte lines per slot");

// Test-only description of a made-up machine: the backend is built without
// reading the machine and its workers are not bound, so a one-node host can
// run the multi-node job split and stealing.
struct FakeNumaMachine {
  NumaInterval range;                 // nodes the process works on
  std::vector<int> workers_per_node;  // indexed by node id; one entry per configured node
  int unplaced_workers = 0;           // extra workers that belong to no node
  bool power_saving = false;
  // Runs on the caller after every job, once all its tasks have run: lets a
  // test change what the caller passed between the phases of a computation.
  std::function<void()> after_each_job;
  // Nodes of the range on which the process may use no CPU: they get no
  // work (give them no workers).
  std::vector<int> nodes_without_cpus;
  // Workers that never take up a share, as if other processes held their
  // CPUs for good: their shares must be run by the caller or by other
  // workers of their node.
  std::vector<int> workers_off_cpu;
};

// The kernel calls that bind the calling thread, each returning 0 or an errno
// value: its CPUs (sched_setaffinity) and the node its memory comes from
// (set_mempolicy MPOL_BIND).
struct ThreadBindCalls {
  int (*set_cpus)(const std::vector<int>& cpus);
  int (*set_memory_node)(int node);
};

class Backend_NUMA {
 public:
  // Creates the process's backend on the first call; later calls return at
  // once without looking at their arguments. Raises std::invalid_argument
  // unless num_processes >= 1 and 0 <= process_id < num_processes,
  // std::runtime_error when the placement would leave a node of the process
  // with usable CPUs without a worker (more processes than cores, or too few
  // threads for the nodes), when the process may use no CPU of its node
  // range, when a worker thread cannot be created (a limit on the process's
  // threads) or when the kernel refuses to bind a worker to its CPUs or
  // rejects its node, and lets other start-up errors through; the instance
  // then stays unset, no worker is left running, and a later call starts
  // afresh.
  //
  // Only the CPUs the calling thread may run on (its affinity mask), on NUMA
  // nodes whose memory the process may use, are counted and given workers; a
  // node of the range with none of them gets no worker and no work. Where the
  // system refuses memory binding, or libnuma reports NUMA unavailable, the
  // workers keep their CPU binding and memory is not bound (numa_support.h).
  //
  // A child made by fork() inherits the backend but none of its workers: its
  // first job starts a fresh set of workers on the same CPUs.
  static void init(int num_processes, int process_id, int gpu_id);
  // The process's backend, null before the first successful init.
  static Backend_NUMA* instance();

  // Runs body(id) once for every id in [0, k*n) (see the top of this file)
  // and returns when all have run; prologue(w) / epilogue(w) run once for
  // each worker w with a non-empty share, on the thread that runs that share,
  // before its first / after its last task (own or stolen: once no id of its
  // node is left to claim); empty callables are skipped. The calling thread
  // runs the shares no worker has taken up, then spins briefly and sleeps
  // until the job is done. Callables must not throw and must be safe to call
  // concurrently. Callers on different threads are serialised; a task body
  // must not start a job. Raises std::runtime_error
  // "Backend_NUMA::do_k_work_stealing_job: n_threads == 0" before anything
  // runs when a work node has no worker.
  void do_k_work_stealing_job(int k, int n, const JobFunction& prologue, const JobFunction& body,
                              const JobFunction& epilogue);

  // Test-only: a backend over a fake machine (unbound workers). Not the
  // process instance; its destructor stops and joins its workers.
  static std::unique_ptr<Backend_NUMA> create_with_fake_nodes(const FakeNumaMachine& machine);

  // Test-only: replaces the calls that bind the workers of backends started
  // afterwards; the real ones when a member is null.
  static void set_bind_calls_for_testing(const ThreadBindCalls& calls);
  // Test-only: starting worker thread `worker` of backends started afterwards
  // fails with `error` as if the system refused the thread (-1: none fails).
  static void set_thread_start_failure_for_testing(int worker, int error);
  // Test-only: each worker of backends started afterwards calls hook(backend,
  // w) on its own thread once bound, before the start returns (a share can
  // run on any thread of its node, so a job cannot reach a given worker).
  static void set_worker_started_hook_for_testing(std::function<void(const Backend_NUMA&, int)> hook);

  // Stops and joins the workers. The process instance is never destroyed.
  ~Backend_NUMA();
  Backend_NUMA(const Backend_NUMA&) = delete;
  Backend_NUMA& operator=(const Backend_NUMA&) = delete;

  // Read-only views, valid once constructed.
  int max_threads() const { return max_threads_; }
  int num_cpus() const { return num_cpus_; }
  int num_cores() const { return num_cores_; }
  bool power_saving() const { return power_saving_; }
  int thread_binding() const { return thread_binding_; }
  NumaInterval process_numa() const { return process_numa_; }
  // The nodes of process_numa() that jobs split their units over, ascending.
  const std::vector<int>& work_nodes() const { return work_nodes_; }
  const std::vector<CpuInfo>& cpu_infos() const { return cpu_infos_; }
  const std::vector<ThreadInfo>& thread_infos() const { return thread_infos_; }
  const std::vector<std::vector<int>>& node_threads() const { return node_threads_; }

  // This process's node range and the configured node count; set by init,
  // both 0 before.
  static NumaInterval curr_process_numa_;
  static int num_numa_nodes_;
  // The nodes of curr_process_numa_ on which the process may use no CPU, set
  // with it: they get no work, no weight blocks and no buffers.
  static std::vector<int> curr_process_nodes_without_cpus_;
  // The nodes of curr_process_numa_ that get work, ascending: the nodes that
  // jobs of the process instance split their units over.
  static std::vector<int> curr_process_work_nodes();
  // `node` when it is one of those, else the first of them (the range's first
  // node when there is none).
  static int curr_process_work_node_or_first(int node);
  // The node the current worker serves; -1 on every other thread. Inline with
  // a constant initialiser, so -1 sits in the thread-local image and other
  // translation units read it directly rather than through a TLS init wrapper.
  static inline thread_local int numa_node_ = -1;

  bool power_saving_ = false;
  int thread_binding_ = CPU_CORE;
  int max_threads_ = 0;
  int num_cpus_ = 0;
  int num_cores_ = 0;
  int num_packages_ = 0;
  int process_id_ = 0;
  int num_processes_ = 0;
  int gpu_id_ = 0;

 private:
  Backend_NUMA(int num_processes, int process_id, int gpu_id);
  explicit Backend_NUMA(const FakeNumaMachine& machine);

  void init_cpu_topology(const xq::SysfsNodes* sysfs_nodes, xq::Console& console);
  void create_thread_states();
  void start_workers();
  void worker_loop(int w);
  // Claims slot w's posted share (status 0 -> 2); false when it is not posted
  // or another thread claimed it first.
  bool claim(int w);
  // Claims the first posted share of node `node`'s workers; -1 when none is left.
  int claim_in_node(int node);
  // Runs claimed share w of node `node` on the calling thread, steals from the
  // node's other shares (claiming those not yet taken up), then marks every
  // share it claimed done. Noexcept: a callable that throws ends the process
  // on the caller too, as it does on a worker.
  void run_claimed(int w, int node) noexcept;
  void finish(int w);
  // The caller's part of a job: claim and run shares no worker has taken up,
  // then wait, spinning briefly and then asleep, until every share is done.
  void wait_for_job();
  // An idle worker's sleep until the next posting (or stop).
  void sleep_until_posted(int seen_seq);
  // Whether placement found a CPU for worker w: a slot it found none for
  // belongs to no node, is left unbound and never runs a share.
  bool is_placed(int w) const;
  // Binds the calling worker where placement put it; the error text, empty
  // when it is bound.
  std::string bind_worker(int w);
  void stop_workers();
  void check_nodes_have_workers() const;
  void check_placement_has_workers() const;
  static void register_fork_handlers();
  void restart_workers_after_fork();

  std::vector<std::vector<int>> node_threads_;
  std::vector<CpuInfo> cpu_infos_;
  std::vector<ThreadInfo> thread_infos_;
  std::vector<ThreadState*> thread_states_;
  JobFunction job_prologue_, job_body_, job_epilogue_;
  std::vector<std::thread> threads_;
  // Start-up handshake: start_workers() returns once every worker has tried
  // its bind, and raises the first refusal on the starting thread.
  std::mutex start_mutex_;
  std::condition_variable start_cv_;
  int workers_started_ = 0;
  std::string bind_error_;

  // The node range of the process: curr_process_numa_ for the process
  // instance, the fake range for a test backend; and its nodes that the
  // runner splits jobs over.
  NumaInterval process_numa_;
  std::vector<int> work_nodes_;
  bool bind_threads_ = true;
  // NUMA node of each CPU number the process may use (-1 elsewhere): the
  // caller claims shares of the node it runs on first.
  std::vector<int> node_of_cpu_;
  // Bumped after every posting and at stop; idle workers sleep on it (futex)
  // and count themselves in sleepers_, so a posting wakes them only when one
  // sleeps.
  alignas(64) std::atomic<int> job_seq_{0};
  alignas(64) std::atomic<int> sleepers_{0};
  // Shares of the current job not yet done; the caller sleeps on it (futex)
  // once its spin has run out, and says so in caller_sleeping_ so that the
  // thread finishing the last share wakes it.
  alignas(64) std::atomic<int> pending_{0};
  alignas(64) std::atomic<int> caller_sleeping_{0};
  std::function<void()> after_each_job_;
  std::vector<int> workers_off_cpu_;
  // Counts the fork() calls that made this process (0 in the original one);
  // bumped in the child, before anything else runs there. The workers of a
  // backend belong to the process of generation workers_generation_.
  static std::atomic<unsigned> fork_generation_;
  unsigned workers_generation_ = 0;
  // Only test backends are ever stopped.
  std::atomic<bool> stop_{false};
  static std::atomic<Backend_NUMA*> instance_;
  static std::mutex creation_mutex_;
  // Serialises jobs posted from different threads (the interpreter thread and
  // the CUDA callback thread), which would otherwise overwrite each other's
  // slots.
  static std::mutex job_mutex_;
};
