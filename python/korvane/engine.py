"""A search engine that takes SMILES, bit strings or RDKit bit vectors."""
from __future__ import annotations

import os
from typing import Any, Iterable, Optional, Union

import korvaneLib

from .fingerprints import Fingerprinter, FingerprintParams, quiet_rdkit

Query = Union[str, bytes, Any]  # a bit string, a SMILES text, an RDKit ExplicitBitVect or an RDKit molecule
Hits = list[tuple[str, float]]
MODES = ("memory", "disk")


class QueryError(ValueError):
    """One query cannot be searched (unparsable SMILES, wrong length); other
    queries against the same database may still be fine."""


class FPSearchEngine(korvaneLib.FPSearchEngineBase):
    """Exact Tanimoto search over a korvane database.

    ``mode`` is "memory" (every bin loaded) or "disk" (members read from the
    file per cluster). Use it as a context manager to close it.
    """

    def __init__(self, path: Union[str, os.PathLike], mode: str = "memory"):
        # The native engine takes any other text as memory mode, so "DISK"
        # would quietly load the whole file.
        if mode not in MODES:
            raise ValueError(f"mode must be 'memory' or 'disk', not {mode!r}")
        super().__init__(os.fspath(path), mode)
        store = self.fp_store
        self.fp_bits = store.fp_bits_size
        self.fp_params_json = store.fp_params_json
        self._fp_params: Optional[FingerprintParams] = None
        self._fingerprinter: Optional[Fingerprinter] = None

    def __enter__(self) -> "FPSearchEngine":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def fp_params(self) -> Optional[FingerprintParams]:
        """The Morgan parameters stored in the file, None when it stores none.
        Raises ValueError when they are unusable; only SMILES queries need
        them, so bit-string searches work either way."""
        if self._fp_params is None:
            self._fp_params = FingerprintParams.from_json(self.fp_params_json, bits=self.fp_bits)
        return self._fp_params

    def search(self, query: Query, threshold: float = 0.7, limit: int = 100) -> Hits:
        """Molecules scoring at least ``threshold`` against the query, best
        first, at most ``limit`` of them; equal scores in byte order of the
        molecule ID (as ``top_k``)."""
        return self._top_k(self.to_bit_string(query), limit, threshold)

    def batch_search(self, queries: Iterable[Query], threshold: float = 0.7, limit: int = 100) -> list[Hits]:
        """One best-first hit list per query, each cut to ``limit``; equal
        scores in byte order of the molecule ID. Only ``limit`` hits per query
        are held while the batch runs."""
        return self._batch_top_k([self.to_bit_string(q) for q in queries], limit, threshold)

    def top_k(self, query: Query, k: int, threshold: float = 0.0) -> Hits:
        """The ``k`` best hits scoring at least ``threshold``, best first.
        Equal scores come in byte order of the molecule ID, and at the k-th
        score the IDs that sort first are kept, so the answer is the same in
        either mode, in a batch and whatever order the file stores molecules
        in. ``k <= 0`` returns nothing."""
        return self._top_k(self.to_bit_string(query), k, threshold)

    def batch_top_k(self, queries: Iterable[Query], k: int, threshold: float = 0.0) -> list[Hits]:
        """``top_k`` of every query, in input order, searched on all cores;
        at most ``k`` hits per query are held while the batch runs."""
        return self._batch_top_k([self.to_bit_string(q) for q in queries], k, threshold)

    def smiles(self, mol_id: str) -> str:
        """The stored SMILES text of a molecule ID ("" when unknown)."""
        return self.fp_store.get_smiles_for_id(mol_id)

    def to_bit_string(self, query: Query) -> str:
        """The query as a bit string of the database's length. Raises
        QueryError for a query that cannot be used."""
        if isinstance(query, bytes):
            query = query.decode()
        if isinstance(query, str):
            if query and set(query) <= {"0", "1"}:
                return self._sized(query)
            return self._fingerprint(query)
        if hasattr(query, "ToBitString"):
            return self._sized(query.ToBitString())
        if hasattr(query, "GetNumAtoms"):  # an RDKit molecule, e.g. from an SDF file
            return self._smiles_fingerprinter().mol_bit_string(query)
        raise TypeError("a query is a bit string, a SMILES text, an RDKit ExplicitBitVect or an RDKit molecule, "
                        f"not {type(query).__name__}")

    def _sized(self, bits: str) -> str:
        # The native engine pads a short query with zeros and would score it
        # against fingerprints of another kind without a word.
        if len(bits) != self.fp_bits:
            raise QueryError(f"the query has {len(bits)} bits; the database holds {self.fp_bits}-bit fingerprints")
        return bits

    def _smiles_fingerprinter(self) -> Fingerprinter:
        if self._fingerprinter is None:
            try:
                params = self.fp_params
            except ValueError as exc:
                raise ValueError(f"this database's fingerprint parameters are unusable ({exc}), so SMILES queries "
                                 "cannot be fingerprinted; query with bit strings") from None
            if params is None:
                raise ValueError("this database stores no Morgan fingerprint parameters, so SMILES queries "
                                 "cannot be fingerprinted; query with bit strings")
            if params.bits != self.fp_bits:
                raise ValueError(f"this database's fingerprint parameters ask for {params.bits}-bit fingerprints "
                                 f"but it holds {self.fp_bits}-bit ones, so SMILES queries cannot be "
                                 "fingerprinted; query with bit strings")
            self._fingerprinter = Fingerprinter(params)
        return self._fingerprinter

    def _fingerprint(self, smiles: str) -> str:
        fingerprinter = self._smiles_fingerprinter()
        with quiet_rdkit():  # the error below says it once
            bits = fingerprinter.bit_string(smiles)
        if bits is None:
            raise QueryError(f"cannot parse SMILES {smiles!r}")
        return bits
