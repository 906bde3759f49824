// Popcount-bin filtering, top-k hit lists and the ID order of equal scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <tuple>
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

namespace {
/// A record of idWords ID words holding id, then a score-free remainder.
std::vector<uint64_t> idRecord(const std::string& id, size_t idWords = 2) {
    std::vector<uint64_t> record(idWords + 1, 0);
    std::memcpy(record.data(), id.data(), std::min(id.size(), idWords * 8));
    return record;
}

std::vector<std::string> idsOf(const std::vector<std::tuple<std::string, float>>& hits) {
    std::vector<std::string> ids;
    for (const auto& h : hits) ids.push_back(std::get<0>(h));
    return ids;
}
}  // namespace

TEST(TopHits, KeepsTheBestWithTiesByIdWhateverTheArrivalOrder) {
    // Scores by ID; the best four are a (0.9), then b, c and d tied at 0.5
    // (e, also at 0.5, sorts after them), then f.
    const std::vector<std::pair<std::string, float>> hits = {
        {"e", 0.5f}, {"d", 0.5f}, {"f", 0.25f}, {"a", 0.9f}, {"c", 0.5f}, {"b", 0.5f}, {"g", 0.1f}};
    std::vector<size_t> order(hits.size());
    std::iota(order.begin(), order.end(), 0);
    do {
        TopHits top(2, 15, 4);
        for (size_t i : order) top.add(idRecord(hits[i].first).data(), hits[i].second);
        ASSERT_EQ(top.size(), 4u);
        EXPECT_EQ(idsOf(top.sorted()), (std::vector<std::string>{"a", "b", "c", "d"}));
        EXPECT_EQ(top.cut(0.0f), 0.5f);
        EXPECT_EQ(top.cut(0.7f), 0.7f);
        EXPECT_FALSE(top.closed(0.5f));  // an equal score may still win on its ID
        EXPECT_TRUE(top.closed(0.49f));
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(TopHits, KeepsNothingForKOfZeroOrLess) {
    for (int64_t k : {0, -1}) {
        TopHits top(2, 15, k);
        top.add(idRecord("a").data(), 1.0f);
        EXPECT_EQ(top.size(), 0u);
        EXPECT_TRUE(top.closed(1.0f));
        EXPECT_TRUE(top.sorted().empty());
    }
}

namespace {
/// What a walk hands a batch query: a bin (id nullptr) of best score
/// `score`, or a hit.
struct BatchEvent {
    const char* id;
    float score;
};

/// Replays events into a BatchHits of two ID words.
BatchHits replay(int64_t limits, const std::vector<BatchEvent>& events) {
    BatchHits hits(2, 15, limits);
    for (const BatchEvent& e : events) {
        if (!e.id) {
            dt_inner_clusters_fingerprints_maxscore bin{};
            bin.score = e.score;
            hits.enterBin(bin);
            continue;
        }
        std::vector<uint64_t> record = idRecord(e.id);
        hits.add(record.data(), e.score);
    }
    return hits;
}
}  // namespace

TEST(BatchHits, KeepsEveryHitUntilTheQueryIsDone) {
    struct Case {
        const char* what;
        int64_t limits;
        std::vector<BatchEvent> events;
        std::vector<std::string> kept;  // best first
        bool done;
    };
    const Case cases[] = {
        {"done as a bin begins: two hits reach its best score", 2,
         {{nullptr, 0.9f}, {"a", 0.8f}, {"b", 0.85f}, {"c", 0.7f}, {nullptr, 0.8f}, {"d", 0.99f}},
         {"b", "a", "c"}, true},
        {"done right after the second hit reaching the bin's best score", 2,
         {{nullptr, 0.9f}, {"a", 0.95f}, {"b", 0.5f}, {"c", 0.92f}, {"d", 0.97f}}, {"a", "c", "b"}, true},
        {"never done: more hits than limits, none reaching a bin's best score", 2,
         {{nullptr, 0.9f}, {"a", 0.5f}, {"b", 0.6f}, {"c", 0.4f}, {nullptr, 0.8f}, {"d", 0.7f}},
         {"d", "b", "a", "c"}, false},
        {"limits 0: done at the first hit reaching the bin's best score", 0,
         {{nullptr, 0.9f}, {"a", 0.5f}, {"b", 0.9f}, {"c", 0.99f}}, {"b", "a"}, true},
        {"limits -1: done as a bin begins below the best hit", -1,
         {{nullptr, 0.9f}, {"a", 0.85f}, {nullptr, 0.8f}, {"b", 0.99f}}, {"a"}, true},
        {"limits 0 without a hit: never done", 0, {{nullptr, 0.9f}, {nullptr, 0.5f}}, {}, false},
        {"equal scores by ID", 10, {{nullptr, 1.0f}, {"b", 0.5f}, {"c", 0.5f}, {"a", 0.5f}}, {"a", "b", "c"}, false},
    };
    for (const Case& c : cases) {
        const BatchHits hits = replay(c.limits, c.events);
        EXPECT_EQ(idsOf(hits.sorted()), c.kept) << c.what;
        EXPECT_EQ(hits.closed(0.0f), c.done) << c.what;
        if (c.done) EXPECT_GT(hits.cut(0.0f), 1.0f) << c.what << ": a done query takes no more hits";
    }
}

TEST(BatchHits, BeyondTheTrackedLimitsHitsAreCounted) {
    // 70,000 limits: the hits reaching a bin's best score are counted, not kept in a heap.
    const int64_t limits = 70000;
    std::vector<BatchEvent> events = {{nullptr, 0.9f}};
    for (int64_t i = 0; i < limits; ++i) events.push_back({"m", 0.7f});
    EXPECT_FALSE(replay(limits, events).closed(0.0f));
    events.push_back({nullptr, 0.7f});
    EXPECT_TRUE(replay(limits, events).closed(0.0f));
    events.back() = {"n", 0.95f};
    events.push_back({"o", 0.95f});
    EXPECT_FALSE(replay(limits, events).closed(0.0f));  // two of 70,000 reach 0.9
}

TEST(CompareReportedIds, BytesOfTheReportedIdThenOfTheStoredOne) {
    struct Case {
        std::string a, b;
        int maxIdLength;
        int sign;
    };
    const Case cases[] = {
        {"AB", "ABC", 15, -1},               // a prefix first
        {"B", "AB", 15, 1},
        {"abc", "abc", 15, 0},
        {"Z", "a", 15, -1},                  // bytes, not letters
        {"zz", "\xc3\xa9", 15, -1},          // bytes as unsigned
        {"\xf0X", "\xef\xbf\xbeX", 15, -1},  // F0 is reported as U+FFFD (EF BF BD), before U+FFFE
        {"\xf0", "\x80", 15, 1},             // both U+FFFD: the stored bytes decide
        {"ABX", "ABY", 2, 0},                // both reported as "AB"
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOQ", 15, 0},  // the 16th byte is never reported
        {std::string("AB\0X", 4), "AB", 15, 0},           // bytes after the end are not the ID's
        {std::string("AC\0X", 4), "AB", 15, 1},
        {"AB\x01", "AB", 15, 1},
    };
    for (const auto& c : cases) {
        const int got = compareReportedIds(idRecord(c.a).data(), idRecord(c.b).data(), 2, c.maxIdLength);
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " / " << c.b;
        const int back = compareReportedIds(idRecord(c.b).data(), idRecord(c.a).data(), 2, c.maxIdLength);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " / " << c.a;
        // A list of one keeps the one of two tied hits that this order puts first, whichever comes first.
        std::string scratch;
        const std::string first(reportedId(idRecord(c.sign <= 0 ? c.a : c.b).data(), 2, c.maxIdLength, scratch));
        for (bool aFirst : {true, false}) {
            TopHits top(2, c.maxIdLength, 1);
            top.add(idRecord(aFirst ? c.a : c.b).data(), 0.5f);
            top.add(idRecord(aFirst ? c.b : c.a).data(), 0.5f);
            EXPECT_EQ(idsOf(top.sorted()), std::vector<std::string>{first}) << c.a << " / " << c.b;
        }
    }
}

namespace {
/// 33 molecules of popcount 20 against a query of bits 0..19: T00..T29
/// share 10 of its bits (each its own 10 private ones) and score 1/3, no two
/// alike enough to share a cluster; T30..T32 share 15 and score 0.6.
FingerprintStore::Molecules spreadTies(bool descending) {
    FingerprintStore::Molecules mols;
    for (int i = 0; i < 33; ++i) {
        std::string bits(1024, '0');
        const int shared = i < 30 ? 10 : 15;
        for (int b = 0; b < shared; ++b) bits[static_cast<size_t>((i * 7 + b * 3) % 20)] = '1';
        for (int b = 0; b < 20 - shared; ++b) bits[static_cast<size_t>(20 + 10 * i + b)] = '1';
        char id[8];
        std::snprintf(id, sizeof(id), "T%02d", i);
        mols.emplace_back(id, bits, "C");
    }
    if (descending) std::reverse(mols.begin(), mols.end());
    return mols;
}
}  // namespace

TEST(TopK, EqualScoresByIdInEveryModeAndBatch) {
    const std::string query = withOnes(20);
    for (bool descending : {false, true}) {
        const std::string path = ::testing::TempDir() + "korvane_topk.h5";
        {
            FingerprintStore store(path, 15, "w", 1024, "", "", 0.6f, "memory", false);
            store.AppendFingerprints(spreadTies(descending));
            store.performInnerClusteringAndWrite();
        }
        for (const char* mode : {"memory", "disk"}) {
            FPSearchEngine engine(path, mode);
            for (int k : {1, 3, 4, 7, 40}) {
                std::vector<std::string> expected = {"T30", "T31", "T32"};
                for (int i = 0; static_cast<int>(expected.size()) < std::min(k, 33); ++i) {
                    char id[8];
                    std::snprintf(id, sizeof(id), "T%02d", i);
                    expected.push_back(id);
                }
                expected.resize(static_cast<size_t>(std::min(k, 33)));
                const auto hits = engine.topK(query, k, 0.2f);
                EXPECT_EQ(idsOf(hits), expected) << mode << " k=" << k;
                const auto batch = engine.batchTopK({query, withOnes(21), query}, k, 0.2f);
                ASSERT_EQ(batch.size(), 3u);
                EXPECT_EQ(batch[0], hits) << mode << " k=" << k;
                EXPECT_EQ(batch[2], hits) << mode << " k=" << k;
            }
            EXPECT_TRUE(engine.topK(query, 0, 0.0f).empty());
            EXPECT_EQ(engine.batchTopK({query}, -1, 0.0f), std::vector<FPSearchEngine::Hits>(1));
        }
        std::remove(path.c_str());
    }
}

// Every metric's least common bits for a cut is the first c whose score
// reaches it, also when the cut is itself a score (the tie is admitted), and
// the product cut of a bin admits exactly those members.
TEST(Metric, LeastCommonBitsAndBinCutsAdmitExactlyTheScoresReachingTheCut) {
    const Metric metrics[] = {Metric::parse("tanimoto"), Metric::parse("dice"), Metric::parse("cosine"),
                              Metric::parse("tversky", 0.2, 0.9), Metric::parse("tversky", 1.0, 0.0),
                              Metric::parse("tversky", 0.0, 0.0)};
    for (const Metric& m : metrics) {
        for (uint64_t a = 0; a <= 40; ++a) {
            for (uint64_t b = 0; b <= 40; ++b) {
                const uint64_t most = std::min(a, b);
                std::vector<double> cuts = {0.0, 0.3, 0.5, 0.77, 1.0, 1.5};
                for (uint64_t c = 0; c <= most; ++c) cuts.push_back(m.score(c, a, b));
                Scoring scoring;
                scoring.qpop = a;
                scoring.metric = m;
                for (double x : cuts) {
                    uint64_t least = 0;
                    while (least <= most && m.score(least, a, b) < x) ++least;
                    ASSERT_EQ(m.leastCommon(a, b, x), least) << m.name() << " " << a << " " << b << " " << x;
                    if (m.kind == Metric::Kind::tanimoto) continue;
                    const float cut = scoring.binCut(b, x);
                    for (uint64_t c = 0; c <= most; ++c) {
                        ASSERT_EQ(productScore(c, a, b) >= cut, c >= least) << m.name() << " " << a << " " << b;
                        if (c >= least) ASSERT_GE(m.score(commonBits(a, b, productScore(c, a, b)), a, b), x);
                    }
                }
            }
        }
    }
    EXPECT_THROW(Metric::parse("jaccard"), std::invalid_argument);
    EXPECT_THROW(Metric::parse("tversky", -1.0, 0.5), std::invalid_argument);
}
