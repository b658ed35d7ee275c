// Registration of the module's functions, split by topic. module.cpp calls
// these in the order in which the names appear in the module namespace.
#pragma once

#include <nanobind/nanobind.h>

#include "common/pyns.h"

namespace glyphmend {

namespace nb = nanobind;

// The module's namespace, for look-ups of constants and functions at use.
parlune::Namespace &ns();

// clean_text (after re, np and Image).
void def_clean_text(nb::module_ &m);
// fix_ocr_case (after the three OCR case tables).
void def_fix_ocr_case(nb::module_ &m);
// text_layer_words, fix_from_text_layer (after _OCR_LOOKALIKES).
void def_text_layer(nb::module_ &m);
// _has_bullet, _strip_bullet, split_list_items (after the bullet constants).
void def_bullets(nb::module_ &m);
// fix_ocr_blocks, right after split_list_items.
void def_fix_ocr_blocks(nb::module_ &m);

}  // namespace glyphmend
