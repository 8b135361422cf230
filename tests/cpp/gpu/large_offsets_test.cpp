// Row offsets of the reorder, weighted sum, padding and activation bodies are
// formed in 64 bits: rows x width passes 2^31 elements on large batches. Each
// case runs the one thread that touches an element beyond 2^32 (2^31 for the
// activations' flat index) of a sparse mapping, and checks the element there;
// a 32-bit offset would land elsewhere.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <vector>

#include "cuda/activation_kernels.h"
#include "cuda/token_reorder_kernels.h"
#include "gpu_test_util.h"

namespace xq_test {
namespace {

// Untouched pages cost nothing: the mapping reserves no memory.
template <class T>
class Sparse {
 public:
  // The mapping takes elements x sizeof(T) bytes with MAP_NORESERVE, so untouched pages reserve
  // nothing. If mmap fails, data_ stays null, and the skip macro checks for that.
  explicit Sparse(int64_t elements) : bytes_(size_t(elements) * sizeof(T)) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<T*>(p);
  }
  // Only a mapping that succeeded is unmapped.
  ~Sparse() {
    if (data_ != nullptr) munmap(data_, bytes_);
  }
  // Copying is deleted so that two objects never unmap the same range.
  Sparse(const Sparse&) = delete;
  Sparse& operator=(const Sparse&) = delete;
  T* data() const { return data_; }

 private:
  size_t bytes_;
  T* data_;
};

// When no mapping could be made, the test is skipped instead of writing through a null pointer.
#define XQ_SKIP_UNLESS_MAPPED(buf) \
  if ((buf).data() == nullptr) GTEST_SKIP() << "no address space for a sparse mapping of 2^33 bytes"

using T = __nv_bfloat16;
constexpr int kHidden = 1 << 13;
// Row kRow starts at element 2^13 x 2^19 = 2^32. A 32-bit offset for it would wrap to 0.
constexpr int64_t kRow = int64_t(1) << 19;  // kRow x kHidden = 2^32 elements

TEST(LargeOffsets, ReorderWritesTheRowPast2To32Elements) {
  Sparse<T> out(kRow * kHidden + kHidden);
  XQ_SKIP_UNLESS_MAPPED(out);
  std::vector<T> input(kHidden);
  for (int c = 0; c < kHidden; ++c) input[size_t(c)] = __float2bfloat16(float(c % 200));
  // Token 0 chooses expert 3 and is placed at grouped row kRow, the first row past 2^32 elements.
  const int ids[] = {3}, positions[] = {int(kRow)};
  // The assertion below covers every column, so the 8 thread rows of the 32x8 block must write the
  // whole row between them.
  for (unsigned y = 0; y < 8; ++y)
    xq::gpu::moe_reorder_tokens_thread(xq::GridPoint{make_uint3(0, 0, 0), make_uint3(0, y, 0), make_uint3(32, 8, 1)},
                                       input.data(), positions, ids, out.data(), 1, kHidden, 1);
  for (int c = 0; c < kHidden; ++c) ASSERT_EQ(bits_of(out.data()[kRow * kHidden + c]), bits_of(input[size_t(c)]));
}

TEST(LargeOffsets, WeightedSumReadsAndWritesRowsPast2To32Elements) {
  Sparse<T> expert_out(kRow * kHidden + kHidden), output(kRow * kHidden + kHidden);
  XQ_SKIP_UNLESS_MAPPED(expert_out);
  XQ_SKIP_UNLESS_MAPPED(output);
  // Only token kRow is routed. Every other token has id -1 and weight 0.
  const int64_t tokens = kRow + 1;
  std::vector<int> ids(size_t(tokens), -1), positions(size_t(tokens), -1);
  std::vector<float> weights(size_t(tokens), 0.0f);
  ids[size_t(kRow)] = 0;
  positions[size_t(kRow)] = int(kRow);
  weights[size_t(kRow)] = 0.5f;
  // Column 4097 falls in block 4097 / 64 = 64, at thread 4097 % 64 = 1.
  const int c = 4097;
  expert_out.data()[kRow * kHidden + c] = __float2bfloat16(6.0f);
  const unsigned char map[] = {1};
  xq::gpu::weighted_sum_column_thread(
      xq::GridPoint{make_uint3(unsigned(kRow), c / 64, 0), make_uint3(c % 64, 0, 0), make_uint3(64, 1, 1)}, map,
      expert_out.data(), weights.data(), positions.data(), ids.data(), output.data(), int(tokens), kHidden, 1, false,
      1);
  // 6.0 x 0.5 = 3.0, and both values are exact in bf16.
  EXPECT_EQ(__bfloat162float(output.data()[kRow * kHidden + c]), 3.0f);
}

TEST(LargeOffsets, PaddingRowPast2To32Elements) {
  Sparse<T> buf(kRow * kHidden + kHidden);
  XQ_SKIP_UNLESS_MAPPED(buf);
  T* row = buf.data() + kRow * kHidden;
  for (int c = 0; c < kHidden; ++c) row[c] = __float2bfloat16(1.0f);
  // The row is preset to 1.0. All-zero bits afterwards show that the thread reached the row at
  // 2^32 elements.
  xq::gpu::fill_padding_rows_thread(xq::GridPoint{make_uint3(0, 0, 0), make_uint3(0, 0, 0), make_uint3(256, 1, 1)},
                                    buf.data(), kHidden, kRow, kRow + 1);
  for (int c = 0; c < kHidden; ++c) ASSERT_EQ(bits_of(row[c]), 0u);
}

TEST(LargeOffsets, ActivationElementPast2To31) {
  const int64_t n = (int64_t(1) << 31) + 300;
  Sparse<T> gate(n), up(n);
  XQ_SKIP_UNLESS_MAPPED(gate);
  XQ_SKIP_UNLESS_MAPPED(up);
  // i = 2^31 + 299, which gives block i / 256 = 2^23 + 1 and thread 43.
  const int64_t i = n - 1;  // block 2^23 + 1 of 256 threads
  gate.data()[i] = __float2bfloat16(2.0f);
  up.data()[i] = __float2bfloat16(-3.0f);
  const xq::GridPoint p{make_uint3(unsigned(i / 256), 0, 0), make_uint3(unsigned(i % 256), 0, 0),
                        make_uint3(256, 1, 1)};
  // relu2 of 2.0 is 2^2 = 4, written in place into gate.
  xq::gpu::moe_relu2_fuse_thread(p, gate.data(), gate.data(), n, 0.0f);
  EXPECT_EQ(__bfloat162float(gate.data()[i]), 4.0f);
  xq::gpu::moe_silu_fuse_thread(p, gate.data(), up.data(), up.data(), n, 0.0f);
  // -3 x 4 x sigmoid(4) is about -11.78. The 0.1 tolerance absorbs bf16 rounding.
  EXPECT_NEAR(__bfloat162float(up.data()[i]), -3.0 * 4.0 / (1.0 + std::exp(-4.0)), 0.1);
}

}  // namespace
}  // namespace xq_test
