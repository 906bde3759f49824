// StoreReader: the read side of a database file. It opens and checks the
// file and serves what reads it: the search engine (loaded bins, member
// reads) and look-ups, exports and statistics. The write side
// (FingerprintStore's StoreWriter) works on a reader it is given.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "columns.h"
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

/// What a write leaves in the file while it runs: the reader refuses a file
/// that holds them, the writer undoes or finishes them.
namespace storeFile {
// Root attributes an older korvane kept while it wrote. Its append's mark
// records what it takes to undo the append; after its update or delete
// nothing can be undone; after its delete's clustering, old clusters may
// still hold deleted molecules.
const char* const kAppendMark = "appendInProgress";
const char* const kUpdateMark = "updateInProgress";
const char* const kDeleteMark = "deleteInProgress";
const char* const kDeleteClusteringMark = "deleteClusteringPending";
// Root attribute (the threshold) while a clustering run is under way: a run
// a kill stopped is finished at the next writable opening.
const char* const kClusteringPending = "clusteringPending";
// The journal of the write under way: a group whose attributes hold what
// the file was before the write and whose datasets hold every bin length,
// record and row the write changes, as they were. Its attribute "operation"
// is written last: a journal without it never covered a write.
const char* const kJournal = "writeJournal";
const char* const kJournalOperation = "operation";

/// The journal's operation as a subject ("An update of") and as an object ("update of").
std::pair<std::string, std::string> describe(const std::string& operation);
/// An ID as messages show it: control characters escaped, an ID too long
/// for the table cut short.
std::string shownId(const std::string& id);
/// Whether a store of this process holds filename for writing.
bool writeHeldHere(const std::string& filename);
/// Whether another process holds the write lock beside filename.
bool writeLockedElsewhere(const std::string& filename);
}  // namespace storeFile

class StoreReader {
public:
    /// Opens filename read-only and checks it; loads nothing.
    explicit StoreReader(const std::string& filename);
    ~StoreReader();
    StoreReader(const StoreReader&) = delete;
    StoreReader& operator=(const StoreReader&) = delete;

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
    /// (leading underscore) and those documented for a holder, never
    /// another entry point.
    class Access {
    public:
        enum class Kind { read, write, close, search };
        Access(const StoreReader& store, Kind kind);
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

    /// Releases every HDF5 object the reader holds; safe to repeat. Waits
    /// for running searches.
    void close();
    bool isOpen() const { return _file != nullptr; }
    const std::string& filename() const { return _filename; }
    /// The file's record geometry (all zero for a foreign file without one).
    RecordLayout layout() const { return _layout; }

    bool magicNumberExists();
    int getMolIdMaxLength();
    int getFPBitsSize();
    float getInnerClusteringThreshold();
    std::string getFingerprintParameters();
    std::string getInfo();
    uint64_t getNumberOfMolecules();
    std::vector<int> getPopCountBins();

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
    std::string getSmilesFromID(std::string id);
    /// The live molecule with this ID (as searches report it), or nothing.
    std::optional<StoredMolecule> lookUp(const std::string& id);
    /// The stored SMILES of each live molecule of ids (as searches report
    /// them), nothing for the others: one pass over the molecule table.
    std::vector<std::optional<std::string>> smilesOf(const std::vector<std::string>& ids);
    void buildMolIdToIndexMap();
    /// Molecules of the file that no cluster holds (appended after the last
    /// clustering), summed over the bins.
    uint64_t countUnclusteredRecords();

    // Loading for search (read-only stores).
    void loadDataInMemory(bool onlyClusterFPs);
    void freeMemory();
    /// The loaded bins, shared with whoever searches them; null when none.
    std::shared_ptr<const LoadedBins> loadedBins() const { return _loaded; }

    // Serving a search engine.
    /// Loads the bins (only the cluster fingerprints with membersOnDisk) for
    /// an engine and from then on serves it: loading and freeing refuse, so
    /// the engine never reads data swapped under it.
    std::shared_ptr<const LoadedBins> serveEngine(bool membersOnDisk);
    /// The engine's close, once the reader is closed: no one else can reach
    /// the loaded data any more.
    void releaseEngine() {
        _servesEngine = false;
        _loaded.reset();
    }
    /// The popcounts of the bins, ascending.
    const std::vector<int>& bins() const { return _popCountBins; }
    /// Words [startWord, endWord) of bin popCount's members, read from the
    /// file and checked (against clusterFp, their cluster's fingerprint
    /// record, unless null); the caller holds an Access of kind search.
    FreeArray<uint64_t> readMembers(int popCount, uint64_t startWord, uint64_t endWord,
                                    const uint64_t* clusterFp) const;
    /// The columns the file keeps for bin popCount, when it keeps them and
    /// the reader serves searches from disk; null otherwise.
    const StoredColumns* storedColumns(int popCount) const;
    /// The columns cols of bin popCount as bitmaps, column k of cols at
    /// k * words(), read from the file; the caller holds an Access of kind search.
    std::vector<uint64_t> readColumns(int popCount, const std::vector<uint32_t>& cols) const;
    /// Records read from the file: record i at words + at[i].
    struct MemberRecords {
        std::vector<uint64_t> words;
        std::vector<size_t> at;
        const uint64_t* record(size_t i) const { return words.data() + at[i]; }
    };
    /// The records of the given members (ascending positions in the bin's
    /// member array) of bin popCount, in that order, read from the file and
    /// checked as readMembers checks them.
    MemberRecords readRecords(int popCount, const std::vector<uint64_t>& members) const;
    /// Every record's fingerprint words are covered by clusterFp's (else the
    /// cluster's score bound would hide it); throws std::runtime_error
    /// naming where otherwise.
    void checkCoverage(const uint64_t* records, size_t words, const uint64_t* clusterFp,
                       const std::string& where) const;

private:
    friend class FingerprintStore;
    friend class StoreWriter;

    /// What a writable store does while its reader opens the file.
    class Writing {
    public:
        virtual ~Writing() = default;
        /// Mode "w": writes the magic number and the root attributes.
        virtual void create() = 0;
        /// The root attributes are read (or written): the layout is known.
        virtual void opened() = 0;
        /// Mode "a": undoes or finishes what an interrupted write left.
        virtual void repair() = 0;
    };

    /// A reader not yet open, for a FingerprintStore of this mode.
    StoreReader(const std::string& filename, std::string mode);
    bool _isWritable() const { return _file_mode == "w" || _file_mode == "a"; }
    void _openFile();
    /// Everything after opening: tables, magic number, attributes, checks;
    /// writing is null for a read-only opening.
    void _setUp(Writing* writing);
    /// close, for a caller that holds the Access of kind close.
    void _close();
    void _requireGeometry() const;
    bool _magicNumberExists();
    bool _populateRootAttributes();
    void _readPopCountArray();
    void _checkPopCountArray() const;
    /// The bin groups are exactly those "popCountArray" lists, and a file
    /// with bins has its molecule table.
    void _checkBinsAgainstPopCountArray() const;
    /// A read-only opening of a file whose write a kill interrupted: refused,
    /// with what to do.
    void _refuseInterruptedWrite();
    /// The marks an older korvane left: an interrupted update or delete is
    /// refused; without repairs (read-only) so are an interrupted append and
    /// an interrupted delete's clustering.
    void _checkInterruptedWrites(bool repairs);
    /// An exception's text when a read-only opening finds a write under way:
    /// interrupted, or running in this or another process.
    std::string _writeUnderWay(const std::string& interrupted) const;
    /// Every record's popcount word equals the bits set in its fingerprint
    /// words and its bin's popcount (so scores never index past the
    /// reciprocal table, and a bin's popcount bounds its members' scores);
    /// throws std::runtime_error naming where otherwise.
    void _checkRecords(const uint64_t* records, size_t words, int popCount, const std::string& where) const;
    /// _checkRecords, and checkCoverage unless clusterFp is null.
    void _checkMembers(const uint64_t* records, size_t words, const uint64_t* clusterFp, int popCount,
                       const std::string& where) const;
    void _load(bool onlyClusterFPs);
    /// The stored columns of a bin of members members whose clusters group
    /// is clusters, checked against the datasets they point into; none when
    /// the group has none.
    std::optional<StoredColumns> _loadStoredColumns(H5::Group& clusters, int popCount, size_t members) const;
    void _populateClustersInMemory(int popCount, dt_inner_clusters_fingerprints& record, bool onlyClusterFPs);
    void _refuseWhileServing(const char* what) const;
    /// The fingerprint words of molecules whose rows give their bins and
    /// record offsets, one read per run of nearby records.
    std::vector<uint64_t> _readFingerprints(const std::vector<std::string>& ids, const std::vector<int>& popcounts,
                                            const std::vector<uint64_t>& offsets);
    H5::Group _binsGroup();
    [[noreturn]] static void _missingPath(const std::string& name);

    const std::string MagicFingerPrintNumberValue = "korvane-search-892167801775531034751912048751";
    const std::string MagicFingerPrintNumberKey = h5names::magicNumber;
    const std::string _filename;
    const std::string _ClusterIdDataSetName = h5names::clusterIDs;
    const std::string _popCountDatasetName = h5names::popCountArray;
    const std::string _popCountBinsGroupName = h5names::popCountBins;
    const std::string _clustersGroupName = h5names::clusters;
    const std::string _clustersFPGroupName = h5names::clusterFP;
    const std::string _fpArrayInClusterGroupName = h5names::fpArrayInCluster;

    mutable std::shared_mutex _useMutex;
    std::unique_ptr<H5::H5File> _file;
    std::string _file_mode;
    std::string _fp_params;
    std::unique_ptr<MolDataTable> _molDataTable;
    std::map<int, H5::Group> _popCountToClustersGroupMap;
    /// Disk mode: the columns of the bins that keep them.
    std::map<int, StoredColumns> _storedColumns;
    /// Disk mode: what a search reads by columns, opened once per bin.
    struct ColumnSets {
        H5::DataSet words, positions, members;
    };
    std::map<int, ColumnSets> _columnSets;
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
    /// Opening a file with a journal to undo.
    bool _undoing = false;
};
