// Small helpers shared by the forward tests: one seed for every generator,
// 64-byte aligned float buffers (the scratch rows the activation works on are
// aligned the same way), and bit views of floats.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace xq {

// The seed of every random generator in these tests: XQ_TEST_SEED when set,
// else a fixed value. A failing test prints it (see forward_test_util.cpp).
uint32_t test_seed();

inline uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline float bits_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

template <class T>
class AlignedBuffer {
 public:
  explicit AlignedBuffer(size_t n) : n_(n) {
    const size_t bytes = ((n * sizeof(T) + 63) / 64) * 64;
    p_ = static_cast<T*>(std::aligned_alloc(64, bytes > 0 ? bytes : 64));
  }
  ~AlignedBuffer() { std::free(p_); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  T* data() { return p_; }
  const T* data() const { return p_; }
  size_t size() const { return n_; }
  T& operator[](size_t i) { return p_[i]; }

 private:
  size_t n_;
  T* p_;
};
using AlignedFloats = AlignedBuffer<float>;

}  // namespace xq
