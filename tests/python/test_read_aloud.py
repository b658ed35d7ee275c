"""The main job, demo/read_aloud.py: how it reads a plain text file, the WAV
and JSON files it writes as it goes, what it shows, how an interrupted
reading ends and how it answers bad input."""
import json
import os
import pty
import signal
import subprocess
import sys
import wave

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
READ_ALOUD = os.path.join(ROOT, "demo", "read_aloud.py")
sys.path.insert(0, os.path.join(ROOT, "demo"))

import localvoice  # noqa: E402
import read_aloud  # noqa: E402

needs_espeak = pytest.mark.skipif(not localvoice.espeak_available(), reason="espeak-ng is not installed")

LINE = "In the evenings the whole village gathered at the end of the pier to watch the ferry come in."
# Hard-wrapped as plain text files are: a title, a paragraph of three lines
# with a word hyphenated at a line end, a scene break, and a paragraph whose
# lines end in CR LF.
TEXT = ("A short title\n\n"
        "The river was low that summer, and the stones of the old ford showed above\n"
        "the water like the backs of sleeping animals. My sister kept a note-\n"
        "book of every bird she saw.\n"
        "\n  \n"
        "* * *\n\n"
        "We walked along the towpath as far as the lock,\r\nwhere the keeper's cottage stood.\r\n")
PARAGRAPHS = ["A short title",
              "The river was low that summer, and the stones of the old ford showed above the water like the "
              "backs of sleeping animals. My sister kept a notebook of every bird she saw.",
              "* * *",
              "We walked along the towpath as far as the lock, where the keeper's cottage stood."]


def run(*args, timeout=300, **kwargs):
    return subprocess.run([sys.executable, READ_ALOUD, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, **kwargs)


def check_files(out):
    """The WAV and JSON files of a reading agree; returns the JSON record."""
    reading = json.loads((out / "reading.json").read_text(encoding="utf-8"))
    size = (out / "reading.wav").stat().st_size
    with wave.open(str(out / "reading.wav")) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 24000)
        assert size == 44 + 2 * w.getnframes()
        assert abs(w.getnframes() / 24000 - reading["duration"]) < 0.001
    chunks = reading["chunks"]
    assert all(a["end"] <= b["start"] for a, b in zip(chunks, chunks[1:]))
    assert not chunks or chunks[-1]["end"] == reading["duration"]
    for word in reading["words"]:
        chunk = chunks[word["chunk"]]
        assert chunk["voice"] == "clone" and chunk["start"] <= word["start"] <= word["end"] <= chunk["end"]
    return reading


@pytest.mark.parametrize("text, paragraphs", [
    (TEXT, PARAGRAPHS),
    ("one\ntwo\n\n\n\nthree\n", ["one two", "three"]),
    ("\n \n lead\n\t\ntrail \n\n", ["lead", "trail"]),  # a line of spaces or tabs is blank too
    ("a\r\n\r\nb\fc", ["a", "b c"]),
    ("co-\n  operate\n\nwell- known", ["cooperate", "wellknown"]),  # clean_text's own rules
    (" \n\n\t\r\n", []),
])
def test_paragraphs_are_blank_line_blocks_made_running_lines(text, paragraphs):
    glyphmend = pytest.importorskip("glyphmend")
    assert read_aloud.paragraphs_of(text, glyphmend.clean_text) == paragraphs


def test_wav_writer_keeps_a_valid_file_and_refuses_past_the_size_limit(tmp_path):
    path = tmp_path / "a.wav"
    wav = localvoice.WavWriter(path)
    wav.MAX_DATA = 100  # bytes of samples
    for samples, accepted, frames in [(30, True, 30), (15, True, 45), (6, False, 45), (5, True, 50)]:
        assert wav.write([0.5] * samples) is accepted
        with wave.open(str(path)) as w:  # valid while still being written
            assert w.getnframes() == frames and w.readframes(1) == (16384).to_bytes(2, "little")
    wav.close()
    assert path.stat().st_size == 44 + 100


@needs_espeak
@pytest.mark.parametrize("engine", ["tonelet", "reference"])
def test_reads_paragraphs_in_chunks_into_wav_and_json(tmp_path, engine):
    if engine == "tonelet":
        pytest.importorskip("tonelet")
    (tmp_path / "text.txt").write_text(TEXT, encoding="utf-8")
    out = tmp_path / "out"
    done = run(tmp_path / "text.txt", "--out", out, "--engine", engine, "--budget", 15, "--seed", 3)
    assert done.returncode == 0, done.stderr
    reading = check_files(out)
    assert reading["complete"] is True and reading["engine"].startswith("tonelet")
    chunks = reading["chunks"]
    # Paragraph 2 has nothing to speak; paragraph 1 holds two sentences in one chunk.
    assert [(c["voice"], c["paragraph"], c["text"]) for c in chunks] == [
        ("clone", 0, PARAGRAPHS[0]), ("clone", 1, PARAGRAPHS[1]), ("built-in", 3, PARAGRAPHS[3])]
    assert all(len(c["attempts"]) >= 1 for c in chunks[:2]) and "attempts" not in chunks[2]
    # A pause of 0.3 s where a paragraph ends.
    assert [round(b["start"] - a["end"], 3) for a, b in zip(chunks, chunks[1:])] == [0.3, 0.3]
    assert [w["word"] for w in reading["words"]] == (PARAGRAPHS[0] + " " + PARAGRAPHS[1]).split()
    assert abs(reading["cloned_seconds"] - sum(c["end"] - c["start"] for c in chunks[:2])) < 0.01
    # To a pipe: the three set-up lines, the table's heading, one line per chunk, the summary.
    lines = done.stdout.splitlines()
    assert lines[2].endswith(": 4 paragraphs, 3 chunks") and len(lines) == 4 + 3 + 1
    assert [line.split()[:3] for line in lines[4:7]] == [["1", "clone", "0"], ["2", "clone", "1"],
                                                         ["3", "built-in", "3"]]
    assert lines[-1].startswith(f"wrote {out / 'reading.wav'}") and "3 chunks, " in lines[-1]
    assert json.loads((out / "voice" / "voice.json").read_text(encoding="utf-8"))["takes"][0]["file"] == "take1.wav"


@needs_espeak
@pytest.mark.parametrize("verbose", [False, True])
def test_terminal_shows_one_progress_line_unless_verbose(tmp_path, verbose):
    pytest.importorskip("tonelet")
    (tmp_path / "text.txt").write_text("\n\n".join([LINE] * 4), encoding="utf-8")
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, READ_ALOUD, str(tmp_path / "text.txt"), "--out", str(tmp_path / "out"),
                             "--budget", "5"] + ["--verbose"] * verbose,
                            stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    shown = b""
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # the terminal's other end is closed
            break
        if not data:
            break
        shown += data
    os.close(master)
    assert proc.wait(timeout=300) == 0, proc.stderr.read()
    shown = shown.decode()
    updates = [part for part in shown.split("\r") if part.startswith("chunk ")]
    if verbose:
        assert not updates and sum(" built-in " in line for line in shown.splitlines()) == 3
    else:
        assert [u.split(",")[0] for u in updates] == [f"chunk {k} of 4" for k in range(1, 5)]
        assert all(u.endswith(" left\x1b[K") and " s of speech, " in u and "x real time, " in u for u in updates)
        assert " built-in " not in shown


@needs_espeak
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_interrupted_reading_leaves_valid_files(tmp_path, signum):
    pytest.importorskip("tonelet")
    (tmp_path / "text.txt").write_text("\n\n".join([LINE] * 200), encoding="utf-8")
    out = tmp_path / "out"
    # A budget that clones the first chunks: the signal lands during cloning or speaking.
    proc = subprocess.Popen([sys.executable, READ_ALOUD, str(tmp_path / "text.txt"), "--out", str(out),
                             "--budget", "30"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    while len(lines) < 2 or not lines[-1].startswith("    2 "):  # the second chunk is read
        lines.append(proc.stdout.readline())
        assert lines[-1], proc.stderr.read()
    proc.send_signal(signum)
    rest, errors = proc.communicate(timeout=60)
    assert proc.returncode == 128 + signum, errors
    assert "Traceback" not in errors
    reading = check_files(out)
    assert reading["complete"] is False and 2 <= len(reading["chunks"]) < 200
    assert reading["chunks"][0]["voice"] == "clone" and reading["words"]
    assert f"interrupted after {len(reading['chunks'])} of 200 chunks" in rest


def _latin1(path):
    path.write_bytes("Caf\xe9 au lait.\n".encode("latin-1"))


@pytest.mark.parametrize("make, status, message", [
    (None, 2, "No such file or directory"),
    (lambda p: p.mkdir(), 2, "Is a directory"),
    (_latin1, 2, "not UTF-8 text (byte 0xe9 at offset 3)"),
    (lambda p: p.write_bytes(b""), 1, "nothing to read"),
    (lambda p: p.write_text(" \n\t\r\n\n", encoding="utf-8"), 1, "nothing to read"),
    (lambda p: p.write_text("* * *\n\n...\n\n( )\n", encoding="utf-8"), 1, "nothing to read"),
])
def test_unreadable_or_empty_text_gets_one_line(tmp_path, make, status, message):
    pytest.importorskip("tonelet")
    text = tmp_path / "book.txt"
    if make:
        make(text)
    done = run(text, "--out", tmp_path / "out")
    assert done.returncode == status
    assert done.stderr.splitlines() == [f"read_aloud.py: {text}: {message}" + ("" if status == 2 else
                                                                              " (no letter or digit)")]
    assert done.stdout == "" and not (tmp_path / "out").exists()


@pytest.mark.parametrize("option", [("--fail-rate", "2"), ("--fail-rate", "-0.1"), ("--fail-rate", "nan"),
                                    ("--budget", "-1"), ("--budget", "nan"), ("--budget", "inf")])
def test_options_out_of_range_are_usage_errors(tmp_path, option):
    done = run(*option, "--out", tmp_path / "out")
    assert done.returncode == 2
    assert done.stderr.startswith("usage: ") and f"error: argument {option[0]}: " in done.stderr
    assert not (tmp_path / "out").exists()
