// The engine template's members and the ten engine types.
//
// Every member of MOE_V2 is instantiated here, once per engine type, from the
// one list of engine types; other translation units only declare them.
#include "moe/engine_types.h"
#include "moe/moe_cpu_forward.h"
#include "moe/moe_v2.h"
#include "moe/moe_v2_lifecycle.h"
#include "moe/weight_placement.h"

namespace xq {

#define XQ_INSTANTIATE_ENGINE(W, A, NAME) template class MOE_V2<W, A>;
XQ_FOR_EACH_ENGINE_TYPE(XQ_INSTANTIATE_ENGINE)
#undef XQ_INSTANTIATE_ENGINE

}  // namespace xq
