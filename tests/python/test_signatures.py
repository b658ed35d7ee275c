"""The modules' callables as tools see them: the classes' signatures and
docstrings, the methods' signatures, and the check that makes a declared
parameter list agree with its C++ function when the module is compiled."""
import concurrent.futures
import inspect
import os
import shutil
import subprocess
import sysconfig
import textwrap

import pytest

import denoise
import glyphmend
import tonelet

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CLASSES = [
    (denoise.Denoiser, "()"),
    (tonelet.ClonePipeline, "(voice_dir, model=None)"),
    (tonelet.MLXModel, "(model=None)"),
    (tonelet.CUDAModel, "()"),
]


@pytest.mark.parametrize("cls, signature", CLASSES, ids=[c.__name__ for c, _ in CLASSES])
def test_classes_show_their_constructor_signature_and_no_docstring(cls, signature):
    assert str(inspect.signature(cls)) == signature
    assert cls.__doc__ is None
    # A subclass shows its own constructor, or the inherited one.
    own = type("Own", (cls,), {"__init__": lambda self, a, b=2: None})
    assert str(inspect.signature(own)) == "(a, b=2)"
    assert str(inspect.signature(type("Inherits", (cls,), {}))) == signature


def test_method_signatures_bound_and_unbound():
    d = denoise.Denoiser()
    assert str(inspect.signature(denoise.Denoiser.process)) == "(self, /, chunk)"
    assert str(inspect.signature(d.process)) == "(chunk)"
    assert str(inspect.signature(d.flush)) == "()"
    call = tonelet.ClonePipeline.__call__
    assert str(inspect.signature(call)) == "(self, text, voice=None, speed=1, split_pattern='\\\\n+')"
    assert str(inspect.signature(glyphmend.fix_ocr_blocks)) == "(blocks, image_path, layer=None)"


# --- Declarations are checked when they compile ---------------------------------------

DECLARATIONS = textwrap.dedent("""\
    #include "common/py/function.h"
    namespace nb = nanobind;
    namespace {
    struct State final : parlune::Module {
      using Module::Module;
      void exec() override {}
    };
    struct Object {
      PyObject_HEAD
    };
    nb::object function(State &, nb::handle, nb::handle) { return nb::none(); }
    nb::object type_method(Object &, nb::handle) { return nb::none(); }
    }  // namespace
    void declare(State &m) {
      parlune::def<function>(m, "function", FUNCTION, "");
      parlune::method<function>(m, "method", METHOD, "");
      parlune::type_method<type_method>("type_method", TYPE_METHOD, "");
    }
    """)

RIGHT = {"FUNCTION": '{"a", {"b", parlune::none_default()}}', "METHOD": '{"self", "b"}',
         "TYPE_METHOD": '{"chunk"}'}


def compiler_command():
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("clang++")
    try:
        import nanobind
    except ImportError:
        pytest.skip("nanobind is not installed")
    if not compiler:
        pytest.skip("no C++ compiler")
    return [compiler, "-std=c++20", "-fsyntax-only", "-x", "c++", "-", "-I", ROOT,
            "-I", nanobind.include_dir(), "-I", sysconfig.get_paths()["include"]]


CHANGES = [
    (None, None),
    ("FUNCTION", '{"a", "b", "c"}'),   # longer than the C++ function's arguments
    ("FUNCTION", '{"a"}'),
    ("FUNCTION", "{}"),
    ("METHOD", '{"b"}'),               # the instance left out
    ("TYPE_METHOD", '{"self", "chunk"}'),
]


def test_a_parameter_list_of_another_length_does_not_compile():
    command = compiler_command()

    def compile_with(change):
        key, params = change
        macros = dict(RIGHT, **({key: params} if key else {}))
        source = "".join(f"#define {k} {v}\n" for k, v in macros.items()) + DECLARATIONS
        return subprocess.run(command, input=source, capture_output=True, text=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(compile_with, CHANGES))
    for (key, params), out in zip(CHANGES, results):
        if key is None:
            assert out.returncode == 0, out.stderr
        else:
            assert out.returncode != 0, (key, params)
            assert "names a different number of parameters" in out.stderr, (key, params, out.stderr[-2000:])
