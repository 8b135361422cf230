// How a GPU prefill call divides the pool's 256 MiB workspace: the routing
// metadata from its start (gpu_routing_metadata.h), and for the NVFP4 engine
// types the staged global scales from byte 2^27 on. Pure arithmetic.
#pragma once

#include <cstdint>

#include "cuda/gpu_buffer_pool.h"
#include "cuda/gpu_routing_metadata.h"

namespace xq {

constexpr int64_t kNvfp4GlobalScaleOffset = int64_t(1) << 27;

// NVFP4 staging at byte 2^27: the active list (slot to expert, room for E
// ints), a copy of the gate/up global scales (E x num_w13_proj floats: per
// expert the gate factor, then the up factor), a copy of the down ones (E).
struct Nvfp4GlobalScaleStaging {
  int* slot_expert;
  float* w13_scales;
  float* w2_scales;
};

inline Nvfp4GlobalScaleStaging carve_nvfp4_global_scales(void* workspace, int num_experts, int num_w13_proj) {
  char* base = static_cast<char*>(workspace) + kNvfp4GlobalScaleOffset;
  const int64_t E = num_experts;
  return {reinterpret_cast<int*>(base), reinterpret_cast<float*>(base + 4 * E),
          reinterpret_cast<float*>(base + 4 * E + 4 * E * num_w13_proj)};
}

// Whether a call's metadata ends inside the workspace, and for NVFP4 engines
// below their staging, which then must end inside the workspace too.
constexpr bool prefill_workspace_fits(int num_experts, int64_t num_pairs, int num_active, bool nvfp4_staging,
                                      int num_w13_proj = 2) {
  const int64_t meta = routing_metadata_bytes(num_experts, num_pairs, num_active);
  if (!nvfp4_staging) return meta <= kGpuPoolWorkspaceBytes;
  const int64_t staging = 4 * int64_t(num_experts) * (2 + num_w13_proj);
  return meta <= kNvfp4GlobalScaleOffset && kNvfp4GlobalScaleOffset + staging <= kGpuPoolWorkspaceBytes;
}

}  // namespace xq
