// Python binding of the text functions: text measures, voice folders and
// voice identifiers, chunking and word timing.
//
// A str argument is worked on in its own storage (1, 2 or 4 bytes a code
// point), so any str goes through, lone surrogates included. Any other
// argument takes the road the plain Python operations would take (strip,
// iteration, the `re` module), so it fails with the same error.
#include <Python.h>

#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include "bindings.h"
#include "common/pytext.h"
#include "core/text.h"

namespace tonelet {
namespace {

using parlune::Name;
using parlune::steal_or_throw;
using Db = parlune::PyUnicodeDb;

const Name kCLONE_PREFIX("CLONE_PREFIX");
const Name kMAX_PAUSE("MAX_PAUSE");
const Name kMAX_SENTENCE_PAUSE("MAX_SENTENCE_PAUSE");
const Name kMAX_CHUNK_CHARS("MAX_CHUNK_CHARS");
const Name kToken("Token");
const Name kRe("re");
const Name kOs("os");
const Name kJson("json");
const Name kOpen("open");

const Name kStrip("strip");
const Name kStartswith("startswith");
const Name kSearch("search");
const Name kSplit("split");
const Name kSub("sub");
const Name kFindall("findall");
const Name kIsalpha("isalpha");
const Name kIsdigit("isdigit");
const Name kPath("path");
const Name kJoin("join");
const Name kExists("exists");
const Name kLoad("load");
const Name kGet("get");
const Name kClose("close");
const Name kInit("__init__");
const Name kText("text");
const Name kWhitespace("whitespace");
const Name kStartTs("start_ts");
const Name kEndTs("end_ts");

// The fixed patterns, for the `re` calls that only non-str arguments reach.
constexpr const char *kBoundaryPattern = "[.!?;:]\\s+\\S";
constexpr const char *kSentencePattern = "(?<=[.!?;:])\\s+";
constexpr const char *kBracketPattern = "[\\[\\]{}]";
constexpr const char *kWordPattern = "(\\S+)(\\s*)";

using parlune::call_method0;

// Runs `re.<func>(pattern, *rest)` through the module's `re`, for an
// argument that is not a str: the call raises the error the plain Python
// code would give. Should it not raise, the argument is still refused.
[[noreturn]] void fail_through_re(const Name &func, const char *pattern,
                                  std::initializer_list<PyObject *> rest) {
  const nb::object re = ns()[kRe];
  nb::object fn = steal_or_throw(PyObject_GetAttr(re.ptr(), func.get()));
  std::vector<PyObject *> args;
  nb::str pat(pattern);
  args.push_back(pat.ptr());
  for (PyObject *a : rest) args.push_back(a);
  nb::object result = steal_or_throw(PyObject_Vectorcall(fn.ptr(), args.data(), args.size(), nullptr));
  PyErr_SetString(PyExc_TypeError, "expected a str");
  throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Text measures

nb::object pause_limit(nb::handle text) {
  PyObject *t = text.ptr();
  nb::object stripped;
  if (!PyUnicode_CheckExact(t)) {
    stripped = call_method0(t, kStrip);
    if (!PyUnicode_Check(stripped.ptr())) {
      const nb::object re = ns()[kRe];
      nb::object match = re.attr(nb::handle(kSearch.get()))(kBoundaryPattern, stripped);
      const int found = PyObject_IsTrue(match.ptr());
      if (found < 0) throw nb::python_error();
      return ns()[found ? kMAX_SENTENCE_PAUSE : kMAX_PAUSE];
    }
    t = stripped.ptr();
  }
  const bool boundary = parlune::visit_str(t, [](auto s) { return text::has_inner_boundary<Db>(s); });
  return ns()[boundary ? kMAX_SENTENCE_PAUSE : kMAX_PAUSE];
}

// Adds up the truth values of `item.<method>()` over the items of obj.
long long count_true(PyObject *obj, const Name &method) {
  nb::object it = steal_or_throw(PyObject_GetIter(obj));
  long long count = 0;
  while (PyObject *raw = PyIter_Next(it.ptr())) {
    nb::object item = nb::steal(raw);
    nb::object r = call_method0(item.ptr(), method);
    const int truth = PyObject_IsTrue(r.ptr());
    if (truth < 0) throw nb::python_error();
    count += truth;
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return count;
}

nb::object letter_count(nb::handle text) {
  PyObject *t = text.ptr();
  long long count;
  if (PyUnicode_CheckExact(t)) {
    count = parlune::visit_str(t, [](auto s) { return text::letter_count<Db>(s); });
  } else {
    const long long letters = count_true(t, kIsalpha);
    count = letters + 4 * count_true(t, kIsdigit);
  }
  return steal_or_throw(PyLong_FromLongLong(count));
}

// ---------------------------------------------------------------------------
// Voice identifiers and voice folders

nb::object is_clone_voice(nb::handle voice) {
  PyObject *v = voice.ptr();
  if (!PyUnicode_Check(v)) return nb::bool_(false);
  const nb::object prefix_obj = ns().lookup(kCLONE_PREFIX);
  PyObject *prefix = prefix_obj.ptr();
  if (PyUnicode_CheckExact(v) && PyUnicode_CheckExact(prefix)) {
    const Py_ssize_t r = PyUnicode_Tailmatch(v, prefix, 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return nb::bool_(r != 0);
  }
  return steal_or_throw(PyObject_CallMethodOneArg(v, kStartswith.get(), prefix));
}

// The `open` a global look-up of the module finds: its own, else the
// built-in one.
nb::object open_function() {
  PyObject *own = PyDict_GetItemWithError(ns().dict(), kOpen.get());
  if (own) return nb::borrow(own);
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::module_::import_("builtins").attr(nb::handle(kOpen.get()));
}

nb::object os_path_join(nb::handle a, nb::handle b) {
  return ns()[kOs].attr(nb::handle(kPath.get())).attr(nb::handle(kJoin.get()))(a, b);
}

nb::object load_voice(nb::handle voice_dir) {
  nb::object meta;
  {
    nb::object path = os_path_join(voice_dir, nb::str("voice.json"));
    nb::object file = open_function()(path, nb::arg("encoding") = "utf-8");
    try {
      meta = ns()[kJson].attr(nb::handle(kLoad.get()))(file);
    } catch (nb::python_error &) {
      // The file is closed on the way out; the parse error is what counts.
      PyObject *r = PyObject_CallMethodNoArgs(file.ptr(), kClose.get());
      if (r) Py_DECREF(r);
      else PyErr_Clear();
      throw;
    }
    call_method0(file.ptr(), kClose);
  }

  nb::object takes = meta.attr(nb::handle(kGet.get()))("takes", nb::list());
  nb::list pairs;
  {
    nb::object it = steal_or_throw(PyObject_GetIter(takes.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
      nb::object take = nb::steal(raw);
      nb::object file = steal_or_throw(PyObject_GetItem(take.ptr(), nb::str("file").ptr()));
      nb::object path = os_path_join(voice_dir, file);
      nb::object transcript = steal_or_throw(PyObject_GetItem(take.ptr(), nb::str("text").ptr()));
      nb::object stripped = call_method0(transcript.ptr(), kStrip);
      pairs.append(nb::make_tuple(path, stripped));
    }
    if (PyErr_Occurred()) throw nb::python_error();
  }

  nb::list usable;
  for (nb::handle pair : pairs) {
    nb::handle path = PyTuple_GET_ITEM(pair.ptr(), 0);
    nb::handle transcript = PyTuple_GET_ITEM(pair.ptr(), 1);
    const int has_text = PyObject_IsTrue(transcript.ptr());
    if (has_text < 0) throw nb::python_error();
    if (!has_text) continue;
    nb::object exists = ns()[kOs].attr(nb::handle(kPath.get())).attr(nb::handle(kExists.get()))(path);
    const int found = PyObject_IsTrue(exists.ptr());
    if (found < 0) throw nb::python_error();
    if (found) usable.append(pair);
  }
  if (usable.size() == 0) {
    nb::object name = meta.attr(nb::handle(kGet.get()))("name", voice_dir);
    PyErr_Format(PyExc_ValueError, "Voice %R has no usable recordings", name.ptr());
    throw nb::python_error();
  }
  return usable;
}

// ---------------------------------------------------------------------------
// Chunking

// A new str of the code points of the given ranges joined by single spaces.
template <class Ch>
PyObject *join_ranges(PyObject *source, std::span<const Ch> s, std::span<const text::Range> parts) {
  bool contiguous = true;
  for (std::size_t k = 1; k < parts.size() && contiguous; ++k)
    contiguous = parts[k - 1].end + 1 == parts[k].begin && s[parts[k - 1].end] == Ch(' ');
  if (contiguous)
    return PyUnicode_Substring(source, static_cast<Py_ssize_t>(parts.front().begin),
                               static_cast<Py_ssize_t>(parts.back().end));
  std::vector<Ch> buf;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) buf.push_back(Ch(' '));
    buf.insert(buf.end(), s.begin() + parts[k].begin, s.begin() + parts[k].end);
  }
  return PyUnicode_FromKindAndData(parlune::unicode_kind<Ch>(), buf.data(), static_cast<Py_ssize_t>(buf.size()));
}

nb::object split_chunks(nb::handle text, nb::handle max_chars) {
  const Py_ssize_t limit = PyNumber_AsSsize_t(max_chars.ptr(), nullptr);
  if (limit == -1 && PyErr_Occurred()) throw nb::python_error();
  if (limit < 1) {
    PyErr_SetString(PyExc_ValueError, "max_chars must be at least 1");
    throw nb::python_error();
  }

  PyObject *t = text.ptr();
  nb::object stripped;
  if (!PyUnicode_CheckExact(t)) {
    stripped = call_method0(t, kStrip);
    if (!PyUnicode_Check(stripped.ptr())) fail_through_re(kSplit, kSentencePattern, {stripped.ptr()});
    t = stripped.ptr();
  }

  return parlune::visit_str(t, [&](auto s) -> nb::object {
    const text::ChunkPlan plan = text::plan_chunks<Db>(s, static_cast<std::size_t>(limit));
    nb::object out = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(plan.chunk_count())));
    for (std::size_t k = 0; k < plan.chunk_count(); ++k) {
      const std::size_t first = plan.first_piece(k);
      std::span<const text::Range> parts(plan.pieces.data() + first, plan.chunk_ends[k] - first);
      PyObject *chunk = join_ranges(t, s, parts);
      if (!chunk) throw nb::python_error();
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), chunk);
    }
    return out;
  });
}

nb::object spoken_text(nb::handle text) {
  PyObject *t = text.ptr();
  if (!PyUnicode_Check(t)) fail_through_re(kSub, kBracketPattern, {nb::str(" ").ptr(), t});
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
    const std::size_t n = text::spoken_text<Db>(s, buf, has_word);
    if (!has_word) return nb::str("");
    if (n == s.size() && PyUnicode_CheckExact(t) &&
        (n == 0 || std::memcmp(buf, s.data(), n * sizeof(Ch)) == 0))
      return nb::borrow(t);
    return steal_or_throw(PyUnicode_FromKindAndData(parlune::unicode_kind<Ch>(), buf, static_cast<Py_ssize_t>(n)));
  });
}

// ---------------------------------------------------------------------------
// Word timing

// The module's own `Token` record as it was when the function was bound.
// While the name still refers to it, unchanged, its instances are made by
// allocating through the type and setting the four fields, which is what its
// generated __init__ does.
struct OriginalToken {
  PyTypeObject *type = nullptr;
  newfunc tp_new = nullptr;
  setattrofunc tp_setattro = nullptr;
  PyObject *init = nullptr;
  PyObject *no_args = nullptr;

  void capture(PyObject *cls) {
    if (!cls || !PyType_Check(cls)) return;
    PyObject *init_fn = PyObject_GetAttr(cls, kInit.get());
    if (!init_fn) {
      PyErr_Clear();
      return;
    }
    no_args = PyTuple_New(0);
    if (!no_args) throw nb::python_error();
    Py_INCREF(cls);
    type = reinterpret_cast<PyTypeObject *>(cls);
    tp_new = type->tp_new;
    tp_setattro = type->tp_setattro;
    init = init_fn;
  }

  bool matches(PyObject *cls) const {
    if (!type || cls != reinterpret_cast<PyObject *>(type)) return false;
    if (type->tp_new != tp_new || type->tp_setattro != tp_setattro) return false;
    PyObject *init_fn = PyObject_GetAttr(cls, kInit.get());
    if (!init_fn) throw nb::python_error();
    const bool same = init_fn == init;
    Py_DECREF(init_fn);
    return same;
  }

  // A new record with the four fields, set in field order. The attribute
  // names are interned, so the type's own slot is called directly.
  PyObject *make(PyObject *word, PyObject *space, PyObject *start, PyObject *end) const {
    nb::object obj = steal_or_throw(tp_new(type, no_args, nullptr));
    parlune::check(tp_setattro(obj.ptr(), kText.get(), word) == 0);
    parlune::check(tp_setattro(obj.ptr(), kWhitespace.get(), space) == 0);
    parlune::check(tp_setattro(obj.ptr(), kStartTs.get(), start) == 0);
    parlune::check(tp_setattro(obj.ptr(), kEndTs.get(), end) == 0);
    return obj.release().ptr();
  }
};

OriginalToken &original_token() {
  static OriginalToken instance;
  return instance;
}

// Length and weight of a token's text as read back from the record, for a
// `Token` class that is not the module's own.
void measure_token_text(PyObject *token, std::int64_t &length, std::int64_t &weight) {
  nb::object txt = steal_or_throw(PyObject_GetAttr(token, kText.get()));
  if (PyUnicode_Check(txt.ptr())) {
    parlune::ensure_ready(txt.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(txt.ptr());
    if (n == 0) {
      PyErr_SetString(PyExc_IndexError, "string index out of range");
      throw nb::python_error();
    }
    length = n;
    weight = text::word_weight(static_cast<std::size_t>(n), PyUnicode_READ_CHAR(txt.ptr(), n - 1));
    return;
  }
  const Py_ssize_t n = PyObject_Size(txt.ptr());
  if (n < 0) throw nb::python_error();
  nb::object minus_one = steal_or_throw(PyLong_FromLong(-1));
  nb::object last = steal_or_throw(PyObject_GetItem(txt.ptr(), minus_one.ptr()));
  nb::str marks(".!?;:");
  const int is_mark = PySequence_Contains(marks.ptr(), last.ptr());
  if (is_mark < 0) throw nb::python_error();
  int is_comma = 0;
  if (!is_mark) {
    nb::str comma(",");
    is_comma = PyObject_RichCompareBool(last.ptr(), comma.ptr(), Py_EQ);
    if (is_comma < 0) throw nb::python_error();
  }
  length = n;
  weight = n + (is_mark ? 3 : (is_comma ? 1 : 0));
}

nb::object substring(PyObject *t, std::size_t begin, std::size_t end) {
  return steal_or_throw(
      PyUnicode_Substring(t, static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end)));
}

// Length and timing weight of every word, from the text itself.
void measure_words(PyObject *t, const std::vector<text::WordSpan> &spans,
                   std::vector<std::int64_t> &lengths, std::vector<std::int64_t> &weights) {
  lengths.resize(spans.size());
  weights.resize(spans.size());
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const std::size_t len = spans[k].end - spans[k].begin;
    lengths[k] = static_cast<std::int64_t>(len);
    weights[k] = text::word_weight(len, PyUnicode_READ_CHAR(t, static_cast<Py_ssize_t>(spans[k].end - 1)));
  }
}

// The common case: the module's own record class and float times.
nb::object tokens_of_own_class(PyObject *t, const std::vector<text::WordSpan> &spans,
                               PyObject *voiced_start, PyObject *voiced_end) {
  std::vector<std::int64_t> lengths, weights;
  measure_words(t, spans, lengths, weights);
  const std::vector<text::WordTime> times = text::spread_times(
      lengths, weights, PyFloat_AS_DOUBLE(voiced_start), PyFloat_AS_DOUBLE(voiced_end));
  const OriginalToken &token = original_token();
  nb::object out = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(spans.size())));
  PyObject *prev_end = nullptr;  // held by the previous record
  for (std::size_t k = 0; k < spans.size(); ++k) {
    nb::object word = substring(t, spans[k].begin, spans[k].end);
    nb::object space = substring(t, spans[k].end, spans[k].space_end);
    // A word without a punctuation share starts where the one before ends:
    // the same number, so the same float object serves both.
    nb::object start;
    if (k == 0)
      start = nb::borrow(voiced_start);
    else if (std::bit_cast<std::uint64_t>(times[k].start) == std::bit_cast<std::uint64_t>(times[k - 1].end))
      start = nb::borrow(prev_end);
    else
      start = steal_or_throw(PyFloat_FromDouble(times[k].start));
    nb::object end = steal_or_throw(PyFloat_FromDouble(times[k].end));
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k),
                    token.make(word.ptr(), space.ptr(), start.ptr(), end.ptr()));
    prev_end = end.ptr();
  }
  return out;
}

nb::object estimate_tokens(nb::handle text, nb::handle voiced_start, nb::handle voiced_end) {
  PyObject *t = text.ptr();
  if (!PyUnicode_Check(t)) fail_through_re(kFindall, kWordPattern, {t});
  const std::vector<text::WordSpan> spans =
      parlune::visit_str(t, [](auto s) { return text::words<Db>(s); });
  const std::size_t count = spans.size();

  // `Token` is looked up only when there is a word to make a record of.
  const nb::object cls_obj = count ? ns().lookup(kToken) : nb::object();
  PyObject *cls = cls_obj.ptr();
  const bool own_class = cls && original_token().matches(cls);
  if (own_class && PyFloat_CheckExact(voiced_start.ptr()) && PyFloat_CheckExact(voiced_end.ptr()))
    return tokens_of_own_class(t, spans, voiced_start.ptr(), voiced_end.ptr());

  // Any other record class is called with the word and its whitespace, and
  // the weights are taken from the `text` it then holds.
  std::vector<nb::object> tokens(count);
  std::vector<std::int64_t> lengths, weights;
  if (own_class) {
    measure_words(t, spans, lengths, weights);
  } else {
    lengths.resize(count);
    weights.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
      nb::object word = substring(t, spans[k].begin, spans[k].end);
      nb::object space = substring(t, spans[k].end, spans[k].space_end);
      PyObject *args[] = {word.ptr(), space.ptr()};
      tokens[k] = steal_or_throw(PyObject_Vectorcall(cls, args, 2, nullptr));
    }
    for (std::size_t k = 0; k < count; ++k) measure_token_text(tokens[k].ptr(), lengths[k], weights[k]);
  }

  // Start and end of every token, as Python numbers.
  std::vector<nb::object> starts(count), ends(count);
  if (PyFloat_CheckExact(voiced_start.ptr()) && PyFloat_CheckExact(voiced_end.ptr())) {
    const auto times = text::spread_times(lengths, weights, PyFloat_AS_DOUBLE(voiced_start.ptr()),
                                          PyFloat_AS_DOUBLE(voiced_end.ptr()));
    for (std::size_t k = 0; k < count; ++k) {
      starts[k] = k ? steal_or_throw(PyFloat_FromDouble(times[k].start)) : nb::borrow(voiced_start);
      ends[k] = steal_or_throw(PyFloat_FromDouble(times[k].end));
    }
  } else {
    // Other numbers (ints, NumPy scalars, ...) keep the arithmetic of their
    // own types.
    nb::object diff = steal_or_throw(PyNumber_Subtract(voiced_end.ptr(), voiced_start.ptr()));
    nb::object zero = steal_or_throw(PyFloat_FromDouble(0.0));
    const int positive = PyObject_RichCompareBool(diff.ptr(), zero.ptr(), Py_GT);
    if (positive < 0) throw nb::python_error();
    nb::object span = positive ? diff : zero;
    std::int64_t sum = 0;
    for (std::int64_t w : weights) sum += w;
    nb::object total = steal_or_throw(PyLong_FromLongLong(sum ? sum : 1));
    nb::object at = nb::borrow(voiced_start);
    auto share = [&](std::int64_t units) {
      nb::object u = steal_or_throw(PyLong_FromLongLong(units));
      nb::object product = steal_or_throw(PyNumber_Multiply(span.ptr(), u.ptr()));
      nb::object part = steal_or_throw(PyNumber_TrueDivide(product.ptr(), total.ptr()));
      return steal_or_throw(PyNumber_Add(at.ptr(), part.ptr()));
    };
    for (std::size_t k = 0; k < count; ++k) {
      starts[k] = at;
      ends[k] = share(lengths[k]);
      at = share(weights[k]);
    }
  }

  nb::object out = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t k = 0; k < count; ++k) {
    PyObject *token;
    if (own_class) {
      nb::object word = substring(t, spans[k].begin, spans[k].end);
      nb::object space = substring(t, spans[k].end, spans[k].space_end);
      token = original_token().make(word.ptr(), space.ptr(), starts[k].ptr(), ends[k].ptr());
    } else {
      parlune::check(PyObject_SetAttr(tokens[k].ptr(), kStartTs.get(), starts[k].ptr()) == 0);
      parlune::check(PyObject_SetAttr(tokens[k].ptr(), kEndTs.get(), ends[k].ptr()) == 0);
      token = tokens[k].release().ptr();
    }
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), token);
  }
  return out;
}

}  // namespace

void def_pause_limit(nb::module_ &m) { m.def("pause_limit", &pause_limit, nb::arg("text").none()); }

void def_letter_count(nb::module_ &m) { m.def("letter_count", &letter_count, nb::arg("text").none()); }

void def_voice(nb::module_ &m) {
  m.def("is_clone_voice", &is_clone_voice, nb::arg("voice").none());
  m.def("load_voice", &load_voice, nb::arg("voice_dir").none());
}

void def_chunking(nb::module_ &m) {
  // The default chunk length is the constant's value now, at import.
  nb::object max_chunk_chars = ns()[kMAX_CHUNK_CHARS];
  m.def("split_chunks", &split_chunks, nb::arg("text").none(), nb::arg("max_chars").none() = max_chunk_chars);
  m.def("spoken_text", &spoken_text, nb::arg("text").none());
}

void def_estimate_tokens(nb::module_ &m) {
  PyObject *cls = PyDict_GetItemWithError(ns().dict(), kToken.get());
  if (!cls && PyErr_Occurred()) throw nb::python_error();
  original_token().capture(cls);
  m.def("estimate_tokens", &estimate_tokens, nb::arg("text").none(), nb::arg("voiced_start").none(),
        nb::arg("voiced_end").none());
}

}  // namespace tonelet
