// 512-bit form of the panel paths whose first row block decodes the blocks
// (gemm_panel.h, decoding_panel_tile): an expert's gate and up blocks over a
// K range through one pair panel, and one block through its own panel, for
// each quantised format.
#include "cpu_kernels.h"
#include "gemm_panel.h"
#include "gemm_panel_blocks.h"

namespace xq {
namespace avx512 {

using Ops = ::xq::Avx512Ops;
using namespace ::xq::kernels_detail;

namespace {

// The rows after the first row block, over the panel it decoded: the panel
// row kernels, called rather than inlined here, run as fast as they do alone
// (inlined into these entry points they lost some 15%).
inline void rest_pair(const BFloat16* A, const float* panel, float* C_gate, float* C_up, int64_t M, int64_t N,
                      int64_t K, int64_t lda, int64_t ldc, float global_gate, float global_up, bool resume,
                      bool last) {
  // Overloading by activation type lets the templated pair_blocks reach the matching pair row
  // kernel. Only BFloat16 and Float16 overloads exist, so pair_blocks compiles for just those two
  // activations, which are the only ones XQ_DEFINE_DECODING_PAIR instantiates.
  gemm_bf16_panel_pair(A, panel, C_gate, C_up, M, N, K, lda, ldc, global_gate, global_up, resume, last);
}
inline void rest_pair(const Float16* A, const float* panel, float* C_gate, float* C_up, int64_t M, int64_t N,
                      int64_t K, int64_t lda, int64_t ldc, float global_gate, float global_up, bool resume,
                      bool last) {
  gemm_f16_panel_pair(A, panel, C_gate, C_up, M, N, K, lda, ldc, global_gate, global_up, resume, last);
}
// Expands to rest_one overloads for BFloat16, Float16 and float, each calling gemm_<act>_panel, so
// one_block serves all three activation types.
XQ_DEFINE_PANEL_REST_ONE()

// make(w, s) builds the format's factory of one block. The NVFP4 global
// scales are the blocks' own (B.g); the other formats have none (1).
template <class Act, class Make>
void pair_blocks(const Act* A, const BlockGroup& B, const Make& make, bool global, float* panel, int64_t M, int64_t N,
                 int64_t k_begin, int64_t k_end, int64_t lda, int64_t ldc, bool resume, bool last) {
  // The gate takes B.g[0] and the up takes B.g[1]. For every format but NVFP4, global is false and
  // both stay 1, which the panel row kernels treat as no scaling.
  const float gg = global ? B.g[0] : 1.0f, gu = global ? B.g[1] : 1.0f;
  // Block 0 (codes B.w[0], scales B.s[0], output B.c[0]) is the gate and block 1 is the up.
  // decoding_pair_first decodes both over k_begin to k_end into the one panel while running the
  // first row block, and it returns how many rows it finished.
  const int64_t first = decoding_pair_first<Ops>(A, make(B.w[0], B.s[0]), make(B.w[1], B.s[1]), panel, B.c[0], B.c[1],
                                                 M, N, k_begin, k_end, lda, ldc, gg, gu, resume, last);
  // The remaining rows start first rows down in A and in both outputs, and they reuse the decoded
  // panel, which is k_end - k_begin inputs long. For example, if first were 6 of M 20, rows 6 to
  // 19 go on as 14 rows. resume and last pass through unchanged, so both parts accumulate the same
  // way.
  if (first < M)
    rest_pair(A + first * lda, panel, B.c[0] + first * ldc, B.c[1] + first * ldc, M - first, N, k_end - k_begin, lda,
              ldc, gg, gu, resume, last);
}

// The single-block counterpart of pair_blocks: one block, one output B.c[0], and the whole K
// starting at 0.
template <class Act, class Make>
void one_block(const Act* A, const BlockGroup& B, const Make& make, bool global, float* panel, int64_t M, int64_t N,
               int64_t K, int64_t lda, int64_t ldc) {
  // Only the NVFP4 kernels pass global as true, so only they scale by the block's B.g[0].
  const float g = global ? B.g[0] : 1.0f;
  // The first row block decodes the panel as it goes, and first counts the rows it completed.
  const int64_t first = decoding_panel_first<Ops>(A, make(B.w[0], B.s[0]), panel, B.c[0], M, N, K, lda, ldc, g);
  // Nothing remains once first reaches M. Otherwise the rest of the rows run over the finished
  // panel through the called, not inlined, panel row kernel.
  if (first < M) rest_one(A + first * lda, panel, B.c[0] + first * ldc, M - first, N, K, lda, ldc, g);
}

// The pair kernels' names of the makers.
using Fp8Block = Fp8BlockMaker<Ops>;
using Fp8Channel = Fp8ChannelMaker<Ops>;
using Wna16 = Wna16Maker<Ops>;
using Nvfp4 = Nvfp4Maker<Ops>;
using Mxfp4Channel = Mxfp4ChannelMaker<Ops>;
using Mxfp4Block = Mxfp4BlockMaker<Ops>;
// Alias template over the weight element type, used by the 16-bit pair kernels below.
template <class WeightT>
using Widen16 = Widen16Maker<Ops, WeightT>;

}  // namespace

XQ_KERNEL_FN void gemm_bf16_panel_pair_bf16(const BFloat16* A, const BlockGroup& B, int64_t ldw, float* panel,
                                            int64_t M, int64_t N, int64_t k_begin, int64_t k_end, int64_t lda,
                                            int64_t ldc, bool resume, bool last) {
  // bf16 activations with bf16 gate and up weights widened into the panel. There is no global
  // scale, so gate and up both keep 1.
  pair_blocks(A, B, Widen16<BFloat16>{ldw}, false, panel, M, N, k_begin, k_end, lda, ldc, resume, last);
}
XQ_KERNEL_FN void gemm_f16_panel_pair_f16(const Float16* A, const BlockGroup& B, int64_t ldw, float* panel, int64_t M,
                                          int64_t N, int64_t k_begin, int64_t k_end, int64_t lda, int64_t ldc,
                                          bool resume, bool last) {
  // The same for f16 activations with f16 weights; only matching activation and weight types get a
  // 16-bit pair kernel.
  pair_blocks(A, B, Widen16<Float16>{ldw}, false, panel, M, N, k_begin, k_end, lda, ldc, resume, last);
}

// Each expansion exports gemm_<act>_panel_fp8, _wna16, _nvfp4 and _mxfp4 on top of this file's
// one_block. fp8 picks its maker by the channel flag, and mxfp4 by uses_channel_scales.
XQ_DEFINE_DECODING_PANEL(bf16, BFloat16)
XQ_DEFINE_DECODING_PANEL(f16, Float16)
XQ_DEFINE_DECODING_PANEL(f32, float)
#undef XQ_DEFINE_DECODING_PANEL

#define XQ_DEFINE_DECODING_PAIR(ACT, ActT)                                                                         \
  XQ_KERNEL_FN void gemm_##ACT##_panel_pair_fp8(const ActT* A, const BlockGroup& B, bool channel, int64_t ldw,      \
                                                int64_t num_k_groups, float* panel, int64_t M, int64_t N,          \
                                                int64_t k_begin, int64_t k_end, int64_t lda, int64_t ldc,          \
                                                bool resume, bool last) {                                          \
    if (channel)                                                                                                   \
      pair_blocks(A, B, Fp8Channel{ldw, num_k_groups}, false, panel, M, N, k_begin, k_end, lda, ldc, resume, last); \
    else                                                                                                           \
      pair_blocks(A, B, Fp8Block{ldw, num_k_groups}, false, panel, M, N, k_begin, k_end, lda, ldc, resume, last);   \
  }                                                                                                                \
  XQ_KERNEL_FN void gemm_##ACT##_panel_pair_wna16(const ActT* A, const BlockGroup& B, int64_t ldw, float* panel,    \
                                                  int64_t M, int64_t N, int64_t k_begin, int64_t k_end,            \
                                                  int64_t lda, int64_t ldc, bool resume, bool last) {              \
    pair_blocks(A, B, Wna16{ldw}, false, panel, M, N, k_begin, k_end, lda, ldc, resume, last);                     \
  }                                                                                                                \
  XQ_KERNEL_FN void gemm_##ACT##_panel_pair_nvfp4(const ActT* A, const BlockGroup& B, int64_t ldw, float* panel,    \
                                                  int64_t M, int64_t N, int64_t k_begin, int64_t k_end,            \
                                                  int64_t lda, int64_t ldc, bool resume, bool last) {              \
    pair_blocks(A, B, Nvfp4{ldw}, true, panel, M, N, k_begin, k_end, lda, ldc, resume, last);                      \
  }                                                                                                                \
  XQ_KERNEL_FN void gemm_##ACT##_panel_pair_mxfp4(const ActT* A, const BlockGroup& B, int stride, int groupN,      \
                                                  int64_t ldw, float* panel, int64_t M, int64_t N,                 \
                                                  int64_t k_begin, int64_t k_end, int64_t lda, int64_t ldc,        \
                                                  bool resume, bool last) {                                        \
    if (uses_channel_scales(stride, groupN))                                                                       \
      pair_blocks(A, B, Mxfp4Channel{ldw}, false, panel, M, N, k_begin, k_end, lda, ldc, resume, last);            \
    else                                                                                                           \
      pair_blocks(A, B, Mxfp4Block{ldw}, false, panel, M, N, k_begin, k_end, lda, ldc, resume, last);              \
  }
XQ_DEFINE_DECODING_PAIR(bf16, BFloat16)
XQ_DEFINE_DECODING_PAIR(f16, Float16)
#undef XQ_DEFINE_DECODING_PAIR

}  // namespace avx512
}  // namespace xq
