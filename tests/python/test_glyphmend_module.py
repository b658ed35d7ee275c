"""The glyphmend module as a unit: import, namespace order and its tables."""
import ctypes
import gc
import importlib.util
import os
import re
import subprocess
import sys
import textwrap
import warnings

import numpy
import pytest
from PIL import Image

import glyphmend

NAMESPACE_ORDER = [
    "re", "np", "Image",
    "clean_text",
    "_OCR_CASE_WORDS", "_OCR_DIGIT_WORDS", "_OCR_CASE_STRIP",
    "fix_ocr_case",
    "_OCR_LOOKALIKES",
    "text_layer_words", "fix_from_text_layer",
    "BULLET_CHARS", "BULLET_MISREADS",
    "BULLET_SEARCH_LINES", "BULLET_MIN_SIZE", "BULLET_MAX_SIZE", "BULLET_MIN_FILL",
    "BULLET_MAX_ASPECT", "BULLET_MIN_GAP", "BULLET_INK_LEVEL",
    "_has_bullet", "_strip_bullet", "split_list_items", "fix_ocr_blocks",
    "PRONUNCIATIONS",
]


def test_namespace_holds_the_names_in_binding_order():
    names = [n for n in vars(glyphmend) if not n.startswith("__")]
    assert names == NAMESPACE_ORDER


def test_imported_modules():
    assert glyphmend.re is re
    assert glyphmend.np is numpy
    assert glyphmend.Image is Image


def test_ocr_tables():
    words = glyphmend._OCR_CASE_WORDS
    assert type(words) is set
    assert words == {"SO", "IS", "OF", "TO", "IN", "ON", "AT", "AS", "OR"}
    assert type(glyphmend._OCR_DIGIT_WORDS) is dict
    assert glyphmend._OCR_DIGIT_WORDS == {"1S": "is"}
    assert "1S" not in words
    assert glyphmend._OCR_CASE_STRIP == "\"'()[]{}.,;:!?~*"
    assert "(IS).".strip(glyphmend._OCR_CASE_STRIP) == "IS"
    assert "-IS-".strip(glyphmend._OCR_CASE_STRIP) == "-IS-"
    assert glyphmend._OCR_LOOKALIKES == {73: 108} == str.maketrans("I", "l")
    assert "Idea l1".translate(glyphmend._OCR_LOOKALIKES) == "ldea l1"


def test_bullet_tables():
    assert glyphmend.BULLET_CHARS == "\u2022\u25cf\u25aa\u25a0\u25e6\u2023\u2043"
    misreads = glyphmend.BULLET_MISREADS
    assert type(misreads) is set and len(misreads) == 14
    assert misreads == set("o0eO\u00b0*\u00b7") | set(glyphmend.BULLET_CHARS)
    assert "-" not in misreads
    constants = [
        ("BULLET_SEARCH_LINES", 3.0), ("BULLET_MIN_SIZE", 0.2), ("BULLET_MAX_SIZE", 0.7),
        ("BULLET_MIN_FILL", 0.65), ("BULLET_MAX_ASPECT", 1.25), ("BULLET_MIN_GAP", 0.5),
    ]
    for name, value in constants:
        got = getattr(glyphmend, name)
        assert type(got) is float and got == value, name
    assert type(glyphmend.BULLET_INK_LEVEL) is int and glyphmend.BULLET_INK_LEVEL == 128


def test_pronunciations():
    read_us = {"DEFAULT": "\u0279\u02c8id", "VBN": "\u0279\u02c8\u025bd"}
    read_gb = {"DEFAULT": "\u0279\u02c8i\u02d0d", "VBN": "\u0279\u02c8\u025bd"}
    expected = {
        "misaki-en-us": {
            "kokoro": "k\u02c8Ok\u0259\u0279O",
            "demos": "d\u02c8\u025bmOz",
            "Demos": "d\u02c8\u025bmOz",
            "read": read_us,
            "Read": read_us,
        },
        "misaki-en-gb": {
            "kokoro": "k\u02c8Qk\u0259\u0279Q",
            "demos": "d\u02c8\u025bmQz",
            "Demos": "d\u02c8\u025bmQz",
            "read": read_gb,
            "Read": read_gb,
        },
    }
    pron = glyphmend.PRONUNCIATIONS
    assert pron == expected
    # Insertion order and separate tag dicts.
    assert list(pron) == ["misaki-en-us", "misaki-en-gb"]
    for lexicon in pron.values():
        assert list(lexicon) == ["kokoro", "demos", "Demos", "read", "Read"]
        assert list(lexicon["read"]) == ["DEFAULT", "VBN"]
        assert lexicon["read"] is not lexicon["Read"]
    assert pron["misaki-en-us"]["read"] is not pron["misaki-en-gb"]["read"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: glyphmend.clean_text(text="a -\nb"),
        lambda: glyphmend.fix_ocr_case(text="it IS"),
        lambda: glyphmend.text_layer_words(page=type("P", (), {"get_text": lambda s, k: []})()),
        lambda: glyphmend.fix_from_text_layer(text="x", layer=None),
    ],
)
def test_functions_take_keyword_arguments(call):
    call()


def test_second_instance_reads_its_own_names():
    spec = importlib.util.find_spec("glyphmend")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other.fix_ocr_case is not glyphmend.fix_ocr_case
    other._OCR_CASE_WORDS = {"IT"}
    other.split_list_items = lambda blocks, path: [{"text": "we saw IT"}]
    text = "we saw IT go TO it"
    assert glyphmend.fix_ocr_case(text) == "we saw IT go to it"
    assert other.fix_ocr_case(text) == "we saw it go TO it"
    assert other.fix_ocr_blocks([], None) == [{"text": "we saw it"}]
    assert glyphmend.fix_ocr_blocks([{"text": "we saw IT"}], None) == [{"text": "we saw IT"}]
    del other
    gc.collect()
    assert glyphmend.fix_ocr_case(text) == "we saw IT go to it"


def _import_with(tmp_path, blocker):
    """Imports glyphmend in a fresh interpreter after running `blocker`."""
    build = os.path.dirname(glyphmend.__file__)
    code = textwrap.dedent(blocker) + textwrap.dedent(
        f"""
        import sys
        sys.path.append({build!r})
        try:
            import glyphmend
        except BaseException as e:
            print(type(e).__name__, e)
        else:
            print("imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                         text=True, timeout=60)
    return out.stdout.strip()


@pytest.mark.parametrize(
    "blocker, expected",
    [
        ("import sys; sys.modules['PIL'] = None", "ModuleNotFoundError"),
        ("import sys; sys.modules['numpy'] = None", "ModuleNotFoundError"),
    ],
)
def test_import_fails_without_numpy_or_pillow(tmp_path, blocker, expected):
    assert _import_with(tmp_path, blocker).startswith(expected)


def test_import_error_reaches_the_importer_unchanged(tmp_path):
    # A Pillow whose image module fails with an error of its own.
    pil = tmp_path / "PIL"
    pil.mkdir()
    (pil / "__init__.py").write_text("")
    (pil / "Image.py").write_text("raise LookupError('no codecs here')\n")
    blocker = f"import sys; sys.path.insert(0, {str(tmp_path)!r})"
    assert _import_with(tmp_path, blocker) == "LookupError no codecs here"


def _legacy_str(text):
    """A str as C code of old makes it: created empty, its wide characters
    written afterwards, so its compact storage is made only on demand."""
    make = ctypes.pythonapi.PyUnicode_FromUnicode
    make.restype, make.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_ssize_t]
    units = ctypes.pythonapi.PyUnicode_AsUnicode
    units.restype, units.argtypes = ctypes.c_void_p, [ctypes.py_object]
    data = text.encode(f"utf-{8 * ctypes.sizeof(ctypes.c_wchar)}-{sys.byteorder[0]}e")
    with warnings.catch_warnings():  # deprecated (and saying so) from 3.10 on
        warnings.simplefilter("ignore", DeprecationWarning)
        s = make(None, len(text))
    ctypes.memmove(units(s), data, len(data))
    return s


@pytest.mark.skipif(not hasattr(ctypes.pythonapi, "PyUnicode_FromUnicode"),
                    reason="the legacy str API is gone")
@pytest.mark.parametrize("call, text, expected", [
    (glyphmend.clean_text, " a-\n b ", "ab"),
    (glyphmend.fix_ocr_case, "it IS", "it is"),
    (glyphmend._strip_bullet, "\u2022 one", "one"),
    (lambda t: [(i["text"], i.get("list_item")) for i in glyphmend.split_list_items(
        [{"lines": [{"text": t}, {"text": "\u2022 x"}],
          "geometry": {"x1": 0, "y1": 0, "x2": 1, "y2": 1}}], None)],
     "o one", [("o one", None), ("x", True)]),
])
def test_legacy_str_objects_read_as_their_text(call, text, expected):
    assert call(_legacy_str(text)) == expected
