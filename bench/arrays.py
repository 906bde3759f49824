"""batch_top_k of 10,000 queries at k = 100, end to end from bit strings:
the hits as lists of (id, score) tuples (the tuple entry point, what the
package returned until now) beside the hits as arrays (offsets, ID bytes,
scores), and the package's own calls on top of the arrays. The database is
the bundled MOSES sample (examples/data, 4,500 molecules, RDKit Morgan
radius 2, 1024 bits); half the queries are like it (held-out MOSES
molecules and database members with 4 bits flipped), half unlike it (ChEMBL
molecules, then random fingerprints). Prints one table: median, 90th and
99th percentile of repeated runs, the speed-up over the tuples (and, with
--before, over the other build's package batch_top_k), and the bytes each
result holds per hit.

    .venv/bin/python bench/arrays.py [--queries 10000] [--k 100] [--repeats 15] [--mode memory]
                                     [--before DIR] [--markdown docs/arrays-benchmarks.md]

With --before, the folder holding another build (its ``korvane`` package and
``korvaneLib`` module side by side) answers the same batch as lists of tuples
in a process of its own, timed the same way: the rows marked "before".

Bytes held: tracemalloc's count of what the result keeps alive for Python
objects (tuples, texts, floats, lists); the arrays' nbytes for NumPy
results, whose memory the native side allocates where tracemalloc does not
look."""
from __future__ import annotations

import argparse
import gc
import gzip
import json
import os
import shlex
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path
from typing import Any, Callable

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import data as bench_data  # noqa: E402

import korvane  # noqa: E402
import korvaneLib  # noqa: E402
from korvane.engine import bit_words  # noqa: E402
from korvane.results import HitArrays  # noqa: E402

BITS = 1024


def sample_ids() -> list[str]:
    """The IDs of the database part of the sample, in the order data.load keeps."""
    with gzip.open(bench_data.SAMPLE, "rt") as f:
        rows = [line.split() for line in f if line.strip()]
    return [r[1] for r in rows[:-500]]


def bit_strings(packed: np.ndarray) -> list[str]:
    text = (np.unpackbits(packed, axis=1) + ord("0")).tobytes().decode()
    return [text[i * BITS:(i + 1) * BITS] for i in range(len(packed))]


def build(path: Path, sample: dict) -> None:
    tmp = path.with_suffix(".tmp")
    store = korvaneLib.FingerprintStore(str(tmp), mol_id_max_chars=15, mode="w", fpSize=BITS,
                                        cluster_threshold=0.2)
    store.append_fingerprints(list(zip(sample_ids(), bit_strings(sample["fps"]), sample["smiles"].tolist())))
    store.perform_clustering_write()
    store.close()
    tmp.rename(path)


def queries(sample: dict, n: int, seed: int = 23) -> dict[str, list[str]]:
    """n // 2 queries like the database and the rest unlike it."""
    rng = np.random.default_rng(seed)
    like_n = n // 2
    members = np.unpackbits(sample["fps"][rng.choice(len(sample["fps"]), like_n - len(sample["query_fps"]))], axis=1)
    for row in members:
        row[rng.integers(0, BITS, 4)] ^= 1
    like = bit_strings(sample["query_fps"]) + bit_strings(np.packbits(members, axis=1))
    unlike_n = n - like_n
    chembl = bench_data.chembl_queries(unlike_n)["fps"][:unlike_n]
    fill = unlike_n - len(chembl)
    noise = rng.random((fill, BITS)) < rng.uniform(0.02, 0.08, fill)[:, None]
    unlike = bit_strings(chembl) + bit_strings(np.packbits(noise, axis=1))
    return {"like": like[:like_n], "unlike": unlike}


def table_of_tuples(lists: list[list[tuple[str, float]]], id_chars: int) -> np.ndarray:
    """Tuples to a structured array as as_array made it until now: a
    Python list per column."""
    sizes = [len(h) for h in lists]
    ids = [i for h in lists for i, _ in h]
    out = np.empty(len(ids), dtype=[("query", np.int64), ("id", f"U{id_chars}"), ("score", np.float64)])
    out["query"] = np.repeat(np.arange(len(lists), dtype=np.int64), sizes)
    out["id"] = ids
    out["score"] = np.fromiter((s for h in lists for _, s in h), dtype=np.float64, count=len(ids))
    return out


def held_bytes(result: Any) -> int:
    if isinstance(result, np.ndarray):
        return result.nbytes
    if isinstance(result, tuple) and all(isinstance(a, np.ndarray) for a in result):
        return sum(a.nbytes for a in result)
    raise TypeError(type(result))


def measure(call: Callable[[], Any], hits: int, arrays: bool) -> float:
    """Bytes per hit that call's result holds."""
    gc.collect()
    if arrays:
        return held_bytes(call()) / hits
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    result = call()
    gc.collect()
    held = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    del result
    return held / hits


# Times another build's tuple paths; it needs only calls that every version has.
BEFORE = """
import gc, json, sys, time
import korvane
strings = open(sys.argv[1]).read().split()
k, repeats, mode = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
times = {"tuples": [], "package batch_top_k": [], "package as_array=True": []}
with korvane.FPSearchEngine(sys.argv[2], mode) as engine:
    calls = {"tuples": lambda: engine._batch_top_k_exact(strings, k, 0.0),
             "package batch_top_k": lambda: engine.batch_top_k(strings, k),
             "package as_array=True": lambda: engine.batch_top_k(strings, k, as_array=True)}
    for _ in range(repeats):
        for name, call in calls.items():
            gc.collect()
            start = time.perf_counter()
            result = call()
            times[name].append(time.perf_counter() - start)
            del result
print(json.dumps(times))
"""


def time_before(folder: Path, strings: list[str], db: Path, out: Path, k: int, repeats: int,
                mode: str) -> dict[str, list[float]]:
    queries_file = out / "queries.txt"
    queries_file.write_text("\n".join(strings))
    env = dict(os.environ, PYTHONPATH=str(folder))
    done = subprocess.run([sys.executable, "-c", BEFORE, str(queries_file), str(db), str(k), str(repeats), mode],
                          env=env, cwd=str(out), check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def percentiles(seconds: list[float]) -> tuple[float, float, float]:
    p50, p90, p99 = np.percentile(np.array(seconds) * 1000.0, [50, 90, 99])
    return p50, p90, p99


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=10000)
    parser.add_argument("--k", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--mode", choices=["memory", "disk"], default="memory")
    parser.add_argument("--out", default="build/bench-arrays")
    parser.add_argument("--before", type=Path, help="a folder holding another build to time beside this one")
    parser.add_argument("--before-label", default="", help="what the --before build is, for the written table")
    parser.add_argument("--markdown", help="also write the table to this file, with the machine and the command")
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    sample = bench_data.load("sample", None)
    path = out / "sample.h5"
    if not path.exists():
        build(path, sample)
    populations = queries(sample, args.queries)
    strings = populations["like"] + populations["unlike"]
    k = args.k

    with korvane.FPSearchEngine(path, args.mode) as engine:
        id_chars = engine.fp_store.mol_id_max_chars
        paths: dict[str, tuple[Callable[[], Any], bool]] = {
            "tuples (until now)": (lambda: engine._batch_top_k_exact(strings, k, 0.0), False),
            "tuples, then as_array": (lambda: table_of_tuples(engine._batch_top_k_exact(strings, k, 0.0), id_chars),
                                      True),
            "arrays": (lambda: tuple(engine._batch_top_k_arrays(bit_words(strings, BITS), k, 0.0)), True),
            "package batch_top_k": (lambda: engine.batch_top_k(strings, k), False),
            "package as_array=True": (lambda: engine.batch_top_k(strings, k, as_array=True), True),
        }
        # The answers agree before anything is timed.
        expected = engine._batch_top_k_exact(strings, k, 0.0)
        arrays = HitArrays(*engine._batch_top_k_arrays(bit_words(strings, BITS), k, 0.0))
        assert arrays.lists() == expected == engine.batch_top_k(strings, k)
        hits = len(arrays.scores)
        del expected
        times: dict[str, list[float]] = {name: [] for name in paths}
        for _ in range(args.repeats):
            for name, (call, _) in paths.items():  # interleaved, so drift hits every path alike
                gc.collect()
                start = time.perf_counter()
                result = call()
                times[name].append(time.perf_counter() - start)
                del result
        per_hit = {name: measure(call, hits, is_array) for name, (call, is_array) in paths.items()}
        kernel = engine.kernel
    if args.before:
        for name, seconds in time_before(args.before, strings, path.resolve(), out.resolve(), k, args.repeats,
                                         args.mode).items():
            times[f"before: {name}"] = seconds

    title = (f"batch_top_k of {len(strings)} queries ({len(populations['like'])} like the database, "
             f"{len(populations['unlike'])} unlike it), k = {k}, threshold 0, {args.mode} mode, kernel {kernel}, "
             f"{hits} hits; {len(sample['fps'])} molecules; {args.repeats} runs each")
    base = percentiles(times["tuples (until now)"])[0]
    before = percentiles(times["before: package batch_top_k"])[0] if args.before else None
    head = f"{'path':31} {'median':>9} {'p90':>9} {'p99':>9}  {'speed-up':>8}"
    lines = [head + (f"  {'vs before':>9}" if before else "") + f"  {'bytes/hit':>9}   (ms)"]
    for name in times:
        p50, p90, p99 = percentiles(times[name])
        row = f"{name:31} {p50:9.1f} {p90:9.1f} {p99:9.1f}  {base / p50:7.1f}x"
        row += f"  {before / p50:8.1f}x" if before else ""
        row += f"  {per_hit[name]:9.1f}" if name in per_hit else ""
        lines.append(row)
    print(title)
    print("\n".join(lines))
    if args.markdown:
        from bench import machine

        command = "python bench/arrays.py " + shlex.join(sys.argv[1:])
        Path(args.markdown).write_text(
            f"# Hits as arrays\n\nMachine: {machine()}. Date: {time.strftime('%Y-%m-%d')}.\n\n"
            f"Command: `{command}`\n\n{title}." + (
                f" Rows marked before: {args.before_label or args.before}, timed in a process of its own after "
                "this build's runs; vs before is the speed-up over its package batch_top_k." if args.before else "")
            + "\n\n```\n" + "\n".join(lines) + "\n```\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
