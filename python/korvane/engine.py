"""A search engine that takes SMILES, bit strings or RDKit bit vectors."""
from __future__ import annotations

import numbers
import os
import warnings
from typing import Any, Iterable, Optional, Union

import numpy as np

import korvaneLib

from .fingerprints import MACCS_BITS, MACCS_KEYS, Fingerprinter, FingerprintParams, quiet_rdkit
from .metrics import SCREEN, TANIMOTO, Metric, check_metric
from .results import PANDAS_MISSING, HitArrays, hits_array, hits_frame
from .similarity import (ButinaClusters, DiversePicks, NeighbourGraph, SimilarityMatrix, butina, file_neighbours,
                         file_pick_diverse, file_similarity_matrix, scipy_sparse)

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


# The native calls take C ints: larger limits mean "every hit".
NATIVE_INT_MAX = 2**31 - 1


def available_cores() -> int:
    """The cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _workers(n_workers: Optional[int]) -> int:
    """The native batch's thread count: 0 leaves it to OpenMP; more threads
    than the cores available would only compete, so they are not started."""
    if n_workers is None:
        return 0
    if isinstance(n_workers, bool) or not isinstance(n_workers, numbers.Integral) or n_workers < 1:
        raise ValueError(f"n_workers must be a whole number of 1 or more, not {n_workers!r}")
    return min(int(n_workers), available_cores())


def check_threshold(threshold: Any, name: str = "threshold") -> float:
    """A similarity threshold as a float from 0 to 1; anything else (NaN, a
    text, a bool) is refused with a message naming it."""
    if isinstance(threshold, bool) or not isinstance(threshold, numbers.Real):
        raise TypeError(f"{name} must be a number from 0 to 1, not {threshold!r}")
    value = float(threshold)
    if not 0.0 <= value <= 1.0:  # NaN fails both
        raise ValueError(f"{name} must be a number from 0 to 1, not {threshold!r}")
    return value


def check_count(value: Any, name: str, allow_none: bool = False) -> int:
    """A limit or k for the native calls: None (when allowed) and anything
    beyond their range mean every hit, 0 or less none."""
    if value is None and allow_none:
        return NATIVE_INT_MAX
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        wanted = "a whole number or None" if allow_none else "a whole number"
        raise TypeError(f"{name} must be {wanted}, not {value!r}")
    return max(0, min(int(value), NATIVE_INT_MAX))


def _matrix_threshold(threshold: Any) -> float:
    value = check_threshold(threshold)
    if value == 0.0:
        raise ValueError("the similarity matrix needs a threshold above 0: at 0 every pair would be an entry")
    return value


class QueryWarning(UserWarning):
    """A query of a batch was skipped (``skip_invalid=True``)."""


def bit_words(bit_strings: list[str], fp_bits: int) -> np.ndarray:
    """Bit strings of ``fp_bits`` characters each as the native engine's
    query array: uint64, shape (n, fp_bits // 64), character 0 the highest
    bit of word 0."""
    text = np.frombuffer("".join(bit_strings).encode("ascii"), dtype=np.uint8)
    packed = np.packbits((text == ord("1")).reshape(len(bit_strings), fp_bits), axis=1)
    return packed.view(">u8").astype(np.uint64)


class SearchMethods:
    """The search calls of a database and of a sharded library: queries
    made into bit strings, results shaped from hit arrays. Needs
    ``fp_bits``, ``fp_params_json``, ``_look_up_many``, ``_id_chars``,
    ``_hit_arrays`` and ``_counts``."""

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

    def search(self, query: Optional[Query] = None, threshold: float = 0.7, limit: Optional[int] = 100, *,
               query_id: Optional[str] = None, fp: Expected = None, as_frame: bool = False, as_array: bool = False,
               smiles: bool = False, metric: str = "tanimoto", alpha: Optional[float] = None,
               beta: Optional[float] = None) -> Result:
        """Molecules scoring at least ``threshold`` against the query, best
        first, at most ``limit`` of them (None: every hit); equal scores in
        byte order of the molecule ID (as ``top_k``). Scores are RDKit's
        TanimotoSimilarity: the double-precision quotient c / (a + b - c).
        ``metric`` "dice", "cosine" or "tversky" (with ``alpha``, the weight
        of the query's own bits, and ``beta``, the molecule's) scores as
        RDKit's DiceSimilarity, CosineSimilarity and
        TverskySimilarity(query, molecule, alpha, beta) do.
        ``query_id`` searches with the fingerprint of a stored molecule
        instead of ``query``. With ``fp``, a database holding other
        fingerprints is refused (see ``check_fp``). A list of (id, score)
        tuples, or with ``as_frame``/``as_array`` a table (see ``as_table``)."""
        _check_shape(as_frame, as_array, smiles)
        threshold = check_threshold(threshold)
        limit = check_count(limit, "limit", allow_none=True)
        measure = check_metric(metric, alpha, beta)
        bits = self._query(query, fp, query_id)
        return self._shaped(self._hit_arrays([bits], limit, threshold, metric=measure), None, True, as_frame,
                            as_array, smiles)

    def batch_search(self, queries: Iterable[Query], threshold: float = 0.7, limit: Optional[int] = 100, *,
                     fp: Expected = None, as_frame: bool = False, as_array: bool = False,
                     smiles: bool = False, n_workers: Optional[int] = None, skip_invalid: bool = False,
                     metric: str = "tanimoto", alpha: Optional[float] = None, beta: Optional[float] = None) -> Result:
        """One best-first hit list per query, each cut to ``limit`` (None:
        every hit); equal scores in byte order of the molecule ID. Only
        ``limit`` hits per query are held while the batch runs. ``queries``
        may be a dict or a pandas Series: its keys (index) name the queries
        in table results. ``skip_invalid`` gives an unusable query (an
        unparsable SMILES, a wrong length) an empty list and a
        ``QueryWarning`` instead of failing the batch. ``fp``, ``as_frame``,
        ``as_array``, ``smiles``, ``metric``, ``alpha`` and ``beta`` as in
        ``search``: one table for the whole batch. ``n_workers`` threads
        search (default: every core, or ``OMP_NUM_THREADS``; never more than
        the cores available)."""
        return self._batch(queries, check_count(limit, "limit", allow_none=True), threshold, fp, as_frame, as_array,
                           smiles, n_workers, skip_invalid, check_metric(metric, alpha, beta))

    def top_k(self, query: Optional[Query] = None, k: Optional[int] = None, threshold: float = 0.0, *,
              query_id: Optional[str] = None, fp: Expected = None, as_frame: bool = False, as_array: bool = False,
              smiles: bool = False, metric: str = "tanimoto", alpha: Optional[float] = None,
              beta: Optional[float] = None) -> Result:
        """The ``k`` best hits scoring at least ``threshold``, best first.
        Equal scores come in byte order of the molecule ID, and at the k-th
        score the IDs that sort first are kept, so the answer is the same in
        either mode, in a batch and whatever order the file stores molecules
        in. ``k <= 0`` returns nothing. ``query_id``, ``fp``, ``as_frame``,
        ``as_array``, ``smiles``, ``metric``, ``alpha`` and ``beta`` as in
        ``search``."""
        _check_shape(as_frame, as_array, smiles)
        if k is None:
            raise TypeError("top_k needs k, the number of hits wanted")
        k = check_count(k, "k")
        threshold = check_threshold(threshold)
        measure = check_metric(metric, alpha, beta)
        bits = self._query(query, fp, query_id)
        return self._shaped(self._hit_arrays([bits], k, threshold, metric=measure), None, True, as_frame, as_array,
                            smiles)

    def batch_top_k(self, queries: Iterable[Query], k: int, threshold: float = 0.0, *,
                    fp: Expected = None, as_frame: bool = False, as_array: bool = False,
                    smiles: bool = False, n_workers: Optional[int] = None, skip_invalid: bool = False,
                    metric: str = "tanimoto", alpha: Optional[float] = None, beta: Optional[float] = None) -> Result:
        """``top_k`` of every query, in input order, searched on all cores;
        at most ``k`` hits per query are held while the batch runs. ``fp``,
        ``as_frame``, ``as_array``, ``smiles``, ``n_workers``,
        ``skip_invalid``, ``metric``, ``alpha`` and ``beta`` as in
        ``batch_search``."""
        return self._batch(queries, check_count(k, "k"), threshold, fp, as_frame, as_array, smiles, n_workers,
                           skip_invalid, check_metric(metric, alpha, beta))

    def _batch(self, queries: Iterable[Query], k: int, threshold: float, fp: Expected, as_frame: bool,
               as_array: bool, smiles: bool, n_workers: Optional[int], skip_invalid: bool,
               metric: Metric = TANIMOTO) -> Result:
        _check_shape(as_frame, as_array, smiles)
        threshold = check_threshold(threshold)
        workers = _workers(n_workers)
        names, bit_strings, usable = self._queries(queries, fp, skip_invalid)
        found = self._hit_arrays([bit_strings[i] for i in usable], k, threshold, workers, metric) if usable else \
            HitArrays.from_lists([])
        if len(usable) < len(bit_strings):
            found = found.spread(usable, len(bit_strings))
        return self._shaped(found, names, False, as_frame, as_array, smiles)

    def _hit_arrays(self, bit_strings: list[str], k: int, threshold: float, workers: Optional[int] = None,
                    metric: Metric = TANIMOTO) -> HitArrays:
        """The k best hits of each query, exactly scored by ``metric``, as
        arrays; ``workers`` None searches one query alone."""
        raise NotImplementedError

    def _counts(self, bit_strings: list[str], threshold: float, metric: Metric = TANIMOTO) -> list[int]:
        """count of each query."""
        raise NotImplementedError

    def count(self, query: Optional[Query] = None, threshold: float = 0.7, *, query_id: Optional[str] = None,
              fp: Expected = None, metric: str = "tanimoto", alpha: Optional[float] = None,
              beta: Optional[float] = None) -> int:
        """How many molecules score at least ``threshold`` against the query,
        counted without building the hit list (``len(search(query,
        threshold, limit=None))`` at a fraction of its cost). ``query_id``,
        ``fp``, ``metric``, ``alpha`` and ``beta`` as in ``search``."""
        threshold = check_threshold(threshold)
        measure = check_metric(metric, alpha, beta)
        return self._counts([self._query(query, fp, query_id)], threshold, measure)[0]

    def screen(self, query: Optional[Query] = None, *, query_id: Optional[str] = None, fp: Expected = None,
               confirm: bool = False, as_array: bool = False) -> Union[list[str], np.ndarray]:
        """The substructure screen: the IDs (in ID order) of the molecules
        whose fingerprint holds every bit of the query's. With RDKit's
        Pattern fingerprint (a database built with ``fp="pattern"``) no
        molecule holding the query as a substructure is left out, but some
        that pass do not hold it; ``confirm=True`` keeps only those in whose
        stored SMILES RDKit finds the query (a SMILES text or an RDKit
        molecule). ``as_array=True`` gives the IDs as a NumPy array of texts
        in no particular order (``np.sort`` puts them in ID order): a common
        query passes most of a database, and ordering and listing a million
        IDs costs more than finding them. ``query_id`` and ``fp`` as in
        ``search``."""
        ids, _ = self._screen(query, query_id, fp, confirm, as_array)
        return ids

    def _screen(self, query: Optional[Query], query_id: Optional[str], fp: Expected, confirm: bool,
                as_array: bool = False) -> tuple[Any, Optional[dict[str, str]]]:
        """(IDs, the SMILES of each when confirm looked them up, else None)."""
        bits = self._query(query, fp, query_id)
        if "1" not in bits:
            raise QueryError("the query's fingerprint sets no bit, so every molecule would pass the screen")
        kind = self._kind()
        if kind != "pattern":
            # Only the Pattern fingerprint sets every bit of a part in the whole.
            warnings.warn(f"this database holds {kind or 'unnamed'} fingerprints, which a molecule holding the "
                          "query need not share every bit with: the screen may leave such molecules out; build "
                          "with --fp pattern (fp='pattern') for a screen that misses none", stacklevel=3)
        if confirm:
            pattern = self._confirming(query if query_id is None else None)
        found = self._screened(bits, ordered=confirm or not as_array)
        if as_array and not confirm:
            return found.id_texts(), None
        ids = found.id_list()  # every score is 1: in ID order
        if not confirm:
            return ids, None
        from rdkit import Chem

        held = self.smiles_of(ids)
        with quiet_rdkit():
            mols = {mol_id: Chem.MolFromSmiles(held[mol_id]) if held[mol_id] else None for mol_id in ids}
        kept = [mol_id for mol_id in ids if mols[mol_id] is not None and mols[mol_id].HasSubstructMatch(pattern)]
        return (np.array(kept, dtype=str) if as_array else kept), held

    def _screened(self, bits: str, ordered: bool) -> HitArrays:
        """The molecules holding every bit of ``bits``, in ID order or (not
        ``ordered``) in any order."""
        return self._hit_arrays([bits], NATIVE_INT_MAX, 1.0, metric=SCREEN)

    def _confirming(self, query: Any) -> Any:
        """The query as the RDKit molecule that confirm looks for."""
        if hasattr(query, "GetNumAtoms"):
            return query
        if isinstance(query, bytes):
            query = query.decode()
        if isinstance(query, str) and not set(query) <= {"0", "1"}:
            from rdkit import Chem

            with quiet_rdkit():
                mol = Chem.MolFromSmiles(query)
            if mol is not None:
                return mol
        raise QueryError("confirm=True looks for the query's structure in each molecule: give it as a SMILES text "
                         "or an RDKit molecule")

    def similarity_matrix(self, threshold: float = 0.7, *, metric: str = "tanimoto", alpha: Optional[float] = None,
                          beta: Optional[float] = None, diagonal: bool = False, n_workers: Optional[int] = None,
                          progress: bool = False) -> SimilarityMatrix:
        """Every pair of molecules scoring at least ``threshold`` (above 0)
        against each other: ``(matrix, ids)``, a SciPy CSR matrix of n x n
        float64 scores in database order (bins by rising popcount, members
        as stored) and the IDs of its rows. Symmetric, except under Tversky
        with unequal weights, where entry (i, j) scores molecule j against
        query i. ``diagonal`` puts each molecule's score with itself (1; an
        empty fingerprint has none) on the diagonal. Scores, ``metric``,
        ``alpha`` and ``beta`` as in ``search``. A disk-mode engine loads the
        file for the call (a library: each shard, or two at a time on
        Dask). Needs SciPy."""
        threshold = _matrix_threshold(threshold)
        measure = check_metric(metric, alpha, beta)
        scipy_sparse()  # before the work, not after it
        return self._similarity_matrix(threshold, measure, _workers(n_workers), diagonal, progress)

    def knn_graph(self, k: int, threshold: float = 0.0, *, metric: str = "tanimoto", alpha: Optional[float] = None,
                  beta: Optional[float] = None, n_workers: Optional[int] = None,
                  progress: bool = False) -> NeighbourGraph:
        """Each molecule's ``k`` nearest other molecules scoring at least
        ``threshold``: ``(indices, scores, ids)``, two n x k arrays in
        database order (as ``similarity_matrix``), best first with equal
        scores by ID, -1 and NaN where fewer reach the threshold. A molecule
        is never its own neighbour; a copy of it under another ID is."""
        k = check_count(k, "k")
        if k < 1:
            raise ValueError(f"k must be 1 or more, not {k}")
        threshold = check_threshold(threshold)
        measure = check_metric(metric, alpha, beta)
        return self._neighbours(k, threshold, measure, _workers(n_workers), progress)

    def butina(self, threshold: float = 0.6, *, metric: str = "tanimoto", n_workers: Optional[int] = None,
               progress: bool = False) -> ButinaClusters:
        """Butina's clustering (sphere exclusion) of every molecule:
        neighbours are the pairs scoring at least ``threshold``; the
        molecule with the most neighbours (equal counts: the smallest ID)
        founds a cluster of itself and its neighbours not yet in one, and so
        on. ``(labels, centroids, ids)`` in database order; ``.frame()``
        gives a pandas DataFrame."""
        if metric == "tversky":
            raise ValueError("Butina's clustering needs a symmetric metric: 'tanimoto', 'dice' or 'cosine'")
        found = self.similarity_matrix(threshold, metric=metric, n_workers=n_workers, progress=progress)
        return butina(found.matrix, found.ids)

    def pick_diverse(self, n: int, seed: Optional[int] = None, *, first: Optional[Iterable[str]] = None) -> DiversePicks:
        """MaxMin picking of ``n`` diverse molecules by Tanimoto distance:
        each pick is the molecule farthest from all picks before it (the
        first in database order of equals). The first pick is drawn from
        ``seed`` (None: at random) as RDKit's MaxMinPicker draws it from the
        molecules in database order, so the same seed gives the same picks;
        or ``first`` names the first picks by ID. ``(indices, ids)`` of the
        picks in the order they were made."""
        n = check_count(n, "n")
        if seed is not None and (isinstance(seed, bool) or not isinstance(seed, numbers.Integral)
                                 or not 0 <= seed < 2**32):
            raise ValueError(f"seed must be a whole number from 0 to 2**32 - 1, or None, not {seed!r}")
        return self._pick(n, -1 if seed is None else int(seed), None if first is None else list(first))

    def smiles(self, mol_id: str) -> str:
        """The stored SMILES text of a molecule ID ("" when it was too long
        to store). Raises KeyError for an ID the database does not hold."""
        return self._held(mol_id)[1]

    def fingerprint(self, mol_id: str) -> str:
        """The stored fingerprint of a molecule ID as a bit string. Raises
        KeyError for an ID the database does not hold."""
        return self._held(mol_id)[0]

    def smiles_of(self, mol_ids: Iterable[str]) -> dict[str, str]:
        """The stored SMILES of many IDs at once ("" for an unknown one)."""
        return {mol_id: held or "" for mol_id, held in self._held_smiles(mol_ids).items()}

    def _held_smiles(self, mol_ids: Iterable[str]) -> dict[str, Optional[str]]:
        """The stored SMILES of each ID, None for an ID the database does not hold."""
        return {mol_id: None if held is None else held[1] for mol_id, held in self._look_up_many(mol_ids).items()}

    def _held(self, mol_id: str) -> tuple[str, str]:
        if not isinstance(mol_id, str):
            raise TypeError(f"a molecule ID is text, not {type(mol_id).__name__}")
        held = self._look_up_many([mol_id]).get(mol_id)
        if held is None:
            raise KeyError(mol_id)
        return held

    def _look_up_many(self, mol_ids: Iterable[str]) -> dict[str, Optional[tuple[str, str]]]:
        raise NotImplementedError

    def as_table(self, results: Union[list[Hits], HitArrays], *, as_array: bool = False, smiles: bool = False,
                 names: Optional[list[Any]] = None) -> Any:
        """Hit lists (one per query, as ``batch_search`` returns them) as one
        table with a row per hit, best first within each query: a pandas
        DataFrame, or with ``as_array`` a NumPy structured array, of the
        fields query (the query's index, int64, 0 for a single search; or its
        name from ``names``), id, score (float64, the very value of the
        tuple) and, with ``smiles``, smiles. The array's id field holds the
        database's ``mol_id_max_chars`` characters; its smiles field is as
        wide as the longest. The DataFrame needs pandas. ``results`` may
        also be HitArrays."""
        if not isinstance(results, HitArrays):
            results = HitArrays.from_lists(results)
        smiles_of = None
        if smiles:
            smiles_of = self.smiles_of(results.id_list()).__getitem__
        if as_array:
            return hits_array(results, self._id_chars(), smiles_of, names)
        return hits_frame(results, smiles_of, names)

    def _shaped(self, results: HitArrays, names: Optional[list[Any]], single: bool, as_frame: bool,
                as_array: bool, smiles: bool) -> Result:
        if as_frame or as_array:
            return self.as_table(results, as_array=as_array, smiles=smiles, names=names)
        lists = results.lists()
        return lists[0] if single else lists

    def _query(self, query: Optional[Query], fp: Expected, query_id: Optional[str] = None) -> str:
        if fp is not None:
            self.check_fp(fp)
        if query_id is not None:
            if query is not None:
                raise ValueError("give a query or query_id, not both")
            return self.fingerprint(query_id)
        if query is None:
            raise TypeError("a search needs a query (or query_id, a stored molecule's ID)")
        return self.to_bit_string(query)

    def _queries(self, queries: Iterable[Query], fp: Expected,
                 skip_invalid: bool = False) -> tuple[Optional[list[Any]], list[str], list[int]]:
        """(names or None, bit strings, positions of the usable ones)."""
        if fp is not None:
            self.check_fp(fp)
        names: Optional[list[Any]] = None
        if hasattr(queries, "items") and callable(queries.items):  # a dict or a pandas Series
            pairs = list(queries.items())
            names, values = [n for n, _ in pairs], [q for _, q in pairs]
        elif isinstance(queries, (str, bytes)):
            raise TypeError("queries is a list of queries; search one query with search or top_k")
        else:
            values = list(queries)
        bit_strings, unusable = self._bit_strings(values)
        if unusable and not skip_invalid:
            raise next(iter(unusable.values()))
        for i, exc in unusable.items():
            # Named at the caller's batch_search or batch_top_k line.
            warnings.warn(QueryWarning(f"query {names[i] if names is not None else i} skipped: {exc}"), stacklevel=4)
        return names, bit_strings, [i for i in range(len(values)) if i not in unusable]

    def _bit_strings(self, queries: list[Query]) -> tuple[list[str], dict[int, QueryError]]:
        """Each query's bit string ("" for one that cannot be searched) and,
        by position, why each of those cannot."""
        bit_strings, unusable = [], {}
        for i, q in enumerate(queries):
            try:
                bit_strings.append(self.to_bit_string(q))
            except QueryError as exc:
                bit_strings.append("")
                unusable[i] = exc
        return bit_strings, unusable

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

    def _usable_params(self) -> Optional[FingerprintParams]:
        """fp_params, None when the database records none usable (bit-string
        queries work without usable parameters)."""
        try:
            return self.fp_params
        except ValueError:
            return None

    def _kind(self) -> Optional[str]:
        """The database's fingerprint kind, None when it records none usable."""
        params = self._usable_params()
        return None if params is None else params.kind

    def _holds_maccs(self) -> bool:
        return self._kind() == "maccs"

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
    file per cluster). In memory mode ``columns`` (the default) also keeps
    every bin's fingerprints bit by bit, which makes low thresholds and large
    top-k fast at about 80 % more memory; ``columns=False`` saves that memory.
    Use it as a context manager to close it.
    """

    def __init__(self, path: Union[str, os.PathLike], mode: str = "memory", columns: bool = True):
        # The native engine takes any other text as memory mode, so "DISK"
        # would quietly load the whole file.
        if mode not in MODES:
            raise ValueError(f"mode must be 'memory' or 'disk', not {mode!r}")
        if os.path.isdir(path):
            from .library.manifest import is_library

            if is_library(path):
                raise ValueError(f"{os.fspath(path)} is a sharded library; open it with korvane.open_library")
        super().__init__(os.fspath(path), mode, columns=columns)
        self.path = os.fspath(path)
        self.mode = mode
        store = self.fp_store
        self.fp_bits = store.fp_bits_size
        self.fp_params_json = store.fp_params_json
        self._fp_params: Optional[FingerprintParams] = None
        self._fingerprinter: Optional[Fingerprinter] = None

    def _look_up_many(self, mol_ids: Iterable[str]) -> dict[str, Optional[tuple[str, str]]]:
        store = self.fp_store
        return {mol_id: store._look_up(mol_id) for mol_id in dict.fromkeys(mol_ids)}

    def _held_smiles(self, mol_ids: Iterable[str]) -> dict[str, Optional[str]]:
        # One pass over the molecule table per 8,192 IDs.
        ids = list(dict.fromkeys(mol_ids))
        store = self.fp_store
        out: dict[str, Optional[str]] = {}
        for first in range(0, len(ids), 8192):
            part = ids[first:first + 8192]
            out.update(zip(part, store._smiles_of(part)))
        return out

    def _hit_arrays(self, bit_strings: list[str], k: int, threshold: float, workers: Optional[int] = None,
                    metric: Metric = TANIMOTO) -> HitArrays:
        return HitArrays(*self._batch_top_k_arrays(bit_words(bit_strings, self.fp_bits), k, threshold,
                                                   n_workers=workers or 0, **metric.native()))

    def _counts(self, bit_strings: list[str], threshold: float, metric: Metric = TANIMOTO) -> list[int]:
        return self._count_arrays(bit_words(bit_strings, self.fp_bits), threshold, **metric.native()).tolist()

    def _screened(self, bits: str, ordered: bool) -> HitArrays:
        return HitArrays(*self._batch_top_k_arrays(bit_words([bits], self.fp_bits), NATIVE_INT_MAX, 1.0,
                                                   ordered=ordered, **SCREEN.native()))

    def _id_chars(self) -> int:
        return self.fp_store.mol_id_max_chars

    def _similarity_matrix(self, threshold: float, metric: Metric, workers: int, diagonal: bool,
                           progress: bool) -> SimilarityMatrix:
        return file_similarity_matrix(self, threshold, metric, workers, diagonal, progress)

    def _neighbours(self, k: int, threshold: float, metric: Metric, workers: int,
                    progress: bool) -> NeighbourGraph:
        return file_neighbours(self, k, threshold, metric, workers, progress)

    def _pick(self, n: int, seed: int, first: Optional[list[str]]) -> DiversePicks:
        return file_pick_diverse(self, n, seed, first)
