// The clone pipeline: the object the host keeps for one cloned voice. The
// constructor chooses the speech back-end, gathers a reference from the
// voice folder and measures it; synthesis generates a chunk up to
// MAX_ATTEMPTS times, keeps the best-ranked attempt and cleans, resamples
// and levels it; speaking a chunk makes a Result of it.
//
// The pipeline's state lives in ordinary instance attributes, set in order
// by the constructor and read afresh at each use, and its own methods are
// called through the instance, so a host (or a subclass) that replaces one
// is followed at the next use. Every module-level name is looked up in the
// module namespace when it is used. Arithmetic and comparisons of the
// measures go through Python's own number protocol, so whatever numbers the
// back-end and the host hand in behave as they would in plain Python.
#include <Python.h>

#include <array>
#include <climits>
#include <cmath>

#include "common/py/function.h"
#include "common/py/numpy.h"
#include "common/py/object.h"
#include "common/py/text.h"
#include "tonelet/tonelet.h"

namespace tonelet {
namespace {

using namespace parlune::literals;
using parlune::add;
using parlune::call;
using parlune::call_kw;
using parlune::call_method;
using parlune::divide;
using parlune::getattr;
using parlune::multiply;
using parlune::Name;
using parlune::py_float;
using parlune::py_int;
using parlune::rich_compare;
using parlune::setattr;
using parlune::steal_or_throw;
using parlune::subtract;
using parlune::truth;

// --- Python operations --------------------------------------------------------------


// The built-in max(a, b): b only when it is greater than a.
nb::object max_of(nb::handle a, nb::handle b) { return nb::borrow(truth(rich_compare(b, a, Py_GT)) ? b : a); }

// len(text.split()): the words of a str, or of whatever `split` gives for
// another object.
Py_ssize_t word_count(nb::handle text) {
  PyObject *t = text.ptr();
  if (!PyUnicode_CheckExact(t)) {
    const Py_ssize_t n = PyObject_Size(call_method(text, "split"_n).ptr());
    parlune::check(n >= 0);
    return n;
  }
  return parlune::visit_str(t, [](auto s) {
    Py_ssize_t words = 0;
    bool in_word = false;
    for (const auto c : s) {
      const bool space = Py_UNICODE_ISSPACE(c);
      if (!space && !in_word) ++words;
      in_word = !space;
    }
    return words;
  });
}

// --- Construction -------------------------------------------------------------------

// The number of voiced 20 ms frames of the reference: frames whose RMS,
// computed by the array library in the clip's element type, reaches
// SILENCE_RMS; a trailing partial frame is dropped. A NumPy integer.
nb::object voiced_frames(const Tonelet &m, nb::handle audio, nb::handle sr) {
  const nb::object frame = steal_or_throw(PyNumber_Long(multiply(py_float(0.02), sr).ptr()));
  const Py_ssize_t length = PyObject_Size(audio.ptr());
  parlune::check(length >= 0);
  const nb::object n = steal_or_throw(PyNumber_FloorDivide(py_int(length).ptr(), frame.ptr()));
  const nb::object cut = steal_or_throw(PySlice_New(Py_None, multiply(n, frame).ptr(), Py_None));
  const nb::object frames = call_method(steal_or_throw(PyObject_GetItem(audio.ptr(), cut.ptr())), "reshape"_n, n, frame);
  const nb::object squares = steal_or_throw(PyNumber_Power(frames.ptr(), py_int(2).ptr(), Py_None));
  const nb::object np = m.get("np"_n);
  const nb::object means = call_kw(getattr(np, "mean"_n), {squares, py_int(1)}, {"axis"_n});
  const nb::object rms = call(getattr(m.get("np"_n), "sqrt"_n), means);
  const nb::object voiced = rich_compare(rms, m.get("SILENCE_RMS"_n), Py_GE);
  return call(getattr(m.get("np"_n), "sum"_n), voiced);
}

nb::object pipeline_init(Tonelet &m, nb::handle self, nb::handle voice_dir, nb::handle model) {
  // The back-end: chosen, wrapped when it is a raw MLX model, or as given.
  nb::object backend;
  if (model.is_none())
    backend = call(m.get("load_model"_n));
  else if (!getattr(model, "embedding"_n, nb::handle()).is_valid())  // hasattr()
    backend = call(m.get("MLXModel"_n), model);
  else
    backend = nb::borrow(model);
  setattr(self, "model"_n, backend);
  const nb::object sr = getattr(getattr(self, "model"_n), "sample_rate"_n);

  // The takes, loaded one at a time until MIN_REF_SECONDS worth of samples
  // is gathered; the lengths are summed afresh after every take.
  const nb::object clips = steal_or_throw(PyList_New(0));
  const nb::object texts = steal_or_throw(PyList_New(0));
  for (const nb::object &take : parlune::each(call(m.get("load_voice"_n), voice_dir))) {
    const auto [path, text] = parlune::unpack<2>(take);
    parlune::check(PyList_Append(clips.ptr(), call_method(getattr(self, "model"_n), "load_audio"_n, path).ptr()) == 0);
    parlune::check(PyList_Append(texts.ptr(), text.ptr()) == 0);
    nb::object total = py_int(0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clips.ptr()); ++i) {
      const nb::object clip = nb::borrow(PyList_GET_ITEM(clips.ptr(), i));
      const nb::object shape = getattr(clip, "shape"_n);
      total = add(total, steal_or_throw(PyObject_GetItem(shape.ptr(), py_int(0).ptr())));
    }
    if (truth(rich_compare(total, multiply(m.get("MIN_REF_SECONDS"_n), sr), Py_GE))) break;
  }

  // Joined end to end and levelled to a peak of 0.9 (the factor in double;
  // the array keeps its element type).
  const nb::object joined = call(getattr(m.get("np"_n), "concatenate"_n), clips);
  const nb::object max = getattr(m.get("np"_n), "max"_n);
  const nb::object magnitudes = call(getattr(m.get("np"_n), "abs"_n), joined);
  const double peak = PyFloat_AsDouble(call(max, magnitudes).ptr());
  if (peak == -1.0) parlune::check(!PyErr_Occurred());
  setattr(self, "ref_audio"_n, peak > 0 ? multiply(joined, py_float(0.9 / peak)) : joined);

  setattr(self, "ref_text"_n, steal_or_throw(PyUnicode_Join(parlune::py_str(" ").ptr(), texts.ptr())));
  setattr(self, "denoiser"_n, call(m.get("Denoiser"_n)));

  // The measures, of the reference as stored.
  const nb::object ref_audio = getattr(self, "ref_audio"_n);
  setattr(self, "ref_speech_rms"_n, call(m.get("speech_rms"_n), ref_audio, sr));
  const nb::object voiced = voiced_frames(m, ref_audio, sr);
  const nb::object letters = call(m.get("letter_count"_n), getattr(self, "ref_text"_n));
  const nb::object zero = py_int(0);
  const bool measured = truth(rich_compare(voiced, zero, Py_NE)) && truth(rich_compare(letters, zero, Py_NE));
  setattr(self, "seconds_per_letter"_n,
           measured ? divide(multiply(voiced, py_float(0.02)), letters)
                    : py_float(0.06));
  setattr(self, "ref_embedding"_n, call_method(self, "_embedding"_n, getattr(self, "ref_audio"_n)));
  return nb::none();
}

// --- Synthesis ----------------------------------------------------------------------

nb::object pipeline_embedding(Tonelet &, nb::handle self, nb::handle audio) {
  return call_method(getattr(self, "model"_n), "embedding"_n, audio);
}

nb::object pipeline_generate(Tonelet &, nb::handle self, nb::handle text) {
  // Ten tokens a word and 40 more, at most 4096.
  const Py_ssize_t words = word_count(text);
  const nb::object max_tokens = py_int(words >= 406 ? 4096 : words * 10 + 40);
  const nb::object generate = getattr(getattr(self, "model"_n), "generate"_n);
  const nb::object ref_audio = getattr(self, "ref_audio"_n);
  const nb::object ref_text = getattr(self, "ref_text"_n);
  return call(generate, text, ref_audio, ref_text, max_tokens);
}

// MAX_ATTEMPTS as range() takes it, saturated far beyond any real count.
long long attempts(const Tonelet &m) {
  const nb::object n = steal_or_throw(PyNumber_Index(m.get("MAX_ATTEMPTS"_n).ptr()));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (v == -1) parlune::check(!PyErr_Occurred());
  return overflow > 0 ? LLONG_MAX : overflow < 0 ? 0 : v;
}

nb::object empty_float32() {
  npy_intp size = 0;
  return steal_or_throw(PyArray_SimpleNew(1, &size, NPY_FLOAT32));
}

// The similarity of an attempt's embedding with the reference's: their
// matrix product as a double, 1.0 without an embedding, 0.0 when not finite.
nb::object similarity_of(nb::handle self, nb::handle embedding) {
  if (embedding.is_none()) return py_float(1.0);
  const nb::object product =
      steal_or_throw(PyNumber_MatrixMultiply(embedding.ptr(), getattr(self, "ref_embedding"_n).ptr()));
  const double s = PyFloat_AsDouble(product.ptr());
  if (s == -1.0) parlune::check(!PyErr_Occurred());
  return py_float(std::isfinite(s) ? s : 0.0);
}

nb::object pipeline_synthesize(Tonelet &m, nb::handle self, nb::handle text) {
  const nb::object letters = call(m.get("letter_count"_n), text);
  const nb::object expected = multiply(letters, getattr(self, "seconds_per_letter"_n));
  const nb::object max_pause = call(m.get("pause_limit"_n), text);
  const nb::object zero = py_int(0), zero_float = py_float(0.0);

  nb::object best = empty_float32(), best_rank = nb::none();
  for (long long attempt = 0, count = attempts(m); attempt < count; ++attempt) {
    const nb::object audio = call_method(self, "_generate"_n, text);
    const nb::object measure = m.get("voiced_span"_n);
    const auto [span, pause] = parlune::unpack<2>(call(measure, audio, getattr(getattr(self, "model"_n), "sample_rate"_n)));
    const nb::object allowed = add(multiply(m.get("MAX_SPAN_RATIO"_n), expected), m.get("SPAN_SLACK"_n));
    const nb::object overrun = subtract(span, allowed);

    // span > 0 and overrun <= 0 and pause <= max_pause, as the value of
    // that expression.
    nb::object timing_ok = rich_compare(span, zero, Py_GT);
    if (truth(timing_ok)) timing_ok = rich_compare(overrun, zero, Py_LE);
    if (truth(timing_ok)) timing_ok = rich_compare(pause, max_pause, Py_LE);

    // The reference's embedding is tested before the attempt's size.
    const bool has_reference = !getattr(self, "ref_embedding"_n).is_none();
    const nb::object sounding = rich_compare(getattr(audio, "size"_n), zero, Py_NE);
    nb::object embedding = nb::none();
    if (has_reference && truth(sounding)) embedding = call_method(self, "_embedding"_n, audio);
    const nb::object similarity = similarity_of(self, embedding);
    const nb::object voice_ok = rich_compare(similarity, m.get("SIMILARITY_THRESHOLD"_n), Py_GE);

    const nb::object excess = steal_or_throw(PyNumber_Negative(max_of(overrun, zero_float).ptr()));
    const nb::object penalty = subtract(excess, max_of(subtract(pause, max_pause), zero_float));
    // An attempt with samples outranks an empty one whatever its checks
    // say: an empty take would leave the chunk silent, its words timed over
    // nothing. Within each kind the checks decide.
    nb::object rank = nb::make_tuple(sounding, timing_ok, voice_ok, similarity, penalty);
    if (best_rank.is_none() || truth(rich_compare(rank, best_rank, Py_GT))) {
      best = audio;
      best_rank = std::move(rank);
    }
    if (truth(timing_ok) && truth(voice_ok)) break;
  }

  // Denoise at the back-end's rate, resample, level: in this order.
  const nb::object concatenate = getattr(m.get("np"_n), "concatenate"_n);
  const nb::object processed = call_method(getattr(self, "denoiser"_n), "process"_n, best);
  const nb::object flushed = call_method(getattr(self, "denoiser"_n), "flush"_n);
  const nb::object clean = call(concatenate, parlune::list_of(processed, flushed));
  const nb::object level = m.get("match_loudness"_n);
  const nb::object resample = m.get("resample"_n);
  const nb::object resampled = call(resample, clean, getattr(getattr(self, "model"_n), "sample_rate"_n));
  return call(level, resampled, getattr(self, "ref_speech_rms"_n));
}

// --- Speaking -------------------------------------------------------------------------

nb::object pipeline_speak(Tonelet &m, nb::handle self, nb::handle chunk, nb::handle index) {
  const nb::object spoken = call(m.get("spoken_text"_n), chunk);
  if (!truth(spoken)) return nb::none();
  const nb::object trim = m.get("trim_silence"_n);
  const auto [audio, start, end] = parlune::unpack<3>(call(trim, call_method(self, "synthesize"_n, spoken)));

  // Result(graphemes=chunk, tokens=..., output=SimpleNamespace(audio=...), text_index=index)
  const nb::object result_class = m.get("Result"_n);
  const nb::object tokens = call(m.get("estimate_tokens"_n), chunk, start, end);
  const nb::object output = call_kw(m.get("SimpleNamespace"_n), {audio}, {"audio"_n});
  return call_kw(result_class, {chunk, tokens, output, index}, {"graphemes"_n, "tokens"_n, "output"_n, "text_index"_n});
}

nb::object pipeline_call(Tonelet &m, nb::handle self, nb::handle text, nb::handle, nb::handle,
                         nb::handle split_pattern) {
  return speak_text(m, self, text, split_pattern);
}

}  // namespace

void def_clone_pipeline(Tonelet &m) {
  using parlune::method;
  make_sequence_type(m);
  m.set("ClonePipeline"_n,
        parlune::new_class(
            m, "ClonePipeline",
            {method<pipeline_init>(m, "__init__", {"self", "voice_dir", {"model", parlune::none_default()}},
                                   "Builds the pipeline of the voice in voice_dir: its back-end (model, wrapped\n"
                                   "in MLXModel when raw, or load_model()), the reference gathered from its\n"
                                   "takes and the reference's measures."),
             method<pipeline_embedding>(m, "_embedding", {"self", "audio"},
                                        "The back-end's speaker embedding of a clip: a unit vector or None."),
             method<pipeline_generate>(m, "_generate", {"self", "text"},
                                       "One attempt of the back-end at speaking text, in the reference's voice."),
             method<pipeline_synthesize>(m, "synthesize", {"self", "text"},
                                         "The best of up to MAX_ATTEMPTS attempts at text, denoised, resampled to\n"
                                         "SAMPLE_RATE and levelled to the reference's speech loudness."),
             method<pipeline_speak>(m, "speak", {"self", "chunk", "index"},
                                    "The Result of one chunk of paragraph index; None when it holds nothing to say."),
             method<pipeline_call>(m, "__call__",
                                   {"self",
                                    "text",
                                    {"voice", parlune::none_default()},
                                    {"speed", parlune::int_default(1)},
                                    {"split_pattern", parlune::str_default("\\n+")}},
                                   "The Results of a text, paragraph by paragraph (split at split_pattern) and\n"
                                   "chunk by chunk: a lazy sequence. voice and speed are not used.")}));
}

}  // namespace tonelet
