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

// --- Records ------------------------------------------------------------------
//
// Blocks, lines, geometries and text layers are the caller's own mappings,
// read through the ordinary mapping protocol, with a fast path for plain
// dicts.

// record[key]
inline nb::object get_item(nb::handle record, parlune::Name key) {
  return parlune::steal_or_throw(PyObject_GetItem(record.ptr(), key.get()));
}

// record[key] = value
inline void set_item(nb::handle record, parlune::Name key, nb::handle value) {
  parlune::check(PyObject_SetItem(record.ptr(), key.get(), value.ptr()) == 0);
}

// record.get(key): None when the key is missing; a value without a `get`
// operation fails with the runtime's attribute error.
inline nb::object get_or_none(nb::handle record, nb::handle key) {
  if (PyDict_CheckExact(record.ptr())) {
    PyObject *v = PyDict_GetItemWithError(record.ptr(), key.ptr());
    if (!v) {
      parlune::check(!PyErr_Occurred());
      return nb::none();
    }
    return nb::borrow(v);
  }
  return parlune::call_method(record, "get"_n, key);
}

inline nb::object get_or_none(nb::handle record, parlune::Name key) { return get_or_none(record, nb::handle(key.get())); }

}  // namespace glyphmend
