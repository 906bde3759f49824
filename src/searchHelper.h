// Per-search scratch tables, the threshold steps and the batch record types.
#pragma once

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
