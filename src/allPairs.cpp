// The all-against-all search: every pair of molecules scoring a threshold or
// more, bin against bin. A pair of clusters whose fingerprints share too few
// bits rules out every pair of their members at once, and a member whose
// bits meet too few of a cluster's rules out that cluster's members; each
// pair is scored once.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "searchEngine.h"
#include "walkGroups.h"

namespace {
/// Clusters of the left side that one thread takes at a time: few enough
/// that threads end together, enough that each hands back one list.
constexpr uint64_t kPairClusters = 16;
/// Cluster bounds worked out at once.
constexpr size_t kPairBoundChunk = 512;

/// A right bin a left bin can reach, and the fewest common bits a pair of
/// their members needs.
struct Reach {
    size_t right;
    uint64_t least;
};
}  // namespace

std::vector<FPSearchEngine::PairBin> FPSearchEngine::_pairBins() const {
    if (!_loaded->membersLoaded) {
        throw std::runtime_error("The all-against-all search needs the molecules in memory: open the engine in "
                                 "memory mode");
    }
    const std::vector<int>& popCounts = _reader->bins();
    std::vector<size_t> order(popCounts.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return popCounts[a] < popCounts[b]; });
    std::vector<PairBin> out;
    uint64_t members = 0, clusters = 0;
    for (size_t i : order) {
        const dt_inner_clusters_fingerprints& bin = _loaded->bins[i];
        // Members no cluster covers are not searched, so they are in no pair
        // either; nor are empty fingerprints, which are never clustered.
        if (bin.num_clusters == 0 || !bin.clusterFp || !bin.fp) continue;
        const uint64_t covered = bin.clusterFp[(bin.num_clusters - 1) * _layout.recordWords] / _layout.recordWords;
        out.push_back({&bin, static_cast<uint64_t>(bin.popCount), covered, members, clusters});
        members += covered;
        clusters += bin.num_clusters;
    }
    if (members > std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("The all-against-all search numbers at most 2^32 - 1 molecules");
    }
    return out;
}

uint64_t FPSearchEngine::_clusterCount(const std::vector<PairBin>& bins) {
    return bins.empty() ? 0 : bins.back().firstCluster + bins.back().bin->num_clusters;
}

uint64_t FPSearchEngine::pairClusters() {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    return _clusterCount(_pairBins());
}

FPSearchEngine::PairMolecules FPSearchEngine::pairMolecules(bool withWords) {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    const std::vector<PairBin> views = _pairBins();
    PairMolecules out;
    const uint64_t members = views.empty() ? 0 : views.back().firstMember + views.back().members;
    std::string scratch;
    for (const PairBin& view : views) {
        for (uint64_t m = 0; m < view.members; ++m) {
            const uint64_t* record = view.bin->fp + m * _layout.recordWords;
            out.idWidth = std::max(out.idWidth, reportedId(record, _layout.idWords, _layout.idChars, scratch).size());
        }
    }
    out.ids.assign(members * out.idWidth, '\0');
    out.popcounts.reserve(members);
    if (withWords) out.words.reserve(members * _layout.fpWords);
    size_t at = 0;
    for (const PairBin& view : views) {
        for (uint64_t m = 0; m < view.members; ++m, ++at) {
            const uint64_t* record = view.bin->fp + m * _layout.recordWords;
            const std::string_view id = reportedId(record, _layout.idWords, _layout.idChars, scratch);
            std::copy(id.begin(), id.end(), out.ids.begin() + static_cast<std::ptrdiff_t>(at * out.idWidth));
            out.popcounts.push_back(static_cast<uint32_t>(record[_layout.popIndex]));
            if (withWords) {
                out.words.insert(out.words.end(), record + _layout.idWords, record + _layout.idWords + _layout.fpWords);
            }
        }
    }
    return out;
}

SimilarPairs FPSearchEngine::similarPairs(FPSearchEngine& right, double threshold, const Metric& metric,
                                          uint64_t firstCluster, uint64_t lastCluster, int workers) {
    const bool same = &right == this;
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    StoreReader::Access access(*_reader, StoreReader::Access::Kind::search);
    std::shared_lock<std::shared_mutex> useRight(right._engineMutex, std::defer_lock);
    std::unique_ptr<StoreReader::Access> rightAccess;
    if (!same) {
        useRight.lock();
        right._checkOpen();
        rightAccess = std::make_unique<StoreReader::Access>(*right._reader, StoreReader::Access::Kind::search);
        if (right._layout.fpWords != _layout.fpWords) {
            throw std::invalid_argument("The two databases hold fingerprints of different lengths");
        }
    }
    if (!(threshold > 0.0 && threshold <= 1.0)) {
        throw std::invalid_argument("The all-against-all search takes a threshold above 0 and at most 1");
    }
    // Each side numbered as it numbers its own molecules.
    const std::vector<PairBin> left = _pairBins();
    const std::vector<PairBin> rightBins = same ? left : right._pairBins();
    lastCluster = std::min(lastCluster, _clusterCount(left));
    SimilarPairs all;
    if (firstCluster >= lastCluster) return all;

    // An asymmetric metric (Tversky with unequal weights) scores each pair
    // both ways; each way that reaches the threshold is an entry.
    const bool symmetric = metric.kind != Metric::Kind::tversky || metric.alpha == metric.beta;
    std::vector<std::vector<Reach>> reach(left.size());
    for (size_t l = 0; l < left.size(); ++l) {
        for (size_t r = 0; r < rightBins.size(); ++r) {
            const uint64_t p = left[l].p, q = rightBins[r].p;
            // Within one file each pair of bins once: the right one at the same popcount or above.
            if (same && r < l) continue;
            uint64_t least = metric.leastCommon(p, q, threshold);
            if (!symmetric) least = std::min(least, metric.leastCommon(q, p, threshold));
            if (least <= std::min(p, q)) reach[l].push_back({r, least});
        }
    }

    const size_t cfp = _layout.recordWords, off = _layout.idWords, words = _layout.fpWords;
    const uint64_t items = (lastCluster - firstCluster + kPairClusters - 1) / kPairClusters;
    std::vector<SimilarPairs> parts(items);
    walkGroups(items, _reader->filename(), workers, [&](size_t item) {
        SimilarPairs& out = parts[item];
        std::vector<uint64_t> bounds(kPairBoundChunk), common, memberBounds;
        std::vector<size_t> candidates;
        auto emit = [&](uint64_t a, uint64_t b, uint64_t c, uint64_t p, uint64_t q) {
            const double s = metric.score(c, p, q);
            const double back = symmetric ? s : metric.score(c, q, p);
            if (s < threshold && back < threshold) return;
            out.rows.push_back(static_cast<uint32_t>(a));
            out.cols.push_back(static_cast<uint32_t>(b));
            out.scores.push_back(s >= threshold ? s : NAN);
            if (!symmetric) out.backScores.push_back(back >= threshold ? back : NAN);
        };
        const uint64_t from = firstCluster + item * kPairClusters;
        const uint64_t to = std::min(lastCluster, from + kPairClusters);
        for (uint64_t g = from; g < to; ++g) {
            const size_t l = static_cast<size_t>(
                std::upper_bound(left.begin(), left.end(), g,
                                 [](uint64_t x, const PairBin& b) { return x < b.firstCluster; }) -
                left.begin() - 1);
            const PairBin& lb = left[l];
            const dt_inner_clusters_fingerprints& lbin = *lb.bin;
            const size_t a = static_cast<size_t>(g - lb.firstCluster);
            const uint64_t aStart = memberStart(lbin, a, cfp), aEnd = lbin.clusterFp[a * cfp];
            const uint64_t* orA = lbin.clusterFp + a * cfp + off;
            for (const Reach& rr : reach[l]) {
                const PairBin& rb = rightBins[rr.right];
                const dt_inner_clusters_fingerprints& rbin = *rb.bin;
                const bool sameBin = same && rr.right == l;
                const uint64_t fewer = std::min(lb.p, rb.p);
                // Clusters of the right bin that can hold a partner of some member of a.
                candidates.clear();
                for (size_t b0 = sameBin ? a : 0; b0 < rbin.num_clusters; b0 += kPairBoundChunk) {
                    const size_t n = std::min(kPairBoundChunk, rbin.num_clusters - b0);
                    _kernels.andPopBlock(rbin.clusterFp + b0 * cfp + off, n, cfp, orA, words, bounds.data());
                    for (size_t i = 0; i < n; ++i) {
                        if (std::min(bounds[i], fewer) >= rr.least) candidates.push_back(b0 + i);
                    }
                }
                if (candidates.empty()) continue;
                const size_t firstB = sameBin ? a : 0;
                // Where the clusters' bound rules out few clusters, each member's
                // bounds are worked out over the whole run of clusters at once.
                const bool dense = 2 * candidates.size() > rbin.num_clusters - firstB;
                for (uint64_t aw = aStart; aw < aEnd; aw += cfp) {
                    const uint64_t* ar = lbin.fp + aw;
                    const uint64_t an = lb.firstMember + aw / cfp;
                    if (dense) {
                        memberBounds.resize(rbin.num_clusters - firstB);
                        _kernels.andPopBlock(rbin.clusterFp + firstB * cfp + off, memberBounds.size(), cfp, ar + off,
                                             words, memberBounds.data());
                    }
                    for (size_t b : candidates) {
                        const uint64_t bound = dense ? memberBounds[b - firstB]
                                                     : _kernels.andPop(rbin.clusterFp + b * cfp + off, ar + off, words);
                        if (bound < rr.least) continue;
                        uint64_t bStart = memberStart(rbin, b, cfp);
                        const uint64_t bEnd = rbin.clusterFp[b * cfp];
                        // Within a's own cluster, only the members after a: each pair once, never a with itself.
                        if (sameBin && b == a) bStart = aw + cfp;
                        if (bStart >= bEnd) continue;
                        const size_t n = static_cast<size_t>((bEnd - bStart) / cfp);
                        common.resize(n);
                        _kernels.andPopBlock(rbin.fp + bStart + off, n, cfp, ar + off, words, common.data());
                        for (size_t j = 0; j < n; ++j) {
                            if (common[j] >= rr.least) emit(an, rb.firstMember + bStart / cfp + j, common[j], lb.p, rb.p);
                        }
                    }
                }
            }
        }
    });
    size_t total = 0;
    for (const SimilarPairs& part : parts) total += part.rows.size();
    all.rows.reserve(total);
    all.cols.reserve(total);
    all.scores.reserve(total);
    if (!symmetric) all.backScores.reserve(total);
    for (SimilarPairs& part : parts) {
        all.rows.insert(all.rows.end(), part.rows.begin(), part.rows.end());
        all.cols.insert(all.cols.end(), part.cols.begin(), part.cols.end());
        all.scores.insert(all.scores.end(), part.scores.begin(), part.scores.end());
        all.backScores.insert(all.backScores.end(), part.backScores.begin(), part.backScores.end());
        part = SimilarPairs();
    }
    all.symmetric = symmetric;
    return all;
}

namespace {
/// A number from 0 to most drawn from gen as Boost's uniform_int draws it
/// from a 32-bit engine (buckets of equal size, the rest of the engine's
/// range drawn again), so that a seed picks what RDKit's MaxMinPicker picks.
uint32_t uniformIndex(std::mt19937& gen, uint32_t most) {
    if (most == 0) return 0;
    constexpr uint32_t brange = std::numeric_limits<uint32_t>::max();
    const uint64_t buckets = uint64_t{most} + 1;
    uint32_t bucketSize = static_cast<uint32_t>(brange / buckets);
    if (brange % buckets == most) ++bucketSize;
    for (;;) {
        const uint32_t result = static_cast<uint32_t>(gen()) / bucketSize;
        if (result <= most) return result;
    }
}
}  // namespace

std::vector<uint64_t> pickDiverse(const uint64_t* words, size_t count, size_t fpWords, uint64_t n, int64_t seed,
                                  const std::vector<uint64_t>& firstPicks) {
    const uint64_t pool = count;
    if (n > pool) {
        throw std::invalid_argument("Cannot pick " + std::to_string(n) + " of " + std::to_string(pool) +
                                    " molecules");
    }
    if (pool > std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("Diversity picking takes at most 2^32 - 1 molecules");
    }
    const SearchKernels kernels = selectSearchKernels(fpWords);
    std::vector<uint64_t> popcounts(pool);
    for (uint64_t i = 0; i < pool; ++i) popcounts[i] = bitwise_and_popcount(words + i * fpWords, words + i * fpWords,
                                                                            fpWords);
    const Metric tanimoto{};
    auto distance = [&](uint64_t i, uint64_t j) {
        const uint64_t c = kernels.andPop(words + i * fpWords, words + j * fpWords, fpWords);
        return 1.0 - tanimoto.score(c, popcounts[i], popcounts[j]);
    };
    std::vector<uint64_t> picks;
    if (n == 0) return picks;
    std::vector<uint8_t> picked(pool, 0);
    if (firstPicks.empty()) {
        std::mt19937 gen(seed >= 0 ? static_cast<uint32_t>(seed) : std::random_device()());
        picks.push_back(uniformIndex(gen, static_cast<uint32_t>(pool - 1)));
    } else {
        for (uint64_t p : firstPicks) {
            if (p >= pool) throw std::invalid_argument("A first pick is beyond the molecules");
            if (picked[p]) throw std::invalid_argument("A molecule is among the first picks twice");
            picks.push_back(p);
            picked[p] = 1;
        }
    }
    for (uint64_t p : picks) picked[p] = 1;
    if (picks.size() >= n) return picks;
    // The molecules not picked, in their order, each with the least distance
    // to the picks it has been measured against so far (the picks before
    // `measured`): a bound from above on its distance to every pick.
    std::vector<uint32_t> candidates;
    for (uint64_t i = 0; i < pool; ++i) {
        if (!picked[i]) candidates.push_back(static_cast<uint32_t>(i));
    }
    std::vector<double> bound(candidates.size(), std::numeric_limits<double>::infinity());
    std::vector<uint32_t> measured(candidates.size(), 0);
    uint64_t checks = 0;
    while (picks.size() < n) {
        // The candidate farthest from every pick, the first of equals; one
        // whose bound is no farther than the best so far cannot win, so it is
        // measured against the newer picks only while it might.
        double best = -1.0;
        size_t chosen = 0;
        for (size_t k = 0; k < candidates.size(); ++k) {
            double least = bound[k];
            if (least <= best) continue;
            uint32_t at = measured[k];
            while (at < picks.size()) {
                least = std::min(least, distance(candidates[k], picks[at++]));
                if (least <= best) break;
            }
            bound[k] = least;
            measured[k] = at;
            if (least > best) {
                best = least;
                chosen = k;
            }
            if (++checks % 65536 == 0) utils::checkInterrupt();
        }
        picks.push_back(candidates[chosen]);
        bound[chosen] = -std::numeric_limits<double>::infinity();  // never chosen again
    }
    return picks;
}
