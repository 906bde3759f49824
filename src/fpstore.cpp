// The database file: the write side (the writer's claim, the journal,
// appending, updating, deleting, clustering) and FingerprintStore, which
// joins it to the read side (storeReader.cpp).
#include "fpstore.h"

#include <H5public.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "innerClustering.h"

using namespace storeFile;

namespace {
// The journal's own entries (see storeFile::kJournal).
const char* const kJournalRows = "moleculeRows";
const char* const kJournalTable = "tableExisted";
const char* const kJournalBinsGroup = "binsExisted";
const char* const kJournalPopCountArray = "popCountArrayExisted";
const char* const kJournalDeleted = "deletedMolecules";
const char* const kJournalThreshold = "innerClusteringThreshold";
const char* const kJournalPopCounts = "popCountArray";
// Entries start with a number plus one, so that words a kill left unwritten
// (zeros) name nothing.
const char* const kJournalBins = "bins";          // popcount + 1, 1 if the bin existed, its length in words
const char* const kJournalRecords = "records";    // popcount + 1, word offset, the record's words
// Whole chunks of the molecule table as the file stored them (compressed),
// note by note: "tableChunks_<k>" holds chunk + 1, filter mask and size of
// each, "tableBytes_<k>" their bytes one after another.
const char* const kJournalTableChunks = "tableChunks_";
const char* const kJournalTableBytes = "tableBytes_";
const size_t kJournalChunksPerNote = 64;
const hsize_t kJournalChunkEntries = 256;


/// Appends words to the journal's 1-D dataset name, made with chunks of
/// chunkWords on first use.
void appendJournalWords(H5::Group& journal, const char* name, const std::vector<uint64_t>& words,
                        hsize_t chunkWords) {
    if (words.empty()) return;
    const auto& type = H5::PredType::NATIVE_UINT64;
    hsize_t start[1] = {0};
    const hsize_t count[1] = {words.size()};
    H5::DataSet dataset;
    if (journal.nameExists(name)) {
        dataset = journal.openDataSet(name);
        dataset.getSpace().getSimpleExtentDims(start);
        const hsize_t size[1] = {start[0] + count[0]};
        dataset.extend(size);
    } else {
        const hsize_t maxDims[1] = {H5S_UNLIMITED};
        H5::DataSpace space(1, count, maxDims);
        H5::DSetCreatPropList props;
        const hsize_t chunk[1] = {chunkWords};
        props.setChunk(1, chunk);
        dataset = journal.createDataSet(name, type, space, props);
    }
    H5::DataSpace fileSpace = dataset.getSpace();
    fileSpace.selectHyperslab(H5S_SELECT_SET, count, start);
    H5::DataSpace memSpace(1, count);
    dataset.write(words.data(), type, memSpace, fileSpace);
}

/// The journal's 1-D dataset of bytes name, and how many it stores.
H5::DataSet openJournalBytes(H5::Group& journal, const std::string& name, hsize_t& size) {
    const std::string path = std::string(kJournal) + "/" + name;
    if (!journal.nameExists(name) || journal.childObjType(name) != H5O_TYPE_DATASET) {
        throw utils::BadObject("'" + path + "' is missing");
    }
    H5::DataSet dataset = journal.openDataSet(name);
    H5::DataSpace space = dataset.getSpace();
    if (space.getSimpleExtentType() != H5S_SIMPLE || space.getSimpleExtentNdims() != 1 ||
        dataset.getTypeClass() != H5T_INTEGER || dataset.getDataType().getSize() != 1) {
        throw utils::BadObject("'" + path + "' is not a 1-D dataset of bytes");
    }
    hsize_t dims[1] = {0};
    space.getSimpleExtentDims(dims);
    utils::checkExtentIsStored(dataset.getId(), dims[0], 1, path);
    size = dims[0];
    return dataset;
}

void flush(H5::H5File& file) {
    if (H5Fflush(file.getId(), H5F_SCOPE_LOCAL) < 0) throw std::runtime_error("Cannot flush the database file");
}

/// Refuses, before anything is written, an ID that the molecule table cannot hold.
void refuseBadId(const std::string& id) {
    const std::string problem = RecordLayout::idProblem(id);
    if (!problem.empty()) throw std::invalid_argument("molecule ID '" + shownId(id) + "' " + problem);
}

// Frees the fp arrays of working records unless released to the caller.
struct RecordsGuard {
    std::vector<dt_mol_fp_data>& records;
    ~RecordsGuard() {
        for (auto& r : records) std::free(r.fp);
    }
};
}  // namespace


// ---- one writer per file ---------------------------------------------------

// Two writable stores on one file in one process would each keep their own
// list of bins and overwrite each other's "popCountArray"; HDF5 shares the
// open file between them, so nothing below would notice.
class WriterClaim {
public:
    /// Runs open() and claims the file it opened, or throws when another
    /// store of this process holds the file for writing; open() runs under
    /// the registry's lock, so two stores cannot both pass the check.
    template <typename Open>
    WriterClaim(const std::string& filename, Open open) {
        std::lock_guard<std::mutex> lock(registryMutex());
        FileKey key;
        if (keyOf(filename, key) && held().count(key)) {
            throw std::runtime_error("The file '" + filename +
                                     "' is already open for writing in this process; close that store first");
        }
        _lockAgainstOtherProcesses(filename);
        try {
            open();
            if (!keyOf(filename, key)) {
                throw std::runtime_error("Cannot find the file '" + filename + "' after opening it");
            }
        } catch (...) {
            _unlock();
            throw;
        }
        held().insert(key);
        _key = key;
    }
    ~WriterClaim() {
        std::lock_guard<std::mutex> lock(registryMutex());
        held().erase(_key);
        _unlock();
    }
    WriterClaim(const WriterClaim&) = delete;
    WriterClaim& operator=(const WriterClaim&) = delete;

    /// Whether a store of this process holds filename for writing.
    static bool heldHere(const std::string& filename) {
        std::lock_guard<std::mutex> lock(registryMutex());
        FileKey key;
        return keyOf(filename, key) && held().count(key) > 0;
    }
    /// Whether another process holds the lock beside filename.
    static bool lockedElsewhere(const std::string& filename) {
        const int fd = ::open((filename + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct flock region {};
        region.l_type = F_WRLCK;
        region.l_whence = SEEK_SET;
        const bool locked = ::fcntl(fd, F_OFD_GETLK, &region) == 0 && region.l_type != F_UNLCK;
        ::close(fd);
        return locked;
    }

private:
    using FileKey = std::pair<dev_t, ino_t>;  // the same file under any path

    /// korvane's own advisory lock, whether or not HDF5 locks files
    /// (HDF5_USE_FILE_LOCKING=FALSE is common on network file systems): an
    /// open-file-description lock on "<file>.lock" beside the database, or
    /// on the database itself where no file can be made beside it.
    void _lockAgainstOtherProcesses(const std::string& filename) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            _lockPath = filename + ".lock";
            _fd = ::open(_lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (_fd < 0) {
                _lockPath.clear();
                _fd = ::open(filename.c_str(), O_RDWR | O_CLOEXEC);
                if (_fd < 0) return;  // a new file in a directory we cannot add to: HDF5 will say so
            }
            struct flock region {};
            region.l_type = F_WRLCK;
            region.l_whence = SEEK_SET;
            if (::fcntl(_fd, F_OFD_SETLK, &region) != 0) {
                ::close(_fd);
                _fd = -1;
                throw std::runtime_error("The file '" + filename +
                                         "' is being written by another process; wait for it to finish");
            }
            // The lock file may have been removed and made anew meanwhile.
            struct stat held {}, now {};
            if (_lockPath.empty() || (::fstat(_fd, &held) == 0 && ::stat(_lockPath.c_str(), &now) == 0 &&
                                      held.st_ino == now.st_ino && held.st_dev == now.st_dev)) {
                return;
            }
            ::close(_fd);
            _fd = -1;
        }
        throw std::runtime_error("Cannot take the lock on '" + filename + "'");
    }
    void _unlock() {
        if (_fd < 0) return;
        if (!_lockPath.empty()) ::unlink(_lockPath.c_str());
        ::close(_fd);
        _fd = -1;
    }
    int _fd = -1;
    std::string _lockPath;
    static bool keyOf(const std::string& filename, FileKey& key) {
        struct stat st;
        if (::stat(filename.c_str(), &st) != 0) return false;
        key = {st.st_dev, st.st_ino};
        return true;
    }
    static std::mutex& registryMutex() {
        static std::mutex m;
        return m;
    }
    static std::set<FileKey>& held() {
        static std::set<FileKey> files;
        return files;
    }
    FileKey _key{};
};

namespace storeFile {
bool writeHeldHere(const std::string& filename) { return WriterClaim::heldHere(filename); }
bool writeLockedElsewhere(const std::string& filename) { return WriterClaim::lockedElsewhere(filename); }
}  // namespace storeFile

// ---- the write side --------------------------------------------------------

/// The write side of a store in mode "w" or "a": the claim on the file, the
/// marks and the journal of interrupted writes, append, update, delete and
/// clustering, on the reader it is given. FingerprintStore's entry points
/// take the reader's Access and call it.
class StoreWriter final : public StoreReader::Writing {
public:
    using Molecules = FingerprintStore::Molecules;

    StoreWriter(StoreReader& reader, std::string clusterMode, bool clusterParallel)
        : _r(reader), _clusterMode(std::move(clusterMode)), _clusterParallel(clusterParallel) {}
    /// Runs open() and claims the file it opened (see WriterClaim).
    template <typename Open>
    void claim(Open open) {
        _writerClaim = std::make_unique<WriterClaim>(_filename, open);
    }
    void create() override;
    void opened() override;
    void repair() override { _repairInterruptedWrites(); }
    /// Before the reader closes: a write begun with beginWrite and never
    /// committed is taken back, so that readers find the file as it was, not
    /// a journal to refuse.
    void closing() {
        if (_file && _sharedWrite) _undoAfterFailure();
    }
    /// After the reader closed the file.
    void released() { _writerClaim.reset(); }

    bool _writeRootAttributes();
    /// A file whose last write a kill interrupted: the write is undone (or,
    /// a clustering run, finished). Marks an older korvane left are handled
    /// as it did.
    void _repairInterruptedWrites();
    void _undoAppend(const std::string& undo);
    /// Clusters every bin not complete at threshold and records threshold as
    /// the file's, then removes the mark that said the run was under way.
    void _finishClustering(const char* mark, float threshold);

    // The journal (see FingerprintStore::beginWrite).
    /// Runs write under a journal of its own, or under the one already open.
    template <typename F>
    void _journaled(const char* operation, F&& write);
    void _beginJournal(const char* operation);
    /// beginWrite, once its store is known to be writable.
    void _beginShared();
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

    // Appending.
    void _writePopCountArray();
    void _addPopCountBins(const std::set<int>& popCounts);
    std::vector<dt_mol_fp_data> _buildSortedMolFpData(const Molecules& fingerprints);
    /// The working records of n molecules, sorted by popcount: molecule i
    /// has the ID id(i) (checked first, for all of them) and the SMILES
    /// smiles(i); fill(i, record) writes the fingerprint and popcount words
    /// of its zeroed record.
    std::vector<dt_mol_fp_data> _buildRecords(size_t n, const std::function<const std::string&(size_t)>& id,
                                              const std::function<const std::string&(size_t)>& smiles,
                                              const std::function<void(size_t, uint64_t*)>& fill);
    /// The journaled write of an append's records.
    void _appendRecords(std::vector<dt_mol_fp_data>& records);
    void _saveFpMolData(std::vector<dt_mol_fp_data>& sortedMolFpData);

    // Updating and deleting.
    /// Which SMILES an updated molecule keeps.
    enum class SmilesRule {
        givenWhenMoved,  // update_fingerprints: the stored one unless the record moves
        given,
        stored,
    };
    void _updateWith(Molecules fingerprints, SmilesRule rule);
    void _update(std::vector<dt_mol_fp_data>& records, SmilesRule smiles);
    void _saveModifiedFpMolData(std::vector<dt_mol_fp_data>& sortedMolFpData,
                                std::vector<TMolData> sortedExistingMolsData);
    void _saveModified(std::vector<dt_mol_fp_data>& records, const std::vector<TMolData>& existing,
                       const std::vector<uint64_t>& rowIndex, SmilesRule smiles);
    uint64_t _delete(std::vector<std::string> ids);
    /// Before an update or a delete writes: every stored row it uses (ids[i]'s
    /// is rows[i]) points at a whole record of that molecule inside its bin's
    /// "cfpData".
    void _checkRowsPointIntoBins(const std::vector<std::string>& ids, const std::vector<TMolData>& rows);

    // Clustering, under the clustering mark unless a journal is open.
    void _performInnerClustering();
    /// Sets the threshold and clusters again every bin not clustered at it.
    void _reDoInnerClustering(float threshold);

    StoreReader& _r;
    // The reader's state, under the names the write code has always used.
    const std::string& _filename = _r._filename;
    const std::string& _popCountDatasetName = _r._popCountDatasetName;
    const std::string& _popCountBinsGroupName = _r._popCountBinsGroupName;
    std::unique_ptr<H5::H5File>& _file = _r._file;
    std::unique_ptr<H5::Group>& _root_group = _r._root_group;
    std::unique_ptr<MolDataTable>& _molDataTable = _r._molDataTable;
    std::vector<int>& _popCountBins = _r._popCountBins;
    RecordLayout& _layout = _r._layout;
    float& _innerClusteringThreshold = _r._innerClusteringThreshold;
    uint64_t& _deleted = _r._deleted;
    std::string& _fp_params = _r._fp_params;
    std::string& _info = _r._info;
    H5::Group _binsGroup() { return _r._binsGroup(); }

    const std::string _clusterMode;
    const bool _clusterParallel;
    std::unique_ptr<WriterClaim> _writerClaim;
    std::unique_ptr<InnerClusteringAgent> _innerClusteringAgent;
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
};

void StoreWriter::create() {
    utils::set_string_attribute(_root_group.get(), _r.MagicFingerPrintNumberKey, _r.MagicFingerPrintNumberValue);
    _writeRootAttributes();
}

void StoreWriter::opened() {
    // Mode "a" needs the agent to finish or undo an interrupted write.
    _innerClusteringAgent = std::make_unique<InnerClusteringAgent>(_layout, _clusterMode, _clusterParallel, _filename);
}

bool StoreWriter::_writeRootAttributes() {
    H5::Group* root = _root_group.get();
    const auto& i32 = H5::PredType::NATIVE_INT;
    utils::set_scaler_attribute<int>(root, "molIdMaxLength", i32, _layout.idChars);
    utils::set_scaler_attribute<int>(root, "fpSize", i32, static_cast<int>(_layout.fpWords));
    utils::set_scaler_attribute<int>(root, "CFPSize", i32, static_cast<int>(_layout.recordWords));
    utils::set_scaler_attribute<int>(root, "CFPPopCountIndex", i32, static_cast<int>(_layout.popIndex));
    utils::set_scaler_attribute<int>(root, "molIdOffset", i32, static_cast<int>(_layout.idWords));
    utils::set_scaler_attribute<float>(root, h5names::threshold, H5::PredType::NATIVE_FLOAT,
                                       _innerClusteringThreshold);
    utils::set_string_attribute(root, "fp_params", _fp_params);
    utils::set_string_attribute(root, "info", _info);
    return true;
}

void StoreWriter::_repairInterruptedWrites() {
    // An older korvane's update or delete cannot be undone: refused as a
    // read-only opening refuses it.
    _r._checkInterruptedWrites(true);
    if (_root_group->attrExists(kAppendMark)) {
        _undoAppend(utils::get_string_attribute(_root_group.get(), kAppendMark));
    }
    if (_root_group->nameExists(kJournal)) {
        if (_root_group->childObjType(kJournal) != H5O_TYPE_GROUP) {
            throw utils::BadObject("'" + std::string(kJournal) + "' is not a group");
        }
        H5::Group journal = _root_group->openGroup(kJournal);
        // Without its operation the journal never covered a write: the file is as it was.
        const bool inForce = journal.attrExists(kJournalOperation);
        const std::string operation = inForce ? utils::get_string_attribute(&journal, kJournalOperation) : "";
        _undoJournal();
        if (inForce) {
            const uint64_t live = _molDataTable->_nrecords - std::min<uint64_t>(_deleted, _molDataTable->_nrecords);
            utils::message(utils::Stream::err, "Warning: undid an interrupted " + describe(operation).second + " '" +
                                                   _filename + "'; it holds the " + std::to_string(live) +
                                                   " molecules it had before");
        }
    }
    if (_root_group->attrExists(kDeleteClusteringMark)) {
        _finishClustering(kDeleteClusteringMark, _innerClusteringThreshold);
        utils::message(utils::Stream::err,
                       "Warning: finished the clustering of an interrupted delete from '" + _filename + "'");
    }
    // Each bin holds its old clusters or its new ones, and searches are exact
    // for what is clustered: read-only openings may go on.
    if (_root_group->attrExists(kClusteringPending)) {
        _finishClustering(kClusteringPending, utils::get_scaler_attribute<float>(_root_group.get(), kClusteringPending));
        utils::message(utils::Stream::err, "Warning: finished an interrupted clustering of '" + _filename + "'");
    }
}

void StoreWriter::_finishClustering(const char* mark, float threshold) {
    _innerClusteringThreshold = threshold;
    H5::Group bins = _binsGroup();
    _innerClusteringAgent->performInnerClusteringAndWrite(bins, _popCountBins, threshold);
    utils::set_scaler_attribute<float>(_root_group.get(), h5names::threshold, H5::PredType::NATIVE_FLOAT, threshold);
    _clearMark(mark);
}

void StoreWriter::_markClustering(float threshold) {
    if (_undoFailed) _refuseAfterFailedUndo();
    utils::set_scaler_attribute<float>(_root_group.get(), kClusteringPending, H5::PredType::NATIVE_FLOAT, threshold);
    flush(*_file);
}

void StoreWriter::_clearMark(const char* mark) {
    flush(*_file);  // everything the write did is on disk before the mark goes
    _root_group->removeAttr(mark);
    flush(*_file);
}

void StoreWriter::_undoAppend(const std::string& undo) {
    // "rows=N;p:words,p:words,...": the table's rows and the touched bins'
    // lengths before the append.
    const size_t semicolon = undo.find(';');
    if (undo.compare(0, 5, "rows=") != 0 || semicolon == std::string::npos) {
        throw utils::BadObject("attribute '" + std::string(kAppendMark) + "' is '" + undo + "'");
    }
    const hsize_t rows = std::stoull(undo.substr(5, semicolon - 5));
    H5::Group bins = _binsGroup();
    std::set<int> emptied;
    size_t pos = semicolon + 1;
    while (pos < undo.size()) {
        const size_t comma = std::min(undo.find(',', pos), undo.size());
        const std::string item = undo.substr(pos, comma - pos);
        const size_t colon = item.find(':');
        if (colon == std::string::npos) throw utils::BadObject("attribute '" + std::string(kAppendMark) + "' is '" + undo + "'");
        const int p = std::stoi(item.substr(0, colon));
        const hsize_t words = std::stoull(item.substr(colon + 1));
        const std::string name = h5names::popCountBin(p);
        if (bins.nameExists(name)) {
            if (words == 0) {
                bins.unlink(name);
                emptied.insert(p);
            } else {
                H5::Group bin = bins.openGroup(name);
                H5::DataSet data = bin.openDataSet(h5names::cfpData);
                const hsize_t size[1] = {words};
                data.extend(size);
            }
        } else if (words == 0) {
            emptied.insert(p);
        }
        pos = comma + 1;
    }
    if (_molDataTable->_table_exist) {
        H5Id table(H5Dopen2(_root_group->getId(), MolDataTable::table_name, H5P_DEFAULT), H5Dclose);
        if (table.get() < 0 || H5Dset_extent(table.get(), &rows) < 0) {
            throw std::runtime_error("Cannot undo the interrupted append to '" + _filename + "'");
        }
        _molDataTable->_nrecords = rows;
    }
    if (_root_group->nameExists(MolDataTable::mol_id_index_table_name)) {
        _root_group->unlink(MolDataTable::mol_id_index_table_name);
    }
    _popCountBins.erase(std::remove_if(_popCountBins.begin(), _popCountBins.end(),
                                       [&](int p) { return emptied.count(p) > 0; }),
                        _popCountBins.end());
    _writePopCountArray();
    _clearMark(kAppendMark);
    utils::message(utils::Stream::err, "Warning: undid an interrupted append to '" + _filename + "'; it holds the " +
                                           std::to_string(rows) + " molecules it had before");
}

// ---- the write journal -----------------------------------------------------

template <typename F>
void StoreWriter::_journaled(const char* operation, F&& write) {
    const bool own = !_journalOpen;
    if (own) _beginJournal(operation);
    try {
        write();
    } catch (...) {
        if (own) _undoAfterFailure();
        throw;
    }
    if (own) _commitJournal();
}

void StoreWriter::_refuseAfterFailedUndo() const {
    throw std::runtime_error("A failed write to '" + _filename +
                             "' could not be undone in this process; close the store and open the file again in "
                             "mode \"a\" to undo it");
}

void StoreWriter::_beginJournal(const char* operation) {
    if (_undoFailed) _refuseAfterFailedUndo();
    if (_root_group->nameExists(kJournal)) {
        throw std::runtime_error("'" + _filename + "' holds the journal of another write; open the file again in "
                                 "mode \"a\" to undo that write");
    }
    H5::Group journal = _root_group->createGroup(kJournal);
    const auto& u64 = H5::PredType::NATIVE_UINT64;
    const auto& i32 = H5::PredType::NATIVE_INT;
    utils::set_scaler_attribute<uint64_t>(&journal, kJournalRows, u64, _molDataTable->_nrecords);
    utils::set_scaler_attribute<int>(&journal, kJournalTable, i32, _molDataTable->_table_exist ? 1 : 0);
    utils::set_scaler_attribute<int>(&journal, kJournalBinsGroup, i32,
                                     _root_group->nameExists(_popCountBinsGroupName) ? 1 : 0);
    utils::set_scaler_attribute<int>(&journal, kJournalPopCountArray, i32,
                                     _root_group->nameExists(_popCountDatasetName) ? 1 : 0);
    utils::set_scaler_attribute<uint64_t>(&journal, kJournalDeleted, u64, _deleted);
    utils::set_scaler_attribute<float>(&journal, kJournalThreshold, H5::PredType::NATIVE_FLOAT,
                                       _innerClusteringThreshold);
    const hsize_t dims[1] = {_popCountBins.size()};
    utils::addDataSetToH5(&journal, kJournalPopCounts, i32, _popCountBins.data(), dims);
    utils::set_string_attribute(&journal, kJournalOperation, operation);
    _forgetJournal();
    _journalOpen = true;
    _journalOperation = operation;
    _journalTableRows = _molDataTable->_nrecords;
}

void StoreWriter::_noteBins(const std::set<int>& popCounts) {
    std::vector<uint64_t> entries;
    std::unique_ptr<H5::Group> bins;
    if (_root_group->nameExists(_popCountBinsGroupName)) {
        bins = std::make_unique<H5::Group>(_root_group->openGroup(_popCountBinsGroupName));
    }
    for (int p : popCounts) {
        if (!_notedBins.insert(p).second) continue;
        const std::string name = h5names::popCountBin(p);
        const bool existed = bins && bins->nameExists(name);
        hsize_t words = 0;
        if (existed) {
            H5::Group bin = bins->openGroup(name);
            words = utils::sizeOfFingerPrintDatasetInH5(&bin, h5names::cfpData);
        }
        entries.insert(entries.end(), {static_cast<uint64_t>(p) + 1, existed ? 1u : 0u, words});
    }
    H5::Group journal = _root_group->openGroup(kJournal);
    appendJournalWords(journal, kJournalBins, entries, 3 * kJournalChunkEntries);
}

void StoreWriter::_noteRecords(const std::vector<std::pair<int, hsize_t>>& records) {
    const RecordLayout& l = _layout;
    if (records.empty() || !_root_group->nameExists(_popCountBinsGroupName)) return;
    H5::Group bins = _root_group->openGroup(_popCountBinsGroupName);
    std::vector<uint64_t> entries, record(l.recordWords);
    for (const auto& place : records) {
        if (!_notedRecords.insert(place).second) continue;
        const std::string name = h5names::popCountBin(place.first);
        if (!bins.nameExists(name)) continue;  // nothing there for the write to change
        H5::Group bin = bins.openGroup(name);
        if (utils::sizeOfFingerPrintDatasetInH5(&bin, h5names::cfpData) < place.second + l.recordWords) continue;
        utils::getFingerprintFromIndex(&bin, h5names::cfpData, place.second, l.recordWords, record.data());
        entries.push_back(static_cast<uint64_t>(place.first) + 1);
        entries.push_back(place.second);
        entries.insert(entries.end(), record.begin(), record.end());
    }
    H5::Group journal = _root_group->openGroup(kJournal);
    appendJournalWords(journal, kJournalRecords, entries, (2 + l.recordWords) * kJournalChunkEntries);
}

void StoreWriter::_noteTableRows(const std::vector<uint64_t>& rows) {
    if (!_molDataTable->_table_exist) return;
    const uint64_t before = _journalTableRows;
    const hsize_t chunkRows = _molDataTable->chunkRows();
    std::vector<uint64_t> chunks;
    for (uint64_t r : rows) {
        // Rows appended by this write go with it.
        if (r < before && _notedChunks.insert(r / chunkRows).second) chunks.push_back(r / chunkRows);
    }
    std::sort(chunks.begin(), chunks.end());
    H5::Group journal = _root_group->openGroup(kJournal);
    std::vector<uint8_t> bytes;
    for (size_t first = 0; first < chunks.size(); first += kJournalChunksPerNote) {
        const size_t last = std::min(chunks.size(), first + kJournalChunksPerNote);
        std::vector<uint64_t> listed;
        bytes.clear();
        for (size_t i = first; i < last; ++i) {
            uint32_t mask = 0;
            const std::vector<uint8_t> chunk = _molDataTable->readRawChunk(chunks[i], mask);
            listed.insert(listed.end(), {chunks[i] + 1, mask, chunk.size()});
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        }
        // Each note is written once, never extended: no chunk of it is rewritten.
        const std::string k = std::to_string(_journalNotes++);
        const hsize_t size[1] = {bytes.size()};
        utils::addDataSetToH5(&journal, kJournalTableBytes + k, H5::PredType::NATIVE_UINT8, bytes.data(), size);
        const hsize_t dims[1] = {listed.size()};
        utils::addDataSetToH5(&journal, kJournalTableChunks + k, H5::PredType::NATIVE_UINT64, listed.data(), dims);
    }
}

void StoreWriter::_noteTableEnd() {
    if (_journalTableRows > 0) _noteTableRows({_journalTableRows - 1});
}

void StoreWriter::_journalReady() {
    flush(*_file);
    utils::crashPoint("journal:written");
}

void StoreWriter::_commitJournal() {
    utils::crashPoint("journal:committing");
    flush(*_file);  // everything the write did is on disk before the journal goes
    _root_group->unlink(kJournal);
    flush(*_file);
    _forgetJournal();
}

void StoreWriter::_forgetJournal() {
    _journalOpen = false;
    _sharedWrite = false;
    _journalOperation.clear();
    _notedBins.clear();
    _notedRecords.clear();
    _notedChunks.clear();
    _journalTableRows = 0;
    _journalNotes = 0;
}

void StoreWriter::_undoAfterFailure() noexcept {
    const std::string operation = _journalOperation;
    std::string why;
    try {
        _undoJournal();
        return;
    } catch (const H5::Exception& e) {
        why = utils::h5ErrorText(e);
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "unknown error";
    }
    _forgetJournal();
    _undoFailed = true;
    try {
        utils::message(utils::Stream::err, "Warning: the failed " + describe(operation).second + " '" + _filename +
                                               "' could not be undone (" + why +
                                               "); the next opening in mode \"a\" will undo it");
    } catch (...) {
        // Nothing more can be said.
    }
}

void StoreWriter::_undoJournal() {
    const RecordLayout& l = _layout;
    const char* const cfpData = h5names::cfpData;
    H5::Group journal = _root_group->openGroup(kJournal);
    auto bad = [&](const std::string& what) -> void {
        throw utils::BadObject("'" + std::string(kJournal) + "' " + what);
    };
    if (!journal.attrExists(kJournalOperation)) {
        // Made, but never in force: no write began under it.
        _root_group->unlink(kJournal);
        flush(*_file);
        _forgetJournal();
        return;
    }
    for (const char* name : {kJournalRows, kJournalTable, kJournalBinsGroup, kJournalPopCountArray, kJournalDeleted,
                             kJournalThreshold}) {
        if (!journal.attrExists(name)) bad("lacks its attribute '" + std::string(name) + "'");
    }
    const uint64_t rows = utils::get_scaler_attribute<uint64_t>(&journal, kJournalRows);
    const bool tableExisted = utils::get_scaler_attribute<int>(&journal, kJournalTable) != 0;
    const bool binsExisted = utils::get_scaler_attribute<int>(&journal, kJournalBinsGroup) != 0;
    const bool arrayExisted = utils::get_scaler_attribute<int>(&journal, kJournalPopCountArray) != 0;
    const uint64_t deleted = utils::get_scaler_attribute<uint64_t>(&journal, kJournalDeleted);
    const float threshold = utils::get_scaler_attribute<float>(&journal, kJournalThreshold);
    if (tableExisted && (!_molDataTable->_table_exist || rows > _molDataTable->_nrecords)) {
        bad("counts " + std::to_string(rows) + " molecule rows before the write, but '" + MolDataTable::table_name +
            "' holds " + std::to_string(_molDataTable->_nrecords));
    }
    if (deleted > (tableExisted ? rows : 0)) {
        bad("counts " + std::to_string(deleted) + " deleted molecules of " + std::to_string(rows) + " rows");
    }
    const int maxBits = static_cast<int>(l.fpBits());
    std::vector<int> popCounts;
    if (!utils::readDataSetFromH5<int>(&journal, kJournalPopCounts, H5::PredType::NATIVE_INT, popCounts)) {
        bad("lacks its dataset '" + std::string(kJournalPopCounts) + "'");
    }
    for (size_t i = 0; i < popCounts.size(); ++i) {
        if (popCounts[i] < 0 || popCounts[i] > maxBits || (i > 0 && popCounts[i] <= popCounts[i - 1])) {
            bad("dataset '" + std::string(kJournalPopCounts) + "' is not an ascending list of popcounts");
        }
    }
    std::vector<uint64_t> binEntries, records;
    utils::readDataSetFromH5<uint64_t>(&journal, kJournalBins, H5::PredType::NATIVE_UINT64, binEntries);
    utils::readDataSetFromH5<uint64_t>(&journal, kJournalRecords, H5::PredType::NATIVE_UINT64, records);
    const size_t recordEntry = 2 + l.recordWords;
    if (binEntries.size() % 3 != 0) bad("dataset '" + std::string(kJournalBins) + "' holds no whole entries");
    if (records.size() % recordEntry != 0) {
        bad("dataset '" + std::string(kJournalRecords) + "' holds no whole entries of " + std::to_string(recordEntry) +
            " words");
    }
    // The table's chunks as they were, note by note: (chunk + 1, mask, size) each.
    const hsize_t chunkRows = tableExisted ? _molDataTable->chunkRows() : 0;
    std::vector<std::vector<uint64_t>> tableNotes;
    bool endNoted = false;
    for (unsigned k = 0; journal.nameExists(kJournalTableChunks + std::to_string(k)); ++k) {
        const std::string name = kJournalTableChunks + std::to_string(k);
        std::vector<uint64_t> chunks;
        utils::readDataSetFromH5<uint64_t>(&journal, name, H5::PredType::NATIVE_UINT64, chunks);
        if (chunks.size() % 3 != 0) bad("dataset '" + name + "' holds no whole entries");
        uint64_t total = 0;
        for (size_t i = 0; i < chunks.size(); i += 3) {
            const uint64_t c = chunks[i];
            if (c == 0 || chunkRows == 0 || (c - 1) * chunkRows >= rows || chunks[i + 1] > UINT32_MAX) {
                bad("dataset '" + name + "' names a chunk the table did not hold");
            }
            endNoted = endNoted || (rows % chunkRows != 0 && c - 1 == rows / chunkRows);
            total += chunks[i + 2];
        }
        hsize_t stored = 0;
        openJournalBytes(journal, kJournalTableBytes + std::to_string(k), stored);
        if (stored != total) {
            bad("dataset '" + std::string(kJournalTableBytes) + std::to_string(k) + "' holds " +
                std::to_string(stored) + " bytes for chunks of " + std::to_string(total));
        }
        tableNotes.push_back(std::move(chunks));
    }
    for (size_t i = 0; i < binEntries.size(); i += 3) {
        if (binEntries[i] > static_cast<uint64_t>(maxBits) + 1 || binEntries[i + 1] > 1 ||
            binEntries[i + 2] % l.recordWords != 0) {
            bad("dataset '" + std::string(kJournalBins) + "' entry " + std::to_string(i / 3) + " is not a bin length");
        }
    }
    for (size_t i = 0; i < records.size(); i += recordEntry) {
        if (records[i] > static_cast<uint64_t>(maxBits) + 1 || records[i + 1] % l.recordWords != 0) {
            bad("dataset '" + std::string(kJournalRecords) + "' entry " + std::to_string(i / recordEntry) +
                " is not a record's place");
        }
    }

    // Records and rows first, then what was appended is cut off: a record or
    // row noted in a bin or table part the write itself made goes with it.
    std::set<int> touched;
    std::unique_ptr<H5::Group> bins;
    if (_root_group->nameExists(_popCountBinsGroupName)) {
        bins = std::make_unique<H5::Group>(_root_group->openGroup(_popCountBinsGroupName));
    }
    for (size_t i = 0; i < records.size(); i += recordEntry) {
        if (records[i] == 0 || !bins) continue;
        const int p = static_cast<int>(records[i] - 1);
        const std::string name = h5names::popCountBin(p);
        if (!bins->nameExists(name)) continue;  // made by the write, and removed again below
        H5::Group bin = bins->openGroup(name);
        if (utils::sizeOfFingerPrintDatasetInH5(&bin, cfpData) < records[i + 1] + l.recordWords) continue;
        utils::updateFingerprintAtIndex(&bin, cfpData, records[i + 1], l.recordWords, records.data() + i + 2);
        touched.insert(p);
    }
    if (tableExisted) {
        // A chunk HDF5 wrote where the old one lay may not read any more:
        // none is read. The last chunk, when partly filled before the write,
        // is dropped (cutting at a chunk boundary reads nothing); every noted
        // chunk is written back as the file stored it.
        if (endNoted) _molDataTable->setRows(rows - rows % chunkRows);
        if (_molDataTable->_nrecords != rows) _molDataTable->setRows(rows);
        for (size_t k = 0; k < tableNotes.size(); ++k) {
            hsize_t size = 0;
            H5::DataSet stored = openJournalBytes(journal, kJournalTableBytes + std::to_string(k), size);
            std::vector<uint8_t> bytes(static_cast<size_t>(size));
            if (!bytes.empty()) stored.read(bytes.data(), H5::PredType::NATIVE_UINT8);
            uint64_t at = 0;
            for (size_t i = 0; i < tableNotes[k].size(); i += 3) {
                const uint64_t size = tableNotes[k][i + 2];
                if (size > 0) {
                    _molDataTable->writeRawChunk(tableNotes[k][i] - 1, static_cast<uint32_t>(tableNotes[k][i + 1]),
                                                 bytes.data() + at, static_cast<size_t>(size));
                }
                at += size;
            }
        }
    }
    for (size_t i = 0; i < binEntries.size(); i += 3) {
        if (binEntries[i] == 0 || !bins) continue;
        const int p = static_cast<int>(binEntries[i] - 1);
        const std::string name = h5names::popCountBin(p);
        if (!bins->nameExists(name)) continue;
        if (binEntries[i + 1] == 0) {
            bins->unlink(name);
            continue;
        }
        H5::Group bin = bins->openGroup(name);
        if (utils::sizeOfFingerPrintDatasetInH5(&bin, cfpData) > binEntries[i + 2]) {
            H5::DataSet data = bin.openDataSet(cfpData);
            const hsize_t size[1] = {binEntries[i + 2]};
            data.extend(size);
        }
        touched.insert(p);
    }
    _molDataTable->restore(tableExisted, rows);
    if (arrayExisted) {
        _popCountBins = popCounts;
        _writePopCountArray();
    } else {
        if (_root_group->nameExists(_popCountDatasetName)) _root_group->unlink(_popCountDatasetName);
        _popCountBins.clear();
    }
    if (!binsExisted && bins && bins->getNumObjs() == 0) {
        bins.reset();
        _root_group->unlink(_popCountBinsGroupName);
    }
    _deleted = deleted;
    if (deleted > 0) {
        utils::set_scaler_attribute<uint64_t>(_root_group.get(), h5names::deletedMolecules,
                                              H5::PredType::NATIVE_UINT64, deleted);
    } else if (_root_group->attrExists(h5names::deletedMolecules)) {
        _root_group->removeAttr(h5names::deletedMolecules);
    }
    _innerClusteringThreshold = threshold;
    utils::set_scaler_attribute<float>(_root_group.get(), h5names::threshold, H5::PredType::NATIVE_FLOAT, threshold);
    flush(*_file);
    utils::crashPoint("undo:restored");
    // The touched bins' clusters may hold what the write put there.
    std::set<int> again;
    for (int p : touched) {
        if (std::binary_search(_popCountBins.begin(), _popCountBins.end(), p)) again.insert(p);
    }
    if (!again.empty()) {
        H5::Group binsGroup = _binsGroup();
        _innerClusteringAgent->performInnerClusteringAfterUpdate(binsGroup, again, threshold);
    }
    flush(*_file);
    _root_group->unlink(kJournal);
    flush(*_file);
    _forgetJournal();
}

void StoreWriter::_beginShared() {
    if (_journalOpen) {
        throw std::runtime_error("A write to '" + _filename +
                                 "' is already under way in this store; commit_write or undo_write ends it");
    }
    utils::namingFile(_filename, [&] {
        _beginJournal("write");
        _sharedWrite = true;
        flush(*_file);
    });
}

// ---- appending -------------------------------------------------------------

void StoreWriter::_appendRecords(std::vector<dt_mol_fp_data>& records) {
    utils::namingFile(_filename, [&] {
        _journaled("append", [&] {
            std::set<int> popCounts;
            for (const dt_mol_fp_data& r : records) popCounts.insert(r.popCount);
            _noteBins(popCounts);
            _noteTableEnd();
            _journalReady();
            _saveFpMolData(records);
            utils::crashPoint("append:saved");
        });
    });
}


std::vector<dt_mol_fp_data> StoreWriter::_buildSortedMolFpData(const Molecules& fingerprints) {
    const RecordLayout& l = _layout;
    return _buildRecords(
        fingerprints.size(), [&](size_t i) -> const std::string& { return std::get<0>(fingerprints[i]); },
        [&](size_t i) -> const std::string& { return std::get<2>(fingerprints[i]); },
        [&](size_t i, uint64_t* record) {
            utils::BitStrToCompactFPArray(std::get<1>(fingerprints[i]), "", record, static_cast<int>(l.idWords),
                                          static_cast<int>(l.recordWords));
        });
}

std::vector<dt_mol_fp_data> StoreWriter::_buildRecords(size_t n,
                                                            const std::function<const std::string&(size_t)>& id,
                                                            const std::function<const std::string&(size_t)>& smiles,
                                                            const std::function<void(size_t, uint64_t*)>& fill) {
    const RecordLayout& l = _layout;
    for (size_t i = 0; i < n; ++i) refuseBadId(id(i));
    std::vector<dt_mol_fp_data> records;
    records.reserve(n);
    RecordsGuard guard{records};
    size_t cutIds = 0;
    std::string firstCut, firstCutAs;
    for (size_t i = 0; i < n; ++i) {
        records.emplace_back();
        dt_mol_fp_data& r = records.back();
        std::memset(&r, 0, sizeof(r));
        r.fp = static_cast<uint64_t*>(std::calloc(l.recordWords, sizeof(uint64_t)));
        if (!r.fp) throw std::bad_alloc();
        const std::string& molId = id(i);
        const std::string& text = smiles(i);
        std::memcpy(r.mol_id, molId.data(), molId.size());
        if (text.size() < sizeof(r.smiles)) {
            std::memcpy(r.smiles, text.data(), text.size());
        } else {
            utils::message(utils::Stream::err, "Warning: the SMILES of molecule '" + molId + "' has " +
                                                   std::to_string(text.size()) + " bytes, more than the " +
                                                   std::to_string(RecordLayout::maxSmilesBytes) +
                                                   " that fit; it is stored as the empty text");
        }
        fill(i, r.fp);
        // The record keeps what search reports.
        const std::string recordId = l.recordId(molId);
        std::memcpy(r.fp, recordId.data(), recordId.size());
        if (recordId.size() < molId.size() && cutIds++ == 0) {
            firstCut = molId;
            firstCutAs = recordId;
        }
        r.popCount = static_cast<int>(r.fp[l.popIndex]);
    }
    if (cutIds > 0) {
        utils::message(utils::Stream::err, "Warning: " + std::to_string(cutIds) + " molecule ID" +
                                               (cutIds == 1 ? " is" : "s are") + " longer than the " +
                                               std::to_string(l.reportedIdBytes()) + " bytes that search reports; '" +
                                               firstCut + "' is reported as '" + firstCutAs +
                                               "' (look-up answers both)");
    }
    const size_t pc = l.popIndex;
    std::sort(records.begin(), records.end(),
              [pc](const dt_mol_fp_data& a, const dt_mol_fp_data& b) { return a.fp[pc] < b.fp[pc]; });
    std::vector<dt_mol_fp_data> out;
    out.swap(records);  // ownership passes to the caller
    return out;
}

void StoreWriter::_addPopCountBins(const std::set<int>& popCounts) {
    for (int p : popCounts) {
        if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), p)) {
            _popCountBins.insert(std::upper_bound(_popCountBins.begin(), _popCountBins.end(), p), p);
        }
    }
}

void StoreWriter::_writePopCountArray() {
    const hsize_t dims[1] = {_popCountBins.size()};
    utils::addDataSetToH5(_root_group.get(), _popCountDatasetName, H5::PredType::NATIVE_INT, _popCountBins.data(),
                          dims);
}

void StoreWriter::_saveFpMolData(std::vector<dt_mol_fp_data>& sortedMolFpData) {
    const RecordLayout& l = _layout;
    const size_t n = sortedMolFpData.size();
    if (n == 0) return;
    std::vector<TMolData> rows(n);
    std::memset(rows.data(), 0, n * sizeof(TMolData));
    std::set<int> touched;
    H5::Group bins = _binsGroup();
    std::vector<uint64_t> buffer;
    size_t i = 0;
    while (i < n) {
        const uint64_t popWord = sortedMolFpData[i].fp[l.popIndex];
        const int popCount = sortedMolFpData[i].popCount;
        H5::Group bin = utils::createOrOpenGroup(&bins, h5names::popCountBin(popCount));
        hsize_t index = utils::sizeOfFingerPrintDatasetInH5(&bin, h5names::cfpData);
        buffer.clear();
        for (; i < n && sortedMolFpData[i].fp[l.popIndex] == popWord; ++i) {
            const dt_mol_fp_data& r = sortedMolFpData[i];
            buffer.insert(buffer.end(), r.fp, r.fp + l.recordWords);
            TMolData& row = rows[i];
            std::memcpy(row.id, r.mol_id, sizeof(row.id));
            std::memcpy(row.smiles, r.smiles, sizeof(row.smiles));
            row.fpIndex = index;
            row.popcount = r.popCount;
            index += l.recordWords;
        }
        utils::appendFingerPrintDatasetToH5(&bin, h5names::cfpData, buffer.data(), buffer.size(), l.recordWords);
        touched.insert(popCount);
        utils::crashPoint("save:bin-written");
    }
    _addPopCountBins(touched);
    _writePopCountArray();
    if (!_molDataTable->append(rows.data(), static_cast<int>(n))) {
        throw std::runtime_error("Failed to append " + std::to_string(n) +
                                 " rows to the molecule table; their fingerprints are already in their bins");
    }
}

// ---- updating and deleting -------------------------------------------------

void StoreWriter::_updateWith(Molecules fingerprints, SmilesRule rule) {
    for (const auto& m : fingerprints) refuseBadId(std::get<0>(m));
    utils::namingFile(_filename, [&] {
        // Each ID names the molecule a look-up finds by it, which keeps its
        // stored ID. The last occurrence of a molecule wins: two that both
        // moved it would otherwise leave it live in two bins.
        const size_t n = fingerprints.size();
        std::vector<uint64_t> index(n);
        std::vector<std::string> forms;  // IDs given in the form search reports them in
        std::vector<size_t> formAt;
        for (size_t i = 0; i < n; ++i) {
            bool byForm = false;
            index[i] = _molDataTable->resolveId(std::get<0>(fingerprints[i]), _layout, &byForm);
            if (byForm) {
                forms.push_back(std::get<0>(fingerprints[i]));
                formAt.push_back(i);
            }
        }
        if (!forms.empty()) {
            std::vector<TMolData> rows(forms.size());
            std::memset(rows.data(), 0, rows.size() * sizeof(TMolData));
            _molDataTable->readRowsOf(forms, _layout, rows.data(), true);
            for (size_t k = 0; k < forms.size(); ++k) {
                const TMolData& row = rows[k];
                if (_molDataTable->isDeleted(row)) {
                    index[formAt[k]] = UINT64_MAX;  // names no molecule: a new one of this ID
                } else {
                    std::get<0>(fingerprints[formAt[k]]).assign(row.id, strnlen(row.id, sizeof(row.id)));
                }
            }
        }
        std::map<std::string, size_t> last;  // molecule -> its last occurrence
        for (size_t i = 0; i < n; ++i) {
            last[index[i] != UINT64_MAX ? "row " + std::to_string(index[i]) : "id " + std::get<0>(fingerprints[i])] = i;
        }
        if (last.size() < n) {
            std::vector<bool> keep(n, false);
            for (const auto& entry : last) keep[entry.second] = true;
            Molecules unique;
            unique.reserve(last.size());
            for (size_t i = 0; i < n; ++i) {
                if (keep[i]) unique.push_back(std::move(fingerprints[i]));
            }
            fingerprints.swap(unique);
        }
        std::vector<dt_mol_fp_data> records = _buildSortedMolFpData(fingerprints);
        RecordsGuard guard{records};
        _update(records, rule);
    });
}

void StoreWriter::_update(std::vector<dt_mol_fp_data>& records, SmilesRule smiles) {
    std::vector<dt_mol_fp_data> modified, added;
    std::vector<TMolData> existing;
    std::vector<uint64_t> existingRows;
    std::vector<std::string> modifiedIds;
    std::set<int> modifiedPopCounts, appendedPopCounts;
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const dt_mol_fp_data& r : records) ids.emplace_back(r.mol_id);
    std::vector<TMolData> found(records.size());
    std::memset(found.data(), 0, found.size() * sizeof(TMolData));
    const std::vector<uint64_t> index = _molDataTable->readRowsOf(ids, _layout, found.data(), false);
    for (size_t i = 0; i < records.size(); ++i) {
        const dt_mol_fp_data& r = records[i];
        const TMolData& row = found[i];
        // A row below the deleted-row mark is damage: the check below refuses it.
        if (index[i] != UINT64_MAX && !_molDataTable->isDeleted(row)) {
            modified.push_back(r);
            existing.push_back(row);
            existingRows.push_back(index[i]);
            modifiedIds.emplace_back(r.mol_id);
            modifiedPopCounts.insert(r.popCount);
            modifiedPopCounts.insert(row.popcount);
            if (r.popCount != row.popcount) appendedPopCounts.insert(r.popCount);
        } else {
            added.push_back(r);
            modifiedPopCounts.insert(r.popCount);
            appendedPopCounts.insert(r.popCount);
        }
    }
    _checkRowsPointIntoBins(modifiedIds, existing);
    _journaled("update", [&] {
        std::vector<std::pair<int, hsize_t>> places;
        for (const TMolData& row : existing) places.emplace_back(row.popcount, row.fpIndex);
        _noteBins(appendedPopCounts);
        _noteRecords(places);
        _noteTableRows(existingRows);
        if (!added.empty()) _noteTableEnd();
        _journalReady();
        if (!modified.empty()) _saveModified(modified, existing, existingRows, smiles);
        if (!added.empty()) _saveFpMolData(added);
        utils::crashPoint("update:saved");
        H5::Group bins = _binsGroup();
        _innerClusteringAgent->performInnerClusteringAfterUpdate(bins, modifiedPopCounts, _innerClusteringThreshold);
        utils::crashPoint("update:clustered");
    });
}

void StoreWriter::_checkRowsPointIntoBins(const std::vector<std::string>& ids,
                                               const std::vector<TMolData>& rows) {
    const RecordLayout& l = _layout;
    H5::Group bins = _binsGroup();
    std::map<int, hsize_t> binWords;
    const int maxBits = static_cast<int>(l.fpBits());
    for (size_t i = 0; i < rows.size(); ++i) {
        const TMolData& row = rows[i];
        const std::string id = shownId(ids[i]);
        if (row.popcount < 0 || row.popcount > maxBits) {
            throw std::runtime_error("Invalid database file '" + _filename + "': the row of molecule '" + id +
                                     "' has popcount " + std::to_string(row.popcount));
        }
        const std::string name = h5names::popCountBin(row.popcount);
        auto it = binWords.find(row.popcount);
        if (it == binWords.end()) {
            hsize_t words = 0;
            if (bins.nameExists(name)) {
                H5::Group bin = bins.openGroup(name);
                words = utils::sizeOfFingerPrintDatasetInH5(&bin, h5names::cfpData);
            }
            it = binWords.emplace(row.popcount, words).first;
        }
        // A bin without records is skipped by the update itself.
        if (it->second == 0) continue;
        if (row.fpIndex % l.recordWords != 0 || row.fpIndex > it->second - l.recordWords) {
            throw std::runtime_error("Invalid database file '" + _filename + "': the row of molecule '" + id +
                                     "' points at word " + std::to_string(row.fpIndex) + " of " + name + "/" +
                                     h5names::cfpData + ", which holds " + std::to_string(it->second) + " words");
        }
        // The record there must be this molecule's, or the update would
        // overwrite another one.
        H5::Group bin = bins.openGroup(name);
        std::vector<uint64_t> idWords(l.idWords);
        utils::getFingerprintFromIndex(&bin, h5names::cfpData, row.fpIndex, l.idWords, idWords.data());
        const std::string stored = utils::getMolIdFromCompactFPArray(idWords.data(), l.idChars, static_cast<int>(l.idWords));
        if (!l.recordHolds(stored, ids[i])) {
            throw std::runtime_error("Invalid database file '" + _filename + "': the row of molecule '" + id +
                                     "' points at the record of '" + shownId(stored) + "' in " + name + "/" + h5names::cfpData);
        }
    }
}

void StoreWriter::_saveModifiedFpMolData(std::vector<dt_mol_fp_data>& sortedMolFpData,
                                              std::vector<TMolData> sortedExistingMolsData) {
    std::vector<std::string> ids;
    for (const dt_mol_fp_data& r : sortedMolFpData) ids.emplace_back(r.mol_id);
    _saveModified(sortedMolFpData, sortedExistingMolsData, _molDataTable->findRows(ids), SmilesRule::givenWhenMoved);
}

void StoreWriter::_saveModified(std::vector<dt_mol_fp_data>& records, const std::vector<TMolData>& existing,
                                     const std::vector<uint64_t>& rowIndex, SmilesRule smiles) {
    const RecordLayout& l = _layout;
    const char* const cfpData = h5names::cfpData;
    H5::Group bins = _binsGroup();
    std::vector<uint64_t> scratch(l.recordWords);
    std::map<int, std::vector<size_t>> moving;  // new popcount -> molecules moving there
    std::vector<uint64_t> changedRows;
    std::vector<TMolData> changed;
    for (size_t i = 0; i < records.size(); ++i) {
        dt_mol_fp_data& R = records[i];
        const TMolData& E = existing[i];
        H5::Group oldBin = utils::createOrOpenGroup(&bins, h5names::popCountBin(E.popcount));
        if (!utils::getFingerprintFromIndex(&oldBin, cfpData, E.fpIndex, l.recordWords, scratch.data())) continue;
        if (R.popCount == E.popcount) {
            if (!std::equal(R.fp + l.idWords, R.fp + l.popIndex, scratch.data() + l.idWords)) {
                utils::updateFingerprintAtIndex(&oldBin, cfpData, E.fpIndex, l.recordWords, R.fp);
            }
            if (smiles == SmilesRule::given && std::strncmp(E.smiles, R.smiles, sizeof(E.smiles)) != 0) {
                TMolData row = E;
                std::memcpy(row.smiles, R.smiles, sizeof(row.smiles));
                changedRows.push_back(rowIndex[i]);
                changed.push_back(row);
            }
            continue;
        }
        // Moving: blank the old record in place, keeping its ID words.
        std::fill(scratch.begin() + static_cast<std::ptrdiff_t>(l.idWords), scratch.end(), 0);
        utils::updateFingerprintAtIndex(&oldBin, cfpData, E.fpIndex, l.recordWords, scratch.data());
        moving[R.popCount].push_back(i);
    }
    // The moved records of each bin in one append, as an append of new ones.
    std::set<int> newBins;
    std::vector<uint64_t> buffer;
    for (const auto& entry : moving) {
        H5::Group newBin = utils::createOrOpenGroup(&bins, h5names::popCountBin(entry.first));
        hsize_t index = utils::sizeOfFingerPrintDatasetInH5(&newBin, cfpData);
        buffer.clear();
        for (size_t i : entry.second) {
            const dt_mol_fp_data& R = records[i];
            buffer.insert(buffer.end(), R.fp, R.fp + l.recordWords);
            TMolData row;
            std::memset(&row, 0, sizeof(row));
            std::memcpy(row.id, R.mol_id, sizeof(row.id));
            std::memcpy(row.smiles, smiles == SmilesRule::stored ? existing[i].smiles : R.smiles, sizeof(row.smiles));
            row.popcount = R.popCount;
            row.fpIndex = index;
            index += l.recordWords;
            changedRows.push_back(rowIndex[i]);
            changed.push_back(row);
        }
        utils::appendFingerPrintDatasetToH5(&newBin, cfpData, buffer.data(), buffer.size(), l.recordWords);
        newBins.insert(entry.first);
    }
    utils::crashPoint("update:records-written");
    // A replaced row keeps its number and its ID: the ID index stays valid.
    _molDataTable->writeRows(changedRows, changed.data());
    utils::crashPoint("update:rows-written");
    _addPopCountBins(newBins);
    _writePopCountArray();
}

uint64_t StoreWriter::_delete(std::vector<std::string> ids) {
    const RecordLayout& l = _layout;
    // Each ID names the molecule a look-up finds by it (none for an ID the
    // table cannot hold); each molecule is deleted once, however named.
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (std::string& id : ids) {
        if (seen.insert(id).second) unique.push_back(std::move(id));
    }
    if (unique.empty()) return 0;
    std::vector<TMolData> found(unique.size());
    std::memset(found.data(), 0, found.size() * sizeof(TMolData));
    const std::vector<uint64_t> index = _molDataTable->readRowsOf(unique, l, found.data(), false);
    std::vector<std::string> liveIds;
    std::vector<TMolData> rows;
    std::vector<uint64_t> rowIndex;
    std::set<uint64_t> named;
    for (size_t i = 0; i < unique.size(); ++i) {
        // Unknown, or already deleted; a row below the mark is damage, refused below.
        if (index[i] == UINT64_MAX || _molDataTable->isDeleted(found[i])) continue;
        if (!named.insert(index[i]).second) continue;
        liveIds.emplace_back(found[i].id, strnlen(found[i].id, sizeof(found[i].id)));
        rows.push_back(found[i]);
        rowIndex.push_back(index[i]);
    }
    if (liveIds.empty()) return 0;
    _checkRowsPointIntoBins(liveIds, rows);
    std::set<int> touched;
    std::vector<std::pair<int, hsize_t>> places;
    for (const TMolData& row : rows) {
        touched.insert(row.popcount);
        places.emplace_back(row.popcount, row.fpIndex);
    }
    _journaled("delete", [&] {
        _noteRecords(places);
        _noteTableRows(rowIndex);
        _journalReady();
        H5::Group bins = _binsGroup();
        std::vector<uint64_t> blank(l.recordWords);
        for (const TMolData& row : rows) {
            const std::string name = h5names::popCountBin(row.popcount);
            if (!bins.nameExists(name)) continue;
            H5::Group bin = bins.openGroup(name);
            if (utils::sizeOfFingerPrintDatasetInH5(&bin, h5names::cfpData) == 0) continue;
            // A tombstone keeps its ID words, as the record an update moves away:
            // clustering skips it by its zero popcount.
            std::fill(blank.begin(), blank.end(), 0);
            utils::getFingerprintFromIndex(&bin, h5names::cfpData, row.fpIndex, l.idWords, blank.data());
            utils::updateFingerprintAtIndex(&bin, h5names::cfpData, row.fpIndex, l.recordWords, blank.data());
        }
        utils::crashPoint("delete:records-written");
        for (TMolData& row : rows) {
            row.popcount = _molDataTable->deletedRowPopcount();
            std::memset(row.smiles, 0, sizeof(row.smiles));
        }
        _molDataTable->writeRows(rowIndex, rows.data());
        utils::crashPoint("delete:rows-written");
        _deleted += liveIds.size();
        utils::set_scaler_attribute<uint64_t>(_root_group.get(), h5names::deletedMolecules,
                                              H5::PredType::NATIVE_UINT64, _deleted);
        utils::crashPoint("delete:saved");
        _innerClusteringAgent->performInnerClusteringAfterUpdate(bins, touched, _innerClusteringThreshold);
        utils::crashPoint("delete:clustered");
    });
    return liveIds.size();
}

// ---- clustering ------------------------------------------------------------

void StoreWriter::_performInnerClustering() {
    utils::namingFile(_filename, [&] {
        // Inside a journal, the journal's undo covers the run.
        const bool mark = !_journalOpen;
        if (mark) _markClustering(_innerClusteringThreshold);
        H5::Group bins = _binsGroup();
        _innerClusteringAgent->performInnerClusteringAndWrite(bins, _popCountBins, _innerClusteringThreshold);
        if (mark) _clearMark(kClusteringPending);
    });
}

void StoreWriter::_reDoInnerClustering(float threshold) {
    utils::namingFile(_filename, [&] {
        const bool mark = !_journalOpen;
        if (mark) _markClustering(threshold);
        _innerClusteringThreshold = threshold;
        H5::Group bins = _binsGroup();
        _innerClusteringAgent->performInnerClusteringAndWrite(bins, _popCountBins, threshold);
        utils::set_scaler_attribute<float>(_root_group.get(), h5names::threshold, H5::PredType::NATIVE_FLOAT,
                                           threshold);
        if (mark) _clearMark(kClusteringPending);
    });
}

// ---- the store: a reader, plus a writer in modes "w" and "a" ---------------

FingerprintStore::FingerprintStore(const std::string& filename, int molIdMaxLength, std::string mode, int fpSize,
                                   std::string fp_params, std::string info, float clusterThreshold,
                                   std::string clusterMode, bool clusterParallel)
    : _reader(new StoreReader(filename, std::move(mode))) {
    utils::H5Guard lock;
    H5check();
    StoreReader& r = *_reader;
    if (r._file_mode == "w") {
        r._layout = RecordLayout::forNewFile(molIdMaxLength, fpSize);
        r._innerClusteringThreshold = clusterThreshold;
        r._fp_params = std::move(fp_params);
        r._info = std::move(info);
    }
    // Every argument is checked before the file is touched: mode "w" truncates it.
    if (r._isWritable()) {
        InnerClusteringAgent::checkMode(clusterMode);
        _writer = std::make_unique<StoreWriter>(r, clusterMode, clusterParallel);
        _writer->claim([&] { r._openFile(); });
    } else {
        r._openFile();
    }
    utils::namingFile(r._filename, [&] { r._setUp(_writer.get()); });
}

FingerprintStore::FingerprintStore(std::shared_ptr<StoreReader> reader)
    : _reader(std::move(reader)), _ownsReader(false) {}

FingerprintStore::~FingerprintStore() {
    if (!_ownsReader) return;
    try {
        close();
    } catch (...) {
        // A destructor cannot report; the handles are released either way.
    }
}

void FingerprintStore::close() {
    // Waits for a running search or clustering instead of pulling handles from under it.
    Access access(*_reader, Access::Kind::close);
    if (_writer) _writer->closing();
    _reader->_close();
    if (_writer) _writer->released();
}

bool FingerprintStore::setMagicNumber() {
    Access access(*_reader, Access::Kind::write);
    StoreReader& r = *_reader;
    return utils::namingFile(r._filename, [&] {
        return utils::set_string_attribute(r._root_group.get(), r.MagicFingerPrintNumberKey,
                                           r.MagicFingerPrintNumberValue);
    });
}

bool FingerprintStore::setInfo(std::string info) {
    Access access(*_reader, Access::Kind::write);
    if (!_writer) {
        utils::message(utils::Stream::err, "Warning: Cannot set info attribute in read-only mode!");
        return false;
    }
    _reader->_info = info;
    return utils::namingFile(_reader->_filename,
                             [&] { return utils::set_string_attribute(_reader->_root_group.get(), "info", info); });
}

void FingerprintStore::beginWrite() {
    Access access(*_reader, Access::Kind::write);
    _reader->_requireGeometry();
    if (!_writer) {
        throw std::runtime_error("The fingerprint store '" + _reader->_filename +
                                 "' is opened read-only; nothing can be written");
    }
    _writer->_beginShared();
}

void FingerprintStore::commitWrite() {
    Access access(*_reader, Access::Kind::write);
    if (!_writer || !_writer->_sharedWrite) {
        throw std::runtime_error("No write begun with begin_write is under way on '" + _reader->_filename + "'");
    }
    utils::namingFile(_reader->_filename, [&] { _writer->_commitJournal(); });
}

void FingerprintStore::undoWrite() {
    Access access(*_reader, Access::Kind::write);
    if (!_writer || !_writer->_sharedWrite) {
        throw std::runtime_error("No write begun with begin_write is under way on '" + _reader->_filename + "'");
    }
    StoreWriter& w = *_writer;
    utils::namingFile(_reader->_filename, [&] {
        try {
            w._undoJournal();
        } catch (...) {
            w._forgetJournal();
            w._undoFailed = true;
            throw;
        }
    });
}

void FingerprintStore::AppendFingerprints(Molecules fingerprints) {
    _append(fingerprints.size(), [&](StoreWriter& w) { return w._buildSortedMolFpData(fingerprints); });
}

void FingerprintStore::appendArrays(const std::vector<std::string>& ids, const uint64_t* fingerprints, size_t count,
                                    size_t wordsPerMolecule, const std::vector<std::string>& smiles) {
    if (ids.size() != count || smiles.size() != count) {
        throw std::invalid_argument("append_arrays got " + std::to_string(ids.size()) + " IDs, " +
                                    std::to_string(count) + " fingerprints and " + std::to_string(smiles.size()) +
                                    " SMILES; it needs one of each per molecule");
    }
    _append(count, [&](StoreWriter& w) {
        const RecordLayout& l = w._layout;
        if (wordsPerMolecule != l.fpWords) {
            throw std::invalid_argument("fingerprints of " + std::to_string(wordsPerMolecule) + " words (" +
                                        std::to_string(wordsPerMolecule * 64) + " bits) given; the file holds " +
                                        std::to_string(l.fpBits()) + "-bit fingerprints, " +
                                        std::to_string(l.fpWords) + " words each");
        }
        return w._buildRecords(
            count, [&](size_t i) -> const std::string& { return ids[i]; },
            [&](size_t i) -> const std::string& { return smiles[i]; },
            [&](size_t i, uint64_t* record) {
                const uint64_t* words = fingerprints + i * l.fpWords;
                uint64_t popcount = 0;
                for (size_t w = 0; w < l.fpWords; ++w) {
                    record[l.idWords + w] = words[w];
                    popcount += static_cast<uint64_t>(__builtin_popcountll(words[w]));
                }
                record[l.popIndex] = popcount;
            });
    });
}

void FingerprintStore::_append(size_t n,
                               const std::function<std::vector<dt_mol_fp_data>(StoreWriter&)>& build) {
    Access access(*_reader, Access::Kind::write);
    _reader->_requireGeometry();
    if (n == 0) {
        utils::message(utils::Stream::err, "Warning: No fingerprints to append!");
        return;
    }
    if (!_writer) {
        throw std::runtime_error("The fingerprint store '" + _reader->_filename +
                                 "' is opened read-only; fingerprints cannot be appended");
    }
    std::vector<dt_mol_fp_data> records = build(*_writer);
    RecordsGuard guard{records};
    _writer->_appendRecords(records);
}

void FingerprintStore::updateFingerprints(Molecules fingerprints) {
    Access access(*_reader, Access::Kind::write);
    _requireUpdatable();
    _writer->_updateWith(std::move(fingerprints), StoreWriter::SmilesRule::givenWhenMoved);
}

void FingerprintStore::updateMolecules(Molecules fingerprints, bool keepSmiles) {
    Access access(*_reader, Access::Kind::write);
    _requireUpdatable();
    _writer->_updateWith(std::move(fingerprints),
                         keepSmiles ? StoreWriter::SmilesRule::stored : StoreWriter::SmilesRule::given);
}

void FingerprintStore::_requireUpdatable() const {
    _reader->_requireGeometry();
    if (!_writer) {
        throw std::runtime_error("The fingerprint store is opened read-only; fingerprints cannot be updated");
    }
}

uint64_t FingerprintStore::deleteFingerprints(std::vector<std::string> ids) {
    Access access(*_reader, Access::Kind::write);
    _reader->_requireGeometry();
    if (!_writer) {
        throw std::runtime_error("The fingerprint store '" + _reader->_filename +
                                 "' is opened read-only; fingerprints cannot be deleted");
    }
    return utils::namingFile(_reader->_filename, [&] { return _writer->_delete(std::move(ids)); });
}

void FingerprintStore::performInnerClusteringAndWrite() {
    Access access(*_reader, Access::Kind::write);
    if (!_writer) {
        utils::message(utils::Stream::out, "Inner clustering not allowed!");
        return;
    }
    _reader->_requireGeometry();
    _writer->_performInnerClustering();
}

void FingerprintStore::reDoInnerClusteringInMemory(float threshold) {
    Access access(*_reader, Access::Kind::write);
    if (!_writer) {
        utils::message(utils::Stream::out, "Inner clustering not allowed!");
        return;
    }
    _reader->_requireGeometry();
    _writer->_reDoInnerClustering(threshold);
}
