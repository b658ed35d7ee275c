"""Plain Python / NumPy version of tonelet's speech pipeline: the two
speech-model back-ends and their selection, the clone pipeline (reference
gathering, quality-gated synthesis, speaking a text) and the budgeted
hand-over to a built-in speaker. It is the tests' oracle and the baseline of
the pipeline benchmark, so it stays as plain as the algorithm allows.

It builds on the measures and text functions of `tonelet_reference` and on
the NumPy denoiser of `denoise_reference`, imported by name into this
module. Like the compiled module, every function and method here looks the
constants and functions it uses up in this module's globals at each use, so
a test may replace one on this module. The silence constants `SILENCE_RMS`
and `EDGE_SILENCE` belong to the measures and are read in
`tonelet_reference` (the pipeline counts the reference's voiced frames with
its `frame_analysis`).

The outside packages (`mlx.core`, `mlx_audio`, `faster_qwen3_tts`, librosa,
soundfile) are imported inside the back-ends' operations only.
"""
import json
import math
import os
import re
from dataclasses import dataclass
from types import SimpleNamespace
from typing import List

import numpy as np

from denoise_reference import NumpyDenoiser as Denoiser
from tonelet_reference import (
    SAMPLE_RATE,
    Token,
    estimate_tokens,
    frame_analysis,
    letter_count,
    speech_rms,
    split_chunks,
    spoken_text,
    trim_silence,
    voiced_span,
)
from tonelet_reference import resample as _resample

MODEL_REPO = "mlx-community/Qwen3-TTS-12Hz-0.6B-Base-8bit"
CUDA_MODEL_REPO = "Qwen/Qwen3-TTS-12Hz-0.6B-Base"
MIN_REF_SECONDS = 20
SIMILARITY_THRESHOLD = 0.96
MAX_ATTEMPTS = 3
MAX_PEAK = 0.95
MAX_SPAN_RATIO = 1.4
SPAN_SLACK = 0.5
MAX_PAUSE = 0.75
MAX_SENTENCE_PAUSE = 1.0


# --- measures and records the pipeline needs besides tonelet_reference's ---------


def pause_limit(text):
    return MAX_SENTENCE_PAUSE if re.search(r"[.!?;:]\s+\S", text.strip()) else MAX_PAUSE


def load_voice(voice_dir):
    with open(os.path.join(voice_dir, "voice.json"), encoding="utf-8") as f:
        meta = json.load(f)
    takes = [(os.path.join(voice_dir, t["file"]), t["text"].strip()) for t in meta.get("takes", [])]
    usable = [(path, text) for path, text in takes if text and os.path.exists(path)]
    if not usable:
        raise ValueError(f"Voice {meta.get('name', voice_dir)!r} has no usable recordings")
    return usable


def match_loudness(audio, target_rms, sr=SAMPLE_RATE):
    rms = speech_rms(audio, sr)
    if rms == 0.0 or target_rms <= 0.0:
        return audio
    gain = target_rms / rms
    peak = float(np.max(np.abs(audio)))
    if MAX_PEAK / peak < gain:
        gain = MAX_PEAK / peak
    return (audio * gain).astype(np.float32)


def _unit(e):
    vector = np.asarray(e, dtype=np.float32).reshape(-1)
    norm = float(np.linalg.norm(vector))
    return vector / norm if norm > 0 else None


def resample(audio, sr):
    return _resample(audio, sr, SAMPLE_RATE)


@dataclass
class Result:
    graphemes: "str"
    tokens: "List[Token]"
    output: "SimpleNamespace"
    text_index: "int"
    cloned = True
    phonemes: "str" = ""


# --- speech-model back-ends -------------------------------------------------------


class MLXModel:
    def __init__(self, model=None):
        import mlx.core as mx

        self.mx = mx
        if model is None:
            from mlx_audio.tts.utils import load

            model = load(MODEL_REPO)
        self.model = model
        self.sample_rate = model.sample_rate

    def load_audio(self, path):
        from mlx_audio.utils import load_audio

        return np.asarray(load_audio(path, sample_rate=self.sample_rate), dtype=np.float32)

    def generate(self, text, ref_audio, ref_text, max_tokens):
        ref = self.mx.array(ref_audio)
        segments = self.model.generate(
            text=text, ref_audio=ref, ref_text=ref_text, lang_code="english",
            max_tokens=max_tokens, split_pattern="",
        )
        parts = [np.asarray(r.audio, dtype=np.float32).reshape(-1) for r in segments]
        self.mx.clear_cache()
        return np.concatenate(parts) if parts else np.zeros(0, dtype=np.float32)

    def embedding(self, audio):
        extract = getattr(self.model, "extract_speaker_embedding", None)
        if not callable(extract):
            return None
        if self.sample_rate != 24000:
            return None
        try:
            e = extract(self.mx.array(np.asarray(audio, dtype=np.float32)))
        except Exception:
            return None
        return _unit(e)


class CUDAModel:
    def __init__(self):
        from faster_qwen3_tts import FasterQwen3TTS

        self.model = FasterQwen3TTS.from_pretrained(CUDA_MODEL_REPO)
        self.sample_rate = SAMPLE_RATE
        self._ref = None

    def load_audio(self, path):
        import librosa

        audio, _ = librosa.load(path, sr=self.sample_rate, mono=True)
        return audio.astype(np.float32)

    def _ref_path(self, ref_audio):
        if self._ref is None or self._ref[0] is not ref_audio:
            import tempfile

            import soundfile

            path = os.path.join(tempfile.mkdtemp(), "reference.wav")
            soundfile.write(path, ref_audio, self.sample_rate)
            self._ref = (ref_audio, path)
        return self._ref[1]

    def generate(self, text, ref_audio, ref_text, max_tokens):
        model = self.model
        path = self._ref_path(ref_audio)
        wavs, sr = model.generate_voice_clone(
            text=text, language="English", ref_audio=path, ref_text=ref_text, max_new_tokens=max_tokens,
        )
        audio = np.asarray(wavs[0], dtype=np.float32).reshape(-1) if wavs else np.zeros(0, dtype=np.float32)
        return _resample(audio, sr, self.sample_rate)

    def embedding(self, audio):
        try:
            clip = np.asarray(audio, dtype=np.float32)
            prompt = self.model.model.create_voice_clone_prompt(
                ref_audio=(clip, self.sample_rate), x_vector_only_mode=True,
            )
            return _unit(prompt[0].ref_spk_embedding.float().cpu().numpy())
        except Exception:
            return None


def load_model():
    try:
        import mlx.core  # noqa: F401  (only whether it imports matters here)
    except ImportError:
        return CUDAModel()
    return MLXModel()


# --- the clone pipeline -----------------------------------------------------------


class ClonePipeline:
    def __init__(self, voice_dir, model=None):
        if model is None:
            model = load_model()
        elif not hasattr(model, "embedding"):
            model = MLXModel(model)
        self.model = model
        sr = self.model.sample_rate

        clips, texts = [], []
        for path, text in load_voice(voice_dir):
            clips.append(self.model.load_audio(path))
            texts.append(text)
            if sum(clip.shape[0] for clip in clips) >= MIN_REF_SECONDS * sr:
                break
        joined = np.concatenate(clips)
        peak = float(np.max(np.abs(joined)))
        self.ref_audio = joined * (0.9 / peak) if peak > 0 else joined
        self.ref_text = " ".join(texts)
        self.denoiser = Denoiser()

        ref_audio = self.ref_audio
        self.ref_speech_rms = speech_rms(ref_audio, sr)
        voiced = len(frame_analysis(ref_audio, sr)[2])
        letters = letter_count(self.ref_text)
        self.seconds_per_letter = voiced * 0.02 / letters if voiced != 0 and letters != 0 else 0.06
        self.ref_embedding = self._embedding(self.ref_audio)

    def _embedding(self, audio):
        return self.model.embedding(audio)

    def _generate(self, text):
        max_tokens = min(len(text.split()) * 10 + 40, 4096)
        return self.model.generate(text, self.ref_audio, self.ref_text, max_tokens)

    def synthesize(self, text):
        expected = letter_count(text) * self.seconds_per_letter
        max_pause = pause_limit(text)
        best, best_rank = np.zeros(0, dtype=np.float32), None
        for _ in range(MAX_ATTEMPTS):
            audio = self._generate(text)
            span, pause = voiced_span(audio, self.model.sample_rate)
            overrun = span - (MAX_SPAN_RATIO * expected + SPAN_SLACK)
            timing_ok = span > 0 and overrun <= 0 and pause <= max_pause
            has_reference = self.ref_embedding is not None
            sounding = audio.size != 0
            embedding = None
            if has_reference and sounding:
                embedding = self._embedding(audio)
            similarity = float(embedding @ self.ref_embedding) if embedding is not None else 1.0
            if not math.isfinite(similarity):
                similarity = 0.0
            voice_ok = similarity >= SIMILARITY_THRESHOLD
            # An attempt with samples always outranks an empty one.
            rank = (sounding, timing_ok, voice_ok, similarity, -max(overrun, 0.0) - max(pause - max_pause, 0.0))
            if best_rank is None or rank > best_rank:
                best, best_rank = audio, rank
            if timing_ok and voice_ok:
                break
        clean = np.concatenate([self.denoiser.process(best), self.denoiser.flush()])
        return match_loudness(resample(clean, self.model.sample_rate), self.ref_speech_rms)

    def speak(self, chunk, index):
        spoken = spoken_text(chunk)
        if not spoken:
            return None
        audio, start, end = trim_silence(self.synthesize(spoken))
        return Result(
            graphemes=chunk, tokens=estimate_tokens(chunk, start, end),
            output=SimpleNamespace(audio=audio), text_index=index,
        )

    def __call__(self, text, voice=None, speed=1, split_pattern="\\n+"):
        for index, paragraph in enumerate(re.split(split_pattern, text.strip())):
            if not paragraph.strip():
                continue
            for chunk in split_chunks(paragraph):
                result = self.speak(chunk, index)
                if result is not None:
                    yield result


# --- budgeted hand-over -----------------------------------------------------------


def clone_until(clone, text, budget, speak_builtin):
    paragraphs = re.split(r"\n+", text.strip())
    spoken = 0.0
    for index, paragraph in enumerate(paragraphs):
        if not paragraph.strip():
            continue
        chunks = split_chunks(paragraph)
        for k, chunk in enumerate(chunks):
            expected = letter_count(chunk) * clone().seconds_per_letter if spoken < budget else 0.0
            if spoken >= budget or spoken + expected > budget:
                rest = [""] * index + [" ".join(chunks[k:])] + paragraphs[index + 1:]
                yield from speak_builtin(rest)
                return
            result = clone().speak(chunk, index)
            if result is not None:
                spoken += len(result.output.audio) / SAMPLE_RATE
                yield result
