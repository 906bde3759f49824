// Single-pass leader clustering inside each popcount bin.
#include "innerClustering.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <numeric>

#include "columns.h"
#include "popcnt.h"

namespace {
// Both names come from h5names, so the clustering reads and writes under the same names as other
// users of that list.
const char* const kCfpData = h5names::cfpData;
const char* const kThresholdAttr = h5names::threshold;
// A bin's new clusters are written here and then take the place of the old.
const char* const kNewClusters = "clusters_new";
// The bin's previous clusters are parked under this name during the swap, until _removeLeftovers
// unlinks them.
const char* const kOldClusters = "clusters_old";
// Records read per step of the pass. The pass also advances its counter by 1000 per chunk, so the
// two numbers have to change together.
const size_t kChunkRecords = 1000;
// Up to this many clusters one thread scans the list; a parallel region is opened only above it.
const size_t kParallelAbove = 1000;
// Members are written in blocks of about this many words (8 MB).
const size_t kWriteBlockWords = 1 << 20;

// H5Fflush accepts the identifier of any object in the file, so a bin group is enough. The C call
// reports failure by a negative return instead of an exception, hence the test.
void flushFile(const H5::Group& anyObject) {
    if (H5Fflush(anyObject.getId(), H5F_SCOPE_LOCAL) < 0) throw std::runtime_error("Cannot flush the database file");
}

// Releases the arrays of a cluster list however the pass ends.
struct ClusterListGuard {
    // A reference, not a copy: the pass swaps a reordered list into the same variable, and the
    // guard must free whatever that variable holds at the end.
    std::vector<dt_inner_clusters_fingerprints>& clusters;
    ~ClusterListGuard() {
        for (auto& c : clusters) utils::free_dt_inner_clusters_fingerprints(c);
    }
};
// Makes room first, so the push_back that follows a new cluster's
// allocation cannot throw and leak it.
void growCapacity(std::vector<dt_inner_clusters_fingerprints>& clusters) {
    // Capacity goes 0, 16, 32, 64 and so on. Doubling keeps the cost of moving elements low, which
    // reserving one more slot at a time would not.
    if (clusters.size() == clusters.capacity()) clusters.reserve(std::max<size_t>(16, clusters.capacity() * 2));
}
}  // namespace

InnerClusteringAgent::InnerClusteringAgent(RecordLayout layout, std::string mode, bool parallel,
                                           std::string filename)
    : _layout(layout), _filename(std::move(filename)), _mode(std::move(mode)), _parallel(parallel) {
    // The check reads the member because the parameter has already been moved from in the
    // initialiser list.
    checkMode(_mode);
    _kernels = selectSearchKernels(_layout.fpWords);
}

void InnerClusteringAgent::checkMode(const std::string& mode) {
    if (mode != "memory" && mode != "disk" && mode != "cuda") {
        throw std::runtime_error("clustering mode should be either memory, disk, or cuda");
    }
}

// Only the length of clusters is used; the comparison runs on _packed. Entry i of _packed must
// therefore describe clusters[i], which _startCluster, _joinCluster and the reordering in
// _doInnerClustering each maintain.
long InnerClusteringAgent::_findCluster(const uint64_t* f,
                                        const std::vector<dt_inner_clusters_fingerprints>& clusters) const {
    const RecordLayout& s = _layout;
    const size_t n = clusters.size();
    if (n == 0) return -1;
    // A packed entry has no ID words: the fingerprint words come first and the popcount last.
    const size_t stride = s.fpWords + 1;
    const uint64_t* fp = f + s.idWords;
    const uint64_t fpop = f[s.popIndex];
    const float t = _threshold;
    if (_parallel && n > kParallelAbove) {
        // Static blocks, one per thread, each scanned up to its first match;
        // the lowest of those is the serial first match, so the result does
        // not depend on thread timing.
        long result = -1;
#pragma omp parallel
        {
            // The team size is asked for inside the region, since the runtime may grant fewer
            // threads than requested and the blocks must still cover the whole list.
            const size_t threads = static_cast<size_t>(omp_get_num_threads());
            const size_t k = static_cast<size_t>(omp_get_thread_num());
            const size_t q = n / threads, rem = n % threads;
            // The first rem threads take one extra cluster. With n = 1003 and 4 threads, q is 250
            // and rem is 3: threads 0 to 2 take 251 each, starting at 0, 251 and 502, and thread 3
            // takes 250 from 3 + 3 * 250 = 753, ending at 1003.
            const size_t begin = k < rem ? k * (q + 1) : rem + k * q;
            const size_t count = k < rem ? q + 1 : q;
            // firstMatch counts from the start of the block it is given, so begin is added back
            // before results are compared. A thread without clusters skips the call.
            const long found = count ? _kernels.firstMatch(_packed.data() + begin * stride, count, stride, fp, fpop, t)
                                     : -1;
            if (found >= 0) {
#pragma omp critical(korvane_first_match)
                // Threads arrive here in any order, so the minimum is kept rather than the first
                // arrival. The shared result is read and written only inside the critical section.
                if (result < 0 || static_cast<long>(begin) + found < result) result = static_cast<long>(begin) + found;
            }
        }
        return result;
    }
    return _kernels.firstMatch(_packed.data(), n, stride, fp, fpop, t);
}

// The cluster fingerprint is the union of its members: joining ORs in the new bits and recounts
// them. A cluster 1100 joined by 0110 becomes 1110 with popcount 3. Later records are compared
// with this grown union, so the order of the records influences the clusters.
void InnerClusteringAgent::_joinCluster(const uint64_t* f, dt_inner_clusters_fingerprints& cluster, size_t pos) {
    const RecordLayout& s = _layout;
    uint64_t* r = cluster.clusterFp;
    uint64_t* packed = _packed.data() + pos * (s.fpWords + 1);
    uint64_t count = 0;
    // The loop covers the fingerprint words only. The ID words stay zero until
    // _writeClusterFingerprints stores an offset in word 0.
    for (size_t w = s.idWords; w < s.popIndex; ++w) {
        r[w] |= f[w];
        packed[w - s.idWords] = r[w];
        count += static_cast<uint64_t>(__builtin_popcountll(r[w]));
    }
    r[s.popIndex] = count;
    // The packed copy must receive the same words and count as clusterFp, or the next _findCluster
    // would compare against an outdated union.
    packed[s.fpWords] = count;
    // The count rises last. _addFingerprintToCluster has by then used the old value as the slot
    // for the new member.
    cluster.num_fps += 1;
}

// The first record becomes the cluster's fingerprint unchanged, apart from its ID, which calloc
// leaves as zeros. The new packed entry goes to the end of _packed, so the caller must push the
// returned cluster to the end of its list straight away.
dt_inner_clusters_fingerprints InnerClusteringAgent::_startCluster(const uint64_t* f, int popCount, bool copyMembers) {
    const RecordLayout& s = _layout;
    dt_inner_clusters_fingerprints c{popCount, 1, nullptr, 1, nullptr};
    FreeArray<uint64_t> clusterFp(static_cast<uint64_t*>(std::calloc(s.recordWords, sizeof(uint64_t))));
    if (!clusterFp) throw std::bad_alloc();
    std::memcpy(clusterFp.get() + s.idWords, f + s.idWords, (s.fpWords + 1) * sizeof(uint64_t));
    // Only memory mode keeps member records. In disk mode fp stays null and the members are known
    // by their offsets in the bin's data.
    if (copyMembers) {
        c.fp = static_cast<uint64_t*>(std::malloc(s.recordWords * sizeof(uint64_t)));
        if (!c.fp) throw std::bad_alloc();
        std::memcpy(c.fp, f, s.recordWords * sizeof(uint64_t));
    }
    _packed.insert(_packed.end(), f + s.idWords, f + s.recordWords);  // fingerprint words and popcount
    c.clusterFp = clusterFp.release();
    return c;
}

// Memory mode: the record is copied into the first cluster it matches, or starts a new one. The
// clusters own these copies until the guard in _doInnerClustering frees them.
void InnerClusteringAgent::_addFingerprintToCluster(uint64_t* currentFP, int popCount,
                                                    std::vector<dt_inner_clusters_fingerprints>& clusters) {
    const size_t cfpSize = _layout.recordWords;
    const long pos = _findCluster(currentFP, clusters);
    if (pos < 0) {
        growCapacity(clusters);
        clusters.push_back(_startCluster(currentFP, popCount, true));
        return;
    }
    dt_inner_clusters_fingerprints& c = clusters[static_cast<size_t>(pos)];
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated; c.fp still points to it and the guard can free it.
    auto* grown = static_cast<uint64_t*>(std::realloc(c.fp, (c.num_fps + 1) * cfpSize * sizeof(uint64_t)));
    if (!grown) throw std::bad_alloc();
    c.fp = grown;
    std::memcpy(c.fp + c.num_fps * cfpSize, currentFP, cfpSize * sizeof(uint64_t));
    _joinCluster(currentFP, c, static_cast<size_t>(pos));
}

// Disk mode: the record itself is not kept, only where it lies and which cluster it joined.
// num_fps is still counted, because the offsets of the written members are computed from it.
void InnerClusteringAgent::_addFingerprintToClusterDiskMemory(uint64_t* currentFP, uint64_t cfpIndex, int popCount,
                                                              std::vector<dt_inner_clusters_fingerprints>& clusters,
                                                              std::vector<uint64_t>& cFpIndexToClusterID) {
    long pos = _findCluster(currentFP, clusters);
    if (pos < 0) {
        growCapacity(clusters);
        clusters.push_back(_startCluster(currentFP, popCount, false));
        pos = static_cast<long>(clusters.size()) - 1;
    } else {
        _joinCluster(currentFP, clusters[static_cast<size_t>(pos)], static_cast<size_t>(pos));
    }
    // The pairs lie flat in one vector: even elements hold the record's word offset in the bin's
    // data, odd elements the cluster position. The reordering step and _writeClustersDiskMemory
    // both depend on this layout.
    cFpIndexToClusterID.push_back(cfpIndex);
    cFpIndexToClusterID.push_back(static_cast<uint64_t>(pos));
}

void InnerClusteringAgent::_doInnerClusteringCUDA(int /*popCount*/, H5::Group* /*popcountGroup*/) {
    throw std::runtime_error("CUDA mode requested but binary is built without USE_CUDA");
}

// Reads the bin's records in chunks, puts each live one into the first cluster it matches, and
// hands the result to the writer for the mode. Clusters and _packed are built in step from empty;
// in disk mode a list of assignments grows beside them.
void InnerClusteringAgent::_doInnerClustering(int popCount, H5::Group* popcountGroup) {
    const RecordLayout& s = _layout;
    const size_t cfpSize = s.recordWords;
    const hsize_t totalSize = utils::sizeOfStoredWords(popcountGroup, kCfpData);
    if (totalSize % cfpSize != 0) {
        throw std::runtime_error("Invalid database file '" + _filename + "': " + h5names::popCountBin(popCount) + "/" +
                                 kCfpData + " holds " +
                                 std::to_string(totalSize) + " words, not a whole number of " +
                                 std::to_string(cfpSize) + "-word records");
    }
    // A chunk is a whole number of records, so no record straddles two reads. With 20-word records
    // a chunk is 20,000 words, and a bin of 2,500 records is read as 20,000, 20,000 and 10,000
    // words.
    const size_t chunkWords = kChunkRecords * cfpSize;
    std::vector<uint64_t> buffer(chunkWords);
    std::vector<dt_inner_clusters_fingerprints> clusters;
    ClusterListGuard guard{clusters};
    std::vector<uint64_t> assignment;  // disk mode: (cfpData offset, cluster position) pairs
    // An exception in an earlier bin may have left entries here, and they would no longer
    // correspond to the empty cluster list.
    _packed.clear();
    const bool disk = _mode == "disk";
    uint64_t counter = 0;

    for (hsize_t start = 0; start < totalSize && cfpSize > 0; start += chunkWords) {
        const size_t n = static_cast<size_t>(std::min<hsize_t>(chunkWords, totalSize - start));
        utils::getFingerprintFromIndex(popcountGroup, kCfpData, start, n, buffer.data());
        for (size_t off = 0; off + cfpSize <= n; off += cfpSize) {
            uint64_t* record = buffer.data() + off;
            // unclusteredRecords counts live records by the same non-zero popcount word. If the
            // two rules differed, _complete would find the bin unfinished on each run.
            if (record[s.popIndex] == 0) continue;  // tombstones and bin 0
            if (_mode == "memory") {
                _addFingerprintToCluster(record, popCount, clusters);
            } else if (disk) {
                _addFingerprintToClusterDiskMemory(record, start + off, popCount, clusters, assignment);
            }
        }
        // The counter is still 0 after the first chunk, so the list is reordered after 1,000
        // records, then after 11,000, 21,000 and so on. Since the first match wins, the new order
        // also decides which cluster a later record joins.
        if (counter % 10000 == 0 && !clusters.empty()) {
            // Largest clusters first, so the serial first-match scan meets them early.
            std::vector<size_t> order(clusters.size());
            std::iota(order.begin(), order.end(), size_t{0});
            // A stable sort keeps clusters of equal size in their present order, so the same input
            // gives the same clusters.
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t a, size_t b) { return clusters[a].num_fps > clusters[b].num_fps; });
            std::vector<dt_inner_clusters_fingerprints> sorted;
            sorted.reserve(clusters.capacity());
            std::vector<uint64_t> newPos(clusters.size());
            const size_t stride = s.fpWords + 1;
            std::vector<uint64_t> packed(_packed.size());
            for (size_t k = 0; k < order.size(); ++k) {
                sorted.push_back(clusters[order[k]]);
                // newPos inverts order. Sizes 2, 5, 3 give the order 1, 2, 0 and newPos 2, 0, 1,
                // so a record assigned to cluster 0 now belongs to position 2.
                newPos[order[k]] = k;
                std::copy_n(_packed.begin() + static_cast<std::ptrdiff_t>(order[k] * stride), stride,
                            packed.begin() + static_cast<std::ptrdiff_t>(k * stride));
            }
            // The structs were copied with their raw pointers. After the swap the old list is
            // dropped as a plain vector, which frees no fingerprint array, so each array still has
            // one owner in clusters.
            clusters.swap(sorted);
            _packed.swap(packed);
            // Visits the odd elements, the cluster positions. Without this, members found before
            // the reordering would be written into the wrong clusters. In memory mode the list is
            // empty.
            for (size_t k = 1; k < assignment.size(); k += 2) assignment[k] = newPos[assignment[k]];
        }
        counter += 1000;
    }

    if (_mode == "memory") {
        _writeClusters(popcountGroup, clusters);
    } else if (disk) {
        _writeClustersDiskMemory(popcountGroup, clusters, assignment);
    }
    _packed.clear();
    _packed.shrink_to_fit();
    // This counts stored records, including those skipped for a zero popcount.
    const uint64_t records = cfpSize ? totalSize / cfpSize : 0;
    utils::message(utils::Stream::out,
                   "PopCount: " + std::to_string(popCount) + "; No. of FPs: " + std::to_string(records) +
                       "; No. of clusters: " + std::to_string(clusters.size()),
                   records);
}

// Must run once all members are in the new group and before that group is swapped in, so that the
// columns become visible together with the members they describe.
void InnerClusteringAgent::_writeColumns(H5::Group& clustersGroup) {
    const hsize_t words = utils::sizeOfFingerPrintDatasetInH5(&clustersGroup, h5names::fpArrayInCluster);
    const size_t members = words / _layout.recordWords;
    if (members == 0) return;
    // The inner block frees the buffer with all member records before the column datasets are
    // written; only the finished columns outlive it.
    FileColumns stored;
    {
        // From the members as written, so that the columns follow their order.
        std::vector<uint64_t> records(words);
        utils::getFingerprintFromIndex(&clustersGroup, h5names::fpArrayInCluster, 0, words, records.data());
        stored = fileColumns(buildColumns(records.data(), members, _layout));
    }
    const hsize_t indexDims[1] = {stored.index.size()};
    utils::addDataSetToH5(&clustersGroup, h5names::columnIndex, H5::PredType::NATIVE_UINT64, stored.index.data(),
                          indexDims);
    const hsize_t wordDims[1] = {stored.words.size()};
    utils::addDataSetToH5(&clustersGroup, h5names::columnWords, H5::PredType::NATIVE_UINT64, stored.words.data(),
                          wordDims);
    const hsize_t positionDims[1] = {stored.positions.size()};
    utils::addDataSetToH5(&clustersGroup, h5names::columnPositions, H5::PredType::NATIVE_UINT16,
                          stored.positions.data(), positionDims);
    H5::DataSet index = clustersGroup.openDataSet(h5names::columnIndex);
    utils::set_scaler_attribute<uint64_t>(&index, h5names::columnSegment, H5::PredType::NATIVE_UINT64,
                                          kSegmentMembers);
}

// The last steps shared by both writers, in a fixed order: IDs 0 to numClusters - 1, then the
// columns, then the swap. Callers must have written the cluster fingerprints and members already.
void InnerClusteringAgent::_finishWrite(H5::Group* popCountGroup, H5::Group& clustersGroup, int numClusters) {
    std::vector<int> clusterId(static_cast<size_t>(numClusters));
    std::iota(clusterId.begin(), clusterId.end(), 0);
    const hsize_t dims[1] = {clusterId.size()};
    utils::addDataSetToH5(&clustersGroup, h5names::clusterIDs, H5::PredType::NATIVE_INT,
                          clusterId.data(), dims);
    _writeColumns(clustersGroup);
    utils::crashPoint("cluster:written");
    _swapInNewClusters(popCountGroup);
    utils::crashPoint("cluster:swapped");
}

// True means the old group has been removed and the writer has nothing left to do. If there are no
// clusters but also no old group, it returns false and the writer goes on to store an empty
// result.
bool InnerClusteringAgent::_removeEmptyClusters(H5::Group* popCountGroup, bool empty) {
    if (!empty || !popCountGroup->nameExists(h5names::clusters)) return false;
    popCountGroup->unlink(h5names::clusters);
    // An update clears the threshold of the bins it touches until they are
    // clustered again; an emptied bin records it here.
    if (!popCountGroup->attrExists(kThresholdAttr)) {
        utils::set_scaler_attribute<float>(popCountGroup, kThresholdAttr, H5::PredType::NATIVE_FLOAT, _threshold);
    }
    flushFile(*popCountGroup);
    return true;
}

H5::Group InnerClusteringAgent::_newClustersGroup(H5::Group* popCountGroup) {
    return utils::removeAndOpenGroup(popCountGroup, kNewClusters);
}

void InnerClusteringAgent::_swapInNewClusters(H5::Group* popCountGroup) {
    // The new group is complete on disk before the old one goes, and the
    // links change in one flush: a kill leaves the bin's old clusters or its
    // new ones, and at worst a leftover group that the next run removes.
    flushFile(*popCountGroup);
    // A bin clustered for the first time has nothing to park. The name must be free for the move,
    // which is why _runBins clears leftovers before it clusters a bin.
    if (popCountGroup->nameExists(h5names::clusters)) popCountGroup->moveLink(h5names::clusters, kOldClusters);
    popCountGroup->moveLink(kNewClusters, h5names::clusters);
    utils::set_scaler_attribute<float>(popCountGroup, kThresholdAttr, H5::PredType::NATIVE_FLOAT, _threshold);
    // The new group has just been renamed, so what this finds here is normally the parked old
    // group.
    _removeLeftovers(popCountGroup);
    flushFile(*popCountGroup);
}

// Both temporary names are freed, whichever step a previous run reached. It serves as clean-up
// before a bin is clustered and as the last step of the swap.
void InnerClusteringAgent::_removeLeftovers(H5::Group* popCountGroup) {
    for (const char* name : {kNewClusters, kOldClusters}) {
        if (!popCountGroup->nameExists(name)) continue;
        try {
            popCountGroup->unlink(name);
        } catch (const H5::Exception&) {
            // A group a kill left half-written may not unlink: move it aside.
            popCountGroup->moveLink(name, std::string(name) + "_toBeRemove_" + utils::randomString(8));
        }
    }
}

// Turns member counts into word offsets. With 20-word records and clusters of 3 and 1 members,
// starts becomes 0, 60, 80, and word 0 of the two cluster records becomes 60 and 80. memberStart
// relies on this: cluster 1 begins where cluster 0 ends.
std::vector<uint64_t> InnerClusteringAgent::_writeClusterFingerprints(
    H5::Group& clustersGroup, std::vector<dt_inner_clusters_fingerprints>& inner_clusters) {
    const size_t cfpSize = _layout.recordWords;
    std::vector<uint64_t> starts{0};
    std::vector<uint64_t> clusterFps;
    clusterFps.reserve(inner_clusters.size() * cfpSize);
    for (auto& c : inner_clusters) {
        starts.push_back(starts.back() + c.num_fps * cfpSize);
        c.clusterFp[0] = starts.back();  // end offset of the cluster's members
        clusterFps.insert(clusterFps.end(), c.clusterFp, c.clusterFp + cfpSize);
    }
    // The same words as one append per cluster, in one write.
    if (!clusterFps.empty()) {
        utils::appendFingerPrintDatasetToH5(&clustersGroup, h5names::clusterFP, clusterFps.data(),
                                            clusterFps.size(), cfpSize);
    }
    return starts;
}

// Members are written cluster by cluster in list order, the order in which
// _writeClusterFingerprints computed the end offsets. Any other order would make those offsets
// point at foreign members.
bool InnerClusteringAgent::_writeClusters(H5::Group* popCountGroup,
                                          std::vector<dt_inner_clusters_fingerprints>& inner_clusters) {
    const RecordLayout& s = _layout;
    if (_removeEmptyClusters(popCountGroup, inner_clusters.empty())) return true;
    H5::Group clustersGroup = _newClustersGroup(popCountGroup);
    _writeClusterFingerprints(clustersGroup, inner_clusters);
    const size_t cfpSize = s.recordWords;
    std::vector<uint64_t> members;
    auto flushMembers = [&] {
        if (members.empty()) return;
        utils::appendFingerPrintDatasetToH5(&clustersGroup, h5names::fpArrayInCluster, members.data(),
                                            members.size(), cfpSize);
        members.clear();
    };
    for (const auto& c : inner_clusters) {
        members.insert(members.end(), c.fp, c.fp + c.num_fps * cfpSize);
        // The size is tested after a whole cluster has been added, so a block may exceed the limit
        // by up to one cluster's members.
        if (members.size() >= kWriteBlockWords) flushMembers();
    }
    flushMembers();
    _finishWrite(popCountGroup, clustersGroup, static_cast<int>(inner_clusters.size()));
    return true;
}

// Gives the layout _writeClusters produces without holding the members in memory: the member
// dataset is created at full size, then each record is read from the bin's data and written to its
// cluster's next free place.
bool InnerClusteringAgent::_writeClustersDiskMemory(H5::Group* popCountGroup,
                                                    std::vector<dt_inner_clusters_fingerprints>& inner_clusters,
                                                    std::vector<uint64_t>& cFpIndexToClusterID) {
    const RecordLayout& s = _layout;
    if (_removeEmptyClusters(popCountGroup, inner_clusters.empty())) return true;
    H5::Group clustersGroup = _newClustersGroup(popCountGroup);
    const size_t cfpSize = s.recordWords;
    // Starts as the start offsets and then serves as write positions. With starts 0, 60, 80 and
    // 20-word records, cluster 0 receives members at 0, 20 and 40, and its entry ends at 60, where
    // cluster 1 begins.
    std::vector<uint64_t> fpRunningIndices = _writeClusterFingerprints(clustersGroup, inner_clusters);
    utils::createEmptyFpDataset(&clustersGroup, h5names::fpArrayInCluster, fpRunningIndices.back(), cfpSize);
    std::vector<uint64_t> record(cfpSize);
    // The pairs are in the order the records were read, so members keep that order within their
    // cluster.
    for (size_t i = 0; i + 1 < cFpIndexToClusterID.size(); i += 2) {
        const uint64_t k = cFpIndexToClusterID[i + 1];
        utils::getFingerprintFromIndex(popCountGroup, kCfpData, cFpIndexToClusterID[i], cfpSize, record.data());
        utils::updateFingerprintAtIndex(&clustersGroup, h5names::fpArrayInCluster, fpRunningIndices[k], cfpSize,
                                        record.data());
        fpRunningIndices[k] += cfpSize;
    }
    _finishWrite(popCountGroup, clustersGroup, static_cast<int>(inner_clusters.size()));
    return true;
}

// Works through the bins one by one, each written and swapped in before the next begins.
// skipClustered decides whether bins that _complete accepts are left alone or redone.
void InnerClusteringAgent::_runBins(H5::Group& binsGroup, const std::vector<int>& popCounts, float threshold,
                                    bool skipClustered) {
    utils::message(utils::Stream::out, "Performing inner clustering ...");
    const double start = static_cast<double>(static_cast<long long>(utils::get_posix_clock_time()));
    _threshold = threshold;
    for (int p : popCounts) {
        utils::checkInterrupt();
        H5::Group bin = utils::createOrOpenGroup(&binsGroup, h5names::popCountBin(p));
        // Runs before the skip test, so a bin that is already complete also loses the groups an
        // interrupted run left in it.
        _removeLeftovers(&bin);
        if (skipClustered && _complete(bin, threshold)) continue;
        // In this build the call throws, so the next line is not reached in cuda mode.
        if (_mode == "cuda") _doInnerClusteringCUDA(p, &bin);
        _doInnerClustering(p, &bin);
    }
    // The minutes in an output stream's default format, as they always were printed.
    std::ostringstream done;
    // The clock counts milliseconds, so 90,000 of them print as 1.5.
    done << " ... inner clustering done. Time taken: " << (utils::get_posix_clock_time() - start) / 60000 << " mins.";
    utils::message(utils::Stream::out, done.str());
}

bool InnerClusteringAgent::performInnerClusteringAndWrite(H5::Group& binsGroup, const std::vector<int>& popCounts,
                                                          float threshold) {
    _runBins(binsGroup, popCounts, threshold, true);
    return true;
}

void InnerClusteringAgent::performInnerClusteringAfterUpdate(H5::Group& binsGroup,
                                                             const std::set<int>& modifiedPopCounts, float threshold) {
    _runBins(binsGroup, std::vector<int>(modifiedPopCounts.begin(), modifiedPopCounts.end()), threshold, false);
}

bool InnerClusteringAgent::_complete(H5::Group& bin, float threshold) const {
    // Records appended to a bin after its clustering are in no cluster, so
    // search would never see them: such a bin is clustered again, and so is
    // one whose clusters cannot be read (a kill in the middle of writing).
    try {
        // The attribute must be tested first: reading an absent one yields 0, which would pass for
        // a bin clustered at threshold 0. The comparison is exact, and a negative count of
        // unclustered records also makes the bin incomplete.
        return bin.attrExists(kThresholdAttr) && utils::get_scaler_attribute<float>(&bin, kThresholdAttr) == threshold &&
               unclusteredRecords(bin, _layout) == 0;
    } catch (const H5::Exception&) {
        return false;
    } catch (const utils::BadObject&) {
        return false;
    }
}

// With 20-word records, a bin of 120 words holding one tombstone has 5 live records; if its
// clusters hold 80 words, that is 4 members, and the result is 1. Without a clusters group the
// live records all count as unclustered.
int64_t InnerClusteringAgent::unclusteredRecords(H5::Group& bin, const RecordLayout& layout) {
    const hsize_t recordWords = utils::sizeOfFingerPrintDatasetInH5(&bin, kCfpData);
    hsize_t memberWords = 0;
    if (bin.nameExists(h5names::clusters)) {
        H5::Group clusters = bin.openGroup(h5names::clusters);
        memberWords = utils::sizeOfFingerPrintDatasetInH5(&clusters, h5names::fpArrayInCluster);
    }
    // Equal sizes: no tombstones and every record in a cluster, without reading a record.
    if (recordWords == memberWords || layout.recordWords == 0) return 0;
    const hsize_t live = utils::countNonZeroWords(&bin, kCfpData, layout.popIndex, layout.recordWords);
    // Both sides become signed before the subtraction; unsigned arithmetic would turn a surplus of
    // members into a huge positive number.
    return static_cast<int64_t>(live) - static_cast<int64_t>(memberWords / layout.recordWords);
}
