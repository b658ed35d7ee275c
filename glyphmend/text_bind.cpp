// Python binding of the text repair functions: clean_text, fix_ocr_case,
// text_layer_words and fix_from_text_layer.
//
// The word tables are read from the module namespace at every call. While
// a table still holds the module's own values the work stays in C++; a
// table a host has put in its place is consulted through the ordinary
// Python operations (membership, item access, str methods), so it behaves
// as it would in Python code.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings.h"
#include "common/pytext.h"
#include "text.h"

namespace glyphmend {

namespace {

using parlune::Name;
using text::Text;
using text::View;

#if defined(__GNUC__) || defined(__clang__)
#define GLYPH_HOT [[gnu::always_inline]] inline
#else
#define GLYPH_HOT inline
#endif

// The host runtime's character classes, from a table filled from the
// runtime's Unicode database when the module is set up.
using Db = text::TableClasses;

const Name kRe("re");
const Name kSub("sub");
const Name kStrip("strip");
const Name kSplit("split");
const Name kLower("lower");
const Name kCapitalize("capitalize");
const Name kTranslate("translate");
const Name kGet("get");
const Name kGetText("get_text");
const Name kWords("words");
const Name kCasings("casings");
const Name kJoined("joined");
const Name kShapes("shapes");
const Name kCaseWords("_OCR_CASE_WORDS");
const Name kDigitWords("_OCR_DIGIT_WORDS");
const Name kCaseStrip("_OCR_CASE_STRIP");
const Name kLookalikes("_OCR_LOOKALIKES");

// The module's own OCR case tables: the edge characters and the
// repairable capitals.
constexpr const char *kCaseStripAscii = "\"'()[]{}.,;:!?~*";
constexpr View kCaseStripChars = U"\"'()[]{}.,;:!?~*";
constexpr std::array<const char *, 9> kCaseWordList = {"SO", "IS", "OF", "TO", "IN",
                                                       "ON", "AT", "AS", "OR"};

nb::object own(PyObject *obj) { return parlune::steal_or_throw(obj); }

nb::object text_of(View t) { return parlune::make_str(t); }

// The code points of a str object (any str, subclasses included).
Text chars_of(PyObject *s) { return parlune::read_str(s); }

[[noreturn]] void type_error(const char *what, PyObject *obj) {
  PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(obj)->tp_name);
  throw nb::python_error();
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
nb::object rebuild(PyObject *src, text::Chars<CharT> t, const text::Repairs &repairs) {
  if (repairs.empty()) {
    // Same characters, so the same storage width is the right one.
    nb::object out = own(PyUnicode_New(static_cast<Py_ssize_t>(t.size()), PyUnicode_MAX_CHAR_VALUE(src)));
    if (!t.empty()) std::memcpy(PyUnicode_DATA(out.ptr()), t.data(), t.size() * sizeof(CharT));
    return out;
  }
  const char32_t top = std::max<char32_t>(text::max_char(repairs), PyUnicode_MAX_CHAR_VALUE(src));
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
  return own(PyObject_CallMethodObjArgs(parlune::make_str(w).ptr(), kLower.get(), nullptr));
}

nb::object lower_str(const Text &w) { return lower_str(text::Chars<char32_t>(w.data(), w.size())); }

template <class CharT>
Text lower(text::Chars<CharT> w) {
  Text out(w.begin(), w.end());
  if (text::ascii_lower(out)) return out;
  nb::object r = own(PyObject_CallMethodObjArgs(parlune::make_str(w).ptr(), kLower.get(), nullptr));
  return chars_of(r.ptr());
}

// str.capitalize.
Text capitalize(View w) {
  if (is_ascii(w)) {
    Text out(w);
    text::ascii_lower(out);
    if (!out.empty() && out[0] >= U'a' && out[0] <= U'z') out[0] -= U'a' - U'A';
    return out;
  }
  nb::object r = own(PyObject_CallMethodObjArgs(text_of(w).ptr(), kCapitalize.get(), nullptr));
  return chars_of(r.ptr());
}

// The character set of str.strip(chars): a str names the characters, None
// means whitespace.
class StripSet {
 public:
  void load(PyObject *chars) {
    if (chars == Py_None) {
      whitespace_ = true;
      return;
    }
    if (!PyUnicode_Check(chars)) {
      PyErr_SetString(PyExc_TypeError, "strip arg must be None or str");
      throw nb::python_error();
    }
    for (char32_t c : chars_of(chars)) {
      if (c < 0x80)
        ascii_[c] = true;
      else
        other_.push_back(c);
    }
  }
  GLYPH_HOT bool operator()(char32_t c) const {
    if (whitespace_) return Db::is_space(c);
    if (c < 0x80) return ascii_[c];
    return other_.find(c) != Text::npos;
  }

 private:
  bool whitespace_ = false;
  std::array<bool, 128> ascii_{};
  Text other_;
};

// ---------------------------------------------------------------------------
// clean_text

// The `re` module and its `sub` as they were when the module was imported.
PyObject *g_re = nullptr;
PyObject *g_re_sub = nullptr;

template <class CharT>
nb::object clean_native(PyObject *s, text::Chars<CharT> t) {
  std::vector<CharT> out(t.size());
  const size_t n = text::clean_text<Db>(t.data(), t.size(), out.data());
  if (PyUnicode_CheckExact(s) && n == t.size() &&
      (n == 0 || std::memcmp(out.data(), t.data(), n * sizeof(CharT)) == 0))
    return nb::borrow(s);
  return parlune::make_str(text::Chars<CharT>(out.data(), n));
}

nb::object clean_text(nb::handle text) {
  const int truth = PyObject_IsTrue(text.ptr());
  if (truth < 0) throw nb::python_error();
  if (!truth) return nb::str("");
  nb::object re = ns().lookup(kRe);
  bool native = PyUnicode_Check(text.ptr()) && re.ptr() == g_re;
  if (native) {
    nb::object sub = own(PyObject_GetAttr(re.ptr(), kSub.get()));
    native = sub.ptr() == g_re_sub;
  }
  if (!native) {
    // A text that is no str goes to the pattern matcher, which rejects it
    // with its own error; a host's own `re` is used as it stands.
    nb::object r = re.attr("sub")(R"(-\s*\n\s*)", "", text);
    r = re.attr("sub")(R"(-\s+)", "", r);
    r = re.attr("sub")(R"(\s+)", " ", r);
    return r.attr("strip")();
  }
  PyObject *s = text.ptr();
  return parlune::visit_str(s, [&](auto t) { return clean_native(s, t); });
}

// ---------------------------------------------------------------------------
// fix_ocr_case

// The interned member strings of the module's own _OCR_CASE_WORDS.
const std::array<PyObject *, 9> &case_word_objects() {
  static const std::array<PyObject *, 9> objs = [] {
    std::array<PyObject *, 9> a{};
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = PyUnicode_InternFromString(kCaseWordList[i]);
      if (!a[i]) throw nb::python_error();
    }
    return a;
  }();
  return objs;
}

// True when `obj` is a set holding exactly the module's nine words.
bool holds_case_words(PyObject *obj) {
  if (!PyAnySet_CheckExact(obj) || PySet_GET_SIZE(obj) != 9) return false;
  for (PyObject *w : case_word_objects()) {
    const int has = PySet_Contains(obj, w);
    if (has < 0) throw nb::python_error();
    if (!has) return false;
  }
  return true;
}

// True when `obj` is a dict whose one entry maps "1S" to "is".
bool holds_digit_words(PyObject *obj) {
  static const Name key("1S");
  if (!PyDict_CheckExact(obj) || PyDict_GET_SIZE(obj) != 1) return false;
  PyObject *v = PyDict_GetItemWithError(obj, key.get());
  if (!v && PyErr_Occurred()) throw nb::python_error();
  return v && PyUnicode_CheckExact(v) && PyUnicode_CompareWithASCIIString(v, "is") == 0;
}

template <class CharT>
bool is_native_case_word(text::Chars<CharT> w) {
  if (w.size() != 2) return false;
  for (const char *k : kCaseWordList)
    if (w[0] == static_cast<char32_t>(k[0]) && w[1] == static_cast<char32_t>(k[1])) return true;
  return false;
}

// The OCR case tables of one call, as the namespace holds them.
class OcrTables {
 public:
  void load() {
    strip_obj_ = ns().lookup(kCaseStrip);
    strip_.load(strip_obj_.ptr());
    words_ = ns().lookup(kCaseWords);
    native_words_ = holds_case_words(words_.ptr());
    digits_ = ns().lookup(kDigitWords);
    native_digits_ = holds_digit_words(digits_.ptr());
  }
  GLYPH_HOT bool is_strip(char32_t c) const { return strip_(c); }
  template <class CharT>
  bool is_case_word(text::Chars<CharT> w) {
    if (native_words_) return is_native_case_word(w);
    const int has = PySequence_Contains(words_.ptr(), parlune::make_str(w).ptr());
    if (has < 0) throw nb::python_error();
    return has;
  }
  template <class CharT>
  bool digit_word(text::Chars<CharT> w, Text *repair) {
    if (native_digits_) {
      if (w.size() != 2 || w[0] != CharT('1') || w[1] != CharT('S')) return false;
      if (repair) *repair = U"is";
      return true;
    }
    nb::object key = parlune::make_str(w);
    const int has = PySequence_Contains(digits_.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return false;
    if (repair) {
      nb::object v = own(PyObject_GetItem(digits_.ptr(), key.ptr()));
      if (!PyUnicode_Check(v.ptr())) type_error("replacement word", v.ptr());
      *repair = chars_of(v.ptr());
    }
    return true;
  }
  template <class CharT>
  Text lower(text::Chars<CharT> w) {
    return glyphmend::lower(w);
  }
  Text capitalize(View w) { return glyphmend::capitalize(w); }

 private:
  nb::object strip_obj_, words_, digits_;
  StripSet strip_;
  bool native_words_ = false, native_digits_ = false;
};

// The module's own OCR case tables, held natively.
text::FixedOcrTables &fixed_ocr_tables() {
  static text::FixedOcrTables tables = [] {
    std::vector<Text> words;
    for (const char *w : kCaseWordList) words.emplace_back(w, w + 2);
    return text::FixedOcrTables(std::move(words), {{U"1S", U"is"}}, kCaseStripChars);
  }();
  return tables;
}

// The object bound under `name`, or an invalid handle when there is none.
nb::object peek(const Name &name) {
  PyObject *v = PyDict_GetItemWithError(ns().dict(), name.get());
  if (!v && PyErr_Occurred()) throw nb::python_error();
  return nb::borrow(v);
}

// True when the strip characters are the module's own.
bool holds_case_strip(PyObject *obj) {
  return PyUnicode_Check(obj) && PyUnicode_CompareWithASCIIString(obj, kCaseStripAscii) == 0;
}

nb::object fix_ocr_case(nb::handle text) {
  if (!PyUnicode_Check(text.ptr())) type_error("text", text.ptr());
  PyObject *s = text.ptr();
  // The compiled path while all three tables are the module's own; any
  // other value (or a missing name) goes the general way.
  nb::object strip = peek(kCaseStrip), words = peek(kCaseWords), digits = peek(kDigitWords);
  if (strip.is_valid() && words.is_valid() && digits.is_valid() && holds_case_strip(strip.ptr()) &&
      holds_case_words(words.ptr()) && holds_digit_words(digits.ptr())) {
    return parlune::visit_str(s, [&](auto t) {
      std::optional<text::Repairs> repairs = text::fix_ocr_case<Db>(t, fixed_ocr_tables());
      if (!repairs) return nb::borrow(s);
      return rebuild(s, t, *repairs);
    });
  }
  return parlune::visit_str(s, [&](auto t) {
    OcrTables tables;
    std::optional<text::Repairs> repairs = text::fix_ocr_case<Db>(t, tables);
    if (!repairs) return nb::borrow(s);
    return rebuild(s, t, *repairs);
  });
}

// ---------------------------------------------------------------------------
// text_layer_words, fix_from_text_layer

// The translation of _OCR_LOOKALIKES: capital I to small l natively while
// the table is the module's own, otherwise str.translate with it.
class Shapes {
 public:
  void load() {
    table_ = ns().lookup(kLookalikes);
    native_ = false;
    if (PyDict_CheckExact(table_.ptr()) && PyDict_GET_SIZE(table_.ptr()) == 1) {
      nb::object key = own(PyLong_FromLong(0x49));
      PyObject *v = PyDict_GetItemWithError(table_.ptr(), key.ptr());
      if (!v && PyErr_Occurred()) throw nb::python_error();
      native_ = v && PyLong_CheckExact(v) && PyLong_AsLong(v) == 0x6C;
    }
    loaded_ = true;
  }
  bool loaded() const { return loaded_; }
  // The shape of `word`, a str object.
  nb::object operator()(PyObject *word) {
    if (!native_)
      return own(PyObject_CallMethodObjArgs(word, kTranslate.get(), table_.ptr(), nullptr));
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

// mapping.get(key), with None standing for absence.
std::optional<nb::object> lookup(PyObject *mapping, PyObject *key) {
  nb::object v;
  if (PyDict_CheckExact(mapping)) {
    PyObject *r = PyDict_GetItemWithError(mapping, key);
    if (!r) {
      if (PyErr_Occurred()) throw nb::python_error();
      return std::nullopt;
    }
    v = nb::borrow(r);
  } else {
    v = own(PyObject_CallMethodObjArgs(mapping, kGet.get(), key, nullptr));
  }
  if (v.is_none()) return std::nullopt;
  return v;
}

// Adds `word` to the set held under `key`, making the set when missing.
void add_to(PyObject *table, PyObject *key, PyObject *word) {
  PyObject *set = PyDict_GetItemWithError(table, key);
  if (!set) {
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object fresh = own(PySet_New(nullptr));
    parlune::check(PyDict_SetItem(table, key, fresh.ptr()) == 0);
    set = fresh.ptr();
  }
  parlune::check(PySet_Add(set, word) == 0);
}

nb::object text_layer_words(nb::handle page) {
  nb::object casings = own(PyDict_New());
  nb::object joined = own(PyDict_New());
  nb::object shapes = own(PyDict_New());

  nb::object words = own(PyObject_CallMethodObjArgs(page.ptr(), kGetText.get(), kWords.get(), nullptr));
  nb::object it = own(PyObject_GetIter(words.ptr()));
  nb::object four = own(PyLong_FromLong(4));
  nb::object strip_obj;
  StripSet strip;
  std::vector<nb::object> cores;
  while (PyObject *rec = PyIter_Next(it.ptr())) {
    nb::object record = nb::steal(rec);
    nb::object word = own(PyObject_GetItem(record.ptr(), four.ptr()));
    if (!strip_obj.is_valid()) {
      strip_obj = ns().lookup(kCaseStrip);
      strip.load(strip_obj.ptr());
    }
    nb::object core;
    if (PyUnicode_CheckExact(word.ptr())) {
      core = parlune::visit_str(word.ptr(), [&](auto w) {
        const text::Span s = text::strip(w, {0, w.size()}, strip);
        if (s.size() == w.size()) return word;
        return own(PyUnicode_Substring(word.ptr(), static_cast<Py_ssize_t>(s.begin),
                                       static_cast<Py_ssize_t>(s.end)));
      });
    } else {
      // Whatever else stands there strips as its own type does (or fails).
      core = own(PyObject_CallMethodObjArgs(word.ptr(), kStrip.get(), strip_obj.ptr(), nullptr));
      if (!PyUnicode_Check(core.ptr())) type_error("word text", core.ptr());
    }
    if (PyUnicode_GET_LENGTH(core.ptr()) > 0) cores.push_back(std::move(core));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  if (cores.empty()) return own(PyDict_New());

  Shapes shape;
  shape.load();
  for (const nb::object &core : cores) {
    nb::object key = parlune::visit_str(core.ptr(), [](auto w) { return lower_str(w); });
    add_to(casings.ptr(), key.ptr(), core.ptr());
    nb::object form = shape(core.ptr());
    add_to(shapes.ptr(), form.ptr(), core.ptr());
  }
  for (size_t i = 0; i + 1 < cores.size(); ++i) {
    Text both = chars_of(cores[i].ptr());
    const size_t first = both.size();
    both += chars_of(cores[i + 1].ptr());
    // Lower-cased as one string, so a final sigma is judged in context.
    nb::object key = lower_str(both);
    const int has = PyDict_Contains(joined.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    if (has) continue;
    both.insert(first, 1, U' ');
    parlune::check(PyDict_SetItem(joined.ptr(), key.ptr(), text_of(both).ptr()) == 0);
  }

  nb::object layer = own(PyDict_New());
  parlune::check(PyDict_SetItem(layer.ptr(), kCasings.get(), casings.ptr()) == 0);
  parlune::check(PyDict_SetItem(layer.ptr(), kJoined.get(), joined.ptr()) == 0);
  parlune::check(PyDict_SetItem(layer.ptr(), kShapes.get(), shapes.ptr()) == 0);
  return layer;
}

// A text layer record as fix_from_text_layer reads it.
class LayerTables {
 public:
  struct Key {
    nb::object core;   // the core as a str
    nb::object lower;  // its lower-cased form
  };
  using Set = nb::object;

  LayerTables(nb::handle layer, nb::object casings, nb::object joined)
      : layer_(layer), casings_(std::move(casings)), joined_(std::move(joined)) {
    strip_obj_ = ns().lookup(kCaseStrip);
    strip_.load(strip_obj_.ptr());
  }

  bool is_strip(char32_t c) const { return strip_(c); }
  template <class CharT>
  Key key(text::Chars<CharT> core) {
    return {parlune::make_str(core), lower_str(core)};
  }
  std::optional<Set> variants(Key &k) { return lookup(casings_.ptr(), k.lower.ptr()); }
  std::optional<Text> pair(Key &k) {
    std::optional<nb::object> v = lookup(joined_.ptr(), k.lower.ptr());
    if (!v || !truthy(*v)) return std::nullopt;
    if (!PyUnicode_Check(v->ptr())) type_error("joined words", v->ptr());
    return chars_of(v->ptr());
  }
  std::optional<Set> lookalikes(Key &k) {
    if (!shapes_loaded_) {
      if (PyDict_CheckExact(layer_.ptr())) {
        PyObject *s = PyDict_GetItemWithError(layer_.ptr(), kShapes.get());
        if (!s && PyErr_Occurred()) throw nb::python_error();
        if (s) shapes_ = nb::borrow(s);
      } else {
        std::optional<nb::object> s = lookup(layer_.ptr(), kShapes.get());
        if (s) shapes_ = *s;
      }
      shapes_loaded_ = true;
    }
    if (!shapes_.is_valid()) return std::nullopt;
    if (!shape_.loaded()) shape_.load();
    nb::object form = shape_(k.core.ptr());
    return lookup(shapes_.ptr(), form.ptr());
  }
  bool empty(const Set &s) { return !truthy(s); }
  size_t size(const Set &s) {
    const Py_ssize_t n = PyObject_Length(s.ptr());
    if (n < 0) throw nb::python_error();
    return static_cast<size_t>(n);
  }
  bool contains(const Set &s, Key &k) {
    const int has = PySequence_Contains(s.ptr(), k.core.ptr());
    if (has < 0) throw nb::python_error();
    return has;
  }
  Text first(const Set &s) {
    nb::object it = own(PyObject_GetIter(s.ptr()));
    nb::object item = nb::steal(PyIter_Next(it.ptr()));
    if (!item.is_valid()) {
      if (PyErr_Occurred()) throw nb::python_error();
      PyErr_SetString(PyExc_ValueError, "empty word set");
      throw nb::python_error();
    }
    if (!PyUnicode_Check(item.ptr())) type_error("layer word", item.ptr());
    return chars_of(item.ptr());
  }
  template <class F>
  void for_each(const Set &s, F f) {
    nb::object it = own(PyObject_GetIter(s.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
      nb::object item = nb::steal(raw);
      if (!PyUnicode_Check(item.ptr())) type_error("layer word", item.ptr());
      const Text w = chars_of(item.ptr());
      f(View(w));
    }
    if (PyErr_Occurred()) throw nb::python_error();
  }

 private:
  static bool truthy(const nb::object &o) {
    const int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw nb::python_error();
    return t;
  }

  nb::handle layer_;
  nb::object casings_, joined_, shapes_, strip_obj_;
  bool shapes_loaded_ = false;
  StripSet strip_;
  Shapes shape_;
};

nb::object fix_from_text_layer(nb::handle text, nb::handle layer) {
  const int truth = PyObject_IsTrue(layer.ptr());
  if (truth < 0) throw nb::python_error();
  if (!truth) return nb::borrow(text);
  nb::object casings = own(PyObject_GetItem(layer.ptr(), kCasings.get()));
  nb::object joined = own(PyObject_GetItem(layer.ptr(), kJoined.get()));
  if (!PyUnicode_Check(text.ptr())) {
    // Splitting fails as it would for the value's own type.
    nb::object parts = own(PyObject_CallMethodObjArgs(text.ptr(), kSplit.get(),
                                                      nb::str(" ").ptr(), nullptr));
    type_error("text", text.ptr());
  }
  LayerTables tables(layer, std::move(casings), std::move(joined));
  PyObject *s = text.ptr();
  return parlune::visit_str(s, [&](auto t) {
    return rebuild(s, t, text::fix_from_text_layer<Db>(t, tables));
  });
}

}  // namespace

void def_clean_text(nb::module_ &m) {
  Db::fill<parlune::PyUnicodeDb>();
  if (!g_re) {
    // Kept for the life of the process, like the module itself.
    g_re = nb::object(m.attr("re")).release().ptr();
    g_re_sub = nb::object(nb::handle(g_re).attr("sub")).release().ptr();
  }
  m.def("clean_text", &clean_text, nb::arg("text").none(),
        nb::sig("def clean_text(text: str) -> str"),
        "The text as one running line: hyphenated line breaks joined, a hyphen\n"
        "followed by whitespace dropped with it, whitespace runs collapsed to one\n"
        "space, the ends stripped. A falsy value gives the empty string.");
}

void def_fix_ocr_case(nb::module_ &m) {
  m.def("fix_ocr_case", &fix_ocr_case, nb::arg("text").none(),
        nb::sig("def fix_ocr_case(text: str) -> str"),
        "Short function words that OCR read in capitals (or '1S') put back in\n"
        "lower case, in text that is mostly lower case.");
}

void def_text_layer(nb::module_ &m) {
  m.def("text_layer_words", &text_layer_words, nb::arg("page").none(),
        nb::sig("def text_layer_words(page) -> dict"),
        "The lookup tables of a PDF page's text layer: \"casings\", \"joined\" and\n"
        "\"shapes\", or an empty dict when the page has no words.");
  m.def("fix_from_text_layer", &fix_from_text_layer, nb::arg("text").none(),
        nb::arg("layer").none(), nb::sig("def fix_from_text_layer(text: str, layer) -> str"),
        "OCR text corrected word by word against a page's text layer: letter\n"
        "case, words run together, capital I and small l confused.");
}

}  // namespace glyphmend
