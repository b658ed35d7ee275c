"""Timings of the text functions of tonelet against plain Python versions.

Runs in one process on one core. Each plain version, from tests/reference,
is the same algorithm written with str methods and `re`; the script checks
that both give the same results, then times the two in alternation and
prints the best-of-N timings, the ratio and the target ratio.

    PYTHONPATH=build/<folder>/python python3 bench/bench_tonelet_text.py
"""

import benchenv  # noqa: F401  (one core; reference versions on the path)

import gc  # noqa: E402
import random  # noqa: E402
import time  # noqa: E402


import tonelet  # noqa: E402


from tonelet_reference import (  # noqa: E402
    estimate_tokens as py_estimate_tokens,
    letter_count as py_letter_count,
    spoken_text as py_spoken_text,
    split_chunks as py_split_chunks,
)


# -- inputs ------------------------------------------------------------------

_WORDS = (
    "the reader speaks every page aloud while the listener follows word by word "
    "chapter 12 begins in 1999 with a quiet morning on the coast café naïve "
    "Straße über déjà vu"
).split()
_MARKS = [".", ".", "!", "?", ";", ":", ",", ",", ""]


def prose(n_chars, seed=7):
    rng = random.Random(seed)
    out, size = [], 0
    while size < n_chars:
        sentence = " ".join(rng.choice(_WORDS) for _ in range(rng.randint(3, 40)))
        sentence = sentence[0].upper() + sentence[1:] + rng.choice(".!?;:")
        if rng.random() < 0.1:
            sentence += "\n"
        out.append(sentence)
        size += len(sentence) + 1
    return " ".join(out)[:n_chars]


def compare(name, base, fast, target, repeat, number=1):
    """Times both functions in alternation, garbage collection off, and
    reports the best of `repeat` runs of `number` calls each."""
    best = {base: float("inf"), fast: float("inf")}
    enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            for fn in (base, fast):
                t0 = time.perf_counter()
                for _ in range(number):
                    fn()
                best[fn] = min(best[fn], (time.perf_counter() - t0) / number)
    finally:
        if enabled:
            gc.enable()
    ratio = best[base] / best[fast]
    status = "ok" if ratio >= target else "BELOW TARGET"
    print(f"{name:<30} python {best[base] * 1e6:10.1f} us   tonelet {best[fast] * 1e6:8.1f} us"
          f"   ratio {ratio:6.1f}x   target {target:>3}x   {status}")


def same_tokens(a, b):
    return [(t.text, t.whitespace, t.start_ts, t.end_ts) for t in a] == [
        (t.text, t.whitespace, t.start_ts, t.end_ts) for t in b
    ]


def main():
    big = prose(1_000_000)
    chunks = py_split_chunks(big)
    assert tonelet.split_chunks(big) == chunks
    assert tonelet.letter_count(big) == py_letter_count(big)
    chunk = max(chunks[:50], key=len)
    sample = [c for c in chunks if len(c) >= 280][:200]
    assert [tonelet.spoken_text(c) for c in sample] == [py_spoken_text(c) for c in sample]
    assert same_tokens(tonelet.estimate_tokens(chunk, 0.25, 17.5),
                       py_estimate_tokens(chunk, 0.25, 17.5))

    print(f"1 MB of prose: {len(big)} characters, {len(chunks)} chunks;"
          f" chunk of {len(chunk)} characters")
    compare("split_chunks, 1 MB",
            lambda: py_split_chunks(big), lambda: tonelet.split_chunks(big), 10, 15)
    compare("letter_count, 1 MB",
            lambda: py_letter_count(big), lambda: tonelet.letter_count(big), 20, 5)
    compare("spoken_text, 200 chunks",
            lambda: [py_spoken_text(c) for c in sample],
            lambda: [tonelet.spoken_text(c) for c in sample], 5, 50, 5)
    compare("estimate_tokens, one chunk",
            lambda: py_estimate_tokens(chunk, 0.25, 17.5),
            lambda: tonelet.estimate_tokens(chunk, 0.25, 17.5), 2, 50, 100)

if __name__ == "__main__":
    main()
