// Scratch tables laid over a filtered bin list, and the threshold steps.
#include "searchHelper.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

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

namespace {
// Above this many, the best scores are counted when needed instead of kept.
const int64_t kTrackedLimit = 1 << 16;
}  // namespace

HitList::HitList(size_t idWords, int64_t limits)
    : _idWords(idWords), _limits(limits), _tracking(limits > 0 && limits <= kTrackedLimit) {}

void HitList::add(const uint64_t* record, float score) {
    _ids.insert(_ids.end(), record, record + _idWords);
    _scores.push_back(score);
    if (score > _maxScore) _maxScore = score;
    if (!_tracking) return;
    if (static_cast<int64_t>(_top.size()) < _limits) {
        _top.push_back(score);
        std::push_heap(_top.begin(), _top.end(), std::greater<float>());
    } else if (score > _top.front()) {
        std::pop_heap(_top.begin(), _top.end(), std::greater<float>());
        _top.back() = score;
        std::push_heap(_top.begin(), _top.end(), std::greater<float>());
    }
}

bool HitList::atLeast(float x) const {
    if (_limits <= 0) return true;
    if (static_cast<int64_t>(_scores.size()) < _limits) return false;
    if (_tracking) return _top.front() >= x;  // the limits-th best score
    const int64_t n = std::count_if(_scores.begin(), _scores.end(), [x](float s) { return s >= x; });
    return n >= _limits;
}

std::vector<std::tuple<std::string, float>> HitList::best(int64_t keep, int maxIdLength) const {
    const size_t n = _scores.size();
    const size_t k = keep < 0 ? n : std::min(n, static_cast<size_t>(keep));
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    auto better = [this](uint32_t a, uint32_t b) { return _scores[a] > _scores[b]; };
    if (k < n) std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), better);
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), better);
    std::vector<std::tuple<std::string, float>> out;
    out.reserve(k);
    for (size_t i = 0; i < k; ++i) {
        const uint32_t h = order[i];
        // An ID cut inside a character, or never UTF-8, still comes back as text.
        out.emplace_back(utils::toValidUtf8(utils::getMolIdFromCompactFPArray(_ids.data() + h * _idWords,
                                                                              maxIdLength, static_cast<int>(_idWords))),
                         _scores[h]);
    }
    return out;
}
