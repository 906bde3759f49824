"""The korvane package and its command line, on the bundled sample."""
import ast
import csv
import gzip
import importlib.metadata
import io
import json
import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest

import korvaneLib

rdkit = pytest.importorskip("rdkit")
from rdkit import Chem  # noqa: E402
from rdkit.Chem import rdFingerprintGenerator  # noqa: E402

import korvane  # noqa: E402
from korvane.cli import main  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "data" / "moses_sample.smi.gz"
QUERIES = ROOT / "examples" / "data" / "queries.smi"
KNOWN = ("MOSES0000632", "CC(=O)Oc1ccccc1C(=O)NCCc1ccccc1")
TOP = (1.0, float(0.99999994))


@pytest.fixture(scope="module")
def sample_db(tmp_path_factory):
    path = tmp_path_factory.mktemp("sample") / "sample.h5"
    report = korvane.build_database(SAMPLE, path, cluster_threshold=0.6)
    assert (report.molecules, report.failed) == (5000, 0)
    return str(path)


def morgan(smiles, radius=2, bits=1024):
    return rdFingerprintGenerator.GetMorganGenerator(radius=radius, fpSize=bits).GetFingerprint(
        Chem.MolFromSmiles(smiles))


def run(argv, capfd):
    code = main([str(a) for a in argv])
    out, err = capfd.readouterr()
    return code, out, err


def test_database_records_its_fingerprint_parameters(sample_db):
    store = korvaneLib.FingerprintStore(sample_db)
    assert json.loads(store.fp_params_json) == {"fp_type": "Morgan", "radius": 2, "nBits": 1024}
    assert store.num_mols == 5000 and store.mol_id_max_chars == 15


def test_query_kinds_agree(sample_db):
    mol_id, smiles = KNOWN
    with korvane.FPSearchEngine(sample_db) as engine:
        by_smiles = engine.search(smiles, threshold=0.4, limit=5)
        assert by_smiles[0][0] == mol_id and by_smiles[0][1] in TOP
        fp = morgan(smiles)
        assert engine.search(fp.ToBitString(), threshold=0.4, limit=5) == by_smiles
        assert engine.search(fp, threshold=0.4, limit=5) == by_smiles
        assert engine.smiles(mol_id) == smiles
        batch = engine.batch_search([smiles, fp, "CCO"], threshold=0.4, limit=2)
        assert batch[0] == by_smiles[:2] and len(batch) == 3
    with pytest.raises(RuntimeError, match="closed"):
        engine.search(smiles)


@pytest.mark.parametrize("query, error", [
    ("C1CC", ValueError),       # unparsable SMILES
    (12, TypeError),
    ("1" * 2048, ValueError),   # longer than the file's fingerprints
])
def test_bad_queries(sample_db, query, error):
    with korvane.FPSearchEngine(sample_db, "disk") as engine:
        with pytest.raises(error):
            engine.search(query)


def plain_db(path, fp_bits=1024, fp_params=""):
    """A database of two molecules with the given size and stored parameters."""
    store = korvaneLib.FingerprintStore(str(path), mode="w", fpSize=fp_bits, fp_params=fp_params)
    store.append_fingerprints([("A", "1" * 8 + "0" * (fp_bits - 8), "C"),
                               ("B", morgan("CCO", bits=fp_bits).ToBitString(), "CCO")])
    store.perform_clustering_write()
    store.close()
    return path


@pytest.mark.parametrize("fp_params, fp_bits, smiles_error", [
    ("", 1024, "records no fingerprint parameters"),
    ('{"fp_type": "Morgan", "radius": 2, "nBits": 512}', 1024, "ask for 512-bit fingerprints but it holds 1024-bit"),
    ('{"fp_type": "Morgan", "radius": -1, "nBits": 1024}', 1024, "unusable .*radius"),
    ('{"fp_type": "Morgan", "radius": 2, "nBits": "garbage"}', 1024, "unusable .*nBits 'garbage'"),
    ("garbage", 1024, "unusable .*not JSON"),
    ('{"fp_type": "MACCS"}', 1024, "unusable .*MACCS keys are stored in 192 bits"),   # a known kind, wrong size
    ('{"radius": 2, "nBits": 1024}', 1024, None),   # written without a type: taken as Morgan
    ('{"fp_type": "Morgan", "radius": 2}', 2048, None),   # without a size, the file's
])
def test_stored_parameters_matter_only_to_smiles_queries(tmp_path, capfd, fp_params, fp_bits, smiles_error):
    path = plain_db(tmp_path / "plain.h5", fp_bits=fp_bits, fp_params=fp_params)
    with korvane.FPSearchEngine(path) as engine:
        assert engine.search("1" * 8 + "0" * (fp_bits - 8), limit=1) == [("A", 1.0)]
        assert engine.search(morgan("CCO", bits=fp_bits), threshold=0.9) == [("B", 1.0)]
        if smiles_error is None:
            assert engine.search("CCO", threshold=0.9) == [("B", 1.0)]
        else:
            with pytest.raises(ValueError, match=smiles_error):
                engine.search("CCO")
    code, out, _ = run(["info", path], capfd)
    assert code == 0 and f"{fp_bits} bits" in out


@pytest.mark.parametrize("mode", ["mem", "MEMORY", "DISK", "", None])
def test_engine_mode_is_memory_or_disk(tmp_path, mode):
    # A missing file: the mode is checked before anything is opened.
    with pytest.raises(ValueError, match="mode must be 'memory' or 'disk'"):
        korvane.FPSearchEngine(tmp_path / "none.h5", mode)


@pytest.mark.parametrize("db_bits, query_bits", [(2048, 1024), (1024, 2048), (1024, 512)])
@pytest.mark.parametrize("kind", ["bit string", "ExplicitBitVect"])
def test_query_length_must_match_the_database(tmp_path, db_bits, query_bits, kind):
    path = plain_db(tmp_path / "db.h5", fp_bits=db_bits)
    fp = morgan("CCO", bits=query_bits)
    query = fp.ToBitString() if kind == "bit string" else fp
    message = f"the query has {query_bits} bits; the database holds {db_bits}-bit fingerprints"
    with korvane.FPSearchEngine(path) as engine:
        with pytest.raises(ValueError, match=message):
            engine.search(query)
        with pytest.raises(ValueError, match=message):
            engine.batch_search([morgan("CCO", bits=db_bits), query])


@pytest.mark.parametrize("name, text", [
    ("in.smi", "CCO ethanol\nnot_a_smiles bad1\n\nc1ccccc1 benzene\nC(C bad2\nCCN\n"),
    ("in.csv", "name,SMILES,extra\nethanol,CCO,1\nbad1,not_a_smiles,2\nbenzene,c1ccccc1,3\nbad2,C(C,4\n,CCN,5\n"),
    ("in.smi.gz", "CCO ethanol\nnot_a_smiles bad1\n\nc1ccccc1 benzene\nC(C bad2\nCCN\n"),
    ("bom.csv", "\ufeffname,SMILES,extra\nethanol,CCO,1\nbad1,not_a_smiles,2\nbenzene,c1ccccc1,3\n"
                "bad2,C(C,4\n,CCN,5\n"),
    ("bom.csv.gz", "\ufeffname,SMILES\nethanol,CCO\nbad1,not_a_smiles\nbenzene,c1ccccc1\nbad2,C(C\n,CCN\n"),
])
def test_build_reads_smi_csv_and_gzip_and_skips_bad_smiles(tmp_path, name, text):
    source = tmp_path / name
    if name.endswith(".gz"):
        source.write_bytes(gzip.compress(text.encode()))
    else:
        source.write_text(text)
    report = korvane.build_database(source, tmp_path / "db.h5", cluster_threshold=0.5)
    assert report.molecules == 3 and report.failed == 2
    assert report.failed_lines == ([3, 5] if "csv" in name else [2, 5])
    assert "2 unparsable SMILES skipped" in report.summary()
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        (hit_id, score), = engine.search("c1ccccc1", threshold=0.9)
        assert hit_id == "benzene" and score in TOP
        # A row without an ID is numbered among the rows from 1, as a DataFrame's is.
        assert engine.search("CCN", threshold=0.9)[0][0] == ("row5" if "csv" in name else "line6")


def test_long_ids_widen_the_id_area(tmp_path):
    source = tmp_path / "ids.smi"
    source.write_text("CCO " + "x" * 20 + "\n")
    korvane.build_database(source, tmp_path / "db.h5")
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        assert engine.search("CCO")[0][0] == "x" * 20
        assert engine.fp_store.mol_id_max_chars == 23


def test_cli_build_and_info(tmp_path, capfd):
    db = tmp_path / "s.h5"
    code, out, err = run(["build", SAMPLE, db, "--threshold", "0.5", "--quiet"], capfd)
    assert code == 0 and out.startswith("built 5000 molecules in")
    code, out, _ = run(["info", db], capfd)
    assert code == 0
    info = dict(line.split(":", 1) for line in out.splitlines())
    assert info["molecules"].strip() == "5000"
    assert info["fingerprint"].strip() == "1024 bits, Morgan radius 2"
    assert info["clustering threshold"].strip() == "0.5"
    assert info["clustered bins"].strip() == info["popcount bins"].split()[0]


def test_cli_search_formats(sample_db, capfd):
    mol_id, smiles = KNOWN
    code, out, _ = run(["search", sample_db, smiles, "--threshold", "0.4", "--limit", "3", "--format", "json"], capfd)
    assert code == 0
    rows = json.loads(out)
    assert [r["rank"] for r in rows] == [1, 2, 3]
    assert rows[0]["id"] == mol_id and rows[0]["score"] in TOP and rows[0]["smiles"] == smiles

    code, out, _ = run(["search", sample_db, smiles, "--threshold", "0.4", "--limit", "3", "--format", "csv"], capfd)
    table = list(csv.DictReader(io.StringIO(out)))
    assert [(r["id"], float(r["score"])) for r in table] == [(r["id"], pytest.approx(r["score"])) for r in rows]

    code, out, _ = run(["search", sample_db, morgan(smiles).ToBitString(), "--threshold", "0.4", "--limit", "3",
                        "--mode", "disk"], capfd)
    lines = out.splitlines()
    assert lines[0].split() == ["rank", "id", "score", "smiles"]
    assert lines[1].split()[:2] == ["1", mol_id]
    assert len(lines) == 4


def test_cli_batch_search_from_a_file(sample_db, capfd):
    code, out, _ = run(["search", sample_db, "--queries", QUERIES, "--threshold", "0.35", "--limit", "2",
                        "--format", "json"], capfd)
    assert code == 0
    rows = json.loads(out)
    by_query = {}
    for r in rows:
        by_query.setdefault(r["query"], []).append(r)
    assert by_query["MOSES0000632"][0]["id"] == "MOSES0000632"
    assert all(len(v) <= 2 for v in by_query.values())
    assert list(by_query) == ["aspirin", "caffeine", "ibuprofen", "MOSES0000632"]   # in the file's order
    # no hit for ibuprofen: one row keeps its place
    assert by_query["ibuprofen"] == [dict(query="ibuprofen", rank=None, id=None, score=None, smiles=None)]


@pytest.mark.parametrize("argv, message", [
    (["search", "missing.h5", "CCO"], "no such file: missing.h5"),
    (["info", "missing.h5"], "no such file: missing.h5"),
    (["build", "missing.smi", "x.h5"], "no such file: missing.smi"),
    (["search", "{db}", "C1CC"], "cannot parse SMILES 'C1CC'"),
    (["search", "{db}", "CCO", "--limit", "3", "--threshold", "x"], None),
])
def test_cli_errors_are_one_line(sample_db, capfd, tmp_path, monkeypatch, argv, message):
    argv = [a.replace("{db}", sample_db) for a in argv]
    monkeypatch.chdir(tmp_path)
    if message is None:  # argparse's own usage error
        with pytest.raises(SystemExit) as info:
            main(argv)
        assert info.value.code == 2
        return
    code, out, err = run(argv, capfd)
    assert code == 1
    assert err == f"korvane: error: {message}\n"


@pytest.mark.parametrize("command", [[str(Path(sys.executable).with_name("korvane"))], [sys.executable, "-m", "korvane"]],
                         ids=["console script", "python -m"])
def test_console_script_reports_without_traceback(tmp_path, command):
    proc = subprocess.run([*command, "search", str(tmp_path / "none.h5"), "CCO"], capture_output=True, text=True)
    assert proc.returncode == 1
    assert proc.stderr == f"korvane: error: no such file: {tmp_path / 'none.h5'}\n"


def test_the_wheel_carries_the_package_version():
    # pyproject.toml reads the version from korvane/__init__.py: one place to change it.
    assert importlib.metadata.version("korvane") == korvane.__version__


def korvane_records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "korvane"]


class StandardOutput(logging.Handler):
    """Notes which file the process's standard output is when each record comes."""

    def __init__(self):
        super().__init__()
        self.files = set()

    def emit(self, record):
        found = os.fstat(1)
        self.files.add((found.st_dev, found.st_ino))


def test_native_lines_go_to_the_log_while_the_package_works(tmp_path, capfd, caplog):
    caplog.set_level(logging.DEBUG, logger="korvane")
    # No file descriptor is redirected to read the native lines.
    seen = StandardOutput()
    logging.getLogger("korvane").addHandler(seen)
    source = tmp_path / "in.smi"
    source.write_text("CCO a\nCCN b\nc1ccccc1 c\n")
    for bars in (False, True):
        caplog.clear()
        korvane.build_database(source, tmp_path / f"db{bars}.h5", progress_bar=bars)
        records = korvane_records(caplog)
        # Progress at INFO, the line per clustered bin at DEBUG; none of it printed.
        assert ("INFO", "Performing inner clustering ...") in records
        assert [text for level, text in records if "No. of FPs" in text and level == "DEBUG"]
        out, err = capfd.readouterr()
        assert "Performing" not in out + err and "PopCount" not in out + err
        assert ("clustering:" in err) == bars
    store = korvaneLib.FingerprintStore(str(tmp_path / "dbFalse.h5"), mode="r")
    try:
        caplog.clear()
        with korvane.progress.logged_messages():
            with korvane.progress.logged_messages():   # captures nest
                assert store.get_smiles_for_id("x1") == ""
            assert store.get_smiles_for_id("x2") == ""
        # What the native library writes to standard error is a warning.
        assert korvane_records(caplog) == [("WARNING", f"Molecule id '{i}' not found in molecule data table")
                                           for i in ("x1", "x2")]
        assert capfd.readouterr() == ("", "")
        with korvane.progress.logged_messages(False):   # verbose: printed as the native library prints it
            store.get_smiles_for_id("x3")
        assert capfd.readouterr().err == "Molecule id 'x3' not found in molecule data table\n"
        assert len(korvane_records(caplog)) == 2
    finally:
        store.close()
        logging.getLogger("korvane").removeHandler(seen)
    here = os.fstat(1)
    assert seen.files == {(here.st_dev, here.st_ino)}


def test_stub_matches_the_module():
    stub = Path(korvaneLib.__file__).with_name("korvaneLib.pyi")
    assert stub.exists()
    assert (Path(korvane.__file__).parent / "py.typed").exists()
    tree = ast.parse(stub.read_text())
    declared = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            declared[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            declared[node.name] = None
    public = {name for name in dir(korvaneLib) if not name.startswith("__")}
    assert set(declared) == public
    for cls in ("FingerprintStore", "FPSearchEngineBase"):
        members = {n for n in vars(getattr(korvaneLib, cls))
                   if not n.startswith(("__", "_pybind11")) or n == "__init__"}
        assert declared[cls] == members, cls


def ids_of(path):
    with korvane.FPSearchEngine(path) as engine:
        return sorted(mol_id for mol_id, _ in engine.search("1" * 1024, threshold=0.0, limit=1000))


def leftovers(directory):
    return [p.name for p in Path(directory).iterdir() if ".tmp-" in p.name]


@pytest.fixture
def old_db(tmp_path):
    """An existing database (molecule 'old') that a new build is to replace."""
    source = tmp_path / "old.smi"
    source.write_text("CCO old\n")
    korvane.build_database(source, tmp_path / "db.h5")
    return tmp_path / "db.h5"


def stop(exc):
    def progress(_):
        raise exc
    return progress


@pytest.mark.parametrize("text, options, error", [
    # interrupted or failing once every molecule is written
    ("CCO a\nCCN b\nCCC c\n", {"progress": stop(KeyboardInterrupt())}, KeyboardInterrupt),
    ("CCO a\nCCN b\nCCC c\n", {"progress": stop(RuntimeError("disk full"))}, RuntimeError),
    # an ID too long for the requested area, on a late line
    ("CCO a\nCCN b\nCCC " + "c" * 20 + "\n", {"mol_id_max_chars": 15, "batch_size": 1}, ValueError),
    ("C1CC a\nnot_smiles b\n", {}, ValueError),   # nothing to store
])
def test_failed_build_keeps_the_old_database(old_db, text, options, error):
    source = old_db.parent / "new.smi"
    source.write_text(text)
    before = old_db.read_bytes()
    with pytest.raises(error):
        korvane.build_database(source, old_db, overwrite=True, batch_size=options.pop("batch_size", 2), **options)
    assert old_db.read_bytes() == before and ids_of(old_db) == ["old"]
    assert leftovers(old_db.parent) == []


def test_build_replaces_an_existing_database_only_when_asked(old_db):
    source = old_db.parent / "new.smi"
    source.write_text("CCN new\n")
    with pytest.raises(FileExistsError, match="db.h5 already exists; pass overwrite=True"):
        korvane.build_database(source, old_db)
    assert ids_of(old_db) == ["old"]
    umask = os.umask(0)
    os.umask(umask)
    assert old_db.stat().st_mode & 0o777 == 0o666 & ~umask   # a new file's mode, not the temporary's 0600
    old_db.chmod(0o640)
    korvane.build_database(source, old_db, overwrite=True)
    assert ids_of(old_db) == ["new"] and leftovers(old_db.parent) == []
    assert old_db.stat().st_mode & 0o777 == 0o640   # the replaced file's


@pytest.mark.parametrize("target", ["in.smi", "./sub/../in.smi", "link.smi"])
def test_build_refuses_to_overwrite_its_input(tmp_path, monkeypatch, target):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    source = tmp_path / "in.smi"
    source.write_text("CCO a\n")
    (tmp_path / "link.smi").symlink_to(source)
    with pytest.raises(ValueError, match="would replace its own input"):
        korvane.build_database("in.smi", target, overwrite=True)
    assert source.read_text() == "CCO a\n" and leftovers(tmp_path) == []


def test_failed_first_build_leaves_no_file(tmp_path):
    source = tmp_path / "bad.smi"
    source.write_text("# nothing but bad SMILES\nC1CC a\n\nnot_smiles b\n")
    with pytest.raises(ValueError, match=r"no molecule could be read from .*bad.smi: 2 unparsable SMILES "
                                         r"\(lines 2, 4\)"):
        korvane.build_database(source, tmp_path / "db.h5")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.smi"]


DUPLICATES = "CCO e1\nCCN e2\nCCC e3\nc1ccccc1 e1\nCCCl e2\nC1CC e4\nCOC e1\nCCCC e4\n"


@pytest.mark.parametrize("text, message", [
    ("CCO e1\nCCN e2\nCCC e3\nc1ccccc1 e1\nCCCl e5\nCOC e1\n", "^duplicate molecule ID 'e1' on lines 1, 4, 6$"),
    # an unparsable line still names its ID
    (DUPLICATES, "^3 duplicate molecule IDs: 'e1' on lines 1, 4, 7; 'e2' on lines 2, 5; 'e4' on lines 6, 8$"),
    ("".join(f"C{'C' * i} x{i % 5}\n" for i in range(30)), "^5 duplicate molecule IDs: 'x0' on lines 1, 6, 11, "
                                                           r"16, 21, \.\.\.; .*; 'x2' on .*; \.\.\.$"),
])
def test_duplicate_ids_are_refused(tmp_path, text, message):
    source = tmp_path / "dup.smi"
    source.write_text(text)
    with pytest.raises(korvane.DuplicateIDError, match=message):
        korvane.build_database(source, tmp_path / "db.h5")
    assert not (tmp_path / "db.h5").exists()


def test_keep_first_skips_later_duplicates(tmp_path):
    source = tmp_path / "dup.smi"
    source.write_text(DUPLICATES)
    report = korvane.build_database(source, tmp_path / "db.h5", duplicates="keep-first", batch_size=2)
    assert (report.molecules, report.failed, report.duplicates) == (4, 1, 3)
    assert report.duplicate_lines == [4, 5, 7] and report.failed_lines == [6]
    assert "3 molecules skipped for repeating an earlier ID (lines 4, 5, 7)" in report.summary()
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        assert engine.fp_store.num_mols == 4
        # the first of each is kept; e4's first line does not parse, so its second is
        assert [engine.smiles(i) for i in ("e1", "e2", "e3", "e4")] == ["CCO", "CCN", "CCC", "CCCC"]
    with pytest.raises(ValueError, match="duplicates must be"):
        korvane.build_database(source, tmp_path / "db2.h5", duplicates="first")


@pytest.mark.parametrize("text, line", [
    ("CCO a\nCCN b\x00c\n", 2),
    ("smiles,id\nCCO,a\nCCN,b\x00c\n", 3),
])
def test_build_refuses_nul_in_ids(tmp_path, text, line):
    source = tmp_path / ("in.csv" if "," in text else "in.smi")
    source.write_text(text)
    with pytest.raises(ValueError, match=f"^line {line}: molecule ID 'b\\\\x00c' contains a NUL"):
        korvane.build_database(source, tmp_path / "db.h5")


def test_long_smiles_are_kept_without_their_text(tmp_path, capfd):
    longest = "C" * 1023   # what the store holds
    source = tmp_path / "long.smi"
    source.write_text(f"{longest} fits\nCCO short\n{longest}C long1\nO{longest}N long2\n")
    report = korvane.build_database(source, tmp_path / "db.h5")
    assert (report.molecules, report.long_smiles, report.long_smiles_lines) == (4, 2, [3, 4])
    assert "2 molecules kept without their SMILES, 1024 bytes or longer (lines 3, 4)" in report.summary()
    assert capfd.readouterr().err == ""   # no warning per molecule from the engine
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        assert {i for i, _ in engine.search(longest + "C", threshold=0.99)} == {"fits", "long1"}
        assert engine.search(f"O{longest}N", threshold=0.99) == [("long2", 1.0)]
        assert (engine.smiles("fits"), engine.smiles("long1")) == (longest, "")


def write_sdf(path):
    """Records: 1 ethanol (CID C1), 2 unreadable, 3 benzene without a title
    (C2), 4 ethylamine without CID, 5 bad valence."""
    records = []
    for smiles, title, cid in [("CCO", "ethanol", "C1"), ("c1ccccc1", "", "C2"), ("CCN", "ethylamine", None)]:
        mol = Chem.MolFromSmiles(smiles)
        mol.SetProp("_Name", title)
        if cid:
            mol.SetProp("CID", cid)
        block = io.StringIO()
        with Chem.SDWriter(block) as writer:
            writer.write(mol)
        records.append(block.getvalue())
    broken = "broken\n  junk\n\n  2  1  0  0  0  0  0  0  0  0999 V2000\n garbage\n$$$$\n"
    valence = Chem.MolToMolBlock(Chem.MolFromSmiles("CF(C)C", sanitize=False), kekulize=False)
    text = records[0] + broken + records[1] + records[2] + "trivalent fluorine\n" + valence.split("\n", 1)[1] + "$$$$\n"
    if path.suffix == ".gz":
        path.write_bytes(gzip.compress(text.encode()))
    else:
        path.write_text(text)
    return path


@pytest.mark.parametrize("name", ["mols.sdf", "mols.sdf.gz"])
@pytest.mark.parametrize("id_property, ids", [
    (None, {"CCO": "ethanol", "c1ccccc1": "record3", "CCN": "ethylamine"}),
    ("CID", {"CCO": "C1", "c1ccccc1": "C2", "CCN": "record4"}),
])
def test_build_reads_sdf(tmp_path, name, id_property, ids):
    source = write_sdf(tmp_path / name)
    report = korvane.build_database(source, tmp_path / "db.h5", id_property=id_property)
    assert (report.molecules, report.failed, report.failed_lines) == (3, 2, [2, 5])
    assert "2 unreadable records skipped (records 2, 5)" in report.summary()
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        for smiles, mol_id in ids.items():
            assert engine.search(smiles, threshold=0.99) == [(mol_id, 1.0)]
            assert engine.smiles(mol_id) == smiles


def test_sdf_without_a_readable_record_is_refused(tmp_path):
    source = tmp_path / "bad.sdf"
    source.write_text("broken\n  junk\n\n  2  1  0  0  0  0  0  0  0  0999 V2000\n garbage\n$$$$\n")
    with pytest.raises(ValueError, match=r"no molecule could be read from .*bad.sdf: 1 unreadable record \(record 1\)"):
        korvane.build_database(source, tmp_path / "db.h5")
    assert not (tmp_path / "db.h5").exists() and leftovers(tmp_path) == []
