"""A local speech model for demonstrations and integration tests.

`LocalVoice` offers what the speech engine's MLX back-end asks of an MLX
speech model (`sample_rate`, `generate` with the six keywords, yielding
segments with `audio`, and `extract_speaker_embedding`), and speaks through
espeak-ng. Its voice follows the reference it is given: it picks the espeak-ng
voice variant whose spectrum is nearest the reference's, the pitch setting
that gives the reference's pitch and the speed that gives its rate of
letters. It can be told to fail, by a plan or at a seeded rate, in the ways a
neural model does: an overlong take, the wrong voice, an empty take.

`LocalBackend` wraps a `LocalVoice` into the engine's back-end operations in
plain NumPy, for machines without MLX.
"""
import functools
import hashlib
import random
from dataclasses import dataclass
from types import SimpleNamespace

import numpy as np

from .audio import SAMPLE_RATE, embedding, espeak, letter_count, pitch, read_wav, voiced_seconds

VARIANTS = ("m3", "m7", "f2", "f3", "f4", "klatt")
SETTINGS = (15, 40, 65, 90)  # pitch settings the voice variants are measured at
NORMAL_SPEED = 175
CALIBRATION = "The north wind and the sun were disputing which was the stronger."
LANGUAGES = {"english": "en"}
TOKENS_PER_SECOND = 12  # the codec rate of the models this one stands in for

OK, OVERLONG, WRONG_VOICE, EMPTY = "ok", "overlong", "wrong voice", "empty"
FAILURES = (OVERLONG, WRONG_VOICE, EMPTY)


@dataclass(frozen=True)
class Voice:
    variant: str
    pitch: int
    speed: int

    def speak(self, text, language="en"):
        return espeak(text, f"{language}+{self.variant}", self.pitch, self.speed)


class LocalVoice:
    sample_rate = SAMPLE_RATE

    def __init__(self, failures=(), fail_rate=0.0, seed=0):
        """`failures`: the outcome of the first generations in order (OK or
        one of FAILURES); after them each generation fails with probability
        `fail_rate`, in a mode drawn at random, from a generator seeded with
        `seed`."""
        unknown = set(failures) - {OK, *FAILURES}
        if unknown:
            raise ValueError(f"unknown outcomes {sorted(unknown)}; expected {OK!r} or one of {FAILURES}")
        self.plan = list(failures)
        self.fail_rate = fail_rate
        self.random = random.Random(seed)
        self.calls = 0
        self.outcomes = []  # the outcome of every generation, in order
        self._voices = {}

    def generate(self, *, text, ref_audio, ref_text, lang_code="english", max_tokens=1200, split_pattern=""):
        """Speaks `text` in the voice of `ref_audio`; returns the take as two
        or three segments (none for an empty take), each with `audio` of the
        same kind as `ref_audio` (an MLX array for an MLX array). The take is
        cut at `max_tokens`; `split_pattern` is accepted and not used."""
        self.calls += 1
        outcome = self.plan.pop(0) if self.plan else self._draw()
        self.outcomes.append(outcome)
        if outcome == EMPTY:
            return []
        voice = self.voice_of(ref_audio, ref_text)
        if outcome == WRONG_VOICE:
            voice = Voice(_farthest(voice), voice.pitch, voice.speed)
        audio = voice.speak(text, LANGUAGES.get(lang_code, lang_code))
        if outcome == OVERLONG:  # rambles on after a long pause
            audio = np.concatenate([audio, np.zeros(int(1.5 * SAMPLE_RATE), np.float32), audio])
        audio = audio[: int(max_tokens * SAMPLE_RATE / TOKENS_PER_SECOND)]
        pieces = np.array_split(audio, 3 if len(audio) >= 2 * SAMPLE_RATE else 2)
        return [SimpleNamespace(audio=_like(ref_audio, piece), sample_rate=SAMPLE_RATE) for piece in pieces]

    def extract_speaker_embedding(self, audio):
        return _like(audio, embedding(np.asarray(audio, np.float32).reshape(-1)))

    def voice_of(self, ref_audio, ref_text):
        """The espeak-ng voice that imitates the reference (kept per reference)."""
        ref = np.asarray(ref_audio, np.float32).reshape(-1)
        key = hashlib.blake2b(ref.tobytes() + ref_text.encode("utf-8"), digest_size=16).digest()
        if key not in self._voices:
            self._voices[key] = _imitate(ref, ref_text)
        return self._voices[key]

    def _draw(self):
        return self.random.choice(FAILURES) if self.random.random() < self.fail_rate else OK


@functools.lru_cache(maxsize=None)
def _calibration(variant, setting):
    """Pitch (Hz, 0.0 when none is heard), embedding and voiced seconds per
    letter of the calibration sentence spoken by one voice at normal speed."""
    clip = Voice(variant, setting, NORMAL_SPEED).speak(CALIBRATION)
    return pitch(clip) or 0.0, embedding(clip), voiced_seconds(clip) / letter_count(CALIBRATION)


def _imitate(ref, ref_text):
    """The voice variant whose spectrum, at the setting that gives the
    reference's pitch, is nearest the reference's; that setting; and the speed
    that gives the reference's voiced seconds per letter."""
    target, heard = embedding(ref), pitch(ref)
    best = None
    for variant in VARIANTS:
        table = [_calibration(variant, s) for s in SETTINGS]
        setting = float(np.interp(heard, np.maximum.accumulate([t[0] for t in table]), SETTINGS)) if heard else 50.0
        nearest = table[int(np.argmin([abs(s - setting) for s in SETTINGS]))]
        score = float(nearest[1] @ target)
        if best is None or score > best[0]:
            best = score, variant, setting, nearest[2]
    _, variant, setting, normal_rate = best
    speed = NORMAL_SPEED
    letters, seconds = letter_count(ref_text), voiced_seconds(ref)
    if letters and seconds:
        speed = float(np.clip(NORMAL_SPEED * normal_rate / (seconds / letters), 80, 450))
    return Voice(variant, round(setting), round(speed))


def _farthest(voice):
    """The voice variant that sounds least like `voice`'s."""
    setting = min(SETTINGS, key=lambda s: abs(s - voice.pitch))
    own = _calibration(voice.variant, setting)[1]
    return min(VARIANTS, key=lambda v: float(_calibration(v, setting)[1] @ own))


class LocalBackend:
    """The engine's back-end operations over a LocalVoice, in plain NumPy."""

    def __init__(self, model):
        self.model = model
        self.sample_rate = model.sample_rate

    def load_audio(self, path):
        return read_wav(path, self.sample_rate)

    def generate(self, text, ref_audio, ref_text, max_tokens):
        segments = self.model.generate(text=text, ref_audio=ref_audio, ref_text=ref_text,
                                       lang_code="english", max_tokens=max_tokens, split_pattern="")
        parts = [np.asarray(s.audio, np.float32).reshape(-1) for s in segments]
        return np.concatenate(parts) if parts else np.zeros(0, np.float32)

    def embedding(self, audio):
        vector = np.asarray(self.model.extract_speaker_embedding(np.asarray(audio, np.float32)), np.float32)
        norm = float(np.linalg.norm(vector))
        return vector / norm if norm > 0 else None


def _like(example, array):
    """`array` as an MLX array when `example` is one, else as it is."""
    if type(example).__module__.startswith("mlx"):
        import mlx.core as mx

        return mx.array(array)
    return array
