// A kernel and its launch, compiled by nvcc, so that the stand-in's test links
// and runs the registration and launch code nvcc generates for every .cu file
// with device code.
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
