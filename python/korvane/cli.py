"""The ``korvane`` command line: build, search and info."""
from __future__ import annotations

import argparse
import csv
import json
import os
import struct
import sys
from pathlib import Path
from typing import Optional, Sequence

import korvaneLib

from . import __version__
from .build import DuplicateIDError, _format, build_database, quiet_stdout, read_molecules
from .engine import FPSearchEngine, QueryError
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


def _warn(message: str) -> None:
    print(f"korvane: warning: {message}", file=sys.stderr)


def cmd_build(args: argparse.Namespace) -> int:
    _existing_file(args.source)
    from tqdm import tqdm

    try:
        with tqdm(unit=" mol", desc="reading", disable=args.quiet, file=sys.stderr) as bar:
            report = build_database(args.source, args.database, fp=args.fp, radius=args.radius, bits=args.bits,
                                    threshold=args.threshold, cluster_mode=args.cluster_mode,
                                    mol_id_max_chars=args.id_chars, smiles_column=args.smiles_column,
                                    id_column=args.id_column, id_property=args.id_property,
                                    duplicates="keep-first" if args.keep_first else "error",
                                    overwrite=args.force, progress=bar.update, verbose=args.verbose)
    except FileExistsError:
        raise CommandError(f"{args.database} already exists; add --force to replace it") from None
    except DuplicateIDError as exc:
        raise CommandError(f"{exc}; --keep-first keeps the first of each") from None
    print(f"built {report.summary()}")
    return 0


def _query_file(engine: FPSearchEngine, path: str) -> tuple[list[str], list[str]]:
    """(labels, bit strings) of the usable queries of a file; each unusable
    one is reported on standard error and left out."""
    unit = "record" if _format(Path(path)) == "sdf" else "line"
    labels, bit_strings, total = [], [], 0
    for mol in read_molecules(path):
        total += 1
        try:
            if not mol.smiles:
                raise QueryError("RDKit cannot read the record")
            bit_strings.append(engine.to_bit_string(mol.mol if mol.mol is not None else mol.smiles))
        except QueryError as exc:
            _warn(f"{unit} {mol.line}: {exc}")
            continue
        labels.append(mol.mol_id)
    if not total:
        raise CommandError(f"no queries in {path}")
    if not bit_strings:
        raise CommandError(f"none of the {total} queries in {path} could be searched")
    return labels, bit_strings


NO_HIT = {"rank": None, "id": None, "score": None, "smiles": None}


def cmd_search(args: argparse.Namespace) -> int:
    _existing_file(args.database)
    batch = args.queries is not None
    if batch:
        _existing_file(args.queries)
    # --top-k K is --limit K with a threshold of 0 unless one is given: the K
    # best hits, however low they score.
    count = args.top_k if args.top_k is not None else args.limit
    if args.threshold is None:
        args.threshold = 0.0 if args.top_k is not None else 0.7
    with FPSearchEngine(args.database, args.mode) as engine:
        if args.fp is not None:
            engine.check_fp(args.fp)
        if batch:
            labels, bit_strings = _query_file(engine, args.queries)
            results = engine.batch_top_k(bit_strings, count, args.threshold)
        else:
            labels, results = ["query"], [engine.top_k(args.query, count, args.threshold)]
        rows = []
        with quiet_stdout():  # the first lookup may print index-building lines
            for label, hits in zip(labels, results):
                rows += [{"query": label, "rank": rank, "id": mol_id, "score": score,
                          "smiles": engine.smiles(mol_id)} for rank, (mol_id, score) in enumerate(hits, 1)]
                if batch and not hits:  # the query keeps its place in the output
                    rows.append({"query": label, **NO_HIT})
    columns = (["query"] if batch else []) + ["rank", "id", "score", "smiles"]

    def cell(row: dict, column: str) -> str:
        value = row[column]
        return "" if value is None else _score_text(value) if column == "score" else str(value)

    if args.format == "json":
        print(json.dumps([{c: r[c] for c in columns} for r in rows], indent=2))
    elif args.format == "csv":
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(columns)
        for r in rows:
            writer.writerow([cell(r, c) for c in columns])
    else:
        table = [columns] + [[cell(r, c) for c in columns] for r in rows]
        widths = [max(len(row[i]) for row in table) for i in range(len(columns))]
        for row in table:
            print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
        if not rows:
            print(f"no hits at threshold {args.threshold}")
    return 0


def _info(path: str) -> list[tuple[str, str]]:
    import h5py
    import numpy as np

    store = korvaneLib.FingerprintStore(path, mode="r")
    try:
        try:
            params = FingerprintParams.from_json(store.fp_params_json, bits=store.fp_bits_size)
            usable = "" if params is None or params.bits == store.fp_bits_size else \
                f" (they ask for {params.bits} bits)"
        except ValueError as exc:
            params, usable = None, f" (unusable: {exc})"
        lines = [
            ("file", f"{path} ({os.path.getsize(path) / 2**20:.1f} MiB)"),
            ("molecules", str(store.num_mols)),
            ("fingerprint", f"{store.fp_bits_size} bits" +
             (f", {params.describe()}" if params and not usable
              else f", parameters {store.fp_params_json!r}{usable}")),
            ("molecule ID length", f"up to {store.mol_id_max_chars} characters"),
            ("clustering threshold", _score_text(store.inner_clustering_threshold)),
            ("search kernel", korvaneLib.search_kernel(store.fp_bits_size)),
        ]
        if params and not usable:
            lines.insert(3, ("as --fp", params.to_text()))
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


def _fraction(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= value <= 1.0:  # NaN fails this too
        raise argparse.ArgumentTypeError(f"{text} is not between 0 and 1")
    return value


def _fingerprint(text: str) -> FingerprintParams:
    try:
        return FingerprintParams.parse(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


FP_HELP = ("fingerprint kind and options: KIND[:OPTION=VALUE,...] with KIND morgan (radius, bits, chirality, "
           "features, counts), rdkit (min_path, max_path, bits, counts), atompair or torsion (bits, counts) or "
           "maccs; switches take 1 or 0. E.g. morgan:radius=2,bits=2048 or morgan:radius=2,features=1 (FCFP4)")


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is less than 1")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="korvane", description="Exact Tanimoto similarity search over "
                                     "molecular fingerprints stored in HDF5.")
    parser.add_argument("--version", action="version", version=f"korvane {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)

    build = sub.add_parser("build", help="build a database from a SMILES or SDF file "
                           "(.smi, .csv, .tsv, .sdf, optionally .gz)")
    build.add_argument("source")
    build.add_argument("database")
    build.add_argument("--fp", type=_fingerprint, default=None, metavar="KIND[:OPTIONS]",
                       help=FP_HELP + " (default morgan:radius=2,bits=1024)")
    build.add_argument("--radius", type=int, default=None, help="Morgan radius (default 2); same as "
                       "--fp morgan:radius=R")
    build.add_argument("--bits", type=int, default=None, help="Morgan fingerprint length in bits (default 1024); "
                       "same as --fp morgan:bits=N")
    build.add_argument("--threshold", type=_fraction, default=0.2,
                       help="clustering threshold, 0 to 1 (default 0.2, the fastest searches in the benchmark)")
    build.add_argument("--cluster-mode", choices=["memory", "disk"], default="memory")
    build.add_argument("--id-chars", type=int, default=None,
                       help="longest molecule ID to store (default: the longest in the input)")
    build.add_argument("--smiles-column", default=None, help="SMILES column of a CSV/TSV input")
    build.add_argument("--id-column", default=None, help="ID column of a CSV/TSV input")
    build.add_argument("--id-property", default=None, metavar="NAME",
                       help="SDF property holding the molecule ID (default: the record's title line)")
    build.add_argument("--keep-first", action="store_true",
                       help="keep the first molecule of a repeated ID and skip the others "
                       "(default: refuse repeated IDs)")
    build.add_argument("--force", action="store_true", help="replace an existing database")
    build.add_argument("--quiet", action="store_true", help="no progress bar")
    build.add_argument("--verbose", action="store_true", help="show the clustering's progress per bin")
    build.set_defaults(run=cmd_build, subparser=build)

    search = sub.add_parser("search", help="search a database by SMILES or bit string, or with a file of queries")
    search.add_argument("database")
    search.add_argument("query", nargs="?", metavar="QUERY", help="a SMILES text or a bit string")
    search.add_argument("--queries", metavar="FILE", default=None,
                        help="search every molecule of a SMILES or SDF file (one batch search, "
                        "with a query column in the output)")
    search.add_argument("--threshold", type=_fraction, default=None,
                        help="lowest Tanimoto score, 0 to 1 (default 0.7, or 0 with --top-k). Scores are single "
                        "precision: identical fingerprints can score 0.99999994, so use 0.999 rather than 1 to "
                        "find them")
    count = search.add_mutually_exclusive_group()
    count.add_argument("--limit", type=_positive, default=10,
                       help="hits per query, best first; equal scores by molecule ID (default 10)")
    count.add_argument("--top-k", type=_positive, default=None, metavar="K",
                       help="the K best hits per query, whatever they score unless --threshold is given; "
                       "equal scores by molecule ID, and at the K-th score the IDs that sort first")
    search.add_argument("--mode", choices=["memory", "disk"], default="memory")
    search.add_argument("--format", choices=["table", "csv", "json"], default="table")
    search.add_argument("--fp", type=_fingerprint, default=None, metavar="KIND[:OPTIONS]",
                        help="refuse to search unless the database holds these fingerprints (as build's --fp)")
    search.set_defaults(run=cmd_search, subparser=search)

    info = sub.add_parser("info", help="show a database's settings and statistics")
    info.add_argument("database")
    info.set_defaults(run=cmd_info)
    return parser


def _quiet_broken_pipe() -> int:
    # The reader went away (korvane search ... | head): stop as a Unix tool
    # killed by SIGPIPE would. Standard output now leads nowhere, so the
    # interpreter's last flush must not fail again.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    return 128 + 13


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    if args.command == "search" and (args.query is None) == (args.queries is None):
        args.subparser.error("give either a QUERY or --queries FILE")
    if args.command == "build" and args.fp is not None and (args.radius is not None or args.bits is not None):
        args.subparser.error("--fp replaces --radius and --bits; put them in it, e.g. --fp morgan:radius=3,bits=2048")
    try:
        code = args.run(args)
        sys.stdout.flush()
        return code
    except BrokenPipeError:
        return _quiet_broken_pipe()
    except KeyboardInterrupt:
        print("korvane: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # noqa: BLE001 - every failure is one line for the user
        message = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        print(f"korvane: error: {message}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
