"""Stand-ins for the clone pipeline's tests: speech back-ends that record
their calls, voice folders of .npy takes, clips built from voiced and silent
20 ms frames, and a pipeline double for the sequences."""
import json
import re

import numpy as np

SR = 24000
FRAME = 480  # 20 ms at 24000 Hz


def frames(*runs, amp=0.1, dtype=np.float32, frame=FRAME):
    """A clip of whole 20 ms frames: runs of voiced (positive count) and
    silent (negative count) frames, e.g. frames(5, -3, 7). A voiced frame
    alternates +amp and -amp, so its RMS is amp."""
    parts = []
    for n in runs:
        if n > 0:
            parts.append(np.tile(np.array([amp, -amp], dtype), n * frame // 2))
        else:
            parts.append(np.zeros(-n * frame, dtype))
    return np.concatenate(parts) if parts else np.zeros(0, dtype)


def attempt(span, pause=0, lead=5, trail=5):
    """A clip whose voiced span is `span` frames with one inner pause of
    `pause` frames (span 0: no voiced frame at all), with silent edges."""
    if span == 0:
        return frames(-(lead + trail))
    if pause == 0:
        return frames(-lead, span, -trail)
    first = (span - pause) // 2
    return frames(-lead, first, -pause, span - pause - first, -trail)


def vector(similarity, size=2):
    """A float32 unit vector whose product with (1, 0, ...) is `similarity`
    (a non-finite value gives a vector of that value)."""
    v = np.zeros(size, np.float32)
    if np.isfinite(similarity) and abs(similarity) <= 1:
        v[0], v[1] = similarity, np.sqrt(1 - similarity ** 2)
    else:
        v[0] = similarity
    return v


REF_VECTOR = vector(1.0)


class StandIn:
    """A speech back-end that records every call. `generate` hands out the
    planned attempts in turn (cycling); each attempt is a clip or a pair
    (clip, embedding), an exception instance to raise, and `embedding`
    returns the reference's vector for any clip it did not generate."""

    def __init__(self, attempts=(), ref_vector=REF_VECTOR, sample_rate=SR):
        self.sample_rate = sample_rate
        self.plan = list(attempts)
        self.ref_vector = ref_vector
        self.calls = []
        self.generated = 0
        self._made = {}

    def load_audio(self, path):
        self.calls.append(("load_audio", path.rsplit("/", 1)[-1]))
        return np.load(path)

    def generate(self, text, ref_audio, ref_text, max_tokens):
        self.calls.append(("generate", text, max_tokens))
        planned = self.plan[self.generated % len(self.plan)] if self.plan else frames(20)
        self.generated += 1
        if isinstance(planned, BaseException):
            raise planned
        clip, embedding = planned if isinstance(planned, tuple) else (planned, REF_VECTOR)
        self._made = {id(clip): (clip, embedding)}
        return clip

    def embedding(self, audio):
        self.calls.append(("embedding", len(audio)))
        made = self._made.get(id(audio))
        return made[1] if made and made[0] is audio else self.ref_vector

    def count(self, name):
        return sum(call[0] == name for call in self.calls)


def make_voice(folder, takes, name="Test voice"):
    """A voice folder: one .npy file a take and voice.json. `takes` holds
    (clip, transcript) pairs; a clip of None names a file that is missing."""
    entries = []
    for number, (clip, text) in enumerate(takes):
        file = f"take{number}.npy"
        if clip is not None:
            np.save(folder / file, clip)
        entries.append({"file": file, "text": text})
    (folder / "voice.json").write_text(json.dumps({"name": name, "takes": entries}), encoding="utf-8")
    return str(folder)


class Spoken:
    """What the pipeline double speaks: the chunk, its paragraph index and a
    clip of `samples` samples."""

    def __init__(self, chunk, index, samples):
        self.graphemes, self.text_index = chunk, index
        self.output = type("Output", (), {})()
        self.output.audio = np.zeros(samples, np.float32)

    def __eq__(self, other):
        return isinstance(other, Spoken) and (self.graphemes, self.text_index, len(self.output.audio)) == (
            other.graphemes, other.text_index, len(other.output.audio))

    def __repr__(self):
        return f"Spoken({self.graphemes!r}, {self.text_index}, {len(self.output.audio)})"


class VoiceDouble:
    """A clone pipeline double for the sequences: `speak` gives a Spoken of
    `seconds_per_chunk` seconds (or `per_letter` seconds a letter), None for a
    chunk without a word character, and records every call. `hook(chunk)`,
    when given, runs first and may raise."""

    def __init__(self, seconds_per_letter=0.1, seconds_per_chunk=None, hook=None, sr=SR):
        self.seconds_per_letter = seconds_per_letter
        self.seconds_per_chunk = seconds_per_chunk
        self.hook = hook
        self.sr = sr
        self.calls = []

    def speak(self, chunk, index):
        self.calls.append((chunk, index))
        if self.hook:
            self.hook(chunk)
        if not re.search(r"\w", chunk):
            return None
        seconds = self.seconds_per_chunk
        if seconds is None:
            seconds = sum(c.isalpha() for c in chunk) * self.seconds_per_letter
        return Spoken(chunk, index, int(round(seconds * self.sr)))
