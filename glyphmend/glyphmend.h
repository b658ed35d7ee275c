// The text clean-up module: its state, and the functions of its namespace.
//
// module.cpp fills the namespace in order and defines each function with
// its signature; text_bind.cpp and bullets_bind.cpp convert Python values
// for the cores and call them; blocks.cpp runs the block pipeline on the
// caller's block and line records.
#pragma once

#include "common/py/module.h"
#include "common/py/object.h"
#include "text.h"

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
nb::object clean_text(Glyphmend &m, nb::handle text);
nb::object fix_ocr_case(Glyphmend &m, nb::handle text);
nb::object text_layer_words(Glyphmend &m, nb::handle page);
nb::object fix_from_text_layer(Glyphmend &m, nb::handle text, nb::handle layer);

// bullets_bind.cpp
nb::object has_bullet(Glyphmend &m, nb::handle gray, nb::handle geo);
nb::object strip_bullet(Glyphmend &m, nb::handle text);

// blocks.cpp
nb::object split_list_items(Glyphmend &m, nb::handle blocks, nb::handle image_path);
nb::object fix_ocr_blocks(Glyphmend &m, nb::handle blocks, nb::handle image_path, nb::handle layer);

// Blocks, lines, geometries and text layers are the caller's own mappings,
// read through the ordinary mapping protocol (parlune::get_item, set_item,
// get_or_none), with a fast path for plain dicts.
using parlune::get_item;
using parlune::get_or_none;
using parlune::set_item;

}  // namespace glyphmend
