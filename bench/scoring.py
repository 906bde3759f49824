"""What RDKit's scores cost: korvane's `_top_k_exact` (the package's search,
scored as RDKit's TanimotoSimilarity: the double-precision quotient
c / (a + b - c)) beside `_top_k` (the engine's single-precision product), on
one engine, the two timed alternately per query so that neither gains from
the other's warm caches.

    python bench/scoring.py [--dataset moses|sample] [--size N] [--queries N]

Queries of two populations, kept apart: held-out molecules of the same
source (like the database) and ChEMBL molecules (unlike it). Prints a table
of median / 90th / 99th percentile milliseconds per query.
"""
from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import data as bench_data  # noqa: E402

CASES = [("t0.9", 0.9, 2**31 - 1), ("t0.7", 0.7, 2**31 - 1), ("t0.5", 0.5, 2**31 - 1), ("t0.3", 0.3, 2**31 - 1),
         ("top-10", 0.0, 10), ("top-1000", 0.0, 1000)]


def bit_strings(packed: np.ndarray) -> list[str]:
    text = (np.unpackbits(packed, axis=1) + ord("0")).tobytes().decode()
    n = packed.shape[1] * 8
    return [text[i:i + n] for i in range(0, len(text), n)]


def build(path: str, fps: np.ndarray) -> None:
    import korvaneLib

    store = korvaneLib.FingerprintStore(path, mode="w", fpSize=1024, cluster_threshold=0.2, cluster_parallel=True)
    for s in range(0, len(fps), 100000):
        chunk = bit_strings(fps[s:s + 100000])
        store.append_fingerprints([(str(s + i), b, "") for i, b in enumerate(chunk)])
    store.perform_clustering_write()
    store.close()


def percentiles(ms: list[float]) -> str:
    p50, p90, p99 = np.percentile(ms, [50, 90, 99])
    return f"{p50:.3f} / {p90:.3f} / {p99:.3f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dataset", choices=["moses", "sample"], default="sample")
    parser.add_argument("--size", type=int, default=None, help="database molecules (default: all)")
    parser.add_argument("--queries", type=int, default=100, help="queries per population")
    args = parser.parse_args()
    import korvaneLib

    data = bench_data.load(args.dataset, args.size)
    rng = np.random.default_rng(20261215)
    held = data["query_fps"][rng.choice(len(data["query_fps"]), min(args.queries, len(data["query_fps"])),
                                        replace=False)]
    populations = {"held-out (like the database)": bit_strings(held),
                   "ChEMBL (unlike it)": bit_strings(bench_data.chembl_queries(args.queries)["fps"])}
    with tempfile.TemporaryDirectory() as work:
        path = str(Path(work) / "db.h5")
        build(path, data["fps"])
        engine = korvaneLib.FPSearchEngineBase(path, "memory")
        print(f"{args.dataset}: {engine.num_mols:,} molecules, kernel {engine.kernel}; "
              "milliseconds per query, median / p90 / p99\n")
        print(f"| queries | case | `_top_k` (single precision) | `_top_k_exact` (RDKit's scores) | median ratio |")
        print("|---|---|---|---|---|")
        for name, queries in populations.items():
            for case, threshold, k in CASES:
                product, exact = [], []
                for q in queries:
                    for fn, into in ((engine._top_k, product), (engine._top_k_exact, exact)):
                        start = time.perf_counter()
                        fn(q, k, threshold)
                        into.append((time.perf_counter() - start) * 1000)
                ratio = np.median(exact) / np.median(product)
                print(f"| {name} | {case} | {percentiles(product)} | {percentiles(exact)} | {ratio:.2f} |")
        engine.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
