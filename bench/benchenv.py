"""Common set-up of the benchmark scripts; import it before NumPy.

Pins the process to one core with single-threaded numeric libraries, keeps
the repository's source folders (named like the modules) from shadowing the
built modules, and puts the plain reference versions of the algorithms
(tests/reference) on the import path.
"""
import os
import sys

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"
if hasattr(os, "sched_setaffinity"):
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != ROOT]
sys.path.insert(0, os.path.join(ROOT, "tests", "reference"))


def speech_like(seconds, sr, seed, low=0.0, high=0.2, quiet=0.3, edge=0.5):
    """Noise under an envelope of 0.1 s words (levels drawn from low to high)
    and pauses (a `quiet` share of them), with `edge` seconds of near silence
    at both ends: float32, reproducible from `seed`."""
    import numpy as np

    rng = np.random.default_rng(seed)
    n = int(seconds * sr)
    blocks = rng.uniform(low, high, n // 2400 + 1)
    blocks[rng.random(blocks.size) < quiet] = 0.002
    envelope = np.repeat(blocks, 2400)[:n]
    edge_samples = int(edge * sr)
    envelope[:edge_samples] = 0.001
    envelope[-edge_samples:] = 0.001
    return (rng.standard_normal(n) * envelope).astype(np.float32)
