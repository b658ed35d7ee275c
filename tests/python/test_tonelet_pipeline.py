"""The clone pipeline: construction from a voice folder, quality-gated
synthesis and speaking a chunk, on stand-in back-ends that record their
calls, compared with the plain Python pipeline of
tonelet_pipeline_reference."""
import json
import types

import numpy as np
import pytest

import denoise
import tonelet
import tonelet_pipeline_reference as ref
from denoise_reference import NumpyDenoiser
from pipeline_standins import FRAME, REF_VECTOR, SR, StandIn, attempt, frames, make_voice, vector

ATTRIBUTES = ["model", "ref_audio", "ref_text", "denoiser", "ref_speech_rms", "seconds_per_letter", "ref_embedding"]


def speech(seconds, seed=0, amp=0.3, dtype=np.float32):
    """Speech-like audio: a tone with a syllable envelope and breaks."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SR)) / SR
    envelope = np.clip(np.sin(2 * np.pi * 3.1 * t), 0, None) ** 0.5
    tone = np.sin(2 * np.pi * 180 * t) + 0.4 * np.sin(2 * np.pi * 540 * t) + 0.05 * rng.standard_normal(t.size)
    return (amp * envelope * tone).astype(dtype)


@pytest.fixture
def voice_dir(tmp_path):
    """A folder of three takes of about 2 s."""
    return make_voice(tmp_path, [(speech(2.0, seed), f"Take number {seed}, said clearly.") for seed in range(3)])


def pipeline(voice_dir, attempts=(), **kwargs):
    return tonelet.ClonePipeline(voice_dir, StandIn(attempts, **kwargs))


# --- construction -------------------------------------------------------------------


@pytest.mark.parametrize("seconds, min_ref, loaded", [
    ([8, 8, 8, 8], None, 3),
    ([10, 10, 5], None, 2),  # exactly 20 s stops the gathering
    ([5, 5], None, 2),
    ([8, 8, 8, 8], 1, 1),
    ([0.5, 0.5, 0.5], 1, 2),
])
def test_takes_are_gathered_until_enough_audio(monkeypatch, tmp_path, seconds, min_ref, loaded):
    if min_ref is not None:
        monkeypatch.setattr(tonelet, "MIN_REF_SECONDS", min_ref)
    texts = [f"  Take {n}.\n" for n in range(len(seconds))]
    folder = make_voice(tmp_path, [(frames(int(s * 50), amp=0.45), text) for s, text in zip(seconds, texts)])
    backend = StandIn()
    pipe = tonelet.ClonePipeline(folder, backend)
    assert [c for c in backend.calls if c[0] == "load_audio"] == [("load_audio", f"take{n}.npy") for n in range(loaded)]
    assert pipe.ref_text == " ".join(t.strip() for t in texts[:loaded])
    assert len(pipe.ref_audio) == sum(int(s * SR) for s in seconds[:loaded])


@pytest.mark.parametrize("take, dtype", [
    (frames(50, amp=0.45), np.float32),
    (frames(50, amp=1.8), np.float32),
    (frames(50, amp=0.45, dtype=np.float64), np.float64),
    (np.zeros(SR, np.float32), np.float32),
    (np.r_[frames(50, amp=0.45), np.float32(np.nan)], np.float32),
])
def test_reference_is_levelled_to_a_peak_of_0_9(tmp_path, take, dtype):
    pipe = tonelet.ClonePipeline(make_voice(tmp_path, [(take, "Some words.")]), StandIn())
    peak = float(np.max(np.abs(take)))
    want = take * (0.9 / peak) if peak > 0 else take
    assert pipe.ref_audio.dtype == dtype and np.array_equal(pipe.ref_audio, want, equal_nan=True)
    if peak == 0:
        assert pipe.ref_speech_rms == 0.0 and type(pipe.seconds_per_letter) is float
        assert pipe.seconds_per_letter == 0.06


@pytest.mark.parametrize("take, transcript, threshold, want", [
    (frames(1000, amp=0.45), "ab" * 200, None, 1000 * 0.02 / 400),
    (frames(1000, amp=0.45), "?! ...", None, 0.06),
    (frames(1, amp=0.45)[:479], "Short words.", None, 0.06),
    # A frame exactly at the threshold counts; the partial frame at the end does not.
    (np.r_[frames(1, amp=0.9, dtype=np.float64), frames(1, amp=0.5, dtype=np.float64),
           frames(1, amp=0.4999, dtype=np.float64), frames(1, amp=0.5, dtype=np.float64),
           frames(1, amp=0.9, dtype=np.float64)[:400]], "abcd", 0.5, 3 * 0.02 / 4),
])
def test_speaking_rate_counts_voiced_frames_per_letter(monkeypatch, tmp_path, take, transcript, threshold, want):
    if threshold is not None:
        monkeypatch.setattr(tonelet, "SILENCE_RMS", threshold)
    pipe = tonelet.ClonePipeline(make_voice(tmp_path, [(take, transcript)]), StandIn())
    assert pipe.seconds_per_letter == want
    assert type(pipe.seconds_per_letter) is (float if want == 0.06 else np.float64)


class RawModel:
    sample_rate = SR


class Wrapped(StandIn):
    def __init__(self, model):
        super().__init__()
        self.model = model


@pytest.mark.parametrize("given", ["nothing", "raw", "back-end"])
def test_back_end_is_chosen_wrapped_or_used_as_given(monkeypatch, voice_dir, given):
    chosen = StandIn()
    monkeypatch.setattr(tonelet, "load_model", lambda: chosen, raising=False)
    monkeypatch.setattr(tonelet, "MLXModel", Wrapped, raising=False)
    model = {"nothing": None, "raw": RawModel(), "back-end": StandIn()}[given]
    pipe = tonelet.ClonePipeline(voice_dir) if model is None else tonelet.ClonePipeline(voice_dir, model=model)
    if given == "nothing":
        assert pipe.model is chosen
    elif given == "raw":
        assert type(pipe.model) is Wrapped and pipe.model.model is model
    else:
        assert pipe.model is model
    assert pipe.model.count("load_audio") == 3


def test_construction_matches_the_reference(voice_dir):
    pipes = [module.ClonePipeline(voice_dir, StandIn()) for module in (tonelet, ref)]
    got, want = pipes
    assert list(vars(got)) == ATTRIBUTES and list(vars(want)) == ATTRIBUTES
    assert got.model.calls == want.model.calls
    assert np.array_equal(got.ref_audio, want.ref_audio) and got.ref_audio.dtype == np.float32
    assert got.ref_text == want.ref_text
    assert got.ref_speech_rms == want.ref_speech_rms
    assert got.seconds_per_letter == want.seconds_per_letter and type(got.seconds_per_letter) is np.float64
    assert np.array_equal(got.ref_embedding, want.ref_embedding)
    assert type(got.denoiser) is denoise.Denoiser
    assert got.denoiser is not tonelet.ClonePipeline(voice_dir, StandIn()).denoiser


class FailsOnSecondTake(StandIn):
    def load_audio(self, path):
        if path.endswith("take1.npy"):
            self.calls.append(("load_audio", "failed"))
            raise OSError("unreadable take")
        return super().load_audio(path)


class EmbeddingLookupFails(StandIn):
    @property
    def embedding(self):
        raise KeyError("embedding")


@pytest.mark.parametrize("takes, backend, error, match, loads", [
    (None, StandIn(), FileNotFoundError, "voice.json", 0),
    ([(frames(5), "  "), (None, "Missing file.")], StandIn(), ValueError,
     "^Voice 'Test voice' has no usable recordings$", 0),
    ([(frames(5), "One."), (frames(5), "Two.")], FailsOnSecondTake(), OSError, "unreadable take", 2),
    ([(np.zeros(0, np.float32), "One."), (np.zeros(0, np.float32), "Two.")], StandIn(), ValueError,
     "zero-size array", 2),
    ([(frames(50), "One.")], StandIn(sample_rate=40), ZeroDivisionError, "division", 1),
    ([(frames(50), "One.")], StandIn(sample_rate=49.9), ZeroDivisionError, "division", 1),
    ([(frames(50), "One.")], EmbeddingLookupFails(), KeyError, "embedding", 0),
])
def test_construction_failures_reach_the_caller(tmp_path, takes, backend, error, match, loads):
    folder = str(tmp_path / "absent") if takes is None else make_voice(tmp_path, takes)
    with pytest.raises(error, match=match):
        tonelet.ClonePipeline(folder, backend)
    assert sum(c[0] == "load_audio" for c in backend.calls) == loads


NAMES = ["load_voice", "speech_rms", "letter_count", "Denoiser", "pause_limit", "voiced_span", "resample",
         "match_loudness", "spoken_text", "trim_silence", "estimate_tokens", "Result", "SimpleNamespace",
         "split_chunks"]


def test_module_names_are_looked_up_at_use(monkeypatch, voice_dir):
    used = []
    for name in NAMES:
        original = getattr(tonelet, name)
        monkeypatch.setattr(tonelet, name, lambda *a, _n=name, _f=original, **k: used.append(_n) or _f(*a, **k))
    numpy_used = set()

    class NumPy:
        def __getattr__(self, name):
            numpy_used.add(name)
            return getattr(np, name)

    monkeypatch.setattr(tonelet, "np", NumPy())
    pipe = pipeline(voice_dir, [frames(-5, 50, -5)])
    assert list(pipe("Hello there.\n\nMore.", split_pattern="\n\n"))
    assert set(used) == set(NAMES)
    assert numpy_used == {"concatenate", "max", "abs", "mean", "sqrt", "sum"}


# --- one attempt ----------------------------------------------------------------------


@pytest.mark.parametrize("text, max_tokens", [
    ("", 40),
    ("one two three", 70),
    (" one\ttwo\n\u2003three \u3000", 70),
    ("w " * 405, 4090),
    ("w " * 406, 4096),
    ("w " * 5000, 4096),
])
def test_generate_passes_the_reference_and_a_token_limit(voice_dir, text, max_tokens):
    pipe = pipeline(voice_dir)
    got = []
    pipe.model.generate = lambda *args, **kwargs: got.append((args, kwargs)) or frames(5)
    pipe.ref_text = "replaced transcript"
    assert len(pipe._generate(text)) == 5 * FRAME
    (args, kwargs), = got
    assert kwargs == {} and args[0] == text and args[1] is pipe.ref_audio
    assert args[2:] == ("replaced transcript", max_tokens)


def test_embedding_asks_the_back_end(voice_dir):
    pipe = pipeline(voice_dir)
    clip = frames(3)
    pipe.model = types.SimpleNamespace(embedding=lambda audio: ("embedding of", len(audio)))
    assert pipe._embedding(clip) == ("embedding of", 3 * FRAME)


# --- quality-gated synthesis -----------------------------------------------------------

TEXT = "abcdefghij"  # 10 letters, no sentence boundary: pause limit 0.75 s


def chosen_and_calls(pipe, clips):
    backend = pipe.model
    out = pipe.synthesize(TEXT)
    lengths = [len(c) for c in clips]
    assert len(set(lengths)) == len(lengths)
    chosen = [i for i, n in enumerate(lengths) if n + 256 == len(out)]
    return (chosen[0] if chosen else None), backend.count("generate")


def test_an_attempt_that_passes_timing_beats_better_voices(voice_dir):
    """expected 2.0 s, allowed span 3.3 s: (3.6 s, pause 0.4, 0.97),
    (3.0 s, pause 0.5, 0.91), (2.4 s, pause 0.9, 0.99): the second wins."""
    clips = [attempt(180, 20), attempt(150, 25), attempt(120, 45)]
    plan = [(c, vector(s)) for c, s in zip(clips, [0.97, 0.91, 0.99])]
    outs = []
    for module in (tonelet, ref):
        pipe = module.ClonePipeline(voice_dir, StandIn(plan))
        pipe.seconds_per_letter = 0.2
        if module is tonelet:
            assert chosen_and_calls(pipe, clips) == (1, 3)
            pipe.denoiser = denoise.Denoiser()
        outs.append(pipe.synthesize(TEXT))
    assert outs[0].dtype == np.float32 and len(outs[0]) == len(clips[1]) + 256
    assert np.allclose(outs[0], outs[1], rtol=0, atol=1e-5)


NO_VECTOR = None

# (attempts as (clip, similarity), seconds per letter, module constants,
#  the attempt returned, the generations made)
RANKING = {
    "first passes both": ([(attempt(50), 0.99), (attempt(60), 0.99)], 0.2, {}, 0, 1),
    "equal ranks keep the first": ([(attempt(200, trail=n), NO_VECTOR) for n in (1, 2, 3)], 0.2, {}, 0, 3),
    "span exactly allowed passes": ([(attempt(160), 0.99), (attempt(10), 0.99)], 160 * 0.02 / 10,
                                    {"MAX_SPAN_RATIO": 1.0, "SPAN_SLACK": 0.0}, 0, 1),
    "span just over fails": ([(attempt(161), 0.99), (attempt(10), 0.99)], 160 * 0.02 / 10,
                             {"MAX_SPAN_RATIO": 1.0, "SPAN_SLACK": 0.0}, 1, 2),
    "pause equal to the limit passes": ([(attempt(100, 30), 0.99), (attempt(10), 0.99)], 0.2,
                                        {"MAX_PAUSE": 30 * 0.02}, 0, 1),
    "similarity equal to the threshold passes": ([(attempt(50), 0.75), (attempt(60), 0.99)], 0.2,
                                                 {"SIMILARITY_THRESHOLD": 0.75}, 0, 1),
    "long take without a voiced frame fails timing": ([(attempt(0, lead=300), 0.99), (attempt(50), 0.99)],
                                                      0.2, {}, 1, 2),
    # A take with samples outranks an empty one, even when it fails both
    # checks; among takes with samples the checks decide as before.
    "a failing take outranks an empty one": ([(attempt(300), 0.9), (np.zeros(0, np.float32), 0.99),
                                              (attempt(310), 0.9)], 0.2, {}, 0, 3),
    "empty first, then failing takes": ([(np.zeros(0, np.float32), 0.99), (attempt(310), 0.9),
                                         (attempt(300), 0.5)], 0.2, {}, 1, 3),
    "empty takes without reference vectors": ([(np.zeros(0, np.float32), NO_VECTOR), (attempt(310), NO_VECTOR),
                                               (attempt(300), NO_VECTOR)], 0.2, {}, 2, 3),
    "non-finite similarity counts as 0": ([(attempt(50), np.nan), (attempt(60), 0.5), (attempt(70), np.inf)],
                                          0.2, {}, 1, 3),
    "higher similarity among timing passes": ([(attempt(50), 0.9), (attempt(60), 0.95), (attempt(70), 0.93)],
                                              0.2, {}, 1, 3),
    "smaller timing excess": ([(attempt(250), 0.99), (attempt(200), 0.99), (attempt(300), 0.99)], 0.2, {}, 1, 3),
    "one attempt": ([(attempt(250), 0.5), (attempt(50), 0.99)], 0.2, {"MAX_ATTEMPTS": 1}, 0, 1),
    "no attempt": ([(attempt(50), 0.99)], 0.2, {"MAX_ATTEMPTS": 0}, None, 0),
}


@pytest.mark.parametrize("case", RANKING)
def test_ranked_retries(monkeypatch, voice_dir, case):
    plan, rate, constants, want, calls = RANKING[case]
    for name, value in constants.items():
        monkeypatch.setattr(tonelet, name, value)
    clips = [clip for clip, _ in plan]
    no_vectors = all(s is NO_VECTOR for _, s in plan)
    backend = StandIn([(c, None if s is NO_VECTOR else vector(s)) for c, s in plan],
                      ref_vector=None if no_vectors else REF_VECTOR)
    pipe = tonelet.ClonePipeline(voice_dir, backend)
    pipe.seconds_per_letter = rate
    assert chosen_and_calls(pipe, clips) == (want, calls)
    # An attempt's embedding is asked for only when the reference has one
    # and the attempt holds samples.
    first = next((i for i, c in enumerate(backend.calls) if c[0] == "generate"), len(backend.calls))
    asked = [c for c in backend.calls[first:] if c[0] == "embedding"]
    assert len(asked) == (0 if no_vectors else sum(len(c) > 0 for c in (clips * 3)[:calls]))


@pytest.mark.parametrize("plan, error, match", [
    # The first attempt fails the checks; the second raises.
    ([(attempt(300), vector(0.5)), RuntimeError("the model failed")], RuntimeError, "the model failed"),
    ([(attempt(300), vector(0.5, size=3))], ValueError, "matmul|mismatch|shape"),
])
def test_synthesis_errors_reach_the_caller(voice_dir, plan, error, match):
    pipe = pipeline(voice_dir, plan)
    with pytest.raises(error, match=match):
        pipe.synthesize(TEXT)
    assert pipe.model.count("generate") == len(plan)


def test_denoise_then_resample_then_level(monkeypatch, voice_dir):
    order = []

    class Recording:
        def __init__(self):
            self.inner = denoise.Denoiser()

        def process(self, audio):
            order.append(("process", len(audio)))
            return self.inner.process(audio)

        def flush(self):
            order.append(("flush",))
            return self.inner.flush()

    resample, level = tonelet.resample, tonelet.match_loudness
    monkeypatch.setattr(tonelet, "resample", lambda a, sr: order.append(("resample", len(a), sr)) or resample(a, sr))
    monkeypatch.setattr(tonelet, "match_loudness",
                        lambda *a: order.append(("level", len(a[0]), len(a))) or level(*a))
    clip = attempt(50)
    pipe = tonelet.ClonePipeline(voice_dir, StandIn([clip], sample_rate=16000))
    pipe.denoiser = Recording()
    order.clear()
    out = pipe.synthesize(TEXT)
    n = round((len(clip) + 256) * 1.5)
    assert order == [("process", len(clip)), ("flush",), ("resample", len(clip) + 256, 16000), ("level", n, 2)]
    assert len(out) == n and out.dtype == np.float32


def test_synthesis_matches_the_reference(monkeypatch, voice_dir):
    """Chunk after chunk, with the denoiser's estimate carried over; with the
    reference's own denoiser put in, to the last bit."""
    plan = [(speech(1.5, 7, amp=0.05), vector(0.9)), (speech(0.8, 8, amp=0.6), vector(0.97)),
            (speech(2.5, 9), vector(0.99))]
    texts = ["Hello there", "A longer sentence with more words in it", "Short. Two sentences."]
    for denoiser, atol in [(NumpyDenoiser, 0), (denoise.Denoiser, 1e-4)]:
        monkeypatch.setattr(tonelet, "Denoiser", denoiser)
        outs = []
        for module in (tonelet, ref):
            pipe = module.ClonePipeline(voice_dir, StandIn(plan))
            outs.append([pipe.synthesize(text) for text in texts])
            outs[-1].append(pipe.model.calls)
        *got, got_calls = outs[0]
        *want, want_calls = outs[1]
        assert got_calls == want_calls
        for g, w in zip(got, want):
            assert g.dtype == w.dtype == np.float32 and np.allclose(g, w, rtol=0, atol=atol)


# --- speaking a chunk --------------------------------------------------------------------


@pytest.mark.parametrize("chunk, spoken, words", [
    ("* * *", None, None),
    ("", None, None),
    ("[1]", "1", ["[1]"]),
    ("Hello  there, {dear} friend.", "Hello there, dear friend.", ["Hello", "there,", "{dear}", "friend."]),
])
def test_speak_makes_a_result_of_a_chunk(voice_dir, chunk, spoken, words):
    pipe = pipeline(voice_dir, [frames(-20, 60, -20)])
    result = pipe.speak(chunk, index=7)
    generated = [c[1] for c in pipe.model.calls if c[0] == "generate"]
    if spoken is None:
        assert result is None and generated == []
        return
    assert set(generated) == {spoken}
    assert type(result) is tonelet.Result and result.cloned is True and result.phonemes == ""
    assert (result.graphemes, result.text_index) == (chunk, 7)
    assert type(result.output) is types.SimpleNamespace and list(vars(result.output)) == ["audio"]
    assert [t.text for t in result.tokens] == words and all(type(t) is tonelet.Token for t in result.tokens)
    # The edge silence beyond 0.25 s is trimmed; the words spread over the voiced part.
    audio = result.output.audio
    assert audio.dtype == np.float32 and abs(len(audio) - (60 * FRAME + 2 * 6000 + 256)) <= 2 * FRAME
    assert 0.2 < result.tokens[0].start_ts < result.tokens[-1].end_ts < len(audio) / SR


def test_unvoiced_clip_spreads_the_words_over_the_whole_clip(voice_dir):
    pipe = pipeline(voice_dir, [frames(-50)])
    result = pipe.speak("Two words", 0)
    duration = len(result.output.audio) / SR
    assert len(result.output.audio) == 50 * FRAME + 256
    assert result.tokens[0].start_ts == 0.0 and result.tokens[-1].end_ts == duration


def test_methods_are_called_through_the_instance(voice_dir):
    class Slower(tonelet.ClonePipeline):
        def _generate(self, text):
            self.seen.append(text)
            return frames(-5, 40, -5)

        def _embedding(self, audio):
            return None

    pipe = Slower.__new__(Slower)
    pipe.seen = []
    Slower.__init__(pipe, voice_dir, StandIn())
    assert pipe.ref_embedding is None and pipe.model.count("embedding") == 0
    assert pipe.speak("Hello.", 0).graphemes == "Hello." and pipe.seen == ["Hello."]
    pipe.synthesize = lambda text: frames(-5, 10, -5)
    assert len(pipe.speak("Again.", 1).output.audio) == 10 * FRAME + 2 * 5 * FRAME
    assert pipe.seen == ["Hello."]


def test_a_text_is_read_like_the_reference(monkeypatch, voice_dir):
    monkeypatch.setattr(tonelet, "Denoiser", NumpyDenoiser)
    plan = [(speech(1.0 + 0.3 * n, n, amp=0.1 + 0.1 * n), vector(0.9 + 0.02 * n)) for n in range(5)]
    text = ("  The first paragraph. It has two sentences.\n\n* * *\n"
            "A second one, longer, with [brackets] and {braces}; and more words than the first.\r\n\r\n"
            + "Word " * 80 + "end.\n \n")
    runs = []
    for module in (tonelet, ref):
        pipe = module.ClonePipeline(voice_dir, StandIn(plan))
        runs.append((list(pipe(text)), pipe.model.calls))
    (got, got_calls), (want, want_calls) = runs
    assert got_calls == want_calls and len(got) == len(want) == 4
    for g, w in zip(got, want):
        assert (g.graphemes, g.text_index) == (w.graphemes, w.text_index)
        assert np.array_equal(g.output.audio, w.output.audio)
        assert [(t.text, t.whitespace) for t in g.tokens] == [(t.text, t.whitespace) for t in w.tokens]
        assert np.allclose([(t.start_ts, t.end_ts) for t in g.tokens],
                           [(t.start_ts, t.end_ts) for t in w.tokens], rtol=0, atol=1e-12)
