// FingerprintStore: one database file of CFP records in popcount bins, the
// molecule table and the clusters of every bin. It is a read side
// (StoreReader), plus in modes "w" and "a" a write side (StoreWriter) that
// works on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib.h"
#include "storeReader.h"

class StoreWriter;

class FingerprintStore {
public:
    using Molecules = std::vector<std::tuple<std::string, std::string, std::string>>;
    /// See StoreReader::Access.
    using Access = StoreReader::Access;

    FingerprintStore(const std::string& filename, int molIdMaxLength, std::string mode, int fpSize,
                     std::string fp_params, std::string info, float clusterThreshold, std::string clusterMode,
                     bool clusterParallel);
    /// A read-only view of reader (a search engine's): it shares the
    /// reader's state and refuses what the reader refuses; destroying the
    /// view leaves the reader open.
    explicit FingerprintStore(std::shared_ptr<StoreReader> reader);
    ~FingerprintStore();
    FingerprintStore(const FingerprintStore&) = delete;
    FingerprintStore& operator=(const FingerprintStore&) = delete;

    /// Releases every HDF5 object the store holds; safe to repeat.
    void close();
    bool isOpen() const { return _reader->isOpen(); }
    /// The read side, for an Access or for a view.
    StoreReader& reader() const { return *_reader; }

    bool magicNumberExists() { return _reader->magicNumberExists(); }
    bool setMagicNumber();
    bool setInfo(std::string info);

    int getMolIdMaxLength() { return _reader->getMolIdMaxLength(); }
    int getFPBitsSize() { return _reader->getFPBitsSize(); }
    float getInnerClusteringThreshold() { return _reader->getInnerClusteringThreshold(); }
    std::string getFingerprintParameters() { return _reader->getFingerprintParameters(); }
    std::string getInfo() { return _reader->getInfo(); }
    uint64_t getNumberOfMolecules() { return _reader->getNumberOfMolecules(); }
    std::vector<int> getPopCountBins() { return _reader->getPopCountBins(); }
    /// The file's record geometry (all zero for a foreign file without one).
    RecordLayout layout() const { return _reader->layout(); }

    // Appending.
    void AppendFingerprints(Molecules fingerprints);
    /// AppendFingerprints of count molecules whose fingerprints are given as
    /// words: molecule i has ID ids[i], SMILES smiles[i] and the
    /// wordsPerMolecule words from fingerprints + i * wordsPerMolecule, as
    /// a record holds them (bit-string character 0 is the highest bit of
    /// word 0). wordsPerMolecule must be the file's fingerprint words.
    void appendArrays(const std::vector<std::string>& ids, const uint64_t* fingerprints, size_t count,
                      size_t wordsPerMolecule, const std::vector<std::string>& smiles);

    // Reading the molecules (exports, the package's checks and statistics): see StoreReader.
    uint64_t tableRows() { return _reader->tableRows(); }
    std::vector<std::string> liveIds() { return _reader->liveIds(); }
    MoleculeBlock readRows(uint64_t start, uint64_t count, bool withSmiles, bool withFingerprints) {
        return _reader->readRows(start, count, withSmiles, withFingerprints);
    }
    StoreStatistics statistics() { return _reader->statistics(); }

    // Loading for search (read-only stores).
    void loadDataInMemory(bool onlyClusterFPs) { _reader->loadDataInMemory(onlyClusterFPs); }
    void freeMemory() { _reader->freeMemory(); }
    /// The loaded bins, shared with whoever searches them; null when none.
    std::shared_ptr<const LoadedBins> loadedBins() const { return _reader->loadedBins(); }

    // Updating, lookups and forwards.
    void updateFingerprints(Molecules fingerprints);
    /// updateFingerprints that gives every molecule it updates the SMILES
    /// given with it, whether its record stays in place or moves; with
    /// keepSmiles every updated molecule keeps its stored SMILES instead.
    void updateMolecules(Molecules fingerprints, bool keepSmiles);
    /// Deletes the molecules of the given IDs: each record is blanked in its
    /// bin, its table row becomes a tombstone (the table's deleted-row mark) and the touched
    /// bins are clustered again. IDs that name no live molecule (unknown,
    /// already deleted) are skipped; returns how many molecules were deleted.
    uint64_t deleteFingerprints(std::vector<std::string> ids);
    std::string getSmilesFromID(std::string id) { return _reader->getSmilesFromID(std::move(id)); }
    /// The live molecule with this ID (as searches report it), or nothing.
    std::optional<StoredMolecule> lookUp(const std::string& id) { return _reader->lookUp(id); }
    std::vector<std::optional<std::string>> smilesOf(const std::vector<std::string>& ids) {
        return _reader->smilesOf(ids);
    }
    void buildMolIdToIndexMap() { _reader->buildMolIdToIndexMap(); }
    void buildMolIdIndexTable() { buildMolIdToIndexMap(); }
    void performInnerClusteringAndWrite();
    /// Sets the threshold, clusters again every bin not clustered at it, and
    /// stores it as the root attribute.
    void reDoInnerClusteringInMemory(float threshold);
    uint64_t countUnclusteredRecords() { return _reader->countUnclusteredRecords(); }

    /// Every write (append, update, delete) keeps a journal in the file while
    /// it runs: the lengths of the bins and the table before it, and every
    /// record and table chunk it overwrites, flushed before its first write. A write
    /// that fails is undone at once; one a kill interrupts is undone at the
    /// next opening in mode "a" (read-only openings refuse the file until
    /// then). beginWrite makes one journal span several calls: appends,
    /// updates, deletes and clustering join it until commitWrite; undoWrite
    /// (or a kill, or closing without commitWrite) undoes all of them.
    void beginWrite();
    void commitWrite();
    void undoWrite();

private:
    /// The prelude of an append (empty batch, read-only store) and its
    /// journaled write of the records build() makes.
    void _append(size_t n, const std::function<std::vector<dt_mol_fp_data>(StoreWriter&)>& build);
    /// The refusals of an update: no geometry, or a read-only store.
    void _requireUpdatable() const;

    // Declared first, destroyed last: the claim on the file is released
    // once the reader has closed it.
    std::unique_ptr<StoreWriter> _writer;
    std::shared_ptr<StoreReader> _reader;
    /// False for a view: the reader is someone else's to close.
    bool _ownsReader = true;
};
