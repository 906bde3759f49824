// Scratch tables laid over a filtered bin list, the threshold steps and the hit lists.
#include "searchHelper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <string_view>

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

namespace {
/// The bytes of a record's ID that search reports, before the U+FFFD
/// replacement: as utils::getMolIdFromCompactFPArray, without a copy.
std::string_view storedId(const uint64_t* record, size_t idWords, int maxIdLength) {
    const auto* bytes = reinterpret_cast<const char*>(record);
    const size_t most = static_cast<size_t>(std::max(0, maxIdLength));
    const size_t window = std::min(most + 1, idWords * 8);
    const void* zero = std::memchr(bytes, 0, window);
    const size_t len = zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : window;
    return {bytes, std::min(len, most)};
}

bool isAscii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}
}  // namespace

int compareReportedIds(const uint64_t* a, const uint64_t* b, size_t idWords, int maxIdLength) {
    const std::string_view x = storedId(a, idWords, maxIdLength);
    const std::string_view y = storedId(b, idWords, maxIdLength);
    // Text that is already UTF-8 is reported as stored; ASCII is the common case
    // and needs no copy. (string_view compares bytes as unsigned char.)
    if (!isAscii(x) || !isAscii(y)) {
        const int reported = utils::toValidUtf8(std::string(x)).compare(utils::toValidUtf8(std::string(y)));
        if (reported != 0) return reported;
    }
    return x.compare(y);
}

TopHits::TopHits(size_t idWords, int maxIdLength, int64_t k, Scoring scoring)
    : _idWords(idWords), _maxIdLength(maxIdLength), _k(k > 0 ? static_cast<size_t>(k) : 0), _scoring(scoring) {}

bool TopHits::before(uint32_t a, uint32_t b) const {
    if (_scores[a] != _scores[b]) return _scores[a] > _scores[b];
    return compareReportedIds(_ids.data() + a * _idWords, _ids.data() + b * _idWords, _idWords, _maxIdLength) < 0;
}

void TopHits::add(const uint64_t* record, float s) {
    double score = s;
    if (_scoring.exact) {
        score = exactScore(_scoring.qpop, record[_scoring.popIndex], s);
        if (score < _scoring.threshold) return;
    }
    // The heap's comparison puts the hit that ranks last at the front.
    auto worstFirst = [this](uint32_t a, uint32_t b) { return before(a, b); };
    if (_heap.size() < _k) {
        const auto slot = static_cast<uint32_t>(_scores.size());
        _ids.insert(_ids.end(), record, record + _idWords);
        _scores.push_back(score);
        _heap.push_back(slot);
        std::push_heap(_heap.begin(), _heap.end(), worstFirst);
        return;
    }
    if (_k == 0) return;
    const uint32_t worst = _heap.front();
    if (score < _scores[worst]) return;
    if (score == _scores[worst] &&
        compareReportedIds(record, _ids.data() + worst * _idWords, _idWords, _maxIdLength) >= 0) {
        return;
    }
    std::pop_heap(_heap.begin(), _heap.end(), worstFirst);
    std::copy(record, record + _idWords, _ids.begin() + static_cast<std::ptrdiff_t>(worst * _idWords));
    _scores[worst] = score;
    std::push_heap(_heap.begin(), _heap.end(), worstFirst);
}

float TopHits::cut(float threshold) const {
    if (_k == 0 || _heap.size() < _k) return threshold;
    const double worst = _scores[_heap.front()];
    return std::max(threshold, _scoring.exact ? exactCut(worst) : static_cast<float>(worst));
}

bool TopHits::closed(float best) const {
    if (_k == 0) return true;
    if (_heap.size() < _k) return false;
    const double worst = _scores[_heap.front()];
    // Exact: a product of `best` may stand for a quotient a little above it.
    return _scoring.exact ? worst > static_cast<double>(best) * (1.0 + 0x1p-18) : worst > best;
}

std::vector<uint32_t> TopHits::_order() const {
    std::vector<uint32_t> order(_heap);
    std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) { return before(a, b); });
    return order;
}

std::vector<std::tuple<std::string, float>> TopHits::sorted() const {
    std::vector<std::tuple<std::string, float>> out;
    for (uint32_t h : _order()) {
        out.emplace_back(utils::toValidUtf8(std::string(storedId(_ids.data() + h * _idWords, _idWords, _maxIdLength))),
                         static_cast<float>(_scores[h]));
    }
    return out;
}

std::vector<std::tuple<std::string, double>> TopHits::sortedExact() const {
    std::vector<std::tuple<std::string, double>> out;
    for (uint32_t h : _order()) {
        out.emplace_back(utils::toValidUtf8(std::string(storedId(_ids.data() + h * _idWords, _idWords, _maxIdLength))),
                         _scores[h]);
    }
    return out;
}
