// Operands of the 4-bit kernel tests (WNA16, NVFP4, MXFP4): packed blocks of
// two codes per byte with their scale rows, activation rows sized exactly as
// the kernels may read them (AddressSanitizer catches a read past a buffer),
// and the shape tables built around the row steps, the 32-column tiles, the
// 128-input K blocks and the formats' scale groups.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "kernel_test_util.h"

namespace xq {
namespace test {

// K around the K block, in whole scale groups: one group, one K block of
// several groups that is not a multiple of 128 (96 for WNA16, 144 for NVFP4
// covers two blocks), a full block, one group past it, two blocks and a group.
inline const std::vector<int64_t>& table_k_group32() {
  static const std::vector<int64_t> v = {0, 32, 96, 128, 160, 288};
  return v;
}
inline const std::vector<int64_t>& table_k_group16() {
  static const std::vector<int64_t> v = {0, 16, 112, 128, 144, 304};
  return v;
}

template <class T>
const T* data_or_null(const std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

// rows x ld elements, the last row only `used` long: what a kernel reads of a
// row-major operand with stride ld. Empty when nothing is read.
inline size_t strided_extent(int64_t rows, int64_t used, int64_t ld) {
  return rows > 0 && used > 0 ? static_cast<size_t>((rows - 1) * ld + used) : 0;
}

template <class Act>
std::vector<Act> activation_rows(std::mt19937_64& rng, int64_t M, int64_t K, int64_t lda, Data kind) {
  return random_elems<Act>(rng, strided_extent(M, K, lda), kind);
}

inline std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t count) {
  std::vector<uint8_t> v(count);
  for (auto& b : v) b = static_cast<uint8_t>(rng() & 0xFF);
  return v;
}

// K/2 pair rows of ldw bytes, N used in the last.
inline std::vector<uint8_t> packed_block(std::mt19937_64& rng, int64_t K, int64_t N, int64_t ldw) {
  return random_bytes(rng, strided_extent(K / 2, N, ldw));
}

// Columns col0 .. col0 + cols - 1 of a dense [rows][N] matrix.
inline std::vector<float> columns_of(const std::vector<float>& full, int64_t rows, int64_t N, int64_t col0,
                                     int64_t cols) {
  std::vector<float> out(static_cast<size_t>(rows * cols));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) out[r * cols + c] = full[r * N + col0 + c];
  return out;
}

}  // namespace test
}  // namespace xq
