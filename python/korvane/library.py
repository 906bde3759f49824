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
import stat
import tempfile
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Optional, Sequence, Union

import korvaneLib

from .engine import MODES, FPSearchEngine, Hits, SearchMethods
from .fingerprints import FingerprintParams

PathLike = Union[str, os.PathLike]
from .manifest import (LOCK, MANIFEST, SHARD_HASH, FORMAT_VERSION, _GENERATION_MAX, _SHARD_NAME, LibraryError, Manifest, Shard,
                       ShardError, _mode_of, _fsync, _umask, _whole, is_library, read_manifest, shard_file,
                       shard_of, within, write_manifest)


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
    try:
        if not os.path.isfile(path):
            raise FileNotFoundError(path)
        if verify and file_sha256(path) != shard.sha256:
            raise ShardError(folder, shard.file, "its checksum differs from the manifest's: the file was changed "
                                                 "or damaged since the library was written")
    except FileNotFoundError:
        raise ShardError(folder, shard.file, "the file is missing") from None
    return path


def shard_ids(folder: str, shard: Shard, shards: int, path: Optional[str] = None) -> set[str]:
    """The IDs the shard's file (or ``path``, a new version of it) holds,
    once each is found to be one that the placement rule gives this shard
    in a library of ``shards`` shards. A file that holds another's IDs (two
    shards swapped, another database put in its place) is refused with a
    ShardError naming the shard: look-ups and deletes would miss every
    molecule in it."""
    from . import modify

    try:
        ids = modify.live_ids(path or os.path.join(folder, shard.file))
    except (OSError, KeyError, ValueError) as exc:  # h5py's ways of finding no readable table
        raise ShardError(folder, shard.file, f"its molecules cannot be read: {exc}") from None
    for mol_id in ids:
        if shard_of(mol_id, shards) != shard.index:
            raise ShardError(folder, shard.file, f"it holds the molecule {mol_id!r}, which belongs in shard "
                                                 f"{shard_of(mol_id, shards)} of {shards}: the file is another "
                                                 "shard's or another database")
    return ids


def open_shard(folder: str, shard: Shard, manifest: Manifest, mode: str, verify: bool = True) -> FPSearchEngine:
    """A search engine on one shard, refused (ShardError) when the file does
    not match the manifest: its count and kind always, with ``verify`` its
    checksum and the placement of its IDs too."""
    path = check_shard(folder, shard, verify)
    if verify:
        shard_ids(folder, shard, len(manifest.shards), path)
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
    if op in ("batch", "batch_exact"):
        args = (_unpack(args[0]), *args[1:])
    return _run(engine, op, args)


# Shard operations answered by one native call of the shard's engine.
_NATIVE_CALLS = {"top_k": "_top_k", "batch": "_batch_top_k", "count": "_count", "top_k_exact": "_top_k_exact",
                 "batch_exact": "_batch_top_k_exact", "count_exact": "_count_exact"}


def _run(engine: FPSearchEngine, op: str, args: tuple) -> Any:
    """One shard's answer to ``op``."""
    if op in _NATIVE_CALLS:
        return getattr(engine, _NATIVE_CALLS[op])(*args)
    if op == "smiles":
        return [engine.smiles_of([mol_id])[mol_id] for mol_id in args[0]]
    if op == "look_up":
        return [engine.fp_store._look_up(mol_id) for mol_id in args[0]]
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

# Openings of a library that a stream of changes may each overtake.
_OPEN_ATTEMPTS = 5
# How often a call on a cluster looks for tasks left waiting for a worker,
# and how often such a task is sent again before the call fails.
_STALL_CHECK_SECONDS = 10.0
_RESENDS = 3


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
        self._engines: list[FPSearchEngine] = []
        self._pool: Optional[ThreadPoolExecutor] = None
        self._placement: dict[int, str] = {}
        self._closed = False
        try:
            for attempt in range(1, _OPEN_ATTEMPTS + 1):
                self.manifest = read_manifest(self.path)
                try:
                    self._open_shards()
                    break
                except ShardError:
                    # A change may have replaced the manifest after it was
                    # read and removed the files it no longer names: a shard
                    # is found missing, or goes while it is read.
                    if attempt == _OPEN_ATTEMPTS or read_manifest(self.path) == self.manifest:
                        raise
        except BaseException:
            self.close()  # on a cluster, the shards that did open leave the workers' caches
            raise
        self.fp_bits = self.manifest.fp_bits
        self.fp_params_json = self.manifest.fp_params_json
        self.num_mols = self.manifest.molecules

    def _open_shards(self) -> None:
        shards = self.manifest.shards
        if self.client is None:
            pool = ThreadPoolExecutor(max_workers=min(len(shards), _cores()), thread_name_prefix="korvane-shard")
            opened = [pool.submit(open_shard, self.path, s, self.manifest, self.mode, self.verify) for s in shards]
            try:
                self._engines = [future.result() for future in opened]
            except BaseException:
                for future in opened:
                    with contextlib.suppress(BaseException):
                        future.result().close()
                pool.shutdown()
                raise
            self._pool = pool
        else:
            # Every shard opened (and checked) once on its worker now, so the
            # first query pays no loading and a damaged shard is named at once.
            self._fan_out("open", lambda shard: ())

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

    # The native-style calls the search methods are built on, with the
    # engine's single-precision scores and (the *_exact ones) with RDKit's.
    def _top_k(self, query: str, k: int, threshold: float) -> Hits:
        return merge_hits(self._fan_out("top_k", lambda shard: (query, k, threshold)), k)

    def _top_k_exact(self, query: str, k: int, threshold: float) -> Hits:
        return merge_hits(self._fan_out("top_k_exact", lambda shard: (query, k, threshold)), k)

    def _batch_top_k_exact(self, queries: list[str], k: int, threshold: float, workers: int = 0) -> list[Hits]:
        return self._batch_top_k(queries, k, threshold, workers, op="batch_exact")

    def _count_exact(self, query: str, threshold: float) -> int:
        return sum(self._fan_out("count_exact", lambda shard: (query, threshold)))

    def _batch_top_k(self, queries: list[str], k: int, threshold: float, workers: int = 0,
                     op: str = "batch") -> list[Hits]:
        if not queries:
            return []
        if self.client is None:
            # Shards side by side, the cores shared out among them.
            per_shard = workers or max(1, _cores() // len(self.shards))
            lists = self._fan_out(op, lambda shard: (queries, k, threshold, per_shard))
        else:
            # In the task itself, not scattered: a retry on another worker
            # must find the queries even when the first worker died.
            packed = _pack(queries)
            threads = self._workers()
            lists = self._fan_out(op, lambda shard: (packed, k, threshold,
                                                          workers or self._threads(shard, threads)))
        return [merge_hits(per_query, k) for per_query in zip(*lists)]

    def _count(self, query: str, threshold: float) -> int:
        return sum(self._fan_out("count", lambda shard: (query, threshold)))

    def _look_up_many(self, mol_ids: Iterable[str]) -> dict[str, Optional[tuple[str, str]]]:
        """(fingerprint, SMILES) of each ID, None for an unknown one: one
        request to each shard that can hold some of them."""
        wanted: dict[int, list[str]] = {}
        for mol_id in dict.fromkeys(mol_ids):
            wanted.setdefault(shard_of(mol_id, len(self.shards)), []).append(mol_id)
        if not wanted:
            return {}
        found = self._fan_out("look_up", lambda shard: (wanted[shard.index],), only=sorted(wanted))
        return {mol_id: (None if held is None else tuple(held)) for index, answers in zip(sorted(wanted), found)
                for mol_id, held in zip(wanted[index], answers)}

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
        """The shards' answers from their tasks on the cluster. The first
        task that fails fails the call at once, whatever the others do. A
        task that waits for a worker while the cluster has some (Dask keeps
        a task whose chosen workers all died waiting for them, even when it
        may run elsewhere) is sent again to a living worker, a few times at
        most, then the call fails naming its shard."""
        from distributed import wait

        call = uuid.uuid4().hex
        placement = self._place()
        sent = dict.fromkeys((shard.index for shard in shards), 0)

        def submit(shard: Shard) -> Any:
            return self.client.submit(_shard_task, self.path, shard, self.manifest, self.mode, self.verify, op,
                                      args_of(shard), key=f"korvane-{op}-{shard.file}-{call}-{sent[shard.index]}",
                                      workers=[placement[shard.index]], allow_other_workers=True, pure=False)

        futures = {shard.index: submit(shard) for shard in shards}
        try:
            while True:
                failed = [shard for shard in shards if futures[shard.index].status in ("error", "cancelled")]
                if failed:
                    self._answer(failed[0], futures[failed[0].index].result)  # raises the shard's error
                    continue
                # "lost": its worker died and Dask runs it again
                waiting = [shard for shard in shards if futures[shard.index].status in ("pending", "lost")]
                if not waiting:
                    return [self._answer(shard, futures[shard.index].result) for shard in shards]
                try:
                    wait([futures[shard.index] for shard in waiting], timeout=_STALL_CHECK_SECONDS,
                         return_when="FIRST_COMPLETED")
                    continue
                except TimeoutError:
                    pass
                for shard in self._stalled(waiting, futures):
                    if sent[shard.index] == _RESENDS:
                        raise ShardError(self.path, shard.file, f"its task found no worker to run on, sent "
                                                                f"{_RESENDS + 1} times")
                    sent[shard.index] += 1
                    self.client.cancel(futures[shard.index])
                    self._placement.pop(shard.index, None)
                    placement = self._place()
                    futures[shard.index] = submit(shard)
        finally:
            self.client.cancel(list(futures.values()))

    def _stalled(self, waiting: list[Shard], futures: dict[int, Any]) -> list[Shard]:
        """The shards of ``waiting`` whose tasks wait for a worker although
        the cluster has workers that could run them."""
        keys = {str(futures[shard.index].key): shard for shard in waiting}
        names = list(keys)

        def states(dask_scheduler: Any) -> dict[str, str]:  # runs on the scheduler, which needs no korvane
            tasks = dask_scheduler.tasks
            return {key: tasks[key].state for key in names if key in tasks} if dask_scheduler.running else {}

        try:
            found = self.client.run_on_scheduler(states)
        except Exception:  # a scheduler that runs no functions sent to it: the tasks are waited for
            return []
        return [keys[key] for key, state in found.items() if state == "no-worker"]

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


# What korvane's own changes write beside a library's files, each name
# recognisably theirs: a staged copy of a shard (and the writer's lock file
# a store keeps beside it) and the record of a change, under the change's
# token, and a manifest being written. The clean-up before each change
# removes these and nothing else.
_STAGED = re.compile(r"\.korvane-change-([0-9a-f]{32})\.(\d{4,})\.h5(\.lock)?")
_JOURNAL = re.compile(r"\.korvane-change-([0-9a-f]{32})\.json")
_TEMPORARY = re.compile(re.escape(f".{MANIFEST}.tmp-") + r"[a-z0-9_]{8}|\.shard-[a-z0-9_]{8}\.h5(\.lock)?")


def _own_name(name: str) -> bool:
    """Whether ``name`` is one that korvane gives a file of a library."""
    return name in (MANIFEST, LOCK) or any(p.fullmatch(name) for p in (_SHARD_NAME, _STAGED, _JOURNAL, _TEMPORARY))


def _clear_leftovers(folder: str, manifest: Manifest) -> None:
    """Finishes or undoes what changes that ended early (killed, failed)
    left in the folder: each change's record says which shard files it
    created and which it replaced, so only files a change wrote, or whose
    replacement the manifest has taken up, are removed; staged copies and
    half-written manifests go. Runs under the writer lock."""
    names = os.listdir(folder)
    for name in names:
        if _JOURNAL.fullmatch(name):
            _settle(folder, name, manifest)
    for name in names:
        if _STAGED.fullmatch(name) or _TEMPORARY.fullmatch(name):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(folder, name))


def _settle(folder: str, journal: str, manifest: Manifest) -> None:
    """Settles one change from its record: committed (the manifest names
    the files it created), the files it replaced go; never committed (the
    manifest is of an earlier generation), the files it created go."""
    path = os.path.join(folder, journal)
    try:
        with open(path, "rb") as handle:
            record = json.loads(handle.read().decode("utf-8"))
        generation, created, replaced = record["generation"], record["created"], record["replaced"]
        if not _whole(generation) or not all(isinstance(f, str) and _SHARD_NAME.fullmatch(f)
                                             for f in created + replaced):
            raise ValueError("not a change's record")
    except (OSError, ValueError, KeyError, TypeError, RecursionError):
        # Written in part: the change stopped before it named any shard file.
        created = replaced = []
        generation = 0
    named = {s.file for s in manifest.shards}
    if manifest.generation < generation:
        gone = created
    elif created and set(created) <= named:
        gone = replaced
    else:
        gone = []
    for name in gone:
        if name not in named:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(folder, name))
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


def _generations(folder: str) -> list[int]:
    """The generations of every shard file in the folder, named or not."""
    return [int(found.group(2)) for found in map(_SHARD_NAME.fullmatch, os.listdir(folder)) if found]


def _next_generation(folder: str, manifest: Manifest) -> int:
    """The generation a change of the library writes: above every shard
    file present, named or not, so no file is ever written over."""
    generation = max([manifest.generation, *_generations(folder)]) + 1
    if generation > _GENERATION_MAX:
        raise LibraryError(f"the library {folder} has reached the last generation korvane numbers "
                           f"({_GENERATION_MAX}); build it anew to change it further")
    return generation


def _write_synced(path: str, text: str) -> None:
    with open(path, "x", encoding="utf-8") as out:
        out.write(text)
        out.flush()
        os.fsync(out.fileno())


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
    if job.shards:
        shard_ids(job.library, Shard(job.index, os.path.basename(job.path), held, ""), job.shards, job.path)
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


# ---------------------------------------------------------------- changing

@contextlib.contextmanager
def _change(folder: str):
    """A change of a library: under the writer lock, with the current
    manifest and a way to stage new versions of shards. Yields (manifest,
    stage); ``stage(shard)`` copies the shard's file to a new file and
    returns its path, for the change to work on (``stage(shard, write)``
    calls ``write(shard's path, new path)`` to write it instead). When the
    block ends, every staged file becomes the shard's file of the next
    generation, and the new manifest is written last; an exception, or an
    interruption at any point before the manifest's rename, leaves the
    library as it was."""
    import shutil

    with _writer_lock(folder):
        manifest = read_manifest(folder)
        _clear_leftovers(folder, manifest)
        _next_generation(folder, manifest)  # refused before anything is written
        token = uuid.uuid4().hex
        staged: dict[int, str] = {}

        def stage(shard: Shard, write: Optional[Callable[[str, str], Any]] = None) -> str:
            path = check_shard(folder, shard)  # a damaged shard is not built upon
            copy = os.path.join(folder, f".korvane-change-{token}.{shard.index:04d}.h5")
            staged[shard.index] = copy
            if write is None:
                shutil.copyfile(path, copy)
            else:
                write(path, copy)
            return copy

        try:
            yield manifest, stage
            if staged:
                _commit(folder, manifest, token, staged)
        except BaseException:
            for copy in staged.values():
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(copy)
            if os.path.exists(os.path.join(folder, f".korvane-change-{token}.json")):
                with contextlib.suppress(Exception):
                    _settle(folder, f".korvane-change-{token}.json", read_manifest(folder))
            raise


def _commit(folder: str, manifest: Manifest, token: str, staged: dict[int, str]) -> None:
    """Makes the staged files the shards of the next generation: each is
    checked (its IDs where their placement puts them), given the mode of the
    file it replaces and flushed; a record of the change is written, the
    files renamed, the manifest replaced (the change takes effect), and the
    replaced files removed. The record lets the next change finish or undo
    this one after a kill at any point."""
    count = len(manifest.shards)
    generation = _next_generation(folder, manifest)
    shards = list(manifest.shards)
    for index, copy in sorted(staged.items()):
        old = manifest.shards[index]
        new = Shard(index, shard_file(index, generation), 0, "")
        os.chmod(copy, _mode_of(os.path.join(folder, old.file), 0o666 & ~_umask()))
        shard_ids(folder, new, count, copy)
        store = korvaneLib.FingerprintStore(copy, mode="r")
        try:
            held = store.num_mols
        finally:
            store.close()
        _fsync(copy)
        shards[index] = dataclasses.replace(new, molecules=held, sha256=file_sha256(copy))
    changed = dataclasses.replace(manifest, generation=generation, shards=tuple(shards))
    Manifest.from_json(changed.to_json(), os.path.join(folder, MANIFEST))  # one korvane reads, or nothing
    created = [shards[i].file for i in sorted(staged)]
    replaced = [manifest.shards[i].file for i in sorted(staged)]
    journal = os.path.join(folder, f".korvane-change-{token}.json")
    _write_synced(journal, json.dumps({"generation": generation, "created": created, "replaced": replaced}))
    for index, copy in staged.items():
        os.replace(copy, os.path.join(folder, shards[index].file))
    _fsync(folder)
    write_manifest(folder, changed)
    # In effect: the files of the generation before are no longer named.
    # What cannot be removed now, the next change's clean-up removes.
    with contextlib.suppress(OSError):
        for name in replaced:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(folder, name))
        os.unlink(journal)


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
            check_shard(folder, manifest.shards[index], verify=False)
            stored |= shard_ids(folder, manifest.shards[index], count)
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
            part = modify.add_to_file(stage(manifest.shards[index]), items[index], update=update,
                                        duplicates=duplicates, batch_size=batch_size, jobs=jobs, verbose=verbose)
            at = lines[index]
            for field in ("failed_lines", "duplicate_lines", "long_smiles_lines"):
                setattr(part, field, [at[n - 1] for n in getattr(part, field)])
            _merge_reports(report, part)
            report.added += part.added
            report.updated += part.updated
    report.seconds = time.perf_counter() - start
    return report


def delete_from_library(path: PathLike, ids: Union[str, Iterable[str]], *, verbose: bool = False) -> Any:
    """``delete_molecules`` for a library: each ID is deleted from its shard;
    only those shards are written again, and the manifest is replaced last.
    IDs that name no stored molecule are listed in the report's
    ``missing``, in the order given."""
    import time

    from . import modify

    start = time.perf_counter()
    folder = os.path.abspath(os.fspath(path))
    wanted = modify._id_list(ids)
    report = modify.DeleteReport(path=folder)
    with _change(folder) as (manifest, stage):
        count = len(manifest.shards)
        by_shard: dict[int, list[str]] = {}
        for mol_id in wanted:
            by_shard.setdefault(shard_of(mol_id, count), []).append(mol_id)
        missing: set[str] = set()
        for index, listed in sorted(by_shard.items()):
            check_shard(folder, manifest.shards[index], verify=False)
            stored = shard_ids(folder, manifest.shards[index], count)
            present = [i for i in listed if i in stored]
            missing.update(i for i in listed if i not in stored)
            if present:
                report.deleted += modify.delete_from_file(stage(manifest.shards[index]), present,
                                                          verbose=verbose).deleted
        report.missing = [i for i in wanted if i in missing]
    report.seconds = time.perf_counter() - start
    return report


def compact_library(path: PathLike) -> int:
    """Rewrites every shard of the library ``path`` without the rows its
    deleted molecules left behind (as ``korvane compact`` rewrites a file),
    as the library's next generation: each shard is written anew beside the
    old files and the manifest is replaced last, under the writer lock, so
    an interruption leaves the library as it was. Returns the number of
    molecules, which compaction leaves as it was."""
    from .compact import rewrite_compacted

    folder = os.path.abspath(os.fspath(path))
    total = 0
    with _change(folder) as (manifest, stage):
        for shard in manifest.shards:
            held: list[int] = []
            stage(shard, lambda src, dst: held.append(rewrite_compacted(src, dst)))
            if held[0] != shard.molecules:
                raise ShardError(folder, shard.file, f"its compacted copy holds {held[0]} molecules, not the "
                                                     f"{shard.molecules} of the shard")
            total += held[0]
    return total


__all__ = ["LibraryEngine", "LibraryError", "Manifest", "Shard", "ShardError", "add_to_library", "build_library",
           "compact_library", "delete_from_library", "is_library", "library_info", "merge_hits", "open_library",
           "read_manifest", "shard_of", "within"]
