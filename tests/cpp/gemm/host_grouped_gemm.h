// The grouped GEMM launch executed on the host, behind the runner's launch
// seam, for tests over the CUDA runtime stand-in (where device memory is host
// memory and a stream runs its operations on a worker thread).
//
// The launch is queued on its stream as a host function, so it runs in stream
// order after everything queued before it, and reads the runner's device
// argument arrays as the kernel would. Per problem:
//   D[r][j] = T(alpha x sum over k of A[r][k] x B[k][j]),
// the sum one fp32 fused multiply-add chain in increasing k from +0, rounded
// once to T (nearest even); A, B and D in the layouts of the launch's variant.
// Like the kernel's 128-bit accesses it requires leading dimensions that are
// multiples of 8 and 16-byte aligned A, B and D: anything else aborts with a
// message, since the device would read or write the wrong elements.
#pragma once

#include <mutex>
#include <vector>

#include "cuda/gemm/grouped_gemm_runner.h"

namespace xq_test {

// What a host launch was asked to do.
struct HostGemmLaunchRecord {
  int problem_count;
  int threadblock_count;
  bool a_row_major;
  bool c_row_major;
  bool bf16;
};

// Installs the host launch for both element types while it lives, and records
// every launch. One at a time.
class HostGroupedGemm {
 public:
  HostGroupedGemm();
  ~HostGroupedGemm();
  HostGroupedGemm(const HostGroupedGemm&) = delete;
  HostGroupedGemm& operator=(const HostGroupedGemm&) = delete;

  std::vector<HostGemmLaunchRecord> launches() const;
};

// Installs the host launch for the rest of the process (the module built
// over the stand-in uses this).
void install_host_grouped_gemm();

}  // namespace xq_test
