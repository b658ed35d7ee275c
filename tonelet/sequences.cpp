// The engine's two lazy sequences: a text spoken chunk by chunk with a clone
// pipeline (what calling the pipeline returns), and the budgeted hand-over
// of clone_until, which speaks with the clone until a budget of seconds is
// spent and hands the rest of the text to the host's built-in speaker.
//
// Both do their work only as items are requested, one chunk a request, and
// look every module-level name up in the module namespace when they use it.
// The paragraphs of a text are split off one at a time, so that a long text
// costs no more up front than a short one; the ones not yet reached are
// gathered only for the hand-over.
#include <Python.h>

#include <deque>
#include <initializer_list>
#include <memory>

#include "common/py/function.h"
#include "common/py/generator.h"
#include "common/py/object.h"
#include "common/py/text.h"
#include "tonelet/tonelet.h"

namespace tonelet {
namespace {

using namespace parlune::literals;
using parlune::call;
using parlune::call_method;
using parlune::compare;
using parlune::getattr;
using parlune::iterate;
using parlune::list_of;
using parlune::next_item;
using parlune::py_int;
using parlune::py_str;
using parlune::steal_or_throw;
using parlune::truth;

// obj[start:], as a slice of the object's own kind.
nb::object tail(nb::handle obj, Py_ssize_t start) {
  const nb::object slice = steal_or_throw(PySlice_New(py_int(start).ptr(), Py_None, Py_None));
  return steal_or_throw(PyObject_GetItem(obj.ptr(), slice.ptr()));
}

int visit_all(visitproc visit, void *arg, std::initializer_list<const nb::object *> objects) {
  for (const nb::object *o : objects) Py_VISIT(o->ptr());
  return 0;
}

// Whether `paragraph.strip()` is empty: the paragraph holds nothing but
// whitespace.
bool is_blank(nb::handle paragraph) {
  PyObject *p = paragraph.ptr();
  if (!PyUnicode_CheckExact(p)) return !truth(call_method(paragraph, "strip"_n));
  parlune::ensure_ready(p);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
  const int kind = PyUnicode_KIND(p);
  const void *data = PyUnicode_DATA(p);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
  return true;
}

// The paragraphs of a text, split off one at a time: the pieces that
// `re.split(pattern, text.strip())` gives, in order. While the module's `re`
// is its own and the stripped text is a str, the pieces are cut between the
// matches of `re.finditer` as they are found (a match's groups follow the
// piece before it, as re.split puts them); otherwise `re.split` makes the
// whole list at once.
class Paragraphs {
 public:
  void start(const Tonelet &m, nb::handle pattern, nb::handle text) {
    const nb::object re = m.get("re"_n);
    const bool own = m.is_own("re"_n, re);
    const nb::object split = own ? nb::object() : getattr(re, "split"_n);
    nb::object stripped = call_method(text, "strip"_n);
    if (own && PyUnicode_CheckExact(stripped.ptr())) {
      matches_ = call(getattr(re, "finditer"_n), pattern, stripped);
      text_ = std::move(stripped);
      return;
    }
    list_ = call(split.is_valid() ? split : getattr(re, "split"_n), pattern, stripped);
    items_ = iterate(list_);
  }

  // The next paragraph, or an invalid object after the last.
  nb::object next() {
    if (items_.is_valid()) return parlune::next_item(items_);
    if (!pending_.empty()) {
      nb::object piece = std::move(pending_.front());
      pending_.pop_front();
      return piece;
    }
    if (!text_.is_valid()) return nb::object();
    const nb::object match = parlune::next_item(matches_);
    if (!match.is_valid()) {
      // The text after the last match ends the list.
      nb::object piece = piece_to(PyUnicode_GET_LENGTH(text_.ptr()));
      text_ = nb::object();
      matches_ = nb::object();
      return piece;
    }
    // What a match answers is taken as Python would take it, not assumed to
    // be a pair of ints and a tuple.
    const auto [start, end] = parlune::unpack<2>(call_method(match, "span"_n));
    nb::object piece = piece_to(as_index(start));
    const nb::object groups = iterate(call_method(match, "groups"_n));
    for (nb::object group = next_item(groups); group.is_valid(); group = next_item(groups))
      pending_.push_back(std::move(group));
    last_ = as_index(end);
    return piece;
  }

  // The paragraphs after the one at `index`, the last one taken:
  // `paragraphs[index + 1:]`.
  nb::object rest(Py_ssize_t index) {
    if (list_.is_valid()) return tail(list_, index + 1);
    const nb::object out = steal_or_throw(PyList_New(0));
    for (nb::object p = next(); p.is_valid(); p = next()) parlune::check(PyList_Append(out.ptr(), p.ptr()) == 0);
    return out;
  }

  int traverse(visitproc visit, void *arg) const {
    if (const int r = visit_all(visit, arg, {&list_, &items_, &text_, &matches_})) return r;
    for (const nb::object &p : pending_) Py_VISIT(p.ptr());
    return 0;
  }

 private:
  static Py_ssize_t as_index(nb::handle value) {
    const Py_ssize_t v = PyNumber_AsSsize_t(value.ptr(), PyExc_IndexError);
    if (v == -1) parlune::check(!PyErr_Occurred());
    return v;
  }

  nb::object piece_to(Py_ssize_t end) const {
    return steal_or_throw(PyUnicode_Substring(text_.ptr(), last_, end));
  }

  // Made by re.split: the list, and the iterator over it.
  nb::object list_, items_;
  // Cut as the matches come: the stripped text, the matches, the end of the
  // last match, and the groups of the last match not yet handed out.
  nb::object text_, matches_;
  Py_ssize_t last_ = 0;
  std::deque<nb::object> pending_;
};

// The chunks of the non-blank paragraphs of a text, with the index of each
// chunk's paragraph and its position among the paragraph's chunks.
class Chunks {
 public:
  void start(const Tonelet &m, nb::handle pattern, nb::handle text) { paragraphs_.start(m, pattern, text); }

  // The next chunk, or an invalid object after the last.
  nb::object next(const Tonelet &m) {
    for (;;) {
      if (items_.is_valid()) {
        nb::object chunk = parlune::next_item(items_);
        if (chunk.is_valid()) {
          ++position_;
          return chunk;
        }
        items_ = chunks_ = nb::object();
      }
      const nb::object paragraph = paragraphs_.next();
      if (!paragraph.is_valid()) return nb::object();
      index_obj_ = py_int(++index_);
      if (is_blank(paragraph)) continue;
      chunks_ = call(m.get("split_chunks"_n), paragraph);
      items_ = iterate(chunks_);
      position_ = -1;
    }
  }

  // The paragraph index of the last chunk, as a Python int.
  nb::handle index() const { return index_obj_; }

  // The hand-over list at the last chunk, as
  // `[""] * index + [" ".join(chunks[k:])] + paragraphs[index + 1:]` makes
  // it: an empty string for every paragraph before the chunk's own, the
  // chunks of its paragraph from it on joined by single spaces, then every
  // later paragraph as the split gave it.
  nb::object hand_over() {
    const nb::object before = parlune::multiply(list_of(py_str("")), index_obj_);
    const nb::object current = steal_or_throw(PyUnicode_Join(py_str(" ").ptr(), tail(chunks_, position_).ptr()));
    const nb::object head = parlune::add(before, list_of(current));
    return parlune::add(head, paragraphs_.rest(index_));
  }

  int traverse(visitproc visit, void *arg) const {
    if (const int r = visit_all(visit, arg, {&chunks_, &items_, &index_obj_})) return r;
    return paragraphs_.traverse(visit, arg);
  }

 private:
  Paragraphs paragraphs_;
  nb::object chunks_, items_, index_obj_;
  Py_ssize_t index_ = -1, position_ = -1;
};

// What calling a pipeline returns: the result of every chunk of the text
// that holds something to speak, paragraph by paragraph.
class SpeakText final : public parlune::GeneratorBody {
 public:
  SpeakText(const Tonelet &m, nb::handle pipeline, nb::handle text, nb::handle pattern)
      : m_(m), pipeline_(nb::borrow(pipeline)), text_(nb::borrow(text)), pattern_(nb::borrow(pattern)) {}

  Step resume() override {
    if (!started_) {
      started_ = true;
      const nb::object text = std::move(text_), pattern = std::move(pattern_);
      chunks_.start(m_, pattern, text);
    }
    for (;;) {
      const nb::object chunk = chunks_.next(m_);
      if (!chunk.is_valid()) return finish();
      nb::object result = call_method(pipeline_, "speak"_n, chunk, chunks_.index());
      if (!result.is_none()) return yield(std::move(result));
    }
  }

  int traverse(visitproc visit, void *arg) override {
    if (const int r = visit_all(visit, arg, {&pipeline_, &text_, &pattern_})) return r;
    return chunks_.traverse(visit, arg);
  }

 private:
  const Tonelet &m_;
  nb::object pipeline_, text_, pattern_;
  bool started_ = false;
  Chunks chunks_;
};

// clone_until: cloned results while the budget lasts, then whatever the
// built-in speaker makes of the rest of the text.
class CloneUntil final : public parlune::GeneratorBody {
 public:
  CloneUntil(const Tonelet &m, nb::handle clone, nb::handle text, nb::handle budget, nb::handle speak_builtin)
      : m_(m),
        clone_(nb::borrow(clone)),
        text_(nb::borrow(text)),
        budget_(nb::borrow(budget)),
        speak_builtin_(nb::borrow(speak_builtin)) {}

  Step resume() override {
    if (handed_over_) return finish();  // the built-in speaker's iterable has run out
    if (!started_) {
      started_ = true;
      const nb::object text = std::move(text_);
      chunks_.start(m_, py_str("\\n+"), text);
      spoken_ = parlune::py_float(0.0);
    }
    for (;;) {
      const nb::object chunk = chunks_.next(m_);
      if (!chunk.is_valid()) return finish();

      // The chunk's duration is predicted only while the budget lasts.
      nb::object expected;
      if (compare(spoken_, budget_, Py_LT)) {
        const nb::object letters = call(m_.get("letter_count"_n), chunk);
        const nb::object rate = getattr(call(clone_), "seconds_per_letter"_n);
        expected = parlune::multiply(letters, rate);
      } else {
        expected = parlune::py_float(0.0);
      }
      if (compare(spoken_, budget_, Py_GE) ||
          compare(parlune::add(spoken_, expected), budget_, Py_GT)) {
        const nb::object rest = chunks_.hand_over();
        handed_over_ = true;
        chunks_ = Chunks();
        return delegate(call(speak_builtin_, rest));
      }

      nb::object result = call_method(call(clone_), "speak"_n, chunk, chunks_.index());
      if (result.is_none()) continue;
      // The clip's length counts before the result is handed out.
      const Py_ssize_t samples = PyObject_Size(getattr(getattr(result, "output"_n), "audio"_n).ptr());
      parlune::check(samples >= 0);
      const nb::object seconds =
          parlune::divide(py_int(samples), m_.get("SAMPLE_RATE"_n));
      spoken_ = steal_or_throw(PyNumber_InPlaceAdd(spoken_.ptr(), seconds.ptr()));
      return yield(std::move(result));
    }
  }

  int traverse(visitproc visit, void *arg) override {
    if (const int r = visit_all(visit, arg, {&clone_, &text_, &budget_, &speak_builtin_, &spoken_})) return r;
    return chunks_.traverse(visit, arg);
  }

 private:
  const Tonelet &m_;
  nb::object clone_, text_, budget_, speak_builtin_, spoken_;
  bool started_ = false, handed_over_ = false;
  Chunks chunks_;
};

nb::object clone_until(Tonelet &m, nb::handle clone, nb::handle text, nb::handle budget, nb::handle speak_builtin) {
  return parlune::new_generator(m.sequence_type, std::make_unique<CloneUntil>(m, clone, text, budget, speak_builtin),
                                "clone_until", "clone_until");
}

}  // namespace

void make_sequence_type(Tonelet &m) {
  m.sequence_type = parlune::make_generator_type(m);
  // The paragraphs are cut between the matches of re.finditer only while
  // these, and the pattern compiler behind both, are the runtime's own.
  const nb::object re = m.get("re"_n);
  if (getattr(re, "_compile"_n, nb::none()).is_none())
    m.keep_own("re"_n, {"split"_n, "finditer"_n});
  else
    m.keep_own("re"_n, {"split"_n, "finditer"_n, "_compile"_n});
}

nb::object speak_text(Tonelet &m, nb::handle pipeline, nb::handle text, nb::handle split_pattern) {
  return parlune::new_generator(m.sequence_type, std::make_unique<SpeakText>(m, pipeline, text, split_pattern),
                                "__call__", "ClonePipeline.__call__");
}

void def_clone_until(Tonelet &m) {
  parlune::def<clone_until>(m, "clone_until", {"clone", "text", "budget", "speak_builtin"},
                            "Reads a text aloud: the chunks spoken with clone() while the predicted seconds\n"
                            "of cloned speech stay within budget, then the rest handed to speak_builtin\n"
                            "(one entry a paragraph) and its results passed on. A lazy sequence.");
}

}  // namespace tonelet
