// WNA16 dequantisation, element by element from the formula.
#include "reference/ref_wna16.h"

namespace xq {
namespace ref {

// The 4-bit code of input k, output n: low nibble for even k.
static uint8_t code_of(const uint8_t* W, int64_t k, int64_t n, int64_t ldw) {
  const uint8_t byte = W[(k / 2) * ldw + n];
  return static_cast<uint8_t>(k % 2 == 0 ? byte & 0x0F : byte >> 4);
}

std::vector<float> dequant_wna16(const uint8_t* W, const BFloat16* scales, int64_t K, int64_t N, int64_t ldw) {
  std::vector<float> w(static_cast<size_t>(K * N));
  for (int64_t k = 0; k < K; ++k)
    for (int64_t n = 0; n < N; ++n)
      w[k * N + n] =
          static_cast<float>(int4_value(code_of(W, k, n, ldw))) * bf16_value(scales[(k / 32) * ldw + n].bits);
  return w;
}

}  // namespace ref
}  // namespace xq
