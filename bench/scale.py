"""Scale-out figures of sharded libraries, for sizing korvane beyond one
machine: build time on one and two cores (one file; libraries of 4 and 16
shards; a library built on a Dask LocalCluster) beside FPSim2's
create_db_file; single-query latency and batch throughput of the file and of
the libraries searched in this process and on a LocalCluster; bytes per
molecule on disk and in memory; the search cost of one shard against its
size; the cost of merging the shards' lists; Dask's scheduling overhead per
query. Every library answer is compared with the single file's (every
query, every case, the batches); any difference fails the run.

    python bench/scale.py [--dataset moses|sample] [--size N] [--queries N] [--out DIR] [--reuse]

Same data and query populations as bench.py (the database, held-out
molecules of its source, ChEMBL molecules unlike it). Builds read the
database's SMILES from a .smi file written once into the work folder (IDs:
the row numbers, as bench.py's files). Each measurement runs in a subprocess
of its own, one after the other, so that no two timed runs share the cores.
Writes <out>/scale-results.json and <out>/scale-benchmarks.md, and a marked
block linking the latter in <out>/benchmarks.md (default out: docs/).
"""
from __future__ import annotations

import argparse
import datetime
import gc
import json
import logging
import os
import pickle
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import data as bench_data  # noqa: E402
from bench import POPULATIONS, bit_strings, machine, peak_rss_mb, percentiles, rss_mb, timed  # noqa: E402

UNLIMITED = 2**31 - 1
THRESHOLD = 0.7
TOP = 10
CASES = [f"t{THRESHOLD}", f"k{TOP}"]  # every hit at 0.7; the 10 best
N_QUERIES = 200  # per population
REPEATS = 3  # passes over the queries; each query's median is kept
BATCH_REPEATS = 3
LIBRARIES = (4, 16)
PROBE_SHARDS = (1024, 256, 64)  # shard 0 of libraries this size, for the per-shard cost
MERGE_LISTS = (4, 16, 64, 256)
MERGE_HITS = (10, 100)
FANOUT = (1, 4, 16, 64)
ATTEMPTS = 3
BEGIN, END = "<!-- scale-out: written by bench/scale.py -->", "<!-- /scale-out -->"

# What each build writes and how; "discard": only its time and size are kept.
BUILDS = {
    "file-1core": dict(target="file-1core.h5", jobs=1, shards=None, workers=0, pin=True, discard=True,
                       label="one file, `jobs=1`, pinned to one core"),
    "file-j1": dict(target="file-j1.h5", jobs=1, shards=None, workers=0, pin=False, discard=True,
                    label="one file, `jobs=1` (fingerprints in this process; clustering threads on every core)"),
    "file-j2": dict(target="file.h5", jobs=2, shards=None, workers=0, pin=False, discard=False,
                    label="one file, `jobs=2`"),
    "lib4": dict(target="lib4", jobs=2, shards=4, workers=0, pin=False, discard=False,
                 label="library of 4 shards, `jobs=2` (2 shards side by side)"),
    "lib16": dict(target="lib16", jobs=2, shards=16, workers=0, pin=False, discard=False,
                  label="library of 16 shards, `jobs=2`"),
    "lib4-dask": dict(target="lib4-dask", jobs=None, shards=4, workers=2, pin=False, discard=False,
                      label="library of 4 shards on a LocalCluster (2 worker processes, 1 thread each)"),
}


# ---------------------------------------------------------------- helpers

def _queries(scale: Path) -> tuple[list[str], list[str]]:
    q = np.load(scale / "queries.npz")
    return bit_strings(q["fps"]), q["labels"].tolist()


def _size(path: Path) -> int:
    if path.is_dir():
        return sum(p.stat().st_size for p in path.iterdir() if p.is_file())
    return path.stat().st_size


def _call(case: str):
    """The public call of a case, on any engine (file or library)."""
    if case[0] == "t":
        t = float(case[1:])
        return lambda engine, q: engine.search(q, threshold=t, limit=UNLIMITED)
    k = int(case[1:])
    return lambda engine, q: engine.top_k(q, k)


def _batch(engine, queries: list[str]):
    return engine.batch_search(queries, threshold=THRESHOLD, limit=UNLIMITED)


def _local_cluster(workers: int):
    import distributed

    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=logging.ERROR)
    return cluster, distributed.Client(cluster)


def _noop(x=None):
    return x


def _pin_to_one_core() -> None:
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def _passes(engine, qbits: list[str], case: str, repeats: int = REPEATS) -> tuple[list[float], list]:
    """(each query's median ms over ``repeats`` whole passes, the first pass's answers)."""
    call = _call(case)
    for q in qbits[:20]:  # warm-up
        call(engine, q)
    runs, answers = [], []
    for r in range(repeats):
        ms = []
        for q in qbits:
            dt, hits = timed(lambda: call(engine, q))
            ms.append(dt * 1000)
            if r == 0:
                answers.append(hits)
        runs.append(ms)
    return [float(x) for x in np.median(np.array(runs), axis=0)], answers


def _differences(name: str, got: dict, want: dict) -> list:
    """Where ``got`` (case -> answers per query) differs from ``want``."""
    bad = []
    for case, answers in got.items():
        for i, (a, b) in enumerate(zip(answers, want[case])):
            if a != b:
                bad.append([name, case, i, len(a), len(b)])
    return bad


# ---------------------------------------------------------------- runners (each in a subprocess)

def run_build(scale: Path, kind: str) -> dict:
    plan = BUILDS[kind]
    if plan["pin"]:
        _pin_to_one_core()  # before the OpenMP runtime is loaded, so it starts one thread
    import korvane

    target = scale / plan["target"]
    cluster = client = None
    start_s = None
    if plan["workers"]:
        start_s, (cluster, client) = timed(lambda: _local_cluster(plan["workers"]))
    try:
        seconds, report = timed(lambda: korvane.build_database(str(scale / "train.smi"), str(target),
                                                               jobs=plan["jobs"], shards=plan["shards"],
                                                               client=client, overwrite=True))
        workers_peak = list(client.run(peak_rss_mb).values()) if client else []
    finally:
        if client is not None:
            client.close()
            cluster.close()
    result = {"kind": kind, "seconds": seconds, "molecules": report.molecules, "failed": report.failed,
              "disk_bytes": _size(target), "peak_rss_mb": peak_rss_mb(),
              "workers_peak_mb": workers_peak, "cluster_start_s": start_s,
              "cores": len(os.sched_getaffinity(0))}
    if plan["shards"]:
        manifest = json.loads((target / "korvane-library.json").read_text())
        result["shard_molecules"] = [s["molecules"] for s in manifest["shards"]]
        result["shard_sha256"] = [s["sha256"] for s in manifest["shards"]]
    if plan["discard"]:
        target.unlink()
    return result


def run_probes(scale: Path) -> dict:
    """Shard 0 of libraries of PROBE_SHARDS shards, each written as the
    library would write it (same molecules, same build)."""
    import korvane
    from korvane.library import shard_of

    rows = [line.split() for line in (scale / "train.smi").read_text().splitlines()]
    out = {}
    for shards in PROBE_SHARDS:
        items = [(mol_id, smi) for smi, mol_id in rows if shard_of(mol_id, shards) == 0]
        if len(items) < 50:  # a small data set: no shard worth timing
            continue
        path = scale / f"probe-{shards}.h5"
        seconds, report = timed(lambda: korvane.build_database(items, str(path), jobs=2, overwrite=True))
        out[str(shards)] = {"molecules": report.molecules, "seconds": seconds}
    return out


def run_search_local(scale: Path) -> dict:
    """The single file and the libraries searched in this process: load,
    memory held, per-query times (whole passes, one engine after the other), batches;
    every library answer against the file's."""
    import korvane

    qbits, labels = _queries(scale)
    openers = [("file", lambda: korvane.FPSearchEngine(str(scale / "file.h5"), "memory"))]
    openers += [(f"lib{n}", lambda n=n: korvane.open_library(str(scale / f"lib{n}"), "memory")) for n in LIBRARIES]
    engines, loads = {}, {}
    for name, opener in openers:
        gc.collect()
        before = rss_mb()
        load_s, engines[name] = timed(opener)
        gc.collect()
        loads[name] = {"load_s": load_s, "held_mb": rss_mb() - before}
    # Libraries opened without checksum checks: what verification adds to opening.
    for n in LIBRARIES:
        s, lib = timed(lambda: korvane.open_library(str(scale / f"lib{n}"), "memory", verify=False))
        lib.close()
        loads[f"lib{n}"]["load_noverify_s"] = s
    names = list(engines)
    times = {n: {} for n in names}
    answers = {n: {} for n in names}
    for case in CASES:
        for name in names:
            times[name][case], answers[name][case] = _passes(engines[name], qbits, case)
    batch = {}
    for name in names:
        _batch(engines[name], qbits[:20])
        runs = []
        for r in range(BATCH_REPEATS):
            dt, hits = timed(lambda: _batch(engines[name], qbits))
            runs.append(dt)
            if r == 0:
                answers[name]["batch"] = hits
        batch[name] = {"seconds": runs, "qps": len(qbits) / float(np.median(runs))}
    for name in names:
        engines[name].close()
    want = dict(answers["file"])
    want["batch"] = answers["file"][f"t{THRESHOLD}"]  # a batch answers as the single searches do
    bad = _differences("file", {"batch": answers["file"]["batch"]}, want)
    for name in names[1:]:
        bad += _differences(name, answers[name], want)
    with open(scale / "answers-file.pkl", "wb") as f:
        pickle.dump(want, f)
    return {"labels": labels, "loads": loads, "times": times, "batch": batch, "mismatches": bad[:20],
            "n_mismatches": len(bad), "compared": {n: sum(len(a) for a in answers[n].values()) for n in names[1:]},
            "hits_per_query_t": float(np.mean([len(h) for h in want[f"t{THRESHOLD}"]]))}


def run_shard_cost(scale: Path) -> dict:
    """One query against one shard file, for shard files of growing size."""
    import korvane
    from korvane.library import file_sha256

    qbits, labels = _queries(scale)
    files = [(f"shard 0 of {n}", scale / f"probe-{n}.h5") for n in PROBE_SHARDS
             if (scale / f"probe-{n}.h5").exists()]
    for n in sorted(LIBRARIES, reverse=True):
        manifest = json.loads((scale / f"lib{n}" / "korvane-library.json").read_text())
        files.append((f"shard 0 of {n}", scale / f"lib{n}" / manifest["shards"][0]["file"]))
    files.append(("the whole file", scale / "file.h5"))
    rows = []
    for label, path in files:
        gc.collect()
        before = rss_mb()
        load_s, engine = timed(lambda: korvane.FPSearchEngine(str(path), "memory"))
        gc.collect()
        held = rss_mb() - before
        row = {"label": label, "molecules": engine.fp_store.num_mols, "disk_bytes": path.stat().st_size,
               "load_s": load_s, "held_mb": held, "times": {}}
        for case in CASES:
            row["times"][case], _ = _passes(engine, qbits, case)
        engine.close()
        rows.append(row)
    # Checksum verification reads each shard once when a library opens.
    whole = scale / "file.h5"
    file_sha256(str(whole))  # from the page cache, as the timing below
    sha_s, _ = timed(lambda: file_sha256(str(whole)))
    return {"labels": labels, "rows": rows, "sha256_mb_s": whole.stat().st_size / 2**20 / sha_s}


def _worker_cpu(pids: dict) -> dict:
    import psutil

    out = {}
    for address, pid in pids.items():
        t = psutil.Process(pid).cpu_times()
        out[address] = t.user + t.system
    return out


def _own_cpu() -> float:
    t = os.times()
    return t.user + t.system


def _task_records(stream: list, prefix: str) -> list[tuple[float, float, str]]:
    """(compute start, compute stop, worker) of every task whose key starts
    with ``prefix``, in worker clock (the same machine's)."""
    out = []
    for rec in stream:
        if not str(rec.get("key", "")).startswith(prefix):
            continue
        for ss in rec.get("startstops", ()):
            if ss.get("action") == "compute":
                out.append((ss["start"], ss["stop"], rec.get("worker", "")))
    return sorted(out)


def run_dask(scale: Path, workers: int) -> dict:
    """Libraries on a LocalCluster of ``workers`` worker processes (one
    thread each): loading and memory on the workers, per-query latency (two
    workers only) and its make-up from the workers' own task times, trivial
    round trips, and the batch with the workers' busy time and CPU."""
    import distributed
    import korvane

    qbits, labels = _queries(scale)
    with open(scale / "answers-file.pkl", "rb") as f:
        want = pickle.load(f)
    start_s, (cluster, client) = timed(lambda: _local_cluster(workers))
    result = {"workers": workers, "cluster_start_s": start_s, "labels": labels, "libraries": {}}
    bad = []
    try:
        pids = client.run(os.getpid)
        if workers == 2:
            for _ in range(20):
                client.submit(_noop, pure=False).result()
            # n tasks sent one submit each (as a library call sends its
            # workers' tasks) and as one graph (client.map: one message).
            trips = {}
            for n in FANOUT:
                for how, send in (("submits", lambda: [client.submit(_noop, i, pure=False) for i in range(n)]),
                                  ("one graph", lambda: client.map(_noop, range(n), pure=False))):
                    ms = [timed(lambda: client.gather(send()))[0] * 1000 for _ in range(100)]
                    trips[f"{n} {how}"] = percentiles(ms)
            result["round_trip_ms"] = trips
            info = [timed(client.scheduler_info)[0] * 1000 for _ in range(200)]
            result["scheduler_info_ms"] = percentiles(info)
        for n in LIBRARIES:
            name = f"lib{n}"
            folder = scale / ("lib4-dask" if n == 4 else name)  # the library the cluster built, where there is one
            before = client.run(rss_mb)
            load_s, engine = timed(lambda: korvane.open_library(str(folder), "memory", client=client))
            after = client.run(rss_mb)
            lib = {"folder": folder.name, "load_s": load_s,
                   "held_mb": sum(after[w] - before[w] for w in after), "times": {}, "make_up": {}}
            got = {}
            if workers == 2:
                for case in CASES:
                    lib["times"][case], got[case] = _passes(engine, qbits, case)
                    # One more pass with the scheduler's task stream: each
                    # query's wall time against its slowest shard's own time.
                    call = _call(case)
                    windows = []
                    with distributed.get_task_stream(client=client) as stream:
                        for q in qbits:
                            t0 = time.time()
                            call(engine, q)
                            windows.append((t0, time.time()))
                    tasks = _task_records(stream.data, "korvane-top_k-")
                    starts = [t[0] for t in tasks]
                    slowest, before_first, after_last = [], [], []
                    for t0, t1 in windows:
                        lo, hi = np.searchsorted(starts, t0), np.searchsorted(starts, t1)
                        mine = tasks[lo:hi]
                        if len(mine) != min(n, workers):  # one task per worker serving shards
                            continue  # a record lost or misplaced: leave the query out
                        slowest.append((t1 - t0 - max(b - a for a, b, _ in mine)) * 1000)
                        before_first.append((min(a for a, _, _ in mine) - t0) * 1000)
                        after_last.append((t1 - max(b for _, b, _ in mine)) * 1000)
                    lib["make_up"][case] = {
                        "queries": len(slowest),
                        "wall_minus_slowest_shard_ms": percentiles(slowest),
                        "call_to_first_task_ms": percentiles(before_first),
                        "last_task_to_answer_ms": percentiles(after_last),
                        "shard_task_ms": percentiles([(b - a) * 1000 for a, b, _ in tasks])}
            _batch(engine, qbits[:20])  # warm-up
            runs, evidence = [], []
            for r in range(BATCH_REPEATS):
                cpu0, own0 = _worker_cpu(pids), _own_cpu()
                with distributed.get_task_stream(client=client) as stream:
                    t0 = time.time()
                    hits = _batch(engine, qbits)
                    t1 = time.time()
                cpu1, own1 = _worker_cpu(pids), _own_cpu()
                if r == 0:
                    got["batch"] = hits
                tasks = _task_records(stream.data, "korvane-top_k-")
                busy = {}
                for a, b, w in tasks:
                    busy[w] = busy.get(w, 0.0) + (b - a)
                runs.append(t1 - t0)
                evidence.append({
                    "wall_s": t1 - t0, "tasks": len(tasks),
                    "task_s": [b - a for a, b, _ in tasks],
                    "busy_s_per_worker": sorted(busy.values(), reverse=True),
                    "call_to_first_task_s": (tasks[0][0] - t0) if tasks else None,
                    "last_task_to_answer_s": (t1 - max(b for _, b, _ in tasks)) if tasks else None,
                    "worker_cpu_s": sorted((cpu1[w] - cpu0[w] for w in cpu1), reverse=True),
                    "client_cpu_s": own1 - own0})
            lib["batch"] = {"seconds": runs, "qps": len(qbits) / float(np.median(runs)), "evidence": evidence}
            engine.close()
            bad += _differences(f"{name} on {workers} worker(s)", got, want)
            lib["compared"] = sum(len(a) for a in got.values())
            result["libraries"][name] = lib
    finally:
        client.close()
        cluster.close()
    result["mismatches"], result["n_mismatches"] = bad[:20], len(bad)
    return result


def run_merge(scale: Path) -> dict:
    """n shards' best-first answers of h hits to one query merged as a
    library merges them (korvaneLib.merge_top_k, one shard after another):
    cut to h (a top-h query) and whole (a threshold search's every hit)."""
    from korvaneLib import merge_top_k

    rng = np.random.default_rng(11)
    out = []
    for n in MERGE_LISTS:
        for h in MERGE_HITS:
            answers = []
            for _ in range(n):
                ids = np.array([str(x).encode() for x in rng.integers(0, 1_584_663, h)])
                scores = rng.random(h)
                order = np.lexsort((ids, -scores))
                answers.append((np.array([0, h], dtype=np.int64), ids[order], scores[order]))
            row = {"lists": n, "hits": h}

            def merged(k):
                answer = answers[0]
                for part in answers[1:]:
                    answer = merge_top_k(answer, part, k)
                return answer

            for label, k in (("cut", h), ("whole", UNLIMITED)):
                calls = max(1, int(2000 / n))
                merged(k)
                samples = []
                for _ in range(7):
                    dt, _ = timed(lambda: [merged(k) for _ in range(calls)])
                    samples.append(dt / calls * 1e6)
                row[f"{label}_us"] = float(np.median(samples))
            out.append(row)
    return {"rows": out}


RUNNERS = {f"build-{k}": (lambda k: lambda s: run_build(s, k))(k) for k in BUILDS}
RUNNERS.update({"probes": run_probes, "search-local": run_search_local, "shard-cost": run_shard_cost,
                "dask-2": lambda s: run_dask(s, 2), "dask-1": lambda s: run_dask(s, 1), "merge": run_merge})


def run_in_subprocess(scale: Path, runner: str, args: argparse.Namespace) -> dict:
    out = scale / f"{runner}.json"
    if args.reuse and out.exists():
        return json.loads(out.read_text())
    # The machine may be shared: a run that met another heavy process is
    # run again once the machine is idle (with --wait-idle), up to ATTEMPTS.
    for attempt in range(1, ATTEMPTS + 1):
        seen = wait_for_idle(args.wait_idle)
        print(f"  {runner}" + (f" (attempt {attempt})" if attempt > 1 else ""), flush=True)
        start = time.perf_counter()
        child = subprocess.Popen([sys.executable, str(Path(__file__)), "--runner", runner, "--scale-dir", str(scale)])
        while child.poll() is None:
            seen += [p for p in busy_elsewhere() if p not in seen]
            time.sleep(5)
        if child.returncode:
            raise subprocess.CalledProcessError(child.returncode, child.args)
        seconds = time.perf_counter() - start
        if not seen or not args.wait_idle:
            break
        print("  other heavy processes ran beside it:\n    " + "\n    ".join(seen), flush=True)
    result = json.loads(out.read_text())
    result.update(runner_s=seconds, others_running=seen, attempts=attempt)
    out.write_text(json.dumps(result))
    return result


def busy_elsewhere() -> list[str]:
    """Other heavy processes (tests, builds, benchmarks, Dask) that would
    share the cores with a timed run."""
    import psutil

    me = psutil.Process()
    mine = {me.pid} | {p.pid for p in me.children(recursive=True)} | {p.pid for p in me.parents()}
    found = []
    for p in psutil.process_iter(["pid", "cmdline"]):
        cmd = " ".join(p.info["cmdline"] or [])
        if p.info["pid"] not in mine and any(w in cmd for w in ("pytest", "bench.py", "scale.py", "dask ",
                                                                 "distributed", "ninja", "cmake --build",
                                                                 "cc1plus", "multiprocessing")):
            found.append(f"{p.info['pid']}: {cmd[:100]}")
    return found


def wait_for_idle(minutes: float) -> list[str]:
    """Waits up to ``minutes`` for other heavy processes to end; returns
    those still running (and warns) when the wait is over."""
    deadline = time.monotonic() + minutes * 60
    others = busy_elsewhere()
    while others and time.monotonic() < deadline:
        time.sleep(20)
        others = busy_elsewhere()
    if others:
        print("  warning: other heavy processes are running:\n    " + "\n    ".join(others), flush=True)
    return others


# ---------------------------------------------------------------- FPSim2's build

def fpsim2_build(work: Path, molecules: int) -> dict:
    """FPSim2's create_db_file on the same SMILES: bench.py's figure when its
    file holds this many molecules, else measured now by bench.py's runner."""
    import h5py

    figure, db = work / "build-fpsim2-0.0.json", work / "fpsim2.h5"

    def same_data() -> bool:
        if not (figure.exists() and db.exists()):
            return False
        with h5py.File(db, "r") as f:
            return f["fps"].shape[0] == molecules

    reused = same_data()
    if not reused:
        print("  build-fpsim2 (bench.py's runner)", flush=True)
        subprocess.run([sys.executable, str(HERE / "bench.py"), "--runner", "build-fpsim2", "--work", str(work),
                        "--cluster-threshold", "0.0"], check=True)
    return {**json.loads(figure.read_text()), "reused": reused}


# ---------------------------------------------------------------- report

def _pops(labels: list[str]) -> list[tuple[str, str]]:
    present = {label.split(":")[0] for label in labels}
    return [(p, name) for p, name in POPULATIONS if p in present]


def _sel(ms: list[float], labels: list[str], pop: str | None) -> list[float]:
    return [x for x, label in zip(ms, labels) if pop is None or label.split(":")[0] == pop]


def _fmt(p: dict) -> str:
    return f"{p['p50']:.3g} / {p['p90']:.3g} / {p['p99']:.3g}"


def _case_name(case: str) -> str:
    return f"t = {case[1:]}" if case[0] == "t" else f"top-{case[1:]}"


def _mark(ok: bool) -> str:
    return "met" if ok else "**NOT met**"


def report(res: dict) -> tuple[str, dict]:
    """The markdown tables, and the goals' verdicts."""
    meta, builds, local, shard, d2, d1, merge, fp = (res["meta"], res["builds"], res["search-local"],
                                                    res["shard-cost"], res["dask-2"], res["dask-1"],
                                                    res["merge"], res["fpsim2"])
    n = meta["molecules"]
    labels = local["labels"]
    pops = _pops(labels)
    goals = {}
    L = [f"Machine: {meta['machine']}. **This machine has only 2 cores**: every run below shares them — "
         "the in-process runs with their own threads, the cluster runs among the client, the scheduler "
         "(in the client's process) and the workers. Date: " + meta["date"] + ".", "",
         f"Data: {meta['dataset']}, {n:,} molecules; RDKit Morgan radius 2, 1024 bits; clustering threshold 0.2. "
         "Queries: " + ", ".join(f"{meta['population_sizes'][p]} from the {name}" for p, name in pops) + ".", "",
         f"Command: `{meta['command']}` (through `bash scripts/scale.sh`). The measurement runs took "
         f"{meta['runs_s'] / 60:.0f} minutes in all.", ""]
    shared = [f"build-{k}" for k, b in builds.items() if b.get("others_running")]
    shared += [r for r in ("probes", "search-local", "shard-cost", "dask-2", "dask-1", "merge")
               if res[r].get("others_running")]
    L += ["No other heavy process (tests, builds, benchmarks, Dask) ran beside any timed run (checked every 5 s)."
          if not shared else "**These runs shared the cores with other heavy processes** (their figures are "
          "pessimistic): " + ", ".join(shared) + ".", ""]

    # Build
    base = builds["file-j1"]["seconds"]
    L += ["### Build", "",
          "From the same SMILES file (fingerprinting included), clustering at 0.2, ID index written. "
          "Molecules per second per core: the build rate divided by the cores it ran on.", "",
          "| build | cores | s | molecules/s | per core | vs one file `jobs=1` | MB on disk | bytes/molecule | "
          "peak MB (this process; largest Dask worker) |", "|---|---|---|---|---|---|---|---|---|"]
    for kind, plan in BUILDS.items():
        b = builds[kind]
        cores = 1 if plan["pin"] else 2
        rate = b["molecules"] / b["seconds"]
        worker_peak = f"; {max(b['workers_peak_mb']):.0f}" if b["workers_peak_mb"] else ""
        L.append(f"| {plan['label']} | {cores} | {b['seconds']:.1f} | {rate:,.0f} | {rate / cores:,.0f} | "
                 f"{base / b['seconds']:.2f}x | {b['disk_bytes'] / 2**20:.0f} | {b['disk_bytes'] / n:.0f} | "
                 f"{b['peak_rss_mb']:.0f}{worker_peak} |")
    L.append(f"| FPSim2 `create_db_file` (1 process{'; bench.py' if fp['reused'] else ''}) | 1 | "
             f"{fp['build_s']:.1f} | {n / fp['build_s']:,.0f} | {n / fp['build_s']:,.0f} | "
             f"{base / fp['build_s']:.2f}x | {fp['file_mb']:.0f} | {fp['file_mb'] * 2**20 / n:.0f} | "
             f"{fp['peak_rss_mb']:.0f} |")
    two = base / builds["file-j2"]["seconds"]
    pinned = builds["file-1core"]["seconds"] / builds["file-j2"]["seconds"]
    goals["build_2core_speedup"] = {"value": two, "against_pinned": pinned, "need": 1.8, "met": two >= 1.8}
    dask = builds["lib4-dask"]
    L += ["", f"Goal: the build on two cores at least 1.8 times faster than the one-core build: one file "
              f"`jobs=2` against `jobs=1`: {two:.3f}x ({_mark(two >= 1.8)}); against `jobs=1` pinned to one "
              f"core: {pinned:.3f}x. The LocalCluster's start ({dask['cluster_start_s']:.1f} s) is not in its "
              "build time.", ""]

    # Single query
    rows = [("the single file, this process", local, "file"),
            *[(f"{k} shards, this process", local, f"lib{k}") for k in LIBRARIES],
            *[(f"{k} shards, LocalCluster of 2 workers", d2["libraries"][f"lib{k}"], None) for k in LIBRARIES]]

    def times_of(src, key, case):
        return src["times"][key][case] if key else src["times"][case]

    file_stats = {(pop, case): percentiles(_sel(local["times"]["file"][case], labels, pop))
                  for pop, _ in pops for case in CASES}
    L += ["### Single-query latency", "",
          f"Milliseconds per query, median / 90th / 99th percentile (each query's median of {REPEATS} whole "
          "passes), memory mode, through `search(q, 0.7, limit=every hit)` and `top_k(q, 10)`; in brackets the "
          "ratio of the median to the single file's. A library in this process searches its shards from a "
          "thread pool (2 threads); on the cluster each query is one task per worker, which searches the "
          "shards placed on it and merges their hits there.", ""]
    for pop, name in pops:
        L += [f"{name[0].upper() + name[1:]}", "", "| engine | " + " | ".join(_case_name(c) for c in CASES) + " |",
              "|---|" + "---|" * len(CASES)]
        for label, src, key in rows:
            cells = []
            for case in CASES:
                p = percentiles(_sel(times_of(src, key, case), labels, pop))
                cells.append(f"{_fmt(p)} ({p['p50'] / file_stats[(pop, case)]['p50']:.2f}x)")
            L.append(f"| {label} | " + " | ".join(cells) + " |")
        L.append("")
    L += ["Goal: a library searched in this process no slower than 1.2 times the single file per query (ratio "
          "of the medians; the 99th percentiles' ratio beside it):", "",
          "| population | case | " + " | ".join(f"{k} shards" for k in LIBRARIES) + " |",
          "|---|---|" + "---|" * len(LIBRARIES)]
    ratio_ok = True
    goals["library_latency_ratio"] = []
    for pop, name in pops:
        for case in CASES:
            cells = []
            for k in LIBRARIES:
                p = percentiles(_sel(local["times"][f"lib{k}"][case], labels, pop))
                r50, r99 = p["p50"] / file_stats[(pop, case)]["p50"], p["p99"] / file_stats[(pop, case)]["p99"]
                ok = r50 <= 1.2
                ratio_ok &= ok
                goals["library_latency_ratio"].append({"population": pop, "case": case, "shards": k,
                                                       "median_ratio": r50, "p99_ratio": r99, "met": ok})
                cells.append(f"{r50:.2f}x, p99 {r99:.2f}x: {_mark(ok)}")
            L.append(f"| {pop} | {_case_name(case)} | " + " | ".join(cells) + " |")
    L.append("")

    # Batch
    L += ["### Batch throughput", "",
          f"All {len(labels)} queries in one `batch_search` at {THRESHOLD}, every hit; queries per second, "
          f"median of {BATCH_REPEATS} batches ({local['hits_per_query_t']:.1f} hits per query on average). "
          "In this process: the native batch on 2 threads (a library: "
          "its shards one after another, each on both threads). On a LocalCluster: one task per worker, "
          "on its single thread, for the shards placed on it.", "",
          "| engine | queries/s | vs the single file |", "|---|---|---|"]
    fq = local["batch"]["file"]["qps"]
    L.append(f"| the single file, this process | {fq:.0f} | 1.00x |")
    for k in LIBRARIES:
        q = local["batch"][f"lib{k}"]["qps"]
        L.append(f"| {k} shards, this process | {q:.0f} | {q / fq:.2f}x |")
    for k in LIBRARIES:
        for d in (d1, d2):
            q = d["libraries"][f"lib{k}"]["batch"]["qps"]
            L.append(f"| {k} shards, LocalCluster of {d['workers']} worker{'s' * (d['workers'] > 1)} | {q:.0f} | "
                     f"{q / fq:.2f}x |")
    L += ["", "Goal: two workers at least 1.7 times one worker's throughput:", ""]
    goals["two_workers_speedup"] = []
    for k in LIBRARIES:
        s = d2["libraries"][f"lib{k}"]["batch"]["qps"] / d1["libraries"][f"lib{k}"]["batch"]["qps"]
        goals["two_workers_speedup"].append({"shards": k, "value": s, "need": 1.7, "met": s >= 1.7})
        L.append(f"- {k} shards: {s:.3f}x ({_mark(s >= 1.7)})")
    L += ["", "Where a cluster batch's time goes (the median batch of each run; the workers' own task times come "
              "from the scheduler's task stream, CPU seconds from the processes): busy = the sum of a worker's "
              "task compute times; the ideal wall time is the busiest worker's; CPU demand = all CPU seconds "
              "(client and scheduler process plus workers) over 2 cores x the wall time.", "",
          "| run | wall s | shard task s (min-max) | busy s per worker | call to first task s | last task to "
          "answer s (results back, merge) | worker CPU s | client+scheduler CPU s | CPU demand of 2 cores |",
          "|---|---|---|---|---|---|---|---|---|"]
    for k in LIBRARIES:
        for d in (d1, d2):
            ev = d["libraries"][f"lib{k}"]["batch"]["evidence"]
            e = sorted(ev, key=lambda x: x["wall_s"])[len(ev) // 2]
            demand = (sum(e["worker_cpu_s"]) + e["client_cpu_s"]) / (2 * e["wall_s"])
            L.append(f"| {k} shards, {d['workers']} worker{'s' * (d['workers'] > 1)} | {e['wall_s']:.3f} | "
                     f"{min(e['task_s']):.3f}-{max(e['task_s']):.3f} | "
                     + ", ".join(f"{b:.3f}" for b in e["busy_s_per_worker"]) +
                     f" | {e['call_to_first_task_s']:.3f} | {e['last_task_to_answer_s']:.3f} | "
                     + ", ".join(f"{c:.2f}" for c in e["worker_cpu_s"]) +
                     f" | {e['client_cpu_s']:.2f} | {demand:.0%} |")
    L.append("")

    # Memory and disk
    L += ["### Bytes per molecule", "",
          "On disk: the files' sizes (a library: every shard and its manifest). In memory: resident memory after "
          "loading less before (a cluster: summed over its workers), memory mode. Load: opening, with the "
          "shards' SHA-256 checks (in brackets: without them).", "",
          "| | molecules | MB on disk | bytes/molecule on disk | MB held | bytes/molecule in memory | load s |",
          "|---|---|---|---|---|---|---|"]
    disk = {"file": builds["file-j2"]["disk_bytes"], **{f"lib{k}": builds[f"lib{k}"]["disk_bytes"] for k in LIBRARIES}}
    for key, label in [("file", "the single file")] + [(f"lib{k}", f"{k} shards, this process") for k in LIBRARIES]:
        ld = local["loads"][key]
        extra = f" ({ld['load_noverify_s']:.2f})" if "load_noverify_s" in ld else ""
        L.append(f"| {label} | {n:,} | {disk[key] / 2**20:.0f} | {disk[key] / n:.0f} | {ld['held_mb']:.0f} | "
                 f"{ld['held_mb'] * 2**20 / n:.0f} | {ld['load_s']:.2f}{extra} |")
    for k in LIBRARIES:
        lib = d2["libraries"][f"lib{k}"]
        L.append(f"| {k} shards, LocalCluster of 2 workers | {n:,} | {disk[f'lib{k}'] / 2**20:.0f} | "
                 f"{disk[f'lib{k}'] / n:.0f} | {lib['held_mb']:.0f} | {lib['held_mb'] * 2**20 / n:.0f} | "
                 f"{lib['load_s']:.2f} |")
    L += ["", f"SHA-256 of a shard file read from the page cache: {shard['sha256_mb_s']:.0f} MB/s on one core "
              "(the check on opening reads every shard whole once).", ""]

    # Per-shard cost
    L += ["### Search cost of one shard against its size", "",
          "`korvane.FPSearchEngine` on one shard file (shard 0 of a library of that many shards; the last row "
          "is the whole set), memory mode, one thread; ms per query, median / 90th / 99th percentile over "
          "every query, then the medians of the database's and the unlike (ChEMBL) population.", "",
          "| shard | molecules | MB held | " + " | ".join(
              f"{_case_name(c)}: all | {_case_name(c)}: db, chembl medians" for c in CASES) + " |",
          "|---|---|---|" + "---|---|" * len(CASES)]
    for row in shard["rows"]:
        cells = []
        for case in CASES:
            ms = row["times"][case]
            meds = [percentiles(_sel(ms, shard["labels"], p))["p50"] for p in ("db", "chembl")]
            cells.append(f"{_fmt(percentiles(ms))} | " + ", ".join(f"{m:.3g}" for m in meds))
        L.append(f"| {row['label']} | {row['molecules']:,} | {row['held_mb']:.0f} | " + " | ".join(cells) + " |")
    L.append("")

    # Merge
    L += ["### Merging the shards' lists", "",
          "n best-first answers of h hits each to one query merged one after another with the native "
          "`korvaneLib.merge_top_k`, as a library merges its shards' answers, microseconds per call: cut to h "
          "(a top-h query) and whole (a threshold search keeps every hit).", "",
          "| lists | hits each | cut to h, µs | whole, µs |", "|---|---|---|---|"]
    for row in merge["rows"]:
        L.append(f"| {row['lists']} | {row['hits']} | {row['cut_us']:.0f} | {row['whole_us']:.0f} |")
    L.append("")

    # Scheduling
    rt = d2["round_trip_ms"]
    L += ["### Dask scheduling overhead per query", "",
          "Trivial tasks' round trip from this client on the LocalCluster of 2 workers: n no-op tasks sent "
          "with one `submit` each (as a library call sends one task per worker) or as one graph "
          "(`client.map`), then gathered; and `Client.scheduler_info()`, which every library call on a "
          "cluster asks for to place its tasks. ms, median / 90th / 99th percentile over 100 calls (200 for "
          "`scheduler_info`). Dask batches the client's messages to the scheduler every 10 ms and the "
          "scheduler's to a worker every 5 ms, so a round trip rarely takes less than about 10 ms.", "",
          "| tasks per call | one submit each, ms | one graph, ms |", "|---|---|---|"]
    for k in FANOUT:
        L.append(f"| {k} | {_fmt(rt[f'{k} submits'])} | {_fmt(rt[f'{k} one graph'])} |")
    L += [f"| `scheduler_info()` | {_fmt(d2['scheduler_info_ms'])} | |", "",
          "A library query on the cluster taken apart, from the scheduler's task stream: wall time less the "
          "slowest shard task's own compute time (all of that is scheduling, transfer and the merge), the time "
          "from the call to the first task's start, and from the last task's end to the answer; ms, median / "
          "90th / 99th percentile over every query.", "",
          "| library | case | shard task ms | wall less slowest shard | call to first task | last task to "
          "answer |", "|---|---|---|---|---|---|"]
    for k in LIBRARIES:
        for case in CASES:
            m = d2["libraries"][f"lib{k}"]["make_up"][case]
            L.append(f"| {k} shards | {_case_name(case)} | {_fmt(m['shard_task_ms'])} | "
                     f"{_fmt(m['wall_minus_slowest_shard_ms'])} | {_fmt(m['call_to_first_task_ms'])} | "
                     f"{_fmt(m['last_task_to_answer_ms'])} |")
    L.append("")

    # Exactness
    checks = [("this process", local), ("2 workers", d2), ("1 worker", d1)]
    total_bad = sum(c["n_mismatches"] for _, c in checks)
    compared = sum(local["compared"].values()) + sum(lib["compared"] for d in (d1, d2)
                                                      for lib in d["libraries"].values())
    goals["exact"] = {"mismatches": total_bad, "answers_compared": compared}
    L += ["### Exactness", "",
          f"Every library answer (every query, {' and '.join(_case_name(c) for c in CASES)}, and the batches; "
          "libraries in this process, on 1 and on 2 workers; the 4-shard library on the cluster is the one the "
          f"cluster built) against the single file's: {compared:,} answers compared, {total_bad} differ"
          + ("." if not total_bad else " — **the run fails**.")]
    return "\n".join(L), goals


def write_markdown(out: Path, table: str) -> None:
    # bench/library_dask.py keeps a section of its own at the end: carried over.
    begin, end = "<!-- library-dask: written by bench/library_dask.py -->", "<!-- /library-dask -->"
    old = (out / "scale-benchmarks.md").read_text() if (out / "scale-benchmarks.md").exists() else ""
    kept = "\n" + begin + old.split(begin, 1)[1].split(end, 1)[0] + end + "\n" if begin in old and end in old else ""
    (out / "scale-benchmarks.md").write_text(
        "# Scale-out benchmarks\n\n"
        "Written by `bench/scale.py` (the last section by `bench/library_dask.py`); do not edit by hand. How "
        "these figures carry to a billion molecules: [scale-out.md](scale-out.md).\n\n" + table + "\n" + kept)
    bench_md = out / "benchmarks.md"
    if not bench_md.exists():
        return
    block = (f"{BEGIN}\n## Scale-out\n\nSharded libraries in one process and on a Dask LocalCluster (build time on "
             "one and two cores, latency, batch throughput, bytes per molecule, per-shard cost, merge and "
             "scheduling overhead): [scale-benchmarks.md](scale-benchmarks.md), written by `bench/scale.py`; "
             f"sizing for a billion molecules: [scale-out.md](scale-out.md).\n{END}\n")
    text = bench_md.read_text()
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        text = head + block + rest.split(END, 1)[1].lstrip("\n")
    else:
        text = text.rstrip("\n") + "\n\n" + block
    bench_md.write_text(text)


# ---------------------------------------------------------------- main

def prepare(args) -> tuple[Path, Path, dict]:
    """The data, the .smi the builds read and the queries (as bench.py draws them)."""
    work = bench_data.CACHE / f"work-{args.dataset}-{args.size or 'all'}"
    scale = work / "scale"
    scale.mkdir(parents=True, exist_ok=True)
    d = bench_data.load(args.dataset, args.size)
    if not (work / "fps.npz").exists():  # bench.py's runners read it (FPSim2's build)
        np.savez(work / "fps.npz", fps=d["fps"], smiles=d["smiles"])
    smi = scale / "train.smi"
    if not smi.exists():
        partial = scale / "train.smi.part"
        with open(partial, "w") as f:
            for i, s in enumerate(d["smiles"].tolist()):
                f.write(f"{s} {i}\n")
        partial.rename(smi)
    rng = np.random.default_rng(7)
    n = min(args.queries, len(d["fps"]), len(d["query_fps"]))
    inside = rng.choice(len(d["fps"]), n, replace=False)
    outside = rng.choice(len(d["query_fps"]), n, replace=False)
    chembl = bench_data.chembl_queries(args.queries)
    np.savez(scale / "queries.npz",
             fps=np.concatenate([d["fps"][inside], d["query_fps"][outside], chembl["fps"]]),
             labels=np.array([f"db:{i}" for i in inside] + [f"held-out:{i}" for i in outside]
                             + [f"chembl:{i}" for i in range(len(chembl["fps"]))]))
    sizes = {"db": n, "held-out": n, "chembl": len(chembl["fps"])}
    return work, scale, {"molecules": len(d["fps"]), "population_sizes": sizes}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dataset", choices=["moses", "sample"], default="moses")
    p.add_argument("--size", type=int, default=None, help="use only the first N molecules of the database split")
    p.add_argument("--queries", type=int, default=N_QUERIES, help=f"queries of each population (default {N_QUERIES})")
    p.add_argument("--out", default=str(HERE.parent / "docs"))
    p.add_argument("--reuse", action="store_true", help="reuse the results of runs already in the work folder")
    p.add_argument("--wait-idle", type=float, default=0, metavar="MINUTES",
                   help="before each run, wait up to this long for other heavy processes (tests, builds, "
                        f"benchmarks, Dask) to end, and run again (up to {ATTEMPTS} times in all) a run that "
                        "met one (default 0: only note them)")
    p.add_argument("--runner", help=argparse.SUPPRESS)
    p.add_argument("--scale-dir", help=argparse.SUPPRESS)
    args = p.parse_args()

    if args.runner:
        scale = Path(args.scale_dir)
        result = RUNNERS[args.runner](scale)
        (scale / f"{args.runner}.json").write_text(json.dumps(result))
        return 0

    start = time.perf_counter()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    print("data", flush=True)
    work, scale, meta = prepare(args)
    res = {"builds": {}}
    print("builds", flush=True)
    for kind in BUILDS:
        res["builds"][kind] = run_in_subprocess(scale, f"build-{kind}", args)
    res["fpsim2"] = fpsim2_build(work, meta["molecules"])
    print("searches", flush=True)
    for runner in ("probes", "search-local", "shard-cost", "dask-2", "dask-1", "merge"):
        res[runner] = run_in_subprocess(scale, runner, args)
    meta.update({"dataset": "MOSES (molsets 0.3.1)" if args.dataset == "moses" else "bundled MOSES sample",
                 "machine": machine(), "cores": os.cpu_count(), "date": datetime.date.today().isoformat(),
                 "command": "python bench/scale.py " + " ".join(sys.argv[1:]), "run_s": time.perf_counter() - start,
                 "runs_s": sum(r.get("runner_s", 0) for r in [*res["builds"].values()] + [
                     res[k] for k in ("probes", "search-local", "shard-cost", "dask-2", "dask-1", "merge")])})
    res["meta"] = meta
    table, goals = report(res)
    res["goals"] = goals
    print()
    print(table)
    (out / "scale-results.json").write_text(json.dumps(res, indent=1))
    write_markdown(out, table)
    if goals["exact"]["mismatches"]:
        bad = [m for r in ("search-local", "dask-2", "dask-1") for m in res[r]["mismatches"]]
        print("\nlibrary answers differ from the single file's:", bad, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
