// Bin filtering and the one walk that every search takes: single queries,
// batches, top-k, counts and threshold searches differ only in their sink.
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
#include <type_traits>
#include <utility>

#include "popcnt.h"
#include "walkGroups.h"

namespace {
/// Sinks with a member enterBin(bin) are told of every bin of the filtered
/// list as the walk comes to it, before the bin is judged.
template <typename Sink, typename = void>
struct WatchesBins : std::false_type {};
template <typename Sink>
struct WatchesBins<Sink, std::void_t<decltype(std::declval<Sink&>().enterBin(
                             std::declval<const dt_inner_clusters_fingerprints_maxscore&>()))>> : std::true_type {};

/// How a sink scores its hits (the batch search's sink: Tanimoto products).
const Scoring& scoringOf(const TopHits& sink) { return sink.scoring(); }
const Scoring& scoringOf(const HitCounter& sink) { return sink.scoring; }
Scoring scoringOf(const BatchHits&) { return {}; }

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
MemberBlock membersOf(StoreReader& store, const dt_inner_clusters_fingerprints& bin, size_t cid,
                      size_t cfpSize) {
    const uint64_t start = memberStart(bin, cid, cfpSize);
    const uint64_t end = bin.clusterFp[cid * cfpSize];
    MemberBlock block;
    block.count = end > start ? (end - start) / cfpSize : 0;
    if (Disk) {
        block.owned = store.readMembers(bin.popCount, start, end, bin.clusterFp + cid * cfpSize);
        block.records = block.owned.get();
    } else {
        block.records = bin.fp + start;
    }
    return block;
}

/// The members of clusters first to last of a bin, which lie one after the
/// other: in memory, or (disk mode) read at once, each cluster's members
/// checked against their own cluster fingerprint as a read of one cluster is.
template <bool Disk>
MemberBlock membersOfRun(StoreReader& store, const dt_inner_clusters_fingerprints& bin, size_t first,
                         size_t last, size_t cfpSize) {
    if (first == last) return membersOf<Disk>(store, bin, first, cfpSize);
    const uint64_t start = memberStart(bin, first, cfpSize);
    const uint64_t end = bin.clusterFp[last * cfpSize];
    MemberBlock block;
    block.count = (end - start) / cfpSize;  // the store checked that the ends rise
    if (Disk) {
        // The read checks every record's popcount; coverage is per cluster.
        block.owned = store.readMembers(bin.popCount, start, end, nullptr);
        const std::string where = h5names::popCountBin(bin.popCount) + "/" + h5names::clusters + "/" +
                                  h5names::fpArrayInCluster;
        for (size_t cid = first; cid <= last; ++cid) {
            const uint64_t from = memberStart(bin, cid, cfpSize);
            store.checkCoverage(block.owned.get() + (from - start), bin.clusterFp[cid * cfpSize] - from,
                                bin.clusterFp + cid * cfpSize, where);
        }
        block.records = block.owned.get();
    } else {
        block.records = bin.fp + start;
    }
    return block;
}

/// The fewest common bits c <= fewer whose bound bestScore(c) reaches cut
/// (fewer + 1 when none does): the bound grows with c, so a cluster reaches
/// cut exactly when it shares at least that many bits with the query.
template <typename BestScore>
uint64_t leastReaching(uint64_t fewer, float cut, const BestScore& bestScore) {
    uint64_t lo = 0, hi = fewer + 1;  // bestScore(hi) >= cut, or hi = fewer + 1
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (bestScore(mid) >= cut) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

/// Clusters whose bounds a batch computes for all its queries at once: their
/// fingerprints stay in the first-level cache meanwhile.
constexpr size_t kBoundChunk = 64;

/// The cost in record words of scoring `reached` words of members of
/// `reaching` of a bin's n clusters in runs of neighbours, each run opened at
/// openWords, the runs estimated as if the reaching clusters lay at random
/// (which overestimates them).
inline double runsWalkEstimate(double reached, double reaching, size_t n, uint64_t openWords) {
    const double share = reaching / static_cast<double>(n);
    return reached + (share * (1.0 - share) * static_cast<double>(n) + 1.0) * static_cast<double>(openWords);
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
    std::vector<uint64_t> sampled;  // scratch: the sampled clusters' common bits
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
        if (seen / cfpSize >= room) return std::max(cut, bestScore(c));
    }
    return cut;
}

/// Whether one pass over all `members` of a bin is expected to cost no more
/// than its cluster walk, which opens the clusters whose bound reaches the
/// expected cut, each at openCost members beside its own.
template <typename BestScore>
uint64_t walkCost(const BoundCounts& counts, size_t room, size_t cfpSize, float cut, const BestScore& bestScore,
                  uint64_t openCost) {
    const float expected = expectedCut(counts, room, cfpSize, cut, bestScore);
    uint64_t walk = 0;  // in record words
    for (size_t c = counts.words.size(); c-- > 0 && bestScore(c) >= expected;) {
        walk += counts.words[c] + openCost * cfpSize * counts.clusters[c];
    }
    return walk;
}

/// Whether scoring every member of a bin at once, at wholeWords, is
/// expected to cost no more than its cluster walk.
template <typename BestScore>
bool scanWholeBin(const BoundCounts& counts, uint64_t wholeWords, size_t room, size_t cfpSize, float cut,
                  const BestScore& bestScore, uint64_t openCost) {
    return walkCost(counts, room, cfpSize, cut, bestScore, openCost) >= wholeWords;
}

/// Every stride-th cluster of bin judged as clustersByBound judges all, and
/// counted stride times: an estimate of the bin's BoundCounts at a
/// stride-th of the cost.
void sampleBounds(const SearchKernels& kernels, const dt_inner_clusters_fingerprints& bin, const uint64_t* q,
                  const RecordLayout& layout, uint64_t fewer, size_t stride, BoundCounts& counts) {
    const size_t cfpSize = layout.recordWords;
    counts.clusters.assign(fewer + 1, 0);
    counts.words.assign(fewer + 1, 0);
    const size_t sampled = (bin.num_clusters + stride - 1) / stride;
    counts.sampled.resize(sampled);
    kernels.andPopBlock(bin.clusterFp + layout.idWords, sampled, stride * cfpSize, q, layout.fpWords,
                        counts.sampled.data());
    for (size_t cid = 0; cid < bin.num_clusters; cid += stride) {
        const uint64_t c = std::min(counts.sampled[cid / stride], fewer);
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
    kernels.andPopBlock(bin.clusterFp + layout.idWords, bin.num_clusters, cfpSize, q, layout.fpWords, common.data());
    for (size_t cid = 0; cid < bin.num_clusters; ++cid) {
        common[cid] = std::min(common[cid], fewer);
        ++byBound[fewer - common[cid] + 1];
    }
    for (size_t b = 1; b < byBound.size(); ++b) byBound[b] += byBound[b - 1];
    order.resize(bin.num_clusters);
    for (size_t cid = 0; cid < bin.num_clusters; ++cid) order[byBound[fewer - common[cid]]++] = cid;
}

}  // namespace

FPSearchEngine::FPSearchEngine(const std::string& filename, std::string mode, bool columns) {
    if (!std::filesystem::exists(std::filesystem::status(filename))) {
        throw FileNotFoundException("Database file not found: '" + filename + "'");
    }
    // A failure below releases the store, and with it the file, on unwinding.
    _reader = std::make_shared<StoreReader>(filename);
    utils::namingFile(filename, [&] { _load(filename, std::move(mode), columns); });
}

void FPSearchEngine::_load(const std::string& filename, std::string mode, bool columns) {
    _layout = _reader->layout();
    _mode = std::move(mode);
    // Exactly "disk" keeps the members in the file; any other text loads them.
    _loaded = _reader->serveEngine(_mode == "disk");
    _kernels = selectSearchKernels(_layout.fpWords);
    _countColumns = selectColumnKernel();
    if (columns && _loaded->membersLoaded) _buildColumns();
    if (columns && !_loaded->membersLoaded) {
        const std::vector<int>& bins = _reader->bins();
        std::vector<const StoredColumns*> stored(bins.size());
        bool any = false;
        for (size_t i = 0; i < bins.size(); ++i) any |= (stored[i] = _reader->storedColumns(bins[i])) != nullptr;
        if (any) _stored = std::move(stored);
    }
    const size_t n = _layout.fpWords * 128 + 2;
    _div_lookup_table.assign(n, 0.0f);
    for (size_t i = 1; i < n; ++i) _div_lookup_table[i] = 1.0f / static_cast<float>(i);
    const uint64_t outside = _reader->countUnclusteredRecords();
    if (outside > 0) {
        utils::message(utils::Stream::err, "Warning: " + std::to_string(outside) + " molecule" +
                                               (outside == 1 ? "" : "s") + " of '" + filename + "' " +
                                               (outside == 1 ? "is" : "are") +
                                               " in no cluster (appended after the last clustering); searches will "
                                               "not find " + (outside == 1 ? "it" : "them") +
                                               " until the file is clustered again");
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
    if (!_reader) return;
    _reader->close();  // waits for anything still using the store
    _loaded.reset();
    _columns.clear();
    _stored.clear();
    _reader->releaseEngine();
    _reader.reset();
}

void FPSearchEngine::_buildColumns() {
    const std::vector<dt_inner_clusters_fingerprints>& bins = _loaded->bins;
    std::vector<BinColumns> columns(bins.size());
    // Largest bins first, so that the threads end together.
    std::vector<size_t> order(bins.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bins[a].num_fps > bins[b].num_fps; });
    walkGroups(order.size(), _reader->filename(), 0, [&](size_t i) {
        const dt_inner_clusters_fingerprints& bin = bins[order[i]];
        if (bin.fp && bin.num_fps > 0) columns[order[i]] = buildColumns(bin.fp, bin.num_fps, _layout);
    });
    _columns = std::move(columns);
}

size_t FPSearchEngine::columnBytes() const {
    size_t total = 0;
    for (const BinColumns& c : _columns) total += c.bytes();
    return total;
}

void FPSearchEngine::_checkOpen() const {
    if (!_reader || _closing) throw std::runtime_error("The search engine is closed");
}

uint64_t FPSearchEngine::getNumberOfMolecules() {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    return _reader->getNumberOfMolecules();
}

std::unique_ptr<uint64_t[]> FPSearchEngine::prepareQuery(const std::string& query) const {
    std::unique_ptr<uint64_t[]> record(new uint64_t[_layout.recordWords]());
    utils::BitStrToCompactFPArray(query, "_", record.get(), static_cast<int>(_layout.idWords),
                                  static_cast<int>(_layout.recordWords));
    return record;
}

FPSearchEngine::Bins FPSearchEngine::filterPopcountBins(uint64_t queryPopcount, float threshold,
                                                        const Scoring& scoring) {
    const int q = static_cast<int>(queryPopcount);
    const std::vector<int>& popCounts = _reader->bins();
    Bins bins;
    for (size_t i = 0; i < popCounts.size(); ++i) {
        const int p = popCounts[i];
        const int maxPop = std::max(p, q);
        float score = static_cast<float>(std::min(p, q)) / static_cast<float>(maxPop);
        bool reaches = score >= threshold;
        if (scoring.perBin()) {
            // The metric's best in the bin: every common bit the smaller popcount allows.
            const uint64_t pp = static_cast<uint64_t>(p);
            const double best = scoring.metric.score(std::min(pp, queryPopcount), queryPopcount, pp);
            score = static_cast<float>(best);
            reaches = best >= scoring.threshold;
        }
        if (reaches) {
            bins.push_back({_loaded->bins[i], score, maxPop, _columns.empty() ? nullptr : &_columns[i],
                            _stored.empty() ? nullptr : _stored[i]});
        }
    }
    std::sort(bins.begin(), bins.end(), [q](const auto& a, const auto& b) {
        if (a.score != b.score) return a.score > b.score;
        return std::abs(a.inner_clusters_fingerprints.popCount - q) <
               std::abs(b.inner_clusters_fingerprints.popCount - q);
    });
    return bins;
}

ScoreArgs FPSearchEngine::_scoreArgs(const uint64_t* queryCFp, float threshold) const {
    return {_layout.recordWords, _layout.idWords, _layout.fpWords, _layout.popIndex, queryCFp + _layout.idWords,
            queryCFp[_layout.popIndex],
            _div_lookup_table.data(), threshold};
}

FPSearchEngine::Hits FPSearchEngine::search(const std::string& query, float threshold, int limits) {
    // The best `limits` hits: nothing when limits <= 0.
    return _topK(query, limits, threshold, Path::automatic);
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
    StoreReader::Access access(*_reader, StoreReader::Access::Kind::search);
    std::vector<std::unique_ptr<uint64_t[]>> queriesCFp;
    const std::vector<size_t> order = _prepareBatch(queries, queriesCFp);
    std::vector<Hits> out(queries.size());
    _walkBatch<BatchHits>(
        queriesCFp, order, threshold, workers,
        [&](const uint64_t*) { return BatchHits(_layout.idWords, _layout.idChars, limits); },
        [&](size_t i, const BatchHits& hits) { out[i] = hits.sorted(); });
    return out;
}

// ---- top-k -------------------------------------------------------------------
//
// The k best hits, equal scores by reported ID. Once k hits are held, the
// block kernel's threshold rises to the k-th best score (a member scoring
// less cannot enter; one scoring the same still may, on its ID), and a bin or
// cluster whose best member score lies below it is not opened. Bounds are the
// engine's own single-precision score at the most common bits a member can
// have, which grows with them, so every hit that can enter is scored.

// ---- columns ----------------------------------------------------------------

namespace {
/// Vectors of members counted between two looks at the sink's cut (4,096
/// members): the cut rises as hits come, and fewer members are then admitted.
constexpr size_t kColumnTile = 8;

/// The cost of counting one column of one vector (512 members), and of
/// judging and storing one vector's planes, in record words of a scan: a
/// 48-bit query's columns over 1.58 million members took 0.54 ms against
/// 20 ms for the scan of the same members (bench/top_k.py).
constexpr uint64_t kColumnVectorCost = 5;
constexpr uint64_t kColumnVectorOverhead = 16;
/// A column word read from the file, against a record word scanned in
/// memory (a query's 48 columns of the full MOSES set: 15 ms from the file,
/// about 1 ms in memory, where the scan of the same members takes 20 ms).
constexpr uint64_t kColumnReadCost = 4;
}  // namespace

template <bool Disk>
uint64_t FPSearchEngine::_columnCost(const dt_inner_clusters_fingerprints_maxscore& entry,
                                     const std::vector<uint32_t>& qcols) const {
    const size_t members = entry.inner_clusters_fingerprints.num_fps;
    if (Disk) {
        const StoredColumns* c = entry.stored;
        if (!c || c->members != members) return UINT64_MAX;
        // From the file: the words read (a position is a quarter word, and
        // sets a bit in a bitmap cleared first), two reads opened, the counting.
        uint64_t words = 0;
        for (size_t s = 0; s < segmentsOf(members); ++s) {
            const uint64_t segment = segmentWords(members, s);
            for (uint32_t j : qcols) {
                const ColumnEntry e = c->entry(s, j);
                words += e.bitmap ? segment : e.count / 4 + segment / 8;
            }
        }
        return kColumnReadCost * words + 2 * kOpenCostDisk * _layout.recordWords +
               c->vectors() * (qcols.size() * kColumnVectorCost + kColumnVectorOverhead);
    }
    const BinColumns* c = entry.columns;
    if (!c || c->members != members || members == 0) return UINT64_MAX;
    return c->vectors() * (qcols.size() * kColumnVectorCost + kColumnVectorOverhead);
}

template <bool Disk, typename Sink>
void FPSearchEngine::_scoreColumns(const dt_inner_clusters_fingerprints_maxscore& entry,
                                   const std::vector<uint32_t>& qcols, const uint64_t* queryCFp, float threshold,
                                   Sink& sink, const std::vector<uint64_t>* scored) {
    const dt_inner_clusters_fingerprints& bin = entry.inner_clusters_fingerprints;
    const size_t cfpSize = _layout.recordWords;
    const float* table = _div_lookup_table.data();
    const uint64_t qpop = queryCFp[_layout.popIndex];
    const uint64_t p = static_cast<uint64_t>(bin.popCount);
    const uint64_t fewer = std::min(p, qpop);
    auto bestScore = [&](uint64_t c) { return static_cast<float>(c) * table[p + qpop - c]; };
    if (sink.closed(bestScore(fewer))) return;
    const size_t members = bin.num_fps;
    const size_t words = Disk ? entry.stored->words() : entry.columns->words;
    std::vector<const uint64_t*> cols(qcols.size());
    std::vector<uint64_t> read;  // from the file: the query's columns
    if (Disk) {
        read = _reader->readColumns(bin.popCount, qcols);
        for (size_t j = 0; j < qcols.size(); ++j) cols[j] = read.data() + j * words;
    } else {
        for (size_t j = 0; j < qcols.size(); ++j) cols[j] = entry.columns->column(qcols[j]);
    }
    const size_t nplanes = planesFor(qcols.size());
    std::vector<uint64_t> planes(kColumnTile * nplanes * kColumnVectorWords);
    uint64_t admit[kColumnTile * kColumnVectorWords];
    std::vector<std::pair<uint64_t, uint64_t>> hits;  // of a tile: member, common bits
    std::vector<uint64_t> chosen;                      // from the file: the members of hits
    const size_t vectors = words / kColumnVectorWords;
    for (size_t first = 0; first < vectors; first += kColumnTile) {
        if (sink.closed(bestScore(fewer))) return;
        uint64_t least = leastReaching(fewer, sink.cut(threshold), bestScore);
        constexpr bool counting = std::is_same<Sink, HitCounter>::value;
        if constexpr (counting) {
            // A counter keeps a member for its count alone: judge the
            // quotient of exact scoring here, and keep no record.
            if (sink.scoring.exact) {
                const double t = sink.scoring.threshold;
                while (least <= fewer && sink.scoring.score(p, bestScore(least)) < t) ++least;
            }
        }
        if (least > fewer) return;  // the cut only rises
        const size_t count = std::min(kColumnTile, vectors - first);
        _countColumns(cols.data(), cols.size(), first * kColumnVectorWords, count, least, nplanes, planes.data(),
                      admit);
        for (size_t w = 0; w < count * kColumnVectorWords; ++w) {
            const size_t base = (first * kColumnVectorWords + w) * 64;  // member of bit 0
            uint64_t bits = admit[w];
            // Lanes past the last member are zero, and so admitted at a least of 0.
            if (base >= members) {
                bits = 0;
            } else if (members - base < 64) {
                bits &= (uint64_t{1} << (members - base)) - 1;
            }
            if (scored && base < members) bits &= ~(*scored)[base / 64];
            if constexpr (counting) {
                sink.count += static_cast<uint64_t>(__builtin_popcountll(bits));
            } else {
                const uint64_t* vectorPlanes = planes.data() + (w / kColumnVectorWords) * nplanes * kColumnVectorWords;
                for (; bits; bits &= bits - 1) {
                    const size_t lane = (w % kColumnVectorWords) * 64 + static_cast<size_t>(__builtin_ctzll(bits));
                    const uint64_t member = base + (lane % 64);
                    if (!Disk) {
                        // The sink reads the record's ID and popcount words: asked for now, read below.
                        const uint64_t* record = bin.fp + member * cfpSize;
                        kernels::prefetchBytes(record, 8);
                        kernels::prefetchBytes(record + _layout.popIndex, 8);
                    }
                    hits.emplace_back(member, laneCount(vectorPlanes, nplanes, lane));
                }
            }
        }
        if (hits.empty()) continue;
        if (Disk) {
            chosen.clear();
            for (const auto& hit : hits) chosen.push_back(hit.first);
            const StoreReader::MemberRecords records = _reader->readRecords(bin.popCount, chosen);
            const uint64_t* q = queryCFp + _layout.idWords;
            for (size_t h = 0; h < hits.size(); ++h) {
                const uint64_t* record = records.record(h);
                const uint64_t c = hits[h].second;
                // Columns that disagree with their members would give wrong scores.
                if (_kernels.andPop(record + _layout.idWords, q, _layout.fpWords) != c) {
                    throw std::runtime_error("Invalid database file '" + _reader->filename() + "': the columns of " +
                                             h5names::popCountBin(bin.popCount) + " disagree with member " +
                                             std::to_string(hits[h].first) +
                                             "; cluster the file again (perform_clustering_write) to rebuild them");
                }
                sink.add(record, static_cast<float>(c) * table[p + qpop - c]);
            }
        } else {
            for (const auto& [member, c] : hits) {
                sink.add(bin.fp + member * cfpSize, static_cast<float>(c) * table[p + qpop - c]);
            }
        }
        hits.clear();
    }
}

template <bool Disk, typename BestScore, typename Score, typename Whole>
void FPSearchEngine::_reachingRuns(const dt_inner_clusters_fingerprints& bin, const uint64_t* q, uint64_t fewer,
                                   float cut, const BestScore& bestScore, std::vector<uint64_t>& common,
                                   Score& score, bool& sample, uint64_t wholeCost, const Whole& whole) {
    const size_t cfpSize = _layout.recordWords;
    const size_t n = bin.num_clusters;
    const uint64_t openCost = Disk ? kOpenCostDisk : kOpenCostMemory;
    const uint64_t scanCost = wholeCost;
    const uint64_t least = leastReaching(fewer, cut, bestScore);
    if (least > fewer) return;  // no cluster can reach cut
    if (sample && n >= kSampleMinClusters) {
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
        const double walkEstimate =
            runsWalkEstimate(reachedWords, static_cast<double>(reaching) / static_cast<double>(judged) * n, n,
                             openCost * cfpSize);
        if (walkEstimate >= static_cast<double>(scanCost)) {
            whole();
            return;
        }
    }
    common.resize(n);
    _kernels.andPopBlock(bin.clusterFp + _layout.idWords, n, cfpSize, q, _layout.fpWords, common.data());
    uint64_t reached = 0, runs = 0, reaching = 0;  // reached in record words
    bool inRun = false;
    for (size_t cid = 0; cid < n; ++cid) {
        const bool reaches = common[cid] >= least;
        if (reaches) reached += bin.clusterFp[cid * cfpSize] - memberStart(bin, cid, cfpSize);
        reaching += reaches;
        runs += reaches && !inRun;
        inRun = reaches;
    }
    if (n >= kSampleMinClusters && 2.0 * runsWalkEstimate(reached, reaching, n, openCost * cfpSize) < scanCost) {
        sample = false;
    }
    // Every member at once when the runs would cost more.
    if (reached + runs * openCost * cfpSize >= scanCost) {
        whole();
        return;
    }
    for (size_t cid = 0; cid < n;) {
        if (common[cid] < least) {
            ++cid;
            continue;
        }
        size_t last = cid;
        while (last + 1 < n && common[last + 1] >= least) ++last;
        const MemberBlock run = membersOfRun<Disk>(*_reader, bin, cid, last, cfpSize);
        score(run.records, run.count);
        cid = last + 1;
    }
}

template <bool Disk, typename Sink>
void FPSearchEngine::_topKWalk(const Bins& bins, const uint64_t* queryCFp, float threshold, Sink& top, Path path) {
    const size_t cfpSize = _layout.recordWords;
    const uint64_t* q = queryCFp + _layout.idWords;
    const uint64_t qpop = queryCFp[_layout.popIndex];
    ScoreArgs args = _scoreArgs(queryCFp, threshold);
    const float* table = _div_lookup_table.data();
    BlockScratch scratch;
    std::vector<uint64_t> common, byBound;
    std::vector<size_t> order;
    BoundCounts counts;
    bool sample = true;  // until a bin is far from being scanned whole; later bins score less
    if (path == Path::automatic) path = _path.load();
    const std::vector<uint32_t> qcols =
        path == Path::clusters || path == Path::scan ? std::vector<uint32_t>() : queryColumns(q, _layout.fpWords);
    auto score = [&](const uint64_t* records, size_t count) {
        args.threshold = top.cut(threshold);
        scratch.reserve(count);
        const size_t kept = _kernels.scoreBlock(records, count, args, scratch.pos.data(), scratch.score.data());
        for (size_t h = 0; h < kept; ++h) top.add(records + scratch.pos[h] * cfpSize, scratch.score[h]);
    };

    for (const auto& entry : bins) {
        if constexpr (WatchesBins<Sink>::value) top.enterBin(entry);
        const dt_inner_clusters_fingerprints& bin = entry.inner_clusters_fingerprints;
        const uint64_t p = static_cast<uint64_t>(bin.popCount);
        const uint64_t fewer = std::min(p, qpop);
        auto bestScore = [&](uint64_t c) { return static_cast<float>(c) * table[p + qpop - c]; };
        // Bins come by falling min/max quotient, which may differ from the
        // product score in the last place: each bin is judged by its own bound.
        if (bin.num_clusters == 0 || !bin.clusterFp || top.closed(bestScore(fewer))) continue;
        auto scanBin = [&] {
            const MemberBlock all = membersOfRun<Disk>(*_reader, bin, 0, bin.num_clusters - 1, cfpSize);
            score(all.records, all.count);
        };
        if (path == Path::scan) {
            scanBin();
            continue;
        }
        const uint64_t columnWords = path == Path::clusters ? UINT64_MAX : _columnCost<Disk>(entry, qcols);
        if (columnWords != UINT64_MAX && path == Path::columns) {
            _scoreColumns<Disk>(entry, qcols, queryCFp, threshold, top);
            continue;
        }
        if (columnWords <= bin.num_clusters * cfpSize) {
            // Cheaper than reading the cluster fingerprints alone: no bound can pay.
            _scoreColumns<Disk>(entry, qcols, queryCFp, threshold, top);
            continue;
        }
        // Every member at once: by its columns or by one pass over the bin, whichever costs less.
        const uint64_t openCost = Disk ? kOpenCostDisk : kOpenCostMemory;
        const uint64_t scanWords = (bin.num_fps + openCost) * cfpSize;
        auto whole = [&] {
            if (columnWords < scanWords) {
                _scoreColumns<Disk>(entry, qcols, queryCFp, threshold, top);
            } else {
                scanBin();
            }
        };
        if (top.room() >= bin.num_fps) {
            // The bin cannot fill the list, so the cut stays where it is
            // while the bin is searched: the order of opening no longer
            // matters, and neighbouring clusters that reach the cut are
            // scored together, in stored order.
            _reachingRuns<Disk>(bin, q, fewer, top.cut(threshold), bestScore, common, score, sample,
                                std::min(scanWords, columnWords), whole);
            continue;
        }
        const uint64_t wholeWords = std::min((bin.num_fps + kOpenCostMemory) * cfpSize, columnWords);
        // Against the columns, a walk from the file pays a read for each
        // cluster it opens. (Without them it is weighed against a pass over
        // the bin as in memory, and reads the rest of the bin at once when
        // too many clusters remain.)
        const uint64_t walkOpen = Disk && columnWords != UINT64_MAX ? kOpenCostDisk : kOpenCostMemory;
        // One pass over every member when the walk would open most of the bin anyway.
        bool scan = false;
        bool counted = false;  // counts describe this bin
        size_t reaching = 0;   // clusters reaching the cut as the bin begins: the first in order
        if (sample && bin.num_clusters >= kSampleMinClusters) {
            sampleBounds(_kernels, bin, q, _layout, fewer, kSampleStride, counts);
            scan = scanWholeBin(counts, wholeWords, top.room(), cfpSize, top.cut(threshold), bestScore, walkOpen);
        }
        if (!scan) {
            clustersByBound(_kernels, bin, q, _layout, fewer, common, byBound, order);
            // The walk opens at most the clusters that reach the cut as it is
            // now (it only rises): when even they cost less than half of
            // scoring the whole bin, the bin is walked without weighing it
            // further (from the file, the counts also guide the reads).
            const uint64_t least = leastReaching(fewer, top.cut(threshold), bestScore);
            uint64_t most = 0;  // in record words
            for (reaching = 0; reaching < order.size() && common[order[reaching]] >= least; ++reaching) {
                const size_t cid = order[reaching];
                most += bin.clusterFp[cid * cfpSize] - memberStart(bin, cid, cfpSize) + walkOpen * cfpSize;
            }
            uint64_t walk = most;
            if (2 * most >= wholeWords) {
                counts.count(bin, common.data(), fewer, cfpSize);
                counted = true;
                walk = walkCost(counts, top.room(), cfpSize, top.cut(threshold), bestScore, walkOpen);
                scan = walk >= wholeWords;
            }
            if (bin.num_clusters >= kSampleMinClusters && 2 * walk < wholeWords) sample = false;
        }
        if (scan) {
            whole();
            continue;
        }
        MemberBlock all;  // disk mode: the whole bin, once read
        // Disk mode: the rest of the bin at once costs the lesser of reading
        // it whole and its columns, in record words.
        const uint64_t restWords = std::min(scanWords, columnWords);
        for (size_t i = 0; i < order.size();) {
            const size_t first = order[i];
            const float best = bestScore(common[first]);
            if (best < top.cut(threshold) || top.closed(best)) break;
            // The clusters still to open are at most those that reached the cut as the bin began.
            const uint64_t mostAhead = reaching > i ? reaching - i : 0;
            if (Disk && !all.records && mostAhead * kOpenCostDisk * cfpSize >= restWords) {
                // The rest of the bin at once when the clusters still to open
                // (from here on, those whose bound reaches the expected cut;
                // it may rise yet and close some) would take more reads.
                if (!counted) counts.count(bin, common.data(), fewer, cfpSize);
                counted = true;
                const float cut = expectedCut(counts, top.room(), cfpSize, top.cut(threshold), bestScore);
                uint64_t ahead = 0;
                for (size_t c = fewer + 1; c-- > 0 && bestScore(c) >= cut;) ahead += counts.clusters[c];
                // Every cluster before position i has a bound at least the current one.
                ahead = ahead > i ? ahead - i : 0;
                if (ahead * kOpenCostDisk * cfpSize >= restWords) {
                    if (columnWords < scanWords) {
                        // By the columns, leaving out the members of the clusters already scored.
                        std::vector<uint64_t> scored((bin.num_fps + 63) / 64, 0);
                        for (size_t done = 0; done < i; ++done) {
                            const uint64_t from = memberStart(bin, order[done], cfpSize) / cfpSize;
                            const uint64_t to = bin.clusterFp[order[done] * cfpSize] / cfpSize;
                            for (uint64_t m = from; m < to; ++m) scored[m / 64] |= uint64_t{1} << (m % 64);
                        }
                        _scoreColumns<Disk>(entry, qcols, queryCFp, threshold, top, &scored);
                        break;
                    }
                    all = membersOfRun<Disk>(*_reader, bin, 0, bin.num_clusters - 1, cfpSize);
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
            const MemberBlock run = membersOfRun<Disk>(*_reader, bin, first, last, cfpSize);
            const uint64_t base = memberStart(bin, first, cfpSize);
            for (size_t cid = first; cid <= last; ++cid) {
                const uint64_t start = memberStart(bin, cid, cfpSize);
                score(run.records + (start - base), (bin.clusterFp[cid * cfpSize] - start) / cfpSize);
            }
            i = j;
        }
    }
}

template <bool Disk, typename Sink>
void FPSearchEngine::_batchTopKWalk(QueryGroup<Sink>& group, float threshold) {
    const size_t cfpSize = _layout.recordWords;
    const size_t off = _layout.idWords;
    const uint64_t qpop = group.popCount;
    const float* table = _div_lookup_table.data();
    std::vector<size_t> open, live, scans, walks, byColumns;  // walks, scans and byColumns index live
    std::vector<uint32_t> common;            // one row of the bin's clusters per live query
    std::vector<uint64_t> least;             // per live query
    uint64_t bounds[kBoundChunk];
    BoundCounts counts;
    BlockScratch scratch;
    auto score = [&](GroupQuery<Sink>& qd, const uint64_t* records, size_t count) {
        scratch.reserve(count);
        const size_t kept = _kernels.scoreBlock(records, count, _scoreArgs(qd.cfp, qd.hits.cut(threshold)),
                                                scratch.pos.data(), scratch.score.data());
        for (size_t h = 0; h < kept; ++h) qd.hits.add(records + scratch.pos[h] * cfpSize, scratch.score[h]);
    };
    const Path path = _path.load();
    std::vector<std::vector<uint32_t>> qcols(group.queries.size());
    const bool byColumn = path != Path::clusters && path != Path::scan && hasColumns();
    if (byColumn) {
        for (size_t k = 0; k < qcols.size(); ++k) qcols[k] = queryColumns(group.queries[k].cfp + off, _layout.fpWords);
    }
    std::vector<uint64_t> columnWords(group.queries.size());

    for (const auto& entry : group.bins) {
        if constexpr (WatchesBins<Sink>::value) {
            for (GroupQuery<Sink>& qd : group.queries) qd.hits.enterBin(entry);
        }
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
        // Queries by columns where that is cheaper than reading the cluster fingerprints alone.
        size_t kept = 0;
        for (size_t k : open) {
            columnWords[k] = byColumn ? _columnCost<Disk>(entry, qcols[k]) : UINT64_MAX;
            if (columnWords[k] != UINT64_MAX && (path == Path::columns || columnWords[k] <= n * cfpSize)) {
                _scoreColumns<Disk>(entry, qcols[k], group.queries[k].cfp, threshold, group.queries[k].hits);
            } else {
                open[kept++] = k;
            }
        }
        open.resize(kept);
        if (open.empty()) continue;
        if (path == Path::scan) {
            MemberBlock all = membersOfRun<Disk>(*_reader, bin, 0, n - 1, cfpSize);
            for (size_t k : open) score(group.queries[k], all.records, all.count);
            continue;
        }
        const uint64_t scanWords = (bin.num_fps + kOpenCostMemory) * cfpSize;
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
            byColumns.clear();
            // A few clusters at a time against every query, so each cluster
            // fingerprint is read from memory once for the whole group.
            for (size_t from = 0; from < n; from += kBoundChunk) {
                const size_t count = std::min(kBoundChunk, n - from);
                for (size_t li = 0; li < live.size(); ++li) {
                    _kernels.andPopBlock(bin.clusterFp + from * cfpSize + off, count, cfpSize,
                                         group.queries[live[li]].cfp + off, _layout.fpWords, bounds);
                    uint32_t* row = common.data() + li * n + from;
                    for (size_t c = 0; c < count; ++c) row[c] = static_cast<uint32_t>(std::min(bounds[c], fewer));
                }
            }
            for (size_t li = 0; li < live.size(); ++li) {
                const GroupQuery<Sink>& qd = group.queries[live[li]];
                const uint32_t* row = common.data() + li * n;
                const uint64_t wholeWords = std::min(scanWords, columnWords[live[li]]);
                // Reads from the file are shared by the group and weighed below.
                bool scan;
                if (qd.hits.room() > bin.num_fps) {
                    // The cut cannot rise inside the bin: the walk opens
                    // exactly the clusters that reach it now.
                    const uint64_t fewest = leastReaching(fewer, qd.hits.cut(threshold), bestScore);
                    uint64_t walk = 0;  // in record words
                    for (size_t cid = 0; cid < n; ++cid) {
                        if (row[cid] >= fewest) {
                            walk += bin.clusterFp[cid * cfpSize] - memberStart(bin, cid, cfpSize) +
                                    kOpenCostMemory * cfpSize;
                        }
                    }
                    scan = walk >= wholeWords;
                } else {
                    counts.count(bin, row, fewer, cfpSize);
                    scan = scanWholeBin(counts, wholeWords, qd.hits.room(), cfpSize, qd.hits.cut(threshold),
                                        bestScore, kOpenCostMemory);
                }
                // The whole bin by its columns or by one pass, whichever costs less.
                (scan ? (columnWords[live[li]] < scanWords ? byColumns : scans) : walks).push_back(li);
            }
            for (size_t li : byColumns) {
                GroupQuery<Sink>& qd = group.queries[live[li]];
                _scoreColumns<Disk>(entry, qcols[live[li]], qd.cfp, threshold, qd.hits);
            }
            // Query li reaches cluster cid when they share least[li] bits or more.
            least.resize(live.size());
            auto judge = [&](size_t li) {
                least[li] = leastReaching(fewer, group.queries[live[li]].hits.cut(threshold), bestScore);
            };
            for (size_t li : walks) judge(li);
            auto reaches = [&](size_t li, size_t cid) { return common[li * n + cid] >= least[li]; };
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
            if (Disk && whole) all = membersOfRun<Disk>(*_reader, bin, 0, n - 1, cfpSize);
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
                    run = membersOfRun<Disk>(*_reader, bin, first, last, cfpSize);
                    base = run.records;
                    baseWord = memberStart(bin, first, cfpSize);
                }
                for (size_t cid = first; cid <= last; ++cid) {
                    const uint64_t start = memberStart(bin, cid, cfpSize);
                    const size_t count = (bin.clusterFp[cid * cfpSize] - start) / cfpSize;
                    for (size_t li : walks) {
                        if (!reaches(li, cid)) continue;
                        score(group.queries[live[li]], base + (start - baseWord), count);
                        judge(li);  // its cut may have risen
                    }
                }
                first = last + 1;
            }
        }
    }
}

template <typename Sink>
void FPSearchEngine::_walk(const uint64_t* queryCFp, float threshold, Sink& sink, Path path) {
    const Bins bins = filterPopcountBins(queryCFp[_layout.popIndex], threshold, scoringOf(sink));
    utils::namingFile(_reader->filename(), [&] {
        if (_mode == "disk") {
            _topKWalk<true>(bins, queryCFp, threshold, sink, path);
        } else {
            _topKWalk<false>(bins, queryCFp, threshold, sink, path);
        }
    });
}

Scoring FPSearchEngine::_scoring(uint64_t qpop, bool exact, double threshold, const Metric& metric) const {
    // Other metrics have no product of their own: their scores are quotients.
    return {exact || metric.kind != Metric::Kind::tanimoto, qpop, _layout.popIndex, threshold, metric};
}

TopHits FPSearchEngine::_topKHits(const std::string& query, int k, double threshold, bool exact, Path path) {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    StoreReader::Access access(*_reader, StoreReader::Access::Kind::search);
    std::unique_ptr<uint64_t[]> queryCFp = prepareQuery(query);
    TopHits top(_layout.idWords, _layout.idChars, k, _scoring(queryCFp[_layout.popIndex], exact, threshold));
    if (k > 0) _walk(queryCFp.get(), top.scoring().walkThreshold(), top, path);
    return top;
}

FPSearchEngine::Hits FPSearchEngine::_topK(const std::string& query, int k, float threshold, Path path) {
    return _topKHits(query, k, threshold, false, path).sorted();
}

uint64_t FPSearchEngine::_count(const std::string& query, double threshold, bool exact) {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    StoreReader::Access access(*_reader, StoreReader::Access::Kind::search);
    std::unique_ptr<uint64_t[]> queryCFp = prepareQuery(query);
    HitCounter counter;
    counter.scoring = _scoring(queryCFp[_layout.popIndex], exact, threshold);
    _walk(queryCFp.get(), counter.scoring.walkThreshold(), counter, Path::automatic);
    return counter.count;
}

uint64_t FPSearchEngine::count(const std::string& query, float threshold) { return _count(query, threshold, false); }

uint64_t FPSearchEngine::countExact(const std::string& query, double threshold) {
    return _count(query, threshold, true);
}

FPSearchEngine::Hits FPSearchEngine::topK(const std::string& query, int k, float threshold) {
    return _topK(query, k, threshold, Path::automatic);
}

FPSearchEngine::Hits FPSearchEngine::windowScan(const std::string& query, int k, float threshold) {
    return _topK(query, k, threshold, Path::scan);
}

TopHits FPSearchEngine::topKHits(const std::string& query, int k, double threshold, bool exact) {
    return _topKHits(query, k, threshold, exact, Path::automatic);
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
    std::vector<std::unique_ptr<uint64_t[]>> queriesCFp;
    const std::vector<size_t> order = _prepareBatch(queries, queriesCFp);
    _batchTopKRecords(queriesCFp, order, k, threshold, exact, workers, done);
}

std::vector<size_t> FPSearchEngine::_prepareWords(const uint64_t* words, size_t n,
                                                  std::vector<std::unique_ptr<uint64_t[]>>& records) const {
    const size_t fpWords = _layout.fpWords;
    const size_t pc = _layout.popIndex;
    records.clear();
    records.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        std::unique_ptr<uint64_t[]> record(new uint64_t[_layout.recordWords]());
        const uint64_t* fp = words + i * fpWords;
        uint64_t popcount = 0;
        for (size_t w = 0; w < fpWords; ++w) {
            record[_layout.idWords + w] = fp[w];
            popcount += static_cast<uint64_t>(__builtin_popcountll(fp[w]));
        }
        record[pc] = popcount;
        records.push_back(std::move(record));
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return records[a][pc] > records[b][pc]; });
    return order;
}

HitArrays FPSearchEngine::batchTopKArrays(const uint64_t* words, size_t n, int k, double threshold, bool exact,
                                          int workers, const Metric& metric, bool ordered) {
    std::vector<std::unique_ptr<uint64_t[]>> queriesCFp;
    const std::vector<size_t> order = _prepareWords(words, n, queriesCFp);
    HitArraysBuilder arrays(n, _layout.idWords, _layout.idChars);
    if (n == 1) {
        // One query walks as topK walks it: the group walk of disk mode
        // weighs reads that several queries share, and one query shares none.
        std::shared_lock<std::shared_mutex> use(_engineMutex);
        _checkOpen();
        StoreReader::Access access(*_reader, StoreReader::Access::Kind::search);
        TopHits top(_layout.idWords, _layout.idChars, k,
                    _scoring(queriesCFp[0][_layout.popIndex], exact, threshold, metric));
        if (k > 0) _walk(queriesCFp[0].get(), top.scoring().walkThreshold(), top, Path::automatic);
        arrays.take(0, top, ordered);
        return arrays.finish();
    }
    _batchTopKRecords(queriesCFp, order, k, threshold, exact, workers,
                      [&](size_t i, const TopHits& top) { arrays.take(i, top, ordered); }, metric);
    return arrays.finish();
}

std::vector<uint64_t> FPSearchEngine::countMany(const uint64_t* words, size_t n, double threshold, bool exact,
                                                const Metric& metric) {
    std::vector<std::unique_ptr<uint64_t[]>> queriesCFp;
    _prepareWords(words, n, queriesCFp);
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    StoreReader::Access access(*_reader, StoreReader::Access::Kind::search);
    std::vector<uint64_t> counts(n);
    for (size_t i = 0; i < n; ++i) {
        utils::checkInterrupt();
        HitCounter counter;
        counter.scoring = _scoring(queriesCFp[i][_layout.popIndex], exact, threshold, metric);
        _walk(queriesCFp[i].get(), counter.scoring.walkThreshold(), counter, Path::automatic);
        counts[i] = counter.count;
    }
    return counts;
}

template <typename Sink, typename Make, typename Done>
void FPSearchEngine::_walkBatch(const std::vector<std::unique_ptr<uint64_t[]>>& queriesCFp,
                                const std::vector<size_t>& order, float threshold, int workers, const Make& make,
                                const Done& done) {
    const size_t pc = _layout.popIndex;
    if (_mode != "disk" && std::is_same<Sink, TopHits>::value) {
        // In memory nothing is read for a group, so each top-k query walks
        // alone, with the single search's choices: runs of clusters, sampled
        // bins, its best clusters first so that its cut rises soon.
        walkGroups(order.size(), _reader->filename(), workers, [&](size_t i) {
            const size_t qi = order[i];
            Sink hits = make(queriesCFp[qi].get());
            _topKWalk<false>(filterPopcountBins(queriesCFp[qi][pc], threshold, scoringOf(hits)), queriesCFp[qi].get(),
                             threshold, hits, Path::automatic);
            done(qi, hits);
        });
        return;
    }
    // One group per distinct popcount: its queries share the bins and their order.
    std::vector<QueryGroup<Sink>> groups;
    for (size_t i : order) {
        const uint64_t popcount = queriesCFp[i][pc];
        Sink hits = make(queriesCFp[i].get());
        if (groups.empty() || groups.back().popCount != popcount) {
            // A group's queries share their popcount, and so their bins under any metric.
            groups.push_back({{}, popcount, filterPopcountBins(popcount, threshold, scoringOf(hits))});
        }
        groups.back().queries.push_back({queriesCFp[i].get(), i, std::move(hits)});
    }
    // A group's queries share each read of a bin's members from the file,
    // and in memory each load of a cluster.
    walkGroups(groups.size(), _reader->filename(), workers, [&](size_t gi) {
        QueryGroup<Sink>& g = groups[gi];
        if (g.queries.size() == 1) {
            // One query shares nothing: it walks as a single search does.
            if (_mode == "disk") {
                _topKWalk<true>(g.bins, g.queries[0].cfp, threshold, g.queries[0].hits, Path::automatic);
            } else {
                _topKWalk<false>(g.bins, g.queries[0].cfp, threshold, g.queries[0].hits, Path::automatic);
            }
        } else if (_mode == "disk") {
            _batchTopKWalk<true>(g, threshold);
        } else {
            _batchTopKWalk<false>(g, threshold);
        }
        for (GroupQuery<Sink>& qd : g.queries) {
            done(qd.position, qd.hits);
            const Sink spent(std::move(qd.hits));  // the group's hits are no longer needed
        }
    });
}

void FPSearchEngine::_batchTopKRecords(const std::vector<std::unique_ptr<uint64_t[]>>& queriesCFp,
                                       const std::vector<size_t>& order, int k, double threshold, bool exact,
                                       int workers, const std::function<void(size_t, const TopHits&)>& done,
                                       const Metric& metric) {
    std::shared_lock<std::shared_mutex> use(_engineMutex);
    _checkOpen();
    StoreReader::Access access(*_reader, StoreReader::Access::Kind::search);
    if (k <= 0) return;
    auto make = [&](const uint64_t* cfp) {
        return TopHits(_layout.idWords, _layout.idChars, k, _scoring(cfp[_layout.popIndex], exact, threshold, metric));
    };
    // The walk's threshold does not depend on the query.
    const float walkThreshold = _scoring(0, exact, threshold, metric).walkThreshold();
    _walkBatch<TopHits>(queriesCFp, order, walkThreshold, workers, make, done);
}
