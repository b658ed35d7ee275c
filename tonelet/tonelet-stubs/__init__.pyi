# Type stubs of the extension module tonelet.
#
# The module's own names. Its namespace also holds the names it imports
# (json, os, re, dataclass, SimpleNamespace, List, Optional, np, Denoiser),
# which are left to their own modules' types.
import os
from collections.abc import Callable, Generator, Iterable
from dataclasses import dataclass
from types import ModuleType, SimpleNamespace
from typing import Any, ClassVar, List, Optional, Protocol, TypeVar, Union

import numpy as np
import numpy.typing as npt
from denoise import Denoiser

_Clip = npt.NDArray[np.float32]
_Array = TypeVar("_Array", bound=np.ndarray[Any, Any])
_Item = TypeVar("_Item")
_Path = Union[str, os.PathLike[str]]

CLONE_PREFIX: str
MODEL_REPO: str
CUDA_MODEL_REPO: str
SAMPLE_RATE: int
MIN_REF_SECONDS: int
MAX_CHUNK_CHARS: int
SILENCE_RMS: float
EDGE_SILENCE: float
SIMILARITY_THRESHOLD: float
MAX_ATTEMPTS: int
MAX_PEAK: float
MAX_SPAN_RATIO: float
SPAN_SLACK: float
MAX_PAUSE: float
MAX_SENTENCE_PAUSE: float

def pause_limit(text: str) -> float: ...
def letter_count(text: str) -> int: ...
def is_clone_voice(voice: object) -> bool: ...
def load_voice(voice_dir: _Path) -> list[tuple[str, str]]: ...
def split_chunks(text: str, max_chars: int = 300) -> list[str]: ...
def spoken_text(text: str) -> str: ...

# The audio measures take a clip with its rate in Hz; trim_silence cuts a
# view of the clip itself, and match_loudness gives the clip itself back
# when there is nothing to scale.
def trim_silence(audio: _Array, sr: float = 24000) -> tuple[_Array, float, float]: ...
def speech_rms(audio: npt.ArrayLike, sr: float = 24000) -> float: ...
def voiced_span(audio: npt.ArrayLike, sr: float = 24000) -> tuple[float, float]: ...
def match_loudness(audio: _Array, target_rms: float, sr: float = 24000) -> Union[_Array, _Clip]: ...

# What a speech-model back-end offers the pipeline (no base class is
# shared: MLXModel, CUDAModel or any object with these members).
class _SpeechModel(Protocol):
    sample_rate: int
    def load_audio(self, path: _Path) -> _Clip: ...
    def generate(self, text: str, ref_audio: _Clip, ref_text: str, max_tokens: int) -> _Clip: ...
    def embedding(self, audio: _Clip) -> Optional[_Clip]: ...

class MLXModel:
    mx: ModuleType
    model: Any
    sample_rate: int
    def __init__(self, model: Any = None) -> None: ...
    def load_audio(self, path: _Path) -> _Clip: ...
    def generate(self, text: str, ref_audio: npt.ArrayLike, ref_text: str, max_tokens: int) -> _Clip: ...
    def embedding(self, audio: npt.ArrayLike) -> Optional[_Clip]: ...

class CUDAModel:
    model: Any
    sample_rate: int
    _ref: Optional[tuple[Any, str]]
    def __init__(self) -> None: ...
    def load_audio(self, path: _Path) -> _Clip: ...
    def _ref_path(self, ref_audio: npt.ArrayLike) -> str: ...
    def generate(self, text: str, ref_audio: npt.ArrayLike, ref_text: str, max_tokens: int) -> _Clip: ...
    def embedding(self, audio: npt.ArrayLike) -> Optional[_Clip]: ...

def load_model() -> Union[MLXModel, CUDAModel]: ...
def _unit(e: npt.ArrayLike) -> Optional[_Clip]: ...
def _resample(audio: _Array, sr: float, target: float) -> Union[_Array, _Clip]: ...
@dataclass
class Token:
    text: str
    whitespace: str
    start_ts: Optional[float] = None
    end_ts: Optional[float] = None

def estimate_tokens(text: str, voiced_start: float, voiced_end: float) -> list[Token]: ...
@dataclass
class Result:
    cloned: ClassVar[bool]
    graphemes: str
    tokens: List[Token]
    output: SimpleNamespace
    text_index: int
    phonemes: str = ""

def resample(audio: _Array, sr: float) -> Union[_Array, _Clip]: ...

class ClonePipeline:
    model: _SpeechModel
    ref_audio: _Clip
    ref_text: str
    denoiser: Denoiser
    ref_speech_rms: float
    seconds_per_letter: float
    ref_embedding: Optional[_Clip]
    # model: a back-end, a raw MLX speech model (anything without an
    # `embedding`, wrapped in MLXModel) or None (load_model() chooses).
    def __init__(self, voice_dir: _Path, model: Any = None) -> None: ...
    def _embedding(self, audio: _Clip) -> Optional[_Clip]: ...
    def _generate(self, text: str) -> _Clip: ...
    def synthesize(self, text: str) -> _Clip: ...
    def speak(self, chunk: str, index: int) -> Optional[Result]: ...
    # voice and speed are accepted and not used.
    def __call__(
        self, text: str, voice: object = None, speed: object = 1, split_pattern: str = "\\n+"
    ) -> Generator[Result, Any, None]: ...

def clone_until(
    clone: Callable[[], ClonePipeline],
    text: str,
    budget: float,
    speak_builtin: Callable[[list[str]], Iterable[_Item]],
) -> Generator[Union[Result, _Item], Any, None]: ...
