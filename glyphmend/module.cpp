// The text clean-up module: imports, tables and the order of its names.
#define PARLUNE_NUMPY_IMPORT
#include "common/pymodule.h"
#include "common/pynumpy.h"
#include "common/pyns.h"
#include "bindings.h"

namespace nb = nanobind;

namespace glyphmend {
parlune::Namespace &ns() {
  static parlune::Namespace instance;
  return instance;
}

namespace {

nb::object own(PyObject *obj) { return parlune::steal_or_throw(obj); }

// A str from UTF-8 source text.
nb::object str(const char *utf8) { return own(PyUnicode_FromString(utf8)); }

// A set of the given strings, added in the order given.
nb::object str_set(std::initializer_list<const char *> items) {
  nb::object s = own(PySet_New(nullptr));
  for (const char *item : items) parlune::check(PySet_Add(s.ptr(), str(item).ptr()) == 0);
  return s;
}

void put(nb::handle dict, const char *key, nb::handle value) {
  parlune::check(PyDict_SetItem(dict.ptr(), str(key).ptr(), value.ptr()) == 0);
}

// {"DEFAULT": ..., "VBN": ...}
nb::object by_tag(const char *default_form, const char *past_participle) {
  nb::object d = own(PyDict_New());
  put(d, "DEFAULT", str(default_form));
  put(d, "VBN", str(past_participle));
  return d;
}

// One lexicon of the pronunciation overrides; every tag dict is its own.
nb::object lexicon(const char *kokoro, const char *demos, const char *read,
                   const char *read_past) {
  nb::object d = own(PyDict_New());
  put(d, "kokoro", str(kokoro));
  put(d, "demos", str(demos));
  put(d, "Demos", str(demos));
  put(d, "read", by_tag(read, read_past));
  put(d, "Read", by_tag(read, read_past));
  return d;
}

}  // namespace
}  // namespace glyphmend

PARLUNE_MODULE(glyphmend, m) {
  using namespace glyphmend;
  ns().bind(m);
  m.attr("re") = nb::module_::import_("re");
  m.attr("np") = nb::module_::import_("numpy");
  parlune::import_numpy();
  m.attr("Image") = nb::module_::import_("PIL.Image");

  def_clean_text(m);

  m.attr("_OCR_CASE_WORDS") = str_set({"SO", "IS", "OF", "TO", "IN", "ON", "AT", "AS", "OR"});
  {
    nb::object digits = own(PyDict_New());
    put(digits, "1S", str("is"));
    m.attr("_OCR_DIGIT_WORDS") = digits;
  }
  m.attr("_OCR_CASE_STRIP") = str("\"'()[]{}.,;:!?~*");

  def_fix_ocr_case(m);

  m.attr("_OCR_LOOKALIKES") = nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type))
                                  .attr("maketrans")(str("I"), str("l"));

  def_text_layer(m);

  m.attr("BULLET_CHARS") = str("\u2022\u25CF\u25AA\u25A0\u25E6\u2023\u2043");
  {
    // The usual OCR misreadings of a bullet, and the bullets themselves.
    static const parlune::Name bullet_chars("BULLET_CHARS");
    nb::object misreads = own(PySet_New(str("o0eO\u00B0*\u00B7").ptr()));
    nb::object bullets = own(PySet_New(ns().lookup(bullet_chars).ptr()));
    m.attr("BULLET_MISREADS") = own(PyNumber_Or(misreads.ptr(), bullets.ptr()));
  }
  m.attr("BULLET_SEARCH_LINES") = 3.0;
  m.attr("BULLET_MIN_SIZE") = 0.2;
  m.attr("BULLET_MAX_SIZE") = 0.7;
  m.attr("BULLET_MIN_FILL") = 0.65;
  m.attr("BULLET_MAX_ASPECT") = 1.25;
  m.attr("BULLET_MIN_GAP") = 0.5;
  m.attr("BULLET_INK_LEVEL") = 128;

  def_bullets(m);
  def_fix_ocr_blocks(m);

  {
    nb::object pron = own(PyDict_New());
    put(pron, "misaki-en-us",
        lexicon("k\u02C8Ok\u0259\u0279O", "d\u02C8\u025BmOz", "\u0279\u02C8id", "\u0279\u02C8\u025Bd"));
    put(pron, "misaki-en-gb",
        lexicon("k\u02C8Qk\u0259\u0279Q", "d\u02C8\u025BmQz", "\u0279\u02C8i\u02D0d",
                "\u0279\u02C8\u025Bd"));
    m.attr("PRONUNCIATIONS") = pron;
  }
}
