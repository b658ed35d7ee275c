// Python binding of the audio functions: the silence and loudness measures,
// unit vectors and resampling.
//
// Small arithmetic on the rates (frame length, margins, output lengths and
// times) goes through the Python number protocol, so any number the caller
// passes behaves as it would in plain Python code; the per-sample work runs
// in the core.
#include <cstdint>
#include <vector>

#include "common/pynumpy.h"
#include "bindings.h"
#include "audio.h"

namespace tonelet {

namespace {

using parlune::check;
using parlune::truth;
using parlune::steal_or_throw;

const parlune::Name kSampleRate("SAMPLE_RATE");
const parlune::Name kSilenceRms("SILENCE_RMS");
const parlune::Name kEdgeSilence("EDGE_SILENCE");
const parlune::Name kMaxPeak("MAX_PEAK");
const parlune::Name kSpeechRms("speech_rms");
const parlune::Name kResampleFn("_resample");

// The module's own function objects, kept for the life of the process: when
// the namespace still holds them, the functions that call them by name take
// the direct route.
PyObject *g_speech_rms = nullptr;
PyObject *g_resample = nullptr;

void keep_original(PyObject *&slot, nb::module_ &m, const char *name) {
  nb::object fn = m.attr(name);
  Py_XDECREF(slot);
  slot = fn.release().ptr();
}

nb::object py_float(double v) { return steal_or_throw(PyFloat_FromDouble(v)); }
nb::object py_int(long long v) { return steal_or_throw(PyLong_FromLongLong(v)); }

bool compare(nb::handle a, nb::handle b, int op) {
  return truth(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

nb::object multiply(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object divide(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
nb::object to_int(nb::handle a) { return steal_or_throw(PyNumber_Long(a.ptr())); }

long long as_long(nb::handle v) {
  const long long r = PyLong_AsLongLong(v.ptr());
  if (r == -1 && PyErr_Occurred()) throw nb::python_error();
  return r;
}

// A Python int as a sample count, saturated far beyond any clip length.
long long as_count(nb::handle v) {
  int overflow = 0;
  const long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (r == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow > 0) return INT64_C(1) << 61;
  if (overflow < 0) return -(INT64_C(1) << 61);
  return r;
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
  if (len < 0) throw nb::python_error();
  l.size = len;
  l.length = py_int(len);
  // Floor division of Python ints: a frame of 0 (a rate below 50 Hz) is the
  // runtime's ZeroDivisionError.
  nb::object count = steal_or_throw(PyNumber_FloorDivide(l.length.ptr(), frame.ptr()));
  l.count = as_long(count);  // |count| <= len
  if (l.count > 0) l.frame = as_long(frame);  // then frame <= len
  return l;
}

// A clip's samples as contiguous native float32 or float64 data. float32
// clips stay float32; every other element type is read as float64.
struct Samples {
  nb::object array;
  bool single = false;
  const void *data = nullptr;
  long long size = 0;  // elements

  const float *f() const { return static_cast<const float *>(data); }
  const double *d() const { return static_cast<const double *>(data); }
};

Samples contiguous(nb::handle array_like, int min_depth, int max_depth, int flags) {
  const bool single = PyArray_Check(array_like.ptr()) &&
                      PyArray_TYPE(reinterpret_cast<PyArrayObject *>(array_like.ptr())) == NPY_FLOAT32;
  PyArray_Descr *descr = PyArray_DescrFromType(single ? NPY_FLOAT32 : NPY_FLOAT64);
  Samples s;
  s.array = steal_or_throw(PyArray_FromAny(array_like.ptr(), descr, min_depth, max_depth,
                                           flags | NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
  auto *a = reinterpret_cast<PyArrayObject *>(s.array.ptr());
  s.single = PyArray_TYPE(a) == NPY_FLOAT32;
  s.data = PyArray_DATA(a);
  s.size = PyArray_SIZE(a);
  return s;
}

// The samples that the frame analysis reads: the clip is taken as a column
// of len(audio) samples (an array whose rows hold more than one value cannot
// be cut into frames). Objects that are not arrays need the array's
// `reshape`, as the frame table is made with it.
Samples analysed_samples(nb::handle audio, const Layout &l) {
  if (!PyArray_Check(audio.ptr())) {
    PyObject *reshape = PyObject_GetAttrString(audio.ptr(), "reshape");
    if (!reshape) throw nb::python_error();
    Py_DECREF(reshape);
  }
  Samples s = contiguous(audio, 0, 0, NPY_ARRAY_FORCECAST);
  if (s.size != l.size) {
    const long long per_row = l.size ? s.size / l.size : 0;
    PyErr_Format(PyExc_ValueError, "cannot reshape array of size %lld into shape (%lld,%lld)",
                 l.count * l.frame * per_row, l.count, l.frame);
    throw nb::python_error();
  }
  return s;
}

// The voiced threshold as the comparison of the frame RMS array with it
// takes it: a plain Python number is taken in the clip's element type, any
// other number at its own precision.
double threshold_of(nb::handle t, bool single) {
  double v;
  if (PyFloat_CheckExact(t.ptr())) {
    v = PyFloat_AS_DOUBLE(t.ptr());
  } else if (PyLong_CheckExact(t.ptr()) || PyBool_Check(t.ptr())) {
    v = PyLong_AsDouble(t.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
  } else {
    v = PyFloat_AsDouble(t.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
  }
  return single ? static_cast<double>(static_cast<float>(v)) : v;
}

struct Analysis {
  Layout layout;
  Samples samples;
  std::vector<int64_t> voiced;  // empty when no whole frame or none voiced
  // Mean squares of the voiced frames, when asked for (in the clip's type).
  std::vector<float> means_f;
  std::vector<double> means_d;
};

Analysis analyse(nb::handle audio, nb::handle sr, bool with_means = false) {
  Analysis a;
  a.layout = layout_of(audio, sr);
  if (a.layout.count == 0) return a;
  a.samples = analysed_samples(audio, a.layout);
  // A negative rate gives negative frame and frame count: no table.
  if (a.layout.count < 0) throw nb::value_error("can only specify one unknown dimension");
  const double threshold = threshold_of(ns()[kSilenceRms], a.samples.single);
  a.voiced = a.samples.single
                 ? audio::voiced_frames(a.samples.f(), a.layout.frame, a.layout.count, threshold,
                                        with_means ? &a.means_f : nullptr)
                 : audio::voiced_frames(a.samples.d(), a.layout.frame, a.layout.count, threshold,
                                        with_means ? &a.means_d : nullptr);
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

nb::object trim_silence(nb::handle audio, nb::handle sr) {
  Analysis a = analyse(audio, sr);
  if (a.voiced.empty())
    return nb::make_tuple(audio, py_float(0.0), divide(a.layout.length, sr));

  const long long keep = as_count(to_int(multiply(ns()[kEdgeSilence], sr)));
  const audio::TrimBounds b =
      audio::trim_bounds(a.layout.frame, a.layout.size, a.voiced.front(), a.voiced.back(), keep);
  nb::object slice = steal_or_throw(PySlice_New(py_int(b.start).ptr(), py_int(b.end).ptr(), nullptr));
  nb::object clip = steal_or_throw(PyObject_GetItem(audio.ptr(), slice.ptr()));
  return nb::make_tuple(clip, seconds(b.voiced_from, sr), seconds(b.voiced_to, sr));
}

double speech_rms_value(nb::handle audio, nb::handle sr) {
  Analysis a = analyse(audio, sr, true);
  if (a.voiced.empty()) return 0.0;
  return a.samples.single ? static_cast<double>(audio::rms_of_means(a.means_f))
                          : audio::rms_of_means(a.means_d);
}

nb::object speech_rms(nb::handle audio, nb::handle sr) { return py_float(speech_rms_value(audio, sr)); }

nb::object voiced_span(nb::handle audio, nb::handle sr) {
  Analysis a = analyse(audio, sr);
  if (a.voiced.empty()) return nb::make_tuple(py_float(0.0), py_float(0.0));
  const audio::SpanFrames s = audio::span_frames(a.voiced);
  return nb::make_tuple(py_float(static_cast<double>(s.span) * 0.02),
                        py_float(static_cast<double>(s.pause) * 0.02));
}

// Largest absolute sample value of the whole clip, as a Python float.
nb::object peak_of(nb::handle audio) {
  Samples s = contiguous(audio, 0, 0, NPY_ARRAY_FORCECAST);
  if (s.size == 0)
    throw nb::value_error("zero-size array to reduction operation maximum which has no identity");
  return py_float(s.single ? audio::abs_peak(s.f(), s.size) : audio::abs_peak(s.d(), s.size));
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
    if (g == -1.0 && PyErr_Occurred()) throw nb::python_error();
    Samples s = contiguous(audio, 0, 0, 0);
    nb::object out = steal_or_throw(PyArray_SimpleNew(PyArray_NDIM(in), PyArray_DIMS(in), NPY_FLOAT32));
    float *dst = static_cast<float *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out.ptr())));
    if (s.single)
      audio::scale(s.f(), s.size, static_cast<float>(g), dst);
    else
      audio::scale(s.d(), s.size, g, dst);
    return out;
  }
  nb::object product = multiply(audio, gain);
  return steal_or_throw(PyObject_CallMethod(product.ptr(), "astype", "O",
                                            reinterpret_cast<PyObject *>(&PyFloatArrType_Type)));
}

nb::object match_loudness(nb::handle audio, nb::handle target_rms, nb::handle sr) {
  const nb::object measure = ns().lookup(kSpeechRms);
  nb::object rms = measure.ptr() == g_speech_rms
                       ? speech_rms(audio, sr)
                       : steal_or_throw(PyObject_CallFunctionObjArgs(measure.ptr(), audio.ptr(), sr.ptr(), nullptr));
  nb::object zero = py_float(0.0);
  if (compare(rms, zero, Py_EQ) || compare(target_rms, zero, Py_LE)) return nb::borrow(audio);

  nb::object gain = divide(target_rms, rms);
  nb::object peak = peak_of(audio);
  nb::object limit = divide(ns()[kMaxPeak], peak);
  if (compare(limit, gain, Py_LT)) gain = limit;
  return scaled(audio, gain);
}

// --- Unit vectors and resampling ------------------------------------------------

nb::object unit(nb::handle e) {
  PyArray_Descr *descr = PyArray_DescrFromType(NPY_FLOAT32);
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

nb::object resample_to(nb::handle audio, nb::handle sr, nb::handle target) {
  if (compare(sr, target, Py_EQ)) return nb::borrow(audio);
  nb::object size = steal_or_throw(PyObject_GetAttrString(audio.ptr(), "size"));
  if (compare(size, py_int(0), Py_EQ)) return nb::borrow(audio);

  // Output length: round(size * target / sr), halves to even.
  nb::object exact = divide(multiply(size, target), sr);
  nb::object rounded = steal_or_throw(PyObject_CallMethod(exact.ptr(), "__round__", nullptr));
  const long long n = as_long(to_int(rounded));
  if (n < 0) {
    PyErr_Format(PyExc_ValueError, "Number of samples, %lld, must be non-negative.", n);
    throw nb::python_error();
  }
  const long long count = as_long(size);

  // The clip must be a one-dimensional run of `size` samples.
  Samples s = contiguous(audio, 1, 1, 0);
  if (s.size != count) throw nb::value_error("fp and xp are not of the same length.");

  npy_intp dims = static_cast<npy_intp>(n);
  nb::object out = steal_or_throw(PyArray_SimpleNew(1, &dims, NPY_FLOAT32));
  float *dst = static_cast<float *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out.ptr())));
  if (n > 0 && count > 0) {
    if (s.single)
      audio::resample_linear(s.f(), count, n, dst);
    else
      audio::resample_linear(s.d(), count, n, dst);
  }
  return out;
}

nb::object resample(nb::handle audio, nb::handle sr) {
  const nb::object fn = ns().lookup(kResampleFn);
  const nb::object target = ns().lookup(kSampleRate);
  if (fn.ptr() == g_resample) return resample_to(audio, sr, target);
  return steal_or_throw(PyObject_CallFunctionObjArgs(fn.ptr(), audio.ptr(), sr.ptr(), target.ptr(), nullptr));
}

}  // namespace

// Every parameter takes any object, None included, as Python code would.
void def_measures(nb::module_ &m) {
  // The default rate is the value SAMPLE_RATE has now, at import.
  nb::object sr = ns()[kSampleRate];
  m.def("trim_silence", &trim_silence, nb::arg("audio").none(), nb::arg("sr").none() = sr);
  m.def("speech_rms", &speech_rms, nb::arg("audio").none(), nb::arg("sr").none() = sr);
  m.def("voiced_span", &voiced_span, nb::arg("audio").none(), nb::arg("sr").none() = sr);
  m.def("match_loudness", &match_loudness, nb::arg("audio").none(), nb::arg("target_rms").none(),
        nb::arg("sr").none() = sr);
  keep_original(g_speech_rms, m, "speech_rms");
}

void def_unit_resample(nb::module_ &m) {
  m.def("_unit", &unit, nb::arg("e").none());
  m.def("_resample", &resample_to, nb::arg("audio").none(), nb::arg("sr").none(), nb::arg("target").none());
  keep_original(g_resample, m, "_resample");
}

void def_resample(nb::module_ &m) { m.def("resample", &resample, nb::arg("audio").none(), nb::arg("sr").none()); }

}  // namespace tonelet
