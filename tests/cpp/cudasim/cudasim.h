// Hooks of the CUDA runtime stand-in (library xq_cudasim).
//
// Test builds link xq_cudasim in place of the CUDA runtime: it defines the
// runtime entry points the module's host code calls, with the runtime's own
// prototypes, over host memory and worker threads. What it models:
//  - Device memory is host memory (cudaMalloc maps fresh pages); copies and
//    fills check that their device side lies inside one live allocation.
//  - Every stream is a worker thread that runs the stream's operations in the
//    order they were queued; cudaLaunchHostFunc runs on that thread. The
//    default stream (0, cudaStreamLegacy, cudaStreamPerThread) is one more
//    stream with the legacy ordering against the blocking streams.
//  - Events mark a point of a stream's queue.
//  - cudaHostRegister keeps a registry of pinned ranges; overlapping ranges
//    and unregistering an address that does not start a range fail as in the
//    runtime. Copies are asynchronous whether or not the host side is pinned.
//  - One device, of the compute capability the build's GPU code targets (the
//    highest of XQ_CUDA_ARCHS up to 9.0), or of the one a test sets. Kernels are registered at load but
//    cannot run: every launch fails with cudaErrorNoKernelImageForDevice.
//  - cudaFree, cudaMemcpy and cudaDeviceSynchronize wait for every stream, as
//    the runtime does: resume paused streams before the code under test frees
//    device memory.
//
// Calls are named by their entry point in the log and for injected failures;
// the ...WithFlags variants of stream and event creation go by cudaStreamCreate
// and cudaEventCreate, every kernel launch by cudaLaunchKernel.
//
// The hooks below are plain C for ctypes; the C++ wrappers after them are what
// the C++ tests use. Everything is thread-safe.
#pragma once

#include <cuda_runtime_api.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// One runtime call as the stand-in saw it: every call that queues work,
// allocates, frees, (un)registers, creates, destroys or waits is recorded when
// it is made, in call order, failed calls included. Queries are not recorded.
struct cudasim_op {
  const char* function;  // entry point, e.g. "cudaMemcpyAsync" (static storage)
  cudaStream_t stream;   // stream argument as given; null where the call has none
  size_t bytes;          // bytes copied, set, allocated or registered; else 0
  int kind;              // cudaMemcpyKind of a copy, the byte value of a fill; else -1
  int result;            // the cudaError_t the call returned
  void* dst;             // destination of a copy or fill, the pointer allocated,
                         // freed or (un)registered, the user data of a host function
  const void* src;       // source of a copy; else null
  int host_pinned;       // copies: the host side lies in a registered range
};

// Back to a clean slate: log and injected failures cleared, every stream
// resumed, the pinned registry emptied. Streams, events and device memory
// stay; reset only between tests, while nothing is queued.
void cudasim_reset(void);

size_t cudasim_log_size(void);
// Copies entry `index` to *out: 0, or -1 when index is out of range.
int cudasim_log_entry(size_t index, struct cudasim_op* out);
void cudasim_clear_log(void);
// Entries of `function` in the log.
size_t cudasim_log_count(const char* function);

// A paused stream runs no further operation until resumed (an operation that
// is running finishes). Return a cudaError_t: invalid handle for an unknown stream.
int cudasim_pause_stream(cudaStream_t stream);
int cudasim_resume_stream(cudaStream_t stream);
// Pauses every stream, including those created later, until cudasim_resume_all.
void cudasim_pause_all(void);
void cudasim_resume_all(void);

// The calls of `function` (an entry point name) after the next `skip` ones
// return `error` without doing anything, `count` times (-1: always). Several
// injections for one function count their calls independently.
void cudasim_inject_failure(const char* function, int error, int skip, int count);

size_t cudasim_pinned_count(void);
// Range `index` in address order: 0, or -1 when out of range.
int cudasim_pinned_range(size_t index, void** base, size_t* bytes);
// 1 when [ptr, ptr + bytes) lies inside one registered range.
int cudasim_is_pinned(const void* ptr, size_t bytes);

// Live cudaMalloc allocations and their total bytes.
size_t cudasim_device_allocations(void);
size_t cudasim_device_bytes(void);

// The compute capability the device reports (major x 10 + minor), e.g. 75
// for code that picks its kernels by it; 0 (and cudasim_reset) restores the
// build's. Registered kernels stay as they are.
void cudasim_set_compute_capability(int major_minor);

// 1 when the calling thread is a stream's worker (*stream set to its handle,
// null for the default stream), else 0.
int cudasim_on_stream_thread(cudaStream_t* stream);

#ifdef __cplusplus
}  // extern "C"

#include <string>
#include <vector>

namespace cudasim {

struct Op {
  std::string function;
  cudaStream_t stream;
  size_t bytes;
  int kind;
  cudaError_t result;
  void* dst;
  const void* src;
  bool host_pinned;
};

// The log; with a function name, only that function's entries.
inline std::vector<Op> ops(const char* function = nullptr) {
  std::vector<Op> out;
  cudasim_op e;
  for (size_t i = 0; cudasim_log_entry(i, &e) == 0; ++i) {
    if (function != nullptr && std::string(e.function) != function) continue;
    out.push_back({e.function, e.stream, e.bytes, e.kind, static_cast<cudaError_t>(e.result),
                   e.dst, e.src, e.host_pinned != 0});
  }
  return out;
}
inline void clear_log() { cudasim_clear_log(); }
inline void reset() { cudasim_reset(); }

inline cudaError_t pause(cudaStream_t s) { return static_cast<cudaError_t>(cudasim_pause_stream(s)); }
inline cudaError_t resume(cudaStream_t s) { return static_cast<cudaError_t>(cudasim_resume_stream(s)); }
inline void pause_all() { cudasim_pause_all(); }
inline void resume_all() { cudasim_resume_all(); }

inline void fail(const char* function, cudaError_t error, int skip = 0, int count = 1) {
  cudasim_inject_failure(function, static_cast<int>(error), skip, count);
}

struct PinnedRange {
  void* base;
  size_t bytes;
};
inline std::vector<PinnedRange> pinned() {
  std::vector<PinnedRange> out;
  PinnedRange r;
  for (size_t i = 0; cudasim_pinned_range(i, &r.base, &r.bytes) == 0; ++i) out.push_back(r);
  return out;
}
inline bool is_pinned(const void* p, size_t bytes) { return cudasim_is_pinned(p, bytes) != 0; }

inline size_t device_allocations() { return cudasim_device_allocations(); }
inline void set_compute_capability(int major_minor) { cudasim_set_compute_capability(major_minor); }
inline size_t device_bytes() { return cudasim_device_bytes(); }

// Pauses one stream (or every stream) for a scope, resuming it even when a
// test assertion leaves the scope early.
class PauseGuard {
 public:
  explicit PauseGuard(cudaStream_t s) : stream_(s), all_(false) { pause(s); }
  PauseGuard() : stream_(nullptr), all_(true) { pause_all(); }
  ~PauseGuard() { all_ ? resume_all() : static_cast<void>(resume(stream_)); }
  PauseGuard(const PauseGuard&) = delete;
  PauseGuard& operator=(const PauseGuard&) = delete;

 private:
  cudaStream_t stream_;
  bool all_;
};

}  // namespace cudasim
#endif
