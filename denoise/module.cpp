// Python binding of the streaming denoiser: module constants and the class
// Denoiser. The stream state lives in the C++ core; its six attributes are
// handed to the host as NumPy arrays.
#define PARLUNE_NUMPY_IMPORT
#include "common/pymodule.h"
#include "common/pynumpy.h"
#include "common/pyns.h"

#include <array>
#include <cstring>

#include "denoiser.h"

namespace nb = nanobind;

namespace denoise {

parlune::Namespace &ns() {
  static parlune::Namespace instance;
  return instance;
}

namespace {

const parlune::Name kNameNFft("N_FFT");
const parlune::Name kNameHop("HOP");
const parlune::Name kNameWindow("WINDOW");
const parlune::Name kNameRise("RISE");
const parlune::Name kNameOversubtract("OVERSUBTRACT");
const parlune::Name kNameFloorGain("FLOOR_GAIN");
const parlune::Name kNameMinBias("MIN_BIAS");

// A float32 array whose samples can be read as one row-major run.
bool is_plain_float32(PyObject *obj) {
  if (!PyArray_Check(obj)) return false;
  auto *a = reinterpret_cast<PyArrayObject *>(obj);
  return PyArray_TYPE(a) == NPY_FLOAT32 && PyArray_IS_C_CONTIGUOUS(a) &&
         PyArray_ISALIGNED(a) && PyArray_ISNOTSWAPPED(a);
}

// Samples of a value as np.asarray(value, dtype=np.float32) sees them,
// flattened in row-major order. `hold` keeps the array alive.
struct Samples {
  nb::object hold;
  const float *data = nullptr;
  std::size_t size = 0;
};

Samples as_samples(nb::handle value) {
  Samples s;
  if (is_plain_float32(value.ptr())) {
    s.hold = nb::borrow(value);
  } else {
    PyArray_Descr *descr = PyArray_DescrFromType(NPY_FLOAT32);  // stolen below
    s.hold = parlune::steal_or_throw(PyArray_FromAny(
        value.ptr(), descr, 0, 0,
        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
  }
  auto *a = reinterpret_cast<PyArrayObject *>(s.hold.ptr());
  s.data = static_cast<const float *>(PyArray_DATA(a));
  s.size = static_cast<std::size_t>(PyArray_SIZE(a));
  return s;
}

nb::object new_array(std::size_t n, float **data) {
  npy_intp dim = static_cast<npy_intp>(n);
  nb::object arr = parlune::steal_or_throw(PyArray_SimpleNew(1, &dim, NPY_FLOAT32));
  *data = static_cast<float *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(arr.ptr())));
  return arr;
}

nb::object copy_array(const float *values, std::size_t n) {
  float *data;
  nb::object arr = new_array(n, &data);
  if (n) std::memcpy(data, values, n * sizeof(float));
  return arr;
}

[[noreturn]] void value_error(const char *message) {
  PyErr_SetString(PyExc_ValueError, message);
  throw nb::python_error();
}

long read_int(const parlune::Name &name) {
  nb::object index = parlune::steal_or_throw(PyNumber_Index(ns().lookup(name).ptr()));
  long value = PyLong_AsLong(index.ptr());
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  return value;
}

float read_float(const parlune::Name &name) {
  double value = PyFloat_AsDouble(ns().lookup(name).ptr());
  if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return static_cast<float>(value);
}

// The frame and hop sizes are fixed in the core; a host that changes them
// gets a clear error instead of frames of the wrong size.
void check_frame_size() {
  long n = read_int(kNameNFft);
  if (n != static_cast<long>(kFrameSize)) {
    PyErr_Format(PyExc_ValueError,
                 "the denoiser works with N_FFT = %d only, not %ld",
                 static_cast<int>(kFrameSize), n);
    throw nb::python_error();
  }
}

void check_hop() {
  long n = read_int(kNameHop);
  if (n != static_cast<long>(kHop)) {
    PyErr_Format(PyExc_ValueError,
                 "the denoiser works with HOP = %d (N_FFT // 2) only, not %ld",
                 static_cast<int>(kHop), n);
    throw nb::python_error();
  }
}

// What one call of the frame algorithm reads from the module.
struct FrameConstants {
  std::array<float, kFrameSize> window;
  Tuning tuning;
};

void read_window(std::array<float, kFrameSize> &window) {
  const nb::object window_obj = ns().lookup(kNameWindow);
  PyObject *obj = window_obj.ptr();
  Samples w;
  if (is_plain_float32(obj) && PyArray_NDIM(reinterpret_cast<PyArrayObject *>(obj)) == 1) {
    w.data = static_cast<const float *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(obj)));
    w.size = static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject *>(obj)));
  } else {
    w = as_samples(obj);
    if (PyArray_NDIM(reinterpret_cast<PyArrayObject *>(w.hold.ptr())) != 1) w.size = 0;
  }
  if (w.size != kFrameSize) {
    PyErr_Format(PyExc_ValueError,
                 "WINDOW must be a one-dimensional array of N_FFT = %d values",
                 static_cast<int>(kFrameSize));
    throw nb::python_error();
  }
  std::memcpy(window.data(), w.data, sizeof(float) * kFrameSize);
}

void read_frame_constants(FrameConstants &c) {
  read_window(c.window);
  c.tuning.rise = read_float(kNameRise);
  c.tuning.oversubtract = read_float(kNameOversubtract);
  c.tuning.floor_gain = read_float(kNameFloorGain);
  c.tuning.min_bias = read_float(kNameMinBias);
}

enum Attr { kPending, kTail, kNoise, kSmoothed, kSlow, kGain, kAttrCount };

Which which_of(Attr attr) {
  switch (attr) {
    case kNoise: return Which::noise;
    case kSmoothed: return Which::smoothed;
    case kSlow: return Which::slow;
    default: return Which::gain;
  }
}

// The Python object: the core plus the arrays handed out for its six
// attributes. An array handed out stands for the attribute until the state
// changes (every update replaces an attribute with a new array), so the same
// object comes back on every read, and what the host writes into it reaches
// the state, as with an ordinary attribute.
struct PyDenoiser {
  Denoiser core;
  std::array<nb::object, kAttrCount> shown;
  std::array<std::uint64_t, kAttrCount> shown_version{};

  std::uint64_t version(Attr attr) const {
    switch (attr) {
      case kPending: return core.pending_version();
      case kTail: return core.tail_version();
      default: return core.estimate(which_of(attr)).version;
    }
  }

  // The array handed out for `attr` while it is still current, else null.
  PyArrayObject *current(Attr attr) const {
    PyObject *obj = shown[attr].ptr();
    if (!obj || shown_version[attr] != version(attr) || !is_plain_float32(obj))
      return nullptr;
    return reinterpret_cast<PyArrayObject *>(obj);
  }

  // Takes over what the host may have written into arrays it holds.
  void adopt_host_writes() {
    for (int i = 0; i < kAttrCount; ++i) {
      Attr attr = static_cast<Attr>(i);
      PyArrayObject *a = current(attr);
      if (!a) continue;
      const float *data = static_cast<const float *>(PyArray_DATA(a));
      std::size_t n = static_cast<std::size_t>(PyArray_SIZE(a));
      if (attr == kPending) {
        core.write_pending(data, n);
      } else if (attr == kTail) {
        if (n == kHop) core.write_tail(data);
      } else if (n == kBins) {
        core.write_estimate(which_of(attr), data);
      }
    }
  }

  nb::object get(Attr attr) {
    if (attr >= kNoise && !core.estimate(which_of(attr)).present) return nb::none();
    if (shown[attr].is_valid() && shown_version[attr] == version(attr)) return shown[attr];
    nb::object arr;
    switch (attr) {
      case kPending: arr = copy_array(core.pending_data(), core.pending_size()); break;
      case kTail: arr = copy_array(core.tail().data(), kHop); break;
      default: arr = copy_array(core.estimate(which_of(attr)).values.data(), kBins); break;
    }
    shown[attr] = arr;
    shown_version[attr] = version(attr);
    return arr;
  }

  void set(Attr attr, nb::handle value) {
    static const char *const names[kAttrCount] = {"pending", "tail", "noise",
                                                  "smoothed", "slow", "gain"};
    if (value.is_none()) {
      if (attr < kNoise) {
        PyErr_Format(PyExc_TypeError, "%s must be an array of samples, not None",
                     names[attr]);
        throw nb::python_error();
      }
      core.set_estimate(which_of(attr), nullptr);
      shown[attr] = nb::object();
      return;
    }
    Samples s = as_samples(value);
    std::size_t want = attr == kPending ? s.size : attr == kTail ? kHop : kBins;
    if (s.size != want) {
      PyErr_Format(PyExc_ValueError, "%s must hold %zu values, not %zu", names[attr], want,
                   s.size);
      throw nb::python_error();
    }
    switch (attr) {
      case kPending: core.set_pending(s.data, s.size); break;
      case kTail: core.set_tail(s.data); break;
      default: core.set_estimate(which_of(attr), s.data); break;
    }
    // A one-dimensional float32 array is kept as the attribute itself, as a
    // plain attribute would keep it; anything else is shown as a new array.
    if (s.hold.ptr() == value.ptr() &&
        PyArray_NDIM(reinterpret_cast<PyArrayObject *>(value.ptr())) == 1) {
      shown[attr] = nb::borrow(value);
      shown_version[attr] = version(attr);
    } else {
      shown[attr] = nb::object();
    }
  }

  void reset() {
    check_hop();
    core.reset();
  }

  nb::object process(nb::handle chunk) {
    Samples s = as_samples(chunk);
    check_frame_size();
    adopt_host_writes();
    std::size_t n_out = Denoiser::output_size(core.pending_size(), s.size);
    FrameConstants c;
    if (n_out > 0) {
      check_hop();
      read_frame_constants(c);
    }
    float *out;
    nb::object result = new_array(n_out, &out);
    std::size_t written = core.process(s.data, s.size, c.window.data(), c.tuning, out, n_out);
    if (written < n_out) std::memset(out + written, 0, (n_out - written) * sizeof(float));
    return result;
  }

  nb::object flush() {
    check_frame_size();
    check_hop();
    FrameConstants c;
    read_frame_constants(c);
    adopt_host_writes();
    std::size_t held = core.pending_size();
    float *out;
    nb::object result = new_array(held, &out);
    std::size_t written = core.flush(c.window.data(), c.tuning, out);
    if (written < held) std::memset(out + written, 0, (held - written) * sizeof(float));
    return result;
  }

  nb::object frame(nb::handle samples) {
    Samples s = as_samples(samples);
    check_frame_size();
    if (s.size != kFrameSize) value_error("_frame takes N_FFT = 512 samples");
    FrameConstants c;
    read_frame_constants(c);
    adopt_host_writes();
    float *out;
    nb::object result = new_array(kFrameSize, &out);
    core.frame(s.data, c.window.data(), c.tuning, out);
    return result;
  }
};

template <Attr A>
void def_attr(nb::class_<PyDenoiser> &cls, const char *name) {
  cls.def_prop_rw(
      name, [](PyDenoiser &self) { return self.get(A); },
      [](PyDenoiser &self, nb::handle value) { self.set(A, value); },
      nb::for_setter(nb::arg("value").none()));
}

}  // namespace
}  // namespace denoise

PARLUNE_MODULE(denoise, m) {
  using namespace denoise;
  ns().bind(m);
  m.attr("np") = nb::module_::import_("numpy");
  parlune::import_numpy();

  m.attr("N_FFT") = static_cast<int>(kFrameSize);
  m.attr("HOP") = static_cast<int>(kHop);
  std::array<float, kFrameSize> window = sqrt_hann_window();
  m.attr("WINDOW") = copy_array(window.data(), kFrameSize);
  m.attr("RISE") = 1.01;
  m.attr("OVERSUBTRACT") = 2.0;
  m.attr("FLOOR_GAIN") = 0.1;
  m.attr("MIN_BIAS") = 1.25;

  nb::class_<PyDenoiser> cls(m, "Denoiser", nb::dynamic_attr());
  cls.def("__init__",
          [](PyDenoiser *self) {
            check_hop();
            new (self) PyDenoiser();
          })
      .def("reset", [](PyDenoiser &self) { self.reset(); })
      // None is a chunk like any other: NumPy reads it as one (non-finite)
      // sample.
      .def("process", [](PyDenoiser &self, nb::handle chunk) { return self.process(chunk); },
           nb::arg("chunk").none())
      .def("flush", [](PyDenoiser &self) { return self.flush(); })
      .def("_frame", [](PyDenoiser &self, nb::handle samples) { return self.frame(samples); },
           nb::arg("samples"));
  def_attr<kPending>(cls, "pending");
  def_attr<kTail>(cls, "tail");
  def_attr<kNoise>(cls, "noise");
  def_attr<kSmoothed>(cls, "smoothed");
  def_attr<kSlow>(cls, "slow");
  def_attr<kGain>(cls, "gain");
}
