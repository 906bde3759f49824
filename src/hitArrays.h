// Hits of many queries as three flat arrays, built from the top-k walk and
// merged without a string or an object per hit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "searchHelper.h"

/// The best-first hits of n queries: query i's hits are rows offsets[i] to
/// offsets[i + 1] - 1. Row r's ID is ids[r * idWidth ...], the bytes of the
/// reported ID padded with NULs to idWidth (the longest ID of all rows, at
/// least 1); its score is scores[r]. Equal scores come in byte order of the
/// IDs, a prefix first.
struct HitArrays {
    std::vector<int64_t> offsets{0};
    size_t idWidth = 1;
    std::vector<char> ids;
    std::vector<double> scores;

    size_t queries() const { return offsets.size() - 1; }
    size_t rows() const { return scores.size(); }
};

/// Takes each query's TopHits as its walk ends and lays all of them out as
/// HitArrays once every query is done. take() may run in several threads at
/// once for different queries; a query never taken has no hits.
class HitArraysBuilder {
public:
    HitArraysBuilder(size_t queries, size_t idWords, int maxIdLength);
    /// ordered false: the hits in the order the walk found them (a set).
    void take(size_t query, const TopHits& top, bool ordered = true);
    /// The arrays; each query's part is released as it is copied.
    HitArrays finish();

private:
    struct Part {
        std::string idBytes;           // the query's IDs one after the other
        std::vector<uint16_t> idSizes;  // a reported ID has at most 3 * 1023 bytes
        std::vector<double> scores;
        size_t longest = 0;
    };
    size_t _idWords;
    int _maxIdLength;
    std::vector<Part> _parts;
};

/// HitArrays held elsewhere (a caller's arrays), read in place.
template <typename Score>
struct HitArraysView {
    const int64_t* offsets = nullptr;  // queries + 1 of them
    size_t queries = 0;
    const char* ids = nullptr;  // rows * idWidth bytes
    size_t idWidth = 0;
    const Score* scores = nullptr;
    size_t rows = 0;
};

/// The best k hits of each query from a and b, which answer the same
/// queries, as HitArrays: best first, equal scores by ID bytes (a prefix
/// first), and where even the IDs agree a's hit before b's. Each input must
/// already be in that order per query. std::invalid_argument, naming a or b,
/// for offsets that do not delimit the rows, a NaN score, hits out of order
/// or a different number of queries. k <= 0 keeps no hit.
template <typename Score>
HitArrays mergeTopK(const HitArraysView<Score>& a, const HitArraysView<Score>& b, int64_t k);
