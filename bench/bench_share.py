"""Timings of the share extension's Linux build.

1. The share URL for a 2,000-character link: the C++ code (makeOpenURL on the
   Linux host platform, timed by the share_bench helper that is built with the
   tests) against Python's urllib.parse.urlencode with the same safe set. The
   script first checks that both make the same URL; it prints the best time
   per URL of each, the ratio and the target.
2. The CPU time (user + system) of one whole share request through
   parluneShareMac: process start, reading and checking the JSON, the load on
   a thread of its own, the hand-over to the main queue and the outcome lines,
   from the kernel's accounting of finished child processes. No xdg-open is on
   PATH, so what a desktop opener would spend is not counted.

    PARLUNE_BIN_DIR=build/<folder>/bin python3 bench/bench_share.py
"""

import benchenv  # noqa: F401  (one core)

import json  # noqa: E402
import os  # noqa: E402
import random  # noqa: E402
import resource  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from urllib.parse import quote, urlencode  # noqa: E402

# What stays literal in a query item's name or value, besides letters,
# digits and "_.-~", which quote() never encodes.
SAFE = "!$'()*+,;:@/?"


def program(name):
    bin_dir = os.environ.get("PARLUNE_BIN_DIR")
    path = os.path.join(bin_dir, name) if bin_dir else shutil.which(name)
    if not path or not os.path.isfile(path):
        sys.exit(f"{name} not found: set PARLUNE_BIN_DIR to a build's bin/ folder (built with -DPARLUNE_TESTS=ON)")
    return path


def link_of_length(n, seed=3):
    """A web link of n characters with a long query: words, '&' and '='
    pairs, escapes, '+', '/', '~' and a fragment."""
    rng = random.Random(seed)
    words = ["reader", "page", "chapter", "voice", "caf%C3%A9", "a+b", "x/y", "id", "2024", "~me"]
    link = "https://example.com/library/books/42?"
    while len(link) < n:
        link += f"{rng.choice(words)}={rng.choice(words)}{rng.randint(0, 999)}&"
    link = link[: n - 8]
    cut = link.rfind("%", len(link) - 2)
    if cut >= 0:  # no escape cut in half
        link = link[:cut] + "x" * (len(link) - cut)
    return link + "#page=12"


def python_share(link):
    return "parluneac://open?" + urlencode([("url", link), ("via", "share")], safe=SAFE, quote_via=quote)


def time_python(link, calls=1000):
    t0 = time.perf_counter()
    for _ in range(calls):
        python_share(link)
    return (time.perf_counter() - t0) / calls


def bench_share_url(bench, rounds=5):
    link = link_of_length(2000)
    assert len(link) == 2000, len(link)
    best_py = best_cpp = float("inf")
    for _ in range(rounds):
        result = json.loads(subprocess.run([bench], input=link.encode(), capture_output=True, check=True).stdout)
        if result["share"] != python_share(link):
            sys.exit("the C++ and Python share URLs differ")
        best_cpp = min(best_cpp, result["ns_per_call"] * 1e-9)
        best_py = min(best_py, time_python(link))
    ratio = best_py / best_cpp
    status = "ok" if ratio >= 5 else "BELOW TARGET"
    print(f"{'share URL, 2,000-character link':<34} python {best_py * 1e6:8.1f} us   C++ {best_cpp * 1e6:6.2f} us"
          f"   ratio {ratio:6.1f}x   target   5x   {status}")


def bench_request(share, runs=300):
    req = json.dumps({"context": True, "inputItems": [{"class": "NSExtensionItem", "attachments": [
        {"types": ["public.url"], "item": {"url": link_of_length(200)}, "error": None}]}]}).encode()
    with tempfile.TemporaryDirectory() as empty:
        env = dict(os.environ, PATH=empty)
        subprocess.run([share], input=req, capture_output=True, env=env, check=True)  # warm the file cache
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        walls = []
        for _ in range(runs):
            t0 = time.perf_counter()
            proc = subprocess.run([share], input=req, capture_output=True, env=env)
            walls.append(time.perf_counter() - t0)
            assert proc.returncode == 0 and b'"complete"' in proc.stdout
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) / runs
    walls.sort()
    status = "ok" if cpu < 0.010 else "ABOVE TARGET"
    print(f"{'one share request, end to end':<34} CPU {cpu * 1e3:6.2f} ms   wall median {walls[runs // 2] * 1e3:6.2f} ms"
          f"   target < 10 ms CPU   {status}")


def main():
    bench_share_url(program("share_bench"))
    bench_request(program("parluneShareMac"))


if __name__ == "__main__":
    main()
