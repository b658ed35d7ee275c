"""Legal but unusual Python code against the modules: an array reshaped
while a call reads it, a second instance of a module, a record class whose
attribute is replaced by a property, a stream with a burst at the edge of
the float range. Where the fault to catch is a crash or a read outside a
buffer, the scenario runs in a child interpreter (with the environment of
this one, so under the sanitizers too), and a crash fails that one test."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import denoise

# Each child exits 0 when the module behaved soundly and 1 on a wrong
# result; it prints what it saw, for the failure message.
CHILDREN = {
    "the bullet test reads a page reshaped while its geometry is read": """
        import numpy as np
        import glyphmend

        H = W = 1000
        gray = np.full((H, W), 255, np.uint8)

        class Geometry(dict):
            def __getitem__(self, key):
                if key == "x1" and gray.shape == (H, W):
                    gray.shape = (1, H * W)  # the same pixels, one row
                return dict.__getitem__(self, key)

        try:
            result = glyphmend._has_bullet(gray, Geometry(x1=0.5, y1=0.2, y2=0.4))
        except Exception as error:  # refusing is sound; reading outside the pixels is not
            print("raised", type(error).__name__, error)
        else:
            print("result:", result)
            sys.exit(0 if result is False else 1)  # a white page has no bullet
    """,
    "a second instance of a module leaves the first one's names alone": """
        import importlib.util
        import glyphmend
        import tonelet

        failed = False
        for mod, check in [
            (tonelet, lambda m: m.pause_limit("no boundary in this chunk")),
            (glyphmend, lambda m: m.fix_ocr_case("this IS it")),
        ]:
            before = check(mod)
            spec = importlib.util.find_spec(mod.__name__)
            try:
                other = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(other)
            except ImportError as error:  # refusing a second instance is sound
                print(mod.__name__, "second instance refused:", error)
            else:
                if mod is tonelet:
                    other.MAX_PAUSE = "changed in the second instance"
                else:
                    other._OCR_CASE_WORDS = frozenset()
                del other
            after = check(mod)
            print(mod.__name__, "before:", before, "after:", after)
            failed |= after != before
        sys.exit(1 if failed else 0)
    """,
    "word times stay put when Token keeps its end time through a property": """
        import tonelet

        text = "one two three four five six seven eight"
        expected = [(t.start_ts, t.end_ts) for t in tonelet.estimate_tokens(text, 0.0, 8.0)]

        def fset(self, value):  # keeps an equal float, not the object given
            self.__dict__["_end"] = None if value is None else value * 1.0

        tonelet.Token.end_ts = property(lambda self: self.__dict__.get("_end"), fset)
        for _ in range(1000):
            got = [(t.start_ts, t.end_ts) for t in tonelet.estimate_tokens(text, 0.0, 8.0)]
            if got != expected:
                print("word times differ:", got[:3], "expected", expected[:3])
                sys.exit(1)
    """,
}


@pytest.mark.parametrize("code", CHILDREN.values(), ids=CHILDREN.keys())
def test_scenario_runs_soundly_in_a_child_interpreter(code, tmp_path):
    # Started in an empty folder, so that no source folder of the
    # repository stands in for an installed module.
    child = subprocess.run([sys.executable, "-c", "import sys\n" + textwrap.dedent(code)],
                           capture_output=True, text=True, cwd=tmp_path)
    assert child.returncode == 0, child.stdout + child.stderr


@pytest.mark.parametrize("level", [1e15, 1e30, 1e37, 3e38])
def test_denoiser_output_is_finite_again_once_a_loud_burst_has_passed(level):
    rng = np.random.default_rng(1)
    speech = (rng.standard_normal(24000 * 3) * 0.05).astype(np.float32)
    x = np.concatenate([speech[:24000], np.full(1024, level, np.float32), speech[24000:]])
    d = denoise.Denoiser()
    with np.errstate(all="ignore"):
        out = np.concatenate([d.process(x[i:i + 4096]) for i in range(0, len(x), 4096)] + [d.flush()])
    assert len(out) == len(x) + 256
    assert np.isfinite(out[-24000:]).all()
