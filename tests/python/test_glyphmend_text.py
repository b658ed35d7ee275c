"""Text repair of glyphmend: clean_text, fix_ocr_case, text_layer_words and
fix_from_text_layer, as the application calls them."""
import random
import re

import pytest

import glyphmend
import glyphmend_reference


# --- clean_text -------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        (None, ""),
        ("", ""),
        (0, ""),
        (" \t\n\u3000", ""),
        ("exam-\nple", "example"),
        ("exam- \n  ple", "example"),
        ("exam-\n\nple", "example"),
        ("exam-\t\n \n\tple", "example"),
        ("well- known", "wellknown"),
        ("a - b", "a b"),
        ("a -- b", "a -b"),
        ("end-", "end-"),
        ("end- ", "end"),
        ("Line one\nThe next", "Line one The next"),
        ("a\r\nb", "a b"),
        ("a\u00a0\u2003b", "a b"),
        ("  a \x1c\x85 b\u2029", "a b"),
        # Only U+002D counts as a hyphen; zero-width and soft hyphens stay.
        ("a\u2010 b\u00ad c\u200b d", "a\u2010 b\u00ad c\u200b d"),
        ("x-y -z", "x-y -z"),
        # Lone surrogates and characters beyond the BMP pass through.
        ("\ud800-\n\udfff \U0001f600", "\ud800\udfff \U0001f600"),
    ],
)
def test_clean_text_cases(text, expected):
    assert glyphmend.clean_text(text) == expected


def test_clean_text_matches_the_regular_expressions():
    # Runs of hyphens, line feeds and other whitespace in every mix, in all
    # three storage widths of str.
    rng = random.Random(7)
    for alphabet in ("ab-- \n\n\t\r", "ab-- \n\u00a0\u2028\u00e9", "a-- \n\u3000\U0001f600"):
        for _ in range(3000):
            text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
            assert glyphmend.clean_text(text) == glyphmend_reference.clean_text(text), repr(text)


def test_clean_text_leaves_argument_and_returns_exact_str():
    class Text(str):
        pass

    result = glyphmend.clean_text(Text(" a  b "))
    assert type(result) is str and result == "a b"
    assert type(glyphmend.clean_text(Text("ab"))) is str


@pytest.mark.parametrize("value", [b"exam-\nple", [1], 3.5])
def test_clean_text_rejects_truthy_non_str(value):
    with pytest.raises(TypeError):
        glyphmend.clean_text(value)


def test_clean_text_uses_the_re_module_bound_in_the_namespace(monkeypatch):
    calls = []

    class FakeRe:
        @staticmethod
        def sub(pattern, repl, text):
            calls.append(pattern)
            return text

    monkeypatch.setattr(glyphmend, "re", FakeRe)
    assert glyphmend.clean_text(" a-\nb ") == "a-\nb"
    assert calls == [r"-\s*\n\s*", r"-\s+", r"\s+"]
    monkeypatch.undo()
    assert glyphmend.clean_text(" a-\nb ") == "ab"


def test_clean_text_uses_a_replaced_re_sub(monkeypatch):
    calls = []
    sub = re.sub
    monkeypatch.setattr(re, "sub", lambda p, r, t: calls.append(p) or sub(p, r, t))
    assert glyphmend.clean_text(" a-\nb ") == "ab"
    assert calls == [r"-\s*\n\s*", r"-\s+", r"\s+"]


# --- fix_ocr_case -----------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("This IS a test.", "This is a test."),
        ("We went TO the park, OF course.", "We went to the park, of course."),
        ("IS it", "Is it"),
        ("Done. IS it?", "Done. Is it?"),
        ("Why? OR else! IN time", "Why? Or else! In time"),
        ("This 1S fine", "This is fine"),
        ("1S it", "Is it"),
        ("(SO) we go", "(So) we go"),
        ("the REPORT IS ready", "the REPORT IS ready"),
        ("the PDF IS here", "the PDF IS here"),
        ("IS HERE the end", "IS HERE the end"),
        ("it SO IS fine", "it so is fine"),
        ("this A IS I AT it", "this A is I at it"),
        ("we 1S IS ok", "we is is ok"),
        ("it  IS", "it  is"),
        (" IS it", " is it"),
        ("one.IS two", "one.IS two"),
        ("it IS\nTHE end", "it IS\nTHE end"),
        ("Is is", "Is is"),
        # Capitals of other scripts block; a title-case letter is no capital.
        ("the \u00c9TAT IS here", "the \u00c9TAT IS here"),
        ("the \u01c5A IS here", "the \u01c5A is here"),
        ("caf\u00e9 IS \ud800 ok", "caf\u00e9 is \ud800 ok"),
    ],
)
def test_fix_ocr_case_cases(text, expected):
    assert glyphmend.fix_ocr_case(text) == expected


@pytest.mark.parametrize("text", ["THIS IS A HEADING", "IS", "12 34", "", "aB IS CD"])
def test_fix_ocr_case_returns_mostly_capital_text_itself(text):
    text = "".join(list(text))  # a fresh object
    assert glyphmend.fix_ocr_case(text) is text


def test_fix_ocr_case_builds_a_new_str_otherwise():
    text = "".join(["nothing to ", "do here"])
    result = glyphmend.fix_ocr_case(text)
    assert result == text and result is not text


def test_fix_ocr_case_rejects_none():
    with pytest.raises(TypeError):
        glyphmend.fix_ocr_case(None)


@pytest.mark.parametrize(
    "name, value, text, expected",
    [
        ("_OCR_CASE_WORDS", {"IS", "IT"}, "We saw IT go TO it", "We saw it go TO it"),
        ("_OCR_CASE_WORDS", ["\u00c9S"], "ok \u00c9S ok", "ok \u00e9s ok"),
        ("_OCR_DIGIT_WORDS", {"0F": "of"}, "Most 0F them 1S", "Most of them 1S"),
        ("_OCR_CASE_STRIP", "\u201c\u201d", "so \u201cIS\u201d it", "so \u201cis\u201d it"),
        ("_OCR_CASE_STRIP", None, "so IS\t it", "so is\t it"),
    ],
)
def test_fix_ocr_case_reads_tables_from_the_namespace(monkeypatch, name, value, text, expected):
    monkeypatch.setattr(glyphmend, name, value)
    assert glyphmend.fix_ocr_case(text) == expected


# --- text_layer_words and fix_from_text_layer -------------------------------


class Page:
    """The application's PDF page, as far as the module uses it."""

    def __init__(self, words):
        self.words = words
        self.calls = []

    def get_text(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return iter([(0.0, 0.0, 1.0, 1.0, w, 0, 0, n) for n, w in enumerate(self.words)])


PAGE_WORDS = ["The", "PDF", "report", "shows", "Paris.", "the", "end", "little", "Ideal",
              "(Word)", "", "ok"]


@pytest.fixture
def layer():
    return glyphmend.text_layer_words(Page(PAGE_WORDS))


def test_text_layer_words_record():
    page = Page(PAGE_WORDS)
    layer = glyphmend.text_layer_words(page)
    assert page.calls == [(("words",), {})]
    assert list(layer) == ["casings", "joined", "shapes"]
    casings, joined, shapes = layer["casings"], layer["joined"], layer["shapes"]
    assert casings["the"] == {"The", "the"}
    assert casings["paris"] == {"Paris"}
    assert casings["word"] == {"Word"}
    assert list(casings)[:4] == ["the", "pdf", "report", "shows"]
    assert joined == {
        "thepdf": "The PDF", "pdfreport": "PDF report", "reportshows": "report shows",
        "showsparis": "shows Paris", "paristhe": "Paris the", "theend": "the end",
        "endlittle": "end little", "littleideal": "little Ideal", "idealword": "Ideal Word",
        "wordok": "Word ok",
    }
    assert shapes["ldeal"] == {"Ideal"}
    assert shapes["The"] == {"The"} and "ldeal" not in casings
    assert all(type(v) is set and v for v in [*casings.values(), *shapes.values()])


def test_text_layer_words_first_pair_wins_and_lowers_pairs_whole():
    # "ΟΔΟΣ" alone lower-cases with a final sigma, "ΟΔΟΣΑΒ" without one.
    layer = glyphmend.text_layer_words(Page(["ΟΔΟΣ", "ΑΒ", "a", "B", "A", "b"]))
    assert "οδος" in layer["casings"]
    assert layer["joined"]["οδοσαβ"] == "ΟΔΟΣ ΑΒ"
    assert layer["joined"]["ab"] == "a B"


@pytest.mark.parametrize("words", [[], ["", "...", "(*)"]])
def test_text_layer_words_empty_page(words):
    first = glyphmend.text_layer_words(Page(words))
    assert first == {} and first is not glyphmend.text_layer_words(Page(words))


class Boom(Exception):
    pass


class FailingPage:
    def get_text(self, kind):
        yield (0, 0, 0, 0, "fine")
        raise Boom


@pytest.mark.parametrize(
    "page, error",
    [
        (object(), AttributeError),
        (FailingPage(), Boom),
        (type("P", (), {"get_text": lambda s, k: [(0, 0, 0, 0)]})(), IndexError),
        (type("P", (), {"get_text": lambda s, k: [(0, 0, 0, 0, 5)]})(), AttributeError),
        (type("P", (), {"get_text": lambda s, k: [(0, 0, 0, 0, b"x")]})(), TypeError),
    ],
)
def test_text_layer_words_errors_propagate(page, error):
    with pytest.raises(error):
        glyphmend.text_layer_words(page)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("THE PDF REPORT SHOWS PARIS", "The PDF report shows Paris"),
        ("END. THE CAT SAW THE DOG", "end. The CAT SAW the DOG"),
        ("Yes! THE end? THE", "Yes! The end? The"),
        ("theend.", "the end."),
        ("TheEnd THEEND", "TheEnd THEEND"),
        ("IittIe ldeal IDEAL", "little Ideal Ideal"),
        ("I", "I"),
        ("(SHOWS),", "(shows),"),
        ("Report", "Report"),
        ("a  THE x", "a  the x"),
        (" THE x", " the x"),
        ("(Wordok),", "(Word ok),"),
    ],
)
def test_fix_from_text_layer_cases(layer, text, expected):
    assert glyphmend.fix_from_text_layer(text, layer) == expected


def test_fix_from_text_layer_returns_new_str(layer):
    text = "".join(["nothing ", "here"])
    result = glyphmend.fix_from_text_layer(text, layer)
    assert result == text and result is not text


@pytest.mark.parametrize("empty", [None, {}, 0])
def test_fix_from_text_layer_without_layer_returns_text_itself(empty):
    text = "".join(["THE ", "END"])
    assert glyphmend.fix_from_text_layer(text, empty) is text


@pytest.mark.parametrize(
    "layer, text, expected",
    [
        # One shape shared by two words: no choice.
        (glyphmend.text_layer_words(Page(["Ill", "III"])), "lll", "lll"),
        # An empty set counts as absent; no "shapes" key is fine.
        ({"casings": {"word": set()}, "joined": {"word": "wo rd"}}, "word", "wo rd"),
        ({"casings": {"the": {"the", "The"}}, "joined": {}}, "x. THE", "x. The"),
    ],
)
def test_fix_from_text_layer_layers_built_elsewhere(layer, text, expected):
    assert glyphmend.fix_from_text_layer(text, layer) == expected


@pytest.mark.parametrize(
    "text, layer, error",
    [
        ("x", {"joined": {}}, KeyError),
        ("x", {"casings": {}}, KeyError),
        (None, {"casings": {}, "joined": {}}, AttributeError),
        (b"x", {"casings": {}, "joined": {}}, TypeError),
    ],
)
def test_fix_from_text_layer_errors(text, layer, error):
    with pytest.raises(error):
        glyphmend.fix_from_text_layer(text, layer)


def test_text_layer_reads_lookalikes_and_strip_from_the_namespace(monkeypatch):
    monkeypatch.setattr(glyphmend, "_OCR_LOOKALIKES", str.maketrans("l", "I"))
    monkeypatch.setattr(glyphmend, "_OCR_CASE_STRIP", "()")
    built = glyphmend.text_layer_words(Page(["Paris.", "little"]))
    assert set(built["casings"]) == {"paris.", "little"}
    assert built["shapes"]["IittIe"] == {"little"}
    assert glyphmend.fix_from_text_layer("IittIe", built) == "little"
