"""Search results as data: a pandas DataFrame or a NumPy structured array
with one row per hit, and the one way scores are written as text."""
from __future__ import annotations

from typing import Any, Callable, Optional, Sequence

import numpy as np

PANDAS_MISSING = "as_frame=True needs pandas: pip install pandas"


def score_text(score: float) -> str:
    """The shortest decimal text that reads back, as a single-precision
    number, to the same score: 0.33333334 for 1/3, 0.7, 1.0. Every output
    format writes scores with it."""
    return np.format_float_positional(np.float32(score), unique=True, trim="0")


def _columns(results: Sequence[Sequence[tuple[str, float]]],
             smiles_of: Optional[Callable[[str], str]]) -> dict[str, Any]:
    sizes = [len(hits) for hits in results]
    ids = [mol_id for hits in results for mol_id, _ in hits]
    columns: dict[str, Any] = {
        "query": np.repeat(np.arange(len(results), dtype=np.int64), sizes),
        "id": ids,
        # The engine's scores are single-precision values: float32 holds them exactly.
        "score": np.fromiter((score for hits in results for _, score in hits), dtype=np.float32, count=len(ids)),
    }
    if smiles_of is not None:
        columns["smiles"] = [smiles_of(mol_id) for mol_id in ids]
    return columns


def hits_frame(results: Sequence[Sequence[tuple[str, float]]],
               smiles_of: Optional[Callable[[str], str]] = None) -> Any:
    """A DataFrame with a row per hit: query (its index in ``results``), id,
    score (float32) and, with ``smiles_of``, smiles."""
    try:
        import pandas as pd
    except ImportError:
        raise ImportError(PANDAS_MISSING) from None
    return pd.DataFrame(_columns(results, smiles_of))


def hits_array(results: Sequence[Sequence[tuple[str, float]]], id_chars: int,
               smiles_of: Optional[Callable[[str], str]] = None) -> np.ndarray:
    """A structured array with the fields of ``hits_frame``: query (int64),
    id (unicode of ``id_chars`` characters, the database's ID length),
    score (float32) and smiles (unicode as wide as the longest)."""
    columns = _columns(results, smiles_of)
    fields = [("query", np.int64), ("id", f"U{max(id_chars, 1)}"), ("score", np.float32)]
    if "smiles" in columns:
        fields.append(("smiles", f"U{max(map(len, columns['smiles']), default=1) or 1}"))
    array = np.empty(len(columns["id"]), dtype=fields)
    for name, values in columns.items():
        array[name] = values
    return array
