// The two configuration records the module is built from.
//
// Both are plain values filled field by field from Python and copied whole by
// the constructor that receives them; every later reader works on its own
// copy. Field order and defaults are part of the Python surface (the classes
// expose one attribute per field), so they must not move.
//
// Nothing validates the values here: an engine refuses only what it cannot
// serve without reading through a bad address or dividing by zero.
#pragma once

#include <cstdint>
#include <type_traits>

namespace xq {

struct MOEConfigV2 {
  int32_t num_processes = 1;  // processes sharing the machine, one GPU each
  int32_t process_id = 0;     // this process's index among them
  int32_t gpu_id = 0;         // this process's GPU (nvidia-smi index as configured)
  bool has_gate_proj = true;  // w13 holds gate and up; false: up only (relu2)
  int32_t expert_num = 64;
  int32_t top_k = 8;                // largest k a forward call may pass
  int32_t hidden_size = 4096;       // inputs of gate/up, outputs of down
  int32_t intermediate_size = 7168; // outputs of gate/up, inputs of down
  int32_t max_batch_size = 4096;    // most tokens of one GPU prefill call
  int32_t max_num_seqs = 4;         // most tokens of one stream-queued decode
  int32_t stride = 32;              // output features per weight block; < 1 means 32
  int32_t group_min_len = 10;       // kept for the caller, read by nothing
  int32_t group_max_len = 1024;     // most tokens of one CPU prefill chunk
  int32_t groupN = 1;               // output features per scale
  int32_t groupK = 1;               // inputs per scale
  float swiglu_alpha = 1.702f;
  float swiglu_limit = 0.0f;        // <= 0: no clamp
  int32_t activation_type = 0;      // 1: SwiGLU-OAI, else SiLU-gated
  bool use_gpu_prefill = true;      // the engine type keeps a GPU buffer pool
};

struct EmbeddingConfigV2 {
  int32_t num_processes = 1;   // kept for the caller, read by nothing
  int32_t process_id = 0;      // kept for the caller, read by nothing
  int32_t gpu_id = 0;          // GPU whose NUMA node holds the decode staging
  int64_t num_embeddings = 0;  // rows of the table
  int32_t embedding_dim = 256; // BFloat16 values per row
  int32_t max_batch_size = 4;  // most ids of one decode call
};

// Engines copy these records with plain assignment and hand them across
// threads without synchronisation beyond the job runner's: they must stay
// trivially copyable.
static_assert(std::is_trivially_copyable_v<MOEConfigV2>);
static_assert(std::is_trivially_copyable_v<EmbeddingConfigV2>);

}  // namespace xq
