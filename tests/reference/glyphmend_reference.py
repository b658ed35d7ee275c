"""Plain Python / NumPy versions of glyphmend's text repair, bullet test and
OCR block repair: the same algorithms as the compiled `glyphmend` module,
kept apart from it so the tests and the benchmarks have an independent
version to compare against.

The tables are written out here, not read from the compiled module.
`Image` is looked up at each call of `split_list_items`, so a caller may
put a stand-in for Pillow's Image module in its place.
"""
import re

import numpy as np
from PIL import Image

# --- tables -----------------------------------------------------------------

_OCR_CASE_WORDS = {"SO", "IS", "OF", "TO", "IN", "ON", "AT", "AS", "OR"}
_OCR_DIGIT_WORDS = {"1S": "is"}
_OCR_CASE_STRIP = "\"'()[]{}.,;:!?~*"
_OCR_LOOKALIKES = str.maketrans("I", "l")

BULLET_CHARS = "\u2022\u25cf\u25aa\u25a0\u25e6\u2023\u2043"
BULLET_MISREADS = set("o0eO\u00b0*\u00b7") | set(BULLET_CHARS)
BULLET_SEARCH_LINES = 3.0
BULLET_MIN_SIZE = 0.2
BULLET_MAX_SIZE = 0.7
BULLET_MIN_FILL = 0.65
BULLET_MAX_ASPECT = 1.25
BULLET_MIN_GAP = 0.5
BULLET_INK_LEVEL = 128


# --- text repair ------------------------------------------------------------


def clean_text(text):
    if not text:
        return ""
    text = re.sub(r"-\s*\n\s*", "", text)
    text = re.sub(r"-\s+", "", text)
    text = re.sub(r"\s+", " ", text)
    return text.strip()


def fix_ocr_case(text):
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
        if any(
            len(w) > 1 and w.isalpha() and w.isupper() and w not in _OCR_CASE_WORDS
            for w in (prev, nxt)
        ):
            continue
        fixed = _OCR_DIGIT_WORDS[core] if core in _OCR_DIGIT_WORDS else core.lower()
        if i == 0 or (tokens[i - 1] and tokens[i - 1][-1] in ".!?"):
            fixed = fixed.capitalize()
        tokens[i] = tokens[i].replace(core, fixed, 1)
    return " ".join(tokens)


def fix_from_text_layer(text, layer):
    if not layer:
        return text
    casings = layer["casings"]
    joined = layer["joined"]
    shapes = layer.get("shapes", {})
    tokens = text.split(" ")
    for i, tok in enumerate(list(tokens)):
        core = tok.strip(_OCR_CASE_STRIP)
        if len(core) < 2:
            continue
        low = core.lower()
        variants = casings.get(low)
        if not variants:
            pair = joined.get(low)
            looks = shapes.get(core.translate(_OCR_LOOKALIKES))
            if pair and pair.replace(" ", "") == core:
                tokens[i] = tok.replace(core, pair, 1)
            elif looks and len(looks) == 1:
                tokens[i] = tok.replace(core, next(iter(looks)), 1)
            continue
        if not core.isupper() or core in variants:
            continue
        if len(variants) > 1:
            start = i == 0 or (tokens[i - 1] != "" and tokens[i - 1][-1] in ".!?")
            variants = [v for v in variants if v[:1].isupper() == start]
            if len(variants) != 1:
                continue
        tokens[i] = tok.replace(core, next(iter(variants)), 1)
    return " ".join(tokens)


# --- bullets and OCR blocks -------------------------------------------------


def has_bullet(gray, geo):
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


def strip_bullet(text):
    head, _, rest = text.lstrip().partition(" ")
    if head in BULLET_MISREADS and rest:
        return rest
    return text


def split_list_items(blocks, image_path):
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
                mark = has_bullet(gray, line["geometry"])
            else:
                mark = False
            marks.append(mark)
            if mark:
                line["text"] = strip_bullet(line["text"])
        if not any(marks):
            out.append(b)
            continue
        starts = [0] + [i for i in range(1, len(marks)) if marks[i]]
        for s, e in zip(starts, starts[1:] + [len(lines)]):
            part = lines[s:e]
            geos = [l["geometry"] for l in part if l.get("geometry")] or [b["geometry"]]
            item = dict(b)
            item["text"] = clean_text(" ".join(l["text"] for l in part))
            item["geometry"] = {"x1": min(g["x1"] for g in geos),
                                "y1": min(g["y1"] for g in geos),
                                "x2": max(g["x2"] for g in geos),
                                "y2": max(g["y2"] for g in geos)}
            item["lines"] = part
            if marks[s]:
                item["list_item"] = True
            out.append(item)
    return out


def fix_ocr_blocks(blocks, image_path, layer=None):
    blocks = split_list_items(blocks, image_path)
    for b in blocks:
        b["text"] = fix_from_text_layer(fix_ocr_case(b["text"]), layer)
        for line in b.get("lines") or []:
            line["text"] = fix_from_text_layer(fix_ocr_case(line["text"]), layer)
    return blocks
