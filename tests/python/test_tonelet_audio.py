import numpy as np
import pytest

import tonelet
import tonelet_reference

SR = 24000
FRAME = 480


def clip(voiced, frames=100, tail=0, level=0.5, dtype=np.float32):
    """`frames` whole 20 ms frames at 24000 Hz plus `tail` samples; the frames
    listed in `voiced` hold a constant `level`, the rest is silence."""
    audio = np.zeros(frames * FRAME + tail, dtype)
    for k in voiced:
        audio[k * FRAME:(k + 1) * FRAME] = level
    return audio


# --- Silence analysis ---------------------------------------------------------


@pytest.mark.parametrize("audio", [
    np.zeros(0, np.float32),
    np.full(FRAME - 1, 0.5, np.float32),
    np.zeros(2 * SR, np.float32),
    np.zeros(2 * SR + 7, np.float64),
], ids=["empty", "short-loud", "zeros", "zeros-tail-f64"])
def test_clips_without_voiced_frames(audio):
    out, start, end = tonelet.trim_silence(audio)
    assert out is audio and start == 0.0 and end == len(audio) / SR
    assert tonelet.speech_rms(audio) == 0.0
    assert tonelet.voiced_span(audio) == (0.0, 0.0)
    assert tonelet.match_loudness(audio, 0.1) is audio


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_frame_at_threshold_is_voiced_as_numpy_judges_it(monkeypatch, dtype):
    # A loud first sample among tiny ones: summing the squares one after
    # another loses the tiny ones, pairwise summation keeps part of them, so
    # only the array library's own order lands exactly on the threshold.
    audio = np.full(3 * FRAME, 2.0 ** -12, dtype)
    audio[FRAME] = 1.0
    rms = np.sqrt(np.mean(audio[FRAME:2 * FRAME].astype(dtype) ** 2))
    monkeypatch.setattr(tonelet, "SILENCE_RMS", float(rms))
    assert tonelet.voiced_span(audio) == (0.02, 0.0)
    assert tonelet.trim_silence(audio, SR)[1:] == (0.02, 0.04)
    monkeypatch.setattr(tonelet, "SILENCE_RMS", float(np.nextafter(rms, dtype(1))))
    assert tonelet.voiced_span(audio) == (0.0, 0.0)


def test_measures_agree_with_numpy_on_noisy_clips(monkeypatch):
    rng = np.random.default_rng(7)
    for dtype, sr in [(np.float32, 24000), (np.float64, 24000), (np.float32, 22050), (np.float32, 16000)]:
        envelope = np.repeat(rng.uniform(0, 0.03, 200), 300)
        audio = (rng.standard_normal(envelope.size) * envelope).astype(dtype)
        frame, mean_squares, _ = tonelet_reference.frame_analysis(audio, sr)
        rms = np.sqrt(mean_squares)
        # Thresholds exactly on frame levels, where any rounding difference shows.
        for threshold in [0.01, float(np.median(rms)), float(rms[3])]:
            monkeypatch.setattr(tonelet, "SILENCE_RMS", threshold)
            monkeypatch.setattr(tonelet_reference, "SILENCE_RMS", threshold)
            _, _, voiced = tonelet_reference.frame_analysis(audio, sr)
            assert tonelet.voiced_span(audio, sr)[0] == pytest.approx((voiced[-1] - voiced[0] + 1) * 0.02)
            start = max(voiced[0] * frame - int(0.25 * sr), 0)
            end = min((voiced[-1] + 1) * frame + int(0.25 * sr), len(audio))
            out, t0, t1 = tonelet.trim_silence(audio, sr)
            assert len(out) == end - start
            assert (t0, t1) == ((voiced[0] * frame - start) / sr, ((voiced[-1] + 1) * frame - start) / sr)
            assert tonelet.speech_rms(audio, sr) == tonelet_reference.speech_rms(audio, sr)


# --- trim_silence -------------------------------------------------------------------


@pytest.mark.parametrize("voiced, start, end, t0, t1", [
    (range(10, 60), 0, 34800, 0.2, 1.2),
    (list(range(30, 41)) + list(range(60, 81)), 8400, 44880, 0.25, 1.27),
    ([0], 0, 6480, 0.0, 0.02),
    ([99], 41520, 48000, 0.25, 0.27),
])
def test_trim_silence_cuts_a_view_around_the_speech(voiced, start, end, t0, t1):
    audio = clip(voiced)
    out, got0, got1 = tonelet.trim_silence(audio)
    assert (got0, got1) == (t0, t1) and type(got0) is float
    assert out.base is audio and out.dtype == np.float32
    assert np.shares_memory(out, audio) and len(out) == end - start
    assert out.__array_interface__["data"][0] == audio[start:].__array_interface__["data"][0]


def test_trim_silence_margin_reaches_into_the_tail_but_not_past_it():
    audio = clip([99], tail=300)
    out, t0, t1 = tonelet.trim_silence(audio, 24000)
    assert len(out) == 6000 + 480 + 300 and (t0, t1) == (0.25, 0.27)
    audio = clip([99], tail=479, dtype=np.float64)
    assert len(tonelet.trim_silence(audio)[0]) == 6000 + 480 + 479


# --- speech_rms and voiced_span -----------------------------------------------------------


def test_speech_rms_ignores_silence_and_tail():
    audio = clip([5, 6, 7], tail=400)
    audio[6 * FRAME:7 * FRAME] = 0.1
    audio[-400:] = 0.9  # unanalysed tail
    audio[20 * FRAME:21 * FRAME] = 0.009  # below the threshold
    expected = np.sqrt((0.5 ** 2 * 2 + 0.1 ** 2) / 3)
    got = tonelet.speech_rms(audio)
    assert type(got) is float and got == pytest.approx(expected, rel=1e-6)
    assert got == tonelet_reference.speech_rms(audio)


def test_integer_clips_are_measured_without_overflow():
    # int16 squares would wrap around in the clip's own type.
    audio = clip(range(10, 20), level=1000, dtype=np.int16)
    assert tonelet.speech_rms(audio) == 1000.0
    assert tonelet.voiced_span(audio) == pytest.approx((0.2, 0.0))
    out = tonelet.match_loudness(audio, 0.5)
    assert out.dtype == np.float32 and out[10 * FRAME] == np.float32(0.5)


@pytest.mark.parametrize("voiced, span, pause", [
    ([42], 0.02, 0.0),
    (range(10, 60), 1.0, 0.0),
    (list(range(30, 41)) + list(range(60, 81)), 1.02, 0.38),
    ([0, 2, 10, 11, 99], 2.0, 1.74),
])
def test_voiced_span(voiced, span, pause):
    got = tonelet.voiced_span(clip(voiced))
    assert got == pytest.approx((span, pause)) and all(type(v) is float for v in got)


# --- match_loudness -------------------------------------------------------------------


@pytest.mark.parametrize("peak, out_peak", [(0.6, 0.95), (0.3, 0.6)])
def test_match_loudness_gain_and_peak_cap(peak, out_peak):
    audio = clip(range(10, 20), tail=10, level=0.05)
    audio[-1] = peak  # the peak counts even in the unanalysed tail
    out = tonelet.match_loudness(audio, 0.1)
    assert out.dtype == np.float32 and out is not audio
    assert np.max(np.abs(out)) == pytest.approx(out_peak, rel=1e-6)
    # The same products as the array library's float32 arithmetic.
    rms = tonelet_reference.speech_rms(audio)
    gain = min(0.1 / rms, 0.95 / float(np.max(np.abs(audio))))
    assert np.array_equal(out, (audio * gain).astype(np.float32))


def test_match_loudness_float64_clip_becomes_float32():
    audio = clip(range(3, 9), level=0.2, dtype=np.float64)
    out = tonelet.match_loudness(audio, 0.1, 24000)
    assert out.dtype == np.float32 and np.allclose(out[3 * FRAME], 0.1)
    assert audio[3 * FRAME] == 0.2


@pytest.mark.parametrize("target", [0.0, -0.5, 0])
def test_match_loudness_returns_input_for_no_target(target):
    audio = clip(range(3, 9))
    assert tonelet.match_loudness(audio, target) is audio


# --- Namespace look-ups and defaults ------------------------------------------------


def test_constants_are_read_at_each_call(monkeypatch):
    audio = clip(range(40, 50), level=0.02)
    assert tonelet.voiced_span(audio)[0] == pytest.approx(0.2)
    monkeypatch.setattr(tonelet, "SILENCE_RMS", 0.03)
    assert tonelet.voiced_span(audio) == (0.0, 0.0)
    monkeypatch.setattr(tonelet, "SILENCE_RMS", 0.01)
    monkeypatch.setattr(tonelet, "EDGE_SILENCE", 0.0)
    out, t0, t1 = tonelet.trim_silence(audio)
    assert len(out) == 10 * FRAME and (t0, t1) == (0.0, pytest.approx(0.2))
    monkeypatch.setattr(tonelet, "MAX_PEAK", 0.01)
    assert np.max(tonelet.match_loudness(audio, 1.0)) == pytest.approx(0.01)
    monkeypatch.delattr(tonelet, "MAX_PEAK")
    with pytest.raises(NameError, match="MAX_PEAK"):
        tonelet.match_loudness(audio, 1.0)


def test_match_loudness_calls_the_current_speech_rms(monkeypatch):
    audio = clip(range(3, 9), level=0.1)
    calls = []

    def fake(a, sr):
        calls.append((a, sr))
        return 0.5

    monkeypatch.setattr(tonelet, "speech_rms", fake)
    out = tonelet.match_loudness(audio, 0.25, 16000)
    assert calls == [(audio, 16000)]
    assert np.allclose(out[3 * FRAME], 0.05)


def test_sample_rate_moves_resample_but_not_the_measure_defaults(monkeypatch):
    audio = np.linspace(-1, 1, 3, dtype=np.float32)
    monkeypatch.setattr(tonelet, "SAMPLE_RATE", 16000)
    assert tonelet.resample(audio, 16000) is audio
    assert len(tonelet.resample(audio, 8000)) == 6
    silent = np.zeros(1000, np.float32)
    assert tonelet.trim_silence(silent)[2] == 1000 / 24000
    with pytest.raises(ZeroDivisionError):
        tonelet.voiced_span(silent, 10)
    loud = clip(range(2, 4))
    assert tonelet.speech_rms(loud) == tonelet.speech_rms(loud, 24000)
    assert np.array_equal(tonelet.match_loudness(loud, 0.1), tonelet.match_loudness(loud, 0.1, 24000))


def test_resample_calls_the_current_resampler(monkeypatch):
    seen = []
    monkeypatch.setattr(tonelet, "_resample", lambda *args: seen.append(args) or "done")
    assert tonelet.resample("clip", 8000) == "done" and seen == [("clip", 8000, 24000)]


# --- Errors -------------------------------------------------------------------------


@pytest.mark.parametrize("call", [
    lambda a, sr: tonelet.trim_silence(a, sr),
    lambda a, sr: tonelet.speech_rms(a, sr),
    lambda a, sr: tonelet.voiced_span(a, sr),
    lambda a, sr: tonelet.match_loudness(a, 0.1, sr),
], ids=["trim_silence", "speech_rms", "voiced_span", "match_loudness"])
def test_measure_errors(call):
    audio = clip([1, 2])
    for sr in (49, 0, 49.99):
        with pytest.raises(ZeroDivisionError):
            call(audio, sr)
    with pytest.raises(TypeError):
        call(audio, "24000")
    with pytest.raises(AttributeError, match="reshape"):
        call([0.5] * 1000, 24000)
    with pytest.raises(TypeError):
        call(None, 24000)
    with pytest.raises(TypeError):
        call(audio)  # one argument short (target or rate)


class Rows(np.ndarray):
    """An array whose len() is not its number of rows."""

    def __new__(cls, array, length):
        obj = np.asarray(array).view(cls)
        obj.length = length
        return obj

    def __array_finalize__(self, obj):
        self.length = getattr(obj, "length", None)

    def __len__(self):
        return self.length


@pytest.mark.parametrize("audio, sr", [
    (np.full((1000, 2), 0.5, np.float32), SR),
    (np.zeros((1000, 0), np.float32), SR),
    (Rows(np.full(1000, 0.5, np.float32), 2000), SR),
    (Rows(np.full(1000, 0.5, np.float32), 500), SR),
    (Rows(np.full((1000, 2), 0.5, np.float32), 500), SR),
    (Rows(np.full((480, 2), 0.5), 1000), SR),
    (np.full((1000, 2), 0.5, np.float32), -SR),
], ids=["rows-of-two", "empty-rows", "len-past-rows", "len-short-of-rows", "len-short-of-rows-of-two",
        "rows-of-two-fill-the-table", "negative-rate"])
def test_frame_table_is_cut_as_numpy_cuts_it(audio, sr):
    # The frames are audio[:n * frame].reshape(n, frame) with n from len():
    # where len() does not count the samples, the table is made or refused
    # as NumPy makes or refuses it, with NumPy's own message.
    for name in ("trim_silence", "speech_rms", "voiced_span"):
        ours, theirs = getattr(tonelet, name), getattr(tonelet_reference, name)
        try:
            want = theirs(audio, sr)
        except ValueError as error:
            with pytest.raises(ValueError) as got:
                ours(audio, sr)
            assert str(got.value) == str(error), name
            continue
        got = ours(audio, sr)
        if name == "trim_silence":
            assert np.array_equal(got[0], want[0]) and got[1:] == want[1:]
        else:
            assert got == pytest.approx(want), name


MEASURES = {
    "trim_silence": lambda a: tonelet.trim_silence(a),
    "speech_rms": lambda a: tonelet.speech_rms(a),
    "voiced_span": lambda a: tonelet.voiced_span(a),
    "match_loudness": lambda a: tonelet.match_loudness(a, 0.1),
}


@pytest.mark.parametrize("audio", [
    "abc",
    b"abc",
    bytearray(b"ab"),
    "x" * 1000,
    np.array(["0.5"] * 1000),
    np.array([b"1"] * 10),
    np.array(["2020-01-01"] * 1000, "datetime64[D]"),
    np.arange(1000).astype("timedelta64[s]"),
    np.array(["0.5"] * 1000, object),
    np.array([0.5] * 999 + [None], object),
    np.zeros(10, "i4,i4"),
    ["0.5", "0.5"],
    np.ma.array(clip(range(10, 20)), mask=clip(range(3))),
    np.ma.array(np.zeros(5, np.float32)),
], ids=["str", "bytes", "bytearray", "long-str", "str-array", "bytes-array", "datetimes",
        "timedeltas", "object-str", "object-none", "records", "str-list", "masked", "short-masked"])
def test_measures_refuse_what_is_not_numbers(audio):
    # Text, dates and masked arrays would otherwise be read as numbers (or,
    # shorter than one frame, as a silent clip).
    for name, call in MEASURES.items():
        with pytest.raises(TypeError, match="audio must be an array of numbers"):
            call(audio)
    with pytest.raises(TypeError, match="audio must be an array of numbers"):
        tonelet._resample(np.ma.array(np.ones(4)), 16000, 24000)


@pytest.mark.filterwarnings("ignore:Casting complex values")
@pytest.mark.parametrize("dtype", [np.float16, np.int8, np.uint16, bool, object, np.complex64])
def test_measures_take_numbers_of_any_kind(dtype):
    audio = clip(range(10, 20), level=1).astype(dtype)
    assert tonelet.voiced_span(audio) == pytest.approx((0.2, 0.0))
    assert tonelet.speech_rms(audio) == 1.0
    # Lists of numbers shorter than a frame are still silent clips.
    short = [0.5, 1, True, np.float32(0.25)]
    assert tonelet.trim_silence(short)[0] is short and tonelet.speech_rms(short) == 0.0


def test_measures_accept_keywords_and_any_number_for_the_rate():
    audio = clip(range(10, 20))
    assert tonelet.speech_rms(audio=audio, sr=24000.0) == tonelet.speech_rms(audio)
    assert tonelet.voiced_span(sr=np.int64(24000), audio=audio) == tonelet.voiced_span(audio)
    out = tonelet.match_loudness(target_rms=0.25, audio=audio)
    assert out.dtype == np.float32
    # A rate of 48000 makes frames of 960 samples: half as many, twice as long.
    assert tonelet.trim_silence(audio, 48000)[1:] == (0.1, 0.2)


# --- _resample and resample ------------------------------------------------------


@pytest.mark.parametrize("size, sr, target, positions", [
    (3, 16000, 24000, [0, 2 / 3, 4 / 3, 2]),
    (5, 16000, 24000, np.linspace(0, 4, 8)),
    (1, 48000, 24000, []),
    (1, 16000, 24000, [0, 0]),
    (2, 24000, 12000, [0]),
    (4, 16000, 24000, np.linspace(0, 3, 6)),
])
def test_resample_lengths_and_positions(size, sr, target, positions):
    audio = np.array([0.5, -1.0, 0.25, 1.0, -0.5][:size], np.float32)
    out = tonelet._resample(audio, sr, target)
    expected = np.interp(positions, np.arange(size), audio).astype(np.float32)
    assert out.dtype == np.float32 and out.shape == (len(positions),)
    assert np.array_equal(out, expected)


@pytest.mark.parametrize("audio, sr, target", [
    (np.ones(5, np.float64), 24000, 24000),
    (np.ones(5, np.float32), 24000, 24000.0),
    (np.ones(5, np.int16), 16000, 16000),
    (np.zeros(0, np.float64), 16000, 24000),
])
def test_resample_returns_input_when_nothing_to_do(audio, sr, target):
    assert tonelet._resample(audio, sr, target) is audio
    assert tonelet._resample(audio=audio, sr=sr, target=target) is audio


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int16])
@pytest.mark.parametrize("sr, target", [(16000, 24000), (44100, 24000), (22050, 24000), (48000, 24000), (24000, 8000)])
def test_resample_matches_interp_over_linspace(dtype, sr, target):
    rng = np.random.default_rng(sr + target)
    audio = (rng.standard_normal(sr // 10 + 3) * 1000).astype(dtype)
    out = tonelet._resample(audio, sr, target)
    assert np.array_equal(out, tonelet_reference.resample(audio, sr, target))


def test_resample_strided_and_infinite_samples():
    base = np.arange(20, dtype=np.float32)
    assert np.array_equal(tonelet._resample(base[::2], 2, 3), tonelet_reference.resample(base[::2], 2, 3))
    audio = np.array([1.0, np.inf, 2.0, 2.0], np.float32)
    with np.errstate(invalid="ignore"):
        assert np.array_equal(tonelet._resample(audio, 3, 5), tonelet_reference.resample(audio, 3, 5), equal_nan=True)


def test_resample_errors():
    with pytest.raises(ZeroDivisionError):
        tonelet._resample(np.ones(4, np.float32), 0, 24000)
    with pytest.raises(AttributeError, match="size"):
        tonelet._resample([1.0, 2.0], 16000, 24000)
    with pytest.raises(ValueError):
        tonelet._resample(np.ones((2, 2), np.float32), 16000, 24000)
    with pytest.raises(TypeError):
        tonelet._resample(np.ones(4, np.float32), 16000)
    with pytest.raises(TypeError):
        tonelet.resample(np.ones(4, np.float32))


# --- _unit ----------------------------------------------------------------------------


class ArrayLike:
    """A speaker vector of another array library, offering the array protocol."""

    def __array__(self, dtype=None, copy=None):
        return np.array([[3.0], [4.0]])


@pytest.mark.parametrize("e, expected", [
    ([3, 4], [0.6, 0.8]),
    (ArrayLike(), [0.6, 0.8]),
    (np.array([[3.0, 0.0], [0.0, 4.0]]), [0.6, 0.0, 0.0, 0.8]),
    (np.array([[3.0], [4.0]], np.float32, order="F").T, [0.6, 0.8]),
    (((0.0, -2.0),), [0.0, -1.0]),
])
def test_unit_vector(e, expected):
    out = tonelet._unit(e)
    assert out.dtype == np.float32 and out.ndim == 1
    assert np.array_equal(out, np.array(expected, np.float32))
    assert out is not e


@pytest.mark.parametrize("e", [[0.0, 0.0], [], np.zeros((2, 3)), [np.nan, 1.0], 0.0, None])
def test_unit_vector_none_without_length(e):
    assert tonelet._unit(e) is None
    assert tonelet._unit(e=e) is None


def test_unit_vector_of_large_values():
    # The length is taken in double: float32 squares of these would overflow.
    out = tonelet._unit(np.array([3.0, 4.0], np.float32) * np.float32(2.0 ** 100))
    assert np.array_equal(out, np.array([0.6, 0.8], np.float32))


def test_unit_vector_bad_input():
    with pytest.raises(ValueError):
        tonelet._unit(["a", "b"])
    with pytest.raises(TypeError):
        tonelet._unit()
