"""A search engine that takes SMILES, bit strings or RDKit bit vectors."""
from __future__ import annotations

import os
from typing import Any, Iterable, Optional, Union

import korvaneLib

from .fingerprints import MACCS_BITS, MACCS_KEYS, Fingerprinter, FingerprintParams, quiet_rdkit
from .results import PANDAS_MISSING, hits_array, hits_frame

Query = Union[str, bytes, Any]  # a bit string, a SMILES text, an RDKit ExplicitBitVect or an RDKit molecule
Expected = Union[FingerprintParams, str, None]  # what the caller says its queries are, e.g. "morgan:radius=2"
Hits = list[tuple[str, float]]
# Hits by default; a pandas DataFrame with as_frame=True, a NumPy structured array with as_array=True.
Result = Any
MODES = ("memory", "disk")


class QueryError(ValueError):
    """One query cannot be searched (unparsable SMILES, wrong length); other
    queries against the same database may still be fine."""


def _check_shape(as_frame: bool, as_array: bool, smiles: bool) -> None:
    """Refuses a result shape that cannot be given, before any search runs."""
    if as_frame and as_array:
        raise ValueError("as_frame and as_array ask for two shapes of one result: choose one")
    if smiles and not (as_frame or as_array):
        raise ValueError("smiles=True adds a column to as_frame or as_array results; "
                         "look up the SMILES of an (id, score) tuple with engine.smiles(id)")
    if as_frame:
        try:
            import pandas  # noqa: F401
        except ImportError:
            raise ImportError(PANDAS_MISSING) from None


def _workers(n_workers: Optional[int]) -> int:
    """The native batch's thread count: 0 leaves it to OpenMP."""
    if n_workers is None:
        return 0
    if isinstance(n_workers, bool) or not isinstance(n_workers, int) or n_workers < 1:
        raise ValueError(f"n_workers must be a whole number of 1 or more, not {n_workers!r}")
    return n_workers


class SearchMethods:
    """The search calls of a database and of a sharded library: queries
    made into bit strings, results shaped. Needs ``fp_bits``,
    ``fp_params_json``, the native-style ``_top_k``, ``_batch_top_k`` and
    ``_count``, ``smiles`` and ``_id_chars``."""

    fp_bits: int
    fp_params_json: str
    _fp_params: Optional[FingerprintParams] = None
    _fingerprinter: Optional[Fingerprinter] = None

    def __enter__(self):
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def fp_params(self) -> Optional[FingerprintParams]:
        """The fingerprint kind and parameters stored in the file, None when
        it stores none. Raises ValueError when they are unusable; only SMILES
        queries need them, so bit-string searches work either way."""
        if self._fp_params is None:
            self._fp_params = FingerprintParams.from_json(self.fp_params_json, bits=self.fp_bits)
        return self._fp_params

    def check_fp(self, fp: Union[FingerprintParams, str]) -> None:
        """Refuses, with QueryError, a database whose fingerprints are not
        ``fp`` (FingerprintParams, or text such as "morgan:radius=2,bits=1024";
        options left out take their defaults, and every option must match).
        Bit strings of the right length but of another kind would otherwise
        be scored without a word."""
        wanted = FingerprintParams.parse(fp) if isinstance(fp, str) else fp
        if not isinstance(wanted, FingerprintParams):
            raise TypeError(f"fp is FingerprintParams or text such as 'morgan:radius=2', not {type(fp).__name__}")
        try:
            held = self.fp_params
        except ValueError as exc:
            raise QueryError(f"the queries are {wanted.to_text()} fingerprints, and this database's fingerprint "
                             f"parameters are unusable ({exc})") from None
        if held is None:
            raise QueryError(f"the queries are {wanted.to_text()} fingerprints, and this database records no "
                             "fingerprint parameters to compare them with")
        if held != wanted:
            raise QueryError(f"the queries are {wanted.to_text()} fingerprints but this database holds "
                             f"{held.to_text()} ones")

    def search(self, query: Query, threshold: float = 0.7, limit: int = 100, *, fp: Expected = None,
               as_frame: bool = False, as_array: bool = False, smiles: bool = False) -> Result:
        """Molecules scoring at least ``threshold`` against the query, best
        first, at most ``limit`` of them; equal scores in byte order of the
        molecule ID (as ``top_k``). With ``fp``, a database holding other
        fingerprints is refused (see ``check_fp``). A list of (id, score)
        tuples, or with ``as_frame``/``as_array`` a table (see ``as_table``)."""
        _check_shape(as_frame, as_array, smiles)
        return self._shaped([self._top_k(self._query(query, fp), limit, threshold)], True, as_frame, as_array, smiles)

    def batch_search(self, queries: Iterable[Query], threshold: float = 0.7, limit: int = 100, *,
                     fp: Expected = None, as_frame: bool = False, as_array: bool = False,
                     smiles: bool = False, n_workers: Optional[int] = None) -> Result:
        """One best-first hit list per query, each cut to ``limit``; equal
        scores in byte order of the molecule ID. Only ``limit`` hits per query
        are held while the batch runs. ``fp``, ``as_frame``, ``as_array`` and
        ``smiles`` as in ``search``: one table for the whole batch.
        ``n_workers`` threads search (default: every core, or
        ``OMP_NUM_THREADS``)."""
        _check_shape(as_frame, as_array, smiles)
        workers = _workers(n_workers)
        return self._shaped(self._batch_top_k(self._queries(queries, fp), limit, threshold, workers), False,
                            as_frame, as_array, smiles)

    def top_k(self, query: Query, k: int, threshold: float = 0.0, *, fp: Expected = None, as_frame: bool = False,
              as_array: bool = False, smiles: bool = False) -> Result:
        """The ``k`` best hits scoring at least ``threshold``, best first.
        Equal scores come in byte order of the molecule ID, and at the k-th
        score the IDs that sort first are kept, so the answer is the same in
        either mode, in a batch and whatever order the file stores molecules
        in. ``k <= 0`` returns nothing. ``fp``, ``as_frame``, ``as_array``
        and ``smiles`` as in ``search``."""
        _check_shape(as_frame, as_array, smiles)
        return self._shaped([self._top_k(self._query(query, fp), k, threshold)], True, as_frame, as_array, smiles)

    def batch_top_k(self, queries: Iterable[Query], k: int, threshold: float = 0.0, *,
                    fp: Expected = None, as_frame: bool = False, as_array: bool = False,
                    smiles: bool = False, n_workers: Optional[int] = None) -> Result:
        """``top_k`` of every query, in input order, searched on all cores;
        at most ``k`` hits per query are held while the batch runs. ``fp``,
        ``as_frame``, ``as_array``, ``smiles`` and ``n_workers`` as in
        ``batch_search``."""
        _check_shape(as_frame, as_array, smiles)
        workers = _workers(n_workers)
        return self._shaped(self._batch_top_k(self._queries(queries, fp), k, threshold, workers), False,
                            as_frame, as_array, smiles)

    def count(self, query: Query, threshold: float = 0.7, *, fp: Expected = None) -> int:
        """How many molecules score at least ``threshold`` against the query,
        counted without building the hit list (``len(search(query,
        threshold, limit=num_mols))`` at a fraction of its cost). ``fp`` as in
        ``search``."""
        return self._count(self._query(query, fp), threshold)

    def as_table(self, results: list[Hits], *, as_array: bool = False, smiles: bool = False) -> Any:
        """Hit lists (one per query, as ``batch_search`` returns them) as one
        table with a row per hit, best first within each query: a pandas
        DataFrame, or with ``as_array`` a NumPy structured array, of the
        fields query (the query's index, int64; 0 for a single search), id,
        score (float32, the very value of the tuple) and, with ``smiles``,
        smiles. The array's id field holds the database's
        ``mol_id_max_chars`` characters; its smiles field is as wide as the
        longest. The DataFrame needs pandas."""
        smiles_of = self.smiles if smiles else None
        if as_array:
            return hits_array(results, self._id_chars(), smiles_of)
        return hits_frame(results, smiles_of)

    def _shaped(self, results: list[Hits], single: bool, as_frame: bool, as_array: bool, smiles: bool) -> Result:
        if as_frame or as_array:
            return self.as_table(results, as_array=as_array, smiles=smiles)
        return results[0] if single else results

    def _query(self, query: Query, fp: Expected) -> str:
        if fp is not None:
            self.check_fp(fp)
        return self.to_bit_string(query)

    def _queries(self, queries: Iterable[Query], fp: Expected) -> list[str]:
        if fp is not None:
            self.check_fp(fp)
        return [self.to_bit_string(q) for q in queries]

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
        # RDKit's MACCS vectors have 167 bits; the file pads them to 192.
        if len(bits) == MACCS_KEYS and self.fp_bits == MACCS_BITS and self._holds_maccs():
            return bits + "0" * (MACCS_BITS - MACCS_KEYS)
        # The native engine pads a short query with zeros and would score it
        # against fingerprints of another kind without a word.
        if len(bits) != self.fp_bits:
            raise QueryError(f"the query has {len(bits)} bits; the database holds {self.fp_bits}-bit fingerprints")
        return bits

    def _holds_maccs(self) -> bool:
        try:
            params = self.fp_params
        except ValueError:  # bit-string queries work without usable parameters
            return False
        return params is not None and params.kind == "maccs"

    def _smiles_fingerprinter(self) -> Fingerprinter:
        if self._fingerprinter is None:
            try:
                params = self.fp_params
            except ValueError as exc:
                raise ValueError(f"this database's fingerprint parameters are unusable ({exc}), so SMILES queries "
                                 "cannot be fingerprinted; query with bit strings") from None
            if params is None:
                raise ValueError("this database records no fingerprint parameters, so SMILES queries "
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


class FPSearchEngine(SearchMethods, korvaneLib.FPSearchEngineBase):
    """Exact Tanimoto search over a korvane database.

    ``mode`` is "memory" (every bin loaded) or "disk" (members read from the
    file per cluster). Use it as a context manager to close it.
    """

    def __init__(self, path: Union[str, os.PathLike], mode: str = "memory"):
        # The native engine takes any other text as memory mode, so "DISK"
        # would quietly load the whole file.
        if mode not in MODES:
            raise ValueError(f"mode must be 'memory' or 'disk', not {mode!r}")
        if os.path.isdir(path):
            from .library import is_library

            if is_library(path):
                raise ValueError(f"{os.fspath(path)} is a sharded library; open it with korvane.open_library")
        super().__init__(os.fspath(path), mode)
        store = self.fp_store
        self.fp_bits = store.fp_bits_size
        self.fp_params_json = store.fp_params_json
        self._fp_params: Optional[FingerprintParams] = None
        self._fingerprinter: Optional[Fingerprinter] = None

    def smiles(self, mol_id: str) -> str:
        """The stored SMILES text of a molecule ID ("" when unknown)."""
        return self.fp_store.get_smiles_for_id(mol_id)

    def _id_chars(self) -> int:
        return self.fp_store.mol_id_max_chars
