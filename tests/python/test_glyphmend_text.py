"""Text repair of glyphmend: clean_text, fix_ocr_case, text_layer_words and
fix_from_text_layer, as the application calls them."""
import random
import re

import pytest

import glyphmend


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


def _clean_text_reference(text):
    if not text:
        return ""
    text = re.sub(r"-\s*\n\s*", "", text)
    text = re.sub(r"-\s+", "", text)
    text = re.sub(r"\s+", " ", text)
    return text.strip()


def test_clean_text_matches_the_regular_expressions():
    # Runs of hyphens, line feeds and other whitespace in every mix, in all
    # three storage widths of str.
    rng = random.Random(7)
    for alphabet in ("ab-- \n\n\t\r", "ab-- \n\u00a0\u2028\u00e9", "a-- \n\u3000\U0001f600"):
        for _ in range(3000):
            text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
            assert glyphmend.clean_text(text) == _clean_text_reference(text), repr(text)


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
