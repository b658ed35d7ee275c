// The text clean-up module: its namespace, in order, with every table and
// tuning value it binds. The OCR case tables written here also make the
// plain data of fix_ocr_case's compiled path.
#define PARLUNE_NUMPY_IMPORT
#include "common/py/numpy.h"
#include "common/py/object.h"
#include "glyphmend/glyphmend.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace glyphmend {
namespace {

using parlune::py_float;
using parlune::py_int;
using parlune::py_str;
using parlune::set_item;
using parlune::steal_or_throw;

// --- Tables ---------------------------------------------------------------------

// Short function words that OCR reads in capitals, the misread words with
// their repairs, and the characters stripped from a token's edges before it
// is looked up. All ASCII.
constexpr std::array<const char *, 9> kOcrCaseWords = {"SO", "IS", "OF", "TO", "IN", "ON", "AT", "AS", "OR"};
constexpr std::array<std::pair<const char *, const char *>, 1> kOcrDigitWords = {{{"1S", "is"}}};
constexpr const char *kOcrCaseStrip = "\"'()[]{}.,;:!?~*";

// Bullet characters, and what OCR makes of a bullet besides them.
constexpr const char *kBulletChars = "\u2022\u25CF\u25AA\u25A0\u25E6\u2023\u2043";
constexpr const char *kBulletMisreads = "o0eO\u00B0*\u00B7";

// Pronunciation overrides, one lexicon a voice family.
struct Lexicon {
  const char *name, *kokoro, *demos, *read, *read_past;
};
constexpr std::array<Lexicon, 2> kPronunciations = {{
    {"misaki-en-us", "k\u02C8Ok\u0259\u0279O", "d\u02C8\u025BmOz", "\u0279\u02C8id", "\u0279\u02C8\u025Bd"},
    {"misaki-en-gb", "k\u02C8Qk\u0259\u0279Q", "d\u02C8\u025BmQz", "\u0279\u02C8i\u02D0d", "\u0279\u02C8\u025Bd"},
}};

// --- Building the namespace's values ---------------------------------------------

text::Text ascii_text(const char *s) { return text::Text(s, s + std::strlen(s)); }

nb::object ocr_case_words() {
  nb::object words = steal_or_throw(PySet_New(nullptr));
  for (const char *w : kOcrCaseWords) parlune::check(PySet_Add(words.ptr(), py_str(w).ptr()) == 0);
  return words;
}

nb::object ocr_digit_words() {
  nb::object words = steal_or_throw(PyDict_New());
  for (const auto &[word, repair] : kOcrDigitWords)
    set_item(words, py_str(word), py_str(repair));
  return words;
}

// set(misreads) | set(BULLET_CHARS)
nb::object bullet_misreads(const Glyphmend &m) {
  nb::object misreads = steal_or_throw(PySet_New(py_str(kBulletMisreads).ptr()));
  nb::object bullets = steal_or_throw(PySet_New(m.get("BULLET_CHARS"_n).ptr()));
  return steal_or_throw(PyNumber_Or(misreads.ptr(), bullets.ptr()));
}

// {"DEFAULT": ..., "VBN": ...}, a dict of its own for every entry.
nb::object by_tag(const char *default_form, const char *past_participle) {
  nb::object d = steal_or_throw(PyDict_New());
  set_item(d, "DEFAULT"_n, py_str(default_form));
  set_item(d, "VBN"_n, py_str(past_participle));
  return d;
}

nb::object pronunciations() {
  nb::object all = steal_or_throw(PyDict_New());
  for (const Lexicon &lex : kPronunciations) {
    nb::object d = steal_or_throw(PyDict_New());
    set_item(d, "kokoro"_n, py_str(lex.kokoro));
    set_item(d, "demos"_n, py_str(lex.demos));
    set_item(d, "Demos"_n, py_str(lex.demos));
    set_item(d, "read"_n, by_tag(lex.read, lex.read_past));
    set_item(d, "Read"_n, by_tag(lex.read, lex.read_past));
    set_item(all, py_str(lex.name), d);
  }
  return all;
}

text::FixedOcrTables own_ocr_case_tables() {
  std::vector<text::Text> words;
  for (const char *w : kOcrCaseWords) words.push_back(ascii_text(w));
  std::vector<std::pair<text::Text, text::Text>> digit_words;
  for (const auto &[word, repair] : kOcrDigitWords) digit_words.emplace_back(ascii_text(word), ascii_text(repair));
  return text::FixedOcrTables(std::move(words), std::move(digit_words), ascii_text(kOcrCaseStrip));
}

}  // namespace

Glyphmend::Glyphmend(PyObject *module) : Module(module), ocr_case(own_ocr_case_tables()) {}

void Glyphmend::exec() {
  set("re"_n, nb::module_::import_("re"));
  set("np"_n, nb::module_::import_("numpy"));
  parlune::import_numpy();
  set("Image"_n, nb::module_::import_("PIL.Image"));

  def_clean_text(*this);

  set("_OCR_CASE_WORDS"_n, ocr_case_words());
  set("_OCR_DIGIT_WORDS"_n, ocr_digit_words());
  set("_OCR_CASE_STRIP"_n, py_str(kOcrCaseStrip));

  def_fix_ocr_case(*this);

  set("_OCR_LOOKALIKES"_n, parlune::call_method(nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)),
                                                "maketrans"_n, py_str("I"), py_str("l")));

  def_text_layer(*this);

  set("BULLET_CHARS"_n, py_str(kBulletChars));
  set("BULLET_MISREADS"_n, bullet_misreads(*this));
  set("BULLET_SEARCH_LINES"_n, py_float(3.0));
  set("BULLET_MIN_SIZE"_n, py_float(0.2));
  set("BULLET_MAX_SIZE"_n, py_float(0.7));
  set("BULLET_MIN_FILL"_n, py_float(0.65));
  set("BULLET_MAX_ASPECT"_n, py_float(1.25));
  set("BULLET_MIN_GAP"_n, py_float(0.5));
  set("BULLET_INK_LEVEL"_n, py_int(128));

  def_bullets(*this);
  def_blocks(*this);

  set("PRONUNCIATIONS"_n, pronunciations());

  // The tables whose own objects the compiled paths stand in for. The `re`
  // module counts as own only while its `sub` is the one imported.
  keep_own("re"_n, {"sub"_n});
  keep_own("_OCR_CASE_WORDS"_n);
  keep_own("_OCR_DIGIT_WORDS"_n);
  keep_own("_OCR_CASE_STRIP"_n);
  keep_own("_OCR_LOOKALIKES"_n);
}

}  // namespace glyphmend

PARLUNE_MODULE(glyphmend, glyphmend::Glyphmend)
