// The ten engine classes MOE_BF16 ... MOE_MXFP4_FP16, one per entry of the
// engine type list, all registered by one template.
//
// Each method converts its Python ints (addresses and stream handles as signed
// 64-bit values, counts as int32; floats are refused by the casters), calls one
// member of the engine and returns None. Nothing here checks counts, shapes or
// addresses: the engine members refuse what they cannot serve, and their
// exceptions reach Python through pybind11's translation (invalid_argument as
// ValueError, runtime_error as RuntimeError, bad_alloc as MemoryError). No
// method releases the GIL: the CPU paths post jobs to the process's one job
// runner, and holding the GIL is what keeps two Python threads from posting at
// once.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "bindings/bindings.h"
#include "bindings/held_object.h"
#include "moe/config_records.h"
#include "moe/engine_types.h"
#include "moe/moe_v2.h"

namespace xq::bindings {
namespace {

namespace py = pybind11;
using std::int32_t;
using std::int64_t;

template <class Engine>
void bind_moe_class(py::module_& m, const char* name) {
  using Object = Held<Engine>;
  py::class_<Object>(m, name)
      .def(
          "__init__",
          [](py::detail::value_and_holder& v_h, const MOEConfigV2& cfg, int64_t w13_weight,
             int64_t w2_weight, int64_t w13_scale, int64_t w2_scale, int64_t w13_global_scale,
             int64_t w2_global_scale) {
            construct_held<Engine>(v_h, cfg, Address{w13_weight}, Address{w2_weight},
                                   Address{w13_scale}, Address{w2_scale},
                                   Address{w13_global_scale}, Address{w2_global_scale});
          },
          py::detail::is_new_style_constructor(),
          "Copies the layer's weights: w13_weight [E][P][I][H] (gate rows, then up rows), w2_weight [E][H][I] and "
          "the format's scales, all raw host addresses of C-contiguous arrays of the format's dtype, which the "
          "caller may free afterwards.",
          py::arg("cfg"), py::arg("w13_weight"),
          py::arg("w2_weight"), py::arg("w13_scale") = 0, py::arg("w2_scale") = 0,
          py::arg("w13_global_scale") = 0, py::arg("w2_global_scale") = 0)
      .def(
          "cpu_decode",
          [](Object& self, int64_t stream, int32_t batch_size, int32_t k, int64_t input_gpu,
             int64_t expert_ids_gpu, int64_t weights_gpu, int64_t output_gpu) {
            live(self).cpu_decode(Address{stream}, batch_size, k, Address{input_gpu},
                                  Address{expert_ids_gpu}, Address{weights_gpu},
                                  Address{output_gpu});
          },
          "Queues the layer on a CUDA stream for batch_size tokens: device addresses of int32 expert ids [T][k], "
          "float32 weights [T][k], activation-type input [T][H] and float32 output [T][H]; returns at once.",
          py::arg("stream"), py::arg("batch_size"), py::arg("k"), py::arg("input_gpu"),
          py::arg("expert_ids_gpu"), py::arg("weights_gpu"), py::arg("output_gpu"))
      .def(
          "cpu_prefill",
          [](Object& self, int32_t qlen, int32_t k, int64_t expert_ids, int64_t weights,
             int64_t input, int64_t output) {
            live(self).cpu_prefill(qlen, k, Address{expert_ids}, Address{weights},
                                   Address{input}, Address{output});
          },
          "Runs the layer on the CPU for qlen tokens: host addresses of int32 expert ids [qlen][k] (-1: empty), "
          "float32 weights [qlen][k], activation-type input [qlen][H] and float32 output [qlen][H].",
          py::arg("qlen"), py::arg("k"), py::arg("expert_ids"), py::arg("weights"),
          py::arg("input"), py::arg("output"))
      .def(
          "gpu_prefill",
          [](Object& self, int64_t input, int64_t output, int64_t topk_ids, int64_t topk_weights,
             int32_t qlen, int32_t k, int64_t stream) {
            live(self).gpu_prefill(Address{input}, Address{output}, Address{topk_ids},
                                   Address{topk_weights}, qlen, k, Address{stream});
          },
          "Runs the layer on the GPU for qlen tokens: device addresses of activation-type input and output "
          "[qlen][H], int32 ids and float32 weights [qlen][k].",
          py::arg("input"), py::arg("output"), py::arg("topk_ids"), py::arg("topk_weights"),
          py::arg("qlen"), py::arg("k"), py::arg("stream"))
      .def("register_numa_weights", [](Object& self) { live(self).register_numa_weights(); },
           "Pins the engine's copies of the weights with the CUDA runtime (best effort).")
      .def("unregister_numa_weights", [](Object& self) { live(self).unregister_numa_weights(); },
           "Unpins the engine's copies of the weights.")
      .def_property_readonly("cfg", [](const Object& self) { return live(self).cfg(); },
                             "A copy of the configuration the engine was built with.");
}

}  // namespace

void bind_engine_classes(py::module_& m) {
#define XQ_BIND_ENGINE_CLASS(W, A, NAME) bind_moe_class<MOE_V2<W, A>>(m, #NAME);
  XQ_FOR_EACH_ENGINE_TYPE(XQ_BIND_ENGINE_CLASS)
#undef XQ_BIND_ENGINE_CLASS
}

}  // namespace xq::bindings
