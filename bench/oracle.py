"""The brute-force Tanimoto oracle that korvane's hits are checked against,
by the tests and by the benchmark's exactness check.

Scores are computed as the native engine computes them: (float)c * (1.0f /
(a + b - c)), the reciprocal taken from a single-precision table indexed by
the union size; or, with exact=True, as the package and RDKit report them:
the double-precision quotient c / (a + b - c)."""
from __future__ import annotations

import numpy as np


def reciprocals(n_bits: int) -> np.ndarray:
    """1/u in single precision for every union size u of two n_bits
    fingerprints; 0 at u = 0 (two empty fingerprints score 0)."""
    table = np.zeros(2 * n_bits + 2, dtype=np.float32)
    table[1:] = np.float32(1) / np.arange(1, table.size, dtype=np.float32)
    return table


def scores(common: np.ndarray, union: np.ndarray, table: np.ndarray) -> np.ndarray:
    return common.astype(np.float32) * table[union]


# ---------------------------------------------------------------- bool arrays (the tests)

def tanimoto(db_bits: np.ndarray, query_bits: np.ndarray) -> np.ndarray:
    """Scores of every row of a bool array against one bool query."""
    c = (db_bits & query_bits).sum(axis=1)
    return scores(c, db_bits.sum(axis=1) + query_bits.sum() - c, reciprocals(db_bits.shape[1]))


def expected_hits(db_bits: np.ndarray, ids, query_bits: np.ndarray, threshold: float) -> dict:
    """{id: score} of the rows scoring at least threshold (compared in single
    precision); rows without a set bit are never hits."""
    sc = tanimoto(db_bits, query_bits)
    keep = (sc >= np.float32(threshold)) & (db_bits.sum(axis=1) > 0)
    return {ids[i]: float(sc[i]) for i in np.flatnonzero(keep)}


def similarity(common: np.ndarray, a, b: np.ndarray, metric: str = "tanimoto", alpha: float = 1.0,
               beta: float = 1.0) -> np.ndarray:
    """The double-precision score of each of a query's counts of common bits
    with records of popcounts b (a: the query's), as RDKit's Tanimoto, Dice,
    Cosine and Tversky(query, record, alpha, beta) similarities compute it;
    0 where the quotient's denominator is 0."""
    x = np.asarray(common, dtype=np.float64)
    y = np.broadcast_to(np.asarray(a, dtype=np.float64), x.shape)
    z = np.asarray(b, dtype=np.float64)
    if metric == "tanimoto":
        num, den = x, y + z - x
    elif metric == "dice":
        num, den = 2 * x, y + z
    elif metric == "cosine":
        num, den = x, np.sqrt(y * z)
    elif metric == "tversky":
        num, den = x, alpha * y + beta * z + (1 - alpha - beta) * x
    else:
        raise ValueError(f"unknown metric {metric!r}")
    return np.divide(num, den, out=np.zeros(x.shape), where=den > 0)


def metric_scores(db_bits: np.ndarray, query_bits: np.ndarray, metric: str, alpha: float = 1.0,
                  beta: float = 1.0) -> np.ndarray:
    """similarity of every row of a bool array against one bool query."""
    c = (db_bits & query_bits).sum(axis=1)
    return similarity(c, query_bits.sum(), db_bits.sum(axis=1), metric, alpha, beta)


# ---------------------------------------------------------------- packed bytes (the benchmark)

class Oracle:
    """Popcount-sorted words of packed fingerprints (n x bytes, bit 0 of the
    bit string first), scanned within the popcount window of a query."""

    def __init__(self, packed: np.ndarray):
        words = np.ascontiguousarray(packed).view(np.uint64)
        self.pop = np.bitwise_count(words).sum(axis=1).astype(np.int64)
        self.order = np.argsort(self.pop, kind="stable")
        self.words = words[self.order]
        self.sorted_pop = self.pop[self.order]
        self.table = reciprocals(packed.shape[1] * 8)

    def window(self, qpop: int, threshold: float) -> tuple[int, int]:
        """Rows of the bins whose best score min/max (single precision, as the
        engines compute it) reaches the threshold."""
        p = np.arange(self.table.size // 2 + 1)
        with np.errstate(invalid="ignore", divide="ignore"):
            best = np.minimum(p, qpop).astype(np.float32) / np.maximum(p, qpop).astype(np.float32)
        ok = np.flatnonzero(best >= np.float32(threshold))  # 0/0 is NaN: never kept
        if ok.size == 0:
            return 0, 0
        return (int(np.searchsorted(self.sorted_pop, ok[0], "left")),
                int(np.searchsorted(self.sorted_pop, ok[-1], "right")))

    def scores(self, q: np.ndarray, lo: int, hi: int, chunk: int = 32768, exact: bool = False) -> np.ndarray:
        qw = q.view(np.uint64)
        qpop = int(np.bitwise_count(qw).sum())
        out = np.empty(hi - lo, dtype=np.float64 if exact else np.float32)
        for s in range(lo, hi, chunk):
            e = min(hi, s + chunk)
            c = np.bitwise_count(self.words[s:e] & qw).sum(axis=1, dtype=np.int64)
            union = self.sorted_pop[s:e] + qpop - c
            if exact:
                out[s - lo:e - lo] = np.divide(c, union, out=np.zeros(e - s), where=union > 0)
            else:
                out[s - lo:e - lo] = scores(c, union, self.table)
        return out

    def hits(self, q: np.ndarray, threshold: float, exact: bool = False) -> dict[int, float]:
        qpop = int(np.bitwise_count(q.view(np.uint64)).sum())
        # The quotient's window is within the product's a little lower down.
        lo, hi = self.window(qpop, threshold * (1 - 2**-18) if exact else threshold)
        sc = self.scores(q, lo, hi, exact=exact)
        cut = threshold if exact else np.float32(threshold)
        keep = np.flatnonzero((sc >= cut) & (self.sorted_pop[lo:hi] > 0))
        return {int(self.order[lo + i]): float(sc[i]) for i in keep}

    def top_scores(self, q: np.ndarray, k: int) -> list[float]:
        sc = self.scores(q, 0, len(self.words))
        return sorted(sc.tolist(), reverse=True)[:k]
