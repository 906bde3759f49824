"""Single searches that wait at the same time go to the engine together.

Handing one request to a search thread and back costs more than a search at
0.7 itself (thread wake-ups and the interpreter lock changing hands). So a
search waits in a queue while every thread is busy, and when one is free it
takes all the waiting searches that ask the same (the same kind, k,
threshold and metric) as one native batch: at a light load each search goes
alone, at a heavy one the hand-over is paid once for many."""
from __future__ import annotations

import asyncio
import concurrent.futures
from collections import OrderedDict
from typing import Any, Callable, Hashable, Optional

from ..engine import QueryError
from ..metrics import Metric

MOST = 64  # searches in one batch: enough to pay the hand-over once, few enough to keep each wait short


class _Waiting:
    __slots__ = ("query", "query_id", "future", "abandoned")

    def __init__(self, query: Optional[str], query_id: Optional[str], future: asyncio.Future):
        self.query, self.query_id, self.future = query, query_id, future
        self.abandoned = False  # set when the request's time ran out: it is never searched


class Batcher:
    """Hit lists of single searches, ``threads`` batches at a time on ``pool``."""

    def __init__(self, engine: Callable[[], Any], pool: concurrent.futures.Executor, threads: int):
        self._engine = engine  # the engine is looked up per batch: the service may swap it (tests do)
        self._pool, self._threads = pool, threads
        self._waiting: OrderedDict[Hashable, list[_Waiting]] = OrderedDict()
        self._running = 0

    def waiting(self) -> int:
        """Searches waiting for a thread."""
        return sum(len(queue) for queue in self._waiting.values())

    async def hits(self, k: int, threshold: float, metric: Metric, query: Optional[str], query_id: Optional[str],
                   timeout: float) -> list[tuple[str, float]]:
        """The k best hits scoring at least ``threshold`` of one query (a
        SMILES text or bit string) or stored molecule; raises QueryError or
        KeyError for this query alone, TimeoutError after ``timeout`` s."""
        loop = asyncio.get_running_loop()
        item = _Waiting(query, query_id, loop.create_future())
        self._waiting.setdefault((k, threshold, metric), []).append(item)
        self._dispatch(loop)
        try:
            return await asyncio.wait_for(item.future, timeout)
        except asyncio.TimeoutError:
            item.abandoned = True
            raise

    def _dispatch(self, loop: asyncio.AbstractEventLoop) -> None:
        while self._running < self._threads and self._waiting:
            key, queue = next(iter(self._waiting.items()))
            batch, rest = queue[:MOST], queue[MOST:]
            if rest:
                self._waiting[key] = rest
                self._waiting.move_to_end(key)  # other kinds of search get their turn first
            else:
                del self._waiting[key]
            batch = [item for item in batch if not item.abandoned]
            if not batch:
                continue
            self._running += 1
            done = self._pool.submit(self._search, key, batch)
            done.add_done_callback(lambda f, b=batch: loop.call_soon_threadsafe(self._finished, b, f))

    def _finished(self, batch: list[_Waiting], done: concurrent.futures.Future) -> None:
        self._running -= 1
        try:
            answers = done.result()
        except BaseException as exc:  # noqa: BLE001 - the batch failed as a whole: every search hears why
            answers = [exc] * len(batch)
        for item, answer in zip(batch, answers):
            if item.future.done():  # its request gave up waiting
                continue
            if isinstance(answer, BaseException):
                item.future.set_exception(answer)
            else:
                item.future.set_result(answer)
        self._dispatch(asyncio.get_running_loop())

    def _search(self, key: tuple, batch: list[_Waiting]) -> list[Any]:
        """On a search thread: each query's bits, then one native batch."""
        k, threshold, metric = key
        engine = self._engine()
        answers: list[Any] = [None] * len(batch)
        bits, searched = [], []
        for i, item in enumerate(batch):
            if item.abandoned:
                answers[i] = asyncio.TimeoutError()
                continue
            try:
                bits.append(engine._query(item.query, None, item.query_id))
                searched.append(i)
            except (QueryError, KeyError) as exc:
                answers[i] = exc
        if searched:
            try:
                found = engine._hit_arrays(bits, k, threshold, 1, metric).lists()
            except Exception as exc:  # noqa: BLE001 - handed to each request of the batch
                found = [exc] * len(searched)
            for i, hits in zip(searched, found):
                answers[i] = hits
        return answers
