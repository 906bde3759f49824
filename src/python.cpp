// The extension module korvaneLib: free functions, exception mapping and the
// bindings of FingerprintStore and FPSearchEngine. Thin by design: every
// behaviour lives in the core library.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "fpstore.h"
#include "lib.h"
#include "pythonDocString.h"
#include "searchEngine.h"

namespace py = pybind11;

namespace {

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
                    docstrings::record_layout_for_new_file);
}

void bindStore(py::module_& m) {
    using S = FingerprintStore;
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
                std::optional<StoredMolecule> m = s.lookUp(id);
                if (!m) return py::none();
                return py::make_tuple(m->bits, m->smiles);
            },
            py::arg("id"), docstrings::store_look_up)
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
        .def("close", &S::close, py::call_guard<py::gil_scoped_release>(), docstrings::store_close);
}

void bindEngine(py::module_& m) {
    using E = FPSearchEngine;
    py::class_<E>(m, "FPSearchEngineBase")
        .def(py::init([](const std::string& filename, const std::string& mode) {
                 py::gil_scoped_release release;
                 return std::make_unique<E>(filename, mode);
             }),
             py::arg("filename"), py::arg("mode") = "memory")
        // The view shares the store and keeps the engine alive; after close
        // the store it refers to is closed and refuses every call.
        .def_property_readonly(
            "fp_store", py::cpp_function([](E& e) { return e._fpStore; }, py::keep_alive<0, 1>()),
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
        .def("_top_k_exact", &E::topKExact, py::arg("query"), py::arg("k"), py::arg("threshold"),
             py::call_guard<py::gil_scoped_release>(), docstrings::engine_top_k_exact)
        .def("_batch_top_k_exact", &E::batchTopKExact, py::arg("queries"), py::arg("k"), py::arg("threshold"),
             py::arg("n_workers") = 0, py::call_guard<py::gil_scoped_release>(),
             docstrings::engine_batch_top_k_exact)
        .def("_count_exact", &E::countExact, py::arg("query"), py::arg("threshold"),
             py::call_guard<py::gil_scoped_release>(), docstrings::engine_count_exact)
        .def("_window_scan", &E::windowScan, py::arg("query"), py::arg("k"), py::arg("threshold"),
             py::call_guard<py::gil_scoped_release>(), docstrings::engine_window_scan);
}

}  // namespace

// PYBIND11_MODULE checks the interpreter version (the one it was built for) and turns a failed
// initialisation into ImportError, as the module entry must.
PYBIND11_MODULE(korvaneLib, m) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> fileNotFoundEx;
    fileNotFoundEx.call_once_and_store_result([&m]() {
        return py::object(py::exception<FileNotFoundException>(m, "FileNotFoundError", PyExc_FileNotFoundError));
    });
    m.attr("FileNotFoundError") = fileNotFoundEx.get_stored();

    py::register_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const FileNotFoundException& e) {
            PyErr_SetString(fileNotFoundEx.get_stored().ptr(), e.what());
        } catch (const utils::Interrupted&) {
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
        if (PyThread_get_thread_ident() != mainThread) return false;
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() == 0) return false;
        PyErr_Clear();  // raised again as KeyboardInterrupt once the call unwinds
        return true;
    });

    m.doc() = docstrings::module;
    m.def("getCompactFingerPrintArray", &utils::getCompactFingerPrintArray);
    m.def("doBitwiseAndGetOnesCount", &utils::bitwiseAndPopcount);
    m.def(
        "search_kernel", [](int fpBits) { return std::string(selectSearchKernels(static_cast<size_t>(fpBits) / 64).name); },
        py::arg("fp_bits"), docstrings::search_kernel);
    bindLayout(m);
    bindStore(m);
    bindEngine(m);
}
