"""Timings of glyphmend's text repair against plain Python versions of the
same algorithms.

Run with the built module on the path, e.g.
    PYTHONPATH=build/<folder>/python python3 bench/bench_glyphmend_text.py

Targets: clean_text at least 8x and fix_ocr_case at least 5x faster than
the plain Python versions, on about 1 MB of OCR-like text, on one core.
fix_from_text_layer is timed as well (no target).
"""
import benchenv  # noqa: F401  (one core; reference versions on the path)

import random
import time

import glyphmend


from glyphmend_reference import (  # noqa: E402
    clean_text as py_clean_text,
    fix_from_text_layer as py_fix_from_text_layer,
    fix_ocr_case as py_fix_ocr_case,
)

# --- test data ---------------------------------------------------------------

_WORDS = (
    "the of and to in is it that was for on are with as his they at be this "
    "from have or by one had not but what all were when we there can an your "
    "which their said if do will each about how up out them then she many "
    "some so these would other into has more her two like him see time could "
    "information document report analysis international government development"
).split()


def ocr_text(size, seed=1):
    """About `size` characters of running text as OCR delivers it: broken
    and hyphenated lines, stray capitals, a misread 1S, odd spacing."""
    rng = random.Random(seed)
    parts = []
    n = 0
    line = 0
    while n < size:
        w = rng.choice(_WORDS)
        r = rng.random()
        if r < 0.03:
            w = w.upper()
        elif r < 0.035:
            w = "1S"
        elif r < 0.08:
            w = w.capitalize()
        if rng.random() < 0.05:
            w += rng.choice(".,;:!?")
        if rng.random() < 0.02:
            w = "(" + w + ")"
        line += len(w) + 1
        if line > 70:
            line = 0
            if len(w) > 5 and rng.random() < 0.3:
                cut = len(w) // 2
                w = w[:cut] + "-\n" + w[cut:]
            else:
                w += rng.choice(["\n", " \n", "\n\n", "\r\n", "- \n  "])
        else:
            w += rng.choice(["", "", "", "", "", " ", "\t", "\u00a0"]) 
        parts.append(w)
        n += len(w) + 1
    return " ".join(parts)


class Page:
    def __init__(self, words):
        self._words = words

    def get_text(self, kind):
        assert kind == "words"
        return [(0, 0, 0, 0, w, 0, 0, i) for i, w in enumerate(self._words)]


def best_of(fn, *args, repeat=7):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - t)
    return best


def report(name, native, python, target=None):
    ratio = python / native
    goal = f"target >= {target:.0f}x" if target else "no target"
    print(f"{name:22s} native {native * 1e3:8.2f} ms  python {python * 1e3:8.2f} ms  "
          f"ratio {ratio:6.1f}x  ({goal})")


def main():
    text = ocr_text(1_000_000)
    print(f"text: {len(text)} characters")

    assert glyphmend.clean_text(text) == py_clean_text(text)
    report("clean_text", best_of(glyphmend.clean_text, text),
           best_of(py_clean_text, text), 8)

    assert glyphmend.fix_ocr_case(text) == py_fix_ocr_case(text)
    report("fix_ocr_case", best_of(glyphmend.fix_ocr_case, text),
           best_of(py_fix_ocr_case, text), 5)

    rng = random.Random(3)
    page_words = [rng.choice(_WORDS) for _ in range(600)]
    page_words += [w.capitalize() for w in page_words[:50]] + ["PDF", "Illinois", "little"]
    layer = glyphmend.text_layer_words(Page(page_words))
    upper = " ".join(w.upper() if rng.random() < 0.3 else w for w in text[:200_000].split(" "))
    assert glyphmend.fix_from_text_layer(upper, layer) == py_fix_from_text_layer(upper, layer)
    report("fix_from_text_layer", best_of(glyphmend.fix_from_text_layer, upper, layer),
           best_of(py_fix_from_text_layer, upper, layer))


if __name__ == "__main__":
    main()
