"""Reads a text file aloud in a cloned voice, handing over to a built-in voice
once a budget of cloned speech is spent.

1. Records a voice folder: espeak-ng reads a few transcripts in the voice to
   clone; the WAV files and "voice.json" go to OUT/voice.
2. Builds the clone pipeline on that folder with a local speech model
   (`localvoice`, espeak-ng imitating the reference voice, failing now and
   then as neural models do so that the quality gate retries). Where
   `mlx.core` is installed the pipeline wraps the model in its MLX back-end;
   elsewhere the model comes with a plain NumPy back-end.
3. Reads the text with `clone_until`: cloned chunks until the budget is
   reached, then the rest with the built-in speaker (plain espeak-ng in
   another voice). One line per chunk: which voice, the attempts made by the
   model, seconds of audio and seconds of work.
4. Writes OUT/reading.wav (the whole reading) and OUT/reading.json (every
   chunk with its start and end in the reading, and every cloned word with
   its start and end; built-in chunks carry chunk times only).

    python3 demo/read_aloud.py [TEXT] [--out OUT] [--budget SECONDS]
                               [--engine tonelet|reference] [--fail-rate P] [--seed N]

`--engine reference` runs the plain Python version of the engine from
tests/reference instead of the compiled `tonelet` module.
"""
import argparse
import json
import os
import re
import sys
import time
from dataclasses import dataclass
from pathlib import Path

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")  # small matrices: more threads only spin

import numpy as np  # noqa: E402

from localvoice import SAMPLE_RATE, LocalBackend, LocalVoice, Voice, espeak, espeak_available, write_wav

ROOT = Path(__file__).resolve().parent.parent
CLONE_VOICE = Voice("f4", 60, 160)  # the voice whose recordings make the voice folder
BUILTIN_VOICE = ("en-us", 40, 175)  # the built-in speaker: plain espeak-ng, another voice
PARAGRAPH_PAUSE = 0.3  # seconds of silence added where a paragraph ends


@dataclass
class Spoken:
    """One paragraph read by the built-in speaker (audio at SAMPLE_RATE)."""

    text: str
    audio: np.ndarray
    text_index: int


def speak_builtin(paragraphs):
    """The built-in speaker: reads every paragraph that holds a word."""
    for index, paragraph in enumerate(paragraphs):
        if re.search(r"\w", paragraph):
            yield Spoken(paragraph, espeak(paragraph, *BUILTIN_VOICE), index)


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
    if name == "reference":
        sys.path.insert(0, str(ROOT / "tests" / "reference"))
        import tonelet_pipeline_reference as engine
    else:
        import tonelet as engine

        if not hasattr(engine, "clone_until"):
            raise SystemExit("the installed tonelet has no clone pipeline yet; try --engine reference")
    return engine


def back_end(model):
    """The raw model where MLX is installed (the pipeline wraps it in its MLX
    back-end), else the model with a plain NumPy back-end."""
    try:
        import mlx.core
    except ImportError:
        return LocalBackend(model), "plain NumPy back-end (mlx.core is not installed)"
    return model, f"MLXModel over mlx.core {mlx.core.__version__}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("text", nargs="?", default=str(ROOT / "demo" / "text" / "sample.txt"))
    parser.add_argument("--out", default="out", help="output folder (default: out)")
    parser.add_argument("--budget", type=float, default=40.0, help="seconds of cloned speech (default: 40)")
    parser.add_argument("--engine", choices=("tonelet", "reference"), default="tonelet")
    parser.add_argument("--fail-rate", type=float, default=0.3, help="share of failing generations (default: 0.3)")
    parser.add_argument("--seed", type=int, default=26, help="seed of the failures (default: 26)")
    args = parser.parse_args()
    if not espeak_available():
        raise SystemExit("espeak-ng is not installed (apt-get install espeak-ng)")
    started = time.perf_counter()
    engine = load_engine(args.engine)
    out = Path(args.out)
    text = Path(args.text).read_text(encoding="utf-8")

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

    chunks, words, clips = read(engine, pipe, model, text, args.budget)
    write_wav(out / "reading.wav", np.concatenate(clips) if clips else np.zeros(0, np.float32))
    duration = sum(len(clip) for clip in clips) / SAMPLE_RATE
    cloned = sum(c["end"] - c["start"] for c in chunks if c["voice"] == "clone")
    summary = {"text": str(args.text), "engine": engine.__name__, "budget": args.budget, "sample_rate": SAMPLE_RATE,
               "duration": round(duration, 3), "cloned_seconds": round(cloned, 3), "chunks": chunks, "words": words}
    (out / "reading.json").write_text(json.dumps(summary, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
    print(f"wrote {out / 'reading.wav'} ({duration:.1f} s, {cloned:.1f} s cloned, {model.calls} generations) "
          f"and {out / 'reading.json'} ({len(words)} word times) in {time.perf_counter() - started:.1f} s")


def read(engine, pipe, model, text, budget):
    """Reads `text` with `clone_until`, one progress line per chunk. Returns
    the chunk records, the word records and the clips of the reading (with
    a pause between paragraphs)."""
    chunks, words, clips, samples, paragraph = [], [], [], 0, None
    print(f"{'#':>3}  {'voice':8} {'para':>4}  {'attempts':28} {'audio':>7} {'work':>6}  text")
    reading = engine.clone_until(lambda: pipe, text, budget, speak_builtin)
    while True:
        calls, t = model.calls, time.perf_counter()
        item = next(reading, None)
        work = time.perf_counter() - t
        if item is None:
            return chunks, words, clips
        cloned = getattr(item, "cloned", False)
        audio, chunk_text = (item.output.audio, item.graphemes) if cloned else (item.audio, item.text)
        if paragraph is not None and item.text_index != paragraph:
            clips.append(np.zeros(int(PARAGRAPH_PAUSE * SAMPLE_RATE), np.float32))
            samples += len(clips[-1])
        paragraph = item.text_index
        at = samples / SAMPLE_RATE
        record = {"voice": "clone" if cloned else "built-in", "paragraph": item.text_index, "text": chunk_text,
                  "start": round(at, 3), "end": round(at + len(audio) / SAMPLE_RATE, 3)}
        attempts = "-"
        if cloned:
            record["attempts"] = model.outcomes[calls:]
            attempts = f"{model.calls - calls} ({', '.join(model.outcomes[calls:])})"
            words += [{"word": token.text, "start": round(at + float(token.start_ts), 3),
                       "end": round(at + float(token.end_ts), 3), "chunk": len(chunks)} for token in item.tokens]
        chunks.append(record)
        clips.append(np.asarray(audio, np.float32))
        samples += len(audio)
        print(f"{len(chunks):3}  {record['voice']:8} {item.text_index:4}  {attempts:28} "
              f"{len(audio) / SAMPLE_RATE:6.2f}s {work:5.2f}s  {chunk_text[:40]!r}", flush=True)


if __name__ == "__main__":
    main()
