// FingerprintStore: one database file of CFP records in popcount bins, the
// molecule table and the clusters of every bin.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "lib.h"
#include "molDataTable.h"

class InnerClusteringAgent;

class FingerprintStore {
public:
    using Molecules = std::vector<std::tuple<std::string, std::string, std::string>>;

    FingerprintStore(const std::string& filename, int molIdMaxLength, std::string mode, int fpSize,
                     std::string fp_params, std::string info, float clusterThreshold, std::string clusterMode,
                     bool clusterParallel);
    ~FingerprintStore();
    FingerprintStore(const FingerprintStore&) = delete;
    FingerprintStore& operator=(const FingerprintStore&) = delete;

    /// Releases every HDF5 object the store holds; safe to repeat.
    void close();
    bool isOpen() const { return _file != nullptr; }

    static std::string _getPopCountGroupName(int popCount);
    bool magicNumberExists();
    bool setMagicNumber();
    bool setInfo(std::string info);

    int getMolIdMaxLength();
    int getFPBitsSize();
    float getInnerClusteringThreshold();
    std::string getFingerprintParameters();
    std::string getInfo();
    uint64_t getNumberOfMolecules();
    std::vector<int> getPopCountBins();

    // Appending.
    void AppendFingerprints(Molecules fingerprints);
    std::vector<dt_mol_fp_data> _buildSortedMolFpData(const Molecules& fingerprints);
    void _saveFpMolData(std::vector<dt_mol_fp_data>& sortedMolFpData);

    // Loading into memory.
    void loadDataInMemory(bool onlyClusterFPs);
    bool _populateDataInMemory(bool onlyClusterFPs);
    void _populateClustersInMemory(int popCount, dt_inner_clusters_fingerprints* inner_clusters_fingerprints,
                                   bool onlyClusterFPs);
    void initH5GroupsMappingForPopCountBins();
    /// Words [fpStartIndex, fpEndIndex) of bin popCount's "fpArrayInCluster",
    /// malloc'ed for the caller.
    uint64_t* getFPsForCluster(int popCount, int fpStartIndex, int fpEndIndex);
    void freeMemory();

    // Updating, lookups and forwards.
    void updateFingerprints(Molecules fingerprints);
    void _saveModifiedFpMolData(std::vector<dt_mol_fp_data>& sortedMolFpData,
                                std::vector<TMolData> sortedExistingMolsData);
    std::string getSmilesFromID(std::string id);
    void buildMolIdToIndexMap();
    void buildMolIdIndexTable();
    void performInnerClusteringAndWrite();
    void reDoInnerClusteringInMemory(float threshold);

    /// Records of bin (tombstones aside) that no cluster holds: the non-zero
    /// popcount words of its "cfpData" minus the members of its clusters;
    /// negative when the clusters hold more (a damaged file).
    int64_t _unclusteredRecords(H5::Group& bin) const;
    /// _unclusteredRecords summed over every bin that has some.
    uint64_t countUnclusteredRecords();
    /// The longest ID, in bytes, that search reports whole.
    size_t _reportedIdBytes() const { return std::min(static_cast<size_t>(_molIdMaxLength), _molIdOffset * 8); }

    /// Throws std::runtime_error when the store has been closed.
    void _checkOpen() const;
    /// Throws std::runtime_error when the file has no record geometry.
    void _requireGeometry() const;
    /// Refuses with std::runtime_error while another thread uses the store
    /// exclusively (shared) or at all (exclusive).
    std::shared_lock<std::shared_mutex> _sharedUse() const;
    std::unique_lock<std::shared_mutex> _exclusiveUse() const;
    /// Held (shared) by searches on the loaded data; writers, loads and close
    /// take it exclusively.
    mutable std::shared_mutex _useMutex;
    bool _isWritable() const { return _file_mode == "w" || _file_mode == "a"; }

    const std::string MagicFingerPrintNumberValue = "korvane-search-892167801775531034751912048751";
    const std::string MagicFingerPrintNumberKey = "magic-number";
    std::string _filename;
    std::unique_ptr<H5::H5File> _file;
    std::string _file_mode;
    std::string _fp_params;
    std::unique_ptr<MolDataTable> _molDataTable;
    std::unique_ptr<InnerClusteringAgent> _innerClusteringAgent;
    std::unique_ptr<H5::Group> _popCountBinsGroup;
    std::map<int, H5::Group> _popCountToGroupMap;
    std::map<int, H5::Group> _popCountToClustersGroupMap;
    const std::string _ClusterIdDataSetName = "clusterIDs";
    const std::string _popCountDatasetName = "popCountArray";
    const std::string _popCountBinsGroupName = "popCountBins";
    const std::string _clustersGroupName = "clusters";
    const std::string _clustersFPGroupName = "clusterFP";
    const std::string _fpArrayInClusterGroupName = "fpArrayInCluster";
    std::unique_ptr<H5::Group> _root_group;
    std::vector<int> _popCountBins;
    int _molIdMaxLength = 0;
    size_t _fpSize = 0;
    size_t _CFPSize = 0;
    size_t _molIdOffset = 0;
    size_t _CFPPopCountIndex = 0;
    float _innerClusteringThreshold = 0.2f;
    std::string _info;
    dt_inner_clusters_fingerprints* _fp_inner_clusters_by_popcount = nullptr;
    /// False for a foreign file opened without the magic check and without
    /// geometry attributes: record operations refuse it.
    bool _hasGeometry = true;

    /// Every record's popcount word equals the bits set in its fingerprint
    /// words and its bin's popcount (so scores never index past the
    /// reciprocal table, and a bin's popcount bounds its members' scores);
    /// throws std::runtime_error naming where otherwise.
    void _checkRecords(const uint64_t* records, size_t words, int popCount, const std::string& where) const;

private:
    /// This process's claim on a file it holds open for writing.
    class WriterClaim;
    std::unique_ptr<WriterClaim> _writerClaim;
    void _openFile();
    /// Everything after opening: tables, magic number, attributes, agent.
    void _setUp(const std::string& clusterMode, bool clusterParallel);
    void _validateGeometry(bool magic);
    /// Before an update writes: every stored row it uses points at a whole
    /// record inside its bin's "cfpData".
    void _update(std::vector<dt_mol_fp_data>& records);
    void _checkRowsPointIntoBins(const std::vector<dt_mol_fp_data>& records, const std::vector<TMolData>& rows);
    bool _writeRootAttributes();
    bool _populateRootAttributes();
    void _writePopCountArray();
    void _addPopCountBins(const std::set<int>& popCounts);
    static void _freeMolFpData(std::vector<dt_mol_fp_data>& records);
    [[noreturn]] static void _missingPath(const std::string& name);
};
