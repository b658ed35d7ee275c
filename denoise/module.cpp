// Python binding of the streaming denoiser: the module constants and the
// class Denoiser. The stream state lives in the C++ core; its six
// attributes are handed to the host as NumPy arrays.
#define PARLUNE_NUMPY_IMPORT
#include "common/py/numpy.h"
#include "common/py/function.h"
#include "common/py/gil.h"
#include "common/py/module.h"

#include <structmember.h>

#include <array>
#include <cstring>

#include "denoise/core/denoiser.h"

namespace denoise {
namespace {

namespace nb = nanobind;
using namespace parlune::literals;
using parlune::raise;
using parlune::raise_format;
using parlune::steal_or_throw;

struct DenoiseModule final : parlune::Module {
  using Module::Module;
  void exec() override;
};

// --- Arrays -------------------------------------------------------------------

// A float32 array whose samples can be read as one row-major run.
bool is_plain_float32(PyObject *obj) {
  if (!PyArray_Check(obj)) return false;
  auto *a = reinterpret_cast<PyArrayObject *>(obj);
  return PyArray_TYPE(a) == NPY_FLOAT32 && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) &&
         PyArray_ISNOTSWAPPED(a);
}

// Samples of a value as np.asarray(value, dtype=np.float32) sees them,
// flattened in row-major order. `hold` keeps the array alive; after Python
// code has run, refresh() reads its data and size again.
struct Samples {
  nb::object hold;
  const float *data = nullptr;
  std::size_t size = 0;
  int ndim = 0;

  void refresh() {
    auto *a = reinterpret_cast<PyArrayObject *>(hold.ptr());
    data = static_cast<const float *>(PyArray_DATA(a));
    size = static_cast<std::size_t>(PyArray_SIZE(a));
    ndim = PyArray_NDIM(a);
  }
};

Samples as_samples(nb::handle value) {
  Samples s;
  if (is_plain_float32(value.ptr())) {
    s.hold = nb::borrow(value);
  } else {
    PyArray_Descr *descr = PyArray_DescrFromType(NPY_FLOAT32);  // stolen below
    s.hold = steal_or_throw(PyArray_FromAny(value.ptr(), descr, 0, 0,
                                            NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST,
                                            nullptr));
  }
  s.refresh();
  return s;
}

nb::object new_array(std::size_t n, float **data) {
  npy_intp dim = static_cast<npy_intp>(n);
  nb::object arr = steal_or_throw(PyArray_SimpleNew(1, &dim, NPY_FLOAT32));
  *data = static_cast<float *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(arr.ptr())));
  return arr;
}

nb::object copy_array(const float *values, std::size_t n) {
  float *data;
  nb::object arr = new_array(n, &data);
  if (n) std::memcpy(data, values, n * sizeof(float));
  return arr;
}

// --- Module constants, read at use --------------------------------------------

// The frame and hop sizes are fixed in the core; a host that changes them
// gets a clear error instead of frames of the wrong size.
void check_frame_size(const DenoiseModule &m) {
  const long long n = m.get_index("N_FFT"_n);
  if (n != static_cast<long long>(kFrameSize))
    raise_format(PyExc_ValueError, "the denoiser works with N_FFT = %d only, not %lld",
                 static_cast<int>(kFrameSize), n);
}

void check_hop(const DenoiseModule &m) {
  const long long n = m.get_index("HOP"_n);
  if (n != static_cast<long long>(kHop))
    raise_format(PyExc_ValueError, "the denoiser works with HOP = %d (N_FFT // 2) only, not %lld",
                 static_cast<int>(kHop), n);
}

// What one call of the frame algorithm reads from the module.
struct FrameConstants {
  std::array<float, kFrameSize> window;
  Tuning tuning;
};

void read_frame_constants(const DenoiseModule &m, FrameConstants &c) {
  // The window's samples are copied before anything else runs.
  Samples w = as_samples(m.get("WINDOW"_n));
  if (w.ndim != 1 || w.size != kFrameSize)
    raise_format(PyExc_ValueError, "WINDOW must be a one-dimensional array of N_FFT = %d values",
                 static_cast<int>(kFrameSize));
  std::memcpy(c.window.data(), w.data, sizeof(float) * kFrameSize);
  c.tuning.rise = static_cast<float>(m.get_float("RISE"_n));
  c.tuning.oversubtract = static_cast<float>(m.get_float("OVERSUBTRACT"_n));
  c.tuning.floor_gain = static_cast<float>(m.get_float("FLOOR_GAIN"_n));
  c.tuning.min_bias = static_cast<float>(m.get_float("MIN_BIAS"_n));
}

// --- The Denoiser object --------------------------------------------------------

// Calls that run at least this many frames (about 10 us each) let other
// threads run meanwhile; shorter ones keep the interpreter lock.
constexpr std::size_t kReleaseFrames = 8;

bool worth_releasing(std::size_t out_samples) { return out_samples >= kReleaseFrames * kHop; }

enum Attr { kPending, kTail, kNoise, kSmoothed, kSlow, kGain, kAttrCount };
const char *const kAttrNames[kAttrCount] = {"pending", "tail", "noise", "smoothed", "slow", "gain"};
const unsigned kAttrChange[kAttrCount] = {kPendingChanged,  kTailChanged, kNoiseChanged,
                                          kSmoothedChanged, kSlowChanged, kGainChanged};

Which which_of(Attr attr) {
  switch (attr) {
    case kNoise: return Which::noise;
    case kSmoothed: return Which::smoothed;
    case kSlow: return Which::slow;
    default: return Which::gain;
  }
}

// The instance: the core, the module that defined the class, and the arrays
// handed out for the six attributes. An array handed out stands for its
// attribute until the state changes (every update replaces an attribute with
// a new array, as in the plain version), so the same object comes back on
// every read, and what the host writes into it reaches the state, as with
// an ordinary attribute.
//
// Every method and attribute access holds the object's lock: long frame runs
// go on without the interpreter lock, and a call from another thread then
// waits for the object, so that every call sees the stream as some order of
// whole calls has left it. `shown` changes only under the interpreter lock,
// which the garbage collector relies on when it visits the arrays.
struct DenoiserObject {
  PyObject_HEAD
  PyObject *dict;
  PyObject *weakrefs;
  PyObject *module;
  Denoiser *core;
  parlune::ObjectLock *lock;
  PyObject *shown[kAttrCount];

  const DenoiseModule &state() const { return parlune::state_of<DenoiseModule>(module); }

  parlune::ObjectLock::Hold hold() { return {*lock, reinterpret_cast<PyObject *>(this)}; }

  // The array handed out for `attr` while it still stands for it, else null.
  PyArrayObject *current(Attr attr) const {
    PyObject *obj = shown[attr];
    return obj && is_plain_float32(obj) ? reinterpret_cast<PyArrayObject *>(obj) : nullptr;
  }

  // Takes over what the host may have written into arrays it holds.
  void adopt_host_writes() {
    for (int i = 0; i < kAttrCount; ++i) {
      const Attr attr = static_cast<Attr>(i);
      PyArrayObject *a = current(attr);
      if (!a) continue;
      const float *data = static_cast<const float *>(PyArray_DATA(a));
      const std::size_t n = static_cast<std::size_t>(PyArray_SIZE(a));
      if (attr == kPending) core->set_pending(data, n);
      else if (attr == kTail) {
        if (n == kHop) core->set_tail(data);
      } else if (n == kBins) {
        core->set_estimate(which_of(attr), data);
      }
    }
  }

  // Forgets the arrays of the state a core call changed.
  void drop_changed() {
    const unsigned changes = core->take_changes();
    for (int i = 0; i < kAttrCount; ++i)
      if (changes & kAttrChange[i]) Py_CLEAR(shown[i]);
  }

  nb::object get(Attr attr) {
    if (attr >= kNoise && !core->estimate(which_of(attr)).present) return nb::none();
    if (shown[attr]) return nb::borrow(shown[attr]);
    nb::object arr;
    switch (attr) {
      case kPending: arr = copy_array(core->pending_data(), core->pending_size()); break;
      case kTail: arr = copy_array(core->tail().data(), kHop); break;
      default: arr = copy_array(core->estimate(which_of(attr)).values.data(), kBins); break;
    }
    shown[attr] = nb::object(arr).release().ptr();
    return arr;
  }

  void set(Attr attr, nb::handle value) {
    if (value.is_none()) {
      if (attr < kNoise)
        raise_format(PyExc_TypeError, "%s must be an array of samples, not None", kAttrNames[attr]);
      core->set_estimate(which_of(attr), nullptr);
      Py_CLEAR(shown[attr]);
      return;
    }
    Samples s = as_samples(value);
    const std::size_t want = attr == kPending ? s.size : attr == kTail ? kHop : kBins;
    if (s.size != want)
      raise_format(PyExc_ValueError, "%s must hold %zu values, not %zu", kAttrNames[attr], want, s.size);
    switch (attr) {
      case kPending: core->set_pending(s.data, s.size); break;
      case kTail: core->set_tail(s.data); break;
      default: core->set_estimate(which_of(attr), s.data); break;
    }
    // A one-dimensional float32 array is kept as the attribute itself, as a
    // plain attribute would keep it; anything else is shown as a new array.
    Py_CLEAR(shown[attr]);
    if (s.hold.ptr() == value.ptr() && s.ndim == 1) shown[attr] = nb::borrow(value).release().ptr();
  }
};

nb::object reset(DenoiserObject &self) {
  const auto held = self.hold();
  check_hop(self.state());
  self.core->reset();
  self.drop_changed();
  return nb::none();
}

nb::object process(DenoiserObject &self, nb::handle chunk) {
  const auto held = self.hold();
  Samples s = as_samples(chunk);
  const DenoiseModule &m = self.state();
  check_frame_size(m);
  // The constants are read only when a frame completes. Reading them runs
  // Python code, which may change the stream or the chunk's array, so the
  // sizes are taken again after it.
  FrameConstants c;
  bool have_constants = false;
  std::size_t n_out;
  for (;;) {
    s.refresh();
    self.adopt_host_writes();
    n_out = Denoiser::output_size(self.core->pending_size(), s.size);
    if (n_out == 0 || have_constants) break;
    check_hop(m);
    read_frame_constants(m, c);
    have_constants = true;
  }
  // No Python code runs from here on. `s` holds the chunk's array, so its
  // samples stay in place while the frames run.
  float *out;
  nb::object result = new_array(n_out, &out);
  const std::size_t written = parlune::without_gil(worth_releasing(n_out), [&] {
    return self.core->process(s.data, s.size, c.window.data(), c.tuning, out, n_out);
  });
  if (written < n_out) std::memset(out + written, 0, (n_out - written) * sizeof(float));
  self.drop_changed();
  return result;
}

nb::object flush(DenoiserObject &self) {
  const auto held = self.hold();
  const DenoiseModule &m = self.state();
  check_frame_size(m);
  check_hop(m);
  FrameConstants c;
  read_frame_constants(m, c);
  // No Python code runs from here on.
  self.adopt_host_writes();
  const std::size_t n_out = self.core->pending_size();
  float *out;
  nb::object result = new_array(n_out, &out);
  // Two frames, unless the host has set a long `pending`.
  const std::size_t written = parlune::without_gil(worth_releasing(n_out), [&] {
    return self.core->flush(c.window.data(), c.tuning, out);
  });
  if (written < n_out) std::memset(out + written, 0, (n_out - written) * sizeof(float));
  self.drop_changed();
  return result;
}

nb::object frame(DenoiserObject &self, nb::handle samples) {
  const auto held = self.hold();
  Samples s = as_samples(samples);
  const DenoiseModule &m = self.state();
  check_frame_size(m);
  if (s.size != kFrameSize) raise(PyExc_ValueError, "_frame takes N_FFT = 512 samples");
  FrameConstants c;
  read_frame_constants(m, c);
  // No Python code runs from here on.
  s.refresh();
  if (s.size != kFrameSize) raise(PyExc_ValueError, "_frame takes N_FFT = 512 samples");
  float *out;
  nb::object result = new_array(kFrameSize, &out);
  self.adopt_host_writes();
  self.core->frame(s.data, c.window.data(), c.tuning, out);
  self.drop_changed();
  return result;
}

// --- Type slots -------------------------------------------------------------------

void denoiser_dealloc(PyObject *obj);

// The module that defined the class of `type` (itself or a subclass).
PyObject *defining_module(PyTypeObject *type) {
  PyObject *mro = type->tp_mro;
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
    auto *t = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
    if (t->tp_dealloc == denoiser_dealloc) return PyType_GetModule(t);
  }
  PyErr_SetString(PyExc_TypeError, "not a Denoiser type");
  return nullptr;
}

PyObject *denoiser_new(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *module = defining_module(type);
  if (!module) return nullptr;
  auto *self = reinterpret_cast<DenoiserObject *>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  Py_INCREF(module);
  self->module = module;
  try {
    self->lock = new parlune::ObjectLock();
    self->core = new Denoiser();
  } catch (...) {
    parlune::set_python_error();
    Py_DECREF(self);
    return nullptr;
  }
  return reinterpret_cast<PyObject *>(self);
}

int denoiser_init(PyObject *obj, PyObject *args, PyObject *kwds) {
  auto *self = reinterpret_cast<DenoiserObject *>(obj);
  if (PyTuple_GET_SIZE(args) != 0 || (kwds && PyDict_GET_SIZE(kwds) != 0)) {
    PyErr_SetString(PyExc_TypeError, "Denoiser() takes no arguments");
    return -1;
  }
  try {
    const auto held = self->hold();
    check_hop(self->state());
    Denoiser *fresh = new Denoiser();
    delete self->core;
    self->core = fresh;
    for (PyObject *&a : self->shown) Py_CLEAR(a);
    return 0;
  } catch (...) {
    parlune::set_python_error();
    return -1;
  }
}

int denoiser_traverse(PyObject *obj, visitproc visit, void *arg) {
  auto *self = reinterpret_cast<DenoiserObject *>(obj);
  Py_VISIT(Py_TYPE(obj));
  Py_VISIT(self->dict);
  Py_VISIT(self->module);
  for (PyObject *a : self->shown) Py_VISIT(a);
  return 0;
}

int denoiser_clear(PyObject *obj) {
  auto *self = reinterpret_cast<DenoiserObject *>(obj);
  Py_CLEAR(self->dict);
  Py_CLEAR(self->module);
  for (PyObject *&a : self->shown) Py_CLEAR(a);
  return 0;
}

void denoiser_dealloc(PyObject *obj) {
  auto *self = reinterpret_cast<DenoiserObject *>(obj);
  PyTypeObject *type = Py_TYPE(obj);
  PyObject_GC_UnTrack(obj);
  if (self->weakrefs) PyObject_ClearWeakRefs(obj);
  denoiser_clear(obj);
  delete self->core;
  delete self->lock;
  type->tp_free(obj);
  Py_DECREF(type);
}

template <Attr A>
PyObject *get_attr(PyObject *obj, void *) {
  try {
    auto *self = reinterpret_cast<DenoiserObject *>(obj);
    const auto held = self->hold();
    return self->get(A).release().ptr();
  } catch (...) {
    parlune::set_python_error();
    return nullptr;
  }
}

template <Attr A>
int set_attr(PyObject *obj, PyObject *value, void *) {
  try {
    if (!value) raise_format(PyExc_AttributeError, "cannot delete attribute '%s'", kAttrNames[A]);
    auto *self = reinterpret_cast<DenoiserObject *>(obj);
    const auto held = self->hold();
    self->set(A, value);
    return 0;
  } catch (...) {
    parlune::set_python_error();
    return -1;
  }
}

template <Attr A>
constexpr PyGetSetDef attr_def() {
  return {kAttrNames[A], get_attr<A>, set_attr<A>, nullptr, nullptr};
}

// The class Denoiser, bound in the namespace: a C-level type whose instances
// hold the core. Like a plain class it has no docstring; its signature is
// "()".
void def_denoiser(DenoiseModule &m) {
  static PyMethodDef methods[] = {
      parlune::type_method<reset>("reset", {}, "Starts a new stream; the noise estimate is kept."),
      // None is a chunk like any other: NumPy reads it as one (non-finite)
      // sample.
      parlune::type_method<process>("process", {"chunk"},
                                    "Appends samples to the stream and returns the cleaned samples of\n"
                                    "every frame completed (a multiple of 256; the output lags by 256)."),
      parlune::type_method<flush>("flush", {},
                                  "Ends the stream: returns the samples still held and starts a new\n"
                                  "stream, keeping the noise estimate."),
      parlune::type_method<frame>("_frame", {"samples"},
                                  "One frame of N_FFT samples through the spectral subtraction."),
      {nullptr, nullptr, 0, nullptr}};
  static PyGetSetDef getset[] = {attr_def<kPending>(), attr_def<kTail>(),  attr_def<kNoise>(),
                                 attr_def<kSmoothed>(), attr_def<kSlow>(), attr_def<kGain>(),
                                 {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMemberDef members[] = {
      {"__dictoffset__", T_PYSSIZET, offsetof(DenoiserObject, dict), READONLY, nullptr},
      {"__weaklistoffset__", T_PYSSIZET, offsetof(DenoiserObject, weakrefs), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void *>(denoiser_new)},
      {Py_tp_init, reinterpret_cast<void *>(denoiser_init)},
      {Py_tp_dealloc, reinterpret_cast<void *>(denoiser_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void *>(denoiser_traverse)},
      {Py_tp_clear, reinterpret_cast<void *>(denoiser_clear)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_members, members},
      {0, nullptr}};
  static PyType_Spec spec = {"denoise.Denoiser", sizeof(DenoiserObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  const nb::object type = steal_or_throw(PyType_FromModuleAndSpec(m.module(), &spec, nullptr));
  parlune::set_class_signature(type, "");
  m.set("Denoiser"_n, type);
}

void DenoiseModule::exec() {
  set("np"_n, nb::module_::import_("numpy"));
  parlune::import_numpy();

  set("N_FFT"_n, parlune::py_int(static_cast<long long>(kFrameSize)));
  set("HOP"_n, parlune::py_int(static_cast<long long>(kHop)));
  const std::array<float, kFrameSize> window = sqrt_hann_window();
  set("WINDOW"_n, copy_array(window.data(), kFrameSize));
  set("RISE"_n, parlune::py_float(kRise));
  set("OVERSUBTRACT"_n, parlune::py_float(kOversubtract));
  set("FLOOR_GAIN"_n, parlune::py_float(kFloorGain));
  set("MIN_BIAS"_n, parlune::py_float(kMinBias));
  def_denoiser(*this);
}

}  // namespace
}  // namespace denoise

PARLUNE_MODULE(denoise, denoise::DenoiseModule)
