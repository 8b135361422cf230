// Linked into the module built over the CUDA runtime stand-in
// (python-sim/_xq_moe_C*.so): from load on, every launch of the module's GPU
// code, the grouped GEMM's included, runs on the host in stream order, so the
// Python tests drive gpu_prefill end to end.
#include "host_grouped_gemm.h"
#include "host_launch.h"

namespace {

const bool installed = [] {
  // Installed for the life of the process: never put back.
  new xq_test::HostKernels();
  xq_test::install_host_grouped_gemm();
  return true;
}();

}  // namespace
