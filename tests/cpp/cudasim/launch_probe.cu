// Device code compiled by nvcc, so that the stand-in's test links and runs the
// registration and launch code nvcc generates for .cu files with kernels, and
// the CUB scan's dispatch that the routing metadata relies on.
#include <cub/device/device_scan.cuh>

#include <cuda_runtime.h>

namespace {
__global__ void add_one(float* x, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) x[i] += 1.0f;
}
}  // namespace

// Launches the kernel on `stream` and returns what the launch left as the last error.
cudaError_t launch_probe(float* x, int n, cudaStream_t stream) {
  add_one<<<(n + 127) / 128, 128, 256, stream>>>(x, n);
  return cudaGetLastError();
}

const void* launch_probe_kernel() { return reinterpret_cast<const void*>(&add_one); }

// Whether this file carries machine code or PTX for compute capability sm (e.g. 90).
bool launch_probe_built_for(int sm) {
  constexpr int archs[] = {__CUDA_ARCH_LIST__};
  for (int a : archs) {
    if (a == sm * 10) return true;
  }
  return false;
}

// The exclusive scan of the routing metadata: the storage query, then the run.
cudaError_t scan_probe(const int* in, int* out, int n, void* storage, size_t* bytes, cudaStream_t stream) {
  return cub::DeviceScan::ExclusiveSum(storage, *bytes, in, out, n, stream);
}
