// One fuzz input against a whole database file: a small file written by
// korvane is damaged at the level of its HDF5 objects as the input says, then
// opened, searched, looked up, updated and clustered. Shared by the libFuzzer
// target and the corpus replay in the unit tests.
//
// Input: a sequence of at most kMaxMutations mutations, each a byte that
// picks the kind (its value modulo 11, in the order of Mutator::run: delete
// an object, delete an attribute, replace an attribute, edit a word dataset,
// reshape a word dataset, edit table rows, reshape a table, add a bin, unlist
// a bin, relink, grow an extent) followed by the bytes its choices take; an
// input that ends early reads zeros. KORVANE_FUZZ_DESCRIBE=1 prints the
// mutations in words, KORVANE_FUZZ_VERBOSE=1 keeps korvane's own output.
//
// Every std::exception from korvane is an accepted outcome; a crash, a
// sanitizer report, a hang, an HDF5 exception that leaves korvane
// untranslated or an HDF5 object left open is a finding (the last two abort
// with a message). The empty input leaves the file as korvane wrote it: then
// every operation must succeed and find what the file holds.
#pragma once

#include <hdf5.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fpstore.h"
#include "lib.h"
#include "molDataTable.h"
#include "searchEngine.h"

namespace fuzzdb {

constexpr int kIdChars = 15;
constexpr int kFpBits = 256;
constexpr int kMaxMutations = 8;
// Datasets larger than this are not read back for editing (an earlier
// mutation may have declared a huge extent).
constexpr hssize_t kMaxEditElements = 1 << 20;
constexpr hssize_t kMaxEditRows = 4096;

[[noreturn]] inline void finding(const std::string& what) {
    std::fprintf(stderr, "korvane database fuzz finding: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

/// Silences korvane's progress lines and warnings for the scope (thousands of
/// inputs would otherwise drown the fuzzer's own output);
/// KORVANE_FUZZ_VERBOSE=1 keeps them when reproducing a finding.
class Quiet {
public:
    Quiet() : _on(!std::getenv("KORVANE_FUZZ_VERBOSE")) {
        if (_on) {
            _out = std::cout.rdbuf(nullptr);
            _err = std::cerr.rdbuf(nullptr);
        }
    }
    ~Quiet() {
        if (_on) {
            std::cout.rdbuf(_out);
            std::cerr.rdbuf(_err);
        }
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    bool _on;
    std::streambuf* _out = nullptr;
    std::streambuf* _err = nullptr;
};

// ---- the seed database ------------------------------------------------------

inline std::string scaffoldBits(std::mt19937& rng, int ones) {
    std::string s(kFpBits, '0');
    for (int set = 0; set < ones;) {
        char& c = s[rng() % kFpBits];
        if (c == '0') {
            c = '1';
            ++set;
        }
    }
    return s;
}

/// One set bit moved to an unset place: another fingerprint of the same popcount.
inline void moveBit(std::mt19937& rng, std::string& s) {
    size_t from, to;
    do from = rng() % kFpBits; while (s[from] != '1');
    do to = rng() % kFpBits; while (s[to] != '0');
    s[from] = '0';
    s[to] = '1';
}

inline void addBit(std::mt19937& rng, std::string& s) {
    size_t to;
    do to = rng() % kFpBits; while (s[to] != '0');
    s[to] = '1';
}

/// A small database written once per process with the C++ API: 40 molecules
/// from 8 scaffolds, two of each popcount, so that the 8 clustered bins hold
/// two clusters each; one molecule moved to a new bin by an update (its old
/// bin keeps a blank record), two molecules appended afterwards (one in a
/// clustered bin, one in a bin without clusters) and the stored ID index.
/// Each input works on copies of it.
struct Seed {
    std::filesystem::path dir;
    std::string pristine;
    RecordLayout layout;
    std::string exact;  // the fingerprint of M5
    std::string other;  // the fingerprint of L1, appended after clustering
    FingerprintStore::Molecules updates;  // one changed in place, one moved to another bin, one new

    Seed() {
        Quiet quiet;
        std::string name = (std::filesystem::temp_directory_path() / "korvane-fuzzdb-XXXXXX").string();
        if (!mkdtemp(name.data())) finding("cannot create a temporary directory for the seed database");
        dir = name;
        pristine = (dir / "seed.h5").string();
        std::mt19937 rng(20240611u);
        std::vector<std::string> scaffolds;
        for (int ones : {24, 24, 40, 40, 56, 56, 72, 72}) scaffolds.push_back(scaffoldBits(rng, ones));
        FingerprintStore::Molecules mols;
        for (int i = 0; i < 40; ++i) {
            std::string bits = scaffolds[i % 8];
            for (int m = 0; m < (i / 8) % 4; ++m) moveBit(rng, bits);
            if (i % 5 == 0) addBit(rng, bits);
            mols.emplace_back("M" + std::to_string(i), bits, "C" + std::to_string(i) + "O");
        }
        std::string movedBits = std::get<1>(mols[3]);
        addBit(rng, movedBits);
        addBit(rng, movedBits);
        std::string late1 = scaffolds[0], late2 = scaffolds[2];
        for (int m = 0; m < 5; ++m) moveBit(rng, late1);
        for (int m = 0; m < 3; ++m) addBit(rng, late2);
        exact = std::get<1>(mols[5]);
        other = late1;
        try {
            FingerprintStore store(pristine, kIdChars, "w", kFpBits, "{\"fuzz\": 1}", "fuzz seed", 0.6f, "memory",
                                   false);
            store.AppendFingerprints(mols);
            store.performInnerClusteringAndWrite();
            store.updateFingerprints({{"M3", movedBits, "C3O"}});
            store.AppendFingerprints({{"L1", late1, "CL1"}, {"L2", late2, "CL2"}});
            store.buildMolIdIndexTable();
            layout = store.layout();
            store.close();
        } catch (const std::exception& e) {
            finding(std::string("cannot write the seed database: ") + e.what());
        }
        std::string m1 = std::get<1>(mols[1]), m2 = std::get<1>(mols[2]), m6 = std::get<1>(mols[6]);
        moveBit(rng, m1);
        addBit(rng, m2);
        moveBit(rng, m6);
        updates = {{"M1", m1, "C1N"}, {"M2", m2, "C2N"}, {"NEW", m6, "CNEW"}};
    }
    ~Seed() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    Seed(const Seed&) = delete;
    Seed& operator=(const Seed&) = delete;
};

inline Seed& seed() {
    static Seed s;
    return s;
}

// ---- reading the input --------------------------------------------------------

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : _p(data), _n(size) {}
    bool more() const { return _n > 0; }
    uint8_t byte() {
        if (_n == 0) return 0;
        --_n;
        return *_p++;
    }
    /// 0 .. count - 1 (0 when count is 0).
    size_t pick(size_t count) { return count ? byte() % count : 0; }
    uint64_t bytes(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
        return v;
    }
    /// An element position: two bytes, so any of a few thousand elements.
    size_t index(size_t count) { return count ? static_cast<size_t>(bytes(2)) % count : 0; }

private:
    const uint8_t* _p;
    size_t _n;
};

// ---- object-level mutations -----------------------------------------------------

constexpr const char* kRootAttributes[] = {"magic-number", "molIdMaxLength",          "fpSize",
                                           "CFPSize",      "CFPPopCountIndex",        "molIdOffset",
                                           "innerClusteringThreshold", "fp_params", "info"};
constexpr const char* kRootObjects[] = {"/popCountArray", "/popCountBins", "/MoleculeDataTable", "/MolIdIndexTable"};
constexpr const char* kBinObjects[] = {"", "/cfpData", "/clusters", "/clusters/clusterIDs", "/clusters/clusterFP",
                                       "/clusters/fpArrayInCluster"};

/// A dataset's integer elements, read as 64-bit two's complement.
struct Words {
    std::vector<uint64_t> v;
    H5Id type;
    bool isSigned = false;
    bool chunked = false;
    hid_t memType() const { return isSigned ? H5T_NATIVE_INT64 : H5T_NATIVE_UINT64; }
};

/// The rows of a compound dataset as stored bytes.
struct Rows {
    std::vector<unsigned char> bytes;
    H5Id type;
    size_t size = 0;
    size_t n = 0;
    unsigned char* row(size_t i) { return bytes.data() + i * size; }
};

struct Field {
    size_t offset = 0;
    size_t size = 0;
    H5T_class_t cls = H5T_NO_CLASS;
    bool ok = false;
};

class Mutator {
public:
    Mutator(const std::string& path, const RecordLayout& layout)
        : _layout(layout), _file(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), H5Fclose) {}

    void run(Reader& r) {
        if (_file.get() < 0) finding("cannot open the copy of the seed database for mutation");
        for (int n = 0; n < kMaxMutations && r.more(); ++n) {
            switch (r.pick(11)) {
                case 0: deleteObject(r); break;
                case 1: deleteAttribute(r); break;
                case 2: replaceAttribute(r); break;
                case 3: editWords(r); break;
                case 4: reshapeWords(r); break;
                case 5: editRows(r); break;
                case 6: reshapeTable(r); break;
                case 7: addBin(r); break;
                case 8: unlistBin(r); break;
                case 9: relink(r); break;
                default: inflateExtent(r); break;
            }
        }
    }

private:
    hid_t file() const { return _file.get(); }

    // ---- naming the objects ----

    std::vector<std::string> binNames() const {
        std::vector<std::string> names;
        H5Id group(H5Gopen2(file(), "/popCountBins", H5P_DEFAULT), H5Gclose);
        if (group.get() < 0) return names;
        H5Literate(group.get(), H5_INDEX_NAME, H5_ITER_INC, nullptr,
                   [](hid_t, const char* name, const H5L_info_t*, void* out) -> herr_t {
                       static_cast<std::vector<std::string>*>(out)->emplace_back(name);
                       return 0;
                   },
                   &names);
        return names;
    }
    /// A bin group's path, or empty when there is none.
    std::string pickBin(Reader& r) const {
        const std::vector<std::string> names = binNames();
        const size_t k = r.pick(256);
        return names.empty() ? std::string() : "/popCountBins/" + names[k % names.size()];
    }
    std::string objectPath(Reader& r) const {
        const size_t k = r.pick(10);
        if (k < 4) return kRootObjects[k];
        const std::string bin = pickBin(r);
        return bin.empty() ? bin : bin + kBinObjects[k - 4];
    }
    /// One of the word datasets; stride is the record size for record data, 1 otherwise.
    std::string wordDatasetPath(Reader& r, size_t& stride) const { return wordDatasetPath(r.pick(5), r, stride); }
    std::string wordDatasetPath(size_t k, Reader& r, size_t& stride) const {
        stride = k == 0 || k == 2 ? 1 : _layout.recordWords;
        if (k == 0) return "/popCountArray";
        const std::string bin = pickBin(r);
        if (bin.empty()) return bin;
        static const char* const names[] = {"", "/cfpData", "/clusters/clusterIDs", "/clusters/clusterFP",
                                            "/clusters/fpArrayInCluster"};
        return bin + names[k];
    }
    std::string tablePath(Reader& r) const { return r.byte() & 1 ? "/MolIdIndexTable" : "/MoleculeDataTable"; }

    // ---- generic dataset access ----

    void unlink(const std::string& path) { H5Ldelete(file(), path.c_str(), H5P_DEFAULT); }

    bool loadWords(const std::string& path, Words& w) const {
        H5Id ds(H5Dopen2(file(), path.c_str(), H5P_DEFAULT), H5Dclose);
        if (ds.get() < 0) return false;
        w.type = H5Id(H5Dget_type(ds.get()), H5Tclose);
        if (w.type.get() < 0 || H5Tget_class(w.type.get()) != H5T_INTEGER) return false;
        w.isSigned = H5Tget_sign(w.type.get()) == H5T_SGN_2;
        H5Id space(H5Dget_space(ds.get()), H5Sclose);
        const hssize_t n = H5Sget_simple_extent_npoints(space.get());
        if (n < 0 || n > kMaxEditElements) return false;
        w.v.assign(static_cast<size_t>(n), 0);
        if (n > 0 && H5Dread(ds.get(), w.memType(), H5S_ALL, H5S_ALL, H5P_DEFAULT, w.v.data()) < 0) return false;
        H5Id dcpl(H5Dget_create_plist(ds.get()), H5Pclose);
        w.chunked = H5Pget_layout(dcpl.get()) == H5D_CHUNKED;
        return true;
    }

    bool loadRows(const std::string& path, Rows& rows) const {
        H5Id ds(H5Dopen2(file(), path.c_str(), H5P_DEFAULT), H5Dclose);
        if (ds.get() < 0) return false;
        rows.type = H5Id(H5Dget_type(ds.get()), H5Tclose);
        if (rows.type.get() < 0 || H5Tget_class(rows.type.get()) != H5T_COMPOUND) return false;
        // Stored bytes of variable-length members would be pointers: not edited.
        if (H5Tdetect_class(rows.type.get(), H5T_VLEN) != 0) return false;
        const int members = H5Tget_nmembers(rows.type.get());
        for (int m = 0; m < members; ++m) {
            H5Id mt(H5Tget_member_type(rows.type.get(), static_cast<unsigned>(m)), H5Tclose);
            if (mt.get() < 0 || (H5Tget_class(mt.get()) == H5T_STRING && H5Tis_variable_str(mt.get()) != 0)) {
                return false;
            }
        }
        rows.size = H5Tget_size(rows.type.get());
        H5Id space(H5Dget_space(ds.get()), H5Sclose);
        const hssize_t n = H5Sget_simple_extent_npoints(space.get());
        if (n < 0 || n > kMaxEditRows || rows.size == 0) return false;
        rows.n = static_cast<size_t>(n);
        rows.bytes.assign(rows.n * rows.size, 0);
        return rows.n == 0 ||
               H5Dread(ds.get(), rows.type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.bytes.data()) >= 0;
    }

    /// Replaces path by a new dataset (rank 0: scalar) and writes buf when given.
    void create(const std::string& path, hid_t type, int rank, const hsize_t* dims, bool chunked, const void* buf,
                hid_t memType) {
        unlink(path);
        std::vector<hsize_t> maxDims(static_cast<size_t>(std::max(rank, 1)), H5S_UNLIMITED);
        H5Id space(rank == 0 ? H5Screate(H5S_SCALAR)
                             : H5Screate_simple(rank, dims, chunked ? maxDims.data() : nullptr),
                   H5Sclose);
        H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
        if (chunked && rank > 0) {
            std::vector<hsize_t> chunk(static_cast<size_t>(rank));
            for (int d = 0; d < rank; ++d) chunk[static_cast<size_t>(d)] = std::max<hsize_t>(1, std::min<hsize_t>(dims[d], 64));
            H5Pset_chunk(dcpl.get(), rank, chunk.data());
        }
        H5Id ds(H5Dcreate2(file(), path.c_str(), type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), H5Dclose);
        if (ds.get() < 0 || !buf) return;
        if (H5Sget_simple_extent_npoints(space.get()) > 0) {
            H5Dwrite(ds.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf);
        }
    }

    /// Writes n elements back: in place when the dataset can take them, as a
    /// new 1-D dataset of the same type otherwise.
    void store(const std::string& path, hid_t type, hid_t memType, bool chunked, const void* buf, size_t n) {
        {
            H5Id ds(H5Dopen2(file(), path.c_str(), H5P_DEFAULT), H5Dclose);
            if (ds.get() >= 0) {
                H5Id space(H5Dget_space(ds.get()), H5Sclose);
                const bool oneD = H5Sget_simple_extent_ndims(space.get()) == 1;
                const hsize_t dims[1] = {n};
                if (oneD && (static_cast<hsize_t>(H5Sget_simple_extent_npoints(space.get())) == n ||
                             H5Dset_extent(ds.get(), dims) >= 0)) {
                    if (n > 0) H5Dwrite(ds.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf);
                    return;
                }
            }
        }
        const hsize_t dims[1] = {n};
        create(path, type, 1, dims, chunked, buf, memType);
    }
    void storeWords(const std::string& path, const Words& w) {
        store(path, w.type.get(), w.memType(), w.chunked, w.v.data(), w.v.size());
    }
    void storeRows(const std::string& path, Rows& rows) {
        store(path, rows.type.get(), rows.type.get(), true, rows.bytes.data(), rows.n);
    }

    static Field field(hid_t type, const char* name) {
        Field f;
        const int k = H5Tget_member_index(type, name);
        if (k < 0) return f;
        H5Id mt(H5Tget_member_type(type, static_cast<unsigned>(k)), H5Tclose);
        f.offset = H5Tget_member_offset(type, static_cast<unsigned>(k));
        f.size = H5Tget_size(mt.get());
        f.cls = H5Tget_class(mt.get());
        f.ok = mt.get() >= 0;
        return f;
    }
    static void setNumber(unsigned char* row, const Field& f, int64_t value) {
        if (!f.ok) return;
        if (f.cls == H5T_INTEGER && f.size <= 8) {
            std::memcpy(row + f.offset, &value, f.size);  // little-endian: the low bytes
        } else if (f.cls == H5T_FLOAT && f.size == 8) {
            const double d = static_cast<double>(value);
            std::memcpy(row + f.offset, &d, 8);
        } else if (f.cls == H5T_FLOAT && f.size == 4) {
            const float d = static_cast<float>(value);
            std::memcpy(row + f.offset, &d, 4);
        }
    }
    /// a + b wrapping around, as the stored integer would.
    static int64_t wrapAdd(int64_t a, int64_t b) {
        return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    }
    static int64_t getNumber(const unsigned char* row, const Field& f) {
        int64_t v = 0;
        if (f.ok && f.cls == H5T_INTEGER && f.size <= 8) std::memcpy(&v, row + f.offset, f.size);
        return v;
    }

    // ---- the mutations ----

    void deleteObject(Reader& r) {
        const std::string path = objectPath(r);
        if (path.empty()) return;
        note(path + " deleted");
        unlink(path);
    }

    void attributeRef(Reader& r, std::string& object, std::string& name) const {
        const size_t k = r.pick(10);
        if (k < 9) {
            object = "/";
            name = kRootAttributes[k];
        } else {
            object = pickBin(r);
            name = h5names::threshold;
        }
    }

    void deleteAttribute(Reader& r) {
        std::string object, name;
        attributeRef(r, object, name);
        if (object.empty()) return;
        note("attribute " + name + " of " + object + " deleted");
        H5Adelete_by_name(file(), object.c_str(), name.c_str(), H5P_DEFAULT);
    }

    /// The attribute's first number and its text, as far as they can be read.
    void readAttribute(hid_t obj, const std::string& name, double& number, std::string& text) const {
        H5Id attr(H5Aopen(obj, name.c_str(), H5P_DEFAULT), H5Aclose);
        if (attr.get() < 0) return;
        H5Id type(H5Aget_type(attr.get()), H5Tclose);
        H5Id space(H5Aget_space(attr.get()), H5Sclose);
        const hssize_t n = H5Sget_simple_extent_npoints(space.get());
        if (n < 1 || n > 64) return;
        const H5T_class_t cls = H5Tget_class(type.get());
        if (cls == H5T_INTEGER || cls == H5T_FLOAT) {
            std::vector<double> values(static_cast<size_t>(n));
            if (H5Aread(attr.get(), H5T_NATIVE_DOUBLE, values.data()) >= 0) number = values[0];
        } else if (cls == H5T_STRING && H5Tis_variable_str(type.get()) > 0) {
            std::vector<char*> values(static_cast<size_t>(n), nullptr);
            if (H5Aread(attr.get(), type.get(), values.data()) >= 0) {
                if (values[0]) text = values[0];
                H5Dvlen_reclaim(type.get(), space.get(), H5P_DEFAULT, values.data());
            }
        } else if (cls == H5T_STRING) {
            const size_t size = H5Tget_size(type.get());
            std::vector<char> values(size * static_cast<size_t>(n) + 1, 0);
            if (H5Aread(attr.get(), type.get(), values.data()) >= 0) text.assign(values.data(), strnlen(values.data(), size));
        }
    }

    template <typename T>
    static T castTo(long double v) {
        using L = std::numeric_limits<T>;
        if (std::isnan(v)) return L::is_integer ? L::min() : L::quiet_NaN();
        if (v >= static_cast<long double>(L::max())) return L::is_integer ? L::max() : static_cast<T>(v);
        if (v <= static_cast<long double>(L::lowest())) return L::is_integer ? L::lowest() : static_cast<T>(v);
        return static_cast<T>(v);
    }
    template <typename T>
    static void writeNumbers(hid_t attr, hid_t memType, long double value, size_t n) {
        std::vector<T> values(n);
        for (size_t i = 0; i < n; ++i) values[i] = castTo<T>(value + static_cast<long double>(i));
        if (n > 0) H5Awrite(attr, memType, values.data());
    }

    /// The root attribute or a bin's threshold replaced by one of another
    /// type, rank or value.
    void replaceAttribute(Reader& r) {
        std::string object, name;
        attributeRef(r, object, name);
        const size_t typeChoice = r.pick(7), shapeChoice = r.pick(6), valueChoice = r.pick(10);
        const int8_t delta = static_cast<int8_t>(r.byte());
        const uint64_t raw = r.bytes(4);
        if (object.empty()) return;
        H5Id obj(H5Oopen(file(), object.c_str(), H5P_DEFAULT), H5Oclose);
        if (obj.get() < 0) return;
        double oldNumber = 0;
        std::string oldText;
        readAttribute(obj.get(), name, oldNumber, oldText);
        H5Adelete(obj.get(), name.c_str());

        // The value: as a number for numeric types, as text for strings.
        const long double inf = std::numeric_limits<long double>::infinity();
        const long double numbers[] = {0,
                                       -1,
                                       1e30L,
                                       std::numeric_limits<long double>::quiet_NaN(),
                                       oldNumber,
                                       oldNumber + delta,
                                       static_cast<long double>(static_cast<int32_t>(raw)),
                                       -1e30L,
                                       inf,
                                       oldNumber * 2};
        const long double number = numbers[valueChoice];
        std::string magic = "korvane-search-892167801775531034751912048751";
        std::string changedMagic = magic;
        changedMagic.back() = '2';
        const std::string rawText(reinterpret_cast<const char*>(&raw), 4);
        const std::string texts[] = {"",    oldText.empty() ? std::to_string(oldNumber) : oldText,
                                     std::to_string(castTo<int64_t>(static_cast<long double>(oldNumber) + delta)), magic, changedMagic,
                                     std::string(400, 'x'), rawText, "nan", "\xff\xfe", "-1"};
        const std::string& text = texts[valueChoice];
        static const char* const typeNames[] = {"int32", "float32", "float64", "uint64", "int8", "variable-length string",
                                                "fixed string"};
        static const char* const shapeNames[] = {"scalar", "1 element", "2 elements", "2x2", "null dataspace",
                                                 "0 elements"};
        note("attribute " + name + " of " + object + " replaced: " + typeNames[typeChoice] + ", " +
             shapeNames[shapeChoice] + ", " +
             (typeChoice >= 5 ? "text '" + text + "'" : "value " + std::to_string(static_cast<double>(number))));

        hsize_t dims[2] = {1, 1};
        H5Id space;
        size_t n = 1;
        switch (shapeChoice) {
            case 0: space = H5Id(H5Screate(H5S_SCALAR), H5Sclose); break;
            case 1: space = H5Id(H5Screate_simple(1, dims, nullptr), H5Sclose); break;
            case 2:
                dims[0] = 2;
                n = 2;
                space = H5Id(H5Screate_simple(1, dims, nullptr), H5Sclose);
                break;
            case 3:
                dims[0] = dims[1] = 2;
                n = 4;
                space = H5Id(H5Screate_simple(2, dims, nullptr), H5Sclose);
                break;
            case 4:
                n = 0;
                space = H5Id(H5Screate(H5S_NULL), H5Sclose);
                break;
            default:
                dims[0] = 0;
                n = 0;
                space = H5Id(H5Screate_simple(1, dims, nullptr), H5Sclose);
                break;
        }
        H5Id type;
        switch (typeChoice) {
            case 0: type = H5Id(H5Tcopy(H5T_STD_I32LE), H5Tclose); break;
            case 1: type = H5Id(H5Tcopy(H5T_IEEE_F32LE), H5Tclose); break;
            case 2: type = H5Id(H5Tcopy(H5T_IEEE_F64LE), H5Tclose); break;
            case 3: type = H5Id(H5Tcopy(H5T_STD_U64LE), H5Tclose); break;
            case 4: type = H5Id(H5Tcopy(H5T_STD_I8LE), H5Tclose); break;
            case 5:
                type = H5Id(H5Tcopy(H5T_C_S1), H5Tclose);
                H5Tset_size(type.get(), H5T_VARIABLE);
                break;
            default:
                type = H5Id(H5Tcopy(H5T_C_S1), H5Tclose);
                H5Tset_size(type.get(), 1 + static_cast<size_t>(raw % 80));
                break;
        }
        H5Id attr(H5Acreate2(obj.get(), name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
        if (attr.get() < 0 || n == 0) return;
        switch (typeChoice) {
            case 0: writeNumbers<int32_t>(attr.get(), H5T_NATIVE_INT32, number, n); break;
            case 1: writeNumbers<float>(attr.get(), H5T_NATIVE_FLOAT, number, n); break;
            case 2: writeNumbers<double>(attr.get(), H5T_NATIVE_DOUBLE, number, n); break;
            case 3: writeNumbers<uint64_t>(attr.get(), H5T_NATIVE_UINT64, number, n); break;
            case 4: writeNumbers<int8_t>(attr.get(), H5T_NATIVE_INT8, number, n); break;
            case 5: {
                std::vector<const char*> values(n, text.c_str());
                H5Awrite(attr.get(), type.get(), values.data());
                break;
            }
            default: {
                const size_t size = H5Tget_size(type.get());
                std::vector<char> values(size * n, 0);
                for (size_t i = 0; i < n; ++i) std::memcpy(values.data() + i * size, text.data(), std::min(size, text.size()));
                H5Awrite(attr.get(), type.get(), values.data());
                break;
            }
        }
    }

    uint64_t wordValue(Reader& r, uint64_t old) {
        switch (r.pick(8)) {
            case 0: return 0;
            case 1: return ~uint64_t{0};
            case 2: return old + 1;
            case 3: return old - 1;
            case 4: return uint64_t{1} << 62;
            case 5: return _layout.recordWords * r.byte();  // another record boundary
            case 6: return _layout.fpBits() + 1;
            default: return r.bytes(4);
        }
    }

    /// Values of a word or integer dataset changed, keeping its type.
    void editWords(Reader& r) {
        size_t stride = 1;
        const std::string path = wordDatasetPath(r, stride);
        const size_t edit = r.pick(10);
        Words w;
        if (path.empty() || !loadWords(path, w)) return;
        static const char* const edits[] = {"one bit flipped",      "one element set",  "a word of every record shifted",
                                            "popcount words changed", "zeroed",         "shortened",
                                            "emptied",              "two records swapped", "grown",
                                            "records reversed"};
        note(path + ": " + edits[edit] + " (" + std::to_string(w.v.size()) + " elements before)");
        std::vector<uint64_t>& v = w.v;
        const size_t records = v.size() / stride;
        switch (edit) {
            case 0:  // one bit flipped
                if (!v.empty()) v[r.index(v.size())] ^= uint64_t{1} << (r.byte() % 64);
                break;
            case 1:  // one element set
                if (!v.empty()) {
                    const size_t i = r.index(v.size());
                    v[i] = wordValue(r, v[i]);
                }
                break;
            case 2: {  // a word of every record shifted (word 0 of a cluster fingerprint: the members' end)
                const size_t first = r.pick(stride);
                int8_t delta = static_cast<int8_t>(r.byte());
                if (delta == 0) delta = 1;
                for (size_t i = first; i < v.size(); i += stride) v[i] += static_cast<uint64_t>(static_cast<int64_t>(delta));
                break;
            }
            case 3: {  // popcount words of one record or of all
                const size_t which = r.byte();
                const size_t kind = r.pick(5);
                const size_t word = stride > 1 ? _layout.popIndex : 0;
                for (size_t k = 0; k < records; ++k) {
                    if (which != 255 && k != which % records) continue;
                    uint64_t& p = v[k * stride + word];
                    const uint64_t values[] = {0, p + 1, p - 1, _layout.fpBits() + 1, p + (uint64_t{1} << 32)};
                    p = values[kind];
                }
                break;
            }
            case 4: std::fill(v.begin(), v.end(), 0); break;
            case 5: v.resize(v.size() - std::min(v.size(), 1 + r.pick(2 * stride))); break;
            case 6: v.clear(); break;
            case 7:  // two records swapped
                if (records > 1) {
                    const size_t a = r.index(records), b = r.index(records);
                    std::swap_ranges(v.begin() + static_cast<std::ptrdiff_t>(a * stride),
                                     v.begin() + static_cast<std::ptrdiff_t>((a + 1) * stride),
                                     v.begin() + static_cast<std::ptrdiff_t>(b * stride));
                }
                break;
            case 8: {  // grown: a copy of a record, or words of one value
                if (records > 0 && (r.byte() & 1)) {
                    const size_t k = r.index(records);
                    const std::vector<uint64_t> copy(v.begin() + static_cast<std::ptrdiff_t>(k * stride),
                                                     v.begin() + static_cast<std::ptrdiff_t>((k + 1) * stride));
                    v.insert(v.end(), copy.begin(), copy.end());
                } else {
                    const size_t extra = 1 + r.pick(2 * stride);
                    v.insert(v.end(), extra, wordValue(r, 0));
                }
                break;
            }
            default:  // records in reverse order
                for (size_t a = 0, b = records; a + 1 < b; ++a, --b) {
                    std::swap_ranges(v.begin() + static_cast<std::ptrdiff_t>(a * stride),
                                     v.begin() + static_cast<std::ptrdiff_t>((a + 1) * stride),
                                     v.begin() + static_cast<std::ptrdiff_t>((b - 1) * stride));
                }
                break;
        }
        storeWords(path, w);
    }

    /// A word or integer dataset replaced by one of another type, rank or layout.
    void reshapeWords(Reader& r) {
        size_t stride = 1;
        const std::string path = wordDatasetPath(r, stride);
        const size_t typeChoice = r.pick(7), rankChoice = r.pick(5);
        const bool chunked = r.byte() & 1;
        if (path.empty()) return;
        static const char* const types[] = {"int32", "uint64", "int8", "float64", "uint16", "8-byte strings",
                                            "a compound of one uint64"};
        static const char* const ranks[] = {"a scalar", "1-D", "2-D records", "2-D n x 1", "3-D 1 x 1 x n"};
        note(path + " replaced by " + ranks[rankChoice] + " dataset of " + types[typeChoice] +
             (chunked ? ", chunked" : ", contiguous"));
        Words w;
        loadWords(path, w);  // zeros when it cannot be read
        std::vector<uint64_t> v = w.v;
        H5Id type;
        hid_t memType = H5T_NATIVE_UINT64;
        H5Id memOwned;
        switch (typeChoice) {
            case 0: type = H5Id(H5Tcopy(H5T_STD_I32LE), H5Tclose); break;
            case 1: type = H5Id(H5Tcopy(H5T_STD_U64LE), H5Tclose); break;
            case 2: type = H5Id(H5Tcopy(H5T_STD_I8LE), H5Tclose); break;
            case 3: type = H5Id(H5Tcopy(H5T_IEEE_F64LE), H5Tclose); break;
            case 4: type = H5Id(H5Tcopy(H5T_STD_U16LE), H5Tclose); break;
            case 5:
                type = H5Id(H5Tcopy(H5T_C_S1), H5Tclose);
                H5Tset_size(type.get(), 8);
                memType = type.get();
                break;
            default:
                type = H5Id(H5Tcreate(H5T_COMPOUND, 8), H5Tclose);
                H5Tinsert(type.get(), "word", 0, H5T_STD_U64LE);
                memOwned = H5Id(H5Tcreate(H5T_COMPOUND, 8), H5Tclose);
                H5Tinsert(memOwned.get(), "word", 0, H5T_NATIVE_UINT64);
                memType = memOwned.get();
                break;
        }
        const size_t n = v.size();
        const size_t width = stride > 1 ? stride : 2;
        hsize_t dims[3] = {n, 1, 1};
        int rank = 1;
        switch (rankChoice) {
            case 0:
                rank = 0;
                v.resize(1, 0);
                break;
            case 1: break;
            case 2:
                rank = 2;
                dims[0] = n / width;
                dims[1] = width;
                break;
            case 3:
                rank = 2;
                dims[1] = 1;
                break;
            default:
                rank = 3;
                dims[0] = dims[1] = 1;
                dims[2] = n;
                break;
        }
        create(path, type.get(), rank, dims, chunked && rank > 0, v.data(), memType);
    }

    /// Rows of the molecule table or of the ID index changed.
    void editRows(Reader& r) {
        const std::string path = tablePath(r);
        const size_t edit = r.pick(8);
        Rows rows;
        if (!loadRows(path, rows)) return;
        const hid_t t = rows.type.get();
        const Field id = field(t, "ID");
        const Field offset = path == "/MolIdIndexTable" ? field(t, "index") : field(t, "fpIndex");
        const Field popcount = field(t, "popcount");
        const Field smiles = field(t, "SMILES");
        const size_t i = r.index(rows.n), j = r.index(rows.n);
        static const char* const edits[] = {"rows i and j swapped", "the ID of row i changed",
                                            "the record offset of row i (or all) changed",
                                            "the popcount of row i (or all) changed", "the SMILES of row i changed",
                                            "the last rows dropped", "copies of row i appended", "every row zeroed"};
        note(path + ": " + edits[edit] + " (i " + std::to_string(i) + ", j " + std::to_string(j) + ", " +
             std::to_string(rows.n) + " rows before)");
        switch (edit) {
            case 0:  // two rows swapped
                if (rows.n > 1) std::swap_ranges(rows.row(i), rows.row(i) + rows.size, rows.row(j));
                break;
            case 1: {  // an ID changed
                const size_t kind = r.pick(5);
                if (rows.n == 0 || !id.ok || id.cls != H5T_STRING) break;
                unsigned char* p = rows.row(i) + id.offset;
                switch (kind) {
                    case 0: std::memcpy(p, rows.row(j) + id.offset, id.size); break;  // a duplicate
                    case 1: std::memset(p, 0, id.size); break;
                    case 2: std::memset(p, 'A', id.size); break;  // no terminating zero
                    case 3:
                        std::memset(p, 0, id.size);
                        std::memset(p, 0xff, std::min<size_t>(id.size, 5));
                        break;
                    default: {
                        std::memset(p, 0, id.size);
                        const size_t len = std::min<size_t>(id.size, r.pick(17));
                        for (size_t k = 0; k < len; ++k) p[k] = r.byte();
                        break;
                    }
                }
                break;
            }
            case 2: {  // the record offset (the index's row number) of one row or all
                const bool all = r.byte() & 1;
                const size_t kind = r.pick(7);
                const int64_t other = rows.n ? getNumber(rows.row(j), offset) : 0;
                const int64_t raw = static_cast<int64_t>(r.bytes(8));
                for (size_t k = 0; k < rows.n; ++k) {
                    if (!all && k != i) continue;
                    const int64_t old = getNumber(rows.row(k), offset);
                    const int64_t values[] = {0,     wrapAdd(old, static_cast<int64_t>(_layout.recordWords)),
                                              wrapAdd(old, 1), int64_t{1} << 40, -1, other, raw};
                    setNumber(rows.row(k), offset, values[kind]);
                }
                break;
            }
            case 3: {  // the popcount of one row or all
                const bool all = r.byte() & 1;
                const size_t kind = r.pick(7);
                const int64_t other = rows.n ? getNumber(rows.row(j), popcount) : 0;
                for (size_t k = 0; k < rows.n; ++k) {
                    if (!all && k != i) continue;
                    const int64_t old = getNumber(rows.row(k), popcount);
                    const int64_t values[] = {0,
                                              -1,
                                              wrapAdd(old, 1),
                                              static_cast<int64_t>(_layout.fpBits()) + 1,
                                              std::numeric_limits<int32_t>::max(),
                                              other,
                                              std::numeric_limits<int32_t>::min()};
                    setNumber(rows.row(k), popcount, values[kind]);
                }
                break;
            }
            case 4: {  // a SMILES without terminating zero, or not UTF-8
                const bool unterminated = r.byte() & 1;
                if (rows.n == 0 || !smiles.ok || smiles.cls != H5T_STRING) break;
                unsigned char* p = rows.row(i) + smiles.offset;
                std::memset(p, unterminated ? 'C' : 0, smiles.size);
                if (!unterminated) std::memset(p, 0xc3, std::min<size_t>(smiles.size, 3));
                break;
            }
            case 5:  // the last rows dropped
                rows.n -= std::min(rows.n, 1 + r.pick(std::max<size_t>(rows.n, 1)));
                rows.bytes.resize(rows.n * rows.size);
                break;
            case 6: {  // copies of a row appended
                const size_t extra = 1 + r.pick(4);
                if (rows.n == 0) {
                    rows.bytes.resize(extra * rows.size, 0);
                } else {
                    const std::vector<unsigned char> copy(rows.row(i), rows.row(i) + rows.size);
                    for (size_t k = 0; k < extra; ++k) rows.bytes.insert(rows.bytes.end(), copy.begin(), copy.end());
                }
                rows.n += extra;
                break;
            }
            default: std::fill(rows.bytes.begin(), rows.bytes.end(), 0); break;
        }
        storeRows(path, rows);
    }

    /// The molecule table or the ID index replaced by a dataset of another
    /// shape or row type.
    void reshapeTable(Reader& r) {
        const std::string path = tablePath(r);
        const size_t kind = r.pick(9);
        const size_t member = r.byte();
        const size_t typeChoice = r.pick(7);
        Rows rows;
        const bool loaded = loadRows(path, rows);
        static const char* const kinds[] = {"a scalar of its row type", "two columns of rows", "rows without one field",
                                            "rows with one field of another type", "rows with one field renamed",
                                            "a plain int32 array", "rows with an extra field", "no rows",
                                            "rows with the fields in reverse order"};
        note(path + " replaced by " + kinds[kind] + " (field choice " + std::to_string(member) + ", type choice " +
             std::to_string(typeChoice) + ")");
        if (kind == 5) {  // a plain integer array
            std::vector<int32_t> values(loaded ? rows.n : 3);
            for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<int32_t>(k);
            const hsize_t dims[1] = {values.size()};
            create(path, H5T_STD_I32LE, 1, dims, r.byte() & 1, values.data(), H5T_NATIVE_INT32);
            return;
        }
        if (!loaded) return;
        const hid_t t = rows.type.get();
        const int members = H5Tget_nmembers(t);
        if (members <= 0) return;
        const unsigned f = static_cast<unsigned>(member % static_cast<size_t>(members));
        auto memberName = [&](unsigned m) {
            char* name = H5Tget_member_name(t, m);
            std::string s = name ? name : "";
            H5free_memory(name);
            return s;
        };
        switch (kind) {
            case 0: {  // scalar
                std::vector<unsigned char> row(rows.size, 0);
                if (rows.n > 0) std::memcpy(row.data(), rows.row(0), rows.size);
                create(path, t, 0, nullptr, false, row.data(), t);
                return;
            }
            case 1: {  // two columns
                const hsize_t dims[2] = {rows.n / 2, 2};
                create(path, t, 2, dims, true, rows.bytes.data(), t);
                return;
            }
            case 2:    // a field dropped
            case 3: {  // a field of another type: values converted where HDF5 can
                size_t size = 0;
                std::vector<H5Id> types;
                for (unsigned m = 0; m < static_cast<unsigned>(members); ++m) {
                    if (m == f && kind == 2) continue;
                    H5Id mt(H5Tget_member_type(t, m), H5Tclose);
                    if (m == f) {
                        const hid_t others[] = {H5T_STD_I8LE, H5T_STD_I64LE, H5T_STD_U64LE, H5T_IEEE_F64LE,
                                                H5T_C_S1,     H5T_C_S1,      H5T_STD_I16LE};
                        mt = H5Id(H5Tcopy(others[typeChoice]), H5Tclose);
                        if (typeChoice == 4) H5Tset_size(mt.get(), 8);
                        if (typeChoice == 5) H5Tset_size(mt.get(), 100);
                    }
                    size += H5Tget_size(mt.get());
                    types.push_back(std::move(mt));
                }
                if (size == 0) return;
                H5Id newType(H5Tcreate(H5T_COMPOUND, size), H5Tclose);
                size_t at = 0, k = 0;
                for (unsigned m = 0; m < static_cast<unsigned>(members); ++m) {
                    if (m == f && kind == 2) continue;
                    H5Tinsert(newType.get(), memberName(m).c_str(), at, types[k].get());
                    at += H5Tget_size(types[k].get());
                    ++k;
                }
                std::vector<unsigned char> converted(rows.n * size, 0);
                {
                    H5Id ds(H5Dopen2(file(), path.c_str(), H5P_DEFAULT), H5Dclose);
                    if (rows.n > 0 &&
                        H5Dread(ds.get(), newType.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, converted.data()) < 0) {
                        std::fill(converted.begin(), converted.end(), 0);
                    }
                }
                const hsize_t dims[1] = {rows.n};
                create(path, newType.get(), 1, dims, true, converted.data(), newType.get());
                return;
            }
            case 4:    // a field renamed
            case 6:    // a field added
            case 8: {  // the fields in reverse order
                const size_t size = rows.size + (kind == 6 ? 4 : 0);
                H5Id newType(H5Tcreate(H5T_COMPOUND, size), H5Tclose);
                std::vector<std::pair<size_t, size_t>> moves;  // (old offset, new offset) per member
                std::vector<size_t> sizes;
                size_t at = 0;
                for (unsigned step = 0; step < static_cast<unsigned>(members); ++step) {
                    const unsigned m = kind == 8 ? static_cast<unsigned>(members) - 1 - step : step;
                    H5Id mt(H5Tget_member_type(t, m), H5Tclose);
                    const size_t old = H5Tget_member_offset(t, m);
                    const size_t now = kind == 8 ? at : old;
                    std::string name = memberName(m);
                    if (kind == 4 && m == f) name += "_";
                    H5Tinsert(newType.get(), name.c_str(), now, mt.get());
                    moves.emplace_back(old, now);
                    sizes.push_back(H5Tget_size(mt.get()));
                    at += H5Tget_size(mt.get());
                }
                if (kind == 6) H5Tinsert(newType.get(), "extra", rows.size, H5T_STD_I32LE);
                std::vector<unsigned char> moved(rows.n * size, 0);
                for (size_t k = 0; k < rows.n; ++k) {
                    for (size_t m = 0; m < moves.size(); ++m) {
                        std::memcpy(moved.data() + k * size + moves[m].second, rows.row(k) + moves[m].first, sizes[m]);
                    }
                }
                const hsize_t dims[1] = {rows.n};
                create(path, newType.get(), 1, dims, true, moved.data(), newType.get());
                return;
            }
            default: {  // no rows
                const hsize_t dims[1] = {0};
                create(path, t, 1, dims, true, nullptr, t);
                return;
            }
        }
    }

    /// A bin group that "popCountArray" does not list (or, on request, does).
    void addBin(Reader& r) {
        const size_t popChoice = r.pick(6), content = r.pick(4);
        const std::string source = pickBin(r);
        const bool listed = r.byte() & 1;
        const int16_t raw = static_cast<int16_t>(r.bytes(2));
        int p = 0;
        switch (popChoice) {
            case 0: {
                const std::vector<std::string> names = binNames();
                const std::string last = names.empty() ? "popCountBin_0" : names.back();
                const long long stored = std::strtoll(last.c_str() + std::min<size_t>(last.size(), 12), nullptr, 10);
                const long long next = std::clamp<long long>(stored, INT32_MIN, INT32_MAX) + 1 + (raw & 3);
                p = static_cast<int>(std::min<long long>(next, INT32_MAX));
                break;
            }
            case 1: p = -1; break;
            case 2: p = 0; break;
            case 3: p = static_cast<int>(_layout.fpBits()) + 1; break;
            case 4: p = std::numeric_limits<int>::max(); break;
            default: p = raw; break;
        }
        const std::string path = "/popCountBins/" + h5names::popCountBin(p);
        static const char* const contents[] = {"an empty group", "a copy of ", "a group with the cfpData of ",
                                               "a dataset"};
        note(path + " added as " + contents[content] + (content == 1 || content == 2 ? source : "") +
             (listed ? ", listed in popCountArray" : ", not listed"));
        switch (content) {
            case 0: H5Id(H5Gcreate2(file(), path.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose); break;
            case 1:
                if (!source.empty()) H5Ocopy(file(), source.c_str(), file(), path.c_str(), H5P_DEFAULT, H5P_DEFAULT);
                break;
            case 2: {
                H5Id(H5Gcreate2(file(), path.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
                if (!source.empty()) {
                    H5Ocopy(file(), (source + "/cfpData").c_str(), file(), (path + "/cfpData").c_str(), H5P_DEFAULT,
                            H5P_DEFAULT);
                }
                break;
            }
            default: {  // not a group at all
                const int32_t one = 1;
                const hsize_t dims[1] = {1};
                create(path, H5T_STD_I32LE, 1, dims, false, &one, H5T_NATIVE_INT32);
                break;
            }
        }
        if (!listed) return;
        Words w;
        if (!loadWords("/popCountArray", w)) return;
        const uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(p));
        auto at = std::upper_bound(w.v.begin(), w.v.end(), value,
                                   [](uint64_t a, uint64_t b) { return static_cast<int64_t>(a) < static_cast<int64_t>(b); });
        w.v.insert(at, value);
        storeWords("/popCountArray", w);
    }

    /// An entry of "popCountArray" removed, its bin group left in place.
    void unlistBin(Reader& r) {
        const size_t k = r.byte();
        Words w;
        if (!loadWords("/popCountArray", w) || w.v.empty()) return;
        note("entry " + std::to_string(k % w.v.size()) + " (" + std::to_string(static_cast<int64_t>(w.v[k % w.v.size()])) +
             ") removed from popCountArray");
        w.v.erase(w.v.begin() + static_cast<std::ptrdiff_t>(k % w.v.size()));
        storeWords("/popCountArray", w);
    }

    /// Links rearranged: two bins swapped, an object replaced by a dangling,
    /// cyclic or external link, by another object, or by one of the other kind.
    void relink(Reader& r) {
        const size_t kind = r.pick(6);
        if (kind == 0) {
            const std::string a = pickBin(r), b = pickBin(r);
            if (a.empty() || a == b) return;
            note(a + " and " + b + " swapped");
            const std::string aside = "/popCountBins/fuzz-aside";
            if (H5Lmove(file(), a.c_str(), file(), aside.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0) return;
            H5Lmove(file(), b.c_str(), file(), a.c_str(), H5P_DEFAULT, H5P_DEFAULT);
            H5Lmove(file(), aside.c_str(), file(), b.c_str(), H5P_DEFAULT, H5P_DEFAULT);
            return;
        }
        const std::string path = objectPath(r);
        if (path.empty()) return;
        switch (kind) {
            case 1:
                note(path + " replaced by a dangling soft link");
                unlink(path);
                H5Lcreate_soft("/no/such/object", file(), path.c_str(), H5P_DEFAULT, H5P_DEFAULT);
                break;
            case 2: {  // another object under this name (a hard link: both names change together)
                const std::string target = objectPath(r);
                if (target.empty() || target == path) return;
                H5Id probe(H5Oopen(file(), target.c_str(), H5P_DEFAULT), H5Oclose);
                if (probe.get() < 0) return;
                probe.reset();
                note(path + " replaced by a hard link to " + target);
                unlink(path);
                H5Lcreate_hard(file(), target.c_str(), file(), path.c_str(), H5P_DEFAULT, H5P_DEFAULT);
                break;
            }
            case 3: {  // a group where a dataset was, or the other way round
                H5Id obj(H5Oopen(file(), path.c_str(), H5P_DEFAULT), H5Oclose);
                if (obj.get() < 0) return;
                const bool wasGroup = H5Iget_type(obj.get()) == H5I_GROUP;
                obj.reset();
                note(path + (wasGroup ? " (a group) replaced by a dataset" : " (a dataset) replaced by a group"));
                unlink(path);
                if (wasGroup) {
                    const uint64_t zeros[3] = {0, 0, 0};
                    const hsize_t dims[1] = {3};
                    create(path, H5T_STD_U64LE, 1, dims, false, zeros, H5T_NATIVE_UINT64);
                } else {
                    H5Id(H5Gcreate2(file(), path.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
                }
                break;
            }
            case 4: {  // a link to the group that holds it
                const std::string parent = path.substr(0, path.rfind('/'));
                note(path + " replaced by a soft link to the group that holds it");
                unlink(path);
                H5Lcreate_soft(parent.empty() ? "/" : parent.c_str(), file(), path.c_str(), H5P_DEFAULT, H5P_DEFAULT);
                break;
            }
            default:
                note(path + " replaced by an external link to a missing file");
                unlink(path);
                H5Lcreate_external("korvane-fuzz-missing.h5", "/x", file(), path.c_str(), H5P_DEFAULT, H5P_DEFAULT);
                break;
        }
    }

    /// A dataset's extent grown far past what it stores: the new elements read
    /// as zeros, and the largest sizes overflow a byte count.
    void inflateExtent(Reader& r) {
        const size_t which = r.pick(7);
        size_t stride = 1;
        std::string path;
        if (which < 5) {
            path = wordDatasetPath(which, r, stride);
        } else {
            path = which == 5 ? "/MoleculeDataTable" : "/MolIdIndexTable";
        }
        const size_t sizeChoice = r.pick(6);
        const uint8_t small = r.byte();
        if (path.empty()) return;
        H5Id ds(H5Dopen2(file(), path.c_str(), H5P_DEFAULT), H5Dclose);
        if (ds.get() < 0) return;
        H5Id space(H5Dget_space(ds.get()), H5Sclose);
        if (H5Sget_simple_extent_ndims(space.get()) != 1) return;
        hsize_t n = 0;
        H5Sget_simple_extent_dims(space.get(), &n, nullptr);
        const hsize_t recordWords = _layout.recordWords;
        // A few more records; a million elements; 2^40; whole records whose
        // byte count wraps to zero; 2^63; whole records, a trillion words.
        const hsize_t sizes[] = {n + stride * (1 + small % 8),
                                 hsize_t{1} << 20,
                                 hsize_t{1} << 40,
                                 recordWords < 8 ? recordWords << 61 : hsize_t{1} << 61,
                                 hsize_t{1} << 63,
                                 recordWords << 37};
        const hsize_t newN = sizes[sizeChoice];
        // Only growing: shrinking an extent of 2^63 makes HDF5 visit every chunk it drops.
        if (newN > n) note(path + ": extent grown from " + std::to_string(n) + " to " + std::to_string(newN));
        if (newN <= n || H5Dset_extent(ds.get(), &newN) >= 0) return;
        // Not extendible: a chunked copy of the stored elements with the new extent.
        H5Id type(H5Dget_type(ds.get()), H5Tclose);
        if (n > static_cast<hsize_t>(kMaxEditElements) || H5Tdetect_class(type.get(), H5T_VLEN) != 0 ||
            (H5Tget_class(type.get()) == H5T_STRING && H5Tis_variable_str(type.get()) != 0)) {
            return;
        }
        std::vector<unsigned char> bytes(static_cast<size_t>(n) * H5Tget_size(type.get()));
        if (n > 0 && H5Dread(ds.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()) < 0) return;
        ds.reset();
        unlink(path);
        const hsize_t maxDims[1] = {H5S_UNLIMITED};
        H5Id newSpace(H5Screate_simple(1, &newN, maxDims), H5Sclose);
        H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
        // Chunks of a few thousand elements: tiny ones would make HDF5 itself
        // spend seconds and gigabytes on the fill values.
        const hsize_t chunk[1] = {4096};
        H5Pset_chunk(dcpl.get(), 1, chunk);
        H5Id created(H5Dcreate2(file(), path.c_str(), type.get(), newSpace.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                     H5Dclose);
        if (created.get() < 0 || n == 0) return;
        const hsize_t start[1] = {0};
        H5Sselect_hyperslab(newSpace.get(), H5S_SELECT_SET, start, nullptr, &n, nullptr);
        H5Id memSpace(H5Screate_simple(1, &n, nullptr), H5Sclose);
        H5Dwrite(created.get(), type.get(), memSpace.get(), newSpace.get(), H5P_DEFAULT, bytes.data());
    }

    /// KORVANE_FUZZ_DESCRIBE=1 prints each mutation in words, to read a finding.
    void note(const std::string& what) const {
        if (_describe) std::fprintf(stderr, "mutation: %s\n", what.c_str());
    }

    const bool _describe = std::getenv("KORVANE_FUZZ_DESCRIBE") != nullptr;
    const RecordLayout _layout;
    utils::H5Guard _quiet;  // HDF5's error printing stays off while mutating
    H5Id _file;
};

// ---- using the damaged file --------------------------------------------------------

/// Runs one operation: a std::exception is the expected refusal of a damaged
/// file; anything else that leaves korvane is a finding. On the unchanged
/// file (strict) every operation must succeed.
class Outcome {
public:
    explicit Outcome(bool strict) : _strict(strict) {}
    void attempt(const char* what, const std::function<void()>& op) const {
        try {
            op();
        } catch (const std::exception& e) {
            if (_strict) finding(std::string(what) + " failed on the file korvane wrote: " + e.what());
        } catch (const H5::Exception& e) {
            finding(std::string(what) + " let an HDF5 exception out: " + e.getFuncName() + ": " + e.getDetailMsg());
        } catch (...) {
            finding(std::string(what) + " let an exception of an unknown type out");
        }
    }
    void expect(bool holds, const std::string& what) const {
        if (_strict && !holds) finding(what);
    }

private:
    bool _strict;
};

/// M5 first, scoring c * (1/c) in single precision: not always exactly 1.
inline bool findsExact(const FPSearchEngine::Hits& hits) {
    return !hits.empty() && std::get<0>(hits[0]) == "M5" && std::get<1>(hits[0]) > 0.9999f;
}

inline void exerciseFile(const std::string& damaged, const std::string& writable, const Seed& s, bool strict) {
    const Outcome o(strict);
    const std::string shortQuery = "1101";
    o.attempt("read-only store", [&] {
        FingerprintStore store(damaged, kIdChars, "r", 0, "", "", 0.2f, "memory", false);
        o.attempt("getSmilesFromID", [&] {
            o.expect(store.getSmilesFromID("M1") == "C1O", "getSmilesFromID(M1) is not C1O");
            o.expect(store.getSmilesFromID("L2") == "CL2", "getSmilesFromID(L2) is not CL2");
            store.getSmilesFromID("absent");
        });
        o.attempt("store properties", [&] {
            o.expect(store.getNumberOfMolecules() == 42, "the seed does not hold 42 molecules");
            store.getPopCountBins();
            store.getInfo();
            store.getFingerprintParameters();
            store.getInnerClusteringThreshold();
        });
        o.attempt("countUnclusteredRecords", [&] { store.countUnclusteredRecords(); });
        o.attempt("loadDataInMemory", [&] { store.loadDataInMemory(false); });
        o.attempt("loadDataInMemory (clusters only)", [&] { store.loadDataInMemory(true); });
        store.close();
    });
    for (const char* mode : {"memory", "disk"}) {
        o.attempt(mode[0] == 'm' ? "engine (memory)" : "engine (disk)", [&] {
            FPSearchEngine engine(damaged, mode);
            o.attempt("search", [&] {
                const FPSearchEngine::Hits hits = engine.search(s.exact, 0.0f, 1000);
                o.expect(findsExact(hits), "search misses the exact match");
            });
            o.attempt("search with a limit", [&] { engine.search(s.other, 0.5f, 3); });
            o.attempt("batchSearch", [&] { engine.batchSearch({s.exact, shortQuery, s.other, s.exact}, 0.3f, 10); });
            o.attempt("getNumberOfMolecules", [&] { engine.getNumberOfMolecules(); });
            engine.close();
        });
    }
    o.attempt("writable store", [&] {
        FingerprintStore store(writable, kIdChars, "a", 0, "", "", 0.2f, "memory", false);
        o.attempt("getSmilesFromID (a)", [&] { store.getSmilesFromID("M2"); });
        o.attempt("updateFingerprints", [&] { store.updateFingerprints(s.updates); });
        o.attempt("deleteFingerprints", [&] { store.deleteFingerprints({"M7", "L1", "absent"}); });
        o.attempt("performInnerClusteringAndWrite", [&] { store.performInnerClusteringAndWrite(); });
        store.close();
    });
    o.attempt("search after the update", [&] {
        FPSearchEngine engine(writable, "memory");
        const FPSearchEngine::Hits hits = engine.search(s.exact, 0.0f, 1000);
        o.expect(findsExact(hits), "search after the update misses the exact match");
    });
}

}  // namespace fuzzdb

inline int fuzzDatabaseOne(const uint8_t* data, size_t size) {
    using namespace fuzzdb;
    Seed& s = seed();
    Quiet quiet;
    static unsigned long counter = 0;
    const std::string base = (s.dir / ("input" + std::to_string(++counter))).string();
    const std::string damaged = base + ".h5", writable = base + "-a.h5";
    std::filesystem::copy_file(s.pristine, damaged, std::filesystem::copy_options::overwrite_existing);
    {
        Reader reader(data, size);
        Mutator(damaged, s.layout).run(reader);
    }
    // Counted after the mutation: a few mutation sequences leave an
    // identifier of HDF5's own open, and only korvane's are findings.
    const ssize_t openBefore = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL);
    std::filesystem::copy_file(damaged, writable, std::filesystem::copy_options::overwrite_existing);
    exerciseFile(damaged, writable, s, size == 0);
    std::error_code ec;
    std::filesystem::remove(damaged, ec);
    std::filesystem::remove(writable, ec);
    // Every store and engine is gone: an identifier still open is one korvane lost.
    const ssize_t open = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL);
    if (open > openBefore) {
        finding(std::to_string(open - openBefore) + " HDF5 objects are still open after every store and engine closed");
    }
    return 0;
}
