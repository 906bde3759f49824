"""Building a library: the input's molecules shared out among the shards,
each shard written whole by one process (here, in worker processes, or on
a Dask cluster), and the finished folder moved into place."""
from __future__ import annotations

import contextlib
import os
import stat
import tempfile
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Optional, Union

import korvaneLib

from ..fingerprints import FingerprintParams
from ..inputs import _IdScan
from ..progress import _bar, logged_messages
from .change import _merge_reports, _own_name, _writer_lock
from .manifest import Manifest, Shard, ShardError, _umask, is_library, shard_file, shard_of, within, write_manifest
from .shards import _CALLER_ERRORS, file_sha256, shard_ids

PathLike = Union[str, os.PathLike]


@dataclass
class _ShardJob:
    """Everything one shard's writer needs, sent whole to a worker process
    or a Dask worker."""

    library: str  # the folder the shard is for, to name in errors
    path: str
    molecules: list  # inputs.Molecule, in input order
    params: FingerprintParams  # fingerprints SMILES and molecules
    recorded_json: str
    bits: int
    id_chars: int
    threshold: float
    cluster_mode: str
    cluster_parallel: bool
    jobs: int  # processes fingerprinting for this shard's writer
    repeated: dict  # ID -> lines, of the IDs the input repeats
    unit: str
    source: str
    batch_size: int
    info: str
    verbose: bool
    index: int = 0  # the shard it is, of ``shards``; 0 of 0 for one database file
    shards: int = 0


@dataclass
class _ShardResult:
    report: Any  # BuildReport of this shard's part
    sha256: str
    molecules: int


def _write_shard(job: _ShardJob) -> _ShardResult:
    """Writes one complete shard: fingerprints, appends, clusters, stores
    the ID index; its checksum is taken from the closed file."""
    from .. import build

    report = build.BuildReport(path=job.path, unit=job.unit)
    store = korvaneLib.FingerprintStore(job.path, mol_id_max_chars=job.id_chars, mode="w", fpSize=job.bits,
                                        fp_params=job.recorded_json, info=job.info, cluster_threshold=job.threshold,
                                        cluster_mode=job.cluster_mode, cluster_parallel=job.cluster_parallel)
    try:
        if job.molecules:
            build._append_all(store, job.molecules, job.params, job.jobs, report,
                              _IdScan(repeated=job.repeated), None, job.batch_size, job.source,
                              allow_empty=True)
        with logged_messages(not job.verbose):
            store.perform_clustering_write()
            store.build_mol_id_index_table()
        held = store.num_mols
    finally:
        store.close()
    if job.shards:
        shard_ids(job.library, Shard(job.index, os.path.basename(job.path), held, ""), job.shards, job.path)
    return _ShardResult(report, file_sha256(job.path), held)


def _check_library_target(source: Optional[str], target: str, overwrite: bool) -> None:
    """A library is written into a new folder, an empty one, or (with
    ``overwrite``) over an existing library whose folder holds nothing but
    the library's own files; never over anything else, nor over its own
    input (``source``, None for an input held in memory)."""
    if os.path.lexists(target) and not os.path.isdir(target):
        raise FileExistsError(f"{target} exists and is not a folder; a library is written into a folder")
    if source is not None and within(target, source):
        raise ValueError(f"the library {target} would replace its own input {source}; build it into another "
                         "folder")
    if os.path.isdir(target) and os.listdir(target):
        if not is_library(target):
            raise FileExistsError(f"{target} is a folder that holds other files; a library is written into a new "
                                  "or empty folder")
        _check_only_own_files(target)
        if not overwrite:
            raise FileExistsError(f"{target} already exists; pass overwrite=True to replace it")
    parent = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(parent):
        raise FileNotFoundError(f"no such directory: {parent}")


def _check_only_own_files(folder: str) -> None:
    """Refuses a library's folder that holds anything besides the library's
    own files: replacing the library must not take those with it."""
    foreign = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not _own_name(name) or os.path.isdir(path) and not os.path.islink(path):
            foreign.append(name + "/" * os.path.isdir(path))
    if foreign:
        listed = ", ".join(foreign[:5]) + (f" and {len(foreign) - 5} more" if len(foreign) > 5 else "")
        raise FileExistsError(f"{folder} holds {listed} besides the library's own files; a build replaces a "
                              "library only when its folder holds nothing else: move those elsewhere, or build "
                              "into another folder")


def _pool(jobs: int):
    """Worker processes started afresh (the caller has threads, which fork
    would copy in whatever state they are in)."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    return ProcessPoolExecutor(max_workers=jobs, mp_context=multiprocessing.get_context("forkserver"))


def build_library(source: Any, path: PathLike, shards: Optional[int], *, jobs: Optional[int] = 1,
                  client: Any = None, fp: Union[FingerprintParams, str, None] = None, radius: Optional[int] = None,
                  bits: Optional[int] = None, threshold: float = 0.2, cluster_mode: str = "memory",
                  mol_id_max_chars: Optional[int] = None, smiles_column: Optional[str] = None,
                  id_column: Optional[str] = None, id_property: Optional[str] = None,
                  mol_column: Optional[str] = None, fp_column: Optional[str] = None, duplicates: str = "error",
                  overwrite: bool = False, batch_size: int = 20000, info: str = "",
                  progress: Optional[Callable[[int], None]] = None, verbose: bool = False,
                  progress_bar: bool = False) -> Any:
    """Builds a sharded library of ``shards`` shards in the folder ``path``
    from anything ``build_database`` reads, with its options. Each molecule
    goes to the shard ``shard_of(ID, shards)``; every shard is written whole
    (appended, clustered, indexed) by one process: ``jobs`` worker processes
    of this machine (default 1, None: every core; see ``build_database``
    on scripts that use them), or with ``client`` (a
    ``distributed.Client``) the workers of that Dask cluster, which must see
    the folder on a shared file system. The library is written into a
    temporary folder beside ``path`` and moved into place once complete,
    manifest included. ``shards=None`` with a ``client`` writes one
    database file, on one worker. Returns the BuildReport of the whole."""
    import shutil
    import time

    from .. import build

    start = time.perf_counter()
    single = shards is None
    if single and client is None:
        raise ValueError("shards=None builds one database file on a Dask cluster: give a client")
    if not single and (isinstance(shards, bool) or not isinstance(shards, int) or shards < 1):
        raise ValueError(f"shards must be a whole number of 1 or more, not {shards!r}")
    jobs = build._jobs(jobs)
    if duplicates not in build.DUPLICATE_POLICIES:
        raise ValueError(f"duplicates must be 'error' or 'keep-first', not {duplicates!r}")
    target = os.path.abspath(os.fspath(path))
    given = None
    if isinstance(source, (str, bytes, os.PathLike)):
        source = Path(os.fsdecode(source))
        if not source.is_file():
            raise FileNotFoundError(f"no such file: {source}")
        given = os.fspath(source)
    if single:
        build._check_target(given, target, overwrite)
    else:
        _check_library_target(given, target, overwrite)
    src, params, scan, recorded, mol_id_max_chars = build._prepare(
        source, fp, radius, bits, mol_id_max_chars, smiles_column, id_column, id_property, mol_column, fp_column,
        duplicates)
    report = build.BuildReport(path=target, unit=src.unit, fp_unknown=recorded is None)
    parts = _partition(src, 1 if single else shards, progress, progress_bar)

    parent, name = os.path.split(target)
    if single:
        handle, staging = tempfile.mkstemp(dir=parent, prefix=f".{name}.tmp-")
        os.close(handle)
        paths = [staging]
    else:
        staging = tempfile.mkdtemp(dir=parent, prefix=f".{name}.tmp-")
        paths = [os.path.join(staging, shard_file(i, 1)) for i in range(shards)]
    try:
        # Shards built side by side share the cores already; one shard built
        # here fingerprints with every job and clusters on every core.
        here = client is None and min(jobs, len(parts)) <= 1
        work = [_ShardJob(target, shard_path, part, params, recorded.to_json() if recorded else "", src.bits,
                          mol_id_max_chars, threshold, cluster_mode, here, jobs if here else 1,
                          {i: scan.repeated[i] for i in {m.mol_id for m in part} & scan.repeated.keys()},
                          src.unit, src.name, batch_size, info, verbose, index, 0 if single else shards)
                for index, (shard_path, part) in enumerate(zip(paths, parts))]
        parts.clear()
        results = _run_shard_jobs(work, jobs, client, progress_bar)
        for result in results:
            _merge_reports(report, result.report)
        if not report.molecules:
            problem = (f"{report._failed_words()} ({report._where(report.failed, report.failed_lines)})"
                       if report.failed else "it holds no molecules")
            raise ValueError(f"no molecule could be read from {src.name}: {problem}")
        if single:
            os.chmod(staging, build._file_mode(target))
            os.replace(staging, target)
        else:
            manifest = Manifest(src.bits, recorded.to_json() if recorded else "", _stored_threshold(paths[0]),
                                mol_id_max_chars, 1, tuple(Shard(i, shard_file(i, 1), r.molecules, r.sha256)
                                                           for i, r in enumerate(results)))
            write_manifest(staging, manifest)
            os.chmod(staging, 0o777 & ~_umask())
            _move_into_place(staging, target)
    except BaseException:
        if single:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(staging)
        else:
            shutil.rmtree(staging, ignore_errors=True)
        raise
    report.seconds = time.perf_counter() - start
    return report


def _partition(src: Any, shards: int, progress: Optional[Callable[[int], None]], progress_bar: bool) -> list[list]:
    """The input's molecules, in input order within each shard."""
    from .. import build

    parts: list[list] = [[] for _ in range(shards)]
    with _bar(progress_bar, total=src.total, unit=f" {src.unit}", desc="reading") as bar:
        unreported = 0
        for mol in src.molecules():
            parts[shard_of(mol.mol_id, shards)].append(mol)
            unreported += 1
            if unreported == build.READ_REPORTS:
                if progress:
                    progress(unreported)
                bar.update(max(mol.line - src.offset - bar.n, 0))
                unreported = 0
        if progress and unreported:
            progress(unreported)
        if bar.total:
            bar.update(max(bar.total - bar.n, 0))
    return parts


def _move_into_place(staging: str, target: str) -> None:
    """Moves a finished library's folder to ``target``, replacing an empty
    folder or a library: under the old library's writer lock, with its
    folder checked once more to hold nothing but its own files, the old one
    is set aside, the new one moved in, then the old one's files removed by
    name. The new folder takes the old one's permissions."""
    if not (os.path.isdir(target) and os.listdir(target)):
        os.rename(staging, target)  # over an empty folder too
        return
    parent, name = os.path.split(target)
    with _writer_lock(target):
        _check_only_own_files(target)
        os.chmod(staging, stat.S_IMODE(os.stat(target).st_mode))
        retired = tempfile.mkdtemp(dir=parent, prefix=f".{name}.old-")
        old = os.path.join(retired, "library")
        os.rename(target, old)
        os.rename(staging, target)
    for entry in os.listdir(old):
        if _own_name(entry):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(old, entry))
    with contextlib.suppress(OSError):  # unless something else appeared there meanwhile
        os.rmdir(old)
        os.rmdir(retired)


def _stored_threshold(path: str) -> float:
    """The clustering threshold as a shard stores it (single precision)."""
    store = korvaneLib.FingerprintStore(path, mode="r")
    try:
        return float(store.inner_clustering_threshold)
    finally:
        store.close()


def _run_shard_jobs(work: list, jobs: int, client: Any, progress_bar: bool) -> list:
    """Runs ``_write_shard`` for every job: on the Dask cluster of
    ``client``, in worker processes, or (one job at a time) here. Results
    in job order; the first failure cancels the rest."""
    from concurrent.futures import as_completed

    from .. import build

    total = sum(len(job.molecules) for job in work)
    with _bar(progress_bar, total=total, unit=" mol", desc="shards") as bar:
        if client is not None:
            futures = [client.submit(_write_shard, client.scatter(job, hash=False),
                                     key=f"korvane-build-{os.path.basename(job.path)}-{uuid.uuid4().hex}",
                                     pure=False) for job in work]
            index = {f.key: i for i, f in enumerate(futures)}
            try:
                from distributed import as_completed as dask_completed

                results: list = [None] * len(work)
                for future in dask_completed(futures):
                    i = index[future.key]
                    results[i] = _shard_result(work[i], future.result)
                    bar.update(len(work[i].molecules))
                return results
            finally:
                client.cancel(futures)
        # Worker processes would run an unguarded calling script again.
        if min(jobs, len(work)) <= 1 or not build.workers_can_start():
            results = []
            for job in work:
                results.append(_shard_result(job, lambda: _write_shard(job)))
                bar.update(len(job.molecules))
            return results
        with _pool(min(jobs, len(work))) as pool:
            futures = {pool.submit(_write_shard, job): i for i, job in enumerate(work)}
            try:
                results = [None] * len(work)
                for future in as_completed(futures):
                    i = futures[future]
                    results[i] = _shard_result(work[i], future.result)
                    bar.update(len(work[i].molecules))
                return results
            except BaseException:
                for future in futures:
                    future.cancel()
                raise


def _shard_result(job: _ShardJob, result: Callable[[], _ShardResult]) -> _ShardResult:
    try:
        return result()
    except (ShardError, *_CALLER_ERRORS):
        raise
    except Exception as exc:
        raise ShardError(job.library, os.path.basename(job.path),
                         f"could not be written: {type(exc).__name__}: {exc}") from exc
