
import numpy as np
import pytest

import denoise
from denoise_reference import NumpyDenoiser

N, BINS = 512, 257


def speechlike(seconds, seed=0, sr=24000):
    """Bursts of harmonic tones over steady noise, with pauses."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * sr)) / sr
    voice = sum(np.sin(2 * np.pi * f * t) / k for k, f in enumerate((180, 360, 540, 1100), 1))
    bursts = (np.sin(2 * np.pi * 1.3 * t) > 0.2).astype(float)
    return (0.2 * voice * bursts + 0.02 * rng.standard_normal(t.size)).astype(np.float32)


def run_stream(d, x, sizes):
    out, i = [], 0
    for n in sizes:
        out.append(d.process(x[i:i + n]))
        i += n
    out.append(d.process(x[i:]))
    out.append(d.flush())
    return np.concatenate(out)


@pytest.fixture
def frame_512():
    return np.random.default_rng(7).standard_normal(N).astype(np.float32) * 0.1


def test_module_constants_and_order():
    names = [k for k in vars(denoise) if not k.startswith("__")]
    assert names == ["np", "N_FFT", "HOP", "WINDOW", "RISE", "OVERSUBTRACT",
                     "FLOOR_GAIN", "MIN_BIAS", "Denoiser"]
    assert denoise.np is np
    assert (denoise.N_FFT, denoise.HOP) == (512, 256)
    assert (denoise.RISE, denoise.OVERSUBTRACT, denoise.FLOOR_GAIN, denoise.MIN_BIAS) == (1.01, 2.0, 0.1, 1.25)
    w = denoise.WINDOW
    assert w.dtype == np.float32 and w.shape == (512,)
    assert np.array_equal(w, NumpyDenoiser().window)
    assert w[0] == 0 and w[256] == 1


@pytest.mark.parametrize("sizes, returned, flushed", [
    ([], [], 256),
    ([0], [0], 256),
    ([255], [0], 511),
    ([256], [256], 256),
    ([1000], [768], 488),
    ([255, 1, 0, 300], [0, 256, 0, 256], 300),
    ([20000], [19968], 288),
])
def test_stream_lengths(sizes, returned, flushed):
    d = denoise.Denoiser()
    for n, want in zip(sizes, returned):
        out = d.process(np.ones(n, np.float32))
        assert out.dtype == np.float32 and out.shape == (want,)
        assert 256 <= len(d.pending) <= 511
    out = d.flush()
    assert out.dtype == np.float32 and out.shape == (flushed,)
    assert sum(returned) + flushed == sum(sizes) + 256


def test_latency_and_zero_input():
    d = denoise.Denoiser()
    out = run_stream(d, np.zeros(1000, np.float32), [])
    assert out.shape == (1256,) and not out.any()
    assert d.noise is None and d.gain is None
    # An impulse at input position k leads the output at k + 256.
    x = np.zeros(3000, np.float32)
    x[1234] = 1e-7  # quiet enough to pass through untouched
    out = run_stream(denoise.Denoiser(), x, [])
    assert np.argmax(np.abs(out)) == 1234 + 256


def test_chunking_does_not_change_output():
    x = speechlike(1.5, seed=1)
    d = denoise.Denoiser()
    whole = [run_stream(d, x, []), run_stream(d, x[::-1].copy(), [])]
    state = [d.noise, d.smoothed, d.slow, d.gain]
    rng = np.random.default_rng(3)
    for trial in range(6):
        if trial < 3:
            sizes = [(1, 7, 300)[trial]] * (len(x) // (1, 7, 300)[trial])
        else:
            sizes = list(rng.integers(0, 9000, 12))
        d = denoise.Denoiser()
        parts = [run_stream(d, x, sizes), run_stream(d, x[::-1].copy(), sizes)]
        for a, b in zip(whole, parts):
            assert np.array_equal(a, b)
        for a, b in zip(state, [d.noise, d.smoothed, d.slow, d.gain]):
            assert np.array_equal(a, b)


def test_matches_numpy_reference_over_streams():
    d, ref = denoise.Denoiser(), NumpyDenoiser()
    for seed in (0, 1):  # the estimates and the gain carry over into the second stream
        x = speechlike(2.0, seed=seed)
        got, want = run_stream(d, x, [4096] * 11), run_stream(ref, x, [])
        assert np.allclose(got, want, rtol=0, atol=2e-5)
    for name in ("noise", "smoothed", "slow", "gain"):
        assert np.allclose(getattr(d, name), getattr(ref, name), rtol=1e-3, atol=1e-9), name


def test_pass_through_while_no_noise_estimate():
    # Frames whose total power stays at or below 1e-12 never start a noise
    # estimate: the input comes back delayed by 256 samples.
    x = (np.random.default_rng(2).standard_normal(5000) * 1e-9).astype(np.float32)
    d, ref = denoise.Denoiser(), NumpyDenoiser()
    out = run_stream(d, x, [999])
    assert d.noise is None and d.gain is None and d.smoothed is not None
    assert np.allclose(out, run_stream(ref, x, []), rtol=0, atol=1e-14)
    assert np.allclose(out[256:], x, rtol=0, atol=1e-14)


def test_first_and_steady_frames_cut_to_floor_gain(frame_512):
    d = denoise.Denoiser()
    window = denoise.WINDOW
    for _ in range(4):  # the same frame again and again: power stays the same
        out = d._frame(frame_512)
        assert np.allclose(d.smoothed, d.slow, rtol=1e-6)
        assert np.allclose(d.noise, d.slow * np.float32(1.25), rtol=1e-6)
        assert np.allclose(d.gain, 0.1)
        expected = np.fft.irfft(np.fft.rfft(frame_512 * window) * np.float32(0.1), n=N) * window
        assert out.dtype == np.float32 and np.allclose(out, expected, atol=1e-6)


def test_zero_frame_on_new_object():
    d = denoise.Denoiser()
    out = d._frame(np.zeros(N, np.float32))
    assert out.dtype == np.float32 and out.shape == (512,) and not out.any()
    assert d.noise is None and d.gain is None
    assert not d.smoothed.any() and not d.slow.any()


@pytest.mark.parametrize("scale, tracked", [(1 - 1e-4, False), (1 + 1e-4, True)])
def test_silence_threshold_of_noise_tracking(scale, tracked):
    # An impulse at the window's peak has the same power in all 257 bins.
    x = np.zeros(N, np.float32)
    x[256] = np.sqrt(1e-12 / BINS * scale)
    d = denoise.Denoiser()
    d._frame(x)
    assert np.isclose(d.slow.sum(), 1e-12 * scale, rtol=1e-5)
    assert (d.noise is not None) == tracked and (d.gain is not None) == tracked


def test_noise_tracking_rise_hold_and_drop(frame_512):
    d = denoise.Denoiser()
    d._frame(frame_512 * 1e-3)
    for _ in range(5):  # far louder: the estimate rises by RISE per frame
        before = d.noise
        d._frame(frame_512 * 10)
        assert np.allclose(d.noise / before, 1.01, rtol=1e-5)
    held, gain = d.noise, d.gain
    d._frame(np.zeros(N, np.float32))  # silent frame: noise holds, averages and gain move
    assert np.array_equal(d.noise, held) and not np.array_equal(d.gain, gain)

    d = denoise.Denoiser()
    d._frame(frame_512 * 10)
    d._frame(frame_512 * 1e-3)  # quieter: the estimate drops to the candidate at once
    assert np.array_equal(d.noise, d.slow * np.float32(1.25))


def test_gain_smoothing_steps(frame_512):
    d = denoise.Denoiser()
    d.gain = np.full(BINS, 0.1, np.float32)
    d.noise = np.zeros(BINS)  # no noise: the frame gain is 1
    for want in (0.55, 0.775, 0.8875):
        d._frame(frame_512)
        assert np.allclose(d.gain, want, rtol=1e-6)


@pytest.mark.parametrize("name, value, check", [
    ("MIN_BIAS", 2.0, lambda d, p: np.allclose(d.noise, 2.0 * p, rtol=1e-4)),
    ("FLOOR_GAIN", 0.25, lambda d, p: np.allclose(d.gain, 0.25)),
    ("OVERSUBTRACT", 0.5, lambda d, p: np.allclose(d.gain, 1 - 0.5 * 1.25, rtol=1e-5)),
    ("RISE", 1.05, lambda d, p: True),
])
def test_tuning_constants_read_at_each_use(monkeypatch, frame_512, name, value, check):
    d = denoise.Denoiser()
    monkeypatch.setattr(denoise, name, value)
    d._frame(frame_512)
    power = np.abs(np.fft.rfft(frame_512 * denoise.WINDOW)) ** 2
    assert check(d, power)
    before = d.noise
    d.process(np.tile(frame_512 * 1000, 2))  # four loud frames
    assert np.allclose(d.noise / before, (1.05 if name == "RISE" else 1.01) ** 4, rtol=1e-4)


def test_replaced_window_is_honoured(monkeypatch):
    monkeypatch.setattr(denoise, "WINDOW", np.ones(512))  # float64, a rectangle
    x = (np.random.default_rng(4).standard_normal(N) * 1e-9).astype(np.float32)
    d = denoise.Denoiser()
    assert np.allclose(d._frame(x), x, rtol=0, atol=1e-14)


@pytest.mark.parametrize("name, value", [
    ("N_FFT", 1024), ("HOP", 128), ("WINDOW", np.ones(256, np.float32)),
    ("WINDOW", np.ones((2, 512), np.float32)),
])
def test_unusable_module_sizes_raise_value_error(monkeypatch, name, value):
    d = denoise.Denoiser()
    d.process(np.ones(300, np.float32))
    state = [d.pending, d.tail, d.noise, d.smoothed, d.slow, d.gain]
    monkeypatch.setattr(denoise, name, value)
    calls = [lambda: d.process(np.ones(512, np.float32)), d.flush,
             lambda: d._frame(np.ones(512, np.float32))]
    if name == "HOP":
        calls = calls[:2] + [d.reset, denoise.Denoiser]
    for call in calls:
        with pytest.raises(ValueError, match=name):
            call()
    assert state == [d.pending, d.tail, d.noise, d.smoothed, d.slow, d.gain]


def test_flush_semantics():
    d = denoise.Denoiser()
    for _ in range(2):
        out = d.flush()
        assert out.dtype == np.float32 and out.shape == (256,) and not out.any()
        assert d.noise is d.smoothed is d.slow is d.gain is None
    d.process(speechlike(0.5))
    before = {k: getattr(d, k) for k in ("noise", "smoothed", "slow", "gain")}
    copies = {k: v.copy() for k, v in before.items()}
    d.flush()
    for k in ("noise", "smoothed", "slow"):
        assert getattr(d, k) is before[k] and np.array_equal(before[k], copies[k])
    assert not np.array_equal(d.gain, copies["gain"])
    assert np.array_equal(before["gain"], copies["gain"])  # arrays handed out stay as they were
    assert np.array_equal(d.pending, np.zeros(256)) and np.array_equal(d.tail, np.zeros(256))


def test_reset_mid_stream_keeps_estimates():
    x = speechlike(1.0)
    d = denoise.Denoiser()
    d.process(x[:5000])
    d.reset()
    assert np.array_equal(d.pending, np.zeros(256)) and not d.tail.any()
    fresh = denoise.Denoiser()
    for k in ("noise", "smoothed", "slow", "gain"):
        setattr(fresh, k, getattr(d, k))
    assert np.array_equal(run_stream(d, x[5000:], []), run_stream(fresh, x[5000:], []))


@pytest.mark.parametrize("chunk, samples", [
    (np.arange(6, dtype=np.float32).reshape(3, 2), [0, 1, 2, 3, 4, 5]),
    (np.arange(6.0).reshape(2, 3, order="F"), [0, 2, 4, 1, 3, 5]),
    (np.arange(10, dtype=">f4")[::3], [0, 3, 6, 9]),
    (np.array([1000, -3], dtype=np.int16), [1000.0, -3.0]),
    (np.array([0.1]), [np.float32(0.1)]),
    ([1, 2.5], [1.0, 2.5]),
    ((True, 3), [1.0, 3.0]),
    (7, [7.0]),
    (np.float64(2.5), [2.5]),
    (np.zeros((0, 3)), []),
    (None, [0.0]),  # NumPy reads None as one NaN, and a non-finite sample as silence
])
def test_input_conversion(chunk, samples):
    d = denoise.Denoiser()
    assert d.process(chunk=chunk).shape == (0,)
    assert d.pending.dtype == np.float32
    assert np.array_equal(d.pending, np.concatenate([np.zeros(256), samples]).astype(np.float32))


@pytest.mark.parametrize("chunk, error", [
    ("abc", ValueError), ([1, [2, 3]], ValueError), (object(), TypeError), ({1: 2}, TypeError),
])
def test_unconvertible_input_raises_numpy_error(chunk, error):
    d = denoise.Denoiser()
    d.process(np.ones(300, np.float32))
    state = {k: getattr(d, k) for k in ("pending", "tail", "noise", "smoothed", "slow", "gain")}
    with pytest.raises(error):
        d.process(chunk)
    with pytest.raises(error):
        np.asarray(chunk, dtype=np.float32)
    for k, v in state.items():
        assert getattr(d, k) is v


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_input_reads_as_silence(bad):
    x = speechlike(1.0)
    hits = [100, 2000, 7777, len(x) - 1]
    dirty = x.copy()
    dirty[hits] = bad
    clean = x.copy()
    clean[hits] = 0
    d, ref = denoise.Denoiser(), denoise.Denoiser()
    out = run_stream(d, dirty, [333] * 50)
    assert np.array_equal(out, run_stream(ref, clean, []))
    for k in ("noise", "smoothed", "slow", "gain"):
        assert np.isfinite(getattr(d, k)).all()
    d.pending = [bad] * 300
    assert np.array_equal(d.pending, np.zeros(300))


def test_attributes_behave_like_plain_attributes():
    d = denoise.Denoiser()
    d.process(speechlike(0.2))
    assert d.noise is d.noise and d.pending is d.pending
    held = d.noise
    copy = held.copy()
    d.process(np.ones(256, np.float32))
    assert d.noise is not held and np.array_equal(held, copy)  # updates replace the array

    mine = np.full(BINS, 0.5, np.float32)
    d.gain = mine
    assert d.gain is mine
    mine[:] = 1.0  # what the host writes into its array is what the frame uses
    d.noise = np.zeros(BINS)
    d._frame(samples=np.ones(512, np.float32))
    assert np.allclose(d.gain, 1.0)

    d.noise = None
    assert d.noise is None
    d.pending = np.ones(1000)  # any length: frames run while 512 are held
    assert d.process([]).shape == (512,) and len(d.pending) == 488
    for name, value, error in [("noise", np.zeros(256), ValueError), ("tail", np.zeros(257), ValueError),
                               ("tail", None, TypeError), ("pending", None, TypeError),
                               ("gain", "x", ValueError)]:
        with pytest.raises(error):
            setattr(d, name, value)
    d.anything = 1  # instances take further attributes
    with pytest.raises(ValueError, match="512"):
        d._frame(np.zeros(511, np.float32))


@pytest.mark.parametrize("level", [1e30, 1e37, 3e38])
def test_stream_recovers_after_huge_finite_burst(level):
    # Powers beyond the float range count as the largest float, so nothing
    # becomes infinite or NaN and the stream goes on once the burst passed.
    x = speechlike(3.0)
    x[24000:25024] = level
    d = denoise.Denoiser()
    out = run_stream(d, x, [4096] * (len(x) // 4096))
    assert np.isfinite(out).all()
    for name in ("noise", "smoothed", "slow", "gain"):
        assert np.isfinite(getattr(d, name)).all(), name


def test_second_module_instance_reads_its_own_constants():
    import importlib.util
    spec = importlib.util.find_spec("denoise")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    other.N_FFT = 1024
    with pytest.raises(ValueError, match="1024"):
        other.Denoiser().process(np.zeros(600, np.float32))
    assert denoise.Denoiser().process(np.zeros(600, np.float32)).shape == (512,)
    del other
    assert denoise.Denoiser().flush().shape == (256,)
