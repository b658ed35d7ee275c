"""List-item splitting and OCR block repair on block and line records."""

import gc
from types import SimpleNamespace

import numpy as np
import pytest
from PIL import Image

import glyphmend

GEO = {"x1": 0.5, "y1": 0.2, "x2": 0.9, "y2": 0.4}
BLOCK_GEO = {"x1": 0.1, "y1": 0.2, "x2": 0.9, "y2": 0.3}
MISSING = "/nonexistent/page.png"


@pytest.fixture
def bullet_page(tmp_path):
    """A 200 x 100 page with a bullet square left of a line at GEO."""
    gray = np.full((100, 200), 255, np.uint8)
    gray[26:34, 70:78] = 0
    gray[25:36, 100:] = 0
    path = tmp_path / "page.png"
    Image.fromarray(gray).save(path)
    return str(path)


@pytest.fixture
def open_count(monkeypatch):
    """Counts the page images opened through the module's `Image`."""
    calls = []

    class CountingImage:
        @staticmethod
        def open(path):
            calls.append(path)
            return Image.open(path)

    monkeypatch.setattr(glyphmend, "Image", CountingImage)
    return calls


def intro_block():
    return {"text": "Intro \u2022 One \u2022 Two",
            "lines": [{"text": "Intro"}, {"text": "\u2022 One"},
                      {"text": "\u2022 Two"}],
            "geometry": dict(BLOCK_GEO), "id": 7}


# ---------------------------------------------------------------------------
# split_list_items

def test_split_block_into_items(open_count):
    block = intro_block()
    lines = block["lines"]
    items = glyphmend.split_list_items(blocks=[block], image_path=MISSING)

    assert [list(i) for i in items] == [
        ["text", "lines", "geometry", "id"],
        ["text", "lines", "geometry", "id", "list_item"],
        ["text", "lines", "geometry", "id", "list_item"]]
    assert [i["text"] for i in items] == ["Intro", "One", "Two"]
    assert [i.get("list_item") for i in items] == [None, True, True]
    assert all(i["id"] == 7 and i["geometry"] == BLOCK_GEO for i in items)
    assert items[0]["geometry"] is not block["geometry"]
    # the items hold the caller's own line records, whose bullets are gone
    assert [l["text"] for l in lines] == ["Intro", "One", "Two"]
    assert all(i["lines"][0] is l for i, l in zip(items, lines))
    # the block itself is left as it was, apart from its shared lines
    assert block["text"] == "Intro \u2022 One \u2022 Two" and "list_item" not in block
    assert open_count == []


@pytest.mark.parametrize("blank", ["", "   "])
def test_blank_line_opens_an_item(blank):
    block = intro_block()
    block["lines"].insert(1, {"text": blank})
    items = glyphmend.split_list_items([block], None)
    assert [(i["text"], i.get("list_item")) for i in items] == [
        ("Intro", None), ("", True), ("One", True), ("Two", True)]


@pytest.mark.parametrize("block", [
    {"text": "a", "geometry": BLOCK_GEO},
    {"text": "a", "lines": None},
    {"text": "a", "lines": []},
    {"text": "a IS b", "lines": [{"text": "a IS"}, {"text": " b", "geometry": None},
                                 {"text": "- c", "geometry": {}}]},
])
def test_block_without_bullet_is_returned_itself(block, open_count):
    before = repr(block)
    out = glyphmend.split_list_items(iter([block]), None)
    assert type(out) is list and len(out) == 1 and out[0] is block
    assert repr(block) == before
    assert open_count == []


def test_item_box_and_key_order_without_block_geometry(bullet_page):
    lines = [{"text": "\u2022 a", "geometry": {"x1": 0.2, "y1": 0.30, "x2": 0.8, "y2": 0.33}},
             {"text": "b", "geometry": {"x1": 0.15, "y1": 0.33, "x2": 0.7, "y2": 0.36,
                                        "conf": 0.9}},
             {"text": "c"}]
    block = {"lines": lines, "text": "x"}
    [item] = glyphmend.split_list_items([block], bullet_page)
    assert list(item) == ["lines", "text", "geometry", "list_item"]
    assert list(item["geometry"].items()) == [
        ("x1", 0.15), ("y1", 0.30), ("x2", 0.8), ("y2", 0.36)]
    assert item["text"] == "a b c"
    assert item["lines"] == lines and item["lines"] is not lines
    assert all(a is b for a, b in zip(item["lines"], lines))


def test_pixel_test_marks_and_strips(bullet_page, open_count):
    page_lines = [{"text": t, "geometry": dict(GEO)}
                  for t in ("o First", "\u2022First", "o Second")]
    plain = {"text": "o Second", "geometry": {**GEO, "x1": 0.1}}  # no mark there
    blocks = [{"text": "1", "lines": page_lines[:2]},
              {"text": "2", "lines": [page_lines[2], plain]}]
    items = glyphmend.split_list_items(blocks, bullet_page)
    assert [l["text"] for l in page_lines] == ["First", "\u2022First", "Second"]
    assert plain["text"] == "o Second"
    assert [(i["text"], i["list_item"]) for i in items] == [
        ("First", True), ("\u2022First", True), ("Second o Second", True)]
    assert open_count == [bullet_page]  # once for both blocks


def test_looks_up_names_at_each_call(monkeypatch):
    seen = []

    def has_bullet(gray, geo):
        seen.append((gray, geo))
        return np.True_ if geo["x1"] > 0.3 else 0

    class FakeImage:
        class _Page:
            def convert(self, mode):
                assert mode == "L"
                return np.zeros((10, 10), np.uint8)

        @staticmethod
        def open(path):
            return FakeImage._Page()

    arrays = []
    monkeypatch.setattr(glyphmend, "Image", FakeImage)
    monkeypatch.setattr(glyphmend, "np", SimpleNamespace(
        asarray=lambda a: arrays.append(a) or a))
    monkeypatch.setattr(glyphmend, "_has_bullet", has_bullet)
    monkeypatch.setattr(glyphmend, "_strip_bullet", lambda t: t[2:])
    monkeypatch.setattr(glyphmend, "clean_text", str.upper)
    monkeypatch.setattr(glyphmend, "BULLET_CHARS", "-")
    lines = [{"text": "- dash"}, {"text": "x marks", "geometry": GEO},
             {"text": "no mark", "geometry": BLOCK_GEO}]
    items = glyphmend.split_list_items([{"lines": lines, "geometry": GEO}], "p")
    assert [(i["text"], i["list_item"]) for i in items] == [
        ("DASH", True), ("MARKS NO MARK", True)]
    assert items[1]["list_item"] is True
    assert len(seen) == 2 and seen[0][0] is arrays[0] and len(arrays) == 1


@pytest.mark.parametrize("blocks, error", [
    (5, TypeError),
    ([["not", "a", "mapping"]], AttributeError),
    ([{"lines": [{"txt": "a"}]}], KeyError),
    ([{"lines": [{"text": 5}]}], AttributeError),
    ([{"lines": [{"text": "a", "geometry": GEO}]}], FileNotFoundError),
])
def test_split_errors(blocks, error):
    with pytest.raises(error):
        glyphmend.split_list_items(blocks, MISSING)


def test_unreadable_image_fails_with_pillow_error(tmp_path):
    path = tmp_path / "page.png"
    path.write_bytes(b"not an image")
    with pytest.raises(Image.UnidentifiedImageError):
        glyphmend.split_list_items([{"lines": [{"text": "a", "geometry": GEO}]}], path)


def test_split_error_keeps_work_done():
    first = {"text": "\u2022 one"}
    block = {"lines": [first, {"text": "\u2022 two"}]}  # no geometry anywhere
    with pytest.raises(KeyError, match="geometry"):
        glyphmend.split_list_items([block], None)
    assert [l["text"] for l in block["lines"]] == ["one", "two"]


# ---------------------------------------------------------------------------
# fix_ocr_blocks

def test_blocks_without_bullets_repaired_in_place():
    line = {"text": "It IS here"}
    blocks = [{"text": "It IS here", "lines": [line]},
              {"text": "We went TO it"},
              {"text": "OF course", "lines": None}]
    out = glyphmend.fix_ocr_blocks(blocks, MISSING)
    assert len(out) == 3 and all(a is b for a, b in zip(out, blocks))
    assert [b["text"] for b in blocks] == ["It is here", "We went to it", "Of course"]
    assert line["text"] == "It is here"


@pytest.mark.parametrize("layer", [None, {}])
def test_item_text_and_lines_repaired_apart(layer):
    lines = [{"text": "\u2022 IS it"}, {"text": "ready"}]
    block = {"text": "\u2022 IS it ready", "lines": lines, "geometry": BLOCK_GEO}
    [item] = glyphmend.fix_ocr_blocks(blocks=[block], image_path=MISSING, layer=layer)
    assert item["text"] == "Is it ready" and item["list_item"] is True
    assert [l["text"] for l in lines] == ["Is it", "ready"]
    assert block["text"] == "\u2022 IS it ready"


def test_text_layer_corrections_apply():
    class Page:
        def get_text(self, kind):
            return [(0, 0, 0, 0, w) for w in ["The", "PDF", "report", "the", "end"]]

    layer = glyphmend.text_layer_words(Page())
    block = {"text": "THE PDF REPORT theend.", "lines": [{"text": "THE REPORT"}]}
    glyphmend.fix_ocr_blocks([block], None, layer)
    assert block["text"] == "The PDF report the end."
    assert block["lines"][0]["text"] == "The report"


def test_fix_looks_up_names_at_each_call(monkeypatch):
    calls = []
    result = [{"text": "a", "lines": [{"text": "b"}]}]
    monkeypatch.setattr(glyphmend, "split_list_items",
                        lambda blocks, path: calls.append(("split", path)) or result)
    monkeypatch.setattr(glyphmend, "fix_ocr_case",
                        lambda t: calls.append(("case", t)) or t + "1")
    monkeypatch.setattr(glyphmend, "fix_from_text_layer",
                        lambda t, layer: calls.append(("layer", t, layer)) or t + "2")
    out = glyphmend.fix_ocr_blocks([], "p.png", "L")
    assert out is result
    assert result == [{"text": "a12", "lines": [{"text": "b12"}]}]
    assert calls == [("split", "p.png"), ("case", "a"), ("layer", "a1", "L"),
                     ("case", "b"), ("layer", "b1", "L")]


def test_names_rebound_during_a_repair_take_effect_at_their_next_use(monkeypatch):
    # The case repair rebinds the text-layer correction, dropping the last
    # reference to the one already looked up for the text in hand, which
    # still gets it; the next text gets the new one.
    def correction(tag):
        return lambda text, layer: text + tag

    def fix_case(text):
        glyphmend.fix_from_text_layer = correction(text.upper())
        gc.collect()
        return text

    monkeypatch.setattr(glyphmend, "fix_from_text_layer", correction("-"))
    monkeypatch.setattr(glyphmend, "fix_ocr_case", fix_case)
    blocks = [{"text": "a"}, {"text": "b", "lines": [{"text": "c"}]}]
    glyphmend.fix_ocr_blocks(blocks, None)
    assert blocks == [{"text": "a-"}, {"text": "bA", "lines": [{"text": "cB"}]}]


def test_fix_error_keeps_work_done():
    first = {"text": "It IS here"}
    with pytest.raises(KeyError, match="text"):
        glyphmend.fix_ocr_blocks([first, {"lines": None}], None)
    assert first["text"] == "It is here"
    with pytest.raises(KeyError, match="casings"):
        glyphmend.fix_ocr_blocks([{"text": "x"}], None, {"joined": {}})
