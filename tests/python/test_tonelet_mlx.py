"""The back-ends over the real packages: MLXModel with the real mlx.core and
mlx_audio's audio loader, around the local espeak-ng speech model; CUDAModel's
reading and writing of WAV files with the real librosa and soundfile (its
speech package is a stand-in, as it needs a GPU). Skipped where a package
is missing."""
import os
import sys
import tempfile
import types

import numpy as np
import pytest

import tonelet

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "demo"))

import localvoice  # noqa: E402
from localvoice import EMPTY, OK, LocalBackend, LocalVoice, Voice  # noqa: E402

TAKES = [
    "The river was low that summer, and the stones of the old ford showed above the water.",
    "My sister kept a notebook of every bird she saw, with the date and a small drawing in the margin.",
    "We walked along the towpath as far as the lock, where the keeper's cottage stood with its red door.",
]
REF_TEXT = " ".join(TAKES)
LINES = ["In the evenings the whole village gathered at the end of the pier to watch the ferry come in.",
         "Nobody could remember who had planted the pear tree by the gate."]
NARRATOR = Voice("f4", 60, 160)


@pytest.fixture(scope="module")
def mx():
    return pytest.importorskip("mlx.core")


@pytest.fixture(scope="module")
def speech(mx):
    """The narrator's reference clip (espeak-ng needed)."""
    if not localvoice.espeak_available():
        pytest.skip("espeak-ng is not installed")
    return np.concatenate([NARRATOR.speak(t) for t in TAKES])


@pytest.fixture(scope="module")
def mlx_audio_utils(mx):
    """mlx_audio's audio loader. Its older releases, the last for Python 3.9,
    fail to import there (they use annotations of later Pythons)."""
    try:
        import mlx_audio.utils
    except ImportError as e:
        pytest.skip(f"mlx_audio is not installed: {e}")
    except Exception as e:
        pytest.skip(f"mlx_audio does not import on this Python: {type(e).__name__}: {e}")
    return mlx_audio.utils


@pytest.fixture
def soundfile():
    return pytest.importorskip("soundfile")


def test_generate_joins_the_models_segments(mx, speech):
    """The clip equals the plain NumPy back-end's on the same model and plan,
    an empty take included."""
    plan = [OK, EMPTY, OK]
    backend = tonelet.MLXModel(LocalVoice(failures=plan))
    plain = LocalBackend(LocalVoice(failures=plan))
    assert backend.mx is mx and backend.sample_rate == 24000
    for text in [LINES[0], LINES[0], LINES[1]]:
        ours = backend.generate(text, speech, REF_TEXT, 1200)
        theirs = plain.generate(text, speech, REF_TEXT, 1200)
        assert ours.dtype == np.float32 and ours.ndim == 1
        assert np.array_equal(ours, theirs)
    assert backend.model.outcomes == plan


def test_generate_cuts_at_max_tokens(mx, speech):
    backend = tonelet.MLXModel(LocalVoice())
    audio = backend.generate(LINES[0], speech, REF_TEXT, 12)  # one second at 12 tokens a second
    assert audio.size == 24000


def test_generate_clears_mlx_cache(monkeypatch, mx, speech):
    clear_cache = mx.clear_cache
    cleared = []
    monkeypatch.setattr(mx, "clear_cache", lambda: cleared.append(clear_cache()))
    backend = tonelet.MLXModel(LocalVoice())
    backend.generate(LINES[1], speech, REF_TEXT, 1200)  # the model's first use calibrates it
    assert cleared == [None]
    filler = mx.zeros(4_000_000)
    mx.eval(filler)
    del filler
    if mx.get_cache_memory() < 16_000_000:
        pytest.skip("this MLX build keeps freed buffers in no cache")
    audio = backend.generate(LINES[1], speech, REF_TEXT, 1200)
    # What is left is at most the buffers of the segments, let go on return.
    assert mx.get_cache_memory() <= 4 * audio.size


def test_embedding_through_mlx(mx, speech):
    backend = tonelet.MLXModel(LocalVoice())
    e = backend.embedding(speech)
    assert e.dtype == np.float32 and e.ndim == 1
    assert np.allclose(e, localvoice.embedding(speech), atol=1e-6)
    take = backend.generate(LINES[0], speech, REF_TEXT, 1200)
    assert float(backend.embedding(take) @ e) >= 0.96
    other = Voice("klatt", 50, 175).speak(LINES[0])
    assert float(backend.embedding(other) @ e) < 0.93
    assert backend.embedding(np.zeros(24000, np.float32)) is None  # a zero vector

    class Slow(LocalVoice):
        sample_rate = 16000

    assert tonelet.MLXModel(Slow()).embedding(speech) is None


@pytest.mark.parametrize("rate, channels", [(24000, 1), (16000, 1), (48000, 2)])
def test_mlx_load_audio_reads_wav_at_the_model_rate(mlx_audio_utils, soundfile, tmp_path, rate, channels):
    t = np.arange(rate // 2) / rate
    tone = 0.5 * np.sin(2 * np.pi * 220 * t)
    path = str(tmp_path / "take.wav")
    soundfile.write(path, np.stack([tone] * channels, axis=1) if channels > 1 else tone, rate)
    backend = tonelet.MLXModel(types.SimpleNamespace(sample_rate=24000))
    audio = backend.load_audio(path)
    assert type(audio) is np.ndarray and audio.dtype == np.float32 and audio.ndim == 1
    assert abs(audio.size - 12000) <= 2
    if rate == 24000:
        assert np.allclose(audio, tone, atol=1 / 16384)


def test_mlx_load_audio_of_a_missing_file(mlx_audio_utils, tmp_path):
    backend = tonelet.MLXModel(types.SimpleNamespace(sample_rate=24000))
    with pytest.raises(FileNotFoundError):
        backend.load_audio(str(tmp_path / "none.wav"))


@pytest.fixture
def cuda_backend(monkeypatch, soundfile, tmp_path):
    """A CUDAModel whose speech package answers with a 48 kHz take; its
    reference files go under tmp_path."""
    pytest.importorskip("librosa")
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))

    class Package:
        def generate_voice_clone(self, **kwargs):
            self.ref = soundfile.read(kwargs["ref_audio"], dtype="float32")
            return [np.linspace(-0.5, 0.5, 9)], 48000

    fake = types.ModuleType("faster_qwen3_tts")
    fake.FasterQwen3TTS = types.SimpleNamespace(from_pretrained=lambda repo: Package())
    monkeypatch.setitem(sys.modules, "faster_qwen3_tts", fake)
    return tonelet.CUDAModel()


def test_cuda_load_audio_mixes_down_and_resamples(cuda_backend, soundfile, tmp_path):
    left = 0.5 * np.sin(2 * np.pi * 300 * np.arange(24000) / 48000)
    path = str(tmp_path / "stereo.wav")
    soundfile.write(path, np.stack([left, -left / 2], axis=1), 48000)
    audio = cuda_backend.load_audio(path)
    assert audio.dtype == np.float32 and audio.ndim == 1 and audio.size == 12000
    assert np.isclose(np.abs(audio).max(), 0.125, atol=0.01)  # the mean of the two channels


def test_cuda_reference_file_and_generation(cuda_backend, soundfile):
    ref = (0.25 * np.sin(np.arange(2400) / 7)).astype(np.float32)
    audio = cuda_backend.generate("Hello.", ref, "Reference.", 100)
    path = cuda_backend._ref[1]
    info = soundfile.info(path)
    assert (info.samplerate, info.channels, info.subtype, info.format) == (24000, 1, "PCM_16", "WAV")
    written, rate = cuda_backend.model.ref
    assert rate == 24000 and np.allclose(written, ref, atol=1 / 32768)
    assert audio.dtype == np.float32 and audio.size == 4 and audio[0] == -0.5 and audio[-1] == 0.5
    cuda_backend.generate("Again.", ref, "Reference.", 100)
    assert cuda_backend._ref[1] == path
