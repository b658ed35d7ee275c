"""Reads a text file aloud in a cloned voice, handing over to a built-in voice
once a budget of cloned speech is spent.

1. Reads the text as a reader does: paragraphs are separated by blank lines;
   inside a paragraph the line breaks and the words hyphenated at a line end
   are repaired with `glyphmend.clean_text`, as the reader application does
   before it speaks. The engine's own chunker counts the chunks to read.
2. Records a voice folder: espeak-ng reads a few transcripts in the voice to
   clone; the WAV files and "voice.json" go to OUT/voice.
3. Builds the clone pipeline on that folder with a local speech model
   (`localvoice`, espeak-ng imitating the reference voice, failing now and
   then as neural models do so that the quality gate retries). Where
   `mlx.core` is installed the pipeline wraps the model in its MLX back-end;
   elsewhere the model comes with a plain NumPy back-end.
4. Reads the text with `clone_until`: cloned chunks until the budget is
   reached, then the rest with the built-in speaker (plain espeak-ng in
   another voice), chunk by chunk as well. On a terminal one progress line
   follows the reading; with --verbose, and whenever the output goes to a
   pipe or a file, there is one line per chunk instead: which voice, the
   attempts made by the model, seconds of audio and seconds of work.
5. Writes OUT/reading.wav and OUT/reading.json (every chunk with its start
   and end in the reading, and every cloned word with its start and end;
   built-in chunks carry chunk times only) as the chunks arrive, so memory
   stays flat however long the text. Ctrl-C or SIGTERM ends the reading
   with both files complete up to the last chunk read.

    python3 demo/read_aloud.py [TEXT] [--out OUT] [--budget SECONDS] [--verbose]
                               [--engine tonelet|reference] [--fail-rate P] [--seed N]

`--engine reference` runs the plain Python versions of the engine and the
clean-up from tests/reference instead of the compiled modules.

Exit status: 0 when the whole text was read, 1 when it holds nothing to
read, 2 for a file that cannot be read as UTF-8 text or a bad option, 130
or 143 when Ctrl-C or SIGTERM ended the reading.
"""
import argparse
import collections
import json
import math
import os
import re
import shutil
import signal
import sys
import tempfile
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")  # small matrices: more threads only spin

import numpy as np  # noqa: E402

from localvoice import SAMPLE_RATE, LocalBackend, LocalVoice, Voice, WavWriter, espeak, espeak_available, write_wav

ROOT = Path(__file__).resolve().parent.parent
CLONE_VOICE = Voice("f4", 60, 160)  # the voice whose recordings make the voice folder
BUILTIN_VOICE = ("en-us", 40, 175)  # the built-in speaker: plain espeak-ng, another voice
PARAGRAPH_PAUSE = 0.3  # seconds of silence added where a paragraph ends
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Terminated(KeyboardInterrupt):
    """SIGTERM, which ends the reading the way Ctrl-C does."""


_stopping = None  # the signal that ends the reading, once one came


def _stop(signum, frame):
    # The first signal ends the reading; later ones must not cut short the
    # closing of the files.
    global _stopping
    _stopping = signum
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    _raise_stop()


def _raise_stop():
    raise Terminated() if _stopping == signal.SIGTERM else KeyboardInterrupt()


def exit_status(stop):
    return 128 + (signal.SIGTERM if isinstance(stop, Terminated) else signal.SIGINT)


@contextmanager
def signals_held():
    """Ctrl-C and SIGTERM wait until the block is done: a chunk goes into
    both files or into neither."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


# --- the text ---------------------------------------------------------------------


def read_text(path):
    """The file's text, or raises ValueError with what keeps it from being read."""
    try:
        data = Path(path).read_bytes()
    except OSError as error:
        raise ValueError(error.strerror or str(error)) from None
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        raise ValueError(f"not UTF-8 text (byte 0x{data[error.start]:02x} at offset {error.start})") from None


def paragraphs_of(text, clean_text):
    """The paragraphs of a plain text: the blocks between blank lines, each
    made one running line by `clean_text` (line breaks and words hyphenated
    at a line end repaired); blocks with nothing left are dropped."""
    blocks = (clean_text(block) for block in re.split(r"\n\s*\n", text))
    return [block for block in blocks if block]


def count_chunks(engine, paragraphs):
    """Chunks with something to speak, and their characters, as the engine cuts them."""
    chunks = characters = 0
    for paragraph in paragraphs:
        for chunk in engine.split_chunks(paragraph):
            if engine.spoken_text(chunk):
                chunks += 1
                characters += len(chunk)
    return chunks, characters


# --- the voices -------------------------------------------------------------------


@dataclass
class Spoken:
    """One chunk read by the built-in speaker (audio at SAMPLE_RATE)."""

    text: str
    audio: np.ndarray
    text_index: int


def builtin_speaker(engine):
    """The built-in speaker: reads the paragraphs handed over, chunk by chunk
    as the engine cuts them, passing over chunks with nothing to speak."""

    def speak_builtin(paragraphs):
        for index, paragraph in enumerate(paragraphs):
            for chunk in engine.split_chunks(paragraph) if paragraph.strip() else ():
                spoken = engine.spoken_text(chunk)
                if spoken:
                    yield Spoken(chunk, espeak(spoken, *BUILTIN_VOICE), index)

    return speak_builtin


def record_voice(folder, transcripts):
    """A voice folder: one WAV file per transcript, spoken in CLONE_VOICE, and "voice.json"."""
    folder.mkdir(parents=True, exist_ok=True)
    takes, seconds = [], 0.0
    for number, text in enumerate(transcripts, 1):
        clip = CLONE_VOICE.speak(text)
        write_wav(folder / f"take{number}.wav", clip)
        takes.append({"file": f"take{number}.wav", "text": text})
        seconds += len(clip) / SAMPLE_RATE
    meta = {"name": "Gannet Rock narrator", "takes": takes}
    (folder / "voice.json").write_text(json.dumps(meta, indent=2) + "\n", encoding="utf-8")
    return seconds


def load_engine(name):
    """The speech engine module and the clean-up's `clean_text` to read with."""
    if name == "reference":
        sys.path.insert(0, str(ROOT / "tests" / "reference"))
        import tonelet_pipeline_reference as engine
        from glyphmend_reference import clean_text
    else:
        import tonelet as engine
        from glyphmend import clean_text

        if not hasattr(engine, "clone_until"):
            raise SystemExit("the installed tonelet has no clone pipeline yet; try --engine reference")
    return engine, clean_text


def back_end(model):
    """The raw model where MLX is installed (the pipeline wraps it in its MLX
    back-end), else the model with a plain NumPy back-end."""
    try:
        import mlx.core
    except ImportError:
        return LocalBackend(model), "plain NumPy back-end (mlx.core is not installed)"
    return model, f"MLXModel over mlx.core {mlx.core.__version__}"


# --- the reading's files and progress ------------------------------------------------


class ReadingLog:
    """reading.json, written as the reading goes: the chunk records go
    straight into the file, the word records into a scratch file that is
    copied in behind them when the reading ends, so neither is held in
    memory. `close` completes the JSON document."""

    def __init__(self, path, header):
        self._file = open(path, "w", encoding="utf-8")
        self._words = tempfile.TemporaryFile("w+", encoding="utf-8", dir=Path(path).parent)
        self.chunks = self.words = 0
        self._file.write("{" + "".join(f"{json.dumps(k)}: {json.dumps(v)}, " for k, v in header.items()))
        self._file.write('"chunks": [')

    def add(self, chunk, words):
        self._file.write(("," if self.chunks else "") + "\n  " + json.dumps(chunk, ensure_ascii=False))
        for word in words:
            self._words.write(("," if self.words else "") + "\n  " + json.dumps(word, ensure_ascii=False))
            self.words += 1
        self.chunks += 1

    def close(self, trailer):
        self._file.write('\n],\n"words": [')
        self._words.seek(0)
        shutil.copyfileobj(self._words, self._file)
        self._words.close()
        self._file.write("\n]" + "".join(f",\n{json.dumps(k)}: {json.dumps(v)}" for k, v in trailer.items()) + "}\n")
        self._file.close()


class Progress:
    """What the reading shows as it goes: one line per chunk, or, on a
    terminal, one status line rewritten in place (chunk k of n, seconds of
    speech, speed against real time, time left)."""

    WINDOW = 20  # chunks the time left is reckoned from

    def __init__(self, total, characters, per_chunk, stream=sys.stdout):
        self.total, self.characters, self.per_chunk, self.stream = total, characters, per_chunk, stream
        self.done = self.read = 0
        self.speech = self.cloned = 0.0
        self.started = self.last = time.perf_counter()
        self.recent = collections.deque(maxlen=self.WINDOW)  # (seconds, characters) of the last chunks
        if per_chunk:
            print(f"{'#':>5}  {'voice':8} {'para':>4}  {'attempts':28} {'audio':>7} {'work':>6}  text",
                  file=stream, flush=True)

    def chunk(self, record, attempts, seconds, work):
        self.done += 1
        self.total = max(self.total, self.done)
        self.read += len(record["text"])
        self.speech += seconds
        if record["voice"] == "clone":
            self.cloned += seconds
        now = time.perf_counter()
        self.recent.append((now - self.last, len(record["text"])))
        self.last = now
        if self.per_chunk:
            print(f"{self.done:5}  {record['voice']:8} {record['paragraph']:4}  {attempts:28} "
                  f"{seconds:6.2f}s {work:5.2f}s  {record['text'][:40]!r}", file=self.stream, flush=True)
            return
        rate = self.speech / max(now - self.started, 1e-9)
        per_character = sum(w for w, _ in self.recent) / max(sum(c for _, c in self.recent), 1)
        left = max(self.characters - self.read, 0) * per_character
        line = (f"chunk {self.done} of {self.total}, {self.speech:.0f} s of speech, "
                f"{rate:.0f}x real time, {_clock(left)} left")
        width = shutil.get_terminal_size().columns - 1
        self.stream.write("\r" + line[:width] + "\x1b[K")
        self.stream.flush()

    def end(self):
        if not self.per_chunk and self.done:
            self.stream.write("\n")
            self.stream.flush()


def _clock(seconds):
    minutes, seconds = divmod(int(round(seconds)), 60)
    return f"{minutes // 60}:{minutes % 60:02}:{seconds:02}" if minutes >= 60 else f"{minutes}:{seconds:02}"


# --- the main job -----------------------------------------------------------------


def seconds_arg(value):
    seconds = float(value)
    if not (0 <= seconds < math.inf):
        raise argparse.ArgumentTypeError(f"{value!r} is not a number of seconds, 0 or more")
    return seconds


def share_arg(value):
    share = float(value)
    if not (0 <= share <= 1):
        raise argparse.ArgumentTypeError(f"{value!r} is not a share from 0 to 1")
    return share


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("text", nargs="?", default=str(ROOT / "demo" / "text" / "sample.txt"),
                        help="UTF-8 text file to read (default: demo/text/sample.txt)")
    parser.add_argument("--out", default="out", help="output folder (default: out)")
    parser.add_argument("--budget", type=seconds_arg, default=40.0, help="seconds of cloned speech (default: 40)")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="one line per chunk (always so when the output is not a terminal)")
    parser.add_argument("--engine", choices=("tonelet", "reference"), default="tonelet")
    parser.add_argument("--fail-rate", type=share_arg, default=0.3,
                        help="share of failing generations, 0 to 1 (default: 0.3)")
    parser.add_argument("--seed", type=int, default=26, help="seed of the failures (default: 26)")
    args = parser.parse_args()

    started = time.perf_counter()
    try:
        text = read_text(args.text)
    except ValueError as problem:
        parser.exit(2, f"{parser.prog}: {args.text}: {problem}\n")
    engine, clean_text = load_engine(args.engine)
    paragraphs = paragraphs_of(text, clean_text)
    total, characters = count_chunks(engine, paragraphs)
    if total == 0:
        parser.exit(1, f"{parser.prog}: {args.text}: nothing to read (no letter or digit)\n")
    if not espeak_available():
        raise SystemExit("espeak-ng is not installed (apt-get install espeak-ng)")
    out = Path(args.out)
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        parser.exit(2, f"{parser.prog}: {args.out}: {error.strerror}\n")

    lines = (ROOT / "demo" / "text" / "takes.txt").read_text(encoding="utf-8").splitlines()
    transcripts = [line for line in lines if line.strip()]
    seconds = record_voice(out / "voice", transcripts)
    print(f"voice folder {out / 'voice'}: {len(transcripts)} takes, {seconds:.1f} s, "
          f"espeak-ng en+{CLONE_VOICE.variant} pitch {CLONE_VOICE.pitch} speed {CLONE_VOICE.speed}")

    model = LocalVoice(fail_rate=args.fail_rate, seed=args.seed)
    backend, description = back_end(model)
    t = time.perf_counter()
    pipe = engine.ClonePipeline(str(out / "voice"), model=backend)
    print(f"{engine.__name__}.ClonePipeline with {description}: ready in {time.perf_counter() - t:.1f} s, "
          f"reference {len(pipe.ref_audio) / pipe.model.sample_rate:.1f} s, "
          f"{pipe.seconds_per_letter:.3f} s a letter")
    print(f"reading {args.text}: {len(paragraphs)} paragraphs, {total} chunks", flush=True)
    reading = engine.clone_until(lambda: pipe, "\n".join(paragraphs), args.budget, builtin_speaker(engine))
    progress = Progress(total, characters, args.verbose or not sys.stdout.isatty())
    wav = log = stop = None
    full = False
    try:
        with signals_held():
            wav = WavWriter(out / "reading.wav")
            log = ReadingLog(out / "reading.json", {"text": str(args.text), "engine": engine.__name__,
                                                    "budget": args.budget, "sample_rate": SAMPLE_RATE})
        full = not read(reading, model, wav, log, progress)
    except KeyboardInterrupt as interrupt:
        stop = interrupt
    finally:
        # From here on the files are closed whatever arrives.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        progress.end()
        if log is not None:
            log.close({"duration": round(wav.samples / SAMPLE_RATE, 3), "cloned_seconds": round(progress.cloned, 3),
                       "complete": stop is None and not full})
        if wav is not None:
            wav.close()
    if log is None:
        raise stop
    if full:
        print(f"{out / 'reading.wav'} is full (a WAV file holds {WavWriter.MAX_DATA / 2 / SAMPLE_RATE / 3600:.1f} "
              f"hours at {SAMPLE_RATE} Hz): the reading stops after {progress.done} of {progress.total} chunks")
    elif stop is not None:
        print(f"interrupted after {progress.done} of {progress.total} chunks")
    print(f"wrote {out / 'reading.wav'} ({wav.samples / SAMPLE_RATE:.1f} s, {progress.cloned:.1f} s cloned, "
          f"{model.calls} generations) and {out / 'reading.json'} ({log.chunks} chunks, {log.words} word times) "
          f"in {time.perf_counter() - started:.1f} s")
    return exit_status(stop) if stop is not None else (1 if full else 0)


def read(reading, model, wav, log, progress):
    """Reads the items of `clone_until` into the WAV file and the log, a pause
    between paragraphs. Returns False when the WAV file is full."""
    paragraph = None
    while True:
        if _stopping is not None:  # code that caught the interrupt did not end the reading
            _raise_stop()
        calls, t = model.calls, time.perf_counter()
        item = next(reading, None)
        work = time.perf_counter() - t
        if item is None:
            return True
        cloned = getattr(item, "cloned", False)
        audio, chunk_text = (item.output.audio, item.graphemes) if cloned else (item.audio, item.text)
        pause = int(PARAGRAPH_PAUSE * SAMPLE_RATE) if paragraph not in (None, item.text_index) else 0
        at = (wav.samples + pause) / SAMPLE_RATE
        seconds = len(audio) / SAMPLE_RATE
        record = {"voice": "clone" if cloned else "built-in", "paragraph": item.text_index, "text": chunk_text,
                  "start": round(at, 3), "end": round(at + seconds, 3)}
        words, attempts = [], "-"
        if cloned:
            record["attempts"] = model.outcomes[calls:]
            attempts = f"{model.calls - calls} ({', '.join(model.outcomes[calls:])})"
            words = [{"word": token.text, "start": round(at + float(token.start_ts), 3),
                      "end": round(at + float(token.end_ts), 3), "chunk": log.chunks} for token in item.tokens]
        with signals_held():
            if not wav.write(np.concatenate([np.zeros(pause, np.float32), np.asarray(audio, np.float32)])):
                return False
            log.add(record, words)
        paragraph = item.text_index
        progress.chunk(record, attempts, seconds, work)

if __name__ == "__main__":
    for _signal in STOP_SIGNALS:
        signal.signal(_signal, _stop)
    try:
        sys.exit(main())
    except KeyboardInterrupt as _stopped:  # before the reading began: nothing of it written
        print("interrupted", file=sys.stderr)
        sys.exit(exit_status(_stopped))
