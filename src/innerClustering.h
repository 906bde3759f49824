// Leader clustering of the records of each popcount bin, and the "clusters"
// groups that hold the result.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "lib.h"
#include "popcnt.h"

class FingerprintStore;

class InnerClusteringAgent {
public:
    /// mode must be exactly "memory", "disk" or "cuda".
    InnerClusteringAgent(FingerprintStore* fpstore, std::string mode, bool parallel);
    /// Throws std::runtime_error unless mode is one the agent accepts.
    static void checkMode(const std::string& mode);

    /// Clusters every bin not yet clustered at the store's threshold, and
    /// every bin holding records that no cluster holds (appended since).
    bool performInnerClusteringAndWrite();
    /// Sets a new threshold, re-clusters, and stores it as the root attribute.
    bool reDoInnerClusteringInMemory(float threshold);
    /// Re-clusters exactly the given bins.
    void performInnerClusteringAfterUpdate(std::set<int> modifiedPopCounts);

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

    FingerprintStore* _fpstore;
    std::string _mode;
    bool _parallel;

private:
    void _runBins(const std::vector<int>& popCounts, bool skipClustered);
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
    void _finishWrite(H5::Group* popCountGroup, H5::Group& clustersGroup, int numClusters);
};
