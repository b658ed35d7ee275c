"""The speech-model back-ends MLXModel and CUDAModel and load_model, over
stand-in modules for mlx.core, mlx_audio, faster_qwen3_tts, librosa and
soundfile put into sys.modules, so that every outside call is seen and
steered."""
import inspect
import os
import subprocess
import sys
import tempfile
import types

import numpy as np
import pytest

import tonelet

OUTSIDE = ["mlx", "mlx.core", "mlx_audio", "mlx_audio.utils", "mlx_audio.tts", "mlx_audio.tts.utils",
           "faster_qwen3_tts", "librosa", "soundfile", "tempfile"]


# --- Stand-ins ------------------------------------------------------------------------


class Calls(list):
    """(name, args, keyword items in order) of every call seen."""

    def named(self, name):
        return [c for c in self if c[0] == name]


class FakeArray:
    """What the stand-in mx.array makes: the samples, and the NumPy view back."""

    def __init__(self, data):
        self.data = np.asarray(data)

    def __array__(self, dtype=None, copy=None):
        return self.data if dtype is None else self.data.astype(dtype)


def module(monkeypatch, name, **attrs):
    mod = types.ModuleType(name)
    mod.__dict__.update(attrs)
    monkeypatch.setitem(sys.modules, name, mod)
    return mod


@pytest.fixture
def calls():
    return Calls()


@pytest.fixture
def mx(monkeypatch, calls):
    def array(a):
        calls.append(("array", (a,), []))
        return FakeArray(a)

    def clear_cache(*args, **kwargs):
        calls.append(("clear_cache", args, list(kwargs.items())))

    core = module(monkeypatch, "mlx.core", array=array, clear_cache=clear_cache)
    module(monkeypatch, "mlx", __path__=[], core=core)
    return core


@pytest.fixture
def mlx_audio(monkeypatch, calls):
    """The speech package: `load` gives a RawModel, `load_audio` a float64 list."""
    def load(*args, **kwargs):
        calls.append(("load", args, list(kwargs.items())))
        return RawModel(calls, sample_rate=22050)

    def load_audio(*args, **kwargs):
        calls.append(("load_audio", args, list(kwargs.items())))
        return [[0.5, -0.25], [0.125, 1.0]]

    tts_utils = module(monkeypatch, "mlx_audio.tts.utils", load=load)
    utils = module(monkeypatch, "mlx_audio.utils", load_audio=load_audio)
    tts = module(monkeypatch, "mlx_audio.tts", __path__=[], utils=tts_utils)
    module(monkeypatch, "mlx_audio", __path__=[], tts=tts, utils=utils)
    return utils


def block(monkeypatch, *names):
    """The modules `names` cannot be imported."""
    for name in names:
        monkeypatch.setitem(sys.modules, name, None)


class RawModel:
    """An MLX speech model: `segments` are the audio values its generate yields."""

    def __init__(self, calls, sample_rate=24000, segments=(), vector=(3.0, 4.0)):
        self.calls = calls
        self.sample_rate = sample_rate
        self.segments = segments
        self.vector = vector

    def generate(self, *args, **kwargs):
        self.calls.append(("generate", args, list(kwargs.items())))
        return iter([types.SimpleNamespace(audio=a) for a in self.segments])

    def extract_speaker_embedding(self, *args, **kwargs):
        self.calls.append(("extract", args, list(kwargs.items())))
        if isinstance(self.vector, BaseException):
            raise self.vector
        return self.vector


class Tensor:
    """A speaker vector as the CUDA package hands it out: float, cpu, numpy."""

    def __init__(self, data, steps):
        self.data, self.steps = data, steps

    def float(self):
        self.steps.append("float")
        return Tensor(self.data, self.steps)

    def cpu(self):
        self.steps.append("cpu")
        return Tensor(self.data, self.steps)

    def numpy(self):
        self.steps.append("numpy")
        return np.asarray(self.data)


class CudaPackage:
    """A loaded FasterQwen3TTS: generate_voice_clone answers `answer`, the
    clone-prompt builder answers `prompt` (or raises it)."""

    def __init__(self, calls, repo):
        self.calls, self.repo = calls, repo
        self.answer = ([np.arange(4, dtype=np.float64)], 24000)
        self.steps = []
        self.prompt = [types.SimpleNamespace(ref_spk_embedding=Tensor([0.0, 3.0, 4.0], self.steps))]
        self.model = types.SimpleNamespace(create_voice_clone_prompt=self.build)

    def generate_voice_clone(self, *args, **kwargs):
        self.calls.append(("generate_voice_clone", args, list(kwargs.items())))
        return self.answer

    def build(self, *args, **kwargs):
        self.calls.append(("create_voice_clone_prompt", args, list(kwargs.items())))
        if isinstance(self.prompt, BaseException):
            raise self.prompt
        return self.prompt


@pytest.fixture
def cuda(monkeypatch, calls, tmp_path):
    """faster_qwen3_tts, librosa and soundfile stand-ins; temporary folders
    go under tmp_path."""
    class FasterQwen3TTS:
        @staticmethod
        def from_pretrained(*args, **kwargs):
            calls.append(("from_pretrained", args, list(kwargs.items())))
            return CudaPackage(calls, args[0])

    def load(*args, **kwargs):
        calls.append(("librosa.load", args, list(kwargs.items())))
        return librosa.answer

    def write(*args, **kwargs):
        calls.append(("write", args, list(kwargs.items())))
        if soundfile.error:
            raise soundfile.error
        with open(args[0], "wb") as f:
            f.write(b"RIFF")

    module(monkeypatch, "faster_qwen3_tts", FasterQwen3TTS=FasterQwen3TTS)
    librosa = module(monkeypatch, "librosa", load=load, answer=(np.array([0.5, 0.25], np.float64), 24000))
    soundfile = module(monkeypatch, "soundfile", write=write, error=None)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return types.SimpleNamespace(librosa=librosa, soundfile=soundfile)


def unpack_error(value):
    """The error the runtime's own `a, b = value` raises."""
    try:
        a, b = value
    except (TypeError, ValueError) as e:
        return type(e), str(e)
    raise AssertionError("unpacked")


# --- Importing the engine ---------------------------------------------------------------


def test_importing_the_engine_imports_no_outside_package():
    code = ("import sys\n"
            f"names = {OUTSIDE!r}\n"
            "for n in names: sys.modules[n] = None\n"
            "import tonelet\n"
            "assert all(sys.modules[n] is None for n in names)\n"
            "print(tonelet.MLXModel.__name__, tonelet.CUDAModel.__name__, tonelet.load_model.__name__)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["MLXModel", "CUDAModel", "load_model"]


SIGNATURES = {
    "MLXModel": {"__init__": "(self, model=None)", "load_audio": "(self, path)",
                 "generate": "(self, text, ref_audio, ref_text, max_tokens)", "embedding": "(self, audio)"},
    "CUDAModel": {"__init__": "(self)", "load_audio": "(self, path)", "_ref_path": "(self, ref_audio)",
                  "generate": "(self, text, ref_audio, ref_text, max_tokens)", "embedding": "(self, audio)"},
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_classes_are_plain_with_methods_in_order(name):
    cls = getattr(tonelet, name)
    assert cls.__bases__ == (object,) and type(cls) is type and cls.__module__ == "tonelet"
    assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == list(SIGNATURES[name])
    for method, signature in SIGNATURES[name].items():
        assert str(inspect.signature(getattr(cls, method))) == signature
    assert str(inspect.signature(tonelet.load_model)) == "()"


# --- MLXModel ---------------------------------------------------------------------------


def test_mlx_model_given_a_model_loads_nothing(monkeypatch, mx, calls):
    block(monkeypatch, "mlx_audio", "mlx_audio.tts", "mlx_audio.tts.utils")
    raw = RawModel(calls, sample_rate=16000)
    backend = tonelet.MLXModel(raw)
    assert list(vars(backend)) == ["mx", "model", "sample_rate"]
    assert backend.mx is mx and backend.model is raw and backend.sample_rate == 16000
    assert calls == []


def test_mlx_model_without_a_model_loads_model_repo_at_the_call(monkeypatch, mx, mlx_audio, calls):
    monkeypatch.setattr(tonelet, "MODEL_REPO", "local/voice")
    backend = tonelet.MLXModel()
    assert calls == [("load", ("local/voice",), [])]
    assert isinstance(backend.model, RawModel) and backend.sample_rate == 22050


@pytest.mark.parametrize("blocked", [["mlx.core"], ["mlx", "mlx.core"]])
def test_mlx_model_needs_mlx_even_with_a_model(monkeypatch, calls, blocked):
    block(monkeypatch, *blocked)
    with pytest.raises(ImportError, match="mlx"):
        tonelet.MLXModel(RawModel(calls))


def test_mlx_model_imports_mlx_at_each_construction(monkeypatch, mx, calls):
    first = tonelet.MLXModel(RawModel(calls))
    other = module(monkeypatch, "mlx.core")
    sys.modules["mlx"].core = other
    assert first.mx is mx and tonelet.MLXModel(RawModel(calls)).mx is other


def test_mlx_load_audio_reads_at_sample_rate_as_float32(monkeypatch, mx, mlx_audio, calls):
    backend = tonelet.MLXModel(RawModel(calls, sample_rate=16000))
    audio = backend.load_audio(path="take.wav")
    assert calls == [("load_audio", ("take.wav",), [("sample_rate", 16000)])]
    assert audio.dtype == np.float32 and audio.shape == (2, 2)  # no reshaping
    # The loader is imported on every call.
    monkeypatch.setattr(mlx_audio, "load_audio", lambda path, sample_rate: np.ones(3, np.float32))
    assert backend.load_audio("take.wav").tolist() == [1.0, 1.0, 1.0]


def test_mlx_generate_passes_keywords_in_order_and_clears_the_cache(mx, calls):
    raw = RawModel(calls, segments=[np.array([1.0, 2.0, 3.0]), [[4.0, 5.0], [6.0, 7.0]]])
    backend = tonelet.MLXModel(raw)
    ref = np.zeros(5, np.float32)
    audio = backend.generate("Hello there.", ref, "Reference words.", 321)
    (array, generate, clear) = calls
    assert array[0] == "array" and array[1][0] is ref
    assert generate[0] == "generate" and generate[1] == ()
    assert [k for k, _ in generate[2]] == ["text", "ref_audio", "ref_text", "lang_code", "max_tokens", "split_pattern"]
    kw = dict(generate[2])
    assert isinstance(kw["ref_audio"], FakeArray) and kw["ref_audio"].data is ref
    assert (kw["text"], kw["ref_text"], kw["lang_code"], kw["max_tokens"], kw["split_pattern"]) == (
        "Hello there.", "Reference words.", "english", 321, "")
    assert clear == ("clear_cache", (), [])
    # Segments joined in order, a two-dimensional one row by row.
    assert audio.dtype == np.float32 and audio.tolist() == [1, 2, 3, 4, 5, 6, 7]


@pytest.mark.parametrize("segments, expected", [
    ([], []),
    ([np.array([0.5, 0.25, 0.125]), np.array([1.0, -1.0])], [0.5, 0.25, 0.125, 1.0, -1.0]),
    ([np.zeros(0), [2.0]], [2.0]),
    ([np.float64(0.75)], [0.75]),  # a scalar segment is one sample
])
def test_mlx_generate_joins_segments(mx, calls, segments, expected):
    audio = tonelet.MLXModel(RawModel(calls, segments=segments)).generate("a", np.zeros(1), "b", 10)
    assert type(audio) is np.ndarray and audio.dtype == np.float32 and audio.ndim == 1
    assert audio.tolist() == expected
    assert len(calls.named("clear_cache")) == 1


def failing_segments():
    yield types.SimpleNamespace(audio=np.ones(2))
    raise RuntimeError("model fault")


@pytest.mark.parametrize("generate, error", [
    (lambda **kw: (_ for _ in ()).throw(RuntimeError("model fault")), RuntimeError),  # raises when iterated
    (lambda **kw: failing_segments(), RuntimeError),
    (lambda **kw: [types.SimpleNamespace(audio="not samples")], ValueError),
    (lambda **kw: [types.SimpleNamespace()], AttributeError),
    (lambda **kw: 42, TypeError),
])
def test_mlx_generate_failure_reaches_the_caller_without_clearing(mx, calls, generate, error):
    raw = RawModel(calls)
    raw.generate = generate
    backend = tonelet.MLXModel(raw)
    with pytest.raises(error):
        backend.generate("a", np.zeros(1), "b", 10)
    assert calls.named("clear_cache") == []
    raw.generate = lambda **kw: [types.SimpleNamespace(audio=[1.0])]
    backend.generate("a", np.zeros(1), "b", 10)
    assert len(calls.named("clear_cache")) == 1


def test_mlx_generate_looks_up_np_and_reads_attributes_at_each_use(monkeypatch, mx, calls):
    used = []

    class Np:
        def __getattr__(self, name):
            used.append(name)
            return getattr(np, name)

    backend = tonelet.MLXModel(RawModel(calls, segments=[[1.0], [2.0]]))
    monkeypatch.setattr(tonelet, "np", Np())
    assert backend.generate("a", np.zeros(1), "b", 10).tolist() == [1.0, 2.0]
    assert used == ["asarray", "float32"] * 2 + ["concatenate"]
    used.clear()
    backend.model = RawModel(calls, segments=[])
    assert backend.generate("a", np.zeros(1), "b", 10).size == 0
    assert used == ["zeros", "float32"]


EMBEDDING_CASES = [
    # (what the model offers, sample rate, expected result)
    ("vector", 24000, [0.6, 0.8]),
    ("vector", 24000.0, [0.6, 0.8]),
    ("vector", 44100, None),
    ("missing", 24000, None),
    ("not callable", 24000, None),
    ("zeros", 24000, None),
    ("nan", 24000, None),
    ("value error", 24000, None),
    ("runtime error", 24000, None),
]


@pytest.mark.parametrize("offer, rate, expected", EMBEDDING_CASES)
def test_mlx_embedding(mx, calls, offer, rate, expected):
    raw = RawModel(calls, sample_rate=rate)
    raw.vector = {"vector": np.array([[3.0], [4.0]]), "zeros": [0.0, 0.0], "nan": [1.0, np.nan],
                  "value error": ValueError("no speaker"), "runtime error": RuntimeError("fault")}.get(offer)
    if offer == "missing":
        raw = types.SimpleNamespace(sample_rate=rate)
    elif offer == "not callable":
        raw = types.SimpleNamespace(sample_rate=rate, extract_speaker_embedding=[1.0])
    backend = tonelet.MLXModel(raw)
    e = backend.embedding(np.array([0.25, -0.5], np.float64))
    if expected is None:
        assert e is None
    else:
        assert e.dtype == np.float32 and np.allclose(e, expected)
    extracted = calls.named("extract")
    if offer in ("missing", "not callable") or rate == 44100:
        assert extracted == [] and calls.named("array") == []  # the clip is not touched
    else:
        (arg,) = extracted[0][1]
        assert isinstance(arg, FakeArray) and arg.data.dtype == np.float32 and arg.data.tolist() == [0.25, -0.5]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_mlx_embedding_lets_interrupts_pass(mx, calls, error):
    raw = RawModel(calls, vector=error())
    with pytest.raises(error):
        tonelet.MLXModel(raw).embedding(np.zeros(2))


class Unconvertible:
    def __array__(self, dtype=None, copy=None):
        raise ValueError("no samples here")


def test_mlx_embedding_guard_covers_conversion_not_normalisation(monkeypatch, mx, calls):
    backend = tonelet.MLXModel(RawModel(calls))
    assert backend.embedding(Unconvertible()) is None  # NumPy's conversion fails
    with monkeypatch.context() as patch:
        patch.setattr(mx, "array", lambda a: (_ for _ in ()).throw(TypeError("mx fault")))
        assert backend.embedding(np.zeros(2)) is None  # MLX's conversion fails

    backend = tonelet.MLXModel(RawModel(calls, vector=None))
    seen = []
    monkeypatch.setattr(tonelet, "_unit", lambda e: seen.append(e) or "unit")
    assert backend.embedding(np.zeros(2)) == "unit" and seen == [None]  # None from the model is normalised
    monkeypatch.setattr(tonelet, "_unit", lambda e: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        backend.embedding(np.zeros(2))


def test_mlx_embedding_lookup_errors_other_than_missing_propagate(mx, calls):
    class Model:
        sample_rate = 24000

        @property
        def extract_speaker_embedding(self):
            raise RuntimeError("broken property")

    with pytest.raises(RuntimeError, match="broken property"):
        tonelet.MLXModel(Model()).embedding(np.zeros(2))


# --- CUDAModel -------------------------------------------------------------------------


def test_cuda_model_loads_cuda_model_repo_and_fixes_the_rate(monkeypatch, cuda, calls):
    monkeypatch.setattr(tonelet, "CUDA_MODEL_REPO", "local/cuda")
    monkeypatch.setattr(tonelet, "SAMPLE_RATE", 16000)
    backend = tonelet.CUDAModel()
    assert calls == [("from_pretrained", ("local/cuda",), [])]
    assert list(vars(backend)) == ["model", "sample_rate", "_ref"]
    assert backend.model.repo == "local/cuda" and backend.sample_rate == 16000 and backend._ref is None
    monkeypatch.setattr(tonelet, "SAMPLE_RATE", 8000)
    assert backend.sample_rate == 16000


@pytest.mark.parametrize("stand_in", [None, types.ModuleType("faster_qwen3_tts")])
def test_cuda_model_without_the_package(monkeypatch, stand_in):
    monkeypatch.setitem(sys.modules, "faster_qwen3_tts", stand_in)
    with pytest.raises(ImportError, match="faster_qwen3_tts"):
        tonelet.CUDAModel()


def test_cuda_load_audio_reads_mono_at_sample_rate(cuda, calls):
    backend = tonelet.CUDAModel()
    samples = cuda.librosa.answer[0]
    audio = backend.load_audio("take.flac")
    assert calls.named("librosa.load") == [("librosa.load", ("take.flac",), [("sr", 24000), ("mono", True)])]
    assert audio.dtype == np.float32 and audio.tolist() == [0.5, 0.25]
    cuda.librosa.answer = (samples.astype(np.float32), 24000)
    assert backend.load_audio("take.flac") is not cuda.librosa.answer[0]  # a new array
    cuda.librosa.answer = iter([np.ones(2), 24000])
    assert backend.load_audio("take.flac").tolist() == [1.0, 1.0]


# Answers that are not exactly two items, made afresh for each use.
UNPACK_CASES = [
    lambda: (np.ones(1),),
    lambda: (np.ones(1), 24000, "extra"),
    lambda: [np.ones(1)] * 3,
    lambda: 5,
    lambda: None,
    lambda: iter([np.ones(1)]),
    lambda: iter([np.ones(1)] * 3),
]


def test_cuda_ref_path_writes_once_per_reference_array(cuda, calls, tmp_path):
    backend = tonelet.CUDAModel()
    ref = np.linspace(-0.5, 0.5, 8).astype(np.float32)
    path = backend._ref_path(ref)
    assert backend._ref_path(ref) == path and len(calls.named("write")) == 1
    assert calls.named("write")[0] == ("write", (path, ref, 24000), [])  # positional, no format
    assert os.path.basename(path) == "reference.wav" and os.path.dirname(os.path.dirname(path)) == str(tmp_path)
    assert os.stat(os.path.dirname(path)).st_mode & 0o777 == 0o700
    assert backend._ref[0] is ref and backend._ref[1] == path

    copy = ref.copy()  # equal, but another array
    other = backend._ref_path(copy)
    assert other != path and os.path.exists(path) and os.path.exists(other)
    assert backend._ref[0] is copy and len(calls.named("write")) == 2


def test_cuda_ref_path_failed_write_keeps_the_previous_entry(cuda, tmp_path):
    backend = tonelet.CUDAModel()
    ref = np.zeros(4, np.float32)
    path = backend._ref_path(ref)
    cuda.soundfile.error = OSError("disk full")
    with pytest.raises(OSError, match="disk full"):
        backend._ref_path(np.ones(4, np.float32))
    assert backend._ref[0] is ref and backend._ref[1] == path
    assert len(os.listdir(tmp_path)) == 2  # the folder made for the failed write stays


def test_cuda_ref_path_imports_at_use(monkeypatch, cuda):
    backend = tonelet.CUDAModel()
    block(monkeypatch, "soundfile")
    with pytest.raises(ImportError):
        backend._ref_path(np.zeros(2))
    assert backend._ref is None


def test_cuda_generate_passes_keywords_in_order(cuda, calls):
    backend = tonelet.CUDAModel()
    ref = np.zeros(3, np.float32)

    def generate_voice_clone(**kwargs):
        assert os.path.exists(kwargs["ref_audio"])  # written before the package is called
        calls.append(("generate_voice_clone", (), list(kwargs.items())))
        return [np.array([[0.5, 0.25], [0.0, -0.5]])], 24000

    backend.model.generate_voice_clone = generate_voice_clone
    audio = backend.generate("Hello.", ref, "Reference.", 77)
    (call,) = calls.named("generate_voice_clone")
    assert call[2] == [("text", "Hello."), ("language", "English"), ("ref_audio", backend._ref[1]),
                       ("ref_text", "Reference."), ("max_new_tokens", 77)]
    assert audio.dtype == np.float32 and audio.tolist() == [0.5, 0.25, 0.0, -0.5]


@pytest.mark.parametrize("answer, expected", [
    (([np.array([0.0, 1.0, 2.0, 3.0])], 24000), [0.0, 1.0, 2.0, 3.0]),
    (([np.array([0.0, 1.0, 2.0, 3.0])], 48000), [0.0, 3.0]),
    (([np.array([0.0, 1.0, 2.0, 3.0])], 24000.0), [0.0, 1.0, 2.0, 3.0]),
    (([], 48000), []),
    (([[1.0, 2.0], [9.0, 9.0, 9.0]], 24000), [1.0, 2.0]),  # only the first waveform
    (([np.zeros(0)], 12000), []),
])
def test_cuda_generate_first_waveform_at_the_backend_rate(cuda, answer, expected):
    backend = tonelet.CUDAModel()
    backend.model.answer = answer
    audio = backend.generate("a", np.zeros(2, np.float32), "b", 5)
    assert audio.dtype == np.float32 and audio.ndim == 1 and audio.tolist() == expected


@pytest.mark.parametrize("operation", ["load_audio", "generate"])
@pytest.mark.parametrize("answer", UNPACK_CASES)
def test_cuda_unpacks_exactly_two_with_the_runtimes_errors(cuda, operation, answer):
    """librosa's answer and the package's are unpacked as `a, b = answer`."""
    backend = tonelet.CUDAModel()
    expected = unpack_error(answer())
    if operation == "load_audio":
        cuda.librosa.answer = answer()
        run = lambda: backend.load_audio("take.flac")  # noqa: E731
    else:
        backend.model.answer = answer()
        run = lambda: backend.generate("a", np.zeros(2, np.float32), "b", 5)  # noqa: E731
    with pytest.raises(expected[0]) as info:
        run()
    assert str(info.value) == expected[1]


def test_cuda_generate_goes_through_the_instance_and_the_namespace(monkeypatch, cuda, calls):
    class Backend(tonelet.CUDAModel):
        def _ref_path(self, ref_audio):
            return "/elsewhere/ref.wav"

    backend = Backend()
    seen = []
    monkeypatch.setattr(tonelet, "_resample", lambda audio, sr, target: seen.append((audio.tolist(), sr, target)) or "x")
    assert backend.generate("a", np.zeros(2, np.float32), "b", 5) == "x"
    assert seen == [([0.0, 1.0, 2.0, 3.0], 24000, 24000)]
    assert dict(calls.named("generate_voice_clone")[0][2])["ref_audio"] == "/elsewhere/ref.wav"
    assert calls.named("write") == []


def test_cuda_embedding_asks_the_inner_model(cuda, calls):
    backend = tonelet.CUDAModel()
    backend.sample_rate = 16000  # no rate test on this back-end
    e = backend.embedding([0.25, 0.5])
    (call,) = calls.named("create_voice_clone_prompt")
    assert [k for k, _ in call[2]] == ["ref_audio", "x_vector_only_mode"] and call[1] == ()
    clip, rate = dict(call[2])["ref_audio"]
    assert clip.dtype == np.float32 and clip.tolist() == [0.25, 0.5] and rate == 16000
    assert dict(call[2])["x_vector_only_mode"] is True
    assert backend.model.steps == ["float", "cpu", "numpy"]
    assert e.dtype == np.float32 and np.allclose(e, [0.0, 0.6, 0.8])


@pytest.mark.parametrize("fault", ["builder raises", "empty result", "no inner model", "no embedding",
                                   "zeros", "unit raises", "no _unit", "unconvertible clip"])
def test_cuda_embedding_is_none_on_any_ordinary_error(monkeypatch, cuda, fault):
    backend = tonelet.CUDAModel()
    package = backend.model
    clip = np.zeros(2)
    if fault == "builder raises":
        package.prompt = RuntimeError("builder fault")
    elif fault == "empty result":
        package.prompt = []
    elif fault == "no inner model":
        del package.model
    elif fault == "no embedding":
        package.prompt = [types.SimpleNamespace()]
    elif fault == "zeros":
        package.prompt[0].ref_spk_embedding.data = [0.0, 0.0]
    elif fault == "unit raises":
        monkeypatch.setattr(tonelet, "_unit", lambda e: 1 / 0)
    elif fault == "no _unit":
        monkeypatch.delattr(tonelet, "_unit")
    else:
        clip = Unconvertible()
    assert backend.embedding(clip) is None


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_cuda_embedding_lets_interrupts_pass(cuda, error):
    backend = tonelet.CUDAModel()
    backend.model.prompt = error()
    with pytest.raises(error):
        backend.embedding(np.zeros(2))


# --- load_model -------------------------------------------------------------------------


def test_load_model_takes_mlx_when_it_imports(monkeypatch, mx, mlx_audio, cuda, calls):
    monkeypatch.setattr(tonelet, "MODEL_REPO", "local/voice")
    backend = tonelet.load_model()
    assert type(backend) is tonelet.MLXModel and backend.mx is mx
    assert [c[0] for c in calls] == ["load"] and calls[0][1] == ("local/voice",)


def test_load_model_takes_cuda_without_mlx(monkeypatch, cuda, calls):
    block(monkeypatch, "mlx.core")
    backend = tonelet.load_model()
    assert type(backend) is tonelet.CUDAModel and [c[0] for c in calls] == ["from_pretrained"]


def test_load_model_without_either_back_end(monkeypatch):
    block(monkeypatch, "mlx", "mlx.core", "faster_qwen3_tts")
    with pytest.raises(ImportError, match="faster_qwen3_tts") as info:
        tonelet.load_model()
    # Raised while the missing mlx.core was being handled, as in an except clause.
    assert isinstance(info.value.__context__, ImportError) and "mlx" in str(info.value.__context__)
    assert sys.exc_info() == (None, None, None)


def test_load_model_with_mlx_but_no_speech_package_does_not_fall_back(monkeypatch, mx, cuda, calls):
    block(monkeypatch, "mlx_audio", "mlx_audio.tts", "mlx_audio.tts.utils")
    with pytest.raises(ImportError, match="mlx_audio"):
        tonelet.load_model()
    assert calls == []


def test_load_model_other_import_errors_propagate(monkeypatch, tmp_path, cuda, calls):
    (tmp_path / "core.py").write_text("raise RuntimeError('mlx is broken')\n")
    module(monkeypatch, "mlx", __path__=[str(tmp_path)])
    monkeypatch.delitem(sys.modules, "mlx.core", raising=False)
    with pytest.raises(RuntimeError, match="mlx is broken"):
        tonelet.load_model()
    assert calls == []


def test_load_model_looks_up_the_classes_at_the_call(monkeypatch, mx):
    monkeypatch.setattr(tonelet, "MLXModel", lambda: "mlx back-end")
    assert tonelet.load_model() == "mlx back-end"
    block(monkeypatch, "mlx.core")
    monkeypatch.setattr(tonelet, "CUDAModel", lambda: "cuda back-end")
    assert tonelet.load_model() == "cuda back-end"
