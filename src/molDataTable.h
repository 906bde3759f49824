// The molecule table "MoleculeDataTable" and the molecule-ID index with its
// stored copy "MolIdIndexTable".
#pragma once

#include <hdf5.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "lib.h"

/// One row of "MoleculeDataTable" (1104 bytes, HDF5 table layout).
struct TMolData {
    char id[64];
    int popcount;
    hsize_t fpIndex;  // word offset of the record in its bin's "cfpData"
    char smiles[1024];
};
static_assert(sizeof(TMolData) == 1104, "TMolData must match the stored row layout");
static_assert(offsetof(TMolData, fpIndex) == 72, "TMolData must match the stored row layout");

/// One row of "MolIdIndexTable" (72 bytes).
struct TMolIdIndex {
    char id[64];
    uint64_t index;
};
static_assert(sizeof(TMolIdIndex) == 72, "TMolIdIndex must match the stored row layout");

class MolDataTable {
public:
    static constexpr const char* table_name = "MoleculeDataTable";
    static constexpr const char* mol_id_index_table_name = "MolIdIndexTable";

    /// requireStored false: rows past those the file stores are let be (a
    /// write a kill interrupted, about to be undone).
    MolDataTable(H5::Group* root_group, bool table_exist, const std::string& file_mode, bool requireStored = true);
    MolDataTable(const MolDataTable&) = delete;
    MolDataTable& operator=(const MolDataTable&) = delete;

    /// Attribute of "MoleculeDataTable": the popcount that marks a deleted
    /// row. Tables made by this version hold -1, so that a molecule without
    /// a set bit (popcount 0) is a molecule like any other; tables without
    /// it mark deleted rows with 0, as they always did.
    static constexpr const char* deleted_row_popcount = "deletedRowPopcount";

    /// Appends nrecord rows; false (nothing else changed) on an HDF5 failure.
    bool append(TMolData* moldata, int nrecord);
    /// Whether a row read from the table is a stored molecule, not the mark
    /// of a deleted one: popcount > deletedRowPopcount().
    bool isLive(const TMolData& row) const { return row.popcount > _deletedRowPopcount; }
    /// Whether a row read from the table marks a deleted molecule (any other
    /// row below the mark is damage, for writes to refuse).
    bool isDeleted(const TMolData& row) const { return row.popcount == _deletedRowPopcount; }
    /// The popcount that marks a deleted row of this table (-1, or 0 in older tables).
    int deletedRowPopcount() const { return _deletedRowPopcount; }
    /// The row of each ID, UINT64_MAX (with the not-found line on stderr)
    /// for an ID the table does not hold.
    std::vector<uint64_t> findRows(const std::vector<std::string>& ids);
    /// Writes the rows of the given positions (UINT64_MAX: skipped), one
    /// table opening in all.
    void writeRows(const std::vector<uint64_t>& index, TMolData* rows) { _transferRows(index, rows, index.size(), true); }
    /// Puts the table back as it was before rows were appended: rows rows
    /// (or no table at all when !existed). The ID index, in memory and
    /// stored, is dropped.
    void restore(bool existed, hsize_t rows);
    /// Rows per chunk of the stored table (0 without a table).
    hsize_t chunkRows() const;
    /// Chunk number chunk of the stored table as the file holds it
    /// (compressed), with its filter mask; and written back so, whole,
    /// without reading what the file holds there.
    std::vector<uint8_t> readRawChunk(uint64_t chunk, uint32_t& filterMask) const;
    void writeRawChunk(uint64_t chunk, uint32_t filterMask, const uint8_t* bytes, size_t size);
    /// Sets the number of rows. Cutting back to a chunk boundary drops the
    /// chunks past it without reading them.
    void setRows(hsize_t rows);

    /// Reads rows [start, start + count) into rows: ID, popcount and fpIndex,
    /// and SMILES when withSmiles (else that field is left as it was).
    void readRowRange(hsize_t start, hsize_t count, TMolData* rows, bool withSmiles) const;
    /// Reads the row of id into *molData; leaves it unchanged for an unknown id.
    void getMolDataFromId(std::string id, TMolData* molData);
    /// Overwrites the row of id with *molData; nothing for an unknown id.
    void replaceMolDataForId(std::string id, TMolData* molData);
    /// The row of the molecule an ID names, as update, delete and look-up
    /// all resolve it: the row whose stored ID is id, else the one row whose
    /// stored ID search reports as id (layout.reportedForms); UINT64_MAX
    /// when there is none, or several. An ID the table cannot hold
    /// (RecordLayout::idProblem) is no stored ID nor a reported form: it
    /// names no row. The row may be a deleted molecule's. byReportedForm,
    /// unless null, tells whether id was found in its reported form.
    uint64_t resolveId(const std::string& id, const RecordLayout& layout, bool* byReportedForm = nullptr);
    /// resolveId for many IDs, reading the row of each ID found into
    /// rows[i] through one opening of the table; returns the rows' positions
    /// (UINT64_MAX: not found, with the not-found line on standard error
    /// unless quiet).
    std::vector<uint64_t> readRowsOf(const std::vector<std::string>& ids, const RecordLayout& layout, TMolData* rows,
                                     bool quiet);
    /// replaceMolDataForId for many IDs through one opening of the table, so
    /// each compressed chunk is rewritten once instead of once per row.
    void replaceMolDataForIds(const std::vector<std::string>& ids, TMolData* molData);

    void buildMolIdToIndexMap();
    /// The row position of id, or empty (with a message on stderr).
    std::vector<uint64_t> getIndexOfMolDataFromID(std::string id);

    bool _canWriteSerializedMolIdToIndexMap() const;
    bool _loadMolIdToIndexMapFromH5();
    bool _writeMolIdToIndexMapToH5();
    void _invalidateSerializedMolIdToIndexMap();

    bool _table_exist;
    std::string _file_mode;
    H5::Group* _root_group;  // not owned
    hid_t _loc_id;
    const hsize_t NFields = 4;
    const size_t _row_total_size_bytes = sizeof(TMolData);
    const size_t _row_offset_bytes[4] = {offsetof(TMolData, id), offsetof(TMolData, popcount),
                                         offsetof(TMolData, fpIndex), offsetof(TMolData, smiles)};
    const size_t _row_fields_size_bytes[4] = {64, sizeof(int), sizeof(hsize_t), 1024};
    const char* _field_names[4] = {"ID", "popcount", "fpIndex", "SMILES"};
    H5Id _id_type;
    H5Id _smiles_type;
    hid_t _field_types[4];
    const hsize_t _chunk_size = 1000;
    const int _compress = 1;
    std::unordered_map<std::string, uint64_t> _molIdToIndexMap;
    bool _isMolIdToIndexMapBuilt = false;
    /// Reported form -> row, UINT64_MAX where several IDs share the form;
    /// only IDs whose reported form differs from them are listed.
    std::unordered_map<std::string, uint64_t> _reportedIdToIndexMap;
    size_t _reportedIdBytes = 0;  // 0: not built
    hsize_t _nrecords = 0;

private:
    int _deletedRowPopcount = 0;
    /// The in-memory row layout; HDF5 matches its fields to a file's by name.
    H5Id _rowType() const;
    /// A row found through the ID index carries the ID asked for; a damaged
    /// index would answer with, or overwrite, another molecule.
    void _checkRowId(const TMolData& row, const std::string& id, uint64_t index) const;
    void _setupDataTypes();
    herr_t _createTable(TMolData* moldata, int nrecord);
    void _invalidateMap();
    /// Reads (write false) or writes the given rows, one table opening in all.
    void _transferRows(const std::vector<uint64_t>& index, TMolData* rows, size_t count, bool write);
};
