// The clustering agent on its own: a group of bins in a plain HDF5 file, a
// record layout and a threshold are all it needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "innerClustering.h"

namespace {
const RecordLayout kLayout = RecordLayout::forNewFile(15, 256);  // 2 ID words, 4 fingerprint words

/// A record of kLayout with the given fingerprint words.
std::vector<uint64_t> record(uint64_t id, const std::vector<uint64_t>& fp) {
    // Starts all zero, so the second ID word and any fingerprint words not given stay 0. fp may
    // hold at most kLayout.fpWords words, or it would run into the fields behind.
    std::vector<uint64_t> r(kLayout.recordWords, 0);
    r[0] = id;
    uint64_t pop = 0;
    for (size_t w = 0; w < fp.size(); ++w) {
        r[kLayout.idWords + w] = fp[w];
        // The popcount is summed from the words, so it always fits the fingerprint: {0x7F | (1ULL
        // << 40)} gives 7 + 1 = 8.
        pop += static_cast<uint64_t>(__builtin_popcountll(fp[w]));
    }
    r[kLayout.popIndex] = pop;
    return r;
}

// Members are initialised in this order, each from the one before: path, then the file, then the
// group. Each test gets a new fixture and thus an empty file.
struct BinFile : testing::Test {
    // One file per test, so that tests run side by side (ctest -j) never share it.
    std::string path = testing::TempDir() + "agent-" +
                       testing::UnitTest::GetInstance()->current_test_info()->name() + ".h5";
    H5::H5File file{path, H5F_ACC_TRUNC};
    H5::Group bins = file.createGroup("popCountBins");

    /// Appends records to the bin of their popcount; returns that popcount.
    int append(const std::vector<std::vector<uint64_t>>& records) {
        std::vector<uint64_t> words;
        for (const auto& r : records) words.insert(words.end(), r.begin(), r.end());
        // The first record decides the bin for all of them, so the list must not be empty and its
        // records must share one popcount.
        const int p = static_cast<int>(records.front()[kLayout.popIndex]);
        H5::Group bin = utils::createOrOpenGroup(&bins, h5names::popCountBin(p));
        utils::appendFingerPrintDatasetToH5(&bin, h5names::cfpData, words.data(), words.size(), kLayout.recordWords);
        return p;
    }
    /// The member records of a bin's clusters, cluster by cluster.
    std::vector<std::vector<std::vector<uint64_t>>> clusters(int p) {
        H5::Group bin = bins.openGroup(h5names::popCountBin(p));
        H5::Group c = bin.openGroup(h5names::clusters);
        std::vector<uint64_t> fps, members;
        utils::readDataSetFromH5<uint64_t>(&c, h5names::clusterFP, H5::PredType::NATIVE_UINT64, fps);
        utils::readDataSetFromH5<uint64_t>(&c, h5names::fpArrayInCluster, H5::PredType::NATIVE_UINT64, members);
        std::vector<std::vector<std::vector<uint64_t>>> out;
        uint64_t start = 0;
        for (size_t k = 0; k * kLayout.recordWords < fps.size(); ++k) {
            // The first word of a cluster's record is the end of its members, counted in words of
            // the member array, not in records. Clusters of 3 and 2 members end at 3 and 5 times
            // recordWords; each starts where the previous one ended.
            const uint64_t end = fps[k * kLayout.recordWords];
            out.emplace_back();
            for (uint64_t w = start; w < end; w += kLayout.recordWords) {
                out.back().emplace_back(members.begin() + static_cast<long>(w),
                                        members.begin() + static_cast<long>(w + kLayout.recordWords));
            }
            start = end;
        }
        return out;
    }
    float binThreshold(int p) {
        H5::Group bin = bins.openGroup(h5names::popCountBin(p));
        return utils::get_scaler_attribute<float>(&bin, h5names::threshold);
    }
};
}  // namespace

TEST_F(BinFile, ClustersOneBinByThreshold) {
    // Two families of popcount 8. Record 3 shares 6 of 10 bits with record
    // 1 (0.6), record 4 6 of 10 with record 2, record 5 7 of 11 with the OR
    // of records 1 and 3 (0.64); across families nothing.
    const int p = append({record(1, {0xFF}), record(2, {0xFF00}), record(3, {0x3FC}),
                          record(4, {0x3FC00}), record(5, {0x7F | (1ULL << 40)})});
    // The second mode clusters the same bin again, so its results replace those of the first and
    // must come out equal.
    for (const char* mode : {"memory", "disk"}) {
        InnerClusteringAgent agent(kLayout, mode, false);
        agent.performInnerClusteringAfterUpdate(bins, {p}, 0.55f);
        const auto got = clusters(p);
        ASSERT_EQ(got.size(), 2u) << mode;
        std::vector<uint64_t> ids0, ids1;
        for (const auto& m : got[0]) ids0.push_back(m[0]);
        for (const auto& m : got[1]) ids1.push_back(m[0]);
        EXPECT_EQ(ids0, (std::vector<uint64_t>{1, 3, 5})) << mode;  // largest first, in joining order
        EXPECT_EQ(ids1, (std::vector<uint64_t>{2, 4})) << mode;
        EXPECT_EQ(binThreshold(p), 0.55f) << mode;
        H5::Group bin = bins.openGroup(h5names::popCountBin(p));
        EXPECT_EQ(InnerClusteringAgent::unclusteredRecords(bin, kLayout), 0) << mode;
    }
    // At 0.65 only record 5 joins record 1 (7 of 9 bits).
    InnerClusteringAgent strict(kLayout, "memory", false);
    strict.performInnerClusteringAfterUpdate(bins, {p}, 0.65f);
    // Clusters {1, 5}, {2}, {3} and {4}: the pairs at 0.6 no longer join. Getting 4 instead of 2
    // also shows that this call redoes a bin that was already complete.
    EXPECT_EQ(clusters(p).size(), 4u);
}

TEST_F(BinFile, SkipsCompleteBinsAndClustersAppendedRecords) {
    const int a = append({record(1, {0xFF}), record(2, {0xFF00})});
    const int b = append({record(3, {0xF0F}), record(4, {0xF0F0})});
    ASSERT_EQ(a, b);  // one bin: popcount 8
    const int c = append({record(5, {0xFFFF})});
    InnerClusteringAgent agent(kLayout, "memory", false);
    // The agent prints a line for each bin it clusters, so the captured output tells which bins
    // were worked on and which were skipped.
    testing::internal::CaptureStdout();
    agent.performInnerClusteringAndWrite(bins, {a, c}, 0.5f);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("PopCount: 8;"), std::string::npos);
    EXPECT_NE(out.find("PopCount: 16;"), std::string::npos);

    testing::internal::CaptureStdout();
    agent.performInnerClusteringAndWrite(bins, {a, c}, 0.5f);  // complete: nothing to do
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("PopCount"), std::string::npos);

    append({record(6, {0xFF0000})});
    H5::Group bin = bins.openGroup(h5names::popCountBin(a));
    // The four clustered records do not count, only the one appended since.
    EXPECT_EQ(InnerClusteringAgent::unclusteredRecords(bin, kLayout), 1);
    testing::internal::CaptureStdout();
    agent.performInnerClusteringAndWrite(bins, {a, c}, 0.5f);
    out = testing::internal::GetCapturedStdout();
    // 5 is the whole bin, the four old records and the new one, so the bin is clustered afresh and
    // not just extended.
    EXPECT_NE(out.find("PopCount: 8; No. of FPs: 5;"), std::string::npos);  // the appended record's bin only
    EXPECT_EQ(out.find("PopCount: 16;"), std::string::npos);
    size_t members = 0;
    for (const auto& cluster : clusters(a)) members += cluster.size();
    // Each record must end up in one cluster: a lost or doubled one would change the sum.
    EXPECT_EQ(members, 5u);
    EXPECT_EQ(InnerClusteringAgent::unclusteredRecords(bin, kLayout), 0);
}

TEST_F(BinFile, TombstonesAreNeitherClusteredNorCountedMissing) {
    auto tomb = record(2, {0xFF00});
    // Clears everything behind the ID words, popcount included, which is what makes the record a
    // tombstone.
    std::fill(tomb.begin() + static_cast<long>(kLayout.idWords), tomb.end(), 0);
    const int p = append({record(1, {0xFF}), record(3, {0xF0F0})});
    H5::Group bin = bins.openGroup(h5names::popCountBin(p));
    // Written straight to the bin, because append would choose a bin by the record's popcount, now
    // 0.
    utils::appendFingerPrintDatasetToH5(&bin, h5names::cfpData, tomb.data(), tomb.size(), kLayout.recordWords);
    InnerClusteringAgent agent(kLayout, "disk", false);
    // Records 1 and 3 share 4 of 12 bits, far below 0.9, so each forms its own cluster.
    agent.performInnerClusteringAndWrite(bins, {p}, 0.9f);
    size_t members = 0;
    for (const auto& cluster : clusters(p)) members += cluster.size();
    EXPECT_EQ(members, 2u);
    // Three records are stored and two are members, yet none counts as missing.
    EXPECT_EQ(InnerClusteringAgent::unclusteredRecords(bin, kLayout), 0);
}

TEST_F(BinFile, ParallelSearchFindsTheSerialClusters) {
    // Over 1000 clusters switch the match search to OpenMP threads.
    std::mt19937_64 rng(7);
    std::vector<std::vector<uint64_t>> records;
    for (uint64_t i = 0; i < 3000; ++i) {
        std::vector<uint64_t> fp(kLayout.fpWords, 0);
        std::set<int> bitsSet;
        while (bitsSet.size() < 12) bitsSet.insert(static_cast<int>(rng() % 256));
        // Bit b goes to word b / 64 at position b % 64: bit 130 is bit 2 of word 2.
        for (int b : bitsSet) fp[static_cast<size_t>(b / 64)] |= 1ULL << (b % 64);
        // Each fingerprint has 12 distinct bits, so all 3000 records belong to one bin, as append
        // requires.
        records.push_back(record(i, fp));
    }
    const int p = append(records);
    InnerClusteringAgent serial(kLayout, "memory", false), parallel(kLayout, "memory", true);
    // At 0.4 two records of 12 bits must share at least 7 (7 of 17 is 0.41, 6 of 18 only 0.33).
    // That is rare among random ones and leaves many clusters.
    serial.performInnerClusteringAfterUpdate(bins, {p}, 0.4f);
    // Read before the parallel run, which overwrites the clusters of the same bin.
    const auto expected = clusters(p);
    ASSERT_GT(expected.size(), 1000u);
    parallel.performInnerClusteringAfterUpdate(bins, {p}, 0.4f);
    // Compares the order of clusters and of their members too, so threads may not change which
    // cluster a record joins.
    EXPECT_EQ(clusters(p), expected);
}
