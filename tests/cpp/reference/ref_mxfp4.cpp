// MXFP4 dequantisation, element by element from the formulas, both layouts.
#include "reference/ref_mxfp4.h"

namespace xq {
namespace ref {

// The 4-bit code of input k, output n: low nibble for even k.
static uint8_t code_of(const uint8_t* W, int64_t k, int64_t n, int64_t ldw) {
  // Inputs 2p and 2p + 1 share pair row p; for example k = 5 reads row 2 and takes the high
  // nibble.
  const uint8_t byte = W[(k / 2) * ldw + n];
  return static_cast<uint8_t>(k % 2 == 0 ? byte & 0x0F : byte >> 4);
}

std::vector<float> dequant_mxfp4_channel(const uint8_t* W, const uint8_t* scales, int64_t K, int64_t N, int64_t ldw) {
  std::vector<float> w(static_cast<size_t>(K * N));
  for (int64_t k = 0; k < K; ++k)
    for (int64_t n = 0; n < N; ++n)
      w[k * N + n] = e2m1_value(code_of(W, k, n, ldw)) * e8m0_value(scales[(k / 32) * ldw + n]);
  return w;
}

std::vector<float> dequant_mxfp4_block(const uint8_t* W, const uint8_t* scales, int64_t K, int64_t N, int64_t ldw) {
  std::vector<float> w(static_cast<size_t>(K * N));
  for (int64_t k = 0; k < K; ++k)
    for (int64_t n = 0; n < N; ++n) w[k * N + n] = e2m1_value(code_of(W, k, n, ldw)) * e8m0_value(scales[k / 32]);
  return w;
}

std::vector<float> dequant_mxfp4_block_per_tile(const uint8_t* W, const uint8_t* scales, int64_t K, int64_t N,
                                               int64_t ldw) {
  std::vector<float> w(static_cast<size_t>(K * N));
  const int64_t groups = K / 32;
  for (int64_t k = 0; k < K; ++k)
    for (int64_t n = 0; n < N; ++n)
      w[k * N + n] = e2m1_value(code_of(W, k, n, ldw)) * e8m0_value(scales[(n / 32) * groups + k / 32]);
  return w;
}

// Integer division: stride 32 with groupN 16 gives 2 (channel), while groupN 32 gives 1 (block).
bool mxfp4_channel_layout(int stride, int groupN) { return stride / groupN >= 2; }

}  // namespace ref
}  // namespace xq
