"""Speed of the denoiser against a plain NumPy version of the same algorithm.

Runs on one core: 60 s of noisy speech-like audio at 24000 Hz, fed in blocks
of 4096 and of 256 samples. Prints the timings (best of several runs), the
ratios next to their targets, and the memory growth over a long stream.

    PYTHONPATH=build/<folder>/python python3 bench/bench_denoise.py
"""
import benchenv  # noqa: F401  (one core; reference versions on the path)

import os  # noqa: E402

import argparse  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import denoise  # noqa: E402


from denoise_reference import NumpyDenoiser  # noqa: E402

SR = 24000


def speechlike(seconds, seed=0):
    """Voiced bursts with a wandering pitch and a few harmonics over steady
    noise, about 10 dB SNR."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SR)) / SR
    pitch = 150 + 40 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / SR
    voice = sum(np.sin(k * phase) / k for k in range(1, 12))
    envelope = np.clip(np.sin(2 * np.pi * 1.7 * t) + 0.3 * np.sin(2 * np.pi * 4.1 * t), 0, None)
    speech = voice * envelope
    noise = rng.standard_normal(t.size)
    noise *= np.sqrt(np.mean(speech ** 2) / 10 / np.mean(noise ** 2))
    x = speech + noise
    return (0.3 * x / np.abs(x).max()).astype(np.float32)


def run(obj, x, block):
    out = [obj.process(x[i:i + block]) for i in range(0, len(x), block)]
    out.append(obj.flush())
    return np.concatenate(out)


def best_times(x, runs, repeats):
    """Best time and last output of each (make, block) run. The runs take
    turns round by round, so a slow spell of the machine hits them alike."""
    best = [float("inf")] * len(runs)
    results = [None] * len(runs)
    for _ in range(repeats):
        for k, (make, block) in enumerate(runs):
            obj = make()
            start = time.perf_counter()
            results[k] = run(obj, x, block)
            best[k] = min(best[k], time.perf_counter() - start)
    return best, results


def resident_bytes():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args()

    x = speechlike(args.seconds)
    (t_numpy, t_4096, t_256), (want, got_4096, got_256) = best_times(
        x, [(NumpyDenoiser, 4096), (denoise.Denoiser, 4096), (denoise.Denoiser, 256)], args.repeats)

    assert np.array_equal(got_4096, got_256), "output depends on the block size"
    err = np.abs(got_4096 - want).max()
    assert err < 1e-4, f"module and NumPy version differ by {err}"

    print(f"{args.seconds:.0f} s of audio at {SR} Hz, one core, best of runs")
    print(f"  NumPy, 4096-sample blocks   {t_numpy:8.4f} s  {args.seconds / t_numpy:7.0f}x real time")
    print(f"  module, 4096-sample blocks  {t_4096:8.4f} s  {args.seconds / t_4096:7.0f}x real time")
    print(f"  module, 256-sample blocks   {t_256:8.4f} s  {args.seconds / t_256:7.0f}x real time")
    print(f"  largest difference to NumPy {err:.2e}")
    print(f"  speed-up over NumPy (4096)      {t_numpy / t_4096:6.2f}   target >= 8")
    print(f"  256 vs 4096 time per sample     {t_256 / t_4096:6.2f}   target <= 1.5")

    # Memory over a long stream: ten times the audio, outputs dropped.
    d = denoise.Denoiser()
    run(d, x[: SR * 5], 4096)
    before = resident_bytes()
    for _ in range(10):
        for i in range(0, len(x), 4096):
            d.process(x[i:i + 4096])
    after = resident_bytes()
    if before is not None:
        print(f"  resident memory growth over {10 * args.seconds:.0f} s of stream: "
              f"{(after - before) / 1024:.0f} KiB   target: independent of length")


if __name__ == "__main__":
    main()
