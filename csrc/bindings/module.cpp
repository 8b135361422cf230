#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_xq_moe_C, m) {
  m.doc() = "MOE V2 (Mixture of Experts) bindings";
}
