"""The ``korvane`` command line: build, search, info, add, delete, smiles,
export, compact, the questions beyond one query (nxn, cluster, pick,
screen) and serve."""
from __future__ import annotations

import argparse
import contextlib
import csv
import json
import os
import sys
from pathlib import Path
from typing import Any, Iterable, Optional, Sequence

import korvaneLib

from . import __version__
from .api import build_database
from .engine import FPSearchEngine, QueryError
from .metrics import METRICS
from .library import library_info, open_library
from .library.manifest import MANIFEST, is_library, within
from .fingerprints import FingerprintParams
from .inputs import DuplicateIDError, SettingError, _format, read_molecules, text_lines
from .progress import logged_messages
from .results import float32_text, score_text


class CommandError(Exception):
    """A failure to report as one line."""


def _score_text(score: float) -> str:
    """The shortest decimal that reads back as the same score; every format
    writes scores with it."""
    return score_text(score)


def _existing_file(path: str) -> str:
    if not os.path.isfile(path):
        raise CommandError(f"no such file: {path}")
    return path


def _warn(message: str) -> None:
    print(f"korvane: warning: {message}", file=sys.stderr)


def cmd_build(args: argparse.Namespace) -> int:
    _existing_file(args.source)
    with _client(args.scheduler) as client:
        return _build(args, client)


def _build(args: argparse.Namespace, client: object) -> int:
    try:
        report = build_database(args.source, args.database, fp=args.fp, radius=args.radius, bits=args.bits,
                                cluster_threshold=args.cluster_threshold, cluster_mode=args.cluster_mode,
                                mol_id_max_chars=args.id_chars, smiles_column=args.smiles_column,
                                id_column=args.id_column, id_property=args.id_property,
                                duplicates="keep-first" if args.keep_first else "error",
                                overwrite=args.force, verbose=args.verbose, progress_bar=not args.quiet,
                                jobs=args.jobs, shards=args.shards, client=client)
    except FileExistsError as exc:
        if not str(exc).endswith("pass overwrite=True to replace it"):
            raise  # a folder holding other files: --force would not help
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
            if mol.fp is not None:  # an FPS file's fingerprint
                bit_strings.append(engine.to_bit_string(mol.fp))
                labels.append(mol.mol_id)
                continue
            if not mol.smiles:  # an SDF record RDKit could not read, or an empty CSV cell
                raise QueryError("RDKit cannot read the record" if unit == "record" else "no SMILES")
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


def _check_output(output: Optional[str], inputs: list[Optional[str]]) -> None:
    """Refuses an --output that would overwrite the search's own inputs."""
    if output is None:
        return
    if os.path.isdir(output):
        raise CommandError(f"--output {output} is a directory")
    for given in inputs:
        if given is not None and os.path.exists(output) and os.path.samefile(output, given):
            raise CommandError(f"--output {output} would overwrite the search's input {given}")
        # Any file written into a library's folder (its manifest, a shard,
        # or a new file there) would change or damage the library.
        if given is not None and is_library(given) and within(given, output):
            raise CommandError(f"--output {output} is inside the library {given}; write the results outside "
                               "its folder")


def _label(args: argparse.Namespace) -> str:
    """What names a single query in the output: its text, or --query-id's ID."""
    return args.query_id if args.query_id is not None else args.query


def _check_query(engine: object, query: str) -> None:
    """A QUERY that cannot be searched but names a file was meant for --queries."""
    try:
        engine.to_bit_string(query)
    except QueryError as exc:
        if os.path.isfile(query):
            raise CommandError(f"{exc}; {query} is a file: search each of its molecules with --queries {query}") \
                from None
        raise


def _json_value(column: str, value: object) -> str:
    # Scores as in every other format: JSON numbers of the shortest text.
    return _score_text(value) if column == "score" and value is not None else json.dumps(value)


def _write_results(out, rows: list[dict], columns: list[str], fmt: str, threshold: float) -> None:
    def cell(row: dict, column: str) -> str:
        value = row[column]
        return "" if value is None else _score_text(value) if column == "score" else str(value)

    if fmt == "ndjson":
        for r in rows:
            out.write("{" + ", ".join(f"{json.dumps(c)}: {_json_value(c, r[c])}" for c in columns) + "}\n")
    elif fmt == "json":  # laid out as json.dumps(..., indent=2) would
        out.write("[\n" if rows else "[]\n")
        for n, r in enumerate(rows, 1):
            fields = ",\n".join(f"    {json.dumps(c)}: {_json_value(c, r[c])}" for c in columns)
            out.write("  {\n" + fields + "\n  }" + ("," if n < len(rows) else "") + "\n")
        if rows:
            out.write("]\n")
    elif fmt == "csv":
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(columns)
        for r in rows:
            writer.writerow([cell(r, c) for c in columns])
    else:
        table = [columns] + [[cell(r, c) for c in columns] for r in rows]
        widths = [max(len(row[i]) for row in table) for i in range(len(columns))]
        for row in table:
            out.write("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip() + "\n")
        if not rows:
            out.write(f"no hits at threshold {threshold}\n")


NO_HIT = {"rank": None, "id": None, "score": None, "smiles": None}


def _write_counts(args: argparse.Namespace, engine: FPSearchEngine, batch: bool) -> int:
    """`korvane search --count`: one row per query with how many molecules reach the threshold."""
    if batch:
        labels, bit_strings = _query_file(engine, args.queries)
        rows = [{"query": label, "count": engine.count(bits, args.threshold, **args.measure)}
                for label, bits in zip(labels, bit_strings)]
    else:
        rows = [{"query": _label(args), "count": engine.count(args.query, args.threshold, **args.measure)}]
    columns = ["query", "count"]
    if args.output is None:
        _write_results(sys.stdout, rows, columns, args.format, args.threshold)
    else:
        with open(args.output, "w", encoding="utf-8", newline="") as out:
            _write_results(out, rows, columns, args.format, args.threshold)
    return 0


def _existing_database(path: str) -> str:
    """A database file or a sharded library's folder."""
    if os.path.isdir(path):
        if not is_library(path):
            raise CommandError(f"{path} is a folder but not a korvane library (it holds no {MANIFEST})")
        return path
    return _existing_file(path)


@contextlib.contextmanager
def _client(address: Optional[str]):
    """A Dask client of the scheduler at ``address`` (None: no cluster)."""
    if address is None:
        yield None
        return
    try:
        import distributed
    except ImportError:
        raise CommandError("--scheduler needs Dask: pip install dask distributed") from None
    try:
        client = distributed.Client(address, timeout="20s")
    except (OSError, TimeoutError) as exc:
        raise CommandError(f"cannot reach the Dask scheduler at {address}: {exc}") from None
    with client:
        yield client


def _open(path: str, mode: str, client: object, columns: bool = True) -> object:
    """A search engine on a database file or a sharded library."""
    if is_library(path):
        return open_library(path, mode, client=client, columns=columns)
    if client is not None:
        raise CommandError(f"--scheduler searches sharded libraries; {path} is one database file")
    return FPSearchEngine(path, mode, columns=columns)


def _smiles_table(engine: object, results: list) -> dict:
    # A library asks each shard once.
    return engine.smiles_of(mol_id for hits in results for mol_id, _ in hits)


def cmd_search(args: argparse.Namespace) -> int:
    _existing_database(args.database)
    with _client(args.scheduler) as client:
        return _search(args, client)


def _search(args: argparse.Namespace, client: object) -> int:
    args.measure = _metric_options(args)
    batch = args.queries is not None
    if batch:
        _existing_file(args.queries)
    _check_output(args.output, [args.database, args.queries])
    # ndjson gives a hit's SMILES only when asked: a lookup per hit.
    with_smiles = args.format != "ndjson" or args.smiles
    # --top-k K is --limit K with a threshold of 0 unless one is given: the K
    # best hits, however low they score.
    count = args.top_k if args.top_k is not None else args.limit
    if args.threshold is None:
        args.threshold = 0.0 if args.top_k is not None else 0.7
    with _open(args.database, args.mode, client, args.columns) as engine:
        if args.fp is not None:
            engine.check_fp(args.fp)
        if args.query_id is not None:
            try:
                args.query = engine.fingerprint(args.query_id)
            except KeyError:
                raise CommandError(f"--query-id {args.query_id!r}: {args.database} holds no molecule of that ID") \
                    from None
        elif not batch:
            _check_query(engine, args.query)
        if args.count:
            return _write_counts(args, engine, batch)
        # One hit more than shown tells whether a --limit cut the list.
        asked = None if count is None else count + (args.top_k is None)
        if batch:
            labels, bit_strings = _query_file(engine, args.queries)
            results = engine.batch_search(bit_strings, args.threshold, asked, n_workers=args.workers, **args.measure)
        else:
            labels, results = ["query"], [engine.search(args.query, args.threshold, asked, **args.measure)]
        if args.top_k is None and count is not None:
            cut = [n for n, hits in enumerate(results) if len(hits) > count]
            results = [hits[:count] for hits in results]
            if cut and not batch:
                total = engine.count(args.query, args.threshold, **args.measure)
                print(f"{count} of {total} hits shown; --limit all shows every hit", file=sys.stderr)
            elif cut:
                print(f"{len(cut)} of {len(results)} queries have more than {count} hits; --limit all shows "
                      "every hit", file=sys.stderr)
        rows = []
        with logged_messages():  # the first lookup may print index-building lines
            smiles = _smiles_table(engine, results) if with_smiles else {}
            for label, hits in zip(labels, results):
                rows += [{"query": label, "rank": rank, "id": mol_id, "score": score,
                          "smiles": smiles.get(mol_id)}
                         for rank, (mol_id, score) in enumerate(hits, 1)]
                if batch and not hits and args.format != "ndjson":  # the query keeps its place in the output
                    rows.append({"query": label, **NO_HIT})
    if args.format == "ndjson":  # one object per hit; a single query is named by its text
        columns = ["query", "id", "score"] + (["smiles"] if args.smiles else [])
        if not batch:
            rows = [{**r, "query": _label(args)} for r in rows]
    else:
        columns = (["query"] if batch else []) + ["rank", "id", "score", "smiles"]
    if args.output is None:
        _write_results(sys.stdout, rows, columns, args.format, args.threshold)
    else:  # opened only now: a search that fails leaves an existing file as it was
        with open(args.output, "w", encoding="utf-8", newline="") as out:
            _write_results(out, rows, columns, args.format, args.threshold)
    return 0


def _metric_options(args: argparse.Namespace) -> dict:
    """--metric, --alpha and --beta as keywords of the package's calls."""
    weights = (args.alpha, args.beta)
    if args.metric == "tversky" and None in weights:
        raise CommandError("--metric tversky needs --alpha and --beta, the weights of the query's and each "
                           "molecule's own bits (1 and 1 is Tanimoto, 0.5 and 0.5 Dice)")
    if args.metric != "tversky" and weights != (None, None):
        raise CommandError(f"--alpha and --beta weigh --metric tversky, not {args.metric}")
    if any(w is not None and not 0 <= w < float("inf") for w in weights):
        raise CommandError("--alpha and --beta are numbers of 0 or more")
    if args.metric == "tversky":
        return {"metric": "tversky", "alpha": weights[0], "beta": weights[1]}
    return {"metric": args.metric}


def cmd_nxn(args: argparse.Namespace) -> int:
    """`korvane nxn DB -o OUT.npz`: every pair of molecules scoring the threshold, as a sparse matrix."""
    import time

    import numpy as np

    _existing_database(args.database)
    measure = _metric_options(args)
    if not args.output.endswith(".npz"):
        raise CommandError(f"--output {args.output} must end in .npz (scipy.sparse.load_npz reads it)")
    _check_output(args.output, [args.database])
    started = time.perf_counter()
    with _open(args.database, "disk", None) as engine:
        found = engine.similarity_matrix(args.threshold, diagonal=args.diagonal, n_workers=args.workers,
                                         progress=not args.quiet, **measure)
    m = found.matrix
    # scipy.sparse.load_npz reads the matrix; the IDs of its rows lie beside it.
    np.savez_compressed(args.output, format=np.array("csr"), shape=np.array(m.shape), data=m.data,
                        indices=m.indices, indptr=m.indptr, ids=found.ids)
    pairs = m.nnz - (m.diagonal() > 0).sum() if args.diagonal else m.nnz
    print(f"{m.shape[0]} molecules, {pairs} entries scoring {args.threshold} or more ({args.metric}) in "
          f"{time.perf_counter() - started:.1f} s: {args.output}", file=sys.stderr)
    return 0


def cmd_cluster(args: argparse.Namespace) -> int:
    """`korvane cluster DB --threshold T`: Butina's clusters as CSV rows id,cluster,centroid."""
    _existing_database(args.database)
    _check_output(args.output, [args.database])
    with _open(args.database, "disk", None) as engine:
        found = engine.butina(args.threshold, metric=args.metric, n_workers=args.workers, progress=not args.quiet)
    centroid = set(found.centroids.tolist())
    _write_csv(args.output, ["id", "cluster", "centroid"],
               ([mol_id, label, int(i in centroid)]
                for i, (mol_id, label) in enumerate(zip(found.ids.tolist(), found.labels.tolist()))))
    print(f"{found.labels.size} molecules in {found.centroids.size} clusters at {args.threshold}", file=sys.stderr)
    return 0


def cmd_pick(args: argparse.Namespace) -> int:
    """`korvane pick DB N`: MaxMin's N diverse molecules, as CSV rows rank,id."""
    _existing_database(args.database)
    _check_output(args.output, [args.database])
    with _open(args.database, "disk", None) as engine:
        picks = engine.pick_diverse(args.n, args.seed)
    _write_csv(args.output, ["rank", "id"], enumerate(picks.ids.tolist(), 1))
    return 0


def _write_csv(output: Optional[str], header: list[str], rows: Iterable[Sequence[Any]]) -> None:
    """CSV rows under a header, to standard output or (opened only now, once
    the work is done) the file ``output``."""
    def write(out: Any) -> None:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)

    if output is None:
        write(sys.stdout)
    else:
        with open(output, "w", encoding="utf-8", newline="") as out:
            write(out)


def cmd_screen(args: argparse.Namespace) -> int:
    """`korvane screen DB SMILES`: the molecules whose fingerprint holds every bit of the query's."""
    _existing_database(args.database)
    with _open(args.database, args.mode, None) as engine:
        try:
            ids, held = engine._screen(args.query, None, None, args.confirm)
        except ImportError as exc:
            raise CommandError(str(exc)) from None
        if held is None:  # confirm has them already
            held = engine.smiles_of(ids)
    _write_csv(None, ["id", "smiles"], ((mol_id, held[mol_id]) for mol_id in ids))
    print(f"{len(ids)} molecule{'s' * (len(ids) != 1)} pass the screen" + (" and hold the query" if args.confirm
                                                                              else ""), file=sys.stderr)
    return 0


def cmd_serve(args: argparse.Namespace) -> int:
    """`korvane serve DB|LIB`: the JSON API and the search page."""
    try:
        from .serve import Limits, is_loopback, read_token, run
    except ImportError:
        raise CommandError("korvane serve needs FastAPI and uvicorn: pip install 'korvane[serve]'") from None
    _existing_database(args.database)
    try:
        token = read_token(args.token_file)
    except OSError as exc:
        raise CommandError(f"cannot read the token file: {exc}") from None
    if token is None and not is_loopback(args.host) and not args.no_token:
        raise CommandError(f"--host {args.host} takes connections from other machines: give a bearer token in the "
                           "KORVANE_TOKEN environment variable or with --token-file FILE (or, behind a proxy that "
                           "checks callers itself, --no-token)")
    limits = Limits(max_hits=args.max_hits, max_batch=args.max_batch, max_body=args.max_body,
                    timeout=args.timeout, max_depictions=args.max_depictions)
    with _client(args.scheduler) as client:
        with _open(args.database, args.mode, client) as engine:
            run(engine, host=args.host, port=args.port, limits=limits, token=token, workers=args.workers,
                mode=args.mode, access_log=None if args.access_log == "off" else args.access_log)
    return 0


def _seconds(text: str) -> float:
    value = _number(text)
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"{text} is not a number of seconds above 0")
    return value


def cmd_smiles(args: argparse.Namespace) -> int:
    """`korvane smiles DB ID...`: each ID and its stored SMILES, tab-separated."""
    _existing_database(args.database)
    with _open(args.database, "disk", None) as engine:
        held = engine._look_up_many(args.ids)
    missing = [mol_id for mol_id in dict.fromkeys(args.ids) if held.get(mol_id) is None]
    for mol_id in args.ids:
        if held.get(mol_id) is not None:
            print(f"{mol_id}\t{held[mol_id][1]}")
    if missing:
        shown = ", ".join(repr(m) for m in missing[:5]) + (", ..." if len(missing) > 5 else "")
        raise CommandError(f"{args.database} holds no molecule of ID {shown}")
    return 0


def _info_data(path: str) -> dict:
    """A database's settings and statistics, as `korvane info --json` gives them."""
    store = korvaneLib.FingerprintStore(path, mode="r")
    try:
        try:
            params = FingerprintParams.from_json(store.fp_params_json, bits=store.fp_bits_size)
            problem = None if params is None or params.bits == store.fp_bits_size else \
                f"they ask for {params.bits} bits"
        except ValueError as exc:
            params, problem = None, f"unusable: {exc}"
        usable = params if params and not problem else None
        data = {
            "file": path,
            "size_bytes": os.path.getsize(path),
            "molecules": store.num_mols,
            "fp_bits": store.fp_bits_size,
            "fp": usable.to_text() if usable else None,  # as --fp
            "fingerprint": usable.describe() if usable else None,
            "fp_params": store.fp_params_json,
            "fp_params_problem": problem,
            "mol_id_max_chars": store.mol_id_max_chars,
            # the stored single-precision value, written as scores are
            "clustering_threshold": float(float32_text(store.inner_clustering_threshold)),
            "search_kernel": korvaneLib.search_kernel(store.fp_bits_size),
            "info": store.info,
        }
        # popcount_bins, popcount_min and _max, clustered_bins, clusters,
        # clustered_molecules, largest_cluster
        data.update(store.statistics())
    finally:
        store.close()
    return data


def _info(path: str) -> list[tuple[str, str]]:
    d = _info_data(path)
    problem = f" ({d['fp_params_problem']})" if d["fp_params_problem"] else ""
    lines = [
        ("file", f"{path} ({d['size_bytes'] / 2**20:.1f} MiB)"),
        ("molecules", str(d["molecules"])),
        ("fingerprint", f"{d['fp_bits']} bits" +
         (f", {d['fingerprint']}" if d["fp"] else f", parameters {d['fp_params']!r}{problem}")),
        ("molecule ID length", f"up to {d['mol_id_max_chars']} characters"),
        ("clustering threshold", float32_text(d["clustering_threshold"])),
        ("search kernel", d["search_kernel"]),
    ]
    if d["fp"]:
        lines.insert(3, ("as --fp", d["fp"]))
    if d["info"]:
        lines.append(("info", d["info"]))
    bins, clusters = d["popcount_bins"], d["clusters"]
    lines.append(("popcount bins", f"{bins}" + (f" (popcounts {d['popcount_min']} to {d['popcount_max']})"
                                                if bins else "")))
    lines.append(("clustered bins", str(d["clustered_bins"])))
    lines.append(("clusters", f"{clusters}" + (f", {d['clustered_molecules'] / clusters:.1f} molecules each on "
                                               f"average, largest {d['largest_cluster']}" if clusters else "")))
    return lines


def _library_lines(path: str) -> list[tuple[str, str]]:
    d = library_info(path)
    lines = [
        ("library", f"{d['library']} ({d['size_bytes'] / 2**20:.1f} MiB)"),
        ("molecules", f"{d['molecules']} in {len(d['shards'])} shards (placed by {d['shard_hash']} of the ID)"),
        ("fingerprint", f"{d['fp_bits']} bits" + (f", {d['fingerprint']}" if d["fp"] else
                                                   f", parameters {d['fp_params']!r}")),
        ("molecule ID length", f"up to {d['mol_id_max_chars']} characters"),
        ("clustering threshold", float32_text(d["clustering_threshold"])),
        ("generation", str(d["generation"])),
    ]
    if d["fp"]:
        lines.insert(3, ("as --fp", d["fp"]))
    for shard in d["shards"]:
        size = "missing" if shard["size_bytes"] is None else f"{shard['size_bytes'] / 2**20:.1f} MiB"
        lines.append((shard["file"], f"{shard['molecules']} molecules, {size}, sha256 {shard['sha256'][:16]}..."))
    return lines


def cmd_info(args: argparse.Namespace) -> int:
    _existing_database(args.database)
    if is_library(args.database):
        if args.json:
            print(json.dumps(library_info(args.database), indent=2))
            return 0
        lines = _library_lines(args.database)
    elif args.json:
        print(json.dumps(_info_data(args.database), indent=2))
        return 0
    else:
        lines = _info(args.database)
    width = max(len(k) for k, _ in lines)
    for key, value in lines:
        print(f"{key + ':':<{width + 1}} {value}")
    return 0


def cmd_add(args: argparse.Namespace) -> int:
    _existing_database(args.database)
    _existing_file(args.source)
    from .api import add_molecules
    from .modify import ExistingIDError

    try:
        report = add_molecules(args.database, args.source, update=args.update, smiles_column=args.smiles_column,
                               id_column=args.id_column, id_property=args.id_property,
                               duplicates="keep-first" if args.keep_first else "error", verbose=args.verbose,
                               jobs=args.jobs)
    except ExistingIDError as exc:
        raise CommandError(f"{exc}; --update gives stored molecules their new fingerprints") from None
    except DuplicateIDError as exc:
        raise CommandError(f"{exc}; --keep-first keeps the first of each") from None
    print(report.summary())
    return 0


def _read_ids(path: str) -> list[str]:
    """One ID per line of a text file (gzip-compressed when it ends in .gz,
    standard input for "-"); white space around an ID and blank lines go."""
    if path == "-":
        return [line.strip() for line in sys.stdin if line.strip()]
    _existing_file(path)
    return [line.strip() for line in text_lines(Path(path)) if line.strip()]


def cmd_delete(args: argparse.Namespace) -> int:
    import dataclasses

    from .api import delete_molecules
    from .modify import _listed

    _existing_database(args.database)
    ids = list(args.ids) + (_read_ids(args.ids_file) if args.ids_file is not None else [])
    if not ids:
        raise CommandError(f"no molecule IDs in {args.ids_file}")
    report = delete_molecules(args.database, ids, verbose=args.verbose)
    print(dataclasses.replace(report, missing=[]).summary())
    if report.missing:
        raise CommandError(f"{len(report.missing)} of the {len(set(ids))} IDs name no molecule in "
                           f"{args.database}: {_listed(report.missing)}")
    return 0


def cmd_export(args: argparse.Namespace) -> int:
    from .export import export_format, export_fps, export_smiles

    if is_library(args.database):
        raise CommandError(f"{args.database} is a sharded library; export takes one database file (export each "
                           f"of its shards: korvane info {args.database} lists them)")
    _existing_file(args.database)
    try:
        if export_format(args.output) == "fps":
            written = export_fps(args.database, args.output, overwrite=args.force, progress_bar=not args.quiet)
            print(f"exported {written} molecule{'s' * (written != 1)} to {args.output}")
            return 0
        report = export_smiles(args.database, args.output, overwrite=args.force, progress_bar=not args.quiet)
    except FileExistsError:
        raise CommandError(f"{args.output} already exists; add --force to replace it") from None
    print(f"exported {report.molecules} molecule{'s' * (report.molecules != 1)} to {args.output}")
    if report.without_smiles:
        _warn(report.left_out())
    return 0


def cmd_compact(args: argparse.Namespace) -> int:
    _existing_database(args.database)
    if is_library(args.database):
        from .library import compact_library

        molecules = compact_library(args.database)
        print(f"compacted {args.database}: {molecules} molecule{'s' * (molecules != 1)}")
        return 0
    from .compact import compact_database

    print(compact_database(args.database, progress_bar=not args.quiet, verbose=args.verbose).summary())
    return 0


def _number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def _fraction(text: str) -> float:
    value = _number(text)
    if not 0.0 <= value <= 1.0:  # NaN fails this too
        raise argparse.ArgumentTypeError(f"{text} is not between 0 and 1")
    return value


def _fingerprint(text: str) -> FingerprintParams:
    try:
        return FingerprintParams.parse(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


FP_HELP = ("fingerprint kind and options: KIND[:OPTION=VALUE,...] with KIND morgan (radius, bits, chirality, "
           "features, counts), rdkit (min_path, max_path, bits, counts), atompair or torsion (bits, counts), "
           "maccs, pattern (bits; for substructure screening) or avalon (bits); switches take 1 or 0. E.g. "
           "morgan:radius=2,bits=2048 or morgan:radius=2,features=1 (FCFP4)")


def _id_chars(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    low, high = korvaneLib.RecordLayout.min_id_chars, korvaneLib.RecordLayout.max_id_chars
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"{text} is not between {low} and {high}")
    return value


def _cluster_threshold(args: argparse.Namespace) -> None:
    """Settles --cluster-threshold from its old name, --threshold."""
    if args.old_threshold is not None:
        if args.cluster_threshold is not None:
            args.subparser.error("--threshold is the old name of --cluster-threshold; give only --cluster-threshold")
        print("korvane: note: build's --threshold is now --cluster-threshold (the clustering threshold); the old "
              "name still works", file=sys.stderr)
        args.cluster_threshold = args.old_threshold
    if args.cluster_threshold is None:
        args.cluster_threshold = 0.2


def _limit(text: str) -> Optional[int]:
    return None if text == "all" else _positive(text)


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is less than 1")
    return value


def _metric_arguments(parser: argparse.ArgumentParser, query: str, other: str) -> None:
    """--metric, --alpha (the weight of ``query`` own bits) and --beta (``other``)."""
    parser.add_argument("--metric", choices=list(METRICS), default="tanimoto",
                        help="the similarity to rank by (default tanimoto); tversky needs --alpha and --beta")
    parser.add_argument("--alpha", type=float, default=None, metavar="A",
                        help=f"tversky: the weight of {query} own bits (alpha=beta=1 is Tanimoto)")
    parser.add_argument("--beta", type=float, default=None, metavar="B", help=f"tversky: the weight of {other} own bits")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="korvane", description="Exact Tanimoto similarity search over "
                                     "molecular fingerprints stored in HDF5.")
    parser.add_argument("--version", action="version", version=f"korvane {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)

    build = sub.add_parser("build", help="build a database from a SMILES, SDF or FPS file "
                           "(.smi, .csv, .tsv, .sdf, .fps, optionally .gz)")
    build.add_argument("source")
    build.add_argument("database")
    build.add_argument("--fp", type=_fingerprint, default=None, metavar="KIND[:OPTIONS]",
                       help=FP_HELP + " (default morgan:radius=2,bits=1024)")
    build.add_argument("--radius", type=int, default=None, help="Morgan radius (default 2); same as "
                       "--fp morgan:radius=R")
    build.add_argument("--bits", type=int, default=None, help="Morgan fingerprint length in bits (default 1024); "
                       "same as --fp morgan:bits=N")
    build.add_argument("--cluster-threshold", type=_fraction, default=None, metavar="T",
                       help="Tanimoto threshold of the clustering inside each popcount bin, 0 to 1 (default 0.2, "
                       "the fastest searches in the benchmark); not a similarity cut-off")
    # The old name of --cluster-threshold, easily taken for search's cut-off: still read, with a note.
    build.add_argument("--threshold", dest="old_threshold", type=_fraction, default=None, help=argparse.SUPPRESS)
    build.add_argument("--cluster-mode", choices=["memory", "disk"], default="memory")
    build.add_argument("--id-chars", type=_id_chars, default=None, metavar="N",
                       help="longest molecule ID to store, in bytes of UTF-8, at least "
                       f"{korvaneLib.RecordLayout.min_id_chars} (default: the longest in the input; IDs hold at most "
                       f"{korvaneLib.RecordLayout.max_table_id_bytes})")
    build.add_argument("--smiles-column", default=None, help="SMILES column of a CSV/TSV input")
    build.add_argument("--id-column", default=None, help="ID column of a CSV/TSV input")
    build.add_argument("--id-property", default=None, metavar="NAME",
                       help="SDF property holding the molecule ID (default: the record's title line)")
    build.add_argument("--keep-first", action="store_true",
                       help="keep the first molecule of a repeated ID and skip the others "
                       "(default: refuse repeated IDs)")
    build.add_argument("--force", action="store_true", help="replace an existing database")
    build.add_argument("--jobs", type=_positive, default=None, metavar="N",
                       help="processes fingerprinting SMILES and molecules (default: every core available)")
    build.add_argument("--shards", type=_positive, default=None, metavar="N",
                       help="build a sharded library of N database files in the folder DATABASE instead of one "
                       "file; each molecule's shard follows from its ID")
    build.add_argument("--scheduler", metavar="ADDRESS", default=None,
                       help="build on the Dask cluster of this scheduler (e.g. tcp://host:8786); its workers "
                       "must see DATABASE's folder")
    build.add_argument("--quiet", action="store_true", help="no progress bars")
    build.add_argument("--verbose", action="store_true", help="show the native library's lines per clustered bin "
                       "instead of the clustering and ID index bars")
    build.set_defaults(run=cmd_build, subparser=build)

    search = sub.add_parser("search", help="search a database or sharded library by SMILES or bit string, or "
                            "with a file of queries")
    search.add_argument("database")
    search.add_argument("query", nargs="?", metavar="QUERY", help="a SMILES text or a bit string")
    search.add_argument("--queries", metavar="FILE", default=None,
                        help="search every molecule of a SMILES or SDF file (one batch search, "
                        "with a query column in the output)")
    search.add_argument("--query-id", metavar="ID", default=None,
                        help="search with the fingerprint of the stored molecule ID")
    search.add_argument("--threshold", type=_fraction, default=None,
                        help="lowest score, 0 to 1 (default 0.7, or 0 with --top-k); scores are RDKit's, for "
                        "Tanimoto c / (a + b - c) in double precision, so 30 common bits of 50 score 0.6 exactly")
    _metric_arguments(search, "the query's", "each molecule's")
    count = search.add_mutually_exclusive_group()
    count.add_argument("--limit", type=_limit, default=10, metavar="N|all",
                       help="hits per query, best first; equal scores by molecule ID (default 10; a list cut "
                       "short says so on standard error; 'all' shows every hit)")
    count.add_argument("--top-k", type=_positive, default=None, metavar="K",
                       help="the K best hits per query, whatever they score unless --threshold is given; "
                       "equal scores by molecule ID, and at the K-th score the IDs that sort first")
    count.add_argument("--count", action="store_true",
                       help="how many molecules reach the threshold, per query, without listing them")
    search.add_argument("--workers", type=_positive, default=None, metavar="N",
                        help="threads for a --queries batch (default: every core, or OMP_NUM_THREADS)")
    search.add_argument("--mode", choices=["memory", "disk"], default="memory")
    search.add_argument("--no-columns", dest="columns", action="store_false",
                        help="memory mode without the column index: less memory, slower at low thresholds and "
                        "for large --top-k")
    search.add_argument("--scheduler", metavar="ADDRESS", default=None,
                        help="search a sharded library on the Dask cluster of this scheduler (each shard kept "
                        "open on a worker)")
    search.add_argument("--format", choices=["table", "csv", "json", "ndjson"], default="table",
                        help="table, csv, json (a list of rows) or ndjson (one JSON object per hit: query, id, "
                        "score, and smiles with --smiles)")
    search.add_argument("--smiles", action="store_true",
                        help="give each hit's SMILES in ndjson output too (the other formats always have it)")
    search.add_argument("--output", "-o", metavar="FILE", default=None,
                        help="write the results to FILE instead of standard output")
    search.add_argument("--fp", type=_fingerprint, default=None, metavar="KIND[:OPTIONS]",
                        help="refuse to search unless the database holds these fingerprints (as build's --fp)")
    search.set_defaults(run=cmd_search, subparser=search)

    info = sub.add_parser("info", help="show a database's or a sharded library's settings and statistics")
    info.add_argument("database")
    info.add_argument("--json", action="store_true", help="one JSON object of the settings and statistics")
    info.set_defaults(run=cmd_info)

    add = sub.add_parser("add", help="add the molecules of a SMILES, SDF or FPS file to a database or library "
                         "(--update: also give stored ones new fingerprints)")
    add.add_argument("database")
    add.add_argument("source")
    add.add_argument("--update", action="store_true",
                     help="give molecules the database already holds their new fingerprints (default: refuse "
                     "IDs it holds)")
    add.add_argument("--smiles-column", default=None, help="SMILES column of a CSV/TSV input")
    add.add_argument("--id-column", default=None, help="ID column of a CSV/TSV input")
    add.add_argument("--id-property", default=None, metavar="NAME",
                     help="SDF property holding the molecule ID (default: the record's title line)")
    add.add_argument("--keep-first", action="store_true",
                     help="keep the first molecule of an ID the input repeats (default: refuse repeated IDs)")
    add.add_argument("--jobs", type=_positive, default=None, metavar="N",
                     help="processes fingerprinting SMILES (default: every core available)")
    add.add_argument("--verbose", action="store_true", help="show the native library's lines per clustered bin")
    add.set_defaults(run=cmd_add)

    delete = sub.add_parser("delete", help="delete molecules from a database by ID")
    delete.add_argument("database")
    delete.add_argument("ids", nargs="*", metavar="ID", help="molecule IDs, exactly as stored")
    delete.add_argument("--ids", dest="ids_file", metavar="FILE", default=None,
                        help="a file of molecule IDs, one per line (- for standard input)")
    delete.add_argument("--verbose", action="store_true", help="show the native library's lines per clustered bin")
    delete.set_defaults(run=cmd_delete, subparser=delete)

    nxn = sub.add_parser("nxn", help="every pair of molecules scoring a threshold, as a sparse similarity matrix "
                         "(a .npz file that scipy.sparse.load_npz reads, with the IDs of its rows as 'ids')")
    nxn.add_argument("database")
    nxn.add_argument("--threshold", type=_fraction, default=0.7, help="lowest score of an entry, above 0 (default "
                     "0.7)")
    nxn.add_argument("--output", "-o", metavar="OUT.npz", required=True)
    _metric_arguments(nxn, "the row's", "the column's")
    nxn.add_argument("--diagonal", action="store_true", help="each molecule's score with itself on the diagonal")
    nxn.add_argument("--workers", type=_positive, default=None, metavar="N", help="threads (default: every core)")
    nxn.add_argument("--quiet", action="store_true", help="no progress bar")
    nxn.set_defaults(run=cmd_nxn)

    cluster = sub.add_parser("cluster", help="Butina's clustering of every molecule (CSV rows id,cluster,centroid)")
    cluster.add_argument("database")
    cluster.add_argument("--threshold", type=_fraction, default=0.6,
                         help="lowest score of two neighbours, above 0 (default 0.6)")
    cluster.add_argument("--metric", choices=["tanimoto", "dice", "cosine"], default="tanimoto")
    cluster.add_argument("--output", "-o", metavar="FILE", default=None, help="write the CSV to FILE")
    cluster.add_argument("--workers", type=_positive, default=None, metavar="N", help="threads (default: every core)")
    cluster.add_argument("--quiet", action="store_true", help="no progress bar")
    cluster.set_defaults(run=cmd_cluster)

    pick = sub.add_parser("pick", help="MaxMin's N most diverse molecules by Tanimoto distance (CSV rows rank,id; "
                          "the same seed gives RDKit's MaxMinPicker picks)")
    pick.add_argument("database")
    pick.add_argument("n", type=_positive, metavar="N")
    pick.add_argument("--seed", type=int, default=None, help="seed of the first pick (default: at random)")
    pick.add_argument("--output", "-o", metavar="FILE", default=None, help="write the CSV to FILE")
    pick.set_defaults(run=cmd_pick)

    screen = sub.add_parser("screen", help="substructure screen: the molecules whose fingerprint holds every bit of "
                            "the query's (build the database with --fp pattern); CSV rows id,smiles")
    screen.add_argument("database")
    screen.add_argument("query", metavar="SMILES")
    screen.add_argument("--confirm", action="store_true",
                        help="keep only the molecules in which RDKit finds the query (a substructure match)")
    screen.add_argument("--mode", choices=["memory", "disk"], default="disk")
    screen.set_defaults(run=cmd_screen)

    smiles = sub.add_parser("smiles", help="the stored SMILES of molecule IDs (ID, a tab, the SMILES; one line "
                            "each)")
    smiles.add_argument("database")
    smiles.add_argument("ids", nargs="+", metavar="ID", help="molecule IDs, exactly as stored")
    smiles.set_defaults(run=cmd_smiles)

    serve = sub.add_parser("serve", help="serve a database or sharded library: a JSON API and a search page "
                           "(read-only; a bearer token from KORVANE_TOKEN or --token-file)")
    serve.add_argument("database")
    serve.add_argument("--host", default="127.0.0.1",
                       help="address to listen on (default 127.0.0.1: this machine only; any other needs a token)")
    serve.add_argument("--port", type=int, default=8000, help="port (default 8000; 0 takes a free one)")
    serve.add_argument("--mode", choices=["memory", "disk"], default="memory")
    serve.add_argument("--workers", type=_positive, default=None, metavar="N",
                       help="searches run at once, each on a thread (default: every core)")
    serve.add_argument("--scheduler", metavar="ADDRESS", default=None,
                       help="search a sharded library on the Dask cluster of this scheduler")
    serve.add_argument("--token-file", metavar="FILE", default=None,
                       help="the bearer token every API request must carry, on the file's first line (default: "
                       "the KORVANE_TOKEN environment variable; none: no token asked)")
    serve.add_argument("--no-token", action="store_true",
                       help="listen beyond 127.0.0.1 without a token (only behind a proxy that checks callers)")
    serve.add_argument("--max-hits", type=_positive, default=1000, metavar="N",
                       help="hits per answer, and IDs per look-up (default 1000)")
    serve.add_argument("--max-batch", type=_positive, default=100, metavar="N", help="queries per batch (default 100)")
    serve.add_argument("--max-body", type=_positive, default=1_000_000, metavar="BYTES",
                       help="size of a request's body (default 1000000)")
    serve.add_argument("--timeout", type=_seconds, default=10.0, metavar="SECONDS",
                       help="time per request, waiting for a free search thread included (default 10)")
    serve.add_argument("--max-depictions", type=_positive, default=100, metavar="N",
                       help="structures drawn per answer (default 100)")
    serve.add_argument("--access-log", default="-", metavar="FILE|-|off",
                       help="one JSON line per request to FILE, standard error (-, the default) or nowhere (off)")
    serve.set_defaults(run=cmd_serve)

    export = sub.add_parser("export", help="write a database's fingerprints as an FPS file (chemfp's format), or "
                            "its SMILES and IDs as a .smi, .csv or .tsv file that build reads back; gzip-compressed "
                            "when OUTPUT ends in .gz")
    export.add_argument("database")
    export.add_argument("output", help="OUT.fps, OUT.smi, OUT.csv or OUT.tsv, each optionally .gz (any other name: "
                        "FPS)")
    export.add_argument("--force", action="store_true", help="replace an existing OUTPUT (a regular file only)")
    export.add_argument("--quiet", action="store_true", help="no progress bar")
    export.set_defaults(run=cmd_export)

    compact = sub.add_parser("compact", help="rewrite a database or sharded library without what deleted "
                             "molecules left behind (atomic: the old one stays until the new one is complete)")
    compact.add_argument("database")
    compact.add_argument("--quiet", action="store_true", help="no progress bars")
    compact.add_argument("--verbose", action="store_true", help="show the native library's lines per clustered "
                         "bin instead of the clustering bar")
    compact.set_defaults(run=cmd_compact)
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
    if args.command == "search" and [args.query, args.queries, args.query_id].count(None) != 2:
        args.subparser.error("give one of QUERY, --queries FILE or --query-id ID")
    if args.command == "delete" and not args.ids and args.ids_file is None:
        args.subparser.error("give the IDs to delete, or --ids FILE")
    if args.command == "build" and args.fp is not None and (args.radius is not None or args.bits is not None):
        args.subparser.error("--fp replaces --radius and --bits; put them in it, e.g. --fp morgan:radius=3,bits=2048")
    if args.command == "build":
        _cluster_threshold(args)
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
        text = exc.command_line if isinstance(exc, SettingError) else str(exc)
        message = text.splitlines()[0] if text else type(exc).__name__
        print(f"korvane: error: {message}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
