// The database file: lifecycle, appending, loading, updating.
#include "fpstore.h"

#include <H5public.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <mutex>
#include <unordered_map>

#include "innerClustering.h"

namespace {
const char* const kCfpData = "cfpData";
const int kMinMolIdMaxLength = 7;
const int kMaxMolIdMaxLength = 1023;
const size_t kMaxIdBytes = 63;
// Record geometry bounds: 1 to 4096 fingerprint words (262,144 bits).
const int kMaxFpBits = 4096 * 64;
const char* const kBusy = "The fingerprint store is busy in another thread";

// The molecules of a batch with the last occurrence of each ID only (an ID
// ends at its first zero byte, as the table stores it).
FingerprintStore::Molecules lastOccurrences(FingerprintStore::Molecules molecules) {
    std::unordered_map<std::string, size_t> last;
    for (size_t i = 0; i < molecules.size(); ++i) last[std::get<0>(molecules[i]).c_str()] = i;
    if (last.size() == molecules.size()) return molecules;
    FingerprintStore::Molecules unique;
    unique.reserve(last.size());
    for (size_t i = 0; i < molecules.size(); ++i) {
        if (last[std::get<0>(molecules[i]).c_str()] == i) unique.push_back(std::move(molecules[i]));
    }
    return unique;
}

// Frees the fp arrays of working records unless released to the caller.
struct RecordsGuard {
    std::vector<dt_mol_fp_data>& records;
    ~RecordsGuard() {
        for (auto& r : records) std::free(r.fp);
    }
};
}  // namespace

// Two writable stores on one file in one process would each keep their own
// list of bins and overwrite each other's "popCountArray"; HDF5 shares the
// open file between them, so nothing below would notice.
class FingerprintStore::WriterClaim {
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
        open();
        if (!keyOf(filename, key)) throw std::runtime_error("Cannot find the file '" + filename + "' after opening it");
        held().insert(key);
        _key = key;
    }
    ~WriterClaim() {
        std::lock_guard<std::mutex> lock(registryMutex());
        held().erase(_key);
    }
    WriterClaim(const WriterClaim&) = delete;
    WriterClaim& operator=(const WriterClaim&) = delete;

private:
    using FileKey = std::pair<dev_t, ino_t>;  // the same file under any path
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

FingerprintStore::FingerprintStore(const std::string& filename, int molIdMaxLength, std::string mode, int fpSize,
                                   std::string fp_params, std::string info, float clusterThreshold,
                                   std::string clusterMode, bool clusterParallel)
    : _filename(filename), _file_mode(std::move(mode)) {
    utils::H5Guard lock;
    H5check();
    if (_file_mode == "w") {
        // Cluster fingerprints keep their end offset in word 0 of the ID area.
        if (molIdMaxLength < kMinMolIdMaxLength) {
            throw std::invalid_argument("mol_id_max_chars is " + std::to_string(molIdMaxLength) +
                                        "; the minimum is " + std::to_string(kMinMolIdMaxLength));
        }
        if (molIdMaxLength > kMaxMolIdMaxLength) {
            throw std::invalid_argument("mol_id_max_chars is " + std::to_string(molIdMaxLength) +
                                        "; the maximum is " + std::to_string(kMaxMolIdMaxLength));
        }
        if (fpSize < 64 || fpSize > kMaxFpBits) {
            throw std::invalid_argument("fpSize is " + std::to_string(fpSize) + " bits; it must be between 64 and " +
                                        std::to_string(kMaxFpBits));
        }
        _molIdMaxLength = molIdMaxLength;
        _innerClusteringThreshold = clusterThreshold;
        _fp_params = std::move(fp_params);
        _info = std::move(info);
        _molIdOffset = static_cast<size_t>(molIdMaxLength + 1) / 8;
        _fpSize = static_cast<size_t>(fpSize) / 64;
        _CFPPopCountIndex = _molIdOffset + _fpSize;
        _CFPSize = _CFPPopCountIndex + 1;
    }
    // Every argument is checked before the file is touched: mode "w" truncates it.
    if (_isWritable()) {
        InnerClusteringAgent::checkMode(clusterMode);
        _writerClaim = std::make_unique<WriterClaim>(_filename, [&] { _openFile(); });
    } else {
        _openFile();
    }
    utils::namingFile(_filename, [&] { _setUp(clusterMode, clusterParallel); });
}

void FingerprintStore::_openFile() {
    // HDF5 would write a superblock into an empty file opened for writing.
    struct stat st;
    if (_file_mode == "a" && ::stat(_filename.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        throw std::runtime_error("Cannot open '" + _filename + "' for writing: the file is empty, not a database");
    }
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
    access.setCache(mdcElements, 521, 16 * 1024 * 1024, rdccW0);
    try {
        _file = std::make_unique<H5::H5File>(_filename, flags, H5::FileCreatPropList::DEFAULT, access);
    } catch (const H5::Exception& e) {
        throw std::runtime_error("Cannot open '" + _filename + "' " +
                                 (_isWritable() ? "for writing" : "for reading") + ": " + utils::h5ErrorText(e));
    }
}

void FingerprintStore::_setUp(const std::string& clusterMode, bool clusterParallel) {
    _root_group = std::make_unique<H5::Group>(_file->openGroup("/"));
    _molDataTable = std::make_unique<MolDataTable>(_root_group.get(),
                                                   _root_group->nameExists(MolDataTable::table_name), _file_mode);
    const bool magic = _file_mode != "w" && magicNumberExists();
    if ((_file_mode == "a" || _file_mode == "r") && !magic) {
        throw std::runtime_error("The input h5 file is not created by korvane!");
    }
    if (_file_mode == "w") {
        setMagicNumber();
        _writeRootAttributes();
    } else {
        _populateRootAttributes();
        _validateGeometry(magic);
    }
    if (_isWritable()) {
        _innerClusteringAgent = std::make_unique<InnerClusteringAgent>(this, clusterMode, clusterParallel);
    }
}

FingerprintStore::~FingerprintStore() {
    try {
        close();
    } catch (...) {
        // A destructor cannot report; the handles are released either way.
    }
    freeMemory();
}

void FingerprintStore::close() {
    // Waits for a running search or clustering instead of pulling handles from under it.
    std::unique_lock<std::shared_mutex> use(_useMutex);
    utils::H5Guard lock;
    _popCountToClustersGroupMap.clear();
    _popCountToGroupMap.clear();
    _popCountBinsGroup.reset();
    _root_group.reset();
    if (_file) {
        // Every handle of this store is owned by an RAII object and is gone by
        // now; closing the file's other open identifiers would also close
        // those of another store open on the same file in this process.
        _file->close();
        _file.reset();
    }
    _writerClaim.reset();
}

void FingerprintStore::_checkOpen() const {
    if (!_file) throw std::runtime_error("The fingerprint store is closed");
}

std::string FingerprintStore::_getPopCountGroupName(int popCount) { return "popCountBin_" + std::to_string(popCount); }

bool FingerprintStore::magicNumberExists() {
    auto use = _sharedUse();
    _checkOpen();
    utils::H5Guard lock;
    return utils::namingFile(_filename, [&] {
        if (!_root_group->attrExists(MagicFingerPrintNumberKey)) return false;
        return utils::get_string_attribute(_root_group.get(), MagicFingerPrintNumberKey) ==
               MagicFingerPrintNumberValue;
    });
}

bool FingerprintStore::setMagicNumber() {
    auto use = _exclusiveUse();
    _checkOpen();
    utils::H5Guard lock;
    return utils::namingFile(_filename, [&] {
        return utils::set_string_attribute(_root_group.get(), MagicFingerPrintNumberKey, MagicFingerPrintNumberValue);
    });
}

bool FingerprintStore::setInfo(std::string info) {
    auto use = _exclusiveUse();
    _checkOpen();
    if (!_isWritable()) {
        std::cerr << "Warning: Cannot set info attribute in read-only mode!" << std::endl;
        return false;
    }
    utils::H5Guard lock;
    _info = info;
    return utils::namingFile(_filename, [&] { return utils::set_string_attribute(_root_group.get(), "info", info); });
}

bool FingerprintStore::_writeRootAttributes() {
    H5::Group* root = _root_group.get();
    const auto& i32 = H5::PredType::NATIVE_INT;
    utils::set_scaler_attribute<int>(root, "molIdMaxLength", i32, _molIdMaxLength);
    utils::set_scaler_attribute<int>(root, "fpSize", i32, static_cast<int>(_fpSize));
    utils::set_scaler_attribute<int>(root, "CFPSize", i32, static_cast<int>(_CFPSize));
    utils::set_scaler_attribute<int>(root, "CFPPopCountIndex", i32, static_cast<int>(_CFPPopCountIndex));
    utils::set_scaler_attribute<int>(root, "molIdOffset", i32, static_cast<int>(_molIdOffset));
    utils::set_scaler_attribute<float>(root, "innerClusteringThreshold", H5::PredType::NATIVE_FLOAT,
                                       _innerClusteringThreshold);
    utils::set_string_attribute(root, "fp_params", _fp_params);
    utils::set_string_attribute(root, "info", _info);
    return true;
}

bool FingerprintStore::_populateRootAttributes() {
    H5::Group* root = _root_group.get();
    // A file from elsewhere may hold attributes of other types: say which.
    auto read = [&](const char* name, auto get) {
        try {
            return get(root, name);
        } catch (const H5::Exception& e) {
            throw std::runtime_error("Invalid database file '" + _filename + "': root attribute '" + name +
                                     "' cannot be read (" + e.getDetailMsg() + ")");
        }
    };
    auto getInt = [](H5::Group* g, const char* n) { return utils::get_scaler_attribute<int>(g, n); };
    auto getText = [](H5::Group* g, const char* n) { return utils::get_string_attribute(g, n); };
    if (_popCountBins.empty() && root->nameExists(_popCountDatasetName)) {
        try {
            utils::readDataSetFromH5<int>(root, _popCountDatasetName, H5::PredType::NATIVE_INT, _popCountBins);
        } catch (const H5::Exception& e) {
            throw std::runtime_error("Invalid database file '" + _filename + "': dataset 'popCountArray' cannot be read (" +
                                     e.getDetailMsg() + ")");
        }
    }
    _molIdMaxLength = read("molIdMaxLength", getInt);
    // Negative values read as 0 rather than wrapping to huge sizes; the
    // geometry check then names them.
    auto size = [&](const char* name) { return static_cast<size_t>(std::max(0, read(name, getInt))); };
    _fpSize = size("fpSize");
    _CFPSize = size("CFPSize");
    _CFPPopCountIndex = size("CFPPopCountIndex");
    _molIdOffset = size("molIdOffset");
    _innerClusteringThreshold =
        read("innerClusteringThreshold", [](H5::Group* g, const char* n) { return utils::get_scaler_attribute<float>(g, n); });
    _fp_params = read("fp_params", getText);
    _info = read("info", getText);
    return true;
}

void FingerprintStore::_validateGeometry(bool magic) {
    const bool absent = _molIdMaxLength == 0 && _fpSize == 0 && _CFPSize == 0 && _CFPPopCountIndex == 0 &&
                        _molIdOffset == 0;
    if (absent && !magic) {
        _hasGeometry = false;  // a foreign file, opened read-only without the magic check
        return;
    }
    auto fail = [&](const std::string& what) {
        throw std::runtime_error("Invalid database file '" + _filename + "': " + what);
    };
    auto text = [](size_t v) { return std::to_string(v); };
    if (_fpSize < 1 || _fpSize * 64 > static_cast<size_t>(kMaxFpBits)) {
        fail("root attribute 'fpSize' is " + text(_fpSize) + " words; it must be between 1 and " +
             text(kMaxFpBits / 64));
    }
    if (_molIdMaxLength < kMinMolIdMaxLength || _molIdMaxLength > kMaxMolIdMaxLength) {
        fail("root attribute 'molIdMaxLength' is " + std::to_string(_molIdMaxLength) + "; it must be between " +
             std::to_string(kMinMolIdMaxLength) + " and " + std::to_string(kMaxMolIdMaxLength));
    }
    if (_molIdOffset != static_cast<size_t>(_molIdMaxLength + 1) / 8) {
        fail("root attribute 'molIdOffset' is " + text(_molIdOffset) + "; molIdMaxLength " +
             std::to_string(_molIdMaxLength) + " needs " + text(static_cast<size_t>(_molIdMaxLength + 1) / 8));
    }
    if (_CFPSize != _molIdOffset + _fpSize + 1) {
        fail("root attribute 'CFPSize' is " + text(_CFPSize) + "; molIdOffset + fpSize + 1 is " +
             text(_molIdOffset + _fpSize + 1));
    }
    if (_CFPPopCountIndex != _CFPSize - 1) {
        fail("root attribute 'CFPPopCountIndex' is " + text(_CFPPopCountIndex) + "; CFPSize - 1 is " +
             text(_CFPSize - 1));
    }
    const int maxBits = static_cast<int>(_fpSize * 64);
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        const int p = _popCountBins[i];
        if (p < 0 || p > maxBits) {
            fail("dataset 'popCountArray' lists popcount " + std::to_string(p) + " of " + std::to_string(maxBits) +
                 "-bit fingerprints");
        }
        if (i > 0 && p <= _popCountBins[i - 1]) {
            fail("dataset 'popCountArray' is not strictly ascending at position " + text(i));
        }
    }
}

void FingerprintStore::_checkRecords(const uint64_t* records, size_t words, int popCount,
                                     const std::string& where) const {
    for (size_t r = 0; r + _CFPSize <= words; r += _CFPSize) {
        uint64_t bits = 0;
        for (size_t w = _molIdOffset; w < _CFPPopCountIndex; ++w) {
            bits += static_cast<uint64_t>(__builtin_popcountll(records[r + w]));
        }
        const uint64_t word = records[r + _CFPPopCountIndex];
        if (word != bits || word != static_cast<uint64_t>(popCount)) {
            throw std::runtime_error("Invalid database file '" + _filename + "': record " + std::to_string(r / _CFPSize) +
                                     " of " + where + " has popcount word " + std::to_string(word) + " and " +
                                     std::to_string(bits) + " bits set in a bin of popcount " +
                                     std::to_string(popCount));
        }
    }
}

void FingerprintStore::_requireGeometry() const {
    if (!_hasGeometry) {
        throw std::runtime_error("The file '" + _filename + "' has no record geometry: it was not created by korvane");
    }
}

std::shared_lock<std::shared_mutex> FingerprintStore::_sharedUse() const {
    std::shared_lock<std::shared_mutex> use(_useMutex, std::try_to_lock);
    if (!use.owns_lock()) throw std::runtime_error(kBusy);
    return use;
}

std::unique_lock<std::shared_mutex> FingerprintStore::_exclusiveUse() const {
    std::unique_lock<std::shared_mutex> use(_useMutex, std::try_to_lock);
    if (!use.owns_lock()) throw std::runtime_error(kBusy);
    return use;
}

int FingerprintStore::getMolIdMaxLength() {
    auto use = _sharedUse();
    _checkOpen();
    return _molIdMaxLength;
}
int FingerprintStore::getFPBitsSize() {
    auto use = _sharedUse();
    _checkOpen();
    return static_cast<int>(_fpSize * 64);
}
float FingerprintStore::getInnerClusteringThreshold() {
    auto use = _sharedUse();
    _checkOpen();
    return _innerClusteringThreshold;
}
std::string FingerprintStore::getFingerprintParameters() {
    auto use = _sharedUse();
    _checkOpen();
    return _fp_params;
}
std::string FingerprintStore::getInfo() {
    auto use = _sharedUse();
    _checkOpen();
    return _info;
}
uint64_t FingerprintStore::getNumberOfMolecules() {
    auto use = _sharedUse();
    _checkOpen();
    return _molDataTable->_nrecords;
}
std::vector<int> FingerprintStore::getPopCountBins() {
    auto use = _sharedUse();
    _checkOpen();
    return _popCountBins;
}

// ---- appending -------------------------------------------------------------

void FingerprintStore::_freeMolFpData(std::vector<dt_mol_fp_data>& records) {
    for (auto& r : records) {
        std::free(r.fp);
        r.fp = nullptr;
    }
}

void FingerprintStore::AppendFingerprints(Molecules fingerprints) {
    auto use = _exclusiveUse();
    _checkOpen();
    _requireGeometry();
    if (fingerprints.empty()) {
        std::cerr << "Warning: No fingerprints to append!" << std::endl;
        return;
    }
    if (!_isWritable()) {
        throw std::runtime_error("The fingerprint store '" + _filename +
                                 "' is opened read-only; fingerprints cannot be appended");
    }
    std::vector<dt_mol_fp_data> records = _buildSortedMolFpData(fingerprints);
    RecordsGuard guard{records};
    utils::H5Guard lock;
    utils::namingFile(_filename, [&] { _saveFpMolData(records); });
}

std::vector<dt_mol_fp_data> FingerprintStore::_buildSortedMolFpData(const Molecules& fingerprints) {
    // Refuse IDs the table cannot hold before any record is built.
    for (const auto& m : fingerprints) {
        const std::string& id = std::get<0>(m);
        if (id.size() > kMaxIdBytes) {
            throw std::invalid_argument("molecule ID '" + id.substr(0, 20) + "...' has " +
                                        std::to_string(id.size()) + " bytes; the limit is " +
                                        std::to_string(kMaxIdBytes));
        }
    }
    std::vector<dt_mol_fp_data> records;
    records.reserve(fingerprints.size());
    RecordsGuard guard{records};
    size_t cutIds = 0;
    std::string firstCut, firstCutAs;
    for (const auto& m : fingerprints) {
        records.emplace_back();
        dt_mol_fp_data& r = records.back();
        std::memset(&r, 0, sizeof(r));
        r.fp = static_cast<uint64_t*>(std::calloc(_CFPSize, sizeof(uint64_t)));
        if (!r.fp) throw std::bad_alloc();
        const std::string& id = std::get<0>(m);
        const std::string& smiles = std::get<2>(m);
        std::memcpy(r.mol_id, id.data(), id.size());
        if (smiles.size() < sizeof(r.smiles)) {
            std::memcpy(r.smiles, smiles.data(), smiles.size());
        } else {
            std::cerr << "Warning: the SMILES of molecule '" << id << "' has " << smiles.size()
                      << " bytes, more than the " << sizeof(r.smiles) - 1 << " that fit; it is stored as the empty text"
                      << std::endl;
        }
        // The record keeps what search reports, cut where a character begins
        // so that the reported ID is always text.
        const std::string tableId = id.c_str();
        const std::string recordId = utils::cutOnCharBoundary(tableId, _reportedIdBytes());
        if (recordId.size() < tableId.size() && cutIds++ == 0) {
            firstCut = tableId;
            firstCutAs = recordId;
        }
        utils::BitStrToCompactFPArray(std::get<1>(m), recordId, r.fp, static_cast<int>(_molIdOffset),
                                      static_cast<int>(_CFPSize));
        r.popCount = static_cast<int>(r.fp[_CFPPopCountIndex]);
    }
    if (cutIds > 0) {
        std::cerr << "Warning: " << cutIds << " molecule ID" << (cutIds == 1 ? " is" : "s are") << " longer than the "
                  << _reportedIdBytes() << " bytes that search reports; '" << firstCut << "' is reported as '"
                  << firstCutAs << "' (look-up answers both)" << std::endl;
    }
    const size_t pc = _CFPPopCountIndex;
    std::sort(records.begin(), records.end(),
              [pc](const dt_mol_fp_data& a, const dt_mol_fp_data& b) { return a.fp[pc] < b.fp[pc]; });
    std::vector<dt_mol_fp_data> out;
    out.swap(records);  // ownership passes to the caller
    return out;
}

void FingerprintStore::_addPopCountBins(const std::set<int>& popCounts) {
    for (int p : popCounts) {
        if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), p)) {
            _popCountBins.insert(std::upper_bound(_popCountBins.begin(), _popCountBins.end(), p), p);
        }
    }
}

void FingerprintStore::_writePopCountArray() {
    const hsize_t dims[1] = {_popCountBins.size()};
    utils::addDataSetToH5(_root_group.get(), _popCountDatasetName, H5::PredType::NATIVE_INT, _popCountBins.data(),
                          dims);
}

void FingerprintStore::_saveFpMolData(std::vector<dt_mol_fp_data>& sortedMolFpData) {
    const size_t n = sortedMolFpData.size();
    if (n == 0) return;
    std::vector<TMolData> rows(n);
    std::memset(rows.data(), 0, n * sizeof(TMolData));
    std::set<int> touched;
    H5::Group bins = utils::createOrOpenGroup(_root_group.get(), _popCountBinsGroupName);
    std::vector<uint64_t> buffer;
    size_t i = 0;
    while (i < n) {
        const uint64_t popWord = sortedMolFpData[i].fp[_CFPPopCountIndex];
        const int popCount = sortedMolFpData[i].popCount;
        H5::Group bin = utils::createOrOpenGroup(&bins, _getPopCountGroupName(popCount));
        hsize_t index = utils::sizeOfFingerPrintDatasetInH5(&bin, kCfpData);
        buffer.clear();
        for (; i < n && sortedMolFpData[i].fp[_CFPPopCountIndex] == popWord; ++i) {
            const dt_mol_fp_data& r = sortedMolFpData[i];
            buffer.insert(buffer.end(), r.fp, r.fp + _CFPSize);
            TMolData& row = rows[i];
            std::memcpy(row.id, r.mol_id, sizeof(row.id));
            std::memcpy(row.smiles, r.smiles, sizeof(row.smiles));
            row.fpIndex = index;
            row.popcount = r.popCount;
            index += _CFPSize;
        }
        utils::appendFingerPrintDatasetToH5(&bin, kCfpData, buffer.data(), buffer.size(), _CFPSize);
        touched.insert(popCount);
    }
    _addPopCountBins(touched);
    _writePopCountArray();
    if (!_molDataTable->append(rows.data(), static_cast<int>(n))) {
        throw std::runtime_error("Failed to append " + std::to_string(n) +
                                 " rows to the molecule table; their fingerprints are already in their bins");
    }
}

// ---- loading ---------------------------------------------------------------

void FingerprintStore::_missingPath(const std::string& name) {
    throw std::runtime_error("The following path in h5 file does not exist: " + name +
                             "!\n  There are inconsistencies in h5 file. Please rebuild the file!");
}

void FingerprintStore::loadDataInMemory(bool onlyClusterFPs) {
    auto use = _exclusiveUse();
    _checkOpen();
    if (_file_mode == "r") _populateDataInMemory(onlyClusterFPs);
}

bool FingerprintStore::_populateDataInMemory(bool onlyClusterFPs) {
    _checkOpen();
    _requireGeometry();
    utils::H5Guard lock;
    if (!_root_group->nameExists(_popCountBinsGroupName)) _missingPath(_popCountBinsGroupName);
    H5::Group bins = _root_group->openGroup(_popCountBinsGroupName);
    freeMemory();  // a second load replaces the first
    _fp_inner_clusters_by_popcount = static_cast<dt_inner_clusters_fingerprints*>(
        std::calloc(std::max<size_t>(1, _popCountBins.size()), sizeof(dt_inner_clusters_fingerprints)));
    if (!_fp_inner_clusters_by_popcount) throw std::bad_alloc();
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        const std::string name = _getPopCountGroupName(_popCountBins[i]);
        if (!bins.nameExists(name)) _missingPath(name);
        _fp_inner_clusters_by_popcount[i].popCount = _popCountBins[i];
        _populateClustersInMemory(_popCountBins[i], &_fp_inner_clusters_by_popcount[i], onlyClusterFPs);
    }
    return true;
}

void FingerprintStore::_populateClustersInMemory(int popCount, dt_inner_clusters_fingerprints* record,
                                                 bool onlyClusterFPs) {
    H5::Group bins = utils::createOrOpenGroup(_root_group.get(), _popCountBinsGroupName);
    H5::Group bin = utils::createOrOpenGroup(&bins, _getPopCountGroupName(popCount));
    if (!bin.nameExists(_clustersGroupName)) return;
    H5::Group clusters = bin.openGroup(_clustersGroupName);
    std::vector<int> ids;
    if (!utils::readDataSetFromH5<int>(&clusters, _ClusterIdDataSetName, H5::PredType::NATIVE_INT, ids)) {
        _missingPath(_ClusterIdDataSetName);
    }
    record->popCount = popCount;
    record->num_clusters = ids.size();
    if (!clusters.nameExists(_clustersFPGroupName) || !clusters.nameExists(_fpArrayInClusterGroupName)) return;

    auto readWhole = [&](const std::string& name, hsize_t words) {
        auto* data = static_cast<uint64_t*>(std::malloc(std::max<hsize_t>(1, words) * sizeof(uint64_t)));
        if (!data) throw std::bad_alloc();
        try {
            if (words > 0) utils::getFingerprintFromIndex(&clusters, name, 0, words, data);
        } catch (...) {
            std::free(data);
            throw;
        }
        return data;
    };
    const hsize_t clusterWords = utils::sizeOfFingerPrintDatasetInH5(&clusters, _clustersFPGroupName);
    const hsize_t memberWords = utils::sizeOfFingerPrintDatasetInH5(&clusters, _fpArrayInClusterGroupName);
    const std::string where = _getPopCountGroupName(popCount) + "/" + _clustersGroupName + "/";
    auto fail = [&](const std::string& what) {
        throw std::runtime_error("Invalid database file '" + _filename + "': " + where + what);
    };
    if (clusterWords % _CFPSize != 0 || clusterWords / _CFPSize != ids.size()) {
        fail(_clustersFPGroupName + " holds " + std::to_string(clusterWords) + " words for " +
             std::to_string(ids.size()) + " clusters of " + std::to_string(_CFPSize) + "-word records");
    }
    if (memberWords % _CFPSize != 0) {
        fail(_fpArrayInClusterGroupName + " holds " + std::to_string(memberWords) +
             " words, not a whole number of " + std::to_string(_CFPSize) + "-word records");
    }
    record->clusterFp = readWhole(_clustersFPGroupName, clusterWords);
    record->num_fps = memberWords / _CFPSize;
    // Searches read each cluster's members from the previous end offset to
    // its own: they must stay inside the member array.
    uint64_t previousEnd = 0;
    for (size_t k = 0; k < ids.size(); ++k) {
        const uint64_t end = record->clusterFp[k * _CFPSize];
        if (end < previousEnd || end > memberWords || end % _CFPSize != 0) {
            fail(_clustersFPGroupName + " record " + std::to_string(k) + " ends its members at word " +
                 std::to_string(end) + " (previous end " + std::to_string(previousEnd) + ", " +
                 _fpArrayInClusterGroupName + " holds " + std::to_string(memberWords) + " words)");
        }
        previousEnd = end;
    }
    if (!onlyClusterFPs) {
        record->fp = readWhole(_fpArrayInClusterGroupName, memberWords);
        _checkRecords(record->fp, memberWords, popCount, where + _fpArrayInClusterGroupName);
    }
}

void FingerprintStore::initH5GroupsMappingForPopCountBins() {
    _checkOpen();
    _requireGeometry();
    utils::H5Guard lock;
    if (!_root_group->nameExists(_popCountBinsGroupName)) _missingPath(_popCountBinsGroupName);
    _popCountBinsGroup = std::make_unique<H5::Group>(_root_group->openGroup(_popCountBinsGroupName));
    for (int p : _popCountBins) {
        const std::string name = _getPopCountGroupName(p);
        if (!_popCountBinsGroup->nameExists(name)) _missingPath(name);
        H5::Group bin = _popCountBinsGroup->openGroup(name);
        // emplace: H5::Group's implicit assignment does not count references.
        if (bin.nameExists(_clustersGroupName)) _popCountToClustersGroupMap.emplace(p, bin.openGroup(_clustersGroupName));
        _popCountToGroupMap.emplace(p, bin);
    }
}

uint64_t* FingerprintStore::getFPsForCluster(int popCount, int fpStartIndex, int fpEndIndex) {
    _checkOpen();
    auto it = _popCountToClustersGroupMap.find(popCount);
    if (it == _popCountToClustersGroupMap.end()) {
        throw std::runtime_error("No open clusters group for popcount " + std::to_string(popCount));
    }
    if (fpStartIndex < 0 || fpEndIndex < fpStartIndex) {
        throw std::runtime_error("Invalid member range " + std::to_string(fpStartIndex) + ".." +
                                 std::to_string(fpEndIndex) + " for popcount " + std::to_string(popCount));
    }
    const hsize_t words = static_cast<hsize_t>(fpEndIndex - fpStartIndex);
    FreeArray<uint64_t> data(static_cast<uint64_t*>(std::malloc(std::max<hsize_t>(1, words) * sizeof(uint64_t))));
    if (!data) throw std::bad_alloc();
    if (words > 0) {
        {
            utils::H5Guard lock;
            utils::getFingerprintFromIndex(&it->second, _fpArrayInClusterGroupName,
                                           static_cast<hsize_t>(fpStartIndex), words, data.get());
        }
        _checkRecords(data.get(), words, popCount,
                      _getPopCountGroupName(popCount) + "/" + _clustersGroupName + "/" + _fpArrayInClusterGroupName);
    }
    return data.release();
}

void FingerprintStore::freeMemory() {
    if (!_fp_inner_clusters_by_popcount) return;
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        utils::free_dt_inner_clusters_fingerprints(_fp_inner_clusters_by_popcount[i]);
    }
    std::free(_fp_inner_clusters_by_popcount);
    _fp_inner_clusters_by_popcount = nullptr;
}

// ---- updating and lookups --------------------------------------------------

void FingerprintStore::updateFingerprints(Molecules fingerprints) {
    auto use = _exclusiveUse();
    _checkOpen();
    _requireGeometry();
    if (!_isWritable()) {
        throw std::runtime_error("The fingerprint store is opened read-only; fingerprints cannot be updated");
    }
    // The last occurrence of an ID wins: two occurrences that both moved the
    // molecule would otherwise leave it live in two bins.
    std::vector<dt_mol_fp_data> records = _buildSortedMolFpData(lastOccurrences(std::move(fingerprints)));
    RecordsGuard guard{records};
    utils::H5Guard lock;
    utils::namingFile(_filename, [&] { _update(records); });
}

void FingerprintStore::_update(std::vector<dt_mol_fp_data>& records) {
    std::vector<dt_mol_fp_data> modified, added;
    std::vector<TMolData> existing;
    std::set<int> modifiedPopCounts;
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const dt_mol_fp_data& r : records) ids.emplace_back(r.mol_id);
    std::vector<TMolData> found(records.size());
    std::memset(found.data(), 0, found.size() * sizeof(TMolData));
    _molDataTable->getMolDataFromIds(ids, found.data());
    for (size_t i = 0; i < records.size(); ++i) {
        const dt_mol_fp_data& r = records[i];
        const TMolData& row = found[i];
        if (row.popcount != 0) {
            modified.push_back(r);
            existing.push_back(row);
            modifiedPopCounts.insert(r.popCount);
            modifiedPopCounts.insert(row.popcount);
        } else {
            added.push_back(r);
            modifiedPopCounts.insert(r.popCount);
        }
    }
    _checkRowsPointIntoBins(modified, existing);
    if (!modified.empty()) _saveModifiedFpMolData(modified, existing);
    if (!added.empty()) _saveFpMolData(added);
    _innerClusteringAgent->performInnerClusteringAfterUpdate(modifiedPopCounts);
}

void FingerprintStore::_checkRowsPointIntoBins(const std::vector<dt_mol_fp_data>& records,
                                               const std::vector<TMolData>& rows) {
    H5::Group bins = utils::createOrOpenGroup(_root_group.get(), _popCountBinsGroupName);
    std::map<int, hsize_t> binWords;
    const int maxBits = static_cast<int>(_fpSize * 64);
    for (size_t i = 0; i < rows.size(); ++i) {
        const TMolData& row = rows[i];
        const std::string id = records[i].mol_id;
        if (row.popcount < 0 || row.popcount > maxBits) {
            throw std::runtime_error("Invalid database file '" + _filename + "': the row of molecule '" + id +
                                     "' has popcount " + std::to_string(row.popcount));
        }
        const std::string name = _getPopCountGroupName(row.popcount);
        auto it = binWords.find(row.popcount);
        if (it == binWords.end()) {
            hsize_t words = 0;
            if (bins.nameExists(name)) {
                H5::Group bin = bins.openGroup(name);
                words = utils::sizeOfFingerPrintDatasetInH5(&bin, kCfpData);
            }
            it = binWords.emplace(row.popcount, words).first;
        }
        // A bin without records is skipped by the update itself.
        if (it->second > 0 && (row.fpIndex % _CFPSize != 0 || row.fpIndex > it->second - _CFPSize)) {
            throw std::runtime_error("Invalid database file '" + _filename + "': the row of molecule '" + id +
                                     "' points at word " + std::to_string(row.fpIndex) + " of " + name + "/" +
                                     kCfpData + ", which holds " + std::to_string(it->second) + " words");
        }
    }
}

void FingerprintStore::_saveModifiedFpMolData(std::vector<dt_mol_fp_data>& sortedMolFpData,
                                              std::vector<TMolData> sortedExistingMolsData) {
    H5::Group bins = utils::createOrOpenGroup(_root_group.get(), _popCountBinsGroupName);
    std::vector<uint64_t> scratch(_CFPSize);
    std::set<int> newBins;
    std::vector<std::string> movedIds;
    std::vector<TMolData> movedRows;
    for (size_t i = 0; i < sortedMolFpData.size(); ++i) {
        dt_mol_fp_data& R = sortedMolFpData[i];
        const TMolData& E = sortedExistingMolsData[i];
        H5::Group oldBin = utils::createOrOpenGroup(&bins, _getPopCountGroupName(E.popcount));
        if (!utils::getFingerprintFromIndex(&oldBin, kCfpData, E.fpIndex, _CFPSize, scratch.data())) continue;
        if (R.popCount == E.popcount) {
            if (!std::equal(R.fp + _molIdOffset, R.fp + _CFPPopCountIndex, scratch.data() + _molIdOffset)) {
                utils::updateFingerprintAtIndex(&oldBin, kCfpData, E.fpIndex, _CFPSize, R.fp);
            }
            continue;
        }
        // Moving: blank the old record in place, keeping its ID words.
        std::fill(scratch.begin() + static_cast<std::ptrdiff_t>(_molIdOffset), scratch.end(), 0);
        utils::updateFingerprintAtIndex(&oldBin, kCfpData, E.fpIndex, _CFPSize, scratch.data());
        H5::Group newBin = utils::createOrOpenGroup(&bins, _getPopCountGroupName(R.popCount));
        const hsize_t index = utils::sizeOfFingerPrintDatasetInH5(&newBin, kCfpData);
        utils::appendFingerPrintDatasetToH5(&newBin, kCfpData, R.fp, _CFPSize, _CFPSize);
        newBins.insert(R.popCount);
        TMolData row;
        std::memset(&row, 0, sizeof(row));
        std::memcpy(row.id, R.mol_id, sizeof(row.id));
        std::memcpy(row.smiles, R.smiles, sizeof(row.smiles));
        row.popcount = R.popCount;
        row.fpIndex = index;
        movedIds.emplace_back(R.mol_id);
        movedRows.push_back(row);
    }
    _molDataTable->replaceMolDataForIds(movedIds, movedRows.data());
    _addPopCountBins(newBins);
    _writePopCountArray();
}

std::string FingerprintStore::getSmilesFromID(std::string id) {
    auto use = _sharedUse();
    _checkOpen();
    utils::H5Guard lock;
    TMolData row;
    std::memset(&row, 0, sizeof(row));
    // Search reports IDs longer than the record's ID area cut: answer those too.
    utils::namingFile(_filename, [&] { _molDataTable->getMolDataFromReportedId(id, _reportedIdBytes(), &row); });
    if (row.popcount <= 0) return "";
    return std::string(row.smiles, strnlen(row.smiles, sizeof(row.smiles)));
}

void FingerprintStore::buildMolIdToIndexMap() {
    auto use = _sharedUse();
    _checkOpen();
    utils::H5Guard lock;
    utils::namingFile(_filename, [&] { _molDataTable->buildMolIdToIndexMap(); });
}

void FingerprintStore::buildMolIdIndexTable() { buildMolIdToIndexMap(); }

void FingerprintStore::performInnerClusteringAndWrite() {
    auto use = _exclusiveUse();
    _checkOpen();
    if (!_innerClusteringAgent) {
        std::cout << "Inner clustering not allowed!" << std::endl;
        return;
    }
    _requireGeometry();
    utils::H5Guard lock;
    utils::namingFile(_filename, [&] { _innerClusteringAgent->performInnerClusteringAndWrite(); });
}

void FingerprintStore::reDoInnerClusteringInMemory(float threshold) {
    auto use = _exclusiveUse();
    _checkOpen();
    if (!_innerClusteringAgent) {
        std::cout << "Inner clustering not allowed!" << std::endl;
        return;
    }
    _requireGeometry();
    utils::H5Guard lock;
    utils::namingFile(_filename, [&] { _innerClusteringAgent->reDoInnerClusteringInMemory(threshold); });
}

int64_t FingerprintStore::_unclusteredRecords(H5::Group& bin) const {
    const hsize_t recordWords = utils::sizeOfFingerPrintDatasetInH5(&bin, kCfpData);
    hsize_t memberWords = 0;
    if (bin.nameExists(_clustersGroupName)) {
        H5::Group clusters = bin.openGroup(_clustersGroupName);
        memberWords = utils::sizeOfFingerPrintDatasetInH5(&clusters, _fpArrayInClusterGroupName);
    }
    // Equal sizes: no tombstones and every record in a cluster, without reading a record.
    if (recordWords == memberWords) return 0;
    const hsize_t live = utils::countNonZeroWords(&bin, kCfpData, _CFPPopCountIndex, _CFPSize);
    return static_cast<int64_t>(live) - static_cast<int64_t>(memberWords / _CFPSize);
}

uint64_t FingerprintStore::countUnclusteredRecords() {
    auto use = _sharedUse();
    _checkOpen();
    _requireGeometry();
    utils::H5Guard lock;
    return utils::namingFile(_filename, [&] {
        uint64_t outside = 0;
        if (!_root_group->nameExists(_popCountBinsGroupName)) return outside;
        H5::Group bins = _root_group->openGroup(_popCountBinsGroupName);
        for (int p : _popCountBins) {
            const std::string name = _getPopCountGroupName(p);
            if (!bins.nameExists(name)) continue;
            H5::Group bin = bins.openGroup(name);
            outside += static_cast<uint64_t>(std::max<int64_t>(0, _unclusteredRecords(bin)));
        }
        return outside;
    });
}
