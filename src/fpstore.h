// FingerprintStore: one database file of CFP records in popcount bins, the
// molecule table and the clusters of every bin.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "innerClustering.h"
#include "lib.h"
#include "molDataTable.h"

/// What the store holds for one molecule.
struct StoredMolecule {
    std::string bits;    // the fingerprint as a bit string of the file's length
    std::string smiles;  // as stored ("" when it did not fit)
};

/// The live molecules of a range of molecule-table rows, in table order.
struct MoleculeBlock {
    std::vector<std::string> ids;
    std::vector<std::string> smiles;   // as stored; empty unless asked for
    std::vector<int> popcounts;
    std::vector<uint64_t> fingerprints;  // the file's fpWords words each, as records hold them; empty unless asked for
};

/// The bins and clusters of a file, as `korvane info` shows them.
struct StoreStatistics {
    uint64_t bins = 0;
    int minPopcount = -1;  // -1 without bins
    int maxPopcount = -1;
    uint64_t clusteredBins = 0;  // bins with cluster fingerprints
    uint64_t clusters = 0;
    uint64_t clusteredMolecules = 0;
    uint64_t largestCluster = 0;
};

class FingerprintStore {
public:
    using Molecules = std::vector<std::tuple<std::string, std::string, std::string>>;

    FingerprintStore(const std::string& filename, int molIdMaxLength, std::string mode, int fpSize,
                     std::string fp_params, std::string info, float clusterThreshold, std::string clusterMode,
                     bool clusterParallel);
    ~FingerprintStore();
    FingerprintStore(const FingerprintStore&) = delete;
    FingerprintStore& operator=(const FingerprintStore&) = delete;

    /// How every entry point enters a store -- its own, the search engine's
    /// and close -- in one order, so that no two of them can deadlock:
    ///   1. the store's use lock: shared to read, exclusive to write, load or
    ///      cluster. Both are tried, not waited for: a store that another
    ///      thread is using in a conflicting way refuses with
    ///      "The fingerprint store is busy in another thread". Closing waits
    ///      instead, for running searches and clustering to end;
    ///   2. the store is open ("The fingerprint store is closed" otherwise;
    ///      closing needs nothing);
    ///   3. the HDF5 lock (utils::H5Guard), except for searches: they take
    ///      it around each read of the file, so that the threads of a batch
    ///      search can read while the calling thread holds the store.
    /// Code that holds an Access calls only the store's internal operations
    /// (leading underscore), never another entry point.
    class Access {
    public:
        enum class Kind { read, write, close, search };
        Access(const FingerprintStore& store, Kind kind);
        /// Called when a close has to wait for the store (lets tests see
        /// that it waits without sleeping); null for none.
        static void setWaitHook(void (*hook)());
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;

    private:
        std::shared_lock<std::shared_mutex> _shared;
        std::unique_lock<std::shared_mutex> _exclusive;
        std::unique_ptr<utils::H5Guard> _h5;
    };

    /// Releases every HDF5 object the store holds; safe to repeat.
    void close();
    bool isOpen() const { return _file != nullptr; }

    static std::string _getPopCountGroupName(int popCount) { return h5names::popCountBin(popCount); }
    bool magicNumberExists();
    bool setMagicNumber();
    bool setInfo(std::string info);

    int getMolIdMaxLength();
    int getFPBitsSize();
    float getInnerClusteringThreshold();
    std::string getFingerprintParameters();
    std::string getInfo();
    uint64_t getNumberOfMolecules();
    std::vector<int> getPopCountBins();
    /// The file's record geometry (all zero for a foreign file without one).
    RecordLayout layout() const { return _layout; }

    // Appending.
    void AppendFingerprints(Molecules fingerprints);
    /// AppendFingerprints of count molecules whose fingerprints are given as
    /// words: molecule i has ID ids[i], SMILES smiles[i] and the
    /// wordsPerMolecule words from fingerprints + i * wordsPerMolecule, as
    /// a record holds them (bit-string character 0 is the highest bit of
    /// word 0). wordsPerMolecule must be the file's fingerprint words.
    void appendArrays(const std::vector<std::string>& ids, const uint64_t* fingerprints, size_t count,
                      size_t wordsPerMolecule, const std::vector<std::string>& smiles);
    std::vector<dt_mol_fp_data> _buildSortedMolFpData(const Molecules& fingerprints);

    // Reading the molecules (exports, the package's checks and statistics).
    /// Rows of the molecule table, deleted molecules' tombstones included.
    uint64_t tableRows();
    /// The IDs of the live molecules, in table order.
    std::vector<std::string> liveIds();
    /// The live molecules among rows [start, start + count) of the molecule
    /// table (cut at its end), with their SMILES and fingerprints when asked
    /// for; every row is checked to point at its own record in its bin.
    MoleculeBlock readRows(uint64_t start, uint64_t count, bool withSmiles, bool withFingerprints);
    StoreStatistics statistics();
    void _saveFpMolData(std::vector<dt_mol_fp_data>& sortedMolFpData);

    // Loading for search (read-only stores).
    void loadDataInMemory(bool onlyClusterFPs);
    bool _populateDataInMemory(bool onlyClusterFPs);
    void freeMemory();
    /// The loaded bins, shared with whoever searches them; null when none.
    std::shared_ptr<const LoadedBins> loadedBins() const { return _loaded; }
    /// From now on the loaded data serves a search engine: loading and
    /// freeing refuse, so the engine never reads data swapped under it.
    void _serveEngine() { _servesEngine = true; }
    /// The engine's close, once the store is closed: no one else can reach
    /// the loaded data any more.
    void _dropLoaded() {
        _servesEngine = false;
        _loaded.reset();
    }

    // Updating, lookups and forwards.
    void updateFingerprints(Molecules fingerprints);
    /// updateFingerprints that gives every molecule it updates the SMILES
    /// given with it, whether its record stays in place or moves; with
    /// keepSmiles every updated molecule keeps its stored SMILES instead.
    void updateMolecules(Molecules fingerprints, bool keepSmiles);
    void _saveModifiedFpMolData(std::vector<dt_mol_fp_data>& sortedMolFpData,
                                std::vector<TMolData> sortedExistingMolsData);
    /// Deletes the molecules of the given IDs: each record is blanked in its
    /// bin, its table row becomes a tombstone (the table's deleted-row mark) and the touched
    /// bins are clustered again. IDs that name no live molecule (unknown,
    /// already deleted) are skipped; returns how many molecules were deleted.
    uint64_t deleteFingerprints(std::vector<std::string> ids);
    std::string getSmilesFromID(std::string id);
    /// The live molecule with this ID (as searches report it), or nothing.
    std::optional<StoredMolecule> lookUp(const std::string& id);
    void buildMolIdToIndexMap();
    void buildMolIdIndexTable();
    void performInnerClusteringAndWrite();
    /// Sets the threshold, clusters again every bin not clustered at it, and
    /// stores it as the root attribute.
    void reDoInnerClusteringInMemory(float threshold);
    /// Molecules of the file that no cluster holds (appended after the last
    /// clustering), summed over the bins.
    uint64_t countUnclusteredRecords();

    /// Every write (append, update, delete) keeps a journal in the file while
    /// it runs: the lengths of the bins and the table before it, and every
    /// record and table chunk it overwrites, flushed before its first write. A write
    /// that fails is undone at once; one a kill interrupts is undone at the
    /// next opening in mode "a" (read-only openings refuse the file until
    /// then). beginWrite makes one journal span several calls: appends,
    /// updates, deletes and clustering join it until commitWrite; undoWrite
    /// (or a kill, or closing without commitWrite) undoes all of them.
    void beginWrite();
    void commitWrite();
    void undoWrite();

    // For the search engine, which holds an Access while it calls these.
    /// Words [startWord, endWord) of bin popCount's members, read from the
    /// file and checked (against clusterFp, their cluster's fingerprint
    /// record, unless null); the caller holds an Access.
    FreeArray<uint64_t> _readMembers(int popCount, uint64_t startWord, uint64_t endWord,
                                     const uint64_t* clusterFp) const;
    const std::vector<int>& _bins() const { return _popCountBins; }

    /// Every record's popcount word equals the bits set in its fingerprint
    /// words and its bin's popcount (so scores never index past the
    /// reciprocal table, and a bin's popcount bounds its members' scores);
    /// throws std::runtime_error naming where otherwise.
    void _checkRecords(const uint64_t* records, size_t words, int popCount, const std::string& where) const;
    /// _checkRecords, and every record's fingerprint words are covered by
    /// clusterFp's (else the cluster's score bound would hide it).
    void _checkMembers(const uint64_t* records, size_t words, const uint64_t* clusterFp, int popCount,
                       const std::string& where) const;
    /// The coverage half of _checkMembers alone.
    void _checkCoverage(const uint64_t* records, size_t words, const uint64_t* clusterFp,
                        const std::string& where) const;

    const std::string MagicFingerPrintNumberValue = "korvane-search-892167801775531034751912048751";
    const std::string MagicFingerPrintNumberKey = h5names::magicNumber;
    const std::string _filename;
    const std::string _ClusterIdDataSetName = h5names::clusterIDs;
    const std::string _popCountDatasetName = h5names::popCountArray;
    const std::string _popCountBinsGroupName = h5names::popCountBins;
    const std::string _clustersGroupName = h5names::clusters;
    const std::string _clustersFPGroupName = h5names::clusterFP;
    const std::string _fpArrayInClusterGroupName = h5names::fpArrayInCluster;

private:
    /// This process's claim on a file it holds open for writing.
    class WriterClaim;

    bool _isWritable() const { return _file_mode == "w" || _file_mode == "a"; }
    void _openFile();
    /// Everything after opening: tables, magic number, attributes, agent.
    void _setUp(const std::string& clusterMode, bool clusterParallel);
    void _requireGeometry() const;
    bool _magicNumberExists();
    bool _writeRootAttributes();
    bool _populateRootAttributes();
    void _readPopCountArray();
    void _checkPopCountArray() const;
    /// The bin groups are exactly those "popCountArray" lists, and a file
    /// with bins has its molecule table.
    void _checkBinsAgainstPopCountArray() const;
    /// A file whose last write a kill interrupted: in mode "a" the write is
    /// undone (or, a clustering run, finished); read-only openings refuse it
    /// (an interrupted clustering aside). Marks an older korvane left are
    /// handled as it did.
    /// A read-only opening of a file whose write a kill interrupted: refused,
    /// with what to do.
    void _refuseInterruptedWrite();
    void _repairInterruptedWrites();
    void _undoAppend(const std::string& undo);
    /// Clusters every bin not complete at threshold and records threshold as
    /// the file's, then removes the mark that said the run was under way.
    void _finishClustering(const char* mark, float threshold);
    /// An exception's text when a read-only opening finds a write under way:
    /// interrupted, or running in this or another process.
    std::string _writeUnderWay(const std::string& interrupted) const;

    // The journal (see beginWrite).
    /// Runs write under a journal of its own, or under the one already open.
    template <typename F>
    void _journaled(const char* operation, F&& write);
    void _beginJournal(const char* operation);
    /// Notes, unless noted before, the length of these bins.
    void _noteBins(const std::set<int>& popCounts);
    /// Notes, unless noted before, the records at (popcount, word offset).
    void _noteRecords(const std::vector<std::pair<int, hsize_t>>& records);
    /// Notes, unless noted before, every row the table held before the
    /// write in the chunks of these rows: HDF5 may write a compressed chunk
    /// it changes where the old one lay, so whole chunks are kept.
    void _noteTableRows(const std::vector<uint64_t>& rows);
    /// _noteTableRows for the chunk that appended rows go into first.
    void _noteTableEnd();
    /// Flushes the notes: from here on the write may change the file.
    void _journalReady();
    void _commitJournal();
    void _undoJournal();
    /// _undoJournal after a failed write; when it fails too, the journal
    /// stays for the next opening and this store writes no more.
    void _undoAfterFailure() noexcept;
    void _forgetJournal();
    /// Writes the root attribute that says a clustering run is under way,
    /// and flushes; _clearMark flushes the run, removes a mark and flushes again.
    void _markClustering(float threshold);
    void _clearMark(const char* mark);
    [[noreturn]] void _refuseAfterFailedUndo() const;
    void _writePopCountArray();
    void _addPopCountBins(const std::set<int>& popCounts);
    /// The working records of n molecules, sorted by popcount: molecule i
    /// has the ID id(i) (checked first, for all of them) and the SMILES
    /// smiles(i); fill(i, record) writes the fingerprint and popcount words
    /// of its zeroed record.
    std::vector<dt_mol_fp_data> _buildRecords(size_t n, const std::function<const std::string&(size_t)>& id,
                                              const std::function<const std::string&(size_t)>& smiles,
                                              const std::function<void(size_t, uint64_t*)>& fill);
    /// The prelude of an append (empty batch, read-only store) and its
    /// journaled write of the records build() makes.
    void _append(size_t n, const std::function<std::vector<dt_mol_fp_data>()>& build);
    /// The fingerprint words of molecules whose rows give their bins and
    /// record offsets, one read per run of nearby records.
    std::vector<uint64_t> _readFingerprints(const std::vector<std::string>& ids, const std::vector<int>& popcounts,
                                            const std::vector<uint64_t>& offsets);
    /// Which SMILES an updated molecule keeps.
    enum class SmilesRule {
        givenWhenMoved,  // update_fingerprints: the stored one unless the record moves
        given,
        stored,
    };
    void _updateWith(Molecules fingerprints, SmilesRule rule);
    void _update(std::vector<dt_mol_fp_data>& records, SmilesRule smiles);
    void _saveModified(std::vector<dt_mol_fp_data>& records, const std::vector<TMolData>& existing,
                       const std::vector<uint64_t>& rowIndex, SmilesRule smiles);
    uint64_t _delete(std::vector<std::string> ids);
    /// Before an update or a delete writes: every stored row it uses (ids[i]'s
    /// is rows[i]) points at a whole record of that molecule inside its bin's
    /// "cfpData".
    void _checkRowsPointIntoBins(const std::vector<std::string>& ids, const std::vector<TMolData>& rows);
    void _load(bool onlyClusterFPs);
    void _populateClustersInMemory(int popCount, dt_inner_clusters_fingerprints& record, bool onlyClusterFPs);
    void _refuseWhileServing(const char* what) const;
    H5::Group _binsGroup();
    [[noreturn]] static void _missingPath(const std::string& name);

    mutable std::shared_mutex _useMutex;
    std::unique_ptr<WriterClaim> _writerClaim;
    std::unique_ptr<H5::H5File> _file;
    std::string _file_mode;
    std::string _fp_params;
    std::unique_ptr<MolDataTable> _molDataTable;
    std::unique_ptr<InnerClusteringAgent> _innerClusteringAgent;
    std::map<int, H5::Group> _popCountToClustersGroupMap;
    std::unique_ptr<H5::Group> _root_group;
    std::vector<int> _popCountBins;
    RecordLayout _layout;
    float _innerClusteringThreshold = 0.2f;
    /// Tombstone rows of the molecule table (root attribute "deletedMolecules").
    uint64_t _deleted = 0;
    std::string _info;
    std::shared_ptr<const LoadedBins> _loaded;
    std::atomic<bool> _servesEngine{false};
    /// False for a foreign file opened without the magic check and without
    /// geometry attributes: record operations refuse it.
    bool _hasGeometry = true;
    /// The journal of the write under way, if any (see beginWrite).
    bool _journalOpen = false;
    bool _sharedWrite = false;  // begun by beginWrite
    std::string _journalOperation;
    std::set<int> _notedBins;
    std::set<std::pair<int, hsize_t>> _notedRecords;
    std::set<uint64_t> _notedChunks;  // of the molecule table
    uint64_t _journalTableRows = 0;   // the table's rows before the write
    unsigned _journalNotes = 0;       // table notes written
    /// A failed write could not be undone here: the next opening does it.
    bool _undoFailed = false;
    /// Opening a file with a journal to undo.
    bool _undoing = false;
};
