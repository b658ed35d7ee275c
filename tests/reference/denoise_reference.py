"""The denoiser written plainly with NumPy: the same stream and frame
algorithm as the compiled `denoise` module, kept apart from it so the tests
and the benchmarks have an independent version to compare against.

The sizes and tuning constants are written out here, not read from the
compiled module.
"""
import numpy as np

N_FFT, HOP = 512, 256


class NumpyDenoiser:
    """The stream and frame algorithm written plainly in NumPy (float32)."""

    def __init__(self):
        self.noise = self.smoothed = self.slow = self.gain = None
        self.window = np.sqrt(0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)).astype(np.float32)
        self.reset()

    def reset(self):
        self.pending = np.zeros(HOP, np.float32)
        self.tail = np.zeros(HOP, np.float32)

    def process(self, chunk):
        self.pending = np.concatenate([self.pending, np.asarray(chunk, np.float32).ravel()])
        out = []
        while len(self.pending) >= N_FFT:
            frame = self._frame(self.pending[:N_FFT])
            out.append(self.tail + frame[:HOP])
            self.tail = frame[HOP:]
            self.pending = self.pending[HOP:]
        return np.concatenate(out) if out else np.zeros(0, np.float32)

    def flush(self):
        held = len(self.pending)
        saved = self.noise, self.smoothed, self.slow
        out = self.process(np.zeros(N_FFT, np.float32))[:held]
        self.noise, self.smoothed, self.slow = saved
        self.reset()
        return out

    def _frame(self, samples):
        spectrum = np.fft.rfft(samples * self.window)
        power = spectrum.real ** 2 + spectrum.imag ** 2
        self.smoothed = power if self.smoothed is None else 0.7 * self.smoothed + 0.3 * power
        self.slow = power if self.slow is None else 0.9 * self.slow + 0.1 * power
        floor = self.slow * 1.25
        if power.sum() > 1e-12:
            self.noise = floor if self.noise is None else np.minimum(self.noise * 1.01, floor)
        if self.noise is None:
            return (np.fft.irfft(spectrum, n=N_FFT) * self.window).astype(np.float32)
        gain = np.maximum(1 - (2.0 * self.noise) / (self.smoothed + 1e-12), 0.1)
        self.gain = gain if self.gain is None else 0.5 * self.gain + 0.5 * gain
        return (np.fft.irfft(spectrum * self.gain, n=N_FFT) * self.window).astype(np.float32)
