// Python binding of bullet detection, list-item splitting and block repair.
#include "common/pynumpy.h"
#include "bindings.h"

namespace glyphmend {
void def_bullets(nb::module_ &) {}
void def_fix_ocr_blocks(nb::module_ &) {}
}  // namespace glyphmend
