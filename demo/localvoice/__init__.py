"""A local espeak-ng speech model standing in for a neural voice-clone model."""
from .audio import SAMPLE_RATE, WavWriter, embedding, espeak, espeak_available, read_wav, write_wav
from .model import EMPTY, FAILURES, OK, OVERLONG, WRONG_VOICE, LocalBackend, LocalVoice, Voice

__all__ = [
    "SAMPLE_RATE", "WavWriter", "embedding", "espeak", "espeak_available", "read_wav", "write_wav",
    "EMPTY", "FAILURES", "OK", "OVERLONG", "WRONG_VOICE", "LocalBackend", "LocalVoice", "Voice",
]
