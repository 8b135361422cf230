// MOEConfigV2 and EmbeddingConfigV2 as Python classes: a constructor with the
// record's defaults and one read-write attribute per field, in field order.
// pybind11's casters give the conversions: ints refuse floats and values
// outside the field's range, floats round to the nearest float32, bools take
// None as false.
#include <pybind11/pybind11.h>

#include <new>
#include <type_traits>
#include <typeinfo>

#include "bindings/bindings.h"
#include "moe/config_records.h"

namespace xq::bindings {
namespace {

namespace py = pybind11;

// Storage pybind11 allocates for an instance whose __init__ never ran (the
// first attribute access after `cls.__new__(cls)`) gets a default record
// instead of indeterminate bytes: the record would otherwise carry garbage
// sizes into an engine. The records are trivially destructible, so pybind11's
// plain release of that storage is enough.
template <class Record>
void* default_record_storage(std::size_t bytes) {
  void* p = ::operator new(bytes);
  return new (p) Record();
}

template <class Record>
void default_uninitialised_instances() {
  static_assert(std::is_trivially_destructible_v<Record>);
  py::detail::get_type_info(typeid(Record))->operator_new = &default_record_storage<Record>;
}

}  // namespace

void bind_config_classes(py::module_& m) {
  py::class_<MOEConfigV2>(m, "MOEConfigV2")
      .def(py::init<>())
      .def_readwrite("num_processes", &MOEConfigV2::num_processes)
      .def_readwrite("process_id", &MOEConfigV2::process_id)
      .def_readwrite("gpu_id", &MOEConfigV2::gpu_id)
      .def_readwrite("has_gate_proj", &MOEConfigV2::has_gate_proj)
      .def_readwrite("expert_num", &MOEConfigV2::expert_num)
      .def_readwrite("top_k", &MOEConfigV2::top_k)
      .def_readwrite("hidden_size", &MOEConfigV2::hidden_size)
      .def_readwrite("intermediate_size", &MOEConfigV2::intermediate_size)
      .def_readwrite("max_batch_size", &MOEConfigV2::max_batch_size)
      .def_readwrite("max_num_seqs", &MOEConfigV2::max_num_seqs)
      .def_readwrite("stride", &MOEConfigV2::stride)
      .def_readwrite("group_min_len", &MOEConfigV2::group_min_len)
      .def_readwrite("group_max_len", &MOEConfigV2::group_max_len)
      .def_readwrite("groupN", &MOEConfigV2::groupN)
      .def_readwrite("groupK", &MOEConfigV2::groupK)
      .def_readwrite("swiglu_alpha", &MOEConfigV2::swiglu_alpha)
      .def_readwrite("swiglu_limit", &MOEConfigV2::swiglu_limit)
      .def_readwrite("activation_type", &MOEConfigV2::activation_type)
      .def_readwrite("use_gpu_prefill", &MOEConfigV2::use_gpu_prefill);
  default_uninitialised_instances<MOEConfigV2>();

  py::class_<EmbeddingConfigV2>(m, "EmbeddingConfigV2")
      .def(py::init<>())
      .def_readwrite("num_processes", &EmbeddingConfigV2::num_processes)
      .def_readwrite("process_id", &EmbeddingConfigV2::process_id)
      .def_readwrite("gpu_id", &EmbeddingConfigV2::gpu_id)
      .def_readwrite("num_embeddings", &EmbeddingConfigV2::num_embeddings)
      .def_readwrite("embedding_dim", &EmbeddingConfigV2::embedding_dim)
      .def_readwrite("max_batch_size", &EmbeddingConfigV2::max_batch_size);
  default_uninitialised_instances<EmbeddingConfigV2>();
}

}  // namespace xq::bindings
