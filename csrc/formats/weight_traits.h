// The six weight formats as stateless traits: element and scale types, packing,
// the K group the CPU kernels fix, and the limits the kernels put on a block.
// Nothing here exists at run time; the engine template takes a traits class as
// its first argument and selects block sizes, scale buffers, the block copy
// and the kernels from it.
//
// Included by C++ and by nvcc-compiled host code: plain C++17, no intrinsics.
#pragma once

#include <cstdint>

#include "formats/numeric_types.h"

namespace xq {

// Scale elements of the formats that store scale bytes.
using E4M3Byte = uint8_t;  // FP8 E4M3 code, decoded by decode_e4m3
using E8M0Byte = uint8_t;  // power-of-two exponent, decoded by decode_e8m0

// Members every traits class carries:
//   weight_type      element stored in the weight block (for 4-bit formats the
//                    byte holding two inputs of one output feature)
//   scale_type       element of the scale tensor (void when there is none)
//   kBitsPerWeight   16, 8 or 4
//   kHasScales       whether the format reads a scale tensor
//   kScaleBytes      bytes of one scale element (0 without scales)
//   kGroupK          inputs per scale along K that the CPU kernels read
//                    (0: no scales; FP8's 128 may also be "one group for all K")
//   kHasGlobalScale  an fp32 factor per expert and projection on the finished sums
//   kTwoChannelLayouts  scales either per output feature (channel) or shared by
//                    a block (block), chosen by stride / groupN >= 2
//   kBlockRowsMultiple  block rows (the kernels' N) must be a multiple of this
//   kBlockRowsExact  nonzero: the kernels serve only blocks of exactly this many rows
//   block_bytes(rows, cols)  weight bytes of a block of rows output features by
//                    cols inputs, formed in 64 bits
struct BF16WeightTraits {
  using weight_type = BFloat16;
  using scale_type = void;
  static constexpr const char* kName = "bf16";
  static constexpr int kBitsPerWeight = 16;
  static constexpr bool kHasScales = false;
  static constexpr int kScaleBytes = 0;
  static constexpr int kGroupK = 0;
  static constexpr bool kHasGlobalScale = false;
  static constexpr bool kTwoChannelLayouts = false;
  static constexpr int kBlockRowsMultiple = 32;
  static constexpr int kBlockRowsExact = 0;
  static constexpr uint64_t block_bytes(uint64_t rows, uint64_t cols) { return rows * cols * 2u; }
};

struct FP16WeightTraits {
  using weight_type = Float16;
  using scale_type = void;
  static constexpr const char* kName = "fp16";
  static constexpr int kBitsPerWeight = 16;
  static constexpr bool kHasScales = false;
  static constexpr int kScaleBytes = 0;
  static constexpr int kGroupK = 0;
  static constexpr bool kHasGlobalScale = false;
  static constexpr bool kTwoChannelLayouts = false;
  static constexpr int kBlockRowsMultiple = 32;
  static constexpr int kBlockRowsExact = 0;
  static constexpr uint64_t block_bytes(uint64_t rows, uint64_t cols) { return rows * cols * 2u; }
};

// E4M3 byte per weight, fp32 scales per 128 inputs (or one for all K); the
// channel kernels take one scale per output feature, the block kernels one
// per K group for the whole block.
struct FP8WeightTraits {
  using weight_type = E4M3Byte;
  using scale_type = float;
  static constexpr const char* kName = "fp8";
  static constexpr int kBitsPerWeight = 8;
  static constexpr bool kHasScales = true;
  static constexpr int kScaleBytes = 4;
  static constexpr int kGroupK = 128;
  static constexpr bool kHasGlobalScale = false;
  static constexpr bool kTwoChannelLayouts = true;
  static constexpr int kBlockRowsMultiple = 32;
  static constexpr int kBlockRowsExact = 0;
  static constexpr uint64_t block_bytes(uint64_t rows, uint64_t cols) { return rows * cols; }
};

// Unsigned 4-bit q standing for q - 8, BFloat16 scales per output feature and
// 32 inputs (BFloat16 also under Float16 activations).
struct WNA16WeightTraits {
  using weight_type = uint8_t;
  using scale_type = BFloat16;
  static constexpr const char* kName = "wna16";
  static constexpr int kBitsPerWeight = 4;
  static constexpr bool kHasScales = true;
  static constexpr int kScaleBytes = 2;
  static constexpr int kGroupK = 32;
  static constexpr bool kHasGlobalScale = false;
  static constexpr bool kTwoChannelLayouts = false;
  static constexpr int kBlockRowsMultiple = 32;
  static constexpr int kBlockRowsExact = 32;
  static constexpr uint64_t block_bytes(uint64_t rows, uint64_t cols) { return rows * cols / 2u; }
};

// E2M1 codes, one E4M3 scale byte per output feature and 16 inputs, and an
// fp32 global scale per expert and projection on the finished sums.
struct NVFP4WeightTraits {
  using weight_type = uint8_t;
  using scale_type = E4M3Byte;
  static constexpr const char* kName = "nvfp4";
  static constexpr int kBitsPerWeight = 4;
  static constexpr bool kHasScales = true;
  static constexpr int kScaleBytes = 1;
  static constexpr int kGroupK = 16;
  static constexpr bool kHasGlobalScale = true;
  static constexpr bool kTwoChannelLayouts = false;
  static constexpr int kBlockRowsMultiple = 32;
  static constexpr int kBlockRowsExact = 0;
  static constexpr uint64_t block_bytes(uint64_t rows, uint64_t cols) { return rows * cols / 2u; }
};

// E2M1 codes with one E8M0 scale per 32 inputs, per output feature (channel)
// or per block (block).
struct MXFP4WeightTraits {
  using weight_type = uint8_t;
  using scale_type = E8M0Byte;
  static constexpr const char* kName = "mxfp4";
  static constexpr int kBitsPerWeight = 4;
  static constexpr bool kHasScales = true;
  static constexpr int kScaleBytes = 1;
  static constexpr int kGroupK = 32;
  static constexpr bool kHasGlobalScale = false;
  static constexpr bool kTwoChannelLayouts = true;
  static constexpr int kBlockRowsMultiple = 32;
  static constexpr int kBlockRowsExact = 32;
  static constexpr uint64_t block_bytes(uint64_t rows, uint64_t cols) { return rows * cols / 2u; }
};

// Scale elements of a block of rows x cols under the configuration's grid:
// max(1, rows / groupN) * max(1, cols / groupK), in 64 bits.
constexpr uint64_t scale_count(int64_t rows, int64_t cols, int64_t groupN, int64_t groupK) {
  const int64_t n = groupN > 0 ? rows / groupN : 0;
  const int64_t k = groupK > 0 ? cols / groupK : 0;
  return static_cast<uint64_t>(n > 1 ? n : 1) * static_cast<uint64_t>(k > 1 ? k : 1);
}

// The formats with two scale layouts take per-output-feature (channel) scales
// when a block spans two or more output groups; stride is the block rows.
constexpr bool uses_channel_scales(int32_t stride, int32_t groupN) { return stride / groupN >= 2; }

// Fixed byte layouts the kernels and the copies rely on.
static_assert(BF16WeightTraits::block_bytes(32, 4096) == 32u * 4096u * 2u, "");
static_assert(FP8WeightTraits::block_bytes(32, 4096) == 32u * 4096u, "");
static_assert(WNA16WeightTraits::block_bytes(32, 4096) == 32u * 2048u, "two inputs per byte");
static_assert(BF16WeightTraits::block_bytes(1u << 20, 1u << 16) == (uint64_t{1} << 37),
              "block sizes are formed in 64 bits");
static_assert(scale_count(32, 4096, 1, 16) == 32u * 256u, "");
static_assert(scale_count(32, 100, 64, 128) == 1u, "");

}  // namespace xq
