// XQEmbedding: the embedding table as a Python class. Each method converts its
// ints (addresses and the stream as signed 64-bit values, qlen as int32) and
// calls one member of the table; the table refuses gathers before an engine
// has started the CPU backend and decode calls that do not fit its staging.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/bindings.h"
#include "bindings/held_object.h"
#include "moe/config_records.h"
#include "moe/xq_embedding.h"

namespace xq::bindings {

namespace py = pybind11;

void bind_embedding_class(py::module_& m) {
  using Object = Held<XQEmbedding>;
  using std::int32_t;
  using std::int64_t;
  py::class_<Object>(m, "XQEmbedding")
      .def(
          "__init__",
          [](py::detail::value_and_holder& v_h, const EmbeddingConfigV2& cfg, int64_t table) {
            // The table copies num_embeddings rows from `table` at once; a null
            // address there is a certain crash, not a value to pass on.
            if (table == 0 && cfg.num_embeddings > 0 && cfg.embedding_dim > 0) {
              throw std::invalid_argument("XQEmbedding: table is null but num_embeddings is " +
                                          std::to_string(cfg.num_embeddings));
            }
            construct_held<XQEmbedding>(v_h, cfg, Address{table});
          },
          py::detail::is_new_style_constructor(),
          "Copies the table: the raw host address of bf16 bits (uint16) [num_embeddings][embedding_dim], which "
          "the caller may free afterwards.",
          py::arg("cfg"), py::arg("table"))
      .def("register_numa_weights", [](Object& self) { live(self).register_numa_weights(); },
           "Pins the table's copy with the CUDA runtime (best effort).")
      .def("unregister_numa_weights", [](Object& self) { live(self).unregister_numa_weights(); },
           "Unpins the table's copy.")
      .def(
          "decode",
          [](Object& self, int64_t stream, int32_t qlen, int64_t ids_gpu, int64_t output_gpu) {
            live(self).decode(Address{stream}, qlen, Address{ids_gpu}, Address{output_gpu});
          },
          "Queues a gather of qlen rows on a CUDA stream: device addresses of int32 ids [qlen] and bf16 output "
          "[qlen][embedding_dim]; returns at once.",
          py::arg("stream"), py::arg("qlen"), py::arg("ids_gpu"), py::arg("output_gpu"))
      .def(
          "prefill",
          [](Object& self, int32_t qlen, int64_t ids_cpu, int64_t output_cpu) {
            live(self).gather_cpu(qlen, Address{ids_cpu}, Address{output_cpu});
          },
          "Gathers qlen rows on the CPU: host addresses of int32 ids [qlen] and bf16 output "
          "[qlen][embedding_dim]; ids outside the table leave their row as it was.",
          py::arg("qlen"), py::arg("ids_cpu"), py::arg("output_cpu"))
      .def_property_readonly("cfg", [](const Object& self) { return live(self).cfg(); },
                             "A copy of the configuration the table was built with.");
}

}  // namespace xq::bindings
