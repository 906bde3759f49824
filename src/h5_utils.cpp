// Groups, word datasets and attributes of the database file, through the
// HDF5 object interface. Every handle is a scope-bound H5:: object.
#include <algorithm>
#include <initializer_list>
#include <type_traits>
#include <cstdlib>

#include "lib.h"

namespace utils {

// Turns the layout into a number of stored elements and compares it with the extent: allocated
// chunks times chunk length, or allocated bytes divided by the element size. Throws BadObject when
// the extent is larger, and also when the layout cannot be read.
void checkExtentIsStored(hid_t dataset, hsize_t extent, size_t elementBytes, const std::string& path) {
    // An extent is only a number in a header: one far beyond what the file
    // stores would make a reader allocate, or scan, terabytes of fill values.
    const H5Id plist(H5Dget_create_plist(dataset), H5Pclose);
    // A failed property list is folded into the error layout, so the one test below covers both
    // failures.
    const H5D_layout_t layout = plist.get() < 0 ? H5D_LAYOUT_ERROR : H5Pget_layout(plist.get());
    if (layout == H5D_LAYOUT_ERROR) throw BadObject("'" + path + "' cannot be inspected");
    hsize_t chunk[1] = {0};
    hsize_t stored = 0;
    if (layout == H5D_CHUNKED) {
        hsize_t chunks = 0;
        const H5Id space(H5Dget_space(dataset), H5Sclose);
        // H5Pget_chunk returns the rank of the chunks, so anything but 1 is either a failure or a
        // dataset that is not 1-D.
        if (H5Pget_chunk(plist.get(), 1, chunk) != 1 || space.get() < 0 ||
            H5Dget_num_chunks(dataset, space.get(), &chunks) < 0) {
            throw BadObject("'" + path + "' cannot be inspected");
        }
        // Chunks count whole, so a partly filled last chunk passes: an extent of 2500 with chunks
        // of 1000 needs three of them (3000 stored). With only two allocated, 2000 < 2500 is
        // refused.
        stored = chunks * chunk[0];
    } else if (layout == H5D_CONTIGUOUS) {
        // 0 both for nothing stored and for a failure: either way nothing can be read.
        stored = H5Dget_storage_size(dataset) / std::max<size_t>(1, elementBytes);
    } else {
        return;  // compact: the data is in the header
    }
    // An empty dataset passes, since 0 stored is not less than an extent of 0.
    if (stored < extent) {
        throw BadObject("'" + path + "' claims " + std::to_string(extent) + " elements but stores " +
                        std::to_string(stored));
    }
}

namespace {
// Serves both as the stored type of new datasets and as the memory type of transfers; HDF5
// converts on reading when a file holds another byte order.
const H5::PredType& wordType() { return H5::PredType::NATIVE_UINT64; }

// Tested before opening, so that an absent name gets a quiet answer (0, false, an empty vector) or
// leads to creation, while a present object of the wrong shape throws BadObject.
bool exists(H5::Group* group, const std::string& name) { return group->nameExists(name); }

/// The object's path in the file without the leading slash ("popCountArray",
/// "popCountBins/popCountBin_30/cfpData").
std::string pathOf(const H5::H5Object& parent, const std::string& name) {
    // With the parent "/popCountBins" and the name "popCountBin_30" this gives
    // "popCountBins/popCountBin_30"; a child of the root is its bare name.
    const std::string base = parent.getObjName();
    if (base.empty() || base == "/") return name;
    return (base[0] == '/' ? base.substr(1) : base) + "/" + name;
}

// Wording for error messages: a 3 by 4 dataspace reads "2-D (3 x 4)". Scalar and null dataspaces
// are answered first because they have no dimensions to list.
std::string describeSpace(const H5::DataSpace& space) {
    if (space.getSimpleExtentType() == H5S_SCALAR) return "a scalar";
    if (space.getSimpleExtentType() == H5S_NULL) return "empty (no dataspace)";
    const int rank = space.getSimpleExtentNdims();
    // The maximum keeps a negative rank from becoming a huge vector size in the cast.
    std::vector<hsize_t> dims(static_cast<size_t>(std::max(rank, 0)));
    if (rank > 0) space.getSimpleExtentDims(dims.data());
    std::string text = std::to_string(rank) + "-D (";
    for (size_t i = 0; i < dims.size(); ++i) text += (i ? " x " : "") + std::to_string(dims[i]);
    return text + ")";
}

std::string describeClass(H5T_class_t cls) {
    switch (cls) {
        case H5T_INTEGER: return "integers";
        case H5T_FLOAT: return "floats";
        case H5T_STRING: return "text";
        case H5T_COMPOUND: return "compound records";
        default: return "values of another kind";
    }
}

/// name in group, which must be a 1-D dataset of elements of class cls
/// (and of elementBytes bytes unless 0).
H5::DataSet openChecked1D(H5::Group* group, const std::string& name, H5T_class_t cls, size_t elementBytes,
                          bool requireStored) {
    const std::string path = pathOf(*group, name);
    // The kind of object is checked before opening, so a group under this name is reported by its
    // path instead of failing inside openDataSet.
    if (group->childObjType(name) != H5O_TYPE_DATASET) throw BadObject("'" + path + "' is not a dataset");
    H5::DataSet dataset = group->openDataSet(name);
    H5::DataSpace space = dataset.getSpace();
    if (space.getSimpleExtentType() != H5S_SIMPLE || space.getSimpleExtentNdims() != 1) {
        throw BadObject("dataset '" + path + "' is " + describeSpace(space) + ", not 1-D");
    }
    // Class and size are separate tests: an 8-byte float has the size of a word, and only the
    // class tells them apart.
    const H5T_class_t actual = dataset.getTypeClass();
    if (actual != cls) {
        throw BadObject("dataset '" + path + "' holds " + describeClass(actual) + ", not " + describeClass(cls));
    }
    if (elementBytes != 0 && dataset.getDataType().getSize() != elementBytes) {
        throw BadObject("dataset '" + path + "' holds " + std::to_string(dataset.getDataType().getSize()) +
                        "-byte elements, not " + std::to_string(elementBytes) + "-byte ones");
    }
    // The rank is known to be 1 by now, so one array element is enough for the extent. This check
    // comes last because counting chunks costs more than the header checks above.
    if (requireStored) {
        hsize_t extent[1] = {0};
        space.getSimpleExtentDims(extent);
        checkExtentIsStored(dataset.getId(), extent[0], dataset.getDataType().getSize(), path);
    }
    return dataset;
}

/// requireStored: the first read of an operation, which sizes its work by
/// the extent (writes and later reads skip the chunk count).
H5::DataSet openWords(H5::Group* group, const std::string& name, bool requireStored = false) {
    // Elements must be exactly 8 bytes wide, so extents and offsets of these datasets are counts
    // of words.
    return openChecked1D(group, name, H5T_INTEGER, sizeof(uint64_t), requireStored);
}

/// name on object, which must be a scalar attribute of one of the classes.
H5::Attribute openCheckedAttribute(H5::H5Object* object, const std::string& name, std::initializer_list<H5T_class_t> classes) {
    const std::string path = object->getObjName() == "/" ? name : pathOf(*object, name);
    H5::Attribute attr = object->openAttribute(name);
    H5::DataSpace space = attr.getSpace();
    if (space.getSimpleExtentType() != H5S_SCALAR) {
        throw BadObject("attribute '" + path + "' is " + describeSpace(space) + ", not a scalar");
    }
    const H5T_class_t actual = attr.getTypeClass();
    // Any listed class will do, but the message names only the first: a text attribute where a
    // number is wanted is reported as "holds text, not integers".
    for (H5T_class_t cls : classes) {
        if (actual == cls) return attr;
    }
    throw BadObject("attribute '" + path + "' holds " + describeClass(actual) + ", not " +
                    describeClass(*classes.begin()));
}

// Reads convert into the caller's element type, so a stored type wider than
// the destination can never overrun it.
template <typename T>
const H5::PredType& nativeType();
// The general template has no body, so a read into an element type without a specialisation fails
// to link instead of converting wrongly.
template <>
const H5::PredType& nativeType<int>() { return H5::PredType::NATIVE_INT; }
template <>
const H5::PredType& nativeType<float>() { return H5::PredType::NATIVE_FLOAT; }
template <>
const H5::PredType& nativeType<uint64_t>() { return H5::PredType::NATIVE_UINT64; }

// Unlinks name, or moves it aside when the library refuses to unlink it.
void unlinkOrMoveAside(H5::Group* group, const std::string& name, const std::string& suffix) {
    // Either way the name is free afterwards, which the create calls that follow depend on.
    try {
        group->unlink(name);
    } catch (const H5::GroupIException&) {
        message(Stream::err, "Failed to unlink " + name + ". moving it to new random location.");
        // The old object stays in the file under its new name; the eight random characters make a
        // clash with one moved earlier unlikely.
        group->moveLink(name, name + suffix + randomString(8));
    }
}

// One chunk holds 1000 records of CFPSize words: for 18-word records that is 18000 words, or
// 144000 bytes. As the chunk is a multiple of the record, a record that starts at a multiple of
// CFPSize never straddles two chunks.
H5::DSetCreatPropList fpChunkedProps(hsize_t CFPSize) {
    H5::DSetCreatPropList props;
    const hsize_t chunk[1] = {CFPSize * 1000};
    props.setChunk(1, chunk);
    return props;
}
}  // namespace

// Always runs the stored-extent check, so a caller may size its buffers by the extent of the
// dataset it gets.
H5::DataSet openStored1D(H5::Group* group, const std::string& name, H5T_class_t cls, size_t elementBytes) {
    return openChecked1D(group, name, cls, elementBytes, true);
}

std::string randomString(size_t length) {
    // The 62 below counts these characters without the closing NUL: 10 digits and twice 26
    // letters. It must change along with the set.
    static const char charset[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string s;
    s.reserve(length);
    for (size_t i = 0; i < length; ++i) s.push_back(charset[std::rand() % 62]);
    return s;
}

// An existing group is returned with its contents; removeAndOpenGroup is the variant that starts
// from an empty one.
H5::Group createOrOpenGroup(H5::Group* parentGroup, const std::string& name) {
    if (exists(parentGroup, name)) return parentGroup->openGroup(name);
    return parentGroup->createGroup(name, 0);
}

// Whatever the name held before is no longer reachable through it, so handles and paths into the
// old group must not be used for the new one.
H5::Group removeAndOpenGroup(H5::Group* parentGroup, const std::string& name) {
    if (exists(parentGroup, name)) unlinkOrMoveAside(parentGroup, name, "_toBeRemove_");
    return parentGroup->createGroup(name, 0);
}

// An existing dataset is left as it is, even when its length differs from size. Both sizes count
// words, not records.
void createEmptyFpDataset(H5::Group* group, const std::string& setName, hsize_t size, hsize_t CFPSize) {
    if (exists(group, setName)) return;
    H5::DSetCreatPropList props = fpChunkedProps(CFPSize);
    // A null value marks the fill value as undefined, so a word means nothing until it has been
    // written.
    props.setFillValue(wordType(), nullptr);
    const hsize_t dims[1] = {size};
    // The unlimited maximum, together with the chunked layout, is what lets
    // appendFingerPrintDatasetToH5 extend the dataset later.
    const hsize_t maxDims[1] = {H5S_UNLIMITED};
    H5::DataSpace space(1, dims, maxDims);
    group->createDataSet(setName, wordType(), space, props);
}

// Adds size words (not records) at the end, creating the dataset on first use: three 18-word
// records are passed as 54. CFPSize matters only at creation, because an existing dataset keeps
// its chunk length.
void appendFingerPrintDatasetToH5(H5::Group* group, const std::string& setName, const uint64_t* cfp, hsize_t size,
                                  hsize_t CFPSize) {
    if (exists(group, setName)) {
        H5::DataSet dataset = openWords(group, setName);
        // The length before the extension is also the offset of the new words: with 180 words
        // stored and 54 to add, the dataset grows to 234 and words 180 to 233 are written.
        hsize_t offset[1] = {0};
        dataset.getSpace().getSimpleExtentDims(offset);
        const hsize_t newSize[1] = {offset[0] + size};
        dataset.extend(newSize);
        // The dataspace has to be fetched after extend(): one taken earlier keeps the old extent,
        // and the new range would lie outside it.
        H5::DataSpace fileSpace = dataset.getSpace();
        const hsize_t count[1] = {size};
        fileSpace.selectHyperslab(H5S_SELECT_SET, count, offset);
        H5::DataSpace memSpace(1, count);
        dataset.write(cfp, wordType(), memSpace, fileSpace);
        return;
    }
    const hsize_t dims[1] = {size};
    const hsize_t maxDims[1] = {H5S_UNLIMITED};
    H5::DataSpace space(1, dims, maxDims);
    H5::DataSet dataset = group->createDataSet(setName, wordType(), space, fpChunkedProps(CFPSize));
    dataset.write(cfp, wordType());
}

// For a first read that sizes its work by the result: the extent is checked against the stored
// data. An absent dataset counts as 0, like an empty one.
hsize_t sizeOfStoredWords(H5::Group* group, const std::string& setName) {
    if (!exists(group, setName)) return 0;
    H5::DataSet dataset = openWords(group, setName, true);
    hsize_t dims[1] = {0};
    dataset.getSpace().getSimpleExtentDims(dims);
    return dims[0];
}

// The same length without the stored-extent check, so the number comes from the header alone.
hsize_t sizeOfFingerPrintDatasetInH5(H5::Group* group, const std::string& setName) {
    if (!exists(group, setName)) return 0;
    H5::DataSet dataset = openWords(group, setName);
    hsize_t dims[1] = {0};
    dataset.getSpace().getSimpleExtentDims(dims);
    return dims[0];
}

namespace {
// One hyperslab of count words at word offset index, in either direction.
template <typename Fn>
bool withWordRange(H5::Group* group, const std::string& setName, hsize_t index, hsize_t count, Fn fn) {
    // False means only that the dataset is absent. A range beyond the extent is not clipped; the
    // transfer then fails with an HDF5 exception.
    if (!exists(group, setName)) return false;
    H5::DataSet dataset = openWords(group, setName);
    H5::DataSpace fileSpace = dataset.getSpace();
    const hsize_t start[1] = {index};
    const hsize_t cnt[1] = {count};
    fileSpace.selectHyperslab(H5S_SELECT_SET, cnt, start);
    H5::DataSpace memSpace(1, cnt);
    fn(dataset, memSpace, fileSpace);
    return true;
}
}  // namespace

// index is a word offset, not a record number: record 5 of 18-word records starts at 90. cfp must
// have room for CFPSize words, and stays untouched when the result is false.
bool getFingerprintFromIndex(H5::Group* group, const std::string& setName, hsize_t index, hsize_t CFPSize,
                             uint64_t* cfp) {
    return withWordRange(group, setName, index, CFPSize,
                         [&](H5::DataSet& ds, H5::DataSpace& mem, H5::DataSpace& file) {
                             ds.read(cfp, wordType(), mem, file);
                         });
}

// Overwrites words in place and never lengthens the dataset; index counts words as in
// getFingerprintFromIndex.
bool updateFingerprintAtIndex(H5::Group* group, const std::string& setName, hsize_t index, hsize_t CFPSize,
                              const uint64_t* cfp) {
    return withWordRange(group, setName, index, CFPSize,
                         [&](H5::DataSet& ds, H5::DataSpace& mem, H5::DataSpace& file) {
                             ds.write(cfp, wordType(), mem, file);
                         });
}

// Looks at the words first, first + stride, first + 2 * stride and so on. With stride set to the
// record length, that is one word of each record.
hsize_t countNonZeroWords(H5::Group* group, const std::string& setName, hsize_t first, hsize_t stride) {
    if (!exists(group, setName) || stride == 0) return 0;
    H5::DataSet dataset = openWords(group, setName, true);
    H5::DataSpace fileSpace = dataset.getSpace();
    hsize_t dims[1] = {0};
    fileSpace.getSimpleExtentDims(dims);
    // Must precede the next line, whose unsigned subtraction would wrap around for a dataset that
    // ends at or before first.
    if (dims[0] <= first) return 0;
    // For 54 words, first 2 and stride 18 this is 51 / 18 + 1 = 3, the words 2, 20 and 38.
    const hsize_t total = (dims[0] - first - 1) / stride + 1;
    // Blocks of up to a million words keep the scratch small on large bins.
    const hsize_t block = std::min<hsize_t>(total, 1 << 20);
    // total is at least 1 here, so block is too, and the loop below always advances.
    std::vector<uint64_t> words(block);
    hsize_t nonZero = 0;
    for (hsize_t done = 0; done < total; done += block) {
        const hsize_t start[1] = {first + done * stride};
        const hsize_t step[1] = {stride};
        // The last block takes what is left: 2500000 words are read as 1048576, 1048576 and
        // 402848.
        const hsize_t count[1] = {std::min(block, total - done)};
        // H5S_SELECT_SET replaces the previous selection, which is why one fileSpace serves every
        // pass.
        fileSpace.selectHyperslab(H5S_SELECT_SET, count, start, step);
        H5::DataSpace memSpace(1, count);
        dataset.read(words.data(), wordType(), memSpace, fileSpace);
        for (hsize_t i = 0; i < count[0]; ++i) nonZero += words[i] != 0;
    }
    return nonZero;
}

// Uses the arithmetic of countNonZeroWords but reads everything at once; entry n of the result is
// word first + n * stride. The vector is empty for an absent dataset, a stride of 0 or a dataset
// that ends at or before first.
std::vector<uint64_t> readEveryNthWord(H5::Group* group, const std::string& setName, hsize_t first, hsize_t stride) {
    std::vector<uint64_t> words;
    if (!exists(group, setName) || stride == 0) return words;
    H5::DataSet dataset = openWords(group, setName, true);
    H5::DataSpace fileSpace = dataset.getSpace();
    hsize_t dims[1] = {0};
    fileSpace.getSimpleExtentDims(dims);
    if (dims[0] <= first) return words;
    const hsize_t start[1] = {first};
    const hsize_t step[1] = {stride};
    const hsize_t count[1] = {(dims[0] - first - 1) / stride + 1};
    words.resize(count[0]);
    fileSpace.selectHyperslab(H5S_SELECT_SET, count, start, step);
    H5::DataSpace memSpace(1, count);
    dataset.read(words.data(), wordType(), memSpace, fileSpace);
    return words;
}

// Replaces the whole dataset with one of fixed length, which cannot be extended later. dtype
// describes both the stored elements and the memory at data, so the two must agree.
void addDataSetToH5(H5::Group* group, const std::string& setName, const H5::PredType& dtype, const void* data,
                    const hsize_t* dims) {
    if (exists(group, setName)) unlinkOrMoveAside(group, setName, "_toBeRemove_-");
    const hsize_t d[1] = {dims[0]};
    H5::DataSpace space(1, d);
    H5::DataSet dataset = group->createDataSet(setName, dtype, space);
    // An empty dataset is still created, so a reader finds it and gets no elements; data is not
    // touched then.
    if (d[0] > 0) dataset.write(data, dtype);
}

// False leaves output as it was and means the dataset is absent; an empty dataset returns true and
// clears output. The memory type follows from T, not from the unnamed dtype parameter.
template <typename T>
bool readDataSetFromH5(H5::Group* group, const std::string& setName, const H5::PredType& /*dtype*/,
                       std::vector<T>& output) {
    if (!exists(group, setName)) return false;
    // An element size of 0 accepts every width of the class, since the read below converts to T.
    H5::DataSet dataset =
        openChecked1D(group, setName, std::is_floating_point<T>::value ? H5T_FLOAT : H5T_INTEGER, 0, true);
    hsize_t dims[1] = {0};
    dataset.getSpace().getSimpleExtentDims(dims);
    output.resize(dims[0]);
    if (dims[0] > 0) dataset.read(output.data(), nativeType<T>());
    return true;
}

// The template body is visible only in this source file, so another element type needs its own
// line here before other sources can link to it.
template bool readDataSetFromH5<int>(H5::Group*, const std::string&, const H5::PredType&, std::vector<int>&);
template bool readDataSetFromH5<uint64_t>(H5::Group*, const std::string&, const H5::PredType&,
                                          std::vector<uint64_t>&);

// The old attribute is removed first because creating one under a taken name fails. The result is
// true whenever the function returns; failures leave it as exceptions.
bool set_string_attribute(H5::H5Object* group, const std::string& name, const std::string& value) {
    if (group->attrExists(name)) group->removeAttr(name);
    // Variable length, so no maximum is imposed on the text.
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    H5::DataSpace space(H5S_SCALAR);
    H5::Attribute attr = group->createAttribute(name, type, space);
    attr.write(type, value);
    return true;
}

// A missing attribute yields the text "not-found", not an empty string, so callers have to compare
// with that text. An attribute that is not text throws BadObject.
std::string get_string_attribute(H5::H5Object* group, const std::string& name) {
    if (!group->attrExists(name)) return "not-found";
    H5::Attribute attr = openCheckedAttribute(group, name, {H5T_STRING});
    // Reading with the attribute's own string type handles fixed-length as well as variable-length
    // text.
    H5::StrType type = attr.getStrType();
    std::string value;
    attr.read(type, value);
    return value;
}

// dtype must describe T exactly, because the value is handed over as raw memory.
template <typename T>
bool set_scaler_attribute(H5::H5Object* group, const std::string& name, const H5::PredType& dtype, T value) {
    if (group->attrExists(name)) group->removeAttr(name);
    H5::DataSpace space(H5S_SCALAR);
    H5::Attribute attr = group->createAttribute(name, dtype, space);
    attr.write(dtype, &value);
    return true;
}

// A missing attribute reads as 0, the same as a stored 0. Integers and floats are both accepted
// and converted, so a stored 0.7 read as int gives 0.
template <typename T>
T get_scaler_attribute(H5::H5Object* group, const std::string& name) {
    if (!group->attrExists(name)) return 0;
    H5::Attribute attr = openCheckedAttribute(group, name, {H5T_INTEGER, H5T_FLOAT});
    T value = 0;
    attr.read(nativeType<T>(), &value);
    return value;
}

template bool set_scaler_attribute<int>(H5::H5Object*, const std::string&, const H5::PredType&, int);
template bool set_scaler_attribute<float>(H5::H5Object*, const std::string&, const H5::PredType&, float);
template bool set_scaler_attribute<uint64_t>(H5::H5Object*, const std::string&, const H5::PredType&, uint64_t);
template int get_scaler_attribute<int>(H5::H5Object*, const std::string&);
template float get_scaler_attribute<float>(H5::H5Object*, const std::string&);
template uint64_t get_scaler_attribute<uint64_t>(H5::H5Object*, const std::string&);

}  // namespace utils
