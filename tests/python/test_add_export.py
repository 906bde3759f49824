"""Adding molecules to a database in place (`korvane add`, add_molecules)
and exporting it (`korvane export`): its fingerprints as an FPS file
(export_fps), its SMILES and IDs as a file build reads back
(export_smiles)."""
import gzip
import itertools
import os
import stat
from pathlib import Path

import h5py
import numpy as np
import pytest

import korvaneLib
from conftest import bit_string, make_bits, molecules

pytest.importorskip("rdkit")
from rdkit import Chem, DataStructs  # noqa: E402

import korvane  # noqa: E402
from korvane.cli import main  # noqa: E402
from korvane.fingerprints import Fingerprinter, FingerprintParams  # noqa: E402

MOLECULES = "CCO ethanol\nCCN ethylamine\nc1ccccc1 benzene\nCC(=O)O acetic_acid\n"
SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "data" / "moses_sample.smi.gz"


@pytest.fixture
def db(tmp_path):
    (tmp_path / "mols.smi").write_text(MOLECULES)
    korvane.build_database(tmp_path / "mols.smi", tmp_path / "db.h5")
    return tmp_path / "db.h5"


def source(tmp_path, text, name="more.smi"):
    (tmp_path / name).write_text(text)
    return tmp_path / name


def found_by_itself(path, smiles, mode="memory"):
    """The IDs a search with the molecule's own fingerprint finds at 0.99."""
    with korvane.FPSearchEngine(path, mode) as engine:
        return sorted(i for i, _ in engine.search(smiles, threshold=0.99, limit=100))


def rows(path):
    with h5py.File(path, "r") as f:
        return [(r["ID"].decode(), int(r["popcount"]), r["SMILES"].decode()) for r in f["MoleculeDataTable"][()]]


def num_mols(path):
    store = korvaneLib.FingerprintStore(str(path), mode="r")
    try:
        return store.num_mols
    finally:
        store.close()


# ---- adding -----------------------------------------------------------------

def test_add_appends_new_molecules_clusters_them_and_indexes_them(db, tmp_path, capfd):
    report = korvane.add_molecules(db, source(tmp_path, "c1ccncc1 pyridine\nCCCC butane\n"))
    assert (report.added, report.updated, report.molecules) == (2, 0, 2)
    assert report.summary().startswith(f"2 molecules added in {db} (")
    assert num_mols(db) == 6
    for mode in ("memory", "disk"):
        capfd.readouterr()
        assert found_by_itself(db, "c1ccncc1", mode) == ["pyridine"]
        assert found_by_itself(db, "CCO", mode) == ["ethanol"]
        assert "in no cluster" not in capfd.readouterr().err
    with h5py.File(db, "r") as f:  # the stored ID index covers the new rows
        index = f["MolIdIndexTable"]
        assert index.shape[0] == 6 and index.attrs["moleculeRows"] == 6
    store = korvaneLib.FingerprintStore(str(db), mode="r")
    capfd.readouterr()
    assert store.get_smiles_for_id("butane") == "CCCC"
    assert "Building map" not in capfd.readouterr().out  # loaded, not rebuilt
    store.close()


@pytest.mark.parametrize("update", [False, True])
def test_stored_ids_are_refused_unless_updating(db, tmp_path, update):
    more = source(tmp_path, "CCCO ethanol\nCCCl chloropropane\nc1ccccc1C benzene\n")
    before = rows(db)
    if not update:
        with pytest.raises(korvane.ExistingIDError, match=f"^2 molecule IDs are already stored in {db}: "
                                                         "'ethanol' \\(line 1\\); 'benzene' \\(line 3\\)$"):
            korvane.add_molecules(db, more)
        assert rows(db) == before  # nothing written
        return
    report = korvane.add_molecules(db, more, update=True)
    assert (report.added, report.updated) == (1, 2)
    assert report.summary().startswith(f"1 molecule added and 2 updated in {db} (")
    assert num_mols(db) == 5
    for mode in ("memory", "disk"):
        assert found_by_itself(db, "CCCO", mode) == ["ethanol"]
        assert found_by_itself(db, "Cc1ccccc1", mode) == ["benzene"]
        assert found_by_itself(db, "CCO", mode) == []
        assert found_by_itself(db, "CCCl", mode) == ["chloropropane"]


def test_a_deleted_id_is_added_afresh(db, tmp_path):
    assert korvane.delete_molecules(db, ["benzene"]).deleted == 1
    report = korvane.add_molecules(db, source(tmp_path, "c1ccccc1Cl benzene\n"))
    assert (report.added, report.updated) == (1, 0)
    assert found_by_itself(db, "Clc1ccccc1") == ["benzene"]
    assert found_by_itself(db, "c1ccccc1") == []
    assert num_mols(db) == 4


@pytest.mark.parametrize("text, options, error, message", [
    ("CCO a\nCCN a\n", {}, korvane.DuplicateIDError, "duplicate molecule ID 'a' on lines 1, 2"),
    ("CCO " + "x" * 40 + "\n", {}, ValueError, "line 1: molecule ID 'x+' is longer than 15 characters"),
    ("C1CC bad\n", {}, ValueError, "no molecule could be read from .*: 1 unparsable SMILES"),
])
def test_add_checks_its_source_before_writing(db, tmp_path, text, options, error, message):
    before = rows(db)
    with pytest.raises(error, match=message):
        korvane.add_molecules(db, source(tmp_path, text), **options)
    assert rows(db) == before


def test_add_counts_what_it_skips(db, tmp_path):
    report = korvane.add_molecules(db, source(tmp_path, "CCCC butane\nC1CC bad\nCCCCC butane\n"),
                                   duplicates="keep-first")
    assert (report.added, report.failed, report.failed_lines, report.duplicates) == (1, 1, [2], 1)


def test_smiles_need_the_database_to_record_its_fingerprints(tmp_path):
    path = str(tmp_path / "bits.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", fp_params="")
    store.append_fingerprints(molecules(make_bits(5)))
    store.perform_clustering_write()
    store.close()
    with pytest.raises(ValueError, match="records no usable fingerprint parameters"):
        korvane.add_molecules(path, source(tmp_path, "CCO x\n"))
    # Fingerprints given as such need only the length.
    bits = make_bits(2, seed=9)
    report = korvane.add_molecules(path, [("b1", bit_string(bits[0])), ("b2", bit_string(bits[1]))])
    assert report.added == 2 and num_mols(path) == 7


@pytest.mark.parametrize("extra, code, out, err", [
    ([], 1, "", "korvane: error: molecule ID 'ethanol' (line 1) is already stored in {db}; --update gives "
                "stored molecules their new fingerprints\n"),
    (["--update"], 0, "1 molecule added and 1 updated in {db} (", ""),
])
def test_add_command(db, tmp_path, capfd, extra, code, out, err):
    more = source(tmp_path, "CCCO ethanol\nCCCl chloropropane\n")
    capfd.readouterr()
    assert main(["add", str(db), str(more)] + extra) == code
    got_out, got_err = capfd.readouterr()
    assert got_out.startswith(out.format(db=db)) if out else got_out == ""
    assert got_err == err.format(db=db)


# ---- exporting --------------------------------------------------------------

def read_fps(path):
    """(header lines, {ID: bit string}) of an FPS file, decoded as chemfp
    documents it: bit i is bit i % 8 of byte i // 8."""
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "rt") as handle:
        lines = handle.read().splitlines()
    header = [line for line in lines if line.startswith("#")]
    bits = int(next(h for h in header if h.startswith("#num_bits="))[10:])
    records = {}
    for line in lines[len(header):]:
        digits, mol_id = line.split("\t")
        data = bytes.fromhex(digits)
        assert len(data) == -(-bits // 8)
        records[mol_id] = "".join("1" if data[i // 8] >> (i % 8) & 1 else "0" for i in range(bits))
    return header, records


@pytest.mark.parametrize("name", ["out.fps", "out.fps.gz"])
def test_export_writes_every_live_fingerprint(tmp_path, name):
    mols = molecules(make_bits(300, seed=4), prefix="id ")  # IDs with a space are kept whole
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", cluster_threshold=0.6)
    store.append_fingerprints(mols)
    store.perform_clustering_write()
    assert store.delete_fingerprints([m[0] for m in mols[::7]]) == len(mols[::7])
    store.close()
    assert korvane.export_fps(path, tmp_path / name) == len(mols) - len(mols[::7])
    header, records = read_fps(tmp_path / name)
    assert header == ["#FPS1", "#num_bits=1024", f"#software=korvane/{korvane.__version__}"]
    assert records == {m[0]: m[1] for i, m in enumerate(mols) if i % 7}


KINDS = [  # --fp text, the #type line, how many bits the file has
    ("morgan:radius=2,bits=1024", "RDKit-Morgan/1 radius=2 fpSize=1024 useFeatures=0 useChirality=0 "
                                  "useBondTypes=1 countSimulation=0", 1024),
    ("morgan:radius=3,bits=2048,features=1", "RDKit-Morgan/1 radius=3 fpSize=2048 useFeatures=1 useChirality=0 "
                                             "useBondTypes=1 countSimulation=0", 2048),
    ("rdkit:max_path=6,bits=2048", "RDKit-Fingerprint/2 minPath=1 maxPath=6 fpSize=2048 nBitsPerHash=2 useHs=1 "
                                   "countSimulation=0", 2048),
    ("atompair", "RDKit-AtomPair/2 fpSize=1024 minLength=1 maxLength=30 countSimulation=1", 1024),
    ("torsion:counts=0", "RDKit-Torsion/2 fpSize=1024 targetSize=4 countSimulation=0", 1024),
    ("maccs", "RDKit-MACCS166/2", 166),
]
SMILES = ["CCO", "c1ccccc1O", "CC(=O)Nc1ccc(O)cc1", "CN1C=NC2=C1C(=O)N(C(=O)N2C)C", "OC(=O)c1ccccc1OC(C)=O"]


@pytest.mark.parametrize("fp, fps_type, num_bits", KINDS)
def test_export_of_rdkit_fingerprints_is_what_rdkit_writes(tmp_path, fp, fps_type, num_bits):
    (tmp_path / "mols.smi").write_text("".join(f"{s} m{i}\n" for i, s in enumerate(SMILES)))
    korvane.build_database(tmp_path / "mols.smi", tmp_path / "db.h5", fp=fp)
    korvane.export_fps(tmp_path / "db.h5", tmp_path / "out.fps")
    header, records = read_fps(tmp_path / "out.fps")
    assert header[:3] == ["#FPS1", f"#num_bits={num_bits}", f"#type={fps_type}"]
    fingerprinter = Fingerprinter(FingerprintParams.parse(fp))
    lines = (tmp_path / "out.fps").read_text().splitlines()[len(header):]
    for i, smiles in enumerate(SMILES):
        expected = fingerprinter.bit_string(smiles)
        if num_bits == 166:  # chemfp's MACCS keys: RDKit's bits 1 to 166
            expected = expected[1:167]
        assert records[f"m{i}"] == expected   # ethanol's torsion fingerprint, without a set bit, too
        if fp.startswith("morgan:radius=2"):  # RDKit's own FPS text of the same fingerprint
            vector = DataStructs.CreateFromBitString(fingerprinter.bit_string(smiles))
            assert f"{DataStructs.BitVectToFPSText(vector)}\tm{i}" in lines


@pytest.mark.parametrize("fp", ["morgan:radius=2,bits=1024", "maccs"])
def test_a_database_built_from_an_export_searches_alike(tmp_path, fp):
    with gzip.open(SAMPLE, "rt") as sample:
        lines = list(itertools.islice(sample, 600))
    (tmp_path / "first600.smi").write_text("".join(lines))
    korvane.build_database(tmp_path / "first600.smi", tmp_path / "db.h5", fp=fp)
    korvane.delete_molecules(tmp_path / "db.h5", [lines[10].split()[1]])
    korvane.export_fps(tmp_path / "db.h5", tmp_path / "out.fps.gz")
    korvane.build_database(tmp_path / "out.fps.gz", tmp_path / "again.h5")
    queries = ["CC(=O)Oc1ccccc1C(=O)NCCc1ccccc1", "CN1C=NC2=C1C(=O)N(C(=O)N2C)C", "c1ccccc1"]
    with korvane.FPSearchEngine(tmp_path / "db.h5") as first, korvane.FPSearchEngine(tmp_path / "again.h5") as again:
        assert again.fp_params == first.fp_params == FingerprintParams.parse(fp)
        assert again.num_mols == first.num_mols == 599
        assert again.batch_top_k(queries, 25) == first.batch_top_k(queries, 25)


def test_export_refuses_what_it_cannot_write(tmp_path, capfd):
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w")
    store.append_fingerprints([("plain", "1" * 30, "C"), ("with\ttab", "1" * 40, "C")])
    store.perform_clustering_write()
    store.close()
    out = tmp_path / "out.fps"
    with pytest.raises(ValueError, match="molecule ID 'with\\\\ttab' holds a tab or a line break"):
        korvane.export_fps(path, out)
    assert list(tmp_path.iterdir()) == [tmp_path / "db.h5"]  # nothing left behind
    korvane.delete_molecules(path, ["with\ttab"])
    assert korvane.export_fps(path, out) == 1
    with pytest.raises(FileExistsError):
        korvane.export_fps(path, out)
    capfd.readouterr()
    assert main(["export", path, str(out)]) == 1
    assert capfd.readouterr().err == f"korvane: error: {out} already exists; add --force to replace it\n"
    assert main(["export", path, str(out), "--force"]) == 0
    assert capfd.readouterr().out == f"exported 1 molecule to {out}\n"


# ---- SMILES exports that build reads back ----------------------------------

def fps_records(path):
    """{ID: bit string} of a database, through an FPS export."""
    out = Path(path).with_suffix(".check.fps")
    korvane.export_fps(path, out, overwrite=True)
    return read_fps(out)[1]


def table(path):
    """(ID, SMILES) of the stored molecules, sorted."""
    from korvane.modify import live_ids

    held = live_ids(path)
    return sorted((i, s) for i, _, s in rows(path) if i in held)


@pytest.mark.parametrize("name", ["out.smi", "out.smi.gz", "out.csv", "out.tsv.gz"])
@pytest.mark.parametrize("fp", [None, "rdkit:max_path=5,bits=2048"])
def test_a_smiles_export_builds_the_same_database_again(tmp_path, capfd, name, fp):
    with gzip.open(SAMPLE, "rt") as sample:
        lines = list(itertools.islice(sample, 300))
    # IDs with a space and a comma; a SMILES too long to store; one deleted molecule
    lines[5] = lines[5].split()[0] + " id with, comma\n"
    lines.append("C" * 1100 + " too_long\n")
    (tmp_path / "in.smi").write_text("".join(lines))
    first = tmp_path / "first.h5"
    korvane.build_database(tmp_path / "in.smi", first, fp=fp)
    korvane.delete_molecules(first, [lines[10].split()[1]])
    assert main(["export", str(first), str(tmp_path / name), "--quiet"]) == 0
    out, err = capfd.readouterr()
    assert out == f"exported 299 molecules to {tmp_path / name}\n"
    assert "korvane: warning: 1 molecule without a stored SMILES left out ('too_long')" in err
    again = tmp_path / "again.h5"
    assert main(["build", str(tmp_path / name), str(again), "--quiet"] + (["--fp", fp] if fp else [])) == 0
    assert table(again) == [(i, s) for i, s in table(first) if i != "too_long"]
    expected = fps_records(first)
    del expected["too_long"]
    assert fps_records(again) == expected
    report = korvane.export_smiles(first, tmp_path / name, overwrite=True)
    assert (report.molecules, report.without_smiles, report.without_smiles_ids) == (299, 1, ["too_long"])


def test_what_a_smiles_export_cannot_write_is_refused(tmp_path):
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w")
    store.append_fingerprints([("a", "1" * 30, "C C"), ("b", "1" * 40, "CCO")])
    store.perform_clustering_write()
    store.close()
    with pytest.raises(ValueError, match="the SMILES of molecule 'a' holds white space, which would end it in a "
                                         "SMILES file; export to .csv instead"):
        korvane.export_smiles(path, tmp_path / "out.smi")
    korvane.export_smiles(path, tmp_path / "out.csv")
    assert (tmp_path / "out.csv").read_text() == "smiles,id\nC C,a\nCCO,b\n"
    # A database of fingerprints alone has no SMILES to write.
    (tmp_path / "bits.fps").write_text("#num_bits=32\n0C3A7105\ta\n")
    korvane.build_database(tmp_path / "bits.fps", tmp_path / "bits.h5")
    with pytest.raises(ValueError, match="bits.h5 holds no SMILES .*; export it as an FPS file"):
        korvane.export_smiles(tmp_path / "bits.h5", tmp_path / "bits.smi")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bits.fps", "bits.h5", "db.h5", "out.csv"]


def test_a_compressed_export_takes_a_normal_level_and_shows_its_progress(tmp_path, capfd):
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w")
    store.append_fingerprints(molecules(make_bits(300, seed=5)))
    store.perform_clustering_write()
    store.close()
    for argv, bar in [(["export", path, str(tmp_path / "out.fps.gz")], True),
                      (["export", path, str(tmp_path / "out.smi.gz"), "--quiet"], False)]:
        assert main(argv) == 0
        err = capfd.readouterr().err
        assert ("exporting: 100%" in err and "300/300" in err) == bar and (err == "") != bar
        # gzip's header says 2 for its best (slowest) level, 4 for its fastest, 0 for those between.
        assert (tmp_path / argv[2]).read_bytes()[8] == 0


@pytest.mark.parametrize("make, what", [
    (lambda p: os.mkfifo(p), "a FIFO (named pipe)"),
    (lambda p: p.symlink_to(p.parent / "elsewhere.fps"), "a symbolic link"),
    (lambda p: os.mknod(p, stat.S_IFCHR | 0o600, os.makedev(1, 3)), "a character device"),   # as /dev/null
])
def test_export_replaces_only_a_regular_file(db, tmp_path, capfd, make, what):
    (tmp_path / "elsewhere.fps").write_text("kept\n")
    out = tmp_path / "out.fps"
    try:
        make(out)
    except PermissionError:
        pytest.skip("making a device node needs root")
    before = os.lstat(out)
    capfd.readouterr()
    for extra in ([], ["--force"]):
        assert main(["export", str(db), str(out)] + extra) == 1
        assert capfd.readouterr().err == (f"korvane: error: {out} is {what}, not a regular file; export writes only "
                                          "to a regular file's path\n")
        after = os.lstat(out)
        assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    assert (tmp_path / "elsewhere.fps").read_text() == "kept\n"
    assert not [p for p in tmp_path.iterdir() if ".tmp-" in p.name]


def test_export_writes_nothing_into_a_library(tmp_path):
    (tmp_path / "mols.smi").write_text(MOLECULES)
    korvane.build_database(tmp_path / "mols.smi", tmp_path / "lib", shards=2)
    korvane.build_database(tmp_path / "mols.smi", tmp_path / "db.h5")
    before = sorted(p.name for p in (tmp_path / "lib").iterdir())
    with pytest.raises(ValueError, match="is inside the sharded library"):
        korvane.export_fps(tmp_path / "db.h5", tmp_path / "lib" / before[0], overwrite=True)
    assert sorted(p.name for p in (tmp_path / "lib").iterdir()) == before
