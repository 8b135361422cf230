// The stand-in's error names and texts are the real runtime's: messages built
// from them read the same over the stand-in as over the runtime. The runtime
// is loaded privately next to the stand-in; asking it for texts needs no device.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

namespace {

TEST(CudaSimErrorText, MatchesTheRealRuntime) {
  void* cudart = dlopen(XQ_CUDART_SHARED, RTLD_NOW | RTLD_LOCAL);
  if (cudart == nullptr) GTEST_SKIP() << "no shared CUDA runtime: " << dlerror();
  using Text = const char* (*)(cudaError_t);
  auto real_string = reinterpret_cast<Text>(dlsym(cudart, "cudaGetErrorString"));
  auto real_name = reinterpret_cast<Text>(dlsym(cudart, "cudaGetErrorName"));
  ASSERT_NE(real_string, nullptr);
  ASSERT_NE(real_name, nullptr);
  ASSERT_NE(real_string, &cudaGetErrorString) << "loaded the stand-in instead of the runtime";
  // Every code the stand-in returns or that the tests inject.
  const cudaError_t codes[] = {
      cudaSuccess, cudaErrorInvalidValue, cudaErrorMemoryAllocation, cudaErrorInitializationError,
      cudaErrorInvalidConfiguration, cudaErrorInvalidMemcpyDirection, cudaErrorInsufficientDriver,
      cudaErrorMissingConfiguration, cudaErrorInvalidDeviceFunction, cudaErrorNoDevice, cudaErrorInvalidDevice,
      cudaErrorNoKernelImageForDevice, cudaErrorInvalidResourceHandle, cudaErrorNotReady, cudaErrorIllegalAddress,
      cudaErrorHostMemoryAlreadyRegistered, cudaErrorHostMemoryNotRegistered, cudaErrorLaunchFailure,
      cudaErrorNotSupported, cudaErrorUnknown};
  for (cudaError_t e : codes) {
    EXPECT_STREQ(cudaGetErrorString(e), real_string(e)) << "error " << int(e);
    EXPECT_STREQ(cudaGetErrorName(e), real_name(e)) << "error " << int(e);
  }
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), real_string(static_cast<cudaError_t>(12345)));
  dlclose(cudart);
}

}  // namespace
