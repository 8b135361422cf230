// The stream-queued decode: cpu_decode queues on the caller's CUDA stream
// three device-to-host copies into the type's pinned staging, a host function
// that computes the layer on the CPU, and the copy of the fp32 result back to
// the device, and returns at once. The stream runs the host function after
// the input copies and holds the output copy until it returns.
//
// Everything that can be refused is refused here, on the calling thread,
// before anything is queued; a failed runtime call raises its CUDA error. The
// host function itself has no way to report to the caller: a failure inside it
// is written to standard error and the call's output rows become quiet NaN, so
// that it shows downstream instead of passing for a result.
//
// The including translation unit defines XQ_CUDA_SOURCE (cuda/cuda_check.h).
#pragma once

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "cuda/cuda_check.h"
#include "moe/cpu_forward_limits.h"
#include "moe/moe_v2.h"

namespace xq {

// One call's record, owned by the queued host function once it is queued.
template <class Engine>
struct HostDecodeArgs {
  Engine* moe;
  int32_t batch_size;
  int32_t k;
};

template <class W, class A>
void MOE_V2<W, A>::cpu_decode(cudaStream_t stream, int batch_size, int k, const A* input_gpu,
                              const int* expert_ids_gpu, const float* weights_gpu, float* output_gpu) {
  const std::string name = engine_class_name<W, A>;
  check_cpu_forward(*this, "cpu_decode");
  // The staging and the decode scratch are the type's, sized by its first
  // live engine: a call must fit both.
  const ScratchCapacity cap = decode_capacity<MOE_V2>();
  std::string problem = capacity_problem("cpu_decode", cap, config_, k);
  if (problem.empty() && (batch_size < 1 || batch_size > cap.rows))
    problem = "cpu_decode: batch_size must lie in 1.." + std::to_string(cap.rows) +
              " (the max_num_seqs the type's buffers were made for), got " + std::to_string(batch_size);
  if (!problem.empty()) throw std::invalid_argument(name + ": " + problem);

  const DecodeStaging& st = decode_staging_;
  const size_t rows = static_cast<size_t>(batch_size);
  const size_t H = static_cast<size_t>(config_.hidden_size);
  auto record = std::make_unique<HostDecodeArgs<MOE_V2>>(HostDecodeArgs<MOE_V2>{this, batch_size, k});
  // Packed as on the device: ids and weights of token t at t * k.
  XQ_CUDA_CHECK(cudaMemcpyAsync(st.input, input_gpu, rows * H * sizeof(A), cudaMemcpyDeviceToHost, stream));
  XQ_CUDA_CHECK(cudaMemcpyAsync(st.expert_ids, expert_ids_gpu, rows * static_cast<size_t>(k) * sizeof(int),
                                cudaMemcpyDeviceToHost, stream));
  XQ_CUDA_CHECK(cudaMemcpyAsync(st.weights, weights_gpu, rows * static_cast<size_t>(k) * sizeof(float),
                                cudaMemcpyDeviceToHost, stream));
  XQ_CUDA_CHECK(cudaLaunchHostFunc(stream, &MOE_V2::cpu_decode_host_task, record.get()));
  record.release();  // the queued host function frees it
  XQ_CUDA_CHECK(cudaMemcpyAsync(output_gpu, st.output, rows * H * sizeof(float), cudaMemcpyHostToDevice, stream));
}

template <class W, class A>
void MOE_V2<W, A>::cpu_decode_host_task(void* args) {
  // Runs on the runtime's callback thread: no runtime call, no exception out.
  std::unique_ptr<HostDecodeArgs<MOE_V2>> record(static_cast<HostDecodeArgs<MOE_V2>*>(args));
  MOE_V2* moe = record->moe;
  const int batch_size = record->batch_size, k = record->k;
  record.reset();
  const DecodeStaging& st = decode_staging_;
  auto report = [&](const char* why) {
    std::fprintf(stderr, "%s: cpu_decode failed in the stream's host function (%s); its %d output rows are NaN\n",
                 engine_class_name<W, A>, why, batch_size);
  };
  try {
    if (batch_size == 1) {
      moe->decode_one(k, st.expert_ids, st.weights, st.input, st.output);
    } else {
      const ForwardScratch& s = decode_scratch_;
      moe->forward_many_impl(batch_size, k, st.expert_ids, st.weights, st.input, st.output, s.input_copy,
                             s.grouped_input, s.gate_out, s.up_out, s.down_out);
    }
    return;
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
  std::fill_n(st.output, static_cast<size_t>(batch_size) * static_cast<size_t>(moe->config_.hidden_size),
              std::numeric_limits<float>::quiet_NaN());
}

}  // namespace xq
