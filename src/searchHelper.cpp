// The hit sinks and the order of reported IDs.
#include "searchHelper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string_view>

namespace {
// Above this many limits, a batch query counts its hits that reach a bin's
// best score instead of keeping its best `limits` scores.
const int64_t kTrackedLimit = 1 << 16;
}  // namespace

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

std::string_view reportedId(const uint64_t* record, size_t idWords, int maxIdLength, std::string& scratch) {
    const std::string_view stored = storedId(record, idWords, maxIdLength);
    if (isAscii(stored)) return stored;
    scratch = utils::toValidUtf8(std::string(stored));
    return scratch;
}

bool plainId(const uint64_t* record, size_t idWords, int maxIdLength) {
    const std::string_view id = storedId(record, idWords, maxIdLength);
    // A zero right after the ID also shows that it was not cut.
    const auto* bytes = reinterpret_cast<const char*>(record);
    return isAscii(id) && std::all_of(bytes + id.size(), bytes + idWords * 8, [](char b) { return b == 0; });
}

double Metric::score(uint64_t c, uint64_t a, uint64_t b) const {
    const double x = static_cast<double>(c), y = static_cast<double>(a), z = static_cast<double>(b);
    switch (kind) {
        case Kind::dice:
            return y + z > 0.0 ? 2 * x / (y + z) : 0.0;
        case Kind::cosine:
            return y * z > 0.0 ? x / std::sqrt(y * z) : 0.0;
        case Kind::tversky: {
            const double denominator = alpha * y + beta * z + (1 - alpha - beta) * x;
            return denominator > 0.0 ? x / denominator : 0.0;
        }
        case Kind::tanimoto:
        default:
            return y + z - x > 0.0 ? x / (y + z - x) : 0.0;
    }
}

uint64_t Metric::leastCommon(uint64_t a, uint64_t b, double x) const {
    // Scores grow with c, so the ones reaching x are those from some c on.
    uint64_t lo = 0, hi = std::min(a, b) + 1;  // score(hi) >= x, or hi = min(a, b) + 1
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (score(mid, a, b) >= x) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

const char* Metric::name() const {
    switch (kind) {
        case Kind::dice:
            return "dice";
        case Kind::cosine:
            return "cosine";
        case Kind::tversky:
            return "tversky";
        case Kind::tanimoto:
        default:
            return "tanimoto";
    }
}

Metric Metric::parse(const std::string& name, double alpha, double beta) {
    Metric m;
    if (name == "tanimoto") {
        m.kind = Kind::tanimoto;
    } else if (name == "dice") {
        m.kind = Kind::dice;
    } else if (name == "cosine") {
        m.kind = Kind::cosine;
    } else if (name == "tversky") {
        m.kind = Kind::tversky;
    } else {
        throw std::invalid_argument("metric must be 'tanimoto', 'dice', 'cosine' or 'tversky', not '" + name + "'");
    }
    if (!(std::isfinite(alpha) && std::isfinite(beta) && alpha >= 0 && beta >= 0)) {
        throw std::invalid_argument("the Tversky weights alpha and beta must be finite numbers of 0 or more");
    }
    m.alpha = alpha;
    m.beta = beta;
    return m;
}

TopHits::TopHits(size_t idWords, int maxIdLength, int64_t k, Scoring scoring)
    : _idWords(idWords), _maxIdLength(maxIdLength), _k(k > 0 ? static_cast<size_t>(k) : 0), _scoring(scoring) {}

int TopHits::_compareIds(const uint64_t* record, bool plain, uint32_t slot) const {
    const uint64_t* held = _ids.data() + slot * _idWords;
    if (plain && _plain[slot]) return compareIdWords(record, held, _idWords);
    return compareReportedIds(record, held, _idWords, _maxIdLength);
}

bool TopHits::before(uint32_t a, uint32_t b) const {
    if (_scores[a] != _scores[b]) return _scores[a] > _scores[b];
    return _compareIds(_ids.data() + a * _idWords, _plain[a] != 0, b) < 0;
}

void TopHits::add(const uint64_t* record, float s) {
    double score = s;
    if (_scoring.exact) {
        score = _scoring.score(record[_scoring.popIndex], s);
        if (score < _scoring.threshold) return;
    }
    // The heap's comparison puts the hit that ranks last at the front.
    auto worstFirst = [this](uint32_t a, uint32_t b) { return before(a, b); };
    if (_heap.size() < _k) {
        const auto slot = static_cast<uint32_t>(_scores.size());
        _ids.insert(_ids.end(), record, record + _idWords);
        _plain.push_back(plainId(record, _idWords, _maxIdLength));
        _scores.push_back(score);
        _heap.push_back(slot);
        // Ordered only once the list is full: until then every hit is kept,
        // and a threshold search that never fills it orders nothing.
        if (_heap.size() == _k) std::make_heap(_heap.begin(), _heap.end(), worstFirst);
        return;
    }
    if (_k == 0) return;
    const uint32_t worst = _heap.front();
    if (score < _scores[worst]) return;
    const bool plain = plainId(record, _idWords, _maxIdLength);
    if (score == _scores[worst] && _compareIds(record, plain, worst) >= 0) return;
    std::pop_heap(_heap.begin(), _heap.end(), worstFirst);
    std::copy(record, record + _idWords, _ids.begin() + static_cast<std::ptrdiff_t>(worst * _idWords));
    _plain[worst] = plain;
    _scores[worst] = score;
    std::push_heap(_heap.begin(), _heap.end(), worstFirst);
}

float TopHits::cut(float threshold) const {
    const bool full = _k > 0 && _heap.size() >= _k;
    if (_scoring.perBin()) {
        // An equal score may still win on its ID, so the cut admits it.
        const double x = full ? std::max(_scoring.threshold, _scores[_heap.front()]) : _scoring.threshold;
        if (x != _cutScore || _binPop != _cutPop) {
            _cutValue = _scoring.binCut(_binPop, x);
            _cutScore = x;
            _cutPop = _binPop;
        }
        return std::max(threshold, _cutValue);
    }
    if (!full) return threshold;
    const double worst = _scores[_heap.front()];
    return std::max(threshold, _scoring.exact ? exactCut(worst) : static_cast<float>(worst));
}

bool TopHits::closed(float best) const {
    if (_k == 0) return true;
    if (_heap.size() < _k) return false;
    const double worst = _scores[_heap.front()];
    // perBin: `best` is the product of some common bits in the bin being walked.
    if (_scoring.perBin()) return worst > _scoring.metric.score(commonBits(_scoring.qpop, _binPop, best),
                                                                 _scoring.qpop, _binPop);
    // Exact: a product of `best` may stand for a quotient a little above it.
    return _scoring.exact ? worst > static_cast<double>(best) * (1.0 + 0x1p-18) : worst > best;
}

std::vector<uint32_t> TopHits::_order() const {
    // Sorted by a key held beside each slot (score, then the first eight
    // bytes of a plain ID in the order they compare): thousands of hits share
    // a few hundred scores, and the key settles most ties without the IDs.
    struct Key {
        double score;
        uint64_t prefix;  // 0 for an ID that is not plain: before() decides
        uint32_t slot;
    };
    std::vector<Key> keys;
    keys.reserve(_heap.size());
    for (uint32_t h : _heap) {
        keys.push_back({_scores[h], _plain[h] ? idOrderWord(_ids[h * _idWords]) : 0, h});
    }
    std::sort(keys.begin(), keys.end(), [this](const Key& a, const Key& b) {
        if (a.score != b.score) return a.score > b.score;
        // Two plain IDs whose first bytes differ order as those bytes do.
        if (a.prefix != b.prefix && _plain[a.slot] && _plain[b.slot]) return a.prefix < b.prefix;
        return before(a.slot, b.slot);
    });
    std::vector<uint32_t> order(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].slot;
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

BatchHits::BatchHits(size_t idWords, int maxIdLength, int64_t limits)
    : _idWords(idWords), _maxIdLength(maxIdLength), _limits(limits), _tracking(limits > 0 && limits <= kTrackedLimit) {}

void BatchHits::enterBin(const dt_inner_clusters_fingerprints_maxscore& bin) {
    if (_done) return;
    _binScore = bin.score;
    if (!_tracking && _limits > 0) {
        _reaching = static_cast<int64_t>(
            std::count_if(_scores.begin(), _scores.end(), [this](float s) { return s >= _binScore; }));
    }
    _judge();
}

void BatchHits::add(const uint64_t* record, float s) {
    if (_done) return;
    _ids.insert(_ids.end(), record, record + _idWords);
    _scores.push_back(s);
    if (s > _maxScore) _maxScore = s;
    if (_tracking) {
        if (static_cast<int64_t>(_top.size()) < _limits) {
            _top.push_back(s);
            std::push_heap(_top.begin(), _top.end(), std::greater<float>());
        } else if (s > _top.front()) {
            std::pop_heap(_top.begin(), _top.end(), std::greater<float>());
            _top.back() = s;
            std::push_heap(_top.begin(), _top.end(), std::greater<float>());
        }
    } else if (s >= _binScore) {
        ++_reaching;
    }
    _judge();
}

void BatchHits::_judge() {
    if (_maxScore < _binScore) return;
    if (_limits <= 0) {
        _done = true;
    } else if (static_cast<int64_t>(_scores.size()) >= _limits) {
        // The limits-th best score, or the count of those reaching the bin's.
        _done = _tracking ? _top.front() >= _binScore : _reaching >= _limits;
    }
}

std::vector<std::tuple<std::string, float>> BatchHits::sorted() const {
    std::vector<uint32_t> order(_scores.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
        if (_scores[a] != _scores[b]) return _scores[a] > _scores[b];
        return compareReportedIds(_ids.data() + a * _idWords, _ids.data() + b * _idWords, _idWords, _maxIdLength) <
               0;
    });
    std::vector<std::tuple<std::string, float>> out;
    out.reserve(order.size());
    for (uint32_t h : order) {
        out.emplace_back(utils::toValidUtf8(std::string(storedId(_ids.data() + h * _idWords, _idWords, _maxIdLength))),
                         _scores[h]);
    }
    return out;
}
