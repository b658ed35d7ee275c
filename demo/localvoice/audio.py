"""espeak-ng as a sound source, 16-bit WAV files, and the few NumPy measures
the local speech model works with: voiced seconds, pitch, a speaker
embedding, and the weighted letter count of a text."""
import os
import shutil
import struct
import subprocess
import tempfile
import wave

import numpy as np

SAMPLE_RATE = 24000


def espeak_available():
    return shutil.which("espeak-ng") is not None


def espeak(text, voice="en", pitch=50, speed=175):
    """`text` spoken by espeak-ng with the given voice (a language, optionally
    with a variant: "en+f4"), pitch (0-99) and speed (words a minute), as a
    float32 clip at SAMPLE_RATE. The text goes in on standard input, so no
    text is ever taken for an option."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "speech.wav")
        command = ["espeak-ng", "-v", voice, "-p", str(int(pitch)), "-s", str(int(speed)), "-w", path, "--stdin"]
        subprocess.run(command, input=text.encode("utf-8"), check=True, capture_output=True)
        if not os.path.exists(path):  # nothing to say: espeak-ng writes no file
            return np.zeros(0, np.float32)
        return read_wav(path)


def read_wav(path, rate=SAMPLE_RATE):
    """A 16-bit PCM WAV file as float32 samples at `rate` (channels averaged)."""
    with wave.open(str(path)) as w:
        if w.getsampwidth() != 2:
            raise ValueError(f"{path}: not a 16-bit PCM WAV file")
        channels, file_rate = w.getnchannels(), w.getframerate()
        pcm = np.frombuffer(w.readframes(w.getnframes()), "<i2")
    samples = pcm.reshape(-1, channels).mean(axis=1, dtype=np.float32) / 32768
    return resample(samples, file_rate, rate)


def pcm16(audio):
    """Float samples as little-endian 16-bit PCM (full scale 1.0, clipped)."""
    return np.clip(np.round(np.asarray(audio, np.float32) * 32767), -32768, 32767).astype("<i2")


def write_wav(path, audio, rate=SAMPLE_RATE):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm16(audio).tobytes())


class WavWriter:
    """A mono 16-bit PCM WAV file written clip by clip as the audio arrives.

    The header is brought up to date after every clip, so at any moment the
    file is a valid WAV file of everything written so far; only the clip in
    hand is held in memory. The RIFF size fields have 32 bits: a clip that
    would take the file past 4 GiB (24.8 hours at 24 kHz) is refused and
    `write` returns False."""

    HEADER = 44
    MAX_DATA = 0xFFFFFFFF - (HEADER - 8)  # the RIFF size counts the data and 36 header bytes

    def __init__(self, path, rate=SAMPLE_RATE):
        self.rate = rate
        self.samples = 0
        self._file = open(path, "wb")
        self._file.write(self._header())

    def write(self, audio):
        data = pcm16(audio).tobytes()
        if 2 * self.samples + len(data) > self.MAX_DATA:
            return False
        self._file.write(data)
        self.samples += len(data) // 2
        self._file.seek(0)
        self._file.write(self._header())
        self._file.seek(0, os.SEEK_END)
        return True

    def close(self):
        """Closes the file, cutting off anything a failed write left beyond the data."""
        if not self._file.closed:
            self._file.truncate(self.HEADER + 2 * self.samples)
            self._file.close()

    def _header(self):
        size = 2 * self.samples
        return (b"RIFF" + struct.pack("<I", self.HEADER - 8 + size) + b"WAVE"
                + b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, self.rate, 2 * self.rate, 2, 16)
                + b"data" + struct.pack("<I", size))


def resample(audio, sr, target):
    """Linear interpolation from `sr` to `target` Hz (float32)."""
    if sr == target or len(audio) == 0:
        return np.asarray(audio, np.float32)
    n = int(round(len(audio) * target / sr))
    return np.interp(np.linspace(0, len(audio) - 1, n), np.arange(len(audio)), audio).astype(np.float32)


def frames(audio, length, hop):
    """Overlapping frames of `audio` as rows (a trailing partial frame is left out)."""
    n = max((len(audio) - length) // hop + 1, 0)
    return audio[np.arange(length)[None, :] + hop * np.arange(n)[:, None]]


def voiced_seconds(audio, sr=SAMPLE_RATE):
    """Seconds of 20 ms frames whose RMS reaches 0.01, as the speech engine counts speech."""
    rows = frames(audio, int(0.02 * sr), int(0.02 * sr))
    return float(np.count_nonzero(np.sqrt(np.mean(rows ** 2, axis=1)) >= 0.01)) * 0.02


def letter_count(text):
    """Letters count 1 and digits 4, as the speech engine predicts durations."""
    return sum(c.isalpha() for c in text) + 4 * sum(c.isdigit() for c in text)


def pitch(audio, sr=SAMPLE_RATE):
    """Median fundamental frequency in Hz of the clearly periodic 40 ms frames
    (autocorrelation peak between 60 and 400 Hz, 20 ms apart), or None
    without any."""
    rows = frames(audio, int(0.04 * sr), int(0.02 * sr))
    rows = rows[np.sqrt(np.mean(rows ** 2, axis=1)) >= 0.02]
    rows = rows - rows.mean(axis=1, keepdims=True)
    size = 1 << (2 * rows.shape[1] - 1).bit_length()
    corr = np.fft.irfft(np.abs(np.fft.rfft(rows, size, axis=1)) ** 2, axis=1)
    lo, hi = int(sr / 400), int(sr / 60)
    lags = lo + np.argmax(corr[:, lo:hi], axis=1)
    periodic = corr[np.arange(len(rows)), lags] > 0.5 * corr[:, 0]
    return float(np.median(sr / lags[periodic])) if periodic.any() else None


def _mel_filters(n_fft=1024, bands=40, low=60.0, high=8000.0, sr=SAMPLE_RATE):
    mel = np.linspace(2595 * np.log10(1 + low / 700), 2595 * np.log10(1 + high / 700), bands + 2)
    edges = 700 * (10 ** (mel / 2595) - 1)
    freqs = np.fft.rfftfreq(n_fft, 1 / sr)
    rising = (freqs[None, :] - edges[:-2, None]) / (edges[1:-1, None] - edges[:-2, None])
    falling = (edges[2:, None] - freqs[None, :]) / (edges[2:, None] - edges[1:-1, None])
    return np.clip(np.minimum(rising, falling), 0, None)


_MEL = _mel_filters()
_WINDOW = np.hanning(1024)
COMMON = 2 / 3  # the weight of the component all voices share (see embedding)


def embedding(audio):
    """Speaker embedding, a float32 unit vector: the shape of the voice's
    spectrum (the median log-mel spectrum, 40 bands from 60 Hz to 8 kHz, of
    the voiced 1024-sample frames, less its mean over the bands), which tells
    espeak-ng's voice variants apart and hardly depends on what is said, on
    the pitch setting or on the level; plus one component that every voice
    shares, weighing COMMON. Two embeddings' dot product is thus COMMON +
    (1 - COMMON) x the shapes' cosine: above 0.96 for the same voice, about
    0.85 to 0.92 for voices far apart. All zeros when no frame is voiced."""
    rows = frames(np.asarray(audio, np.float64).reshape(-1), 1024, 256)
    rows = rows[np.sqrt(np.mean(rows ** 2, axis=1)) >= 0.01] * _WINDOW
    if len(rows) == 0:
        return np.zeros(len(_MEL) + 1, np.float32)
    spectrum = np.log(np.abs(np.fft.rfft(rows, axis=1)) ** 2 @ _MEL.T + 1e-8)
    shape = np.median(spectrum, axis=0)
    shape -= shape.mean()
    return np.append(shape * np.sqrt(1 - COMMON) / np.linalg.norm(shape), np.sqrt(COMMON)).astype(np.float32)
