// The text clean-up module: its state, and the steps that fill its
// namespace.
//
// module.cpp fills the namespace in order: its imports and tables itself,
// the functions through the steps below, each of which defines the
// functions of its topic. text_bind.cpp and bullets_bind.cpp convert Python
// values for the cores and call them; blocks.cpp runs the block pipeline on
// the caller's block and line records.
#pragma once

#include "common/py/module.h"
#include "common/py/object.h"
#include "glyphmend/core/text.h"

namespace glyphmend {

namespace nb = nanobind;
using namespace parlune::literals;

// The state of one module instance.
struct Glyphmend final : parlune::Module {
  explicit Glyphmend(PyObject *module);
  void exec() override;

  // The module's own OCR case tables as plain data: fix_ocr_case runs on
  // them while the namespace still holds the tables bound at import.
  const text::FixedOcrTables ocr_case;
};

// text_bind.cpp
void def_clean_text(Glyphmend &m);
void def_fix_ocr_case(Glyphmend &m);
void def_text_layer(Glyphmend &m);  // text_layer_words, fix_from_text_layer

// bullets_bind.cpp
void def_bullets(Glyphmend &m);  // _has_bullet, _strip_bullet
// The bodies of _has_bullet and _strip_bullet, which the block pipeline
// calls directly while the names hold the module's own functions.
nb::object has_bullet(Glyphmend &m, nb::handle gray, nb::handle geo);
nb::object strip_bullet(Glyphmend &m, nb::handle text);

// blocks.cpp
void def_blocks(Glyphmend &m);  // split_list_items, fix_ocr_blocks

// Blocks, lines, geometries and text layers are the caller's own mappings,
// read through the ordinary mapping protocol (parlune::get_item, set_item,
// get_or_none), with a fast path for plain dicts.
using parlune::get_item;
using parlune::get_or_none;
using parlune::set_item;

}  // namespace glyphmend
