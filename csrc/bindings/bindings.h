// Registration of the module's classes, in the order the module creates them:
// the configuration classes before the classes that take and return them.
#pragma once

#include <pybind11/pybind11.h>

namespace xq::bindings {

void bind_config_classes(pybind11::module_& m);
void bind_embedding_class(pybind11::module_& m);
void bind_engine_classes(pybind11::module_& m);

}  // namespace xq::bindings
