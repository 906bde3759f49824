"""Deleting molecules: gone from every kind of search in both modes, unknown
to look-up, counted out of num_mols, and addable again under the same ID;
the native call, the package's delete_molecules and `korvane delete`."""
import h5py
import numpy as np
import pytest

import korvaneLib
from conftest import bit_string, build_store

import korvane
from korvane.cli import main


def fp(positions):
    bits = np.zeros(1024, dtype=bool)
    bits[list(positions)] = True
    return bit_string(bits)


BASE = {  # A, B and C share bin 30; D is alone in bin 31, E alone in bin 12
    "A": range(0, 30), "B": range(100, 130), "C": range(200, 230), "D": range(300, 331), "E": range(400, 412),
}
EVERYTHING = fp(range(1024))


@pytest.fixture
def db(tmp_path):
    return build_store(tmp_path / "db.h5", [(k, fp(v), f"smiles-{k}") for k, v in BASE.items()], threshold=0.7)


def delete(path, ids):
    store = korvaneLib.FingerprintStore(path, mode="a")
    try:
        return store.delete_fingerprints(ids)
    finally:
        store.close()


def table(path):
    with h5py.File(path, "r") as f:
        return [(r["ID"].decode(), int(r["popcount"]), r["SMILES"].decode()) for r in f["MoleculeDataTable"][()]]


SEARCHES = {  # how each search is asked, returning one hit list
    "search": lambda e, q, t: e._search(q, t, 100),
    "batch_search": lambda e, q, t: e._batch_search([EVERYTHING, q], t, 100)[1],
    "top_k": lambda e, q, t: e._top_k(q, 100, t),
    "batch_top_k": lambda e, q, t: e._batch_top_k([q, EVERYTHING], 100, t)[0],
}


@pytest.mark.parametrize("search", SEARCHES)
@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_deleted_molecules_are_found_by_no_search(db, mode, search):
    # B shares its bin with live molecules; D and E leave their bins empty.
    assert delete(db, ["B", "D", "E"]) == 3
    engine = korvaneLib.FPSearchEngineBase(db, mode)
    try:
        ask = SEARCHES[search]
        assert sorted(h[0] for h in ask(engine, EVERYTHING, 0.0)) == ["A", "C"]
        for mol_id in ("B", "D", "E"):
            assert mol_id not in [h[0] for h in ask(engine, fp(BASE[mol_id]), 0.0)]
            assert ask(engine, fp(BASE[mol_id]), 0.5) == []
        for mol_id in ("A", "C"):
            assert mol_id in [h[0] for h in ask(engine, fp(BASE[mol_id]), 0.99)]
        assert engine.num_mols == 2
    finally:
        engine.close()


def test_deleted_molecules_are_unknown_to_look_up(db):
    assert delete(db, ["B"]) == 1
    for mode in ("a", "r"):
        store = korvaneLib.FingerprintStore(db, mode=mode)
        assert [store.get_smiles_for_id(i) for i in "ABC"] == ["smiles-A", "", "smiles-C"]
        assert store.num_mols == 4
        store.close()
    # The row stays as a tombstone: the table's mark for deleted rows, no SMILES.
    assert [r for r in table(db) if r[0] == "B"] == [("B", -1, "")]
    with h5py.File(db, "r") as f:
        assert f.attrs["deletedMolecules"] == 1
        assert f["MoleculeDataTable"].attrs["deletedRowPopcount"] == -1


def clusters(path):
    """Each bin's clusters as the file holds them, by popcount: where the
    group is and what its datasets hold. Clustering a bin writes a new group
    before it drops the old one, so even clusters that come out the same
    move."""
    with h5py.File(path, "r") as f:
        return {int(name.rsplit("_", 1)[1]): (h5py.h5o.get_info(group["clusters"].id).addr,
                                               {k: d[()].tobytes() for k, d in group["clusters"].items()})
                for name, group in f["popCountBins"].items() if "clusters" in group}


@pytest.mark.parametrize("ids, deleted, live, reclustered", [
    (["B", "B"], 1, 4, {30}),        # once, however often named
    (["nope"], 0, 5, set()),         # unknown
    ([], 0, 5, set()),
    (["B", "nope", "A"], 2, 3, {30}),
    (["a", "B "], 0, 5, set()),      # exact IDs only
])
def test_delete_counts_the_molecules_it_deleted(db, ids, deleted, live, reclustered):
    before, clustered = table(db), clusters(db)
    assert delete(db, ids) == deleted
    store = korvaneLib.FingerprintStore(db, mode="r")
    assert store.num_mols == live
    store.close()
    # Only the bins that lost a molecule are clustered again.
    after = clusters(db)
    assert {p for p in clustered if after.get(p) != clustered[p]} == reclustered
    if not deleted:  # nothing written
        assert table(db) == before
        with h5py.File(db, "r") as f:
            assert "deletedMolecules" not in f.attrs


def test_deleting_twice_deletes_once(db):
    assert delete(db, ["C"]) == 1
    assert delete(db, ["C", "D"]) == 1
    store = korvaneLib.FingerprintStore(db, mode="r")
    assert store.num_mols == 3
    store.close()


def test_read_only_store_refuses_delete(db, capfd):
    before = table(db)
    store = korvaneLib.FingerprintStore(db, mode="r")
    capfd.readouterr()
    for ids in (["A"], []):
        with pytest.raises(RuntimeError, match="is opened read-only; fingerprints cannot be deleted"):
            store.delete_fingerprints(ids)
    assert "not found" not in capfd.readouterr().err
    store.close()
    assert table(db) == before


@pytest.mark.parametrize("how", ["append", "update"])
def test_an_id_deleted_and_added_again_is_its_new_molecule(db, how):
    new = range(500, 540)
    assert delete(db, ["A"]) == 1
    store = korvaneLib.FingerprintStore(db, mode="a")
    if how == "append":
        store.append_fingerprints([("A", fp(new), "new-A")])
        store.perform_clustering_write()
    else:
        store.update_fingerprints([("A", fp(new), "new-A")])
    assert store.get_smiles_for_id("A") == "new-A"
    assert store.num_mols == 5
    store.build_mol_id_index_table()
    store.close()
    assert [r[0] for r in table(db)].count("A") == 2  # the tombstone and the new row

    def check():
        for mode in ("memory", "disk"):
            engine = korvaneLib.FPSearchEngineBase(db, mode)
            assert engine._search(fp(new), 0.99, 10) == [("A", 1.0)]
            assert engine._search(fp(BASE["A"]), 0.5, 10) == []
            assert engine.fp_store.get_smiles_for_id("A") == "new-A"
            engine.close()

    check()  # through the stored ID index
    with h5py.File(db, "a") as f:
        del f["MolIdIndexTable"]
    check()  # through the map built by scanning the table


def test_every_molecule_finds_itself_after_any_mix_with_deletes(tmp_path):
    """Appends, updates, deletes (of live, deleted and unknown IDs), re-adds
    and reopenings in a random order; afterwards every live molecule is
    found by its own fingerprint in both modes and no deleted one by any
    search, and look-up agrees."""
    for seed in range(3):
        rng = np.random.default_rng(seed)
        path = str(tmp_path / f"mix{seed}.h5")
        live, gone = {}, set()

        def random_fp():
            return fp(rng.choice(1024, int(rng.integers(20, 40)), replace=False))

        store = korvaneLib.FingerprintStore(path, mode="w", cluster_threshold=0.5)
        counter = 0
        for step in range(16):
            action = rng.choice(["append", "update", "delete", "delete", "readd", "reopen"])
            if action == "append":
                batch = [(f"M{counter + i}", random_fp(), f"S{counter + i}") for i in range(int(rng.integers(1, 25)))]
                counter += len(batch)
                store.append_fingerprints(batch)
                store.perform_clustering_write()
                live.update({m[0]: (m[1], m[2]) for m in batch})
            elif action == "update" and live:
                batch = [(i, random_fp(), "U") for i in rng.choice(sorted(live), int(rng.integers(1, 6)))]
                store.update_fingerprints(batch)
                # A molecule that keeps its popcount keeps its SMILES.
                live.update({m[0]: (m[1], None) for m in batch})
            elif action == "delete":
                doomed = list(rng.choice(sorted(live), min(len(live), int(rng.integers(1, 8))), replace=False)) \
                    if live else []
                asked = doomed + sorted(gone)[:2] + ["never-stored"]
                assert store.delete_fingerprints(asked) == len(doomed)
                for mol_id in doomed:
                    live.pop(mol_id)
                gone.update(doomed)
            elif action == "readd" and gone:
                back = sorted(gone)[: int(rng.integers(1, 4))]
                batch = [(i, random_fp(), f"again-{i}") for i in back]
                store.append_fingerprints(batch)
                store.perform_clustering_write()
                live.update({m[0]: (m[1], m[2]) for m in batch})
                gone.difference_update(back)
            elif action == "reopen":
                store.close()
                store = korvaneLib.FingerprintStore(path, mode="a")
            assert store.num_mols == len(live)
        # The last write is a delete: nothing but the delete itself reclusters.
        last = sorted(live)[::3]
        assert store.delete_fingerprints(last + ["never-stored"]) == len(last)
        for mol_id in last:
            live.pop(mol_id)
        gone.update(last)
        store.close()

        for mode in ("memory", "disk"):
            engine = korvaneLib.FPSearchEngineBase(path, mode)
            assert sorted(h[0] for h in engine._search(EVERYTHING, 0.0, 100000)) == sorted(live)
            assert not gone & {h[0] for hits in engine._batch_search([EVERYTHING] * 2, 0.0, 100000) for h in hits}
            for mol_id, (bits, smiles) in live.items():
                assert mol_id in [h[0] for h in engine._search(bits, 0.99, 100)]
                if smiles is not None:
                    assert engine.fp_store.get_smiles_for_id(mol_id) == smiles
            for mol_id in gone:
                assert engine.fp_store.get_smiles_for_id(mol_id) == ""
            assert engine.num_mols == len(live)
            engine.close()


# ---- the package and the command line --------------------------------------

def test_delete_molecules_reports_what_it_did_not_find(db):
    report = korvane.delete_molecules(db, ["B", "zz", "B", "A", "yy"])
    assert (report.deleted, report.missing) == (2, ["zz", "yy"])
    assert report.summary().startswith(f"2 molecules deleted from {db} (")
    assert report.summary().endswith("; 2 IDs not found: 'zz', 'yy'")
    with pytest.raises(TypeError, match="a molecule ID is text, not int"):
        korvane.delete_molecules(db, ["C", 3])
    again = korvane.delete_molecules(db, ["A"])
    assert (again.deleted, again.missing) == (0, ["A"])


@pytest.mark.parametrize("args, ids_file, code, out, err", [
    (["B", "D"], None, 0, "2 molecules deleted from {db}", ""),
    (["B"], "C\n\n  E  \n", 0, "3 molecules deleted from {db}", ""),
    ([], "B\n", 0, "1 molecule deleted from {db}", ""),
    (["B", "nope", "other"], None, 1, "1 molecule deleted from {db}",
     "korvane: error: 2 of the 3 IDs name no molecule in {db}: 'nope', 'other'\n"),
    ([], "\n", 1, "", "korvane: error: no molecule IDs in {ids}\n"),
])
def test_delete_command(db, tmp_path, capfd, args, ids_file, code, out, err):
    argv = ["delete", db] + args
    ids = tmp_path / "ids.txt"
    if ids_file is not None:
        ids.write_text(ids_file)
        argv += ["--ids", str(ids)]
    assert main(argv) == code
    got_out, got_err = capfd.readouterr()
    assert got_out.startswith(out.format(db=db)) if out else got_out == ""
    assert got_err == err.format(db=db, ids=ids)


def test_delete_command_needs_ids(db, capfd):
    with pytest.raises(SystemExit) as info:
        main(["delete", db])
    assert info.value.code == 2
    assert "give the IDs to delete, or --ids FILE" in capfd.readouterr().err


def test_delete_command_reads_ids_from_standard_input(db, capfd, monkeypatch):
    import io

    monkeypatch.setattr("sys.stdin", io.StringIO("A\nC\n"))
    assert main(["delete", db, "--ids", "-"]) == 0
    assert capfd.readouterr().out.startswith(f"2 molecules deleted from {db}")


@pytest.mark.parametrize("kind", ["file", "library"])
def test_one_text_names_one_molecule(tmp_path, kind):
    # "AB" is one ID, not the IDs "A" and "B"; bytes are no ID at all.
    path = tmp_path / ("lib" if kind == "library" else "db.h5")
    mols = [("A", fp(range(0, 30))), ("B", fp(range(100, 130))), ("AB", fp(range(200, 230)))]
    korvane.build_database(mols, path, shards=2 if kind == "library" else None)
    delete = korvane.delete_molecules
    if kind == "library":  # through the library's own call too
        from korvane.library import delete_from_library as delete
    report = delete(path, "AB")
    assert (report.deleted, report.missing) == (1, [])
    assert korvane.delete_molecules(path, "nope").missing == ["nope"]
    for ids in (b"A", [b"A"]):
        with pytest.raises(TypeError, match="molecule IDs are text"):
            korvane.delete_molecules(path, ids)
    engine = korvane.open_library(path) if kind == "library" else korvane.FPSearchEngine(path)
    try:
        assert sorted(h[0] for h in engine.search(EVERYTHING, threshold=0.01, limit=10)) == ["A", "B"]
    finally:
        engine.close()


# ---- molecules without a set bit --------------------------------------------

NO_BITS = "0" * 1024


@pytest.fixture
def with_empty(tmp_path):
    """A, B, and Z whose fingerprint has no bit set."""
    mols = [("A", fp(BASE["A"]), "smiles-A"), ("Z", NO_BITS, "smiles-Z"), ("B", fp(BASE["B"]), "smiles-B")]
    return build_store(tmp_path / "db.h5", mols, threshold=0.7)


def live(path):
    store = korvaneLib.FingerprintStore(path, mode="r")
    try:
        return store.num_mols, {i: store.get_smiles_for_id(i) for i in ("A", "B", "Z")}
    finally:
        store.close()


def test_a_molecule_without_bits_is_stored_looked_up_updated_and_deleted(with_empty):
    assert live(with_empty) == (3, {"A": "smiles-A", "B": "smiles-B", "Z": "smiles-Z"})
    assert korvane.modify.live_ids(with_empty) == {"A", "B", "Z"}
    with pytest.raises(korvane.ExistingIDError, match="molecule ID 'Z'"):
        korvane.add_molecules(with_empty, [("Z", NO_BITS)])
    store = korvaneLib.FingerprintStore(with_empty, mode="a")
    store.update_fingerprints([("Z", NO_BITS, "ignored")])  # in place: no second row
    store.close()
    assert [r[0] for r in table(with_empty)].count("Z") == 1
    assert delete(with_empty, ["Z"]) == 1
    assert live(with_empty) == (2, {"A": "smiles-A", "B": "smiles-B", "Z": ""})
    assert delete(with_empty, ["Z"]) == 0
    assert korvane.add_molecules(with_empty, [("Z", fp(range(900, 930)))]).added == 1
    assert live(with_empty)[0] == 3
    with korvane.FPSearchEngine(with_empty) as engine:
        assert engine.search(fp(range(900, 930)), threshold=0.99) == [("Z", 1.0)]


def as_older_file(path):
    """The file as korvane wrote it before deleted rows had a mark of their
    own: popcount 0 on every deleted row, no mark on the table."""
    with h5py.File(path, "a") as f:
        rows = f["MoleculeDataTable"]
        data = rows[()]
        data["popcount"][data["popcount"] < 0] = 0
        rows[...] = data
        del rows.attrs["deletedRowPopcount"]


def test_older_files_keep_their_deleted_rows_deleted(db):
    assert delete(db, ["B"]) == 1
    assert [r for r in table(db) if r[0] == "B"] == [("B", -1, "")]
    as_older_file(db)
    assert korvane.modify.live_ids(db) == {"A", "C", "D", "E"}
    store = korvaneLib.FingerprintStore(db, mode="a")
    assert (store.num_mols, store.get_smiles_for_id("B")) == (4, "")
    assert store.delete_fingerprints(["B"]) == 0
    assert store.delete_fingerprints(["C"]) == 1  # marked as such files mark them
    store.update_fingerprints([("B", fp(range(600, 630)), "again")])  # added afresh
    store.close()
    assert [r for r in table(db) if r[0] in "BC"] == [("B", 0, ""), ("C", 0, ""), ("B", 30, "again")]
    assert live(db)[0] == 4
    with korvane.FPSearchEngine(db) as engine:
        assert sorted(h[0] for h in engine.search(EVERYTHING, threshold=0.01, limit=10)) == ["A", "B", "D", "E"]


def test_a_deleted_row_mark_other_than_its_own_is_refused(db):
    with h5py.File(db, "a") as f:
        f["MoleculeDataTable"].attrs["deletedRowPopcount"] = np.int32(5)
    with pytest.raises(RuntimeError, match="Invalid database file .*deletedRowPopcount.* is 5"):
        korvaneLib.FingerprintStore(db, mode="r")
