#!/usr/bin/env python3
"""Timings of glyphmend's bullet test and OCR block repair.

Each is compared, in one process on one core, with a plain Python / NumPy
version of the same algorithm, from tests/reference; both must give the same
results.

    PYTHONPATH=build/<dir>/python python3 bench/bench_glyphmend_blocks.py

1. `_has_bullet` per line on a 2500 x 3300 page image (target: 10x).
2. `fix_ocr_blocks` on a synthetic 100-page OCR document: blocks with lines,
   bulleted lists (bullets in the text, misread as "o", or only on the
   page image) and a text layer per page (target: 3x). The page images are
   handed over already decoded (the same stand-in for `Image.open` on both
   sides), so the figure is that of the repair itself; the same run with the
   images read from files is printed as well, for scale.
"""

import benchenv  # noqa: F401  (one core; reference versions on the path)

import os  # noqa: E402

import copy  # noqa: E402
import random  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from PIL import Image as PILImage, ImageDraw  # noqa: E402

import glyphmend  # noqa: E402


import glyphmend_reference as ref  # noqa: E402

# ---------------------------------------------------------------------------
# Synthetic pages

WIDTH, HEIGHT = 2500, 3300
WORDS = ("the report shows that sales rose in spring while costs fell and the team "
         "plans to hire more staff for the new office near the river station "
         "little ideal paris market growth budget review").split()
OCR_NOISE = ["IS", "TO", "OF", "1S", "REPORT", "theend", "IittIe", "ldeal", "IN", "AT"]


def sentence(rng, n):
    words = [rng.choice(WORDS) for _ in range(n)]
    if rng.random() < 0.6:
        words.insert(rng.randrange(len(words)), rng.choice(OCR_NOISE))
    return " ".join(words)


def make_layout(rng):
    """One page: its image and its OCR blocks (line boxes around the text)."""
    image = PILImage.new("L", (WIDTH, HEIGHT), 255)
    draw = ImageDraw.Draw(image)
    blocks, words = [], []
    y = 250
    while y < HEIGHT - 600:
        kind = rng.choice(["para", "para", "list_text", "list_pixels"])
        lines = []
        n = rng.randint(3, 6)
        for k in range(n):
            bulleted = kind != "para" and (k == 0 or rng.random() < 0.6)
            x = 300 + (60 if kind != "para" else 0)
            h = 44
            text = sentence(rng, rng.randint(5, 9))
            words.extend(w for w in text.split() if w not in OCR_NOISE)
            # text ink: word-sized bars with gaps
            cx = x
            for w in text.split():
                ww = 18 * len(w)
                draw.rectangle((cx, y + 6, cx + ww, y + h - 6), fill=20)
                cx += ww + 22
            if bulleted:
                draw.ellipse((x - 60, y + h / 2 - 10, x - 40, y + h / 2 + 10), fill=0)
                if kind == "list_text":
                    text = "\u2022 " + text
                elif rng.random() < 0.5:
                    text = "o " + text
            geo = {"x1": x / WIDTH, "y1": y / HEIGHT, "x2": cx / WIDTH, "y2": (y + h) / HEIGHT}
            lines.append({"text": text, "geometry": geo})
            y += 62
        box = {"x1": min(l["geometry"]["x1"] for l in lines),
               "y1": lines[0]["geometry"]["y1"],
               "x2": max(l["geometry"]["x2"] for l in lines),
               "y2": lines[-1]["geometry"]["y2"]}
        blocks.append({"text": "\n".join(l["text"] for l in lines),
                       "lines": lines, "geometry": box, "confidence": 0.9})
        y += 80
    return image, blocks, words


class WordPage:
    def __init__(self, words):
        self.words = words

    def get_text(self, kind):
        return [(0, 0, 0, 0, w) for w in self.words]


class DecodedPages:
    """Stand-in for Pillow's Image module: opens pages decoded in advance."""

    def __init__(self, arrays):
        self.arrays = arrays

    def open(self, path):
        return _Decoded(self.arrays[path])


class _Decoded:
    def __init__(self, array):
        self.array = array

    def convert(self, mode):
        return self.array


def best_of(fn, reps):
    best = float("inf")
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def report(label, module_s, python_s, target, unit):
    ratio = python_s / module_s
    print(f"{label}: module {module_s * unit[0]:.2f} {unit[1]}, "
          f"python {python_s * unit[0]:.2f} {unit[1]}, ratio {ratio:.1f}x "
          f"(target {target}x)")


def main():
    rng = random.Random(7)
    layouts = [make_layout(rng) for _ in range(10)]

    # 1. The bullet test, per line of one page.
    image, blocks, _ = layouts[0]
    gray = np.asarray(image)
    geos = [l["geometry"] for b in blocks for l in b["lines"]]
    got = [glyphmend._has_bullet(gray, g) for g in geos]
    want = [bool(ref.has_bullet(gray, g)) for g in geos]
    assert got == want, "bullet test differs"
    assert sum(got) > 0
    n = len(geos)
    has_bullet = glyphmend._has_bullet
    t_mod = best_of(lambda: [has_bullet(gray, g) for g in geos], 1000) / n
    t_py = best_of(lambda: [ref.has_bullet(gray, g) for g in geos], 60) / n
    report(f"_has_bullet per line ({n} lines, {sum(got)} bullets, "
           f"{WIDTH}x{HEIGHT} page)", t_mod, t_py, 10, (1e6, "us"))

    # 2. Block repair of a 100-page document.
    tmp = tempfile.mkdtemp()
    paths, arrays = [], {}
    for i, (image, _, _) in enumerate(layouts):
        path = os.path.join(tmp, f"page{i}.bmp")
        image.save(path)
        paths.append(path)
        arrays[path] = np.asarray(image)
    pages = []
    for p in range(100):
        _, blocks, words = layouts[p % 10]
        layer = glyphmend.text_layer_words(WordPage(words))
        pages.append((blocks, paths[p % 10], layer))

    def run(fix, doc):
        return [fix(blocks, path, layer) for blocks, (_, path, layer) in zip(doc, pages)]

    def fresh():
        return [copy.deepcopy(blocks) for blocks, _, _ in pages]

    reps = 7
    for label, stand_in in (("decoded page images", DecodedPages(arrays)),
                            ("page images read from files", None)):
        saved = glyphmend.Image
        if stand_in is not None:
            glyphmend.Image = stand_in
            ref.Image = stand_in
        else:
            ref.Image = PILImage
        try:
            out_mod = run(glyphmend.fix_ocr_blocks, fresh())
            out_py = run(ref.fix_ocr_blocks, fresh())
            assert out_mod == out_py, "block repair differs"
            docs_mod = [fresh() for _ in range(reps)]
            docs_py = [fresh() for _ in range(reps)]
            t_mod = min(best_of(lambda: run(glyphmend.fix_ocr_blocks, d), 1) for d in docs_mod)
            t_py = min(best_of(lambda: run(ref.fix_ocr_blocks, d), 1) for d in docs_py)
        finally:
            glyphmend.Image = saved
        n_lines = sum(len(b["lines"]) for blocks, _, _ in pages for b in blocks)
        n_items = sum(len(o) for o in out_mod)
        report(f"fix_ocr_blocks, 100 pages, {n_lines} lines, {n_items} blocks after "
               f"splitting, {label}", t_mod, t_py, 3, (1e3, "ms"))


if __name__ == "__main__":
    main()
