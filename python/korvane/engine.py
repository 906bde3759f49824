"""A search engine that takes SMILES, bit strings or RDKit bit vectors."""
from __future__ import annotations

import os
from typing import Any, Iterable, Optional, Union

import korvaneLib

from .fingerprints import Fingerprinter, FingerprintParams, quiet_rdkit

Query = Union[str, bytes, Any]  # a bit string, a SMILES text or an RDKit ExplicitBitVect
Hits = list[tuple[str, float]]


class FPSearchEngine(korvaneLib.FPSearchEngineBase):
    """Exact Tanimoto search over a korvane database.

    ``mode`` is "memory" (every bin loaded) or "disk" (members read from the
    file per cluster). Use it as a context manager to close it.
    """

    def __init__(self, path: Union[str, os.PathLike], mode: str = "memory"):
        super().__init__(os.fspath(path), mode)
        store = self.fp_store
        self.fp_bits = store.fp_bits_size
        self.fp_params: Optional[FingerprintParams] = FingerprintParams.from_json(store.fp_params_json)
        self._fingerprinter: Optional[Fingerprinter] = None

    def __enter__(self) -> "FPSearchEngine":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def search(self, query: Query, threshold: float = 0.7, limit: int = 100) -> Hits:
        """Molecules scoring at least ``threshold`` against the query, best
        first, at most ``limit`` of them."""
        return self._search(self.to_bit_string(query), threshold, limit)

    def batch_search(self, queries: Iterable[Query], threshold: float = 0.7, limit: int = 100) -> list[Hits]:
        """One best-first hit list per query, each cut to ``limit``."""
        bit_strings = [self.to_bit_string(q) for q in queries]
        return [hits[:limit] if limit >= 0 else [] for hits in self._batch_search(bit_strings, threshold, limit)]

    def smiles(self, mol_id: str) -> str:
        """The stored SMILES text of a molecule ID ("" when unknown)."""
        return self.fp_store.get_smiles_for_id(mol_id)

    def to_bit_string(self, query: Query) -> str:
        if isinstance(query, bytes):
            query = query.decode()
        if isinstance(query, str):
            if query and set(query) <= {"0", "1"}:
                return query
            return self._fingerprint(query)
        if hasattr(query, "ToBitString"):
            return query.ToBitString()
        raise TypeError(f"a query is a bit string, a SMILES text or an RDKit ExplicitBitVect, not {type(query).__name__}")

    def _fingerprint(self, smiles: str) -> str:
        if self.fp_params is None:
            raise ValueError("this database stores no Morgan fingerprint parameters, so SMILES queries "
                             "cannot be fingerprinted; query with bit strings")
        if self._fingerprinter is None:
            self._fingerprinter = Fingerprinter(self.fp_params)
        with quiet_rdkit():  # the error below says it once
            bits = self._fingerprinter.bit_string(smiles)
        if bits is None:
            raise ValueError(f"cannot parse SMILES {smiles!r}")
        return bits
