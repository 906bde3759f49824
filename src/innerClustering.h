// Leader clustering of the records of each popcount bin, and the "clusters"
// groups that hold the result.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "lib.h"
#include "popcnt.h"

/// Clusters the records of popcount bins. It works on values -- the group
/// "popCountBins" of a file, the record layout, the popcounts, the
/// threshold -- and knows nothing of the store that calls it.
class InnerClusteringAgent {
public:
    /// mode must be exactly "memory", "disk" or "cuda"; filename only names
    /// the file in messages.
    InnerClusteringAgent(RecordLayout layout, std::string mode, bool parallel, std::string filename = "");
    /// Throws std::runtime_error unless mode is one the agent accepts.
    static void checkMode(const std::string& mode);

    /// Clusters every bin of popCounts (groups of binsGroup) not yet
    /// clustered at threshold, and every bin holding records that no cluster
    /// holds (appended since). Stops between bins with utils::Interrupted
    /// when the user asks to; the bins done by then keep their clusters.
    bool performInnerClusteringAndWrite(H5::Group& binsGroup, const std::vector<int>& popCounts, float threshold);
    /// Re-clusters exactly the given bins.
    void performInnerClusteringAfterUpdate(H5::Group& binsGroup, const std::set<int>& modifiedPopCounts,
                                           float threshold);
    /// Records of bin (tombstones aside) that no cluster holds: the non-zero
    /// popcount words of its "cfpData" minus the members of its clusters;
    /// negative when the clusters hold more (a damaged file).
    static int64_t unclusteredRecords(H5::Group& bin, const RecordLayout& layout);

    void _doInnerClustering(int popCount, H5::Group* popcountGroup);
    [[noreturn]] void _doInnerClusteringCUDA(int popCount, H5::Group* popcountGroup);
    void _addFingerprintToCluster(uint64_t* currentFP, int popCount,
                                  std::vector<dt_inner_clusters_fingerprints>& clusters);
    void _addFingerprintToClusterDiskMemory(uint64_t* currentFP, uint64_t cfpIndex, int popCount,
                                            std::vector<dt_inner_clusters_fingerprints>& clusters,
                                            std::vector<uint64_t>& cFpIndexToClusterID);
    bool _writeClusters(H5::Group* popCountGroup, std::vector<dt_inner_clusters_fingerprints>& inner_clusters);
    bool _writeClustersDiskMemory(H5::Group* popCountGroup,
                                  std::vector<dt_inner_clusters_fingerprints>& inner_clusters,
                                  std::vector<uint64_t>& cFpIndexToClusterID);

    /// Position of the first cluster f matches in list order, or -1; the
    /// parallel search (above 1000 clusters) finds the same one. f matches r
    /// when (float)c >= (float)u * t, c the common bits and u the union.
    long _findCluster(const uint64_t* f, const std::vector<dt_inner_clusters_fingerprints>& clusters) const;

    const RecordLayout _layout;
    const std::string _filename;
    const std::string _mode;
    const bool _parallel;

private:
    void _runBins(H5::Group& binsGroup, const std::vector<int>& popCounts, float threshold, bool skipClustered);
    /// The threshold of the run in progress.
    float _threshold = 0.0f;
    void _joinCluster(const uint64_t* f, dt_inner_clusters_fingerprints& cluster, size_t pos);
    dt_inner_clusters_fingerprints _startCluster(const uint64_t* f, int popCount, bool copyMembers);

    /// The bin's cluster fingerprints in list order, packed (fingerprint words
    /// then popcount word), so the matching scan reads one contiguous array.
    std::vector<uint64_t> _packed;
    SearchKernels _kernels{};
    /// Removes an old "clusters" group when a bin ends without clusters.
    bool _removeEmptyClusters(H5::Group* popCountGroup, bool empty);
    /// Writes "clusterFP" with each word 0 set to the cluster's end offset;
    /// returns the start offset of every cluster's members, then the total.
    std::vector<uint64_t> _writeClusterFingerprints(H5::Group& clustersGroup,
                                                    std::vector<dt_inner_clusters_fingerprints>& inner_clusters);
    /// Writes the columns of the members the new clusters group holds.
    void _writeColumns(H5::Group& clustersGroup);
    void _finishWrite(H5::Group* popCountGroup, H5::Group& clustersGroup, int numClusters);
    /// An empty group beside the bin's clusters, for the new ones.
    H5::Group _newClustersGroup(H5::Group* popCountGroup);
    /// Flushes the new clusters, makes them the bin's clusters, records the
    /// threshold, removes the old ones and flushes again.
    void _swapInNewClusters(H5::Group* popCountGroup);
    /// Removes groups that a kill left beside a bin's clusters.
    void _removeLeftovers(H5::Group* popCountGroup);
    /// Clustered at threshold, every record in a cluster, and readable.
    bool _complete(H5::Group& bin, float threshold) const;
};
