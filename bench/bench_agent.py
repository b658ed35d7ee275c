"""ParluneAgent: the check against a plain Python version, idle cost, bursts.

1. One check over a requests folder of 10,000 pending requests: the agent's
   own check (agent_check_bench, built with the C++ tests, which runs the
   agent's check on the real file system) against the plain Python version
   of tests/reference/agent_reference.py (os.listdir, uuid.UUID, json.load)
   on the same folder, both warm, round by round in alternation; best of 30.
2. The real program idle between ticks: CPU time over 60 s, resident memory.
3. 1,000 requests created at once: how many checks the agent ran (counted by
   the listing counter of tests/e2e/agent_shim.c) and how many requests its
   log counted.

    PARLUNE_BIN_DIR=build/<folder>/bin python3 bench/bench_agent.py [--idle-seconds 60]
"""
import benchenv  # noqa: F401  (one core; reference versions on the path)

import argparse  # noqa: E402
import os  # noqa: E402
import random  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import uuid  # noqa: E402

sys.path.insert(0, os.path.join(benchenv.ROOT, "tests", "e2e"))

from agent_harness import REQUESTS, RunningAgent, build_shim, find_agent, wait_until, write_request  # noqa: E402
from agent_reference import check_requests  # noqa: E402


def fill(requests, count, seed=3):
    """`count` pending requests with a small request.json each, plus a few other entries."""
    os.makedirs(requests, exist_ok=True)
    rng = random.Random(seed)
    for _ in range(count):
        write_request(requests, str(uuid.UUID(int=rng.getrandbits(128), version=4)))
    for other in (".DS_Store", "notes.txt"):
        open(os.path.join(requests, other), "w").close()


def bench_check(bin_dir, count=10_000, rounds=30):
    with tempfile.TemporaryDirectory() as home:
        requests = os.path.join(home, REQUESTS)
        fill(requests, count)
        native = subprocess.Popen([os.path.join(bin_dir, "agent_check_bench")], env={"HOME": home},
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        try:
            seen, _ = check_requests(requests, set())
            best_native = best_python = float("inf")
            for _ in range(rounds):
                native.stdin.write("\n")
                native.stdin.flush()
                seconds, found = native.stdout.readline().split()
                assert int(found) == count, found
                best_native = min(best_native, float(seconds))
                start = time.perf_counter()
                seen, fresh = check_requests(requests, seen)
                best_python = min(best_python, time.perf_counter() - start)
                assert len(seen) == count and not fresh
        finally:
            native.stdin.close()
            native.wait()
    print(f"check over {count} pending requests: agent {best_native * 1e3:.1f} ms, "
          f"Python {best_python * 1e3:.1f} ms, ratio {best_python / best_native:.1f}x (target >= 4x)")


def bench_idle(program, seconds):
    with tempfile.TemporaryDirectory() as home:
        fill(os.path.join(home, REQUESTS), 10)
        agent = RunningAgent(program, home)
        try:
            agent.wait_for(r"10 new request\(s\) .*")
            time.sleep(1.0)
            before = agent.cpu_seconds()
            time.sleep(seconds)
            used = agent.cpu_seconds() - before
            resident = agent.resident_kib()
        finally:
            agent.stop()
    print(f"idle for {seconds:g} s: {used * 1e3:.3f} ms CPU (target < 10 ms over 60 s), "
          f"{resident / 1024:.1f} MB resident (target < 10 MB)")


def bench_burst(program, count=1000):
    with tempfile.TemporaryDirectory() as home:
        shim = build_shim(home)
        if not shim:
            print("burst: skipped (no C compiler for the listing counter)")
            return
        requests = os.path.join(home, REQUESTS)
        os.makedirs(requests)
        listings = os.path.join(home, "listings")
        agent = RunningAgent(program, home, shim=shim, listings=listings)
        try:
            agent.wait_for("Watching .*")
            start = time.monotonic()
            for _ in range(count):
                write_request(requests, str(uuid.uuid4()))
            made = time.monotonic() - start
            wait_until(lambda: sum(n for n, _, _ in agent.new_requests()) >= count, timeout=30)
            time.sleep(2.5)
            counted = [n for n, _, _ in agent.new_requests()]
            with open(listings) as f:
                checks = len(f.read()) - 1
        finally:
            agent.stop()
    print(f"burst of {count} requests written in {made:.2f} s: {checks} checks, "
          f"{len(counted)} with new requests, {sum(counted)} requests counted (each once: {sum(counted) == count})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    args = parser.parse_args()
    program = find_agent()
    if not program:
        sys.exit("ParluneAgent not found: set PARLUNE_BIN_DIR to a build's bin/ folder")
    bin_dir = os.path.dirname(program)
    if not os.access(os.path.join(bin_dir, "agent_check_bench"), os.X_OK):
        sys.exit(f"agent_check_bench not in {bin_dir}: build with -DPARLUNE_TESTS=ON")
    bench_check(bin_dir)
    bench_burst(program)
    bench_idle(program, args.idle_seconds)


if __name__ == "__main__":
    main()
