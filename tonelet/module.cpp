// The engine module: imports, constants, records and the order of its names.
#define PARLUNE_NUMPY_IMPORT
#include "common/pymodule.h"
#include "common/pynumpy.h"
#include "bindings.h"

namespace nb = nanobind;

namespace tonelet {
parlune::Namespace &ns() {
  static parlune::Namespace instance;
  return instance;
}
}  // namespace tonelet

namespace {

using parlune::check;
using parlune::steal_or_throw;

// `from <module> import <name>`: the runtime's own import machinery, then the
// attribute; a module without the attribute gives the ImportError that the
// import statement would give.
nb::object import_from(nb::module_ &into, const char *module, const char *name) {
  nb::object mod_name = steal_or_throw(PyUnicode_FromString(module));
  nb::object attr_name = steal_or_throw(PyUnicode_FromString(name));
  nb::object fromlist = steal_or_throw(PyTuple_Pack(1, attr_name.ptr()));
  nb::object mod = steal_or_throw(PyImport_ImportModuleLevelObject(
      mod_name.ptr(), PyModule_GetDict(into.ptr()), nullptr, fromlist.ptr(), 0));

  PyObject *value = PyObject_GetAttr(mod.ptr(), attr_name.ptr());
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();

  nb::object path = nb::steal(PyModule_GetFilenameObject(mod.ptr()));
  if (!path.is_valid()) PyErr_Clear();
  nb::object msg = steal_or_throw(
      path.is_valid()
          ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr_name.ptr(), mod_name.ptr(), path.ptr())
          : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", attr_name.ptr(),
                                 mod_name.ptr()));
  PyErr_SetImportError(msg.ptr(), mod_name.ptr(), path.ptr());
  throw nb::python_error();
}

void def_constants(nb::module_ &m) {
  m.attr("CLONE_PREFIX") = "clone:";
  m.attr("MODEL_REPO") = "mlx-community/Qwen3-TTS-12Hz-0.6B-Base-8bit";
  m.attr("CUDA_MODEL_REPO") = "Qwen/Qwen3-TTS-12Hz-0.6B-Base";
  m.attr("SAMPLE_RATE") = 24000;
  m.attr("MIN_REF_SECONDS") = 20;
  m.attr("MAX_CHUNK_CHARS") = 300;
  m.attr("SILENCE_RMS") = 0.01;
  m.attr("EDGE_SILENCE") = 0.25;
  m.attr("SIMILARITY_THRESHOLD") = 0.96;
  m.attr("MAX_ATTEMPTS") = 3;
  m.attr("MAX_PEAK") = 0.95;
  m.attr("MAX_SPAN_RATIO") = 1.4;
  m.attr("SPAN_SLACK") = 0.5;
  m.attr("MAX_PAUSE") = 0.75;
  m.attr("MAX_SENTENCE_PAUSE") = 1.0;
}

// One record class: a plain class made from its body's namespace (string
// annotations, then the class attributes in body order), passed through the
// `dataclass` decorator bound in the module at this moment.
struct Field {
  const char *name;
  const char *annotation;
};
struct ClassAttr {
  const char *name;
  nb::object value;
};

void def_record(nb::module_ &m, const char *name, std::initializer_list<Field> fields,
                std::initializer_list<ClassAttr> attrs) {
  nb::object body = steal_or_throw(PyDict_New());
  check(PyDict_SetItemString(body.ptr(), "__module__", nb::str("tonelet").ptr()) == 0);
  check(PyDict_SetItemString(body.ptr(), "__qualname__", nb::str(name).ptr()) == 0);
  nb::object annotations = steal_or_throw(PyDict_New());
  for (const Field &f : fields)
    check(PyDict_SetItemString(annotations.ptr(), f.name, nb::str(f.annotation).ptr()) == 0);
  check(PyDict_SetItemString(body.ptr(), "__annotations__", annotations.ptr()) == 0);
  for (const ClassAttr &a : attrs)
    check(PyDict_SetItemString(body.ptr(), a.name, a.value.ptr()) == 0);

  nb::object bases = steal_or_throw(PyTuple_Pack(1, reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
  nb::str cls_name(name);
  nb::object cls = steal_or_throw(PyObject_CallFunctionObjArgs(
      reinterpret_cast<PyObject *>(&PyType_Type), cls_name.ptr(), bases.ptr(), body.ptr(), nullptr));

  static const parlune::Name dataclass("dataclass");
  const nb::object decorator = tonelet::ns()[dataclass];
  nb::object record = steal_or_throw(PyObject_CallOneArg(decorator.ptr(), cls.ptr()));
  m.attr(name) = record;
}

void def_token(nb::module_ &m) {
  def_record(m, "Token",
             {{"text", "str"},
              {"whitespace", "str"},
              {"start_ts", "Optional[float]"},
              {"end_ts", "Optional[float]"}},
             {{"start_ts", nb::none()}, {"end_ts", nb::none()}});
}

void def_result(nb::module_ &m) {
  def_record(m, "Result",
             {{"graphemes", "str"},
              {"tokens", "List[Token]"},
              {"output", "SimpleNamespace"},
              {"text_index", "int"},
              {"phonemes", "str"}},
             {{"cloned", nb::borrow(Py_True)}, {"phonemes", nb::str("")}});
}

}  // namespace

PARLUNE_MODULE(tonelet, m) {
  using namespace tonelet;
  ns().bind(m);
  m.attr("json") = nb::module_::import_("json");
  m.attr("os") = nb::module_::import_("os");
  m.attr("re") = nb::module_::import_("re");
  m.attr("dataclass") = import_from(m, "dataclasses", "dataclass");
  m.attr("SimpleNamespace") = import_from(m, "types", "SimpleNamespace");
  m.attr("List") = import_from(m, "typing", "List");
  m.attr("Optional") = import_from(m, "typing", "Optional");
  m.attr("np") = nb::module_::import_("numpy");
  parlune::import_numpy();
  m.attr("Denoiser") = import_from(m, "denoise", "Denoiser");

  def_constants(m);

  def_pause_limit(m);
  def_letter_count(m);
  def_voice(m);
  def_chunking(m);
  def_measures(m);
  // MLXModel, CUDAModel, load_model come here.
  def_unit_resample(m);
  def_token(m);
  def_estimate_tokens(m);
  def_result(m);
  def_resample(m);
  // ClonePipeline, clone_until come here.
}
