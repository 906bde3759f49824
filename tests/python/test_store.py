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
                       "delete_fingerprints", "load_data_in_memory", "close", "append_arrays", "live_ids",
                       "read_rows", "statistics"]


@pytest.mark.parametrize("call", [
    lambda s: s.redo_clustering_write(threshold=0.5),
    lambda s: s.load_data_in_memory(),
    lambda s: s.set_info(info="x"),
])
def test_methods_take_positional_arguments_only(path, call):
    with pytest.raises(TypeError):
        call(new_store(path))


# ---- reading the molecules --------------------------------------------------

def words_of(bits):
    """A bit string as a record's fingerprint words: character 0 is the
    highest bit of word 0."""
    return np.array([int(bits[i:i + 64], 2) for i in range(0, len(bits), 64)], dtype=np.uint64)


def table_rows(path):
    with h5py.File(path, "r") as f:
        return f["MoleculeDataTable"][()]


@pytest.fixture
def changed(path):
    """A file after appends, a delete and an update: (path, the live
    molecules' (ID, bits, SMILES) by ID)."""
    held = {"A": ones(5), "B": ones(3), "C": ones(5), b"\xffbad": ones(7), "Z": "0" * 1024, "E": ones(40)}
    smiles = {"E": "C" * 1024}  # too long to store
    store = new_store(path, cluster_threshold=0.6)
    store.append_fingerprints([(i, bits, smiles.get(i, f"S-{i!s}")) for i, bits in list(held.items())[:4]])
    store.append_fingerprints([(i, bits, smiles.get(i, f"S-{i!s}")) for i, bits in list(held.items())[4:]])
    store.perform_clustering_write()
    assert store.delete_fingerprints(["B"]) == 1
    store.update_molecules([("C", ones(9), "S-moved")])  # to another bin
    store.close()
    del held["B"]
    held["C"] = ones(9)
    return path, held


def test_live_ids_and_rows_are_the_tables_live_molecules(changed, capfd):
    path, held = changed
    rows = table_rows(path)
    live = rows[rows["popcount"] >= 0]  # the table's deleted-row mark is -1
    store = korvaneLib.FingerprintStore(path, mode="r")
    assert store.table_rows == len(rows) == 6  # the update moved C's record, not its row
    assert store.live_ids().tolist() == live["ID"].tolist()
    whole = store.read_rows(0, 100)
    assert whole["ids"].tolist() == live["ID"].tolist()
    assert whole["popcounts"].dtype == np.int32 and whole["popcounts"].tolist() == live["popcount"].tolist()
    assert whole["smiles"].tolist() == live["SMILES"].tolist() and b"" in whole["smiles"].tolist()
    assert whole["fps"].dtype == np.uint64 and whole["fps"].shape == (len(live), 16)
    for mol_id, words in zip(whole["ids"].tolist(), whole["fps"]):
        key = mol_id if mol_id == b"\xffbad" else mol_id.decode()
        assert (words == words_of(held[key])).all(), mol_id
    # Blocks of any size make up the whole; a block past the end is empty.
    for count in (1, 2, 3):
        blocks = [store.read_rows(start, count) for start in range(0, store.table_rows, count)]
        for key in ("ids", "popcounts", "smiles"):
            assert np.concatenate([b[key] for b in blocks]).tolist() == whole[key].tolist()
        assert (np.concatenate([b["fps"] for b in blocks]) == whole["fps"]).all()
    assert store.read_rows(0, 1)["ids"].tolist() == []  # row 0 is B's tombstone
    bare = store.read_rows(0, 100, smiles=False, fps=False)
    assert sorted(bare) == ["ids", "popcounts"] and bare["ids"].tolist() == whole["ids"].tolist()
    past = store.read_rows(6, 10)
    assert past["ids"].shape == (0,) and past["fps"].shape == (0, 16)
    store.close()
    assert capfd.readouterr().err == ""


def swap_fp_index(f):
    rows = f["MoleculeDataTable"][()]
    a, b = [i for i, r in enumerate(rows) if r["popcount"] == 5][:2]
    rows["fpIndex"][a], rows["fpIndex"][b] = rows["fpIndex"][b], rows["fpIndex"][a]
    f["MoleculeDataTable"][...] = rows


def set_fp_index(value):
    def mutate(f):
        rows = f["MoleculeDataTable"][()]
        rows["fpIndex"][0] = value
        f["MoleculeDataTable"][...] = rows
    return mutate


def set_record_popcount(f):
    data = f["popCountBins/popCountBin_5/cfpData"]
    words = data[()]
    words[18] = 6
    data[...] = words


@pytest.mark.parametrize("mutate, message", [
    (set_fp_index(10**6), "a row of bin 3 points past its records"),
    (set_fp_index(5), "a row of bin 3 points past its records"),
    (swap_fp_index, "the row of molecule '[AC]' points at the record of '[AC]' in popCountBin_5/cfpData"),
    (set_record_popcount, "the row of molecule '[AC]' points at a record of popcount 6, not 5"),
])
def test_rows_that_point_elsewhere_are_refused(path, mutate, message):
    store = new_store(path)
    store.append_fingerprints([("A", ones(5), "a"), ("B", ones(3), "b"), ("C", ones(5), "c")])
    store.close()
    with h5py.File(path, "a") as f:
        mutate(f)
    store = korvaneLib.FingerprintStore(path, mode="r")
    with pytest.raises(RuntimeError, match=f"^Invalid database file '{path}': {message}$"):
        store.read_rows(0, 10)
    assert store.read_rows(0, 10, fps=False)["ids"].tolist() == [b"B", b"A", b"C"]  # the rows alone are fine
    store.close()


def statistics_of(path):
    """What `korvane info` shows of bins and clusters, read with h5py."""
    with h5py.File(path, "r") as f:
        record = int(f.attrs["CFPSize"])
        bins = f.get("popCountBins", {})
        popcounts = [int(name.rsplit("_", 1)[1]) for name in bins]
        sizes = [np.diff(np.concatenate([[0], g["clusters/clusterFP"][::record].astype(np.int64)])) // record
                 for g in bins.values() if "clusters" in g and "clusterFP" in g["clusters"]]
    return {"popcount_bins": len(popcounts), "popcount_min": min(popcounts, default=None),
            "popcount_max": max(popcounts, default=None), "clustered_bins": len(sizes),
            "clusters": sum(len(s) for s in sizes), "clustered_molecules": int(sum(s.sum() for s in sizes)),
            "largest_cluster": max((int(s.max()) for s in sizes), default=0)}


def test_statistics(clustered_db, changed, tmp_path):
    empty = str(tmp_path / "empty.h5")
    new_store(empty).close()
    for path in (clustered_db[0], changed[0], empty):
        store = korvaneLib.FingerprintStore(path, mode="r")
        assert store.statistics() == statistics_of(path), path
        store.close()
    store = korvaneLib.FingerprintStore(clustered_db[0], mode="r")
    assert store.statistics()["clustered_molecules"] == len(clustered_db[2])
    store.close()
    store = korvaneLib.FingerprintStore(empty, mode="r")
    assert store.statistics()["popcount_min"] is None
    store.close()


# ---- appending words ----------------------------------------------------------

def contents(path):
    """Every dataset and attribute of a file, as plain values."""
    found = {}

    def visit(name, obj):
        attrs = {k: np.asarray(v).tolist() for k, v in obj.attrs.items()}
        found[name] = (obj[()].tolist() if isinstance(obj, h5py.Dataset) else None, attrs)

    with h5py.File(path, "r") as f:
        visit("/", f)
        f.visititems(visit)
    return found


def test_append_arrays_stores_what_append_fingerprints_stores(tmp_path, capfd):
    mols = molecules(np.random.default_rng(5).random((60, 1024)) < 0.1) + [
        ("CHEMBL1234567890123", ones(9), "C" * 1024),  # cut in the record, SMILES too long
        ("é" * 8, ones(9), "N"), ("Z", "0" * 1024, "Z"), (b"\xffbad", ones(9), b"S\xfe")]
    words = np.array([words_of(bits) for _, bits, _ in mols])
    by_bits, by_words = str(tmp_path / "bits.h5"), str(tmp_path / "words.h5")
    store = new_store(by_bits)
    store.append_fingerprints(mols[:30])
    store.append_fingerprints(mols[30:])
    store.close()
    said = capfd.readouterr()
    store = new_store(by_words)
    store.append_arrays([m[0] for m in mols[:30]], words[:30], [m[2] for m in mols[:30]])
    store.append_arrays([m[0] for m in mols[30:]], words[30:], [m[2] for m in mols[30:]])
    store.close()
    assert capfd.readouterr() == said and "SMILES of molecule 'CHEMBL1234567890123'" in said.err
    assert contents(by_words) == contents(by_bits)


@pytest.mark.parametrize("ids, fps, smiles, match", [
    (["A", "B"], np.zeros((2, 16), dtype=np.int64), ["a", "b"], "uint64 NumPy array of shape \\(n, 16\\).*int64"),
    (["A", "B"], np.zeros((2, 16), dtype=">u8"), ["a", "b"], "uint64.*>u8"),
    (["A", "B"], np.zeros((2, 8), dtype=np.uint64), ["a", "b"], "8 words \\(512 bits\\) given; the file holds 1024"),
    (["A", "B"], np.zeros(32, dtype=np.uint64), ["a", "b"], "not an array of shape \\(32,\\)"),
    (["A", "B"], np.zeros((2, 32), dtype=np.uint64)[:, ::2], ["a", "b"], "not a strided view"),
    (["A", "B"], [[0] * 16] * 2, ["a", "b"], "not list"),
    (["A", "B"], np.zeros((3, 16), dtype=np.uint64), ["a", "b"], "got 2 IDs, 3 fingerprints and 2 SMILES"),
    (["A", "B"], np.zeros((2, 16), dtype=np.uint64), ["a"], "got 2 IDs, 2 fingerprints and 1 SMILES"),
    (["A", "B\0"], np.zeros((2, 16), dtype=np.uint64), ["a", "b"], "molecule ID 'B\\\\x00' contains a NUL"),
])
def test_append_arrays_refuses_what_it_cannot_store(path, ids, fps, smiles, match):
    store = new_store(path)
    with pytest.raises(ValueError, match=match):
        store.append_arrays(ids, fps, smiles)
    assert store.num_mols == 0
    store.close()
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == []


def test_append_arrays_to_a_read_only_store(path, capfd):
    new_store(path).close()
    store = korvaneLib.FingerprintStore(path, mode="r")
    with pytest.raises(RuntimeError, match="is opened read-only; fingerprints cannot be appended"):
        store.append_arrays(["A"], np.zeros((1, 16), dtype=np.uint64), ["a"])
    store.append_arrays([], np.zeros((0, 16), dtype=np.uint64), [])  # nothing to append: the same warning
    assert capfd.readouterr().err == "Warning: No fingerprints to append!\n"
    store.close()


# ---- one rule for IDs -----------------------------------------------------------

LAYOUT = korvaneLib.RecordLayout.for_new_file(15, 1024)


@pytest.mark.parametrize("mol_id, problem", [
    ("CHEMBL25", ""),
    ("CHEMBL1234567890123", ""),      # longer than the 15 bytes search reports
    ("é" * 8, ""),                    # a character across the cut
    (b"ab\xffcd", ""),                # not UTF-8
    (b"ABCDEFGHIJKLMN\xff\xfe", ""),  # not UTF-8, across the cut
    ("a\0b", "contains a NUL character"),
    ("x" * 64, "has 64 bytes; the limit is 63"),
    (b"\xff" * 64, "has 64 bytes; the limit is 63"),  # named in the error as text
])
def test_one_id_rule_for_append_update_delete_and_look_up(path, capfd, mol_id, problem):
    assert korvaneLib.RecordLayout.id_problem(mol_id) == problem
    store = new_store(path, cluster_threshold=0.6)
    store.append_fingerprints([("other", ones(30), "O")])
    if problem:
        for write in (store.append_fingerprints, store.update_fingerprints):
            with pytest.raises(ValueError, match=f"^molecule ID '.*' {problem}$"):
                write([(mol_id, ones(10), "S")])
        assert store.num_mols == 1
        assert store.delete_fingerprints([mol_id]) == 0
        assert store.get_smiles_for_id(mol_id) == "" and store._look_up(mol_id) is None
        store.close()
        return
    store.append_fingerprints([(mol_id, ones(10), "S")])
    store.perform_clustering_write()
    reported = LAYOUT.reported_id(mol_id)
    store.close()
    engine = korvaneLib.FPSearchEngineBase(path)
    assert engine._search(ones(10), 0.99, 5) == [(reported, 1.0)]  # what the package's rule says
    engine.close()

    store = korvaneLib.FingerprintStore(path, mode="a", cluster_threshold=0.6)
    for name in {mol_id, reported}:  # by the stored ID and by the reported one
        assert store.get_smiles_for_id(name) == "S" and store._look_up(name) == (ones(10), "S")
    # An update through the reported form changes the stored molecule; its ID stays.
    store.update_fingerprints([(reported, ones(12), "T")])
    assert store.num_mols == 2
    full = mol_id if isinstance(mol_id, bytes) else mol_id.encode()
    assert sorted(store.live_ids().tolist()) == sorted([b"other", full])
    assert store._look_up(mol_id) == (ones(12), "T")
    store.close()
    engine = korvaneLib.FPSearchEngineBase(path)
    assert engine._search(ones(12), 0.99, 5) == [(reported, 1.0)]
    engine.close()
    # So does a delete: once, however the molecule is named.
    store = korvaneLib.FingerprintStore(path, mode="a")
    assert store.delete_fingerprints([reported, mol_id]) == 1
    assert store.num_mols == 1 and store._look_up(mol_id) is None
    store.close()


def test_a_form_two_ids_share_names_neither(path):
    import korvane

    store = new_store(path)
    store.append_fingerprints([("AMBIG-123456789-x", ones(10), "X"), ("AMBIG-123456789-y", ones(11), "Y"),
                               ("CHEMBL1234567890123", ones(12), "C")])
    assert store.delete_fingerprints(["AMBIG-123456789"]) == 0
    assert store.get_smiles_for_id("AMBIG-123456789") == ""
    store.close()
    # The package finds what the store finds, by the same rule.
    report = korvane.delete_molecules(path, ["AMBIG-123456789", "CHEMBL123456789", "nope"])
    assert (report.deleted, report.missing) == (1, ["AMBIG-123456789", "nope"])
