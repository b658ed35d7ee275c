"""Peak memory and run time of the main job, demo/read_aloud.py, on long texts.

Run with the project's environment (the installed modules and espeak-ng):
    .venv/bin/python bench/bench_read_aloud.py [--sizes 110k,1M] [--engine tonelet|reference] [--budget S]

The texts are plain, hard-wrapped licence texts from /usr/share/common-licenses:
"110k" is GPL-3, LGPL-2.1, GFDL-1.3 and MPL-1.1 joined (about 110 kB); "1M"
is every licence there joined over and over up to 1,000,000 characters. For
each, the main job runs as a child process on one core and writes its reading
to a temporary folder (about 3 GB of WAV for 1M), which is removed after.
Printed per text: chunks, seconds of speech, run time and speed against real
time, peak resident memory, and how far the resident memory rose over the
second half of the run (Linux; the first chunks warm the allocator and the
caches up). Targets: below 400 MB for 110k, and a peak for 1M no higher than
for 110k beyond a few MB (flat).

There is no baseline in this benchmark: what it measures is the main job
itself against the targets, not an algorithm against its plain version.
"""
import benchenv  # noqa: F401  (one core, inherited by the child)

import argparse  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

LICENCES = Path("/usr/share/common-licenses")
READ_ALOUD = Path(benchenv.ROOT) / "demo" / "read_aloud.py"


def text_110k():
    return "\n\n".join((LICENCES / name).read_text(encoding="utf-8") for name in ("GPL-3", "LGPL-2.1", "GFDL-1.3",
                                                                                    "MPL-1.1"))


def text_1m(size=1_000_000):
    texts = []
    for path in sorted(LICENCES.iterdir()):
        try:
            texts.append(path.read_text(encoding="utf-8"))
        except (OSError, UnicodeDecodeError):  # a folder or a link to one, or not UTF-8
            continue
    parts, total = [], 0
    while total < size:
        for text in texts:
            parts.append(text)
            total += len(text) + 2
            if total >= size:
                break
    return "\n\n".join(parts)[:size]


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def run(text, engine, budget):
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "text.txt"
        path.write_text(text, encoding="utf-8")
        out = Path(tmp) / "out"
        started = time.perf_counter()
        child = subprocess.Popen([sys.executable, str(READ_ALOUD), str(path), "--out", str(out), "--engine", engine,
                                  "--budget", str(budget)], stdout=subprocess.DEVNULL)
        samples = []  # (seconds since start, resident MB)
        while True:
            pid, status, usage = os.wait4(child.pid, os.WNOHANG)
            if pid:
                break
            rss = rss_mb(child.pid)
            if rss is not None:
                samples.append((time.perf_counter() - started, rss))
            time.sleep(0.25)
        elapsed = time.perf_counter() - started
        child.returncode = os.waitstatus_to_exitcode(status)  # reaped here, for the resource usage
        if child.returncode != 0:
            raise SystemExit(f"read_aloud.py failed with status {child.returncode}")
        with open(out / "reading.json", encoding="utf-8") as f:
            reading = json.load(f)
    peak = usage.ru_maxrss / (1024 * 1024 if sys.platform == "darwin" else 1024)
    settled = [rss for at, rss in samples if at >= 0.5 * elapsed]
    rise = max(settled) - settled[0] if settled else None
    return len(reading["chunks"]), reading["duration"], elapsed, peak, rise


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="110k,1M", help="texts to read, of 110k and 1M (default: both)")
    parser.add_argument("--engine", choices=("tonelet", "reference"), default="tonelet")
    parser.add_argument("--budget", type=float, default=40.0, help="seconds of cloned speech (default: 40)")
    args = parser.parse_args()
    makers = {"110k": text_110k, "1M": text_1m}
    peaks = {}
    for size in args.sizes.split(","):
        text = makers[size]()
        chunks, speech, elapsed, peak, rise = run(text, args.engine, args.budget)
        peaks[size] = peak
        rise_text = f"{rise:.1f} MB" if rise is not None else "n/a"
        print(f"{size:>4}: {len(text):9,} characters, {text.count(chr(10)) + 1:6,} lines -> {chunks:5,} chunks, "
              f"{speech / 3600:5.2f} h of speech in {elapsed:6.1f} s ({speech / elapsed:4.0f}x real time); "
              f"peak resident {peak:6.1f} MB, rise over the second half {rise_text}", flush=True)
    if "110k" in peaks:
        print(f"110k peak {'within' if peaks['110k'] < 400 else 'ABOVE'} the 400 MB target")
    if len(peaks) == 2:
        print(f"1M peak minus 110k peak: {peaks['1M'] - peaks['110k']:+.1f} MB (target: flat)")


if __name__ == "__main__":
    main()
