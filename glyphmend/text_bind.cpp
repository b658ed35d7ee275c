// Python binding of the text repair: clean_text, fix_ocr_case,
// text_layer_words and fix_from_text_layer.
//
// The word tables are read from the module namespace at every call. While
// a table is still the module's own the work stays in C++; a table a host
// has put in its place is consulted through the ordinary Python operations
// (membership, item access, str methods), so it behaves as it would in
// Python code.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "common/charclass.h"
#include "common/inline.h"
#include "common/py/function.h"
#include "common/py/gil.h"
#include "common/py/text.h"
#include "glyphmend/core/text.h"
#include "glyphmend/glyphmend.h"

namespace glyphmend {

namespace {

using parlune::call_method;
using parlune::check;
using parlune::py_str;
using parlune::PyUnicodeDb;
using parlune::steal_or_throw;
using text::Text;
using text::View;

nb::object text_of(View t) { return parlune::make_str(t); }

// The code points of a str object (any str, subclasses included).
Text chars_of(nb::handle s) { return parlune::read_str(s.ptr()); }

[[noreturn]] void type_error(const char *what, nb::handle obj) {
  parlune::raise_format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(obj.ptr())->tp_name);
}

bool is_ascii(View w) {
  for (char32_t c : w)
    if (c >= 0x80) return false;
  return true;
}

template <class OutT, class CharT>
nb::object write_out(text::Chars<CharT> t, const text::Repairs &repairs) {
  std::vector<OutT> buf(text::repaired_size(t, repairs));
  text::write_repaired(t, repairs, buf.data());
  return parlune::make_str(text::Chars<OutT>(buf.data(), buf.size()));
}

// A new str: the text `src` (whose code units are `t`) with the repaired
// tokens put in.
template <class CharT>
nb::object rebuild(nb::handle src, text::Chars<CharT> t, const text::Repairs &repairs) {
  if (repairs.empty()) {
    // Same characters, so the same storage width is the right one.
    nb::object out =
        steal_or_throw(PyUnicode_New(static_cast<Py_ssize_t>(t.size()), PyUnicode_MAX_CHAR_VALUE(src.ptr())));
    if (!t.empty()) std::memcpy(PyUnicode_DATA(out.ptr()), t.data(), t.size() * sizeof(CharT));
    return out;
  }
  const char32_t top = std::max<char32_t>(text::max_char(repairs), PyUnicode_MAX_CHAR_VALUE(src.ptr()));
  if (top <= 0xFF) return write_out<Py_UCS1>(t, repairs);
  if (top <= 0xFFFF) return write_out<Py_UCS2>(t, repairs);
  return write_out<Py_UCS4>(t, repairs);
}

// str.lower: ASCII here, anything else through the runtime's full mapping
// (final sigma and all).
template <class CharT>
nb::object lower_str(text::Chars<CharT> w) {
  Text out(w.begin(), w.end());
  if (text::ascii_lower(out)) return text_of(out);
  return call_method(parlune::make_str(w), "lower"_n);
}

nb::object lower_str(const Text &w) { return lower_str(text::Chars<char32_t>(w.data(), w.size())); }

template <class CharT>
Text lower(text::Chars<CharT> w) {
  Text out(w.begin(), w.end());
  if (text::ascii_lower(out)) return out;
  return chars_of(call_method(parlune::make_str(w), "lower"_n));
}

// str.capitalize.
Text capitalize(View w) {
  if (is_ascii(w)) {
    Text out(w);
    text::ascii_lower(out);
    if (!out.empty() && out[0] >= U'a' && out[0] <= U'z') out[0] -= U'a' - U'A';
    return out;
  }
  return chars_of(call_method(text_of(w), "capitalize"_n));
}

// The character set of str.strip(chars): a str names the characters, None
// means whitespace.
class StripSet {
 public:
  void load(nb::handle chars) {
    if (chars.is_none()) {
      whitespace_ = true;
      return;
    }
    if (!PyUnicode_Check(chars.ptr())) parlune::raise(PyExc_TypeError, "strip arg must be None or str");
    for (char32_t c : chars_of(chars)) {
      if (c < 0x80)
        ascii_[c] = true;
      else
        other_.push_back(c);
    }
  }
  PARLUNE_INLINE bool operator()(char32_t c) const {
    if (whitespace_) return classes_.space(c);
    if (c < 0x80) return ascii_[c];
    return other_.find(c) != Text::npos;
  }

 private:
  parlune::CharClasses<PyUnicodeDb> classes_;
  bool whitespace_ = false;
  std::array<bool, 128> ascii_{};
  Text other_;
};

// record.get(key), with None standing for absence.
std::optional<nb::object> lookup(nb::handle record, nb::handle key) {
  nb::object v = get_or_none(record, key);
  if (v.is_none()) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------
// clean_text

template <class CharT>
nb::object clean_native(nb::handle s, text::Chars<CharT> t) {
  std::vector<CharT> out(t.size());
  const size_t n = parlune::without_gil(t.size() >= parlune::kReleaseTextLength, [&] {
    return text::clean_text<PyUnicodeDb>(t.data(), t.size(), out.data());
  });
  if (PyUnicode_CheckExact(s.ptr()) && n == t.size() &&
      (n == 0 || std::memcmp(out.data(), t.data(), n * sizeof(CharT)) == 0))
    return nb::borrow(s);
  return parlune::make_str(text::Chars<CharT>(out.data(), n));
}

}  // namespace

nb::object clean_text(Glyphmend &m, nb::handle text) {
  if (!parlune::truth(text)) return py_str("");
  const nb::object re = m.get("re"_n);
  if (PyUnicode_Check(text.ptr()) && m.is_own("re"_n, re))
    return parlune::visit_str(text.ptr(), [&](auto t) { return clean_native(text, t); });
  // A text that is no str goes to the pattern matcher, which rejects it
  // with its own error; a host's own `re` is used as it stands.
  nb::object r = call_method(re, "sub"_n, py_str(R"(-\s*\n\s*)"), py_str(""), text);
  r = call_method(re, "sub"_n, py_str(R"(-\s+)"), py_str(""), r);
  r = call_method(re, "sub"_n, py_str(R"(\s+)"), py_str(" "), r);
  return call_method(r, "strip"_n);
}

namespace {

// ---------------------------------------------------------------------------
// fix_ocr_case

// The OCR case tables of one call, as the namespace holds them.
class OcrTables {
 public:
  explicit OcrTables(const Glyphmend &m) : m_(m) {}
  void load() {
    strip_obj_ = m_.get("_OCR_CASE_STRIP"_n);
    strip_.load(strip_obj_);
    words_ = m_.get("_OCR_CASE_WORDS"_n);
    digits_ = m_.get("_OCR_DIGIT_WORDS"_n);
  }
  PARLUNE_INLINE bool is_strip(char32_t c) const { return strip_(c); }
  template <class CharT>
  bool is_case_word(text::Chars<CharT> w) {
    const int has = PySequence_Contains(words_.ptr(), parlune::make_str(w).ptr());
    check(has >= 0);
    return has;
  }
  template <class CharT>
  bool digit_word(text::Chars<CharT> w, Text *repair) {
    nb::object key = parlune::make_str(w);
    const int has = PySequence_Contains(digits_.ptr(), key.ptr());
    check(has >= 0);
    if (!has) return false;
    if (repair) {
      nb::object v = steal_or_throw(PyObject_GetItem(digits_.ptr(), key.ptr()));
      if (!PyUnicode_Check(v.ptr())) type_error("replacement word", v);
      *repair = chars_of(v);
    }
    return true;
  }
  template <class CharT>
  Text lower(text::Chars<CharT> w) {
    return glyphmend::lower(w);
  }
  Text capitalize(View w) { return glyphmend::capitalize(w); }

 private:
  const Glyphmend &m_;
  nb::object strip_obj_, words_, digits_;
  StripSet strip_;
};

// Whether the name still holds the module's own table (a missing name
// does not).
bool own_table(const Glyphmend &m, parlune::Name name) { return m.is_own(name, m.peek(name)); }

}  // namespace

nb::object fix_ocr_case(Glyphmend &m, nb::handle text) {
  if (!PyUnicode_Check(text.ptr())) type_error("text", text);
  // The compiled path while all three tables are the module's own; any
  // other value (or a missing name) goes the general way.
  if (own_table(m, "_OCR_CASE_STRIP"_n) && own_table(m, "_OCR_CASE_WORDS"_n) &&
      own_table(m, "_OCR_DIGIT_WORDS"_n)) {
    return parlune::visit_str(text.ptr(), [&](auto t) {
      // The module's own tables are plain data, fixed at import.
      std::optional<text::Repairs> repairs = parlune::without_gil(
          t.size() >= parlune::kReleaseTextLength, [&] { return text::fix_ocr_case<PyUnicodeDb>(t, m.ocr_case); });
      if (!repairs) return nb::borrow(text);
      return rebuild(text, t, *repairs);
    });
  }
  return parlune::visit_str(text.ptr(), [&](auto t) {
    OcrTables tables(m);
    std::optional<text::Repairs> repairs = text::fix_ocr_case<PyUnicodeDb>(t, tables);
    if (!repairs) return nb::borrow(text);
    return rebuild(text, t, *repairs);
  });
}

namespace {

// ---------------------------------------------------------------------------
// text_layer_words, fix_from_text_layer

// The translation of _OCR_LOOKALIKES: capital I to small l natively while
// the table is the module's own, otherwise str.translate with it.
class Shapes {
 public:
  void load(const Glyphmend &m) {
    table_ = m.get("_OCR_LOOKALIKES"_n);
    native_ = m.is_own("_OCR_LOOKALIKES"_n, table_);
    loaded_ = true;
  }
  bool loaded() const { return loaded_; }
  // The shape of `word`, a str object.
  nb::object operator()(nb::handle word) {
    if (!native_) return call_method(word, "translate"_n, table_);
    Text w = chars_of(word);
    bool changed = false;
    for (char32_t &c : w)
      if (c == U'I') c = U'l', changed = true;
    return changed ? text_of(w) : nb::borrow(word);
  }

 private:
  nb::object table_;
  bool native_ = false, loaded_ = false;
};

// Adds `word` to the set held under `key`, making the set when missing.
void add_to(nb::handle table, nb::handle key, nb::handle word) {
  PyObject *set = PyDict_GetItemWithError(table.ptr(), key.ptr());
  if (!set) {
    check(!PyErr_Occurred());
    nb::object fresh = steal_or_throw(PySet_New(nullptr));
    check(PyDict_SetItem(table.ptr(), key.ptr(), fresh.ptr()) == 0);
    set = fresh.ptr();
  }
  check(PySet_Add(set, word.ptr()) == 0);
}

}  // namespace

nb::object text_layer_words(Glyphmend &m, nb::handle page) {
  nb::object casings = steal_or_throw(PyDict_New());
  nb::object joined = steal_or_throw(PyDict_New());
  nb::object shapes = steal_or_throw(PyDict_New());

  nb::object words = call_method(page, "get_text"_n, "words"_n.get());
  nb::object four = parlune::py_int(4);
  nb::object strip_obj;
  StripSet strip;
  std::vector<nb::object> cores;
  for (const nb::object &record : parlune::each(words)) {
    nb::object word = steal_or_throw(PyObject_GetItem(record.ptr(), four.ptr()));
    if (!strip_obj.is_valid()) {
      strip_obj = m.get("_OCR_CASE_STRIP"_n);
      strip.load(strip_obj);
    }
    nb::object core;
    if (PyUnicode_CheckExact(word.ptr())) {
      core = parlune::visit_str(word.ptr(), [&](auto w) {
        const text::Span s = text::strip(w, {0, w.size()}, strip);
        if (s.size() == w.size()) return word;
        return steal_or_throw(
            PyUnicode_Substring(word.ptr(), static_cast<Py_ssize_t>(s.begin), static_cast<Py_ssize_t>(s.end)));
      });
    } else {
      // Whatever else stands there strips as its own type does (or fails).
      core = call_method(word, "strip"_n, strip_obj);
      if (!PyUnicode_Check(core.ptr())) type_error("word text", core);
    }
    if (PyUnicode_GET_LENGTH(core.ptr()) > 0) cores.push_back(std::move(core));
  }
  if (cores.empty()) return steal_or_throw(PyDict_New());

  Shapes shape;
  shape.load(m);
  for (const nb::object &core : cores) {
    nb::object key = parlune::visit_str(core.ptr(), [](auto w) { return lower_str(w); });
    add_to(casings, key, core);
    add_to(shapes, shape(core), core);
  }
  for (size_t i = 0; i + 1 < cores.size(); ++i) {
    Text both = chars_of(cores[i]);
    const size_t first = both.size();
    both += chars_of(cores[i + 1]);
    // Lower-cased as one string, so a final sigma is judged in context.
    nb::object key = lower_str(both);
    const int has = PyDict_Contains(joined.ptr(), key.ptr());
    check(has >= 0);
    if (has) continue;
    both.insert(first, 1, U' ');
    check(PyDict_SetItem(joined.ptr(), key.ptr(), text_of(both).ptr()) == 0);
  }

  nb::object layer = steal_or_throw(PyDict_New());
  check(PyDict_SetItem(layer.ptr(), "casings"_n.get(), casings.ptr()) == 0);
  check(PyDict_SetItem(layer.ptr(), "joined"_n.get(), joined.ptr()) == 0);
  check(PyDict_SetItem(layer.ptr(), "shapes"_n.get(), shapes.ptr()) == 0);
  return layer;
}

namespace {

// A text layer record as fix_from_text_layer reads it.
class LayerTables {
 public:
  struct Key {
    nb::object core;   // the core as a str
    nb::object lower;  // its lower-cased form
  };
  using Set = nb::object;

  LayerTables(const Glyphmend &m, nb::handle layer, nb::object casings, nb::object joined)
      : m_(m), layer_(layer), casings_(std::move(casings)), joined_(std::move(joined)) {
    strip_obj_ = m.get("_OCR_CASE_STRIP"_n);
    strip_.load(strip_obj_);
  }

  bool is_strip(char32_t c) const { return strip_(c); }
  template <class CharT>
  Key key(text::Chars<CharT> core) {
    return {parlune::make_str(core), lower_str(core)};
  }
  std::optional<Set> variants(Key &k) { return lookup(casings_, k.lower); }
  std::optional<Text> pair(Key &k) {
    std::optional<nb::object> v = lookup(joined_, k.lower);
    if (!v || !parlune::truth(*v)) return std::nullopt;
    if (!PyUnicode_Check(v->ptr())) type_error("joined words", *v);
    return chars_of(*v);
  }
  std::optional<Set> lookalikes(Key &k) {
    if (!shapes_loaded_) {
      if (PyDict_CheckExact(layer_.ptr())) {
        // A plain dict's value is taken as it stands, None included.
        PyObject *s = PyDict_GetItemWithError(layer_.ptr(), "shapes"_n.get());
        check(s || !PyErr_Occurred());
        if (s) shapes_ = nb::borrow(s);
      } else if (std::optional<nb::object> s = lookup(layer_, "shapes"_n.get())) {
        shapes_ = *s;
      }
      shapes_loaded_ = true;
    }
    if (!shapes_.is_valid()) return std::nullopt;
    if (!shape_.loaded()) shape_.load(m_);
    return lookup(shapes_, shape_(k.core));
  }
  bool empty(const Set &s) { return !parlune::truth(s); }
  size_t size(const Set &s) {
    const Py_ssize_t n = PyObject_Length(s.ptr());
    check(n >= 0);
    return static_cast<size_t>(n);
  }
  bool contains(const Set &s, Key &k) {
    const int has = PySequence_Contains(s.ptr(), k.core.ptr());
    check(has >= 0);
    return has;
  }
  Text first(const Set &s) {
    const nb::object item = parlune::next_item(parlune::iterate(s));
    if (!item.is_valid()) parlune::raise(PyExc_ValueError, "empty word set");
    if (!PyUnicode_Check(item.ptr())) type_error("layer word", item);
    return chars_of(item);
  }
  template <class F>
  void for_each(const Set &s, F f) {
    for (const nb::object &item : parlune::each(s)) {
      if (!PyUnicode_Check(item.ptr())) type_error("layer word", item);
      const Text w = chars_of(item);
      f(View(w));
    }
  }

 private:
  const Glyphmend &m_;
  nb::handle layer_;
  nb::object casings_, joined_, shapes_, strip_obj_;
  bool shapes_loaded_ = false;
  StripSet strip_;
  Shapes shape_;
};

}  // namespace

nb::object fix_from_text_layer(Glyphmend &m, nb::handle text, nb::handle layer) {
  if (!parlune::truth(layer)) return nb::borrow(text);
  nb::object casings = get_item(layer, "casings"_n);
  nb::object joined = get_item(layer, "joined"_n);
  if (!PyUnicode_Check(text.ptr())) {
    // Splitting fails as it would for the value's own type.
    call_method(text, "split"_n, " "_n.get());
    type_error("text", text);
  }
  LayerTables tables(m, layer, std::move(casings), std::move(joined));
  return parlune::visit_str(text.ptr(), [&](auto t) {
    return rebuild(text, t, text::fix_from_text_layer<PyUnicodeDb>(t, tables));
  });
}

// ---------------------------------------------------------------------------
// Registration. The functions above stay outside the anonymous namespaces:
// inlined into their entries, the text loops of clean_text and fix_ocr_case
// ran 5 to 15% slower.

void def_clean_text(Glyphmend &m) {
  parlune::def<clean_text>(m, "clean_text", {"text"},
                           "The text as one running line: hyphenated line breaks joined, whitespace\n"
                           "runs collapsed to one space, the ends stripped (\"\" for a falsy value).");
}

void def_fix_ocr_case(Glyphmend &m) {
  parlune::def<fix_ocr_case>(m, "fix_ocr_case", {"text"},
                             "Short function words that OCR read in capitals (or '1S') put back in\n"
                             "lower case, in text that is mostly lower case.");
}

void def_text_layer(Glyphmend &m) {
  parlune::def<text_layer_words>(
      m, "text_layer_words", {"page"},
      "The lookup tables of a PDF page's text layer (from page.get_text(\"words\")):\n"
      "\"casings\", \"joined\" and \"shapes\"; an empty dict when the page has no words.");
  parlune::def<fix_from_text_layer>(m, "fix_from_text_layer", {"text", "layer"},
                                    "OCR text corrected word by word against a page's text layer: letter case,\n"
                                    "words run together, capital I and small l confused.");
}

}  // namespace glyphmend
