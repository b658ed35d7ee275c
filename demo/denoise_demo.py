"""Cleans a noisy speech recording with the streaming denoiser.

espeak-ng speaks a few sentences (with a short pause after each), steady
white and pink noise is added at the chosen signal-to-noise ratio, and the
denoiser cleans the result block by block, as the speech engine does. Writes
the noisy and the cleaned recording as WAV files and prints how much the
noise in the speech pauses and the speech itself were lowered.

    python3 demo/denoise_demo.py [--out OUT] [--snr DB] [--block N] [text ...]
"""
import argparse
import shutil
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np

import denoise

DEFAULT_TEXT = [
    "The quick brown fox jumps over the lazy dog.",
    "Reading documents aloud needs a clean voice.",
    "Background noise is removed frame by frame, while the speech stays clear.",
]


def read_wav(path):
    with wave.open(str(path)) as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise SystemExit(f"{path}: expected 16-bit mono audio")
        data = np.frombuffer(w.readframes(w.getnframes()), np.int16)
        return data.astype(np.float32) / 32768, w.getframerate()


def write_wav(path, samples, sr):
    pcm = np.clip(np.round(samples * 32767), -32768, 32767).astype(np.int16)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(sr)
        w.writeframes(pcm.tobytes())


def speak(sentences, pause=0.6):
    """Speaks each sentence with espeak-ng and joins them with pauses."""
    if shutil.which("espeak-ng") is None:
        raise SystemExit("espeak-ng is not installed (apt-get install espeak-ng)")
    parts, sr = [], None
    with tempfile.TemporaryDirectory() as tmp:
        for i, text in enumerate(sentences):
            path = Path(tmp) / f"{i}.wav"
            subprocess.run(["espeak-ng", "-w", str(path), text], check=True, capture_output=True)
            clip, sr = read_wav(path)
            parts += [clip, np.zeros(int(pause * sr), np.float32)]
    return np.concatenate(parts), sr


def add_noise(clean, sr, snr_db, seed):
    """Equal parts of white noise and pink noise (20 Hz upward)."""
    rng = np.random.default_rng(seed)
    white = rng.standard_normal(len(clean))
    spec = np.fft.rfft(rng.standard_normal(len(clean)))
    f = np.fft.rfftfreq(len(clean), 1 / sr)
    spec[f < 20] = 0
    pink = np.fft.irfft(spec / np.sqrt(np.maximum(f, 20)), len(clean))
    noise = white / white.std() + pink / pink.std()
    noise *= np.sqrt(np.mean(clean ** 2) / 10 ** (snr_db / 10) / np.mean(noise ** 2))
    return (clean + noise).astype(np.float32)


def clean_stream(noisy, block):
    d = denoise.Denoiser()
    out = [d.process(noisy[i:i + block]) for i in range(0, len(noisy), block)]
    out.append(d.flush())
    return np.concatenate(out)[denoise.HOP:]  # drop the leading latency


def measure(clean, noisy, cleaned, sr):
    """Drop of the noise in the pauses and of the speech energy, in dB, over
    20 ms frames: speech frames are within 30 dB of the loudest frame of the
    clean speech, pause frames more than 60 dB below it."""
    hop = int(0.02 * sr)
    n = len(clean) // hop

    def frames(x):
        return x[:n * hop].reshape(n, hop)

    rms = np.sqrt(np.mean(frames(clean) ** 2, axis=1))
    speech = rms >= rms.max() * 10 ** (-30 / 20)
    pause = rms < rms.max() * 10 ** (-60 / 20)

    def energy(x, mask):
        return np.sum(frames(x)[mask] ** 2)

    noise_drop = 10 * np.log10(energy(noisy, pause) / energy(cleaned, pause))
    speech_drop = 10 * np.log10(energy(clean, speech) / energy(cleaned, speech))
    return noise_drop, speech_drop


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("text", nargs="*", help="sentences to speak (default: three samples)")
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent.parent / "out",
                        help="folder for the WAV files (default: out/)")
    parser.add_argument("--snr", type=float, default=10.0, help="signal-to-noise ratio in dB")
    parser.add_argument("--block", type=int, default=4096, help="samples per process call")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)

    clean, sr = speak(args.text or DEFAULT_TEXT)
    noisy = add_noise(clean, sr, args.snr, args.seed)
    cleaned = clean_stream(noisy, args.block)

    args.out.mkdir(parents=True, exist_ok=True)
    noisy_path, cleaned_path = args.out / "speech_noisy.wav", args.out / "speech_denoised.wav"
    write_wav(noisy_path, noisy, sr)
    write_wav(cleaned_path, cleaned, sr)

    noise_drop, speech_drop = measure(clean, noisy, cleaned, sr)
    print(f"{len(clean) / sr:.1f} s of speech at {sr} Hz, white and pink noise at {args.snr:g} dB SNR")
    print(f"wrote {noisy_path} and {cleaned_path}")
    print(f"noise in the speech pauses lowered by {noise_drop:.1f} dB")
    print(f"speech energy lowered by {speech_drop:.1f} dB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
