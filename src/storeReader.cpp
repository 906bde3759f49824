// The read side of a database file: opening and checking it, loading for
// search, look-ups and reading the molecules.
#include "storeReader.h"

#include <H5public.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "innerClustering.h"

namespace {
// Access throws this when a read, a search or a write cannot take the store's mutex at once.
// Closing waits for the mutex instead, so it never reports it.
const char* const kBusy = "The fingerprint store is busy in another thread";
}  // namespace

namespace storeFile {

// Gives two wordings of one write: the first opens a sentence, the second fits into the middle of
// one. "update" gives "An update of", which _refuseInterruptedWrite completes to "An update of
// 'x.h5' was interrupted". An operation name that is none of the three gets the neutral wording,
// so a message can still be built from it.
std::pair<std::string, std::string> describe(const std::string& operation) {
    if (operation == "append") return {"An append to", "append to"};
    if (operation == "update") return {"An update of", "update of"};
    if (operation == "delete") return {"A delete from", "delete from"};
    return {"A write to", "write to"};
}

// Prepares an ID from a file or a caller for an error message. An ID longer than
// RecordLayout::maxTableIdBytes is shortened at a character boundary and marked with "...", so one
// bad row cannot flood the message.
std::string shownId(const std::string& id) {
    static const char hex[] = "0123456789abcdef";
    const bool cut = id.size() > RecordLayout::maxTableIdBytes;
    std::string out;
    for (unsigned char c : cut ? utils::cutOnCharBoundary(id, 20) : id) {
        // Control characters are spelled out, so an ID cannot break the message into lines. A
        // newline, 0x0a, becomes the four characters \x0a: 0x0a >> 4 picks hex digit 0 and 0x0a &
        // 15 picks digit 10, 'a'.
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    // Exception texts become Python text: bytes that are not UTF-8 cannot stay.
    return utils::toValidUtf8(cut ? out + "..." : out);
}
}  // namespace storeFile

using namespace storeFile;


// ---- the access seam -------------------------------------------------------

namespace {
// One hook for the whole process, kept in a function-local static so that it exists before its
// first use. It is atomic because one thread may set it while another is closing a store. Null,
// the initial value, means that nothing is called.
std::atomic<void (*)()>& waitHook() {
    static std::atomic<void (*)()> hook{nullptr};
    return hook;
}
}  // namespace

// The hook runs in the closing thread, just before that thread blocks on the mutex. It applies to
// every store of the process, and nullptr removes it.
void StoreReader::Access::setWaitHook(void (*hook)()) { waitHook() = hook; }

// Guards one public call. Reads and searches share the store's mutex, writes and closing hold it
// alone. The mutex is always taken before the HDF5 guard: a closing thread that held the guard
// while it waited for the mutex would block a running search that needs the guard for its next
// read, and neither could go on.
StoreReader::Access::Access(const StoreReader& store, Kind kind) {
    switch (kind) {
        case Kind::read:
        case Kind::search:
            // Tries once and gives up instead of queueing, so a call made during a write or a
            // close fails at once with kBusy. Other readers and searches do not stand in the way,
            // since they share the mutex.
            _shared = std::shared_lock<std::shared_mutex>(store._useMutex, std::try_to_lock);
            if (!_shared.owns_lock()) throw std::runtime_error(kBusy);
            break;
        case Kind::write:
            // A write needs the mutex alone, so a single running read or search is enough to
            // refuse it.
            _exclusive = std::unique_lock<std::shared_mutex>(store._useMutex, std::try_to_lock);
            if (!_exclusive.owns_lock()) throw std::runtime_error(kBusy);
            break;
        case Kind::close:
            // Tries first so that the hook runs only when closing really has to wait. The blocking
            // lock() then lasts until the last reader, search or write lets go.
            _exclusive = std::unique_lock<std::shared_mutex>(store._useMutex, std::try_to_lock);
            if (!_exclusive.owns_lock()) {
                if (auto hook = waitHook().load()) hook();
                _exclusive.lock();
            }
            break;
    }
    // Tested only with the mutex held, as another thread's close could otherwise reset _file
    // between the test and the use. Closing skips the test, so a store may be closed twice, as
    // happens when the destructor follows an explicit close().
    if (kind != Kind::close && !store._file) throw std::runtime_error("The fingerprint store is closed");
    // A search holds no HDF5 guard for its whole run, so searches can compute side by side.
    // readColumns, readRecords and readMembers take the guard themselves, just around their reads.
    if (kind != Kind::search) _h5 = std::make_unique<utils::H5Guard>();
}

// ---- lifecycle -------------------------------------------------------------

StoreReader::StoreReader(const std::string& filename, std::string mode)
    : _filename(filename), _file_mode(std::move(mode)) {}

// Opens for reading, with no agent for writes. The delegated constructor has finished by the time
// the body runs, so if opening throws, the destructor still runs and closes whatever was opened.
// No Access is needed, as no other thread can know the object yet.
StoreReader::StoreReader(const std::string& filename) : StoreReader(filename, "r") {
    utils::H5Guard lock;
    H5check();
    _openFile();
    utils::namingFile(_filename, [&] { _setUp(nullptr); });
}

// Goes through close() and so waits for calls still running in other threads. After an explicit
// close() it finds nothing left to release.
StoreReader::~StoreReader() {
    try {
        close();
    } catch (...) {
        // A destructor cannot report; the handles are released either way.
    }
}

// Refuses by stat what HDF5 should not be given, then opens the file in the store's mode. A path
// that stat cannot find goes on to HDF5, which creates it in mode "w" and reports an error in the
// other modes.
void StoreReader::_openFile() {
    struct stat st;
    if (::stat(_filename.c_str(), &st) == 0) {
        // A device or a pipe would hang HDF5 or outlive it; a directory gets
        // HDF5's own message below.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            throw std::runtime_error("Cannot open '" + _filename + "': not a regular file");
        }
        // HDF5 would write a superblock into an empty file opened for writing.
        if (_file_mode == "a" && S_ISREG(st.st_mode) && st.st_size == 0) {
            throw std::runtime_error("Cannot open '" + _filename + "' for writing: the file is empty, not a database");
        }
    }
    // Mode "w" discards the contents of an existing file. Mode "a" opens an existing file for
    // reading and writing but does not create one. Any other mode reads only.
    unsigned flags = H5F_ACC_RDONLY;
    if (_file_mode == "w") flags = H5F_ACC_TRUNC;
    if (_file_mode == "a") flags = H5F_ACC_RDWR;
    // A molecule-table chunk (1000 compressed rows, 1.1 MB) must fit the
    // chunk cache, or every single-row write recompresses the whole chunk.
    H5::FileAccPropList access;
    int mdcElements = 0;
    size_t rdccSlots = 0, rdccBytes = 0;
    double rdccW0 = 0;
    access.getCache(mdcElements, rdccSlots, rdccBytes, rdccW0);
    // The metadata element count and the preemption weight go back as getCache gave them; only the
    // slots and the bytes change. 16 MiB has room for about 15 of the 1.1 MB chunks.
    access.setCache(mdcElements, 521, 16 * 1024 * 1024, rdccW0);
    // Searches read small pieces of contiguous datasets (a query's columns):
    // each is read as it is, not as a 64 KiB block around it.
    if (_file_mode == "r") H5Pset_sieve_buf_size(access.getId(), 0);
    // HDF5's exception does not derive from std::exception, so it is turned into a runtime_error
    // that names the file and the access that was asked for.
    try {
        _file = std::make_unique<H5::H5File>(_filename, flags, H5::FileCreatPropList::DEFAULT, access);
    } catch (const H5::Exception& e) {
        throw std::runtime_error("Cannot open '" + _filename + "' " +
                                 (_isWritable() ? "for writing" : "for reading") + ": " + utils::h5ErrorText(e));
    }
}

// Brings an opened file into use, and the order matters: interrupted writes are dealt with before
// the table and the popcount list are relied on, the attributes supply the layout that later
// checks need, and the comparisons between table, list and bins come last, on repaired data. Mode
// "w" calls writing without a test, so it must not be null there.
void StoreReader::_setUp(Writing* writing) {
    _root_group = std::make_unique<H5::Group>(_file->openGroup("/"));
    // A kill may leave what a write added half-flushed: the table and
    // "popCountArray" are checked and read once the write is undone, and a
    // read-only opening says what happened before it trips over them.
    if (_file_mode != "a" && _file_mode != "w") _refuseInterruptedWrite();
    // With a journal present in mode "a", the popcount list is not read along with the root
    // attributes. It may be half written, and is read further down, after repair() has undone the
    // write.
    _undoing = _file_mode == "a" && _root_group->nameExists(kJournal);
    _molDataTable = std::make_unique<MolDataTable>(
        _root_group.get(), _root_group->nameExists(MolDataTable::table_name), _file_mode, !_undoing);
    // In mode "w" the file has just been emptied, so there is no magic number to look for yet.
    const bool magic = _file_mode != "w" && _magicNumberExists();
    if ((_file_mode == "a" || _file_mode == "r") && !magic) {
        throw std::runtime_error("The input h5 file is not created by korvane!");
    }
    if (_file_mode == "w") {
        writing->create();
    } else {
        _populateRootAttributes();
        if (_layout.recordWords == 0 && !magic) {
            _hasGeometry = false;  // a foreign file, opened read-only without the magic check
        }
    }
    // Mode "a" needs the agent to finish or undo an interrupted write.
    if (writing) writing->opened();
    // With a writing agent an interrupted write is repaired; without one it can only be refused. A
    // file just created in mode "w" has nothing to check.
    if (_file_mode != "w") {
        if (writing) {
            writing->repair();
        } else {
            _checkInterruptedWrites(false);
        }
        // The undo may have changed the table and the list, so the table object is built anew and
        // the list read again. The list must be cleared first, because _readPopCountArray does
        // nothing while it has entries.
        if (_undoing) {
            _undoing = false;
            _molDataTable = std::make_unique<MolDataTable>(
                _root_group.get(), _root_group->nameExists(MolDataTable::table_name), _file_mode);
            _popCountBins.clear();
            _readPopCountArray();
        }
        // The number of live molecules is rows minus deleted ones, so 11 deletions in a table of
        // 10 rows can only be damage.
        if (_deleted > _molDataTable->_nrecords) {
            throw utils::BadObject("root attribute '" + std::string(h5names::deletedMolecules) + "' counts " +
                                   std::to_string(_deleted) + " deleted molecules but '" +
                                   MolDataTable::table_name + "' holds " +
                                   std::to_string(_molDataTable->_nrecords) + " rows");
        }
        // The list is checked by itself before it is compared with the bins, so a value out of
        // range is reported as such and not as a missing bin.
        _checkPopCountArray();
        if (_hasGeometry) _checkBinsAgainstPopCountArray();
    }
}

// The public way to close. The exclusive lock is held until _close() returns, so a call that comes
// in meanwhile gets kBusy, and a later one is told that the store is closed.
void StoreReader::close() {
    // Waits for a running search instead of pulling handles from under it.
    Access access(*this, Access::Kind::close);
    _close();
}

// Expects the caller to hold the store exclusively. Groups and datasets go before the file, since
// HDF5 keeps a file open while objects in it are open. _loaded stays as it is, so bins handed out
// by serveEngine outlive the closing.
void StoreReader::_close() {
    _popCountToClustersGroupMap.clear();
    _storedColumns.clear();
    _columnSets.clear();
    _root_group.reset();
    if (_file) {
        // Every handle of this store is owned by an RAII object and is gone by
        // now; closing the file's other open identifiers would also close
        // those of another store open on the same file in this process.
        _file->close();
        _file.reset();
    }
}

// A missing attribute counts as "no" and is tested first, as reading it would throw. The value has
// to match too, not just the name.
bool StoreReader::_magicNumberExists() {
    if (!_root_group->attrExists(MagicFingerPrintNumberKey)) return false;
    return utils::get_string_attribute(_root_group.get(), MagicFingerPrintNumberKey) == MagicFingerPrintNumberValue;
}

// The locked counterpart of _magicNumberExists(). As in the rest of the class, the underscore
// method takes no lock and is for code that already holds one, such as _setUp.
bool StoreReader::magicNumberExists() {
    Access access(*this, Access::Kind::read);
    return utils::namingFile(_filename, [&] { return _magicNumberExists(); });
}

// Reads the root attributes into the store and derives the record layout from them. Both return
// paths give true; trouble is reported by throwing, with the name of the attribute that could not
// be read.
bool StoreReader::_populateRootAttributes() {
    H5::Group* root = _root_group.get();
    // A file from elsewhere may hold attributes of other types: say which.
    auto read = [&](const char* name, auto get) {
        try {
            return get(root, name);
        } catch (const H5::Exception& e) {
            throw std::runtime_error("Invalid database file '" + _filename + "': root attribute '" + name +
                                     "' cannot be read (" + e.getDetailMsg() + ")");
        } catch (const utils::BadObject& e) {
            throw std::runtime_error("Invalid database file '" + _filename + "': root attribute '" + name +
                                     "' cannot be read (" + e.what() + ")");
        }
    };
    auto getInt = [](H5::Group* g, const char* n) { return utils::get_scaler_attribute<int>(g, n); };
    auto getText = [](H5::Group* g, const char* n) { return utils::get_string_attribute(g, n); };
    // Skipped while a write waits to be undone; _setUp then reads the list after the repair.
    if (!_undoing) _readPopCountArray();
    const int idChars = read("molIdMaxLength", getInt);
    // Negative values read as 0 rather than wrapping to huge sizes; the
    // geometry check then names them.
    auto size = [&](const char* name) { return static_cast<size_t>(std::max(0, read(name, getInt))); };
    const size_t fpWords = size("fpSize"), recordWords = size("CFPSize"), popIndex = size("CFPPopCountIndex"),
                 idWords = size("molIdOffset");
    _innerClusteringThreshold =
        read(h5names::threshold, [](H5::Group* g, const char* n) { return utils::get_scaler_attribute<float>(g, n); });
    _fp_params = read("fp_params", getText);
    _info = read("info", getText);
    _deleted = read(h5names::deletedMolecules,
                    [](H5::Group* g, const char* n) { return utils::get_scaler_attribute<uint64_t>(g, n); });
    // Only a file in which all five sizes are 0 and the magic number is missing passes as foreign,
    // and its _layout keeps the initial value. A single size other than 0 sends the file on to
    // fromStored.
    const bool absent = idChars == 0 && fpWords == 0 && recordWords == 0 && popIndex == 0 && idWords == 0;
    if (absent && !_magicNumberExists()) return true;  // a foreign file without geometry
    _layout = RecordLayout::fromStored(_filename, idChars, idWords, fpWords, popIndex, recordWords);
    return true;
}

// Fills the list once and leaves it alone while it has entries. A file without the dataset yields
// an empty list, which _checkBinsAgainstPopCountArray reports if the file holds bins after all.
void StoreReader::_readPopCountArray() {
    if (_popCountBins.empty() && _root_group->nameExists(_popCountDatasetName)) {
        try {
            utils::readDataSetFromH5<int>(_root_group.get(), _popCountDatasetName, H5::PredType::NATIVE_INT,
                                          _popCountBins);
        } catch (const H5::Exception& e) {
            throw std::runtime_error("Invalid database file '" + _filename + "': dataset 'popCountArray' cannot be read (" +
                                     e.getDetailMsg() + ")");
        }
    }
}

// Makes sure the list holds possible popcounts, each once and in ascending order. Other code
// builds on this: _readFingerprints searches the list by halving, and statistics() takes its two
// ends as the smallest and largest popcount.
void StoreReader::_checkPopCountArray() const {
    const int maxBits = static_cast<int>(_layout.fpBits());
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        const int p = _popCountBins[i];
        if (p < 0 || p > maxBits) {
            throw std::runtime_error("Invalid database file '" + _filename + "': dataset 'popCountArray' lists popcount " +
                                     std::to_string(p) + " of " + std::to_string(maxBits) + "-bit fingerprints");
        }
        // Equal neighbours fail as well: the list 12, 15, 15 is refused at position 2. A repeated
        // popcount would have its bin loaded twice.
        if (i > 0 && p <= _popCountBins[i - 1]) {
            throw std::runtime_error("Invalid database file '" + _filename +
                                     "': dataset 'popCountArray' is not strictly ascending at position " +
                                     std::to_string(i));
        }
    }
}

// Looks only for a journal that names its operation, early enough that half-written data is not
// read first. A journal that is not a group passes here and is reported by
// _checkInterruptedWrites; a journal group without the operation attribute counts as no
// interrupted write.
void StoreReader::_refuseInterruptedWrite() {
    if (!_root_group->nameExists(kJournal) || _root_group->childObjType(kJournal) != H5O_TYPE_GROUP) return;
    H5::Group journal = _root_group->openGroup(kJournal);
    if (!journal.attrExists(kJournalOperation)) return;
    const std::string operation = utils::get_string_attribute(&journal, kJournalOperation);
    throw std::runtime_error(_writeUnderWay(describe(operation).first + " '" + _filename +
                                            "' was interrupted; open the file once in mode \"a\" to undo it"));
}

// Refuses files on which a write left its mark. The update and delete marks are refused in every
// case, since only a rebuild or a copy helps. With repairs set the check ends there, leaving the
// remaining marks to a caller that can deal with them.
void StoreReader::_checkInterruptedWrites(bool repairs) {
    if (_root_group->attrExists(kUpdateMark)) {
        throw std::runtime_error("The last update of '" + _filename +
                                 "' was interrupted; its molecule table and bins may disagree. Rebuild the "
                                 "database from its source (korvane build), or restore a copy");
    }
    if (_root_group->attrExists(kDeleteMark)) {
        throw std::runtime_error("The last delete from '" + _filename +
                                 "' was interrupted; its molecule table and bins may disagree. Rebuild the "
                                 "database from its source (korvane build), or restore a copy");
    }
    if (repairs) return;
    // This one can be undone by opening in mode "a". The text passes through _writeUnderWay
    // because an append that is still running would show the same mark.
    if (_root_group->attrExists(kAppendMark)) {
        throw std::runtime_error(_writeUnderWay("An append to '" + _filename +
                                                "' was interrupted; open the file once in mode \"a\" to undo it"));
    }
    if (_root_group->nameExists(kJournal) && _root_group->childObjType(kJournal) != H5O_TYPE_GROUP) {
        throw utils::BadObject("'" + std::string(kJournal) + "' is not a group");
    }
    if (_root_group->attrExists(kDeleteClusteringMark)) {
        // The deleted molecules are gone from the table and the bins, but a
        // bin's old clusters may still hold them: no search until clustered.
        throw std::runtime_error("A delete from '" + _filename +
                                 "' was interrupted while its bins were clustered again, so searches could "
                                 "still find deleted molecules; open the file in mode \"a\" and run "
                                 "perform_clustering_write to finish it");
    }
}

// A write in progress leaves the same traces in the file as one that was cut off. So the locks are
// asked first, this process's and then those of others, and the given text is returned only when
// nobody holds the file.
std::string StoreReader::_writeUnderWay(const std::string& interrupted) const {
    if (writeHeldHere(_filename)) {
        return "The file '" + _filename + "' has a write under way in this process; open it again when that "
               "store is closed";
    }
    if (writeLockedElsewhere(_filename)) {
        return "The file '" + _filename + "' is being written by another process; wait for it to finish";
    }
    return interrupted;
}

// Compares the names built from the popcount list with the groups in the file, in both directions,
// and then demands a molecule table if there are any bins. It needs the list to have passed
// _checkPopCountArray.
void StoreReader::_checkBinsAgainstPopCountArray() const {
    // A bin missing from "popCountArray" is never searched, and a missing
    // array hides every molecule: both are errors, not empty answers.
    std::set<std::string> listed;
    for (int p : _popCountBins) listed.insert(h5names::popCountBin(p));
    std::set<std::string> present;
    if (_root_group->nameExists(_popCountBinsGroupName)) {
        // Tested before opening, so that a dataset of this name gives a clear message instead of
        // an HDF5 error.
        if (_root_group->childObjType(_popCountBinsGroupName) != H5O_TYPE_GROUP) {
            throw utils::BadObject("'" + _popCountBinsGroupName + "' is not a group");
        }
        H5::Group bins = _root_group->openGroup(_popCountBinsGroupName);
        for (hsize_t i = 0, n = bins.getNumObjs(); i < n; ++i) present.insert(bins.getObjnameByIdx(i));
    }
    // With 10 and 12 listed and a group for 11 in the file, the error names the bin of 11.
    for (const std::string& name : present) {
        if (!listed.count(name)) {
            throw utils::BadObject("'popCountBins/" + name + "' is not listed in 'popCountArray' (" +
                                   std::to_string(_popCountBins.size()) + " bins listed)");
        }
    }
    for (const std::string& name : listed) {
        if (!present.count(name)) _missingPath(name);
    }
    if (!_popCountBins.empty() && !_molDataTable->_table_exist) {
        throw utils::BadObject("'" + std::string(MolDataTable::table_name) + "' is missing while " +
                               std::to_string(_popCountBins.size()) + " bins hold fingerprints");
    }
}

// Recounts the fingerprint bits of each record, the words from idWords up to popIndex, and
// compares them with the record's popcount word and the bin's popcount. Exact scoring works from
// the stored word, so a wrong one would give wrong scores. Only whole records are visited;
// leftover words at the end are ignored.
void StoreReader::_checkRecords(const uint64_t* records, size_t words, int popCount,
                                     const std::string& where) const {
    const RecordLayout& l = _layout;
    for (size_t r = 0; r + l.recordWords <= words; r += l.recordWords) {
        uint64_t bits = 0;
        for (size_t w = l.idWords; w < l.popIndex; ++w) {
            bits += static_cast<uint64_t>(__builtin_popcountll(records[r + w]));
        }
        const uint64_t word = records[r + l.popIndex];
        // All three numbers must agree. In the bin of 40, a record whose word says 40 but which
        // has 41 bits set is refused, and so is a consistent record of 41.
        if (word != bits || word != static_cast<uint64_t>(popCount)) {
            throw std::runtime_error("Invalid database file '" + _filename + "': record " +
                                     std::to_string(r / l.recordWords) + " of " + where + " has popcount word " +
                                     std::to_string(word) + " and " + std::to_string(bits) +
                                     " bits set in a bin of popcount " + std::to_string(popCount));
        }
    }
}

// Checks members as they come from the file. With a null clusterFp only the records themselves are
// checked and the comparison with the cluster is left out.
void StoreReader::_checkMembers(const uint64_t* records, size_t words, const uint64_t* clusterFp, int popCount,
                                     const std::string& where) const {
    _checkRecords(records, words, popCount, where);
    if (clusterFp) checkCoverage(records, words, clusterFp, where);
}

// Checks that every bit of a member is also set in its cluster's fingerprint. Searches bound the
// members' scores by that fingerprint, so with a bit missing from it a whole cluster could be
// passed over although it holds a hit.
void StoreReader::checkCoverage(const uint64_t* records, size_t words, const uint64_t* clusterFp,
                                const std::string& where) const {
    const RecordLayout& l = _layout;
    for (size_t r = 0; r + l.recordWords <= words; r += l.recordWords) {
        for (size_t w = l.idWords; w < l.popIndex; ++w) {
            // Leaves the bits that the member has and the cluster lacks. For a member word 0110
            // and a cluster word 0010 the result is 0100, which is not zero, so the record is
            // refused.
            if (records[r + w] & ~clusterFp[w]) {
                throw std::runtime_error("Invalid database file '" + _filename + "': record " +
                                         std::to_string(r / l.recordWords) + " of a cluster in " + where +
                                         " has bits its cluster fingerprint lacks");
            }
        }
    }
}

// Called ahead of work that steps or divides by recordWords. With a record size of 0 the remainder
// tests would divide by zero, and the loop in _checkRecords would never advance.
void StoreReader::_requireGeometry() const {
    if (!_hasGeometry) {
        throw std::runtime_error("The file '" + _filename + "' has no record geometry: it was not created by korvane");
    }
}

// Even a plain getter goes through Access, so it throws on a closed store and does not read a
// field while a write is changing it.
int StoreReader::getMolIdMaxLength() {
    Access access(*this, Access::Kind::read);
    return _layout.idChars;
}
int StoreReader::getFPBitsSize() {
    Access access(*this, Access::Kind::read);
    return static_cast<int>(_layout.fpBits());
}
float StoreReader::getInnerClusteringThreshold() {
    Access access(*this, Access::Kind::read);
    return _innerClusteringThreshold;
}
std::string StoreReader::getFingerprintParameters() {
    Access access(*this, Access::Kind::read);
    return _fp_params;
}
std::string StoreReader::getInfo() {
    Access access(*this, Access::Kind::read);
    return _info;
}
uint64_t StoreReader::getNumberOfMolecules() {
    Access access(*this, Access::Kind::read);
    // Live molecules: the table keeps a tombstone row for each deleted one.
    const uint64_t rows = _molDataTable->_nrecords;
    // Ten rows with three deletions give 7. The comparison keeps the unsigned subtraction from
    // wrapping to a huge number.
    return rows > _deleted ? rows - _deleted : 0;
}
std::vector<int> StoreReader::getPopCountBins() {
    Access access(*this, Access::Kind::read);
    return _popCountBins;
}

// Creates the group when it is missing. Methods that only read therefore ask nameExists first and
// open the group themselves, or run after someone has asked, as _populateClustersInMemory does
// after _load.
H5::Group StoreReader::_binsGroup() { return utils::createOrOpenGroup(_root_group.get(), _popCountBinsGroupName); }

// ---- loading ---------------------------------------------------------------

void StoreReader::_missingPath(const std::string& name) {
    throw std::runtime_error("The following path in h5 file does not exist: " + name +
                             "!\n  There are inconsistencies in h5 file. Please rebuild the file!");
}

// An engine reads the loaded bins and, with members on disk, also this store's columns and open
// groups. Loading again would replace those under a running engine, so it is refused once
// serveEngine has succeeded.
void StoreReader::_refuseWhileServing(const char* what) const {
    if (_servesEngine) {
        throw std::runtime_error(std::string("The fingerprint store serves a search engine; its data cannot be ") +
                                 what + " (open another store on the file instead)");
    }
}

// Takes the store exclusively because it replaces what searches read. A store opened for writing
// returns without loading anything and without an error.
void StoreReader::loadDataInMemory(bool onlyClusterFPs) {
    Access access(*this, Access::Kind::write);
    if (_file_mode != "r") return;
    _refuseWhileServing("reloaded");
    utils::namingFile(_filename, [&] { _load(onlyClusterFPs); });
}

// Loads the bins and shares their ownership with the engine. With membersOnDisk only the cluster
// fingerprints and the column index are kept in memory.
std::shared_ptr<const LoadedBins> StoreReader::serveEngine(bool membersOnDisk) {
    Access access(*this, Access::Kind::write);
    _refuseWhileServing("reloaded");
    utils::namingFile(_filename, [&] { _load(membersOnDisk); });
    // Set only after the load has succeeded, so a failed attempt can be repeated, while a second
    // call after a success is refused.
    _servesEngine = true;
    return _loaded;
}

namespace {
/// A dataset opened for reads of scattered pieces: without a chunk cache,
/// HDF5 reads each piece of an unfiltered chunk by itself instead of the
/// whole chunk.
H5::DataSet openForPieces(H5::Group& group, const std::string& name) {
    H5::DSetAccPropList access;
    H5Pset_chunk_cache(access.getId(), 0, 0, 1.0);
    return group.openDataSet(name, access);
}

}  // namespace

// Reads every listed bin into local objects and moves them into the store only at the end. If any
// bin fails, what was loaded before stays in use. The caller must hold the store exclusively.
void StoreReader::_load(bool onlyClusterFPs) {
    _requireGeometry();
    if (!_root_group->nameExists(_popCountBinsGroupName)) _missingPath(_popCountBinsGroupName);
    H5::Group bins = _root_group->openGroup(_popCountBinsGroupName);
    // A second load replaces the first once it has succeeded.
    auto loaded = std::make_shared<LoadedBins>(_popCountBins.size(), !onlyClusterFPs);
    // Without the members in memory, searches read them through each bin's clusters group.
    std::map<int, H5::Group> clusterGroups;
    std::map<int, StoredColumns> storedColumns;
    std::map<int, ColumnSets> columnSets;
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        const std::string name = h5names::popCountBin(_popCountBins[i]);
        if (!bins.nameExists(name)) _missingPath(name);
        loaded->bins[i].popCount = _popCountBins[i];
        try {
            // Comes before the columns are looked at, because it sets num_fps, the number of
            // members that _loadStoredColumns checks the index against.
            _populateClustersInMemory(_popCountBins[i], loaded->bins[i], onlyClusterFPs);
            if (onlyClusterFPs) {
                H5::Group bin = bins.openGroup(name);
                // emplace: H5::Group's implicit assignment does not count references.
                if (bin.nameExists(_clustersGroupName)) {
                    H5::Group clusters = bin.openGroup(_clustersGroupName);
                    std::optional<StoredColumns> columns =
                        _loadStoredColumns(clusters, _popCountBins[i], loaded->bins[i].num_fps);
                    // A bin without usable columns gets no entry in either map. storedColumns()
                    // then returns null for it, and its members can still be read by cluster
                    // through readMembers.
                    if (columns) {
                        storedColumns.emplace(_popCountBins[i], std::move(*columns));
                        columnSets.emplace(_popCountBins[i],
                                           ColumnSets{clusters.openDataSet(h5names::columnWords),
                                                      clusters.openDataSet(h5names::columnPositions),
                                                      openForPieces(clusters, _fpArrayInClusterGroupName)});
                    }
                    // Moved last, since the datasets above are opened through this group.
                    clusterGroups.emplace(_popCountBins[i], std::move(clusters));
                }
            }
        } catch (const H5::Exception& e) {
            // What an interrupted clustering leaves: say how to repair it.
            throw std::runtime_error("Invalid database file '" + _filename + "': the clusters of " + name +
                                     " cannot be read (" + utils::h5ErrorText(e) +
                                     "); cluster the file again (perform_clustering_write) to rebuild them");
        }
    }
    // Whoever shares the old bins keeps them alive until they let go. After a load with the
    // members in memory the three maps become empty, and readMembers then refuses every popcount.
    _loaded = std::move(loaded);
    _popCountToClustersGroupMap = std::move(clusterGroups);
    _storedColumns = std::move(storedColumns);
    _columnSets = std::move(columnSets);
}

// Reads a bin's column index and checks all of it, while the column data stays on disk. Nothing is
// returned when the bin has no members, no index or another segment size. An index that
// contradicts the bin throws instead, as it would send later reads to the wrong place.
std::optional<StoredColumns> StoreReader::_loadStoredColumns(H5::Group& clusters, int popCount,
                                                             size_t members) const {
    using namespace h5names;
    if (members == 0 || !clusters.nameExists(columnIndex)) return std::nullopt;
    const std::string where =
        "Invalid database file '" + _filename + "': " + popCountBin(popCount) + "/" + _clustersGroupName + "/";
    H5::DataSet index = utils::openStored1D(&clusters, columnIndex, H5T_INTEGER, sizeof(uint64_t));
    // Another segment size is another format: searched without columns.
    if (utils::get_scaler_attribute<uint64_t>(&index, columnSegment) != kSegmentMembers) return std::nullopt;
    StoredColumns c;
    c.members = members;
    c.fpBits = _layout.fpBits();
    if (!utils::readDataSetFromH5<uint64_t>(&clusters, columnIndex, H5::PredType::NATIVE_UINT64, c.index)) {
        return std::nullopt;
    }
    // Only the lengths of the two datasets are taken here; they are the limits that the index
    // entries are checked against.
    const hsize_t wordCount =
        utils::openStored1D(&clusters, columnWords, H5T_INTEGER, sizeof(uint64_t)).getSpace().getSimpleExtentNpoints();
    const hsize_t positionCount = utils::openStored1D(&clusters, columnPositions, H5T_INTEGER, sizeof(uint16_t))
                                      .getSpace()
                                      .getSimpleExtentNpoints();
    c.wordCount = wordCount;
    c.positionCount = positionCount;
    const size_t segments = segmentsOf(members);
    // The index holds two words for each column of each segment: 3 segments of 2048 columns need 2
    // * 3 * 2048 = 12288 words.
    if (c.index.size() != 2 * segments * c.fpBits) {
        throw std::runtime_error(where + columnIndex + " holds " + std::to_string(c.index.size()) + " words, not " +
                                 std::to_string(2 * segments * c.fpBits) + " for " + std::to_string(members) +
                                 " members");
    }
    for (size_t s = 0; s < segments; ++s) {
        const uint64_t words = segmentWords(members, s);
        const uint64_t most = segmentMembers(members, s);
        for (size_t j = 0; j < c.fpBits; ++j) {
            const ColumnEntry e = c.entry(s, j);
            // A bitmap takes one bit per member of the segment whatever its count, a list takes
            // one position per member that has the bit. The two lie in different datasets, so each
            // has its own limit.
            const uint64_t length = e.bitmap ? words : e.count;
            const uint64_t end = e.bitmap ? c.wordCount : c.positionCount;
            // The offset is compared with the end first, so that end - offset cannot wrap, and
            // nothing is added that could overflow. With an end of 100, an offset of 90 and a
            // length of 20, 20 > 10 refuses the entry.
            if (e.count > most || e.offset > end || length > end - e.offset) {
                throw std::runtime_error(where + columnIndex + " points column " + std::to_string(j) +
                                         " of segment " + std::to_string(s) + " outside " +
                                         (e.bitmap ? columnWords : columnPositions));
            }
        }
    }
    return c;
}

// Null means that the bin has to be searched without columns. The pointer leads into the store's
// own map and is good until the next load or the closing.
const StoredColumns* StoreReader::storedColumns(int popCount) const {
    const auto it = _storedColumns.find(popCount);
    return it == _storedColumns.end() ? nullptr : &it->second;
}

namespace {
/// A stretch of a 1-D dataset to read.
struct Piece {
    // Start and count are in elements of the dataset read: words for bitmaps and records, 16-bit
    // positions for lists. readRecords leaves column and segment at 0.
    hsize_t start;
    hsize_t count;
    size_t column = 0;   // readColumns: which of the query's columns ...
    size_t segment = 0;  // ... and which segment of it the piece is
};

/// Reads the pieces of a 1-D dataset, in ascending order and apart, into out
/// one after the other: one read per batch of pieces (a selection of many
/// costs HDF5 time that grows with their square).
template <typename T>
void readPieces(const H5::DataSet& dataset, const H5::PredType& type, const std::vector<Piece>& pieces, T* out) {
    // The order matters because HDF5 delivers a selection in the order of the file, not in the
    // order it was put together. Overlapping pieces would merge into fewer elements than total
    // counts, and the read would fail.
    constexpr size_t kBatch = 64;
    H5::DataSpace file = dataset.getSpace();
    for (size_t from = 0; from < pieces.size(); from += kBatch) {
        const size_t to = std::min(pieces.size(), from + kBatch);
        // A new dataspace starts with everything selected, and later rounds still hold the
        // previous batch. Without clearing it, the OR below would add to that.
        file.selectNone();
        hsize_t total = 0;
        for (size_t b = from; b < to; ++b) {
            file.selectHyperslab(H5S_SELECT_OR, &pieces[b].count, &pieces[b].start);
            total += pieces[b].count;
        }
        H5::DataSpace memory(1, &total);
        dataset.read(out, type, memory, file);
        out += total;
    }
}

hsize_t totalCount(const std::vector<Piece>& pieces) {
    hsize_t total = 0;
    for (const Piece& p : pieces) total += p.count;
    return total;
}
}  // namespace

// Returns the asked columns one after the other, each words() long. Column k starts at word k *
// words(), and member m is bit m % 64 of word m / 64 in it. The entries of cols must differ from
// each other: a repeated one would give two pieces at the same place, which readPieces cannot
// read.
std::vector<uint64_t> StoreReader::readColumns(int popCount, const std::vector<uint32_t>& cols) const {
    const StoredColumns* c = storedColumns(popCount);
    if (!c) throw std::runtime_error("No stored columns for popcount " + std::to_string(popCount));
    const size_t words = c->words();
    const size_t segments = segmentsOf(c->members);
    // Bitmaps are copied in, positions set as bits; each kind read at once,
    // its pieces in the order of the file.
    std::vector<Piece> bitmaps, lists;
    for (size_t s = 0; s < segments; ++s) {
        for (size_t k = 0; k < cols.size(); ++k) {
            const ColumnEntry e = c->entry(s, cols[k]);
            // A column without any member in this segment is stored as a list of length 0. It
            // needs no read, as its words in the result start out as zeros.
            if (e.bitmap) {
                bitmaps.push_back({e.offset, segmentWords(c->members, s), k, s});
            } else if (e.count > 0) {
                lists.push_back({e.offset, e.count, k, s});
            }
        }
    }
    auto byStart = [](const Piece& a, const Piece& b) { return a.start < b.start; };
    // readPieces needs ascending starts. Each piece carries its column and segment, so sorting
    // does not lose where its data belongs.
    std::sort(bitmaps.begin(), bitmaps.end(), byStart);
    std::sort(lists.begin(), lists.end(), byStart);
    std::vector<uint64_t> bitmapWords(totalCount(bitmaps));
    std::vector<uint16_t> positions(totalCount(lists));
    {
        // The guard covers only the two reads. Unpacking happens after it is released, so other
        // threads can use HDF5 meanwhile.
        utils::H5Guard lock;
        const ColumnSets& sets = _columnSets.at(popCount);
        if (!bitmaps.empty()) readPieces(sets.words, H5::PredType::NATIVE_UINT64, bitmaps, bitmapWords.data());
        if (!lists.empty()) readPieces(sets.positions, H5::PredType::NATIVE_UINT16, lists, positions.data());
    }
    std::vector<uint64_t> out(cols.size() * words, 0);
    // Segments of a column lie kSegmentMembers / 64 words apart in the result, so each piece finds
    // its place without regard to the order in which it was read.
    auto columnOf = [&](const Piece& p) { return out.data() + p.column * words + p.segment * (kSegmentMembers / 64); };
    // The words arrived in the sorted order of bitmaps, so one pointer moving along with the loop
    // finds the start of each piece.
    const uint64_t* from = bitmapWords.data();
    for (const Piece& p : bitmaps) {
        std::copy(from, from + p.count, columnOf(p));
        from += p.count;
    }
    const uint16_t* position = positions.data();
    for (const Piece& p : lists) {
        uint64_t* column = columnOf(p);
        const uint64_t most = segmentMembers(c->members, p.segment);
        for (const uint16_t* end = position + p.count; position < end; ++position) {
            // The positions themselves are not checked on loading, only their offsets and counts.
            // One past the segment would set a bit of another segment or write beyond the result.
            if (*position >= most) {
                throw std::runtime_error("Invalid database file '" + _filename + "': " +
                                         h5names::popCountBin(popCount) + "/" + _clustersGroupName + "/" +
                                         h5names::columnPositions + " holds member " + std::to_string(*position) +
                                         " of a segment of " + std::to_string(most));
            }
            // Position 130 sets bit 2 of the segment's word 2, as 130 / 64 = 2 and 130 % 64 = 2.
            column[*position / 64] |= uint64_t{1} << (*position % 64);
        }
    }
    return out;
}

// Reads chosen records of a bin by their member numbers, which must be in ascending order; the
// unsigned differences below would wrap otherwise. The result holds every word read, including
// records between the wanted ones, and out.at tells where each wanted record starts. It needs a
// bin that was loaded with stored columns.
StoreReader::MemberRecords StoreReader::readRecords(int popCount, const std::vector<uint64_t>& members) const {
    const size_t cfp = _layout.recordWords;
    MemberRecords out;
    if (members.empty()) return out;
    // Near members are read as one run: a piece of a read costs about as
    // much as reading a few dozen records more.
    constexpr uint64_t kGap = 32;
    std::vector<Piece> runs;  // in words
    for (size_t i = 0; i < members.size();) {
        size_t j = i + 1;
        while (j < members.size() && members[j] - members[j - 1] <= kGap) ++j;
        // For the members 5, 20 and 100, the step of 15 stays within the gap and the step of 80
        // does not. That gives two runs: 16 records from record 5, and record 100 alone.
        runs.push_back({members[i] * cfp, (members[j - 1] - members[i] + 1) * cfp});
        i = j;
    }
    out.words.resize(totalCount(runs));
    const std::string where =
        h5names::popCountBin(popCount) + "/" + _clustersGroupName + "/" + _fpArrayInClusterGroupName;
    {
        utils::H5Guard lock;
        const H5::DataSet& dataset = _columnSets.at(popCount).members;
        hsize_t extent = 0;
        dataset.getSpace().getSimpleExtentDims(&extent);
        const Piece& last = runs.back();
        // The runs ascend, so if the last one fits into the dataset, all of them do. Testing
        // before the read gives a message that names the file and the bin.
        if (last.start + last.count > extent) {
            throw std::runtime_error("Invalid database file '" + _filename + "': " + where + " holds " +
                                     std::to_string(extent / cfp) + " records, fewer than its columns");
        }
        readPieces(dataset, H5::PredType::NATIVE_UINT64, runs, out.words.data());
    }
    // Where each member's record landed; only those are checked.
    out.at.reserve(members.size());
    // Members and runs both ascend, so one pass forward is enough. With 40-word records and the
    // runs of members 5, 20 and 100, member 20 lands at 20 * 40 - 200 = 600. Member 100 moves on
    // to the second run, whose words begin at 640.
    size_t run = 0;
    hsize_t runAt = 0;  // where run begins in words
    for (uint64_t member : members) {
        while (member * cfp >= runs[run].start + runs[run].count) runAt += runs[run++].count;
        out.at.push_back(runAt + (member * cfp - runs[run].start));
        // Records read only because they lie in a gap are not looked at, so damage in one of them
        // does not fail a search that never asked for it.
        _checkRecords(out.record(out.at.size() - 1), cfp, popCount, where);
    }
    return out;
}

// Fills one bin from the file and checks it before a search can use it. Word 0 of a cluster's
// fingerprint record is the end of its members, counted in words of the member array, and a
// cluster starts where the one before it ends. A bin without a clusters group is left as it came,
// with no clusters.
void StoreReader::_populateClustersInMemory(int popCount, dt_inner_clusters_fingerprints& record,
                                                 bool onlyClusterFPs) {
    const RecordLayout& l = _layout;
    H5::Group bins = _binsGroup();
    H5::Group bin = utils::createOrOpenGroup(&bins, h5names::popCountBin(popCount));
    if (!bin.nameExists(_clustersGroupName)) return;
    H5::Group clusters = bin.openGroup(_clustersGroupName);
    std::vector<int> ids;
    if (!utils::readDataSetFromH5<int>(&clusters, _ClusterIdDataSetName, H5::PredType::NATIVE_INT, ids)) {
        _missingPath(_ClusterIdDataSetName);
    }
    record.popCount = popCount;
    record.num_clusters = ids.size();
    if (!clusters.nameExists(_clustersFPGroupName) || !clusters.nameExists(_fpArrayInClusterGroupName)) return;

    // Reads a whole dataset into memory from allocateSearchWords. An empty dataset is not read at
    // all, so the result then holds no data.
    auto readWhole = [&](const std::string& name, hsize_t words) {
        FreeArray<uint64_t> data = utils::allocateSearchWords(words);
        if (words > 0) utils::getFingerprintFromIndex(&clusters, name, 0, words, data.get());
        return data;
    };
    const hsize_t clusterWords = utils::sizeOfStoredWords(&clusters, _clustersFPGroupName);
    const hsize_t memberWords = utils::sizeOfStoredWords(&clusters, _fpArrayInClusterGroupName);
    const std::string where = h5names::popCountBin(popCount) + "/" + _clustersGroupName + "/";
    auto fail = [&](const std::string& what) {
        throw std::runtime_error("Invalid database file '" + _filename + "': " + where + what);
    };
    // Needs exactly one whole record per cluster ID. The loops below step through the array by
    // cluster number and would otherwise read past its end.
    if (clusterWords % l.recordWords != 0 || clusterWords / l.recordWords != ids.size()) {
        fail(_clustersFPGroupName + " holds " + std::to_string(clusterWords) + " words for " +
             std::to_string(ids.size()) + " clusters of " + std::to_string(l.recordWords) + "-word records");
    }
    if (memberWords % l.recordWords != 0) {
        fail(_fpArrayInClusterGroupName + " holds " + std::to_string(memberWords) + " words, not a whole number of " +
             std::to_string(l.recordWords) + "-word records");
    }
    // release() passes the ownership of the array to record, which has it even if one of the later
    // checks throws.
    record.clusterFp = readWhole(_clustersFPGroupName, clusterWords).release();
    record.num_fps = memberWords / l.recordWords;
    // Searches read each cluster's members from the previous end offset to
    // its own: they must stay inside the member array.
    // Every cluster holds at least one member and the last one ends the
    // array: members past it would never be searched.
    uint64_t previousEnd = 0;
    for (size_t k = 0; k < ids.size(); ++k) {
        const uint64_t end = record.clusterFp[k * l.recordWords];
        // With 40-word records and 200 member words, the ends 80 and 200 describe clusters of 2
        // and 3 members. An end of 80 twice would be an empty cluster, 100 would cut a record in
        // two and 240 would lead past the array.
        if (end <= previousEnd || end > memberWords || end % l.recordWords != 0) {
            fail(_clustersFPGroupName + " record " + std::to_string(k) + " ends its members at word " +
                 std::to_string(end) + " (previous end " + std::to_string(previousEnd) + ", " +
                 _fpArrayInClusterGroupName + " holds " + std::to_string(memberWords) + " words)");
        }
        previousEnd = end;
    }
    // A cluster fingerprint is the OR of members of popcount p: its bits
    // bound every member's score, so it must count at least p of them.
    for (size_t k = 0; k < ids.size(); ++k) {
        const uint64_t* cfp = record.clusterFp + k * l.recordWords;
        uint64_t bits = 0;
        for (size_t w = l.idWords; w < l.popIndex; ++w) bits += static_cast<uint64_t>(__builtin_popcountll(cfp[w]));
        // The stored popcount word must also match the recount. The cluster may have more bits
        // than p, as members that differ add bits to the OR, but never fewer.
        if (bits != cfp[l.popIndex] || bits < static_cast<uint64_t>(popCount)) {
            fail(_clustersFPGroupName + " record " + std::to_string(k) + " has popcount word " +
                 std::to_string(cfp[l.popIndex]) + " and " + std::to_string(bits) +
                 " bits set for members of popcount " + std::to_string(popCount));
        }
    }
    if (previousEnd != memberWords) {
        fail(_clustersFPGroupName + " ends its last cluster at word " + std::to_string(previousEnd) + " but " +
             _fpArrayInClusterGroupName + " holds " + std::to_string(memberWords) + " words");
    }
    // With the members left on disk, their checks move to the time they are read, in readMembers
    // and readRecords.
    if (!onlyClusterFPs) {
        record.fp = readWhole(_fpArrayInClusterGroupName, memberWords).release();
        uint64_t start = 0;
        for (size_t k = 0; k < ids.size(); ++k) {
            const uint64_t end = record.clusterFp[k * l.recordWords];
            // Each stretch of members is checked against its own cluster's fingerprint, so the
            // range has to move along with k.
            _checkMembers(record.fp + start, end - start, record.clusterFp + k * l.recordWords, popCount,
                          where + _fpArrayInClusterGroupName);
            start = end;
        }
    }
}

// Reads the words from startWord up to, but not including, endWord of a bin's members and checks
// them. The caller owns the returned memory. It works only after a load that left the members on
// disk, as only that load keeps the groups open. A null clusterFp leaves out the comparison with
// the cluster.
FreeArray<uint64_t> StoreReader::readMembers(int popCount, uint64_t startWord, uint64_t endWord,
                                              const uint64_t* clusterFp) const {
    auto it = _popCountToClustersGroupMap.find(popCount);
    if (it == _popCountToClustersGroupMap.end()) {
        throw std::runtime_error("No open clusters group for popcount " + std::to_string(popCount));
    }
    // An end at or before the start means no words and not a wrapped difference; nothing is read
    // or checked then.
    const hsize_t words = endWord > startWord ? endWord - startWord : 0;
    // At least one word is requested, because malloc(0) may return null, which would be taken for
    // a lack of memory.
    FreeArray<uint64_t> data(static_cast<uint64_t*>(std::malloc(std::max<hsize_t>(1, words) * sizeof(uint64_t))));
    if (!data) throw std::bad_alloc();
    if (words > 0) {
        {
            utils::H5Guard lock;
            // A copy, since the helper wants a group it may change while this method is const.
            // Copying and destroying the handle change HDF5's reference count, so both must happen
            // under the guard.
            H5::Group clusters = it->second;
            utils::getFingerprintFromIndex(&clusters, _fpArrayInClusterGroupName, startWord, words, data.get());
        }
        // Runs after the guard is released, as it needs only memory and would hold up the reads of
        // other threads.
        _checkMembers(data.get(), words, clusterFp, popCount,
                      h5names::popCountBin(popCount) + "/" + _clustersGroupName + "/" + _fpArrayInClusterGroupName);
    }
    return data;
}

// Gives up only the store's own share of the bins; the memory goes when nobody else holds them.
// The store stays open and can load again.
void StoreReader::freeMemory() {
    Access access(*this, Access::Kind::write);
    _refuseWhileServing("freed");
    _loaded.reset();
}

// ---- lookups ---------------------------------------------------------------

std::string StoreReader::getSmilesFromID(std::string id) {
    Access access(*this, Access::Kind::read);
    TMolData row;
    // Cleared so that a field which is not filled reads as an empty string.
    std::memset(&row, 0, sizeof(row));
    // Search reports IDs longer than the record's ID area cut: answer those too.
    const std::vector<uint64_t> index =
        utils::namingFile(_filename, [&] { return _molDataTable->readRowsOf({id}, _layout, &row, false); });
    // UINT64_MAX marks an ID that was not found. Unknown and deleted molecules both give "", which
    // a caller cannot tell from an empty SMILES; lookUp and smilesOf return an optional instead.
    if (index[0] == UINT64_MAX || !_molDataTable->isLive(row)) return "";
    // A SMILES that fills its field completely has no zero at its end, so the length is limited by
    // the field's size.
    return std::string(row.smiles, strnlen(row.smiles, sizeof(row.smiles)));
}

void StoreReader::buildMolIdToIndexMap() {
    Access access(*this, Access::Kind::read);
    utils::namingFile(_filename, [&] { _molDataTable->buildMolIdToIndexMap(); });
}

// Adds up, over all bins, the records that are not in any cluster yet. A file without bins gives
// 0, and a listed bin that is missing is passed over.
uint64_t StoreReader::countUnclusteredRecords() {
    Access access(*this, Access::Kind::read);
    _requireGeometry();
    return utils::namingFile(_filename, [&] {
        uint64_t outside = 0;
        if (!_root_group->nameExists(_popCountBinsGroupName)) return outside;
        H5::Group bins = _root_group->openGroup(_popCountBinsGroupName);
        for (int p : _popCountBins) {
            const std::string name = h5names::popCountBin(p);
            if (!bins.nameExists(name)) continue;
            H5::Group bin = bins.openGroup(name);
            // A negative answer for one bin counts as 0 so that it cannot cancel another's: 5 and
            // -1 add up to 5, not 4.
            outside +=
                static_cast<uint64_t>(std::max<int64_t>(0, InnerClusteringAgent::unclusteredRecords(bin, _layout)));
        }
        return outside;
    });
}

// ---- one molecule by ID -------------------------------------------------------

std::optional<StoredMolecule> StoreReader::lookUp(const std::string& id) {
    Access access(*this, Access::Kind::read);
    _requireGeometry();
    // The return type is spelled out because the lambda returns both nullopt and a StoredMolecule,
    // from which no common type could be deduced.
    return utils::namingFile(_filename, [&]() -> std::optional<StoredMolecule> {
        TMolData row;
        std::memset(&row, 0, sizeof(row));
        const std::vector<uint64_t> index = _molDataTable->readRowsOf({id}, _layout, &row, true);
        if (index[0] == UINT64_MAX || !_molDataTable->isLive(row)) return std::nullopt;
        // The table row leads to the record: its popcount names the bin, and its fpIndex is the
        // word in the bin's data where the record starts.
        const std::string name = h5names::popCountBin(row.popcount);
        if (!_root_group->nameExists(_popCountBinsGroupName)) return std::nullopt;
        H5::Group bins = _root_group->openGroup(_popCountBinsGroupName);
        if (!bins.nameExists(name)) return std::nullopt;
        H5::Group bin = bins.openGroup(name);
        std::vector<uint64_t> record(_layout.recordWords);
        if (!utils::getFingerprintFromIndex(&bin, h5names::cfpData, row.fpIndex, _layout.recordWords,
                                            record.data())) {
            return std::nullopt;
        }
        // Catches a row that points at a record of another popcount, which would otherwise return
        // the fingerprint of a different molecule.
        _checkRecords(record.data(), record.size(), row.popcount, name + "/" + h5names::cfpData);
        StoredMolecule m;
        m.smiles.assign(row.smiles, strnlen(row.smiles, sizeof(row.smiles)));
        // Each fingerprint word holds 64 characters of the bit string, its
        // highest bit first, as the codec reads them.
        m.bits.reserve(_layout.fpWords * 64);
        for (size_t w = 0; w < _layout.fpWords; ++w) {
            const uint64_t v = record[_layout.idWords + w];
            // A word with only its highest and its lowest bit set becomes a '1', 62 zeros and a
            // '1'.
            for (int b = 63; b >= 0; --b) m.bits.push_back(((v >> b) & 1u) ? '1' : '0');
        }
        return m;
    });
}

// Answers for many IDs with one look-up in the table. Entry i belongs to ids[i] and stays empty
// when that molecule is unknown or deleted, so the result is always as long as the request.
std::vector<std::optional<std::string>> StoreReader::smilesOf(const std::vector<std::string>& ids) {
    Access access(*this, Access::Kind::read);
    _requireGeometry();
    return utils::namingFile(_filename, [&] {
        std::vector<TMolData> rows(ids.size());
        std::memset(rows.data(), 0, rows.size() * sizeof(TMolData));
        const std::vector<uint64_t> index = _molDataTable->readRowsOf(ids, _layout, rows.data(), true);
        std::vector<std::optional<std::string>> out(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            if (index[i] == UINT64_MAX || !_molDataTable->isLive(rows[i])) continue;
            out[i].emplace(rows[i].smiles, strnlen(rows[i].smiles, sizeof(rows[i].smiles)));
        }
        return out;
    });
}

// ---- reading the molecules -------------------------------------------------

namespace {
// Molecule-table rows read at a time (about 9 MB of rows).
const uint64_t kReadRows = 8192;
// Records of a bin read in one go when they lie at most this many records
// apart, in reads of at most kReadSpanWords words.
const uint64_t kReadGapRecords = 256;
// At 8 bytes a word this limits one read, and the buffer that receives it, to 8 MiB.
const uint64_t kReadSpanWords = 1 << 20;
}  // namespace

// Counts the rows of deleted molecules too, unlike getNumberOfMolecules(). It is the range in
// which the start of readRows() moves.
uint64_t StoreReader::tableRows() {
    Access access(*this, Access::Kind::read);
    return _molDataTable->_nrecords;
}

// Lists the IDs of the molecules that are not deleted, in the order of the table. Rows are read in
// blocks and without their SMILES, so only one block of rows is in memory at a time.
std::vector<std::string> StoreReader::liveIds() {
    Access access(*this, Access::Kind::read);
    return utils::namingFile(_filename, [&] {
        std::vector<std::string> ids;
        const uint64_t rows = _molDataTable->_nrecords;
        // For an empty table the buffer is empty, and so is the loop that advances by its size.
        // 10000 rows are read as 8192 and then 1808.
        std::vector<TMolData> buffer(std::min(kReadRows, rows));
        for (uint64_t start = 0; start < rows; start += buffer.size()) {
            const uint64_t n = std::min<uint64_t>(buffer.size(), rows - start);
            _molDataTable->readRowRange(start, n, buffer.data(), false);
            for (uint64_t j = 0; j < n; ++j) {
                const TMolData& row = buffer[j];
                if (_molDataTable->isLive(row)) ids.emplace_back(row.id, strnlen(row.id, sizeof(row.id)));
            }
        }
        return ids;
    });
}

// start and count refer to table rows, not to live molecules, so a block may hold fewer than count
// molecules, or none, before the end of the table. A caller that goes through the table must
// advance by the rows it asked for, not by the molecules it got.
MoleculeBlock StoreReader::readRows(uint64_t start, uint64_t count, bool withSmiles, bool withFingerprints) {
    Access access(*this, Access::Kind::read);
    _requireGeometry();
    return utils::namingFile(_filename, [&] {
        MoleculeBlock block;
        const uint64_t rows = _molDataTable->_nrecords;
        if (start >= rows || count == 0) return block;
        // The rows left are compared with count before anything is added, so a huge count meaning
        // "all the rest" does not overflow.
        const uint64_t end = start + std::min(count, rows - start);
        std::vector<TMolData> buffer(std::min(kReadRows, end - start));
        std::vector<uint64_t> offsets;
        for (uint64_t at = start; at < end; at += buffer.size()) {
            const uint64_t n = std::min<uint64_t>(buffer.size(), end - at);
            // The buffer serves one block after another; clearing it keeps fields that a read does
            // not fill from showing rows of the block before.
            std::memset(buffer.data(), 0, n * sizeof(TMolData));
            _molDataTable->readRowRange(at, n, buffer.data(), withSmiles);
            for (uint64_t j = 0; j < n; ++j) {
                const TMolData& row = buffer[j];
                if (!_molDataTable->isLive(row)) continue;
                block.ids.emplace_back(row.id, strnlen(row.id, sizeof(row.id)));
                if (withSmiles) block.smiles.emplace_back(row.smiles, strnlen(row.smiles, sizeof(row.smiles)));
                // IDs, popcounts and offsets grow together, so index i means the same molecule in
                // each. _readFingerprints depends on that.
                block.popcounts.push_back(row.popcount);
                offsets.push_back(row.fpIndex);
            }
        }
        // Done once for all rows and not row by row, so that the records of one bin can be read
        // together.
        if (withFingerprints) block.fingerprints = _readFingerprints(block.ids, block.popcounts, offsets);
        return block;
    });
}

// Fetches the fingerprints of the given molecules. The reads go bin by bin and by offset, but the
// fingerprint of molecule i always lands at i * fpWords, in the order of ids. The three lists must
// be equally long.
std::vector<uint64_t> StoreReader::_readFingerprints(const std::vector<std::string>& ids,
                                                          const std::vector<int>& popcounts,
                                                          const std::vector<uint64_t>& offsets) {
    const RecordLayout& l = _layout;
    std::vector<uint64_t> out(ids.size() * l.fpWords);
    if (ids.empty()) return out;
    auto invalid = [&](const std::string& what) {
        throw std::runtime_error("Invalid database file '" + _filename + "': " + what);
    };
    // Holds indexes into the three lists, not the molecules themselves, so that the caller's order
    // can be restored when the words are copied out.
    std::map<int, std::vector<size_t>> byBin;
    for (size_t i = 0; i < ids.size(); ++i) byBin[popcounts[i]].push_back(i);
    if (!_root_group->nameExists(_popCountBinsGroupName)) _missingPath(_popCountBinsGroupName);
    H5::Group bins = _root_group->openGroup(_popCountBinsGroupName);
    std::vector<uint64_t> buffer;
    for (auto& entry : byBin) {
        const int p = entry.first;
        std::vector<size_t>& members = entry.second;
        const std::string name = h5names::popCountBin(p);
        // The popcount comes from a table row and may name a bin that does not exist. Halving the
        // list relies on its ascending order, which was checked on opening.
        if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), p) || !bins.nameExists(name)) {
            invalid("the row of molecule '" + shownId(ids[members[0]]) + "' has popcount " + std::to_string(p) +
                    ", a bin the file does not hold");
        }
        H5::Group bin = bins.openGroup(name);
        const hsize_t words = utils::sizeOfStoredWords(&bin, h5names::cfpData);
        std::sort(members.begin(), members.end(), [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
        for (size_t i : members) {
            // The size is compared with one record first, so that the subtraction cannot wrap. In
            // a bin of 200 words with 40-word records, the largest offset allowed is 160.
            if (offsets[i] % l.recordWords != 0 || words < l.recordWords || offsets[i] > words - l.recordWords) {
                invalid("a row of bin " + std::to_string(p) + " points past its records");
            }
        }
        // Nearby records in one read: rows appended together lie together.
        for (size_t k = 0; k < members.size();) {
            const uint64_t first = offsets[members[k]];
            size_t e = k + 1;
            // With 40-word records a step of up to 256 * 40 = 10240 words stays in the same read,
            // as long as the whole read is within the span limit. e starts behind k, so each round
            // takes at least one record and the loop ends.
            while (e < members.size() && offsets[members[e]] - offsets[members[e - 1]] <= kReadGapRecords * l.recordWords &&
                   offsets[members[e]] + l.recordWords - first <= kReadSpanWords) {
                ++e;
            }
            const uint64_t span = offsets[members[e - 1]] + l.recordWords - first;
            buffer.resize(span);
            utils::getFingerprintFromIndex(&bin, h5names::cfpData, first, span, buffer.data());
            for (size_t q = k; q < e; ++q) {
                const size_t i = members[q];
                const uint64_t* record = buffer.data() + (offsets[i] - first);
                // The popcount word costs one comparison and is tested before the ID, which has to
                // be extracted first.
                if (record[l.popIndex] != static_cast<uint64_t>(p)) {
                    invalid("the row of molecule '" + shownId(ids[i]) + "' points at a record of popcount " +
                            std::to_string(record[l.popIndex]) + ", not " + std::to_string(p));
                }
                const std::string held =
                    utils::getMolIdFromCompactFPArray(record, l.idChars, static_cast<int>(l.idWords));
                // The row and the record must name the same molecule, or the caller would get
                // another one's fingerprint. The record's ID area may hold a long ID in cut form,
                // so recordHolds decides and not a plain comparison.
                if (!l.recordHolds(held, ids[i])) {
                    invalid("the row of molecule '" + shownId(ids[i]) + "' points at the record of '" + shownId(held) +
                            "' in " + name +
                            "/" + h5names::cfpData);
                }
                std::copy(record + l.idWords, record + l.popIndex, out.begin() + static_cast<std::ptrdiff_t>(i * l.fpWords));
            }
            k = e;
        }
    }
    return out;
}

// Works out the figures from the cluster fingerprints' end offsets alone, without reading any
// members. Bins without clusters count in bins but not in clusteredBins, so the two differ while
// clustering is incomplete.
StoreStatistics StoreReader::statistics() {
    Access access(*this, Access::Kind::read);
    _requireGeometry();
    return utils::namingFile(_filename, [&] {
        const RecordLayout& l = _layout;
        StoreStatistics stats;
        stats.bins = _popCountBins.size();
        // The list is ascending, so its two ends are the extremes. Without bins both fields keep
        // their initial values.
        if (!_popCountBins.empty()) {
            stats.minPopcount = _popCountBins.front();
            stats.maxPopcount = _popCountBins.back();
        }
        if (!_root_group->nameExists(_popCountBinsGroupName)) return stats;
        H5::Group bins = _root_group->openGroup(_popCountBinsGroupName);
        for (int p : _popCountBins) {
            const std::string name = h5names::popCountBin(p);
            // Opened without asking whether it exists, because opening the store has already
            // compared the list with the groups in the file.
            H5::Group bin = bins.openGroup(name);
            if (!bin.nameExists(_clustersGroupName)) continue;
            H5::Group clusters = bin.openGroup(_clustersGroupName);
            if (!clusters.nameExists(_clustersFPGroupName)) continue;
            // Word 0 of each cluster fingerprint ends its members.
            const std::vector<uint64_t> ends = utils::readEveryNthWord(&clusters, _clustersFPGroupName, 0, l.recordWords);
            uint64_t previous = 0;
            for (size_t k = 0; k < ends.size(); ++k) {
                // The same rule for the ends as on loading, needed here because the unsigned
                // difference below would wrap and report an enormous cluster.
                if (ends[k] <= previous || ends[k] % l.recordWords != 0) {
                    throw std::runtime_error("Invalid database file '" + _filename + "': " + name + "/" +
                                             _clustersGroupName + "/" + _clustersFPGroupName + " record " +
                                             std::to_string(k) + " ends its members at word " +
                                             std::to_string(ends[k]) + " (previous end " + std::to_string(previous) +
                                             ")");
                }
                // With 40-word records the ends 80 and 200 give clusters of 80 / 40 = 2 and 120 /
                // 40 = 3 members, so the largest is 3.
                stats.largestCluster = std::max(stats.largestCluster, (ends[k] - previous) / l.recordWords);
                previous = ends[k];
            }
            stats.clusteredBins += 1;
            stats.clusters += ends.size();
            // After the loop, previous is the end of the last cluster and so the total of the
            // bin's member words: 200 / 40 = 5 molecules in the same example.
            stats.clusteredMolecules += previous / l.recordWords;
        }
        return stats;
    });
}
