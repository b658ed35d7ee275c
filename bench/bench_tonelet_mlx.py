"""What the MLX back-end adds to the speech model's own generation time.

Run with the built modules on the path, in an environment with mlx (the CPU
build does) and espeak-ng, e.g.
    PYTHONPATH=build/<folder>/python python3 bench/bench_tonelet_mlx.py

The speech model is the local espeak-ng model of the demonstration
(demo/localvoice), warmed up first. For each text, three figures:
- model: the model's own generation, its segments taken to the end (MLX
  arrays), as MLXModel.generate asks for them;
- back-end: MLXModel.generate over a model that hands back those same
  segments at once: everything the back-end does around the model (the
  reference as an MLX array, the segments converted, flattened and joined,
  MLX's cache cleared);
- the same for the plain Python version of the back-end (tests/reference);
- segs only: the back-end again with a one-sample reference, which leaves
  the work on the segments (converted, flattened, joined) and the clearing.
The back-end's share is its time divided by the model's (target: under 5%).
A cross-check times the whole MLXModel.generate on the real model against
the model alone, interleaved; the difference of two noisy times, so only a
rough figure.
"""

import benchenv  # noqa: F401  (one core; reference versions on the path)

import os  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

try:
    import mlx.core as mx
except ImportError:
    print("mlx.core is not installed: nothing to measure")
    sys.exit(0)

sys.path.insert(0, os.path.join(benchenv.ROOT, "demo"))
import localvoice  # noqa: E402
from localvoice import LocalVoice, Voice  # noqa: E402

import tonelet  # noqa: E402
import tonelet_pipeline_reference as ref  # noqa: E402

TAKES = [
    "The river was low that summer, and the stones of the old ford showed above the water.",
    "My sister kept a notebook of every bird she saw, with the date and a small drawing in the margin.",
    "We walked along the towpath as far as the lock, where the keeper's cottage stood with its red door.",
]
TEXTS = [
    "Yes.",
    "In the evenings the whole village gathered at the end of the pier to watch the ferry come in.",
    "Nobody could remember who had planted the pear tree by the gate, but every autumn the children "
    "climbed it for the small hard fruit, and every spring it flowered as if nothing had ever happened to it.",
    "The letter arrived on a Tuesday. It was short, written in pencil on the back of a railway timetable, "
    "and it said only that she would be home before the first frost, and that we were not to worry. "
    "We worried all the same, of course; that was what the house was for.",
]
MAX_TOKENS = 1200


class Replay:
    """A speech model that hands back segments it was given, at once."""

    sample_rate = 24000

    def __init__(self, segments):
        self.segments = segments

    def generate(self, *, text, ref_audio, ref_text, lang_code, max_tokens, split_pattern):
        return self.segments[text]


def median_time(fn, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def median_times(fns, rounds=20, runs=10):
    """Median times of each of `fns`, run in alternating rounds so that a
    passing load on the machine hits them alike."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for fn, out in zip(fns, times):
            for _ in range(runs):
                t0 = time.perf_counter()
                fn()
                out.append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def main():
    if not localvoice.espeak_available():
        print("espeak-ng is not installed: nothing to measure")
        return
    voice = Voice("f4", 60, 160)
    ref_audio = np.concatenate([voice.speak(t) for t in TAKES])
    ref_text = " ".join(TAKES)
    model = LocalVoice()
    mx_ref = mx.array(ref_audio)  # made once, so that the model's time holds none of the back-end's work

    def own(text):
        segments = model.generate(text=text, ref_audio=mx_ref, ref_text=ref_text,
                                  lang_code="english", max_tokens=MAX_TOKENS, split_pattern="")
        return list(segments)

    # Warm-up: the model calibrates its voices and imitates the reference once.
    segments = {text: own(text) for text in TEXTS}

    tiny_ref = ref_audio[:1]  # the back-end's work on the segments alone
    replay = Replay(segments)
    ours = tonelet.MLXModel(replay)
    plain = ref.MLXModel(replay)
    for text in TEXTS:
        assert np.array_equal(ours.generate(text, ref_audio, ref_text, MAX_TOKENS),
                              plain.generate(text, ref_audio, ref_text, MAX_TOKENS))

    print(f"reference clip {ref_audio.size / 24000:.1f} s; times are medians, ms per call")
    print(f"{'text chars':>10} {'segments':>8} {'speech s':>8} {'model':>9} {'back-end':>9} {'plain':>9} "
          f"{'segs only':>9} {'share':>7} {'plain/ours':>10}")
    totals = [0.0, 0.0, 0.0, 0.0]
    for text in TEXTS:
        speech = sum(np.asarray(s.audio).size for s in segments[text]) / 24000
        t_model = median_time(lambda: own(text), 7)
        t_ours, t_plain, t_segments = median_times([
            lambda: ours.generate(text, ref_audio, ref_text, MAX_TOKENS),
            lambda: plain.generate(text, ref_audio, ref_text, MAX_TOKENS),
            lambda: ours.generate(text, tiny_ref, ref_text, MAX_TOKENS),
        ])
        for i, t in enumerate((t_model, t_ours, t_plain, t_segments)):
            totals[i] += t
        print(f"{len(text):>10} {len(segments[text]):>8} {speech:>8.2f} {t_model * 1e3:>9.2f} "
              f"{t_ours * 1e3:>9.3f} {t_plain * 1e3:>9.3f} {t_segments * 1e3:>9.3f} {t_ours / t_model:>7.2%} "
              f"{t_plain / t_ours:>10.2f}")
    share = totals[1] / totals[0]
    print(f"back-end share of the model's generation time, all texts: {share:.2%} (target < 5%): "
          f"{'met' if share < 0.05 else 'NOT MET'}")
    print(f"of which the segments (converted, joined, cache cleared): {totals[3] / totals[0]:.2%}; "
          "the rest is the reference made an MLX array")
    print(f"plain Python back-end / ours: {totals[2] / totals[1]:.2f}x")

    # Cross-check on the real model: whole back-end against the model alone.
    backend = tonelet.MLXModel(model)
    whole, alone = [], []
    for _ in range(5):
        for text in TEXTS:
            t0 = time.perf_counter()
            backend.generate(text, ref_audio, ref_text, MAX_TOKENS)
            t1 = time.perf_counter()
            own(text)
            t2 = time.perf_counter()
            whole.append(t1 - t0)
            alone.append(t2 - t1)
    print(f"cross-check on the real model, {len(whole)} calls each: MLXModel.generate {sum(whole):.3f} s, "
          f"model alone {sum(alone):.3f} s, difference {(sum(whole) - sum(alone)) / sum(alone):+.2%} "
          "(noise of espeak-ng runs included)")


if __name__ == "__main__":
    main()
