"""The local espeak-ng speech model of the demonstration, and the plain
Python version of the speech pipeline running on it."""
import json
import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "demo"))

import localvoice  # noqa: E402
import tonelet_pipeline_reference as ref  # noqa: E402
from localvoice import EMPTY, OK, OVERLONG, WRONG_VOICE, LocalBackend, LocalVoice, Voice  # noqa: E402

pytestmark = pytest.mark.skipif(not localvoice.espeak_available(), reason="espeak-ng is not installed")

TAKES = [
    "The river was low that summer, and the stones of the old ford showed above the water.",
    "My sister kept a notebook of every bird she saw, with the date and a small drawing in the margin.",
    "We walked along the towpath as far as the lock, where the keeper's cottage stood with its red door.",
]
LINE = "In the evenings the whole village gathered at the end of the pier to watch the ferry come in."
NARRATOR = Voice("f4", 60, 160)


def reference_of(voice):
    return np.concatenate([voice.speak(t) for t in TAKES]), " ".join(TAKES)


def take(model, text, ref_audio, ref_text, max_tokens=1200):
    segments = model.generate(text=text, ref_audio=ref_audio, ref_text=ref_text, lang_code="english",
                              max_tokens=max_tokens, split_pattern="")
    return segments, (np.concatenate([np.asarray(s.audio) for s in segments]) if segments else np.zeros(0))


def similarity(a, b):
    return float(localvoice.embedding(a) @ localvoice.embedding(b))


@pytest.fixture(scope="module")
def narrator():
    return reference_of(NARRATOR)


@pytest.mark.parametrize("voice, other", [
    (Voice("m3", 40, 175), Voice("f3", 70, 150)),
    (Voice("f4", 60, 160), Voice("klatt", 50, 175)),
    (Voice("m7", 50, 190), Voice("f3", 80, 150)),
])
def test_embedding_tells_voices_apart(voice, other):
    ref_audio, _ = reference_of(voice)
    assert similarity(voice.speak(LINE), ref_audio) >= 0.96
    assert similarity(other.speak(LINE), ref_audio) < 0.93
    # Level and silence around the speech change nothing that matters.
    quiet = np.concatenate([np.zeros(12000, np.float32), 0.3 * voice.speak(LINE)])
    assert similarity(quiet, ref_audio) >= 0.96


def test_embedding_is_a_unit_vector_or_zeros():
    e = localvoice.embedding(NARRATOR.speak(LINE))
    assert e.dtype == np.float32 and abs(float(np.linalg.norm(e)) - 1) < 1e-5
    assert not localvoice.embedding(np.zeros(24000, np.float32)).any()
    assert not localvoice.embedding(np.zeros(0, np.float32)).any()


@pytest.mark.parametrize("voice", [NARRATOR, Voice("m3", 30, 200), Voice("klatt", 50, 140)])
def test_voice_follows_the_reference(voice):
    ref_audio, ref_text = reference_of(voice)
    model = LocalVoice()
    heard = model.voice_of(ref_audio, ref_text)
    assert heard.variant == voice.variant
    assert abs(heard.pitch - voice.pitch) <= 6 and abs(heard.speed - voice.speed) <= 0.1 * voice.speed
    _, audio = take(model, LINE, ref_audio, ref_text)
    assert similarity(audio, ref_audio) >= 0.96


def test_failure_plan_outcomes_and_counts(narrator):
    ref_audio, ref_text = narrator
    model = LocalVoice(failures=[EMPTY, OVERLONG, WRONG_VOICE, OK])
    outcomes = [take(model, LINE, ref_audio, ref_text) for _ in range(5)]
    assert model.calls == 5 and model.outcomes == [EMPTY, OVERLONG, WRONG_VOICE, OK, OK]
    (empty, _), (_, overlong), (_, wrong), (_, ok), (_, again) = outcomes
    assert empty == []
    assert np.array_equal(ok, again) and np.array_equal(ok, model.voice_of(ref_audio, ref_text).speak(LINE))
    # Overlong: the take, a pause of 1.5 s, the take again.
    assert np.array_equal(overlong, np.concatenate([ok, np.zeros(36000, np.float32), ok]))
    assert similarity(ok, ref_audio) >= 0.96 > 0.93 > similarity(wrong, ref_audio)
    with pytest.raises(ValueError, match="unknown outcomes"):
        LocalVoice(failures=["mumble"])


def test_seeded_failures_repeat(narrator):
    ref_audio, ref_text = narrator
    runs = []
    for seed, rate in [(6, 0.5), (6, 0.5), (8, 0.5), (6, 0.0), (6, 1.0)]:
        model = LocalVoice(fail_rate=rate, seed=seed)
        for _ in range(8):
            take(model, "Yes.", ref_audio, ref_text)
        runs.append(model.outcomes)
    assert runs[0] == runs[1] != runs[2]
    assert set(runs[0]) == {OK, EMPTY, OVERLONG, WRONG_VOICE}
    assert runs[3] == [OK] * 8 and OK not in runs[4]


def test_segments_sample_rate_and_token_limit(narrator):
    ref_audio, ref_text = narrator
    model = LocalVoice()
    assert model.sample_rate == LocalVoice.sample_rate == 24000
    long_segments, long_take = take(model, LINE, ref_audio, ref_text)
    short_segments, short_take = take(model, "Yes.", ref_audio, ref_text)
    assert len(long_take) > 2 * 24000 > len(short_take) > 0
    assert (len(long_segments), len(short_segments)) == (3, 2)
    assert all(isinstance(s.audio, np.ndarray) and s.audio.dtype == np.float32 for s in long_segments)
    _, cut = take(model, LINE, ref_audio, ref_text, max_tokens=12)  # 12 tokens: one second
    assert np.array_equal(cut, long_take[:24000])
    with pytest.raises(TypeError):
        model.generate(LINE, ref_audio, ref_text)  # keywords only, as the MLX back-end calls it


def test_mlx_arrays_in_and_out(narrator):
    mx = pytest.importorskip("mlx.core")
    ref_audio, ref_text = narrator
    model = LocalVoice()
    segments, audio = take(model, LINE, mx.array(ref_audio), ref_text)
    assert all(isinstance(s.audio, mx.array) for s in segments)
    assert np.array_equal(audio, take(model, LINE, ref_audio, ref_text)[1])
    e = model.extract_speaker_embedding(mx.array(audio))
    assert isinstance(e, mx.array) and np.array_equal(np.asarray(e), localvoice.embedding(audio))


# --- the plain Python pipeline on the local model ---------------------------------


@pytest.fixture(scope="module")
def voice_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("voice")
    takes = []
    for number, text in enumerate(TAKES * 3):
        localvoice.write_wav(folder / f"{number}.wav", NARRATOR.speak(text))
        takes.append({"file": f"{number}.wav", "text": text})
    (folder / "voice.json").write_text(json.dumps({"name": "Narrator", "takes": takes}), encoding="utf-8")
    return str(folder)


@pytest.mark.parametrize("failures, calls", [
    ([OK], 1),
    ([WRONG_VOICE, OK], 2),
    ([EMPTY, OVERLONG, OK], 3),
    ([EMPTY, OVERLONG, WRONG_VOICE], 3),
])
def test_reference_pipeline_retries_until_a_take_passes(voice_dir, failures, calls):
    model = LocalVoice(failures=failures)
    pipe = ref.ClonePipeline(voice_dir, model=LocalBackend(model))
    assert len(pipe.ref_audio) >= 20 * 24000 and pipe.ref_embedding is not None
    assert 0.03 < pipe.seconds_per_letter < 0.1
    result = pipe.speak(LINE, 4)
    assert model.calls == calls
    # The chosen take: the passing one, else the one that passes timing (the wrong voice).
    assert similarity(result.output.audio, pipe.ref_audio) < 0.93 if failures[-1] == WRONG_VOICE else \
        similarity(result.output.audio, pipe.ref_audio) >= 0.96
    assert result.text_index == 4 and [t.text for t in result.tokens] == LINE.split()


def test_reference_pipeline_wraps_the_raw_model_in_mlx(voice_dir):
    pytest.importorskip("mlx.core")
    model = LocalVoice(failures=[OVERLONG])
    pipe = ref.ClonePipeline(voice_dir, model=model)
    assert isinstance(pipe.model, ref.MLXModel) and pipe.model.model is model
    results = list(pipe(TAKES[1] + "\n\n" + LINE))
    assert [r.text_index for r in results] == [0, 1] and model.calls == 3
    assert all(r.output.audio.dtype == np.float32 for r in results)


@pytest.mark.parametrize("backend", ["numpy", "mlx"])
def test_engine_reads_like_the_reference(voice_dir, backend):
    tonelet = pytest.importorskip("tonelet")
    if not hasattr(tonelet, "clone_until"):
        pytest.skip("this tonelet has no clone pipeline yet")
    if backend == "mlx":
        pytest.importorskip("mlx.core")
    paragraphs = [TAKES[1], "* * *", LINE + " " + TAKES[0], " ", TAKES[2] + " " + TAKES[1], TAKES[0]]
    runs = []
    for module in (tonelet, ref):
        # Chunk 1 passes at the third attempt, chunk 2 at none (the empty take wins).
        model = LocalVoice(fail_rate=0.5, seed=9)
        pipe = module.ClonePipeline(voice_dir, model=model if backend == "mlx" else LocalBackend(model))
        items = list(module.clone_until(lambda: pipe, "\n".join(paragraphs), 20, lambda rest: iter([rest])))
        runs.append((model.outcomes, items))
    (outcomes, items), (want_outcomes, want) = runs
    assert outcomes == want_outcomes and len(items) == len(want)
    assert isinstance(want[-1], list) and len(want) > 3  # cloned chunks, then the hand-over list
    for got, expected in zip(items, want):
        if isinstance(expected, list):
            assert got == expected
            continue
        assert (got.graphemes, got.text_index) == (expected.graphemes, expected.text_index)
        assert np.allclose(got.output.audio, expected.output.audio, rtol=0, atol=1e-4)
        assert [(t.text, t.whitespace) for t in got.tokens] == [(t.text, t.whitespace) for t in expected.tokens]
        assert np.allclose([(t.start_ts, t.end_ts) for t in got.tokens],
                           [(t.start_ts, t.end_ts) for t in expected.tokens], rtol=0, atol=1e-9)


def test_reference_helpers_agree_with_the_module(tmp_path):
    tonelet = pytest.importorskip("tonelet")
    rng = np.random.default_rng(5)
    for text in ["", "Hello. There", "a;b", "Yes!\nNo", "It costs 3.50 now"]:
        assert ref.pause_limit(text) == tonelet.pause_limit(text)
    for e in [[3, 4], [[3, 0], [0, 4]], [0, 0], [], [1, np.nan], rng.normal(size=192)]:
        got, want = tonelet._unit(e), ref._unit(e)
        assert (got is None and want is None) or np.allclose(got, want, rtol=1e-6, atol=0)
    for peak, target in [(0.6, 0.1), (0.3, 0.1), (0.6, 0.0), (0.5, 1e-4)]:
        audio = (rng.uniform(-1, 1, 48000) * peak).astype(np.float32)
        assert np.array_equal(tonelet.match_loudness(audio, target), ref.match_loudness(audio, target))
    (tmp_path / "a.wav").write_bytes(b"")
    meta = {"name": "N", "takes": [{"file": "a.wav", "text": " x \n"}, {"file": "b.wav", "text": "y"},
                                   {"file": "a.wav", "text": " "}]}
    (tmp_path / "voice.json").write_text(json.dumps(meta), encoding="utf-8")
    assert ref.load_voice(str(tmp_path)) == tonelet.load_voice(str(tmp_path))
    (tmp_path / "voice.json").write_text(json.dumps({"name": "it's"}), encoding="utf-8")
    for module in (ref, tonelet):
        with pytest.raises(ValueError, match="^Voice \"it's\" has no usable recordings$"):
            module.load_voice(str(tmp_path))

