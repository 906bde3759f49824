// The extension module korvaneLib: free functions, exception mapping and the
// bindings of FingerprintStore and FPSearchEngine. Thin by design: every
// behaviour lives in the core library.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "fpstore.h"
#include "lib.h"
#include "pythonDocString.h"
#include "searchEngine.h"

namespace py = pybind11;

namespace {

// Python gets a read-only view of the layout. Data members are bound directly, fp_bits and
// reported_id_bytes go through getter calls, and the limits are static, so they can be read from
// the class without an instance.
void bindLayout(py::module_& m) {
    using L = RecordLayout;
    py::class_<L>(m, "RecordLayout", docstrings::record_layout)
        .def_readonly("mol_id_max_chars", &L::idChars)
        .def_readonly("id_words", &L::idWords)
        .def_readonly("fp_words", &L::fpWords)
        .def_readonly("popcount_index", &L::popIndex)
        .def_readonly("record_words", &L::recordWords)
        .def_property_readonly("fp_bits", &L::fpBits)
        .def_property_readonly("reported_id_bytes", &L::reportedIdBytes)
        .def_readonly_static("min_id_chars", &L::minIdChars)
        .def_readonly_static("max_id_chars", &L::maxIdChars)
        .def_readonly_static("max_fp_words", &L::maxFpWords)
        .def_readonly_static("max_table_id_bytes", &L::maxTableIdBytes)
        .def_readonly_static("max_smiles_bytes", &L::maxSmilesBytes)
        .def_static("for_new_file", &L::forNewFile, py::arg("mol_id_max_chars"), py::arg("fp_bits"),
                    docstrings::record_layout_for_new_file)
        .def_static("id_problem", &L::idProblem, py::arg("id"), docstrings::record_layout_id_problem)
        .def("reported_id", &L::reportedId, py::arg("id"), docstrings::record_layout_reported_id);
}

/// Texts as a NumPy array of bytes ('S' as wide as the longest, at least 1).
py::array textArray(const std::vector<std::string>& texts) {
    // Starting at 1 keeps the dtype at least 'S1' when there are no texts or all are empty. For
    // "ab" and "abcde" the width is 5 and the array takes 10 bytes.
    size_t width = 1;
    for (const std::string& t : texts) width = std::max(width, t.size());
    py::array out(py::dtype::from_args(py::str("S" + std::to_string(width))),
                  std::vector<py::ssize_t>{static_cast<py::ssize_t>(texts.size())});
    auto* data = static_cast<char*>(out.mutable_data());
    // NumPy hands out this memory uninitialised, so the padding must be zeroed before the texts
    // are copied in: NumPy drops trailing zero bytes when it reads an 'S' item, and anything else
    // there would show up as part of the text. A text as long as width fills its item with no
    // terminator.
    std::memset(data, 0, texts.size() * width);
    for (size_t i = 0; i < texts.size(); ++i) std::memcpy(data + i * width, texts[i].data(), texts[i].size());
    return out;
}

/// v as a NumPy array of the given shape that owns v's data, without a copy.
template <typename T>
py::array_t<T> storeArray(std::vector<T>&& v, std::vector<py::ssize_t> shape) {
    // Ownership passes in steps so that a throw leaks nothing. The unique_ptr frees the vector if
    // making the capsule fails, and release() comes only once the capsule has taken over. Moving
    // the vector keeps its buffer, so no element is copied.
    auto held = std::make_unique<std::vector<T>>(std::move(v));
    std::vector<T>* data = held.get();
    py::capsule owner(data, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    held.release();
    // Passing owner as the base is what makes pybind11 refer to data instead of copying it; the
    // vector is deleted when the last array that leans on the capsule goes. The caller must give a
    // shape whose product is v's size, since nothing here compares them.
    return py::array_t<T>(shape, data->data(), owner);
}

/// An array whose data starts where its items can be read: one that came
/// over the wire (unpickled, from Dask) may start at any byte, and reading
/// words there is undefined, so such an array is copied.
py::array aligned(py::array array) {
    // NumPy keeps the alignment as a flag, so the usual case costs one test and returns the
    // caller's own array.
    if (array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) return array;
    // copy() allocates fresh, aligned memory in C order, so an array that was contiguous stays so.
    // The result is a new reference, which release() and reinterpret_steal pass on without
    // counting it twice.
    return py::reinterpret_steal<py::array>(array.attr("copy")().release());
}

// Checks what must hold before the array's memory can be read as plain 64-bit words, each failure
// raising ValueError with the same opening sentence. No value is converted: an int64 array is
// refused, not cast. The interpreter lock is held throughout.
void appendArrays(FingerprintStore& s, const std::vector<std::string>& ids, const py::object& fps,
                  const std::vector<std::string>& smiles) {
    const std::string wanted = "fps must be a C-contiguous uint64 NumPy array of shape (n, " +
                               std::to_string(s.layout().fpWords) + "), a row of fingerprint words per molecule";
    // The type comes first because dtype, shape and flags can be asked of a NumPy array only; a
    // list of lists ends here, with its type named in the message.
    if (!py::isinstance<py::array>(fps)) {
        throw py::value_error(wanted + ", not " + std::string(py::str(py::type::of(fps).attr("__name__"))));
    }
    const auto array = py::reinterpret_borrow<py::array>(fps);
    // Byte order is tested apart from kind and size because a big-endian uint64 array has kind 'u'
    // and 8-byte items too, yet its words would be read with their bytes reversed. '=' is native
    // order, '<' little-endian, and '|' means that order does not apply.
    const char order = array.dtype().byteorder();
    if (array.dtype().kind() != 'u' || array.itemsize() != 8 || (order != '=' && order != '<' && order != '|')) {
        throw py::value_error(wanted + ", not an array of " + std::string(py::str(array.dtype())));
    }
    if (array.ndim() != 2) {
        throw py::value_error(wanted + ", not an array of shape " + std::string(py::str(fps.attr("shape"))));
    }
    // The core gets one pointer and two sizes, so rows must follow each other without gaps. A
    // slice of rows such as fps[2:5] passes; a slice of columns such as fps[:, :8] from a wider
    // array does not.
    if (!(array.flags() & py::array::c_style)) {
        throw py::value_error(wanted + ", not a strided view (np.ascontiguousarray makes a copy that is)");
    }
    // The local keeps a copy made by aligned() alive until the call below has finished with the
    // pointer. Both dimensions are handed over with it, so the core learns the actual row width,
    // not the expected one.
    const py::array words = aligned(array);
    s.appendArrays(ids, static_cast<const uint64_t*>(words.data()), static_cast<size_t>(words.shape(0)),
                   static_cast<size_t>(words.shape(1)), smiles);
}

// Works in two phases: the rows are read into C++ vectors with the interpreter lock released, then
// the Python objects are built with it held. The optional keys "smiles" and "fps" are absent, not
// None, when they were not asked for.
py::typing::Dict<py::str, py::array> readRows(FingerprintStore& s, uint64_t start, uint64_t count, bool smiles,
                                              bool fps) {
    MoleculeBlock block;
    {
        py::gil_scoped_release release;
        block = s.readRows(start, count, smiles, fps);
    }
    // The length comes from the IDs read, not from count, so the arrays have as many rows as the
    // block holds. popcounts must have n entries and fingerprints n times fpWords words, because
    // storeArray trusts the shape it is given.
    const auto n = static_cast<py::ssize_t>(block.ids.size());
    py::dict out;
    out["ids"] = textArray(block.ids);
    out["popcounts"] = storeArray(std::move(block.popcounts), {n});
    if (smiles) out["smiles"] = textArray(block.smiles);
    if (fps) out["fps"] = storeArray(std::move(block.fingerprints), {n, static_cast<py::ssize_t>(s.layout().fpWords)});
    // The typed Dict only makes the generated signature more precise; the object returned is the
    // same dict.
    return py::reinterpret_borrow<py::typing::Dict<py::str, py::array>>(out);
}

py::typing::Dict<py::str, py::typing::Optional<py::int_>> statistics(FingerprintStore& s) {
    StoreStatistics st;
    {
        // Only plain numbers are written to st in this scope. The dict has to wait until the lock
        // is held again.
        py::gil_scoped_release release;
        st = s.statistics();
    }
    py::dict out;
    out["popcount_bins"] = st.bins;
    // Without bins there is no smallest or largest popcount, so both become None and cannot be
    // mistaken for a real popcount of 0. The explicit py::object gives the two branches of the
    // conditional one common type.
    out["popcount_min"] = st.bins ? py::object(py::int_(st.minPopcount)) : py::none();
    out["popcount_max"] = st.bins ? py::object(py::int_(st.maxPopcount)) : py::none();
    out["clustered_bins"] = st.clusteredBins;
    out["clusters"] = st.clusters;
    out["clustered_molecules"] = st.clusteredMolecules;
    out["largest_cluster"] = st.largestCluster;
    return py::reinterpret_borrow<py::typing::Dict<py::str, py::typing::Optional<py::int_>>>(out);
}

void bindStore(py::module_& m) {
    using S = FingerprintStore;
    // The shared_ptr holder is needed because the engine's fp_store hands out stores made with
    // make_shared. Where a gil_scoped_release call guard is given, pybind11 converts the arguments
    // before it and the result after it, so the bound method runs without the lock and must not
    // touch Python objects. Methods bound without a guard keep the lock for the whole call unless
    // they release it themselves.
    py::class_<S, std::shared_ptr<S>>(m, "FingerprintStore")
        .def(py::init<const std::string&, int, std::string, int, std::string, std::string, float, std::string,
                      bool>(),
             py::arg("filename"), py::arg("mol_id_max_chars") = 15, py::arg("mode") = "r",
             py::arg("fpSize") = 1024, py::arg("fp_params") = "", py::arg("info") = "",
             py::arg("cluster_threshold") = 0.15, py::arg("cluster_mode") = "memory",
             py::arg("cluster_parallel") = false)
        .def_property_readonly("fp_params_json", &S::getFingerprintParameters, docstrings::store_fp_params_json)
        .def_property_readonly("info", &S::getInfo, docstrings::store_info)
        .def_property_readonly("mol_id_max_chars", &S::getMolIdMaxLength, docstrings::store_mol_id_max_chars)
        .def_property_readonly("fp_bits_size", &S::getFPBitsSize, docstrings::store_fp_bits_size)
        .def_property_readonly("inner_clustering_threshold", &S::getInnerClusteringThreshold,
                               docstrings::store_inner_clustering_threshold)
        .def_property_readonly("num_mols", &S::getNumberOfMolecules, docstrings::num_mols)
        .def_property_readonly("layout", &S::layout, docstrings::store_layout)
        .def("set_info", &S::setInfo, docstrings::store_set_info)
        .def("append_fingerprints", &S::AppendFingerprints, docstrings::store_append_fingerprints)
        .def("perform_clustering_write", &S::performInnerClusteringAndWrite,
             py::call_guard<py::gil_scoped_release>(), docstrings::store_perform_clustering_write)
        .def("redo_clustering_write", &S::reDoInnerClusteringInMemory, py::call_guard<py::gil_scoped_release>(),
             docstrings::store_redo_clustering_write)
        .def("magic_number_exists", &S::magicNumberExists, docstrings::store_magic_number_exists)
        .def("set_magic_number", &S::setMagicNumber, docstrings::store_set_magic_number)
        .def("get_smiles_for_id", &S::getSmilesFromID, docstrings::store_get_smiles_for_id)
        .def(
            "_look_up",
            [](S& s, const std::string& id) -> py::object {
                // An ID that yields no molecule becomes None, not an exception; otherwise the
                // result is the pair (bits, smiles). The lock stays held because the tuple is
                // built here.
                std::optional<StoredMolecule> m = s.lookUp(id);
                if (!m) return py::none();
                return py::make_tuple(m->bits, m->smiles);
            },
            py::arg("id"), docstrings::store_look_up)
        .def("_smiles_of", &S::smilesOf, py::arg("ids"), py::call_guard<py::gil_scoped_release>(),
             docstrings::store_smiles_of)
        .def("build_mol_id_to_index_map", &S::buildMolIdToIndexMap, docstrings::store_build_mol_id_to_index_map)
        .def("build_mol_id_index_table", &S::buildMolIdIndexTable, docstrings::store_build_mol_id_index_table)
        .def("update_fingerprints", &S::updateFingerprints, docstrings::store_update_fingerprints)
        // Both end by clustering the touched bins again, which may take long.
        .def("update_molecules", &S::updateMolecules, py::arg("fingerprints"), py::arg("keep_smiles") = false,
             py::call_guard<py::gil_scoped_release>(), docstrings::store_update_molecules)
        .def("begin_write", &S::beginWrite, docstrings::store_begin_write)
        .def("commit_write", &S::commitWrite, docstrings::store_commit_write)
        .def("undo_write", &S::undoWrite, py::call_guard<py::gil_scoped_release>(), docstrings::store_undo_write)
        // Ends by clustering the touched bins again, which may take long.
        .def("delete_fingerprints", &S::deleteFingerprints, py::arg("ids"), py::call_guard<py::gil_scoped_release>(),
             docstrings::store_delete_fingerprints)
        .def("load_data_in_memory", &S::loadDataInMemory, docstrings::store_load_data_in_memory)
        // close waits for a running clustering, which may need the interpreter lock.
        .def("close", &S::close, py::call_guard<py::gil_scoped_release>(), docstrings::store_close)
        .def("append_arrays", &appendArrays, py::arg("ids"), py::arg("fps"), py::arg("smiles"),
             docstrings::store_append_arrays)
        .def_property_readonly("table_rows", &S::tableRows, docstrings::store_table_rows)
        .def(
            "live_ids",
            [](S& s) {
                std::vector<std::string> ids;
                {
                    // The lock is released just for reading the IDs; textArray creates a NumPy
                    // array and needs it back. A call guard on the whole binding would cover both
                    // and break that.
                    py::gil_scoped_release release;
                    ids = s.liveIds();
                }
                return textArray(ids);
            },
            docstrings::store_live_ids)
        .def("read_rows", &readRows, py::arg("start"), py::arg("count"), py::kw_only(), py::arg("smiles") = true,
             py::arg("fps") = true, docstrings::store_read_rows)
        .def("statistics", &statistics, docstrings::store_statistics);
}

/// v's data as a NumPy array that owns it, without a copy.
template <typename T>
py::array_t<T> ownedArray(std::vector<T>&& v) {
    // The same hand-over as in storeArray, for one dimension: the length is the vector's own size,
    // so no shape can disagree with it. It is read through data, because v is already emptied by
    // the move.
    auto held = std::make_unique<std::vector<T>>(std::move(v));
    std::vector<T>* data = held.get();
    py::capsule owner(data, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    held.release();
    return py::array_t<T>(static_cast<py::ssize_t>(data->size()), data->data(), owner);
}

/// rows IDs of width bytes each, one after the other, as a NumPy array of
/// dtype 'S<width>' that owns them.
py::array idBytes(std::vector<char>&& bytes, size_t rows, py::ssize_t width) {
    // bytes must hold rows times width characters, with shorter IDs padded by zero bytes, since
    // NumPy finds ID r at offset r * width. With width 16, the third ID starts at byte 32. The
    // buffer passes to the capsule as in ownedArray.
    auto held = std::make_unique<std::vector<char>>(std::move(bytes));
    std::vector<char>* ids = held.get();
    py::capsule owner(ids, [](void* p) { delete static_cast<std::vector<char>*>(p); });
    held.release();
    return py::array(py::dtype::from_args(py::str("S" + std::to_string(width))), {static_cast<py::ssize_t>(rows)},
                     {width}, ids->data(), owner);
}

/// (offsets int64, ids 'S<width>', scores float64, or float32 unless exact),
/// each array owning what it shows.
py::tuple hitArraysTuple(HitArrays&& hits, bool exact) {
    // Both numbers are read before anything is moved out of hits. The moves in the final
    // make_tuple happen in no fixed order, so asking hits for its size there could meet a vector
    // already emptied.
    const size_t rows = hits.rows();
    const auto width = static_cast<py::ssize_t>(hits.idWidth);
    py::array scores;
    if (exact) {
        scores = ownedArray(std::move(hits.scores));
    } else {
        // Scores are held as double; this branch narrows each to float32 in a new array, which
        // NumPy owns by itself, so no capsule is needed.
        py::array_t<float> single(static_cast<py::ssize_t>(rows));
        float* out = single.mutable_data();
        for (size_t r = 0; r < rows; ++r) out[r] = static_cast<float>(hits.scores[r]);
        scores = single;
        // Swapping with an empty temporary frees the doubles at once, where clear() would keep
        // their memory until hits is destroyed.
        std::vector<double>().swap(hits.scores);
    }
    return py::make_tuple(ownedArray(std::move(hits.offsets)), idBytes(std::move(hits.ids), rows, width), scores);
}

/// The names of FPSearchEngine::Path, in its order.
const std::array<std::string, 4>& pathNames() {
    // The position in this array is the numeric value of the path: the _path getter indexes with
    // it and the setter casts a found position back. "columns" is at 2 and so stands for the Path
    // of value 2. A change to the enum's order or size must be made here too.
    static const std::array<std::string, 4> names{"auto", "clusters", "columns", "scan"};
    return names;
}

/// One hit as a new (ID, score) tuple; the ID is UTF-8. The C API directly:
/// a million hits are a million tuples.
PyObject* hitTuple(const char* id, size_t size, double score) {
    // pair owns the tuple while it is being filled, so a throw below releases it, along with an
    // item already set; CPython accepts empty slots in a tuple it destroys.
    auto pair = py::reinterpret_steal<py::object>(PyTuple_New(2));
    if (!pair) throw py::error_already_set();
    // "strict" turns an ID that is not valid UTF-8 into a UnicodeDecodeError, where "replace"
    // would return a text that no longer names the molecule. The C API leaves the error pending,
    // and error_already_set carries it out.
    PyObject* text = PyUnicode_DecodeUTF8(id, static_cast<py::ssize_t>(size), "strict");
    if (!text) throw py::error_already_set();
    // PyTuple_SET_ITEM takes over the reference to text, so it must not be released here as well.
    // The same holds for value below.
    PyTuple_SET_ITEM(pair.ptr(), 0, text);
    PyObject* value = PyFloat_FromDouble(score);
    if (!value) throw py::error_already_set();
    PyTuple_SET_ITEM(pair.ptr(), 1, value);
    // Gives the caller a new reference. Both callers put it straight into a list slot with
    // PyList_SET_ITEM, which takes it over.
    return pair.release().ptr();
}

/// The hits of one search as a list of (ID, score) tuples, best first, made
/// straight from the hits held: a threshold search may return many thousands.
py::list hitList(const TopHits& top, const RecordLayout& layout) {
    // The list is created at full length with empty slots, so filling it never reallocates. That
    // relies on forEachSorted calling back exactly top.size() times; a slot left empty would be a
    // null pointer inside a Python list.
    py::list out(top.size());
    py::ssize_t i = 0;
    std::string scratch;
    top.forEachSorted([&](const uint64_t* record, double score) {
        // scratch is declared outside the loop so that it outlives the view returned here and its
        // memory can be reused from hit to hit. The view has to be turned into a Python string
        // before the next call.
        const std::string_view id = reportedId(record, layout.idWords, layout.idChars, scratch);
        PyList_SET_ITEM(out.ptr(), i++, hitTuple(id.data(), id.size(), score));
    });
    return out;
}

/// The queries of an array entry point: a C-contiguous uint64 array of shape
/// (n, fpWords); ValueError naming what was wrong otherwise.
py::array_t<uint64_t> queryWords(const py::object& queries, size_t fpWords) {
    // Both the expected width and the array's real fault appear in the message, so the text is put
    // together before the checks. They run from type to dtype to shape to memory order, each
    // relying on the one before.
    const std::string wanted = "queries must be a C-contiguous uint64 NumPy array of shape (n, " +
                               std::to_string(fpWords) + "), a row of fingerprint words per query";
    if (!py::isinstance<py::array>(queries)) {
        throw py::value_error(wanted + ", not " + std::string(py::str(py::type::of(queries).attr("__name__"))));
    }
    const auto array = py::reinterpret_borrow<py::array>(queries);
    // Compares dtypes without converting anything: signed, floating or byte-swapped words are
    // refused here, where a plain array_t argument would be cast silently into a new array.
    if (!py::isinstance<py::array_t<uint64_t>>(array)) {
        throw py::value_error(wanted + ", not an array of " + std::string(py::str(array.dtype())));
    }
    if (array.ndim() != 2 || array.shape(1) != static_cast<py::ssize_t>(fpWords)) {
        throw py::value_error(wanted + ", not an array of shape " +
                              std::string(py::str(py::reinterpret_borrow<py::object>(queries).attr("shape"))));
    }
    if (!(array.flags() & py::array::c_style)) {
        throw py::value_error(wanted + ", not a strided view (np.ascontiguousarray makes a copy that is)");
    }
    // Usually the caller's own memory, not a copy. Callers keep the returned array in a local
    // while the engine works on its data pointer, because a copy made by aligned() has no other
    // owner.
    return py::reinterpret_borrow<py::array_t<uint64_t>>(aligned(array));
}

/// A hit triple of merge_top_k, read in place (made contiguous if it was not).
template <typename Score>
struct TripleArg {
    // The three arrays own the memory that view() points into, so this object must outlive every
    // view taken from it.
    py::array offsets, ids, scores;
    HitArraysView<Score> view() const {
        HitArraysView<Score> v;
        v.offsets = static_cast<const int64_t*>(offsets.data());
        // There is one offset more than there are queries: offsets 0, 2, 5 describe two queries
        // with 2 and 3 hits. hitTriple refuses an empty offsets array, so the subtraction cannot
        // wrap around.
        v.queries = static_cast<size_t>(offsets.size()) - 1;
        v.ids = static_cast<const char*>(ids.data());
        v.idWidth = static_cast<size_t>(ids.itemsize());
        v.scores = static_cast<const Score*>(scores.data());
        v.rows = static_cast<size_t>(scores.size());
        return v;
    }
};

/// The three arrays of triple `name`; ValueError naming it and what was wrong.
std::array<py::array, 3> hitTriple(const py::object& triple, const char* name) {
    // Brings a Python triple into the form its two users read through raw pointers:
    // one-dimensional, contiguous, aligned arrays of known dtype. What the offsets say is not
    // examined here; hitLists does that for itself.
    const std::string who(name);
    const std::string wanted = who + " must be a triple (offsets, ids, scores) as _batch_top_k_arrays returns";
    // A str is excluded by name because "abc" is also a sequence of length 3.
    if (!py::isinstance<py::sequence>(triple) || py::isinstance<py::str>(triple) || py::len(triple) != 3) {
        throw py::value_error(wanted);
    }
    const auto items = py::reinterpret_borrow<py::sequence>(triple);
    std::array<py::array, 3> out;
    for (size_t i = 0; i < 3; ++i) {
        if (!py::isinstance<py::array>(items[i])) throw py::value_error(wanted + ": each a NumPy array");
        // ensure() copies just when the array is not contiguous, so a strided slice is accepted
        // here, unlike in queryWords. Alignment is dealt with after that, as a contiguous array
        // may still start at an odd byte.
        out[i] = py::array::ensure(items[i], py::array::c_style);
        if (out[i]) out[i] = aligned(out[i]);
        if (out[i].ndim() != 1) throw py::value_error(wanted + ": each one-dimensional");
    }
    // Even a result for no queries has one offset, the 0 it starts from.
    if (!py::isinstance<py::array_t<int64_t>>(out[0]) || out[0].size() < 1) {
        throw py::value_error(who + "'s offsets must be int64, one more than the queries");
    }
    if (out[1].dtype().kind() != 'S') throw py::value_error(who + "'s ids must be bytes (a dtype 'S<width>')");
    // Both precisions are let through; the callers test for float64 again to pick the pointer type
    // for reading the scores.
    if (!py::isinstance<py::array_t<double>>(out[2]) && !py::isinstance<py::array_t<float>>(out[2])) {
        throw py::value_error(who + "'s scores must be float64 or float32");
    }
    if (out[1].size() != out[2].size()) {
        throw py::value_error(who + " has " + std::to_string(out[1].size()) + " ids and " +
                              std::to_string(out[2].size()) + " scores");
    }
    return out;
}

template <typename Score>
py::tuple mergeTriples(const std::array<py::array, 3>& a, const std::array<py::array, 3>& b, int64_t k) {
    // x and y hold references of their own, so the memory behind the views lasts through the
    // merge, during which other Python threads may run.
    const TripleArg<Score> x{a[0], a[1], a[2]}, y{b[0], b[1], b[2]};
    HitArrays merged;
    {
        py::gil_scoped_release release;
        merged = mergeTopK(x.view(), y.view(), k);
    }
    // The merged scores leave in the precision they came in: float64 input gives float64, float32
    // input gives float32.
    return hitArraysTuple(std::move(merged), std::is_same<Score, double>::value);
}

py::tuple mergeTopKArrays(const py::object& a, const py::object& b, int64_t k) {
    const std::array<py::array, 3> x = hitTriple(a, "a"), y = hitTriple(b, "b");
    // a's dtype picks the template instance, and b must agree, since both are read as the same
    // Score type. Mixed input would also rank by rounding: 1/3 is about 0.33333334 as float32 and
    // 0.33333333 as float64, so equal scores would no longer tie.
    const bool exact = py::isinstance<py::array_t<double>>(x[2]);
    if (exact != py::isinstance<py::array_t<double>>(y[2])) {
        throw py::value_error("a's scores are " + std::string(py::str(x[2].dtype())) + " and b's " +
                              std::string(py::str(y[2].dtype())) + ": merge hits that were scored alike");
    }
    return exact ? mergeTriples<double>(x, y, k) : mergeTriples<float>(x, y, k);
}

/// The hits of a triple as one list of (id, score) tuples per query, made
/// straight from the arrays: the tuples a search returns by default.
py::list hitLists(const py::object& hits) {
    const std::array<py::array, 3> t = hitTriple(hits, "hits");
    const auto* offsets = static_cast<const int64_t*>(t[0].data());
    const size_t queries = static_cast<size_t>(t[0].size()) - 1;
    const auto rows = static_cast<int64_t>(t[2].size());
    // The loops below use the offsets as indices, so they are proved first: starting at 0, never
    // falling and ending at rows keeps every r inside the arrays. With 5 hits, 0, 2, 2, 5 gives
    // lists of 2, 0 and 3 hits, while 0, 6, 5 fails because 5 is below 6. A single offset 0 with
    // no hits gives an empty list.
    bool rising = offsets[0] == 0 && offsets[queries] == rows;
    for (size_t i = 0; i < queries && rising; ++i) rising = offsets[i + 1] >= offsets[i];
    if (!rising) throw py::value_error("hits' offsets must rise from 0 to the number of hits");
    const auto* ids = static_cast<const char*>(t[1].data());
    const auto width = static_cast<size_t>(t[1].itemsize());
    const bool exact = py::isinstance<py::array_t<double>>(t[2]);
    const void* scores = t[2].data();
    py::list out(queries);
    for (size_t i = 0; i < queries; ++i) {
        py::list list(static_cast<size_t>(offsets[i + 1] - offsets[i]));
        for (int64_t r = offsets[i]; r < offsets[i + 1]; ++r) {
            const char* id = ids + static_cast<size_t>(r) * width;
            // An ID that fills its item has no zero byte, so the search stops at width and the
            // full width is its length. With width 4, "ab" followed by two zeros has size 2 and
            // "abcd" has size 4.
            const void* nul = std::memchr(id, 0, width);
            const size_t size = nul ? static_cast<size_t>(static_cast<const char*>(nul) - id) : width;
            const double score =
                exact ? static_cast<const double*>(scores)[r] : static_cast<const float*>(scores)[r];
            // r counts through all hits, so the query's first offset is subtracted to get the slot
            // in its own list. Every slot is filled, because the list was made with exactly that
            // many.
            PyList_SET_ITEM(list.ptr(), r - offsets[i], hitTuple(id, size, score));
        }
        // release() gives the inner list's reference to the outer list; without it the inner list
        // would be freed while the outer one still points to it.
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), list.release().ptr());
    }
    return out;
}

void bindEngine(py::module_& m) {
    using E = FPSearchEngine;
    py::class_<E>(m, "FPSearchEngineBase")
        .def(py::init([](const std::string& filename, const std::string& mode, bool columns) {
                 // Opening the engine can take long, so other Python threads may run meanwhile.
                 // The arguments are C++ values by now, and pybind11 takes the finished object
                 // over after the lock is back.
                 py::gil_scoped_release release;
                 return std::make_unique<E>(filename, mode, columns);
             }),
             py::arg("filename"), py::arg("mode") = "memory", py::kw_only(), py::arg("columns") = true)
        .def_property_readonly("columns", &E::hasColumns, docstrings::engine_columns)
        .def_property_readonly("column_bytes", &E::columnBytes, docstrings::engine_column_bytes)
        // The view shares the engine's reader and keeps the engine alive;
        // after close the reader is closed and the view refuses every call.
        .def_property_readonly(
            "fp_store",
            py::cpp_function(
                [](E& e) {
                    // Without a reader the null pointer reaches Python as None. Otherwise every
                    // access makes a new FingerprintStore around the same shared reader.
                    const std::shared_ptr<StoreReader>& reader = e.reader();
                    return reader ? std::make_shared<FingerprintStore>(reader) : nullptr;
                },
                py::keep_alive<0, 1>()),
            docstrings::engine_fp_store)
        .def_property_readonly("num_mols", &E::getNumberOfMolecules, docstrings::num_mols)
        .def_property_readonly(
            "kernel", [](const E& e) { return std::string(e._kernels.name); }, docstrings::engine_kernel)
        .def("close", &E::close, py::call_guard<py::gil_scoped_release>(), docstrings::engine_close)
        .def("_search", &E::search, py::call_guard<py::gil_scoped_release>(), docstrings::engine_search)
        .def(
            "_batch_search",
            [](E& e, const std::vector<std::string>& queries, float threshold, int limits) {
                return e.batchSearch(queries, threshold, limits);
            },
            py::call_guard<py::gil_scoped_release>(), docstrings::engine_batch_search)
        .def("_top_k", &E::topK, py::arg("query"), py::arg("k"), py::arg("threshold"),
             py::call_guard<py::gil_scoped_release>(), docstrings::engine_top_k)
        .def("_batch_top_k", &E::batchTopK, py::arg("queries"), py::arg("k"), py::arg("threshold"),
             py::arg("n_workers") = 0, py::call_guard<py::gil_scoped_release>(), docstrings::engine_batch_top_k)
        .def("_count", &E::count, py::arg("query"), py::arg("threshold"), py::call_guard<py::gil_scoped_release>(),
             docstrings::engine_count)
        .def(
            "_top_k_exact",
            [](E& e, const std::string& query, int k, double threshold) {
                // The lambda called on the spot limits the lock's release to the search and still
                // initialises top directly from the result. hitList creates Python objects, so it
                // must run after that scope has ended.
                TopHits top = [&] {
                    py::gil_scoped_release release;
                    return e.topKHits(query, k, threshold, true);
                }();
                return hitList(top, e._layout);
            },
            py::arg("query"), py::arg("k"), py::arg("threshold"), docstrings::engine_top_k_exact)
        .def("_batch_top_k_exact", &E::batchTopKExact, py::arg("queries"), py::arg("k"), py::arg("threshold"),
             py::arg("n_workers") = 0, py::call_guard<py::gil_scoped_release>(),
             docstrings::engine_batch_top_k_exact)
        .def("_count_exact", &E::countExact, py::arg("query"), py::arg("threshold"),
             py::call_guard<py::gil_scoped_release>(), docstrings::engine_count_exact)
        .def("_window_scan", &E::windowScan, py::arg("query"), py::arg("k"), py::arg("threshold"),
             py::call_guard<py::gil_scoped_release>(), docstrings::engine_window_scan)
        .def_property(
            "_path",
            [](const E& e) { return std::string(pathNames().at(static_cast<size_t>(e.path()))); },
            [](E& e, const std::string& path) {
                const auto& names = pathNames();
                // Names are matched exactly, including case. An unknown one raises ValueError
                // before setPath is called, so the engine keeps its current path.
                const auto it = std::find(names.begin(), names.end(), path);
                if (it == names.end()) {
                    throw py::value_error("path must be \"auto\", \"clusters\", \"columns\" or \"scan\", not \"" +
                                          path + "\"");
                }
                // The distance from the start is the enum's value: "scan" is found at 3 and
                // becomes the Path of value 3.
                e.setPath(static_cast<E::Path>(it - names.begin()));
            },
            docstrings::engine_path)
        .def(
            "_batch_top_k_arrays",
            [](E& e, const py::object& queries, int k, double threshold, bool exact, int workers,
               const std::string& metric, double alpha, double beta, bool ordered) {
                // The metric and the queries are checked while the lock is held, since errors
                // about the array are built from Python objects. Only then does the search run
                // without the lock.
                const Metric m = Metric::parse(metric, alpha, beta);
                const py::array_t<uint64_t> words = queryWords(queries, e._layout.fpWords);
                HitArrays hits;
                {
                    // In this scope only the array's data pointer and first dimension are used;
                    // words itself lives on outside it and keeps the memory in place.
                    py::gil_scoped_release release;
                    hits = e.batchTopKArrays(words.data(), static_cast<size_t>(words.shape(0)), k, threshold, exact,
                                             workers, m, ordered);
                }
                // float32 scores come back only for Tanimoto with exact=False. Any other metric
                // gives float64 whatever exact says.
                return hitArraysTuple(std::move(hits), exact || m.kind != Metric::Kind::tanimoto);
            },
            py::arg("queries"), py::arg("k"), py::arg("threshold"), py::arg("exact") = true,
            py::arg("n_workers") = 0, py::arg("metric") = "tanimoto", py::arg("alpha") = 1.0, py::arg("beta") = 1.0,
            py::arg("ordered") = true, docstrings::engine_batch_top_k_arrays)
        .def(
            "_count_arrays",
            [](E& e, const py::object& queries, double threshold, bool exact, const std::string& metric, double alpha,
               double beta) {
                const Metric m = Metric::parse(metric, alpha, beta);
                const py::array_t<uint64_t> words = queryWords(queries, e._layout.fpWords);
                std::vector<uint64_t> counts;
                {
                    // countMany fills a C++ vector without the lock; ownedArray then turns it into
                    // a uint64 array once the lock is held again.
                    py::gil_scoped_release release;
                    counts = e.countMany(words.data(), static_cast<size_t>(words.shape(0)), threshold, exact, m);
                }
                return ownedArray(std::move(counts));
            },
            py::arg("queries"), py::arg("threshold"), py::arg("exact") = true, py::arg("metric") = "tanimoto",
            py::arg("alpha") = 1.0, py::arg("beta") = 1.0, docstrings::engine_count_arrays)
        .def(
            "_pair_molecules",
            [](E& e, bool withWords) {
                FPSearchEngine::PairMolecules held;
                {
                    py::gil_scoped_release release;
                    held = e.pairMolecules(withWords);
                }
                // Read before popcounts is moved into its array below; the ID array and the
                // reshaped words both need the number.
                const size_t rows = held.popcounts.size();
                py::object words = py::none();
                if (withWords) {
                    py::array_t<uint64_t> flat = ownedArray(std::move(held.words));
                    // reshape returns a view that holds flat as its base, so the words stay alive
                    // through it and are not copied. Their number must be rows times fpWords, or
                    // NumPy raises.
                    words = flat.attr("reshape")(static_cast<py::ssize_t>(rows), e._layout.fpWords);
                }
                return py::make_tuple(idBytes(std::move(held.ids), rows, static_cast<py::ssize_t>(held.idWidth)),
                                      ownedArray(std::move(held.popcounts)), words);
            },
            py::arg("words") = false, docstrings::engine_pair_molecules)
        .def("_pair_clusters", &E::pairClusters, py::call_guard<py::gil_scoped_release>(),
             docstrings::engine_pair_clusters)
        .def(
            "_similar_pairs",
            [](E& e, E& right, double threshold, uint64_t firstCluster, uint64_t lastCluster, int workers,
               const std::string& metric, double alpha, double beta) {
                const Metric m = Metric::parse(metric, alpha, beta);
                SimilarPairs pairs;
                {
                    py::gil_scoped_release release;
                    pairs = e.similarPairs(right, threshold, m, firstCluster, lastCluster, workers);
                }
                py::object back = py::none();
                // A symmetric result has one score per pair and leaves the fourth item None;
                // otherwise back is an array of its own beside scores.
                if (!pairs.symmetric) back = ownedArray(std::move(pairs.backScores));
                return py::make_tuple(ownedArray(std::move(pairs.rows)), ownedArray(std::move(pairs.cols)),
                                      ownedArray(std::move(pairs.scores)), back);
            },
            py::arg("right"), py::arg("threshold"), py::arg("first_cluster"), py::arg("last_cluster"),
            py::arg("n_workers") = 0, py::arg("metric") = "tanimoto", py::arg("alpha") = 1.0, py::arg("beta") = 1.0,
            docstrings::engine_similar_pairs);
}

}  // namespace

// PYBIND11_MODULE checks the interpreter version (the one it was built for) and turns a failed
// initialisation into ImportError, as the module entry must.
PYBIND11_MODULE(korvaneLib, m) {
    // The exception type has to be reachable from the translator below, which captures nothing,
    // hence the static. This holder does not destroy the object at exit, when the interpreter may
    // already be gone, and its one-time initialisation cannot deadlock with the interpreter lock
    // as a plain function static could. With PyExc_FileNotFoundError as base, an ordinary "except
    // FileNotFoundError" catches it.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> fileNotFoundEx;
    fileNotFoundEx.call_once_and_store_result([&m]() {
        return py::object(py::exception<FileNotFoundException>(m, "FileNotFoundError", PyExc_FileNotFoundError));
    });
    // Set outside the one-time block, so that a module object initialised again in the same
    // process gets the attribute too.
    m.attr("FileNotFoundError") = fileNotFoundEx.get_stored();

    // pybind11 calls this with the lock held, after a call guard has been unwound. An exception
    // that matches no handler here leaves the translator and goes on to the ones registered
    // earlier, which is how value_error still becomes ValueError.
    py::register_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const FileNotFoundException& e) {
            PyErr_SetString(fileNotFoundEx.get_stored().ptr(), e.what());
        } catch (const utils::Interrupted&) {
            // Completes the path of Ctrl-C: the interrupt check below returns true, the core
            // unwinds with Interrupted, and Python sees a KeyboardInterrupt without a message.
            PyErr_SetNone(PyExc_KeyboardInterrupt);
        } catch (const H5::Exception& e) {
            // Entry points name their file; this catches any that escape them.
            PyErr_SetString(PyExc_RuntimeError, ("HDF5 error: " + utils::h5ErrorText(e)).c_str());
        }
    });

    // Long calls release the interpreter lock; between bins they ask here
    // whether Ctrl-C was pressed, running the interpreter's signal handlers.
    // Only the main thread receives signals, so no other thread takes the
    // interpreter lock for it.
    static const unsigned long mainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    utils::setInterruptCheck([]() -> bool {
        // Tested before the lock is requested, so worker threads return at once and never wait for
        // the interpreter.
        if (PyThread_get_thread_ident() != mainThread) return false;
        py::gil_scoped_acquire gil;
        // Zero means that no handler raised: either no signal was pending, or a handler of the
        // user's own returned normally, and the call goes on. Otherwise a Python error is now set,
        // and it must be cleared before control returns to C++ code that knows nothing of it.
        if (PyErr_CheckSignals() == 0) return false;
        PyErr_Clear();  // raised again as KeyboardInterrupt once the call unwinds
        return true;
    });

    m.doc() = docstrings::module;
    m.def("getCompactFingerPrintArray", &utils::getCompactFingerPrintArray);
    m.def("doBitwiseAndGetOnesCount", &utils::bitwiseAndPopcount);
    // Reports the choice selectSearchKernels makes for this size, with KORVANE_ISA taken into
    // account. 2048 bits are 32 words and give "avx512-2048" or "popcnt-2048"; 512 bits are 8
    // words, which have no specialised variant, and give "popcnt".
    m.def(
        "search_kernel", [](int fpBits) { return std::string(selectSearchKernels(static_cast<size_t>(fpBits) / 64).name); },
        py::arg("fp_bits"), docstrings::search_kernel);
    m.def("_begin_capture", &utils::beginCapture, docstrings::begin_capture);
    m.def("_end_capture", &utils::endCapture, py::arg("token"), docstrings::end_capture);
    m.def(
        "_next_message",
        [](uint64_t token, double timeoutSeconds)
            -> py::typing::Optional<py::typing::Tuple<py::str, py::str, py::int_>> {
            using Line = py::typing::Optional<py::typing::Tuple<py::str, py::str, py::int_>>;
            utils::Stream stream = utils::Stream::out;
            std::string line;
            uint64_t done = 0;
            bool got = false;
            {
                // The wait may last up to the timeout, so the lock is released; otherwise no other
                // Python thread could run until a message came.
                py::gil_scoped_release release;
                got = utils::nextMessage(token, timeoutSeconds, stream, line, done);
            }
            // None tells the caller that no message was obtained; stream, line and done are used
            // only when there was one.
            if (!got) return py::reinterpret_borrow<Line>(py::none());
            // A line may quote an ID that is not UTF-8.
            py::object text = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(line.data(), static_cast<py::ssize_t>(line.size()), "replace"));
            if (!text) throw py::error_already_set();
            return py::reinterpret_borrow<Line>(
                py::make_tuple(stream == utils::Stream::out ? "stdout" : "stderr", text, done));
        },
        py::arg("token"), py::arg("timeout_seconds"), docstrings::next_message);
    m.def(
        "_pick_diverse",
        [](const py::object& fingerprints, uint64_t n, int64_t seed, const std::vector<uint64_t>& first) {
            // The dimensions are checked ahead of queryWords because the width is taken from the
            // array itself, and shape(1) exists only with two of them. The type test stands first,
            // so the cast to an array is made only on one.
            if (!py::isinstance<py::array>(fingerprints) ||
                py::reinterpret_borrow<py::array>(fingerprints).ndim() != 2) {
                throw py::value_error("fingerprints must be a two-dimensional uint64 NumPy array");
            }
            const auto width = static_cast<size_t>(py::reinterpret_borrow<py::array>(fingerprints).shape(1));
            // Any width in this range is accepted, as no engine or file sets one here. The bound
            // also rejects an array with no columns, which would leave fingerprints without words.
            if (width == 0 || width > RecordLayout::maxFpWords) {
                throw py::value_error("fingerprints must have 1 to " + std::to_string(RecordLayout::maxFpWords) +
                                      " words each");
            }
            // The width passed is the array's own, so the shape test in queryWords always holds;
            // the call is made for its checks of dtype and memory order and for the aligned copy
            // where one is needed.
            const py::array_t<uint64_t> words = queryWords(fingerprints, width);
            std::vector<uint64_t> picks;
            {
                py::gil_scoped_release release;
                // first is already a C++ vector, copied from the Python sequence when the
                // arguments were converted, and words is kept by the enclosing scope, so nothing
                // here depends on the lock.
                picks = pickDiverse(words.data(), static_cast<size_t>(words.shape(0)), width, n, seed, first);
            }
            return ownedArray(std::move(picks));
        },
        py::arg("fingerprints"), py::arg("n"), py::arg("seed") = -1, py::arg("first_picks") = std::vector<uint64_t>(),
        docstrings::pick_diverse);
    m.def("merge_top_k", &mergeTopKArrays, py::arg("a"), py::arg("b"), py::arg("k"), docstrings::merge_top_k);
    m.def("_hit_lists", &hitLists, py::arg("hits"), docstrings::hit_lists);
    // The order matters for the generated signatures: pybind11 writes them as each function is
    // bound, and a class not yet registered appears under its C++ name. The store's layout
    // property returns a RecordLayout and the engine's fp_store a FingerprintStore, so each class
    // is bound before the one that returns it.
    bindLayout(m);
    bindStore(m);
    bindEngine(m);
}
