import json
import math
import os
import pathlib
import random
import types

import numpy as np
import pytest

import tonelet

# A few characters whose classes are easy to get wrong: a non-BMP letter, a
# lone surrogate, a vulgar fraction and a Roman numeral (word characters but
# neither letters nor digits), no-break and ideographic spaces (whitespace)
# and a zero-width space (not whitespace).
MATH_A = "\U0001d400"
SURROGATE = "\ud800"


# -- letter_count ------------------------------------------------------------

@pytest.mark.parametrize(
    "text, expected",
    [
        ("", 0),
        ("Hello, world", 10),
        ("Room 101", 16),
        ("Chapter 12: 1999", 31),
        ("\u00e9", 1),            # precomposed e acute
        ("e\u0301", 1),           # combining accent counts nothing
        ("\u00df\u4e2d", 2),      # sharp s, CJK ideograph
        ("\u00b2", 4),            # superscript two is a digit
        ("\u0663", 4),            # Arabic-Indic three
        ("\u00bd\u216b", 0),      # one half, Roman twelve
        (MATH_A + "1", 5),
        (SURROGATE + " x", 1),
    ],
)
def test_letter_count(text, expected):
    assert tonelet.letter_count(text) == expected
    assert tonelet.letter_count(text=text * 3) == 3 * expected


def test_letter_count_other_values_behave_as_iteration():
    assert tonelet.letter_count(["a", "1", "-"]) == 5
    with pytest.raises(TypeError):
        tonelet.letter_count(5)
    with pytest.raises(AttributeError):
        tonelet.letter_count([1])


# -- pause_limit -------------------------------------------------------------

@pytest.mark.parametrize(
    "text, boundary",
    [
        ("", False),
        (" \n\t", False),
        ("Hello there.", False),
        ("Hello there.  \n", False),
        ("Wait...", False),
        ("It costs 3.50 now", False),
        ("a;b", False),
        ("a.\u200bb", False),
        ("Hello. There", True),
        ("Note: read this", True),
        ("a; b", True),
        ("Yes!\nNo", True),
        ("e.g. this", True),
        ("a.\u00a0b", True),
        ("  Why?\u3000" + MATH_A, True),
    ],
)
def test_pause_limit(text, boundary):
    expected = tonelet.MAX_SENTENCE_PAUSE if boundary else tonelet.MAX_PAUSE
    assert tonelet.pause_limit(text) == expected


def test_pause_limit_reads_constants_at_each_call(monkeypatch):
    short, long = object(), object()
    monkeypatch.setattr(tonelet, "MAX_PAUSE", short)
    monkeypatch.setattr(tonelet, "MAX_SENTENCE_PAUSE", long)
    assert tonelet.pause_limit("one") is short
    assert tonelet.pause_limit(text="one. two") is long


def test_pause_limit_errors():
    with pytest.raises(AttributeError):
        tonelet.pause_limit(None)
    with pytest.raises(TypeError):
        tonelet.pause_limit(b"a. b")


# -- is_clone_voice ----------------------------------------------------------

class Text(str):
    pass


@pytest.mark.parametrize(
    "voice, expected",
    [
        ("clone:", True),
        ("clone:abc", True),
        (Text("clone:x"), True),
        ("", False),
        (" clone:x", False),
        ("Clone:x", False),
        (None, False),
        (b"clone:", False),
        (5, False),
    ],
)
def test_is_clone_voice(voice, expected):
    assert tonelet.is_clone_voice(voice) is expected


def test_is_clone_voice_reads_prefix_at_each_call(monkeypatch):
    monkeypatch.setattr(tonelet, "CLONE_PREFIX", "voice/")
    assert tonelet.is_clone_voice(voice="voice/x") is True
    assert tonelet.is_clone_voice("clone:x") is False


# -- load_voice --------------------------------------------------------------

@pytest.fixture
def voice_dir(tmp_path):
    """A voice folder with two recordings; write(meta) writes voice.json."""
    (tmp_path / "a.wav").write_bytes(b"RIFF")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "b.wav").write_bytes(b"RIFF")

    def write(meta, raw=None):
        data = raw if raw is not None else json.dumps(meta).encode("utf-8")
        (tmp_path / "voice.json").write_bytes(data)
        return str(tmp_path)

    return write


def test_load_voice_keeps_usable_takes_in_order(voice_dir, tmp_path):
    folder = voice_dir({
        "name": "Narrator",
        "takes": [
            {"file": "a.wav", "text": "  Hello\n  there \n"},
            {"file": "a.wav", "text": "   "},
            {"file": "missing.wav", "text": "Gone"},
            {"file": "", "text": ""},
            {"file": "sub/b.wav", "text": "Second"},
            {"file": str(tmp_path / "a.wav"), "text": "Absolute"},
        ],
    })
    assert tonelet.load_voice(folder) == [
        (os.path.join(folder, "a.wav"), "Hello\n  there"),
        (os.path.join(folder, "sub/b.wav"), "Second"),
        (str(tmp_path / "a.wav"), "Absolute"),
    ]
    assert tonelet.load_voice(voice_dir=pathlib.Path(folder))[0] == (
        os.path.join(folder, "a.wav"), "Hello\n  there")


@pytest.mark.parametrize(
    "meta, message",
    [
        ({}, None),
        ({"takes": []}, None),
        ({"name": "Narrator", "takes": [{"file": "a.wav", "text": ""}]},
         "Voice 'Narrator' has no usable recordings"),
        ({"name": "O'Brien"}, "Voice \"O'Brien\" has no usable recordings"),
        ({"name": 5}, "Voice 5 has no usable recordings"),
        ({"name": None}, "Voice None has no usable recordings"),
    ],
)
def test_load_voice_without_usable_takes(voice_dir, meta, message):
    folder = voice_dir(meta)
    if message is None:
        message = f"Voice {folder!r} has no usable recordings"
    with pytest.raises(ValueError) as info:
        tonelet.load_voice(folder)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "meta, error, key",
    [
        ([], AttributeError, None),
        ({"takes": None}, TypeError, None),
        ({"takes": 3}, TypeError, None),
        ({"takes": {"file": "a.wav"}}, TypeError, None),
        ({"takes": ["a.wav"]}, TypeError, None),
        ({"takes": [{}]}, KeyError, "file"),
        ({"takes": [{"text": "x"}]}, KeyError, "file"),
        ({"takes": [{"file": "a.wav", "text": "Hi"}, {"file": "a.wav"}]}, KeyError, "text"),
        ({"takes": [{"file": 3, "text": "x"}]}, TypeError, None),
        ({"takes": [{"file": "a.wav", "text": 5}]}, AttributeError, None),
    ],
)
def test_load_voice_malformed_file(voice_dir, meta, error, key):
    with pytest.raises(error) as info:
        tonelet.load_voice(voice_dir(meta))
    if key is not None:
        assert info.value.args == (key,)


@pytest.mark.parametrize(
    "raw, error",
    [
        (b"{", json.JSONDecodeError),
        (b"\xef\xbb\xbf{}", json.JSONDecodeError),
        (b'{"name": "\xff"}', UnicodeDecodeError),
    ],
)
def test_load_voice_unreadable_file_is_closed(voice_dir, monkeypatch, raw, error):
    opened = []

    def tracking_open(*args, **kwargs):
        f = open(*args, **kwargs)
        opened.append((f, kwargs))
        return f

    monkeypatch.setattr(tonelet, "open", tracking_open, raising=False)
    with pytest.raises(error):
        tonelet.load_voice(voice_dir(None, raw=raw))
    [(f, kwargs)] = opened
    assert f.closed and kwargs == {"encoding": "utf-8"}


def test_load_voice_asks_the_file_system_only_for_takes_with_a_transcript(voice_dir, monkeypatch):
    folder = voice_dir({"takes": [{"file": "gone.wav", "text": " \n"}, {"file": "a.wav", "text": "Hi"}]})
    asked = []
    path = types.SimpleNamespace(join=os.path.join, exists=lambda p: asked.append(p) or True)
    monkeypatch.setattr(tonelet, "os", types.SimpleNamespace(path=path))
    assert tonelet.load_voice(folder) == [(os.path.join(folder, "a.wav"), "Hi")]
    assert asked == [os.path.join(folder, "a.wav")]


def test_load_voice_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        tonelet.load_voice(str(tmp_path))


# -- split_chunks ------------------------------------------------------------

@pytest.mark.parametrize(
    "text, max_chars, expected",
    [
        ("", 300, []),
        (" \n\t\u3000", 300, []),
        ("One.  Two!\nThree", 300, ["One. Two! Three"]),
        ("a.b c", 300, ["a.b c"]),
        ("3.14 is pi", 300, ["3.14 is pi"]),
        ("Dr. Smith", 300, ["Dr. Smith"]),
        ("a. .  b", 300, ["a. . b"]),              # a sentence may start with a mark
        ("One.\u00a0Two;\u2028Three", 300, ["One. Two; Three"]),
        ("keep  this\ttab\ninside", 300, ["keep  this\ttab\ninside"]),
        ("abcdef", 6, ["abcdef"]),
        ("abcdefg", 6, ["abcdef", "g"]),
        ("ab cde fgh", 6, ["ab cde", "fgh"]),
        ("abc  defghijkl", 10, ["abc ", "defghijkl"]),
        ("abc\tdefghijkl", 10, ["abc\tdefghi", "jkl"]),
        ("abc\u00a0defghijkl", 10, ["abc\u00a0defghi", "jkl"]),
        ("ab. cd. ef", 5, ["ab.", "cd.", "ef"]),
        ("a b c", 1, ["a", "b", "c"]),
        (SURROGATE + ". " + MATH_A + " x", 4, [SURROGATE + ".", MATH_A + " x"]),
    ],
)
def test_split_chunks(text, max_chars, expected):
    assert tonelet.split_chunks(text, max_chars) == expected


def test_split_chunks_keeps_every_character_within_the_limit():
    rng = random.Random(3)
    alphabet = "abc \u00e9\u4e2d" + MATH_A + SURROGATE + ".!?;:,\n\t\u00a0 "
    text = "".join(rng.choice(alphabet) for _ in range(3000))
    for max_chars in (1, 2, 7, 40, 300):
        chunks = tonelet.split_chunks(text, max_chars=max_chars)
        assert all(0 < len(c) <= max_chars and not c[0].isspace() for c in chunks)
        assert "".join("".join(c.split()) for c in chunks) == "".join(text.split())


def test_split_chunks_default_is_fixed_at_import(monkeypatch):
    monkeypatch.setattr(tonelet, "MAX_CHUNK_CHARS", 10)
    text = "word " * 59 + "end"
    assert tonelet.split_chunks(text) == [text]
    assert len(tonelet.split_chunks(text + " more")) == 2


@pytest.mark.parametrize(
    "text, max_chars, error",
    [
        ("abc", 0, ValueError),
        ("", -1, ValueError),
        ("abc", 2.5, TypeError),
        (None, 300, AttributeError),
        (b"a. b", 300, TypeError),
    ],
)
def test_split_chunks_errors(text, max_chars, error):
    with pytest.raises(error):
        tonelet.split_chunks(text, max_chars)


# -- spoken_text -------------------------------------------------------------

@pytest.mark.parametrize(
    "text, expected",
    [
        ("[Chapter 1]", "Chapter 1"),
        ("{x}", "x"),
        ("  a\n\tb ", "a b"),
        ("a[b]{c}d", "a b c d"),
        ("(hello) \u2014 \"world\"", "(hello) \u2014 \"world\""),
        ("x\u00a0\u2003\u3000y", "x y"),
        ("x\u200by", "x\u200by"),
        ("...", ""),
        ("( )", ""),
        ("* * *", ""),
        ("\u2014", ""),
        ("", ""),
        ("[ ]", ""),
        (SURROGATE, ""),
        ("_", "_"),
        ("\u00bd", "\u00bd"),
        ("\u216b", "\u216b"),
        (SURROGATE + " " + MATH_A, SURROGATE + " " + MATH_A),
        pytest.param("[a]\t " * 400, " ".join(["a"] * 400), id="long"),
    ],
)
def test_spoken_text(text, expected):
    assert tonelet.spoken_text(text) == expected
    assert tonelet.spoken_text(text=Text(text)) == expected


@pytest.mark.parametrize("value", [None, 3, b"[x]"])
def test_spoken_text_rejects_non_str(value):
    with pytest.raises(TypeError):
        tonelet.spoken_text(value)


# -- estimate_tokens ---------------------------------------------------------

def fields(tokens):
    return [(t.text, t.whitespace, t.start_ts, t.end_ts) for t in tokens]


@pytest.mark.parametrize(
    "text, start, end, expected",
    [
        ("", 0.0, 1.0, []),
        (" \n ", 0.0, 1.0, []),
        ("Hello.", 0.5, 1.5, [("Hello.", "", 0.5, 0.5 + 6 / 9)]),
        ("Hi, you.", 0.0, 1.0, [("Hi,", " ", 0.0, 3 / 11), ("you.", "", 4 / 11, 8 / 11)]),
        ("  a \t\n b  ", 0.0, 2.0, [("a", " \t\n ", 0.0, 1.0), ("b", "  ", 1.0, 2.0)]),
        ("... x", 0.0, 1.0, [("...", " ", 0.0, 3 / 7), ("x", "", 6 / 7, 1.0)]),
        ("\"Hi.\" ok", 0.0, 7.0, [("\"Hi.\"", " ", 0.0, 5.0), ("ok", "", 5.0, 7.0)]),
        (MATH_A + SURROGATE + ", z", 0.0, 1.0,
         [(MATH_A + SURROGATE + ",", " ", 0.0, 3 / 5), ("z", "", 4 / 5, 1.0)]),
        ("a b", 2.0, 2.0, [("a", " ", 2.0, 2.0), ("b", "", 2.0, 2.0)]),
        ("a b", 2.0, 1.0, [("a", " ", 2.0, 2.0), ("b", "", 2.0, 2.0)]),
        ("a b", 2.0, math.nan, [("a", " ", 2.0, 2.0), ("b", "", 2.0, 2.0)]),
    ],
)
def test_estimate_tokens(text, start, end, expected):
    tokens = tonelet.estimate_tokens(text, start, end)
    got = fields(tokens)
    assert [g[:2] for g in got] == [e[:2] for e in expected]
    assert [g[2:] for g in got] == [pytest.approx(e[2:], abs=1e-12) for e in expected]
    assert all(type(t) is tonelet.Token for t in tokens)


def test_estimate_tokens_records_match_the_record_class():
    tokens = tonelet.estimate_tokens(text="Hi, you.", voiced_start=0.0, voiced_end=1.0)
    assert tokens[0] == tonelet.Token("Hi,", " ", 0.0, 3 / 11)
    assert list(vars(tokens[1])) == ["text", "whitespace", "start_ts", "end_ts"]
    assert repr(tokens[1]).startswith("Token(text='you.', whitespace='', start_ts=0.36")


def test_estimate_tokens_keeps_the_arithmetic_of_other_numbers():
    tokens = tonelet.estimate_tokens("a b", 0, 2)
    assert fields(tokens) == [("a", " ", 0, 1.0), ("b", "", 1.0, 2.0)]
    assert type(tokens[0].start_ts) is int
    tokens = tonelet.estimate_tokens("a b", np.float32(0.5), np.float32(1.5))
    assert all(type(t.end_ts) is np.float32 for t in tokens)


def test_estimate_tokens_looks_up_token_at_each_call(monkeypatch):
    made = []

    class Record:
        def __init__(self, text, whitespace):
            made.append(text)
            self.text, self.whitespace = text, whitespace

    monkeypatch.setattr(tonelet, "Token", Record)
    tokens = tonelet.estimate_tokens("a, b", 0.0, 1.0)
    assert made == ["a,", "b"] and all(type(t) is Record for t in tokens)
    assert (tokens[1].start_ts, tokens[1].end_ts) == pytest.approx((0.75, 1.0))

    monkeypatch.delattr(tonelet, "Token")
    assert tonelet.estimate_tokens(" ", 0.0, 1.0) == []
    with pytest.raises(NameError):
        tonelet.estimate_tokens("a", 0.0, 1.0)


def test_estimate_tokens_runs_a_replaced_init(monkeypatch):
    original = tonelet.Token.__init__
    calls = []

    def init(self, *args, **kwargs):
        calls.append(args)
        original(self, *args, **kwargs)

    monkeypatch.setattr(tonelet.Token, "__init__", init)
    tokens = tonelet.estimate_tokens("a b", 0.0, 1.0)
    assert calls == [("a", " "), ("b", "")]
    assert fields(tokens) == [("a", " ", 0.0, 0.5), ("b", "", 0.5, 1.0)]


def _end_ts_property(seen):
    # The end time kept as an equal float of its own, not the object given.
    def fset(self, value):
        seen.append(True)  # not the value: the record alone may keep it alive
        self.__dict__["_end"] = None if value is None else value * 1.0
    return "end_ts", property(lambda self: self.__dict__.get("_end"), fset)


def _recording_setattr(seen):
    def setattr_(self, name, value):
        seen.append(name)
        object.__setattr__(self, name, value)
    return "__setattr__", setattr_


def _recording_new(seen):
    def new(cls, *args, **kwargs):
        seen.append(args)
        return object.__new__(cls)
    return "__new__", new


@pytest.mark.parametrize("change", [_end_ts_property, _recording_setattr, _recording_new])
def test_estimate_tokens_honours_a_changed_token_class(monkeypatch, change):
    text = "one two three four five six seven, eight."
    expected = fields(tonelet.estimate_tokens(text, 0.0, 8.0))
    seen = []
    monkeypatch.setattr(tonelet.Token, *change(seen))
    for _ in range(1000):  # a freed or stale time would show over many calls
        tokens = tonelet.estimate_tokens(text, 0.0, 8.0)
        assert fields(tokens) == expected and all(type(t) is tonelet.Token for t in tokens)
    assert seen


@pytest.mark.parametrize(
    "text, start, end",
    [(None, 0.0, 1.0), (b"a b", 0.0, 1.0), ("a", "0", 1.0), ("", 0.0, None)],
)
def test_estimate_tokens_errors(text, start, end):
    with pytest.raises(TypeError):
        tonelet.estimate_tokens(text, start, end)
