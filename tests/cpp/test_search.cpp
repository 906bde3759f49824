// Threshold steps, popcount-bin filtering and the scratch tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fpstore.h"
#include "searchEngine.h"
#include "searchHelper.h"

namespace {
uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

std::string withOnes(int n) { return std::string(static_cast<size_t>(n), '1') + std::string(1024 - n, '0'); }
}  // namespace

TEST(ThresholdSteps, SeriesAreExactInSinglePrecision) {
    const std::vector<uint32_t> tenths = {0x3F666667, 0x3F4CCCCD, 0x3F333333, 0x3F19999A, 0x3F000000,
                                          0x3ECCCCCD, 0x3E99999A, 0x3E4CCCCD, 0x3DCCCCCD, 0x00000000};
    struct Case {
        float threshold;
        size_t fromTenths;  // how many of the k * 0.1 steps come first
        bool appended;      // the threshold itself ends the series
    };
    const Case cases[] = {
        {0.0f, 10, false}, {0.05f, 9, true}, {0.3f, 7, false}, {0.35f, 6, true}, {0.5f, 5, false},
        {0.85f, 1, true},  {0.9f, 1, true},  {0.95f, 0, true}, {1.0f, 0, true},  {-0.1f, 10, true},
    };
    for (const auto& c : cases) {
        const ThresholdBuffer steps = generate_threshold_steps(c.threshold);
        ASSERT_EQ(steps.size, c.fromTenths + (c.appended ? 1 : 0)) << c.threshold;
        for (size_t i = 0; i < c.fromTenths; ++i) EXPECT_EQ(bitsOf(steps.data[i]), tenths[i]) << c.threshold;
        if (c.appended) EXPECT_EQ(steps.data[steps.size - 1], c.threshold);
    }
}

class BinFilter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        path = ::testing::TempDir() + "korvane_binfilter.h5";
        FingerprintStore store(path, 15, "w", 1024, "", "", 0.5f, "memory", false);
        FingerprintStore::Molecules mols;
        for (int p : {5, 8, 9, 10, 11, 12, 20}) mols.emplace_back("m" + std::to_string(p), withOnes(p), "C");
        store.AppendFingerprints(mols);
        store.performInnerClusteringAndWrite();
    }
    static void TearDownTestSuite() { std::remove(path.c_str()); }
    static std::string path;
};
std::string BinFilter::path;

TEST_F(BinFilter, OrdersByBestScoreThenDistance) {
    FPSearchEngine engine(path, "memory");
    struct Case {
        float threshold;
        std::vector<int> order;
    };
    const Case cases[] = {
        {0.0f, {10, 11, 9, 12, 8, 5, 20}},
        {0.85f, {10, 11, 9}},
        {0.9f, {10, 11, 9}},  // 9/10 in single precision equals 0.9f
        {1.5f, {}},
    };
    for (const auto& c : cases) {
        const auto bins = engine.filterPopcountBins(10, c.threshold);
        std::vector<int> order;
        for (const auto& b : bins) order.push_back(b.inner_clusters_fingerprints.popCount);
        EXPECT_EQ(order, c.order) << c.threshold;
    }
    const auto bins = engine.filterPopcountBins(10, 0.0f);
    const std::vector<int> maxPop = {10, 11, 10, 12, 10, 10, 20};
    for (size_t i = 0; i < bins.size(); ++i) EXPECT_EQ(bins[i].maxPopCountWithQuery, maxPop[i]);
    EXPECT_EQ(bitsOf(bins[1].score), bitsOf(10.0f / 11.0f));
}

TEST_F(BinFilter, QueryPopcountZero) {
    FPSearchEngine engine(path, "memory");
    EXPECT_EQ(engine.filterPopcountBins(0, 0.0f).size(), 7u);  // every bin scores 0.0
    EXPECT_TRUE(engine.filterPopcountBins(0, 0.01f).empty());
}

TEST(ScratchTables, RowsFollowClusterCounts) {
    std::vector<dt_inner_clusters_fingerprints_maxscore> bins(3);
    const unsigned long counts[] = {3, 0, 5};
    for (int i = 0; i < 3; ++i) bins[i].inner_clusters_fingerprints.num_clusters = counts[i];
    PopcntCache popcnt = create_popcnt_clusters_cache(bins);
    ClustersDoneCache done = create_clusters_done_cache(bins);
    ASSERT_EQ(popcnt.view.size(), 3u);
    EXPECT_EQ(popcnt.view[0], popcnt.memory_owner.get());
    EXPECT_EQ(popcnt.view[1], popcnt.memory_owner.get() + 3);
    EXPECT_EQ(popcnt.view[2], popcnt.memory_owner.get() + 3);
    EXPECT_EQ(done.view[2], done.memory_owner.get() + 3);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(popcnt.memory_owner[i], 0u);
        EXPECT_EQ(done.memory_owner[i], 0u);
    }
}
