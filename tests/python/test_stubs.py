"""The type stubs: stub-only packages beside the modules, as type checkers
look for them, and what a type checker makes of code that uses the modules.
(scripts/test.sh checks the stubs against the modules with mypy's stubtest.)"""
import importlib.util
import os
import re
import subprocess
import sys
import textwrap

import pytest

MODULES = ["denoise", "tonelet", "glyphmend"]


@pytest.mark.parametrize("name", MODULES)
def test_each_module_has_its_stub_package_beside_it(name):
    folder = os.path.dirname(importlib.util.find_spec(name).origin)
    assert os.path.isfile(os.path.join(folder, f"{name}-stubs", "__init__.pyi"))


CLIENT = textwrap.dedent("""\
    import denoise
    import glyphmend
    import tonelet

    d = denoise.Denoiser()
    reveal_type(d.process([0.0, 0.5]))
    reveal_type(d.noise)
    pipe = tonelet.ClonePipeline("voices/narrator")
    for result in pipe("Some text."):
        reveal_type(result)
        reveal_type(result.tokens[0].end_ts)
    for item in tonelet.clone_until(lambda: pipe, "Some text.", 60, lambda rest: iter(rest)):
        reveal_type(item)
    reveal_type(tonelet.split_chunks("Some text."))
    reveal_type(glyphmend.fix_ocr_blocks([{"text": "IS it"}], "page.png"))
    tonelet.split_chunks("Some text.", max_chars="300")
    denoise.Denoiser(24000)
    """)

# Line of the client: what the type checker says there, as a pattern.
EXPECTED = {
    6: r"Revealed type is \"numpy\.ndarray\[.*float.*32Bit.*\]\"",
    7: r"Revealed type is \"(Union\[)?numpy\.ndarray\[.*32Bit.*(, None\]| \| None)\"",
    10: r"Revealed type is \"tonelet\.Result\"",
    11: r"Revealed type is \"(Union\[(builtins\.)?float, None\]|(builtins\.)?float \| None)\"",
    13: r"Revealed type is \"(Union\[tonelet\.Result, (builtins\.)?str\]|tonelet\.Result \| (builtins\.)?str)\"",
    14: r"Revealed type is \"(builtins\.)?list\[(builtins\.)?str\]\"",
    15: r"Revealed type is \"(builtins\.)?list\[(builtins\.)?dict\[(builtins\.)?str, Any\]\]\"",
    16: r"error: Argument \"max_chars\" to \"split_chunks\" has incompatible type \"str\"; expected \"int\"",
    17: r"error: Too many arguments for \"Denoiser\"",
}


def test_a_type_checker_reads_the_stubs(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "client.py").write_text(CLIENT)
    out = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"),
                          "--no-error-summary", "client.py"],
                         cwd=tmp_path, capture_output=True, text=True)
    said = {}
    for line in out.stdout.splitlines():
        m = re.fullmatch(r"client\.py:(\d+): (note|error): (.*?)(  \[[a-z-]+\])?", line)
        assert m, out.stdout + out.stderr
        said[int(m[1])] = m[3] if m[2] == "note" else "error: " + m[3]
    assert sorted(said) == sorted(EXPECTED), out.stdout
    for line, pattern in EXPECTED.items():
        assert re.fullmatch(pattern, said[line]), said[line]
