// FPSearchEngine: exact Tanimoto threshold search over a database file, with
// the bins in memory or the cluster members read from disk.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "columns.h"
#include "hitArrays.h"
#include "lib.h"
#include "popcnt.h"
#include "searchHelper.h"
#include "storeReader.h"

/// Pairs of molecules, each once: a molecule of the left side (rows), one of
/// the right side (cols) and the score of the right one against the left one
/// as the query; for a metric that scores a pair differently each way
/// (symmetric false), also the score the other way (backScores). A score
/// below the threshold is NaN (the pair is there for the other way's).
struct SimilarPairs {
    std::vector<uint32_t> rows, cols;
    std::vector<double> scores, backScores;
    bool symmetric = true;
};

/// MaxMin diversity picking of n of the count fingerprints at words (fpWords
/// words each) by Tanimoto distance, 1 - the double quotient: each pick the
/// fingerprint farthest from every pick before it, the first in order of
/// equals. The first picks are firstPicks, or one drawn from seed (negative:
/// a random seed) as RDKit's MaxMinPicker draws it, so that a seed gives
/// its picks. The picks' positions, in the order they were made.
std::vector<uint64_t> pickDiverse(const uint64_t* words, size_t count, size_t fpWords, uint64_t n, int64_t seed,
                                  const std::vector<uint64_t>& firstPicks);

class FPSearchEngine {
public:
    using Hits = std::vector<std::tuple<std::string, float>>;
    /// Hits scored by the double-precision quotient (Scoring::exact).
    using ExactHits = std::vector<std::tuple<std::string, double>>;
    using Bins = std::vector<dt_inner_clusters_fingerprints_maxscore>;

    /// How a search reaches a bin's members. automatic: per query and bin the
    /// cheapest of the cluster walk, the columns and one pass over the bin;
    /// the others force one of them (bins without columns are walked).
    enum class Path { automatic, clusters, columns, scan };

    /// Opens filename read-only; mode "disk" keeps only cluster fingerprints
    /// in memory, any other text loads whole bins. columns: also keep every
    /// bin's members as columns (memory mode), for searches that would
    /// otherwise score most of a bin.
    FPSearchEngine(const std::string& filename, std::string mode, bool columns = true);
    ~FPSearchEngine();
    FPSearchEngine(const FPSearchEngine&) = delete;
    FPSearchEngine& operator=(const FPSearchEngine&) = delete;

    uint64_t getNumberOfMolecules();
    void close();
    /// topK(query, limits, threshold): the best `limits` hits scoring
    /// threshold or more, best first; nothing when limits <= 0.
    Hits search(const std::string& query, float threshold, int limits);
    /// One best-first hit list per query, in input order, equal scores by
    /// reported ID: every hit found before the query was done (BatchHits),
    /// not cut to limits.
    /// workers: threads for the batch (0 or less: OpenMP's default).
    std::vector<Hits> batchSearch(const std::vector<std::string>& queries, float threshold, int limits,
                                  int workers = 0);
    /// The k best hits scoring threshold or more, best first; equal scores in
    /// byte order of the reported ID, so the answer never depends on storage
    /// order and is the same in either mode and in a batch. Nothing when k <= 0.
    Hits topK(const std::string& query, int k, float threshold);
    /// topK without the clusters: every bin of the query's popcount window
    /// that can still hold a hit is scored whole, by the same kernels and
    /// the same rising cut. The same answer as topK; the floor that the
    /// cluster walk is measured against.
    Hits windowScan(const std::string& query, int k, float threshold);
    /// The hits of topK as held; exact: scored as the exact calls below score them.
    TopHits topKHits(const std::string& query, int k, double threshold, bool exact);
    /// The path every search of this engine takes (automatic unless forced,
    /// for benchmarks and tests: every path gives the same answer).
    Path path() const { return _path.load(); }
    void setPath(Path path) { _path.store(path); }
    /// Whether the engine searches bins through columns (held in memory, or
    /// from disk those the file keeps), and the bytes it holds of them.
    bool hasColumns() const { return !_columns.empty() || !_stored.empty(); }
    size_t columnBytes() const;
    /// topK of every query, in input order; at most k hits per query are held
    /// while the batch runs.
    std::vector<Hits> batchTopK(const std::vector<std::string>& queries, int k, float threshold, int workers = 0);
    /// How many molecules score threshold or more, without building the list.
    uint64_t count(const std::string& query, float threshold);

    // The batch and the count with exact scoring (one search: topKHits with
    // exact): each hit's score is the double quotient c / (a + b - c), a hit
    // is admitted when it is at least the (double) threshold, and equal
    // quotients rank by reported ID. The walk and its kernels are those of
    // the calls above.
    std::vector<ExactHits> batchTopKExact(const std::vector<std::string>& queries, int k, double threshold,
                                          int workers = 0);
    uint64_t countExact(const std::string& query, double threshold);

    /// batchTopK (exact: batchTopKExact) of n queries given as fingerprint
    /// words, words[i * fpWords ...] for query i, in the order of a record's
    /// fingerprint words (bit string character 0 is the highest bit of word
    /// 0), answered as arrays: no text and no object per hit.
    /// metric: scores by another similarity than Tanimoto, always as its
    /// double quotient (exact), equal scores by reported ID as above.
    /// ordered false: each query's hits in the order the walk found them.
    HitArrays batchTopKArrays(const uint64_t* words, size_t n, int k, double threshold, bool exact, int workers = 0,
                              const Metric& metric = {}, bool ordered = true);
    /// count (exact: countExact) of each of n queries given as in batchTopKArrays.
    std::vector<uint64_t> countMany(const uint64_t* words, size_t n, double threshold, bool exact,
                                    const Metric& metric = {});

    // ---- all against all (allPairs.cpp; memory mode) ----
    // The molecules are numbered bins by rising popcount, members in stored
    // order (those no cluster covers, empty fingerprints among them, are left
    // out, as searches leave them).
    /// The clusters over which similarPairs takes its ranges.
    uint64_t pairClusters();
    /// The molecules in their numbers' order.
    struct PairMolecules {
        std::vector<char> ids;  // reported IDs, idWidth bytes each (zero-padded)
        size_t idWidth = 1;     // that of the longest
        std::vector<uint32_t> popcounts;
        std::vector<uint64_t> words;  // withWords: the fingerprint words, as batchTopKArrays takes queries
    };
    PairMolecules pairMolecules(bool withWords);
    /// The pairs of a molecule of this engine's clusters firstCluster to
    /// lastCluster - 1 and a molecule of right (this engine itself: each pair
    /// of its molecules once, the row the one numbered first) that score
    /// threshold (above 0) or more under metric, each scored as the exact
    /// searches score it.
    SimilarPairs similarPairs(FPSearchEngine& right, double threshold, const Metric& metric, uint64_t firstCluster,
                              uint64_t lastCluster, int workers = 0);

    std::string _mode = "memory";
    /// The file's record geometry, from the store.
    RecordLayout _layout;
    /// Element n is 1.0f / n (element 0 is 0); a score is (float)c * table[a + b - c].
    std::vector<float> _div_lookup_table;
    /// The read side this engine searches, until close; null after.
    const std::shared_ptr<StoreReader>& reader() const { return _reader; }

    // Internal operations, public for the unit tests.
    std::unique_ptr<uint64_t[]> prepareQuery(const std::string& query) const;
    /// Fills records with the queries' CFP records and returns their
    /// positions by descending popcount: the order batch groups are made in.
    std::vector<size_t> _prepareBatch(const std::vector<std::string>& queries,
                                      std::vector<std::unique_ptr<uint64_t[]>>& records) const;
    /// The bins whose members may score threshold (scoring.perBin(): the
    /// scoring's threshold by its metric), best first.
    Bins filterPopcountBins(uint64_t queryPopcount, float threshold, const Scoring& scoring = {});
    /// The kernels chosen for this file's fingerprint size and this processor.
    SearchKernels _kernels{};

private:
    /// A loaded bin as the all-against-all calls number its members and clusters.
    struct PairBin {
        const dt_inner_clusters_fingerprints* bin;
        uint64_t p;             // popcount
        uint64_t members;       // those its clusters cover
        uint64_t firstMember;   // number of its first member
        uint64_t firstCluster;  // number of its first cluster
    };
    /// The loaded bins with clusters, by rising popcount, numbered.
    std::vector<PairBin> _pairBins() const;
    static uint64_t _clusterCount(const std::vector<PairBin>& bins);
    /// Loads the bins for mode and builds the score table.
    void _load(const std::string& filename, std::string mode, bool columns);
    /// The columns of every loaded bin, built on all cores.
    void _buildColumns();
    void _checkOpen() const;
    std::shared_ptr<StoreReader> _reader;
    /// The loaded bins this engine searches; shared with the reader, which
    /// refuses to reload or free them while the engine lives.
    std::shared_ptr<const LoadedBins> _loaded;
    /// Element i: the members of _loaded->bins[i] as columns (memory mode
    /// with columns on; empty otherwise).
    std::vector<BinColumns> _columns;
    ColumnCountFn _countColumns = nullptr;
    /// Disk mode, when the file keeps columns and the engine uses them:
    /// element i, those of _loaded->bins[i] (null for a bin without).
    std::vector<const StoredColumns*> _stored;
    std::atomic<Path> _path{Path::automatic};
    ScoreArgs _scoreArgs(const uint64_t* queryCFp, float threshold) const;
    /// The walk of one query's bins, its hits given to sink (TopHits,
    /// HitCounter or BatchHits).
    template <bool Disk, typename Sink>
    void _topKWalk(const Bins& bins, const uint64_t* queryCFp, float threshold, Sink& top, Path path);
    template <typename Sink>
    void _walk(const uint64_t* queryCFp, float threshold, Sink& sink, Path path);
    Hits _topK(const std::string& query, int k, float threshold, Path path);
    /// Scores every member of entry's bin through its columns (qcols: the
    /// query's on bits), handing sink the members it may keep, in stored order.
    /// scored: members (a bit each) that the sink has had already, left out.
    template <bool Disk, typename Sink>
    void _scoreColumns(const dt_inner_clusters_fingerprints_maxscore& entry, const std::vector<uint32_t>& qcols,
                       const uint64_t* queryCFp, float threshold, Sink& sink,
                       const std::vector<uint64_t>* scored = nullptr);
    /// What scoring entry's bin through its columns (qcols: the query's on
    /// bits) costs, in record words read by a scan; UINT64_MAX when the bin
    /// has none.
    template <bool Disk>
    uint64_t _columnCost(const dt_inner_clusters_fingerprints_maxscore& entry,
                         const std::vector<uint32_t>& qcols) const;
    /// How a query of popcount qpop is scored (every metric but Tanimoto exactly).
    Scoring _scoring(uint64_t qpop, bool exact, double threshold, const Metric& metric = {}) const;
    TopHits _topKHits(const std::string& query, int k, double threshold, bool exact, Path path);
    uint64_t _count(const std::string& query, double threshold, bool exact);
    /// Every query's hits, handed to done(query index, hits) as each ends.
    void _batchTopK(const std::vector<std::string>& queries, int k, double threshold, bool exact, int workers,
                    const std::function<void(size_t, const TopHits&)>& done);
    /// _batchTopK of queries made into records already, order listing them by falling popcount.
    void _batchTopKRecords(const std::vector<std::unique_ptr<uint64_t[]>>& queriesCFp,
                           const std::vector<size_t>& order, int k, double threshold, bool exact, int workers,
                           const std::function<void(size_t, const TopHits&)>& done, const Metric& metric = {});
    /// _prepareBatch for queries given as fingerprint words (the ID area stays blank).
    std::vector<size_t> _prepareWords(const uint64_t* words, size_t n,
                                      std::vector<std::unique_ptr<uint64_t[]>>& records) const;
    /// Scores the members of every cluster of bin whose bound reaches cut,
    /// neighbouring clusters at once (or the whole bin when that is cheaper).
    /// sample: large bins are first judged on a sample of their clusters;
    /// cleared once a bin is far from being scanned whole.
    /// wholeCost: what scoring every member at once costs, by whole(), in
    /// record words (a pass over the bin, or its columns).
    template <bool Disk, typename BestScore, typename Score, typename Whole>
    void _reachingRuns(const dt_inner_clusters_fingerprints& bin, const uint64_t* q, uint64_t fewer, float cut,
                       const BestScore& bestScore, std::vector<uint64_t>& common, Score& score, bool& sample,
                       uint64_t wholeCost, const Whole& whole);
    /// The walk of one popcount's queries together: they share each read
    /// from the file and each load of a cluster fingerprint.
    template <bool Disk, typename Sink>
    void _batchTopKWalk(QueryGroup<Sink>& group, float threshold);
    /// The walk of a batch, queries by falling popcount (order), each with
    /// a sink made by make(its CFP record) and handed to done(query index,
    /// sink) when its walk ends. The queries of a popcount walk together,
    /// except top-k queries in memory and a popcount's only query.
    template <typename Sink, typename Make, typename Done>
    void _walkBatch(const std::vector<std::unique_ptr<uint64_t[]>>& queriesCFp, const std::vector<size_t>& order,
                    float threshold, int workers, const Make& make, const Done& done);

    /// Searches hold it shared; close takes it exclusively, so it waits for
    /// them. Taken before the store's access, never after.
    mutable std::shared_mutex _engineMutex;
    /// Set before close waits for the lock, so that searches arriving
    /// meanwhile give up instead of keeping it from close for ever.
    std::atomic<bool> _closing{false};
};
