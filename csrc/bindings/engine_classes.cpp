#include "bindings/bindings.h"

namespace xq::bindings {
void bind_engine_classes(pybind11::module_&) {}
}  // namespace xq::bindings
