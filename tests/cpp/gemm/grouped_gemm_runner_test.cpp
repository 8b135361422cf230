// GroupedGemmRunner over the CUDA runtime stand-in: dispatch by the device's
// SM version, the device argument arrays it grows and fills, the threadblock
// count it launches with, its statuses and lines, and the products it queues
// (run on the host behind the launch seam).
#include "cuda/gemm/grouped_gemm_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cudasim.h"
#include "host_grouped_gemm.h"

namespace xq {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A device buffer of n elements of T filled from host values.
template <class T>
struct DeviceArray {
  explicit DeviceArray(const std::vector<T>& host) : n(host.size()) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&ptr), n * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(ptr, host.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  ~DeviceArray() { cudaFree(ptr); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  std::vector<T> read() const {
    std::vector<T> out(n);
    EXPECT_EQ(cudaMemcpy(out.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }
  T* ptr = nullptr;
  size_t n;
};

template <class T>
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cudasim::reset();
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
    allocations_before_ = cudasim::device_allocations();
  }
  void TearDown() override {
    cudasim::resume_all();
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(cudasim::device_allocations(), allocations_before_) << "the test left device memory";
    cudaStreamDestroy(stream_);
    cudasim::reset();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the runner left an error behind";
  }
  cudaStream_t stream_ = nullptr;
  size_t allocations_before_ = 0;
};

struct TypeName {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, cutlass::bfloat16_t> ? "bf16" : "half";
  }
};
using ElementTypes = ::testing::Types<cutlass::bfloat16_t, cutlass::half_t>;
TYPED_TEST_SUITE(RunnerTest, ElementTypes, TypeName);

template <class T>
constexpr bool kBf16 = std::is_same_v<T, cutlass::bfloat16_t>;

// Whether the build has kernels of T for the stand-in's SM version (a build
// for SM 7.5 alone has no bfloat16 ones).
template <class T>
bool runs_on_the_stand_in(const GroupedGemmRunner<T>& runner) {
  const GroupedGemmDispatch d = grouped_gemm_dispatch(runner.sm_version(), kBf16<T>);
  return d.kind == GroupedGemmDispatch::kRun && grouped_gemm_kernels<T>(d.config, true, true) != nullptr;
}

// A problem list on one pair of A / D buffers and one weight buffer, in a
// layout variant: problem i uses rows rows[i] of A and D after those of the
// problems before it, and weight slot i.
struct Shape {
  std::vector<int> rows;
  int n, k;
};

template <class T>
struct ProblemSet {
  ProblemSet(const Shape& s, bool a_row, bool c_row)
      : shape(s), a_row_major(a_row), c_row_major(c_row), a(values(total_rows(s) * s.k, 3)),
        b(values(int64_t(s.rows.size()) * s.n * s.k, 5)), d(nan_filled(total_rows(s) * s.n)) {
    int64_t row = 0;
    for (size_t i = 0; i < s.rows.size(); ++i) {
      const int m = s.rows[i];
      problems.push_back({m, s.n, s.k, a.ptr + row * s.k, b.ptr + int64_t(i) * s.n * s.k, d.ptr + row * s.n});
      row += m;
    }
  }
  static int64_t total_rows(const Shape& s) {
    int64_t t = 0;
    for (int m : s.rows) t += m;
    return t;
  }
  // Small integers: every product and partial sum is exact in fp32 and the
  // results fit T exactly, so a wrong element shows as a wrong number.
  static std::vector<T> values(int64_t n, int salt) {
    std::vector<T> v(n);
    for (int64_t i = 0; i < n; ++i) v[i] = T(float(int((i * 7 + salt) % 5) - 2));
    return v;
  }
  static std::vector<T> nan_filled(int64_t n) { return std::vector<T>(n, T(NAN)); }

  // D of every problem from the host copies of A and B, in the variant's
  // layouts: A [m][k] row-major or k x m column-major (leading dimension m),
  // B [n][k], D [m][n] row-major or n x m column-major.
  std::vector<float> expected() const {
    const std::vector<T> ha = values(total_rows(shape) * shape.k, 3);
    const std::vector<T> hb = values(int64_t(shape.rows.size()) * shape.n * shape.k, 5);
    std::vector<float> out(total_rows(shape) * shape.n);
    int64_t row = 0;
    for (size_t i = 0; i < shape.rows.size(); ++i) {
      const int m = shape.rows[i];
      const T* A = ha.data() + row * shape.k;
      const T* B = hb.data() + int64_t(i) * shape.n * shape.k;
      float* D = out.data() + row * shape.n;
      for (int r = 0; r < m; ++r) {
        for (int j = 0; j < shape.n; ++j) {
          float acc = 0;
          for (int k = 0; k < shape.k; ++k) {
            const float x = float(a_row_major ? A[r * shape.k + k] : A[k * m + r]);
            acc += x * float(B[j * shape.k + k]);
          }
          (c_row_major ? D[r * shape.n + j] : D[j * m + r]) = acc;
        }
      }
      row += m;
    }
    return out;
  }

  Shape shape;
  bool a_row_major, c_row_major;
  DeviceArray<T> a, b, d;
  std::vector<GroupedGemmProblem<T>> problems;
};

// Tiles of a problem list on the configuration the runner's SM version runs.
template <class T>
int tiles_on(int sm, const std::vector<GroupedGemmProblem<T>>& problems, bool transposed) {
  const GroupedGemmConfig& c = grouped_gemm_config(grouped_gemm_dispatch(sm, kBf16<T>).config);
  int t = 0;
  for (const auto& p : problems) t += grouped_gemm_problem_tiles(c, p.m, p.n, transposed);
  return t;
}

TYPED_TEST(RunnerTest, EmptyListReturnsZeroWithoutACudaCallOrALine) {
  using T = TypeParam;
  GroupedGemmRunner<T> runner;
  if (!runs_on_the_stand_in(runner)) GTEST_SKIP() << "no " << TypeName::GetName<T>(0) << " kernels here";
  cudasim::clear_log();
  CaptureStdout();
  for (bool a_row : {true, false}) {
    for (bool c_row : {true, false}) EXPECT_EQ(runner.run({}, this->stream_, a_row, c_row, 1.0f, 0.0f), 0);
  }
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(cudasim_log_size(), 0u);
  EXPECT_EQ(runner.capacity(), 0);
}

// What run() prints and returns on an SM version, for an element type:
// refusals before anything is touched, else the products.
struct SmCase {
  int sm;
  const char* refusal;  // the line, or null when the version runs
};

TYPED_TEST(RunnerTest, DispatchesBySmVersionAndComputesEveryVariant) {
  using T = TypeParam;
  xq_test::HostGroupedGemm host;
  const Shape shapes[] = {
      {{8}, 32, 16},              // one problem: one block per tile
      {{24, 8, 40, 16}, 24, 40},  // several: rows not a multiple of any tile
  };
  const int versions[] = {70, 74, 75, 79, 80, 85, 86, 89, 90, 100, 120, 121};
  for (int sm : versions) {
    cudasim::set_compute_capability(sm);
    GroupedGemmRunner<T> runner;
    ASSERT_EQ(runner.sm_version(), sm);
    const GroupedGemmDispatch d = grouped_gemm_dispatch(sm, kBf16<T>);
    std::string refusal;
    if (d.kind == GroupedGemmDispatch::kUnsupportedSm) {
      refusal = "GroupedGemmRunner: unsupported SM version " + std::to_string(sm) + "\n";
    } else if (d.kind == GroupedGemmDispatch::kNoBf16) {
      refusal = "GroupedGemmRunner: no bfloat16 tensor-core instructions on SM version " + std::to_string(sm) + "\n";
    } else if (grouped_gemm_kernels<T>(d.config, true, true) == nullptr) {
      refusal = "GroupedGemmRunner: no kernels for SM version " + std::to_string(sm) + " in this build\n";
    }
    for (const Shape& shape : shapes) {
      for (bool a_row : {true, false}) {
        for (bool c_row : {true, false}) {
          SCOPED_TRACE("SM " + std::to_string(sm) + " problems " + std::to_string(shape.rows.size()) +
                       " a_row_major " + std::to_string(a_row) + " c_row_major " + std::to_string(c_row));
          ProblemSet<T> set(shape, a_row, c_row);
          const size_t launches_before = host.launches().size();
          cudasim::clear_log();
          CaptureStdout();
          const int status = runner.run(set.problems, this->stream_, a_row, c_row, 1.0f, 0.0f);
          const std::string out = GetCapturedStdout();
          if (!refusal.empty()) {
            // Refused without touching the device: no allocation, copy or launch.
            EXPECT_EQ(status, 5);
            EXPECT_EQ(out, refusal);
            EXPECT_EQ(cudasim_log_size(), 0u);
            EXPECT_EQ(host.launches().size(), launches_before);
            continue;
          }
          ASSERT_EQ(status, 0);
          EXPECT_EQ(out, "");
          ASSERT_EQ(cudaStreamSynchronize(this->stream_), cudaSuccess);
          const std::vector<T> got = set.d.read();
          const std::vector<float> want = set.expected();
          ASSERT_EQ(got.size(), want.size());
          for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(float(got[i]), want[i]) << "element " << i;

          // One launch per run, with one block per tile for a single problem
          // and at most one wave of resident blocks for several.
          const auto launches = host.launches();
          ASSERT_EQ(launches.size(), launches_before + 1);
          const xq_test::HostGemmLaunchRecord& l = launches.back();
          EXPECT_EQ(l.problem_count, int(shape.rows.size()));
          EXPECT_EQ(l.a_row_major, a_row);
          EXPECT_EQ(l.c_row_major, c_row);
          EXPECT_EQ(l.bf16, kBf16<T>);
          int sms = 0;
          ASSERT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
          const int blocks = grouped_gemm_kernels<T>(d.config, a_row, c_row)->max_active_blocks();
          ASSERT_GT(blocks, 0);
          const int tiles = tiles_on(sm, set.problems, !c_row);
          EXPECT_EQ(l.threadblock_count, shape.rows.size() == 1 ? tiles : std::min(tiles, sms * blocks));
        }
      }
    }
  }
}

// A failed device query leaves SM version 0, never an uninitialised one:
// run refuses with status 5 and its line, touching nothing.
TYPED_TEST(RunnerTest, FailedDeviceQueryGivesSmVersionZeroAndStatusFive) {
  using T = TypeParam;
  for (const char* query : {"cudaGetDevice", "cudaGetDeviceProperties"}) {
    SCOPED_TRACE(query);
    cudasim::fail(query, cudaErrorNoDevice);
    GroupedGemmRunner<T> runner;
    EXPECT_EQ(runner.sm_version(), 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the failed query is not the next launch's error";
    ProblemSet<T> set({{8}, 8, 8}, true, true);
    cudasim::clear_log();
    CaptureStdout();
    EXPECT_EQ(runner.run(set.problems, this->stream_, true, true, 1.0f, 0.0f), 5);
    EXPECT_EQ(GetCapturedStdout(), "GroupedGemmRunner: unsupported SM version 0\n");
    EXPECT_EQ(cudasim_log_size(), 0u);
  }
}

// No usable grid: a failed SM-count, attribute or occupancy query, or no
// tiles at all, gives status 4 with the problem count in the line; nothing is
// copied or launched, and the query's error is cleared.
TYPED_TEST(RunnerTest, NoUsableGridGivesStatusFour) {
  using T = TypeParam;
  xq_test::HostGroupedGemm host;
  GroupedGemmRunner<T> runner;
  if (!runs_on_the_stand_in(runner)) GTEST_SKIP() << "no " << TypeName::GetName<T>(0) << " kernels here";
  struct Case {
    const char* failing;  // null: no failure, the problems have no rows
    Shape shape;
  };
  const Case cases[] = {
      {"cudaDeviceGetAttribute", {{8, 16}, 8, 8}},
      {"cudaFuncSetAttribute", {{8, 16, 24}, 8, 8}},
      {"cudaOccupancyMaxActiveBlocksPerMultiprocessor", {{8}, 8, 8}},
      {"cudaGetDevice", {{8, 8}, 8, 8}},
      {nullptr, {{0, 0}, 8, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing ? c.failing : "no rows");
    if (c.failing) cudasim::fail(c.failing, cudaErrorInvalidValue);
    ProblemSet<T> set(c.shape, true, true);
    cudasim::clear_log();
    CaptureStdout();
    EXPECT_EQ(runner.run(set.problems, this->stream_, true, true, 1.0f, 0.0f), 4);
    EXPECT_EQ(GetCapturedStdout(),
              "GroupedGemmRunner: sufficient returned 0, G=" + std::to_string(c.shape.rows.size()) + "\n");
    EXPECT_EQ(cudasim::ops("cudaMemcpy").size(), 0u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    cudasim::reset();
  }
  EXPECT_TRUE(host.launches().empty());
}

// A failed initialisation (the shared-memory attribute set again) prints its
// line and gives 7; a failed launch gives 7 without a line. The stand-in
// runs no kernel, so without the seam every launch fails.
TYPED_TEST(RunnerTest, FailedInitialisationOrLaunchGivesStatusSeven) {
  using T = TypeParam;
  GroupedGemmRunner<T> runner;
  if (!runs_on_the_stand_in(runner)) GTEST_SKIP() << "no " << TypeName::GetName<T>(0) << " kernels here";
  ProblemSet<T> set({{8, 16}, 16, 8}, true, true);
  cudasim::fail("cudaFuncSetAttribute", cudaErrorInvalidValue, 1);  // the occupancy query's set passes
  CaptureStdout();
  EXPECT_EQ(runner.run(set.problems, this->stream_, true, true, 1.0f, 0.0f), 7);
  EXPECT_EQ(GetCapturedStdout(), "GroupedGemmRunner: initialize failed, status=7\n");
  EXPECT_EQ(cudasim::ops("cudaLaunchKernel").size(), 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the failed set-up is not the next launch's error";

  cudasim::clear_log();
  CaptureStdout();
  EXPECT_EQ(runner.run(set.problems, this->stream_, true, true, 1.0f, 0.0f), 7);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  const auto launches = cudasim::ops("cudaLaunchKernel");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].stream, this->stream_);
  const GroupedGemmConfig& c = grouped_gemm_config(grouped_gemm_dispatch(runner.sm_version(), kBf16<T>).config);
  EXPECT_EQ(launches[0].bytes, size_t(c.smem_bytes)) << "the launch's dynamic shared memory";
}

// The nine argument arrays grow to exactly the problem count when it rises
// and are reused, never shrunk, when it does not; each run copies exactly its
// own entries.
TYPED_TEST(RunnerTest, ArgumentArraysGrowWithTheProblemCountOnly) {
  using T = TypeParam;
  xq_test::HostGroupedGemm host;
  GroupedGemmRunner<T> runner;
  if (!runs_on_the_stand_in(runner)) GTEST_SKIP() << "no " << TypeName::GetName<T>(0) << " kernels here";
  // Bytes per problem of the nine arrays: coordinates, four pointers, four
  // leading dimensions.
  const std::vector<size_t> entry = {sizeof(cutlass::gemm::GemmCoord), 8, 8, 8, 8, 8, 8, 8, 8};
  struct Step {
    int count;
    size_t mallocs, frees;  // of the argument arrays
    int capacity;
  };
  for (const Step& step : {Step{3, 9, 0, 3}, Step{2, 0, 0, 3}, Step{3, 0, 0, 3}, Step{5, 9, 9, 5}}) {
    SCOPED_TRACE(step.count);
    ProblemSet<T> set({std::vector<int>(step.count, 8), 8, 8}, true, true);
    cudasim::clear_log();
    ASSERT_EQ(runner.run(set.problems, this->stream_, true, true, 1.0f, 0.0f), 0);
    const auto mallocs = cudasim::ops("cudaMalloc");
    const auto copies = cudasim::ops("cudaMemcpy");
    ASSERT_EQ(mallocs.size(), step.mallocs);
    EXPECT_EQ(cudasim::ops("cudaFree").size(), step.frees);
    ASSERT_EQ(copies.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
      if (step.mallocs > 0) {
        EXPECT_EQ(mallocs[i].bytes, entry[i] * step.count) << "array " << i;
      }
      EXPECT_EQ(copies[i].bytes, entry[i] * step.count) << "array " << i;
      EXPECT_EQ(copies[i].kind, cudaMemcpyHostToDevice);
    }
    EXPECT_EQ(runner.capacity(), step.capacity);
    ASSERT_EQ(cudaStreamSynchronize(this->stream_), cudaSuccess);
  }
}

// Device allocation and argument copy failures raise std::runtime_error with
// the CUDA error text (CUTLASS's own exception says only "std::exception");
// a failed growth leaves the capacity, so the next run regrows all nine.
TYPED_TEST(RunnerTest, DeviceMemoryFailuresRaiseWithTheCudaText) {
  using T = TypeParam;
  xq_test::HostGroupedGemm host;
  GroupedGemmRunner<T> runner;
  if (!runs_on_the_stand_in(runner)) GTEST_SKIP() << "no " << TypeName::GetName<T>(0) << " kernels here";
  ProblemSet<T> set({{8, 8}, 8, 8}, true, true);
  struct Case {
    const char* function;
    int skip;
    const char* what;
  };
  for (const Case& c : {Case{"cudaMalloc", 4, "GroupedGemmRunner: Failed to allocate memory: "},
                        Case{"cudaMemcpy", 6, "GroupedGemmRunner: argument copy failed: "}}) {
    SCOPED_TRACE(c.function);
    cudasim::fail(c.function, cudaErrorMemoryAllocation, c.skip);
    try {
      runner.run(set.problems, this->stream_, true, true, 1.0f, 0.0f);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.what) + cudaGetErrorString(cudaErrorMemoryAllocation));
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  EXPECT_EQ(runner.capacity(), 2) << "the second run grew all nine before its copy failed";
  cudasim::clear_log();
  ASSERT_EQ(runner.run(set.problems, this->stream_, true, true, 1.0f, 0.0f), 0);
  EXPECT_EQ(cudasim::ops("cudaMalloc").size(), 0u);
}

}  // namespace
}  // namespace xq
