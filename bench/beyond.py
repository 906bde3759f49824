"""The questions beyond one Tanimoto query, against the peers: Dice, cosine
and Tversky searches against FPSim2 (full MOSES, one core each, the four
query populations of bench/bench.py kept apart); the all-against-all matrix
of the full set at 0.7, and of a 100,000-molecule subset against FPSim2's
symmetric_distance_matrix; Butina's clustering of 20,000 molecules and
MaxMin picking against RDKit; the substructure screen against FPSim2's, on
RDKit Pattern fingerprints of the full set.

    python bench/beyond.py [--dataset moses|sample] [--size N] [--reuse]

Needs the work folder of bench/bench.py (its fingerprints, queries and
files). Every answer is checked: the metrics against the brute-force oracle
for every query, the matrices against each other entry by entry, the
clusters and picks against RDKit's, the screen against FPSim2's; any
difference fails the run. Writes its section of docs/benchmarks.md (between
its markers, kept when bench/bench.py rewrites the file) and
docs/beyond-results.json.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import data as bench_data  # noqa: E402
from bench import POPULATIONS, _queries, bit_strings, peak_rss_mb, percentiles, timed  # noqa: E402
from oracle import similarity  # noqa: E402

METRICS = [("dice", None, None), ("cosine", None, None), ("tversky", 0.7, 0.3)]
THRESHOLDS = [0.5, 0.7, 0.9]
NXN_THRESHOLD = 0.7
SUBSET = 100_000
BUTINA_SIZE, BUTINA_THRESHOLD = 20_000, 0.6
PICK_POOL, PICK_N, PICK_SEED = 100_000, 100, 42
# Substructure queries: rings, linkers and groups common in drug-like molecules, and some rare ones.
SCREENS = ["c1ccccc1", "c1ccncc1", "C(=O)N", "S(=O)(=O)N", "C1CCNCC1", "c1ccc2[nH]ccc2c1", "FC(F)F",
           "C(=O)O", "c1cnc2ncccc2c1", "N1CCOCC1", "c1ccc(Cl)cc1", "C#N", "c1csc(N)n1", "O=C1CCCN1",
           "c1ccc2ccccc2c1", "[N+](=O)[O-]", "C1CC1", "c1ccc(cc1)S(=O)(=O)N", "c1nc2ccccc2[nH]1", "C=CC(=O)N"]
BEGIN, END = "<!-- beyond: written by bench/beyond.py -->", "<!-- /beyond -->"


def _case(metric: str, alpha, beta, t: float) -> str:
    return f"{metric}{'' if alpha is None else f'({alpha},{beta})'}@{t}"


# ---------------------------------------------------------------- runners (each in a subprocess)

def run_metrics_korvane(work: Path, args) -> dict:
    import korvaneLib

    qfps, labels = _queries(work)
    words = np.ascontiguousarray(qfps).view(">u8").astype(np.uint64)
    engine = korvaneLib.FPSearchEngineBase(str(work / "korvane-0.2.h5"), "memory")
    times, answers = {}, {}
    for metric, alpha, beta in METRICS:
        weights = {"alpha": alpha, "beta": beta} if alpha is not None else {}
        for t in THRESHOLDS:
            case = _case(metric, alpha, beta, t)
            ms = []
            for i in range(len(words)):
                dt, got = timed(lambda: engine._batch_top_k_arrays(words[i:i + 1], 2**31 - 1, t, metric=metric,
                                                                    **weights))
                ms.append(dt * 1000)
                answers[(i, case)] = (got[1], got[2])
            times[case] = ms
    engine.close()
    bad = check_metrics(work, qfps, answers)
    return {"times": times, "labels": labels, "peak_rss_mb": peak_rss_mb(), "n_mismatches": len(bad),
            "mismatches": bad[:20]}


def check_metrics(work: Path, qfps: np.ndarray, answers: dict) -> list:
    """Every answer against the oracle: the same IDs and scores, best first, equal scores by ID."""
    fps = np.load(work / "fps.npz")["fps"]
    words = np.ascontiguousarray(fps).view(np.uint64)
    pops = np.bitwise_count(words).sum(axis=1)
    bad = []
    for i, q in enumerate(qfps):
        qw = np.ascontiguousarray(q).view(np.uint64)
        common = np.concatenate([np.bitwise_count(words[s:s + 65536] & qw).sum(axis=1)
                                 for s in range(0, len(words), 65536)])
        a = int(np.bitwise_count(qw).sum())
        for metric, alpha, beta in METRICS:
            sc = similarity(common, a, pops, metric, alpha or 1.0, beta or 1.0)
            for t in THRESHOLDS:
                keep = np.flatnonzero((sc >= t) & (pops > 0))
                want = sorted(((str(j).encode(), float(sc[j])) for j in keep), key=lambda h: (-h[1], h[0]))
                ids, scores = answers[(i, _case(metric, alpha, beta, t))]
                got = list(zip([bytes(x) for x in ids.tolist()], scores.tolist()))
                if got != want:
                    bad.append((metric, i, t, len(got), len(want)))
    return bad


def run_metrics_fpsim2(work: Path, args) -> dict:
    from FPSim2 import FPSim2Engine
    from rdkit import DataStructs

    qfps, labels = _queries(work)
    queries = [DataStructs.CreateFromBitString(b) for b in bit_strings(qfps)]
    engine = FPSim2Engine(str(work / "fpsim2.h5"))
    times = {}
    for metric, alpha, beta in METRICS:
        for t in THRESHOLDS:
            if metric == "tversky":
                call = lambda q: engine.tversky(q, t, alpha, beta)  # noqa: E731
            else:
                call = lambda q: engine.similarity(q, t, metric=metric)  # noqa: E731
            times[_case(metric, alpha, beta, t)] = [timed(lambda: call(q))[0] * 1000 for q in queries]
    return {"times": times, "labels": labels, "peak_rss_mb": peak_rss_mb()}


def run_nxn_full(work: Path, args) -> dict:
    import korvane

    with korvane.FPSearchEngine(str(work / "korvane-0.2.h5"), "disk") as engine:
        seconds, found = timed(lambda: engine.similarity_matrix(NXN_THRESHOLD, n_workers=2))
    return {"seconds": seconds, "molecules": found.matrix.shape[0], "entries": int(found.matrix.nnz),
            "peak_rss_mb": peak_rss_mb()}


def _subset_files(work: Path) -> tuple[Path, Path]:
    """korvane and FPSim2 files of the first SUBSET molecules (built once)."""
    import korvaneLib
    from FPSim2.io import create_db_file

    d = np.load(work / "fps.npz")
    fps, smiles = d["fps"][:SUBSET], d["smiles"][:SUBSET]
    ours, theirs = work / f"korvane-subset-{SUBSET}.h5", work / f"fpsim2-subset-{SUBSET}.h5"
    if not ours.exists():
        store = korvaneLib.FingerprintStore(str(ours) + ".part", mol_id_max_chars=15, mode="w", fpSize=1024,
                                            fp_params='{"fp_type": "Morgan", "nBits": 1024, "radius": 2}',
                                            cluster_threshold=0.2, cluster_mode="memory", cluster_parallel=True)
        store.append_fingerprints(list(zip(map(str, range(len(fps))), bit_strings(fps), smiles.tolist())))
        store.perform_clustering_write()
        store.close()
        os.replace(str(ours) + ".part", ours)
    if not theirs.exists():
        create_db_file([[s, i] for i, s in enumerate(smiles.tolist())], str(theirs) + ".part.h5", "smiles",
                       "Morgan", {"radius": 2, "fpSize": 1024})
        os.replace(str(theirs) + ".part.h5", theirs)
    return ours, theirs


def run_nxn_subset_korvane(work: Path, args) -> dict:
    import korvane

    ours, _ = _subset_files(work)
    with korvane.FPSearchEngine(str(ours), "disk") as engine:
        seconds, found = timed(lambda: engine.similarity_matrix(NXN_THRESHOLD, n_workers=2))
    m = found.matrix.tocoo()
    ids = found.ids.astype(np.int64)
    keep = m.row < m.col  # each pair once, as (smaller ID, larger ID)
    a, b = ids[m.row[keep]], ids[m.col[keep]]
    np.savez(work / "nxn-subset-korvane.npz", lo=np.minimum(a, b), hi=np.maximum(a, b), score=m.data[keep])
    return {"seconds": seconds, "entries": int(found.matrix.nnz), "peak_rss_mb": peak_rss_mb()}


def run_nxn_subset_fpsim2(work: Path, args) -> dict:
    from FPSim2 import FPSim2Engine

    _, theirs = _subset_files(work)
    engine = FPSim2Engine(str(theirs))
    devnull = open(os.devnull, "w")
    saved, sys.stderr = sys.stderr, devnull  # its progress bar
    try:
        seconds, m = timed(lambda: engine.symmetric_distance_matrix(NXN_THRESHOLD, n_workers=2))
    finally:
        sys.stderr = saved
    m = m.tocoo()
    ids = engine.fps[:, 0].astype(np.int64)  # FPSim2's rows: its fingerprints, by popcount; column 0 the ID
    keep = m.row < m.col
    a, b = ids[m.row[keep]], ids[m.col[keep]]
    np.savez(work / "nxn-subset-fpsim2.npz", lo=np.minimum(a, b), hi=np.maximum(a, b), score=1.0 - m.data[keep])
    return {"seconds": seconds, "entries": int(m.nnz), "peak_rss_mb": peak_rss_mb()}


def compare_subset(work: Path) -> dict:
    """The two matrices' pairs, and the largest score difference over them."""
    ours, theirs = np.load(work / "nxn-subset-korvane.npz"), np.load(work / "nxn-subset-fpsim2.npz")

    def keyed(d):
        order = np.lexsort((d["hi"], d["lo"]))
        return d["lo"][order], d["hi"][order], d["score"][order]

    a, b = keyed(ours), keyed(theirs)
    same = len(a[0]) == len(b[0]) and (a[0] == b[0]).all() and (a[1] == b[1]).all()
    worst = float(np.abs(a[2] - b[2]).max()) if same and len(a[0]) else None
    return {"same_pairs": bool(same), "pairs": int(len(a[0])), "fpsim2_pairs": int(len(b[0])),
            "max_score_difference": worst}


def run_butina(work: Path, args) -> dict:
    import korvane
    import korvaneLib
    from rdkit import DataStructs
    from rdkit.ML.Cluster import Butina

    d = np.load(work / "fps.npz")
    fps = d["fps"][:BUTINA_SIZE]
    ids = [str(i) for i in range(len(fps))]
    path = work / f"korvane-butina-{BUTINA_SIZE}.h5"
    store = korvaneLib.FingerprintStore(str(path), mol_id_max_chars=15, mode="w", fpSize=1024, cluster_threshold=0.2)
    store.append_fingerprints(list(zip(ids, bit_strings(fps), [""] * len(ids))))
    store.perform_clustering_write()
    store.close()
    with korvane.FPSearchEngine(str(path)) as engine:
        ours_s, ours = timed(lambda: engine.butina(BUTINA_THRESHOLD, n_workers=1))
    # RDKit on the same scores, the molecules by falling ID (its ties go to the larger index).
    order = sorted(range(len(ids)), key=lambda i: ids[i], reverse=True)
    vectors = [DataStructs.CreateFromBitString(b) for b in bit_strings(fps[order])]
    started = time.perf_counter()
    dists = np.empty(len(ids) * (len(ids) - 1) // 2)
    at = 0
    for i in range(1, len(vectors)):
        dists[at:at + i] = 1.0 - np.array(DataStructs.BulkTanimotoSimilarity(vectors[i], vectors[:i]))
        at += i
    clusters = Butina.ClusterData(dists, len(ids), 1.0 - BUTINA_THRESHOLD, isDistData=True)
    theirs_s = time.perf_counter() - started
    theirs = {frozenset(ids[order[m]] for m in c) for c in clusters}
    mine = {frozenset(ours.ids[ours.labels == c].tolist()) for c in range(len(ours.centroids))}
    path.unlink()
    return {"korvane_s": ours_s, "rdkit_s": theirs_s, "clusters": len(mine), "same": mine == theirs}


def run_pick(work: Path, args) -> dict:
    import korvane
    from rdkit import DataStructs
    from rdkit.SimDivFilters import rdSimDivPickers

    ours_path, _ = _subset_files(work)
    with korvane.FPSearchEngine(str(ours_path)) as engine:
        ours_s, picks = timed(lambda: engine.pick_diverse(PICK_N, PICK_SEED))
        words = engine._pair_molecules(words=True)[2]
    # RDKit picks from the same fingerprints in the same order.
    packed = np.ascontiguousarray(words.astype(">u8")).view(np.uint8)
    vectors = [DataStructs.CreateFromBitString(b) for b in bit_strings(packed)]
    theirs_s, theirs = timed(lambda: list(rdSimDivPickers.MaxMinPicker().LazyBitVectorPick(
        vectors, len(vectors), PICK_N, seed=PICK_SEED)))
    return {"korvane_s": ours_s, "rdkit_s": theirs_s, "same": picks.indices.tolist() == theirs}


def _pattern_files(work: Path) -> tuple[Path, Path]:
    """The full set with RDKit Pattern fingerprints (2048 bits), for korvane and FPSim2 (built once)."""
    import korvane
    from FPSim2.io import create_db_file

    d = np.load(work / "fps.npz")
    smiles = d["smiles"].tolist()
    ours, theirs = work / "korvane-pattern.h5", work / "fpsim2-pattern.h5"
    if not ours.exists():
        source = work / "pattern-source.smi"
        source.write_text("".join(f"{s} {i}\n" for i, s in enumerate(smiles)))
        korvane.build_database(source, str(ours) + ".part", fp="pattern", jobs=2, progress_bar=False)
        os.replace(str(ours) + ".part", ours)
        source.unlink()
    if not theirs.exists():
        create_db_file([[s, i] for i, s in enumerate(smiles)], str(theirs) + ".part.h5", "smiles", "RDKitPattern",
                       {"fpSize": 2048})
        os.replace(str(theirs) + ".part.h5", theirs)
    return ours, theirs


def run_screen(work: Path, args) -> dict:
    import korvane
    from FPSim2 import FPSim2Engine

    ours_path, theirs_path = _pattern_files(work)
    ours_ms, listed_ms, theirs_ms, same = [], [], [], []
    with korvane.FPSearchEngine(str(ours_path)) as engine:
        found = {}
        for q in SCREENS:
            # An array in no particular order, as FPSim2 answers; and the list in ID order.
            dt, ids = timed(lambda: engine.screen(q, as_array=True))
            ours_ms.append(dt * 1000)
            found[q] = sorted(int(i) for i in ids)
            dt, listed = timed(lambda: engine.screen(q))
            listed_ms.append(dt * 1000)
            assert sorted(int(i) for i in listed) == found[q]
    theirs = FPSim2Engine(str(theirs_path))
    for q in SCREENS:
        dt, got = timed(lambda: theirs.substructure(q))
        theirs_ms.append(dt * 1000)
        same.append(sorted(int(i) for i in got) == found[q])
    return {"korvane_ms": ours_ms, "korvane_list_ms": listed_ms, "fpsim2_ms": theirs_ms, "same": same,
            "passed": [len(found[q]) for q in SCREENS]}


RUNNERS = {"metrics-korvane": run_metrics_korvane, "metrics-fpsim2": run_metrics_fpsim2,
           "nxn-full": run_nxn_full, "nxn-subset-korvane": run_nxn_subset_korvane,
           "nxn-subset-fpsim2": run_nxn_subset_fpsim2, "butina": run_butina, "pick": run_pick,
           "screen": run_screen}


def in_subprocess(work: Path, runner: str, reuse: bool) -> dict:
    out = work / f"beyond-{runner}.json"
    if reuse and out.exists():
        return json.loads(out.read_text())
    print(f"  {runner}", flush=True)
    subprocess.run([sys.executable, str(Path(__file__)), "--runner", runner, "--work", str(work)], check=True)
    return json.loads(out.read_text())


# ---------------------------------------------------------------- report

def _by_population(r: dict, case: str, population: str) -> list[float]:
    return [ms for ms, label in zip(r["times"][case], r["labels"]) if label.split(":")[0] == population]


def report(res: dict) -> tuple[str, list[str]]:
    lines, unmet = [BEGIN, "", "## Beyond one Tanimoto query", ""], []
    lines += ["Full MOSES, one core per engine, in memory; milliseconds per query, median / 90th / 99th "
              "percentile; the ratio is FPSim2's median (99th percentile) over korvane's. Goal: median at least "
              "10x faster at 0.5 to 0.9, every answer exact.", ""]
    for population, title in POPULATIONS:
        lines += [f"### {title}", "", "| metric | threshold | korvane | FPSim2 | median x | p99 x |",
                  "|---|---|---|---|---|---|"]
        for metric, alpha, beta in METRICS:
            for t in THRESHOLDS:
                case = _case(metric, alpha, beta, t)
                ours = percentiles(_by_population(res["metrics-korvane"], case, population))
                theirs = percentiles(_by_population(res["metrics-fpsim2"], case, population))
                x, x99 = theirs["p50"] / ours["p50"], theirs["p99"] / ours["p99"]
                if x < 10:
                    unmet.append(f"{case} {population}: {x:.1f}x")
                name = metric if alpha is None else f"tversky (alpha {alpha}, beta {beta})"
                lines.append(f"| {name} | {t} | {ours['p50']:.2f} / {ours['p90']:.2f} / {ours['p99']:.2f} | "
                             f"{theirs['p50']:.1f} / {theirs['p90']:.1f} / {theirs['p99']:.1f} | {x:.0f} | "
                             f"{x99:.0f} |")
        lines.append("")
    exact = res["metrics-korvane"]["n_mismatches"]
    lines += [f"Answers against the oracle: {exact} mismatches.", ""]
    full, sub_k, sub_f, cmp_ = res["nxn-full"], res["nxn-subset-korvane"], res["nxn-subset-fpsim2"], res["compare"]
    lines += ["### All against all", "",
              "| matrix | korvane | FPSim2 | x |", "|---|---|---|---|",
              f"| full MOSES ({full['molecules']:,} molecules) at {NXN_THRESHOLD}, 2 cores | "
              f"{full['seconds']:.0f} s, peak {full['peak_rss_mb']:.0f} MB, {full['entries']:,} entries | | |",
              f"| first {SUBSET:,} molecules at {NXN_THRESHOLD}, 2 cores | {sub_k['seconds']:.1f} s | "
              f"{sub_f['seconds']:.1f} s | {sub_f['seconds'] / sub_k['seconds']:.0f} |", "",
              f"The subset's matrices: {'the same' if cmp_['same_pairs'] else 'different'} pairs "
              f"({cmp_['pairs']:,} korvane, {cmp_['fpsim2_pairs']:,} FPSim2), scores within "
              f"{cmp_['max_score_difference']} (FPSim2 keeps single precision).", ""]
    if full["seconds"] > 300:
        unmet.append(f"NxN full: {full['seconds']:.0f} s")
    if sub_f["seconds"] / sub_k["seconds"] < 20:
        unmet.append(f"NxN subset: {sub_f['seconds'] / sub_k['seconds']:.1f}x")
    b, p, s = res["butina"], res["pick"], res["screen"]
    ours, theirs = np.median(s["korvane_ms"]), np.median(s["fpsim2_ms"])
    lines += ["### Clustering, picking and screening", "", "| task | korvane | peer | same answer |",
              "|---|---|---|---|",
              f"| Butina, {BUTINA_SIZE:,} molecules at {BUTINA_THRESHOLD} ({b['clusters']:,} clusters) | "
              f"{b['korvane_s']:.2f} s | RDKit Butina.ClusterData {b['rdkit_s']:.0f} s | {b['same']} |",
              f"| MaxMin, {PICK_N} of {PICK_POOL:,} (seed {PICK_SEED}) | {p['korvane_s']:.2f} s | "
              f"RDKit LazyBitVectorPick {p['rdkit_s']:.2f} s | {p['same']} |",
              f"| substructure screen, full MOSES, {len(SCREENS)} queries (median): IDs as an array in any order "
              f"(`screen(q, as_array=True)`; FPSim2 answers an array too) | {ours:.1f} ms | "
              f"FPSim2 substructure {theirs:.1f} ms ({theirs / ours:.0f}x) | {all(s['same'])} |",
              f"| the same screens as a list in ID order (`screen(q)`) | "
              f"{np.median(s['korvane_list_ms']):.1f} ms | | |", "",
              "The screens, query by query (ms; molecules passing):", "",
              "| query | passing | korvane array | korvane list | FPSim2 |", "|---|---:|---:|---:|---:|"]
    lines += [f"| `{q}` | {n:,} | {a:.1f} | {b_:.1f} | {c:.1f} |" for q, n, a, b_, c in
              zip(SCREENS, s["passed"], s["korvane_ms"], s["korvane_list_ms"], s["fpsim2_ms"])] + [""]
    if theirs / ours < 10:
        unmet.append(f"screen: {theirs / ours:.1f}x")
    lines += [("Goals met." if not unmet else "Goals not met: " + "; ".join(unmet) + "."), "", END]
    return "\n".join(lines) + "\n", unmet


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dataset", choices=["moses", "sample"], default="moses")
    p.add_argument("--size", type=int, default=None)
    p.add_argument("--reuse", action="store_true")
    p.add_argument("--out", default=str(HERE.parent / "docs"))
    p.add_argument("--runner", help=argparse.SUPPRESS)
    p.add_argument("--work", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.runner:
        work = Path(args.work)
        (work / f"beyond-{args.runner}.json").write_text(json.dumps(RUNNERS[args.runner](work, args)))
        return 0
    work = bench_data.CACHE / f"work-{args.dataset}-{args.size or 'all'}"
    if not (work / "queries.npz").exists():
        print(f"run bench/bench.py --dataset {args.dataset} first: {work} holds no queries", file=sys.stderr)
        return 1
    res = {runner: in_subprocess(work, runner, args.reuse) for runner in RUNNERS}
    res["compare"] = compare_subset(work)
    text, unmet = report(res)
    out = Path(args.out)
    (out / "beyond-results.json").write_text(json.dumps(res, indent=1))
    md = out / "benchmarks.md"
    old = md.read_text() if md.exists() else ""
    if BEGIN in old and END in old:
        old = old.split(BEGIN, 1)[0].rstrip() + "\n\n" + old.split(END, 1)[1].lstrip()
    md.write_text(old.rstrip() + "\n\n" + text)
    print(text)
    failed = res["metrics-korvane"]["n_mismatches"] or not res["compare"]["same_pairs"] or not res["butina"]["same"] \
        or not all(res["screen"]["same"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
