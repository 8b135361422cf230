// The CUDA runtime stand-in: the runtime entry points the module's host code
// and the nvcc-generated registration and launch code call, over host memory
// and one worker thread per stream. See cudasim.h for what is modelled.
//
// Locking: one global mutex guards the tables, the log and the injected
// failures, and is taken before any stream's mutex. A worker holds no lock
// while it runs an operation, so host functions may call back into the
// runtime. Nothing here is on a hot path: every call takes the global mutex.
#include "cudasim.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <cuda_runtime_api.h>

// Registration and launch entry points of nvcc-generated host code. The
// toolkit declares them only inside nvcc's own compilation; these are the same
// prototypes.
extern "C" {
void** __cudaRegisterFatBinary(void* fatCubin);
void __cudaRegisterFatBinaryEnd(void** fatCubinHandle);
void __cudaUnregisterFatBinary(void** fatCubinHandle);
void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char* deviceFun,
                            const char* deviceName, int thread_limit, uint3* tid, uint3* bid,
                            dim3* bDim, dim3* gDim, int* wSize);
void __cudaRegisterVar(void** fatCubinHandle, char* hostVar, char* deviceAddress,
                       const char* deviceName, int ext, size_t size, int constant, int global);
char __cudaInitModule(void** fatCubinHandle);
unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem,
                                     struct CUstream_st* stream);
cudaError_t __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem,
                                       void* stream);
cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* fun);
cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args,
                               size_t sharedMem, cudaStream_t stream);
}

namespace {

// The one simulated device: sizes of a 132-SM part, with the compute
// capability of the build's GPU code (XQ_CUDASIM_SM, e.g. 90), so that code
// which picks its kernels by the device's architecture (CUB's policy chains)
// finds an image for it, as on a GPU the module was built for.
#ifndef XQ_CUDASIM_SM
#define XQ_CUDASIM_SM 90
#endif
// XQ_CUDASIM_SM is major times ten plus minor; device_properties splits it with / 10 and % 10, so
// 90 reports compute capability 9.0.
constexpr int kComputeCapability = XQ_CUDASIM_SM;
// What the device reports; cudasim_set_compute_capability changes it.
std::atomic<int> g_compute_capability{kComputeCapability};
// This is 80 GiB in total; cudaMalloc refuses any request that would take live allocations past
// it.
constexpr size_t kDeviceMemory = size_t(80) << 30;
constexpr int kMultiProcessors = 132;
// This default per-block size is what the device reports and what cudaFuncGetAttributes gives as a
// kernel's maximum dynamic shared memory.
constexpr int kSharedPerBlock = 48 << 10;
// This opt-in limit is the upper bound that cudaFuncSetAttribute accepts for a kernel's dynamic
// shared memory.
constexpr int kSharedPerBlockOptin = 227 << 10;
constexpr int kSharedPerMultiprocessor = 228 << 10;
// The thread limit bounds the occupancy estimate: 2048 / blockSize blocks at most, and never more
// than 32.
constexpr int kMaxThreadsPerMultiprocessor = 2048;
// Allocations up to this size are filled with a pattern, so code that reads
// memory it never wrote sees garbage as on a device; larger ones (the pool's
// workspace) stay untouched zero pages.
constexpr size_t kPoisonLimit = size_t(16) << 20;
// Every byte of a small fresh allocation is set to this value.
constexpr unsigned char kPoisonByte = 0xA5;

// Holds one stream's operation queue, shared between callers that push under m and the worker that
// pops. enqueued and completed count operations since creation, so a Mark compares completed
// against an earlier snapshot of enqueued.
struct Stream {
  Stream(unsigned f, bool dflt) : flags(f), is_default(dflt) {}
  const unsigned flags;
  const bool is_default;
  std::mutex m;
  std::condition_variable cv;  // queue changes, pause changes and completions
  std::deque<std::function<void()>> queue;
  // enqueued grows when an operation is queued, and completed grows after one has run; the
  // difference between them is the work still pending or running.
  uint64_t enqueued = 0;
  uint64_t completed = 0;
  // paused holds back only this stream. closing lets the worker exit, but only once the queue is
  // empty.
  bool paused = false;
  bool closing = false;

  // The default stream never counts as blocking. Other streams are blocking unless created with
  // cudaStreamNonBlocking, and only blocking ones take part in the legacy ordering that enqueue
  // builds.
  bool blocking() const { return !is_default && (flags & cudaStreamNonBlocking) == 0; }
};

// A point of a stream's queue: done when the stream completed `target` operations.
struct Mark {
  // A null stream means the point is already reached: tail returns one when nothing is pending,
  // and wait_for and reached then return at once.
  std::shared_ptr<Stream> stream;
  uint64_t target = 0;
};

struct Event {
  unsigned flags;
  Mark mark;  // empty until recorded
};

// skip counts the calls still let through. count is the number of failures left, and a negative
// count means no limit (see injected).
struct Failure {
  std::string function;
  cudaError_t error;
  int skip;
  int count;
};

// Pushed by __cudaPushCallConfiguration and popped by __cudaPopCallConfiguration on the same
// thread.
struct LaunchConfig {
  dim3 grid, block;
  size_t shared;
  cudaStream_t stream;
};

// Everything except paused_all sits behind m. paused_all is atomic because workers read it in
// their wait predicate while holding only their own stream's mutex.
struct State {
  std::mutex m;
  // Each stream is keyed by the Stream's own address, which is also the handle given out by
  // cudaStreamCreateWithFlags.
  std::unordered_map<const void*, std::shared_ptr<Stream>> streams;  // by handle
  std::shared_ptr<Stream> default_stream;
  // Destroyed streams whose workers still drain their queues: the device is
  // not idle until they are done.
  std::vector<std::weak_ptr<Stream>> draining;
  std::unordered_map<const void*, std::unique_ptr<Event>> events;
  // Allocations are ordered by base address, so find_range can locate the nearest allocation at or
  // below a pointer with one upper_bound.
  std::map<uintptr_t, size_t> device;  // base -> bytes
  size_t device_bytes = 0;
  std::map<uintptr_t, size_t> pinned;  // base -> bytes
  std::vector<Failure> failures;
  std::vector<cudasim_op> log;
  // Filled by __cudaRegisterFunction; check_function looks only at the keys.
  std::unordered_map<const void*, std::string> kernels;  // host stub -> device name
  std::atomic<bool> paused_all{false};
};

// Never destroyed: worker threads of streams that are never destroyed (the
// buffer pool keeps its streams to process exit) still wait on it at exit.
State& state() {
  static State* s = new State;
  return *s;
}

// Each thread has its own last error: finish sets it on failure, cudaGetLastError reads and clears
// it, and cudaPeekAtLastError only reads it.
thread_local cudaError_t t_last_error = cudaSuccess;
thread_local int t_device = 0;
// These are set only on worker threads by run_worker; the handle is null for the default stream's
// worker.
thread_local const void* t_worker_handle = nullptr;
thread_local bool t_is_worker = false;
// Configurations form a per-thread stack, so they pop in the reverse order of their pushes.
thread_local std::vector<LaunchConfig> t_launch_configs;

// Entry points return through finish, so any failure, injected ones included, becomes this
// thread's last error. A success leaves an earlier error in place.
cudaError_t finish(cudaError_t err) {
  if (err != cudaSuccess) t_last_error = err;
  return err;
}

// The caller holds st.m. function must have static storage, because the log stores only the
// pointer.
void record(State& st, const char* function, const void* stream, size_t bytes, int kind,
            cudaError_t result, const void* dst = nullptr, const void* src = nullptr,
            bool pinned = false) {
  cudasim_op op;
  op.function = function;
  op.stream = static_cast<cudaStream_t>(const_cast<void*>(stream));
  op.bytes = bytes;
  op.kind = kind;
  op.result = result;
  op.dst = const_cast<void*>(dst);
  op.src = src;
  op.host_pinned = pinned ? 1 : 0;
  st.log.push_back(op);
}

// The injected error for this call of `function`, or cudaSuccess.
cudaError_t injected(State& st, const char* function) {
  cudaError_t err = cudaSuccess;
  for (auto it = st.failures.begin(); it != st.failures.end();) {
    if (it->function != function) {
      ++it;
      continue;
    }
    // A pending skip lets this call through for this injection without failing it.
    if (it->skip > 0) {
      --it->skip;
      ++it;
      continue;
    }
    if (err == cudaSuccess) err = it->error;
    // A negative count never reaches zero, so that injection stays until cudasim_reset or
    // cudasim_reset's clear of failures.
    if (it->count > 0 && --it->count == 0) {
      it = st.failures.erase(it);
    } else {
      ++it;
    }
  }
  return err;
}

// ---- streams ---------------------------------------------------------------

void run_worker(std::shared_ptr<Stream> s, const void* handle) {
  // These thread-locals let cudasim_on_stream_thread tell a worker thread from any other thread.
  t_is_worker = true;
  t_worker_handle = handle;
  State& st = state();
  std::unique_lock<std::mutex> lk(s->m);
  for (;;) {
    // The worker wakes to exit only when the stream is closing and drained, so queued work still
    // runs after cudaStreamDestroy. It runs work only while neither this stream nor all streams
    // are paused, so a paused stream that is closing waits with its work left.
    s->cv.wait(lk, [&] {
      return (s->closing && s->queue.empty()) ||
             (!s->queue.empty() && !s->paused && !st.paused_all.load());
    });
    // Only the closing branch gets here with an empty queue. Returning ends the thread and drops
    // its shared_ptr, which lets the Stream die and expires its entry in draining.
    if (s->queue.empty()) return;
    std::function<void()> op = std::move(s->queue.front());
    s->queue.pop_front();
    lk.unlock();
    op();
    // Releasing the closure before counting it done frees what it captured, such as Marks that
    // hold other streams, before any waiter sees completed move.
    op = nullptr;
    lk.lock();
    // completed advances only after the operation has run, so a Mark taken before it is reached
    // only once the operation has finished.
    ++s->completed;
    s->cv.notify_all();
  }
}

// The detached worker owns a shared_ptr to the stream, so the Stream outlives its removal from the
// tables until the worker exits.
std::shared_ptr<Stream> start_stream(unsigned flags, bool is_default) {
  auto s = std::make_shared<Stream>(flags, is_default);
  const void* handle = is_default ? nullptr : s.get();
  std::thread(run_worker, s, handle).detach();
  return s;
}

// The stream of a handle, or null for an unknown handle. Needs st.m.
std::shared_ptr<Stream> find_stream(State& st, const void* handle) {
  // All three default-stream handles share one stream, created with flags 0 on first use.
  // cudaStreamDestroy cannot find it in streams, so it is never destroyed.
  if (handle == nullptr || handle == cudaStreamLegacy || handle == cudaStreamPerThread) {
    if (!st.default_stream) st.default_stream = start_stream(0, true);
    return st.default_stream;
  }
  auto it = st.streams.find(handle);
  return it == st.streams.end() ? nullptr : it->second;
}

Mark tail(const std::shared_ptr<Stream>& s) {
  std::lock_guard<std::mutex> lk(s->m);
  // This snapshots enqueued. When all queued work is already done, the stream is dropped from the
  // mark, so waiting on it costs nothing.
  return {s->completed < s->enqueued ? s : nullptr, s->enqueued};
}

void wait_for(const Mark& mark) {
  if (!mark.stream) return;
  Stream& s = *mark.stream;
  std::unique_lock<std::mutex> lk(s.m);
  s.cv.wait(lk, [&] { return s.completed >= mark.target; });
}

bool reached(const Mark& mark) {
  if (!mark.stream) return true;
  std::lock_guard<std::mutex> lk(mark.stream->m);
  return mark.stream->completed >= mark.target;
}

// Calls f on every stream that may still have work: the live ones, the
// default stream and the destroyed ones still draining. Needs st.m.
template <class F>
void for_each_stream(State& st, F f) {
  // Expired weak pointers are pruned on every call, so draining holds only destroyed streams whose
  // workers are still running.
  for (auto& entry : st.streams) f(entry.second);
  if (st.default_stream) f(st.default_stream);
  st.draining.erase(std::remove_if(st.draining.begin(), st.draining.end(),
                                   [](const std::weak_ptr<Stream>& w) { return w.expired(); }),
                    st.draining.end());
  for (auto& w : st.draining) {
    if (auto s = w.lock()) f(s);
  }
}

// Queues `work` on s behind the marks in `after` and, with the legacy default
// stream's ordering, behind the default stream's work (blocking streams) or
// every blocking stream's work (default stream). Needs st.m, which keeps the
// snapshots of all enqueues consistent, so no two operations wait on each other.
void enqueue(State& st, const std::shared_ptr<Stream>& s, std::function<void()> work,
             std::vector<Mark> after = {}) {
  // On the default stream, new work waits for each blocking stream's current tail; on a blocking
  // stream, it waits for the default stream's tail. Non-blocking streams take neither dependency.
  // For example, a copy queued on the default stream after a memset on blocking stream A waits for
  // that memset.
  if (s->is_default) {
    for_each_stream(st, [&](const std::shared_ptr<Stream>& t) {
      if (t->blocking()) after.push_back(tail(t));
    });
  } else if (s->blocking() && st.default_stream) {
    after.push_back(tail(st.default_stream));
  }
  // Marks that are already reached are removed, so the operation carries only the dependencies
  // that are still pending.
  after.erase(std::remove_if(after.begin(), after.end(), [](const Mark& m) { return !m.stream; }),
              after.end());
  // Dependencies are awaited on this stream's worker, so the wait stalls only this queue. A paused
  // dependency keeps this stream busy until that dependency is resumed.
  auto op = [after = std::move(after), work = std::move(work)] {
    for (const Mark& m : after) wait_for(m);
    if (work) work();
  };
  // The tails above each locked and released another stream's mutex; s is never among them,
  // because the default stream is not blocking, so s's mutex is taken only here.
  std::lock_guard<std::mutex> lk(s->m);
  s->queue.push_back(std::move(op));
  ++s->enqueued;
  s->cv.notify_all();
}

// Every stream's queue as it stands now. Needs st.m.
std::vector<Mark> all_tails(State& st) {
  // Every returned mark captures enqueued at this moment, so later work is not covered.
  std::vector<Mark> marks;
  for_each_stream(st, [&](const std::shared_ptr<Stream>& s) { marks.push_back(tail(s)); });
  return marks;
}

// Notifying under the stream's mutex wakes a worker that is waiting on its predicate, without a
// window where the change could be missed.
void set_paused(Stream& s, bool paused) {
  std::lock_guard<std::mutex> lk(s.m);
  s.paused = paused;
  s.cv.notify_all();
}

// ---- memory ----------------------------------------------------------------

// The allocation holding [p, p + n), or end().
std::map<uintptr_t, size_t>::const_iterator find_range(const std::map<uintptr_t, size_t>& ranges,
                                                       const void* p, size_t n) {
  // upper_bound finds the first base above p, so the entry just before it is the only range that
  // can contain p.
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = ranges.upper_bound(a);
  if (it == ranges.begin()) return ranges.end();
  --it;
  // The check uses offsets so it cannot overflow. With base 1000 and 100 bytes, p = 1090 with n =
  // 10 fits (offset 90, 10 bytes left), while n = 11 does not.
  if (a - it->first > it->second || n > it->second - (a - it->first)) return ranges.end();
  return it;
}

bool is_device(State& st, const void* p, size_t n) {
  return find_range(st.device, p, n) != st.device.end();
}

bool is_pinned_range(State& st, const void* p, size_t n) {
  return find_range(st.pinned, p, n) != st.pinned.end();
}

// Checks the device sides of a copy of `kind`; reports whether the host side is pinned.
cudaError_t check_copy(State& st, void* dst, const void* src, size_t n, cudaMemcpyKind kind,
                       bool* pinned) {
  *pinned = false;
  // Empty copies succeed before any check, even with null pointers. A host-side pointer is only
  // checked for null.
  if (n == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  switch (kind) {
    case cudaMemcpyHostToHost:
      return cudaSuccess;
    case cudaMemcpyHostToDevice:
      if (!is_device(st, dst, n)) return cudaErrorInvalidValue;
      *pinned = is_pinned_range(st, src, n);
      return cudaSuccess;
    case cudaMemcpyDeviceToHost:
      if (!is_device(st, src, n)) return cudaErrorInvalidValue;
      *pinned = is_pinned_range(st, dst, n);
      return cudaSuccess;
    case cudaMemcpyDeviceToDevice:
      // Both sides must each lie inside one live allocation, though not necessarily the same one.
      return is_device(st, dst, n) && is_device(st, src, n) ? cudaSuccess : cudaErrorInvalidValue;
    case cudaMemcpyDefault:
      *pinned = is_pinned_range(st, is_device(st, dst, n) ? src : dst, n);
      return cudaSuccess;
  }
  // Any kind outside the listed enumerators ends here.
  return cudaErrorInvalidMemcpyDirection;
}

// The tails are snapshotted under st.m and awaited after it is released, so host functions on the
// workers can still call into the runtime. Work queued after the snapshot is not awaited.
void device_synchronize(State& st) {
  std::vector<Mark> marks;
  {
    std::lock_guard<std::mutex> g(st.m);
    marks = all_tails(st);
  }
  for (const Mark& m : marks) wait_for(m);
}

// ---- errors ----------------------------------------------------------------

struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

// The runtime's names and texts of the codes the stand-in returns or that tests
// inject (the real-runtime test compares them with the runtime's own).
constexpr ErrorText kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorMissingConfiguration, "cudaErrorMissingConfiguration", "__global__ function call is not configured"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
     "no kernel image is available for execution on the device"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorHostMemoryAlreadyRegistered, "cudaErrorHostMemoryAlreadyRegistered",
     "part or all of the requested memory range is already mapped"},
    {cudaErrorHostMemoryNotRegistered, "cudaErrorHostMemoryNotRegistered",
     "pointer does not correspond to a registered memory region"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// This is a linear search over kErrors; any code not listed gives null, and the callers fall back
// to fixed strings.
const ErrorText* find_error(cudaError_t e) {
  for (const ErrorText& t : kErrors) {
    if (t.code == e) return &t;
  }
  return nullptr;
}

// ---- device ----------------------------------------------------------------

cudaDeviceProp device_properties() {
  cudaDeviceProp p;
  std::memset(&p, 0, sizeof p);
  const int cc = g_compute_capability.load();
  // For example, a capability of 86 gives the name "cudasim SM 8.6".
  std::snprintf(p.name, sizeof p.name, "cudasim SM %d.%d", cc / 10, cc % 10);
  p.totalGlobalMem = kDeviceMemory;
  p.sharedMemPerBlock = kSharedPerBlock;
  p.regsPerBlock = 65536;
  p.warpSize = 32;
  p.memPitch = size_t(1) << 31;
  p.maxThreadsPerBlock = 1024;
  p.maxThreadsDim[0] = 1024;
  p.maxThreadsDim[1] = 1024;
  p.maxThreadsDim[2] = 64;
  p.maxGridSize[0] = 2147483647;
  p.maxGridSize[1] = 65535;
  p.maxGridSize[2] = 65535;
  p.totalConstMem = 65536;
  p.major = cc / 10;
  p.minor = cc % 10;
  p.textureAlignment = 512;
  p.multiProcessorCount = kMultiProcessors;
  p.canMapHostMemory = 1;
  p.concurrentKernels = 1;
  p.pciBusID = 1;
  p.asyncEngineCount = 2;
  p.unifiedAddressing = 1;
  p.memoryBusWidth = 5120;
  p.l2CacheSize = 50 << 20;
  p.maxThreadsPerMultiProcessor = kMaxThreadsPerMultiprocessor;
  p.streamPrioritiesSupported = 1;
  p.sharedMemPerMultiprocessor = kSharedPerMultiprocessor;
  p.regsPerMultiprocessor = 65536;
  p.managedMemory = 1;
  p.cooperativeLaunch = 1;
  p.sharedMemPerBlockOptin = kSharedPerBlockOptin;
  p.maxBlocksPerMultiProcessor = 32;
  p.reservedSharedMemPerBlock = 1024;
  p.hostRegisterSupported = 1;
  p.deviceNumaId = -1;
  p.hostNumaId = -1;
  return p;
}

// Values come from device_properties, so a changed compute capability shows up here too.
// Integrated, PCI device id and PCI domain id are fixed at 0.
bool device_attribute(cudaDeviceAttr attr, int* value) {
  const cudaDeviceProp p = device_properties();
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; return true;
    case cudaDevAttrMaxBlockDimX: *value = p.maxThreadsDim[0]; return true;
    case cudaDevAttrMaxBlockDimY: *value = p.maxThreadsDim[1]; return true;
    case cudaDevAttrMaxBlockDimZ: *value = p.maxThreadsDim[2]; return true;
    case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; return true;
    case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; return true;
    case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; return true;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = int(p.sharedMemPerBlock); return true;
    case cudaDevAttrWarpSize: *value = p.warpSize; return true;
    case cudaDevAttrMaxRegistersPerBlock: *value = p.regsPerBlock; return true;
    case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; return true;
    case cudaDevAttrComputeCapabilityMajor: *value = p.major; return true;
    case cudaDevAttrComputeCapabilityMinor: *value = p.minor; return true;
    case cudaDevAttrL2CacheSize: *value = p.l2CacheSize; return true;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = p.maxThreadsPerMultiProcessor; return true;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = int(p.sharedMemPerMultiprocessor); return true;
    case cudaDevAttrMaxRegistersPerMultiprocessor: *value = p.regsPerMultiprocessor; return true;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = int(p.sharedMemPerBlockOptin); return true;
    case cudaDevAttrMaxBlocksPerMultiprocessor: *value = p.maxBlocksPerMultiProcessor; return true;
    case cudaDevAttrReservedSharedMemoryPerBlock: *value = int(p.reservedSharedMemPerBlock); return true;
    case cudaDevAttrConcurrentKernels: *value = p.concurrentKernels; return true;
    case cudaDevAttrAsyncEngineCount: *value = p.asyncEngineCount; return true;
    case cudaDevAttrUnifiedAddressing: *value = p.unifiedAddressing; return true;
    case cudaDevAttrCanMapHostMemory: *value = p.canMapHostMemory; return true;
    case cudaDevAttrIntegrated: *value = 0; return true;
    case cudaDevAttrPciBusId: *value = p.pciBusID; return true;
    case cudaDevAttrPciDeviceId: *value = 0; return true;
    case cudaDevAttrPciDomainId: *value = 0; return true;
    case cudaDevAttrGlobalMemoryBusWidth: *value = p.memoryBusWidth; return true;
    case cudaDevAttrTotalConstantMemory: *value = int(p.totalConstMem); return true;
    case cudaDevAttrCooperativeLaunch: *value = p.cooperativeLaunch; return true;
    case cudaDevAttrHostRegisterSupported: *value = p.hostRegisterSupported; return true;
    default: return false;
  }
}

// Every launch path ends here and is logged as cudaLaunchKernel, with the dynamic shared memory
// size as bytes. An injected error takes priority; otherwise a known stream gives
// cudaErrorNoKernelImageForDevice and an unknown handle gives cudaErrorInvalidResourceHandle.
// Nothing is queued, so a launch creates no ordering with stream work.
cudaError_t fail_launch(const void* stream, size_t shared) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaLaunchKernel");
  if (err == cudaSuccess) {
    err = find_stream(st, stream) ? cudaErrorNoKernelImageForDevice : cudaErrorInvalidResourceHandle;
  }
  record(st, "cudaLaunchKernel", stream, shared, -1, err);
  return finish(err);
}

// A function pointer is valid only if __cudaRegisterFunction registered it as a host stub.
cudaError_t check_function(State& st, const void* func) {
  return st.kernels.count(func) ? cudaSuccess : cudaErrorInvalidDeviceFunction;
}

}  // namespace

// ---- runtime entry points --------------------------------------------------

extern "C" {

const char* cudaGetErrorString(cudaError_t error) {
  const ErrorText* t = find_error(error);
  // Codes outside kErrors get a fixed text instead of null.
  return t ? t->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const ErrorText* t = find_error(error);
  // Unlisted codes share the name cudaErrorUnknown.
  return t ? t->name : "cudaErrorUnknown";
}

cudaError_t cudaGetLastError(void) {
  // Reading the error clears it for this thread, unlike cudaPeekAtLastError below.
  cudaError_t e = t_last_error;
  t_last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError(void) { return t_last_error; }

cudaError_t cudaGetDeviceCount(int* count) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  // The call reports one device unless a failure is injected; like the other queries, it is not
  // logged.
  cudaError_t err = injected(st, "cudaGetDeviceCount");
  if (err == cudaSuccess && count == nullptr) err = cudaErrorInvalidValue;
  if (err == cudaSuccess) *count = 1;
  return finish(err);
}

cudaError_t cudaGetDevice(int* device) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaGetDevice");
  if (err == cudaSuccess && device == nullptr) err = cudaErrorInvalidValue;
  // The device index is per thread, and cudaSetDevice accepts only 0, so this reads 0.
  if (err == cudaSuccess) *device = t_device;
  return finish(err);
}

cudaError_t cudaSetDevice(int device) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaSetDevice");
  // Only device 0 exists; any other index fails and leaves t_device unchanged.
  if (err == cudaSuccess && device != 0) err = cudaErrorInvalidDevice;
  if (err == cudaSuccess) t_device = device;
  record(st, "cudaSetDevice", nullptr, 0, -1, err);
  return finish(err);
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaGetDeviceProperties");
  if (err == cudaSuccess && prop == nullptr) err = cudaErrorInvalidValue;
  if (err == cudaSuccess && device != 0) err = cudaErrorInvalidDevice;
  if (err == cudaSuccess) *prop = device_properties();
  return finish(err);
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaDeviceGetAttribute");
  if (err == cudaSuccess && value == nullptr) err = cudaErrorInvalidValue;
  if (err == cudaSuccess && device != 0) err = cudaErrorInvalidDevice;
  // An attribute the stand-in does not model fails loudly rather than
  // answering a made-up value.
  if (err == cudaSuccess && !device_attribute(attr, value)) err = cudaErrorInvalidValue;
  return finish(err);
}

cudaError_t cudaDriverGetVersion(int* version) {
  // The version queries take no lock, cannot be failed by injection, and both report the headers'
  // runtime version.
  if (version == nullptr) return finish(cudaErrorInvalidValue);
  *version = CUDART_VERSION;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* version) {
  if (version == nullptr) return finish(cudaErrorInvalidValue);
  *version = CUDART_VERSION;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  State& st = state();
  {
    std::lock_guard<std::mutex> g(st.m);
    cudaError_t err = injected(st, "cudaDeviceSynchronize");
    // The call is logged before the wait, so its entry appears even while the wait is blocked on a
    // paused stream.
    record(st, "cudaDeviceSynchronize", nullptr, 0, -1, err);
    if (err != cudaSuccess) return finish(err);
  }
  device_synchronize(st);
  return cudaSuccess;
}

// -- memory

cudaError_t cudaMalloc(void** ptr, size_t size) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaMalloc");
  if (err == cudaSuccess && ptr == nullptr) err = cudaErrorInvalidValue;
  void* p = nullptr;
  // A zero-size request succeeds, sets *ptr to null and is logged, but it records no allocation.
  if (err == cudaSuccess && size > 0) {
    // The check compares against the remaining capacity so the sum cannot overflow. With 79 GiB
    // live, any request above 1 GiB fails.
    if (size > kDeviceMemory - st.device_bytes) {
      err = cudaErrorMemoryAllocation;
    } else {
      // Fresh pages, not the heap: a request the host could never commit
      // fails here instead of aborting a sanitizer's allocator.
      p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
               -1, 0);
      if (p == MAP_FAILED) {
        p = nullptr;
        err = cudaErrorMemoryAllocation;
      } else {
        // Larger mappings keep the kernel's zero-filled pages untouched, so they are not committed
        // until used.
        if (size <= kPoisonLimit) std::memset(p, kPoisonByte, size);
        st.device[reinterpret_cast<uintptr_t>(p)] = size;
        st.device_bytes += size;
      }
    }
  }
  if (err == cudaSuccess) *ptr = p;
  // The log's dst is the new allocation, or null when the call failed.
  record(st, "cudaMalloc", nullptr, size, -1, err, p);
  return finish(err);
}

cudaError_t cudaFree(void* ptr) {
  State& st = state();
  {
    std::lock_guard<std::mutex> g(st.m);
    cudaError_t err = injected(st, "cudaFree");
    // Only the exact base of a live allocation can be freed, so an interior pointer fails. A null
    // pointer succeeds and is logged, but nothing waits.
    if (err == cudaSuccess && ptr != nullptr && !st.device.count(reinterpret_cast<uintptr_t>(ptr))) {
      err = cudaErrorInvalidValue;
    }
    record(st, "cudaFree", nullptr, 0, -1, err, ptr);
    if (err != cudaSuccess || ptr == nullptr) return finish(err);
  }
  // The runtime waits for the device before it releases memory; work still
  // queued on the buffer must not touch unmapped pages.
  device_synchronize(st);
  // st.m is retaken only after the wait, which must run unlocked because host functions on the
  // workers may need st.m.
  std::lock_guard<std::mutex> g(st.m);
  auto it = st.device.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == st.device.end()) return finish(cudaErrorInvalidValue);  // freed meanwhile
  // munmap with the recorded size releases the whole mapping at once.
  munmap(ptr, it->second);
  st.device_bytes -= it->second;
  st.device.erase(it);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaMemcpyAsync");
  bool pinned = false;
  std::shared_ptr<Stream> s;
  // Checks run in order: injection, stream, then pointers. The first failure wins, and nothing is
  // queued after a failure.
  if (err == cudaSuccess && !(s = find_stream(st, stream))) err = cudaErrorInvalidResourceHandle;
  if (err == cudaSuccess) err = check_copy(st, dst, src, count, kind, &pinned);
  // The lambda captures raw pointers and copies when the worker reaches it, so both buffers must
  // stay valid until then.
  if (err == cudaSuccess && count > 0) enqueue(st, s, [=] { std::memcpy(dst, src, count); });
  // kind is logged as the cudaMemcpyKind value. pinned only describes the host side and does not
  // change how the copy runs.
  record(st, "cudaMemcpyAsync", stream, count, kind, err, dst, src, pinned);
  return finish(err);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  State& st = state();
  Mark done;
  {
    std::lock_guard<std::mutex> g(st.m);
    cudaError_t err = injected(st, "cudaMemcpy");
    bool pinned = false;
    if (err == cudaSuccess) err = check_copy(st, dst, src, count, kind, &pinned);
    record(st, "cudaMemcpy", nullptr, count, kind, err, dst, src, pinned);
    if (err != cudaSuccess) return finish(err);
    auto s = find_stream(st, nullptr);
    // Even a zero-size copy is queued on the default stream, so the call still waits for earlier
    // default-stream work and, through enqueue, for blocking streams.
    enqueue(st, s, [=] { if (count > 0) std::memcpy(dst, src, count); });
    // The tail is taken right after enqueue and covers this copy; completed only grows, so waiting
    // for it means waiting until at least the copy is done.
    done = tail(s);
  }
  wait_for(done);
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaMemsetAsync");
  std::shared_ptr<Stream> s;
  if (err == cudaSuccess && !(s = find_stream(st, stream))) err = cudaErrorInvalidResourceHandle;
  // The whole range must lie inside one device allocation; host memory is refused.
  if (err == cudaSuccess && count > 0 && !is_device(st, ptr, count)) err = cudaErrorInvalidValue;
  if (err == cudaSuccess && count > 0) enqueue(st, s, [=] { std::memset(ptr, value, count); });
  // The log's kind holds the fill byte: a value of 0x1FF logs as 255, which is the byte that
  // memset stores.
  record(st, "cudaMemsetAsync", stream, count, value & 0xFF, err, ptr);
  return finish(err);
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
  State& st = state();
  Mark done;
  {
    std::lock_guard<std::mutex> g(st.m);
    cudaError_t err = injected(st, "cudaMemset");
    if (err == cudaSuccess && count > 0 && !is_device(st, ptr, count)) err = cudaErrorInvalidValue;
    record(st, "cudaMemset", nullptr, count, value & 0xFF, err, ptr);
    if (err != cudaSuccess) return finish(err);
    auto s = find_stream(st, nullptr);
    // As in cudaMemcpy, the operation is queued on the default stream even when count is 0, and
    // the call blocks on its tail outside st.m.
    enqueue(st, s, [=] { if (count > 0) std::memset(ptr, value, count); });
    done = tail(s);
  }
  wait_for(done);
  return cudaSuccess;
}

cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
  (void)flags;
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaHostRegister");
  if (err == cudaSuccess && (ptr == nullptr || size == 0)) err = cudaErrorInvalidValue;
  if (err == cudaSuccess) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(ptr);
    // lower_bound finds the first range starting at or after ptr, so only that range and the one
    // before it can overlap the new one.
    auto next = st.pinned.lower_bound(a);
    const bool overlaps_next = next != st.pinned.end() && next->first < a + size;
    // With [100, 150) registered: 140 for 20 bytes fails through the previous range, 90 for 20
    // bytes fails through the next one, and 150 for 10 bytes succeeds.
    const bool overlaps_prev = next != st.pinned.begin() && std::prev(next)->first + std::prev(next)->second > a;
    if (overlaps_next || overlaps_prev) {
      err = cudaErrorHostMemoryAlreadyRegistered;
    } else {
      st.pinned[a] = size;
    }
  }
  record(st, "cudaHostRegister", nullptr, size, -1, err, ptr);
  return finish(err);
}

cudaError_t cudaHostUnregister(void* ptr) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaHostUnregister");
  size_t bytes = 0;
  if (err == cudaSuccess) {
    // The lookup is by exact base. The logged bytes are the removed range's size, or 0 when
    // nothing was removed.
    auto it = st.pinned.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == st.pinned.end()) {
      err = cudaErrorHostMemoryNotRegistered;
    } else {
      bytes = it->second;
      st.pinned.erase(it);
    }
  }
  record(st, "cudaHostUnregister", nullptr, bytes, -1, err, ptr);
  return finish(err);
}

// -- streams

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  // handle stays null on failure, so a failed create logs a null stream.
  cudaError_t err = injected(st, "cudaStreamCreate");
  if (err == cudaSuccess && stream == nullptr) err = cudaErrorInvalidValue;
  const void* handle = nullptr;
  if (err == cudaSuccess) {
    std::shared_ptr<Stream> s = start_stream(flags, false);
    handle = s.get();
    // Stored under its own address, so find_stream recognises the handle; its worker is already
    // running.
    st.streams[handle] = s;
    *stream = static_cast<cudaStream_t>(const_cast<void*>(handle));
  }
  record(st, "cudaStreamCreate", handle, 0, -1, err);
  return finish(err);
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaStreamDestroy");
  // The default-stream handles are never in streams, so destroying one fails with
  // cudaErrorInvalidResourceHandle.
  auto it = st.streams.find(stream);
  if (err == cudaSuccess && it == st.streams.end()) err = cudaErrorInvalidResourceHandle;
  if (err == cudaSuccess) {
    // Like the runtime, return at once; the worker finishes the queued work
    // and ends.
    std::shared_ptr<Stream> s = it->second;
    st.streams.erase(it);
    // Kept in draining so that device-wide waits still cover its leftover work until the worker
    // ends.
    st.draining.push_back(s);
    std::lock_guard<std::mutex> lk(s->m);
    // The flag is set under the stream's mutex, so the worker sees it in its wait predicate.
    s->closing = true;
    s->cv.notify_all();
  }
  record(st, "cudaStreamDestroy", stream, 0, -1, err);
  return finish(err);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  State& st = state();
  Mark done;
  {
    std::lock_guard<std::mutex> g(st.m);
    cudaError_t err = injected(st, "cudaStreamSynchronize");
    std::shared_ptr<Stream> s;
    if (err == cudaSuccess && !(s = find_stream(st, stream))) err = cudaErrorInvalidResourceHandle;
    record(st, "cudaStreamSynchronize", stream, 0, -1, err);
    if (err != cudaSuccess) return finish(err);
    // Waits only for work queued before this point; work that other threads add later is not
    // covered.
    done = tail(s);
  }
  wait_for(done);
  return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaStreamQuery");
  std::shared_ptr<Stream> s;
  if (err == cudaSuccess && !(s = find_stream(st, stream))) err = cudaErrorInvalidResourceHandle;
  // cudaErrorNotReady is returned without passing through finish, so it never becomes the thread's
  // last error.
  if (err == cudaSuccess && !reached(tail(s))) return cudaErrorNotReady;  // not an error state
  return finish(err);
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaLaunchHostFunc");
  std::shared_ptr<Stream> s;
  if (err == cudaSuccess && fn == nullptr) err = cudaErrorInvalidValue;
  if (err == cudaSuccess && !(s = find_stream(st, stream))) err = cudaErrorInvalidResourceHandle;
  // fn runs on the stream's worker thread in queue order, behind the dependencies that enqueue
  // adds.
  if (err == cudaSuccess) enqueue(st, s, [fn, userData] { fn(userData); });
  record(st, "cudaLaunchHostFunc", stream, 0, -1, err, userData);
  return finish(err);
}

// -- events

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaEventCreate");
  if (err == cudaSuccess && event == nullptr) err = cudaErrorInvalidValue;
  const void* handle = nullptr;
  if (err == cudaSuccess) {
    // The Event's address serves as the handle, and the map owns the Event until cudaEventDestroy.
    auto e = std::make_unique<Event>();
    e->flags = flags;
    handle = e.get();
    st.events[handle] = std::move(e);
    *event = static_cast<cudaEvent_t>(const_cast<void*>(handle));
  }
  record(st, "cudaEventCreate", nullptr, 0, -1, err, handle);
  return finish(err);
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaEventDestroy");
  // erase returns how many entries it removed, so an unknown handle fails. A stream already
  // waiting on this event holds its own copy of the Mark.
  if (err == cudaSuccess && st.events.erase(event) == 0) err = cudaErrorInvalidResourceHandle;
  record(st, "cudaEventDestroy", nullptr, 0, -1, err, event);
  return finish(err);
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaEventRecord");
  auto it = st.events.find(event);
  std::shared_ptr<Stream> s;
  if (err == cudaSuccess && it == st.events.end()) err = cudaErrorInvalidResourceHandle;
  if (err == cudaSuccess && !(s = find_stream(st, stream))) err = cudaErrorInvalidResourceHandle;
  if (err == cudaSuccess) {
    std::lock_guard<std::mutex> lk(s->m);
    // The mark is the stream's enqueued count at this moment: the event completes once everything
    // queued so far has run. Recording again replaces the mark.
    it->second->mark = {s, s->enqueued};
  }
  record(st, "cudaEventRecord", stream, 0, -1, err, event);
  return finish(err);
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  State& st = state();
  Mark mark;
  {
    std::lock_guard<std::mutex> g(st.m);
    cudaError_t err = injected(st, "cudaEventSynchronize");
    auto it = st.events.find(event);
    if (err == cudaSuccess && it == st.events.end()) err = cudaErrorInvalidResourceHandle;
    record(st, "cudaEventSynchronize", nullptr, 0, -1, err, event);
    if (err != cudaSuccess) return finish(err);
    // An event that was never recorded has an empty mark, so synchronizing on it returns at once.
    mark = it->second->mark;
  }
  wait_for(mark);
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaEventQuery");
  auto it = st.events.find(event);
  if (err == cudaSuccess && it == st.events.end()) err = cudaErrorInvalidResourceHandle;
  // As with cudaStreamQuery, cudaErrorNotReady bypasses finish; an unrecorded event reports
  // success.
  if (err == cudaSuccess && !reached(it->second->mark)) return cudaErrorNotReady;
  return finish(err);
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  (void)flags;
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaStreamWaitEvent");
  auto it = st.events.find(event);
  std::shared_ptr<Stream> s;
  if (err == cudaSuccess && it == st.events.end()) err = cudaErrorInvalidResourceHandle;
  if (err == cudaSuccess && !(s = find_stream(st, stream))) err = cudaErrorInvalidResourceHandle;
  // This queues an operation with no work of its own, so the stream's later work waits behind the
  // event's mark. The mark is copied now, so recording the event again later does not change this
  // wait.
  if (err == cudaSuccess) enqueue(st, s, nullptr, {it->second->mark});
  record(st, "cudaStreamWaitEvent", stream, 0, -1, err, event);
  return finish(err);
}

// -- kernels: registered at load, never run

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaFuncGetAttributes");
  if (err == cudaSuccess && attr == nullptr) err = cudaErrorInvalidValue;
  if (err == cudaSuccess) err = check_function(st, func);
  if (err == cudaSuccess) {
    std::memset(attr, 0, sizeof *attr);
    attr->maxThreadsPerBlock = 1024;
    attr->numRegs = 32;
    // Both versions report the current compute capability, for example 90.
    attr->ptxVersion = g_compute_capability.load();
    attr->binaryVersion = g_compute_capability.load();
    attr->maxDynamicSharedSizeBytes = kSharedPerBlock;
  }
  return finish(err);
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaFuncSetAttribute");
  if (err == cudaSuccess) err = check_function(st, func);
  // Only the dynamic shared memory size is range-checked, up to the opt-in limit; other attributes
  // are accepted and nothing is stored.
  if (err == cudaSuccess && attr == cudaFuncAttributeMaxDynamicSharedMemorySize &&
      (value < 0 || value > kSharedPerBlockOptin)) {
    err = cudaErrorInvalidValue;
  }
  return finish(err);
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, const void* func,
                                                                   int blockSize, size_t dynamicSMemSize,
                                                                   unsigned int flags) {
  (void)flags;
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  cudaError_t err = injected(st, "cudaOccupancyMaxActiveBlocksPerMultiprocessor");
  if (err == cudaSuccess && numBlocks == nullptr) err = cudaErrorInvalidValue;
  if (err == cudaSuccess) err = check_function(st, func);
  if (err == cudaSuccess && (blockSize <= 0 || blockSize > 1024)) err = cudaErrorInvalidValue;
  if (err == cudaSuccess) {
    // Threads, then shared memory (with the per-block reservation) bound the
    // resident blocks.
    size_t blocks = std::min<size_t>(32, kMaxThreadsPerMultiprocessor / blockSize);
    // For blockSize 128 with 48 KiB dynamic, threads allow 16 blocks, but 233472 / (49152 + 1024)
    // = 4 limits the result to 4.
    blocks = std::min<size_t>(blocks, kSharedPerMultiprocessor / (dynamicSMemSize + 1024));
    *numBlocks = static_cast<int>(blocks);
  }
  return finish(err);
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                          size_t dynamicSMemSize) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(numBlocks, func, blockSize, dynamicSMemSize,
                                                                cudaOccupancyDefault);
}

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                             cudaStream_t stream) {
  (void)func, (void)gridDim, (void)blockDim, (void)args;
  // Only the stream and the shared memory size are used, for the log and the error.
  return fail_launch(stream, sharedMem);
}

cudaError_t cudaLaunchKernelExC(const cudaLaunchConfig_t* config, const void* func, void** args) {
  (void)func, (void)args;
  // A null config fails before fail_launch, so nothing is logged.
  if (config == nullptr) return finish(cudaErrorInvalidValue);
  return fail_launch(config->stream, config->dynamicSmemBytes);
}

void** __cudaRegisterFatBinary(void* fatCubin) {
  (void)fatCubin;
  // Every binary shares this one handle, and the other registration hooks ignore it.
  static void* handle = nullptr;
  return &handle;
}

void __cudaRegisterFatBinaryEnd(void** fatCubinHandle) { (void)fatCubinHandle; }

void __cudaUnregisterFatBinary(void** fatCubinHandle) { (void)fatCubinHandle; }

void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char* deviceFun,
                            const char* deviceName, int thread_limit, uint3* tid, uint3* bid,
                            dim3* bDim, dim3* gDim, int* wSize) {
  (void)fatCubinHandle, (void)deviceFun, (void)thread_limit, (void)tid, (void)bid, (void)bDim,
      (void)gDim, (void)wSize;
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  // The device name is copied into the map; registering the same host stub again overwrites the
  // name.
  st.kernels[hostFun] = deviceName;
}

void __cudaRegisterVar(void** fatCubinHandle, char* hostVar, char* deviceAddress, const char* deviceName,
                       int ext, size_t size, int constant, int global) {
  (void)fatCubinHandle, (void)hostVar, (void)deviceAddress, (void)deviceName, (void)ext, (void)size,
      (void)constant, (void)global;
}

char __cudaInitModule(void** fatCubinHandle) {
  (void)fatCubinHandle;
  return 1;
}

unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem, struct CUstream_st* stream) {
  // The stack is per thread, so configurations pushed on different threads cannot mix.
  t_launch_configs.push_back({gridDim, blockDim, sharedMem, stream});
  return 0;
}

cudaError_t __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem, void* stream) {
  // Popping with nothing pushed fails through finish, which sets the last error.
  if (t_launch_configs.empty()) return finish(cudaErrorMissingConfiguration);
  const LaunchConfig c = t_launch_configs.back();
  t_launch_configs.pop_back();
  *gridDim = c.grid;
  *blockDim = c.block;
  *sharedMem = c.shared;
  *static_cast<cudaStream_t*>(stream) = c.stream;
  return cudaSuccess;
}

// The kernel handle is the host stub's own address; no lookup in kernels happens here.
cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* fun) {
  *kernel = reinterpret_cast<cudaKernel_t>(const_cast<void*>(fun));
  return cudaSuccess;
}

cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                               cudaStream_t stream) {
  (void)kernel, (void)gridDim, (void)blockDim, (void)args;
  return fail_launch(stream, sharedMem);
}

// ---- hooks -----------------------------------------------------------------

void cudasim_reset(void) {
  // Streams, events, device allocations and the kernel table survive. Unpausing each stream under
  // its own mutex also wakes workers that were held only by the cleared paused_all.
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  st.log.clear();
  st.failures.clear();
  st.pinned.clear();
  st.paused_all.store(false);
  for_each_stream(st, [](const std::shared_ptr<Stream>& s) { set_paused(*s, false); });
  g_compute_capability.store(kComputeCapability);
}

void cudasim_set_compute_capability(int major_minor) {
  // Values of 0 or below restore the build's capability.
  g_compute_capability.store(major_minor > 0 ? major_minor : kComputeCapability);
}

size_t cudasim_log_size(void) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  return st.log.size();
}

int cudasim_log_entry(size_t index, cudasim_op* out) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  // A null out is treated the same as an index out of range.
  if (index >= st.log.size() || out == nullptr) return -1;
  *out = st.log[index];
  return 0;
}

size_t cudasim_log_count(const char* function) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  return size_t(std::count_if(st.log.begin(), st.log.end(), [&](const cudasim_op& op) {
    // A null name matches no entry, so the count is 0.
    return function != nullptr && std::strcmp(op.function, function) == 0;
  }));
}

void cudasim_clear_log(void) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  st.log.clear();
}

int cudasim_pause_stream(cudaStream_t stream) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  // Pausing a default-stream handle creates the default stream if it does not exist yet.
  std::shared_ptr<Stream> s = find_stream(st, stream);
  if (!s) return cudaErrorInvalidResourceHandle;
  set_paused(*s, true);
  return cudaSuccess;
}

int cudasim_resume_stream(cudaStream_t stream) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  std::shared_ptr<Stream> s = find_stream(st, stream);
  if (!s) return cudaErrorInvalidResourceHandle;
  set_paused(*s, false);
  return cudaSuccess;
}

void cudasim_pause_all(void) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  // Only the flag changes: workers see it at their next predicate check, and an operation already
  // dequeued still runs. Pausing wakes nobody, so no notify is needed.
  st.paused_all.store(true);
}

void cudasim_resume_all(void) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  st.paused_all.store(false);
  // Wake each worker under its own mutex, so none misses the change between
  // testing the flag and waiting.
  for_each_stream(st, [](const std::shared_ptr<Stream>& s) { set_paused(*s, false); });
}

void cudasim_inject_failure(const char* function, int error, int skip, int count) {
  // A count of 0 would never fail a call, so the injection is dropped; a negative skip counts as
  // 0.
  if (function == nullptr || count == 0) return;
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  st.failures.push_back({function, static_cast<cudaError_t>(error), std::max(skip, 0), count});
}

size_t cudasim_pinned_count(void) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  return st.pinned.size();
}

int cudasim_pinned_range(size_t index, void** base, size_t* bytes) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  if (index >= st.pinned.size()) return -1;
  // std::next walks the map step by step, so this is linear in index.
  auto it = std::next(st.pinned.begin(), static_cast<std::ptrdiff_t>(index));
  if (base) *base = reinterpret_cast<void*>(it->first);
  if (bytes) *bytes = it->second;
  return 0;
}

int cudasim_is_pinned(const void* ptr, size_t bytes) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  return is_pinned_range(st, ptr, bytes) ? 1 : 0;
}

size_t cudasim_device_allocations(void) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  return st.device.size();
}

size_t cudasim_device_bytes(void) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  return st.device_bytes;
}

int cudasim_on_stream_thread(cudaStream_t* stream) {
  // Only threads started by run_worker have t_is_worker set.
  if (!t_is_worker) return 0;
  if (stream) *stream = static_cast<cudaStream_t>(const_cast<void*>(t_worker_handle));
  return 1;
}

}  // extern "C"
