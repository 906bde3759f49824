// The write journal: a write that fails is undone at once; a write begun
// with beginWrite is kept or undone as a whole, and one left open is undone
// at the next writable opening. Kills are tested from Python
// (tests/python/test_interrupted_writes.py), through crash points.
#include <gtest/gtest.h>
#include <hdf5_hl.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fpstore.h"
#include "searchEngine.h"

namespace {
std::string bits(int ones, int offset) {
    std::string s(1024, '0');
    for (int k = 0; k < ones; ++k) s[static_cast<size_t>(offset + k)] = '1';
    return s;
}

// A, B and C share bin 30; D is alone in bin 31, E in bin 12.
const FingerprintStore::Molecules kMolecules = {{"A", bits(30, 0), "CA"},
                                                {"B", bits(30, 100), "CB"},
                                                {"C", bits(30, 200), "CC"},
                                                {"D", bits(31, 300), "CD"},
                                                {"E", bits(12, 400), "CE"}};

std::string makeDatabase(const std::string& name) {
    const std::string path = testing::TempDir() + name;
    FingerprintStore store(path, 15, "w", 1024, "", "", 0.7f, "memory", false);
    store.AppendFingerprints(kMolecules);
    store.performInnerClusteringAndWrite();
    return path;
}

FingerprintStore openStore(const std::string& path, const char* mode) {
    return FingerprintStore(path, 15, mode, 1024, "", "", 0.7f, "memory", false);
}

/// ID -> (SMILES, record words) of every molecule the file holds, read from
/// the table and the record each live row points at.
using Content = std::map<std::string, std::tuple<std::string, std::vector<uint64_t>>>;
Content content(const std::string& path) {
    H5::H5File file(path, H5F_ACC_RDONLY);
    hsize_t fields = 0, n = 0;
    H5TBget_table_info(file.getId(), "MoleculeDataTable", &fields, &n);
    std::vector<TMolData> rows(n);
    const size_t offsets[4] = {offsetof(TMolData, id), offsetof(TMolData, popcount), offsetof(TMolData, fpIndex),
                               offsetof(TMolData, smiles)};
    const size_t sizes[4] = {64, sizeof(int), sizeof(hsize_t), 1024};
    H5TBread_table(file.getId(), "MoleculeDataTable", sizeof(TMolData), offsets, sizes, rows.data());
    Content held;
    for (const TMolData& r : rows) {
        if (r.popcount < 0) continue;
        H5::Group bin = file.openGroup("popCountBins/" + h5names::popCountBin(r.popcount));
        std::vector<uint64_t> record(19);
        utils::getFingerprintFromIndex(&bin, h5names::cfpData, r.fpIndex, record.size(), record.data());
        EXPECT_EQ(held.count(r.id), 0u) << r.id;
        held[r.id] = {r.smiles, record};
    }
    return held;
}

/// Every write this test makes: moves C to bin 31, rewrites B in place,
/// adds N, deletes D and E, appends F.
void writeAll(FingerprintStore& store) {
    store.updateMolecules({{"C", bits(31, 600), "new-C"}, {"B", bits(30, 700), "new-B"}, {"N", bits(9, 900), "CN"}},
                          false);
    EXPECT_EQ(store.deleteFingerprints({"D", "E"}), 2u);
    store.AppendFingerprints({{"F", bits(40, 800), "CF"}});
    store.performInnerClusteringAndWrite();
}

/// Makes the n-th check for Ctrl-C say "stop" (clustering checks between bins).
class StopAt {
public:
    explicit StopAt(int n) {
        left() = n;
        utils::setInterruptCheck([] { return --left() == 0; });
    }
    ~StopAt() { utils::setInterruptCheck(nullptr); }
    StopAt(const StopAt&) = delete;
    StopAt& operator=(const StopAt&) = delete;

private:
    static std::atomic<int>& left() {
        static std::atomic<int> n{0};
        return n;
    }
};

std::vector<std::string> found(const std::string& path) {
    FPSearchEngine engine(path, "memory");
    std::vector<std::string> ids;
    for (const auto& h : engine.search(std::string(1024, '1'), 0.0f, 100)) ids.push_back(std::get<0>(h));
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string errorOf(void (*call)(const std::string&), const std::string& path) {
    try {
        call(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}
}  // namespace

TEST(Journal, AWriteStoppedWhileClusteringIsUndoneAtOnce) {
    const std::string path = makeDatabase("journal_stopped.h5");
    const Content before = content(path);
    {
        FingerprintStore store = openStore(path, "a");
        {
            StopAt stop(1);  // the update's first bin
            EXPECT_THROW(store.updateMolecules({{"C", bits(31, 600), "new-C"}, {"N", bits(9, 900), "CN"}}, false),
                         utils::Interrupted);
        }
        EXPECT_EQ(content(path), before);
        EXPECT_EQ(store.getNumberOfMolecules(), 5u);
        {
            StopAt stop(2);  // the delete's second bin
            EXPECT_THROW(store.deleteFingerprints({"A", "D"}), utils::Interrupted);
        }
        EXPECT_EQ(content(path), before);
        EXPECT_EQ(store.getSmilesFromID("A"), "CA");
        // The store goes on: the same writes, left to run, go through.
        EXPECT_EQ(store.deleteFingerprints({"A", "D"}), 2u);
        EXPECT_EQ(store.getNumberOfMolecules(), 3u);
    }
    EXPECT_EQ(found(path), (std::vector<std::string>{"B", "C", "E"}));
    std::remove(path.c_str());
}

TEST(Journal, AWriteOfManyCallsIsKeptOrUndoneWhole) {
    const std::string path = makeDatabase("journal_many.h5");
    const Content before = content(path);
    {
        FingerprintStore store = openStore(path, "a");
        store.buildMolIdIndexTable();
        store.beginWrite();
        writeAll(store);
        EXPECT_EQ(store.getNumberOfMolecules(), 5u);  // A, B, C, N, F
        store.undoWrite();
        EXPECT_EQ(store.getNumberOfMolecules(), 5u);  // A to E
        EXPECT_EQ(store.getSmilesFromID("D"), "CD");
        EXPECT_EQ(store.getSmilesFromID("N"), "");
        EXPECT_THROW(store.commitWrite(), std::runtime_error);  // nothing under way
    }
    EXPECT_EQ(content(path), before);
    EXPECT_EQ(found(path), (std::vector<std::string>{"A", "B", "C", "D", "E"}));

    {
        FingerprintStore store = openStore(path, "a");
        store.beginWrite();
        writeAll(store);
        store.commitWrite();
    }
    const Content after = content(path);
    EXPECT_EQ(std::get<0>(after.at("B")), "new-B");
    EXPECT_EQ(std::get<0>(after.at("C")), "new-C");
    EXPECT_EQ(after.count("D") + after.count("E"), 0u);
    EXPECT_EQ(found(path), (std::vector<std::string>{"A", "B", "C", "F", "N"}));
    std::remove(path.c_str());
}

TEST(Journal, AWriteLeftOpenIsTakenBackWhenTheStoreCloses) {
    const std::string path = makeDatabase("journal_left_open.h5");
    const Content before = content(path);
    {
        FingerprintStore store = openStore(path, "a");
        store.beginWrite();
        writeAll(store);
        EXPECT_EQ(errorOf([](const std::string& p) { openStore(p, "r"); }, path),
                  "The file '" + path + "' has a write under way in this process; open it again when that store is "
                  "closed");
    }
    // Readers find the file as it was at once, and a writable opening has nothing left to undo.
    EXPECT_EQ(found(path), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
    testing::internal::CaptureStderr();
    openStore(path, "a");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(content(path), before);
    std::remove(path.c_str());
}

TEST(Journal, AMoleculeWithoutBitsIsLookedUpAndDeleted) {
    const std::string path = makeDatabase("journal_no_bits.h5");
    {
        FingerprintStore store = openStore(path, "a");
        store.AppendFingerprints({{"Z", std::string(1024, '0'), "CZ"}});
        EXPECT_EQ(store.getSmilesFromID("Z"), "CZ");
        EXPECT_EQ(store.getNumberOfMolecules(), 6u);
        EXPECT_EQ(store.deleteFingerprints({"Z"}), 1u);
        EXPECT_EQ(store.getSmilesFromID("Z"), "");
        EXPECT_EQ(store.deleteFingerprints({"Z"}), 0u);
        EXPECT_EQ(store.getNumberOfMolecules(), 5u);
    }
    EXPECT_EQ(content(path).count("Z"), 0u);
    std::remove(path.c_str());
}
