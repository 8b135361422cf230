// The MoE layers the forward benchmark runs: real expert shapes, with the
// expert count cut where the whole layer would not fit a 24 GB machine next to
// the caller's copy of the weights the constructor reads.
#pragma once

namespace xq {
namespace bench {

struct ForwardShape {
  const char* label;
  int hidden;
  int intermediate;
  int experts;
  int top_k;
  int activation_type;  // 1: SwiGLU-OAI, else SiLU-gated
  float swiglu_alpha;
  float swiglu_limit;
};

inline constexpr ForwardShape kForwardShapes[] = {
    // 256 experts in the model; 64 of them (5.6 GB) here.
    {"hidden 7168, intermediate 2048, SiLU", 7168, 2048, 64, 8, 0, 1.702f, 0.0f},
    {"hidden 2048, intermediate 768, SiLU", 2048, 768, 128, 8, 0, 1.702f, 0.0f},
    {"hidden 2880, intermediate 2880, SwiGLU-OAI (alpha 1.702, limit 7)", 2880, 2880, 32, 4, 1, 1.702f, 7.0f},
};

}  // namespace bench
}  // namespace xq
