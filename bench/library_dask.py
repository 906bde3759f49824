"""Sharded libraries on a Dask LocalCluster of two worker processes (one
thread each) beside one file: a single query against a no-op Dask round
trip, a 600-query batch on 4 and on 16 shards end to end, and the memory a
2,000-query top-1,000 batch takes on one file and on 4 and 8 shards in this
process. Every library answer is compared with the file's; any difference
fails the run.

    python bench/library_dask.py [--size N] [--before DIR] [--rounds N]

With --before, the folder holding another version of the package (its
``korvane`` folder inside) is timed too, in turns with this one (each
measurement in a fresh process, the two versions alternating --rounds times,
so that both meet the same load of a shared machine), and the table puts
them side by side: median / 90th / 99th percentile, and the ratio of the
medians. The cluster's workers import the version their client does. Data:
the first --size molecules of the MOSES training set (bench/data.py),
queries from its held-out test split. Figures are written to
bench/data/work-library-dask-<size>/library-dask.json, the table to a marked
section of docs/scale-benchmarks.md (--markdown; bench/scale.py keeps it).
"""
from __future__ import annotations

import argparse
import gc
import json
import logging
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import data as bench_data  # noqa: E402
from bench import bit_strings, machine, peak_rss_mb, percentiles, rss_mb, timed  # noqa: E402

SHARDS = (4, 8, 16)
LATENCY_QUERIES = 200
BATCH_QUERIES = 600
BATCH_REPEATS = 7
BIG_QUERIES, BIG_K = 2000, 1000
THRESHOLD, TOP = 0.7, 10
EVERY = None  # search limit: every hit
BEGIN, END = "<!-- library-dask: written by bench/library_dask.py -->", "<!-- /library-dask -->"


def prepare(size: int) -> Path:
    """The work folder with the file, the libraries and the queries, built once."""
    import korvane

    work = bench_data.CACHE / f"work-library-dask-{size}"
    work.mkdir(parents=True, exist_ok=True)
    d = bench_data.load("moses", size)
    smi = work / "train.smi"
    if not smi.exists():
        smi.with_suffix(".part").write_text("".join(f"{s} {i}\n" for i, s in enumerate(d["smiles"].tolist())))
        smi.with_suffix(".part").rename(smi)
    if not (work / "queries.npy").exists():
        np.save(work / "queries.npy", d["query_fps"][:BIG_QUERIES])
    for target, shards in [("file.h5", None)] + [(f"lib{n}", n) for n in SHARDS]:
        if not (work / target).exists():
            print(f"building {target}", flush=True)
            korvane.build_database(smi, work / target, shards=shards, jobs=2)
    return work


def _queries(work: Path) -> list[str]:
    return bit_strings(np.load(work / "queries.npy"))


def _noop(x=None):
    return x


def run_dask(work: Path) -> dict:
    """Round trips, single queries and 600-query batches on the cluster."""
    import distributed
    import korvane

    qs = _queries(work)
    single, batch = qs[:LATENCY_QUERIES], qs[:BATCH_QUERIES]
    with korvane.FPSearchEngine(work / "file.h5") as one:
        want = {"top_k": [one.top_k(q, TOP) for q in single],
                "search": [one.search(q, THRESHOLD, EVERY) for q in single],
                "batch": one.batch_search(batch, THRESHOLD, EVERY)}
    out: dict = {"libraries": {}}
    bad = []
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as client:
        for _ in range(20):
            client.submit(_noop, pure=False).result()
        out["noop_ms"] = [timed(lambda: client.submit(_noop, pure=False).result())[0] * 1000 for _ in range(200)]
        for n in (4, 16):
            with korvane.open_library(work / f"lib{n}", client=client) as lib:
                got, lib_out = {}, {}
                for call, run in (("top_k", lambda q: lib.top_k(q, TOP)),
                                  ("search", lambda q: lib.search(q, THRESHOLD, EVERY))):
                    for q in single[:10]:  # warm-up
                        run(q)
                    ms, got[call] = [], []
                    for q in single:
                        dt, hits = timed(lambda: run(q))
                        ms.append(dt * 1000)
                        got[call].append(hits)
                    lib_out[f"{call}_ms"] = ms
                lib.batch_search(batch[:20], THRESHOLD, EVERY)  # warm-up
                seconds, busiest = [], []
                for _ in range(BATCH_REPEATS):
                    with distributed.get_task_stream(client=client) as stream:
                        dt, got["batch"] = timed(lambda: lib.batch_search(batch, THRESHOLD, EVERY))
                    seconds.append(dt)
                    busiest.append(_busiest_worker_s(stream.data))
                lib_out["batch_s"], lib_out["batch_busiest_worker_s"] = seconds, busiest
            bad += [f"lib{n} {call}" for call in want if got[call] != want[call]]
            out["libraries"][f"lib{n}"] = lib_out
    out["mismatches"] = bad
    return out


def _busiest_worker_s(records: list) -> float:
    """The compute seconds of the busiest worker in a task stream: the
    least wall time the call could have taken."""
    busy: dict = {}
    for rec in records:
        if str(rec.get("key", "")).startswith("korvane-"):
            for ss in rec.get("startstops", ()):
                if ss.get("action") == "compute":
                    busy[rec.get("worker")] = busy.get(rec.get("worker"), 0.0) + ss["stop"] - ss["start"]
    return max(busy.values(), default=0.0)


def run_memory(work: Path, target: str, shape: str) -> dict:
    """Resident memory a 2,000-query top-1,000 batch adds at its peak, in
    this process (a fresh one per case, so that the peak is this batch's)."""
    import korvane

    qs = _queries(work)[:BIG_QUERIES]
    path = work / target
    engine = korvane.FPSearchEngine(path) if target.endswith(".h5") else korvane.open_library(path)
    with engine:
        engine.batch_top_k(qs[:50], BIG_K, 0.0)  # warm-up: threads, buffers
        gc.collect()
        before = rss_mb()
        seconds, hits = timed(lambda: engine.batch_top_k(qs, BIG_K, 0.0, as_array=(shape == "arrays")))
        peak = peak_rss_mb()
        rows = len(hits) if shape == "arrays" else sum(map(len, hits))
        kept = rss_mb() - before
    return {"peak_mb": peak - before, "held_mb": kept, "rows": rows, "seconds": seconds}


def _child(work: Path, package: str | None, runner: str, *args: str) -> dict:
    """A runner's figures, from a fresh process that imports the package in
    ``package`` (None: the one this process imports)."""
    out = work / f"part-{runner}-{'-'.join(args)}.json"
    env = dict(os.environ)
    if package:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (package, env.get("PYTHONPATH")) if p)
    subprocess.run([sys.executable, str(Path(__file__)), "--runner", runner, "--work", str(work), *args], check=True,
                   env=env)
    return json.loads(out.read_text())


def _fmt(values: list[float]) -> str:
    p = percentiles(values)
    return " / ".join(f"{p[k]:.3g}" for k in ("p50", "p90", "p99"))


def _med(values: list[float]) -> float:
    return float(np.median(values))


def table(res: dict) -> str:
    versions = list(res["versions"])
    runs = [res["versions"][v] for v in versions]
    compare = len(runs) == 2
    head = "| measurement | " + " | ".join(versions) + (" | before / after (medians) |" if compare else " |")
    rows = [head, "|---|" + "---|" * (len(runs) + compare)]

    def row(label: str, values: list[list[float]]) -> None:
        ratio = f" {_med(values[0]) / _med(values[1]):.2f}x |" if compare else ""
        rows.append(f"| {label} | " + " | ".join(_fmt(v) for v in values) + " |" + ratio)

    row("no-op Dask round trip, ms", [r["dask"]["noop_ms"] for r in runs])
    for n in (4, 16):
        lib = [r["dask"]["libraries"][f"lib{n}"] for r in runs]
        row(f"{n} shards: `top_k(q, {TOP})`, ms", [x["top_k_ms"] for x in lib])
        row(f"{n} shards: `search(q, {THRESHOLD}, limit=None)`, ms", [x["search_ms"] for x in lib])
    for n in (4, 16):
        lib = [r["dask"]["libraries"][f"lib{n}"] for r in runs]
        row(f"{n} shards: `batch_search` of {BATCH_QUERIES} queries at {THRESHOLD}, s", [x["batch_s"] for x in lib])
        row(f"{n} shards: that batch's busiest worker's task time, s", [x["batch_busiest_worker_s"] for x in lib])
    last = runs[-1]["dask"]
    rows += ["", f"Single query against the no-op round trip ({versions[-1]}, medians; goal: at most 2x): " + ", ".join(
        f"{n} shards {call} {_med(last['libraries'][f'lib{n}'][f'{call}_ms']) / _med(last['noop_ms']):.2f}x"
        for n in (4, 16) for call in ("top_k", "search")) + "."]
    if compare:
        cells = []
        for n in (4, 16):
            old, new = (r["dask"]["libraries"][f"lib{n}"] for r in runs)
            speed = _med(old["batch_s"]) / _med(new["batch_s"])
            # No change to how tasks are sent can take a batch below its busiest worker's own search time.
            bound = _med(old["batch_s"]) / _med(new["batch_busiest_worker_s"])
            cells.append(f"{n} shards {speed:.2f}x ({'met' if speed >= 4 else '**NOT met**'}; the most the "
                         f"{versions[1]} workers' own search time allows: {bound:.2f}x, its wall time "
                         f"{_med(new['batch_s']) / _med(new['batch_busiest_worker_s']):.2f} times that search time)")
        rows += ["", f"{BATCH_QUERIES}-query batch, {versions[0]} against {versions[1]} (medians; goal: at least 4x "
                 "faster): " + "; ".join(cells) + "."]
    rows += ["", f"Memory of `batch_top_k` of {BIG_QUERIES:,} queries at k = {BIG_K:,} (threshold 0: "
             f"{BIG_QUERIES * BIG_K:,} hits) in this process: MB of resident memory at its peak above that "
             "before the call (in brackets: still held once it returned), as lists of tuples and with "
             "`as_array=True`.", "",
             "| engine | " + " | ".join(f"lists, {v}" for v in versions) + " | "
             + " | ".join(f"arrays, {v}" for v in versions) + " |", "|---|" + "---|" * (2 * len(runs))]
    for target, label in [("file.h5", "one file")] + [(f"lib{n}", f"{n} shards") for n in (4, 8)]:
        cells = [f"{m['peak_mb']:,.0f} ({m['held_mb']:,.0f})" for shape in ("lists", "arrays")
                 for m in (r["memory"][f"{target} {shape}"] for r in runs)]
        rows.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(rows)


def write_markdown(path: Path, res: dict, command: str) -> None:
    """The table as a marked section of ``path``, replacing the one there."""
    versions = ", ".join(f"{v}: `{r['package']}`" for v, r in res["versions"].items())
    block = "\n".join([
        BEGIN, "## Libraries on Dask: one task per worker, hits merged as shards answer", "",
        f"Written by `bench/library_dask.py`. Machine: {res['machine']}. Date: {res['date']}. Command: "
        f"`{command}`. Packages timed ({versions}) in turns, each measurement in a fresh process.", "",
        f"Data: the first {res['molecules']:,} molecules of the MOSES training set (RDKit Morgan radius 2, 1024 "
        "bits), one file and libraries of 4, 8 and 16 shards built from them; queries from the MOSES test split. "
        "On a LocalCluster of 2 worker processes of one thread each, from this process: no-op task round trips, "
        f"{LATENCY_QUERIES} single queries per call, and {BATCH_REPEATS} batches per round of "
        f"{BATCH_QUERIES} queries (every hit); median / 90th / 99th percentile. Every library answer equals the "
        "file's (checked in every run).", "",
        table(res), END, ""])
    text = path.read_text() if path.exists() else ""
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        text = head + block + rest.split(END, 1)[1].lstrip("\n")
    else:
        text = text.rstrip("\n") + "\n\n" + block
    path.write_text(text)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--size", type=int, default=300_000, help="molecules of the MOSES training set (default 300000)")
    p.add_argument("--before", metavar="DIR", help="folder holding another version of the package, to time beside")
    p.add_argument("--rounds", type=int, default=2, help="turns of the cluster runs per version (default 2)")
    p.add_argument("--table", metavar="JSON", help="print (and write) the table of figures written before")
    p.add_argument("--markdown", default=str(HERE.parent / "docs" / "scale-benchmarks.md"),
                   help="file whose marked section receives the table (default docs/scale-benchmarks.md)")
    p.add_argument("--runner", help=argparse.SUPPRESS)
    p.add_argument("--work", help=argparse.SUPPRESS)
    p.add_argument("args", nargs="*", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.table:
        res = json.loads(Path(args.table).read_text())
        print(table(res))
        write_markdown(Path(args.markdown), res, res.get("command", ""))
        return 0
    if args.runner:
        work = Path(args.work)
        if args.runner == "dask":
            result = run_dask(work)
        elif args.runner == "package":
            import korvane

            result = {"package": os.path.dirname(korvane.__file__)}
        else:
            result = run_memory(work, *args.args)
        (work / f"part-{args.runner}-{'-'.join(args.args)}.json").write_text(json.dumps(result))
        return 0

    work = prepare(args.size)
    packages = {"before": os.path.abspath(args.before), "after": None} if args.before else {"after": None}
    res: dict = {"machine": machine(), "molecules": args.size, "date": time.strftime("%Y-%m-%d"),
                 "versions": {v: {"package": _child(work, path, "package")["package"], "memory": {}}
                              for v, path in packages.items()}}
    bad = []
    for turn in range(args.rounds):
        for version, path in packages.items():
            print(f"dask, {version}, round {turn + 1}", flush=True)
            got = _child(work, path, "dask")
            bad += [f"{version}: {m}" for m in got.pop("mismatches")]
            into = res["versions"][version].setdefault("dask", got)
            if into is not got:  # pool the samples of every round
                into["noop_ms"] += got["noop_ms"]
                for name, figures in got["libraries"].items():
                    for key, values in figures.items():
                        into["libraries"][name][key] += values
    for target in ("file.h5", "lib4", "lib8"):
        for shape in ("lists", "arrays"):
            for version, path in packages.items():
                print(f"memory, {version}, {target} {shape}", flush=True)
                res["versions"][version]["memory"][f"{target} {shape}"] = _child(work, path, "memory", target, shape)
    res["mismatches"] = bad
    res["command"] = "python bench/library_dask.py " + " ".join(sys.argv[1:])
    out = work / "library-dask.json"
    out.write_text(json.dumps(res, indent=1))
    print(table(res))
    write_markdown(Path(args.markdown), res, res["command"])
    print(f"\nwrote {out}")
    if bad:
        print("library answers differ from the file's:", bad, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
