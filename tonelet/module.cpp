// The engine module: imports, constants, records and the order of its names.
#define PARLUNE_NUMPY_IMPORT
#include "common/pymodule.h"
#include "common/pynumpy.h"
#include "bindings.h"

namespace nb = nanobind;

namespace tonelet {
parlune::Namespace &ns() {
  static parlune::Namespace instance;
  return instance;
}
}  // namespace tonelet

PARLUNE_MODULE(tonelet, m) {
  using namespace tonelet;
  ns().bind(m);
  m.attr("json") = nb::module_::import_("json");
  m.attr("os") = nb::module_::import_("os");
  m.attr("re") = nb::module_::import_("re");
  m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
  m.attr("SimpleNamespace") = nb::module_::import_("types").attr("SimpleNamespace");
  nb::module_ typing = nb::module_::import_("typing");
  m.attr("List") = typing.attr("List");
  m.attr("Optional") = typing.attr("Optional");
  m.attr("np") = nb::module_::import_("numpy");
  parlune::import_numpy();
  nb::object denoiser = nb::module_::import_("denoise").attr("Denoiser");
  m.attr("Denoiser") = denoiser;

  // TODO: constants, records, function order.
  def_pause_limit(m);
  def_letter_count(m);
  def_voice(m);
  def_chunking(m);
  def_measures(m);
  // MLXModel, CUDAModel, load_model come here.
  def_unit_resample(m);
  // Token record comes here.
  def_estimate_tokens(m);
  // Result record comes here.
  def_resample(m);
  // ClonePipeline, clone_until come here.
}
