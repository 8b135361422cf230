// The extension module: a namespace of thirteen classes and nothing else.
//
// PYBIND11_MODULE gives multi-phase initialisation: its entry point checks
// that the interpreter is the 3.12 the module was built for and returns the
// definition; the exec step registers the classes once per interpreter and
// hands back the cached module on a re-import. No option is passed: the module
// needs the GIL and does not support sub-interpreters.
//
// The exported PyInit__xq_moe_C wraps pybind11's entry point: it first checks
// that the CPU runs the build's instruction set and refuses the import with an
// ImportError if not, before any code compiled for that instruction set runs.
// The module's own translation units (these) are compiled without the flags.
#include <pybind11/pybind11.h>

#include "bindings/bindings.h"
#include "bindings/isa_support.h"

#if defined(XQ_ISA_AVX512)
#define XQ_BUILD_ISA xq::bindings::BuildIsa::kAvx512
#elif defined(XQ_ISA_AVX2)
#define XQ_BUILD_ISA xq::bindings::BuildIsa::kAvx2
#else
#error "the module is built for one instruction set: XQ_ISA_AVX512 or XQ_ISA_AVX2"
#endif

// pybind11's entry point under a name of its own (the pasted name is
// rescanned, so this renames it); the version script keeps it unexported.
#define PyInit__xq_moe_C xq_pybind11_entry
PYBIND11_MODULE(_xq_moe_C, m) {
  m.doc() = "MOE V2 (Mixture of Experts) bindings";
  xq::bindings::bind_config_classes(m);
  xq::bindings::bind_embedding_class(m);
  xq::bindings::bind_engine_classes(m);
}
#undef PyInit__xq_moe_C

extern "C" PYBIND11_EXPORT PyObject* PyInit__xq_moe_C() {
  char refusal[512];
  if (xq::bindings::isa_refusal(XQ_BUILD_ISA, xq::bindings::read_cpuid_bits(), refusal,
                                sizeof refusal)) {
    PyErr_SetString(PyExc_ImportError, refusal);
    return nullptr;
  }
  return xq_pybind11_entry();
}
