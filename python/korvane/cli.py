"""The ``korvane`` command line: build, search and info."""
from __future__ import annotations

import argparse
import csv
import json
import os
import struct
import sys
from typing import Optional, Sequence

import korvaneLib

from . import __version__
from .build import build_database, quiet_stdout, read_molecules
from .engine import FPSearchEngine
from .fingerprints import FingerprintParams


class CommandError(Exception):
    """A failure to report as one line."""


def _score_text(score: float) -> str:
    """The shortest decimal that reads back as the same single-precision score."""
    for digits in range(1, 10):
        text = f"{score:.{digits}g}"
        if struct.unpack("f", struct.pack("f", float(text)))[0] == score:
            return text if any(c in text for c in ".en") else text + ".0"
    return repr(score)


def _existing_file(path: str) -> str:
    if not os.path.isfile(path):
        raise CommandError(f"no such file: {path}")
    return path


def cmd_build(args: argparse.Namespace) -> int:
    _existing_file(args.source)
    from tqdm import tqdm

    with tqdm(unit=" mol", desc="reading", disable=args.quiet, file=sys.stderr) as bar:
        report = build_database(args.source, args.database, radius=args.radius, bits=args.bits,
                                threshold=args.threshold, cluster_mode=args.cluster_mode,
                                mol_id_max_chars=args.id_chars, smiles_column=args.smiles_column,
                                id_column=args.id_column, progress=bar.update, verbose=args.verbose)
    print(f"built {report.summary()}")
    return 0


def _queries(text: str) -> tuple[list[str], list[str], bool]:
    """(labels, queries, batch): a file of SMILES gives a batch."""
    if os.path.isfile(text):
        mols = list(read_molecules(text))
        return [m.mol_id for m in mols], [m.smiles for m in mols], True
    return ["query"], [text], False


def cmd_search(args: argparse.Namespace) -> int:
    _existing_file(args.database)
    labels, queries, batch = _queries(args.query)
    with FPSearchEngine(args.database, args.mode) as engine:
        if batch:
            results = engine.batch_search(queries, args.threshold, args.limit)
        else:
            results = [engine.search(queries[0], args.threshold, args.limit)]
        with quiet_stdout():  # the first lookup may print index-building lines
            rows = [{"query": label, "rank": rank, "id": mol_id, "score": score, "smiles": engine.smiles(mol_id)}
                    for label, hits in zip(labels, results)
                    for rank, (mol_id, score) in enumerate(hits, 1)]
    columns = (["query"] if batch else []) + ["rank", "id", "score", "smiles"]
    if args.format == "json":
        print(json.dumps([{c: r[c] for c in columns} for r in rows], indent=2))
    elif args.format == "csv":
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(columns)
        for r in rows:
            writer.writerow([_score_text(r[c]) if c == "score" else r[c] for c in columns])
    else:
        table = [columns] + [[_score_text(r[c]) if c == "score" else str(r[c]) for c in columns] for r in rows]
        widths = [max(len(row[i]) for row in table) for i in range(len(columns))]
        for row in table:
            print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
        if not rows:
            print(f"no hits at threshold {args.threshold}")
    return 0


def _info(path: str) -> list[tuple[str, str]]:
    import h5py
    import numpy as np

    store = korvaneLib.FingerprintStore(path, mode="r")
    try:
        params = FingerprintParams.from_json(store.fp_params_json)
        lines = [
            ("file", f"{path} ({os.path.getsize(path) / 2**20:.1f} MiB)"),
            ("molecules", str(store.num_mols)),
            ("fingerprint", f"{store.fp_bits_size} bits" +
             (f", Morgan radius {params.radius}" if params else f", parameters {store.fp_params_json!r}")),
            ("molecule ID length", f"up to {store.mol_id_max_chars} characters"),
            ("clustering threshold", _score_text(store.inner_clustering_threshold)),
        ]
        if store.info:
            lines.append(("info", store.info))
    finally:
        store.close()
    bins = clustered = clusters = members = largest = 0
    popcounts: list[int] = []
    with h5py.File(path, "r") as f:
        for name, group in f.get("popCountBins", {}).items():
            bins += 1
            popcounts.append(int(name.rsplit("_", 1)[1]))
            if "clusters" in group and "clusterFP" in group["clusters"]:
                cfp_size = int(f.attrs["CFPSize"])
                ends = group["clusters"]["clusterFP"][::cfp_size].astype(np.int64)
                sizes = np.diff(np.concatenate([[0], ends])) // cfp_size
                clustered += 1
                clusters += len(sizes)
                members += int(sizes.sum())
                largest = max(largest, int(sizes.max(initial=0)))
    lines.append(("popcount bins", f"{bins}" + (f" (popcounts {min(popcounts)} to {max(popcounts)})" if bins else "")))
    lines.append(("clustered bins", str(clustered)))
    lines.append(("clusters", f"{clusters}" + (f", {members / clusters:.1f} molecules each on average, "
                                               f"largest {largest}" if clusters else "")))
    return lines


def cmd_info(args: argparse.Namespace) -> int:
    _existing_file(args.database)
    lines = _info(args.database)
    width = max(len(k) for k, _ in lines)
    for key, value in lines:
        print(f"{key + ':':<{width + 1}} {value}")
    return 0


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="korvane", description="Exact Tanimoto similarity search over "
                                     "molecular fingerprints stored in HDF5.")
    parser.add_argument("--version", action="version", version=f"korvane {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)

    build = sub.add_parser("build", help="build a database from a SMILES file (.smi, .csv, .tsv, optionally .gz)")
    build.add_argument("source")
    build.add_argument("database")
    build.add_argument("--radius", type=int, default=2, help="Morgan radius (default 2)")
    build.add_argument("--bits", type=int, default=1024, help="fingerprint length in bits (default 1024)")
    build.add_argument("--threshold", type=float, default=0.2,
                       help="clustering threshold (default 0.2, the fastest searches in the benchmark)")
    build.add_argument("--cluster-mode", choices=["memory", "disk"], default="memory")
    build.add_argument("--id-chars", type=int, default=None,
                       help="longest molecule ID to store (default: the longest in the input)")
    build.add_argument("--smiles-column", default=None, help="SMILES column of a CSV/TSV input")
    build.add_argument("--id-column", default=None, help="ID column of a CSV/TSV input")
    build.add_argument("--quiet", action="store_true", help="no progress bar")
    build.add_argument("--verbose", action="store_true", help="show the clustering's progress per bin")
    build.set_defaults(run=cmd_build)

    search = sub.add_parser("search", help="search a database by SMILES, bit string or a file of SMILES")
    search.add_argument("database")
    search.add_argument("query", help="a SMILES text, a bit string, or a SMILES file (one batch search)")
    search.add_argument("--threshold", type=float, default=0.7, help="lowest Tanimoto score (default 0.7)")
    search.add_argument("--limit", type=int, default=10, help="hits per query (default 10)")
    search.add_argument("--mode", choices=["memory", "disk"], default="memory")
    search.add_argument("--format", choices=["table", "csv", "json"], default="table")
    search.set_defaults(run=cmd_search)

    info = sub.add_parser("info", help="show a database's settings and statistics")
    info.add_argument("database")
    info.set_defaults(run=cmd_info)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    try:
        return args.run(args)
    except KeyboardInterrupt:
        print("korvane: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # noqa: BLE001 - every failure is one line for the user
        message = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        print(f"korvane: error: {message}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
