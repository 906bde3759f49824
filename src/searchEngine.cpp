// Bin filtering, the stepped single-query search and the batch search.
#include "searchEngine.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>

#include "popcnt.h"

namespace {
/// ceil(maxPopCount * threshold) in single precision; a bound at or below 0
/// admits every cluster.
uint64_t commonBitsBound(int maxPopCount, float threshold) {
    const float bound = std::ceil(static_cast<float>(maxPopCount) * threshold);
    return bound > 0.0f ? static_cast<uint64_t>(bound) : 0;
}

/// Per-search scratch for a block kernel's output.
struct BlockScratch {
    std::vector<uint32_t> pos;
    std::vector<float> score;
    void reserve(size_t n) {
        if (pos.size() < n) {
            pos.resize(n);
            score.resize(n);
        }
    }
};

/// A cluster's members, from memory or (disk mode) freshly read; the read
/// block is freed when the view goes.
struct MemberBlock {
    const uint64_t* records = nullptr;
    size_t count = 0;
    FreeArray<uint64_t> owned;
};

/// The records of a bin's members from word start to word end.
template <bool Disk>
MemberBlock membersOf(FingerprintStore& store, const dt_inner_clusters_fingerprints& bin, size_t cid,
                      size_t cfpSize) {
    const uint64_t start = cid ? bin.clusterFp[(cid - 1) * cfpSize] : 0;
    const uint64_t end = bin.clusterFp[cid * cfpSize];
    MemberBlock block;
    block.count = end > start ? (end - start) / cfpSize : 0;
    if (Disk) {
        block.owned = store._readMembers(bin.popCount, start, end, bin.clusterFp + cid * cfpSize);
        block.records = block.owned.get();
    } else {
        block.records = bin.fp + start;
    }
    return block;
}

/// Word offset of the first member of cluster cid in its bin's member array.
inline uint64_t memberStart(const dt_inner_clusters_fingerprints& bin, size_t cid, size_t cfpSize) {
    return cid ? bin.clusterFp[(cid - 1) * cfpSize] : 0;
}

/// The members of clusters first to last of a bin, which lie one after the
/// other: in memory, or (disk mode) read at once, each cluster's members
/// checked against their own cluster fingerprint as a read of one cluster is.
template <bool Disk>
MemberBlock membersOfRun(FingerprintStore& store, const dt_inner_clusters_fingerprints& bin, size_t first,
                         size_t last, size_t cfpSize) {
    if (first == last) return membersOf<Disk>(store, bin, first, cfpSize);
    const uint64_t start = memberStart(bin, first, cfpSize);
    const uint64_t end = bin.clusterFp[last * cfpSize];
    MemberBlock block;
    block.count = (end - start) / cfpSize;  // the store checked that the ends rise
    if (Disk) {
        // The read checks every record's popcount; coverage is per cluster.
        block.owned = store._readMembers(bin.popCount, start, end, nullptr);
        const std::string where = h5names::popCountBin(bin.popCount) + "/" + h5names::clusters + "/" +
                                  h5names::fpArrayInCluster;
        for (size_t cid = first; cid <= last; ++cid) {
            const uint64_t from = memberStart(bin, cid, cfpSize);
            store._checkCoverage(block.owned.get() + (from - start), bin.clusterFp[cid * cfpSize] - from,
                                 bin.clusterFp + cid * cfpSize, where);
        }
        block.records = block.owned.get();
    } else {
        block.records = bin.fp + start;
    }
    return block;
}

/// What opening one cluster costs beside scoring its members, in members
/// scored: in memory a kernel call and its bookkeeping, from the file one
/// read. Measured with bench/top_k.py (300,000 random 1024-bit fingerprints,
/// clusters of 8 members on average): a read of one cluster took as long as
/// reading and scoring 350 members in a read of the whole bin.
constexpr uint64_t kOpenCostMemory = 8;
constexpr uint64_t kOpenCostDisk = 350;

/// The clusters of a bin and their members, counted by bound: index c
/// counts those whose bound is c common bits (members in record words).
struct BoundCounts {
    std::vector<uint64_t> clusters, words;
    template <typename C>
    void count(const dt_inner_clusters_fingerprints& bin, const C* common, uint64_t fewer, size_t cfpSize) {
        clusters.assign(fewer + 1, 0);
        words.assign(fewer + 1, 0);
        for (size_t cid = 0; cid < bin.num_clusters; ++cid) {
            ++clusters[common[cid]];
            words[common[cid]] += bin.clusterFp[cid * cfpSize] - memberStart(bin, cid, cfpSize);
        }
    }
};

/// The cut a query is expected to hold in a bin: its cut, or once the
/// `room` hits it still lacks have come from the best clusters, their bound
/// (which estimates the cut from above, erring towards fewer clusters).
template <typename BestScore>
float expectedCut(const BoundCounts& counts, size_t room, size_t cfpSize, float cut, const BestScore& bestScore) {
    uint64_t seen = 0;
    for (size_t c = counts.words.size(); room > 0 && c-- > 0;) {
        seen += counts.words[c];
        if (seen >= room * cfpSize) return std::max(cut, bestScore(c));
    }
    return cut;
}

/// Whether one pass over all `members` of a bin is expected to cost no more
/// than its cluster walk, which opens the clusters whose bound reaches the
/// expected cut, each at openCost members beside its own.
template <typename BestScore>
bool scanWholeBin(const BoundCounts& counts, uint64_t members, size_t room, size_t cfpSize, float cut,
                  const BestScore& bestScore, uint64_t openCost) {
    const float expected = expectedCut(counts, room, cfpSize, cut, bestScore);
    uint64_t walk = 0;  // in record words
    for (size_t c = counts.words.size(); c-- > 0 && bestScore(c) >= expected;) {
        walk += counts.words[c] + openCost * cfpSize * counts.clusters[c];
    }
    return walk >= (members + openCost) * cfpSize;
}

/// Every stride-th cluster of bin judged as clustersByBound judges all, and
/// counted stride times: an estimate of the bin's BoundCounts at a
/// stride-th of the cost.
void sampleBounds(const SearchKernels& kernels, const dt_inner_clusters_fingerprints& bin, const uint64_t* q,
                  const RecordLayout& layout, uint64_t fewer, size_t stride, BoundCounts& counts) {
    const size_t cfpSize = layout.recordWords;
    counts.clusters.assign(fewer + 1, 0);
    counts.words.assign(fewer + 1, 0);
    for (size_t cid = 0; cid < bin.num_clusters; cid += stride) {
        const uint64_t c =
            std::min(kernels.andPop(bin.clusterFp + cid * cfpSize + layout.idWords, q, layout.fpWords), fewer);
        counts.clusters[c] += stride;
        counts.words[c] += stride * (bin.clusterFp[cid * cfpSize] - memberStart(bin, cid, cfpSize));
    }
}

/// Bins with at least this many clusters are first judged on a sample of
/// every kSampleStride-th cluster: where even the sample shows that most
/// members must be scored, the bin is scanned without the bounds of all its
/// clusters, which cost about a tenth of the scan.
constexpr size_t kSampleStride = 8;
constexpr size_t kSampleMinClusters = 64;

/// The clusters of bin by falling bound: common[cid] is min(C, fewer) for the
/// C bits cluster cid's fingerprint shares with the query q, and order lists
/// the clusters by falling common (a counting sort; ties in stored order).
void clustersByBound(const SearchKernels& kernels, const dt_inner_clusters_fingerprints& bin, const uint64_t* q,
                     const RecordLayout& layout, uint64_t fewer, std::vector<uint64_t>& common,
                     std::vector<uint64_t>& byBound, std::vector<size_t>& order) {
    const size_t cfpSize = layout.recordWords;
    byBound.assign(fewer + 2, 0);
    common.resize(bin.num_clusters);
    for (size_t cid = 0; cid < bin.num_clusters; ++cid) {
        if (cid + kernels::kPrefetchAhead < bin.num_clusters) {
            kernels::prefetchBytes(bin.clusterFp + (cid + kernels::kPrefetchAhead) * cfpSize,
                                   cfpSize * sizeof(uint64_t));
        }
        common[cid] = std::min(kernels.andPop(bin.clusterFp + cid * cfpSize + layout.idWords, q, layout.fpWords),
                               fewer);
        ++byBound[fewer - common[cid] + 1];
    }
    for (size_t b = 1; b < byBound.size(); ++b) byBound[b] += byBound[b - 1];
    order.resize(bin.num_clusters);
    for (size_t cid = 0; cid < bin.num_clusters; ++cid) order[byBound[fewer - common[cid]]++] = cid;
}

/// Runs walk(i) for every group i < n. Groups share nothing but read-only
/// data: they are walked in parallel by at most `workers` threads (0: OpenMP's
/// default), never more than the cores this process may run on, and a failure
/// in one is raised (naming filename) once all have ended. The calling thread
/// walks too and is the only one that may ask the interpreter: it looks for
/// Ctrl-C between groups, and the others see the flag and start no new group.
/// A thread that cannot be started (a memory or process limit) stops the
/// call with an error instead of ending the process, as an OpenMP runtime does.
template <typename Walk>
void walkGroups(size_t groups, const std::string& filename, int workers, Walk&& walk) {
    std::vector<std::exception_ptr> failures(groups);
    utils::checkInterrupt();
    std::atomic<bool> stop{false};
    std::atomic<size_t> next{0};
    const size_t wanted = workers > 0 ? static_cast<size_t>(workers) : static_cast<size_t>(omp_get_max_threads());
    const size_t threads = std::max<size_t>(1, std::min({wanted, utils::availableCores(), groups}));
    auto work = [&](bool caller) {
        for (size_t gi; (gi = next++) < groups;) {
            if (caller) {
                try {
                    utils::checkInterrupt();
                } catch (const utils::Interrupted&) {
                    stop = true;
                }
            }
            if (stop) return;
            try {
                walk(gi);
            } catch (...) {
                failures[gi] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    std::string cannotStart;
    try {
        helpers.reserve(threads - 1);
        for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work, false);
    } catch (const std::system_error& e) {
        stop = true;
        cannotStart = "Cannot start " + std::to_string(threads) + " search threads (" + e.what() +
                      "); ask for fewer workers";
    }
    if (cannotStart.empty()) work(true);
    for (std::thread& t : helpers) t.join();
    if (!cannotStart.empty()) throw std::runtime_error(cannotStart);
    if (stop) throw utils::Interrupted();
    for (const auto& failure : failures) {
        if (failure) utils::namingFile(filename, [&] { std::rethrow_exception(failure); });
    }
}
}  // namespace

FPSearchEngine::FPSearchEngine(const std::string& filename, std::string mode) {
    if (!std::filesystem::exists(std::filesystem::status(filename))) {
        throw FileNotFoundException("Database file not found: '" + filename + "'");
    }
    // A failure below releases the store, and with it the file, on unwinding.
    _fpStore = std::make_shared<FingerprintStore>(filename, 15, "r", 0, "", "", 0.2f, "memory", false);
    utils::namingFile(filename, [&] { _load(filename, std::move(mode)); });
}

void FPSearchEngine::_load(const std::string& filename, std::string mode) {
    _layout = _fpStore->layout();
    _mode = std::move(mode);
    if (_mode == "disk") {
        _normal_search = &FPSearchEngine::_normal_search_disk;
        _batch_search = &FPSearchEngine::_batch_search_disk;
        _fpStore->_populateDataInMemory(true);
        _fpStore->initH5GroupsMappingForPopCountBins();
    } else {
        _normal_search = &FPSearchEngine::_normal_search_memory_stepped;
        _batch_search = &FPSearchEngine::_batch_search_memory;
        _fpStore->_populateDataInMemory(false);
    }
    _loaded = _fpStore->loadedBins();
    _fpStore->_serveEngine();
    _kernels = selectSearchKernels(_layout.fpWords);
    const size_t n = _layout.fpWords * 128 + 2;
    _div_lookup_table.assign(n, 0.0f);
    for (size_t i = 1; i < n; ++i) _div_lookup_table[i] = 1.0f / static_cast<float>(i);
    const uint64_t outside = _fpStore->countUnclusteredRecords();
    if (outside > 0) {
        std::cerr << "Warning: " << outside << " molecule" << (outside == 1 ? "" : "s") << " of '" << filename
                  << "' " << (outside == 1 ? "is" : "are")
                  << " in no cluster (appended after the last clustering); searches will not find "
                  << (outside == 1 ? "it" : "them") << " until the file is clustered again" << std::endl;
    }
}

FPSearchEngine::~FPSearchEngine() {
    try {
        close();
    } catch (...) {
        // Nothing can be reported from a destructor.
    }
}

void FPSearchEngine::close() {
    // Waits for running searches; the store's own close then takes its access.
    _closing = true;
    std::unique_lock<std::shared_mutex> exclusive(_engineMutex);
    if (!_fpStore) return;
    _fpStore->close();  // waits for anything still using the store
    _loaded.reset();
    _fpStore->_dropLoaded();
    _fpStore.reset();
}

void FPSearchEngine::_checkOpen() const {
    if (!_fpStore || _closing) throw std::runtime_error("The search engine is closed");
}

uint64_t FPSearchEngine::getNumberOfMolecules() {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    return _fpStore->getNumberOfMolecules();
}

std::unique_ptr<uint64_t[]> FPSearchEngine::prepareQuery(const std::string& query) const {
    std::unique_ptr<uint64_t[]> record(new uint64_t[_layout.recordWords]());
    utils::BitStrToCompactFPArray(query, "_", record.get(), static_cast<int>(_layout.idWords),
                                  static_cast<int>(_layout.recordWords));
    return record;
}

FPSearchEngine::Bins FPSearchEngine::filterPopcountBins(uint64_t queryPopcount, float threshold) {
    const int q = static_cast<int>(queryPopcount);
    const std::vector<int>& popCounts = _fpStore->_bins();
    Bins bins;
    for (size_t i = 0; i < popCounts.size(); ++i) {
        const int p = popCounts[i];
        const int maxPop = std::max(p, q);
        const float score = static_cast<float>(std::min(p, q)) / static_cast<float>(maxPop);
        if (score >= threshold) bins.push_back({_loaded->bins[i], score, maxPop});
    }
    std::sort(bins.begin(), bins.end(), [q](const auto& a, const auto& b) {
        if (a.score != b.score) return a.score > b.score;
        return std::abs(a.inner_clusters_fingerprints.popCount - q) <
               std::abs(b.inner_clusters_fingerprints.popCount - q);
    });
    return bins;
}

ScoreArgs FPSearchEngine::_scoreArgs(const uint64_t* queryCFp, float threshold, uint64_t minCommon) const {
    return {_layout.recordWords, _layout.idWords, _layout.fpWords, _layout.popIndex, queryCFp + _layout.idWords,
            queryCFp[_layout.popIndex],
            _div_lookup_table.data(), threshold, minCommon};
}

FPSearchEngine::Hits FPSearchEngine::search(const std::string& query, float threshold, int limits) {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    FingerprintStore::Access access(*_fpStore, FingerprintStore::Access::Kind::search);
    std::unique_ptr<uint64_t[]> queryCFp = prepareQuery(query);
    const Bins bins = filterPopcountBins(queryCFp[_layout.popIndex], threshold);
    HitList results(_layout.idWords, limits);
    utils::namingFile(_fpStore->_filename,
                      [&] { (this->*_normal_search)(bins, queryCFp.get(), threshold, limits, results); });
    // Best first, cut to limits (a negative limit never cuts).
    return results.best(limits < 0 ? -1 : limits, _layout.idChars);
}

template <bool Disk>
void FPSearchEngine::_stepped(const Bins& bins, uint64_t* queryCFp, float threshold, int limits,
                              HitList& results) {
    (void)limits;  // held by results
    // One best-first pass over the bins instead of one pass per threshold
    // step. Every member of bin p has popcount p, so a member sharing c bits
    // with the query scores (float)c * (1/(p + q - c)), which grows with c;
    // c is at most C' = min(C, p, q) for its cluster fingerprint's C common
    // bits. A cluster is opened only when that bound reaches the threshold
    // and, once `limits` hits are known, can beat the limits-th best. The
    // bound is exact in single precision, so the hits are those of the
    // stepped walk, which only revisits clusters at falling thresholds.
    const size_t cfpSize = _layout.recordWords;
    const size_t off = _layout.idWords;
    const size_t fpWords = _layout.fpWords;
    const uint64_t* q = queryCFp + off;
    const int qpop = static_cast<int>(queryCFp[_layout.popIndex]);
    const ScoreArgs args = _scoreArgs(queryCFp, threshold, 0);
    const float* table = _div_lookup_table.data();
    BlockScratch scratch;
    std::vector<uint64_t> common, byBound;
    std::vector<size_t> order;

    for (const auto& entry : bins) {
        const dt_inner_clusters_fingerprints& bin = entry.inner_clusters_fingerprints;
        // At least `limits` known hits score as high as any member of this or a later bin can.
        if (results.atLeast(entry.score)) break;
        if (!bin.clusterFp) continue;  // no cluster fingerprints were stored for this bin
        const uint64_t fewer = static_cast<uint64_t>(std::min(bin.popCount, qpop));
        const uint64_t both = static_cast<uint64_t>(bin.popCount) + static_cast<uint64_t>(qpop);
        auto bestScore = [&](uint64_t c) { return static_cast<float>(c) * table[both - c]; };
        auto open = [&](size_t cid) {
            const MemberBlock block = membersOf<Disk>(*_fpStore, bin, cid, cfpSize);
            scratch.reserve(block.count);
            const size_t kept =
                _kernels.scoreBlock(block.records, block.count, args, scratch.pos.data(), scratch.score.data());
            for (size_t h = 0; h < kept; ++h) results.add(block.records + scratch.pos[h] * cfpSize, scratch.score[h]);
        };
        if (!results.tracking()) {
            // Every cluster that can reach the threshold is opened: in stored
            // order, so members are read front to back.
            for (size_t cid = 0; cid < bin.num_clusters; ++cid) {
                const uint64_t common = _kernels.andPop(bin.clusterFp + cid * cfpSize + off, q, fpWords);
                if (bestScore(std::min(common, fewer)) >= threshold) open(cid);
            }
            continue;
        }
        // With a limit: clusters by falling bound, so the best hits come first
        // and the limits-th best soon rules out the rest of the bin.
        clustersByBound(_kernels, bin, q, _layout, fewer, common, byBound, order);
        for (size_t cid : order) {
            const float best = bestScore(common[cid]);
            if (best < threshold || results.atLeast(best)) break;
            open(cid);
        }
    }
}

void FPSearchEngine::_normal_search_memory_stepped(const Bins& bins, uint64_t* queryCFp, float threshold,
                                                   int limits, HitList& results) {
    _stepped<false>(bins, queryCFp, threshold, limits, results);
}

void FPSearchEngine::_normal_search_disk(const Bins& bins, uint64_t* queryCFp, float threshold, int limits,
                                         HitList& results) {
    _stepped<true>(bins, queryCFp, threshold, limits, results);
}

void FPSearchEngine::maybe_mark_batch_query_done(dt_batch_query_data* query, float maxScore, int limits) {
    (void)limits;  // held by the query's hit list
    if (query->results.maxScore() >= maxScore && query->results.atLeast(maxScore)) query->done = true;
}

template <bool Disk>
void FPSearchEngine::_batchWalk(dt_batch_data& batch, float threshold, int limits) {
    const size_t cfpSize = _layout.recordWords;
    const size_t off = _layout.idWords;
    const size_t fpWords = _layout.fpWords;
    const size_t nq = batch.qdata.size();
    std::vector<uint64_t> common(nq);
    BlockScratch scratch;

    for (const auto& entry : batch.filteredPopCountBinsWithMaxScore) {
        if (nq == 0) return;
        const float maxScore = entry.score;
        const dt_inner_clusters_fingerprints& bin = entry.inner_clusters_fingerprints;
        size_t queriesLeft = 0;
        for (auto& qd : batch.qdata) {
            if (qd.done) continue;
            maybe_mark_batch_query_done(&qd, maxScore, limits);
            if (!qd.done) ++queriesLeft;
        }
        if (queriesLeft == 0) return;
        if (bin.num_clusters == 0 || !bin.clusterFp) continue;
        const uint64_t bound =
            commonBitsBound(std::max(bin.popCount, static_cast<int>(batch.popCount)), threshold);
        // As in the single search: a member of bin p scores at most
        // (float)c' * (1/(p + q - c')) with c' = min(C, p, q).
        const uint64_t fewer = static_cast<uint64_t>(std::min(bin.popCount, static_cast<int>(batch.popCount)));
        const uint64_t both = static_cast<uint64_t>(bin.popCount) + batch.popCount;
        auto reachable = [&](uint64_t c) {
            const uint64_t cmax = std::min(c, fewer);
            return c >= bound && static_cast<float>(cmax) * _div_lookup_table[both - cmax] >= threshold;
        };
        for (size_t cid = 0; cid < bin.num_clusters && queriesLeft > 0; ++cid) {
            const uint64_t* clusterFp = bin.clusterFp + cid * cfpSize;
            bool anyReachable = false;
            for (size_t k = 0; k < nq; ++k) {
                if (batch.qdata[k].done) continue;
                common[k] = _kernels.andPop(clusterFp + off, batch.qdata[k].cfp + off, fpWords);
                anyReachable = anyReachable || reachable(common[k]);
            }
            if (anyReachable) {
                const MemberBlock block = membersOf<Disk>(*_fpStore, bin, cid, cfpSize);
                scratch.reserve(block.count);
                for (size_t k = 0; k < nq; ++k) {
                    dt_batch_query_data& qd = batch.qdata[k];
                    // A member shares no more bits with a query than its cluster
                    // fingerprint does: a query the cluster cannot reach has nothing to score.
                    if (qd.done || !reachable(common[k])) continue;
                    const size_t kept = _kernels.scoreBlock(block.records, block.count,
                                                            _scoreArgs(qd.cfp, threshold, bound), scratch.pos.data(),
                                                            scratch.score.data());
                    // In member order, up to the hit that completes the query.
                    for (size_t h = 0; h < kept && !qd.done; ++h) {
                        qd.results.add(block.records + scratch.pos[h] * cfpSize, scratch.score[h]);
                        maybe_mark_batch_query_done(&qd, maxScore, limits);
                        if (qd.done) --queriesLeft;
                    }
                }
            }
        }
    }
}

void FPSearchEngine::_batch_search_memory(dt_batch_data& batch_data, float threshold, int limits) {
    _batchWalk<false>(batch_data, threshold, limits);
}

void FPSearchEngine::_batch_search_disk(dt_batch_data& batch_data, float threshold, int limits) {
    _batchWalk<true>(batch_data, threshold, limits);
}

std::vector<size_t> FPSearchEngine::_prepareBatch(const std::vector<std::string>& queries,
                                                  std::vector<std::unique_ptr<uint64_t[]>>& records) const {
    records.clear();
    records.reserve(queries.size());
    for (const std::string& query : queries) records.push_back(prepareQuery(query));
    std::vector<size_t> order(queries.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    const size_t pc = _layout.popIndex;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return records[a][pc] > records[b][pc]; });
    return order;
}

std::vector<FPSearchEngine::Hits> FPSearchEngine::batchSearch(const std::vector<std::string>& queries,
                                                              float threshold, int limits, int workers) {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    FingerprintStore::Access access(*_fpStore, FingerprintStore::Access::Kind::search);
    std::vector<std::unique_ptr<uint64_t[]>> queriesCFp;
    const std::vector<size_t> order = _prepareBatch(queries, queriesCFp);
    const size_t pc = _layout.popIndex;

    // One group per distinct popcount, in descending popcount.
    std::vector<dt_batch_data> groups;
    for (size_t k : order) {
        const uint64_t popcount = queriesCFp[k][pc];
        if (groups.empty() || groups.back().popCount != popcount) {
            groups.push_back({{}, popcount, filterPopcountBins(popcount, threshold)});
        }
        groups.back().qdata.push_back(
            {queriesCFp[k].get(), k, false, HitList(_layout.idWords, limits)});
    }

    std::vector<Hits> finalResults(queries.size());
    walkGroups(groups.size(), _fpStore->_filename, workers, [&](size_t gi) {
        dt_batch_data& g = groups[gi];
        (this->*_batch_search)(g, threshold, limits);
        for (dt_batch_query_data& qd : g.qdata) finalResults[qd.position] = qd.results.best(-1, _layout.idChars);
    });
    return finalResults;
}

// ---- top-k -------------------------------------------------------------------
//
// The k best hits, equal scores by reported ID. Once k hits are held, the
// block kernel's threshold rises to the k-th best score (a member scoring
// less cannot enter; one scoring the same still may, on its ID), and a bin or
// cluster whose best member score lies below it is not opened. Bounds are the
// engine's own single-precision score at the most common bits a member can
// have, which grows with them, so every hit that can enter is scored.

template <bool Disk, typename BestScore, typename Score>
void FPSearchEngine::_reachingRuns(const dt_inner_clusters_fingerprints& bin, const uint64_t* q, uint64_t fewer,
                                   float cut, const BestScore& bestScore, std::vector<uint64_t>& common,
                                   Score& score) {
    const size_t cfpSize = _layout.recordWords;
    const size_t n = bin.num_clusters;
    const uint64_t openCost = Disk ? kOpenCostDisk : kOpenCostMemory;
    const uint64_t scanCost = (bin.num_fps + openCost) * cfpSize;
    if (n >= kSampleMinClusters) {
        // Judged first on every kSampleStride-th cluster, runs estimated as if
        // reaching clusters lay at random (which overestimates them): a bin
        // that must be scanned anyway then costs no bounds for all its clusters.
        BoundCounts counts;
        sampleBounds(_kernels, bin, q, _layout, fewer, kSampleStride, counts);
        uint64_t judged = 0, reaching = 0, reachedWords = 0;  // counted kSampleStride times each
        for (size_t c = 0; c < counts.clusters.size(); ++c) {
            judged += counts.clusters[c];
            if (bestScore(c) < cut) continue;
            reaching += counts.clusters[c];
            reachedWords += counts.words[c];
        }
        const double share = static_cast<double>(reaching) / static_cast<double>(judged);
        const double runsEstimate = share * (1.0 - share) * static_cast<double>(n) + 1.0;
        const double walkEstimate = static_cast<double>(reachedWords) +
                                    runsEstimate * static_cast<double>(openCost * cfpSize);
        if (walkEstimate >= static_cast<double>(scanCost)) {
            const MemberBlock all = membersOfRun<Disk>(*_fpStore, bin, 0, n - 1, cfpSize);
            score(all.records, all.count);
            return;
        }
    }
    common.resize(n);
    uint64_t reached = 0, runs = 0;  // reached in record words
    bool inRun = false;
    for (size_t cid = 0; cid < n; ++cid) {
        if (cid + kernels::kPrefetchAhead < n) {
            kernels::prefetchBytes(bin.clusterFp + (cid + kernels::kPrefetchAhead) * cfpSize,
                                   cfpSize * sizeof(uint64_t));
        }
        common[cid] = std::min(_kernels.andPop(bin.clusterFp + cid * cfpSize + _layout.idWords, q, _layout.fpWords),
                               fewer);
        const bool reaches = bestScore(common[cid]) >= cut;
        if (reaches) reached += bin.clusterFp[cid * cfpSize] - memberStart(bin, cid, cfpSize);
        runs += reaches && !inRun;
        inRun = reaches;
    }
    // One pass over every member when the runs would cost more.
    if (reached + runs * openCost * cfpSize >= scanCost) {
        const MemberBlock all = membersOfRun<Disk>(*_fpStore, bin, 0, n - 1, cfpSize);
        score(all.records, all.count);
        return;
    }
    for (size_t cid = 0; cid < n;) {
        if (bestScore(common[cid]) < cut) {
            ++cid;
            continue;
        }
        size_t last = cid;
        while (last + 1 < n && bestScore(common[last + 1]) >= cut) ++last;
        const MemberBlock run = membersOfRun<Disk>(*_fpStore, bin, cid, last, cfpSize);
        score(run.records, run.count);
        cid = last + 1;
    }
}

template <bool Disk, typename Sink>
void FPSearchEngine::_topKWalk(const Bins& bins, const uint64_t* queryCFp, float threshold, Sink& top,
                               bool useClusters) {
    const size_t cfpSize = _layout.recordWords;
    const uint64_t* q = queryCFp + _layout.idWords;
    const uint64_t qpop = queryCFp[_layout.popIndex];
    ScoreArgs args = _scoreArgs(queryCFp, threshold, 0);
    const float* table = _div_lookup_table.data();
    BlockScratch scratch;
    std::vector<uint64_t> common, byBound;
    std::vector<size_t> order;
    BoundCounts counts;
    auto score = [&](const uint64_t* records, size_t count) {
        args.threshold = top.cut(threshold);
        scratch.reserve(count);
        const size_t kept = _kernels.scoreBlock(records, count, args, scratch.pos.data(), scratch.score.data());
        for (size_t h = 0; h < kept; ++h) top.add(records + scratch.pos[h] * cfpSize, scratch.score[h]);
    };

    for (const auto& entry : bins) {
        const dt_inner_clusters_fingerprints& bin = entry.inner_clusters_fingerprints;
        const uint64_t p = static_cast<uint64_t>(bin.popCount);
        const uint64_t fewer = std::min(p, qpop);
        auto bestScore = [&](uint64_t c) { return static_cast<float>(c) * table[p + qpop - c]; };
        // Bins come by falling min/max quotient, which may differ from the
        // product score in the last place: each bin is judged by its own bound.
        if (bin.num_clusters == 0 || !bin.clusterFp || top.closed(bestScore(fewer))) continue;
        if (!useClusters) {
            const MemberBlock all = membersOfRun<Disk>(*_fpStore, bin, 0, bin.num_clusters - 1, cfpSize);
            score(all.records, all.count);
            continue;
        }
        if (top.room() >= bin.num_fps) {
            // The bin cannot fill the list, so the cut stays where it is
            // while the bin is searched: the order of opening no longer
            // matters, and neighbouring clusters that reach the cut are
            // scored together, in stored order.
            _reachingRuns<Disk>(bin, q, fewer, top.cut(threshold), bestScore, common, score);
            continue;
        }
        // One pass over every member when the walk would open most of the bin anyway.
        bool scan = false;
        if (bin.num_clusters >= kSampleMinClusters) {
            sampleBounds(_kernels, bin, q, _layout, fewer, kSampleStride, counts);
            scan = scanWholeBin(counts, bin.num_fps, top.room(), cfpSize, top.cut(threshold), bestScore,
                                kOpenCostMemory);
        }
        if (!scan) {
            clustersByBound(_kernels, bin, q, _layout, fewer, common, byBound, order);
            counts.count(bin, common.data(), fewer, cfpSize);
            scan = scanWholeBin(counts, bin.num_fps, top.room(), cfpSize, top.cut(threshold), bestScore,
                                kOpenCostMemory);
        }
        MemberBlock all;  // disk mode: the whole bin, once read
        if (scan) {
            all = membersOfRun<Disk>(*_fpStore, bin, 0, bin.num_clusters - 1, cfpSize);
            score(all.records, all.count);
            continue;
        }
        for (size_t i = 0; i < order.size();) {
            const size_t first = order[i];
            const float best = bestScore(common[first]);
            if (best < threshold || top.closed(best)) break;
            if (Disk && !all.records) {
                // The whole bin in one read once the clusters still to open
                // (from here on, those whose bound reaches the expected cut;
                // it may rise yet and close some) would take more reads.
                const float cut = expectedCut(counts, top.room(), cfpSize, top.cut(threshold), bestScore);
                uint64_t ahead = 0;
                for (size_t c = fewer + 1; c-- > 0 && bestScore(c) >= cut;) ahead += counts.clusters[c];
                // Every cluster before position i has a bound at least the current one.
                ahead = ahead > i ? ahead - i : 0;
                if (ahead * kOpenCostDisk >= bin.num_fps + kOpenCostDisk) {
                    all = membersOfRun<Disk>(*_fpStore, bin, 0, bin.num_clusters - 1, cfpSize);
                }
            }
            if (!Disk || all.records) {
                const uint64_t* members = Disk ? all.records : bin.fp;
                if (i + 1 < order.size()) {
                    // The next cluster's first members are on their way while this one is scored.
                    const uint64_t next = memberStart(bin, order[i + 1], cfpSize);
                    kernels::prefetchBytes(members + next,
                                           std::min<uint64_t>(bin.clusterFp[order[i + 1] * cfpSize] - next, 64) *
                                               sizeof(uint64_t));
                }
                const uint64_t start = memberStart(bin, first, cfpSize);
                score(members + start, (bin.clusterFp[first * cfpSize] - start) / cfpSize);
                ++i;
                continue;
            }
            // Clusters of one bound come in stored order, and their members
            // score at most that bound, so none of them can close once the
            // first is open: neighbours in the file among them are read at once.
            size_t j = i + 1;
            while (j < order.size() && order[j] == order[j - 1] + 1 && common[order[j]] == common[first]) ++j;
            const size_t last = order[j - 1];
            const MemberBlock run = membersOfRun<Disk>(*_fpStore, bin, first, last, cfpSize);
            const uint64_t base = memberStart(bin, first, cfpSize);
            for (size_t cid = first; cid <= last; ++cid) {
                const uint64_t start = memberStart(bin, cid, cfpSize);
                score(run.records + (start - base), (bin.clusterFp[cid * cfpSize] - start) / cfpSize);
            }
            i = j;
        }
    }
}

template <bool Disk>
void FPSearchEngine::_batchTopKWalk(TopKGroup& group, float threshold) {
    const size_t cfpSize = _layout.recordWords;
    const size_t off = _layout.idWords;
    const uint64_t qpop = group.popCount;
    const float* table = _div_lookup_table.data();
    std::vector<size_t> open, live, scans, walks;  // walks and scans index live
    std::vector<uint32_t> common;            // one row of the bin's clusters per live query
    BoundCounts counts;
    BlockScratch scratch;
    auto score = [&](TopKQuery& qd, const uint64_t* records, size_t count) {
        scratch.reserve(count);
        const size_t kept = _kernels.scoreBlock(records, count, _scoreArgs(qd.cfp, qd.hits.cut(threshold), 0),
                                                scratch.pos.data(), scratch.score.data());
        for (size_t h = 0; h < kept; ++h) qd.hits.add(records + scratch.pos[h] * cfpSize, scratch.score[h]);
    };

    for (const auto& entry : group.bins) {
        const dt_inner_clusters_fingerprints& bin = entry.inner_clusters_fingerprints;
        if (bin.num_clusters == 0 || !bin.clusterFp) continue;
        const uint64_t p = static_cast<uint64_t>(bin.popCount);
        const uint64_t fewer = std::min(p, qpop);
        auto bestScore = [&](uint64_t c) { return static_cast<float>(c) * table[p + qpop - c]; };
        open.clear();
        for (size_t k = 0; k < group.queries.size(); ++k) {
            if (!group.queries[k].hits.closed(bestScore(fewer))) open.push_back(k);
        }
        const size_t n = bin.num_clusters;
        // The bounds of at most 2^24 query-cluster pairs are held at once (64 MiB).
        const size_t chunk = std::max<size_t>(1, (size_t{1} << 24) / n);
        for (size_t from = 0; from < open.size(); from += chunk) {
            live.assign(open.begin() + static_cast<std::ptrdiff_t>(from),
                        open.begin() + static_cast<std::ptrdiff_t>(std::min(open.size(), from + chunk)));
            // Each query either scans the whole bin or walks the clusters it can
            // reach, as their bounds suggest (a member shares no more bits with
            // a query than its cluster fingerprint does).
            common.resize(live.size() * n);
            scans.clear();
            walks.clear();
            for (size_t li = 0; li < live.size(); ++li) {
                const TopKQuery& qd = group.queries[live[li]];
                uint32_t* row = common.data() + li * n;
                for (size_t cid = 0; cid < n; ++cid) {
                    const uint64_t c = _kernels.andPop(bin.clusterFp + cid * cfpSize + off, qd.cfp + off,
                                                       _layout.fpWords);
                    row[cid] = static_cast<uint32_t>(std::min(c, fewer));
                }
                counts.count(bin, row, fewer, cfpSize);
                // Reads from the file are shared by the group and weighed below.
                const bool scan = scanWholeBin(counts, bin.num_fps, qd.hits.room(), cfpSize, qd.hits.cut(threshold),
                                               bestScore, kOpenCostMemory);
                (scan ? scans : walks).push_back(li);
            }
            auto reaches = [&](size_t li, size_t cid) {
                return bestScore(common[li * n + cid]) >= group.queries[live[li]].hits.cut(threshold);
            };
            auto anyReaches = [&](size_t cid) {
                return std::any_of(walks.begin(), walks.end(), [&](size_t li) { return reaches(li, cid); });
            };
            // From the file, the bin is read whole when a query scans it or
            // reading the runs of neighbouring clusters that the others must open
            // would cost more; else each run is read at once.
            bool whole = !scans.empty();
            if (Disk && !whole) {
                uint64_t runs = 0, reached = 0;
                for (size_t cid = 0; cid < n; ++cid) {
                    if (!anyReaches(cid)) continue;
                    if (cid == 0 || !anyReaches(cid - 1)) ++runs;
                    reached += (bin.clusterFp[cid * cfpSize] - memberStart(bin, cid, cfpSize)) / cfpSize;
                }
                whole = reached + kOpenCostDisk * runs >= bin.num_fps + kOpenCostDisk;
            }
            MemberBlock all;
            if (Disk && whole) all = membersOfRun<Disk>(*_fpStore, bin, 0, n - 1, cfpSize);
            const uint64_t* members = Disk ? all.records : bin.fp;
            for (size_t li : scans) score(group.queries[live[li]], members, bin.num_fps);
            if (walks.empty()) continue;
            for (size_t first = 0; first < n;) {
                if (!anyReaches(first)) {
                    ++first;
                    continue;
                }
                size_t last = first;
                MemberBlock run;
                const uint64_t* base = members;
                uint64_t baseWord = 0;
                if (Disk && !whole) {
                    while (last + 1 < n && anyReaches(last + 1)) ++last;
                    run = membersOfRun<Disk>(*_fpStore, bin, first, last, cfpSize);
                    base = run.records;
                    baseWord = memberStart(bin, first, cfpSize);
                }
                for (size_t cid = first; cid <= last; ++cid) {
                    const uint64_t start = memberStart(bin, cid, cfpSize);
                    const size_t count = (bin.clusterFp[cid * cfpSize] - start) / cfpSize;
                    for (size_t li : walks) {
                        if (reaches(li, cid)) score(group.queries[live[li]], base + (start - baseWord), count);
                    }
                }
                first = last + 1;
            }
        }
    }
}

template <typename Sink>
void FPSearchEngine::_walk(const uint64_t* queryCFp, float threshold, Sink& sink, bool useClusters) {
    const Bins bins = filterPopcountBins(queryCFp[_layout.popIndex], threshold);
    utils::namingFile(_fpStore->_filename, [&] {
        if (_mode == "disk") {
            _topKWalk<true>(bins, queryCFp, threshold, sink, useClusters);
        } else {
            _topKWalk<false>(bins, queryCFp, threshold, sink, useClusters);
        }
    });
}

Scoring FPSearchEngine::_scoring(const uint64_t* queryCFp, bool exact, double threshold) const {
    return {exact, queryCFp[_layout.popIndex], _layout.popIndex, threshold};
}

float FPSearchEngine::_walkThreshold(bool exact, double threshold) {
    return exact ? exactCut(threshold) : static_cast<float>(threshold);
}

TopHits FPSearchEngine::_topKHits(const std::string& query, int k, double threshold, bool exact, bool useClusters) {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    FingerprintStore::Access access(*_fpStore, FingerprintStore::Access::Kind::search);
    std::unique_ptr<uint64_t[]> queryCFp = prepareQuery(query);
    TopHits top(_layout.idWords, _layout.idChars, k, _scoring(queryCFp.get(), exact, threshold));
    if (k > 0) _walk(queryCFp.get(), _walkThreshold(exact, threshold), top, useClusters);
    return top;
}

FPSearchEngine::Hits FPSearchEngine::_topK(const std::string& query, int k, float threshold, bool useClusters) {
    return _topKHits(query, k, threshold, false, useClusters).sorted();
}

uint64_t FPSearchEngine::_count(const std::string& query, double threshold, bool exact) {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    FingerprintStore::Access access(*_fpStore, FingerprintStore::Access::Kind::search);
    std::unique_ptr<uint64_t[]> queryCFp = prepareQuery(query);
    HitCounter counter;
    counter.scoring = _scoring(queryCFp.get(), exact, threshold);
    _walk(queryCFp.get(), _walkThreshold(exact, threshold), counter, true);
    return counter.count;
}

uint64_t FPSearchEngine::count(const std::string& query, float threshold) { return _count(query, threshold, false); }

uint64_t FPSearchEngine::countExact(const std::string& query, double threshold) {
    return _count(query, threshold, true);
}

FPSearchEngine::Hits FPSearchEngine::topK(const std::string& query, int k, float threshold) {
    return _topK(query, k, threshold, true);
}

FPSearchEngine::ExactHits FPSearchEngine::topKExact(const std::string& query, int k, double threshold) {
    return _topKHits(query, k, threshold, true, true).sortedExact();
}

FPSearchEngine::Hits FPSearchEngine::windowScan(const std::string& query, int k, float threshold) {
    return _topK(query, k, threshold, false);
}

std::vector<FPSearchEngine::Hits> FPSearchEngine::batchTopK(const std::vector<std::string>& queries, int k,
                                                            float threshold, int workers) {
    std::vector<Hits> out(queries.size());
    _batchTopK(queries, k, threshold, false, workers, [&](size_t i, const TopHits& top) { out[i] = top.sorted(); });
    return out;
}

std::vector<FPSearchEngine::ExactHits> FPSearchEngine::batchTopKExact(const std::vector<std::string>& queries, int k,
                                                                      double threshold, int workers) {
    std::vector<ExactHits> out(queries.size());
    _batchTopK(queries, k, threshold, true, workers,
               [&](size_t i, const TopHits& top) { out[i] = top.sortedExact(); });
    return out;
}

void FPSearchEngine::_batchTopK(const std::vector<std::string>& queries, int k, double threshold, bool exact,
                                int workers, const std::function<void(size_t, const TopHits&)>& done) {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    FingerprintStore::Access access(*_fpStore, FingerprintStore::Access::Kind::search);
    std::vector<std::unique_ptr<uint64_t[]>> queriesCFp;
    const std::vector<size_t> order = _prepareBatch(queries, queriesCFp);
    if (k <= 0) return;
    const size_t pc = _layout.popIndex;
    const float walkThreshold = _walkThreshold(exact, threshold);
    if (_mode != "disk") {
        // In memory nothing is read for a group, so each query walks alone,
        // with the single search's choices: runs of clusters, sampled bins.
        walkGroups(order.size(), _fpStore->_filename, workers, [&](size_t i) {
            const size_t qi = order[i];
            TopHits top(_layout.idWords, _layout.idChars, k, _scoring(queriesCFp[qi].get(), exact, threshold));
            _topKWalk<false>(filterPopcountBins(queriesCFp[qi][pc], walkThreshold), queriesCFp[qi].get(),
                             walkThreshold, top, true);
            done(qi, top);
        });
        return;
    }
    // One group per distinct popcount: its queries share the bins and their order.
    std::vector<TopKGroup> groups;
    for (size_t i : order) {
        const uint64_t popcount = queriesCFp[i][pc];
        if (groups.empty() || groups.back().popCount != popcount) {
            groups.push_back({{}, popcount, filterPopcountBins(popcount, walkThreshold)});
        }
        groups.back().queries.push_back(
            {queriesCFp[i].get(), i,
             TopHits(_layout.idWords, _layout.idChars, k, _scoring(queriesCFp[i].get(), exact, threshold))});
    }
    // From the file, a group's queries share each read of a bin's members.
    walkGroups(groups.size(), _fpStore->_filename, workers, [&](size_t gi) {
        TopKGroup& g = groups[gi];
        _batchTopKWalk<true>(g, walkThreshold);
        for (TopKQuery& qd : g.queries) {
            done(qd.position, qd.hits);
            qd.hits = TopHits(_layout.idWords, _layout.idChars, 0);  // the group's hits are no longer needed
        }
    });
}
