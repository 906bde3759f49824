// Shared record types of the engine and the declarations of the free functions
// in namespace utils (codec, clock, HDF5 access helpers).
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

/// Owns one raw HDF5 identifier and closes it with the given function.
class H5Id {
public:
    using Closer = herr_t (*)(hid_t);
    H5Id() = default;
    H5Id(hid_t id, Closer closer) : _id(id), _closer(closer) {}
    H5Id(H5Id&& o) noexcept : _id(o._id), _closer(o._closer) { o._id = H5I_INVALID_HID; }
    H5Id& operator=(H5Id&& o) noexcept {
        if (this != &o) {
            reset();
            _id = o._id;
            _closer = o._closer;
            o._id = H5I_INVALID_HID;
        }
        return *this;
    }
    H5Id(const H5Id&) = delete;
    H5Id& operator=(const H5Id&) = delete;
    ~H5Id() { reset(); }
    hid_t get() const { return _id; }
    void reset() {
        if (_id >= 0 && _closer) _closer(_id);
        _id = H5I_INVALID_HID;
    }

private:
    hid_t _id = H5I_INVALID_HID;
    Closer _closer = nullptr;
};

/// Releases a block obtained from malloc/calloc/realloc.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

template <typename T>
using FreeArray = std::unique_ptr<T[], FreeDeleter>;

/// One input molecule between parsing and storing.
struct dt_mol_fp_data {
    int popCount;        // low 32 bits of the record's popcount word
    uint64_t* fp;        // the molecule's CFP record, owned (malloc)
    char mol_id[64];     // zero-terminated
    char smiles[1024];   // zero-terminated; all zero when absent
};

/// A whole loaded popcount bin, or (while clustering) one cluster.
struct dt_inner_clusters_fingerprints {
    int popCount;
    unsigned long num_clusters;
    uint64_t* clusterFp;  // num_clusters cluster fingerprints, owned; may be null
    unsigned long num_fps;
    uint64_t* fp;         // num_fps member records, owned; may be null
};

/// Word offset of the first member of cluster cid in its bin's member array
/// (a cluster record's first word holds the offset just past its last member).
inline uint64_t memberStart(const dt_inner_clusters_fingerprints& bin, size_t cid, size_t cfpSize) {
    return cid ? bin.clusterFp[(cid - 1) * cfpSize] : 0;
}

struct BinColumns;
struct StoredColumns;

/// A popcount bin chosen for a query; shares the arrays of the store's record.
struct dt_inner_clusters_fingerprints_maxscore {
    dt_inner_clusters_fingerprints inner_clusters_fingerprints;
    float score;               // best Tanimoto score any member can reach
    int maxPopCountWithQuery;  // max(bin popcount, query popcount)
    const BinColumns* columns = nullptr;  // the bin's members as columns, when the engine has them
    const StoredColumns* stored = nullptr;  // disk mode: the columns the file keeps for the bin
};

/// The record geometry of one database file, computed and checked once (at
/// creation from the arguments, at opening from the root attributes) and
/// handed by value to whatever reads records. A record is idWords words of
/// molecule ID, fpWords fingerprint words and one popcount word:
/// idWords = (idChars + 1) / 8, popIndex = idWords + fpWords,
/// recordWords = popIndex + 1.
struct RecordLayout {
    int idChars = 0;         // root attribute "molIdMaxLength"
    size_t idWords = 0;      // "molIdOffset"
    size_t fpWords = 0;      // "fpSize"
    size_t popIndex = 0;     // "CFPPopCountIndex"
    size_t recordWords = 0;  // "CFPSize"

    /// Cluster fingerprints keep their members' end offset in ID word 0.
    static constexpr int minIdChars = 7;
    static constexpr int maxIdChars = 1023;
    static constexpr size_t maxFpWords = 4096;  // 262,144 bits
    /// Longest ID, in bytes, that the molecule table holds.
    static constexpr size_t maxTableIdBytes = 63;
    /// Longest SMILES, in bytes, that the molecule table holds.
    static constexpr size_t maxSmilesBytes = 1023;

    /// The layout of a new file; std::invalid_argument naming the value and
    /// the limit when idChars or fpBits is out of range.
    static RecordLayout forNewFile(int idChars, int fpBits);
    /// The layout a file's root attributes describe; std::runtime_error
    /// "Invalid database file '<file>': ..." unless they agree and are in range.
    static RecordLayout fromStored(const std::string& filename, int idChars, size_t idWords, size_t fpWords,
                                   size_t popIndex, size_t recordWords);
    size_t fpBits() const { return fpWords * 64; }
    /// The longest ID, in bytes, that search reports whole.
    size_t reportedIdBytes() const;

    // The ID rule: what append, update, delete and look-up make of an ID.
    /// Why id cannot be a molecule's ID, "" when it can: the molecule table
    /// keeps at most maxTableIdBytes bytes, ended by a zero byte, so an ID
    /// holding a NUL character or longer than that has no row. Appends and
    /// updates refuse such an ID; deletes and look-ups find nothing by it.
    static std::string idProblem(const std::string& id);
    /// What a record keeps of the ID id, and so what search finds there: its
    /// first reportedIdBytes() bytes, cut where a UTF-8 character begins.
    std::string recordId(const std::string& id) const;
    /// recordId as search reports it: bytes that are not UTF-8 become U+FFFD.
    std::string reportedId(const std::string& id) const;
    /// The forms search may report the stored ID id in, other than id
    /// itself: reportedId, and the plain byte cut that files written before
    /// IDs were cut on character boundaries hold. Deletes, updates and
    /// look-ups take an ID in one of these forms for the one molecule that
    /// has it.
    std::vector<std::string> reportedForms(const std::string& id) const;
    /// Whether the ID bytes of a record (as read back) are what a record of
    /// the stored ID id holds, in this version or an older one.
    bool recordHolds(const std::string& recordBytes, const std::string& id) const;
};

/// The names of the objects of a database file, in one place.
namespace h5names {
constexpr const char* magicNumber = "magic-number";
constexpr const char* popCountArray = "popCountArray";
constexpr const char* popCountBins = "popCountBins";
constexpr const char* cfpData = "cfpData";
constexpr const char* clusters = "clusters";
constexpr const char* clusterIDs = "clusterIDs";
constexpr const char* clusterFP = "clusterFP";
constexpr const char* fpArrayInCluster = "fpArrayInCluster";
constexpr const char* threshold = "innerClusteringThreshold";  // root and bin attribute
constexpr const char* moleculeTable = "MoleculeDataTable";
constexpr const char* molIdIndexTable = "MolIdIndexTable";
/// Root attribute: rows of the molecule table that are tombstones (deleted
/// molecules); absent in files without any.
constexpr const char* deletedMolecules = "deletedMolecules";
/// Attribute of "MolIdIndexTable": the molecule-table rows it was built
/// for (it has fewer rows when an ID was deleted and added again).
constexpr const char* indexedRows = "moleculeRows";
/// Datasets of a bin's "clusters" group beside its members: their columns
/// (see columns.h). Files written before them lack them; searches from disk
/// then walk the clusters.
constexpr const char* columnIndex = "columnIndex";
constexpr const char* columnWords = "columnWords";
constexpr const char* columnPositions = "columnPositions";
/// Attribute of "columnIndex": the members of a segment (65536).
constexpr const char* columnSegment = "segmentMembers";
/// "popCountBin_" followed by the popcount in decimal.
std::string popCountBin(int popCount);
}  // namespace h5names

/// The bins of a file loaded for search, element i describing the i-th bin
/// of the store's popcount list; owns every array it points to.
class LoadedBins {
public:
    /// n zeroed elements; membersLoaded false: cluster fingerprints only.
    LoadedBins(size_t n, bool membersLoaded);
    ~LoadedBins();
    LoadedBins(const LoadedBins&) = delete;
    LoadedBins& operator=(const LoadedBins&) = delete;
    std::vector<dt_inner_clusters_fingerprints> bins;
    const bool membersLoaded;
};

/// Thrown for a database file that does not exist.
class FileNotFoundException : public std::runtime_error {
public:
    explicit FileNotFoundException(const std::string& msg) : std::runtime_error(msg) {}
};

namespace utils {

// ---- CFP codec and clock -------------------------------------------------

/// Fills the zero-initialised record cfp_arr of total_size words: ID area of
/// id_offset words from mol_id (cut to 8*id_offset bytes), fingerprint words
/// from bit_string (chunk c of 64 characters, first character most
/// significant, into word id_offset + c), popcount into word total_size - 1.
/// Throws std::invalid_argument("stoull") for a chunk without a leading binary
/// digit, and std::invalid_argument for a bit string longer than the record's
/// 64 * (total_size - 1 - id_offset) fingerprint bits.
void BitStrToCompactFPArray(const std::string& bit_string, const std::string& mol_id, uint64_t* cfp_arr,
                            int id_offset, int total_size);

/// L/64 + 1 words for a bit string of L characters: chunk c in word c, the
/// total popcount in word L/64 (overwriting a partial last chunk).
std::vector<uint64_t> getCompactFingerPrintArray(std::string& bit_string);

/// The ID held in a record: the bytes before the first zero byte among the
/// first min(max_mol_id_size + 1, 8 * id_offset) bytes, at most
/// max_mol_id_size of them. Never reads past the ID area.
std::string getMolIdFromCompactFPArray(const uint64_t* cfp_arr, int max_mol_id_size, int id_offset);

/// text cut to at most maxBytes bytes without splitting a UTF-8 character:
/// continuation bytes (10xxxxxx) at the cut go with the character they end.
std::string cutOnCharBoundary(const std::string& text, size_t maxBytes);

/// text with every byte that does not belong to a well-formed UTF-8
/// sequence replaced by U+FFFD; well-formed text is returned unchanged.
std::string toValidUtf8(const std::string& text);

/// Number of bit positions set in both arrays; -1 when the lengths differ or
/// are not a multiple of 8 words.
int bitwiseAndPopcount(std::vector<uint64_t> a, std::vector<uint64_t> b);

/// CLOCK_MONOTONIC in milliseconds; 0.0 when the clock cannot be read.
double get_posix_clock_time();

/// Frees clusterFp and fp when not null; leaves the fields as they were.
void free_dt_inner_clusters_fingerprints(dt_inner_clusters_fingerprints& inner_clusters_fingerprints);

/// One 64-character chunk read as a base-2 number with stoull semantics:
/// leading white space, an optional sign, the longest run of binary digits.
uint64_t parseBinaryChunk(const char* s, size_t n);

// ---- HDF5 serialisation --------------------------------------------------

/// Process-wide lock around HDF5 calls, taken only when the HDF5 library in
/// use is not thread-safe (recursive: entry points nest). Every entry point
/// holds one; it also turns HDF5's printing of error stacks into the record
/// that h5ErrorText reads.
class H5Guard {
public:
    /// Takes the lock even with a thread-safe HDF5 (lets tests exercise it).
    static void setAlwaysLock(bool on);
    H5Guard();
    ~H5Guard();
    H5Guard(const H5Guard&) = delete;
    H5Guard& operator=(const H5Guard&) = delete;

private:
    bool _locked;
};

/// What HDF5 reported for the failure behind e: the innermost description
/// of the library's error stack, recorded when the failing call returned
/// (HDF5's own printing of the stack is off unless the environment sets
/// KORVANE_HDF5_DIAGNOSTICS=1); the exception's own text when none was.
std::string h5ErrorText(const H5::Exception& e);

/// An object of a database file that is not what korvane wrote there (a
/// group where a dataset belongs, another rank, shape or element type); the
/// message names the object. Entry points report it as an invalid file.
class BadObject : public std::runtime_error {
public:
    explicit BadObject(const std::string& what) : std::runtime_error(what) {}
};

/// The cores this process may run on (its CPU affinity), at least 1.
size_t availableCores();

/// words words (zeroed when asked) for arrays that searches read at random:
/// whole 2 MiB stretches of large blocks are offered huge pages, which spare
/// the address translation misses of scattered reads. Freed with free;
/// throws std::bad_alloc.
FreeArray<uint64_t> allocateSearchWords(size_t words, bool zeroed = false);

// ---- messages ---------------------------------------------------------------

/// Where a message line goes by default.
enum class Stream { out, err };

/// Every line korvane prints goes through here. By default it is written to
/// the process's standard output or standard error, ended and flushed at
/// once; while the calling thread has a capture open it is queued for that
/// capture's nextMessage instead. Never waits for anything but the queue's
/// own short lock (never for the interpreter lock), so it is safe from any
/// thread holding any lock.
/// done: how many molecules the line reports finished (the clustering's
/// line per bin), so that a progress bar never reads it out of the text.
void message(Stream stream, const std::string& line, uint64_t done = 0);
/// Opens a capture of the lines the calling thread makes from now on; its
/// token names them. Captures nest: a line goes to the thread's innermost.
uint64_t beginCapture();
/// Ends a capture (opened by this thread); its unread lines stay readable.
void endCapture(uint64_t token);
/// The oldest line of a capture: waits up to timeoutSeconds for one while
/// the capture is open. False on timeout, or at once when the capture has
/// ended and nothing of it is left.
bool nextMessage(uint64_t token, double timeoutSeconds, Stream& stream, std::string& line, uint64_t& done);

/// Raised by checkInterrupt when the user asked a long call to stop.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

/// Installs the test of whether the user asked to stop (the Python binding
/// installs one that looks for Ctrl-C); null removes it.
using InterruptCheck = bool (*)();
void setInterruptCheck(InterruptCheck check);
/// Throws Interrupted when the installed check says so. Long calls run it
/// between bins, on the thread that called them.
void checkInterrupt();

/// A test hook for what a kill leaves behind: when the environment variable
/// KORVANE_TEST_CRASH_AT names this point ("point", or "point:n" for its n-th
/// passage), the process kills itself with SIGKILL there. Unset, it costs one
/// comparison.
void crashPoint(const char* point);

/// Runs f; an HDF5 exception or a BadObject leaves it as std::runtime_error
/// naming the file and what HDF5 reported or what is wrong.
template <typename F>
auto namingFile(const std::string& filename, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const H5::Exception& e) {
        throw std::runtime_error("HDF5 error on '" + filename + "': " + h5ErrorText(e));
    } catch (const BadObject& e) {
        throw std::runtime_error("Invalid database file '" + filename + "': " + e.what());
    }
}

// ---- HDF5 access helpers -------------------------------------------------
//
// Every helper that reads an object checks it where it is first read: a
// dataset must be a dataset of rank 1 with elements of the expected class
// (words: 8-byte integers), an attribute a scalar of the expected class
// (number or text). Anything else raises BadObject naming the object, so no
// caller reads a foreign object into a buffer sized for korvane's own.

std::string randomString(size_t length);

/// Throws BadObject unless the 1-D dataset stores all extent elements of
/// elementBytes (chunks allocated for a chunked one, bytes for a contiguous
/// one): a declared extent far beyond the stored data is damage.
void checkExtentIsStored(hid_t dataset, hsize_t extent, size_t elementBytes, const std::string& path);

/// name in group: a 1-D dataset of elements of class cls and of
/// elementBytes bytes, whose extent the file stores (BadObject otherwise).
H5::DataSet openStored1D(H5::Group* group, const std::string& name, H5T_class_t cls, size_t elementBytes);

/// Opens name in parentGroup, creating it when absent.
H5::Group createOrOpenGroup(H5::Group* parentGroup, const std::string& name);

/// A new, empty group name; an old one is unlinked, or moved aside to
/// name + "_toBeRemove_" + 8 random characters when unlinking fails.
H5::Group removeAndOpenGroup(H5::Group* parentGroup, const std::string& name);

/// Creates an extendible, chunked word dataset of size words unless it exists.
void createEmptyFpDataset(H5::Group* group, const std::string& setName, hsize_t size, hsize_t CFPSize);

/// Appends size words to setName, creating it (chunked by CFPSize * 1000) first.
void appendFingerPrintDatasetToH5(H5::Group* group, const std::string& setName, const uint64_t* cfp, hsize_t size,
                                  hsize_t CFPSize);

/// Current length of a word dataset in words; 0 when absent.
hsize_t sizeOfFingerPrintDatasetInH5(H5::Group* group, const std::string& setName);
/// sizeOfFingerPrintDatasetInH5 for a reader about to read that many words:
/// also checks that the file stores them (checkExtentIsStored).
hsize_t sizeOfStoredWords(H5::Group* group, const std::string& setName);

/// Reads CFPSize words from word offset index; false when the dataset is absent.
bool getFingerprintFromIndex(H5::Group* group, const std::string& setName, hsize_t index, hsize_t CFPSize,
                             uint64_t* cfp);

/// Writes CFPSize words at word offset index; false when the dataset is absent.
bool updateFingerprintAtIndex(H5::Group* group, const std::string& setName, hsize_t index, hsize_t CFPSize,
                              const uint64_t* cfp);

/// Number of non-zero words among words first, first + stride, ... of a word
/// dataset (0 when absent): with first the popcount index and stride the
/// record size, the records that are not tombstones.
hsize_t countNonZeroWords(H5::Group* group, const std::string& setName, hsize_t first, hsize_t stride);

/// Words first, first + stride, ... of a word dataset (none when absent):
/// with first 0 and stride the record size, word 0 of every record.
std::vector<uint64_t> readEveryNthWord(H5::Group* group, const std::string& setName, hsize_t first, hsize_t stride);

/// Replaces setName by a contiguous 1-D dataset of dims[0] elements of dtype.
void addDataSetToH5(H5::Group* group, const std::string& setName, const H5::PredType& dtype, const void* data,
                    const hsize_t* dims);

/// Reads a whole 1-D dataset into output (resized to its length); false when absent.
template <typename T>
bool readDataSetFromH5(H5::Group* group, const std::string& setName, const H5::PredType& dtype,
                       std::vector<T>& output);

bool set_string_attribute(H5::H5Object* group, const std::string& name, const std::string& value);
/// "not-found" when the attribute is absent.
std::string get_string_attribute(H5::H5Object* group, const std::string& name);

template <typename T>
bool set_scaler_attribute(H5::H5Object* group, const std::string& name, const H5::PredType& dtype, T value);
/// 0 when the attribute is absent.
template <typename T>
T get_scaler_attribute(H5::H5Object* group, const std::string& name);

}  // namespace utils
