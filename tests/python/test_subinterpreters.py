"""An import of a module in a subinterpreter is refused with ImportError, and
the module in the main interpreter goes on working (run in a child process,
so that a crash shows as a failure instead of ending the test run)."""
import subprocess
import sys

import pytest

CHILD = r"""
import sys
try:
    import _interpreters as interpreters          # 3.13
    run = lambda i, code: interpreters.exec(i, code)
except ImportError:
    import _xxsubinterpreters as interpreters     # 3.9 to 3.12
    run = interpreters.run_string

import denoise, glyphmend, tonelet

calls = {
    "denoise": lambda: denoise.Denoiser().process([0.0] * 600).shape,
    "glyphmend": lambda: glyphmend.fix_ocr_case("this IS it"),
    "tonelet": lambda: tonelet.pause_limit("x. y"),
}
for name, call in calls.items():
    before = call()
    interp = interpreters.create()
    outcome = run(interp, f"import {name}")
    # 3.13 returns the error; earlier versions raise it.
    print(name, "refused" if outcome is not None else "imported")
    interpreters.destroy(interp)
    assert call() == before, name
"""


def test_subinterpreter_import_is_refused_and_the_main_module_keeps_working():
    try:
        import _interpreters  # noqa: F401
    except ImportError:
        pytest.importorskip("_xxsubinterpreters")
    code = CHILD
    if sys.version_info < (3, 13):
        code = code.replace("    outcome = run(interp, f\"import {name}\")",
                            "    try:\n        run(interp, f\"import {name}\")\n        outcome = None\n"
                            "    except Exception as error:\n        outcome = error")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["denoise", "refused", "glyphmend", "refused", "tonelet", "refused"]


LEGACY_CHILD = r"""
try:
    import _interpreters as interpreters          # 3.13
    make = lambda: interpreters.create(interpreters.new_config("legacy"))
    run = interpreters.exec                       # returns the error
except ImportError:
    import _xxsubinterpreters as interpreters     # 3.9 to 3.12
    make = lambda: interpreters.create(isolated=False)

    def run(interp, code):
        try:
            interpreters.run_string(interp, code)
        except Exception as error:
            return error

for name in ("denoise", "glyphmend", "tonelet"):
    interp = make()
    outcome = run(interp, f"import {name}")
    interpreters.destroy(interp)
    own = f"module {name} does not support loading in subinterpreters"
    print(name, "refused" if outcome is not None and own in str(outcome) else repr(outcome))
"""


def test_a_legacy_subinterpreter_is_refused_by_the_module_itself():
    """A subinterpreter that shares the main one's GIL, and that imports the
    module before the main interpreter imported anything, is refused too:
    the runtime lets such an interpreter load a module that declares no
    support for subinterpreters, and NumPy then loads in it as well."""
    try:
        import _interpreters  # noqa: F401
    except ImportError:
        pytest.importorskip("_xxsubinterpreters")
    out = subprocess.run([sys.executable, "-c", LEGACY_CHILD], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["denoise", "refused", "glyphmend", "refused", "tonelet", "refused"]
