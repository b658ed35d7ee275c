// Python binding of the text functions: text measures, chunking and the
// word spans of the word timing.
//
// A str argument is worked on in its own storage (1, 2 or 4 bytes a code
// point), so any str goes through, lone surrogates included. Any other
// argument takes the road the plain Python operations would take (strip,
// iteration, the `re` module), so it fails with the same error.
#include <Python.h>

#include <cstring>
#include <span>
#include <vector>

#include "common/py/function.h"
#include "common/py/gil.h"
#include "common/py/object.h"
#include "common/py/text.h"
#include "tonelet/core/text.h"
#include "tonelet/tonelet.h"

namespace tonelet {
namespace {

using namespace parlune::literals;
using parlune::Name;
using parlune::py_str;
using parlune::PyUnicodeDb;
using parlune::steal_or_throw;

// The fixed patterns, for the `re` calls that only non-str arguments reach.
constexpr const char *kBoundaryPattern = "[.!?;:]\\s+\\S";
constexpr const char *kSentencePattern = "(?<=[.!?;:])\\s+";
constexpr const char *kBracketPattern = "[\\[\\]{}]";
constexpr const char *kWordPattern = "(\\S+)(\\s*)";

// Runs `re.<func>(pattern, *rest)` through the module's `re`, for an
// argument that is not a str: the call raises the error the plain Python
// code would give. Should it not raise, the argument is still refused.
template <class... Rest>
[[noreturn]] void fail_through_re(const Tonelet &m, Name func, const char *pattern, Rest... rest) {
  parlune::call(parlune::getattr(m.get("re"_n), func), py_str(pattern), rest...);
  parlune::raise(PyExc_TypeError, "expected a str");
}

// ---------------------------------------------------------------------------
// Text measures

nb::object pause_limit(Tonelet &m, nb::handle text) {
  nb::object t = nb::borrow(text);
  if (!PyUnicode_CheckExact(t.ptr())) {
    t = parlune::call_method(text, "strip"_n);
    if (!PyUnicode_Check(t.ptr())) {
      const nb::object match = parlune::call_method(m.get("re"_n), "search"_n, py_str(kBoundaryPattern), t);
      return m.get(parlune::truth(match) ? "MAX_SENTENCE_PAUSE"_n : "MAX_PAUSE"_n);
    }
  }
  const bool boundary =
      parlune::visit_str(t.ptr(), [](auto s) { return text::has_inner_boundary<PyUnicodeDb>(s); });
  return m.get(boundary ? "MAX_SENTENCE_PAUSE"_n : "MAX_PAUSE"_n);
}

// Adds up the truth values of `item.<method>()` over the items of obj.
long long count_true(nb::handle obj, Name method) {
  long long count = 0;
  for (const nb::object &item : parlune::each(obj)) count += parlune::truth(parlune::call_method(item, method));
  return count;
}

nb::object letter_count(Tonelet &, nb::handle text) {
  if (PyUnicode_CheckExact(text.ptr()))
    return parlune::py_int(parlune::visit_str(text.ptr(), [](auto s) {
      return parlune::without_gil(s.size() >= parlune::kReleaseTextLength,
                                  [&] { return text::letter_count<PyUnicodeDb>(s); });
    }));
  const long long letters = count_true(text, "isalpha"_n);
  return parlune::py_int(letters + 4 * count_true(text, "isdigit"_n));
}

// ---------------------------------------------------------------------------
// Chunking

// A new str of the code points of the given ranges joined by single spaces.
template <class Ch>
nb::object join_ranges(PyObject *source, std::span<const Ch> s, std::span<const text::Range> parts) {
  bool contiguous = true;
  for (std::size_t k = 1; k < parts.size() && contiguous; ++k)
    contiguous = parts[k - 1].end + 1 == parts[k].begin && s[parts[k - 1].end] == Ch(' ');
  if (contiguous)
    return steal_or_throw(PyUnicode_Substring(source, static_cast<Py_ssize_t>(parts.front().begin),
                                              static_cast<Py_ssize_t>(parts.back().end)));
  std::vector<Ch> buf;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) buf.push_back(Ch(' '));
    buf.insert(buf.end(), s.begin() + parts[k].begin, s.begin() + parts[k].end);
  }
  return parlune::make_str(std::span<const Ch>(buf));
}

nb::object split_chunks(Tonelet &m, nb::handle text, nb::handle max_chars) {
  const Py_ssize_t limit = PyNumber_AsSsize_t(max_chars.ptr(), nullptr);
  if (limit == -1) parlune::check(!PyErr_Occurred());
  if (limit < 1) parlune::raise(PyExc_ValueError, "max_chars must be at least 1");

  nb::object t = nb::borrow(text);
  if (!PyUnicode_CheckExact(t.ptr())) {
    t = parlune::call_method(text, "strip"_n);
    if (!PyUnicode_Check(t.ptr())) fail_through_re(m, "split"_n, kSentencePattern, t);
  }

  return parlune::visit_str(t.ptr(), [&](auto s) {
    const text::ChunkPlan plan = parlune::without_gil(s.size() >= parlune::kReleaseTextLength, [&] {
      return text::plan_chunks<PyUnicodeDb>(s, static_cast<std::size_t>(limit));
    });
    nb::object out = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(plan.chunk_count())));
    for (std::size_t k = 0; k < plan.chunk_count(); ++k) {
      const std::size_t first = plan.first_piece(k);
      std::span<const text::Range> parts(plan.pieces.data() + first, plan.chunk_ends[k] - first);
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), join_ranges(t.ptr(), s, parts).release().ptr());
    }
    return out;
  });
}

nb::object spoken_text(Tonelet &m, nb::handle text) {
  PyObject *t = text.ptr();
  if (!PyUnicode_Check(t)) fail_through_re(m, "sub"_n, kBracketPattern, py_str(" "), text);
  return parlune::visit_str(t, [&](auto s) -> nb::object {
    using Ch = typename decltype(s)::value_type;
    // Chunks are short; longer texts get a buffer of their own.
    Ch local[1024];
    std::vector<Ch> heap;
    Ch *buf = local;
    if (s.size() > std::size(local)) {
      heap.resize(s.size());
      buf = heap.data();
    }
    bool has_word = false;
    const std::size_t n = text::spoken_text<PyUnicodeDb>(s, buf, has_word);
    if (!has_word) return py_str("");
    if (n == s.size() && PyUnicode_CheckExact(t) && (n == 0 || std::memcmp(buf, s.data(), n * sizeof(Ch)) == 0))
      return nb::borrow(t);
    return parlune::make_str(std::span<const Ch>(buf, n));
  });
}

// ---------------------------------------------------------------------------
// Word timing

nb::object estimate_tokens(Tonelet &m, nb::handle text, nb::handle voiced_start, nb::handle voiced_end) {
  if (!PyUnicode_Check(text.ptr())) fail_through_re(m, "findall"_n, kWordPattern, text);
  const std::vector<text::WordSpan> words =
      parlune::visit_str(text.ptr(), [](auto s) { return text::words<PyUnicodeDb>(s); });
  return timed_tokens(m, text, words, voiced_start, voiced_end);
}

}  // namespace

// Every parameter takes any object, None included, as Python code would.
void def_text_measures(Tonelet &m) {
  parlune::def<pause_limit>(m, "pause_limit", {"text"},
                            "Longest pause allowed inside the speech of a chunk: MAX_SENTENCE_PAUSE when\n"
                            "the text holds a sentence or clause boundary, else MAX_PAUSE.");
  parlune::def<letter_count>(m, "letter_count", {"text"},
                             "Weighted letter count of a text: a letter counts 1, a digit 4, anything else 0.");
}

void def_chunking(Tonelet &m) {
  // The default chunk length is the constant's value now, at import.
  m.capture("MAX_CHUNK_CHARS"_n);
  parlune::def<split_chunks>(m, "split_chunks", {"text", {"max_chars", parlune::captured("MAX_CHUNK_CHARS"_n)}},
                             "Cuts a paragraph into chunks of at most max_chars characters, at sentence ends\n"
                             "where the length allows.");
  parlune::def<spoken_text>(m, "spoken_text", {"text"},
                            "The text to speak: brackets become spaces, whitespace runs single spaces; \"\"\n"
                            "when no word character is left.");
}

void def_estimate_tokens(Tonelet &m) {
  parlune::def<estimate_tokens>(m, "estimate_tokens", {"text", "voiced_start", "voiced_end"},
                                "One Token a word of the text, the voiced time spread over the words by their\n"
                                "length, with a pause after punctuation.");
}

}  // namespace tonelet
