/*
 * Holds the Python help texts of a library that stores molecular fingerprints in an HDF5 file and
 * searches them, as constant C strings without logic. Each constant points to a string literal, so
 * it is ready before any code runs and stays valid until the program ends. The compiler joins
 * adjacent literals with nothing between them, so a piece must carry its own trailing space or
 * newline escape. The include has to precede the definitions: a const object at namespace scope is
 * private to its source file unless an earlier declaration made it extern. Texts refer to each
 * other by Python name, sometimes with a leading underscore (_top_k for engine_top_k), so a
 * renamed method must be searched for here too.
 */
#include "pythonDocString.h"

namespace docstrings {

// Python's docstring cleaning strips the indentation shared by the non-blank lines after the
// first, here eight spaces, which puts the directives at the margin. The toctree option has
// eleven, and the three left over are what make it an option of autosummary.
const char* const module = "\n        korvaneLib\n        ---------\n        .. currentmodule:: korvaneLib\n        .. autosummary::\n           :toctree: _generate\n    ";

const char* const store_set_info =
    "Sets the additional information in the HDF5 file associated with the FingerprintStore object.\nThis method writes the additional information to the root attributes of the HDF5 file.\nThe additional information can be used to store any additional details about the data stored in the file.\n\nParameters\n----------\ninfo : str\n    The additional information to be set.\n\nReturn\n-------\nTrue\n";
const char* const store_append_fingerprints =
    "Appends new molecular fingerprint data to the HDF5 file.\n\nThis method takes a vector of molecular fingerprint data in the form of tuples (ID, SMILES, Fingerprint) and appends \nthem to the HDF5 file.\n\nThe new molecular fingerprint data is written to the appropriate datasets within the HDF5 file.\n\nParameters\n----------\nfingerprints : list of tuples\n     A list of tuples containing molecular fingerprint information (ID, SMILES, Fingerprint) where fingerprint is a string of 0 and 1.\n";
// Popcount is the number of 1 bits, so 10110 has 3. Two fingerprints can share no more bits than
// the smaller popcount, so their Tanimoto score cannot exceed the smaller divided by the larger:
// 40 and 50 bits give at most 40 / 50 = 0.8.
const char* const store_perform_clustering_write =
    "Performs inner clustering on the molecular fingerprint data and writes the results to the HDF5 file.\n\nThis method performs inner clustering on the molecular fingerprint data using the specified inner clustering threshold.\nThe inner clustering algorithm groups similar molecular fingerprints together based on their popcount (population count).\nThe results of the inner clustering, such as cluster IDs and compact fingerprints, are written to the appropriate datasets \nwithin the HDF5 file.\n\nThe method ensures that the inner clustering results are accurate and efficiently stored in the HDF5 file.\n\nReturn\n-------\nNone\n";
const char* const store_redo_clustering_write =
    "Re-Performs inner clustering on the molecular fingerprint data using the specified threshold.\n\nParameters\n----------\nthreshold : Float\n    The inner clustering threshold for clustering molecular fingerprints.\n\n";
const char* const store_magic_number_exists =
    "Checks if the magic number exists in the HDF5 file.\n\nThis method reads the root attributes of the HDF5 file and checks if the magic number exists.\nThe magic number is a unique identifier used to verify the integrity of the data stored in the file.\n\nReturn\n-------\nbool (True/False) If the magic number exists, it returns True; otherwise, it returns False.";
const char* const store_set_magic_number =
    "Sets the magic number in the HDF5 file.\n\nThis method writes the magic number to the root attributes of the HDF5 file.\nThe magic number is a unique identifier used to verify the integrity of the data stored in the file.\n\nReturn\n-------\nbool (True/False) if the magic number is successfully set, false otherwise.\n";
// Not found and blank are separate outcomes: this text raises for an ID that is not found, while
// store_delete_fingerprints describes an empty string for a deleted one. Keep the two texts in
// step if either result changes.
const char* const store_get_smiles_for_id =
    "Retrieves the SMILES string associated with a given molecular ID from the HDF5 file.\n\nThis method takes a molecular ID as input and searches for the corresponding molecular data in the HDF5 file.\\\nIt then retrieves the SMILES string associated with the given molecular ID.\n\n.. note: if mapping of molecule-id to index in molecule data table is not performed, it is performed in the background. To perform this mapping,\n         use :func:`build_mol_id_to_index_map()`.\n\nParameters\n----------\nid : str\n    The molecular ID for which the SMILES string needs to be retrieved.\n\nReturns\n-------\nstr The SMILES string associated with the given molecular ID.\n\nRaises\n------\n    std::runtime_error If the molecular ID is not found in the HDF5 file.\n";
const char* const store_build_mol_id_to_index_map =
    "Build the mapping of Molecule ID to index in molecule data table.\n\nThis method builds a map that associates each molecule ID with its corresponding index in the molecule data table.\nThis is required to access SMILES based on the given molecule ID.\n\n";
// The extra step over store_build_mol_id_to_index_map is the saved table. A read-only session can
// build the map, but the map ends with the session because nothing is written.
const char* const store_build_mol_id_index_table =
    "Build the serialized ``MolIdIndexTable`` in the HDF5 file.\n\nThis method builds the molecule ID to index mapping through the molecule data table layer.\nIf the file is opened in write or append mode, the mapping is also stored in the HDF5 file as\n``MolIdIndexTable`` so future sessions can load it faster.\n\nIn read-only mode, the in-memory map can still be built, but the serialized table is not written.\n\n";
const char* const store_update_fingerprints =
    "Updates the molecular fingerprint data in the HDF5 file.\n\nThis method takes a vector of molecular fingerprint data in the form of tuples (ID, SMILES, Fingerprint) as input and\nupdates the corresponding datasets within the HDF5 file.\n\nThe method compares the existing molecular fingerprints with the new fingerprints and updates the HDF5 file accordingly.\n\nParameters\n----------\nfingerprints : list of tuples\n    A vector of tuples containing molecular fingerprint information (ID, SMILES, Fingerprint).\n\nReturns\n-------\nNone\n";
// Duplicates are why the skipped count uses a set. For ids A, A, B with only A stored, the call
// returns 1 and the set has 2 members, so 1 was skipped; the plain list length would suggest 2. A
// tombstone keeps its row, so the rows after it do not move.
const char* const store_delete_fingerprints =
    "Deletes the molecules of the given IDs.\n\n"
    "Each molecule's record is blanked in its popcount bin, its row in the molecule table becomes a tombstone "
    "(get_smiles_for_id answers \"\" for it, and a later update or append of the ID adds it afresh), and the "
    "touched bins are clustered again, so searches no longer find it. IDs that name no stored molecule (unknown, "
    "or already deleted) are skipped. The store must be opened with \"w\" or \"a\".\n\n"
    "Parameters\n----------\nids : list of str\n    The molecule IDs, exactly as stored.\n\n"
    "Returns\n-------\nint\n    How many molecules were deleted; the IDs skipped are len(set(ids)) minus that.\n";
// Defined by its difference from update_fingerprints, so a change there in how unknown IDs are
// treated changes the meaning of this text as well. keep_smiles concerns molecules already stored;
// a new one has no stored SMILES to keep.
const char* const store_update_molecules =
    "update_fingerprints that also gives every molecule it updates the SMILES given with it, whether its record "
    "stays in place or moves to another popcount bin; molecules not stored yet are appended, as there. With "
    "keep_smiles=True every updated molecule keeps its stored SMILES instead (for fingerprints that come "
    "without any).\n\n"
    "Parameters\n----------\nfingerprints : list of tuples\n    (ID, fingerprint bit string, SMILES) of each "
    "molecule.\nkeep_smiles : bool\n    Keep the stored SMILES of the molecules already stored.\n";
// The order callers must follow is begin_write, any number of the listed writes, then commit_write
// or undo_write. Closing the store without a commit counts as an undo, so a script that forgets
// commit_write loses the whole batch.
const char* const store_begin_write =
    "Begins a write that spans several calls. Every write keeps a journal in the file while it runs, so that "
    "one that fails is undone at once and one a kill interrupts is undone when the file is next opened in "
    "mode \"a\". After begin_write, append_fingerprints, update_fingerprints, update_molecules, "
    "delete_fingerprints and clustering all join one journal: commit_write keeps what they wrote, undo_write "
    "(or a kill, or closing the store first) takes all of it back. The store must be opened with \"w\" or "
    "\"a\".\n";
const char* const store_commit_write =
    "Ends the write begun by begin_write and keeps everything written since.\n";
// The promise covers the molecules, not a byte-identical file. Changed bins are clustered again,
// so callers should not expect cluster numbers or member order noted before begin_write to survive
// an undo.
const char* const store_undo_write =
    "Ends the write begun by begin_write by undoing everything written since: the file holds the molecules it "
    "held before begin_write, and the bins that changed are clustered again.\n";
const char* const store_load_data_in_memory =
    "Loads the molecular fingerprint data into memory for efficient access.\n\nThis method reads the necessary molecular fingerprint data from the HDF5 file and stores it in memory for further operations.\nIt is only applicable when the HDF5 file is opened in read-only mode.\n\nIt loads all the cluster-fingerprints and fingerprints into memory for full-memory search.\n\n";
const char* const store_close =
    "Closes the HDF5 file associated with the FingerprintStore object.\n\nThis method closes the HDF5 file, freeing up any system resources that were being used by the file.\nAfter calling this method, any further operations on the HDF5 file will result in an error.\n\nIt is important to call this method when you are done with the FingerprintStore object to ensure proper cleanup and resource management.\n";
const char* const engine_close =
    "The close method closes the fingerprint store file and releases any associated resources.\n\n.. note:: The close method should be called when the FPSearchEngine object is no longer needed to free up system resources.\n\n";
// Unlike engine_top_k, this text gives no order for the hits and no rule for ties at the limit. Do
// not add such a promise here without checking the search itself.
const char* const engine_search =
    "The search method performs a single-query molecular similarity search using the Tanimoto coefficient.\n\nParameters\n----------\nquery : str\n    The query molecular fingerprint string.\nthreshold : float\n    The similarity threshold for filtering the results.\nlimits : int\n    The maximum number of results to return.\n\nReturns\n-------\nA vector of tuples, where each tuple contains the molecule ID and similarity score.\n\n";
const char* const engine_batch_search =
    "The batchSearch method performs a batch molecular similarity search using the Tanimoto coefficient.\n\nParameters\n----------\nqueries : list of str\n    A list of query fingerprint strings.\nthreshold: float\n    The similarity threshold for filtering the results.\nlimits: int\n    The maximum number of results to return for each query.\n\nReturns\n-------\nA list of lists, where each inner list contains tuples, and each tuple contains the molecule ID and similarity score for a query.\n\n";
// Byte order is not numeric order. With k = 2 and hits M3 at 0.9, M2 at 0.8 and M10 at 0.8, the
// answer is M3, M10: the character 1 sorts before 2, so M10 takes the last place and M2 is
// dropped.
const char* const engine_top_k =
    "The k best hits of one query: molecules scoring at least threshold, best first, at most k of them.\n\n"
    "Equal scores come in byte order of the molecule ID as reported, and at the k-th score the IDs that sort "
    "first are kept, so the answer never depends on the order molecules are stored in: it is the same in "
    "memory and disk mode and in _batch_top_k. k <= 0 returns an empty list.\n\n"
    "Parameters\n----------\nquery : str\n    The query fingerprint as a bit string.\nk : int\n"
    "    The number of hits wanted.\nthreshold : float\n    The lowest score a hit may have.\n\n"
    "Returns\n-------\nA list of (molecule ID, score) tuples.\n";
// The bound on held hits is what lets callers estimate memory: 10,000 queries with k = 10 hold at
// most 100,000 hits, however many molecules pass the threshold.
const char* const engine_batch_top_k =
    "_top_k for every query, in input order; at most k hits per query are held while the batch runs.\n\n"
    "Parameters\n----------\nqueries : list of str\n    The query fingerprints as bit strings.\nk : int\n"
    "    The number of hits wanted per query.\nthreshold : float\n    The lowest score a hit may have.\n"
    "n_workers : int\n    Threads for the batch; 0 (the default) takes OpenMP's default (OMP_NUM_THREADS or every core).\n\n"
    "Returns\n-------\nOne list of (molecule ID, score) tuples per query.\n";
// The count is not capped by a k. If 250 molecules reach the threshold, _top_k with k = 100 lists
// 100 of them and this reports 250.
const char* const engine_count =
    "How many molecules score at least threshold against the query, counted without building the hit list; "
    "the length of _top_k's answer with k large enough.\n\n"
    "Parameters\n----------\nquery : str\n    The query fingerprint as a bit string.\nthreshold : float\n"
    "    The lowest score a hit may have.\n\nReturns\n-------\nint\n";
// An empty string and None mean different things: the molecule exists but its SMILES was too long
// to store, or the ID is not in the database. Callers must test for None rather than for a false
// value. As each call passes over the table once, one call with many IDs costs less than one call
// per ID.
const char* const store_smiles_of =
    "The stored SMILES of each ID of a list (as searches report IDs; \"\" when it was too long to store), None "
    "for an ID the database does not hold: one pass over the molecule table.\n";
const char* const store_look_up =
    "The stored molecule of an ID (as searches report it): (fingerprint bit string, SMILES), or None when "
    "the file holds no live molecule of that ID. The SMILES is \"\" when it did not fit the table.\n";
// Character i of the bit string lands in word i / 64 at bit 63 - i % 64. A 1 followed by 63 zeros
// is therefore 0x8000000000000000, character 63 is the lowest bit of word 0, and character 64 is
// the highest bit of word 1. C-contiguous means that row i starts at word i * fp_words, with no
// gaps between rows.
const char* const store_append_arrays =
    "append_fingerprints for fingerprints given as words: molecule i has the ID ids[i], the SMILES smiles[i] and "
    "the fingerprint fps[i], a row of the file's fp_words uint64 words as records hold them (bit-string "
    "character 0 is the highest bit of word 0, as getCompactFingerPrintArray reads it). The same checks, "
    "warnings and journal as append_fingerprints; it stores exactly what append_fingerprints stores for the same "
    "molecules.\n\n"
    "Parameters\n----------\nids : list of str\n    The molecule IDs.\nfps : numpy.ndarray\n"
    "    C-contiguous uint64 array of shape (n, layout.fp_words).\nsmiles : list of str\n    The SMILES texts.\n";
// Not the number of molecules: with 10 rows of which 3 are tombstones, this is 10 while
// store_live_ids lists 7 IDs. It is the right upper bound for paging with store_read_rows.
const char* const store_table_rows =
    "rows of the molecule table, the tombstones of deleted molecules included.";
// NumPy pads shorter items of an S array with zero bytes and strips trailing ones on reading. That
// loses nothing here because an ID may not contain a NUL character, see record_layout_id_problem.
const char* const store_live_ids =
    "The IDs of the molecules the file holds (deleted ones aside), in the order of the molecule table, as a NumPy "
    "array of bytes ('S'); decode them as UTF-8 (an ID that is not UTF-8 keeps its bytes).\n";
// In a table of 10 rows, start = 8 and count = 5 cover rows 8 and 9, and if row 9 is a tombstone
// one molecule comes back. A paging loop must therefore advance by count, not by the number of
// molecules returned, and must not take an empty page for the end of the table.
const char* const store_read_rows =
    "The molecules among rows [start, start + count) of the molecule table (cut at its end; see table_rows), "
    "deleted ones left out, in table order, as a dict of NumPy arrays: \"ids\" (bytes, 'S'), \"popcounts\" "
    "(int32), with smiles=True \"smiles\" (bytes, 'S'; b\"\" when none is stored) and with fps=True \"fps\" "
    "(uint64, shape (n, layout.fp_words), as append_arrays takes them). Every row is checked to point at its "
    "own record in its bin; RuntimeError \"Invalid database file ...\" otherwise.\n";
// Two cases need care in callers: the popcount limits are None for a file without bins, and a mean
// cluster size, clustered_molecules / clusters, has no value when clusters is 0.
const char* const store_statistics =
    "The file's bins and clusters as a dict: popcount_bins, popcount_min and popcount_max (None without bins), "
    "clustered_bins (bins with cluster fingerprints), clusters, clustered_molecules and largest_cluster.\n";
// The result reads the opposite way to a success flag: an empty string means the ID is acceptable.
// The limit counts bytes, not characters, so 32 two-byte UTF-8 letters make 64 bytes and exceed
// the 63 of the sample message.
const char* const record_layout_id_problem =
    "Why id cannot be a molecule's ID (\"contains a NUL character\", \"has 64 bytes; the limit is 63\"), or \"\" "
    "when it can: the rule append_fingerprints and update_fingerprints refuse IDs by, and by which "
    "delete_fingerprints and get_smiles_for_id find no molecule.\n";
// Cutting where a character begins can give fewer bytes than the limit: if byte 8 is the second
// half of a two-byte character and the limit is 8, the result has 7 bytes. Different long IDs can
// share one reported form, which is why the text speaks of the one stored molecule it names.
const char* const record_layout_reported_id =
    "The ID as searches on a file of this layout report it: cut to reported_id_bytes where a UTF-8 character "
    "begins, bytes that are not UTF-8 replaced by U+FFFD. Look-ups, updates and deletes take this form too, for "
    "the one stored molecule it names.\n";
// Nesting works like a stack per thread. After captures A and then B begin, lines go to B, and
// once B ends they go to A again. Lines printed by worker threads are not captured by the thread
// that started them.
const char* const begin_capture =
    "Captures the lines korvane prints from this thread from now on, instead of writing them to standard "
    "output and standard error; returns the capture's token, for _next_message and _end_capture. Captures "
    "nest: a line goes to the thread's innermost; lines of other threads print as before.\n";
const char* const end_capture =
    "Ends the capture of this token (opened on this thread); its lines not read yet stay for _next_message.\n";
// None has two meanings, a timeout or an ended and emptied capture, so a reader must know whether
// _end_capture has run. After that call, reading until None drains what is left. Waiting without
// the interpreter lock lets other Python threads run and produce the lines being waited for.
const char* const next_message =
    "The oldest line of the capture of this token as (stream, text, done): stream \"stdout\" or \"stderr\", "
    "text without its line end, done the molecules the line reports finished (the clustering's line per bin; "
    "else 0); waits up to timeout_seconds for one, without the interpreter lock. None on timeout, or at once "
    "when the capture has ended and no line of it is left.\n";
// Here a and b are the on bits of the two fingerprints and c the shared ones: a = 8, b = 9, c = 7
// gives 7 / 10. In double precision that quotient equals the literal 0.7, so the hit passes a
// threshold of 0.7. The nearest single-precision value to 0.7 is slightly smaller, which is why
// borderline cases need this separate variant.
const char* const engine_top_k_exact =
    "_top_k scored as RDKit's TanimotoSimilarity scores: each hit's score is the double-precision quotient "
    "c / (a + b - c), a hit is admitted when that quotient is at least threshold (a double), and equal "
    "quotients come in byte order of the molecule ID. The same walk as _top_k; only the scores differ.\n\n"
    "Parameters\n----------\nquery : str\n    The query fingerprint as a bit string.\nk : int\n"
    "    The number of hits wanted.\nthreshold : float\n    The lowest quotient a hit may have.\n\n"
    "Returns\n-------\nlist of (str, float)\n";
const char* const engine_batch_top_k_exact =
    "_top_k_exact for every query, in input order; n_workers as in _batch_top_k.\n\n"
    "Returns\n-------\nOne list of (molecule ID, score) tuples per query.\n";
// Pairs with _top_k_exact, not with _top_k. A molecule right at the threshold may be counted by
// one scoring and not by the other.
const char* const engine_count_exact =
    "How many molecules' quotient c / (a + b - c) is at least threshold, as _top_k_exact admits them.\n\n"
    "Returns\n-------\nint\n";
// The popcount window follows from the score bound: a query with 40 on bits at threshold 0.8 can
// only match popcounts 32 to 50. When the cut rises to 0.9, because k better hits are already
// held, the window shrinks to 36 to 44.
const char* const engine_window_scan =
    "_top_k without the clusters: every bin of the query's popcount window that can still hold a hit is scored "
    "whole, with the same kernels and the same rising cut. The same answer as _top_k; a baseline for "
    "benchmarks, which shows what the clusters save.\n\n"
    "Parameters\n----------\nquery : str\n    The query fingerprint as a bit string.\nk : int\n"
    "    The number of hits wanted.\nthreshold : float\n    The lowest score a hit may have.\n\n"
    "Returns\n-------\nA list of (molecule ID, score) tuples.\n";
// The choice changes the work done, not the result, so two paths that disagree on a query point to
// an error in one of them. Asking for columns is no guarantee that they are used, since bins
// without them are walked.
const char* const engine_path =
    "the path every search of this engine takes to a bin's members: \"auto\" (the default: per query and bin the "
    "cheapest of the three), \"clusters\" (the cluster walk, with whole bins scored one by one), \"columns\" "
    "(every bin through its columns; bins without columns are walked) or \"scan\" (every bin scored whole). "
    "Every path gives the same answer; benchmarks and tests compare them.";
// A column holds one bit position across the members of a bin. For a query with 40 on bits out of
// 1024, only 40 columns are read to count the shared bits; with the popcounts known, that count is
// enough for c / (a + b - c).
const char* const engine_columns =
    "whether the engine keeps every bin's members as columns (memory mode, unless opened with columns=False): "
    "a query then reads only its own on bits' columns where it would otherwise score most of a bin.";
const char* const engine_column_bytes = "bytes the engine's columns take (0 without them).";
const char* const store_fp_params_json =
    "input fingerprint parameters as JSON format.";
const char* const store_info =
    "any additional information stored in the database file.";
const char* const store_mol_id_max_chars =
    "maximum allowed length of molecule ID.";
const char* const store_fp_bits_size =
    "size of fingerprint in bits.";
const char* const store_inner_clustering_threshold =
    "inner clustering threshold.";
const char* const num_mols =
    "total number of molecules in the database.";
const char* const engine_fp_store =
    "FingerprintStore object";
const char* const engine_kernel =
    "name of the scoring kernels this engine uses (e.g. \"avx512-1024\", \"popcnt-1024\"); KORVANE_ISA=scalar "
    "limits them to the scalar ones.";
const char* const record_layout =
    "Record geometry of a database file: words of molecule ID, fingerprint words, popcount word index and record "
    "size, and the limits every file keeps.";
const char* const record_layout_for_new_file =
    "The layout a new file with mol_id_max_chars and fp_bits gets; ValueError when either is out of range.";
const char* const store_layout =
    "record geometry of the file (a RecordLayout).";
// Needs only a fingerprint size, so it can be answered before an engine exists; engine_kernel
// reports what an existing engine uses.
const char* const search_kernel =
    "Name of the scoring kernels a search engine would use for fp_bits-bit fingerprints on this processor.";
// Offsets of 0, 2, 2, 5 describe three queries with 2, 0 and 3 hits; the extra last entry spares
// the final query a special case. The big-endian reading matters because np.packbits puts
// character 0 in the highest bit of the first byte. A native uint64 view on a little-endian
// machine would reverse the bytes of each word and give wrong scores without an error.
const char* const engine_batch_top_k_arrays =
    "_batch_top_k_exact (or with exact=False _batch_top_k) of queries given as fingerprint words, answered as "
    "arrays: no text and no Python object per hit.\n\n"
    "Parameters\n----------\nqueries : numpy.ndarray\n    C-contiguous uint64, shape (n, fp_bits // 64): each "
    "row a query's fingerprint, bit string character 0 the highest bit of word 0 (np.packbits of the bits, read "
    "as big-endian 8-byte words).\nk : int\n    The number of hits wanted per query.\nthreshold : float\n"
    "    The lowest score a hit may have.\nexact : bool\n    Score by the double-precision quotient "
    "c / (a + b - c), as _top_k_exact (default), or by the engine's single-precision product.\nn_workers : int\n"
    "    Threads for the batch, as in _batch_top_k.\nmetric : str\n    \"tanimoto\" (default), \"dice\", "
    "\"cosine\" or \"tversky\", each scored as RDKit's similarity of that name computes it in double precision "
    "(other metrics than Tanimoto are always exact).\nalpha, beta : float\n    Tversky's weights of the query's "
    "and the molecule's own bits (0 or more; 1 and 1 is Tanimoto).\nordered : bool\n    False: each query's hits "
    "in the order the search found them, not best first (a set, of any size, without the cost of ordering it).\n\n"
    "Returns\n-------\n(offsets, ids, scores): query i's hits, best first, are rows offsets[i] to offsets[i + 1] "
    "- 1; offsets is int64 of n + 1 entries, ids bytes of the width of the longest ID (dtype 'S<width>', "
    "UTF-8), scores float64 (float32 when exact is False). Equal scores come in byte order of the IDs.\n";
const char* const engine_count_arrays =
    "_count_exact (or with exact=False _count) of every query given as in _batch_top_k_arrays, by its metric, "
    "alpha and beta.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    uint64, one count per query.\n";
// These numbers are the key to the rows and cols of _similar_pairs. They are not rows of the
// molecule table, because the order differs and some molecules are left out, so look up IDs in
// this result rather than in store_live_ids.
const char* const engine_pair_molecules =
    "The molecules that _similar_pairs numbers, in their order (bins by rising popcount, members as stored; "
    "molecules in no cluster, empty fingerprints among them, are left out, as searches leave them). Memory mode "
    "only.\n\n"
    "Returns\n-------\n(ids, popcounts, words): ids a NumPy array of dtype 'S<width>' (UTF-8), popcounts "
    "uint32, and with words=True the fingerprints as _batch_top_k_arrays takes queries (uint64, one row per "
    "molecule), else None.\n";
// The upper end of a range is exclusive. Ten clusters split as 0 to 4, 4 to 8 and 8 to 10 cover
// each cluster once, with no overlap at the borders.
const char* const engine_pair_clusters =
    "The number of clusters that _similar_pairs takes its ranges of (memory mode only).\n";
// A candidate is judged by its nearest pick. Distances 0.9 and 0.2 to the two picks so far count
// as 0.2, while 0.5 and 0.4 count as 0.4, so the second candidate wins. As ties go to the first
// row, reordering the input can change the picks even with the same seed.
const char* const pick_diverse =
    "MaxMin diversity picking of n of the fingerprints (a C-contiguous uint64 array, a row of words per "
    "fingerprint, as _pair_molecules(words=True) gives them) by Tanimoto distance, 1 - the double quotient, as "
    "RDKit's MaxMinPicker.LazyBitVectorPick picks from the same fingerprints in the same order: each pick the "
    "fingerprint farthest from all picks before it, the first of equals. The first picks are first_picks (rows), "
    "or one drawn from seed as RDKit draws it (negative: a random seed).\n\n"
    "Returns\n-------\nnumpy.ndarray\n    uint64, the rows of the picks in the order they were made.\n";
// Tversky is c / (c + alpha * (a - c) + beta * (b - c)), with a the query's bits, so it depends on
// direction. For popcounts 4 and 6 with 3 shared, alpha = 1 and beta = 0 give 3 / 4 = 0.75 one way
// and 3 / 6 = 0.5 the other. At threshold 0.6 the pair is still returned, with NaN for the failing
// direction, so callers must expect NaN in both scores and back.
const char* const engine_similar_pairs =
    "The pairs of a molecule in clusters first_cluster to last_cluster - 1 of this engine and a molecule of right "
    "that score threshold (above 0, at most 1) or more under metric (alpha, beta as in _batch_top_k_arrays), "
    "scored as the exact searches score them. Both engines in memory mode. With right this engine itself, each "
    "pair of its molecules comes once, in the row of the one numbered first (see _pair_molecules), and never a "
    "molecule with itself.\n\n"
    "Returns\n-------\n(rows, cols, scores, back): each pair once, rows the numbers of this engine's molecules, "
    "cols right's (uint32), scores (float64) the score of the column's molecule against the row's as the query. "
    "back is None for a metric that scores a pair alike both ways; else (Tversky with unequal weights) the score "
    "of the row's molecule against the column's. A score below the threshold is NaN.\n";
// With k = 2, scores 0.9 and 0.5 in one part and 0.8 in the other merge to 0.9 and 0.8. Each part
// should have been searched with at least this k, since a hit already cut from its part cannot
// come back here. Mixing float32 and float64 is refused because the same score can round
// differently in each and upset the order.
const char* const merge_top_k =
    "The k best hits per query of two answers to the same queries, each a triple (offsets, ids, scores) as "
    "_batch_top_k_arrays returns it: best first, equal scores in byte order of the IDs (a prefix first), and "
    "where even the IDs agree a's hit before b's. The parts must be best first in that order and scored alike "
    "(both float64 or both float32); ValueError names the part that is not. k <= 0 keeps no hit.\n\n"
    "Returns\n-------\n(offsets, ids, scores), the ids as wide as the longest kept.\n";
// Builds the per-hit Python objects that the array form avoids, so it suits small answers or final
// display better than large batches.
const char* const hit_lists =
    "The hits of a triple (offsets, ids, scores), as _batch_top_k_arrays returns it, as one list of (molecule ID, "
    "score) tuples per query: the IDs decoded as UTF-8, the scores as Python floats.\n";

}  // namespace docstrings
