// The sinks that searches hand their hits to, the ID order of equal scores and
// the records of a batch's popcount groups.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib.h"

/// Orders two records by the ID that search reports for them (the ID area's
/// bytes before the first zero, at most maxIdLength of them, stray bytes read
/// as U+FFFD), compared byte by byte; records whose reported IDs agree are
/// ordered by their stored bytes, so the order never depends on storage.
/// Negative, zero or positive, as memcmp.
int compareReportedIds(const uint64_t* a, const uint64_t* b, size_t idWords, int maxIdLength);

/// The bytes of the ID that search reports for a record, the text that
/// compareReportedIds orders. ASCII, the common case, is viewed where it is
/// stored; other text is made valid UTF-8 in scratch, which the view then shows.
std::string_view reportedId(const uint64_t* record, size_t idWords, int maxIdLength, std::string& scratch);

/// The ID area holds ASCII reported as stored (no byte above 0x7F, at most
/// maxIdLength bytes before the first zero) and only zeros after it, as the
/// store writes IDs. Two such IDs order as their areas' bytes do, so they
/// compare a word at a time (compareIdWords) instead of as text.
bool plainId(const uint64_t* record, size_t idWords, int maxIdLength);

/// An ID-area word as a number that orders as its bytes do (the first byte
/// in memory the most significant).
inline uint64_t idOrderWord(uint64_t w) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(w);
#else
    return w;
#endif
}

/// compareReportedIds for two plain IDs (plainId).
inline int compareIdWords(const uint64_t* a, const uint64_t* b, size_t idWords) {
    for (size_t w = 0; w < idWords; ++w) {
        if (a[w] != b[w]) return idOrderWord(a[w]) < idOrderWord(b[w]) ? -1 : 1;
    }
    return 0;
}

/// The similarity a search ranks by, from the common on bits c and the
/// popcounts a (the query's) and b (the record's), in double precision as
/// RDKit's TanimotoSimilarity, DiceSimilarity, CosineSimilarity and
/// TverskySimilarity(query, record, alpha, beta) compute it. Each grows with c
/// while a and b stay fixed, so within a popcount bin it orders the members as
/// their Tanimoto products do and a cut on it is a least number of common bits.
struct Metric {
    enum class Kind : uint8_t { tanimoto, dice, cosine, tversky };
    Kind kind = Kind::tanimoto;
    double alpha = 1.0;  // tversky: the weight of the query's own bits
    double beta = 1.0;   // tversky: the weight of the record's own bits

    double score(uint64_t c, uint64_t a, uint64_t b) const;
    /// The fewest common bits c <= min(a, b) that score x or more; min(a, b) + 1 when none does.
    uint64_t leastCommon(uint64_t a, uint64_t b, double x) const;
    /// The kind's name as callers write it, "tanimoto" ... "tversky".
    const char* name() const;
    /// A kind by name; throws std::invalid_argument for an unknown one or
    /// for Tversky weights that are negative or not finite.
    static Metric parse(const std::string& name, double alpha = 1.0, double beta = 1.0);
};

/// The common bits of a record of popcount rpop whose product score against
/// a query of popcount qpop is s. The product is within a few units in the
/// last place of c / (a + b - c), and (a + b) / (1 + s) * s recovers c far
/// closer than 1/2.
inline uint64_t commonBits(uint64_t qpop, uint64_t rpop, float s) {
    const double both = static_cast<double>(qpop + rpop);
    return static_cast<uint64_t>(std::nearbyint(both * s / (1.0 + s)));
}

/// The single-precision product score of c common bits, as every kernel
/// computes it: (float)c * (1.0f / (float)(a + b - c)), 0 when a + b - c = 0.
inline float productScore(uint64_t c, uint64_t a, uint64_t b) {
    const uint64_t n = a + b - c;
    return static_cast<float>(c) * (n ? 1.0f / static_cast<float>(n) : 0.0f);
}

/// A single-precision cut at most x that no product of a record whose
/// quotient reaches x falls below (the product's error is under 2^-21).
inline float exactCut(double x) {
    if (x <= 0) return static_cast<float>(x);
    return std::nextafter(static_cast<float>(x * (1.0 - 0x1p-18)), 0.0f);
}

/// How a search scores the hits it keeps. Native: the single-precision
/// product (float)c * table[a + b - c] that every kernel computes. Exact:
/// the double-precision quotient of the metric, admitted when it is at least
/// a double threshold. The kernels still compute the Tanimoto product. For
/// Tanimoto an exact sink lowers every cut it gives them a little (exactCut),
/// so they keep every record that the quotient admits, and judges each kept
/// one by its quotient. Other metrics are cut bin by bin (perBin): in a bin of
/// popcount p the product of the least common bits that reach the metric's
/// cut admits exactly the members that score it.
struct Scoring {
    bool exact = false;
    uint64_t qpop = 0;       // the query's popcount
    size_t popIndex = 0;     // popcount word of a record
    double threshold = 0.0;  // exact: the quotient's threshold
    Metric metric{};

    bool perBin() const { return metric.kind != Metric::Kind::tanimoto; }
    /// The exact score of a record of popcount rpop that the kernels scored s.
    double score(uint64_t rpop, float s) const { return metric.score(commonBits(qpop, rpop, s), qpop, rpop); }
    /// The threshold the walk and its kernels take: lowered for exact
    /// Tanimoto scoring, 0 for the metrics that the sinks cut bin by bin.
    float walkThreshold() const {
        if (perBin()) return 0.0f;
        return exact ? exactCut(threshold) : static_cast<float>(threshold);
    }
    /// The product cut that admits, in a bin of popcount p, exactly the
    /// members scoring x or more (INFINITY when none can).
    float binCut(uint64_t p, double x) const {
        const uint64_t c = metric.leastCommon(qpop, p, x);
        return c > std::min(qpop, p) ? INFINITY : productScore(c, qpop, p);
    }
};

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
    /// The walk comes to bin: the cuts of a metric other than Tanimoto are its own.
    void enterBin(const dt_inner_clusters_fingerprints_maxscore& bin) {
        _binPop = static_cast<uint64_t>(bin.inner_clusters_fingerprints.popCount);
    }
    const Scoring& scoring() const { return _scoring; }
    /// The hits held, best first, equal scores by reported ID. IDs are valid
    /// UTF-8: stray bytes read as U+FFFD.
    std::vector<std::tuple<std::string, float>> sorted() const;
    /// sorted() with the scores as held: the quotients of exact scoring.
    std::vector<std::tuple<std::string, double>> sortedExact() const;
    /// f(ID-area words, score as held) for every hit, in the order of sorted().
    template <typename F>
    void forEachSorted(F&& f) const {
        for (uint32_t h : _order()) f(_ids.data() + h * _idWords, _scores[h]);
    }
    /// forEachSorted without the sort: the hits in the order they came, for
    /// answers that are a set (a screen's), where ordering a million of them
    /// would cost more than finding them.
    template <typename F>
    void forEachHeld(F&& f) const {
        for (uint32_t h : _heap) f(_ids.data() + h * _idWords, _scores[h]);
    }

private:
    /// Slot a ranks before slot b.
    bool before(uint32_t a, uint32_t b) const;
    /// The ID of record ranks before (negative), with or after slot's.
    int _compareIds(const uint64_t* record, bool plain, uint32_t slot) const;
    std::vector<uint32_t> _order() const;
    size_t _idWords;
    int _maxIdLength;
    size_t _k;
    Scoring _scoring;
    std::vector<uint64_t> _ids;   // slot s: words s * _idWords ...
    std::vector<uint8_t> _plain;  // slot s: its ID is plainId
    std::vector<double> _scores;  // slot s: the product (widened) or the quotient
    std::vector<uint32_t> _heap;  // slots; once k are held, a heap with the worst ranked first
    uint64_t _binPop = 0;         // the popcount of the bin being walked
    // perBin: the last cut given, for the score and bin it was worked out for.
    mutable double _cutScore = NAN;
    mutable uint64_t _cutPop = 0;
    mutable float _cutValue = 0.0f;
};

/// Counts hits instead of keeping them: a sink for the top-k walk whose cut
/// never rises, so every member reaching the threshold is counted.
struct HitCounter {
    uint64_t count = 0;
    Scoring scoring{};
    float binCut = 0.0f;  // perBin: the cut of the bin being walked
    float cut(float threshold) const { return scoring.perBin() ? std::max(threshold, binCut) : threshold; }
    bool closed(float) const { return false; }
    size_t room() const { return SIZE_MAX; }
    void enterBin(const dt_inner_clusters_fingerprints_maxscore& bin) {
        if (scoring.perBin()) {
            binCut = scoring.binCut(static_cast<uint64_t>(bin.inner_clusters_fingerprints.popCount), scoring.threshold);
        }
    }
    void add(const uint64_t* record, float s) {
        if (!scoring.exact || scoring.score(record[scoring.popIndex], s) >= scoring.threshold) ++count;
    }
};

/// The hits of one query of batchSearch: every hit the walk brings until
/// the query is done. It is done once `limits` of its hits (any number when
/// limits <= 0) score at least the best score s of the bin being walked
/// (the bin's min/max popcount quotient) and its best hit reaches s, judged
/// when the walk comes to a bin and after each hit; so the hits kept depend
/// on their order, and the walk must bring a bin's hits in stored order.
/// Every hit the walk brings before that is kept, as one search would find it.
class BatchHits {
public:
    BatchHits(size_t idWords, int maxIdLength, int64_t limits);
    /// The walk comes to bin (in the order of the filtered list, every bin).
    void enterBin(const dt_inner_clusters_fingerprints_maxscore& bin);
    void add(const uint64_t* record, float s);
    /// Nothing more is kept once the query is done.
    float cut(float threshold) const { return _done ? INFINITY : threshold; }
    bool closed(float) const { return _done; }
    size_t room() const { return SIZE_MAX; }
    size_t size() const { return _scores.size(); }
    /// Every hit kept, best first, equal scores by reported ID.
    std::vector<std::tuple<std::string, float>> sorted() const;

private:
    void _judge();
    size_t _idWords;
    int _maxIdLength;
    int64_t _limits;
    bool _tracking;  // _top holds the best `limits` scores
    float _binScore = 0.0f;
    float _maxScore = 0.0f;
    bool _done = false;
    int64_t _reaching = 0;  // without _top: how many hits score _binScore or more
    std::vector<uint64_t> _ids;  // hit h: words h * _idWords ...
    std::vector<float> _scores;
    std::vector<float> _top;  // min-heap
};

/// One query of a batch during its group's walk, its hits in a sink.
template <typename Sink>
struct GroupQuery {
    const uint64_t* cfp;  // the query's CFP record
    size_t position;      // index of the query in the caller's list
    Sink hits;
};

/// The queries of one popcount of a batch, walked together.
template <typename Sink>
struct QueryGroup {
    std::vector<GroupQuery<Sink>> queries;
    uint64_t popCount;
    std::vector<dt_inner_clusters_fingerprints_maxscore> bins;
};
