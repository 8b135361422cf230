// The GPU buffer pool and its lease, run over the CUDA runtime stand-in: what
// the pool allocates for each engine type, when, in which order, what it frees,
// and how the lease hands the pool from one prefill call to the next.
#include "cuda/gpu_buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cuda_error_message.h"
#include "cudasim.h"
#include "moe/engine_types.h"

namespace xq {
namespace {

// The sizes every engine type's pool must allocate, written from the byte
// tables of the pool rather than from its code.
template <class W>
struct Expected;
template <>
struct Expected<BF16WeightTraits> {
  static constexpr int64_t bits = 16, scale_bytes = 0;
};
template <>
struct Expected<FP16WeightTraits> {
  static constexpr int64_t bits = 16, scale_bytes = 0;
};
template <>
struct Expected<FP8WeightTraits> {
  static constexpr int64_t bits = 8, scale_bytes = 4;
};
template <>
struct Expected<WNA16WeightTraits> {
  static constexpr int64_t bits = 4, scale_bytes = 2;
};
template <>
struct Expected<NVFP4WeightTraits> {
  static constexpr int64_t bits = 4, scale_bytes = 1;
};
template <>
struct Expected<MXFP4WeightTraits> {
  static constexpr int64_t bits = 4, scale_bytes = 1;
};

struct PoolConfig {
  int E, H, I, batch, top_k, groupK, groupN;
};

// One buffer per line of the pool's table, in allocation order.
std::vector<int64_t> expected_mallocs(const PoolConfig& c, int64_t bits, int64_t scale_bytes) {
  const int64_t E = c.E, H = c.H, I = c.I;
  const int64_t R = int64_t(c.batch) * c.top_k + 7 * E;
  std::vector<int64_t> bytes = {E * (H * I * bits / 8), E * H * I * 2};
  if (scale_bytes > 0) {
    const int64_t rg = std::max<int64_t>(32 / c.groupN, 1);
    const int64_t up = std::max<int64_t>(H / c.groupK, 1) * (I / 32) * rg;
    const int64_t down = std::max<int64_t>(I / c.groupK, 1) * (H / 32) * rg;
    bytes.push_back(E * std::max(up, down) * scale_bytes);
  }
  for (int64_t b : {R * H * 2, R * I * 2, R * I * 2, int64_t(1) << 28}) bytes.push_back(b);
  return bytes;
}

std::vector<int64_t> malloc_bytes(const std::vector<cudasim::Op>& mallocs) {
  std::vector<int64_t> out;
  for (const auto& op : mallocs) out.push_back(int64_t(op.bytes));
  return out;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cudasim::reset();
    allocations_before_ = cudasim::device_allocations();
  }
  void TearDown() override {
    cudasim::resume_all();
    EXPECT_EQ(cudasim::device_allocations(), allocations_before_) << "the test left device memory";
  }
  size_t allocations_before_ = 0;
};

template <class E>
struct PoolOf;
template <class W, class A>
struct PoolOf<MOE_V2<W, A>> {
  using Weights = W;
  using Pool = GpuBufferPool<W, A>;
  static constexpr const char* name = engine_class_name<W, A>;
};

struct PoolName {
  template <class P>
  static std::string GetName(int) {
    return P::name;
  }
};

template <class L>
struct ToTestTypes;
template <class... E>
struct ToTestTypes<TypeList<E...>> {
  using type = ::testing::Types<PoolOf<E>...>;
};

template <class P>
class EveryPoolTest : public PoolTest {};
TYPED_TEST_SUITE(EveryPoolTest, typename ToTestTypes<EngineTypes>::type, PoolName);

// Every engine type allocates its buffers in order with the sizes of its
// format (the scale staging sized by the larger of the gate/up and the down
// projection, and absent for the 16-bit formats), then eight streams each
// followed by its event; the view slots name those buffers; free releases
// them all in order and the pool allocates afresh with a new engine's sizes.
TYPED_TEST(EveryPoolTest, AllocatesPerFormatAndFreesEverything) {
  using W = typename TypeParam::Weights;
  using Pool = typename TypeParam::Pool;
  Pool& pool = Pool::instance();
  ASSERT_EQ(&pool, &Pool::instance());
  ASSERT_FALSE(pool.is_allocated());

  const PoolConfig configs[] = {
      {8, 64, 256, 4, 2, 128, 128},    // one K group of the gate/up input: up scales > down scales
      {4, 256, 64, 3, 8, 128, 1},      // per-row scales, down scales > up scales
      {3, 64, 96, 1, 1, 32, 64},       // groupN above the 32-row block: one row group
      {2, 32, 64, 16, 4, 512, 32},     // groupK above both inputs
  };
  for (const PoolConfig& c : configs) {
    SCOPED_TRACE("E=" + std::to_string(c.E) + " H=" + std::to_string(c.H) + " I=" + std::to_string(c.I) +
                 " groupK=" + std::to_string(c.groupK) + " groupN=" + std::to_string(c.groupN));
    cudasim::clear_log();
    pool.allocate(c.E, c.H, c.I, c.batch, c.top_k, c.groupK, c.groupN);
    ASSERT_TRUE(pool.is_allocated());
    EXPECT_EQ(pool.max_rows(), int64_t(c.batch) * c.top_k + 7 * c.E);

    const auto mallocs = cudasim::ops("cudaMalloc");
    EXPECT_EQ(malloc_bytes(mallocs), expected_mallocs(c, Expected<W>::bits, Expected<W>::scale_bytes));
    std::vector<std::string> creations;
    for (const auto& op : cudasim::ops()) {
      if (op.function != "cudaMalloc") creations.push_back(op.function);
    }
    std::vector<std::string> want_creations;
    for (int i = 0; i < 8; ++i) {
      want_creations.push_back("cudaStreamCreate");
      want_creations.push_back("cudaEventCreate");
    }
    EXPECT_EQ(creations, want_creations);

    // Slots: 0 and 3 the activation rows, 1 up, 2 gate, 4 weight staging,
    // 5 scale staging or null, 6 dequantised weights, 7 workspace.
    const bool scaled = Expected<W>::scale_bytes > 0;
    const size_t n = mallocs.size();
    ASSERT_EQ(n, scaled ? 7u : 6u);
    {
      auto lease = pool.acquire();
      void* const* v = lease.view();
      EXPECT_EQ(v[4], mallocs[0].dst);
      EXPECT_EQ(v[6], mallocs[1].dst);
      EXPECT_EQ(v[5], scaled ? mallocs[2].dst : nullptr);
      EXPECT_EQ(v[0], mallocs[n - 4].dst);
      EXPECT_EQ(v[3], v[0]);
      EXPECT_EQ(v[1], mallocs[n - 3].dst);
      EXPECT_EQ(v[2], mallocs[n - 2].dst);
      EXPECT_EQ(v[7], mallocs[n - 1].dst);
    }

    // Upload stream and event of expert e are those of slot e mod 8.
    std::vector<cudaStream_t> streams;
    for (int i = 0; i < 8; ++i) {
      EXPECT_NE(pool.stream(i), nullptr);
      EXPECT_NE(pool.event(i), nullptr);
      streams.push_back(pool.stream(i));
    }
    std::sort(streams.begin(), streams.end());
    EXPECT_EQ(std::unique(streams.begin(), streams.end()), streams.end()) << "eight distinct streams";
    EXPECT_EQ(pool.stream(9), pool.stream(1));
    EXPECT_EQ(pool.event(9), pool.event(1));
    EXPECT_EQ(pool.stream(16), pool.stream(0));

    cudasim::clear_log();
    pool.free();
    EXPECT_FALSE(pool.is_allocated());
    EXPECT_EQ(pool.max_rows(), int64_t(c.batch) * c.top_k + 7 * c.E) << "free keeps max_rows";
    const auto frees = cudasim::ops("cudaFree");
    ASSERT_EQ(frees.size(), n);
    // Freed in the order weight staging, scale staging, dequantised weights,
    // activation rows, up, gate, workspace.
    std::vector<void*> want_order = {mallocs[0].dst};
    if (scaled) want_order.push_back(mallocs[2].dst);
    want_order.push_back(mallocs[1].dst);
    for (size_t i = n - 4; i < n; ++i) want_order.push_back(mallocs[i].dst);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(frees[i].dst, want_order[i]) << "free " << i;
    EXPECT_EQ(cudasim::ops("cudaEventDestroy").size(), 8u);
    EXPECT_EQ(cudasim::ops("cudaStreamDestroy").size(), 8u);
    EXPECT_EQ(pool.stream(3), nullptr);
    EXPECT_EQ(cudasim::device_allocations(), this->allocations_before_);
  }
}

using Bf16Pool = GpuBufferPool<BF16WeightTraits, BFloat16>;
using Fp8Pool = GpuBufferPool<FP8WeightTraits, BFloat16>;
using Nvfp4HalfPool = GpuBufferPool<NVFP4WeightTraits, Float16>;

// The first engine sizes the pool: a later allocate (a second engine of the
// type, larger) changes nothing. Free on an empty pool does nothing.
TEST_F(PoolTest, AllocatesOnceAndFreeOfAnEmptyPoolDoesNothing) {
  Fp8Pool& pool = Fp8Pool::instance();
  cudasim::clear_log();
  pool.free();
  EXPECT_TRUE(cudasim::ops().empty());

  pool.allocate(4, 64, 64, 2, 2, 32, 1);
  const auto first = cudasim::ops();
  pool.allocate(64, 1024, 1024, 256, 8, 128, 128);
  EXPECT_EQ(cudasim::ops().size(), first.size());
  EXPECT_EQ(pool.max_rows(), 2 * 2 + 7 * 4);
  pool.free();
}

// The activation type does not matter and pools of different engine types
// are independent objects.
TEST_F(PoolTest, PoolsOfDifferentTypesAreIndependent) {
  auto& a = GpuBufferPool<NVFP4WeightTraits, BFloat16>::instance();
  auto& b = Nvfp4HalfPool::instance();
  EXPECT_NE(static_cast<void*>(&a), static_cast<void*>(&b));
  a.allocate(2, 64, 64, 1, 1, 16, 1);
  EXPECT_TRUE(a.is_allocated());
  EXPECT_FALSE(b.is_allocated());
  cudasim::clear_log();
  b.allocate(2, 64, 64, 1, 1, 16, 1);
  std::vector<int64_t> half = malloc_bytes(cudasim::ops("cudaMalloc"));
  EXPECT_EQ(half, expected_mallocs({2, 64, 64, 1, 1, 16, 1}, 4, 1));
  auto lease_a = a.acquire();
  auto lease_b = b.acquire();  // would wait forever if the two shared a lock
  EXPECT_NE(lease_a.view()[0], lease_b.view()[0]);
  a.free();
  b.free();
}

// Sizes are products of 32-bit values that overflow 32 bits; no byte is
// touched, so the simulated device memory holds them.
TEST_F(PoolTest, SizesAreFormedIn64Bits) {
  Bf16Pool& pool = Bf16Pool::instance();
  cudasim::clear_log();
  const PoolConfig big{256, 7168, 2048, 4096, 8, 128, 128};
  pool.allocate(big.E, big.H, big.I, big.batch, big.top_k, big.groupK, big.groupN);
  EXPECT_EQ(malloc_bytes(cudasim::ops("cudaMalloc")), expected_mallocs(big, 16, 0));
  EXPECT_GT(cudasim::ops("cudaMalloc")[0].bytes, size_t(1) << 32);
  pool.free();
}

TEST_F(PoolTest, QuantisedFormatsRefuseGroupsBelowOne) {
  Fp8Pool& pool = Fp8Pool::instance();
  cudasim::clear_log();
  EXPECT_THROW(pool.allocate(4, 64, 64, 1, 1, 0, 1), std::invalid_argument);
  EXPECT_THROW(pool.allocate(4, 64, 64, 1, 1, 128, 0), std::invalid_argument);
  EXPECT_TRUE(cudasim::ops().empty());
  // The 16-bit formats ignore the groups.
  Bf16Pool::instance().allocate(4, 64, 64, 1, 1, 0, 0);
  EXPECT_TRUE(Bf16Pool::instance().is_allocated());
  Bf16Pool::instance().free();
}

size_t succeeded(const char* function) {
  const auto ops = cudasim::ops(function);
  return size_t(std::count_if(ops.begin(), ops.end(), [](const cudasim::Op& op) { return op.result == cudaSuccess; }));
}

int error_line(const std::string& message, const std::string& text) {
  return xq_test::cuda_error_line(message, "csrc/cuda/moe_v2_gpu_memory", text);
}

// Any failing call of allocate raises the CUDA error naming the line of its
// own check, and leaves the pool empty (nothing allocated, no stream or event
// left), so the next allocate starts from scratch and succeeds.
TEST_F(PoolTest, FailedAllocateRaisesTheCudaErrorAndLeavesThePoolEmpty) {
  struct Failure {
    const char* function;
    int skip;
  };
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled ? "FP8" : "BF16");
    std::vector<Failure> failures;
    for (int i = 0; i < (scaled ? 7 : 6); ++i) failures.push_back({"cudaMalloc", i});
    for (int i : {0, 5}) {
      failures.push_back({"cudaStreamCreate", i});
      failures.push_back({"cudaEventCreate", i});
    }
    std::vector<int> lines;
    for (const Failure& f : failures) {
      SCOPED_TRACE(std::string(f.function) + " #" + std::to_string(f.skip));
      cudasim::reset();
      cudasim::fail(f.function, cudaErrorMemoryAllocation, f.skip);
      std::string message;
      try {
        scaled ? Fp8Pool::instance().allocate(4, 64, 64, 2, 2, 32, 1)
               : Bf16Pool::instance().allocate(4, 64, 64, 2, 2, 32, 1);
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
      const int line = error_line(message, "out of memory");
      EXPECT_GT(line, 0) << "message: " << message;
      lines.push_back(line);
      EXPECT_FALSE(Fp8Pool::instance().is_allocated());
      EXPECT_FALSE(Bf16Pool::instance().is_allocated());
      EXPECT_EQ(cudasim::device_allocations(), allocations_before_);
      EXPECT_EQ(succeeded("cudaStreamCreate"), succeeded("cudaStreamDestroy"));
      EXPECT_EQ(succeeded("cudaEventCreate"), succeeded("cudaEventDestroy"));
      EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the reported error stays the thread's last error";
    }
    // One line per call site, in call order; the stream and event creations of
    // all slots share theirs.
    const size_t m = lines.size() - 4;
    for (size_t i = 1; i < m; ++i) EXPECT_LT(lines[i - 1], lines[i]);
    EXPECT_LT(lines[m - 1], lines[m]);
    EXPECT_LT(lines[m], lines[m + 1]);
    EXPECT_EQ(lines[m], lines[m + 2]);
    EXPECT_EQ(lines[m + 1], lines[m + 3]);

    cudasim::reset();
    Fp8Pool::instance().allocate(4, 64, 64, 2, 2, 32, 1);
    EXPECT_TRUE(Fp8Pool::instance().is_allocated());
    Fp8Pool::instance().free();
  }
}

// A failing event or stream destruction raises; the buffers are gone, the
// failing handle and those of later slots stay, and a second free completes.
TEST_F(PoolTest, FailedFreeRaisesAndKeepsTheRemainingHandles) {
  Bf16Pool& pool = Bf16Pool::instance();
  pool.allocate(2, 64, 64, 1, 1, 1, 1);
  cudaStream_t stream2 = pool.stream(2);
  cudasim::fail("cudaStreamDestroy", cudaErrorInvalidResourceHandle, /*skip=*/2);
  std::string message;
  try {
    pool.free();
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_GT(error_line(message, "invalid resource handle"), 0) << message;
  EXPECT_FALSE(pool.is_allocated());
  EXPECT_EQ(cudasim::device_allocations(), allocations_before_);
  EXPECT_EQ(pool.stream(1), nullptr);
  EXPECT_EQ(pool.event(2), nullptr) << "slot 2's event went before its stream";
  EXPECT_EQ(pool.stream(2), stream2);
  EXPECT_NE(pool.event(3), nullptr);
  cudasim::clear_log();
  pool.free();
  EXPECT_EQ(cudasim::ops("cudaStreamDestroy").size(), 6u);
  EXPECT_EQ(cudasim::ops("cudaEventDestroy").size(), 5u);
  EXPECT_EQ(pool.stream(2), nullptr);
}

// An empty pool (never allocated, or freed) would hand out null view slots:
// acquire refuses, naming the engine type, before any CUDA call and without
// taking the lease.
TEST_F(PoolTest, AcquireOnAnEmptyPoolRaisesAndLeavesThePoolFree) {
  using Fp8F16Pool = GpuBufferPool<FP8WeightTraits, Float16>;
  Fp8F16Pool& pool = Fp8F16Pool::instance();
  for (int round = 0; round < 2; ++round) {
    cudasim::clear_log();
    try {
      (void)pool.acquire();
      ADD_FAILURE() << "acquire on an empty pool returned a lease";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("MOE_FP8_FP16: the GPU buffer pool is not allocated", 0), 0u) << e.what();
    }
    EXPECT_EQ(cudasim_log_size(), 0u) << "a CUDA call before the refusal";
    pool.allocate(2, 64, 64, 1, 1, 32, 1);  // the second round: allocated, then freed
    { auto lease = pool.acquire(); }         // the refusal did not leave the pool held
    pool.free();
  }
}

// The pool records what it allocated and answers whether an engine's
// configuration and a batch fit: every buffer the request needs, with each
// expert's group padded by up to 7 rows, within what was allocated.
TEST_F(PoolTest, RecordsItsSizesAndTellsWhatFits) {
  using Fp8Pool = GpuBufferPool<FP8WeightTraits, BFloat16>;
  Fp8Pool& pool = Fp8Pool::instance();
  EXPECT_FALSE(pool.fits(8, 64, 256, 128, 1, 1)) << "an empty pool fits nothing";
  pool.allocate(8, 64, 256, 4, 2, 128, 1);
  const GpuPoolSizes& s = pool.sizes();
  EXPECT_EQ(s.expert_num, 8);
  EXPECT_EQ(s.hidden_size, 64);
  EXPECT_EQ(s.intermediate_size, 256);
  EXPECT_EQ(s.groupK, 128);
  EXPECT_EQ(s.groupN, 1);
  EXPECT_EQ(s.rows, 4 * 2 + 7 * 8);
  EXPECT_EQ(s.weight_staging_bytes, 8 * 64 * 256);
  EXPECT_EQ(s.hidden_bytes, s.rows * 64 * 2);
  EXPECT_EQ(s.up_bytes, s.rows * 256 * 2);
  EXPECT_EQ(s.workspace_bytes, int64_t(1) << 28);
  struct Case {
    int E, H, I, groupK, groupN;
    int64_t pairs;
    bool fits;
  };
  const Case cases[] = {
      {8, 64, 256, 128, 1, 8, true},      // the allocating configuration, full batch
      {8, 64, 256, 128, 1, 9, false},     // one pair more than the rows hold
      {4, 64, 256, 128, 1, 36, true},     // fewer experts leave padding rows for pairs
      {9, 64, 256, 128, 1, 1, false},     // more experts than the staging holds
      {8, 128, 256, 128, 1, 1, false},    // wider layer
      {8, 64, 256, 32, 1, 8, false},      // finer K groups: more scales than staged
      {8, 64, 256, 128, 32, 8, true},     // coarser row groups: fewer scales
      {8, 64, 256, 0, 1, 8, false},       // no group size
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool.fits(c.E, c.H, c.I, c.groupK, c.groupN, c.pairs), c.fits)
        << c.E << " " << c.H << " " << c.I << " " << c.groupK << " " << c.groupN << " " << c.pairs;
  }
  pool.free();
  EXPECT_EQ(pool.sizes().rows, 0);
  EXPECT_FALSE(pool.fits(8, 64, 256, 128, 1, 1));
}

}  // namespace

// A pool stand-in that counts releases, to test the lease on its own.
struct CountingWeights;
template <>
class GpuBufferPool<CountingWeights, BFloat16> {
 public:
  void release() { ++releases; }
  int releases = 0;
};

namespace {

using CountingLease = GpuPoolLease<CountingWeights, BFloat16>;

TEST(GpuPoolLease, ReleasesExactlyOnceWhateverMovesItAround) {
  GpuBufferPool<CountingWeights, BFloat16> pool, other;
  void* slots[8] = {};
  {
    CountingLease a(&pool, slots);
    CountingLease b(std::move(a));
    EXPECT_EQ(b.view(), slots);
  }
  EXPECT_EQ(pool.releases, 1) << "moved-from lease released, or moved-into did not";

  {
    CountingLease a(&pool, slots);
    CountingLease b(&other, slots);
    b = std::move(a);  // b gave back `other` first
    EXPECT_EQ(other.releases, 1);
    EXPECT_EQ(pool.releases, 1);
    CountingLease& self = b;
    b = std::move(self);
    EXPECT_EQ(pool.releases, 1) << "self-assignment released";
    CountingLease c(std::move(b));
    CountingLease d(&other, slots);
    d = std::move(b);  // b was moved from: d releases `other` and holds nothing
    EXPECT_EQ(other.releases, 2);
  }
  EXPECT_EQ(pool.releases, 2);
  EXPECT_EQ(other.releases, 2);
  {
    CountingLease none(nullptr, slots);
  }
}

// Two threads acquiring one pool: the second gets it only after the first
// lease is released.
TEST(GpuPoolLeaseThreads, AcquireIsExclusiveAcrossThreads) {
  Bf16Pool& pool = Bf16Pool::instance();
  pool.allocate(2, 64, 64, 1, 1, 0, 0);
  struct FreeAtEnd {
    Bf16Pool& pool;
    ~FreeAtEnd() { pool.free(); }
  } free_at_end{pool};
  std::mutex m;
  std::vector<std::string> order;
  std::atomic<bool> waiting{false};
  std::thread second;
  {
    auto lease = pool.acquire();
    second = std::thread([&] {
      waiting = true;
      auto l = pool.acquire();
      std::lock_guard<std::mutex> lk(m);
      order.push_back("second acquired");
    });
    while (!waiting) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    std::lock_guard<std::mutex> lk(m);
    order.push_back("first released");
  }
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first released", "second acquired"}));

  // Many threads: a plain counter touched only under a lease stays exact (and
  // is race-free under ThreadSanitizer).
  constexpr int kThreads = 6, kRounds = 300;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto lease = pool.acquire();
        auto moved = std::move(lease);
        ++counter;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, long(kThreads) * kRounds);
}

}  // namespace
}  // namespace xq
