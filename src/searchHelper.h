// Per-search scratch tables, the threshold steps and the batch record types.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib.h"

/// One 64-bit entry per cluster of every listed bin; view[i] is bin i's row.
struct PopcntCache {
    FreeArray<uint64_t> memory_owner;
    std::vector<uint64_t*> view;
};

/// One flag byte per cluster of every listed bin; view[i] is bin i's row.
struct ClustersDoneCache {
    FreeArray<unsigned char> memory_owner;
    std::vector<unsigned char*> view;
};

/// Zero-filled; throws std::bad_alloc when the block cannot be had.
PopcntCache create_popcnt_clusters_cache(const std::vector<dt_inner_clusters_fingerprints_maxscore>& bins);
ClustersDoneCache create_clusters_done_cache(const std::vector<dt_inner_clusters_fingerprints_maxscore>& bins);

/// The falling series of thresholds a stepped search walks.
struct ThresholdBuffer {
    float data[11];
    uint64_t size = 0;
};

/// 0.9, 0.8, ... (k * 0.1f in single precision) down to ceil(threshold * 10),
/// then threshold itself when the last step lies above it; threshold alone
/// when ceil(threshold * 10) exceeds 9.
ThresholdBuffer generate_threshold_steps(float threshold);

/// The hits of one search: each hit's ID-area words and its score. IDs are
/// decoded only for the hits returned, and the best scores are tracked so
/// that "at least `limits` hits score x or more" costs O(1).
class HitList {
public:
    HitList(size_t idWords, int64_t limits);
    /// record points at a CFP record (its ID area first).
    void add(const uint64_t* record, float score);
    size_t size() const { return _scores.size(); }
    float maxScore() const { return _maxScore; }
    /// atLeast is O(1): the best `limits` scores are tracked.
    bool tracking() const { return _tracking; }
    /// At least `limits` hits score x or more (always true when limits <= 0).
    bool atLeast(float x) const;
    /// The best `keep` hits (every hit when keep is negative or larger than
    /// the list), best first; equal scores in no defined order. IDs are
    /// valid UTF-8: stray bytes read as U+FFFD.
    std::vector<std::tuple<std::string, float>> best(int64_t keep, int maxIdLength) const;

private:
    size_t _idWords;
    int64_t _limits;
    bool _tracking;  // _top holds the best `limits` scores
    float _maxScore = 0.0f;
    std::vector<uint64_t> _ids;
    std::vector<float> _scores;
    std::vector<float> _top;  // min-heap
};

/// Orders two records by the ID that search reports for them (the ID area's
/// bytes before the first zero, at most maxIdLength of them, stray bytes read
/// as U+FFFD), compared byte by byte; records whose reported IDs agree are
/// ordered by their stored bytes, so the order never depends on storage.
/// Negative, zero or positive, as memcmp.
int compareReportedIds(const uint64_t* a, const uint64_t* b, size_t idWords, int maxIdLength);

/// How a search scores the hits it keeps. Native: the single-precision
/// product (float)c * table[a + b - c] that every kernel computes. Exact:
/// the double-precision quotient c / (a + b - c) (0 when a + b - c = 0), as
/// RDKit's TanimotoSimilarity reports it, admitted when it is at least a
/// double threshold. The kernels still compute the product; an exact sink
/// lowers every cut it gives them a little (exactCut), so they keep every
/// record that the quotient admits, and judges each kept one by its quotient.
struct Scoring {
    bool exact = false;
    uint64_t qpop = 0;       // the query's popcount
    size_t popIndex = 0;     // popcount word of a record
    double threshold = 0.0;  // exact: the quotient's threshold
};

/// The double quotient of a record that the kernels scored s against a query
/// of popcount qpop. The product is within a few units in the last place of
/// c / (a + b - c), and (a + b) / (1 + s) * s recovers c far closer than 1/2.
inline double exactScore(uint64_t qpop, uint64_t rpop, float s) {
    const double both = static_cast<double>(qpop + rpop);
    const double c = std::nearbyint(both * s / (1.0 + s));
    const double d = both - c;
    return d > 0 ? c / d : 0.0;
}

/// A single-precision cut at most x that no product of a record whose
/// quotient reaches x falls below (the product's error is under 2^-21).
inline float exactCut(double x) {
    if (x <= 0) return static_cast<float>(x);
    return std::nextafter(static_cast<float>(x * (1.0 - 0x1p-18)), 0.0f);
}

/// The best `k` hits of one search and nothing else: at most k are held, so
/// memory follows k, not the number of hits. Equal scores rank by reported
/// ID (compareReportedIds), so which hits are kept never depends on the order
/// they arrive in.
class TopHits {
public:
    /// k <= 0 keeps nothing.
    TopHits(size_t idWords, int maxIdLength, int64_t k, Scoring scoring = {});
    /// record points at a CFP record (its ID area first), s its product
    /// score. Kept while fewer than k are held, else when it ranks before the
    /// worst held hit, which then goes. Exact scoring keeps it only when its
    /// quotient reaches the threshold.
    void add(const uint64_t* record, float s);
    size_t size() const { return _heap.size(); }
    /// How many more hits are kept before the list is full.
    size_t room() const { return _k - _heap.size(); }
    /// The lowest product score a new hit may have and still be kept, given
    /// that hits must reach threshold: the k-th best score once k are held
    /// (an equal score may still win on its ID), threshold before.
    float cut(float threshold) const;
    /// No hit whose product score is `best` or less can be kept any more.
    bool closed(float best) const;
    /// The hits held, best first, equal scores by reported ID. IDs are valid
    /// UTF-8: stray bytes read as U+FFFD.
    std::vector<std::tuple<std::string, float>> sorted() const;
    /// sorted() with the scores as held: the quotients of exact scoring.
    std::vector<std::tuple<std::string, double>> sortedExact() const;

private:
    /// Slot a ranks before slot b.
    bool before(uint32_t a, uint32_t b) const;
    std::vector<uint32_t> _order() const;
    size_t _idWords;
    int _maxIdLength;
    size_t _k;
    Scoring _scoring;
    std::vector<uint64_t> _ids;   // slot s: words s * _idWords ...
    std::vector<double> _scores;  // slot s: the product (widened) or the quotient
    std::vector<uint32_t> _heap;  // slots, the worst ranked first
};

/// Counts hits instead of keeping them: a sink for the top-k walk whose cut
/// never rises, so every member reaching the threshold is counted.
struct HitCounter {
    uint64_t count = 0;
    Scoring scoring{};
    float cut(float threshold) const { return threshold; }
    bool closed(float) const { return false; }
    size_t room() const { return SIZE_MAX; }
    void add(const uint64_t* record, float s) {
        if (!scoring.exact || exactScore(scoring.qpop, record[scoring.popIndex], s) >= scoring.threshold) ++count;
    }
};

/// One query of a batch top-k search during its group's walk.
struct TopKQuery {
    const uint64_t* cfp;  // the query's CFP record
    size_t position;      // index of the query in the caller's list
    TopHits hits;
};

/// The queries of one popcount of a batch top-k search, walked together.
struct TopKGroup {
    std::vector<TopKQuery> queries;
    uint64_t popCount;
    std::vector<dt_inner_clusters_fingerprints_maxscore> bins;
};

/// The state of one query of a batch during its group's walk.
struct dt_batch_query_data {
    uint64_t* cfp;  // the query's CFP record
    size_t position;  // index of the query in the caller's list
    bool done;
    HitList results;
};

/// The queries of one popcount, walked together.
struct dt_batch_data {
    std::vector<dt_batch_query_data> qdata;
    uint64_t popCount;
    std::vector<dt_inner_clusters_fingerprints_maxscore> filteredPopCountBinsWithMaxScore;
};
