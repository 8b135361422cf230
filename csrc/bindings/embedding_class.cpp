#include "bindings/bindings.h"

namespace xq::bindings {
void bind_embedding_class(pybind11::module_&) {}
}  // namespace xq::bindings
