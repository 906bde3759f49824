"""The database file: creation and reopening, its layout as h5py sees it,
appending, the molecule table and its ID index, and the store binding."""
import h5py
import numpy as np
import pytest

import korvaneLib
from conftest import bit_string, molecules

MAGIC = "korvane-search-892167801775531034751912048751"


def ones(n, nbits=1024):
    return "1" * n + "0" * (nbits - n)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db.h5")


def new_store(path, **kw):
    return korvaneLib.FingerprintStore(path, mode="w", **kw)


def test_new_file_has_defaults_and_nine_root_attributes(path):
    store = new_store(path)
    assert (store.fp_bits_size, store.mol_id_max_chars, store.num_mols) == (1024, 15, 0)
    assert (store.fp_params_json, store.info) == ("", "")
    assert store.inner_clustering_threshold == 0.15000000596046448
    assert store.magic_number_exists()
    store.close()
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == []
        attrs = dict(f.attrs)
        assert set(attrs) == {"magic-number", "molIdMaxLength", "fpSize", "CFPSize", "CFPPopCountIndex",
                              "molIdOffset", "innerClusteringThreshold", "fp_params", "info"}
        assert (attrs["fpSize"], attrs["molIdOffset"], attrs["CFPPopCountIndex"], attrs["CFPSize"]) == (16, 2, 18, 19)
        for name in ("molIdMaxLength", "fpSize", "CFPSize", "CFPPopCountIndex", "molIdOffset"):
            assert f.attrs.get_id(name).dtype == np.dtype("<i4"), name
        assert f.attrs.get_id("innerClusteringThreshold").dtype == np.dtype("<f4")
        for name in ("magic-number", "fp_params", "info"):
            assert h5py.check_string_dtype(f.attrs.get_id(name).dtype).length is None, name
        assert f.attrs["magic-number"] == MAGIC


def test_reopen_keeps_the_files_settings(path):
    store = new_store(path, mol_id_max_chars=23, fpSize=512, fp_params='{"r": 2}', info="x",
                      cluster_threshold=0.5)
    store.close()
    for mode in ("a", "r", "x"):
        store = korvaneLib.FingerprintStore(path, 40, mode, 2048, "other", "other", 0.9)
        assert (store.mol_id_max_chars, store.fp_bits_size, store.fp_params_json, store.info) == \
               (23, 512, '{"r": 2}', "x")
        assert store.inner_clustering_threshold == pytest.approx(0.5)
        store.close()


def test_positional_and_keyword_construction_agree(tmp_path):
    a = korvaneLib.FingerprintStore(str(tmp_path / "a.h5"), 20, "w")
    b = korvaneLib.FingerprintStore(filename=str(tmp_path / "b.h5"), mol_id_max_chars=20, mode="w")
    assert (a.mol_id_max_chars, a.fp_bits_size) == (b.mol_id_max_chars, b.fp_bits_size) == (20, 1024)


def test_mode_w_truncates(path):
    store = new_store(path)
    store.append_fingerprints([("A", ones(3), "C")])
    store.close()
    new_store(path).close()
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == []


def test_plain_hdf5_file(path):
    with h5py.File(path, "w") as f:
        f["x"] = [1]
    for mode in ("r", "a"):
        with pytest.raises(RuntimeError, match="^The input h5 file is not created by korvane!$"):
            korvaneLib.FingerprintStore(path, mode=mode)
    store = korvaneLib.FingerprintStore(path, mode="x")
    assert (store.fp_bits_size, store.mol_id_max_chars, store.info, store.fp_params_json) == \
           (0, 0, "not-found", "not-found")
    assert not store.magic_number_exists()


def test_missing_file_is_an_hdf5_failure(tmp_path):
    with pytest.raises(RuntimeError, match="Caught an unknown exception!"):
        korvaneLib.FingerprintStore(str(tmp_path / "none.h5"), mode="r")


def test_too_short_id_area_is_refused(path):
    with pytest.raises(ValueError, match="minimum is 7"):
        new_store(path, mol_id_max_chars=6)
    import os
    assert not os.path.exists(path)


def test_append_layout(path):
    store = new_store(path)
    store.append_fingerprints([("A", ones(5), "CCO"), ("B", ones(3), "N"), ("C", ones(5), "O")])
    store.append_fingerprints([("D", ones(5), "S"), ("E", ones(40), "P")])
    store.append_fingerprints([("F", ones(12), "F"), ("G", ones(25), "G")])
    assert store.num_mols == 7
    store.close()
    with h5py.File(path, "r") as f:
        assert list(f["popCountArray"][()]) == [3, 5, 12, 25, 40]
        assert f["popCountArray"].dtype == np.dtype("<i4")
        assert f["popCountArray"].chunks is None
        bins = f["popCountBins"]
        assert sorted(bins.keys()) == sorted(f"popCountBin_{p}" for p in (3, 5, 12, 25, 40))
        cfp = bins["popCountBin_5"]["cfpData"]
        assert cfp.dtype == np.dtype("<u8") and cfp.maxshape == (None,) and cfp.chunks == (19000,)
        assert cfp.shape == (3 * 19,)
        rows = f["MoleculeDataTable"][()]
        assert rows.dtype.names == ("ID", "popcount", "fpIndex", "SMILES")
        assert rows.dtype.itemsize == 1104
        assert [rows.dtype.fields[n][1] for n in rows.dtype.names] == [0, 64, 72, 80]
        assert (rows.dtype["ID"], rows.dtype["SMILES"]) == (np.dtype("S64"), np.dtype("S1024"))
        assert (rows.dtype["popcount"], rows.dtype["fpIndex"]) == (np.dtype("<i4"), np.dtype("<u8"))
        assert f["MoleculeDataTable"].chunks == (1000,)
        assert f["MoleculeDataTable"].attrs["CLASS"] == b"TABLE"
        # Rows in sorted batch order; the second append continues bin 5 at its end.
        table = [(r["ID"].decode(), int(r["popcount"]), int(r["fpIndex"])) for r in rows]
        assert table[:3] == [("B", 3, 0), ("A", 5, 0), ("C", 5, 19)] or \
               table[:3] == [("B", 3, 0), ("C", 5, 0), ("A", 5, 19)]
        assert table[3] == ("D", 5, 38)
        # Each row points at its own record: ID words, fingerprint, popcount.
        for mol_id, popcount, offset in table:
            record = bins[f"popCountBin_{popcount}"]["cfpData"][offset:offset + 19]
            assert record[:2].tobytes().rstrip(b"\0").decode() == mol_id
            assert record[18] == popcount
            assert sum(bin(int(w)).count("1") for w in record[2:18]) == popcount


def test_record_words_match_the_bit_string(path):
    bits = "1" + "0" * 63 + "0" * 64 + "1" * 40
    store = new_store(path)
    store.append_fingerprints([("ABCDEFGH", bits, "C")])
    store.close()
    with h5py.File(path, "r") as f:
        record = f["popCountBins/popCountBin_41/cfpData"][()]
    assert record[:2].tobytes() == b"ABCDEFGH" + b"\0" * 8
    assert list(record[2:5]) == [1 << 63, 0, (1 << 40) - 1]
    assert record[18] == 41


@pytest.mark.parametrize("length, stored", [(1023, True), (1024, False)])
def test_smiles_length_limit(path, length, stored):
    smiles = "C" * length
    store = new_store(path)
    store.append_fingerprints([("A", ones(4), smiles)])
    assert store.get_smiles_for_id("A") == (smiles if stored else "")


def test_same_id_twice_is_stored_twice(path):
    store = new_store(path)
    store.append_fingerprints([("A", ones(4), "first"), ("A", ones(4), "second")])
    assert store.num_mols == 2
    store.close()
    with h5py.File(path, "r") as f:
        assert f["popCountBins/popCountBin_4/cfpData"].shape == (38,)


def test_empty_batch_warns_and_changes_nothing(path, capfd):
    store = new_store(path)
    store.append_fingerprints([])
    assert "Warning: No fingerprints to append!\n" in capfd.readouterr().err
    store.close()
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == []


@pytest.mark.parametrize("batch, error, match", [
    ([("A", ones(4), "C"), ("B", ones(4))], TypeError, "incompatible"),
    ([("A", ones(4), "C"), ("B", ones(4), "C", "x")], TypeError, "incompatible"),
    ([("A", ones(4), "C"), ("B", "CCO", "0101")], ValueError, "^stoull$"),
    ([("A", ones(4), "C"), ("B" * 64, ones(4), "C")], ValueError, "64 bytes; the limit is 63"),
    ([("A", ones(4), "C"), ("B", "1" * 1025, "C")], ValueError, "1025 characters.*1024 bits"),
])
def test_bad_batch_appends_nothing(path, batch, error, match):
    store = new_store(path)
    with pytest.raises(error, match=match):
        store.append_fingerprints(batch)
    assert store.num_mols == 0
    store.close()
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == []


def test_batch_of_lists_is_accepted(path):
    store = new_store(path)
    store.append_fingerprints([["A", ones(4), "C"], ("B", ones(5), "N")])
    assert store.num_mols == 2


def test_ids_longer_than_the_id_area_are_cut_in_the_record(path):
    store = new_store(path)  # 15 characters
    store.append_fingerprints([("X" * 40, ones(4), "C")])
    assert store.get_smiles_for_id("X" * 40) == "C"  # the table keeps the whole ID
    store.perform_clustering_write()
    store.close()
    engine = korvaneLib.FPSearchEngineBase(path)
    assert engine._search(ones(4), 0.5, 1) == [("X" * 15, 1.0)]


def test_id_index_is_stored_and_reloaded(path, capfd):
    bits = np.eye(40, 1024, dtype=bool) | np.eye(40, 1024, k=3, dtype=bool)
    store = new_store(path)
    store.append_fingerprints(molecules(bits))
    assert store.get_smiles_for_id("M7") == "C7O"
    out = capfd.readouterr().out
    assert " Building map for molecule Id to index in molecule data table...\n ... finished building map.\n" in out
    store.close()
    with h5py.File(path, "r") as f:
        index = f["MolIdIndexTable"][()]
        assert index.dtype.names == ("ID", "index") and index.dtype.itemsize == 72
        rows = [r["ID"].decode() for r in f["MoleculeDataTable"][()]]
        assert {r["ID"].decode(): int(r["index"]) for r in index} == {mol_id: i for i, mol_id in enumerate(rows)}

    for mode in ("r", "a"):
        store = korvaneLib.FingerprintStore(path, mode=mode)
        assert store.get_smiles_for_id("M39") == "C39O"
        assert "Building map" not in capfd.readouterr().out
        store.close()


def test_read_only_build_never_writes_the_index(path, capfd):
    store = new_store(path)
    store.append_fingerprints([("A", ones(4), "C")])
    store.close()
    store = korvaneLib.FingerprintStore(path, mode="r")
    store.build_mol_id_index_table()
    assert "Building map" in capfd.readouterr().out
    store.close()
    with h5py.File(path, "r") as f:
        assert "MolIdIndexTable" not in f


def test_append_invalidates_the_stored_index(path, capfd):
    store = new_store(path)
    store.append_fingerprints([("A", ones(4), "C")])
    store.build_mol_id_to_index_map()
    store.append_fingerprints([("B", ones(5), "N")])
    store.close()
    with h5py.File(path, "r") as f:
        assert "MolIdIndexTable" not in f
    store = korvaneLib.FingerprintStore(path, mode="a")
    capfd.readouterr()
    assert store.get_smiles_for_id("B") == "N"
    assert "Building map" in capfd.readouterr().out


def test_unknown_id(path, capfd):
    store = new_store(path)
    assert store.get_smiles_for_id("nope") == ""
    store.append_fingerprints([("A", ones(4), "C")])
    assert store.get_smiles_for_id("nope") == ""
    assert "Molecule id 'nope' not found in molecule data table\n" in capfd.readouterr().err


def test_set_info(path, capfd):
    store = new_store(path)
    assert store.set_info("hello") is True
    assert store.info == "hello"
    store.close()
    store = korvaneLib.FingerprintStore(path, mode="r")
    assert store.info == "hello"
    assert store.set_info("other") is False
    assert "Warning: Cannot set info attribute in read-only mode!\n" in capfd.readouterr().err
    assert store.info == "hello"


def test_properties_are_read_only(path):
    store = new_store(path)
    with pytest.raises(AttributeError):
        store.num_mols = 3
    with pytest.raises(AttributeError):
        store.something_else = 1


@pytest.mark.parametrize("call", [
    lambda s: s.num_mols,
    lambda s: s.fp_bits_size,
    lambda s: s.info,
    lambda s: s.set_info("x"),
    lambda s: s.append_fingerprints([("A", "1", "C")]),
    lambda s: s.get_smiles_for_id("A"),
    lambda s: s.magic_number_exists(),
    lambda s: s.set_magic_number(),
    lambda s: s.build_mol_id_to_index_map(),
    lambda s: s.build_mol_id_index_table(),
    lambda s: s.perform_clustering_write(),
    lambda s: s.redo_clustering_write(0.5),
    lambda s: s.update_fingerprints([("A", "1", "C")]),
    lambda s: s.load_data_in_memory(True),
])
def test_closed_store_refuses_every_operation(path, call):
    store = new_store(path)
    store.close()
    with pytest.raises(RuntimeError, match="The fingerprint store is closed"):
        call(store)
    store.close()  # a second close does nothing


def test_docstrings_and_signatures():
    S = korvaneLib.FingerprintStore
    assert S.__doc__ is None
    assert S.num_mols.__doc__ == "total number of molecules in the database."
    assert S.fp_params_json.__doc__ == "input fingerprint parameters as JSON format."
    assert S.set_info.__doc__.startswith("set_info(self: korvaneLib.FingerprintStore, arg0: str) -> bool\n\n"
                                         "Sets the additional information")
    assert S.append_fingerprints.__doc__.split("\n")[0] == (
        "append_fingerprints(self: korvaneLib.FingerprintStore, arg0: list[tuple[str, str, str]]) -> None")
    assert "searches for the corresponding molecular data in the HDF5 file.\\\nIt then" in \
           S.get_smiles_for_id.__doc__
    methods = [name for name in vars(S) if not name.startswith("_") and callable(getattr(S, name))]
    assert methods == ["set_info", "append_fingerprints", "perform_clustering_write", "redo_clustering_write",
                       "magic_number_exists", "set_magic_number", "get_smiles_for_id",
                       "build_mol_id_to_index_map", "build_mol_id_index_table", "update_fingerprints",
                       "load_data_in_memory", "close"]


@pytest.mark.parametrize("call", [
    lambda s: s.redo_clustering_write(threshold=0.5),
    lambda s: s.load_data_in_memory(),
    lambda s: s.set_info(info="x"),
])
def test_methods_take_positional_arguments_only(path, call):
    with pytest.raises(TypeError):
        call(new_store(path))
