"""The whole database against itself: the similarity matrix of every pair of
molecules that reaches a threshold, each molecule's nearest neighbours and
Butina's clusters. Molecules are numbered in database order: popcount bins
from the lowest popcount up, the members of a bin as the file stores them (a
sharded library: shard by shard); the ID array beside each answer names
them."""
from __future__ import annotations

import contextlib
from typing import Any, Iterator, NamedTuple, Optional

import numpy as np

import korvaneLib

from .metrics import Metric
from .progress import _bar

SCIPY_MISSING = "the similarity matrix is a SciPy sparse matrix: install SciPy (pip install scipy)"
# Calls into the native pair search per matrix: the progress bar moves and
# Ctrl-C is seen between them.
_STEPS = 256


class SimilarityMatrix(NamedTuple):
    """``matrix``: a SciPy CSR matrix of n x n float64 scores, entry (i, j)
    the score of molecule j against query molecule i wherever it reaches the
    threshold (symmetric unless Tversky weighs the two sides differently);
    ``ids``: the molecules' IDs, ``ids[i]`` that of row and column i."""
    matrix: Any
    ids: np.ndarray


class NeighbourGraph(NamedTuple):
    """Each molecule's ``k`` nearest other molecules: row i of ``indices``
    holds their numbers (best first, equal scores by ID; -1 where fewer
    reach the threshold) and row i of ``scores`` their scores (NaN there);
    ``ids`` names the numbers."""
    indices: np.ndarray
    scores: np.ndarray
    ids: np.ndarray


def scipy_sparse() -> Any:
    try:
        import scipy.sparse
    except ImportError:
        raise ImportError(SCIPY_MISSING) from None
    return scipy.sparse


@contextlib.contextmanager
def members_in_memory(path: str, engine: Any = None) -> Iterator[Any]:
    """A native engine with the molecules of the file at ``path`` in memory:
    ``engine`` itself in memory mode; else the file loaded for the call
    (without the columns, which these calls do not use) and let go after it."""
    if engine is not None and engine.mode == "memory":
        yield engine
        return
    loaded = korvaneLib.FPSearchEngineBase(path, "memory", columns=False)
    try:
        yield loaded
    finally:
        loaded.close()


def decoded(ids: np.ndarray) -> np.ndarray:
    return np.char.decode(ids, "utf-8") if ids.size else np.array([], dtype=str)


class Entries(NamedTuple):
    """Pairs of molecules, each once: ``rows`` and ``cols`` their numbers,
    ``scores`` the column's score against the row as the query, ``back``
    (None when the metric scores both ways alike) the row's against the
    column; NaN below the threshold."""
    rows: np.ndarray
    cols: np.ndarray
    scores: np.ndarray
    back: Optional[np.ndarray]

    def shifted(self, rows: int, cols: int) -> "Entries":
        return Entries(self.rows.astype(np.int64) + rows, self.cols.astype(np.int64) + cols, self.scores, self.back)


def pair_entries(left: Any, right: Any, threshold: float, metric: Metric, workers: int,
                 bar: Any = None) -> Entries:
    """Every pair of a molecule of ``left`` and one of ``right`` (the same
    engine: each pair of its molecules once), in steps that move ``bar``
    (a progress bar, or None)."""
    total = left._pair_clusters()
    step = max(1, -(-total // _STEPS))
    parts = []
    for first in range(0, total, step):
        parts.append(Entries(*left._similar_pairs(right, threshold, first, first + step, n_workers=workers,
                                                  **metric.native())))
        if bar is not None:
            bar.update(min(step, total - first))
    return joined(parts, metric)


def joined(parts: list[Entries], metric: Metric) -> Entries:
    asymmetric = metric.name == "tversky" and metric.alpha != metric.beta
    if not parts:
        empty = np.zeros(0, dtype=np.int64)
        return Entries(empty, empty, np.zeros(0), np.zeros(0) if asymmetric else None)
    return Entries(np.concatenate([p.rows for p in parts]), np.concatenate([p.cols for p in parts]),
                   np.concatenate([p.scores for p in parts]),
                   np.concatenate([p.back for p in parts]) if asymmetric else None)


def csr_matrix(n: int, entries: Entries, diagonal: Optional[np.ndarray]) -> Any:
    """The n x n CSR matrix of the entries, each pair entered both ways (the
    back score, or the same one), with 1.0 on the diagonal at the rows
    ``diagonal`` names."""
    sparse = scipy_sparse()
    back = entries.scores if entries.back is None else entries.back
    ahead, behind = ~np.isnan(entries.scores), ~np.isnan(back)
    parts_r = [entries.rows[ahead], entries.cols[behind]]
    parts_c = [entries.cols[ahead], entries.rows[behind]]
    parts_s = [entries.scores[ahead], back[behind]]
    if diagonal is not None:
        parts_r.append(diagonal)
        parts_c.append(diagonal)
        parts_s.append(np.ones(diagonal.size))
    index = np.int32 if n < 2**31 else np.int64
    matrix = sparse.csr_matrix((np.concatenate(parts_s), (np.concatenate(parts_r).astype(index),
                                                          np.concatenate(parts_c).astype(index))), shape=(n, n))
    matrix.sort_indices()
    return matrix


def file_similarity_matrix(owner: Any, threshold: float, metric: Metric, workers: int, diagonal: bool,
                           progress: bool) -> SimilarityMatrix:
    with members_in_memory(owner.path, owner) as engine:
        ids, popcounts, _ = engine._pair_molecules()
        with _bar(progress, total=engine._pair_clusters(), unit=" clusters", desc="pairs") as bar:
            entries = pair_entries(engine, engine, threshold, metric, workers, bar)
    # Every molecule scores 1 against itself under each metric, but an empty one scores 0.
    on = np.flatnonzero(popcounts > 0) if diagonal else None
    return SimilarityMatrix(csr_matrix(len(ids), entries, on), decoded(ids))


class IdRows:
    """The row of each ID of ``ids`` (bytes), found by binary search."""

    def __init__(self, ids: np.ndarray):
        self.order = np.argsort(ids, kind="stable")
        self.sorted = ids[self.order]

    def __call__(self, wanted: np.ndarray) -> np.ndarray:
        return self.order[np.searchsorted(self.sorted, wanted.astype(self.sorted.dtype))]


def neighbour_rows(rows_of: IdRows, offsets: np.ndarray, hit_ids: np.ndarray, hit_scores: np.ndarray,
                   first: int, k: int, indices: np.ndarray, scores: np.ndarray) -> None:
    """Fills rows first ... of ``indices`` and ``scores`` from the hit
    arrays of those rows' queries (k + 1 hits each), leaving each query out
    of its own list."""
    hit_rows = rows_of(hit_ids)
    counts = np.diff(offsets)
    query = np.repeat(np.arange(counts.size), counts)
    keep = hit_rows != query + first
    query, hit_rows, hit_scores = query[keep], hit_rows[keep], hit_scores[keep]
    rank = np.arange(query.size) - np.searchsorted(query, query)
    taken = rank < k
    indices[query[taken] + first, rank[taken]] = hit_rows[taken]
    scores[query[taken] + first, rank[taken]] = hit_scores[taken]


def neighbours(ids: np.ndarray, words: np.ndarray, k: int, search: Any, progress: bool) -> tuple:
    """(indices, scores) of each molecule's k nearest others, from
    ``search(fingerprint words)``, the (offsets, IDs, scores) of the k + 1
    best hits of each; ``ids`` the molecules' IDs as bytes."""
    rows_of = IdRows(ids)
    n = len(ids)
    indices = np.full((n, k), -1, dtype=np.int64)
    scores = np.full((n, k), np.nan)
    step = 4096
    with _bar(progress, total=n, unit=" mol", desc="neighbours") as bar:
        for first in range(0, n, step):
            offsets, hit_ids, hit_scores = search(words[first:first + step])
            neighbour_rows(rows_of, offsets, hit_ids, hit_scores, first, k, indices, scores)
            bar.update(min(step, n - first))
    return indices, scores


def file_neighbours(owner: Any, k: int, threshold: float, metric: Metric, workers: int,
                    progress: bool) -> NeighbourGraph:
    with members_in_memory(owner.path, owner) as engine:
        ids, _, words = engine._pair_molecules(words=True)
        indices, scores = neighbours(ids, words, k, lambda part: engine._batch_top_k_arrays(
            part, k + 1, threshold, n_workers=workers, **metric.native()),
            progress)
    return NeighbourGraph(indices, scores, decoded(ids))


class ButinaClusters(NamedTuple):
    """Butina's clusters: ``labels[i]`` the cluster of molecule i (clusters
    numbered as they were formed, the largest first), ``centroids`` the
    number of each cluster's centroid, ``ids`` the molecules' IDs."""
    labels: np.ndarray
    centroids: np.ndarray
    ids: np.ndarray

    def frame(self) -> Any:
        """A pandas DataFrame of the columns id, cluster and centroid (True
        for the cluster's centroid), in database order."""
        import pandas

        centroid = np.zeros(self.labels.size, dtype=bool)
        centroid[self.centroids] = True
        return pandas.DataFrame({"id": self.ids, "cluster": self.labels, "centroid": centroid})


def butina(matrix: Any, ids: np.ndarray) -> ButinaClusters:
    """Butina's sphere exclusion on the neighbour lists of a similarity
    matrix without its diagonal: the molecule with the most neighbours not
    yet in a cluster (equal counts: the smallest ID) is a centroid, and its
    neighbours not yet in a cluster join it. Neighbour counts are those of
    the whole matrix, as RDKit's Butina.ClusterData counts them."""
    indptr, indices = matrix.indptr, matrix.indices
    n = matrix.shape[0]
    counts = np.diff(indptr)
    # Most neighbours first, equal counts by ID.
    order = np.lexsort((ids, -counts))
    labels = np.full(n, -1, dtype=np.int64)
    centroids = []
    for i in order.tolist():
        if labels[i] >= 0:
            continue
        label = len(centroids)
        centroids.append(i)
        labels[i] = label
        near = indices[indptr[i]:indptr[i + 1]]
        labels[near[labels[near] < 0]] = label
    return ButinaClusters(labels, np.array(centroids, dtype=np.int64), ids)


class DiversePicks(NamedTuple):
    """MaxMin's picks in the order they were made: ``indices`` their numbers
    in database order, ``ids`` their IDs."""
    indices: np.ndarray
    ids: np.ndarray


def pick_from(ids: np.ndarray, words: np.ndarray, n: int, seed: int, first: Optional[list[str]]) -> DiversePicks:
    """MaxMin's picks of the molecules ``ids`` whose fingerprints are ``words``."""
    numbers = []
    if first is not None:
        at = {mol_id: i for i, mol_id in enumerate(ids.tolist())}
        unknown = [mol_id for mol_id in first if mol_id not in at]
        if unknown:
            raise KeyError(f"first names molecules the database does not hold: {unknown[:5]}")
        numbers = [at[mol_id] for mol_id in first]
    picks = korvaneLib._pick_diverse(words, n, seed, numbers).astype(np.int64)
    return DiversePicks(picks, ids[picks])


def file_pick_diverse(owner: Any, n: int, seed: int, first: Optional[list[str]]) -> DiversePicks:
    with members_in_memory(owner.path, owner) as engine:
        ids, _, words = engine._pair_molecules(words=True)
    return pick_from(decoded(ids), words, n, seed, first)
