// Molecule rows through the HDF5 table interface, and the ID index.
#include "molDataTable.h"

#include <H5TBpublic.h>

#include <algorithm>
#include <cstring>

namespace {
// Stops at 64 bytes, so an ID that fills its whole field without a terminator is still read within
// bounds.
std::string idText(const char* id) { return std::string(id, strnlen(id, 64)); }

// H5T_C_S1 is a predefined type that cannot be resized, so a copy is taken. Its strings end in a
// null byte counted in size: a 64-byte type has room for 63 characters.
H5Id copyStringType(size_t size) {
    H5Id type(H5Tcopy(H5T_C_S1), H5Tclose);
    if (type.get() < 0 || H5Tset_size(type.get(), size) < 0) {
        throw std::runtime_error("Cannot create the string type of the molecule table");
    }
    return type;
}

// H5Lexists has three answers: negative for an error, 0 for no link, positive for a link. An error
// is thrown so that it cannot pass for a missing table and lead to creating or skipping one.
bool linkExists(hid_t loc, const char* name) {
    const htri_t exists = H5Lexists(loc, name, H5P_DEFAULT);
    if (exists < 0) throw std::runtime_error(std::string("Cannot look for '") + name + "' in the database file");
    return exists > 0;
}

// What one compound member must look like. Its place in the vector matters too, because
// checkTableType compares member i of the file with entry i.
struct FieldSpec {
    const char* name;
    H5T_class_t cls;
    size_t bytes;
};

/// The table name under loc is a 1-D dataset of compound rows with exactly
/// these fields (name, class and size), as korvane writes it; anything else
/// raises utils::BadObject before the table interface reads it into rows
/// sized for korvane's own.
void checkTableType(hid_t loc, const char* name, const std::vector<FieldSpec>& fields, bool requireStored = true) {
    const std::string what = std::string("'") + name + "'";
    H5O_info_t info;
#if H5_VERSION_GE(1, 12, 0)
    const herr_t status = H5Oget_info_by_name3(loc, name, &info, H5O_INFO_BASIC, H5P_DEFAULT);
#else
    const herr_t status = H5Oget_info_by_name2(loc, name, &info, H5O_INFO_BASIC, H5P_DEFAULT);
#endif
    // A missing name also ends here, because the query by name fails for it.
    if (status < 0 || info.type != H5O_TYPE_DATASET) throw utils::BadObject(what + " is not a dataset");
    H5Id dataset(H5Dopen2(loc, name, H5P_DEFAULT), H5Dclose);
    if (dataset.get() < 0) throw utils::BadObject(what + " cannot be opened");
    H5Id space(H5Dget_space(dataset.get()), H5Sclose);
    H5Id type(H5Dget_type(dataset.get()), H5Tclose);
    if (space.get() < 0 || type.get() < 0) throw utils::BadObject(what + " cannot be inspected");
    // The rank has to be known before the dimensions are read: H5Sget_simple_extent_dims writes
    // one value per dimension, and rows has room for a single one.
    if (H5Sget_simple_extent_type(space.get()) != H5S_SIMPLE || H5Sget_simple_extent_ndims(space.get()) != 1) {
        throw utils::BadObject(what + " is not a 1-D table");
    }
    hsize_t rows = 0;
    if (H5Sget_simple_extent_dims(space.get(), &rows, nullptr) < 0) throw utils::BadObject(what + " cannot be inspected");
    if (H5Tget_class(type.get()) != H5T_COMPOUND) throw utils::BadObject(what + " does not hold table rows");
    const int members = H5Tget_nmembers(type.get());
    if (members < 0) throw utils::BadObject(what + " cannot be inspected");
    // Comparing the counts first keeps i valid for both the file's members and fields in the loop
    // below.
    if (members != static_cast<int>(fields.size())) {
        throw utils::BadObject(what + " has rows of " + std::to_string(members) + " fields, not " +
                               std::to_string(fields.size()));
    }
    for (unsigned i = 0; i < fields.size(); ++i) {
        // The library allocates this name, so H5free_memory has to release it. A null answer
        // becomes an empty name, which matches no field and is reported as a mismatch.
        char* member = H5Tget_member_name(type.get(), i);
        const std::string memberName = member ? member : "";
        H5free_memory(member);
        H5Id memberType(H5Tget_member_type(type.get(), i), H5Tclose);
        // A failed query answers H5T_NO_CLASS or 0 bytes, which no field has.
        if (memberName != fields[i].name || H5Tget_class(memberType.get()) != fields[i].cls ||
            H5Tget_size(memberType.get()) != fields[i].bytes) {
            throw utils::BadObject(what + " field " + std::to_string(i) + " is '" + memberName +
                                   "', not korvane's '" + fields[i].name + "' of " + std::to_string(fields[i].bytes) +
                                   " bytes");
        }
    }
    // Compares the claimed row count with what is stored, using the row size in the file rather
    // than that of TMolData. Callers that pass requireStored as false get the type check alone.
    if (requireStored) utils::checkExtentIsStored(dataset.get(), rows, H5Tget_size(type.get()), name);
}

// The order is that of _setupDataTypes, and readRowRange relies on SMILES being at position 3. A
// change to a field's size or place has to be made in those methods as well.
const std::vector<FieldSpec>& moleculeFields() {
    static const std::vector<FieldSpec> fields{
        {"ID", H5T_STRING, 64}, {"popcount", H5T_INTEGER, sizeof(int)}, {"fpIndex", H5T_INTEGER, sizeof(hsize_t)},
        {"SMILES", H5T_STRING, 1024}};
    return fields;
}

const std::vector<FieldSpec>& indexFields() {
    static const std::vector<FieldSpec> fields{{"ID", H5T_STRING, 64}, {"index", H5T_INTEGER, sizeof(uint64_t)}};
    return fields;
}
}  // namespace

// The group is used through the pointer and its id in later calls, so it has to outlive this
// object. Without an existing table nothing is read here, and the first append creates it.
MolDataTable::MolDataTable(H5::Group* root_group, bool table_exist, const std::string& file_mode,
                           bool requireStored)
    : _table_exist(table_exist), _file_mode(file_mode), _root_group(root_group), _loc_id(root_group->getId()) {
    _setupDataTypes();
    if (_table_exist) {
        // Has to come before the table interface touches the dataset, because later reads assume
        // rows with these fields and sizes.
        checkTableType(_loc_id, table_name, moleculeFields(), requireStored);
        hsize_t nfields = 0, nrecords = 0;
        if (H5TBget_table_info(_loc_id, table_name, &nfields, &nrecords) < 0) {
            throw utils::BadObject("'" + std::string(table_name) + "' cannot be read as a table");
        }
        _nrecords = nrecords;
        H5::DataSet table = _root_group->openDataSet(table_name);
        // A table without the attribute is accepted and leaves _deletedRowPopcount at its initial
        // value. If the attribute is present, -1 is the one value accepted.
        if (table.attrExists(deleted_row_popcount)) {
            const int mark = utils::get_scaler_attribute<int>(&table, deleted_row_popcount);
            if (mark != -1) {
                throw utils::BadObject("attribute '" + std::string(table_name) + "/" + deleted_row_popcount +
                                       "' is " + std::to_string(mark) + ", not -1");
            }
            _deletedRowPopcount = mark;
        }
    }
}

// The array holds plain ids, two of them borrowed from _id_type and _smiles_type. Those members
// must stay open as long as _field_types is in use.
void MolDataTable::_setupDataTypes() {
    _id_type = copyStringType(64);
    _smiles_type = copyStringType(1024);
    _field_types[0] = _id_type.get();
    _field_types[1] = H5T_NATIVE_INT;
    _field_types[2] = H5T_NATIVE_HSIZE;
    _field_types[3] = _smiles_type.get();
}

// Creates the table with the first nrecord rows already in it, then marks it with the popcount
// that deleted rows carry. A failed creation returns before any member changes. The row count is
// left to append.
herr_t MolDataTable::_createTable(TMolData* moldata, int nrecord) {
    herr_t status = H5TBmake_table(table_name, _loc_id, table_name, NFields, static_cast<hsize_t>(nrecord),
                                   _row_total_size_bytes, _field_names, _row_offset_bytes, _field_types,
                                   _chunk_size, nullptr, _compress, moldata);
    if (status < 0) return status;
    _table_exist = true;
    H5::DataSet table = _root_group->openDataSet(table_name);
    utils::set_scaler_attribute<int>(&table, deleted_row_popcount, H5::PredType::NATIVE_INT, -1);
    _deletedRowPopcount = -1;
    return status;
}

// Adds rows at the end, so with 1000 rows present a batch of 10 becomes rows 1000 to 1009. On a
// false return from the table interface the row count and the ID maps are unchanged.
bool MolDataTable::append(TMolData* moldata, int nrecord) {
    herr_t status;
    if (_table_exist) {
        status = H5TBappend_records(_loc_id, table_name, static_cast<hsize_t>(nrecord), _row_total_size_bytes,
                                    _row_offset_bytes, _row_fields_size_bytes, moldata);
    } else {
        status = _createTable(moldata, nrecord);
    }
    if (status < 0) return false;
    _nrecords += static_cast<hsize_t>(nrecord);
    _invalidateMap();
    return true;
}

void MolDataTable::_invalidateMap() {
    _molIdToIndexMap.clear();
    _reportedIdToIndexMap.clear();
    _reportedIdBytes = 0;
    // The stored index is removed here only if the map was in use. Otherwise it can stay, because
    // its row count gives it away: an index made for 100 rows is refused by the loader once the
    // table has 105. This also spares a run of appends from looking in the file every time.
    if (_isMolIdToIndexMapBuilt) {
        _isMolIdToIndexMapBuilt = false;
        _invalidateSerializedMolIdToIndexMap();
    }
}

// For an unknown ID, *molData is left as the caller passed it and a message goes to the error
// stream. A found row is compared with the ID before it is handed back, so a wrong index raises an
// exception instead of returning another molecule.
void MolDataTable::getMolDataFromId(std::string id, TMolData* molData) {
    const std::vector<uint64_t> index = findRows({id});
    _transferRows(index, molData, 1, false);
    if (index[0] != UINT64_MAX) _checkRowId(*molData, id, index[0]);
}

void MolDataTable::replaceMolDataForId(std::string id, TMolData* molData) { replaceMolDataForIds({id}, molData); }

// The result runs parallel to ids, with UINT64_MAX where an ID is unknown. _transferRows skips
// those entries, so positions in the caller's row array stay aligned.
std::vector<uint64_t> MolDataTable::findRows(const std::vector<std::string>& ids) {
    std::vector<uint64_t> index(ids.size(), UINT64_MAX);
    for (size_t i = 0; i < ids.size(); ++i) {
        std::vector<uint64_t> found = getIndexOfMolDataFromID(ids[i]);
        if (!found.empty()) index[i] = found[0];
    }
    return index;
}

// An exact ID takes precedence over a reported form. The second map, from reported forms to rows,
// is built on first need and kept until the layout's reported width changes or the ID map is
// dropped.
uint64_t MolDataTable::resolveId(const std::string& id, const RecordLayout& layout, bool* byReportedForm) {
    buildMolIdToIndexMap();
    if (byReportedForm) *byReportedForm = false;
    auto it = _molIdToIndexMap.find(id);
    if (it != _molIdToIndexMap.end()) return it->second;
    const size_t reportedBytes = layout.reportedIdBytes();
    // Zero means the layout has no reported forms. It is also the value of _reportedIdBytes for a
    // map not yet built, so this return must come before the comparison below.
    if (reportedBytes == 0) return UINT64_MAX;
    if (_reportedIdBytes != reportedBytes) {
        _reportedIdToIndexMap.clear();
        for (const auto& entry : _molIdToIndexMap) {
            for (const std::string& form : layout.reportedForms(entry.first)) {
                auto added = _reportedIdToIndexMap.emplace(form, entry.second);
                // A form shared by different rows is ambiguous and gets UINT64_MAX. If IDs in rows
                // 3 and 8 give the same form, the entry goes from 3 to UINT64_MAX, and a third ID
                // in row 12 leaves it there. The same form twice from one row is no conflict.
                if (!added.second && added.first->second != entry.second) added.first->second = UINT64_MAX;
            }
        }
        _reportedIdBytes = reportedBytes;
    }
    auto cut = _reportedIdToIndexMap.find(id);
    if (cut == _reportedIdToIndexMap.end() || cut->second == UINT64_MAX) return UINT64_MAX;
    if (byReportedForm) *byReportedForm = true;
    return cut->second;
}

// rows needs room for ids.size() entries, and those of unresolved IDs are not written. quiet
// silences the message for them but not the exception for a row that holds the wrong ID.
std::vector<uint64_t> MolDataTable::readRowsOf(const std::vector<std::string>& ids, const RecordLayout& layout,
                                               TMolData* rows, bool quiet) {
    std::vector<uint64_t> index(ids.size(), UINT64_MAX);
    for (size_t i = 0; i < ids.size(); ++i) {
        index[i] = resolveId(ids[i], layout);
        if (index[i] == UINT64_MAX && !quiet) {
            utils::message(utils::Stream::err, "Molecule id '" + ids[i] + "' not found in molecule data table");
        }
    }
    _transferRows(index, rows, ids.size(), false);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (index[i] == UINT64_MAX) continue;
        const std::string stored = idText(rows[i].id);
        if (stored == ids[i]) continue;
        const std::vector<std::string> forms = layout.reportedForms(stored);
        // A row may differ from the requested text if that text is one of the stored ID's reported
        // forms. Otherwise the two are already known to differ, so this call throws.
        if (std::find(forms.begin(), forms.end(), ids[i]) == forms.end()) _checkRowId(rows[i], ids[i], index[i]);
    }
    return index;
}

// Catches an index whose row numbers lie within the table but belong to other molecules, which the
// range test at loading cannot notice.
void MolDataTable::_checkRowId(const TMolData& row, const std::string& id, uint64_t index) const {
    if (idText(row.id) != id) {
        // Exception texts become Python text: bytes that are not UTF-8 cannot stay.
        throw utils::BadObject(utils::toValidUtf8("row " + std::to_string(index) + " of '" + table_name +
                                                  "', where the ID index puts '" + id + "', holds '" + idText(row.id) +
                                                  "' (delete '" + mol_id_index_table_name + "' to have it rebuilt)"));
    }
}

// molData runs parallel to ids, and entries for unknown IDs are skipped after a message. The rows
// are looked up before anything is written, while the index still describes the table.
void MolDataTable::replaceMolDataForIds(const std::vector<std::string>& ids, TMolData* molData) {
    std::vector<uint64_t> index(ids.size(), UINT64_MAX);
    bool idChanged = false;
    for (size_t i = 0; i < ids.size(); ++i) {
        std::vector<uint64_t> found = getIndexOfMolDataFromID(ids[i]);
        if (found.empty()) continue;
        index[i] = found[0];
        idChanged = idChanged || idText(molData[i].id) != ids[i];
    }
    _transferRows(index, molData, ids.size(), true);
    // A replaced row keeps its number, so the index only goes stale when an ID changes.
    if (idChanged) {
        _molIdToIndexMap.clear();
        _reportedIdToIndexMap.clear();
        _reportedIdBytes = 0;
        _isMolIdToIndexMapBuilt = false;
        _invalidateSerializedMolIdToIndexMap();
    }
}

// Moves single rows between the file and rows[i], where index[i] is the row number in the table
// and UINT64_MAX means skip. A failure throws part way through, with the rows handled before it
// already transferred.
void MolDataTable::_transferRows(const std::vector<uint64_t>& index, TMolData* rows, size_t count, bool write) {
    bool any = false;
    for (size_t i = 0; i < count; ++i) any = any || index[i] != UINT64_MAX;
    // Returning before the dataset is opened lets lookups on a table that does not exist yet end
    // quietly.
    if (!any) return;
    H5Id dataset(H5Dopen2(_loc_id, table_name, H5P_DEFAULT), H5Dclose);
    if (dataset.get() < 0) throw std::runtime_error("Cannot open the molecule table");
    const H5Id memType = _rowType();
    H5Id fileSpace(H5Dget_space(dataset.get()), H5Sclose);
    const hsize_t one = 1;
    H5Id memSpace(H5Screate_simple(1, &one, nullptr), H5Sclose);
    // In table order: each compressed chunk is then read and written once,
    // instead of once per row when the rows come in any order.
    std::vector<size_t> order;
    order.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (index[i] != UINT64_MAX) order.push_back(i);
    }
    // Positions are sorted, not the rows themselves. For index {7, UINT64_MAX, 2} the order is {2,
    // 0}: table row 2 goes to rows[2], then row 7 to rows[0]. Entries with equal row numbers have
    // no fixed order, so a write needs distinct IDs.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return index[a] < index[b]; });
    for (size_t i : order) {
        const hsize_t start = index[i];
        herr_t status = H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &start, nullptr, &one, nullptr);
        if (status >= 0) {
            status = write ? H5Dwrite(dataset.get(), memType.get(), memSpace.get(), fileSpace.get(), H5P_DEFAULT, &rows[i])
                           : H5Dread(dataset.get(), memType.get(), memSpace.get(), fileSpace.get(), H5P_DEFAULT, &rows[i]);
        }
        if (status < 0) {
            throw std::runtime_error(std::string("Cannot ") + (write ? "write" : "read") + " row " +
                                     std::to_string(start) + " of the molecule table");
        }
    }
}

// Reads a contiguous block in one call. Without SMILES, those bytes in the caller's rows keep what
// they held before.
void MolDataTable::readRowRange(hsize_t start, hsize_t count, TMolData* rows, bool withSmiles) const {
    if (count == 0) return;
    // Subtracting after the test of start avoids the wraparound that start + count could have.
    // With 100 rows, start 90 and count 10 pass, while count 11 exceeds the remaining 10 and
    // throws.
    if (!_table_exist || start > _nrecords || count > _nrecords - start) {
        throw std::runtime_error("Cannot read rows " + std::to_string(start) + " to " + std::to_string(start + count) +
                                 " of the molecule table, which holds " + std::to_string(_nrecords));
    }
    H5Id dataset(H5Dopen2(_loc_id, table_name, H5P_DEFAULT), H5Dclose);
    if (dataset.get() < 0) throw std::runtime_error("Cannot open the molecule table");
    // HDF5 matches fields by name: a row type without SMILES reads none.
    H5Id memType(H5Tcreate(H5T_COMPOUND, sizeof(TMolData)), H5Tclose);
    if (memType.get() < 0) throw std::runtime_error("Cannot create the row type of the molecule table");
    for (size_t f = 0; f < NFields; ++f) {
        if (!withSmiles && f == 3) continue;
        if (H5Tinsert(memType.get(), _field_names[f], _row_offset_bytes[f], _field_types[f]) < 0) {
            throw std::runtime_error("Cannot create the row type of the molecule table");
        }
    }
    H5Id fileSpace(H5Dget_space(dataset.get()), H5Sclose);
    H5Id memSpace(H5Screate_simple(1, &count, nullptr), H5Sclose);
    if (fileSpace.get() < 0 || memSpace.get() < 0 ||
        H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr) < 0 ||
        H5Dread(dataset.get(), memType.get(), memSpace.get(), fileSpace.get(), H5P_DEFAULT, rows) < 0) {
        throw std::runtime_error("Cannot read rows " + std::to_string(start) + " to " + std::to_string(start + count) +
                                 " of the molecule table");
    }
}

// A failed H5Tcreate needs no test of its own, because inserting the first field into an invalid
// type fails and throws.
H5Id MolDataTable::_rowType() const {
    H5Id type(H5Tcreate(H5T_COMPOUND, sizeof(TMolData)), H5Tclose);
    for (size_t f = 0; f < NFields; ++f) {
        if (H5Tinsert(type.get(), _field_names[f], _row_offset_bytes[f], _field_types[f]) < 0) {
            throw std::runtime_error("Cannot create the row type of the molecule table");
        }
    }
    return type;
}

// Shrinking discards the rows at the end, and growing adds rows of fill values. The ID maps are
// not touched, so a caller that changes the count has to drop them, as restore does.
void MolDataTable::setRows(hsize_t rows) {
    H5Id table(H5Dopen2(_loc_id, table_name, H5P_DEFAULT), H5Dclose);
    if (table.get() < 0 || H5Dset_extent(table.get(), &rows) < 0) {
        throw std::runtime_error("Cannot set the molecule table to " + std::to_string(rows) + " rows");
    }
    _nrecords = rows;
}

hsize_t MolDataTable::chunkRows() const {
    if (!_table_exist) return 0;
    H5Id table(H5Dopen2(_loc_id, table_name, H5P_DEFAULT), H5Dclose);
    // An unopened table passes -1 on, so every failure reaches the single test below. A chunk size
    // of zero is refused as well, since callers turn chunk numbers into row numbers with it.
    H5Id props(table.get() < 0 ? -1 : H5Dget_create_plist(table.get()), H5Pclose);
    hsize_t chunk = 0;
    if (props.get() < 0 || H5Pget_layout(props.get()) != H5D_CHUNKED || H5Pget_chunk(props.get(), 1, &chunk) != 1 ||
        chunk == 0) {
        throw utils::BadObject("'" + std::string(table_name) + "' is not stored in chunks of rows");
    }
    return chunk;
}

// Returns the chunk as stored, with its filters still applied. filterMask tells which filters were
// skipped for it and has to accompany the bytes to writeRawChunk. A storage size of 0 gives an
// empty vector and a mask of 0.
std::vector<uint8_t> MolDataTable::readRawChunk(uint64_t chunk, uint32_t& filterMask) const {
    H5Id table(H5Dopen2(_loc_id, table_name, H5P_DEFAULT), H5Dclose);
    // HDF5 addresses a chunk by its first row: with 1000 rows per chunk, chunk 3 starts at row
    // 3000.
    const hsize_t offset = chunk * chunkRows();
    hsize_t size = 0;
    std::vector<uint8_t> bytes;
    if (table.get() < 0 || H5Dget_chunk_storage_size(table.get(), &offset, &size) < 0) {
        throw std::runtime_error("Cannot find chunk " + std::to_string(chunk) + " of the molecule table");
    }
    bytes.resize(static_cast<size_t>(size));
    filterMask = 0;
    if (size > 0 && H5Dread_chunk(table.get(), H5P_DEFAULT, &offset, &filterMask, bytes.data()) < 0) {
        throw std::runtime_error("Cannot read chunk " + std::to_string(chunk) + " of the molecule table");
    }
    return bytes;
}

// The bytes go to the file without passing the filters, so they must come from a table with the
// same row type, chunk size and filters. The table has to reach the chunk's first row already,
// which setRows can arrange beforehand.
void MolDataTable::writeRawChunk(uint64_t chunk, uint32_t filterMask, const uint8_t* bytes, size_t size) {
    H5Id table(H5Dopen2(_loc_id, table_name, H5P_DEFAULT), H5Dclose);
    const hsize_t offset = chunk * chunkRows();
    if (table.get() < 0 || H5Dwrite_chunk(table.get(), H5P_DEFAULT, filterMask, &offset, size, bytes) < 0) {
        throw std::runtime_error("Cannot write chunk " + std::to_string(chunk) + " of the molecule table");
    }
}

// Takes the table back to an earlier state: removed if it did not exist, otherwise set to the
// earlier row count. Going from 150 rows to 100 drops the last 50, but rows replaced in place keep
// their new content.
void MolDataTable::restore(bool existed, hsize_t rows) {
    if (!existed) {
        if (linkExists(_loc_id, table_name)) _root_group->unlink(table_name);
        _table_exist = false;
        _deletedRowPopcount = 0;
        _nrecords = 0;
    } else if (rows != _nrecords) {
        setRows(rows);
    }
    // Both the maps and the stored index may name rows that are gone, so they are dropped even if
    // the count did not change. The next lookup builds them again.
    _molIdToIndexMap.clear();
    _reportedIdToIndexMap.clear();
    _reportedIdBytes = 0;
    _isMolIdToIndexMapBuilt = false;
    if (linkExists(_loc_id, mol_id_index_table_name)) _root_group->unlink(mol_id_index_table_name);
}

// In other modes the map lives in memory alone, and a stored index is neither written nor removed
// through this check.
bool MolDataTable::_canWriteSerializedMolIdToIndexMap() const { return _file_mode == "w" || _file_mode == "a"; }

// Does nothing once the map is built, so lookups can call it freely. The first call loads the
// stored index or, failing that, scans the IDs of the whole table and tries to store the result.
void MolDataTable::buildMolIdToIndexMap() {
    if (_isMolIdToIndexMapBuilt) return;
    if (_loadMolIdToIndexMapFromH5()) {
        _isMolIdToIndexMapBuilt = true;
        return;
    }
    utils::message(utils::Stream::out, " Building map for molecule Id to index in molecule data table...");
    _molIdToIndexMap.clear();
    _reportedIdToIndexMap.clear();
    _reportedIdBytes = 0;
    _molIdToIndexMap.reserve(_nrecords);
    // Bounds the memory for the scan: 2,500,000 rows are read as two blocks of 1,000,000 and one
    // of 500,000. An empty table does not get this far, because the loader answers true for it.
    const hsize_t chunk = std::min<hsize_t>(1000000, _nrecords);
    std::vector<TMolData> buffer(chunk);
    for (hsize_t start = 0; start < _nrecords; start += chunk) {
        const hsize_t n = std::min<hsize_t>(chunk, _nrecords - start);
        std::memset(buffer.data(), 0, n * sizeof(TMolData));
        readRowRange(start, n, buffer.data(), false);  // the IDs: no SMILES
        // The later row wins: an ID deleted and added again has its
        // tombstone first and its new row after it.
        for (hsize_t j = 0; j < n; ++j) _molIdToIndexMap[idText(buffer[j].id)] = start + j;
    }
    // Set before the index is stored, and the result of storing it is ignored: the map in memory
    // is complete either way, and a failure just means another scan at a later opening.
    _isMolIdToIndexMapBuilt = true;
    _writeMolIdToIndexMapToH5();
    utils::message(utils::Stream::out, " ... finished building map.");
}

// A false return means the caller has to scan. A stored index with the wrong fields is not treated
// that way: checkTableType throws for it.
bool MolDataTable::_loadMolIdToIndexMapFromH5() {
    if (_nrecords == 0) {
        _molIdToIndexMap.clear();
        return true;
    }
    if (!linkExists(_loc_id, mol_id_index_table_name)) return false;
    checkTableType(_loc_id, mol_id_index_table_name, indexFields());
    hsize_t nfields = 0, nrows = 0;
    if (H5TBget_table_info(_loc_id, mol_id_index_table_name, &nfields, &nrows) < 0) return false;
    if (nfields != 2) return false;
    // One row per ID; fewer than the table's rows only when it says which
    // table it was built for (older files: exactly one row per table row).
    if (nrows != _nrecords) {
        uint64_t builtFor = 0;
        try {
            H5::DataSet index = _root_group->openDataSet(mol_id_index_table_name);
            builtFor = utils::get_scaler_attribute<uint64_t>(&index, h5names::indexedRows);
        } catch (const H5::Exception&) {
            return false;
        } catch (const utils::BadObject&) {
            return false;
        }
        // With 100 table rows and 98 distinct IDs, an index of 98 rows marked as built for 100 is
        // accepted. After 5 more rows the mark no longer equals 105 and the index is refused.
        if (builtFor != _nrecords || nrows > _nrecords) return false;
    }
    std::vector<TMolIdIndex> rows(nrows);
    std::memset(rows.data(), 0, rows.size() * sizeof(TMolIdIndex));
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    const size_t sizes[2] = {64, sizeof(uint64_t)};
    if (H5TBread_records(_loc_id, mol_id_index_table_name, 0, nrows, sizeof(TMolIdIndex), offsets, sizes,
                         rows.data()) < 0) {
        return false;
    }
    // An index pointing past the table is not trusted; scanning rebuilds it.
    for (const TMolIdIndex& row : rows) {
        if (row.index >= _nrecords) return false;
    }
    _molIdToIndexMap.clear();
    _molIdToIndexMap.reserve(nrows);
    for (const TMolIdIndex& row : rows) _molIdToIndexMap[idText(row.id)] = row.index;
    return true;
}

// An empty map counts as success and writes nothing. The order of the stored rows is that of the
// map and means nothing, since the row number is kept beside each ID.
bool MolDataTable::_writeMolIdToIndexMapToH5() {
    if (!_canWriteSerializedMolIdToIndexMap()) return false;
    if (_molIdToIndexMap.empty()) return true;
    // A stored index that cannot be replaced stays as it is: it no longer
    // matches the table, so the next opening scans again.
    if (linkExists(_loc_id, mol_id_index_table_name) && H5Ldelete(_loc_id, mol_id_index_table_name, H5P_DEFAULT) < 0) {
        return false;
    }
    std::vector<TMolIdIndex> rows(_molIdToIndexMap.size());
    std::memset(rows.data(), 0, rows.size() * sizeof(TMolIdIndex));
    size_t i = 0;
    for (const auto& entry : _molIdToIndexMap) {
        // The zeroed buffer supplies the terminator after at most 63 copied bytes.
        std::strncpy(rows[i].id, entry.first.c_str(), 63);
        rows[i].index = entry.second;
        ++i;
    }
    H5Id idType = copyStringType(64);
    const char* names[2] = {"ID", "index"};
    const size_t offsets[2] = {offsetof(TMolIdIndex, id), offsetof(TMolIdIndex, index)};
    const hid_t types[2] = {idType.get(), H5T_NATIVE_UINT64};
    herr_t status = H5TBmake_table(mol_id_index_table_name, _loc_id, mol_id_index_table_name, 2, rows.size(),
                                   sizeof(TMolIdIndex), names, offsets, types, _chunk_size, nullptr, _compress,
                                   rows.data());
    if (status < 0) return false;
    H5::DataSet index = _root_group->openDataSet(mol_id_index_table_name);
    // Records the table's row count, not the number of IDs, because repeated IDs make the index
    // shorter than the table. Until this is written, the loader refuses such a shorter index.
    utils::set_scaler_attribute<uint64_t>(&index, h5names::indexedRows, H5::PredType::NATIVE_UINT64, _nrecords);
    return true;
}

// Unlike a failed write of the index, a failed removal throws, because an index left behind could
// still pass the loader's checks.
void MolDataTable::_invalidateSerializedMolIdToIndexMap() {
    // A stale index left in the file could be loaded for a table it does not describe.
    if (_canWriteSerializedMolIdToIndexMap() && linkExists(_loc_id, mol_id_index_table_name) &&
        H5Ldelete(_loc_id, mol_id_index_table_name, H5P_DEFAULT) < 0) {
        throw std::runtime_error("Cannot remove the stale '" + std::string(mol_id_index_table_name) +
                                 "' from the database file");
    }
}

// Gives one row number or an empty vector, never several, since the map keeps one row per ID.
// Reported forms are not tried here; resolveId does that.
std::vector<uint64_t> MolDataTable::getIndexOfMolDataFromID(std::string id) {
    buildMolIdToIndexMap();
    auto it = _molIdToIndexMap.find(id);
    if (it != _molIdToIndexMap.end()) return {it->second};
    utils::message(utils::Stream::err, "Molecule id '" + id + "' not found in molecule data table");
    return {};
}
