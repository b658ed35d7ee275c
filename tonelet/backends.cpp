// The speech-model back-ends and the choice between them.
//
// MLXModel runs the speech model on MLX through the mlx_audio speech
// package; CUDAModel runs it through faster_qwen3_tts, reading recordings
// with librosa and handing the reference to the package as a WAV file that
// soundfile writes. load_model() takes MLX when mlx.core imports, CUDA
// otherwise.
//
// Both are plain classes whose methods behave as Python code of the module
// would: the outside packages are imported by the runtime's own import when
// an operation needs them (so importing the engine touches none of them),
// the instance's attributes are read afresh at each use, and `np`, `_unit`,
// `_resample` and the constants are looked up in the module namespace at
// the moment of use. Nothing is caught, except ordinary errors while a
// back-end asks its model for a speaker vector.
#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>

#include "common/py/function.h"
#include "common/py/module.h"
#include "common/py/object.h"
#include "tonelet/tonelet.h"

namespace tonelet {
namespace {

using namespace parlune::literals;
using parlune::call;
using parlune::call_kw;
using parlune::check;
using parlune::get_item;
using parlune::getattr;
using parlune::py_str;
using parlune::setattr;
using parlune::Name;
using parlune::steal_or_throw;
using parlune::truth;

// --- Calls and attributes -------------------------------------------------------


// What `step` gives, or nothing when it raises an ordinary error (the
// Exception family), which is dropped. Interrupt and exit requests pass.
template <class Step>
std::optional<nb::object> unless_error(Step step) {
  try {
    return step();
  } catch (...) {
    parlune::set_python_error();
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
  }
}

// The pending error, taken out of the error indicator.
nb::object take_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return nb::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return nb::steal(value);
#endif
}

// While alive, `exc` is the exception being handled, as in an except
// clause: an error raised meanwhile carries it as its context.
class Handling {
 public:
  explicit Handling(nb::handle exc) {
    PyErr_GetExcInfo(&type_, &value_, &traceback_);
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    Py_INCREF(exc.ptr());
    PyErr_SetExcInfo(type, exc.ptr(), PyException_GetTraceback(exc.ptr()));
  }
  ~Handling() { PyErr_SetExcInfo(type_, value_, traceback_); }
  Handling(const Handling &) = delete;
  Handling &operator=(const Handling &) = delete;

 private:
  PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

// --- NumPy, as the module's `np` is now -----------------------------------------

// np.asarray(<value>, dtype=np.float32); `np.asarray` is read before the
// value is made, as the expression reads it.
template <class Make>
nb::object float32_array(const Tonelet &m, Make make) {
  const nb::object asarray = getattr(m.get("np"_n), "asarray"_n);
  const nb::object value = make();
  const nb::object float32 = getattr(m.get("np"_n), "float32"_n);
  return call_kw(asarray, {value, float32}, {"dtype"_n});
}

// <array>.reshape(-1)
nb::object flattened(nb::handle array) { return parlune::call_method(array, "reshape"_n, parlune::py_int(-1)); }

// np.zeros(0, dtype=np.float32)
nb::object empty_clip(const Tonelet &m) {
  const nb::object zeros = getattr(m.get("np"_n), "zeros"_n);
  const nb::object float32 = getattr(m.get("np"_n), "float32"_n);
  return call_kw(zeros, {parlune::py_int(0), float32}, {"dtype"_n});
}

// --- MLXModel ---------------------------------------------------------------------

nb::object mlx_init(Tonelet &m, nb::handle self, nb::handle model) {
  setattr(self, "mx"_n, import_module("mlx.core"));
  nb::object loaded = nb::borrow(model);
  if (model.is_none()) {
    const nb::object load = import_from(m, "mlx_audio.tts.utils", "load"_n);
    loaded = call(load, m.get("MODEL_REPO"_n));
  }
  setattr(self, "model"_n, loaded);
  setattr(self, "sample_rate"_n, getattr(loaded, "sample_rate"_n));
  return nb::none();
}

nb::object mlx_load_audio(Tonelet &m, nb::handle self, nb::handle path) {
  const nb::object load_audio = import_from(m, "mlx_audio.utils", "load_audio"_n);
  return float32_array(m, [&] {
    return call_kw(load_audio, {path, getattr(self, "sample_rate"_n)}, {"sample_rate"_n});
  });
}

nb::object mlx_generate(Tonelet &m, nb::handle self, nb::handle text, nb::handle ref_audio, nb::handle ref_text,
                        nb::handle max_tokens) {
  const nb::object parts = steal_or_throw(PyList_New(0));
  {
    // The MLX reference and segments are let go before the cache is
    // cleared, so that their buffers go with it.
    const nb::object ref = parlune::call_method(getattr(self, "mx"_n), "array"_n, ref_audio);
    const nb::object generate = getattr(getattr(self, "model"_n), "generate"_n);
    const nb::object segments =
        call_kw(generate, {text, ref, ref_text, py_str("english"), max_tokens, py_str("")},
                {"text"_n, "ref_audio"_n, "ref_text"_n, "lang_code"_n, "max_tokens"_n, "split_pattern"_n});
    for (const nb::object &segment : parlune::each(segments)) {
      const nb::object piece = flattened(float32_array(m, [&] { return getattr(segment, "audio"_n); }));
      check(PyList_Append(parts.ptr(), piece.ptr()) == 0);
    }
  }

  // Only a generation that completed clears MLX's buffer cache.
  parlune::call_method(getattr(self, "mx"_n), "clear_cache"_n);
  if (PyList_GET_SIZE(parts.ptr()) == 0) return empty_clip(m);
  return call(getattr(m.get("np"_n), "concatenate"_n), parts);
}

nb::object mlx_embedding(Tonelet &m, nb::handle self, nb::handle audio) {
  const nb::object extract = getattr(getattr(self, "model"_n), "extract_speaker_embedding"_n, nb::none());
  if (!PyCallable_Check(extract.ptr())) return nb::none();
  // The model's speaker vectors are made at 24 kHz, whatever the engine's
  // SAMPLE_RATE is.
  const nb::object rate = getattr(self, "sample_rate"_n);
  if (truth(steal_or_throw(PyObject_RichCompare(rate.ptr(), parlune::py_int(24000).ptr(), Py_NE))))
    return nb::none();

  const std::optional<nb::object> e = unless_error([&] {
    const nb::object array = getattr(getattr(self, "mx"_n), "array"_n);
    return call(extract, call(array, float32_array(m, [&] { return nb::borrow(audio); })));
  });
  // The normalisation is outside the guard: its errors reach the caller.
  if (!e) return nb::none();
  return call(m.get("_unit"_n), *e);
}

// --- CUDAModel --------------------------------------------------------------------

nb::object cuda_init(Tonelet &m, nb::handle self) {
  const nb::object tts = import_from(m, "faster_qwen3_tts", "FasterQwen3TTS"_n);
  const nb::object from_pretrained = getattr(tts, "from_pretrained"_n);
  setattr(self, "model"_n, call(from_pretrained, m.get("CUDA_MODEL_REPO"_n)));
  setattr(self, "sample_rate"_n, m.get("SAMPLE_RATE"_n));
  setattr(self, "_ref"_n, nb::none());
  return nb::none();
}

nb::object cuda_load_audio(Tonelet &m, nb::handle self, nb::handle path) {
  const nb::object librosa = import_module("librosa");
  const nb::object load = getattr(librosa, "load"_n);
  const auto [audio, rate] =
      parlune::unpack<2>(call_kw(load, {path, getattr(self, "sample_rate"_n), nb::borrow(Py_True)}, {"sr"_n, "mono"_n}));
  const nb::object astype = getattr(audio, "astype"_n);
  return call(astype, getattr(m.get("np"_n), "float32"_n));
}

nb::object cuda_ref_path(Tonelet &m, nb::handle self, nb::handle ref_audio) {
  const nb::object cached = getattr(self, "_ref"_n);
  // An equal copy of the cached array is a new reference: the test is one
  // of identity.
  const bool hit = !cached.is_none() &&
                   get_item(cached, 0).ptr() == ref_audio.ptr();
  if (!hit) {
    const nb::object tempfile = import_module("tempfile");
    const nb::object soundfile = import_module("soundfile");
    const nb::object join = getattr(getattr(m.get("os"_n), "path"_n), "join"_n);
    const nb::object path = call(join, parlune::call_method(tempfile, "mkdtemp"_n), py_str("reference.wav"));
    const nb::object write = getattr(soundfile, "write"_n);
    call(write, path, ref_audio, getattr(self, "sample_rate"_n));
    // Replaced only once the file is written: a failed write keeps the
    // previous entry.
    setattr(self, "_ref"_n, nb::make_tuple(ref_audio, path));
  }
  return get_item(getattr(self, "_ref"_n), 1);
}

nb::object cuda_generate(Tonelet &m, nb::handle self, nb::handle text, nb::handle ref_audio, nb::handle ref_text,
                         nb::handle max_tokens) {
  const nb::object model = getattr(self, "model"_n);
  const nb::object path = parlune::call_method(self, "_ref_path"_n, ref_audio);
  const nb::object clone = getattr(model, "generate_voice_clone"_n);
  const auto [wavs, rate] =
      parlune::unpack<2>(call_kw(clone, {text, py_str("English"), path, ref_text, max_tokens},
                                 {"text"_n, "language"_n, "ref_audio"_n, "ref_text"_n, "max_new_tokens"_n}));
  // Of several waveforms only the first is the take.
  const nb::object audio =
      truth(wavs) ? flattened(float32_array(m, [&] { return get_item(wavs, 0); }))
                  : empty_clip(m);
  const nb::object resample = m.get("_resample"_n);
  return call(resample, audio, rate, getattr(self, "sample_rate"_n));
}

nb::object cuda_embedding(Tonelet &m, nb::handle self, nb::handle audio) {
  // Every step is guarded, the normalisation too.
  const std::optional<nb::object> e = unless_error([&] {
    const nb::object clip = float32_array(m, [&] { return nb::borrow(audio); });
    const nb::object ref = nb::make_tuple(clip, getattr(self, "sample_rate"_n));
    const nb::object build = getattr(getattr(getattr(self, "model"_n), "model"_n), "create_voice_clone_prompt"_n);
    const nb::object prompt = call_kw(build, {ref, nb::borrow(Py_True)}, {"ref_audio"_n, "x_vector_only_mode"_n});
    nb::object vector = getattr(get_item(prompt, 0), "ref_spk_embedding"_n);
    vector = parlune::call_method(vector, "float"_n);
    vector = parlune::call_method(vector, "cpu"_n);
    vector = parlune::call_method(vector, "numpy"_n);
    const nb::object unit = m.get("_unit"_n);
    return call(unit, vector);
  });
  return e ? *e : nb::none();
}

// --- Choosing a back-end ------------------------------------------------------------

nb::object load_model(Tonelet &m) {
  PyObject *core = PyImport_ImportModule("mlx.core");
  if (!core) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
    // Built while the import error is being handled, so an error of the
    // CUDA back-end carries it as its context.
    const nb::object error = take_error();
    const Handling handling(error);
    return call(m.get("CUDAModel"_n));
  }
  Py_DECREF(core);
  // Outside the guarded import: a missing speech package is the caller's
  // error, not a reason to take the CUDA back-end.
  return call(m.get("MLXModel"_n));
}

}  // namespace

void def_backends(Tonelet &m) {
  using parlune::method;
  m.set("MLXModel"_n,
        parlune::new_class(
            m, "MLXModel",
            {method<mlx_init>(m, "__init__", {"self", {"model", parlune::none_default()}},
                              "A back-end over an MLX speech model: the one given, or the one loaded\n"
                              "from MODEL_REPO when model is None."),
             method<mlx_load_audio>(m, "load_audio", {"self", "path"},
                                    "Reads a recording as a float32 array at sample_rate."),
             method<mlx_generate>(m, "generate", {"self", "text", "ref_audio", "ref_text", "max_tokens"},
                                  "Speaks text in the voice of ref_audio: the model's segments joined into\n"
                                  "one float32 clip (empty when there is none)."),
             method<mlx_embedding>(m, "embedding", {"self", "audio"},
                                   "The unit speaker vector of a clip, or None when the model gives none.")}));

  m.set("CUDAModel"_n,
        parlune::new_class(
            m, "CUDAModel",
            {method<cuda_init>(m, "__init__", {"self"},
                               "A back-end over faster_qwen3_tts, loaded from CUDA_MODEL_REPO."),
             method<cuda_load_audio>(m, "load_audio", {"self", "path"},
                                     "Reads a recording as a mono float32 array at sample_rate."),
             method<cuda_ref_path>(m, "_ref_path", {"self", "ref_audio"},
                                   "The path of a WAV file holding ref_audio; written once per reference array."),
             method<cuda_generate>(m, "generate", {"self", "text", "ref_audio", "ref_text", "max_tokens"},
                                   "Speaks text in the voice of ref_audio: a float32 clip at sample_rate."),
             method<cuda_embedding>(m, "embedding", {"self", "audio"},
                                    "The unit speaker vector of a clip, or None when none can be had.")}));

  parlune::def<load_model>(m, "load_model", {}, "A new back-end: MLXModel when mlx.core imports, CUDAModel otherwise.");
}

}  // namespace tonelet
