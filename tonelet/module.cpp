// The engine module: its imports, its constants, and the order in which its
// names come into being.
#define PARLUNE_NUMPY_IMPORT
#include "common/py/numpy.h"
#include "common/py/object.h"
#include "tonelet/tonelet.h"

#include <type_traits>
#include <variant>

namespace tonelet {
namespace {

using namespace parlune::literals;
using parlune::Name;
using parlune::steal_or_throw;

// The module's constants, bound in this order.
struct Constant {
  Name name;
  // The alternative held picks the Python type in to_python, so a literal's spelling matters: 1.0
  // is bound as a float, 3LL as an int.
  std::variant<const char *, long long, double> value;
};

const Constant kConstants[] = {
    {"CLONE_PREFIX"_n, "clone:"},
    {"MODEL_REPO"_n, "mlx-community/Qwen3-TTS-12Hz-0.6B-Base-8bit"},
    {"CUDA_MODEL_REPO"_n, "Qwen/Qwen3-TTS-12Hz-0.6B-Base"},
    {"SAMPLE_RATE"_n, 24000LL},
    {"MIN_REF_SECONDS"_n, 20LL},
    {"MAX_CHUNK_CHARS"_n, 300LL},
    {"SILENCE_RMS"_n, 0.01},
    {"EDGE_SILENCE"_n, 0.25},
    {"SIMILARITY_THRESHOLD"_n, 0.96},
    {"MAX_ATTEMPTS"_n, 3LL},
    {"MAX_PEAK"_n, 0.95},
    {"MAX_SPAN_RATIO"_n, 1.4},
    {"SPAN_SLACK"_n, 0.5},
    {"MAX_PAUSE"_n, 0.75},
    {"MAX_SENTENCE_PAUSE"_n, 1.0},
};

nb::object to_python(const Constant &c) {
  return std::visit(
      [](auto value) {
        // The branch is chosen at compile time for each alternative, so every instantiation yields
        // the one return type std::visit requires.
        if constexpr (std::is_same_v<decltype(value), const char *>) return parlune::py_str(value);
        else if constexpr (std::is_same_v<decltype(value), long long>) return parlune::py_int(value);
        else return parlune::py_float(value);
      },
      c.value);
}

}  // namespace

// `import <module>`
nb::object import_module(const char *module) { return steal_or_throw(PyImport_ImportModule(module)); }

// `from <module> import <name>`: the runtime's own import machinery, then the
// attribute; a module without the attribute gives the ImportError that the
// import statement would give.
nb::object import_from(const Tonelet &m, const char *module, Name name) {
  const nb::object module_name = parlune::py_str(module);
  const nb::object fromlist = steal_or_throw(PyTuple_Pack(1, name.get()));
  // Level 0 makes the import absolute. The non-empty fromlist makes a dotted name give its last
  // module: "a.b" returns b, where an empty list would return a.
  const nb::object mod = steal_or_throw(
      PyImport_ImportModuleLevelObject(module_name.ptr(), m.dict(), nullptr, fromlist.ptr(), 0));

  // The null default turns a missing attribute into an invalid object instead of an exception, so
  // the error below can be built with its own message.
  nb::object value = parlune::getattr(mod, name, nb::handle());
  if (value.is_valid()) return value;

  // A module without a usable __file__ makes this call fail with an exception set. It must be
  // cleared before further Python calls, and path then stays null.
  nb::object path = nb::steal(PyModule_GetFilenameObject(mod.ptr()));
  if (!path.is_valid()) PyErr_Clear();
  nb::object message = steal_or_throw(
      path.is_valid() ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.get(),
                                             module_name.ptr(), path.ptr())
                      : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                             name.get(), module_name.ptr()));
  // A null path is accepted here and leaves the exception's path attribute as None.
  PyErr_SetImportError(message.ptr(), module_name.ptr(), path.ptr());
  throw nb::python_error();
}

// The imports come first because def_token and def_result fetch `dataclass` from the module
// namespace while they run.
void Tonelet::exec() {
  set("json"_n, import_module("json"));
  set("os"_n, import_module("os"));
  set("re"_n, import_module("re"));
  set("dataclass"_n, import_from(*this, "dataclasses", "dataclass"_n));
  set("SimpleNamespace"_n, import_from(*this, "types", "SimpleNamespace"_n));
  set("List"_n, import_from(*this, "typing", "List"_n));
  set("Optional"_n, import_from(*this, "typing", "Optional"_n));
  set("np"_n, import_module("numpy"));
  // The NumPy C API works through a function table that must be loaded before any array call, such
  // as PyArray_SimpleNew in the pipeline.
  parlune::import_numpy();
  set("Denoiser"_n, import_from(*this, "denoise", "Denoiser"_n));

  for (const Constant &c : kConstants)
    set(c.name, to_python(c));

  def_text_measures(*this);
  def_voice(*this);
  def_chunking(*this);
  def_measures(*this);
  def_backends(*this);
  def_unit_resample(*this);
  // Besides binding Token, this records the class's shape, which timed_tokens later compares
  // before it makes records directly.
  def_token(*this);
  def_estimate_tokens(*this);
  def_result(*this);
  def_resample(*this);
  def_clone_pipeline(*this);
  def_clone_until(*this);
}

}  // namespace tonelet

PARLUNE_MODULE(tonelet, tonelet::Tonelet)
