import dataclasses
import gc
import importlib.util
import inspect
import json
import os
import re
import subprocess
import sys
import types
import typing

import numpy as np
import pytest

import denoise
import tonelet

CONSTANTS = [
    ("CLONE_PREFIX", "clone:"),
    ("MODEL_REPO", "mlx-community/Qwen3-TTS-12Hz-0.6B-Base-8bit"),
    ("CUDA_MODEL_REPO", "Qwen/Qwen3-TTS-12Hz-0.6B-Base"),
    ("SAMPLE_RATE", 24000),
    ("MIN_REF_SECONDS", 20),
    ("MAX_CHUNK_CHARS", 300),
    ("SILENCE_RMS", 0.01),
    ("EDGE_SILENCE", 0.25),
    ("SIMILARITY_THRESHOLD", 0.96),
    ("MAX_ATTEMPTS", 3),
    ("MAX_PEAK", 0.95),
    ("MAX_SPAN_RATIO", 1.4),
    ("SPAN_SLACK", 0.5),
    ("MAX_PAUSE", 0.75),
    ("MAX_SENTENCE_PAUSE", 1.0),
]


@pytest.fixture(scope="module")
def import_order():
    """The module's names in the order a fresh import binds them."""
    out = subprocess.run([sys.executable, "-c", "import tonelet; print(' '.join(vars(tonelet)))"],
                         capture_output=True, text=True, check=True)
    return out.stdout.split()


def test_constants_values_types_and_order(import_order):
    names = [n for n in import_order if n in dict(CONSTANTS)]
    assert names == [n for n, _ in CONSTANTS]
    for name, value in CONSTANTS:
        got = getattr(tonelet, name)
        assert type(got) is type(value) and got == value, name


def test_imported_names_are_the_runtime_objects():
    assert tonelet.json is json and tonelet.os is os and tonelet.re is re
    assert tonelet.dataclass is dataclasses.dataclass
    assert tonelet.SimpleNamespace is types.SimpleNamespace
    assert tonelet.List is typing.List and tonelet.Optional is typing.Optional
    assert tonelet.np is np
    assert tonelet.Denoiser is denoise.Denoiser
    assert not hasattr(tonelet, "__all__")


def test_namespace_order_of_imports_constants_and_records(import_order):
    imports = ["json", "os", "re", "dataclass", "SimpleNamespace", "List", "Optional", "np", "Denoiser"]
    order = imports + ["CLONE_PREFIX", "MAX_SENTENCE_PAUSE", "trim_silence", "speech_rms",
                       "voiced_span", "match_loudness", "_unit", "_resample", "Token", "Result",
                       "resample"]
    positions = [import_order.index(n) for n in order]
    assert positions == sorted(positions)


SIGNATURES = {
    "pause_limit": "(text)",
    "letter_count": "(text)",
    "is_clone_voice": "(voice)",
    "load_voice": "(voice_dir)",
    "split_chunks": "(text, max_chars=300)",
    "spoken_text": "(text)",
    "trim_silence": "(audio, sr=24000)",
    "speech_rms": "(audio, sr=24000)",
    "voiced_span": "(audio, sr=24000)",
    "match_loudness": "(audio, target_rms, sr=24000)",
    "_unit": "(e)",
    "_resample": "(audio, sr, target)",
    "estimate_tokens": "(text, voiced_start, voiced_end)",
    "resample": "(audio, sr)",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_functions_carry_their_signature_and_a_docstring(name, signature):
    fn = getattr(tonelet, name)
    assert str(inspect.signature(fn)) == signature
    assert inspect.getdoc(fn).strip() and fn.__module__ == "tonelet"


def test_a_second_instance_reads_its_own_names():
    spec = importlib.util.find_spec("tonelet")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not tonelet and other.pause_limit is not tonelet.pause_limit
    other.MAX_PAUSE = "second"
    other.SILENCE_RMS = 1.0
    other.Token = lambda text, whitespace: types.SimpleNamespace(text=text)
    assert other.pause_limit("x") == "second" and tonelet.pause_limit("x") == 0.75
    loud = np.full(4800, 0.5, np.float32)
    assert other.voiced_span(loud) == (0.0, 0.0) and tonelet.voiced_span(loud)[0] == pytest.approx(0.2)
    assert type(other.estimate_tokens("a", 0.0, 1.0)[0]) is types.SimpleNamespace
    assert type(tonelet.estimate_tokens("a", 0.0, 1.0)[0]) is tonelet.Token
    del other
    gc.collect()
    assert tonelet.pause_limit("x. y") == 1.0


# Records ------------------------------------------------------------------


def test_token_fields_defaults_and_keywords():
    t = tonelet.Token("word", " ")
    assert (t.text, t.whitespace, t.start_ts, t.end_ts) == ("word", " ", None, None)
    k = tonelet.Token(end_ts=0.5, start_ts=0.25, whitespace="", text="x")
    assert (k.text, k.whitespace, k.start_ts, k.end_ts) == ("x", "", 0.25, 0.5)
    k.start_ts = 1.0
    assert k.start_ts == 1.0
    assert repr(t) == "Token(text='word', whitespace=' ', start_ts=None, end_ts=None)"
    assert [f.name for f in dataclasses.fields(tonelet.Token)] == ["text", "whitespace", "start_ts", "end_ts"]
    assert tonelet.Token.__annotations__ == {
        "text": "str", "whitespace": "str", "start_ts": "Optional[float]", "end_ts": "Optional[float]"}
    assert tonelet.Token.__module__ == "tonelet" and tonelet.Token.__qualname__ == "Token"
    assert tonelet.Token.__bases__ == (object,) and type(tonelet.Token) is type


def test_token_equality_and_hash():
    a = tonelet.Token("a", " ", 0.0, 0.1)
    assert a == tonelet.Token("a", " ", 0.0, 0.1)
    assert a != tonelet.Token("a", "", 0.0, 0.1)
    assert a != ("a", " ", 0.0, 0.1) and a != ["a", " ", 0.0, 0.1]
    assert a.__eq__(("a", " ", 0.0, 0.1)) is NotImplemented
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)
    with pytest.raises(TypeError):
        a < a


@pytest.mark.parametrize("args, kwargs", [
    (("a",), {}),
    (("a", " "), {"cloned": True}),
    (("a", " ", None, None, None), {}),
])
def test_token_constructor_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        tonelet.Token(*args, **kwargs)


def test_result_fields_and_cloned_flag():
    out = types.SimpleNamespace(audio=np.zeros(3, np.float32))
    r = tonelet.Result(graphemes="Hi.", tokens=[], output=out, text_index=2)
    assert r.phonemes == "" and r.cloned is True and tonelet.Result.cloned is True
    assert [f.name for f in dataclasses.fields(tonelet.Result)] == [
        "graphemes", "tokens", "output", "text_index", "phonemes"]
    assert tonelet.Result.__annotations__ == {
        "graphemes": "str", "tokens": "List[Token]", "output": "SimpleNamespace",
        "text_index": "int", "phonemes": "str"}
    assert "cloned" not in repr(r) and repr(r).startswith("Result(graphemes='Hi.', tokens=[], output=")
    assert tonelet.Result("a", [], 1, 0, "p").phonemes == "p"
    with pytest.raises(TypeError, match="cloned"):
        tonelet.Result("a", [], out, 0, cloned=False)
    with pytest.raises(TypeError, match="unhashable"):
        hash(r)


def test_result_equality_compares_fields():
    out = types.SimpleNamespace(audio=np.zeros(3, np.float32))
    r = tonelet.Result("a", [], out, 0)
    assert r == r
    assert tonelet.Result("a", [tonelet.Token("a", "")], 1, 0) == tonelet.Result("a", [tonelet.Token("a", "")], 1, 0)
    other = tonelet.Result("a", [], types.SimpleNamespace(audio=np.zeros(3, np.float32)), 0)
    with pytest.raises(ValueError, match="ambiguous"):
        r == other


# Import failures ----------------------------------------------------------


def _import_in(folder, tmp_path, prelude=""):
    so = tonelet.__file__
    os.symlink(so, os.path.join(folder, os.path.basename(so)))
    env = dict(os.environ, PYTHONPATH=str(folder))
    code = (prelude + "import sys\ntry:\n import tonelet\nexcept BaseException as e:\n"
            " print(type(e).__name__); print(getattr(e, 'name', None)); print(e)\n"
            "else:\n print('imported')\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                         capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def test_import_fails_without_denoise(tmp_path):
    folder = tmp_path / "lib"
    folder.mkdir()
    # An installed denoise elsewhere on the path must not be found either.
    kind, name, msg = _import_in(folder, tmp_path, "import sys; sys.modules['denoise'] = None\n")
    assert kind == "ModuleNotFoundError" and name == "denoise" and "denoise" in msg


def test_import_fails_when_denoise_lacks_denoiser(tmp_path):
    folder = tmp_path / "lib"
    folder.mkdir()
    (folder / "denoise.py").write_text("N_FFT = 512\n")
    kind, name, msg = _import_in(folder, tmp_path)
    assert kind == "ImportError" and name == "denoise"
    assert msg.startswith("cannot import name 'Denoiser' from 'denoise' (")
    assert "denoise.py" in msg


def test_import_takes_any_denoiser(tmp_path):
    folder = tmp_path / "lib"
    folder.mkdir()
    (folder / "denoise.py").write_text("class Denoiser:\n    pass\n")
    assert _import_in(folder, tmp_path) == ["imported"]
