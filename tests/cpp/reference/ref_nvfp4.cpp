// NVFP4 dequantisation, element by element from the formulas.
#include "reference/ref_nvfp4.h"

namespace xq {
namespace ref {

// The 4-bit code of input k, output n: low nibble for even k.
static uint8_t code_of(const uint8_t* W, int64_t k, int64_t n, int64_t ldw) {
  const uint8_t byte = W[(k / 2) * ldw + n];
  return static_cast<uint8_t>(k % 2 == 0 ? byte & 0x0F : byte >> 4);
}

std::vector<float> dequant_nvfp4(const uint8_t* W, const uint8_t* scales, int64_t K, int64_t N, int64_t ldw) {
  std::vector<float> w(static_cast<size_t>(K * N));
  for (int64_t k = 0; k < K; ++k)
    for (int64_t n = 0; n < N; ++n)
      w[k * N + n] = e2m1_value(code_of(W, k, n, ldw)) * e4m3_value(scales[(k / 16) * ldw + n]);
  return w;
}

}  // namespace ref
}  // namespace xq
