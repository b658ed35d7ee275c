"""Plain NumPy / Python versions of tonelet's audio measures, resampling and
text functions: the same algorithms as the compiled `tonelet` module, kept
apart from it so the tests and the benchmarks have an independent version to
compare against.

The constants are written out here, not read from the compiled module; like
the module, the functions read them at each call, so a caller may change
them on this module.
"""
import re
from dataclasses import dataclass
from typing import Optional

import numpy as np

SAMPLE_RATE = 24000
MAX_CHUNK_CHARS = 300
SILENCE_RMS = 0.01
EDGE_SILENCE = 0.25


# --- audio measures -----------------------------------------------------------


def frame_analysis(audio, sr=SAMPLE_RATE):
    """The frame length (20 ms), the mean square of every whole frame, and
    the indices of the frames whose RMS reaches SILENCE_RMS."""
    frame = int(0.02 * sr)
    n = len(audio) // frame
    mean_squares = np.mean(audio[: n * frame].reshape(n, frame) ** 2, axis=1)
    return frame, mean_squares, np.flatnonzero(np.sqrt(mean_squares) >= SILENCE_RMS)


def trim_silence(audio, sr=SAMPLE_RATE):
    frame, _, voiced = frame_analysis(audio, sr)
    if len(voiced) == 0:
        return audio, 0.0, len(audio) / sr
    keep = int(EDGE_SILENCE * sr)
    start = max(voiced[0] * frame - keep, 0)
    end = min((voiced[-1] + 1) * frame + keep, len(audio))
    return audio[start:end], (voiced[0] * frame - start) / sr, ((voiced[-1] + 1) * frame - start) / sr


def speech_rms(audio, sr=SAMPLE_RATE):
    _, mean_squares, voiced = frame_analysis(audio, sr)
    if len(voiced) == 0:
        return 0.0
    # All frames have one length, so this is the RMS of all voiced samples.
    return float(np.sqrt(np.mean(mean_squares[voiced])))


def voiced_span(audio, sr=SAMPLE_RATE):
    _, _, voiced = frame_analysis(audio, sr)
    if len(voiced) == 0:
        return 0.0, 0.0
    span = (voiced[-1] - voiced[0] + 1) * 0.02
    pause = (np.diff(voiced) - 1).max() * 0.02 if len(voiced) > 1 else 0.0
    return span, pause


def resample(audio, sr, target):
    if sr == target or audio.size == 0:
        return audio
    n = int(round(audio.size * target / sr))
    x = np.linspace(0, audio.size - 1, n)
    return np.interp(x, np.arange(audio.size), audio).astype(np.float32)


# --- text ---------------------------------------------------------------------


def letter_count(text):
    return sum(c.isalpha() for c in text) + 4 * sum(c.isdigit() for c in text)


def split_chunks(text, max_chars=MAX_CHUNK_CHARS):
    if max_chars < 1:
        # The piece loop below would never end.
        raise ValueError("max_chars must be at least 1")
    sentences = [s for s in re.split(r"(?<=[.!?;:])\s+", text.strip()) if s]
    pieces = []
    for sentence in sentences:
        while len(sentence) > max_chars:
            cut = sentence.rfind(" ", 0, max_chars)
            if cut <= 0:
                cut = max_chars
            pieces.append(sentence[:cut])
            sentence = sentence[cut:].lstrip()
        if sentence:
            pieces.append(sentence)
    chunks = []
    current = ""
    for piece in pieces:
        if current and len(current) + 1 + len(piece) > max_chars:
            chunks.append(current)
            current = piece
        else:
            current = f"{current} {piece}" if current else piece
    if current:
        chunks.append(current)
    return chunks


def spoken_text(text):
    spoken = " ".join(re.sub(r"[\[\]{}]", " ", text).split())
    return spoken if re.search(r"\w", spoken) else ""


@dataclass
class Token:
    text: "str"
    whitespace: "str"
    start_ts: "Optional[float]" = None
    end_ts: "Optional[float]" = None


def estimate_tokens(text, voiced_start, voiced_end):
    tokens = [Token(w, s) for w, s in re.findall(r"(\S+)(\s*)", text)]
    weights = [
        len(t.text) + (3 if t.text[-1] in ".!?;:" else 1 if t.text[-1] == "," else 0)
        for t in tokens
    ]
    total = sum(weights) or 1
    span = max(0.0, voiced_end - voiced_start)
    at = voiced_start
    for t, w in zip(tokens, weights):
        t.start_ts = at
        t.end_ts = at + span * len(t.text) / total
        at = at + span * w / total
    return tokens
