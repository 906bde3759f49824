"""What a process that serves library tasks keeps, and how a group of
shards answers a library call: the shards it has opened (a cache, so that
each is loaded once per worker), and each shard's answer combined with the
others' as it comes, in this process or in the one task a Dask worker runs
for all the shards placed on it."""
from __future__ import annotations

import itertools
import threading
from concurrent.futures import FIRST_COMPLETED, Executor, ThreadPoolExecutor, wait
from typing import Any, Callable, Iterator, Optional, Sequence

import korvaneLib

from ..engine import FPSearchEngine, available_cores
from .manifest import _SHARD_NAME, Manifest, Shard, ShardError
from .shards import _CALLER_ERRORS, open_shard


# Shards opened on a Dask worker (or in any process that serves library
# tasks), kept open between tasks: (library folder, shard file, mode, columns) ->
# engine. A shard file is never changed in place, so its name (which carries
# the generation) is the version too.
_OPEN: dict[tuple[str, str, str], FPSearchEngine] = {}
_OPEN_LOCK = threading.Lock()


def _served_shard(folder: str, shard: Shard, manifest: Manifest, mode: str, verify: bool,
                  columns: bool) -> FPSearchEngine:
    key = (folder, shard.file, mode, columns)
    with _OPEN_LOCK:
        engine = _OPEN.get(key)
        if engine is None:
            # Older generations of this shard are of no further use: their
            # manifest has been replaced. (Closing waits for their searches.)
            current = _generation_of(shard.file, shard.index)
            for old in [k for k in _OPEN if k[0] == folder and k[2] == mode and
                        0 <= _generation_of(k[1], shard.index) < current]:
                _OPEN.pop(old).close()
            engine = open_shard(folder, shard, manifest, mode, verify, columns)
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


def _group_task(folder: str, shards: list[Shard], manifest: Manifest, mode: str, verify: bool, columns: bool,
                op: str, args: tuple, threads: int) -> Any:
    """The part of a library call that one worker serves: ``op`` on each of
    ``shards`` (those placed on it), their answers combined here so that one
    answer goes back. ``threads`` 0: the worker's own."""
    return serve(folder, shards, lambda shard: _served_shard(folder, shard, manifest, mode, verify, columns), op, args,
                 threads or _worker_threads(), _worker_pool())


def _worker_threads() -> int:
    try:
        from distributed import get_worker

        return max(1, int(get_worker().state.nthreads))
    except (ImportError, ValueError, AttributeError):  # not in a Dask task
        return available_cores()


# Threads of a worker process that search its shards side by side.
_POOL: Optional[ThreadPoolExecutor] = None
_POOL_LOCK = threading.Lock()  # not _OPEN_LOCK, which a shard being opened holds


def _worker_pool() -> ThreadPoolExecutor:
    global _POOL
    with _POOL_LOCK:
        if _POOL is None:
            _POOL = ThreadPoolExecutor(max_workers=available_cores(), thread_name_prefix="korvane-shard")
        return _POOL


def serve(folder: str, shards: Sequence[Shard], engine_of: Callable[[Shard], FPSearchEngine], op: str,
          args: tuple, threads: int, pool: Optional[Executor]) -> Any:
    """The shards' answers to ``op``, combined into one as each comes (see
    ``combiner``): "top_k" (query words, k, threshold, metric) -> the merged
    hit triple; "count" (query words, threshold, metric) -> the summed counts; "look_up"
    ({shard index: IDs},) -> {shard index: [(fingerprint, SMILES) or None]};
    "open" () -> None. ``threads`` threads search at a time, from ``pool``.
    A failure of one shard is a ShardError naming it (errors of the
    caller's own making pass as they are)."""
    at_once, each = _split(op, args, len(shards), threads)

    def ask(shard: Shard) -> Any:
        try:
            return _ANSWERS[op](engine_of(shard), shard, args, each)
        except (ShardError, *_CALLER_ERRORS):
            raise
        except Exception as exc:
            raise ShardError(folder, shard.file, f"{type(exc).__name__}: {exc}") from exc

    combine = combiner(op, args)
    answer = None
    for part in _as_answered(shards, ask, at_once, pool):
        answer = part if answer is None else combine(answer, part)
        part = None  # held no longer than its merge
    return answer


def _split(op: str, args: tuple, shards: int, threads: int) -> tuple[int, int]:
    """(shards asked at once, threads each). A batch of at least ``threads``
    queries keeps every thread busy inside one shard, so its shards answer
    one after another and one shard's answer is held beside the merged one;
    fewer queries (a single search) spread the threads over the shards."""
    queries = len(args[0]) if op in ("top_k", "count") else 1
    at_once = max(1, min(shards, threads // max(queries, 1)))
    return at_once, max(1, threads // at_once)


def _as_answered(shards: Sequence[Shard], ask: Callable[[Shard], Any], at_once: int,
                 pool: Optional[Executor]) -> Iterator[Any]:
    """``ask`` of each shard, in the order they finish, with at most
    ``at_once`` of them running or waiting to be taken."""
    if at_once <= 1 or pool is None or len(shards) <= 1:
        for shard in shards:
            yield ask(shard)
        return
    todo = iter(shards)
    running = {pool.submit(ask, shard) for shard in itertools.islice(todo, at_once)}
    try:
        while running:
            done, running = wait(running, return_when=FIRST_COMPLETED)
            for future in done:
                following = next(todo, None)
                if following is not None:
                    running.add(pool.submit(ask, following))
                yield future.result()
    finally:
        # A failed call asks no further shard, and returns only once the
        # searches under way have ended (their engines may be closed next).
        for future in running:
            future.cancel()
        wait(running)


def _top_k(engine: FPSearchEngine, shard: Shard, args: tuple, threads: int) -> tuple:
    words, k, threshold, metric = args
    return engine._batch_top_k_arrays(words, k, threshold, n_workers=threads, **metric.native())


def _count(engine: FPSearchEngine, shard: Shard, args: tuple, threads: int) -> Any:
    words, threshold, metric = args
    return engine._count_arrays(words, threshold, **metric.native())


def _look_up(engine: FPSearchEngine, shard: Shard, args: tuple, threads: int) -> dict:
    store = engine.fp_store
    return {shard.index: [store._look_up(mol_id) for mol_id in args[0][shard.index]]}


_ANSWERS: dict[str, Callable[[FPSearchEngine, Shard, tuple, int], Any]] = {
    "top_k": _top_k, "count": _count, "look_up": _look_up, "open": lambda engine, shard, args, threads: None}


def combiner(op: str, args: tuple) -> Callable[[Any, Any], Any]:
    """How two answers of shards (or of groups of shards) to ``op`` make
    one: best-first hits merged natively (equal scores in byte order of the
    ID, as one file orders them), counts added, look-ups joined."""
    if op == "top_k":
        k = args[1]
        return lambda a, b: korvaneLib.merge_top_k(a, b, k)
    if op == "count":
        return lambda a, b: a + b
    if op == "look_up":
        return lambda a, b: (a.update(b), a)[1]
    return lambda a, b: None
