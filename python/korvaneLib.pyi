"""
        korvaneLib
        ---------
        .. currentmodule:: korvaneLib
        .. autosummary::
           :toctree: _generate
    
"""
from __future__ import annotations
import numpy
import typing
__all__: list[str] = ['FPSearchEngineBase', 'FileNotFoundError', 'FingerprintStore', 'RecordLayout', 'doBitwiseAndGetOnesCount', 'getCompactFingerPrintArray', 'merge_top_k', 'search_kernel']
class RecordLayout:
    """
    Record geometry of a database file: words of molecule ID, fingerprint words, popcount word index and record size, and the limits every file keeps.
    """
    max_fp_words: typing.ClassVar[int] = 4096
    max_id_chars: typing.ClassVar[int] = 1023
    max_smiles_bytes: typing.ClassVar[int] = 1023
    max_table_id_bytes: typing.ClassVar[int] = 63
    min_id_chars: typing.ClassVar[int] = 7
    @staticmethod
    def for_new_file(mol_id_max_chars: int, fp_bits: int) -> RecordLayout:
        """
        The layout a new file with mol_id_max_chars and fp_bits gets; ValueError when either is out of range.
        """
    @staticmethod
    def id_problem(id: str) -> str:
        """
        Why id cannot be a molecule's ID ("contains a NUL character", "has 64 bytes; the limit is 63"), or "" when it can: the rule append_fingerprints and update_fingerprints refuse IDs by, and by which delete_fingerprints and get_smiles_for_id find no molecule.
        """
    def reported_id(self, id: str) -> str:
        """
        The ID as searches on a file of this layout report it: cut to reported_id_bytes where a UTF-8 character begins, bytes that are not UTF-8 replaced by U+FFFD. Look-ups, updates and deletes take this form too, for the one stored molecule it names.
        """
    @property
    def fp_bits(self) -> int:
        ...
    @property
    def fp_words(self) -> int:
        ...
    @property
    def id_words(self) -> int:
        ...
    @property
    def mol_id_max_chars(self) -> int:
        ...
    @property
    def popcount_index(self) -> int:
        ...
    @property
    def record_words(self) -> int:
        ...
    @property
    def reported_id_bytes(self) -> int:
        ...
class FingerprintStore:
    def __init__(self, filename: str, mol_id_max_chars: int = 15, mode: str = 'r', fpSize: int = 1024, fp_params: str = '', info: str = '', cluster_threshold: float = 0.15, cluster_mode: str = 'memory', cluster_parallel: bool = False) -> None:
        ...
    def _look_up(self, id: str) -> typing.Any:
        """
        The stored molecule of an ID (as searches report it): (fingerprint bit string, SMILES), or None when the file holds no live molecule of that ID. The SMILES is "" when it did not fit the table.
        """
    def _smiles_of(self, ids: list[str]) -> list[str | None]:
        """
        The stored SMILES of each ID of a list (as searches report IDs; "" when it was too long to store), None for an ID the database does not hold: one pass over the molecule table.
        """
    def append_arrays(self, ids: list[str], fps: typing.Any, smiles: list[str]) -> None:
        """
        append_fingerprints for fingerprints given as words: molecule i has the ID ids[i], the SMILES smiles[i] and the fingerprint fps[i], a row of the file's fp_words uint64 words as records hold them (bit-string character 0 is the highest bit of word 0, as getCompactFingerPrintArray reads it). The same checks, warnings and journal as append_fingerprints; it stores exactly what append_fingerprints stores for the same molecules.
        
        Parameters
        ----------
        ids : list of str
            The molecule IDs.
        fps : numpy.ndarray
            C-contiguous uint64 array of shape (n, layout.fp_words).
        smiles : list of str
            The SMILES texts.
        """
    def append_fingerprints(self, arg0: list[tuple[str, str, str]]) -> None:
        """
        Appends new molecular fingerprint data to the HDF5 file.
        
        This method takes a vector of molecular fingerprint data in the form of tuples (ID, SMILES, Fingerprint) and appends 
        them to the HDF5 file.
        
        The new molecular fingerprint data is written to the appropriate datasets within the HDF5 file.
        
        Parameters
        ----------
        fingerprints : list of tuples
             A list of tuples containing molecular fingerprint information (ID, SMILES, Fingerprint) where fingerprint is a string of 0 and 1.
        """
    def begin_write(self) -> None:
        """
        Begins a write that spans several calls. Every write keeps a journal in the file while it runs, so that one that fails is undone at once and one a kill interrupts is undone when the file is next opened in mode "a". After begin_write, append_fingerprints, update_fingerprints, update_molecules, delete_fingerprints and clustering all join one journal: commit_write keeps what they wrote, undo_write (or a kill, or closing the store first) takes all of it back. The store must be opened with "w" or "a".
        """
    def build_mol_id_index_table(self) -> None:
        """
        Build the serialized ``MolIdIndexTable`` in the HDF5 file.
        
        This method builds the molecule ID to index mapping through the molecule data table layer.
        If the file is opened in write or append mode, the mapping is also stored in the HDF5 file as
        ``MolIdIndexTable`` so future sessions can load it faster.
        
        In read-only mode, the in-memory map can still be built, but the serialized table is not written.
        """
    def build_mol_id_to_index_map(self) -> None:
        """
        Build the mapping of Molecule ID to index in molecule data table.
        
        This method builds a map that associates each molecule ID with its corresponding index in the molecule data table.
        This is required to access SMILES based on the given molecule ID.
        """
    def close(self) -> None:
        """
        Closes the HDF5 file associated with the FingerprintStore object.
        
        This method closes the HDF5 file, freeing up any system resources that were being used by the file.
        After calling this method, any further operations on the HDF5 file will result in an error.
        
        It is important to call this method when you are done with the FingerprintStore object to ensure proper cleanup and resource management.
        """
    def commit_write(self) -> None:
        """
        Ends the write begun by begin_write and keeps everything written since.
        """
    def delete_fingerprints(self, ids: list[str]) -> int:
        """
        Deletes the molecules of the given IDs.
        
        Each molecule's record is blanked in its popcount bin, its row in the molecule table becomes a tombstone (get_smiles_for_id answers "" for it, and a later update or append of the ID adds it afresh), and the touched bins are clustered again, so searches no longer find it. IDs that name no stored molecule (unknown, or already deleted) are skipped. The store must be opened with "w" or "a".
        
        Parameters
        ----------
        ids : list of str
            The molecule IDs, exactly as stored.
        
        Returns
        -------
        int
            How many molecules were deleted; the IDs skipped are len(set(ids)) minus that.
        """
    def get_smiles_for_id(self, arg0: str) -> str:
        """
        Retrieves the SMILES string associated with a given molecular ID from the HDF5 file.
        
        This method takes a molecular ID as input and searches for the corresponding molecular data in the HDF5 file.\\
        It then retrieves the SMILES string associated with the given molecular ID.
        
        .. note: if mapping of molecule-id to index in molecule data table is not performed, it is performed in the background. To perform this mapping,
                 use :func:`build_mol_id_to_index_map()`.
        
        Parameters
        ----------
        id : str
            The molecular ID for which the SMILES string needs to be retrieved.
        
        Returns
        -------
        str The SMILES string associated with the given molecular ID.
        
        Raises
        ------
            std::runtime_error If the molecular ID is not found in the HDF5 file.
        """
    def live_ids(self) -> numpy.ndarray:
        """
        The IDs of the molecules the file holds (deleted ones aside), in the order of the molecule table, as a NumPy array of bytes ('S'); decode them as UTF-8 (an ID that is not UTF-8 keeps its bytes).
        """
    def load_data_in_memory(self, arg0: bool) -> None:
        """
        Loads the molecular fingerprint data into memory for efficient access.
        
        This method reads the necessary molecular fingerprint data from the HDF5 file and stores it in memory for further operations.
        It is only applicable when the HDF5 file is opened in read-only mode.
        
        It loads all the cluster-fingerprints and fingerprints into memory for full-memory search.
        """
    def magic_number_exists(self) -> bool:
        """
        Checks if the magic number exists in the HDF5 file.
        
        This method reads the root attributes of the HDF5 file and checks if the magic number exists.
        The magic number is a unique identifier used to verify the integrity of the data stored in the file.
        
        Return
        -------
        bool (True/False) If the magic number exists, it returns True; otherwise, it returns False.
        """
    def perform_clustering_write(self) -> None:
        """
        Performs inner clustering on the molecular fingerprint data and writes the results to the HDF5 file.
        
        This method performs inner clustering on the molecular fingerprint data using the specified inner clustering threshold.
        The inner clustering algorithm groups similar molecular fingerprints together based on their popcount (population count).
        The results of the inner clustering, such as cluster IDs and compact fingerprints, are written to the appropriate datasets 
        within the HDF5 file.
        
        The method ensures that the inner clustering results are accurate and efficiently stored in the HDF5 file.
        
        Return
        -------
        None
        """
    def read_rows(self, start: int, count: int, *, smiles: bool = True, fps: bool = True) -> dict[str, numpy.ndarray]:
        """
        The molecules among rows [start, start + count) of the molecule table (cut at its end; see table_rows), deleted ones left out, in table order, as a dict of NumPy arrays: "ids" (bytes, 'S'), "popcounts" (int32), with smiles=True "smiles" (bytes, 'S'; b"" when none is stored) and with fps=True "fps" (uint64, shape (n, layout.fp_words), as append_arrays takes them). Every row is checked to point at its own record in its bin; RuntimeError "Invalid database file ..." otherwise.
        """
    def redo_clustering_write(self, arg0: float) -> None:
        """
        Re-Performs inner clustering on the molecular fingerprint data using the specified threshold.
        
        Parameters
        ----------
        threshold : Float
            The inner clustering threshold for clustering molecular fingerprints.
        """
    def set_info(self, arg0: str) -> bool:
        """
        Sets the additional information in the HDF5 file associated with the FingerprintStore object.
        This method writes the additional information to the root attributes of the HDF5 file.
        The additional information can be used to store any additional details about the data stored in the file.
        
        Parameters
        ----------
        info : str
            The additional information to be set.
        
        Return
        -------
        True
        """
    def set_magic_number(self) -> bool:
        """
        Sets the magic number in the HDF5 file.
        
        This method writes the magic number to the root attributes of the HDF5 file.
        The magic number is a unique identifier used to verify the integrity of the data stored in the file.
        
        Return
        -------
        bool (True/False) if the magic number is successfully set, false otherwise.
        """
    def statistics(self) -> dict[str, int | None]:
        """
        The file's bins and clusters as a dict: popcount_bins, popcount_min and popcount_max (None without bins), clustered_bins (bins with cluster fingerprints), clusters, clustered_molecules and largest_cluster.
        """
    def undo_write(self) -> None:
        """
        Ends the write begun by begin_write by undoing everything written since: the file holds the molecules it held before begin_write, and the bins that changed are clustered again.
        """
    def update_fingerprints(self, arg0: list[tuple[str, str, str]]) -> None:
        """
        Updates the molecular fingerprint data in the HDF5 file.
        
        This method takes a vector of molecular fingerprint data in the form of tuples (ID, SMILES, Fingerprint) as input and
        updates the corresponding datasets within the HDF5 file.
        
        The method compares the existing molecular fingerprints with the new fingerprints and updates the HDF5 file accordingly.
        
        Parameters
        ----------
        fingerprints : list of tuples
            A vector of tuples containing molecular fingerprint information (ID, SMILES, Fingerprint).
        
        Returns
        -------
        None
        """
    def update_molecules(self, fingerprints: list[tuple[str, str, str]], keep_smiles: bool = False) -> None:
        """
        update_fingerprints that also gives every molecule it updates the SMILES given with it, whether its record stays in place or moves to another popcount bin; molecules not stored yet are appended, as there. With keep_smiles=True every updated molecule keeps its stored SMILES instead (for fingerprints that come without any).
        
        Parameters
        ----------
        fingerprints : list of tuples
            (ID, fingerprint bit string, SMILES) of each molecule.
        keep_smiles : bool
            Keep the stored SMILES of the molecules already stored.
        """
    @property
    def fp_bits_size(self) -> int:
        """
        size of fingerprint in bits.
        """
    @property
    def fp_params_json(self) -> str:
        """
        input fingerprint parameters as JSON format.
        """
    @property
    def info(self) -> str:
        """
        any additional information stored in the database file.
        """
    @property
    def inner_clustering_threshold(self) -> float:
        """
        inner clustering threshold.
        """
    @property
    def layout(self) -> RecordLayout:
        """
        record geometry of the file (a RecordLayout).
        """
    @property
    def mol_id_max_chars(self) -> int:
        """
        maximum allowed length of molecule ID.
        """
    @property
    def num_mols(self) -> int:
        """
        total number of molecules in the database.
        """
    @property
    def table_rows(self) -> int:
        """
        rows of the molecule table, the tombstones of deleted molecules included.
        """
class FPSearchEngineBase:
    def __init__(self, filename: str, mode: str = 'memory', *, columns: bool = True) -> None:
        ...
    def _batch_search(self, arg0: list[str], arg1: float, arg2: int) -> list[list[tuple[str, float]]]:
        """
        The batchSearch method performs a batch molecular similarity search using the Tanimoto coefficient.
        
        Parameters
        ----------
        queries : list of str
            A list of query fingerprint strings.
        threshold: float
            The similarity threshold for filtering the results.
        limits: int
            The maximum number of results to return for each query.
        
        Returns
        -------
        A list of lists, where each inner list contains tuples, and each tuple contains the molecule ID and similarity score for a query.
        """
    def _batch_top_k(self, queries: list[str], k: int, threshold: float, n_workers: int = 0) -> list[list[tuple[str, float]]]:
        """
        _top_k for every query, in input order; at most k hits per query are held while the batch runs.
        
        Parameters
        ----------
        queries : list of str
            The query fingerprints as bit strings.
        k : int
            The number of hits wanted per query.
        threshold : float
            The lowest score a hit may have.
        n_workers : int
            Threads for the batch; 0 (the default) takes OpenMP's default (OMP_NUM_THREADS or every core).
        
        Returns
        -------
        One list of (molecule ID, score) tuples per query.
        """
    def _batch_top_k_arrays(self, queries: typing.Any, k: int, threshold: float, exact: bool = True, n_workers: int = 0, metric: str = 'tanimoto', alpha: float = 1.0, beta: float = 1.0, ordered: bool = True) -> tuple:
        """
        _batch_top_k_exact (or with exact=False _batch_top_k) of queries given as fingerprint words, answered as arrays: no text and no Python object per hit.
        
        Parameters
        ----------
        queries : numpy.ndarray
            C-contiguous uint64, shape (n, fp_bits // 64): each row a query's fingerprint, bit string character 0 the highest bit of word 0 (np.packbits of the bits, read as big-endian 8-byte words).
        k : int
            The number of hits wanted per query.
        threshold : float
            The lowest score a hit may have.
        exact : bool
            Score by the double-precision quotient c / (a + b - c), as _top_k_exact (default), or by the engine's single-precision product.
        n_workers : int
            Threads for the batch, as in _batch_top_k.
        metric : str
            "tanimoto" (default), "dice", "cosine" or "tversky", each scored as RDKit's similarity of that name computes it in double precision (other metrics than Tanimoto are always exact).
        alpha, beta : float
            Tversky's weights of the query's and the molecule's own bits (0 or more; 1 and 1 is Tanimoto).
        ordered : bool
            False: each query's hits in the order the search found them, not best first (a set, of any size, without the cost of ordering it).
        
        Returns
        -------
        (offsets, ids, scores): query i's hits, best first, are rows offsets[i] to offsets[i + 1] - 1; offsets is int64 of n + 1 entries, ids bytes of the width of the longest ID (dtype 'S<width>', UTF-8), scores float64 (float32 when exact is False). Equal scores come in byte order of the IDs.
        """
    def _batch_top_k_exact(self, queries: list[str], k: int, threshold: float, n_workers: int = 0) -> list[list[tuple[str, float]]]:
        """
        _top_k_exact for every query, in input order; n_workers as in _batch_top_k.
        
        Returns
        -------
        One list of (molecule ID, score) tuples per query.
        """
    def _count(self, query: str, threshold: float) -> int:
        """
        How many molecules score at least threshold against the query, counted without building the hit list; the length of _top_k's answer with k large enough.
        
        Parameters
        ----------
        query : str
            The query fingerprint as a bit string.
        threshold : float
            The lowest score a hit may have.
        
        Returns
        -------
        int
        """
    def _count_arrays(self, queries: typing.Any, threshold: float, exact: bool = True, metric: str = 'tanimoto', alpha: float = 1.0, beta: float = 1.0) -> numpy.ndarray[numpy.uint64]:
        """
        _count_exact (or with exact=False _count) of every query given as in _batch_top_k_arrays, by its metric, alpha and beta.
        
        Returns
        -------
        numpy.ndarray
            uint64, one count per query.
        """
    def _count_exact(self, query: str, threshold: float) -> int:
        """
        How many molecules' quotient c / (a + b - c) is at least threshold, as _top_k_exact admits them.
        
        Returns
        -------
        int
        """
    def _pair_clusters(self) -> int:
        """
        The number of clusters that _similar_pairs takes its ranges of (memory mode only).
        """
    def _pair_molecules(self, words: bool = False) -> tuple:
        """
        The molecules that _similar_pairs numbers, in their order (bins by rising popcount, members as stored; molecules in no cluster, empty fingerprints among them, are left out, as searches leave them). Memory mode only.
        
        Returns
        -------
        (ids, popcounts, words): ids a NumPy array of dtype 'S<width>' (UTF-8), popcounts uint32, and with words=True the fingerprints as _batch_top_k_arrays takes queries (uint64, one row per molecule), else None.
        """
    def _search(self, arg0: str, arg1: float, arg2: int) -> list[tuple[str, float]]:
        """
        The search method performs a single-query molecular similarity search using the Tanimoto coefficient.
        
        Parameters
        ----------
        query : str
            The query molecular fingerprint string.
        threshold : float
            The similarity threshold for filtering the results.
        limits : int
            The maximum number of results to return.
        
        Returns
        -------
        A vector of tuples, where each tuple contains the molecule ID and similarity score.
        """
    def _similar_pairs(self, right: FPSearchEngineBase, threshold: float, first_cluster: int, last_cluster: int, n_workers: int = 0, metric: str = 'tanimoto', alpha: float = 1.0, beta: float = 1.0) -> tuple:
        """
        The pairs of a molecule in clusters first_cluster to last_cluster - 1 of this engine and a molecule of right that score threshold (above 0, at most 1) or more under metric (alpha, beta as in _batch_top_k_arrays), scored as the exact searches score them. Both engines in memory mode. With right this engine itself, each pair of its molecules comes once, in the row of the one numbered first (see _pair_molecules), and never a molecule with itself.
        
        Returns
        -------
        (rows, cols, scores, back): each pair once, rows the numbers of this engine's molecules, cols right's (uint32), scores (float64) the score of the column's molecule against the row's as the query. back is None for a metric that scores a pair alike both ways; else (Tversky with unequal weights) the score of the row's molecule against the column's. A score below the threshold is NaN.
        """
    def _top_k(self, query: str, k: int, threshold: float) -> list[tuple[str, float]]:
        """
        The k best hits of one query: molecules scoring at least threshold, best first, at most k of them.
        
        Equal scores come in byte order of the molecule ID as reported, and at the k-th score the IDs that sort first are kept, so the answer never depends on the order molecules are stored in: it is the same in memory and disk mode and in _batch_top_k. k <= 0 returns an empty list.
        
        Parameters
        ----------
        query : str
            The query fingerprint as a bit string.
        k : int
            The number of hits wanted.
        threshold : float
            The lowest score a hit may have.
        
        Returns
        -------
        A list of (molecule ID, score) tuples.
        """
    def _top_k_exact(self, query: str, k: int, threshold: float) -> list:
        """
        _top_k scored as RDKit's TanimotoSimilarity scores: each hit's score is the double-precision quotient c / (a + b - c), a hit is admitted when that quotient is at least threshold (a double), and equal quotients come in byte order of the molecule ID. The same walk as _top_k; only the scores differ.
        
        Parameters
        ----------
        query : str
            The query fingerprint as a bit string.
        k : int
            The number of hits wanted.
        threshold : float
            The lowest quotient a hit may have.
        
        Returns
        -------
        list of (str, float)
        """
    def _window_scan(self, query: str, k: int, threshold: float) -> list[tuple[str, float]]:
        """
        _top_k without the clusters: every bin of the query's popcount window that can still hold a hit is scored whole, with the same kernels and the same rising cut. The same answer as _top_k; a baseline for benchmarks, which shows what the clusters save.
        
        Parameters
        ----------
        query : str
            The query fingerprint as a bit string.
        k : int
            The number of hits wanted.
        threshold : float
            The lowest score a hit may have.
        
        Returns
        -------
        A list of (molecule ID, score) tuples.
        """
    def close(self) -> None:
        """
        The close method closes the fingerprint store file and releases any associated resources.
        
        .. note:: The close method should be called when the FPSearchEngine object is no longer needed to free up system resources.
        """
    @property
    def _path(self) -> str:
        """
        the path every search of this engine takes to a bin's members: "auto" (the default: per query and bin the cheapest of the three), "clusters" (the cluster walk, with whole bins scored one by one), "columns" (every bin through its columns; bins without columns are walked) or "scan" (every bin scored whole). Every path gives the same answer; benchmarks and tests compare them.
        """
    @_path.setter
    def _path(self, arg1: str) -> None:
        ...
    @property
    def column_bytes(self) -> int:
        """
        bytes the engine's columns take (0 without them).
        """
    @property
    def columns(self) -> bool:
        """
        whether the engine keeps every bin's members as columns (memory mode, unless opened with columns=False): a query then reads only its own on bits' columns where it would otherwise score most of a bin.
        """
    @property
    def fp_store(self) -> FingerprintStore:
        """
        FingerprintStore object
        """
    @property
    def kernel(self) -> str:
        """
        name of the scoring kernels this engine uses (e.g. "avx512-1024", "popcnt-1024"); KORVANE_ISA=scalar limits them to the scalar ones.
        """
    @property
    def num_mols(self) -> int:
        """
        total number of molecules in the database.
        """
class FileNotFoundError(FileNotFoundError):
    pass
def _begin_capture() -> int:
    """
    Captures the lines korvane prints from this thread from now on, instead of writing them to standard output and standard error; returns the capture's token, for _next_message and _end_capture. Captures nest: a line goes to the thread's innermost; lines of other threads print as before.
    """
def _end_capture(token: int) -> None:
    """
    Ends the capture of this token (opened on this thread); its lines not read yet stay for _next_message.
    """
def _hit_lists(hits: typing.Any) -> list:
    """
    The hits of a triple (offsets, ids, scores), as _batch_top_k_arrays returns it, as one list of (molecule ID, score) tuples per query: the IDs decoded as UTF-8, the scores as Python floats.
    """
def _next_message(token: int, timeout_seconds: float) -> tuple[str, str, int] | None:
    """
    The oldest line of the capture of this token as (stream, text, done): stream "stdout" or "stderr", text without its line end, done the molecules the line reports finished (the clustering's line per bin; else 0); waits up to timeout_seconds for one, without the interpreter lock. None on timeout, or at once when the capture has ended and no line of it is left.
    """
def _pick_diverse(fingerprints: typing.Any, n: int, seed: int = -1, first_picks: list[int] = []) -> numpy.ndarray[numpy.uint64]:
    """
    MaxMin diversity picking of n of the fingerprints (a C-contiguous uint64 array, a row of words per fingerprint, as _pair_molecules(words=True) gives them) by Tanimoto distance, 1 - the double quotient, as RDKit's MaxMinPicker.LazyBitVectorPick picks from the same fingerprints in the same order: each pick the fingerprint farthest from all picks before it, the first of equals. The first picks are first_picks (rows), or one drawn from seed as RDKit draws it (negative: a random seed).
    
    Returns
    -------
    numpy.ndarray
        uint64, the rows of the picks in the order they were made.
    """
def doBitwiseAndGetOnesCount(arg0: list[int], arg1: list[int]) -> int:
    ...
def getCompactFingerPrintArray(arg0: str) -> list[int]:
    ...
def merge_top_k(a: typing.Any, b: typing.Any, k: int) -> tuple:
    """
    The k best hits per query of two answers to the same queries, each a triple (offsets, ids, scores) as _batch_top_k_arrays returns it: best first, equal scores in byte order of the IDs (a prefix first), and where even the IDs agree a's hit before b's. The parts must be best first in that order and scored alike (both float64 or both float32); ValueError names the part that is not. k <= 0 keeps no hit.
    
    Returns
    -------
    (offsets, ids, scores), the ids as wide as the longest kept.
    """
def search_kernel(fp_bits: int) -> str:
    """
    Name of the scoring kernels a search engine would use for fp_bits-bit fingerprints on this processor.
    """
