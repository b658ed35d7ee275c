"""Timings of tonelet's clone pipeline with an instant speech back-end.

Run with the built modules on the path, e.g.
    PYTHONPATH=build/<folder>/python python3 bench/bench_tonelet_pipeline.py

1. Engine overhead: ClonePipeline.speak (which synthesizes) on chunks of
   300 characters, with a back-end that hands out a prepared 24 kHz clip at
   once, next to the plain Python/NumPy pipeline of tests/reference on the
   same back-end. Prints the ratio of their times (target: 3) and the
   seconds of speech made per second of work (target: 300).
2. Streaming: a text of 1 MB read through ClonePipeline.__call__, the
   results dropped as they come. Prints the growth of resident memory after
   the first 100 chunks (target: below 5 MB) and the time to the first
   result for texts of 10 kB and 1 MB (it must not grow with the length).
"""

import benchenv  # (one core; reference versions on the path)

import json  # noqa: E402
import os  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import tonelet  # noqa: E402

import tonelet_pipeline_reference as ref  # noqa: E402

SR = 24000
WORDS = ("the river was low that summer and stones of an old ford showed above water while my sister "
         "kept a notebook of every bird she saw with date small drawing in margin we walked along "
         "towpath as far lock where keeper's cottage stood its red door").split()


def speech_like(seconds, seed):
    """Speech-like noise with short pauses and quiet edges."""
    return benchenv.speech_like(seconds, SR, seed, low=0.05, quiet=0.2, edge=0.25)


class InstantBackend:
    """A speech back-end that costs nothing: `generate` hands out a prepared
    clip and `embedding` the reference's vector."""

    sample_rate = SR

    def __init__(self, clip):
        self.clip = clip
        self.vector = np.array([0.6, 0.8], np.float32)
        self.generated = 0

    def load_audio(self, path):
        return np.load(path)

    def generate(self, text, ref_audio, ref_text, max_tokens):
        self.generated += 1
        return self.clip

    def embedding(self, audio):
        return self.vector


def make_voice(folder):
    takes = []
    for number in range(3):
        np.save(os.path.join(folder, f"take{number}.npy"), speech_like(8.0, number))
        takes.append({"file": f"take{number}.npy", "text": " ".join(WORDS[number * 9:number * 9 + 24]) + "."})
    with open(os.path.join(folder, "voice.json"), "w", encoding="utf-8") as f:
        json.dump({"name": "Bench voice", "takes": takes}, f)
    return folder


def text_of(size, seed):
    """Paragraphs of sentences, about `size` characters in all."""
    rng = np.random.default_rng(seed)
    paragraphs, total = [], 0
    while total < size:
        sentences = []
        for _ in range(rng.integers(3, 12)):
            words = rng.choice(WORDS, rng.integers(6, 18))
            sentences.append(" ".join(words).capitalize() + rng.choice([".", ".", "?", "!", ";"]))
        paragraphs.append(" ".join(sentences))
        total += len(paragraphs[-1]) + 1
    return "\n".join(paragraphs)[:size].rstrip() + "."


def chunks_of(text, count):
    """`count` chunks of 300 characters as the chunker cuts them."""
    out = []
    for paragraph in text.split("\n"):
        out.extend(c for c in tonelet.split_chunks(paragraph) if len(c) >= 280)
        if len(out) >= count:
            return out[:count]
    raise ValueError("text too short")


def resident_bytes():
    """Resident memory now (Linux), else the peak so far."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        import resource

        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return peak if sys.platform == "darwin" else peak * 1024


# --- 1. engine overhead -----------------------------------------------------------------


def overhead(folder):
    clip = speech_like(16.0, 11)
    chunks = chunks_of(text_of(200_000, 1), 12)
    pipes = {}
    for name, module in (("tonelet", tonelet), ("reference", ref)):
        backend = InstantBackend(clip)
        pipes[name] = module.ClonePipeline(folder, backend)
    # One attempt a chunk: the clip passes the quality checks.
    for name, pipe in pipes.items():
        pipe.model.generated = 0
        results = [pipe.speak(chunk, 0) for chunk in chunks]
        assert pipe.model.generated == len(chunks), (name, pipe.model.generated)
    got = [pipes["tonelet"].speak(c, 0) for c in chunks[:2]]
    want = [pipes["reference"].speak(c, 0) for c in chunks[:2]]
    for g, w in zip(got, want):
        assert len(g.output.audio) == len(w.output.audio) and np.allclose(g.output.audio, w.output.audio, atol=1e-3)

    best = {name: float("inf") for name in pipes}
    speech_seconds = sum(len(r.output.audio) for r in results) / SR
    for _ in range(5):
        for name, pipe in pipes.items():
            t0 = time.perf_counter()
            for chunk in chunks:
                pipe.speak(chunk, 0)
            best[name] = min(best[name], time.perf_counter() - t0)
    per_chunk = {name: t / len(chunks) for name, t in best.items()}
    ratio = best["reference"] / best["tonelet"]
    realtime = speech_seconds / best["tonelet"]
    print(f"speak on {len(chunks)} chunks of ~300 characters, {speech_seconds / len(chunks):.1f} s of speech each:")
    print(f"  tonelet   {per_chunk['tonelet'] * 1e3:8.2f} ms a chunk")
    print(f"  reference {per_chunk['reference'] * 1e3:8.2f} ms a chunk")
    print(f"  ratio {ratio:.1f} (target 3){'' if ratio >= 3 else '  BELOW TARGET'}")
    print(f"  real time x{realtime:.0f} (target 300){'' if realtime >= 300 else '  BELOW TARGET'}")
    return ratio >= 3 and realtime >= 300


# --- 2. streaming --------------------------------------------------------------------------


def first_result_seconds(module, pipe, text, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        seq = pipe(text)
        next(seq)
        best = min(best, time.perf_counter() - t0)
        seq.close()
    return best


def streaming(folder):
    clip = speech_like(1.0, 12)
    pipe = tonelet.ClonePipeline(folder, InstantBackend(clip))
    ref_pipe = ref.ClonePipeline(folder, InstantBackend(clip))
    small, large = text_of(10_000, 2), text_of(1_000_000, 3)

    print("time to the first result:")
    times = {}
    for label, text in (("10 kB", small), ("1 MB", large)):
        times[label] = first_result_seconds(tonelet, pipe, text)
        theirs = first_result_seconds(ref, ref_pipe, text, rounds=2)
        print(f"  {label:6} tonelet {times[label] * 1e3:7.2f} ms   reference {theirs * 1e3:7.2f} ms")
    flat_start = times["1 MB"] < 1.5 * times["10 kB"] + 1e-3
    print(f"  1 MB / 10 kB: {times['1 MB'] / times['10 kB']:.2f}{'' if flat_start else '  GROWS WITH THE TEXT'}")

    count, at_100, peak = 0, None, 0
    t0 = time.perf_counter()
    for _ in pipe(large):
        count += 1
        if count == 100:
            at_100 = resident_bytes()
        elif count > 100 and count % 50 == 0:
            peak = max(peak, resident_bytes())
    elapsed = time.perf_counter() - t0
    peak = max(peak, resident_bytes())
    growth = (peak - at_100) / 1e6
    print(f"streaming 1 MB: {count} chunks in {elapsed:.1f} s; resident memory after the first 100 chunks "
          f"grew by {growth:.2f} MB (target below 5){'' if growth < 5 else '  ABOVE TARGET'}")
    return flat_start and growth < 5


def main():
    with tempfile.TemporaryDirectory() as folder:
        make_voice(folder)
        ok = overhead(folder)
        ok = streaming(folder) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
