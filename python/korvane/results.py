"""Search results as data: the hit arrays the engine answers with, a pandas
DataFrame or a NumPy structured array with one row per hit, and the one way
scores are written as text."""
from __future__ import annotations

from typing import Any, Callable, NamedTuple, Optional, Sequence

import numpy as np

import korvaneLib

PANDAS_MISSING = "as_frame=True needs pandas: pip install pandas"


def score_text(score: float) -> str:
    """The shortest decimal text that reads back to the same score: 0.6 for
    30/50, 0.3333333333333333 for 1/3, 1.0. Every output format writes
    scores with it."""
    return np.format_float_positional(np.float64(score), unique=True, trim="0")


def float32_text(value: float) -> str:
    """The shortest decimal that reads back, as a single-precision number,
    to the same value: 0.2 for the stored clustering threshold 0.2f."""
    return np.format_float_positional(np.float32(value), unique=True, trim="0")


class HitArrays(NamedTuple):
    """Best-first hits of n queries in three arrays, as the engine answers:
    query i's hits are rows ``offsets[i]:offsets[i + 1]`` of ``ids`` (the
    IDs' UTF-8 bytes, dtype ``S<width>``) and ``scores``. ``offsets`` is
    int64 with n + 1 entries."""

    offsets: np.ndarray
    ids: np.ndarray
    scores: np.ndarray

    @classmethod
    def from_lists(cls, results: Sequence[Sequence[tuple[str, float]]]) -> "HitArrays":
        """The arrays of hit lists, one list of (id, score) tuples per query."""
        sizes = np.fromiter((len(hits) for hits in results), dtype=np.int64, count=len(results))
        offsets = np.zeros(len(results) + 1, dtype=np.int64)
        np.cumsum(sizes, out=offsets[1:])
        ids = np.array([mol_id.encode() for hits in results for mol_id, _ in hits], dtype=np.bytes_)
        scores = np.fromiter((score for hits in results for _, score in hits), dtype=np.float64, count=len(ids))
        return cls(offsets, ids, scores)

    def sizes(self) -> np.ndarray:
        """The number of hits of each query."""
        return np.diff(self.offsets)

    def id_texts(self, width: Optional[int] = None) -> np.ndarray:
        """The IDs as a unicode array (of ``width`` characters)."""
        chars = max(width or self.ids.itemsize, 1)
        if self.ids.size == 0:
            return np.empty(0, dtype=f"U{chars}")
        raw = self.ids.view(np.uint8).reshape(len(self.ids), self.ids.itemsize)
        if int(raw.max()) >= 0x80:
            return np.char.decode(self.ids, "utf-8").astype(f"U{chars}")
        # ASCII: each byte is its own code point, widened in one step (a
        # cast decodes element by element, many times slower).
        points = np.zeros((len(self.ids), chars), dtype=np.uint32)
        kept = min(chars, self.ids.itemsize)
        points[:, :kept] = raw[:, :kept]
        return points.view(f"U{chars}").reshape(len(self.ids))

    def id_list(self) -> list[str]:
        """The IDs as a list of texts (the engine's are valid UTF-8)."""
        return list(map(bytes.decode, self.ids.tolist()))

    def lists(self) -> list[list[tuple[str, float]]]:
        """One list of (id, score) tuples per query."""
        return korvaneLib._hit_lists(self)

    def spread(self, positions: Sequence[int], queries: int) -> "HitArrays":
        """These hits, answering the queries at ``positions`` of ``queries``
        queries; the others get none."""
        sizes = np.zeros(queries, dtype=np.int64)
        sizes[np.asarray(positions, dtype=np.int64)] = self.sizes()
        offsets = np.zeros(queries + 1, dtype=np.int64)
        np.cumsum(sizes, out=offsets[1:])
        return HitArrays(offsets, self.ids, self.scores)


def _names(names: Sequence[Any]) -> np.ndarray:
    """names as an object array, one entry per query (even a tuple)."""
    out = np.empty(len(names), dtype=object)
    for i, name in enumerate(names):
        out[i] = name
    return out


def _columns(hits: HitArrays, ids: Any, smiles_of: Optional[Callable[[str], str]]) -> dict[str, Any]:
    columns: dict[str, Any] = {
        "id": ids,
        # The package's scores are the double-precision quotients RDKit reports.
        "score": hits.scores.astype(np.float64, copy=False),
    }
    if smiles_of is not None:
        columns["smiles"] = [smiles_of(mol_id) for mol_id in hits.id_list()]
    return columns


def hits_frame(hits: HitArrays, smiles_of: Optional[Callable[[str], str]] = None,
               names: Optional[Sequence[Any]] = None) -> Any:
    """A DataFrame with a row per hit: query (its index, or its name from
    ``names``), id, score (float64) and, with ``smiles_of``, smiles."""
    try:
        import pandas as pd
    except ImportError:
        raise ImportError(PANDAS_MISSING) from None
    sizes = hits.sizes()
    if names is None:
        query: Any = np.repeat(np.arange(len(sizes), dtype=np.int64), sizes)
    else:  # a list, so that pandas infers the column's type as it would from the names
        query = np.repeat(_names(names), sizes).tolist()
    return pd.DataFrame({"query": query, **_columns(hits, hits.id_list(), smiles_of)})


def hits_array(hits: HitArrays, id_chars: int, smiles_of: Optional[Callable[[str], str]] = None,
               names: Optional[Sequence[Any]] = None) -> np.ndarray:
    """A structured array with the fields of ``hits_frame``: query (int64,
    or with ``names`` their text unless every name is a whole number), id
    (unicode of ``id_chars`` characters, the database's ID length), score
    (float64) and smiles (unicode as wide as the longest)."""
    sizes = hits.sizes()
    query_type: Any = np.int64
    if names is None:
        query: Any = np.repeat(np.arange(len(sizes), dtype=np.int64), sizes)
    elif all(isinstance(n, (int, np.integer)) and not isinstance(n, bool) for n in names):
        query = np.repeat(np.array(list(names), dtype=np.int64), sizes)
    else:
        texts = [str(n) for n in names]
        query_type = f"U{max(map(len, texts), default=1) or 1}"
        query = np.repeat(np.array(texts, dtype=query_type), sizes)
    columns = {"query": query, **_columns(hits, hits.id_texts(id_chars), smiles_of)}
    fields = [("query", query_type), ("id", f"U{max(id_chars, 1)}"), ("score", np.float64)]
    if "smiles" in columns:
        fields.append(("smiles", f"U{max(map(len, columns['smiles']), default=1) or 1}"))
    array = np.empty(len(hits.scores), dtype=fields)
    for name, values in columns.items():
        array[name] = values
    return array
