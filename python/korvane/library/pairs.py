"""A sharded library against itself: the similarity matrix as blocks of
shard pairs (each shard with itself and with every later shard), worked out
in this process or one task per block on a Dask cluster; the nearest
neighbours by the library's batch search. Molecules are numbered shard by
shard, each shard's in its own database order."""
from __future__ import annotations

import contextlib
import os
from typing import Any, Iterator, Optional

import numpy as np

from ..metrics import Metric
from ..progress import _bar
from ..similarity import (Entries, NeighbourGraph, SimilarityMatrix, csr_matrix, decoded, joined, members_in_memory,
                          neighbours, pair_entries)
from .manifest import Shard, ShardError


@contextlib.contextmanager
def _shard_in_memory(folder: str, shard: Shard, engines: Optional[list] = None) -> Iterator[Any]:
    """The shard's molecules in memory: the library's own engine when it
    holds them (``engines``, a memory-mode library in this process), else the
    file loaded for the call."""
    try:
        with members_in_memory(os.path.join(folder, shard.file),
                               engines[shard.index] if engines else None) as engine:
            yield engine
    except RuntimeError as exc:
        raise ShardError(folder, shard.file, str(exc)) from None


def shard_molecules(folder: str, shard: Shard, words: bool = False, engines: Optional[list] = None) -> tuple:
    """(IDs, popcounts, fingerprint words or None) of one shard, in its database order."""
    with _shard_in_memory(folder, shard, engines) as engine:
        return engine._pair_molecules(words=words)


def shard_block(folder: str, left: Shard, right: Shard, threshold: float, metric: Metric, workers: int,
                engines: Optional[list] = None) -> Entries:
    """The entries between two shards (the same shard: its own pairs), each
    side numbered in its own order."""
    with contextlib.ExitStack() as stack:
        a = stack.enter_context(_shard_in_memory(folder, left, engines))
        b = a if right.index == left.index else stack.enter_context(_shard_in_memory(folder, right, engines))
        return pair_entries(a, b, threshold, metric, workers)


def _own_engines(library: Any) -> Optional[list]:
    return library._engines if library.client is None and library.mode == "memory" else None


def library_similarity_matrix(library: Any, threshold: float, metric: Metric, workers: int, diagonal: bool,
                              progress: bool) -> SimilarityMatrix:
    folder, shards, client = library.path, list(library.shards), library.client
    blocks = [(i, j) for i in range(len(shards)) for j in range(i, len(shards))]
    with _bar(progress, total=len(shards) + len(blocks), unit=" parts", desc="pairs") as bar:
        if client is None:
            engines = _own_engines(library)
            molecules = []
            for shard in shards:
                molecules.append(shard_molecules(folder, shard, engines=engines))
                bar.update(1)
            answers = []
            for i, j in blocks:
                answers.append(shard_block(folder, shards[i], shards[j], threshold, metric, workers, engines))
                bar.update(1)
        else:
            # One task a shard for its molecules, one a pair of shards for its block.
            futures = [client.submit(shard_molecules, folder, shard, pure=False) for shard in shards]
            futures += [client.submit(shard_block, folder, shards[i], shards[j], threshold, metric, workers,
                                      pure=False) for i, j in blocks]
            results = []
            for future in futures:
                results.append(future.result())
                bar.update(1)
            molecules, answers = results[:len(shards)], results[len(shards):]
    first = np.concatenate([[0], np.cumsum([len(m[0]) for m in molecules])]).astype(np.int64)
    entries = joined([part.shifted(first[i], first[j]) for (i, j), part in zip(blocks, answers)], metric)
    ids = np.concatenate([decoded(m[0]) for m in molecules])
    popcounts = np.concatenate([m[1] for m in molecules])
    on = np.flatnonzero(popcounts > 0) if diagonal else None
    matrix = csr_matrix(len(ids), entries, on)
    return SimilarityMatrix(matrix, ids)


def library_neighbours(library: Any, k: int, threshold: float, metric: Metric, workers: Optional[int],
                       progress: bool) -> NeighbourGraph:
    """Each molecule's k nearest others: the library's own batch top-k of
    every molecule, merged across the shards as any search is."""
    ids, words = library_molecules(library)

    def search(part: np.ndarray) -> tuple:
        found = library._hit_words(part, k + 1, threshold, workers, metric)
        return found.offsets, found.ids, found.scores

    indices, scores = neighbours(np.char.encode(ids, "utf-8"), words, k, search, progress)
    return NeighbourGraph(indices, scores, ids)


def library_molecules(library: Any) -> tuple[np.ndarray, np.ndarray]:
    """(IDs, fingerprint words) of every molecule, shard by shard."""
    folder, shards, client = library.path, list(library.shards), library.client
    if client is None:
        molecules = [shard_molecules(folder, shard, True, _own_engines(library)) for shard in shards]
    else:
        molecules = client.gather([client.submit(shard_molecules, folder, shard, True, pure=False)
                                   for shard in shards])
    return (np.concatenate([decoded(m[0]) for m in molecules]), np.concatenate([m[2] for m in molecules]))
