"""Search results as data: a pandas DataFrame or a NumPy structured array
with one row per hit, and the one way scores are written as text."""
from __future__ import annotations

from typing import Any, Callable, Optional, Sequence

import numpy as np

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


def _columns(results: Sequence[Sequence[tuple[str, float]]],
             smiles_of: Optional[Callable[[str], str]], names: Optional[Sequence[Any]] = None) -> dict[str, Any]:
    sizes = [len(hits) for hits in results]
    ids = [mol_id for hits in results for mol_id, _ in hits]
    if names is None:
        query: Any = np.repeat(np.arange(len(results), dtype=np.int64), sizes)
    else:
        query = [name for name, size in zip(names, sizes) for _ in range(size)]
    columns: dict[str, Any] = {
        "query": query,
        "id": ids,
        # The package's scores are the double-precision quotients RDKit reports.
        "score": np.fromiter((score for hits in results for _, score in hits), dtype=np.float64, count=len(ids)),
    }
    if smiles_of is not None:
        columns["smiles"] = [smiles_of(mol_id) for mol_id in ids]
    return columns


def hits_frame(results: Sequence[Sequence[tuple[str, float]]],
               smiles_of: Optional[Callable[[str], str]] = None, names: Optional[Sequence[Any]] = None) -> Any:
    """A DataFrame with a row per hit: query (its index in ``results``, or
    its name from ``names``), id, score (float64) and, with ``smiles_of``,
    smiles."""
    try:
        import pandas as pd
    except ImportError:
        raise ImportError(PANDAS_MISSING) from None
    return pd.DataFrame(_columns(results, smiles_of, names))


def hits_array(results: Sequence[Sequence[tuple[str, float]]], id_chars: int,
               smiles_of: Optional[Callable[[str], str]] = None, names: Optional[Sequence[Any]] = None) -> np.ndarray:
    """A structured array with the fields of ``hits_frame``: query (int64,
    or with ``names`` their text unless every name is a whole number), id
    (unicode of ``id_chars`` characters, the database's ID length), score
    (float64) and smiles (unicode as wide as the longest)."""
    columns = _columns(results, smiles_of, names)
    query_type: Any = np.int64
    if names is not None and not all(isinstance(n, (int, np.integer)) and not isinstance(n, bool) for n in names):
        columns["query"] = [str(n) for n in columns["query"]]
        query_type = f"U{max((len(str(n)) for n in names), default=1) or 1}"
    fields = [("query", query_type), ("id", f"U{max(id_chars, 1)}"), ("score", np.float64)]
    if "smiles" in columns:
        fields.append(("smiles", f"U{max(map(len, columns['smiles']), default=1) or 1}"))
    array = np.empty(len(columns["id"]), dtype=fields)
    for name, values in columns.items():
        array[name] = values
    return array
