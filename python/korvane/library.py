"""Sharded libraries: one library of molecules spread over many ordinary
korvane database files (its shards) in one folder, described by a small JSON
manifest, searched in one process or on a Dask cluster with the same exact
answers as one file holding every molecule.

A molecule lives in the shard ``shard_of(ID, number of shards)``: a stable
hash of its ID, so finding, looking it up or changing it touches one shard.
Every shard is a complete database that every other tool reads.

Writers never change a shard file in place: a change writes new shard files
(their names carry the manifest's generation) and then replaces the manifest
by write and rename, which is the moment the change takes effect. An
interrupted change leaves the previous manifest and its files as they were.
"""
from __future__ import annotations

import contextlib
import dataclasses
import errno
import fcntl
import hashlib
import heapq
import itertools
import json
import os
import re
import tempfile
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Optional, Sequence, Union

import korvaneLib

from .engine import MODES, FPSearchEngine, Hits, SearchMethods, _workers
from .fingerprints import FingerprintParams
from .results import hits_array, hits_frame

PathLike = Union[str, os.PathLike]
MANIFEST = "korvane-library.json"
FORMAT = "korvane-library"
FORMAT_VERSION = 1
SHARD_HASH = "blake2b-64"  # of the ID's UTF-8 bytes, read big-endian, modulo the number of shards
LOCK = ".korvane-library.lock"
_SHARD_NAME = re.compile(r"shard-(\d{4,})\.g(\d+)\.h5")


class LibraryError(RuntimeError):
    """A library that cannot be used as it is: no manifest, a manifest that
    cannot be read, or a shard that does not match it."""


class ShardError(LibraryError):
    """One shard failed: damaged, missing, or its search could not be
    completed. ``shard`` names its file."""

    def __init__(self, library: str, shard: str, problem: str):
        super().__init__(f"shard {shard} of the library {library}: {problem}")
        self.library, self.shard = library, shard


def shard_of(mol_id: str, shards: int) -> int:
    """The shard that holds the molecule ``mol_id`` in a library of
    ``shards`` shards. Stable across processes, machines and versions."""
    digest = hashlib.blake2b(mol_id.encode("utf-8", "surrogateescape"), digest_size=8).digest()
    return int.from_bytes(digest, "big") % shards


def shard_file(index: int, generation: int) -> str:
    return f"shard-{index:04d}.g{generation}.h5"


@dataclass(frozen=True)
class Shard:
    index: int
    file: str  # a plain name inside the library's folder
    molecules: int
    sha256: str


@dataclass(frozen=True)
class Manifest:
    fp_bits: int
    fp_params_json: str  # exactly as every shard stores it
    clustering_threshold: float
    mol_id_max_chars: int
    generation: int
    shards: tuple[Shard, ...]

    @property
    def molecules(self) -> int:
        return sum(s.molecules for s in self.shards)

    def to_json(self) -> str:
        data = {
            "format": FORMAT,
            "format_version": FORMAT_VERSION,
            "fp_bits": self.fp_bits,
            "fp_params": self.fp_params_json,
            "clustering_threshold": self.clustering_threshold,
            "mol_id_max_chars": self.mol_id_max_chars,
            "shard_hash": SHARD_HASH,
            "generation": self.generation,
            "molecules": self.molecules,
            "shards": [{"file": s.file, "molecules": s.molecules, "sha256": s.sha256} for s in self.shards],
        }
        return json.dumps(data, indent=2) + "\n"

    @classmethod
    def from_json(cls, text: str, where: str) -> "Manifest":
        def fail(problem: str) -> LibraryError:
            return LibraryError(f"the manifest {where} {problem}")

        try:
            data = json.loads(text)
        except ValueError as exc:
            raise fail(f"is not JSON ({exc})") from None
        if not isinstance(data, dict) or data.get("format") != FORMAT:
            raise fail(f"is not a korvane library manifest (no \"format\": \"{FORMAT}\")")
        version = data.get("format_version")
        if not isinstance(version, int) or version < 1:
            raise fail(f"has an unusable format_version {version!r}")
        if version > FORMAT_VERSION:
            raise fail(f"has format version {version}; this korvane reads up to {FORMAT_VERSION}: upgrade korvane")
        if data.get("shard_hash") != SHARD_HASH:
            raise fail(f"places molecules by {data.get('shard_hash')!r}, not {SHARD_HASH!r}")
        try:
            shards = tuple(Shard(i, str(s["file"]), int(s["molecules"]), str(s["sha256"]))
                           for i, s in enumerate(data["shards"]))
            manifest = cls(int(data["fp_bits"]), str(data["fp_params"]), float(data["clustering_threshold"]),
                           int(data["mol_id_max_chars"]), int(data["generation"]), shards)
        except (KeyError, TypeError, ValueError) as exc:
            raise fail(f"lacks or garbles a field ({type(exc).__name__}: {exc})") from None
        if not shards:
            raise fail("lists no shards")
        for shard in shards:
            # A manifest names files inside its own folder, nothing else.
            if _SHARD_NAME.fullmatch(shard.file) is None or int(_SHARD_NAME.fullmatch(shard.file).group(1)) != \
                    shard.index:
                raise fail(f"names shard {shard.index} {shard.file!r}, not a shard file name of this library")
            if shard.molecules < 0 or re.fullmatch(r"[0-9a-f]{64}", shard.sha256) is None:
                raise fail(f"gives shard {shard.file} an unusable molecule count or checksum")
        return manifest


def is_library(path: PathLike) -> bool:
    """Whether ``path`` is a library's folder (it holds a manifest)."""
    return os.path.isdir(path) and os.path.isfile(os.path.join(path, MANIFEST))


def read_manifest(folder: PathLike) -> Manifest:
    folder = os.fspath(folder)
    where = os.path.join(folder, MANIFEST)
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"no such library: {folder}")
    try:
        with open(where, encoding="utf-8") as handle:
            text = handle.read()
    except FileNotFoundError:
        raise LibraryError(f"{folder} is not a korvane library: it holds no {MANIFEST}") from None
    return Manifest.from_json(text, where)


def write_manifest(folder: str, manifest: Manifest) -> None:
    """Replaces the manifest by write and rename: a reader, or an
    interruption at any point, sees the old manifest or the new one whole."""
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{MANIFEST}.tmp-")
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as out:
            out.write(manifest.to_json())
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, os.path.join(folder, MANIFEST))
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    _sync_dir(folder)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _sync_dir(folder: str) -> None:
    # The rename itself must reach the disk before old shard files go.
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def file_sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def check_shard(folder: str, shard: Shard, verify: bool = True) -> str:
    """The shard's path, once its file exists and (with ``verify``) its
    checksum matches the manifest. Raises ShardError naming it otherwise."""
    path = os.path.join(folder, shard.file)
    if not os.path.isfile(path):
        raise ShardError(folder, shard.file, "the file is missing")
    if verify and file_sha256(path) != shard.sha256:
        raise ShardError(folder, shard.file, "its checksum differs from the manifest's: the file was changed "
                                             "or damaged since the library was written")
    return path


def open_shard(folder: str, shard: Shard, manifest: Manifest, mode: str, verify: bool = True) -> FPSearchEngine:
    """A search engine on one shard, refused (ShardError) when the file does
    not match the manifest."""
    path = check_shard(folder, shard, verify)
    try:
        engine = FPSearchEngine(path, mode)
    except RuntimeError as exc:
        raise ShardError(folder, shard.file, str(exc)) from None
    held = engine.fp_store.num_mols
    problem = None
    if held != shard.molecules:
        problem = f"it holds {held} molecules; the manifest says {shard.molecules}"
    elif engine.fp_bits != manifest.fp_bits or engine.fp_params_json != manifest.fp_params_json:
        problem = "its fingerprints are not of the library's kind"
    if problem:
        engine.close()
        raise ShardError(folder, shard.file, problem)
    return engine


def merge_hits(lists: Iterable[Hits], k: int) -> Hits:
    """One best-first list of the ``k`` best hits of best-first lists:
    higher scores first, equal scores in byte order of the ID (the order of
    a single file), cut to ``k``."""
    if k <= 0:
        return []
    # UTF-8 keeps code-point order, so comparing the texts compares the bytes.
    return list(itertools.islice(heapq.merge(*lists, key=lambda hit: (-hit[1], hit[0])), k))


# Shards opened on a Dask worker (or in any process that serves library
# tasks), kept open between tasks: (library folder, shard file, mode) ->
# engine. A shard file is never changed in place, so its name (which carries
# the generation) is the version too.
_OPEN: dict[tuple[str, str, str], FPSearchEngine] = {}
_OPEN_LOCK = threading.Lock()


def _served_shard(folder: str, shard: Shard, manifest: Manifest, mode: str, verify: bool) -> FPSearchEngine:
    key = (folder, shard.file, mode)
    with _OPEN_LOCK:
        engine = _OPEN.get(key)
        if engine is None:
            # Older generations of this shard are of no further use: their
            # manifest has been replaced. (Closing waits for their searches.)
            current = _generation_of(shard.file, shard.index)
            for old in [k for k in _OPEN if k[0] == folder and k[2] == mode and
                        0 <= _generation_of(k[1], shard.index) < current]:
                _OPEN.pop(old).close()
            engine = open_shard(folder, shard, manifest, mode, verify)
            _OPEN[key] = engine
        return engine


def _generation_of(file: str, index: int) -> int:
    """The generation of a shard file of shard ``index``, -1 for other files."""
    found = _SHARD_NAME.fullmatch(file)
    return int(found.group(2)) if found and int(found.group(1)) == index else -1


def _forget(folder: str) -> int:
    """Closes every shard of the library ``folder`` this process holds open."""
    with _OPEN_LOCK:
        keys = [k for k in _OPEN if k[0] == folder]
        for key in keys:
            _OPEN.pop(key).close()
    return len(keys)


def _shard_task(folder: str, shard: Shard, manifest: Manifest, mode: str, verify: bool, op: str,
                args: tuple) -> Any:
    """One shard's part of a library call, run where the shard is served."""
    engine = _served_shard(folder, shard, manifest, mode, verify)
    if op == "batch":
        args = (_unpack(args[0]), *args[1:])
    return _run(engine, op, args)


def _run(engine: FPSearchEngine, op: str, args: tuple) -> Any:
    """One shard's answer to ``op``."""
    if op == "top_k":
        return engine._top_k(*args)
    if op == "batch":
        return engine._batch_top_k(*args)
    if op == "count":
        return engine._count(*args)
    if op == "smiles":
        return [engine.smiles(mol_id) for mol_id in args[0]]
    if op == "open":
        return engine.fp_store.num_mols
    raise ValueError(f"unknown shard operation {op!r}")


def _pack(queries: list[str]) -> tuple[int, list[bytes]]:
    """Bit strings as bytes, an eighth of their size, for sending."""
    bits = len(queries[0])
    size = (bits + 7) // 8
    return bits, [int(q, 2).to_bytes(size, "big") for q in queries]


def _unpack(packed: tuple[int, list[bytes]]) -> list[str]:
    bits, data = packed
    return [format(int.from_bytes(q, "big"), f"0{bits}b") for q in data]


# Errors of the caller's own making pass through as they are; any other
# failure of a shard's task is reported with the shard's name.
_CALLER_ERRORS = (ValueError, TypeError)


class LibraryEngine(SearchMethods):
    """Exact Tanimoto search over a sharded library, with the calls of
    ``FPSearchEngine``: ``search``, ``batch_search``, ``top_k``,
    ``batch_top_k``, ``count`` and ``smiles``. Each call asks every shard for
    its own best-first list and merges them into one, cut to the limit:
    the answer equals that of one file holding every molecule, scores and
    order included. Open it with ``open_library``."""

    def __init__(self, path: PathLike, mode: str = "memory", client: Any = None, verify: bool = True):
        if mode not in MODES:
            raise ValueError(f"mode must be 'memory' or 'disk', not {mode!r}")
        self.path = os.path.abspath(os.fspath(path))
        self.mode, self.verify, self.client = mode, verify, client
        self.manifest = read_manifest(self.path)
        self.fp_bits = self.manifest.fp_bits
        self.fp_params_json = self.manifest.fp_params_json
        self.num_mols = self.manifest.molecules
        self._engines: list[FPSearchEngine] = []
        self._pool: Optional[ThreadPoolExecutor] = None
        self._placement: dict[int, str] = {}
        self._closed = False
        shards = self.manifest.shards
        if client is None:
            self._pool = ThreadPoolExecutor(max_workers=min(len(shards), _cores()),
                                            thread_name_prefix="korvane-shard")
            opened = [self._pool.submit(open_shard, self.path, s, self.manifest, mode, verify) for s in shards]
            try:
                for future in opened:
                    self._engines.append(future.result())
            except BaseException:
                for future in opened:
                    with contextlib.suppress(BaseException):
                        future.result().close()
                self._pool.shutdown()
                raise
        else:
            # Every shard opened (and checked) once on its worker now, so the
            # first query pays no loading and a damaged shard is named at once.
            try:
                self._fan_out("open", lambda shard: ())
            except BaseException:
                self.close()  # the shards that did open leave the workers' caches
                raise

    @property
    def shards(self) -> tuple[Shard, ...]:
        return self.manifest.shards

    def close(self) -> None:
        """Closes the shards (on the cluster: drops them from the workers' caches)."""
        if self._closed:
            return
        self._closed = True
        for engine in self._engines:
            engine.close()
        if self._pool is not None:
            self._pool.shutdown()
        if self.client is not None:
            with contextlib.suppress(Exception):  # a cluster already gone holds nothing
                self.client.run(_forget, self.path)

    def __repr__(self) -> str:
        where = "in this process" if self.client is None else "on a Dask cluster"
        return (f"<LibraryEngine {self.path}: {self.num_mols} molecules in {len(self.shards)} shards, "
                f"{self.mode} mode, {where}>")

    # The native-style calls the search methods are built on.
    def _top_k(self, query: str, k: int, threshold: float) -> Hits:
        return merge_hits(self._fan_out("top_k", lambda shard: (query, k, threshold)), k)

    def _batch_top_k(self, queries: list[str], k: int, threshold: float, workers: int = 0) -> list[Hits]:
        if not queries:
            return []
        if self.client is None:
            # Shards side by side, the cores shared out among them.
            per_shard = workers or max(1, _cores() // len(self.shards))
            lists = self._fan_out("batch", lambda shard: (queries, k, threshold, per_shard))
        else:
            # In the task itself, not scattered: a retry on another worker
            # must find the queries even when the first worker died.
            packed = _pack(queries)
            threads = self._workers()
            lists = self._fan_out("batch", lambda shard: (packed, k, threshold,
                                                          workers or self._threads(shard, threads)))
        return [merge_hits(per_query, k) for per_query in zip(*lists)]

    def _count(self, query: str, threshold: float) -> int:
        return sum(self._fan_out("count", lambda shard: (query, threshold)))

    def smiles(self, mol_id: str) -> str:
        """The stored SMILES text of a molecule ID ("" when unknown), from the
        one shard that can hold it."""
        return self.smiles_of([mol_id])[mol_id]

    def smiles_of(self, mol_ids: Iterable[str]) -> dict[str, str]:
        """The stored SMILES of many IDs at once, one request per shard."""
        wanted: dict[int, list[str]] = {}
        for mol_id in dict.fromkeys(mol_ids):
            wanted.setdefault(shard_of(mol_id, len(self.shards)), []).append(mol_id)
        if not wanted:
            return {}
        found = self._fan_out("smiles", lambda shard: (wanted[shard.index],), only=sorted(wanted))
        return {mol_id: text for index, texts in zip(sorted(wanted), found)
                for mol_id, text in zip(wanted[index], texts)}

    def as_table(self, results: list[Hits], *, as_array: bool = False, smiles: bool = False) -> Any:
        smiles_of = None
        if smiles:
            table = self.smiles_of(mol_id for hits in results for mol_id, _ in hits)
            smiles_of = table.__getitem__
        if as_array:
            return hits_array(results, self._id_chars(), smiles_of)
        return hits_frame(results, smiles_of)

    def _id_chars(self) -> int:
        return self.manifest.mol_id_max_chars

    def _fan_out(self, op: str, args_of: Callable[[Shard], tuple], only: Optional[Sequence[int]] = None) -> list:
        """Every shard's (or those of ``only``) answer to ``op``, in shard
        order; all of them or an error, never part of them."""
        if self._closed:
            raise RuntimeError("The library engine is closed")
        shards = [self.shards[i] for i in only] if only is not None else list(self.shards)
        if self.client is None:
            futures = [self._pool.submit(_run, self._engines[shard.index], op, args_of(shard)) for shard in shards]
            return [self._answer(shard, future.result) for shard, future in zip(shards, futures)]
        return self._remote(shards, op, args_of)

    def _answer(self, shard: Shard, result: Callable[[], Any]) -> Any:
        try:
            return result()
        except (ShardError, *_CALLER_ERRORS):
            raise
        except Exception as exc:
            raise ShardError(self.path, shard.file, f"{type(exc).__name__}: {exc}") from exc

    def _remote(self, shards: list[Shard], op: str, args_of: Callable[[Shard], tuple]) -> list:
        placement = self._place()
        call = uuid.uuid4().hex
        futures = [self.client.submit(_shard_task, self.path, shard, self.manifest, self.mode, self.verify, op,
                                      args_of(shard), key=f"korvane-{op}-{shard.file}-{call}",
                                      workers=[placement[shard.index]], allow_other_workers=True, pure=False)
                   for shard in shards]
        try:
            return [self._answer(shard, future.result) for shard, future in zip(shards, futures)]
        finally:
            self.client.cancel(futures)

    def _place(self) -> dict[int, str]:
        """Which worker serves each shard: kept while that worker lives (its
        cache holds the shard), else given to the least loaded one."""
        workers = self._workers()
        if not workers:
            raise LibraryError(f"the Dask cluster of the library {self.path} has no workers")
        load = {w: 0 for w in workers}
        for index, worker in list(self._placement.items()):
            if worker in load:
                load[worker] += 1
            else:
                del self._placement[index]
        for shard in self.shards:
            if shard.index not in self._placement:
                worker = min(load, key=lambda w: (load[w], w))
                self._placement[shard.index] = worker
                load[worker] += 1
        return self._placement

    def _workers(self) -> dict[str, int]:
        """Worker address -> threads, as the scheduler knows them."""
        info = self.client.scheduler_info()
        return {address: int(w.get("nthreads", 1)) for address, w in info.get("workers", {}).items()}

    def _threads(self, shard: Shard, nthreads: dict[str, int]) -> int:
        """Threads for one shard's batch: its worker's threads (``nthreads``:
        worker -> threads) shared out among the shards it serves."""
        worker = self._placement.get(shard.index)
        threads = nthreads.get(worker, 1)
        served = sum(1 for w in self._placement.values() if w == worker)
        return max(1, threads // max(served, 1))


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


def open_library(path: PathLike, mode: str = "memory", client: Any = None, verify: bool = True) -> LibraryEngine:
    """Opens the sharded library in the folder ``path`` for searching.

    Without ``client`` every shard is opened in this process and searched
    from threads (the native searches release the interpreter lock). With a
    ``distributed.Client``, each shard is opened once on a worker of that
    cluster and kept open there between calls, in a cache of the worker
    process keyed by the shard's file; a shard whose worker dies is opened
    again on another one. The folder must be on a file system the workers
    share.

    With ``verify`` (the default) each shard's SHA-256 checksum is checked
    against the manifest when it is opened, which reads the whole file once;
    its molecule count is checked either way. A shard that does not match
    is refused with a ShardError naming it."""
    return LibraryEngine(path, mode, client, verify)


@contextlib.contextmanager
def _writer_lock(folder: str):
    """One writer per library at a time, across processes."""
    with open(os.path.join(folder, LOCK), "a") as handle:
        try:
            fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            if exc.errno in (errno.EAGAIN, errno.EACCES):
                raise LibraryError(f"the library {folder} is being changed by another process") from None
            raise
        try:
            yield
        finally:
            fcntl.flock(handle.fileno(), fcntl.LOCK_UN)


def _remove_strays(folder: str, manifest: Manifest) -> None:
    """Deletes the shard files and temporary files that an interrupted or
    finished change left beside the manifest's own."""
    kept = {s.file for s in manifest.shards}
    for name in os.listdir(folder):
        stray = (_SHARD_NAME.fullmatch(name) is not None and name not in kept) or \
            name.startswith((".shard-", f".{MANIFEST}.tmp-"))
        if stray:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(folder, name))


def library_info(path: PathLike) -> dict:
    """The manifest's settings and shards, as ``korvane info LIB`` shows them."""
    folder = os.path.abspath(os.fspath(path))
    manifest = read_manifest(folder)
    try:
        params = FingerprintParams.from_json(manifest.fp_params_json, bits=manifest.fp_bits)
    except ValueError:
        params = None
    shards = []
    for shard in manifest.shards:
        file = os.path.join(folder, shard.file)
        shards.append({"file": shard.file, "molecules": shard.molecules, "sha256": shard.sha256,
                       "size_bytes": os.path.getsize(file) if os.path.isfile(file) else None})
    return {
        "library": folder,
        "format_version": FORMAT_VERSION,
        "molecules": manifest.molecules,
        "fp_bits": manifest.fp_bits,
        "fp": params.to_text() if params else None,
        "fingerprint": params.describe() if params else None,
        "fp_params": manifest.fp_params_json,
        "mol_id_max_chars": manifest.mol_id_max_chars,
        "clustering_threshold": manifest.clustering_threshold,
        "shard_hash": SHARD_HASH,
        "generation": manifest.generation,
        "size_bytes": sum(s["size_bytes"] or 0 for s in shards),
        "shards": shards,
    }


# ---------------------------------------------------------------- building

@dataclass
class _ShardJob:
    """Everything one shard's writer needs, sent whole to a worker process
    or a Dask worker."""

    library: str  # the folder the shard is for, to name in errors
    path: str
    molecules: list  # build.Molecule, in input order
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


@dataclass
class _ShardResult:
    report: Any  # BuildReport of this shard's part
    sha256: str
    molecules: int


def _write_shard(job: _ShardJob) -> _ShardResult:
    """Writes one complete shard: fingerprints, appends, clusters, stores
    the ID index; its checksum is taken from the closed file."""
    from . import build

    report = build.BuildReport(path=job.path, unit=job.unit)
    store = korvaneLib.FingerprintStore(job.path, mol_id_max_chars=job.id_chars, mode="w", fpSize=job.bits,
                                        fp_params=job.recorded_json, info=job.info, cluster_threshold=job.threshold,
                                        cluster_mode=job.cluster_mode, cluster_parallel=job.cluster_parallel)
    try:
        if job.molecules:
            build._append_all(store, job.molecules, job.params, job.jobs, report,
                              build._IdScan(repeated=job.repeated), None, job.batch_size, job.source,
                              allow_empty=True)
        with build.quiet_stdout(not job.verbose):
            store.perform_clustering_write()
            store.build_mol_id_index_table()
        held = store.num_mols
    finally:
        store.close()
    return _ShardResult(report, file_sha256(job.path), held)


def _merge_reports(total: Any, part: Any) -> None:
    """Adds one shard's counts to the library's report; the lines shown stay
    the first ones of the input."""
    from .build import SHOWN_LINES

    total.molecules += part.molecules
    for count, lines in (("failed", "failed_lines"), ("duplicates", "duplicate_lines"),
                         ("long_smiles", "long_smiles_lines")):
        setattr(total, count, getattr(total, count) + getattr(part, count))
        setattr(total, lines, sorted(getattr(total, lines) + getattr(part, lines))[:SHOWN_LINES])


def _check_library_target(target: str, overwrite: bool) -> None:
    """A library is written into a new folder, an empty one, or (with
    ``overwrite``) over an existing library; never over anything else."""
    if os.path.lexists(target) and not os.path.isdir(target):
        raise FileExistsError(f"{target} exists and is not a folder; a library is written into a folder")
    if os.path.isdir(target) and os.listdir(target):
        if not is_library(target):
            raise FileExistsError(f"{target} is a folder that holds other files; a library is written into a new "
                                  "or empty folder")
        if not overwrite:
            raise FileExistsError(f"{target} already exists; pass overwrite=True to replace it")
    parent = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(parent):
        raise FileNotFoundError(f"no such directory: {parent}")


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

    from . import build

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
        source = build.Path(os.fsdecode(source))
        if not source.is_file():
            raise FileNotFoundError(f"no such file: {source}")
        given = os.fspath(source)
    if single:
        build._check_target(given, target, overwrite)
    else:
        _check_library_target(target, overwrite)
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
                          src.unit, src.name, batch_size, info, verbose)
                for shard_path, part in zip(paths, parts)]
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
    from . import build

    parts: list[list] = [[] for _ in range(shards)]
    with build._bar(progress_bar, total=src.total, unit=f" {src.unit}", desc="reading") as bar:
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
    folder or a library: the old one is set aside, the new one moved in,
    then the old one removed."""
    import shutil

    if os.path.isdir(target) and os.listdir(target):
        parent, name = os.path.split(target)
        retired = tempfile.mkdtemp(dir=parent, prefix=f".{name}.old-")
        os.rename(target, os.path.join(retired, "library"))
        os.rename(staging, target)
        shutil.rmtree(retired, ignore_errors=True)
    else:
        os.rename(staging, target)  # over an empty folder too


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

    from . import build

    total = sum(len(job.molecules) for job in work)
    with build._bar(progress_bar, total=total, unit=" mol", desc="shards") as bar:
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
        if min(jobs, len(work)) <= 1:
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
    except _CALLER_ERRORS:
        raise
    except Exception as exc:
        raise ShardError(job.library, os.path.basename(job.path),
                         f"could not be written: {type(exc).__name__}: {exc}") from exc


# ---------------------------------------------------------------- changing

@contextlib.contextmanager
def _change(folder: str):
    """A change of a library: under the writer lock, with the current
    manifest and a way to stage new versions of shards. Yields (manifest,
    stage); ``stage(shard)`` copies the shard's file to a new temporary
    file and returns its path, for the change to work on. When the block
    ends, every staged file becomes the shard's file of the next
    generation, and the new manifest is written last; an exception, or an
    interruption at any point before the manifest's rename, leaves the
    library as it was."""
    import shutil

    with _writer_lock(folder):
        manifest = read_manifest(folder)
        _remove_strays(folder, manifest)
        staged: dict[int, str] = {}

        def stage(shard: Shard) -> str:
            check_shard(folder, shard)  # a damaged shard is not built upon
            handle, copy = tempfile.mkstemp(dir=folder, prefix=".shard-", suffix=".h5")
            os.close(handle)
            shutil.copyfile(os.path.join(folder, shard.file), copy)
            staged[shard.index] = copy
            return copy

        try:
            yield manifest, stage
            if not staged:
                return
            generation = manifest.generation + 1
            shards = list(manifest.shards)
            for index, copy in staged.items():
                store = korvaneLib.FingerprintStore(copy, mode="r")
                try:
                    held = store.num_mols
                finally:
                    store.close()
                name = shard_file(index, generation)
                os.replace(copy, os.path.join(folder, name))
                staged[index] = os.path.join(folder, name)
                shards[index] = Shard(index, name, held, file_sha256(staged[index]))
            write_manifest(folder, dataclasses.replace(manifest, generation=generation, shards=tuple(shards)))
        except BaseException:
            for copy in staged.values():
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(copy)
            raise
        # The old generation's files are no longer named by the manifest.
        _remove_strays(folder, read_manifest(folder))


def add_to_library(path: PathLike, source: Any, update: bool = False, *, jobs: Optional[int] = 1,
                   smiles_column: Optional[str] = None, id_column: Optional[str] = None,
                   id_property: Optional[str] = None, mol_column: Optional[str] = None,
                   fp_column: Optional[str] = None, duplicates: str = "error", batch_size: int = 20000,
                   progress: Optional[Callable[[int], None]] = None, verbose: bool = False) -> Any:
    """``add_molecules`` for a library: each molecule of ``source`` goes to
    its shard, only the shards that receive molecules are written (as new
    files), and the manifest is replaced last. An ID the library already
    holds is refused (``ExistingIDError``, before anything is written)
    unless ``update=True``. Returns the AddReport of the whole change, its
    numbers those of the input."""
    import time

    from . import build, modify

    start = time.perf_counter()
    folder = os.path.abspath(os.fspath(path))
    if duplicates not in build.DUPLICATE_POLICIES:
        raise ValueError(f"duplicates must be 'error' or 'keep-first', not {duplicates!r}")
    if isinstance(source, (str, bytes, os.PathLike)):
        source = build.Path(os.fsdecode(source))
        if not source.is_file():
            raise FileNotFoundError(f"no such file: {source}")
    with _change(folder) as (manifest, stage):
        count = len(manifest.shards)
        try:
            params = FingerprintParams.from_json(manifest.fp_params_json, bits=manifest.fp_bits)
        except ValueError:
            params = None
        if params is not None and params.bits != manifest.fp_bits:
            params = None
        src = build._Input(source, params or FingerprintParams(bits=manifest.fp_bits), params, smiles_column,
                           id_column, id_property, mol_column, fp_column)
        if src.bits != manifest.fp_bits:
            raise ValueError(f"{src.name} holds {src.bits}-bit fingerprints; {folder} holds "
                             f"{manifest.fp_bits}-bit ones")
        numbered = list(src.ids())
        scan = build._scan_id_pairs(numbered, manifest.mol_id_max_chars, src.bits, src.unit)
        if scan.repeated and duplicates == "error":
            raise build._duplicate_error(scan.repeated, src.unit)
        touched = sorted({shard_of(mol_id, count) for _, mol_id in numbered})
        stored: set[str] = set()
        for index in touched:
            stored |= modify.live_ids(check_shard(folder, manifest.shards[index], verify=False))
        known: dict[str, int] = {}
        for number, mol_id in numbered:
            if mol_id in stored:
                known.setdefault(mol_id, number)
        if known and not update:
            raise modify._existing_error(known, src.unit, folder)
        items: dict[int, list] = {i: [] for i in touched}
        lines: dict[int, list[int]] = {i: [] for i in touched}
        for mol in src.molecules():
            index = shard_of(mol.mol_id, count)
            value = mol.fp if mol.fp is not None else mol.mol if mol.mol is not None else mol.smiles
            items[index].append((mol.mol_id, value))
            lines[index].append(mol.line)
        if progress:
            progress(sum(len(v) for v in items.values()))
        report = modify.AddReport(path=folder, unit=src.unit)
        for index in touched:
            if not items[index]:
                continue
            part = modify.add_molecules(stage(manifest.shards[index]), items[index], update=update,
                                        duplicates=duplicates, batch_size=batch_size, jobs=jobs, verbose=verbose)
            at = lines[index]
            for field in ("failed_lines", "duplicate_lines", "long_smiles_lines"):
                setattr(part, field, [at[n - 1] for n in getattr(part, field)])
            _merge_reports(report, part)
            report.added += part.added
            report.updated += part.updated
    report.seconds = time.perf_counter() - start
    return report


def delete_from_library(path: PathLike, ids: Iterable[str], *, verbose: bool = False) -> Any:
    """``delete_molecules`` for a library: each ID is deleted from its shard;
    only those shards are written again, and the manifest is replaced last.
    IDs that name no stored molecule are listed in the report's
    ``missing``, in the order given."""
    import time

    from . import modify

    start = time.perf_counter()
    folder = os.path.abspath(os.fspath(path))
    wanted = list(dict.fromkeys(ids))
    for mol_id in wanted:
        if not isinstance(mol_id, str):
            raise TypeError(f"a molecule ID is text, not {type(mol_id).__name__}")
    report = modify.DeleteReport(path=folder)
    with _change(folder) as (manifest, stage):
        count = len(manifest.shards)
        by_shard: dict[int, list[str]] = {}
        for mol_id in wanted:
            by_shard.setdefault(shard_of(mol_id, count), []).append(mol_id)
        missing: set[str] = set()
        for index, listed in sorted(by_shard.items()):
            stored = modify.live_ids(check_shard(folder, manifest.shards[index], verify=False))
            present = [i for i in listed if i in stored]
            missing.update(i for i in listed if i not in stored)
            if present:
                report.deleted += modify.delete_molecules(stage(manifest.shards[index]), present,
                                                          verbose=verbose).deleted
        report.missing = [i for i in wanted if i in missing]
    report.seconds = time.perf_counter() - start
    return report


__all__ = ["LibraryEngine", "LibraryError", "Manifest", "Shard", "ShardError", "add_to_library", "build_library",
           "delete_from_library", "is_library", "library_info", "merge_hits", "open_library", "read_manifest",
           "shard_of"]
