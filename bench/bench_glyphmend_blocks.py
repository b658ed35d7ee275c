#!/usr/bin/env python3
"""Timings of glyphmend's bullet test and OCR block repair.

Each is compared, in one process on one core, with a plain Python / NumPy
version of the same algorithm written below; both must give the same results.

    PYTHONPATH=build/<dir>/python python3 bench/bench_glyphmend_blocks.py

1. `_has_bullet` per line on a 2500 x 3300 page image (target: 10x).
2. `fix_ocr_blocks` on a synthetic 100-page OCR document: blocks with lines,
   bulleted lists (bullets in the text, misread as "o", or only on the
   page image) and a text layer per page (target: 3x). The page images are
   handed over already decoded (the same stand-in for `Image.open` on both
   sides), so the figure is that of the repair itself; the same run with the
   images read from files is printed as well, for scale.
"""

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"
if hasattr(os, "sched_setaffinity"):
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

import copy  # noqa: E402
import random  # noqa: E402
import re  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from PIL import Image as PILImage, ImageDraw  # noqa: E402

import glyphmend  # noqa: E402

# ---------------------------------------------------------------------------
# Plain Python / NumPy versions

BULLET_CHARS = glyphmend.BULLET_CHARS
BULLET_MISREADS = set(glyphmend.BULLET_MISREADS)
BULLET_SEARCH_LINES = glyphmend.BULLET_SEARCH_LINES
BULLET_MIN_SIZE = glyphmend.BULLET_MIN_SIZE
BULLET_MAX_SIZE = glyphmend.BULLET_MAX_SIZE
BULLET_MIN_FILL = glyphmend.BULLET_MIN_FILL
BULLET_MAX_ASPECT = glyphmend.BULLET_MAX_ASPECT
BULLET_MIN_GAP = glyphmend.BULLET_MIN_GAP
BULLET_INK_LEVEL = glyphmend.BULLET_INK_LEVEL
_OCR_CASE_WORDS = set(glyphmend._OCR_CASE_WORDS)
_OCR_DIGIT_WORDS = dict(glyphmend._OCR_DIGIT_WORDS)
_OCR_CASE_STRIP = glyphmend._OCR_CASE_STRIP
_OCR_LOOKALIKES = str.maketrans("I", "l")
Image = PILImage  # replaced by the decoded-page stand-in below


def clean_text_py(text):
    if not text:
        return ""
    text = re.sub(r"-\s*\n\s*", "", text)
    text = re.sub(r"-\s+", "", text)
    text = re.sub(r"\s+", " ", text)
    return text.strip()


def fix_ocr_case_py(text):
    letters = [c for c in text if c.isalpha()]
    if not letters:
        return text
    if sum(1 for c in letters if c.islower()) / len(letters) < 0.5:
        return text
    tokens = text.split(" ")
    cores = [t.strip(_OCR_CASE_STRIP) for t in tokens]
    for i, core in enumerate(cores):
        if core not in _OCR_CASE_WORDS and core not in _OCR_DIGIT_WORDS:
            continue
        prev = cores[i - 1] if i > 0 else ""
        nxt = cores[i + 1] if i + 1 < len(cores) else ""
        if any(len(n) > 1 and n.isalpha() and n.isupper() and n not in _OCR_CASE_WORDS
               for n in (prev, nxt)):
            continue
        fixed = _OCR_DIGIT_WORDS[core] if core in _OCR_DIGIT_WORDS else core.lower()
        if i == 0 or (tokens[i - 1] and tokens[i - 1][-1] in ".!?"):
            fixed = fixed[:1].upper() + fixed[1:].lower()
        tokens[i] = tokens[i].replace(core, fixed, 1)
    return " ".join(tokens)


def fix_from_text_layer_py(text, layer):
    if not layer:
        return text
    casings = layer["casings"]
    joined = layer["joined"]
    shapes = layer.get("shapes")
    tokens = text.split(" ")
    for i, tok in enumerate(list(tokens)):
        core = tok.strip(_OCR_CASE_STRIP)
        if len(core) < 2:
            continue
        low = core.lower()
        variants = casings.get(low)
        if not variants:
            pair = joined.get(low)
            look = shapes.get(core.translate(_OCR_LOOKALIKES)) if shapes else None
            if pair and pair.replace(" ", "") == core:
                tokens[i] = tok.replace(core, pair, 1)
            elif look and len(look) == 1:
                tokens[i] = tok.replace(core, next(iter(look)), 1)
            continue
        if not core.isupper() or core in variants:
            continue
        if len(variants) > 1:
            start = i == 0 or bool(tokens[i - 1] and tokens[i - 1][-1] in ".!?")
            variants = [v for v in variants if v[0].isupper() == start]
            if len(variants) != 1:
                continue
        tokens[i] = tok.replace(core, next(iter(variants)), 1)
    return " ".join(tokens)


def has_bullet_np(gray, geo):
    img_h, img_w = gray.shape
    top = geo["y1"] * img_h
    bottom = geo["y2"] * img_h
    line_h = bottom - top
    if line_h < 4:
        return False
    left = int(geo["x1"] * img_w - BULLET_SEARCH_LINES * line_h)
    if left <= 0:
        left = 0
    right = int(geo["x1"] * img_w + 2 * line_h)
    if right >= img_w:
        right = img_w
    row0 = int(top)
    first_row = max(row0, 0)
    ink = gray[first_row:max(int(bottom) + 1, 0), left:max(right, 0)] < BULLET_INK_LEVEL
    cols = np.flatnonzero(ink.any(axis=0))
    if cols.size == 0:
        return False
    breaks = np.flatnonzero(np.diff(cols) > 1)
    if breaks.size:
        end, following = cols[breaks[0]], cols[breaks[0] + 1]
    else:
        end, following = cols[-1], None
    if following is not None and following - end - 1 < BULLET_MIN_GAP * line_h:
        return False
    if left > 0 and cols[0] < BULLET_MIN_GAP * line_h:
        return False
    blob = ink[:, cols[0]:end + 1]
    ys = np.flatnonzero(blob.any(axis=1)) + (first_row - row0)
    blob_w = end - cols[0] + 1
    blob_h = ys[-1] - ys[0] + 1
    lo, hi = BULLET_MIN_SIZE * line_h, BULLET_MAX_SIZE * line_h
    if not (lo <= blob_w <= hi and lo <= blob_h <= hi):
        return False
    if not (1 / BULLET_MAX_ASPECT <= blob_w / blob_h <= BULLET_MAX_ASPECT):
        return False
    if blob.sum() / (blob_w * blob_h) < BULLET_MIN_FILL:
        return False
    centre = (ys[0] + ys[-1]) / 2.0
    return 0.2 * line_h <= centre <= 0.8 * line_h


def strip_bullet_py(text):
    head, _, rest = text.lstrip().partition(" ")
    if head in BULLET_MISREADS and rest:
        return rest
    return text


def split_list_items_py(blocks, image_path):
    gray = None
    out = []
    for b in blocks:
        lines = b.get("lines") or []
        marks = []
        for line in lines:
            if line["text"].lstrip()[:1] in BULLET_CHARS:
                mark = True
            elif line.get("geometry"):
                if gray is None:
                    gray = np.asarray(Image.open(image_path).convert("L"))
                mark = has_bullet_np(gray, line["geometry"])
            else:
                mark = False
            marks.append(mark)
            if mark:
                line["text"] = strip_bullet_py(line["text"])
        if not any(marks):
            out.append(b)
            continue
        starts = [0] + [i for i in range(1, len(marks)) if marks[i]]
        for s, e in zip(starts, starts[1:] + [len(lines)]):
            part = lines[s:e]
            geos = [l["geometry"] for l in part if l.get("geometry")] or [b["geometry"]]
            item = dict(b)
            item["text"] = clean_text_py(" ".join(l["text"] for l in part))
            item["geometry"] = {"x1": min(g["x1"] for g in geos),
                                "y1": min(g["y1"] for g in geos),
                                "x2": max(g["x2"] for g in geos),
                                "y2": max(g["y2"] for g in geos)}
            item["lines"] = part
            if marks[s]:
                item["list_item"] = True
            out.append(item)
    return out


def fix_ocr_blocks_py(blocks, image_path, layer=None):
    blocks = split_list_items_py(blocks, image_path)
    for b in blocks:
        b["text"] = fix_from_text_layer_py(fix_ocr_case_py(b["text"]), layer)
        for line in b.get("lines") or []:
            line["text"] = fix_from_text_layer_py(fix_ocr_case_py(line["text"]), layer)
    return blocks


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
    global Image
    rng = random.Random(7)
    layouts = [make_layout(rng) for _ in range(10)]

    # 1. The bullet test, per line of one page.
    image, blocks, _ = layouts[0]
    gray = np.asarray(image)
    geos = [l["geometry"] for b in blocks for l in b["lines"]]
    got = [glyphmend._has_bullet(gray, g) for g in geos]
    want = [bool(has_bullet_np(gray, g)) for g in geos]
    assert got == want, "bullet test differs"
    assert sum(got) > 0
    n = len(geos)
    has_bullet = glyphmend._has_bullet
    t_mod = best_of(lambda: [has_bullet(gray, g) for g in geos], 1000) / n
    t_py = best_of(lambda: [has_bullet_np(gray, g) for g in geos], 60) / n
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
            Image = stand_in
        else:
            Image = PILImage
        try:
            out_mod = run(glyphmend.fix_ocr_blocks, fresh())
            out_py = run(fix_ocr_blocks_py, fresh())
            assert out_mod == out_py, "block repair differs"
            docs_mod = [fresh() for _ in range(reps)]
            docs_py = [fresh() for _ in range(reps)]
            t_mod = min(best_of(lambda: run(glyphmend.fix_ocr_blocks, d), 1) for d in docs_mod)
            t_py = min(best_of(lambda: run(fix_ocr_blocks_py, d), 1) for d in docs_py)
        finally:
            glyphmend.Image = saved
        n_lines = sum(len(b["lines"]) for blocks, _, _ in pages for b in blocks)
        n_items = sum(len(o) for o in out_mod)
        report(f"fix_ocr_blocks, 100 pages, {n_lines} lines, {n_items} blocks after "
               f"splitting, {label}", t_mod, t_py, 3, (1e3, "ms"))


if __name__ == "__main__":
    main()
