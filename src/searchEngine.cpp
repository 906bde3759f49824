// Bin filtering, the stepped single-query search and the batch search.
#include "searchEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "popcnt.h"

namespace {
/// ceil(maxPopCount * threshold) in single precision; a bound at or below 0
/// admits every cluster.
uint64_t commonBitsBound(int maxPopCount, float threshold) {
    const float bound = std::ceil(static_cast<float>(maxPopCount) * threshold);
    return bound > 0.0f ? static_cast<uint64_t>(bound) : 0;
}

int64_t countHitsAtLeast(const FPSearchEngine::Hits& results, float x) {
    int64_t n = 0;
    for (const auto& h : results) n += std::get<1>(h) >= x;
    return n;
}

void sortBestFirst(FPSearchEngine::Hits& hits) {
    std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return std::get<1>(a) > std::get<1>(b); });
}

// Releases every batch record, however the batch ends.
struct BatchGuard {
    std::vector<dt_batch_data>& groups;
    std::vector<uint64_t*>& queries;
    ~BatchGuard() {
        for (auto& g : groups) {
            for (int k = 0; k < g.qsize; ++k) {
                dt_batch_query_data& q = g.qdata[k];
                for (int r = 0; r < q.results_size; ++r) delete q.results[r].id;
                std::free(q.results);
            }
            std::free(g.qdata);
        }
        for (uint64_t* q : queries) delete[] q;
    }
};
}  // namespace

FPSearchEngine::FPSearchEngine(const std::string& filename, std::string mode) {
    if (!std::filesystem::exists(std::filesystem::status(filename))) {
        throw FileNotFoundException("Database file not found: '" + filename + "'");
    }
    utils::H5Guard lock;
    // A failure below releases the store, and with it the file, on unwinding.
    _fpStore = std::make_shared<FingerprintStore>(filename, 15, "r", 0, "", "", 0.2f, "memory", false);
    _molIdMaxLength = _fpStore->_molIdMaxLength;
    _fpSize = static_cast<int>(_fpStore->_fpSize);
    _CFPSize = static_cast<int>(_fpStore->_CFPSize);
    _molIdOffset = static_cast<int>(_fpStore->_molIdOffset);
    _CFPPopCountIndex = static_cast<int>(_fpStore->_CFPPopCountIndex);
    _fpEndIndex = _molIdOffset + _fpSize;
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
    const size_t n = static_cast<size_t>(_fpSize) * 128 + 2;
    _div_lookup_table.assign(n, 0.0f);
    for (size_t i = 1; i < n; ++i) _div_lookup_table[i] = 1.0f / static_cast<float>(i);
}

FPSearchEngine::~FPSearchEngine() {
    try {
        close();
    } catch (...) {
        // Nothing can be reported from a destructor.
    }
}

void FPSearchEngine::close() {
    std::unique_lock<std::shared_mutex> exclusive(_engineMutex);
    if (!_fpStore) return;
    utils::H5Guard lock;
    _fpStore->freeMemory();
    _fpStore->close();
    _fpStore.reset();
}

void FPSearchEngine::_checkOpen() const {
    if (!_fpStore) throw std::runtime_error("The search engine is closed");
}

uint64_t FPSearchEngine::getNumberOfMolecules() {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    return _fpStore->getNumberOfMolecules();
}

uint64_t* FPSearchEngine::prepareQuery(const std::string& query) {
    std::unique_ptr<uint64_t[]> record(new uint64_t[static_cast<size_t>(_CFPSize)]());
    utils::BitStrToCompactFPArray(query, "_", record.get(), _molIdOffset, _CFPSize);
    return record.release();
}

FPSearchEngine::Bins FPSearchEngine::filterPopcountBins(uint64_t queryPopcount, float threshold) {
    const int q = static_cast<int>(queryPopcount);
    const std::vector<int>& popCounts = _fpStore->_popCountBins;
    Bins bins;
    for (size_t i = 0; i < popCounts.size(); ++i) {
        const int p = popCounts[i];
        const int maxPop = std::max(p, q);
        const float score = static_cast<float>(std::min(p, q)) / static_cast<float>(maxPop);
        if (score >= threshold) bins.push_back({_fpStore->_fp_inner_clusters_by_popcount[i], score, maxPop});
    }
    std::sort(bins.begin(), bins.end(), [q](const auto& a, const auto& b) {
        if (a.score != b.score) return a.score > b.score;
        return std::abs(a.inner_clusters_fingerprints.popCount - q) <
               std::abs(b.inner_clusters_fingerprints.popCount - q);
    });
    return bins;
}

FPSearchEngine::Hits FPSearchEngine::search(const std::string& query, float threshold, int limits) {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    std::shared_lock<std::shared_mutex> storeUse(_fpStore->_useMutex);
    std::unique_ptr<uint64_t[]> queryCFp(prepareQuery(query));
    const Bins bins = filterPopcountBins(queryCFp[static_cast<size_t>(_CFPPopCountIndex)], threshold);
    Hits results;
    (this->*_normal_search)(bins, queryCFp.get(), threshold, limits, results);
    sortBestFirst(results);
    if (static_cast<uint64_t>(static_cast<int64_t>(limits)) < results.size()) {
        results.resize(static_cast<size_t>(limits));
    }
    return results;
}

template <bool Disk>
void FPSearchEngine::_stepped(const Bins& bins, uint64_t* queryCFp, float threshold, int limits, Hits& results) {
    PopcntCache commonCache = create_popcnt_clusters_cache(bins);
    const ThresholdBuffer steps = generate_threshold_steps(threshold);
    ClustersDoneCache done = create_clusters_done_cache(bins);
    const size_t cfpSize = static_cast<size_t>(_CFPSize);
    const size_t off = static_cast<size_t>(_molIdOffset);
    const size_t fpWords = static_cast<size_t>(_fpSize);
    const uint64_t queryPop = queryCFp[_CFPPopCountIndex];
    const uint64_t* q = queryCFp + off;
    const float* table = _div_lookup_table.data();

    auto scoreMembers = [&](const uint64_t* members, uint64_t words) {
        for (uint64_t m = 0; m + cfpSize <= words; m += cfpSize) {
            const uint64_t* member = members + m;
            const uint64_t c = bitwise_and_popcount(member + off, q, fpWords);
            const float coeff = static_cast<float>(c) * table[member[_CFPPopCountIndex] + queryPop - c];
            if (coeff >= threshold) {
                results.emplace_back(utils::getMolIdFromCompactFPArray(member, _molIdMaxLength, _molIdOffset), coeff);
            }
        }
    };

    // Everything that can score at least the previous step has been scored
    // once that step is walked; only hits that high may end the search, or a
    // better hit in a cluster opened only at a lower step could be missed.
    float completeDownTo = std::numeric_limits<float>::infinity();
    for (uint64_t s = 0; s < steps.size; ++s) {
        const float runningThreshold = steps.data[s];
        if (countHitsAtLeast(results, completeDownTo) >= limits) break;
        completeDownTo = runningThreshold;
        for (size_t i = 0; i < bins.size(); ++i) {
            const dt_inner_clusters_fingerprints& bin = bins[i].inner_clusters_fingerprints;
            const float maxScore = bins[i].score;
            if (maxScore < runningThreshold) break;
            if (countHitsAtLeast(results, maxScore) >= limits) break;
            if (!bin.clusterFp) continue;  // no cluster fingerprints were stored for this bin
            const uint64_t bound = commonBitsBound(bins[i].maxPopCountWithQuery, runningThreshold);
            uint64_t innerStart = 0;
            for (size_t cid = 0; cid < bin.num_clusters; ++cid) {
                const uint64_t* clusterFp = bin.clusterFp + cid * cfpSize;
                uint64_t common = commonCache.view[i][cid];
                if (common == 0) {
                    common = bitwise_and_popcount(clusterFp + off, q, fpWords);
                    commonCache.view[i][cid] = common;
                }
                const uint64_t innerEnd = clusterFp[0];
                if (common >= bound && !done.view[i][cid]) {
                    if (Disk) {
                        FreeArray<uint64_t> members(_fpStore->getFPsForCluster(
                            bin.popCount, static_cast<int>(innerStart), static_cast<int>(innerEnd)));
                        scoreMembers(members.get(), innerEnd > innerStart ? innerEnd - innerStart : 0);
                    } else {
                        scoreMembers(bin.fp + innerStart, innerEnd > innerStart ? innerEnd - innerStart : 0);
                    }
                    done.view[i][cid] = 1;
                }
                innerStart = innerEnd;
            }
        }
    }
}

void FPSearchEngine::_normal_search_memory_stepped(const Bins& bins, uint64_t* queryCFp, float threshold,
                                                   int limits, Hits& results) {
    _stepped<false>(bins, queryCFp, threshold, limits, results);
}

void FPSearchEngine::_normal_search_disk(const Bins& bins, uint64_t* queryCFp, float threshold, int limits,
                                         Hits& results) {
    _stepped<true>(bins, queryCFp, threshold, limits, results);
}

void FPSearchEngine::maybe_mark_batch_query_done(dt_batch_query_data* query, float maxScore, int limits) {
    if (!(query->max_coeff >= maxScore && query->results_size >= limits)) return;
    int count = 0;
    for (int r = 0; r < query->results_size; ++r) count += query->results[r].score >= maxScore;
    if (count >= limits) query->done = true;
}

template <bool Disk>
void FPSearchEngine::_batchWalk(dt_batch_data& batch, float threshold, int limits) {
    const size_t cfpSize = static_cast<size_t>(_CFPSize);
    const size_t off = static_cast<size_t>(_molIdOffset);
    const size_t fpWords = static_cast<size_t>(_fpSize);
    const float* table = _div_lookup_table.data();

    for (const auto& entry : batch.filteredPopCountBinsWithMaxScore) {
        if (batch.qsize <= 0) return;
        const float maxScore = entry.score;
        const dt_inner_clusters_fingerprints& bin = entry.inner_clusters_fingerprints;
        int queriesLeft = 0;
        for (int k = 0; k < batch.qsize; ++k) {
            dt_batch_query_data& qd = batch.qdata[k];
            if (qd.done) continue;
            maybe_mark_batch_query_done(&qd, maxScore, limits);
            if (!qd.done) ++queriesLeft;
        }
        if (queriesLeft == 0) return;
        if (bin.num_clusters == 0 || !bin.clusterFp) continue;
        const uint64_t bound =
            commonBitsBound(std::max(bin.popCount, static_cast<int>(batch.popCount)), threshold);
        bool allDone = false;
        uint64_t innerStart = 0;
        for (size_t cid = 0; cid < bin.num_clusters && !allDone; ++cid) {
            const uint64_t* clusterFp = bin.clusterFp + cid * cfpSize;
            uint64_t maxCommon = 0;
            for (int k = 0; k < batch.qsize; ++k) {
                if (batch.qdata[k].done) continue;
                maxCommon = std::max(maxCommon, bitwise_and_popcount(clusterFp + off, batch.qdata[k].cfp + off, fpWords));
            }
            const uint64_t innerEnd = clusterFp[0];
            if (maxCommon >= bound) {
                const uint64_t words = innerEnd > innerStart ? innerEnd - innerStart : 0;
                FreeArray<uint64_t> block;
                const uint64_t* members;
                if (Disk) {
                    block.reset(_fpStore->getFPsForCluster(bin.popCount, static_cast<int>(innerStart),
                                                           static_cast<int>(innerEnd)));
                    members = block.get();
                } else {
                    members = bin.fp + innerStart;
                }
                for (uint64_t m = 0; m + cfpSize <= words && !allDone; m += cfpSize) {
                    const uint64_t* member = members + m;
                    for (int k = 0; k < batch.qsize; ++k) {
                        dt_batch_query_data& qd = batch.qdata[k];
                        if (qd.done) continue;
                        const uint64_t c = bitwise_and_popcount(member + off, qd.cfp + off, fpWords);
                        if (c < bound) continue;
                        const float coeff =
                            static_cast<float>(c) * table[member[_CFPPopCountIndex] + qd.cfp[_CFPPopCountIndex] - c];
                        if (coeff < threshold) continue;
                        if (static_cast<size_t>(qd.results_size) == qd.results_capacity) {
                            const size_t cap = std::max<size_t>(16, qd.results_capacity * 2);
                            auto* grown = static_cast<dt_result*>(std::realloc(qd.results, cap * sizeof(dt_result)));
                            if (!grown) throw std::bad_alloc();
                            qd.results = grown;
                            qd.results_capacity = cap;
                        }
                        qd.results[qd.results_size] = {
                            new std::string(utils::getMolIdFromCompactFPArray(member, _molIdMaxLength, _molIdOffset)),
                            coeff};
                        qd.results_size += 1;
                        if (coeff > qd.max_coeff) qd.max_coeff = coeff;
                        maybe_mark_batch_query_done(&qd, maxScore, limits);
                        if (qd.done) {
                            --queriesLeft;
                            allDone = queriesLeft == 0;
                        }
                    }
                }
            }
            innerStart = innerEnd;
        }
    }
}

void FPSearchEngine::_batch_search_memory(dt_batch_data& batch_data, float threshold, int limits) {
    _batchWalk<false>(batch_data, threshold, limits);
}

void FPSearchEngine::_batch_search_disk(dt_batch_data& batch_data, float threshold, int limits) {
    _batchWalk<true>(batch_data, threshold, limits);
}

std::vector<FPSearchEngine::Hits> FPSearchEngine::batchSearch(const std::vector<std::string>& queries,
                                                              float threshold, int limits) {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    std::shared_lock<std::shared_mutex> storeUse(_fpStore->_useMutex);
    std::vector<uint64_t*> queriesCFp;
    std::vector<dt_batch_data> groups;
    BatchGuard guard{groups, queriesCFp};
    queriesCFp.reserve(queries.size());
    for (const std::string& query : queries) queriesCFp.push_back(prepareQuery(query));

    std::vector<size_t> order(queries.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    const size_t pc = static_cast<size_t>(_CFPPopCountIndex);
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return queriesCFp[a][pc] > queriesCFp[b][pc]; });

    for (size_t k : order) {
        const uint64_t popcount = queriesCFp[k][pc];
        if (groups.empty() || groups.back().popCount != popcount) {
            groups.push_back({nullptr, 0, popcount, filterPopcountBins(popcount, threshold)});
        }
        dt_batch_data& g = groups.back();
        auto* grown = static_cast<dt_batch_query_data*>(
            std::realloc(g.qdata, static_cast<size_t>(g.qsize + 1) * sizeof(dt_batch_query_data)));
        if (!grown) throw std::bad_alloc();
        g.qdata = grown;
        g.qdata[g.qsize] = {queriesCFp[k], false, 0.0f, 0, nullptr, 0, k};
        g.qsize += 1;
    }

    std::vector<Hits> finalResults(queries.size());
    for (dt_batch_data& g : groups) {
        (this->*_batch_search)(g, threshold, limits);
        for (int k = 0; k < g.qsize; ++k) {
            const dt_batch_query_data& qd = g.qdata[k];
            Hits& hits = finalResults[qd.position];
            hits.reserve(static_cast<size_t>(qd.results_size));
            for (int r = 0; r < qd.results_size; ++r) hits.emplace_back(*qd.results[r].id, qd.results[r].score);
            sortBestFirst(hits);
        }
    }
    return finalResults;
}
