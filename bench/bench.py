"""korvane against FPSim2, RDKit's BulkTanimotoSimilarity and a NumPy scan.

    python bench/bench.py [--dataset moses|sample] [--size N] [--out DIR]

Every engine runs in a subprocess of its own (clean peak memory), on the same
fingerprints (RDKit Morgan, radius 2, 1024 bits). korvane's hits are checked
against the brute-force single-precision oracle the tests use (oracle.py) for
every query and threshold; any difference fails the run. Writes
<out>/results.json, <out>/benchmarks.md and <out>/latency.png (default out:
docs/).
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import data as bench_data  # noqa: E402
from oracle import Oracle  # noqa: E402

THRESHOLDS = [0.5, 0.6, 0.7, 0.8, 0.9]
TOP_K = [1, 10, 100]
SWEEP = [0.15, 0.2, 0.25, 0.3, 0.5, 0.7]
BATCH_THRESHOLD = 0.7
UNLIMITED = 2**31 - 1
N_QUERIES = 200  # from the database, and as many held out


# ---------------------------------------------------------------- helpers

def peak_rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def bit_strings(packed: np.ndarray) -> list[str]:
    if len(packed) == 0:
        return []
    text = (np.unpackbits(packed, axis=1) + ord("0")).tobytes().decode()
    n = packed.shape[1] * 8
    return [text[i:i + n] for i in range(0, len(text), n)]


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def summary(seconds: list[float]) -> dict:
    ms = sorted(s * 1000 for s in seconds)
    q = np.percentile(ms, [25, 75]) if ms else [0, 0]
    return {"median_ms": statistics.median(ms) if ms else 0.0, "p25_ms": float(q[0]), "p75_ms": float(q[1])}


def load_all(work: Path):
    d = np.load(work / "fps.npz")
    q = np.load(work / "queries.npz")
    return d, q


# ---------------------------------------------------------------- engine runners

def run_build_korvane(work: Path, threshold: float) -> dict:
    import korvaneLib

    d = np.load(work / "fps.npz")
    path = work / f"korvane-{threshold}.h5"
    store = korvaneLib.FingerprintStore(str(path), mol_id_max_chars=15, mode="w", fpSize=1024,
                                        fp_params='{"fp_type": "Morgan", "nBits": 1024, "radius": 2}',
                                        cluster_threshold=threshold, cluster_mode="memory", cluster_parallel=True)
    packed, smiles = d["fps"], d["smiles"]
    append_s = 0.0
    for s in range(0, len(packed), 100000):
        batch = list(zip(map(str, range(s, s + len(packed[s:s + 100000]))), bit_strings(packed[s:s + 100000]),
                         smiles[s:s + 100000].tolist()))
        dt, _ = timed(lambda: store.append_fingerprints(batch))
        append_s += dt
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)  # the per-bin progress lines
    try:
        cluster_s, _ = timed(store.perform_clustering_write)
        index_s, _ = timed(store.build_mol_id_index_table)
    finally:
        os.dup2(saved, 1)
    store.close()
    return {"append_s": append_s, "cluster_s": cluster_s, "index_s": index_s,
            "file_mb": path.stat().st_size / 2**20, "peak_rss_mb": peak_rss_mb()}


def run_build_fpsim2(work: Path) -> dict:
    from FPSim2.io import create_db_file

    d = np.load(work / "fps.npz")
    path = work / "fpsim2.h5"
    source = [[smi, i] for i, smi in enumerate(d["smiles"].tolist())]
    build_s, _ = timed(lambda: create_db_file(source, str(path), "smiles", "Morgan", {"radius": 2, "fpSize": 1024}))
    return {"build_s": build_s, "file_mb": path.stat().st_size / 2**20, "peak_rss_mb": peak_rss_mb()}


def _queries(work: Path, limit: int | None = None):
    """The queries; with a limit, that many, half from each end of the list
    (from the database and held out alike)."""
    q = np.load(work / "queries.npz")
    fps, labels = q["fps"], q["labels"].tolist()
    if limit and limit < len(fps):
        half = limit // 2
        keep = list(range(half)) + list(range(len(fps) // 2, len(fps) // 2 + limit - half))
        fps, labels = fps[keep], [labels[i] for i in keep]
    return fps, labels


def run_korvane(work: Path, mode: str, threshold: float, check: bool) -> dict:
    import korvaneLib

    qfps, _ = _queries(work)
    qbits = bit_strings(qfps)
    path = str(work / f"korvane-{threshold}.h5")
    load_s, engine = timed(lambda: korvaneLib.FPSearchEngineBase(path, mode))
    rss_loaded = peak_rss_mb()
    single, hits = {}, {}
    for t in THRESHOLDS:
        times = []
        for i, q in enumerate(qbits):
            dt, r = timed(lambda: engine._search(q, t, UNLIMITED))
            times.append(dt)
            hits[(i, t)] = r
        single[str(t)] = summary(times)
    topk, top_hits = {}, {}
    for k in TOP_K:
        times = []
        for i, q in enumerate(qbits):
            dt, r = timed(lambda: engine._search(q, 0.0, k))
            times.append(dt)
            top_hits[(i, k)] = [s for _, s in r]
        topk[str(k)] = summary(times)
    batch_s, batch = timed(lambda: engine._batch_search(qbits, BATCH_THRESHOLD, UNLIMITED))
    result = {"load_s": load_s, "rss_loaded_mb": rss_loaded, "peak_rss_mb": peak_rss_mb(), "single": single,
              "topk": topk, "batch_qps": len(qbits) / batch_s}
    engine.close()
    if check:
        result["exact"] = check_exact(work, qfps, hits, top_hits, batch)
    return result


def check_exact(work, qfps, hits, top_hits, batch) -> dict:
    oracle = Oracle(np.load(work / "fps.npz")["fps"])
    bad = []
    for i, q in enumerate(qfps):
        full = oracle.hits(q, min(THRESHOLDS))
        for t in THRESHOLDS:
            want = {str(j): s for j, s in full.items() if s >= np.float32(t)}
            got = dict(hits[(i, t)])
            if got != want or len(hits[(i, t)]) != len(want):
                bad.append(("single", i, t, len(got), len(want)))
        want07 = {str(j): s for j, s in full.items() if s >= np.float32(BATCH_THRESHOLD)}
        if dict(batch[i]) != want07:
            bad.append(("batch", i))
        top = oracle.top_scores(q, max(TOP_K))
        for k in TOP_K:
            if top_hits[(i, k)] != top[:k]:
                bad.append(("topk", i, k))
    return {"queries": len(qfps), "mismatches": bad[:20], "n_mismatches": len(bad)}


def run_fpsim2(work: Path, in_memory: bool, query_limit: int | None = None) -> dict:
    from FPSim2 import FPSim2Engine
    from rdkit import DataStructs

    qfps, _ = _queries(work, query_limit)
    queries = [DataStructs.CreateFromBitString(b) for b in bit_strings(qfps)]
    path = str(work / "fpsim2.h5")
    load_s, engine = timed(lambda: FPSim2Engine(path, in_memory_fps=in_memory))
    rss_loaded = peak_rss_mb()
    search = engine.similarity if in_memory else engine.on_disk_similarity
    top = engine.top_k if in_memory else engine.on_disk_top_k
    single, counts = {}, {}
    for t in THRESHOLDS:
        times = []
        for i, q in enumerate(queries):
            dt, r = timed(lambda: search(q, t))
            times.append(dt)
            counts[f"{i}-{t}"] = len(r)
        single[str(t)] = summary(times)
    topk = {}
    for k in TOP_K:
        topk[str(k)] = summary([timed(lambda: top(q, k, 0.0))[0] for q in queries])
    batch_s, _ = timed(lambda: [search(q, BATCH_THRESHOLD) for q in queries])
    return {"load_s": load_s, "rss_loaded_mb": rss_loaded, "peak_rss_mb": peak_rss_mb(), "single": single,
            "topk": topk, "batch_qps": len(queries) / batch_s, "hit_counts": counts, "queries": len(queries)}


def run_rdkit(work: Path) -> dict:
    from rdkit import DataStructs

    qfps, _ = _queries(work)
    queries = [DataStructs.CreateFromBitString(b) for b in bit_strings(qfps)]
    packed = np.load(work / "fps.npz")["fps"]
    load_s, fps = timed(lambda: [DataStructs.CreateFromBitString(b) for s in range(0, len(packed), 100000)
                                 for b in bit_strings(packed[s:s + 100000])])
    rss_loaded = peak_rss_mb()
    times = []
    for q in queries:
        dt, _ = timed(lambda: DataStructs.BulkTanimotoSimilarity(q, fps))
        times.append(dt)
    # Brute force: one full scan per query whatever the threshold or k.
    single = {str(t): summary(times) for t in THRESHOLDS}
    topk = {str(k): summary(times) for k in TOP_K}
    return {"load_s": load_s, "rss_loaded_mb": rss_loaded, "peak_rss_mb": peak_rss_mb(), "single": single,
            "topk": topk, "batch_qps": len(times) / sum(times)}


def run_numpy_floor(work: Path) -> dict:
    qfps, _ = _queries(work)
    load_s, oracle = timed(lambda: Oracle(np.load(work / "fps.npz")["fps"]))
    rss_loaded = peak_rss_mb()
    single, window_rows = {}, {}
    for t in THRESHOLDS:
        times, rows = [], []
        for q in qfps:
            qpop = int(np.bitwise_count(q.view(np.uint64)).sum())
            lo, hi = oracle.window(qpop, t)
            dt, _ = timed(lambda: oracle.scores(q, lo, hi))
            times.append(dt)
            rows.append(hi - lo)
        single[str(t)] = summary(times)
        window_rows[str(t)] = float(statistics.median(rows))
    return {"load_s": load_s, "rss_loaded_mb": rss_loaded, "peak_rss_mb": peak_rss_mb(), "single": single,
            "window_rows": window_rows}


RUNNERS = {
    "build-korvane": lambda w, a: run_build_korvane(w, a.cluster_threshold),
    "build-fpsim2": lambda w, a: run_build_fpsim2(w),
    "korvane-memory": lambda w, a: run_korvane(w, "memory", a.cluster_threshold, a.check),
    "korvane-disk": lambda w, a: run_korvane(w, "disk", a.cluster_threshold, a.check),
    "fpsim2-memory": lambda w, a: run_fpsim2(w, True),
    "fpsim2-disk": lambda w, a: run_fpsim2(w, False, a.disk_queries),
    "rdkit-bulk": lambda w, a: run_rdkit(w),
    "numpy-floor": lambda w, a: run_numpy_floor(w),
}


OPTIONS: argparse.Namespace = argparse.Namespace(reuse=False, disk_queries=40)


def run_in_subprocess(work: Path, runner: str, cluster_threshold: float = 0.0, check: bool = False) -> dict:
    out = work / f"{runner}-{cluster_threshold}.json"
    if OPTIONS.reuse and out.exists():
        return json.loads(out.read_text())
    cmd = [sys.executable, str(Path(__file__)), "--runner", runner, "--work", str(work),
           "--cluster-threshold", str(cluster_threshold), "--disk-queries", str(OPTIONS.disk_queries)]
    cmd += ["--check"] if check else []
    print(f"  {runner}" + (f" (clustering threshold {cluster_threshold})" if runner.startswith(("korvane", "build-k"))
                           else ""), flush=True)
    subprocess.run(cmd, check=True)
    return json.loads(out.read_text())


# ---------------------------------------------------------------- report

ENGINES = [("korvane-memory", "korvane memory"), ("korvane-disk", "korvane disk"),
           ("fpsim2-memory", "FPSim2 in memory"), ("fpsim2-disk", "FPSim2 on disk"),
           ("rdkit-bulk", "RDKit BulkTanimoto"), ("numpy-floor", "NumPy window scan")]


def fmt(x: dict) -> str:
    return f"{x['median_ms']:.3g} ({x['p25_ms']:.3g}–{x['p75_ms']:.3g})"


def report(res: dict, meta: dict, out: Path) -> str:
    lines = [f"Data: {meta['dataset']}, {meta['molecules']:,} molecules in the database, "
             f"{meta['queries']} queries ({meta['queries'] // 2} from the database, {meta['queries'] // 2} held out); "
             f"RDKit Morgan radius 2, 1024 bits. korvane clustered at {meta['cluster_threshold']}.", "",
             "Single-query latency, ms: median (25th–75th percentile), all hits returned "
             f"(FPSim2 on disk: {meta['disk_queries']} of the queries, half of each kind)", "",
             "| engine | " + " | ".join(f"t = {t}" for t in THRESHOLDS) + " |",
             "|---|" + "---|" * len(THRESHOLDS)]
    for key, name in ENGINES:
        r = res[key]
        lines.append(f"| {name} | " + " | ".join(fmt(r["single"][str(t)]) for t in THRESHOLDS) + " |")
    lines += ["", "Top-k latency, ms (korvane `_search` at threshold 0.0 with `limits` k; FPSim2 `top_k`; "
                  "RDKit and the scan read everything)", "",
              "| engine | " + " | ".join(f"k = {k}" for k in TOP_K) + " | batch of "
              f"{meta['queries']} at {BATCH_THRESHOLD}, queries/s | load s | resident after load, MB | peak MB |",
              "|---|" + "---|" * (len(TOP_K) + 4)]
    for key, name in ENGINES:
        r = res[key]
        tk = " | ".join(fmt(r["topk"][str(k)]) if "topk" in r else "–" for k in TOP_K)
        qps = f"{r['batch_qps']:.1f}" if "batch_qps" in r else "–"
        lines.append(f"| {name} | {tk} | {qps} | {r['load_s']:.2f} | {r['rss_loaded_mb']:.0f} | "
                     f"{r['peak_rss_mb']:.0f} |")
    b, f = res["build-korvane"], res["build-fpsim2"]
    lines += ["", "Build", "",
              "| | time s | file MB | peak MB | includes |", "|---|---|---|---|---|",
              f"| fingerprints (shared) | {meta['fingerprint_s']:.1f} | | | RDKit Morgan from SMILES, 2 processes |",
              f"| korvane | {b['append_s'] + b['cluster_s'] + b['index_s']:.1f} | {b['file_mb']:.0f} | "
              f"{b['peak_rss_mb']:.0f} | append {b['append_s']:.1f} s + clustering {b['cluster_s']:.1f} s "
              f"+ ID index {b['index_s']:.1f} s, from the fingerprints |",
              f"| FPSim2 | {f['build_s']:.1f} | {f['file_mb']:.0f} | {f['peak_rss_mb']:.0f} | "
              "`create_db_file` from SMILES: its own fingerprinting (1 process) and writing |"]
    lines += ["", "Clustering threshold sweep (korvane memory mode)", "",
              "| clustering threshold | build s | single t = 0.7 ms | single t = 0.5 ms | top-10 ms |",
              "|---|---|---|---|---|"]
    for ct, s in sorted(res["sweep"].items(), key=lambda kv: float(kv[0])):
        lines.append(f"| {ct} | {s['build_s']:.1f} | {s['single_07']:.3g} | {s['single_05']:.3g} | "
                     f"{s['top10']:.3g} |")
    km, fm, kd, fd = res["korvane-memory"], res["fpsim2-memory"], res["korvane-disk"], res["fpsim2-disk"]
    rows07 = res["numpy-floor"].get("window_rows", {}).get("0.7", 0)
    floor_ms = rows07 * 128 / 24e9 * 1000  # the window's fingerprint bytes at 24 GB/s, one core
    single07, fp07 = km["single"]["0.7"]["median_ms"], fm["single"]["0.7"]["median_ms"]
    top10, fptop10 = km["topk"]["10"]["median_ms"], fm["topk"]["10"]["median_ms"]
    disk_ok = all(kd["single"][str(t)]["median_ms"] < fd["single"][str(t)]["median_ms"] for t in THRESHOLDS)
    mark = lambda ok: "met" if ok else "NOT met"  # noqa: E731
    lines += ["", "Goals (korvane memory mode unless said)", "",
              "| goal | korvane | peer | ratio | |", "|---|---|---|---|---|",
              f"| single query at 0.7: at most 1/5 of FPSim2 in memory | {single07:.3g} ms | {fp07:.3g} ms | "
              f"{fp07 / single07:.1f}x faster | {mark(single07 * 5 <= fp07)} |",
              f"| single query at 0.7: below the bandwidth floor of scanning the popcount window "
              f"({rows07:,.0f} fingerprints of 128 bytes at 24 GB/s) | {single07:.3g} ms | {floor_ms:.3g} ms "
              f"(NumPy scan measured: {res['numpy-floor']['single']['0.7']['median_ms']:.3g} ms) | "
              f"{floor_ms / single07:.1f}x below | {mark(single07 < floor_ms)} |",
              f"| top-10: at most 1/5 of FPSim2 `top_k` | {top10:.3g} ms | {fptop10:.3g} ms | "
              f"{fptop10 / top10:.1f}x faster | {mark(top10 * 5 <= fptop10)} |",
              f"| batch at 0.7: at least 10x FPSim2's per-query loop | {km['batch_qps']:.0f} q/s (2 cores) | "
              f"{fm['batch_qps']:.1f} q/s (1 core) | {km['batch_qps'] / fm['batch_qps']:.0f}x | "
              f"{mark(km['batch_qps'] >= 10 * fm['batch_qps'])} |",
              f"| disk mode faster than FPSim2 on disk at every threshold | "
              + ", ".join(f"{kd['single'][str(t)]['median_ms']:.3g}" for t in THRESHOLDS) + " ms | "
              + ", ".join(f"{fd['single'][str(t)]['median_ms']:.3g}" for t in THRESHOLDS) + f" ms | | {mark(disk_ok)} |"]
    exact = res["korvane-memory"].get("exact"), res["korvane-disk"].get("exact")
    lines += ["", "Exactness: korvane's hits against the brute-force single-precision oracle, every query, every "
                  "threshold, top-k scores and batch lists: " +
              ", ".join(f"{m} {e['n_mismatches']} mismatches over {e['queries']} queries"
                        for m, e in zip(("memory", "disk"), exact) if e)]
    return "\n".join(lines)


def plot(res: dict, out: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5))
    for key, name in ENGINES:
        ax.plot(THRESHOLDS, [res[key]["single"][str(t)]["median_ms"] for t in THRESHOLDS], marker="o", label=name)
    ax.set_yscale("log")
    ax.set_xlabel("Tanimoto threshold")
    ax.set_ylabel("median single-query latency, ms")
    ax.set_title("Single-query search, all hits")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out / "latency.png", dpi=120)


def machine() -> str:
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               platform.processor())
    mem = next(int(line.split()[1]) for line in open("/proc/meminfo") if line.startswith("MemTotal"))
    import korvaneLib

    # Which scoring kernels korvane's figures came from (KORVANE_ISA=scalar forces the scalar ones).
    kernel = korvaneLib.search_kernel(1024)
    return (f"{cpu}, {os.cpu_count()} cores, {mem / 2**20:.0f} GiB, Python {platform.python_version()}, "
            f"korvane search kernel {kernel}")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dataset", choices=["moses", "sample"], default="moses")
    p.add_argument("--size", type=int, default=None, help="use only the first N molecules of the database split")
    p.add_argument("--out", default=str(HERE.parent / "docs"))
    p.add_argument("--cluster-threshold", type=float, default=0.2,
                   help="korvane's clustering threshold for the main table (default 0.2, as `korvane build`)")
    p.add_argument("--sweep", default=",".join(map(str, SWEEP)))
    p.add_argument("--queries", type=int, default=N_QUERIES,
                   help=f"queries from the database, and as many held out (default {N_QUERIES})")
    p.add_argument("--disk-queries", type=int, default=40,
                   help="queries for FPSim2's on-disk engine, which takes far longer per query (default 40)")
    p.add_argument("--reuse", action="store_true", help="reuse the results of runs already in the work folder")
    p.add_argument("--runner", help=argparse.SUPPRESS)
    p.add_argument("--work", help=argparse.SUPPRESS)
    p.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()

    if args.runner:
        work = Path(args.work)
        result = RUNNERS[args.runner](work, args)
        (work / f"{args.runner}-{args.cluster_threshold}.json").write_text(json.dumps(result))
        return 0

    OPTIONS.reuse, OPTIONS.disk_queries = args.reuse, args.disk_queries
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    work = bench_data.CACHE / f"work-{args.dataset}-{args.size or 'all'}"
    work.mkdir(parents=True, exist_ok=True)
    print("data", flush=True)
    d = bench_data.load(args.dataset, args.size)
    fp_s = float(d["fingerprint_seconds"])
    np.savez(work / "fps.npz", fps=d["fps"], smiles=d["smiles"])
    rng = np.random.default_rng(7)
    n = min(args.queries, len(d["fps"]), len(d["query_fps"]))
    inside = rng.choice(len(d["fps"]), n, replace=False)
    outside = rng.choice(len(d["query_fps"]), n, replace=False)
    np.savez(work / "queries.npz", fps=np.concatenate([d["fps"][inside], d["query_fps"][outside]]),
             labels=np.array([f"db:{i}" for i in inside] + [f"held-out:{i}" for i in outside]))

    sweep = sorted(set(float(x) for x in args.sweep.split(",") if x) | {args.cluster_threshold})
    res = {"sweep": {}}
    for ct in sweep:
        build = run_in_subprocess(work, "build-korvane", ct)
        main_run = ct == args.cluster_threshold
        mem = run_in_subprocess(work, "korvane-memory", ct, check=main_run)
        res["sweep"][str(ct)] = {"build_s": build["append_s"] + build["cluster_s"] + build["index_s"],
                                 "single_07": mem["single"]["0.7"]["median_ms"],
                                 "single_05": mem["single"]["0.5"]["median_ms"],
                                 "top10": mem["topk"]["10"]["median_ms"]}
        if main_run:
            res["build-korvane"], res["korvane-memory"] = build, mem
            res["korvane-disk"] = run_in_subprocess(work, "korvane-disk", ct, check=True)
    res["build-fpsim2"] = run_in_subprocess(work, "build-fpsim2")
    for runner in ("fpsim2-memory", "fpsim2-disk", "rdkit-bulk", "numpy-floor"):
        res[runner] = run_in_subprocess(work, runner)

    meta = {"dataset": "MOSES (molsets 0.3.1)" if args.dataset == "moses" else "bundled MOSES sample",
            "disk_queries": res["fpsim2-disk"]["queries"],
            "molecules": len(d["fps"]), "queries": 2 * n, "cluster_threshold": args.cluster_threshold,
            "fingerprint_s": fp_s, "machine": machine(), "date": datetime.date.today().isoformat(),
            "command": "python bench/bench.py " + " ".join(sys.argv[1:])}
    res["meta"] = meta
    table = report(res, meta, out)
    print()
    print(f"Machine: {meta['machine']}")
    print(table)
    log = HERE / "optimization_log.md"
    (out / "benchmarks.md").write_text(
        "# Benchmarks\n\n"
        f"Machine: {meta['machine']}. Date: {meta['date']}.\n\n"
        f"Command: `{meta['command']}` (through `bash scripts/bench.sh`, which installs the peers first).\n\n"
        + table + "\n\n![Median single-query latency against threshold](latency.png)\n\n"
        + (log.read_text() if log.exists() else ""))
    (out / "results.json").write_text(json.dumps(res, indent=1))
    plot(res, out)
    failures = [e for e in (res["korvane-memory"]["exact"], res["korvane-disk"]["exact"]) if e["n_mismatches"]]
    if failures:
        print("\nkorvane's hits differ from the brute-force oracle:", failures, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
