"""Updating fingerprints in place, moving them between bins, appending
unknown molecules, and re-clustering the touched bins."""
import h5py
import numpy as np
import pytest

import korvaneLib
from conftest import bit_string, build_store

CFP = 19


def fp(positions):
    bits = np.zeros(1024, dtype=bool)
    bits[list(positions)] = True
    return bit_string(bits)


BASE = {  # molecule -> set bits; A, B and C share bin 30, D sits in bin 31
    "A": range(0, 30), "B": range(100, 130), "C": range(200, 230), "D": range(300, 331),
}


@pytest.fixture
def db(tmp_path):
    path = build_store(tmp_path / "db.h5", [(k, fp(v), f"smiles-{k}") for k, v in BASE.items()], threshold=0.7)
    return path


def rows(path):
    with h5py.File(path, "r") as f:
        return [(r["ID"].decode(), int(r["popcount"]), int(r["fpIndex"]), r["SMILES"].decode())
                for r in f["MoleculeDataTable"][()]]


def record(path, popcount, offset):
    with h5py.File(path, "r") as f:
        return f[f"popCountBins/popCountBin_{popcount}/cfpData"][offset:offset + CFP]


def update(path, mols, capfd=None):
    store = korvaneLib.FingerprintStore(path, mode="a")
    if capfd:
        capfd.readouterr()
    store.update_fingerprints(mols)
    store.close()
    return capfd.readouterr() if capfd else None


def clustered_bins(out):
    return [int(line.split(";")[0].split()[1]) for line in out.splitlines() if line.startswith("PopCount: ")]


def search(path, positions, threshold=0.99):
    engine = korvaneLib.FPSearchEngineBase(path)
    try:
        return engine._search(fp(positions), threshold, 100)
    finally:
        engine.close()


def test_identical_fingerprint_writes_nothing_but_reclusters(db, capfd):
    before = rows(db)
    with h5py.File(db, "r") as f:
        cfp_before = f["popCountBins/popCountBin_30/cfpData"][()]
    out = update(db, [("A", fp(BASE["A"]), "ignored")], capfd)
    assert clustered_bins(out.out) == [30]
    assert rows(db) == before
    with h5py.File(db, "r") as f:
        np.testing.assert_array_equal(f["popCountBins/popCountBin_30/cfpData"][()], cfp_before)


def test_same_popcount_rewrites_in_place(db, capfd):
    (row_before,) = [r for r in rows(db) if r[0] == "B"]
    new = range(500, 530)
    out = update(db, [("B", fp(new), "new-smiles")], capfd)
    assert clustered_bins(out.out) == [30]
    assert [r for r in rows(db) if r[0] == "B"] == [row_before]  # same offset, old SMILES kept
    assert search(db, new) == [("B", 1.0)]
    assert search(db, BASE["B"]) == []


def test_popcount_change_moves_the_record(db, capfd):
    table = rows(db)
    row_no = [r[0] for r in table].index("C")
    _, _, old_offset, _ = table[row_no]
    with h5py.File(db, "r") as f:
        bin31_len = f["popCountBins/popCountBin_31/cfpData"].shape[0]
    new = range(600, 631)
    out = update(db, [("C", fp(new), "moved")], capfd)
    assert clustered_bins(out.out) == [30, 31]

    tomb = record(db, 30, old_offset)
    assert tomb[:2].tobytes().rstrip(b"\0") == b"C" and not tomb[2:].any()
    assert rows(db)[row_no] == ("C", 31, bin31_len, "moved")
    moved = record(db, 31, bin31_len)
    assert moved[18] == 31 and moved[:2].tobytes().rstrip(b"\0") == b"C"
    assert search(db, new) == [("C", 1.0)]
    assert search(db, BASE["C"]) == []


def test_move_into_a_new_bin(db):
    update(db, [("A", fp(range(700, 745)), "x")])
    with h5py.File(db, "r") as f:
        assert list(f["popCountArray"][()]) == [30, 31, 45]
    assert search(db, range(700, 745)) == [("A", 1.0)]


def test_unknown_molecules_are_appended(db, capfd):
    out = update(db, [("N1", fp(range(800, 812)), "n1"), ("N2", fp(range(850, 862)), "n2")], capfd)
    assert "Molecule id 'N1' not found in molecule data table" in out.err
    assert "Molecule id 'N2' not found in molecule data table" in out.err
    assert clustered_bins(out.out) == [12]
    assert [r[0] for r in rows(db)][-2:] in (["N1", "N2"], ["N2", "N1"])
    assert search(db, range(800, 812)) == [("N1", 1.0)]


@pytest.mark.parametrize("first, last", [
    (range(400, 430), range(450, 480)),  # both in place
    (range(400, 440), range(450, 500)),  # both move the molecule, to different bins
    (range(400, 440), range(450, 480)),  # a move, then back to its own bin
])
def test_same_id_twice_the_last_occurrence_wins(db, first, last):
    update(db, [("A", fp(first), "x"), ("A", fp(last), "y")])
    assert search(db, first) == []
    assert search(db, last) == [("A", 1.0)]
    assert [r[0] for r in rows(db)].count("A") == 1
    engine = korvaneLib.FPSearchEngineBase(db)
    everything = [h[0] for h in engine._search(fp(range(1000)), 0.0, 1000)]
    engine.close()
    assert sorted(everything) == ["A", "B", "C", "D"]  # each molecule live once


def test_many_moves_read_the_table_once(tmp_path, capfd):
    n = 1000
    mols = [(f"M{i}", fp(range(i % 900, i % 900 + 20)), "C") for i in range(n)]
    path = build_store(tmp_path / "db.h5", mols, threshold=0.7)
    moved = [(f"M{i}", fp(range(i % 900, i % 900 + 21)), "C") for i in range(n)]
    out = update(path, moved, capfd)
    assert out.out.count(" Building map for molecule Id to index in molecule data table...") == 1
    assert clustered_bins(out.out) == [20, 21]
    engine = korvaneLib.FPSearchEngineBase(path)
    assert sorted(engine._search(fp(range(5, 26)), 0.99, 10)) == [("M5", 1.0), ("M905", 1.0)]
    assert engine.fp_store.get_smiles_for_id("M999") == "C"


def test_read_only_store_refuses_updates(db, capfd):
    store = korvaneLib.FingerprintStore(db, mode="r")
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="read-only"):
        store.update_fingerprints([("A", fp(BASE["A"]), "x")])
    with pytest.raises(RuntimeError, match="read-only"):
        store.update_fingerprints([])
    assert "not found" not in capfd.readouterr().err


def test_updates_validate_before_writing(db):
    before = rows(db)
    store = korvaneLib.FingerprintStore(db, mode="a")
    with pytest.raises(ValueError, match="stoull"):
        store.update_fingerprints([("A", fp(range(3)), "x"), ("B", "nope", "y")])
    with pytest.raises(TypeError):
        store.update_fingerprints([("A", fp(range(3)))])
    store.close()
    assert rows(db) == before


@pytest.mark.parametrize("seed", range(3))
def test_every_molecule_finds_itself_after_any_mix_of_writes(tmp_path, seed):
    """Appends (into new and clustered bins), updates (in place, moves, the
    same ID twice, unknown IDs) and clustering runs in a random order; after
    a last clustering run every stored molecule is found by its own
    fingerprint, once."""
    rng = np.random.default_rng(seed)
    path = str(tmp_path / "db.h5")
    live = {}

    def random_fp():
        return fp(rng.choice(1024, int(rng.integers(20, 40)), replace=False))

    store = korvaneLib.FingerprintStore(path, mode="w", cluster_threshold=0.5)
    for step in range(12):
        action = rng.choice(["append", "update", "cluster", "redo", "reopen"])
        if action == "append":
            batch = [(f"M{len(live) + i}", random_fp(), "C") for i in range(int(rng.integers(1, 30)))]
            store.append_fingerprints(batch)
            live.update({m[0]: m[1] for m in batch})
        elif action == "update" and live:
            ids = list(rng.choice(sorted(live), int(rng.integers(1, 10))))
            batch = [(i, random_fp(), "U") for i in ids + ids[:2] + [f"new{step}"]]
            store.update_fingerprints(batch)
            live.update({m[0]: m[1] for m in batch})
        elif action == "cluster":
            store.perform_clustering_write()
        elif action == "redo":
            store.redo_clustering_write(float(rng.choice([0.5, 0.7])))
        else:
            store.close()
            store = korvaneLib.FingerprintStore(path, mode="a")
    store.perform_clustering_write()
    store.close()

    for mode in ("memory", "disk"):
        engine = korvaneLib.FPSearchEngineBase(path, mode)
        everything = [h[0] for h in engine._search(fp(range(1024)), 0.0, 100000)]
        assert sorted(everything) == sorted(live)
        for mol_id, bits in live.items():
            assert mol_id in [h[0] for h in engine._search(bits, 0.99, 100)]
        engine.close()


# ---- new SMILES -------------------------------------------------------------

@pytest.mark.parametrize("mol_id, bits, moves", [
    ("B", BASE["B"], False),        # the same fingerprint
    ("B", range(500, 530), False),  # rewritten in place
    ("C", range(600, 631), True),   # moved to bin 31
])
def test_update_molecules_stores_the_new_smiles(db, mol_id, bits, moves):
    (before,) = [r for r in rows(db) if r[0] == mol_id]
    store = korvaneLib.FingerprintStore(db, mode="a")
    store.update_molecules([(mol_id, fp(bits), "new-smiles"), ("N", fp(range(800, 812)), "n")])
    assert store.get_smiles_for_id(mol_id) == "new-smiles"
    store.close()
    (after,) = [r for r in rows(db) if r[0] == mol_id]
    assert after[3] == "new-smiles"
    assert (after[1:3] != before[1:3]) == moves
    assert search(db, bits) == [(mol_id, 1.0)]
    assert rows(db)[-1][::3] == ("N", "n")
    # update_fingerprints keeps a stored SMILES where the popcount stays.
    store = korvaneLib.FingerprintStore(db, mode="a")
    store.update_fingerprints([(mol_id, fp(bits), "other")])
    assert store.get_smiles_for_id(mol_id) == "new-smiles"
    store.close()


def test_the_package_update_stores_the_new_smiles(tmp_path, capfd):
    pytest.importorskip("rdkit")
    import korvane
    from korvane.cli import main

    (tmp_path / "mols.smi").write_text("CCO ethanol\nc1ccccc1 benzene\nCCN ethylamine\n")
    db = tmp_path / "db.h5"
    korvane.build_database(tmp_path / "mols.smi", db)
    (tmp_path / "more.smi").write_text("OCC ethanol\n")  # the same molecule, written otherwise
    korvane.add_molecules(db, tmp_path / "more.smi", update=True)
    (tmp_path / "again.smi").write_text("c1ccccc1C benzene\n")
    assert main(["add", str(db), str(tmp_path / "again.smi"), "--update"]) == 0
    # Fingerprints carry no SMILES: the stored one stays.
    bits = korvane.Fingerprinter(korvane.FingerprintParams()).bit_string("CCCN")
    korvane.add_molecules(db, [("ethylamine", bits)], update=True)
    store = korvaneLib.FingerprintStore(str(db), mode="r")
    assert [store.get_smiles_for_id(i) for i in ("ethanol", "benzene", "ethylamine")] == ["OCC", "c1ccccc1C", "CCN"]
    store.close()
