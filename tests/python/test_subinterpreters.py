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
