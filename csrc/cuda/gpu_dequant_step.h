// The dequantise step of one projection for weight format W: the launcher of
// the format over the staged slots, into [slot][N][K] row-major T.
#pragma once

#include <cstdint>
#include <type_traits>

#include "formats/weight_traits.h"
#include "cuda/gpu_kernel_launchers.h"

namespace xq {

// staging and scales: the pool's staging buffers (scales unused by the 16-bit
// formats); block_rows: the projection's row-block height. NVFP4 only:
// global_scales (null: factor 1), slot_expert (the active list on the device),
// gs_stride and gs_offset select the projection's factor of each expert.
// MXFP4 takes per-row scales exactly when groupN is 1 and needs 32-row blocks.
template <class W, class T>
void launch_dequantise_projection(const void* staging, const void* scales, T* out, int num_slots, int K, int N,
                                  int block_rows, int groupK, int groupN, const float* global_scales,
                                  const int* slot_expert, int gs_stride, int gs_offset, cudaStream_t stream) {
  if constexpr (std::is_same_v<W, FP8WeightTraits>) {
    launch_fp8_dequant_reorder<T>(static_cast<const __nv_fp8_e4m3*>(staging), static_cast<const float*>(scales), out,
                                  num_slots, K, N, block_rows, groupK, groupN, stream);
  } else if constexpr (std::is_same_v<W, WNA16WeightTraits>) {
    launch_wna16_dequant_reorder<T>(static_cast<const unsigned char*>(staging),
                                    static_cast<const __nv_bfloat16*>(scales), out, num_slots, K, N, block_rows,
                                    groupK, groupN, stream);
  } else if constexpr (std::is_same_v<W, NVFP4WeightTraits>) {
    launch_nvfp4_dequant_reorder<T>(static_cast<const unsigned char*>(staging),
                                    static_cast<const __nv_fp8_e4m3*>(scales), global_scales, slot_expert, out,
                                    num_slots, K, N, block_rows, gs_stride, gs_offset, stream);
  } else if constexpr (std::is_same_v<W, MXFP4WeightTraits>) {
    launch_mxfp4_dequant_reorder<T>(static_cast<const unsigned char*>(staging),
                                    static_cast<const __nv_fp8_e8m0*>(scales), out, num_slots, K, N, groupN, stream);
  } else {
    static_assert(W::kBitsPerWeight == 16, "a 16-bit format moves its weights unchanged");
    launch_reorder_weight<T>(static_cast<const T*>(staging), out, num_slots, K, N, block_rows, int64_t(K) * N,
                             stream);
  }
  (void)scales, (void)groupK, (void)global_scales, (void)slot_expert, (void)gs_stride, (void)gs_offset;
}

}  // namespace xq
