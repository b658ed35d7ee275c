"""Timings of the tonelet audio measures and resampling against plain NumPy.

Run with the built modules on the path, e.g.
    PYTHONPATH=build/<folder>/python python3 bench/bench_tonelet_audio.py

Each function runs on one core next to a NumPy implementation of the same
algorithm, from tests/reference; both must give the same results. The ratio
is the NumPy time divided by the module's time (best of N runs each).
"""

import benchenv  # (one core; reference versions on the path)

import time  # noqa: E402

import numpy as np  # noqa: E402

import tonelet  # noqa: E402


import tonelet_reference as ref  # noqa: E402

SR = 24000


# --- Timing ---------------------------------------------------------------------


def best_of(ours, theirs, args, rounds=8, repeat=10):
    """Best times of both: rounds of `repeat` back-to-back calls of each,
    alternating, so that a passing load on the machine hits both alike."""
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for i, fn in enumerate((ours, theirs)):
            for _ in range(repeat):
                t0 = time.perf_counter()
                fn(*args)
                best[i] = min(best[i], time.perf_counter() - t0)
    return best


def same(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b)
    return float(a) == float(b)




def main():
    clip = benchenv.speech_like(60, SR, 1)
    short = benchenv.speech_like(10, 16000, 2)
    cases = [
        ("voiced_span 60 s", tonelet.voiced_span, ref.voiced_span, (clip,), 4.0),
        ("speech_rms 60 s", tonelet.speech_rms, ref.speech_rms, (clip,), 4.0),
        ("trim_silence 60 s", tonelet.trim_silence, ref.trim_silence, (clip,), 4.0),
        ("_resample 10 s 16k->24k", tonelet._resample, ref.resample, (short, 16000, 24000), 3.0),
    ]
    print(f"{'function':28} {'tonelet ms':>11} {'numpy ms':>9} {'ratio':>7} {'target':>7}")
    failed = False
    for name, ours, theirs, args, target in cases:
        if not same(ours(*args), theirs(*args)):
            print(f"{name}: results differ")
            failed = True
            continue
        t_ours, t_theirs = best_of(ours, theirs, args)
        ratio = t_theirs / t_ours
        mark = "" if ratio >= target else "  BELOW TARGET"
        print(f"{name:28} {t_ours * 1e3:11.3f} {t_theirs * 1e3:9.3f} {ratio:7.1f} {target:7.1f}{mark}")
    if failed:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
