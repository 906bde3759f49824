// Per-search scratch tables, the threshold steps and the batch record types.
#pragma once

#include <cstdint>
#include <string>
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

/// One hit of one query in a batch.
struct dt_result {
    std::string* id;  // owned
    float score;
};

/// The state of one query of a batch during its group's walk.
struct dt_batch_query_data {
    uint64_t* cfp;  // the query's CFP record
    bool done;
    float max_coeff;
    int results_size;
    dt_result* results;  // realloc'ed
    size_t results_capacity;
    size_t position;  // index of the query in the caller's list
};

/// The queries of one popcount, walked together.
struct dt_batch_data {
    dt_batch_query_data* qdata;  // realloc'ed
    int qsize;
    uint64_t popCount;
    std::vector<dt_inner_clusters_fingerprints_maxscore> filteredPopCountBinsWithMaxScore;
};
