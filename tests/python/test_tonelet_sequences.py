"""The engine's lazy sequences: a text spoken with a pipeline
(ClonePipeline.__call__) and the budgeted hand-over (clone_until), with the
generator protocol they follow. The plain Python versions of
tonelet_pipeline_reference are real generators with `yield from`, so they
serve as the oracle of the protocol on the running interpreter: the same
operations on both must give the same items, errors, warnings, calls and
generator states."""
import collections.abc
import gc
import inspect
import math
import re
import sys
import tracemalloc
import types
import warnings
import weakref

import pytest

import tonelet
import tonelet_pipeline_reference as ref
from pipeline_standins import Spoken, VoiceDouble

# --- running scripts of operations on a sequence ----------------------------------


def describe(value):
    if isinstance(value, Spoken):
        return ("spoken", value.graphemes, value.text_index)
    return value


def outcome(op):
    """What op() gives or raises, with the warnings it issues."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("ok", describe(op()))
        except BaseException as e:  # noqa: B036 - GeneratorExit and the like are outcomes too
            cause = type(e.__cause__).__name__ if e.__cause__ is not None else None
            result = ("raised", type(e).__name__, str(e), cause)
    return result + tuple((w.category.__name__, str(w.message), w.lineno) for w in caught)


def observe(seq):
    """What inspect and the generator attributes show of a sequence."""
    return (inspect.getgeneratorstate(seq), seq.gi_running, getattr(seq, "gi_suspended", "absent"),
            seq.gi_frame is None, type(seq.gi_yieldfrom).__name__)


def run_script(seq, script):
    """The outcome of each operation, each followed by what the sequence
    then shows; first what it shows before the first."""
    ops = {"next": lambda: next(seq), "send": seq.send, "throw": seq.throw, "close": seq.close}
    return [observe(seq)] + [(outcome(lambda: ops[op](*args)), observe(seq)) for op, *args in script]


def outcomes(run):
    """The outcomes alone of a run of run_script."""
    return [step[0] for step in run[1:]]


# --- built-in speakers: delegates of every kind -----------------------------------


def generator_speaker(log, module=None, items=("b0", "b1", "b2")):
    """A generator recording what reaches it; after a thrown error it yields
    once more."""

    def speak_builtin(rest):
        log.append(("handed", rest))

        def gen():
            try:
                for item in items:
                    got = yield item
                    log.append(("got", got))
            except GeneratorExit:
                log.append(("closed",))
                raise
            except Exception as e:
                log.append(("thrown", type(e).__name__))
                yield "after-throw"
            return "its return value"

        return gen()

    return speak_builtin


class PlainIterator:
    """Only __iter__ and __next__."""

    def __init__(self, log, items=("b0", "b1", "b2")):
        self.log, self.items = log, list(items)

    def __iter__(self):
        return self

    def __next__(self):
        self.log.append(("next",))
        if not self.items:
            raise StopIteration("its return value")
        return self.items.pop(0)


class ClosingFails(PlainIterator):
    def close(self):
        self.log.append(("close",))
        raise KeyError("close failed")


class ThrowAnswers(PlainIterator):
    """throw() yields a value for ValueError, runs out for LookupError."""

    def throw(self, *args):
        self.log.append(("throw", type(args[0]).__name__))
        if isinstance(args[0], LookupError):
            raise StopIteration("done")
        return "answer"

    def close(self):
        self.log.append(("close",))


class CloseStops(PlainIterator):
    def close(self):
        self.log.append(("close",))
        raise StopIteration("from close")


class CloseExits(PlainIterator):
    def close(self):
        self.log.append(("close",))
        raise GeneratorExit("from close")


class ThrowLookupFails(PlainIterator):
    @property
    def throw(self):
        self.log.append(("throw looked up",))
        raise KeyError("no throw here")


class CloseLookupFails(PlainIterator):
    @property
    def close(self):
        raise KeyError("no close here")


class NoLongerAnIterator:
    """What a StopsBeingAnIterator turns into: neither __next__ nor send."""


class NowOnlySends:
    def send(self, value):
        return ("sent", value)


class StopsBeingAnIterator(PlainIterator):
    """Turns into an object of another class after its first item."""

    becomes = NoLongerAnIterator

    def __next__(self):
        item = super().__next__()
        self.__class__ = self.becomes
        return item


class StopsBeingAnIteratorButSends(StopsBeingAnIterator):
    becomes = NowOnlySends


def iterator_speaker(cls):
    def make(log, module=None):
        def speak_builtin(rest):
            log.append(("handed", rest))
            return cls(log)

        return speak_builtin

    return make


def nested_speaker(log, module):
    """A sequence of the module's own kind, handing over in turn to a
    generator."""

    def speak_builtin(rest):
        log.append(("handed", rest))
        return module.clone_until(VoiceDouble, "Inner text.", 0, generator_speaker(log))

    return speak_builtin


SPEAKERS = {
    "generator": generator_speaker,
    "sequence of the same kind": nested_speaker,
    "plain iterator": iterator_speaker(PlainIterator),
    "list iterator": lambda log, module=None: (lambda rest: log.append(("handed", rest)) or iter(["b0", "b1"])),
    "close fails": iterator_speaker(ClosingFails),
    "throw answers": iterator_speaker(ThrowAnswers),
    "close exits": iterator_speaker(CloseExits),
    "close stops": iterator_speaker(CloseStops),
    "throw lookup fails": iterator_speaker(ThrowLookupFails),
    "stops being an iterator": iterator_speaker(StopsBeingAnIterator),
    "stops being an iterator but sends": iterator_speaker(StopsBeingAnIteratorButSends),
}


class CannotBeMade(Exception):
    def __init__(self):
        raise KeyError("cannot be made")

# Four paragraphs; at 0.1 s a letter and a budget of 1.7 s the first two are
# cloned and the third hands over.
TEXT = "Alpha one.\nBeta two.\nGamma three.\nDelta four."
HANDED = ["", "", "Gamma three.", "Delta four."]


def make_until(module, log, speaker, budget=1.7, hook=None, text=TEXT):
    voice = VoiceDouble(seconds_per_letter=0.1, hook=hook)
    return module.clone_until(lambda: voice, text, budget, SPEAKERS[speaker](log, module))


N, S, T, C = ("next",), ("send", "sent"), ("throw", ValueError("thrown in")), ("close",)

SCRIPTS = {
    "to the end": [N] * 7,
    "send before start": [("send", 1), ("send", None), N],
    "throw before start": [T, N, C],
    "close before start": [C, N, ("send", 1)],
    "send while suspended": [N, S, N, N],
    "throw while suspended": [N, ("throw", KeyError("k")), N, ("send", 1), C],
    "close while suspended": [N, C, N, C],
    "send while delegating": [N, N, N, S, ("send", None), N, N],
    "throw while delegating": [N, N, N, T, N, N],
    "lookup error thrown while delegating": [N, N, N, ("throw", KeyError("k")), N, N],
    "close while delegating": [N, N, N, C, N, ("send", 1)],
    "GeneratorExit thrown while delegating": [N, N, N, ("throw", GeneratorExit("bye")), N],
    "after the end": [N] * 6 + [("send", 1), ("throw", ValueError("late")), ("throw", StopIteration()), C, N],
    "StopIteration thrown before start": [("throw", StopIteration("s")), N],
    "StopIteration thrown while suspended": [N, ("throw", StopIteration("s")), N],
    "StopIteration thrown while delegating": [N, N, N, ("throw", StopIteration("s")), N],
    "three-argument throw before start": [("throw", ValueError, ValueError("v"), None), N],
    "three-argument throw while suspended": [N, ("throw", KeyError, "k"), N],
    "three-argument throw while delegating": [N, N, N, ("throw", ValueError, ValueError("v"), None), N, N],
    "three-argument GeneratorExit while delegating": [N, N, N, ("throw", GeneratorExit, None, None), N],
    "bad throw arguments": [N, ("throw", 5), ("throw", ValueError, 5, 6), N],
    "bad throw arguments while delegating": [N, N, N, ("throw", 5), N, N],
    "bad three-argument throw while delegating": [N, N, N, ("throw", ValueError("v"), 5), N, N],
    "throw of an exception that cannot be made": [N, ("throw", CannotBeMade), N],
    "throw of an exception that cannot be made while delegating": [N, N, N, ("throw", CannotBeMade), N],
}


# Scripts that reach the delegation run with every kind of delegate.
PROTOCOL_CASES = [(script, speaker) for script in SCRIPTS for speaker in SPEAKERS
                  if speaker == "generator" or "delegating" in script or script in ("to the end", "after the end")]


@pytest.mark.parametrize("script, speaker", PROTOCOL_CASES)
def test_clone_until_follows_the_generator_protocol_like_yield_from(script, speaker):
    runs = []
    for module in (tonelet, ref):
        log = []
        seq = make_until(module, log, speaker)
        # Closed at the end, wherever the script left it.
        runs.append((run_script(seq, SCRIPTS[script] + [C]), log))
    assert runs[0] == runs[1]


@pytest.mark.parametrize("script", [s for s in SCRIPTS if "delegating" not in s])
def test_pipeline_call_follows_the_generator_protocol(script):
    runs = []
    for module in (tonelet, ref):
        voice = VoiceDouble()
        seq = module.ClonePipeline.__call__(voice, TEXT)
        runs.append((run_script(seq, SCRIPTS[script]), voice.calls))
    assert runs[0] == runs[1]


@pytest.mark.parametrize("fault, error", [
    ("StopIteration", "RuntimeError"),
    ("reentrant", "ValueError"),
    ("KeyError", "KeyError"),
])
@pytest.mark.parametrize("where", ["clone_until", "__call__"])
def test_errors_of_callbacks_end_the_sequence(where, fault, error):
    """A StopIteration escaping a callback becomes RuntimeError; asking the
    sequence for its next item from inside it is refused; either way the
    results before stay valid and the sequence is finished."""
    runs = []
    for module in (tonelet, ref):
        holder = []

        def hook(chunk):
            if chunk.startswith("Beta"):
                if fault == "reentrant":
                    next(holder[0])
                raise {"StopIteration": StopIteration, "KeyError": KeyError}[fault]("in speak")

        voice = VoiceDouble(seconds_per_letter=0.1, hook=hook)
        if where == "clone_until":
            seq = module.clone_until(lambda: voice, TEXT, 100, lambda rest: iter(rest))
        else:
            seq = module.ClonePipeline.__call__(voice, TEXT)
        holder.append(seq)
        runs.append(run_script(seq, [N, N, N]))
    assert runs[0] == runs[1]
    got = outcomes(runs[0])
    assert got[0][0] == "ok" and got[1][1] == error and got[2] == ("raised", "StopIteration", "", None)
    if fault == "reentrant":
        assert got[1][2] == "generator already executing"


@pytest.mark.parametrize("speak_builtin, error", [
    (lambda rest: 5, "TypeError"),
    (lambda rest: (_ for _ in ()).throw(StopIteration("early")), "RuntimeError"),
    (lambda rest: iter(()), None),
])
def test_speak_builtin_that_fails_or_gives_nothing(speak_builtin, error):
    runs = []
    for module in (tonelet, ref):
        voice = VoiceDouble(seconds_per_letter=0.1)
        seq = module.clone_until(lambda: voice, TEXT, 1.7, speak_builtin)
        runs.append(run_script(seq, [N, N, N, N]))
    assert runs[0] == runs[1]
    got = outcomes(runs[0])
    assert [r[0] for r in got[:2]] == ["ok", "ok"]
    assert got[2][1] == (error or "StopIteration") and got[3][1] == "StopIteration"


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("speaker", SPEAKERS)
def test_dropping_a_delegating_sequence_closes_the_delegate(speaker):
    logs = []
    for module in (tonelet, ref):
        log = []
        seq = make_until(module, log, speaker)
        for _ in range(3):
            next(seq)
        del seq
        gc.collect()
        logs.append(log)
    assert logs[0] == logs[1]


class ThrowLookupMovesOn(PlainIterator):
    """Its throw() is a property whose look-up first asks the sequence for
    its next item; the method found then yields, runs out or raises the
    exception it gets."""

    def __init__(self, log, items, holder, answer):
        super().__init__(log, items)
        self.holder, self.answer = holder, answer

    @property
    def throw(self):
        seq = self.holder[0]
        self.log.append(("looked up", observe(seq)))
        self.log.append(("next inside", outcome(lambda: next(seq))))

        def throw(exc):
            self.log.append(("throw", type(exc).__name__))
            if self.answer == "raises":
                raise exc
            if self.answer == "runs out":
                raise StopIteration("ran out")
            return "answer"

        return throw


@pytest.mark.parametrize("answer", ["yields", "runs out", "raises"])
@pytest.mark.parametrize("items", [("b0", "b1", "b2"), ("b0",)], ids=["still delegating", "finished"])
def test_code_run_by_the_look_up_of_the_delegate_s_throw_may_move_the_sequence_on(items, answer):
    """The delegate's throw() is looked up while the sequence is suspended,
    so a next() made by the look-up runs; when it takes the delegate's last
    item the sequence finishes there, and the method found is called all
    the same."""
    def run(module):
        log, holder = [], []
        seq = module.clone_until(lambda: VoiceDouble(), "x", 0,
                                 lambda rest: ThrowLookupMovesOn(log, items, holder, answer))
        holder.append(seq)
        return run_script(seq, [N, T, N]), log

    got = run(tonelet)
    inside = [entry[1] for entry in got[1] if entry[0] == "next inside"]
    assert inside == [("ok", "b1") if len(items) > 1 else ("raised", "StopIteration", "", None)]
    if len(items) == 1 and answer != "yields":
        # The runtime's own generator mishandles this case (it works on its
        # finished frame, and may crash), so the sequence keeps its own
        # rule: the error is raised where the sequence stands, at its end;
        # before 3.12 a StopIteration ends the delegation there instead, and
        # the sequence goes on, to its end.
        stop = "ran out" if sys.version_info >= (3, 12) else ""
        want = ("ValueError", "thrown in") if answer == "raises" else ("StopIteration", stop)
        assert outcomes(got[0])[1:] == [("raised", *want, None), ("raised", "StopIteration", "", None)]
        return
    assert got == run(ref)


def test_the_delegate_s_stop_iteration_may_move_the_sequence_on_when_it_is_dropped():
    """The StopIteration that ends a delegation from throw() can run code
    when it is let go; code that asks the sequence for its next item there
    gets what a generator's yield from gives it (the body going on before
    3.12, "generator already executing" from 3.12 on)."""
    runs = []
    for module in (tonelet, ref):
        holder, nested = [], []

        class Stop(StopIteration):
            def __del__(self):
                nested.append(outcome(lambda: next(holder[0])))

        class Answers(PlainIterator):
            def throw(self, *args):
                raise Stop()

        seq = module.clone_until(lambda: VoiceDouble(), "x", 0, lambda rest: Answers([]))
        holder.append(seq)
        runs.append((run_script(seq, [N, T, N]), nested))
        del Stop, Answers
    assert runs[0] == runs[1]
    assert outcomes(runs[0][0])[1][1] == "StopIteration" and len(runs[0][1]) == 1


def test_a_close_that_cannot_be_looked_up_is_reported_and_ignored(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(type(u.exc_value).__name__))
    for module in (tonelet, ref):
        seq = make_until(module, [], "plain iterator", budget=0)
        seq.close()  # not delegating yet: nothing to close
        seq = module.clone_until(lambda: VoiceDouble(), "x", 0, lambda rest: CloseLookupFails([], ["b"]))
        assert next(seq) == "b"
        assert seq.close() is None
    assert reports == ["KeyError", "KeyError"]


@pytest.mark.parametrize("name, qualname, make", [
    ("clone_until", "clone_until", lambda: tonelet.clone_until(lambda: VoiceDouble(), TEXT, 0, iter)),
    ("__call__", "ClonePipeline.__call__", lambda: tonelet.ClonePipeline.__call__(VoiceDouble(), TEXT)),
])
def test_sequences_look_like_generators(name, qualname, make):
    seq = make()
    assert (seq.__name__, seq.__qualname__) == (name, qualname)
    assert isinstance(seq, collections.abc.Generator) and iter(seq) is seq
    assert repr(seq).startswith(f"<generator object {qualname} at 0x")
    assert seq.gi_running is False and seq.gi_yieldfrom is None
    seq.__name__ = "renamed"
    assert seq.__name__ == "renamed"
    with pytest.raises(TypeError):
        seq.__qualname__ = 5
    ref_to = weakref.ref(seq)
    next(seq)
    if name == "clone_until":
        assert seq.gi_yieldfrom is not None  # the budget of 0 hands over at once
    del seq
    assert ref_to() is None
    with pytest.raises(TypeError):
        type(make())()


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
def test_a_name_that_refers_back_to_its_sequence_is_collected(attr):
    class Name(str):
        pass

    seq = tonelet.clone_until(lambda: VoiceDouble(), TEXT, 0, iter)
    name = Name("named")
    name.seq = seq
    setattr(seq, attr, name)
    ref_to = weakref.ref(seq)
    del seq, name
    gc.collect()
    assert ref_to() is None


def test_running_and_delegation_are_visible_while_they_last():
    """Seen from the pipeline while it speaks and from the delegate while it
    answers, the sequence runs; between requests it is suspended."""
    runs = []
    for module in (tonelet, ref):
        seen, holder = [], []

        class Watching(PlainIterator):
            def __next__(self):
                seen.append(observe(holder[0]))
                return super().__next__()

        voice = VoiceDouble(hook=lambda chunk: seen.append(observe(holder[0])))
        seq = module.clone_until(lambda: voice, TEXT, 1.7, lambda rest: Watching([], rest))
        holder.append(seq)
        runs.append((run_script(seq, [N, N, N]), seen))
    assert runs[0] == runs[1]
    assert {state for state, *_ in runs[0][1]} == {"GEN_RUNNING"}
    assert outcomes(runs[0][0])[2][1] == "" and runs[0][0][-1][1][0] == "GEN_SUSPENDED"


# --- the sequence of a text: paragraphs, chunks, laziness -------------------------

PARAGRAPH_CASES = [
    ("", "\\n+"),
    ("  \n \t\n", "\\n+"),
    ("First.\n\n\nSecond.", "\\n+"),
    ("A\n \nB", "\\n+"),
    ("A\r\n\r\nB", "\\n+"),
    ("A\n\nB", "\\n+"),
    ("Words.\n* * *\nMore words.", "\\n+"),
    ("[1]\n\n{2} [x]", "\\n+"),
    ("No break at all.\rStill one.", "\\n+"),
    ("a;b;;c", "(;)"),
    ("one, two ,three", "\\s*,\\s*"),
    ("x1y22z", "(\\d)+"),
    ("abc", ""),
    ("axbxxc", "x*"),
    ("one two", "\\b"),
    ("aBcBd", "(?=B)"),
    ("ab\ncd", "$"),
    ("a\nb\nc", "(?m)^"),
    ("Nothing matches here.", "zzz"),
    ("xbyaz", "(a)|b"),
    ("x", "["),
    ("abc", b"b"),
    (b"a\nb", "\\n+"),
    (b"a\nb", b"\\n+"),
    (b"  ", b"\\n+"),
    (5, "\\n+"),
    (None, "\\n+"),
    ("A\nB", None),
    ("A;B", re.compile(";")),
]


def spoken_paragraphs(module, text, pattern):
    voice = VoiceDouble()
    seq = module.ClonePipeline.__call__(voice, text, split_pattern=pattern)
    return [outcome(lambda: list(seq))], voice.calls


@pytest.mark.parametrize("text, pattern", PARAGRAPH_CASES)
def test_paragraphs_are_the_pieces_re_split_gives(monkeypatch, text, pattern):
    # One chunk a paragraph, so that the double sees the paragraphs whole.
    monkeypatch.setattr(tonelet, "split_chunks", lambda p: [p])
    monkeypatch.setattr(ref, "split_chunks", lambda p: [p])
    got = spoken_paragraphs(tonelet, text, pattern)
    assert got == spoken_paragraphs(ref, text, pattern)
    try:
        pieces = list(enumerate(re.split(pattern, text.strip())))
    except Exception:
        return
    if all(isinstance(p, str) for _, p in pieces):
        assert got[1] == [(p, i) for i, p in pieces if p.strip()]
    # The module's `re` replaced by another object: its split makes the list.
    stand_in = types.SimpleNamespace(split=re.split, finditer=None)
    monkeypatch.setattr(tonelet, "re", stand_in)
    assert spoken_paragraphs(tonelet, text, pattern) == got


class _OddMatch:
    """A match whose answers are not the pair of ints and the tuple of re."""

    def __init__(self, span, groups):
        self._span, self._groups = span, groups

    def span(self):
        return self._span

    def groups(self):
        return self._groups


@pytest.mark.parametrize("span, groups", [((0,), ()), ([1, 2], ["g"])])
def test_paragraphs_follow_a_replaced_pattern_compiler(monkeypatch, span, groups):
    """re.split and re.finditer both compile through re._compile: once it is
    replaced, the paragraphs are what re.split makes through it."""

    class Pattern:
        def split(self, text, maxsplit=0):
            return ["split:" + text]

        def finditer(self, text):
            return iter([_OddMatch(span, groups)] * 3)

    spoken = []

    class Voice:
        seconds_per_letter = 0.0

        def speak(self, chunk, index):
            spoken.append((chunk, index))

    monkeypatch.setattr(tonelet, "split_chunks", lambda p: [p])
    with monkeypatch.context() as patched:
        patched.setattr(re, "_compile", lambda pattern, flags=0: Pattern())
        list(tonelet.ClonePipeline.__call__(Voice(), "ab\ncd"))
        list(tonelet.clone_until(Voice, "ab\ncd", 1e9, list))
    assert spoken == [("split:ab\ncd", 0)] * 2


@pytest.mark.parametrize("voice, speed", [("af_heart", 2.0), (None, None), (3, "fast")])
def test_voice_and_speed_change_nothing(voice, speed):
    runs = []
    for args in [(), (voice, speed)]:
        double = VoiceDouble()
        list(tonelet.ClonePipeline.__call__(double, TEXT, *args))
        runs.append(double.calls)
    assert runs[0] == runs[1] and len(runs[0]) == 4


@pytest.mark.parametrize("make", [
    lambda v, text: tonelet.ClonePipeline.__call__(v, text),
    lambda v, text: tonelet.clone_until(lambda: v, text, 1e9, list),
])
def test_nothing_runs_ahead_of_a_request(make):
    voice = VoiceDouble()
    seq = make(voice, "One.\n\n* * *\nTwo. Three.\nFour.")
    assert voice.calls == []
    assert next(seq).graphemes == "One." and len(voice.calls) == 1
    # The chunk with nothing to say is passed over within the same request.
    assert next(seq).graphemes == "Two. Three." and len(voice.calls) == 3
    # Bad input fails at the first request, not at the call.
    for bad in [5, None]:
        seq = make(voice, bad)
        with pytest.raises(AttributeError):
            next(seq)
        assert next(seq, "finished") == "finished"


@pytest.mark.parametrize("make", [
    lambda v, text: tonelet.ClonePipeline.__call__(v, text),
    lambda v, text: tonelet.clone_until(lambda: v, text, 1e9, list),
])
def test_a_long_text_is_split_as_it_is_read(make):
    """The first result of a text of many paragraphs costs no memory for the
    paragraphs further on."""
    # 4.4 MB that strip() leaves as it is (a text it shortens is copied once).
    text = "A short line of text.\n" * 200_000 + "The end."
    voice = VoiceDouble()
    seq = make(voice, text)
    tracemalloc.start()
    try:
        assert next(seq).graphemes == "A short line of text."
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 200_000
    assert next(seq).text_index == 1


# --- the budgeted hand-over -------------------------------------------------------

# (text, budget, seconds a chunk or None for 0.1 s a letter, what comes out:
#  "chunk@index" for a cloned chunk, a list for the hand-over)
HAND_OVER_CASES = [
    ("", 5, None, []),
    ("  \n \n", 0, None, []),
    ("Hello world.\nSecond one.", 0, None, [["Hello world.", "Second one."]]),
    ("Hello world.\nSecond one.", -3, None, [["Hello world.", "Second one."]]),
    ("P zero.\nP one.\nP two.", 0.6, None, ["P zero.@0", ["", "P one.", "P two."]]),
    ("A b.\nC d.\n \nE f.\r\n\r\nG h.", 0, None, [["A b.", "C d.", " ", "E f.\r", "\r", "G h."]]),
    ("A b.\n\n\nC d.\n \nE f.", 0.2, None, ["A b.@0", ["", "C d.", " ", "E f."]]),
    # Landing exactly on the budget is still cloned; then the budget is
    # reached and the next chunk hands over although it says nothing.
    ("Ab.\n* * *\nCd.", 0.2, None, ["Ab.@0", ["", "* * *", "Cd."]]),
    ("Ab.\n* * *\nCd.", 1.0, None, ["Ab.@0", "Cd.@2"]),
    ("Ab.\n* * *\nCd.", math.nan, 100.0, ["Ab.@0", "Cd.@2"]),
    # A chunk that comes out longer than predicted spends the budget.
    ("Ab.\nCd.\nEf.", 1, 5.0, ["Ab.@0", ["", "Cd.", "Ef."]]),
    ("Ab.\nCd.\nEf.", 10, 5.0, ["Ab.@0", "Cd.@1", ["", "", "Ef."]]),
]


def items_of(seq):
    out = []
    for item in seq:
        out.append(item if isinstance(item, list) else f"{item.graphemes}@{item.text_index}")
    return out


@pytest.mark.parametrize("text, budget, seconds, want", HAND_OVER_CASES)
def test_hand_over(monkeypatch, text, budget, seconds, want):
    runs = []
    for module in (tonelet, ref):
        counted = []
        original = module.letter_count
        monkeypatch.setattr(module, "letter_count", lambda t: counted.append(t) or original(t))
        clones = []

        def clone():
            clones.append(VoiceDouble(seconds_per_letter=0.1, seconds_per_chunk=seconds))
            return clones[-1]

        handed = []
        items = items_of(module.clone_until(clone, text, budget, lambda rest: handed.append(rest) or iter([rest])))
        runs.append((items, handed, counted, [c.calls for c in clones]))
    assert runs[0] == runs[1]
    items, handed, counted, clone_calls = runs[0]
    assert items == want and len(handed) == (1 if want and isinstance(want[-1], list) else 0)
    # clone() is called afresh: once for a prediction, once more to speak.
    assert len(clone_calls) == len(counted) + sum(map(len, clone_calls))
    assert all(len(calls) <= 1 for calls in clone_calls)
    if budget != budget:  # NaN: no prediction at all
        assert counted == []


def test_the_current_paragraph_is_handed_over_from_its_current_chunk(monkeypatch):
    for module in (tonelet, ref):
        monkeypatch.setattr(module, "split_chunks", lambda p: p.split("|"))
        voice = VoiceDouble(seconds_per_letter=0.1)
        items = items_of(module.clone_until(lambda: voice, "c zero|c one|c two\nnext|one", 0.7, lambda r: [r]))
        assert items == ["c zero@0", ["c one c two", "next|one"]]


def test_spoken_grows_before_the_result_is_handed_out(monkeypatch):
    """Each clip counts at SAMPLE_RATE as read when its result is made: a
    rate changed by the consumer afterwards counts from the next clip on."""
    for module in (tonelet, ref):
        voice = VoiceDouble(seconds_per_letter=0.1)
        seq = module.clone_until(lambda: voice, "Ab.\nCd.\nEf.\nGh.", 1.0, lambda r: [r])
        assert next(seq).graphemes == "Ab."
        monkeypatch.setattr(module, "SAMPLE_RATE", 2400)  # clips now count ten times as long
        assert next(seq).graphemes == "Cd."
        assert next(seq) == ["", "", "Ef.", "Gh."]
        monkeypatch.undo()


def test_items_of_the_built_in_speaker_pass_unchanged():
    marker = object()
    seq = tonelet.clone_until(lambda: VoiceDouble(), "Text.", 0, lambda rest: [marker, rest, None])
    assert list(seq) == [marker, ["Text."], None]
