// The dequantise step of every format (its launcher), run through the launch
// seam with host launches on the CUDA runtime stand-in: the weights of a few
// experts, placed on two fake nodes by the real placement code and staged by
// the upload plan, come out as row-major [slot][N][K] matrices equal to a
// scalar decoding of the caller's tensors (bit for bit: one fp32 product per
// scale, flushed like the device, rounded once). N = 64 and K not a multiple
// of the 8 inputs a block covers wherever the format allows it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cuda/gpu_dequant_step.h"
#include "cuda/gpu_kernel_launchers.h"
#include "cuda/gpu_weight_upload.h"
#include "cudasim.h"
#include "gpu_test_util.h"
#include "host_launch.h"
#include "placed_projection.h"

namespace xq_test {
namespace {

struct DequantShape {
  int K, rows, groupK, groupN;
};

constexpr int kN = 64, kExperts = 5;
const std::vector<int> kActive = {1, 2, 4};  // slots 0, 1, 2

template <class W>
std::vector<DequantShape> dequant_shapes() {
  if constexpr (std::is_same_v<W, xq::FP8WeightTraits>)
    return {{44, 32, 4, 1}, {44, 32, 4, 16}, {44, 32, 128, 32}, {44, 64, 4, 16}, {44, 32, 44, 64}};
  else if constexpr (std::is_same_v<W, xq::WNA16WeightTraits>)
    return {{44, 32, 4, 1}, {44, 32, 4, 16}, {44, 32, 4, 32}};
  else if constexpr (std::is_same_v<W, xq::NVFP4WeightTraits>)
    return {{48, 32, 16, 1}, {48, 64, 16, 1}};
  else if constexpr (std::is_same_v<W, xq::MXFP4WeightTraits>)
    return {{96, 32, 32, 1}, {96, 32, 32, 32}, {96, 32, 32, 64}};
  else
    return {{44, 32, 1, 1}, {40, 64, 1, 1}};
}

// Staged slots of the active experts, as the driver's upload leaves them.
template <class W>
struct Staged {
  std::vector<uint8_t> weights, scales;
};
template <class W>
Staged<W> stage(const PlacedProjection<W>& p) {
  const auto g = xq::upload_geometry<W>(p.block_bytes, p.K, p.N, p.groupK, p.groupN);
  Staged<W> s{std::vector<uint8_t>(kActive.size() * g.weight_slot_bytes),
              std::vector<uint8_t>(kActive.size() * g.scale_slot_bytes)};
  const std::vector<int> slots = {0, 1, 2};
  for (const auto& c :
       xq::plan_expert_upload<W>(kActive, slots, p.weight_ptrs, p.ranges, p.block_bytes, p.K, p.N, p.groupK, p.groupN))
    std::memcpy((c.scale ? s.scales : s.weights).data() + c.dst_offset,
                static_cast<const uint8_t*>((c.scale ? p.scale_ptrs : p.weight_ptrs)[size_t(c.node)]) + c.src_offset,
                size_t(c.bytes));
  return s;
}

// The format's dequantise step for element type T on the default stream
// (host launches), waited for.
template <class W, class T>
std::vector<T> dequantise(const PlacedProjection<W>& p, const Staged<W>& s, const float* global_scales, int gs_stride,
                          int gs_offset) {
  std::vector<T> out(kActive.size() * size_t(p.N) * size_t(p.K) + 8, unwritten<T>());  // canaries after
  const int slots = int(kActive.size());
  const cudaStream_t stream = nullptr;
  xq::launch_dequantise_projection<W, T>(s.weights.data(), s.scales.data(), out.data(), slots, p.K, p.N, p.rows,
                                         p.groupK, p.groupN, global_scales, kActive.data(), gs_stride, gs_offset,
                                         stream);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  for (size_t i = out.size() - 8; i < out.size(); ++i) EXPECT_EQ(bits_of(out[i]), bits_of(unwritten<T>()));
  out.resize(out.size() - 8);
  return out;
}

template <class W, class T>
void expect_dequantised(const PlacedProjection<W>& p, const std::vector<T>& out, const float* global_scales,
                        int gs_stride, int gs_offset) {
  for (size_t s = 0; s < kActive.size(); ++s) {
    const int e = kActive[s];
    const float global = global_scales == nullptr ? 1.0f : global_scales[e * gs_stride + gs_offset];
    for (int n = 0; n < p.N; ++n)
      for (int k = 0; k < p.K; ++k) {
        const T got = out[(s * size_t(p.N) + size_t(n)) * size_t(p.K) + size_t(k)];
        uint16_t want;
        if constexpr (W::kBitsPerWeight == 16)
          want = uint16_t(p.code(e, n, k));
        else
          want = bits_of(xq::gpu::from_float<T>(p.value(e, n, k, global)));
        const bool nan_want = (want & 0x7FFF) > (std::is_same_v<T, __half> ? 0x7C00 : 0x7F80);
        if (nan_want && W::kBitsPerWeight != 16) {
          ASSERT_TRUE(std::isnan(xq::gpu::to_float(got))) << "slot " << s << " n " << n << " k " << k;
        } else {
          ASSERT_EQ(bits_of(got), want) << "slot " << s << " n " << n << " k " << k;
        }
      }
  }
}

template <class W>
class DequantLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { cudasim::reset(); }
  HostKernels host_;
};
using Formats = ::testing::Types<xq::BF16WeightTraits, xq::FP16WeightTraits, xq::FP8WeightTraits,
                                 xq::WNA16WeightTraits, xq::NVFP4WeightTraits, xq::MXFP4WeightTraits>;
TYPED_TEST_SUITE(DequantLaunchTest, Formats);

template <class W, class T>
void run_format() {
  for (const DequantShape& sh : dequant_shapes<W>()) {
    SCOPED_TRACE(std::string(element_name<T>()) + " K " + std::to_string(sh.K) + " rows " + std::to_string(sh.rows) +
                 " groupK " + std::to_string(sh.groupK) + " groupN " + std::to_string(sh.groupN));
    const PlacedProjection<W> p(kExperts, kN, sh.K, sh.rows, sh.groupK, sh.groupN, 2);
    const Staged<W> s = stage(p);
    if constexpr (std::is_same_v<W, xq::NVFP4WeightTraits>) {
      // Per expert (gate, up) factors; the up projection's are at offset 1.
      std::vector<float> global(2 * kExperts);
      for (auto& g : global) g = std::ldexp(float(uniform_int(1, 7)), uniform_int(-4, 4));
      global[2 * 2 + 1] = 1e-38f;  // products flush to zero
      expect_dequantised(p, dequantise<W, T>(p, s, global.data(), 2, 1), global.data(), 2, 1);
      expect_dequantised(p, dequantise<W, T>(p, s, nullptr, 2, 1), static_cast<const float*>(nullptr), 2, 1);
    } else {
      expect_dequantised(p, dequantise<W, T>(p, s, nullptr, 0, 0), nullptr, 0, 0);
    }
  }
}

TYPED_TEST(DequantLaunchTest, EverySlotMatchesTheScalarDecoding) {
  using W = TypeParam;
  XQ_SEED_TRACE();
  if constexpr (std::is_same_v<W, xq::BF16WeightTraits>) {
    run_format<W, __nv_bfloat16>();
  } else if constexpr (std::is_same_v<W, xq::FP16WeightTraits>) {
    run_format<W, __half>();
  } else {
    run_format<W, __nv_bfloat16>();
    run_format<W, __half>();
  }
}

// NVFP4 scales a weight as (weight x block scale) x global scale, each
// product rounded in fp32. The random global scales above are short powers of
// two times small integers, so both products are exact and any order gives
// the same value; these global scales make the product with the block scale
// round, and the two orders land on different values of T.
template <class T>
void expect_nvfp4_order(int code, uint8_t block_scale, float global) {
  SCOPED_TRACE(std::string(element_name<T>()) + " code " + std::to_string(code) + " block scale " +
               std::to_string(block_scale) + " global " + std::to_string(global));
  const float w = xq::gpu::decode_e2m1(uint8_t(code)), bs = xq::gpu::decode_e4m3(block_scale);
  const uint16_t want = bits_of(xq::gpu::from_float<T>(ref_mul(ref_mul(w, bs), global)));
  ASSERT_NE(bits_of(xq::gpu::from_float<T>(ref_mul(w, ref_mul(bs, global)))), want)
      << "the case does not tell the orders apart";
  // One slot of one 32-row block and 16 inputs: every weight and scale alike.
  const int N = 32, K = 16;
  const std::vector<uint8_t> weights(size_t(N * K / 2), uint8_t(code | code << 4));
  const std::vector<uint8_t> scales(size_t(N * K / 16), block_scale);
  const int slot_expert[] = {0};
  std::vector<T> out(size_t(N * K), unwritten<T>());
  xq::launch_dequantise_projection<xq::NVFP4WeightTraits, T>(weights.data(), scales.data(), out.data(), 1, K, N, 32,
                                                             16, 1, &global, slot_expert, 1, 0, nullptr);
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(bits_of(out[i]), want) << "element " << i;
}

TEST(DequantLaunch, Nvfp4MultipliesTheBlockScaleBeforeTheGlobalScale) {
  cudasim::reset();
  HostKernels host;
  struct Case {
    int code;  // E2M1: 3 is 1.5, 5 is 3, 13 is -3
    uint8_t block_scale;  // E4M3: 0x29 0.28125, 0x33 0.6875, 0x45 3.25, 0x5B 22, 0x6A 80
    float global;
  };
  const Case bf16_cases[] = {{5, 0x33, 0x1.ce8ba4p-2f}, {13, 0x6A, 0x1.d22224p-2f}, {3, 0x45, 0x1.66906ap-1f}};
  const Case half_cases[] = {{5, 0x29, 0x1.cdc71ep-2f}, {13, 0x6A, 0x1.cd3332p-2f}, {3, 0x5B, 0x1.e66c9cp+0f}};
  for (const Case& c : bf16_cases) expect_nvfp4_order<__nv_bfloat16>(c.code, c.block_scale, c.global);
  for (const Case& c : half_cases) expect_nvfp4_order<__half>(c.code, c.block_scale, c.global);
}

// No slot, no launch.
TEST(DequantLaunch, NothingIsLaunchedForNoSlots) {
  cudasim::reset();
  HostKernels host;
  cudasim::clear_log();
  xq::launch_fp8_dequant_reorder<__half>(nullptr, nullptr, nullptr, 0, 64, 64, 32, 32, 1, nullptr);
  xq::launch_mxfp4_dequant_reorder<__half>(nullptr, nullptr, nullptr, 0, 64, 64, 1, nullptr);
  EXPECT_EQ(cudasim::ops("cudaLaunchHostFunc").size(), 0u);
}

}  // namespace
}  // namespace xq_test
