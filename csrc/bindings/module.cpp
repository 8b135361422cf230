// The extension module: a namespace of thirteen classes and nothing else.
//
// PYBIND11_MODULE gives multi-phase initialisation: PyInit__xq_moe_C checks
// that the interpreter is the 3.12 the module was built for and returns the
// definition; the exec step registers the classes once per interpreter and
// hands back the cached module on a re-import. No option is passed: the module
// needs the GIL and does not support sub-interpreters.
#include <pybind11/pybind11.h>

#include "bindings/bindings.h"

PYBIND11_MODULE(_xq_moe_C, m) {
  m.doc() = "MOE V2 (Mixture of Experts) bindings";
  xq::bindings::bind_config_classes(m);
  xq::bindings::bind_embedding_class(m);
  xq::bindings::bind_engine_classes(m);
}
