"""Top-k latency on seeded random fingerprints: korvane's `_top_k` and
`_batch_top_k` beside `_search` with a limit, in memory and disk mode, for
queries like the database (perturbed members) and unlike it (fresh random
fingerprints). Prints one table: median, 90th and 99th percentile in ms.

    .venv/bin/python bench/top_k.py [--size 300000] [--queries 200] [--out build/bench-top-k]

The database is built once per size and kept in --out."""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

import korvaneLib

BITS = 1024


def fingerprints(n: int, seed: int = 7) -> np.ndarray:
    """n bool rows: members of n/100 families, each a random scaffold of about
    50 set bits with up to 16 bits flipped, as Morgan fingerprints spread."""
    rng = np.random.default_rng(seed)
    families = max(1, n // 100)
    density = rng.uniform(0.02, 0.08, families)
    scaffolds = rng.random((families, BITS)) < density[:, None]
    rows = scaffolds[rng.integers(0, families, n)]
    for _ in range(16):  # each row flips a bit with probability 1/2, 16 times
        hit = np.flatnonzero(rng.random(n) < 0.5)
        rows[hit, rng.integers(0, BITS, hit.size)] ^= True
    return rows


def bit_strings(rows: np.ndarray) -> list[str]:
    text = (rows.astype(np.uint8) + ord("0")).tobytes().decode()
    return [text[i * BITS:(i + 1) * BITS] for i in range(len(rows))]


def build(path: Path, rows: np.ndarray, threshold: float) -> None:
    tmp = path.with_suffix(".tmp")
    store = korvaneLib.FingerprintStore(str(tmp), mol_id_max_chars=15, mode="w", fpSize=BITS,
                                        cluster_threshold=threshold)
    step = 20000
    for start in range(0, len(rows), step):
        chunk = bit_strings(rows[start:start + step])
        store.append_fingerprints([(f"R{start + i:08d}", b, "") for i, b in enumerate(chunk)])
    store.perform_clustering_write()
    store.close()
    tmp.rename(path)


def queries(rows: np.ndarray, n: int, seed: int = 11) -> dict[str, list[str]]:
    rng = np.random.default_rng(seed)
    like = rows[rng.choice(len(rows), n, replace=False)].copy()
    for row in like:
        row[rng.integers(0, BITS, 4)] ^= True
    unlike = rng.random((n, BITS)) < rng.uniform(0.02, 0.08, n)[:, None]
    return {"like": bit_strings(like), "unlike": bit_strings(unlike)}


def percentiles(seconds: list[float]) -> str:
    ms = np.array(seconds) * 1000.0
    p50, p90, p99 = np.percentile(ms, [50, 90, 99])
    return f"{p50:9.3f} {p90:9.3f} {p99:9.3f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=300000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--threshold", type=float, default=0.2, help="clustering threshold (default 0.2)")
    parser.add_argument("--ks", default="1,10,100")
    parser.add_argument("--batches", type=int, default=5, help="repeats of each batch (default 5)")
    parser.add_argument("--out", default="build/bench-top-k")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    rows = fingerprints(args.size)
    path = out / f"random{args.size}-{args.threshold}.h5"
    if not path.exists():
        t = time.perf_counter()
        build(path, rows, args.threshold)
        print(f"built {path} in {time.perf_counter() - t:.1f} s", file=sys.stderr)
    qs = queries(rows, args.queries)
    ks = [int(k) for k in args.ks.split(",")]

    print(f"{args.size} fingerprints of {BITS} bits, clustering threshold {args.threshold}, "
          f"{args.queries} queries per kind, threshold 0; kernel {korvaneLib.search_kernel(BITS)}")
    print(f"{'mode':6} {'queries':7} {'k':>5} {'call':14} {'median':>9} {'p90':>9} {'p99':>9}  (ms)")
    for mode in ("memory", "disk"):
        engine = korvaneLib.FPSearchEngineBase(str(path), mode)
        for kind, bits in qs.items():
            for k in ks:
                calls = {"_top_k": lambda q: engine._top_k(q, k, 0.0),
                         "_search": lambda q: engine._search(q, 0.0, k)}
                answers = {}
                for name, call in calls.items():
                    times, answers[name] = [], []
                    for q in bits:
                        t = time.perf_counter()
                        answers[name].append(call(q))
                        times.append(time.perf_counter() - t)
                    print(f"{mode:6} {kind:7} {k:5} {name:14} {percentiles(times)}")
                # _search is the same walk with limits for k.
                assert answers["_top_k"] == answers["_search"]
                times = []
                for _ in range(args.batches):
                    t = time.perf_counter()
                    batch = engine._batch_top_k(bits, k, 0.0)
                    times.append((time.perf_counter() - t) / len(bits))
                assert batch == answers["_top_k"]
                print(f"{mode:6} {kind:7} {k:5} {'_batch_top_k':14} {percentiles(times)}  per query")
        engine.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
