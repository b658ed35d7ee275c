// Python binding of the audio functions: the silence and loudness measures,
// unit vectors and resampling.
//
// Small arithmetic on the rates (frame length, margins, output lengths and
// times) goes through the Python number protocol, so any number the caller
// passes behaves as it would in plain Python code; the per-sample work runs
// in the core. A clip's samples are read only after the last Python code of
// a call has run (constants, rates, conversions), so nothing that code does
// to the clip can leave a stale data pointer. Passes over long clips run
// without the interpreter lock, on arrays the call holds.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/py/function.h"
#include "common/py/gil.h"
#include "common/py/numpy.h"
#include "common/py/object.h"
#include "tonelet/core/audio.h"
#include "tonelet/tonelet.h"

namespace tonelet {
namespace {

using namespace parlune::literals;
using parlune::call;
using parlune::compare;
using parlune::divide;
using parlune::multiply;
using parlune::py_float;
using parlune::py_int;
using parlune::raise;
using parlune::raise_format;
using parlune::steal_or_throw;
using parlune::to_int;

// --- Python arithmetic ----------------------------------------------------------


long long as_long(nb::handle v) {
  const long long r = PyLong_AsLongLong(v.ptr());
  if (r == -1) parlune::check(!PyErr_Occurred());
  return r;
}

// A Python int as a sample count, saturated far beyond any clip length.
long long as_count(nb::handle v) {
  int overflow = 0;
  const long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (r == -1) parlune::check(!PyErr_Occurred());
  if (overflow > 0) return INT64_C(1) << 61;
  if (overflow < 0) return -(INT64_C(1) << 61);
  return r;
}

// --- Samples ------------------------------------------------------------------------

// Passes over at least this many samples (some tens of microseconds of
// work) let other threads run meanwhile; shorter ones keep the interpreter
// lock.
constexpr long long kReleaseSamples = 1 << 17;
// Resampling does more per sample: counted in output samples.
constexpr long long kReleaseResampled = 1 << 13;

[[noreturn]] void refuse_audio(const char *what, const char *name) {
  raise_format(PyExc_TypeError, "audio must be an array of numbers, not %s%s", what, name);
}

// Whether an element of an object array is a number: a bool, int, float,
// complex or other object of the number protocol, or a NumPy number; text,
// None, dates and times are not.
bool is_number(PyObject *item) {
  if (!item || PyUnicode_Check(item) || PyBytes_Check(item) || PyByteArray_Check(item)) return false;
  if (PyArray_IsScalar(item, Generic)) return PyArray_IsScalar(item, Number) || PyArray_IsScalar(item, Bool);
  return PyNumber_Check(item);
}

// Refuses an array whose elements are not numbers (booleans, integers,
// floating-point or complex values, or objects that are numbers): text,
// dates and times, records. Runs no Python code.
void require_numbers(PyArrayObject *a) {
  PyArray_Descr *descr = PyArray_DESCR(a);
  switch (descr->kind) {
    case 'b': case 'i': case 'u': case 'f': case 'c':
      return;
    case 'O':
      break;
    default:
      raise_format(PyExc_TypeError, "audio must be an array of numbers, not of dtype %S",
                   reinterpret_cast<PyObject *>(descr));
  }
  nb::object flat = steal_or_throw(PyArray_FromAny(reinterpret_cast<PyObject *>(a), nullptr, 0, 0,
                                                   NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
  auto *f = reinterpret_cast<PyArrayObject *>(flat.ptr());
  PyObject *const *items = static_cast<PyObject *const *>(PyArray_DATA(f));
  for (npy_intp i = 0, n = PyArray_SIZE(f); i < n; ++i)
    if (!is_number(items[i]))
      refuse_audio(items[i] ? "one holding a " : "one holding ", items[i] ? Py_TYPE(items[i])->tp_name : "None");
}

// Whether `obj` is a masked array (only possible once numpy.ma is loaded).
bool is_masked_array(PyObject *obj) {
  if (PyArray_CheckExact(obj)) return false;
  PyObject *ma = PyImport_GetModule("numpy.ma"_n.get());
  if (!ma) {
    parlune::check(!PyErr_Occurred());
    return false;
  }
  const nb::object masked = parlune::getattr(nb::steal(ma), "MaskedArray"_n);
  const int r = PyObject_IsInstance(obj, masked.ptr());
  parlune::check(r >= 0);
  return r != 0;
}

// `audio` as a NumPy array (itself when it is one), refused with TypeError
// unless it holds numbers. A str, bytes or bytearray is text, not samples,
// and a masked array's mask would be lost.
nb::object numeric_array(nb::handle audio) {
  PyObject *obj = audio.ptr();
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) refuse_audio("", Py_TYPE(obj)->tp_name);
  nb::object arr;
  if (PyArray_Check(obj)) {
    if (is_masked_array(obj)) refuse_audio("a masked array (its mask would be ignored)", "");
    arr = nb::borrow(audio);
  } else {
    arr = steal_or_throw(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
  }
  require_numbers(reinterpret_cast<PyArrayObject *>(arr.ptr()));
  return arr;
}

bool is_float32_array(nb::handle obj) {
  return PyArray_Check(obj.ptr()) && PyArray_TYPE(reinterpret_cast<PyArrayObject *>(obj.ptr())) == NPY_FLOAT32;
}

// A clip's samples as one C-contiguous run of native float32 or float64.
struct ClipSamples {
  nb::object array;
  bool single = false;
  const void *data = nullptr;
  long long size = 0;  // elements

  const float *f() const { return static_cast<const float *>(data); }
  const double *d() const { return static_cast<const double *>(data); }
};

// The samples of a numeric array (from numeric_array), as float32 when
// `single`, else as float64. The array is checked again, as Python code may
// have run since; the data pointer is valid until Python code runs again.
ClipSamples samples_of(nb::handle array, bool single, int min_depth, int max_depth, int flags) {
  require_numbers(reinterpret_cast<PyArrayObject *>(array.ptr()));
  PyArray_Descr *descr = PyArray_DescrFromType(single ? NPY_FLOAT32 : NPY_FLOAT64);  // stolen below
  ClipSamples s;
  s.array = steal_or_throw(PyArray_FromAny(array.ptr(), descr, min_depth, max_depth,
                                           flags | NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
  auto *a = reinterpret_cast<PyArrayObject *>(s.array.ptr());
  s.single = PyArray_TYPE(a) == NPY_FLOAT32;
  s.data = PyArray_DATA(a);
  s.size = PyArray_SIZE(a);
  return s;
}

// --- The silence analysis ----------------------------------------------------

// Frame layout of a clip: frame = int(0.02 * sr), count = len(audio) // frame.
struct Layout {
  nb::object length;  // len(audio), a Python int
  long long size = 0;
  long long frame = 0;  // valid when count > 0
  long long count = 0;
};

Layout layout_of(nb::handle audio, nb::handle sr) {
  Layout l;
  nb::object frame = to_int(multiply(py_float(0.02), sr));
  const Py_ssize_t len = PyObject_Size(audio.ptr());
  parlune::check(len >= 0);
  l.size = len;
  l.length = py_int(len);
  // Floor division of Python ints: a frame of 0 (a rate below 50 Hz) is the
  // runtime's ZeroDivisionError.
  nb::object count = steal_or_throw(PyNumber_FloorDivide(l.length.ptr(), frame.ptr()));
  l.count = as_long(count);                   // |count| <= len
  if (l.count > 0) l.frame = as_long(frame);  // then frame <= len
  return l;
}

// The voiced threshold as the comparison of the frame RMS array with it
// takes it: a plain Python number in the clip's element type, any other
// number at its own precision. Read before the samples, as it may run
// Python code (__float__).
struct Threshold {
  double value = 0.0;
  bool in_clip_type = false;

  double for_clip(bool single) const {
    return in_clip_type && single ? static_cast<double>(static_cast<float>(value)) : value;
  }
};

Threshold threshold_of(nb::handle t) {
  Threshold r;
  if (PyFloat_CheckExact(t.ptr())) {
    r.value = PyFloat_AS_DOUBLE(t.ptr());
    r.in_clip_type = true;
    return r;
  }
  const bool plain = PyLong_CheckExact(t.ptr()) || PyBool_Check(t.ptr());
  r.value = plain ? PyLong_AsDouble(t.ptr()) : PyFloat_AsDouble(t.ptr());
  if (r.value == -1.0) parlune::check(!PyErr_Occurred());
  r.in_clip_type = plain;
  return r;
}

// Size of array[:stop] for stop >= 0: the rows the slice keeps times the
// values in a row.
long long sliced_size(nb::handle array, long long stop) {
  auto *a = reinterpret_cast<PyArrayObject *>(array.ptr());
  if (PyArray_NDIM(a) == 0)
    raise(PyExc_IndexError, "too many indices for array: array is 0-dimensional, but 1 were indexed");
  const long long rows = PyArray_DIM(a, 0), size = PyArray_SIZE(a);
  return size == 0 ? 0 : std::min(stop, rows) * (size / rows);
}

struct Analysis {
  Layout layout;
  bool single = false;
  std::vector<int64_t> voiced;  // empty when no whole frame or none voiced
  // Mean squares of the voiced frames, when asked for (in the clip's type).
  std::vector<float> means_f;
  std::vector<double> means_d;
};

Analysis analyse(const Tonelet &m, nb::handle audio, nb::handle sr, bool with_means = false) {
  Analysis a;
  a.layout = layout_of(audio, sr);
  // Text is no clip, however short.
  const nb::object array = numeric_array(audio);
  if (a.layout.count == 0) return a;
  // The frame table is audio[:count * frame].reshape(count, frame), cut
  // with the array's `reshape`; an object that is not an array needs one.
  if (!PyArray_Check(audio.ptr())) parlune::getattr(audio, "reshape"_n);
  const Threshold threshold = threshold_of(m.get("SILENCE_RMS"_n));
  // The samples last: no Python code runs once they are read.
  const ClipSamples s = samples_of(array, is_float32_array(audio), 0, 0, NPY_ARRAY_FORCECAST);
  // A negative rate gives negative frame and frame count, which the
  // reshape refuses before it compares sizes.
  if (a.layout.count < 0) raise(PyExc_ValueError, "can only specify one unknown dimension");
  // The slice keeps rows of the array, which len() need not count: a
  // table whose size does not come out right cannot be made. One that does
  // holds the first count * frame samples in row-major order.
  const long long table = a.layout.count * a.layout.frame;
  const long long cut = sliced_size(s.array, table);
  if (cut != table)
    raise_format(PyExc_ValueError, "cannot reshape array of size %lld into shape (%lld,%lld)", cut,
                 a.layout.count, a.layout.frame);
  a.single = s.single;
  const double t = threshold.for_clip(s.single);
  std::vector<float> *means_f = with_means ? &a.means_f : nullptr;
  std::vector<double> *means_d = with_means ? &a.means_d : nullptr;
  a.voiced = parlune::without_gil(table >= kReleaseSamples, [&] {
    return s.single ? audio::voiced_frames(s.f(), a.layout.frame, a.layout.count, t, means_f)
                    : audio::voiced_frames(s.d(), a.layout.frame, a.layout.count, t, means_d);
  });
  return a;
}

// --- The measures -------------------------------------------------------------

// A sample position in seconds at rate `sr`: the position is an index of
// the array library (an intp scalar), divided by the rate as given; a
// float64 result is handed out as a plain float.
nb::object seconds(long long samples, nb::handle sr) {
  npy_intp value = static_cast<npy_intp>(samples);
  PyArray_Descr *descr = PyArray_DescrFromType(NPY_INTP);
  PyObject *index = PyArray_Scalar(&value, descr, nullptr);
  Py_DECREF(descr);
  nb::object result = divide(steal_or_throw(index), sr);
  if (Py_TYPE(result.ptr()) == &PyDoubleArrType_Type) return py_float(PyFloat_AS_DOUBLE(result.ptr()));
  return result;
}

nb::object trim_silence(Tonelet &m, nb::handle audio, nb::handle sr) {
  const Analysis a = analyse(m, audio, sr);
  if (a.voiced.empty()) return nb::make_tuple(audio, py_float(0.0), divide(a.layout.length, sr));

  const long long keep = as_count(to_int(multiply(m.get("EDGE_SILENCE"_n), sr)));
  const audio::TrimBounds b =
      audio::trim_bounds(a.layout.frame, a.layout.size, a.voiced.front(), a.voiced.back(), keep);
  nb::object slice = steal_or_throw(PySlice_New(py_int(b.start).ptr(), py_int(b.end).ptr(), nullptr));
  nb::object clip = steal_or_throw(PyObject_GetItem(audio.ptr(), slice.ptr()));
  return nb::make_tuple(clip, seconds(b.voiced_from, sr), seconds(b.voiced_to, sr));
}

nb::object speech_rms(Tonelet &m, nb::handle audio, nb::handle sr) {
  const Analysis a = analyse(m, audio, sr, true);
  if (a.voiced.empty()) return py_float(0.0);
  return py_float(a.single ? static_cast<double>(audio::rms_of_means(a.means_f)) : audio::rms_of_means(a.means_d));
}

nb::object voiced_span(Tonelet &m, nb::handle audio, nb::handle sr) {
  const Analysis a = analyse(m, audio, sr);
  if (a.voiced.empty()) return nb::make_tuple(py_float(0.0), py_float(0.0));
  const audio::SpanFrames s = audio::span_frames(a.voiced);
  return nb::make_tuple(py_float(static_cast<double>(s.span) * 0.02), py_float(static_cast<double>(s.pause) * 0.02));
}

// Largest absolute sample value of the whole clip, as a Python float.
nb::object peak_of(nb::handle audio) {
  const nb::object array = numeric_array(audio);
  const ClipSamples s = samples_of(array, is_float32_array(audio), 0, 0, NPY_ARRAY_FORCECAST);
  if (s.size == 0) raise(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
  return py_float(parlune::without_gil(s.size >= kReleaseSamples, [&] {
    return s.single ? audio::abs_peak(s.f(), s.size) : audio::abs_peak(s.d(), s.size);
  }));
}

// audio * gain as a new float32 array. A float32 or float64 array times a
// plain Python number is computed here in the array's element type; anything
// else goes through the objects' own multiplication and `astype`.
nb::object scaled(nb::handle audio, nb::handle gain) {
  const bool plain_gain = PyFloat_CheckExact(gain.ptr()) || PyLong_CheckExact(gain.ptr());
  auto *in = reinterpret_cast<PyArrayObject *>(audio.ptr());
  if (plain_gain && PyArray_CheckExact(audio.ptr()) &&
      (PyArray_TYPE(in) == NPY_FLOAT32 || PyArray_TYPE(in) == NPY_FLOAT64)) {
    const double g = PyFloat_AsDouble(gain.ptr());
    if (g == -1.0) parlune::check(!PyErr_Occurred());
    const ClipSamples s = samples_of(audio, PyArray_TYPE(in) == NPY_FLOAT32, 0, 0, 0);
    nb::object out = steal_or_throw(PyArray_SimpleNew(PyArray_NDIM(in), PyArray_DIMS(in), NPY_FLOAT32));
    float *dst = static_cast<float *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out.ptr())));
    parlune::without_gil(s.size >= kReleaseSamples, [&] {
      if (s.single)
        audio::scale(s.f(), s.size, static_cast<float>(g), dst);
      else
        audio::scale(s.d(), s.size, g, dst);
    });
    return out;
  }
  return parlune::call_method(multiply(audio, gain), "astype"_n,
                              nb::handle(reinterpret_cast<PyObject *>(&PyFloatArrType_Type)));
}

nb::object match_loudness(Tonelet &m, nb::handle audio, nb::handle target_rms, nb::handle sr) {
  const auto measure = m.get_own("speech_rms"_n);
  const nb::object rms = measure.own ? speech_rms(m, audio, sr) : call(measure.obj, audio, sr);
  const nb::object zero = py_float(0.0);
  if (compare(rms, zero, Py_EQ) || compare(target_rms, zero, Py_LE)) return nb::borrow(audio);

  nb::object gain = divide(target_rms, rms);
  const nb::object peak = peak_of(audio);
  nb::object limit = divide(m.get("MAX_PEAK"_n), peak);
  if (compare(limit, gain, Py_LT)) gain = limit;
  return scaled(audio, gain);
}

// --- Unit vectors and resampling ------------------------------------------------

nb::object unit(Tonelet &, nb::handle e) {
  PyArray_Descr *descr = PyArray_DescrFromType(NPY_FLOAT32);  // stolen below
  nb::object arr = steal_or_throw(PyArray_FromAny(
      e.ptr(), descr, 0, 0, NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED,
      nullptr));
  auto *a = reinterpret_cast<PyArrayObject *>(arr.ptr());
  npy_intp n = PyArray_SIZE(a);
  nb::object out = steal_or_throw(PyArray_SimpleNew(1, &n, NPY_FLOAT32));
  float *dst = static_cast<float *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out.ptr())));
  if (!audio::unit_vector(static_cast<const float *>(PyArray_DATA(a)), n, dst)) return nb::none();
  return out;
}

nb::object resample_to(Tonelet &, nb::handle audio, nb::handle sr, nb::handle target) {
  if (compare(sr, target, Py_EQ)) return nb::borrow(audio);
  const nb::object size = parlune::getattr(audio, "size"_n);
  if (compare(size, py_int(0), Py_EQ)) return nb::borrow(audio);

  // Output length: round(size * target / sr), halves to even.
  const nb::object exact = divide(multiply(size, target), sr);
  const long long n = as_long(to_int(parlune::call_method(exact, "__round__"_n)));
  if (n < 0) raise_format(PyExc_ValueError, "Number of samples, %lld, must be non-negative.", n);
  const long long count = as_long(size);

  // The clip must be a one-dimensional run of `size` samples.
  const nb::object array = numeric_array(audio);
  // The samples last: no Python code runs once they are read.
  const ClipSamples s = samples_of(array, is_float32_array(audio), 1, 1, 0);
  if (s.size != count) raise(PyExc_ValueError, "fp and xp are not of the same length.");

  npy_intp dims = static_cast<npy_intp>(n);
  nb::object out = steal_or_throw(PyArray_SimpleNew(1, &dims, NPY_FLOAT32));
  float *dst = static_cast<float *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out.ptr())));
  if (n > 0 && count > 0) {
    parlune::without_gil(n >= kReleaseResampled, [&] {
      if (s.single)
        audio::resample_linear(s.f(), count, n, dst);
      else
        audio::resample_linear(s.d(), count, n, dst);
    });
  }
  return out;
}

nb::object resample(Tonelet &m, nb::handle audio, nb::handle sr) {
  const auto fn = m.get_own("_resample"_n);
  const nb::object target = m.get("SAMPLE_RATE"_n);
  if (fn.own) return resample_to(m, audio, sr, target);
  return call(fn.obj, audio, sr, target);
}

}  // namespace

// Every parameter takes any object, None included, as Python code would.
void def_measures(Tonelet &m) {
  // The default rate is the value SAMPLE_RATE has now, at import.
  m.capture("SAMPLE_RATE"_n);
  const parlune::Param sr{"sr", parlune::captured("SAMPLE_RATE"_n)};
  parlune::def<trim_silence>(m, "trim_silence", {"audio", sr},
                             "Cuts a clip to its voiced frames plus EDGE_SILENCE seconds each side.\n"
                             "Returns (clip, voiced start, voiced end), the times in seconds within the cut clip.");
  parlune::def<speech_rms>(m, "speech_rms", {"audio", sr},
                           "Root mean square of the voiced 20 ms frames of a clip; 0.0 when none is voiced.");
  parlune::def<voiced_span>(m, "voiced_span", {"audio", sr},
                            "(span, longest inner pause) of the voiced frames of a clip, in seconds.");
  parlune::def<match_loudness>(m, "match_loudness", {"audio", "target_rms", sr},
                               "Scales a clip so that its speech_rms is target_rms, its peak kept within\n"
                               "MAX_PEAK: a new float32 array, or the clip itself when there is nothing to scale.");
  m.keep_own("speech_rms"_n);
}

void def_unit_resample(Tonelet &m) {
  parlune::def<unit>(m, "_unit", {"e"},
                     "The vector flattened to float32 and scaled to length 1; None when its length\n"
                     "is zero or not a number.");
  parlune::def<resample_to>(m, "_resample", {"audio", "sr", "target"},
                            "Linear resampling of a clip from sr to target Hz: a new float32 array, or the\n"
                            "clip itself when the rates are equal or it is empty.");
  m.keep_own("_resample"_n);
}

void def_resample(Tonelet &m) {
  parlune::def<resample>(m, "resample", {"audio", "sr"},
                         "The clip at SAMPLE_RATE: _resample(audio, sr, SAMPLE_RATE), both looked up at the call.");
}

}  // namespace tonelet
