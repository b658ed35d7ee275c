// The text clean-up module: imports, tables and the order of its names.
#define PARLUNE_NUMPY_IMPORT
#include "common/pymodule.h"
#include "common/pynumpy.h"
#include "bindings.h"

namespace nb = nanobind;

namespace glyphmend {
parlune::Namespace &ns() {
  static parlune::Namespace instance;
  return instance;
}
}  // namespace glyphmend

PARLUNE_MODULE(glyphmend, m) {
  using namespace glyphmend;
  ns().bind(m);
  m.attr("re") = nb::module_::import_("re");
  m.attr("np") = nb::module_::import_("numpy");
  parlune::import_numpy();
  m.attr("Image") = nb::module_::import_("PIL.Image");
  // TODO: clean_text, OCR tables, fix_ocr_case, _OCR_LOOKALIKES,
  // text_layer_words, fix_from_text_layer, BULLET_CHARS, BULLET_MISREADS,
  // the seven bullet constants.
  def_bullets(m);
  def_fix_ocr_blocks(m);
  // TODO: PRONUNCIATIONS.
}
