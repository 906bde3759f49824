"""The database file: creation and reopening, its layout as h5py sees it,
appending, the molecule table and its ID index, and the store binding."""
import gzip
import os
import subprocess
import sys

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


def _not_hdf5_bytes(kind):
    return {"empty": b"", "text": b"CCO ethanol\n" * 100, "gzip": gzip.compress(b"CCO ethanol\n", mtime=0)}[kind]


def _not_hdf5(tmp_path, kind):
    """A path that HDF5 cannot open as a database, and what HDF5 says of it."""
    target = tmp_path / "db.h5"
    if kind == "missing":
        return target, "No such file or directory"
    if kind == "directory":
        target.mkdir()
        return target, "Is a directory"
    target.write_bytes(_not_hdf5_bytes(kind))
    return target, "file signature not found"


@pytest.mark.parametrize("kind", ["missing", "directory", "empty", "text", "gzip"])
@pytest.mark.parametrize("opener", ["store r", "store a", "engine"])
def test_files_hdf5_cannot_open_give_one_clear_error(tmp_path, capfd, kind, opener):
    target, reason = _not_hdf5(tmp_path, kind)
    if (opener, kind) == ("engine", "missing"):
        reason = "Database file not found"
    elif (opener, kind) == ("store a", "empty"):
        reason = "the file is empty, not a database"  # HDF5 would write into it
    capfd.readouterr()
    with pytest.raises((RuntimeError, FileNotFoundError)) as info:
        if opener == "engine":
            korvaneLib.FPSearchEngineBase(str(target))
        else:
            korvaneLib.FingerprintStore(str(target), mode=opener[-1])
    assert str(target) in str(info.value) and reason in str(info.value)
    assert capfd.readouterr().err == ""  # no HDF5 error stack
    assert kind == "directory" or not target.exists() or target.read_bytes() == _not_hdf5_bytes(kind)


def test_file_locked_by_another_process(tmp_path, capfd):
    path = str(tmp_path / "db.h5")
    new_store(path).close()
    holder = subprocess.Popen([sys.executable, "-c", HOLD_OPEN, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        capfd.readouterr()
        with pytest.raises(RuntimeError, match=f"Cannot open '{path}' for writing: unable to lock file"):
            korvaneLib.FingerprintStore(path, mode="a")
        assert capfd.readouterr().err == ""
    finally:
        holder.communicate("")


HOLD_OPEN = """
import sys, h5py
f = h5py.File(sys.argv[1], "a")
print("open", flush=True)
sys.stdin.read()
"""


def test_writing_to_a_read_only_store_says_so(path, capfd):
    new_store(path).close()
    store = korvaneLib.FingerprintStore(path, mode="r")
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=f"'{path}' is opened read-only; fingerprints cannot be appended"):
        store.append_fingerprints([("A", ones(3), "C")])
    with pytest.raises(RuntimeError, match=f"^HDF5 error on '{path}': no write intent on file$"):
        store.set_magic_number()
    assert capfd.readouterr().err == ""


def test_one_writer_per_file_in_a_process(tmp_path):
    path = str(tmp_path / "db.h5")
    link = tmp_path / "link.h5"
    first = new_store(path)
    first.append_fingerprints([("A", ones(3), "C")])
    os.symlink(path, link)
    for other, mode in [(path, "a"), (str(link), "a"), (path, "w")]:
        with pytest.raises(RuntimeError, match="is already open for writing in this process; close that store first"):
            korvaneLib.FingerprintStore(other, mode=mode)
    reader = korvaneLib.FingerprintStore(path, mode="r")  # reading is fine
    reader.close()
    first.append_fingerprints([("B", ones(40), "N")])  # untouched by the refused openings
    first.perform_clustering_write()
    first.close()
    second = korvaneLib.FingerprintStore(path, mode="a")
    second.append_fingerprints([("D", ones(70), "O")])
    second.perform_clustering_write()
    second.close()
    engine = korvaneLib.FPSearchEngineBase(path)
    assert [engine._search(ones(n), 0.99, 5) for n in (3, 40, 70)] == [[("A", 1.0)], [("B", 1.0)], [("D", 1.0)]]
    engine.close()


def test_hdf5_diagnostics_on_request(tmp_path):
    code = f"import korvaneLib\ntry:\n    korvaneLib.FingerprintStore({str(tmp_path / 'none.h5')!r})\nexcept RuntimeError:\n    pass"
    for env, shown in [({}, False), ({"KORVANE_HDF5_DIAGNOSTICS": "1"}, True)]:
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              env={**os.environ, **env})
        assert proc.returncode == 0
        assert ("HDF5-DIAG" in proc.stderr) == shown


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
def test_smiles_length_limit(path, capfd, length, stored):
    smiles = "C" * length
    store = new_store(path)
    store.append_fingerprints([("A", ones(4), smiles)])
    assert store.get_smiles_for_id("A") == (smiles if stored else "")
    warning = ("Warning: the SMILES of molecule 'A' has 1024 bytes, more than the 1023 that fit; "
               "it is stored as the empty text\n")
    assert capfd.readouterr().err == ("" if stored else warning)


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


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_every_id_search_reports_looks_up_its_molecule(path, capfd, mode):
    long_ids = {  # stored ID -> what search reports with the default 15-byte ID area
        "CHEMBL1234567890123": "CHEMBL123456789",
        "é" * 8: "é" * 7,            # 16 bytes: cut before the character that does not fit
        "AMBIG-123456789-x": "AMBIG-123456789",
        "AMBIG-123456789-y": "AMBIG-123456789",
    }
    store = new_store(path)
    store.append_fingerprints([(mol_id, ones(10 + i), f"S{i}") for i, mol_id in enumerate(long_ids)])
    err = capfd.readouterr().err
    assert err == ("Warning: 4 molecule IDs are longer than the 15 bytes that search reports; "
                   "'CHEMBL1234567890123' is reported as 'CHEMBL123456789' (look-up answers both)\n")
    store.perform_clustering_write()
    store.close()
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    for i, (mol_id, reported) in enumerate(long_ids.items()):
        assert engine._search(ones(10 + i), 0.99, 1) == [(reported, 1.0)]
        assert engine.fp_store.get_smiles_for_id(mol_id) == f"S{i}"  # the table keeps the whole ID
        if not reported.startswith("AMBIG"):
            assert engine.fp_store.get_smiles_for_id(reported) == f"S{i}"
    # Two stored IDs share one reported form: look-up cannot tell which is meant.
    assert engine.fp_store.get_smiles_for_id("AMBIG-123456789") == ""
    engine.close()


def test_ids_cut_inside_a_character_by_older_files_still_come_back(path):
    """Files written before IDs were cut on character boundaries hold 16
    bytes of "é" * 8 in the ID area; search reads 15 of them."""
    store = new_store(path)
    store.append_fingerprints([("é" * 8, ones(10), "C")])
    store.perform_clustering_write()
    store.close()
    old_area = np.frombuffer(("é" * 8).encode(), dtype=np.uint64)
    with h5py.File(path, "a") as f:
        for name in ("cfpData", "clusters/fpArrayInCluster"):
            data = f[f"popCountBins/popCountBin_10/{name}"]
            data[:2] = old_area
    for mode in ("memory", "disk"):
        engine = korvaneLib.FPSearchEngineBase(path, mode)
        ((mol_id, score),) = engine._search(ones(10), 0.99, 5)
        assert (mol_id, score) == ("é" * 7 + "\ufffd", 1.0)
        assert engine.fp_store.get_smiles_for_id(mol_id) == "C"
        engine.close()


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
    lambda s: s.delete_fingerprints(["A"]),
    lambda s: s.update_molecules([("A", "1", "C")]),
    lambda s: s.begin_write(),
    lambda s: s.commit_write(),
    lambda s: s.undo_write(),
    lambda s: s.load_data_in_memory(True),
])
def test_closed_store_refuses_every_operation(path, call):
    store = new_store(path)
    store.close()
    with pytest.raises(RuntimeError, match="The fingerprint store is closed"):
        call(store)
    store.close()  # a second close does nothing


def test_methods_in_binding_order():
    # Their docstrings and signatures: test_module.py.
    S = korvaneLib.FingerprintStore
    methods = [name for name in vars(S) if not name.startswith("_") and callable(getattr(S, name))]
    assert methods == ["set_info", "append_fingerprints", "perform_clustering_write", "redo_clustering_write",
                       "magic_number_exists", "set_magic_number", "get_smiles_for_id",
                       "build_mol_id_to_index_map", "build_mol_id_index_table", "update_fingerprints",
                       "update_molecules", "begin_write", "commit_write", "undo_write",
                       "delete_fingerprints", "load_data_in_memory", "close"]


@pytest.mark.parametrize("call", [
    lambda s: s.redo_clustering_write(threshold=0.5),
    lambda s: s.load_data_in_memory(),
    lambda s: s.set_info(info="x"),
])
def test_methods_take_positional_arguments_only(path, call):
    with pytest.raises(TypeError):
        call(new_store(path))
