// The ten engine types: every (weight format, activation type) pair the module
// serves, with the name of its Python class.
//
// This is the only list of them. Explicit instantiations, the Python class
// registrations and the typed tests all expand it, so adding a format is one
// line here plus its traits and kernels. The order is the order of
// instantiation that per-type listings follow: the BFloat16 engines first,
// then the Float16 ones.
#pragma once

#include "formats/numeric_types.h"
#include "formats/weight_traits.h"

// X(WeightTraits, ActType, PythonClassName)
#define XQ_FOR_EACH_ENGINE_TYPE(X)                 \
  X(BF16WeightTraits, BFloat16, MOE_BF16)          \
  X(FP8WeightTraits, BFloat16, MOE_FP8)            \
  X(WNA16WeightTraits, BFloat16, MOE_WNA16)        \
  X(NVFP4WeightTraits, BFloat16, MOE_NVFP4)        \
  X(MXFP4WeightTraits, BFloat16, MOE_MXFP4)        \
  X(FP16WeightTraits, Float16, MOE_FP16)           \
  X(FP8WeightTraits, Float16, MOE_FP8_FP16)        \
  X(WNA16WeightTraits, Float16, MOE_WNA16_FP16)    \
  X(NVFP4WeightTraits, Float16, MOE_NVFP4_FP16)    \
  X(MXFP4WeightTraits, Float16, MOE_MXFP4_FP16)

namespace xq {

template <class WeightTraits, class ActType>
class MOE_V2;

template <class... T>
struct TypeList {
  static constexpr int size = sizeof...(T);
};

namespace engine_types_detail {
template <class L>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<TypeList<First, Rest...>> {
  using type = TypeList<Rest...>;
};
}  // namespace engine_types_detail

// The ten engine classes in list order, for code that iterates over types
// (typed tests, per-type tables). The leading void only absorbs the comma
// that every expansion puts in front of its entry.
#define XQ_ENGINE_TYPE_LIST_ENTRY(W, A, NAME) , MOE_V2<W, A>
using EngineTypes = typename engine_types_detail::DropFirst<
    TypeList<void XQ_FOR_EACH_ENGINE_TYPE(XQ_ENGINE_TYPE_LIST_ENTRY)>>::type;
#undef XQ_ENGINE_TYPE_LIST_ENTRY

static_assert(EngineTypes::size == 10, "the module serves exactly ten engine types");

// Python class name of an engine type: engine_class_name<W, A>.
template <class WeightTraits, class ActType>
inline constexpr const char* engine_class_name = nullptr;
#define XQ_ENGINE_CLASS_NAME_ENTRY(W, A, NAME) \
  template <>                                  \
  inline constexpr const char* engine_class_name<W, A> = #NAME;
XQ_FOR_EACH_ENGINE_TYPE(XQ_ENGINE_CLASS_NAME_ENTRY)
#undef XQ_ENGINE_CLASS_NAME_ENTRY

}  // namespace xq
