// The launch seam of the GPU code.
//
// Every kernel is a thin __global__ shell over a __host__ __device__ function
// that does one thread's work given its GridPoint. Every launch goes through a
// table of launchers, one table per kernel family, each entry taking the
// launch shape and the kernel's parameters. Production tables hold the real
// launches (DeviceLaunch below); a test swaps in launchers that queue the same
// thread bodies on the stream as host work over the whole grid, so the driver
// code runs unchanged over the CUDA runtime stand-in. The cost in production
// is one indirect call per launch.
//
// Included by nvcc and by the host compiler alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <cuda_runtime_api.h>

#if defined(__CUDACC__)
#define XQ_GPU_HD __host__ __device__
#else
#define XQ_GPU_HD
#endif

namespace xq {

// Grid, block, dynamic shared memory and stream of one launch.
struct LaunchShape {
  dim3 grid;
  dim3 block;
  size_t shared_bytes;
  cudaStream_t stream;
};

// The indices a thread body reads: its block, its thread within the block and
// the block's dimensions (blockIdx, threadIdx, blockDim on the device).
struct GridPoint {
  uint3 block;
  uint3 thread;
  uint3 block_dim;
};

#if defined(__CUDACC__)
__device__ inline GridPoint this_grid_point() {
  return GridPoint{blockIdx, threadIdx, make_uint3(blockDim.x, blockDim.y, blockDim.z)};
}
#endif

// Blocks to cover `items` with `per_block` per block, from a 64-bit count.
constexpr unsigned blocks_for(int64_t items, int64_t per_block) {
  return items <= 0 ? 0u : static_cast<unsigned>((items + per_block - 1) / per_block);
}

// Entry type of a launcher table: the shape, then the kernel's parameters.
template <class... P>
using KernelLauncher = void (*)(const LaunchShape&, P...);

// The real launch of a __global__ function K: DeviceLaunch<decltype(K), K>::run.
// The launch status is left to the stream's later checked calls.
template <class Sig, Sig* K>
struct DeviceLaunch;
template <class... P, void (*K)(P...)>
struct DeviceLaunch<void(P...), K> {
  static void run(const LaunchShape& s, P... p) {
#if defined(__CUDACC__)
    K<<<s.grid, s.block, s.shared_bytes, s.stream>>>(p...);
#else
    static_assert(sizeof...(P) < 0, "device launches are compiled by nvcc");
#endif
  }
};

}  // namespace xq

#define XQ_DEVICE_LAUNCH(kernel) (&::xq::DeviceLaunch<std::remove_reference_t<decltype(kernel)>, kernel>::run)
