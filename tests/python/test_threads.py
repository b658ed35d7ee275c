"""Calls from several threads: long native work lets other Python threads
run, one Denoiser shared by threads behaves as if the calls came one after
another, and the functions give the same results on any thread."""

import contextlib
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import denoise
import glyphmend
import tonelet

SR = 24000


def speechlike(seconds, seed, sr=SR):
    """Noise under an envelope of words and pauses."""
    rng = np.random.default_rng(seed)
    n = int(seconds * sr)
    blocks = rng.uniform(0.0, 0.2, n // 2400 + 1)
    blocks[rng.random(blocks.size) < 0.3] = 0.002
    return (rng.standard_normal(n) * np.repeat(blocks, 2400)[:n]).astype(np.float32)


CLIP = speechlike(240, 1)
# A page whose one tall line puts about 4 million pixels in the bullet
# window: a bullet left of the line's text.
PAGE = np.full((6000, 6000), 255, np.uint8)
PAGE[800:1200, 1800:2200] = 0
PAGE[700:1400, 3000:4500] = 0
TALL_LINE = {"x1": 0.5, "y1": 0.1, "y2": 0.25}
# About 1 MB of hard-wrapped prose, OCR slips and hyphenation included.
PROSE = "The river was low THE summer, and stones of an old ford show-\ned above the water; " * 12000


# --- The interpreter lock is let go ------------------------------------------------


@contextlib.contextmanager
def counting_thread():
    """A second Python thread that counts, with a nap after every step.

    The switch interval is raised so far that this thread never hands the
    interpreter lock over on its own: the counter can move while this thread
    runs a call only if the call lets the lock go."""
    count = [0]
    stop = threading.Event()

    def count_up():
        while not stop.is_set():
            count[0] += 1
            time.sleep(1e-4)

    interval = sys.getswitchinterval()
    thread = threading.Thread(target=count_up)
    sys.setswitchinterval(1000.0)
    try:
        thread.start()
        yield count
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)


LONG_CALLS = {
    "process": lambda: denoise.Denoiser().process(CLIP[: 10 * SR]),
    "trim_silence": lambda: tonelet.trim_silence(CLIP),
    "speech_rms": lambda: tonelet.speech_rms(CLIP),
    "voiced_span": lambda: tonelet.voiced_span(CLIP),
    "match_loudness": lambda: tonelet.match_loudness(CLIP, 0.05),
    "_resample": lambda: tonelet._resample(CLIP, 16000, 24000),
    "_has_bullet": lambda: glyphmend._has_bullet(PAGE, TALL_LINE),
    "split_chunks": lambda: tonelet.split_chunks(PROSE),
    "letter_count": lambda: tonelet.letter_count(PROSE),
    "clean_text": lambda: glyphmend.clean_text(PROSE),
    "fix_ocr_case": lambda: glyphmend.fix_ocr_case(PROSE),
}


@pytest.mark.parametrize("call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_long_native_work_lets_other_threads_run(call):
    call()  # warm up: imports, first allocations
    with counting_thread() as count:
        for _ in range(300):  # the other thread may miss a short call on a busy machine
            before = count[0]
            call()
            if count[0] != before:
                return
    pytest.fail("the other thread never ran during the call")


def test_short_calls_keep_the_lock():
    # Below the size limits nothing is let go: the counter cannot move.
    short = CLIP[:SR]
    with counting_thread() as count:
        before = count[0]
        for _ in range(20):
            d = denoise.Denoiser()
            for i in range(0, 4096, 256):
                d.process(short[i:i + 256])
            d.flush()
            tonelet.voiced_span(short)
            tonelet.match_loudness(short, 0.05)
            tonelet._resample(short[:4000], 16000, 24000)
            glyphmend._has_bullet(PAGE, {"x1": 0.5, "y1": 0.1, "y2": 0.107})
            for text_call in (tonelet.split_chunks, tonelet.letter_count, glyphmend.clean_text,
                              glyphmend.fix_ocr_case):
                text_call(PROSE[:20000])
        assert count[0] == before


EXIT_CHILD = r"""
import threading, time
import numpy as np
import denoise, glyphmend, tonelet

clip = np.random.default_rng(0).standard_normal(30 * 24000).astype(np.float32)
page = np.full((4000, 4000), 255, np.uint8)
shared = denoise.Denoiser()
calls = [lambda: shared.process(clip), lambda: shared.process(clip),
         lambda: tonelet._resample(clip, 16000, 24000),
         lambda: glyphmend._has_bullet(page, {"x1": 0.55, "y1": 0.1, "y2": 0.2})]


def forever(call):
    while True:
        call()


for call in calls:
    threading.Thread(target=forever, args=(call,), daemon=True).start()
time.sleep(0.3)
"""


def test_exit_while_daemon_threads_run_native_work():
    # The interpreter ends a daemon thread that wants its lock back while it
    # shuts down; the process must still exit cleanly (in a child process).
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", EXIT_CHILD], capture_output=True, text=True, timeout=300)
        assert out.returncode == 0, out.stderr


# --- One Denoiser, several threads --------------------------------------------------


def serial_outcomes(chunks):
    """For each order of the calls: the outputs by chunk and the final state."""
    outcomes = []
    for order in ([0, 1], [1, 0]):
        d = denoise.Denoiser()
        outputs = [None, None]
        for k in order:
            outputs[k] = d.process(chunks[k])
        outcomes.append((outputs, d.flush()))
    return outcomes


def test_two_threads_on_one_denoiser_give_a_serial_order():
    chunks = [speechlike(10, 2), speechlike(10, 3)]
    outcomes = serial_outcomes(chunks)
    for _ in range(5):
        d = denoise.Denoiser()
        barrier = threading.Barrier(2)
        outputs = [None, None]

        def work(k):
            barrier.wait()
            outputs[k] = d.process(chunks[k])

        threads = [threading.Thread(target=work, args=(k,)) for k in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        rest = d.flush()
        assert any(all(np.array_equal(a, b) for a, b in zip(outputs, want)) and np.array_equal(rest, tail)
                   for want, tail in outcomes)


def test_attribute_set_during_a_long_call_lands_before_or_after_it():
    chunk = speechlike(20, 4)
    ones = np.ones(257)
    want = denoise.Denoiser()
    want.gain = ones
    want_out = want.process(chunk)

    d = denoise.Denoiser()
    setting, done = threading.Event(), threading.Event()

    def write():
        while not done.is_set():
            d.gain = ones
            setting.set()

    writer = threading.Thread(target=write)
    writer.start()
    setting.wait()
    try:
        out = d.process(chunk)
    finally:
        done.set()
        writer.join()
    assert np.array_equal(out, want_out)
    assert np.array_equal(d.pending, want.pending) and np.array_equal(d.tail, want.tail)
    assert np.array_equal(d.gain, want.gain) or np.array_equal(d.gain, ones)


# --- Same results on every thread ---------------------------------------------------


def test_functions_give_the_same_results_from_many_threads():
    clips = [speechlike(12, seed) for seed in range(4)]
    calls = []
    for clip in clips:
        calls += [
            lambda c=clip: tonelet.trim_silence(c)[1:],
            lambda c=clip: tonelet.speech_rms(c),
            lambda c=clip: tonelet.voiced_span(c),
            lambda c=clip: tonelet.match_loudness(c, 0.05),
            lambda c=clip: tonelet._resample(c, 24000, 16000),
            lambda c=clip: denoise.Denoiser().process(c),
        ]
    calls.append(lambda: glyphmend._has_bullet(PAGE, TALL_LINE))
    calls += [lambda f=f: f(PROSE) for f in (tonelet.split_chunks, tonelet.letter_count, glyphmend.clean_text,
                                            glyphmend.fix_ocr_case)]
    serial = [call() for call in calls]
    with ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            results = list(pool.map(lambda call: call(), calls * 2))
            for got, want in zip(results, serial * 2):
                if isinstance(want, np.ndarray):
                    assert np.array_equal(got, want)
                else:
                    assert got == want
