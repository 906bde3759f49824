"""Searching a sharded library: ``LibraryEngine`` asks every shard, in
threads of this process or in one task per Dask worker for the shards
placed on it, and merges the shards' best-first hit arrays into one as they
answer."""
from __future__ import annotations

import contextlib
import os
import uuid
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Iterable, Optional, Sequence, Union

from ..engine import MODES, FPSearchEngine, SearchMethods, bit_words
from ..metrics import TANIMOTO, Metric
from ..fingerprints import FingerprintParams
from ..results import HitArrays
from ..similarity import DiversePicks, NeighbourGraph, SimilarityMatrix, pick_from
from .manifest import FORMAT_VERSION, SHARD_HASH, LibraryError, Shard, ShardError, read_manifest, shard_of
from .shards import _CALLER_ERRORS, open_shard
from .pairs import library_molecules, library_neighbours, library_similarity_matrix
from .workers import _forget, _group_task, combiner, serve

PathLike = Union[str, os.PathLike]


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
    its own best-first hits and merges them into one list per query as the
    shards answer, cut to the limit: the answer equals that of one file
    holding every molecule, scores and order included. Open it with
    ``open_library``."""

    def __init__(self, path: PathLike, mode: str = "memory", client: Any = None, verify: bool = True,
                 columns: bool = True):
        if mode not in MODES:
            raise ValueError(f"mode must be 'memory' or 'disk', not {mode!r}")
        self.path = os.path.abspath(os.fspath(path))
        self.mode, self.verify, self.client, self.columns = mode, verify, client, columns
        self._engines: list[FPSearchEngine] = []
        self._pool: Optional[ThreadPoolExecutor] = None
        self._placement: dict[int, str] = {}
        self._known_workers: Optional[list[str]] = None  # as the scheduler listed them at the last call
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
            opened = [pool.submit(open_shard, self.path, s, self.manifest, self.mode, self.verify, self.columns)
                      for s in shards]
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
            self._call("open", lambda group: ())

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

    def _hit_arrays(self, bit_strings: list[str], k: int, threshold: float, workers: Optional[int] = None,
                    metric: Metric = TANIMOTO) -> HitArrays:
        return self._hit_words(bit_words(bit_strings, self.fp_bits), k, threshold, workers, metric)

    def _hit_words(self, words: Any, k: int, threshold: float, workers: Optional[int] = None,
                   metric: Metric = TANIMOTO) -> HitArrays:
        """_hit_arrays of queries given as fingerprint words."""
        return HitArrays(*self._call("top_k", lambda group: (words, k, threshold, metric), threads=workers or 0))

    def _similarity_matrix(self, threshold: float, metric: Metric, workers: int, diagonal: bool,
                           progress: bool) -> SimilarityMatrix:
        self._check_open()
        return library_similarity_matrix(self, threshold, metric, workers, diagonal, progress)

    def _neighbours(self, k: int, threshold: float, metric: Metric, workers: int,
                    progress: bool) -> NeighbourGraph:
        self._check_open()
        return library_neighbours(self, k, threshold, metric, workers or None, progress)

    def _pick(self, n: int, seed: int, first: Optional[list[str]]) -> DiversePicks:
        self._check_open()
        return pick_from(*library_molecules(self), n, seed, first)

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("The library engine is closed")

    def _counts(self, bit_strings: list[str], threshold: float, metric: Metric = TANIMOTO) -> list[int]:
        words = bit_words(bit_strings, self.fp_bits)
        return self._call("count", lambda group: (words, threshold, metric)).tolist()

    def _look_up_many(self, mol_ids: Iterable[str]) -> dict[str, Optional[tuple[str, str]]]:
        """(fingerprint, SMILES) of each ID, None for an unknown one: one
        request to each shard that can hold some of them."""
        wanted: dict[int, list[str]] = {}
        for mol_id in dict.fromkeys(mol_ids):
            wanted.setdefault(shard_of(mol_id, len(self.shards)), []).append(mol_id)
        if not wanted:
            return {}
        found = self._call("look_up", lambda group: ({shard.index: wanted[shard.index] for shard in group},),
                           only=sorted(wanted))
        return {mol_id: (None if held is None else tuple(held)) for index in sorted(wanted)
                for mol_id, held in zip(wanted[index], found[index])}

    def _id_chars(self) -> int:
        return self.manifest.mol_id_max_chars

    def _call(self, op: str, args_of: Callable[[list[Shard]], tuple], only: Optional[Sequence[int]] = None,
              threads: int = 0) -> Any:
        """The answer of every shard (or those of ``only``) to ``op``,
        combined (see ``workers.serve``); ``args_of`` gives the arguments
        for a group of shards. All of them or an error, never part of them.
        ``threads`` 0: every core of this process, or of each worker."""
        if self._closed:
            raise RuntimeError("The library engine is closed")
        shards = [self.shards[i] for i in only] if only is not None else list(self.shards)
        if self.client is None:
            return serve(self.path, shards, lambda shard: self._engines[shard.index], op, args_of(shards),
                         threads or _cores(), self._pool)
        return self._remote(shards, op, args_of, threads)

    def _answer(self, shards: list[Shard], result: Callable[[], Any]) -> Any:
        """``result()`` of a task that served ``shards``; a failure that no
        shard reported itself (its worker died) names them all."""
        try:
            return result()
        except (ShardError, *_CALLER_ERRORS):
            raise
        except Exception as exc:
            raise ShardError(self.path, ", ".join(shard.file for shard in shards),
                             f"{type(exc).__name__}: {exc}") from exc

    def _remote(self, shards: list[Shard], op: str, args_of: Callable[[list[Shard]], tuple], threads: int) -> Any:
        """The shards' combined answer from the cluster: one task per worker
        for the shards placed on it, which combines their answers there;
        the tasks' answers are combined here as they come, so that one of
        them at a time is held beside the combined one. The first task that
        fails fails the call at once, whatever the others do. A task that
        waits for a worker while the cluster has some (Dask keeps a task
        whose chosen workers all died waiting for them, even when it may run
        elsewhere) is sent again, its shards placed on living workers, a few
        times at most; then the call fails naming a shard."""
        from distributed import wait

        call = uuid.uuid4().hex
        sent = dict.fromkeys((shard.index for shard in shards), 0)
        tasks: dict[str, tuple[Any, list[Shard]]] = {}  # key -> (future, the shards it serves)

        def submit(group: list[Shard]) -> None:
            placement = self._place()
            on: dict[str, list[Shard]] = {}
            for shard in group:
                on.setdefault(placement[shard.index], []).append(shard)
            for worker, mine in on.items():
                # The key names the shards, for the dashboard and the logs.
                key = (f"korvane-{op}-{call}-{max(sent[shard.index] for shard in mine)}-shards-"
                       + ".".join(str(shard.index) for shard in mine))
                tasks[key] = (self.client.submit(_group_task, self.path, mine, self.manifest, self.mode, self.verify,
                                                 self.columns, op, args_of(mine), threads, key=key, workers=[worker],
                                                 allow_other_workers=True, pure=False), mine)

        combine = combiner(op, args_of(shards))
        answer = None
        submit(shards)
        # The workers as they are now, for the next call's placement: asked
        # once the tasks are on their way, since a request to the scheduler
        # before them delays them (6-7 ms a call on a LocalCluster).
        self._workers()
        try:
            while tasks:
                for key, (future, group) in list(tasks.items()):
                    if future.status in ("error", "cancelled"):
                        self._answer(group, future.result)  # raises the task's error
                    if future.status == "finished":
                        part = self._answer(group, future.result)
                        del tasks[key], future
                        answer = part if answer is None else combine(answer, part)
                        part = None
                if not tasks:
                    break
                # "lost" (its worker died and Dask runs it again) and "pending" wait
                try:
                    wait([future for future, _ in tasks.values()], timeout=_STALL_CHECK_SECONDS,
                         return_when="FIRST_COMPLETED")
                    continue
                except TimeoutError:
                    pass
                serving = {shard.index: future for future, group in tasks.values() for shard in group}
                stalled = self._stalled([shard for _, group in tasks.values() for shard in group], serving)
                for shard in stalled:
                    if sent[shard.index] == _RESENDS:
                        raise ShardError(self.path, shard.file, f"its task found no worker to run on, sent "
                                                                f"{_RESENDS + 1} times")
                if stalled:
                    self._workers()
                for key in {str(serving[shard.index].key) for shard in stalled}:
                    future, group = tasks.pop(key)
                    self.client.cancel(future)
                    for shard in group:
                        sent[shard.index] += 1
                        self._placement.pop(shard.index, None)
                    submit(group)
            return answer
        finally:
            if tasks:
                self.client.cancel([future for future, _ in tasks.values()])

    def _stalled(self, waiting: list[Shard], futures: dict[int, Any]) -> list[Shard]:
        """The shards of ``waiting`` whose tasks (``futures``: shard index
        -> the task serving it) wait for a worker although the cluster has
        workers that could run them."""
        keys: dict[str, list[Shard]] = {}
        for shard in waiting:
            keys.setdefault(str(futures[shard.index].key), []).append(shard)
        names = list(keys)

        def states(dask_scheduler: Any) -> dict[str, str]:  # runs on the scheduler, which needs no korvane
            tasks = dask_scheduler.tasks
            return {key: tasks[key].state for key in names if key in tasks} if dask_scheduler.running else {}

        try:
            found = self.client.run_on_scheduler(states)
        except Exception:  # a scheduler that runs no functions sent to it: the tasks are waited for
            return []
        return [shard for key, state in found.items() if state == "no-worker" for shard in keys[key]]

    def _place(self) -> dict[int, str]:
        """Which worker serves each shard: kept while that worker lives (its
        cache holds the shard), else given to the least loaded one. The
        workers are those the scheduler listed at the last call: a task
        placed on a worker that has died since runs on another one."""
        workers = self._known_workers or self._workers()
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

    def _workers(self) -> list[str]:
        """The workers' addresses, as the scheduler knows them now (kept for
        the placement)."""
        self._known_workers = sorted(self.client.scheduler_info().get("workers", {}))
        return self._known_workers


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


def open_library(path: PathLike, mode: str = "memory", client: Any = None, verify: bool = True,
                 columns: bool = True) -> LibraryEngine:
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
    is refused with a ShardError naming it. ``columns`` is as for
    ``FPSearchEngine``, for every shard."""
    return LibraryEngine(path, mode, client, verify, columns)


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
