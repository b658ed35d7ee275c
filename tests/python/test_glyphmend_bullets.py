"""Bullet marks: stripping a bullet token, and finding a mark on the page."""

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

import glyphmend
import glyphmend_reference

GEO = {"x1": 0.5, "y1": 0.2, "y2": 0.4}
TEXT_INK = (25, 35, 100, 199)  # text of the line, from column 100 on
SQUARE = (26, 33, 70, 77)


def page(*boxes, value=0, shape=(100, 200)):
    """A white page with boxes of ink; a box is (r0, r1, c0, c1), inclusive."""
    gray = np.full(shape, 255, np.uint8)
    for r0, r1, c0, c1 in boxes:
        gray[r0:r1 + 1, c0:c1 + 1] = value
    return gray


def outline(r0, r1, c0, c1):
    gray = page((r0, r1, c0, c1))
    gray[r0 + 1:r1, c0 + 1:c1] = 255
    return gray


# ---------------------------------------------------------------------------
# _strip_bullet

@pytest.mark.parametrize("text, expected", [
    ("\u2022 First item", "First item"),
    ("  o  two", " two"),
    ("\u2003* x", "x"),            # any whitespace before the token
    ("\u25aa \ud800", "\ud800"),    # lone surrogates pass through
    ("\u2022First", "\u2022First"),
    ("\u2022", "\u2022"),
    ("o ", "o "),                  # nothing after the bullet
    ("- item", "- item"),
    ("oh no", "oh no"),
    ("", ""),
])
def test_strip_bullet(text, expected):
    result = glyphmend._strip_bullet(text=text)
    assert result == expected
    if expected == text:
        assert result is text


def test_strip_bullet_reads_misreads_at_each_call(monkeypatch):
    monkeypatch.setattr(glyphmend, "BULLET_MISREADS", {"-", "->"})
    assert glyphmend._strip_bullet("- item") == "item"
    assert glyphmend._strip_bullet("-> item") == "item"
    assert glyphmend._strip_bullet("o item") == "o item"


def test_strip_bullet_needs_text():
    with pytest.raises(AttributeError):
        glyphmend._strip_bullet(7)


# ---------------------------------------------------------------------------
# _has_bullet on a 200 x 100 page, line x1 0.5, y1 0.2, y2 0.4

@pytest.mark.parametrize("gray, geo, expected", [
    (page(SQUARE, TEXT_INK), GEO, True),
    (page(SQUARE), GEO, True),
    (page((26, 33, 45, 52)), GEO, False),          # 5 columns from the edge
    (page((26, 33, 50, 57)), GEO, True),           # exactly 10 passes
    (page((26, 33, 2, 9), (25, 35, 20, 199)), {**GEO, "x1": 0.1}, True),
    (page((26, 33, 2, 9), (25, 35, 19, 199)), {**GEO, "x1": 0.1}, False),
    (page((26, 33, 70, 77), (25, 35, 87, 199)), GEO, False),  # 9-column gap
    (page((20, 27, 70, 77)), GEO, False),          # centre 3.5
    (page((20, 28, 70, 78)), GEO, True),           # centre exactly 4
    (page((32, 40, 70, 78)), GEO, True),           # centre exactly 16
    (outline(*SQUARE), GEO, False),                # fill 0.4375
    (page((26, 28, 70, 72)), GEO, False),          # 3 x 3 dot
    (page((26, 33, 70, 81)), GEO, False),          # 12 x 8 bar
    (page((24, 37, 70, 83)), GEO, True),           # 14 x 14, largest size
    (page((24, 38, 70, 84)), GEO, False),          # 15 x 15
    (page(SQUARE, value=128), GEO, False),         # 128 is not ink
    (page(SQUARE, value=127), GEO, True),
    (page(SQUARE), {**GEO, "x2": "junk"}, True),
    (page((21, 22, 100, 101)),
     {"x1": 0.52, "y1": 0.2, "y2": 0.24}, True),   # a line exactly 4 high
], ids=lambda v: None if isinstance(v, (np.ndarray, dict)) else str(v))
def test_has_bullet(gray, geo, expected):
    assert glyphmend._has_bullet(gray, geo) is expected


def test_has_bullet_short_line_reads_no_pixel():
    class NoPixels:
        shape = (100, 200)

        def __getitem__(self, key):
            raise AssertionError("pixels read")

    assert glyphmend._has_bullet(NoPixels(), {"y1": 0.2, "y2": 0.235}) is False


@pytest.mark.parametrize("convert", [
    lambda g: g.astype(np.float32),
    lambda g: g.astype(np.int16),
    np.asfortranarray,
    lambda g: np.repeat(np.repeat(g, 2, 0), 2, 1)[::2, ::2],
    lambda g: np.ascontiguousarray(g[::-1, ::-1])[::-1, ::-1],
    lambda g: g.view(type("Sub", (np.ndarray,), {})),
], ids=["float32", "int16", "fortran", "strided", "reversed", "subclass"])
def test_has_bullet_other_arrays(convert):
    assert glyphmend._has_bullet(convert(page(SQUARE, TEXT_INK)), GEO) is True
    assert glyphmend._has_bullet(convert(outline(*SQUARE)), GEO) is False
    assert glyphmend._has_bullet(convert(page(SQUARE, value=128)), GEO) is False


def test_has_bullet_reads_constants_at_each_call(monkeypatch):
    assert not glyphmend._has_bullet(outline(*SQUARE), GEO)
    monkeypatch.setattr(glyphmend, "BULLET_MIN_FILL", 0.4)
    assert glyphmend._has_bullet(outline(*SQUARE), GEO)
    assert not glyphmend._has_bullet(page(SQUARE, value=128), GEO)
    monkeypatch.setattr(glyphmend, "BULLET_INK_LEVEL", 129)
    assert glyphmend._has_bullet(page(SQUARE, value=128), GEO)
    monkeypatch.setattr(glyphmend, "BULLET_INK_LEVEL", 127.5)
    assert not glyphmend._has_bullet(page(SQUARE, value=128), GEO)
    monkeypatch.setattr(glyphmend, "BULLET_INK_LEVEL", np.uint8(129))
    assert glyphmend._has_bullet(page(SQUARE, value=128), GEO)
    monkeypatch.setattr(glyphmend, "BULLET_MAX_ASPECT", 1.5)
    assert glyphmend._has_bullet(page((26, 33, 70, 81)), GEO)
    monkeypatch.setattr(glyphmend, "BULLET_MAX_ASPECT", 0)
    with pytest.raises(ZeroDivisionError):
        glyphmend._has_bullet(page(SQUARE), GEO)


# A line above the page, or far left of it, must read only pixels on the
# page, never wrap around to the far side.
@pytest.mark.parametrize("gray, geo, expected", [
    (page((76, 83, 70, 77)), {"x1": 0.5, "y1": -0.3, "y2": -0.1}, False),
    (page(SQUARE), {"x1": -0.6, "y1": 0.2, "y2": 0.4}, False),
    (page((2, 9, 70, 77)), {"x1": 0.5, "y1": -0.05, "y2": 0.15}, True),
    # rows 0-7 lie 5 to 12 rows below the line's top at -5: centred
    (page((0, 7, 70, 77)), {"x1": 0.5, "y1": -0.05, "y2": 0.15}, True),
    (page((0, 3, 70, 77)), {"x1": 0.5, "y1": -0.05, "y2": 0.15}, False),
])
def test_has_bullet_window_stays_on_the_page(gray, geo, expected):
    assert glyphmend._has_bullet(gray, geo) is expected


@pytest.mark.parametrize("gray, geo, error", [
    (page(), {"x1": 0.5, "y2": 0.4}, KeyError),
    (page(), {"x1": 0.5, "y1": 0.2}, KeyError),
    (page(), {"y1": 0.2, "y2": 0.4}, KeyError),
    (page(), {"x1": 0.5, "y1": None, "y2": 0.4}, TypeError),
    (page(), {"x1": "0.5", "y1": 0.2, "y2": 0.4}, TypeError),
    (page(), {"x1": 0.5, "y1": 0.2, "y2": float("nan")}, ValueError),
    (page(), {"x1": 0.5, "y1": 0.2, "y2": float("inf")}, OverflowError),
    (np.zeros((100, 200, 3), np.uint8), GEO, ValueError),
    (np.zeros(100, np.uint8), GEO, ValueError),
    ([[0] * 200] * 100, GEO, AttributeError),
])
def test_has_bullet_errors(gray, geo, error):
    with pytest.raises(error):
        glyphmend._has_bullet(gray, geo)


def test_has_bullet_missing_x1_only_matters_for_a_tall_line():
    assert glyphmend._has_bullet(page(), {"y1": 0.2, "y2": 0.23}) is False
    with pytest.raises(KeyError, match="x1"):
        glyphmend._has_bullet(page(), {"y1": 0.2, "y2": 0.3})


# The page array changed in place by Python code that runs during the test:
# the window is cut from the page as it stands when the pixels are read, as
# in the plain version, and no pixel is read from outside the page.

class ChangingGeometry(dict):
    """A line box whose "x1" changes the page when it is read."""

    def __init__(self, gray, change):
        super().__init__(GEO)
        self.gray, self.change = gray, change

    def __getitem__(self, key):
        if key == "x1" and self.change:
            self.change(self.gray)
            self.change = None
        return dict.__getitem__(self, key)


@pytest.mark.filterwarnings("ignore:Setting the shape:DeprecationWarning")
@pytest.mark.parametrize("change", [
    lambda g: setattr(g, "shape", (1, g.size)),
    lambda g: setattr(g, "shape", (g.shape[0] // 2, g.shape[1] * 2)),
    lambda g: g.resize((3, 3), refcheck=False),
], ids=["one-row", "half-height", "resized"])
def test_has_bullet_page_changed_while_the_line_is_read(change):
    plain = page(SQUARE, TEXT_INK)
    want = glyphmend_reference.has_bullet(plain, ChangingGeometry(plain, change))
    gray = page(SQUARE, TEXT_INK)
    assert glyphmend._has_bullet(gray, ChangingGeometry(gray, change)) is bool(want)


def test_has_bullet_page_freed_while_a_tuning_value_is_read(monkeypatch):
    gray = page(SQUARE, TEXT_INK)

    class Gap:
        def __float__(self):
            gray.resize((3, 3), refcheck=False)  # the pixels move elsewhere
            return 0.5

    monkeypatch.setattr(glyphmend, "BULLET_MIN_GAP", Gap())
    assert glyphmend._has_bullet(gray, GEO) is True


# ---------------------------------------------------------------------------
# A rendered list, with line boxes as an OCR engine reports them

def render_list(tmp_path):
    width, height = 1275, 1650
    image = Image.new("RGB", (width, height), "white")
    draw = ImageDraw.Draw(image)
    font = ImageFont.load_default(size=28)
    left, y, step = 200, 180, 48
    lines = []  # (text, bulleted, x)
    for text, bulleted, indent in [
        ("Shopping list for the weekend:", False, 0),
        ("Apples and pears, ripe", True, 40),
        ("Bread from the bakery", True, 40),
        ("if it is open on Sunday", False, 40),
        ("Coffee beans", True, 40),
        ("o clock is not a bullet", False, 0),
        ("Milk, eggs and yoghurt", True, 40),
    ]:
        x = left + indent
        box = draw.textbbox((x, y), text, font=font)
        if bulleted:
            mid = (box[1] + box[3]) / 2
            r = 7
            draw.ellipse((x - 30 - r, mid - r, x - 30 + r, mid + r), fill="black")
        draw.text((x, y), text, font=font, fill="black")
        geo = {"x1": box[0] / width, "y1": (box[1] - 2) / height,
               "x2": box[2] / width, "y2": (box[3] + 2) / height}
        lines.append({"text": text, "geometry": geo, "bulleted": bulleted})
        y += step
    path = tmp_path / "page.png"
    image.save(path)
    return path, lines


def test_rendered_list_bullets_found(tmp_path):
    path, lines = render_list(tmp_path)
    gray = np.asarray(Image.open(path).convert("L"))
    found = [glyphmend._has_bullet(gray, line["geometry"]) for line in lines]
    assert found == [line["bulleted"] for line in lines]

    block = {"text": "...", "lines": [{"text": l["text"], "geometry": l["geometry"]}
                                      for l in lines]}
    items = glyphmend.split_list_items([block], str(path))
    assert [item.get("list_item", False) for item in items] == [
        False, True, True, True, True]
    assert [item["text"] for item in items] == [
        "Shopping list for the weekend:",
        "Apples and pears, ripe",
        "Bread from the bakery if it is open on Sunday",
        "Coffee beans o clock is not a bullet",
        "Milk, eggs and yoghurt",
    ]
