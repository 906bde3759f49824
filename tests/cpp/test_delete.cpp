// Deleting molecules: blanked records, tombstone rows, reclustered bins, the
// live count, IDs added again after a delete, and the marks a delete leaves
// while it writes.
#include <gtest/gtest.h>
#include <hdf5_hl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fpstore.h"
#include "searchEngine.h"

namespace {
// Each test writes a small database to a temporary file, changes it through a writable store, and
// then compares what stores and search engines report with the rows, records and attributes read
// straight from HDF5. The molecules' bits lie in separate ranges, so a search with one molecule's
// own bits cannot match another. Stores are closed, by a scope's end or by close(), before the
// file is opened again to see what was really written.
std::string bits(int ones, int offset) {
    std::string s(1024, '0');
    // The index is not checked, so offset + ones must not exceed 1024; bits(31, 300) sets
    // characters 300 to 330.
    for (int k = 0; k < ones; ++k) s[static_cast<size_t>(offset + k)] = '1';
    return s;
}

// A, B and C share bin 30; D is alone in bin 31.
const FingerprintStore::Molecules kMolecules = {
    {"A", bits(30, 0), "CA"}, {"B", bits(30, 100), "CB"}, {"C", bits(30, 200), "CC"}, {"D", bits(31, 300), "CD"}};

// The local store ends with this function, so callers get the path of a file that is already
// clustered and closed.
std::string makeDatabase(const std::string& name) {
    const std::string path = testing::TempDir() + name;
    FingerprintStore store(path, 15, "w", 1024, "", "", 0.7f, "memory", false);
    store.AppendFingerprints(kMolecules);
    store.performInnerClusteringAndWrite();
    return path;
}

// The settings match makeDatabase's, apart from the mode. Used as a statement of its own, the
// returned store is a temporary that opens and closes the file in that one statement.
FingerprintStore openStore(const std::string& path, const char* mode) {
    return FingerprintStore(path, 15, mode, 1024, "", "", 0.7f, "memory", false);
}

struct Row {
    std::string id;
    int popcount;
    hsize_t fpIndex;
    std::string smiles;
};

std::vector<Row> tableRows(const std::string& path) {
    H5::H5File file(path, H5F_ACC_RDONLY);
    // The first call gives the row count, which sizes the buffer the table is then read into.
    hsize_t fields = 0, n = 0;
    H5TBget_table_info(file.getId(), "MoleculeDataTable", &fields, &n);
    std::vector<TMolData> raw(n);
    // Offsets and sizes go by column, in the order id, popcount, fpIndex, smiles, and must agree
    // with TMolData's layout, or the read would scatter the fields wrongly.
    const size_t offsets[4] = {offsetof(TMolData, id), offsetof(TMolData, popcount), offsetof(TMolData, fpIndex),
                               offsetof(TMolData, smiles)};
    const size_t sizes[4] = {64, sizeof(int), sizeof(hsize_t), 1024};
    H5TBread_table(file.getId(), "MoleculeDataTable", sizeof(TMolData), offsets, sizes, raw.data());
    std::vector<Row> rows;
    for (const TMolData& r : raw) rows.push_back({r.id, r.popcount, r.fpIndex, r.smiles});
    return rows;
}

// The offset counts words, not records: with records of 19 words, the second record of a bin
// starts at 19.
std::vector<uint64_t> recordAt(const std::string& path, int popCount, hsize_t offset, size_t words) {
    H5::H5File file(path, H5F_ACC_RDONLY);
    H5::Group bin = file.openGroup("popCountBins/" + h5names::popCountBin(popCount));
    std::vector<uint64_t> record(words);
    utils::getFingerprintFromIndex(&bin, h5names::cfpData, offset, words, record.data());
    return record;
}

// The threshold attribute serves these tests as the sign that a bin is clustered.
bool binHasThreshold(const std::string& path, int popCount) {
    H5::H5File file(path, H5F_ACC_RDONLY);
    return file.openGroup("popCountBins/" + h5names::popCountBin(popCount)).attrExists(h5names::threshold);
}

// Sorted by ID, so that the expected lists do not depend on the order in which the engine ranks
// its hits.
std::vector<std::string> ids(const FPSearchEngine::Hits& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(std::get<0>(h));
    std::sort(out.begin(), out.end());
    return out;
}

// Takes a plain function pointer, so the lambdas passed in cannot capture and receive the path as
// an argument. A call that throws nothing gives an empty string, which fails the comparison with
// an expected message.
std::string errorOf(void (*call)(const std::string&), const std::string& path) {
    try {
        call(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}
}  // namespace

TEST(Delete, BlanksTheRecordTombstonesTheRowAndHidesTheMolecule) {
    const std::string path = makeDatabase("delete_basic.h5");
    // Taken before the delete, because B's fpIndex is needed afterwards to check the row and to
    // find its record.
    const std::vector<Row> before = tableRows(path);
    {
        FingerprintStore store = openStore(path, "a");
        EXPECT_EQ(store.deleteFingerprints({"B"}), 1u);
        EXPECT_EQ(store.getNumberOfMolecules(), 3u);
        EXPECT_EQ(store.getSmilesFromID("B"), "");
        EXPECT_EQ(store.getSmilesFromID("A"), "CA");
    }
    const std::vector<Row> after = tableRows(path);
    // The deleted row stays in the table, so the rows after it keep their positions.
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[1].id, "B");
    EXPECT_EQ(after[1].popcount, -1);  // the table's mark for a deleted row
    EXPECT_EQ(after[1].fpIndex, before[1].fpIndex);
    EXPECT_EQ(after[1].smiles, "");
    EXPECT_EQ(after[0].popcount, 30);

    // ID words kept, fingerprint and popcount words zero.
    const std::vector<uint64_t> record = recordAt(path, 30, before[1].fpIndex, 19);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data())), "B");
    // A record's 19 words are 2 for the ID, 16 for the 1024 bits and 1 for the popcount, so the
    // zeros must begin at word 2.
    EXPECT_TRUE(std::all_of(record.begin() + 2, record.end(), [](uint64_t w) { return w == 0; }));
    EXPECT_TRUE(binHasThreshold(path, 30));  // clustered again

    for (const char* mode : {"memory", "disk"}) {
        FPSearchEngine engine(path, mode);
        EXPECT_EQ(engine.getNumberOfMolecules(), 3u);
        // These are B's own bits, a perfect match if B were still there; A, C and D share none of
        // them.
        EXPECT_TRUE(engine.search(bits(30, 100), 0.5f, 10).empty()) << mode;
        // An all-ones query shares bits with each live molecule, and a cutoff of 0 lets them all
        // through, so this lists what the engine still holds.
        EXPECT_EQ(ids(engine.search(std::string(1024, '1'), 0.0f, 100)),
                  (std::vector<std::string>{"A", "C", "D"}))
            << mode;
        // Results are matched to queries by position: the deleted molecule's query comes back
        // empty without disturbing the one beside it.
        const auto batch = engine.batchSearch({bits(30, 100), bits(30, 0)}, 0.5f, 10);
        EXPECT_TRUE(batch[0].empty()) << mode;
        EXPECT_EQ(ids(batch[1]), std::vector<std::string>{"A"}) << mode;
    }
    std::remove(path.c_str());
}

TEST(Delete, CountsOnlyLiveMoleculesItDeleted) {
    const std::string path = makeDatabase("delete_counts.h5");
    struct Case {
        std::vector<std::string> ids;
        uint64_t deleted;
        uint64_t left;
    };
    // The cases run in order on one store, so each depends on those before it: 4 molecules less A
    // leave 3, the next three cases remove none, and D and C leave 1. The explicit length 3 keeps
    // the zero byte inside the string, where a constructor given the literal alone would stop at
    // "C".
    const std::vector<Case> cases = {
        {{"A", "A"}, 1, 3},                        // repeated: once
        {{"A"}, 0, 3},                             // already deleted
        {{"nope", ""}, 0, 3},                      // unknown
        {{std::string("C\0x", 3)}, 0, 3},          // not C: the table cannot hold a zero byte
        {{"D", "C", "gone"}, 2, 1},
    };
    FingerprintStore store = openStore(path, "a");
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(store.deleteFingerprints(cases[i].ids), cases[i].deleted) << "case " << i;
        EXPECT_EQ(store.getNumberOfMolecules(), cases[i].left) << "case " << i;
    }
    store.close();
    // A fresh opening shows that the count was kept in the file and not just in the store that
    // deleted.
    EXPECT_EQ(openStore(path, "r").getNumberOfMolecules(), 1u);
    std::remove(path.c_str());
}

TEST(Delete, NothingToDeleteWritesNothing) {
    const std::string path = makeDatabase("delete_nothing.h5");
    {
        FingerprintStore store = openStore(path, "a");
        testing::internal::CaptureStdout();
        EXPECT_EQ(store.deleteFingerprints({"nope"}), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("PopCount:"), std::string::npos);
    }
    H5::H5File file(path, H5F_ACC_RDONLY);
    // The attribute is not created for a delete that found nothing, so the file has no deleted
    // count at all rather than a count of 0.
    EXPECT_FALSE(file.attrExists(h5names::deletedMolecules));
    std::remove(path.c_str());
}

TEST(Delete, ReadOnlyStoreRefuses) {
    const std::string path = makeDatabase("delete_readonly.h5");
    {
        FingerprintStore store = openStore(path, "r");
        // The empty request must be refused too: the mode decides, not whether there is anything
        // to delete.
        for (const std::vector<std::string>& request : {std::vector<std::string>{"A"}, std::vector<std::string>{}}) {
            try {
                store.deleteFingerprints(request);
                // Without this, a delete that threw nothing would skip the catch block and the
                // test would pass.
                ADD_FAILURE() << "a read-only store deleted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "The fingerprint store '" + path + "' is opened read-only; fingerprints cannot be deleted");
            }
        }
        EXPECT_EQ(store.getSmilesFromID("A"), "CA");
    }
    EXPECT_EQ(tableRows(path)[0].popcount, 30);
    std::remove(path.c_str());
}

// An ID deleted and then added again has two rows; every way of finding its
// row -- the map built by scanning, the stored index, a rebuilt one -- must
// give the new one.
TEST(Delete, AnIdAddedAgainFindsItsNewRow) {
    for (const bool byUpdate : {false, true}) {
        SCOPED_TRACE(byUpdate ? "added by update" : "added by append");
        const std::string path = makeDatabase("delete_readd.h5");
        const std::string newBits = bits(40, 500);
        {
            FingerprintStore store = openStore(path, "a");
            store.buildMolIdIndexTable();  // stored before the delete, and stale after the append
            ASSERT_EQ(store.deleteFingerprints({"A"}), 1u);
            if (byUpdate) {
                store.updateFingerprints({{"A", newBits, "new"}});
            } else {
                store.AppendFingerprints({{"A", newBits, "new"}});
                store.performInnerClusteringAndWrite();
            }
            EXPECT_EQ(store.getSmilesFromID("A"), "new");
            // Four molecules less the old A, plus the new one.
            EXPECT_EQ(store.getNumberOfMolecules(), 4u);
            store.buildMolIdIndexTable();
        }
        // The tombstone of the old A stays beside the new row: 4 + 1 rows for 4 live molecules.
        ASSERT_EQ(tableRows(path).size(), 5u);
        {
            FingerprintStore store = openStore(path, "r");
            testing::internal::CaptureStdout();
            EXPECT_EQ(store.getSmilesFromID("A"), "new");
            // The stored index was loaded, not rebuilt by scanning.
            EXPECT_EQ(testing::internal::GetCapturedStdout().find("Building map"), std::string::npos);
        }
        {
            H5::H5File file(path, H5F_ACC_RDWR);
            // With the stored index gone, the read-only opening below has to scan the table, and
            // must pass over the tombstone that comes before A's new row.
            file.unlink(h5names::molIdIndexTable);
        }
        EXPECT_EQ(openStore(path, "r").getSmilesFromID("A"), "new");
        {
            FingerprintStore store = openStore(path, "a");
            EXPECT_EQ(store.getSmilesFromID("A"), "new");  // scanned, and stored again
            // This delete must reach the new row; with both of A's rows dead, the lookup finds
            // nothing.
            ASSERT_EQ(store.deleteFingerprints({"A"}), 1u);
            EXPECT_EQ(store.getSmilesFromID("A"), "");
            EXPECT_EQ(store.getNumberOfMolecules(), 3u);
        }
        FPSearchEngine engine(path, "memory");
        EXPECT_TRUE(engine.search(newBits, 0.5f, 10).empty());
        EXPECT_EQ(ids(engine.search(std::string(1024, '1'), 0.0f, 100)), (std::vector<std::string>{"B", "C", "D"}));
        engine.close();
        std::remove(path.c_str());
    }
}

// What a kill during a delete's clustering left in an older korvane's file:
// the rows and records written, the touched bins without threshold, and a
// mark. Read-only openings refuse it; the next writable opening finishes it.
TEST(Delete, AnOlderDeleteLeftToClusterIsFinishedAtTheNextWritableOpening) {
    const std::string path = makeDatabase("delete_pending.h5");
    {
        FingerprintStore store = openStore(path, "a");
        ASSERT_EQ(store.deleteFingerprints({"B"}), 1u);
    }
    {
        // The delete above ran to its end, so the interrupted state is made by hand: the mark is
        // set, and bin 30, the one B was in, loses its threshold.
        H5::H5File file(path, H5F_ACC_RDWR);
        utils::set_string_attribute(&file, "deleteClusteringPending", "1");
        file.openGroup("popCountBins/popCountBin_30").removeAttr(h5names::threshold);
    }
    const std::string refused = "A delete from '" + path +
                                "' was interrupted while its bins were clustered again, so searches could still "
                                "find deleted molecules; open the file in mode \"a\" and run "
                                "perform_clustering_write to finish it";
    EXPECT_EQ(errorOf([](const std::string& p) { openStore(p, "r"); }, path), refused);
    EXPECT_EQ(errorOf([](const std::string& p) { FPSearchEngine(p, "disk"); }, path), refused);
    testing::internal::CaptureStderr();
    // The temporary store finishes the clustering and is closed again within this statement, so
    // the checks below read a closed file.
    openStore(path, "a");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: finished the clustering of an interrupted delete"),
              std::string::npos);
    EXPECT_TRUE(binHasThreshold(path, 30));
    {
        H5::H5File file(path, H5F_ACC_RDONLY);
        // The mark has to go once the bins are clustered, or read-only openings would go on being
        // refused.
        EXPECT_FALSE(file.attrExists("deleteClusteringPending"));
    }
    FPSearchEngine engine(path, "memory");
    EXPECT_EQ(ids(engine.search(std::string(1024, '1'), 0.0f, 100)), (std::vector<std::string>{"A", "C", "D"}));
    engine.close();
    std::remove(path.c_str());
}

TEST(Delete, ADeletedCountBeyondTheTableIsRefused) {
    const std::string path = makeDatabase("delete_count_damaged.h5");
    {
        H5::H5File file(path, H5F_ACC_RDWR);
        // Five deleted out of four rows cannot be true, and a live count taken as rows less
        // deleted would wrap round in unsigned arithmetic.
        utils::set_scaler_attribute<uint64_t>(&file, h5names::deletedMolecules, H5::PredType::NATIVE_UINT64, 5);
    }
    EXPECT_EQ(errorOf([](const std::string& p) { openStore(p, "r"); }, path),
              "Invalid database file '" + path +
                  "': root attribute 'deletedMolecules' counts 5 deleted molecules but 'MoleculeDataTable' holds 4 rows");
    std::remove(path.c_str());
}
