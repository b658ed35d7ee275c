"""The denoiser on real speech: espeak-ng speaks a few sentences, steady white
and pink noise is added at about 10 dB SNR, and the denoiser cleans it."""
import shutil
import subprocess
import wave

import numpy as np
import pytest

import denoise

SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "Reading documents aloud needs a clean voice.",
    "Background noise is removed frame by frame, while the speech stays clear.",
]


def speak(text, path):
    subprocess.run(["espeak-ng", "-w", str(path), text], check=True, capture_output=True)
    with wave.open(str(path)) as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2
        data = np.frombuffer(w.readframes(w.getnframes()), np.int16)
        return data.astype(np.float32) / 32768, w.getframerate()


def pink(n, sr, rng):
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / sr)
    spec[f < 20] = 0
    return np.fft.irfft(spec / np.sqrt(np.maximum(f, 20)), n)


@pytest.fixture(scope="module")
def noisy_speech(tmp_path_factory):
    if shutil.which("espeak-ng") is None:
        pytest.skip("espeak-ng is not installed")
    folder = tmp_path_factory.mktemp("speech")
    parts = []
    for i, text in enumerate(SENTENCES):
        clip, sr = speak(text, folder / f"{i}.wav")
        parts += [clip, np.zeros(int(0.6 * sr), np.float32)]  # a pause after each sentence
    clean = np.concatenate(parts)
    rng = np.random.default_rng(0)
    white = rng.standard_normal(len(clean))
    noise = white / white.std() + (p := pink(len(clean), sr, rng)) / p.std()
    noise *= np.sqrt(np.mean(clean ** 2) / 10 / np.mean(noise ** 2))  # 10 dB SNR
    return clean, (clean + noise).astype(np.float32), sr


def test_denoiser_cleans_noisy_speech(noisy_speech):
    clean, noisy, sr = noisy_speech
    d = denoise.Denoiser()
    out = np.concatenate([d.process(noisy[i:i + 4096]) for i in range(0, len(noisy), 4096)]
                         + [d.flush()])
    assert len(out) == len(noisy) + 256
    out = out[256:]  # undo the latency

    hop = int(0.02 * sr)
    frames = len(clean) // hop
    def energy(x, mask):
        return np.sum(x[:frames * hop].reshape(frames, hop)[mask] ** 2)
    rms = np.sqrt(np.mean(clean[:frames * hop].reshape(frames, hop) ** 2, axis=1))
    speech = rms >= rms.max() * 10 ** (-30 / 20)
    pause = rms < rms.max() * 10 ** (-60 / 20)
    assert speech.sum() > 200 and pause.sum() > 100

    noise_drop = 10 * np.log10(energy(noisy, pause) / energy(out, pause))
    speech_drop = 10 * np.log10(energy(clean, speech) / energy(out, speech))
    # Measured: about 14.5 dB less noise in the pauses, about 1.2 dB less speech.
    assert noise_drop >= 10
    assert speech_drop < 3
