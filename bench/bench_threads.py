"""How much a second Python thread gets done while a thread is in long
native calls of the modules.

Run with the built modules on the path, e.g.
    PYTHONPATH=build/<folder>/python python3 bench/bench_threads.py

A counting thread adds one to a counter in a loop. Its solo rate is
measured while the main thread sleeps; then the main thread makes one long
call (Denoiser.process of a 10-minute clip), or shorter calls back to back
for a while, and the counter's rate within the calls is divided by the solo
rate. It runs on two cores (--cores): a call that holds the interpreter
lock throughout leaves the counter near 0%, one that lets it go leaves it
near 100% (near 50% on one core, where the two threads take turns).

Target: at least 30% during the one Denoiser.process call.
"""

import os

CORES = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []

import benchenv  # noqa: E402  (single-threaded libraries; one core, widened below)

import argparse  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import denoise  # noqa: E402
import glyphmend  # noqa: E402
import tonelet  # noqa: E402

SR = 24000




class Counter:
    """A thread that counts until stopped. After every step it lets the
    interpreter lock go for a moment (time.sleep(0)), so a thread that wants
    the lock takes it at once, and it never asks another thread for it: with
    the switch interval raised, it counts only while the other thread has let
    the lock go itself."""

    def __init__(self):
        self.count = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop:
            self.count += 1
            time.sleep(0)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join()

    def during(self, call, seconds):
        """Calls `call` back to back until the calls took `seconds` (once at
        least); returns the counts a second within the calls, the number of
        calls and their time."""
        counted, took, calls = 0, 0.0, 0
        while calls == 0 or took < seconds:
            c0, t0 = self.count, time.perf_counter()
            call()
            c1, t1 = self.count, time.perf_counter()
            counted, took, calls = counted + c1 - c0, took + t1 - t0, calls + 1
        return counted / took, calls, took


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0, help="length of the clip")
    parser.add_argument("--seconds", type=float, default=1.0, help="time of the calls of each function")
    parser.add_argument("--cores", type=int, default=2, help="cores the two threads run on")
    args = parser.parse_args()
    if CORES:
        os.sched_setaffinity(0, CORES[: args.cores])

    clip = benchenv.speech_like(args.minutes * 60, SR, 1)
    page = np.full((6000, 6000), 255, np.uint8)
    page[700:900, 2400:2600] = 0
    tall_line = {"x1": 0.5, "y1": 0.1, "y2": 0.25}  # a window of 901 x 4500 pixels
    block, d_block = clip[:4096], denoise.Denoiser()
    cases = [
        ("Denoiser.process, one call", lambda: denoise.Denoiser().process(clip), 0.0, 0.30),
        ("Denoiser.process, 4096-sample blocks", lambda: d_block.process(block), args.seconds, None),
        ("trim_silence", lambda: tonelet.trim_silence(clip), args.seconds, None),
        ("speech_rms", lambda: tonelet.speech_rms(clip), args.seconds, None),
        ("voiced_span", lambda: tonelet.voiced_span(clip), args.seconds, None),
        ("match_loudness", lambda: tonelet.match_loudness(clip, 0.05), args.seconds, None),
        ("_resample 24k->16k", lambda: tonelet._resample(clip, 24000, 16000), args.seconds, None),
        ("_has_bullet, tall line", lambda: glyphmend._has_bullet(page, tall_line), args.seconds, None),
    ]
    cases[0][1]()  # warm up: first allocations of the large arrays

    cores = len(os.sched_getaffinity(0)) if CORES else "all"
    print(f"clip of {args.minutes:g} min at {SR} Hz; {cores} core(s)")
    print(f"{'calls of':38} {'calls':>6} {'ms each':>9} {'counter keeps':>14} {'target':>7}")
    sys.setswitchinterval(100.0)
    with Counter() as counter:
        c0, t0 = counter.count, time.perf_counter()
        time.sleep(args.seconds)
        solo = (counter.count - c0) / (time.perf_counter() - t0)
        for name, call, seconds, target in cases:
            rate, calls, took = counter.during(call, seconds)
            share = rate / solo
            mark = ""
            if target is not None:
                mark = f"{target:.0%}" + ("" if share >= target else "  BELOW TARGET")
            print(f"{name:38} {calls:6} {took / calls * 1e3:9.3f} {share:14.1%} {mark:>7}")


if __name__ == "__main__":
    main()
