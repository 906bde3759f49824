// Scratch tables laid over a filtered bin list, and the threshold steps.
#include "searchHelper.h"

#include <cmath>

namespace {
template <typename T, typename Cache>
Cache makeCache(const std::vector<dt_inner_clusters_fingerprints_maxscore>& bins) {
    size_t total = 0;
    for (const auto& b : bins) total += b.inner_clusters_fingerprints.num_clusters;
    Cache cache;
    cache.memory_owner.reset(static_cast<T*>(std::calloc(total, sizeof(T))));
    if (total > 0 && !cache.memory_owner) throw std::bad_alloc();
    cache.view.reserve(bins.size());
    T* row = cache.memory_owner.get();
    for (const auto& b : bins) {
        cache.view.push_back(row);
        if (row) row += b.inner_clusters_fingerprints.num_clusters;
    }
    return cache;
}
}  // namespace

PopcntCache create_popcnt_clusters_cache(const std::vector<dt_inner_clusters_fingerprints_maxscore>& bins) {
    return makeCache<uint64_t, PopcntCache>(bins);
}

ClustersDoneCache create_clusters_done_cache(const std::vector<dt_inner_clusters_fingerprints_maxscore>& bins) {
    return makeCache<unsigned char, ClustersDoneCache>(bins);
}

ThresholdBuffer generate_threshold_steps(float threshold) {
    const float kStep = 0.1f;
    ThresholdBuffer steps;
    const float tenthCeil = std::ceil(threshold * 10.0f);
    // Also catches NaN and values too large for an int.
    if (!(tenthCeil <= 9.0f)) {
        steps.data[steps.size++] = threshold;
        return steps;
    }
    const int minTenth = tenthCeil < 0.0f ? 0 : static_cast<int>(tenthCeil);
    for (int tenth = 9; tenth >= minTenth; --tenth) steps.data[steps.size++] = static_cast<float>(tenth) * kStep;
    if (steps.data[steps.size - 1] > threshold) steps.data[steps.size++] = threshold;
    return steps;
}
