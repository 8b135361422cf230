// The CUDA runtime stand-in: what the module's tests rely on it for.
#include "cudasim.h"

#include <gtest/gtest.h>

// CudaCheckRaisesWithSourceLineAndText expects exactly this string as the source name in the error
// message, so it is defined before cuda_check.h is included.
#define XQ_CUDA_SOURCE "tests/cpp/cudasim/cudasim_test"
#include "cuda/cuda_check.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Probes the tests call: a kernel launch, that kernel's handle, a check that the build targets a
// given SM number, and a scan that only sizes its storage when given null storage.
cudaError_t launch_probe(float* x, int n, cudaStream_t stream);
const void* launch_probe_kernel();
bool launch_probe_built_for(int sm);
cudaError_t scan_probe(const int* in, int* out, int n, void* storage, size_t* bytes, cudaStream_t stream);

namespace {

class CudaSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset also cancels injected failures, which InjectedFailuresHitTheChosenCall relies on after
    // its failing copies.
    cudasim::reset();
    (void)cudaGetLastError();
    // Counted after reset, so the leak check compares against the state this test starts from.
    allocations_before_ = cudasim::device_allocations();
  }
  void TearDown() override {
    // Resume first, so any stream a test left paused drains before the synchronize below waits on
    // it.
    cudasim::resume_all();
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Only the count is compared, so a test that allocates and frees the same number of blocks
    // passes.
    EXPECT_EQ(cudasim::device_allocations(), allocations_before_) << "device memory leaked by the test";
  }
  size_t allocations_before_ = 0;
};

// On failure the EXPECT records it and the pointer comes back as nullptr, because a failed call
// writes nothing to p. Example: device_alloc<char>(64) asks for 64 bytes.
template <class T>
T* device_alloc(size_t n) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
  return static_cast<T*>(p);
}

// What a host function saw when it ran.
struct Seen {
  // Host functions append from stream worker threads while the test thread reads, so every access
  // to the vectors goes through this mutex.
  std::mutex m;
  std::vector<int> values;
  std::vector<std::thread::id> threads;
  // The stream the worker reported, or the marker value when the function did not run on a stream
  // thread.
  std::vector<cudaStream_t> on_stream;
};

// Passed to cudaLaunchHostFunc by address, so it must outlive the queued call.
struct HostTask {
  Seen* seen;
  // record_task dereferences this device pointer directly on the host.
  const int* device_value;  // read when the task runs
};

// Records the value at device_value, the calling thread, and the stream whose worker runs it.
void record_task(void* p) {
  auto* t = static_cast<HostTask*>(p);
  // Preset to a marker so that a call that is not on a stream thread stores something no real
  // stream compares equal to.
  cudaStream_t s = reinterpret_cast<cudaStream_t>(uintptr_t(0xdead));
  // Nonzero means the caller is a stream's worker, with s set to that stream.
  const bool on_worker = cudasim_on_stream_thread(&s) != 0;
  std::lock_guard<std::mutex> lk(t->seen->m);
  t->seen->values.push_back(*t->device_value);
  t->seen->threads.push_back(std::this_thread::get_id());
  t->seen->on_stream.push_back(on_worker ? s : reinterpret_cast<cudaStream_t>(uintptr_t(0xdead)));
}

// Copies, fills and host functions queued on one stream run in queue order, on
// the stream's own thread: each host function sees the value the copy just
// before it wrote, and the final read-back sees the last fill.
TEST_F(CudaSim, OneStreamRunsItsQueueInOrderOnItsThread) {
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  int* d = device_alloc<int>(1);
  constexpr int kSteps = 64;
  std::vector<int> host(kSteps);
  // Both vectors are sized before queueing, so &host[i] and &tasks[i] stay valid until the stream
  // reads them later.
  std::vector<HostTask> tasks(kSteps);
  Seen seen;
  for (int i = 0; i < kSteps; ++i) {
    host[i] = 1000 + i;
    tasks[i] = {&seen, d};
    // A copy then a host function per step: step i sees 1000 + i only if the queue runs strictly
    // in order.
    ASSERT_EQ(cudaMemcpyAsync(d, &host[i], sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
    ASSERT_EQ(cudaLaunchHostFunc(s, record_task, &tasks[i]), cudaSuccess);
  }
  // Fills each of the four bytes with 0x7F, so the read-back below is 0x7F7F7F7F.
  ASSERT_EQ(cudaMemsetAsync(d, 0x7F, sizeof(int), s), cudaSuccess);
  int back = 0;
  ASSERT_EQ(cudaMemcpyAsync(&back, d, sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);

  ASSERT_EQ(seen.values.size(), size_t(kSteps));
  for (int i = 0; i < kSteps; ++i) {
    EXPECT_EQ(seen.values[i], 1000 + i) << "step " << i;
    // All 64 functions ran on the same thread, one worker per stream.
    EXPECT_EQ(seen.threads[i], seen.threads[0]);
    EXPECT_EQ(seen.on_stream[i], s);
  }
  // The worker is not the test's own thread.
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
  EXPECT_EQ(back, 0x7F7F7F7F);
  cudaStream_t none;
  // The test thread is not a stream worker, so the query returns 0.
  EXPECT_EQ(cudasim_on_stream_thread(&none), 0);

  // Each stream has a thread of its own.
  cudaStream_t other = nullptr;
  ASSERT_EQ(cudaStreamCreate(&other), cudaSuccess);
  HostTask t{&seen, d};
  ASSERT_EQ(cudaLaunchHostFunc(other, record_task, &t), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(other), cudaSuccess);
  // The other stream's task ran on a different thread from stream s's worker.
  EXPECT_NE(seen.threads.back(), seen.threads[0]);
  EXPECT_EQ(seen.on_stream.back(), other);

  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(other), cudaSuccess);
}

// The log keeps every queued operation with its arguments, in call order.
TEST_F(CudaSim, LogRecordsOperationsWithTheirArguments) {
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  char* d = device_alloc<char>(64);
  char host[64] = {};
  // Cleared so the log holds only the five calls below: two copies, a fill, a synchronize and a
  // free.
  cudasim::clear_log();
  ASSERT_EQ(cudaMemcpyAsync(d + 8, host, 16, cudaMemcpyHostToDevice, s), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(d, 3, 5, s), cudaSuccess);
  // A copy on the default stream is logged with a null stream.
  ASSERT_EQ(cudaMemcpyAsync(host, d, 64, cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  ASSERT_EQ(cudaFree(d), cudaSuccess);

  const auto ops = cudasim::ops();
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[0].function, "cudaMemcpyAsync");
  EXPECT_EQ(ops[0].stream, s);
  EXPECT_EQ(ops[0].bytes, 16u);
  EXPECT_EQ(ops[0].kind, cudaMemcpyHostToDevice);
  EXPECT_EQ(ops[0].dst, d + 8);
  EXPECT_EQ(ops[0].src, host);
  EXPECT_EQ(ops[1].function, "cudaMemsetAsync");
  EXPECT_EQ(ops[1].bytes, 5u);
  // For a fill, the log's kind field holds the fill value, here 3.
  EXPECT_EQ(ops[1].kind, 3);
  EXPECT_EQ(ops[2].stream, nullptr);
  EXPECT_EQ(ops[2].kind, cudaMemcpyDeviceToHost);
  EXPECT_EQ(ops[3].function, "cudaStreamSynchronize");
  EXPECT_EQ(ops[4].function, "cudaFree");
  // A free logs the freed pointer in dst.
  EXPECT_EQ(ops[4].dst, d);
  for (const auto& op : ops) EXPECT_EQ(op.result, cudaSuccess);
  EXPECT_EQ(cudasim::ops("cudaMemcpyAsync").size(), 2u);
  // The C-callable count agrees with the C++ query.
  EXPECT_EQ(cudasim_log_count("cudaMemcpyAsync"), 2u);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// The CUDA error check over a failing call: the message names this file and
// the check's line, and the error no longer lingers as the last error.
TEST_F(CudaSim, CudaCheckRaisesWithSourceLineAndText) {
  std::string message;
  int line = 0;
  try {
    // Set on the line just before the check, so line matches the line number the message reports.
    line = __LINE__ + 1;
    XQ_CUDA_CHECK(cudaSetDevice(1));
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "CUDA error at tests/cpp/cudasim/cudasim_test:" + std::to_string(line) + " - invalid device ordinal");
  // The check consumes the error, so it is no longer the last error.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_NO_THROW(XQ_CUDA_CHECK(cudaSetDevice(0)));
}

// A paused stream holds its queue (queries report not ready, memory is
// untouched) until it is resumed; pause_all also holds streams created later.
TEST_F(CudaSim, PausedStreamsRunNothingUntilResumed) {
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  int* d = device_alloc<int>(1);
  const int one = 1;
  int back = -1;
  cudaEvent_t done = nullptr;
  ASSERT_EQ(cudaEventCreate(&done), cudaSuccess);
  {
    // Holds only stream s, and only until the end of this block.
    cudasim::PauseGuard pause(s);
    ASSERT_EQ(cudaMemcpyAsync(d, &one, sizeof one, cudaMemcpyHostToDevice, s), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(&back, d, sizeof back, cudaMemcpyDeviceToHost, s), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(done, s), cudaSuccess);
    // Not-ready is a query result; the check at the end of the block shows it does not become the
    // last error.
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
    EXPECT_EQ(cudaEventQuery(done), cudaErrorNotReady);
    EXPECT_EQ(back, -1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not ready is not an error";
  }
  // The guard is gone, so the queue runs; waiting on the event covers both copies, leaving back at
  // 1.
  ASSERT_EQ(cudaEventSynchronize(done), cudaSuccess);
  EXPECT_EQ(back, 1);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);

  cudaStream_t later = nullptr;
  Seen seen;
  HostTask t{&seen, d};
  {
    // A default-constructed guard pauses all streams, including one created inside its scope.
    cudasim::PauseGuard all;
    ASSERT_EQ(cudaStreamCreate(&later), cudaSuccess);
    ASSERT_EQ(cudaLaunchHostFunc(later, record_task, &t), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(later), cudaErrorNotReady);
    // Taken because the worker would append under this same lock.
    std::lock_guard<std::mutex> lk(seen.m);
    EXPECT_TRUE(seen.values.empty());
  }
  // Leaving the guard's scope lets the queued host function run exactly once.
  ASSERT_EQ(cudaStreamSynchronize(later), cudaSuccess);
  EXPECT_EQ(seen.values.size(), 1u);

  EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(later), cudaSuccess);
}

// A stream that waits for an event of another stream runs nothing after the
// wait until the other stream reached the event; the legacy default stream
// waits for the blocking streams' earlier work.
TEST_F(CudaSim, EventsAndTheDefaultStreamOrderStreamsAgainstEachOther) {
  cudaStream_t a = nullptr, b = nullptr;
  ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
  cudaEvent_t ev = nullptr;
  ASSERT_EQ(cudaEventCreate(&ev), cudaSuccess);
  int* d = device_alloc<int>(2);
  // The copies read these only when the stream runs, so they must stay alive until then.
  const int v = 42, w = 7, w2 = 8;  // sources outlive the asynchronous copies
  Seen seen;
  HostTask t{&seen, d};
  {
    // With a paused, its copy and event record wait; b waits on ev, so b's host function waits
    // too.
    cudasim::PauseGuard pause(a);
    ASSERT_EQ(cudaMemcpyAsync(d, &v, sizeof v, cudaMemcpyHostToDevice, a), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(ev, a), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(b, ev, 0), cudaSuccess);
    ASSERT_EQ(cudaLaunchHostFunc(b, record_task, &t), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(b), cudaErrorNotReady);

    // The default stream queues behind stream a's copy.
    ASSERT_EQ(cudaMemcpyAsync(d + 1, &w, sizeof w, cudaMemcpyHostToDevice, nullptr), cudaSuccess);
    // The legacy default stream queues behind stream a's pending copy, so it is not ready either.
    EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady);
  }
  // After resuming, b runs only once a's copy has landed, so the task reads 42 from d[0].
  ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
  ASSERT_EQ(seen.values.size(), 1u);
  EXPECT_EQ(seen.values[0], 42);
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);

  // A non-blocking stream does not wait for the default stream.
  cudaStream_t nb = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&nb, cudaStreamNonBlocking), cudaSuccess);
  {
    // Pauses only the default stream; the non-blocking stream's task still runs and its
    // synchronize returns.
    cudasim::PauseGuard pause(nullptr);
    ASSERT_EQ(cudaMemcpyAsync(d + 1, &w2, sizeof w2, cudaMemcpyHostToDevice, nullptr), cudaSuccess);
    ASSERT_EQ(cudaLaunchHostFunc(nb, record_task, &t), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(nb), cudaSuccess);
    // The default stream still holds its copy, since the guard has not ended.
    EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady);
  }
  EXPECT_EQ(cudaEventDestroy(ev), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  for (cudaStream_t s : {a, b, nb}) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// An injected failure hits exactly the chosen call, does nothing, is logged,
// and becomes the thread's last error.
TEST_F(CudaSim, InjectedFailuresHitTheChosenCall) {
  // skip=1 lets the first cudaMalloc through and fails the second; only one call fails, so the
  // third succeeds.
  cudasim::fail("cudaMalloc", cudaErrorMemoryAllocation, /*skip=*/1);
  void* p0 = nullptr;
  // Preset to a nonzero value to show that a failed call leaves its output untouched.
  void* p1 = reinterpret_cast<void*>(uintptr_t(0x1));
  void* p2 = nullptr;
  EXPECT_EQ(cudaMalloc(&p0, 16), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&p1, 16), cudaErrorMemoryAllocation);
  EXPECT_EQ(p1, reinterpret_cast<void*>(uintptr_t(0x1))) << "a failed call writes nothing";
  // Peek leaves the error in place, and the first get clears it, so the second get returns
  // success.
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&p2, 16), cudaSuccess);
  const auto mallocs = cudasim::ops("cudaMalloc");
  ASSERT_EQ(mallocs.size(), 3u);
  EXPECT_EQ(mallocs[1].result, cudaErrorMemoryAllocation);
  // Only the two successful allocations, p0 and p2, count.
  EXPECT_EQ(cudasim::device_allocations(), allocations_before_ + 2);

  // A failed copy queues nothing; count -1 fails every call.
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  const int v = 5;
  int back = 0;
  // Skip 0 with count -1 fails every cudaMemcpyAsync until reset.
  cudasim::fail("cudaMemcpyAsync", cudaErrorInsufficientDriver, 0, -1);
  EXPECT_EQ(cudaMemcpyAsync(p0, &v, sizeof v, cudaMemcpyHostToDevice, s), cudaErrorInsufficientDriver);
  EXPECT_EQ(cudaMemcpyAsync(p0, &v, sizeof v, cudaMemcpyHostToDevice, s), cudaErrorInsufficientDriver);
  cudasim::reset();
  // After reset, copies succeed again on the same stream.
  EXPECT_EQ(cudaMemcpyAsync(&back, p0, sizeof back, cudaMemcpyDeviceToHost, s), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  // Neither failed copy reached p0, so back does not come out as 5.
  EXPECT_NE(back, v);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInsufficientDriver),
               "CUDA driver version is insufficient for CUDA runtime version");

  EXPECT_EQ(cudaFree(p0), cudaSuccess);
  EXPECT_EQ(cudaFree(p2), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// Device sides of copies and fills must lie inside one live allocation; handles
// must be live.
TEST_F(CudaSim, RefusesWhatTheRuntimeRefuses) {
  char* d = device_alloc<char>(32);
  char host[64] = {};
  // Each call runs while the array is built, in listed order, so "destroyed stream" runs before
  // "second destruction".
  struct Case {
    const char* what;
    cudaError_t got;
    cudaError_t want;
  };
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // Destroyed at once, so s is a dead handle for the cases below.
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  int stray = 0;
  // Bounds against the 32-byte block: d+30 plus 4 bytes ends at 34, past the end; d+1 plus 32 ends
  // at 33; d+28 plus 4 ends exactly at 32 and is accepted.
  const Case cases[] = {
      {"host pointer as device destination",
       cudaMemcpyAsync(host, host + 32, 8, cudaMemcpyHostToDevice, nullptr), cudaErrorInvalidValue},
      {"copy past the allocation", cudaMemcpyAsync(d + 30, host, 4, cudaMemcpyHostToDevice, nullptr),
       cudaErrorInvalidValue},
      {"device to host from host memory", cudaMemcpy(host, host + 8, 8, cudaMemcpyDeviceToHost),
       cudaErrorInvalidValue},
      {"fill past the allocation", cudaMemsetAsync(d + 1, 0, 32, nullptr), cudaErrorInvalidValue},
      {"free of a non-device pointer", cudaFree(&stray), cudaErrorInvalidValue},
      {"destroyed stream", cudaMemcpyAsync(d, host, 4, cudaMemcpyHostToDevice, s),
       cudaErrorInvalidResourceHandle},
      {"second destruction", cudaStreamDestroy(s), cudaErrorInvalidResourceHandle},
      {"device 1", cudaSetDevice(1), cudaErrorInvalidDevice},
      {"copy inside the allocation", cudaMemcpyAsync(d + 28, host, 4, cudaMemcpyHostToDevice, nullptr),
       cudaSuccess},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  // Once freed, the pointer no longer names a live allocation.
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue) << "double free";
  // A free of null succeeds without doing anything.
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
}

// Registered ranges: overlaps refused, unregistration only by start address,
// copies report whether their host side is pinned.
TEST_F(CudaSim, PinnedRegistry) {
  std::vector<char> buf(4096);
  char* p = buf.data();
  // Registers [1024, 2048) of the buffer.
  EXPECT_EQ(cudaHostRegister(p + 1024, 1024, 0), cudaSuccess);
  EXPECT_EQ(cudaHostRegister(p + 1024, 1024, 0), cudaErrorHostMemoryAlreadyRegistered);
  // [512, 1536) overlaps the registered range, as does [2047, 2063) by its first byte.
  EXPECT_EQ(cudaHostRegister(p + 512, 1024, 0), cudaErrorHostMemoryAlreadyRegistered);
  EXPECT_EQ(cudaHostRegister(p + 2047, 16, 0), cudaErrorHostMemoryAlreadyRegistered);
  // Ranges are half-open, so [2048, 2560) only touches the first range and is accepted.
  EXPECT_EQ(cudaHostRegister(p + 2048, 512, 0), cudaSuccess) << "adjacent range";
  EXPECT_EQ(cudaHostRegister(p, 1024, 0), cudaSuccess) << "adjacent range below";
  // Reported sorted by base: p was registered last yet comes first.
  const auto ranges = cudasim::pinned();
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].base, p);
  EXPECT_EQ(ranges[1].base, p + 1024);
  EXPECT_EQ(ranges[1].bytes, 1024u);
  // 1500 + 548 = 2048 ends exactly at the range's end; 549 bytes cross into the next range, and a
  // span over two ranges counts as not pinned.
  EXPECT_TRUE(cudasim::is_pinned(p + 1500, 548));
  EXPECT_FALSE(cudasim::is_pinned(p + 1500, 549)) << "spans two ranges";
  // p+2560 is the first byte past [2048, 2560).
  EXPECT_FALSE(cudasim::is_pinned(p + 2560, 1));

  char* d = device_alloc<char>(256);
  cudasim::clear_log();
  // The first and third copies use registered host memory; p+3000 lies outside every range.
  ASSERT_EQ(cudaMemcpyAsync(d, p + 1024, 256, cudaMemcpyHostToDevice, nullptr), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(d, p + 3000, 256, cudaMemcpyHostToDevice, nullptr), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(p + 2048, d, 256, cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  const auto copies = cudasim::ops("cudaMemcpyAsync");
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_TRUE(copies[0].host_pinned);
  EXPECT_FALSE(copies[1].host_pinned);
  EXPECT_TRUE(copies[2].host_pinned);

  // Only a range's start address unregisters it; an interior address is refused.
  EXPECT_EQ(cudaHostUnregister(p + 1025), cudaErrorHostMemoryNotRegistered);
  EXPECT_EQ(cudaHostUnregister(p + 1024), cudaSuccess);
  EXPECT_EQ(cudaHostUnregister(p + 1024), cudaErrorHostMemoryNotRegistered);
  EXPECT_EQ(cudasim_pinned_count(), 2u);
  // The refused unregister is still logged, with zero bytes.
  EXPECT_EQ(cudasim::ops("cudaHostUnregister").back().bytes, 0u);
  EXPECT_EQ(cudaHostUnregister(p), cudaSuccess);
  EXPECT_EQ(cudaHostUnregister(p + 2048), cudaSuccess);
  EXPECT_EQ(cudasim_pinned_count(), 0u);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// The device the stand-in presents, and kernels: registered at load (their
// attributes can be queried), never run.
TEST_F(CudaSim, DeviceQueriesAndKernelLaunches) {
  int count = 0, dev = -1, sms = 0, major = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaGetDevice(&dev), cudaSuccess);
  EXPECT_EQ(dev, 0);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  // The device is one the build's GPU code was made for.
  const int sm = prop.major * 10 + prop.minor;
  EXPECT_TRUE(launch_probe_built_for(sm)) << "SM " << sm;
  ASSERT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0), cudaSuccess);
  EXPECT_EQ(sms, prop.multiProcessorCount);
  EXPECT_EQ(major, prop.major);

  cudaFuncAttributes attr;
  EXPECT_EQ(cudaFuncGetAttributes(&attr, launch_probe_kernel()), cudaSuccess);
  EXPECT_EQ(attr.ptxVersion, sm);
  // 100 << 10 is 102400 bytes of dynamic shared memory.
  EXPECT_EQ(cudaFuncSetAttribute(launch_probe_kernel(), cudaFuncAttributeMaxDynamicSharedMemorySize, 100 << 10),
            cudaSuccess);
  int blocks = 0;
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, launch_probe_kernel(), 128, 100 << 10),
            cudaSuccess);
  EXPECT_EQ(blocks, 2);
  int not_a_kernel = 0;
  // An address that is not a registered kernel is refused; the following line clears the resulting
  // last error.
  EXPECT_EQ(cudaFuncGetAttributes(&attr, &not_a_kernel), cudaErrorInvalidDeviceFunction);
  (void)cudaGetLastError();

  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  float* x = device_alloc<float>(300);
  cudasim::clear_log();
  // The launch is logged but never runs, and the probe returns the no-image error; the next line
  // expects no last error to remain.
  EXPECT_EQ(launch_probe(x, 300, s), cudaErrorNoKernelImageForDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  const auto launches = cudasim::ops("cudaLaunchKernel");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].stream, s);
  // For a launch, the log's bytes field holds its dynamic shared memory.
  EXPECT_EQ(launches[0].bytes, 256u) << "dynamic shared memory of the launch";

  // CUB's scan finds a policy for the device, sizes its storage, and fails
  // only at its launch.
  int* counts = device_alloc<int>(64);
  size_t bytes = 0;
  // With null storage the scan only sets bytes, so it succeeds without launching.
  EXPECT_EQ(scan_probe(counts, counts, 64, nullptr, &bytes, s), cudaSuccess);
  EXPECT_GT(bytes, 0u);
  void* storage = device_alloc<char>(bytes);
  cudasim::clear_log();
  // With real storage the scan reaches its launch, which fails the same way.
  EXPECT_EQ(scan_probe(counts, counts, 64, storage, &bytes, s), cudaErrorNoKernelImageForDevice);
  EXPECT_FALSE(cudasim::ops("cudaLaunchKernel").empty());
  (void)cudaGetLastError();
  EXPECT_EQ(cudaFree(storage), cudaSuccess);
  EXPECT_EQ(cudaFree(counts), cudaSuccess);
  EXPECT_EQ(cudaFree(x), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// Threads queueing on their own streams and on one shared stream at once,
// destroying their streams with work still queued: every operation runs once,
// and the device drains before cudaDeviceSynchronize returns.
TEST_F(CudaSim, ConcurrentQueueingFromManyThreads) {
  constexpr int kThreads = 4, kOps = 200;
  cudaStream_t shared = nullptr;
  ASSERT_EQ(cudaStreamCreate(&shared), cudaSuccess);
  std::atomic<int> ran{0};
  // A plain int is enough here because host functions on one stream run one at a time on its
  // single worker.
  int shared_count = 0;  // touched only by the shared stream's worker
  // Lambdas without captures convert to the plain function pointers cudaLaunchHostFunc takes.
  auto bump = [](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); };
  auto bump_plain = [](void* p) { ++*static_cast<int*>(p); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // An ASSERT failing here returns only from this thread's lambda, not from the test.
    threads.emplace_back([&] {
      cudaStream_t own = nullptr;
      ASSERT_EQ(cudaStreamCreate(&own), cudaSuccess);
      for (int i = 0; i < kOps; ++i) {
        ASSERT_EQ(cudaLaunchHostFunc(own, bump, &ran), cudaSuccess);
        ASSERT_EQ(cudaLaunchHostFunc(shared, bump_plain, &shared_count), cudaSuccess);
      }
      // Destroyed with work still queued; the totals below show that work still runs.
      ASSERT_EQ(cudaStreamDestroy(own), cudaSuccess);
    });
  }
  for (auto& th : threads) th.join();
  // Waits for every stream, including work left on the destroyed ones.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(ran.load(), kThreads * kOps);
  // 4 threads times 200 functions gives 800 increments.
  EXPECT_EQ(shared_count, kThreads * kOps);
  EXPECT_EQ(cudaStreamDestroy(shared), cudaSuccess);
}

}  // namespace
