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
