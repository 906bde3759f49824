"""The korvane package and its command line, on the bundled sample."""
import ast
import csv
import gzip
import io
import json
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
    report = korvane.build_database(SAMPLE, path, threshold=0.6)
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


def test_smiles_query_needs_stored_parameters(tmp_path):
    path = tmp_path / "plain.h5"
    store = korvaneLib.FingerprintStore(str(path), mode="w")
    store.append_fingerprints([("A", "1" * 10, "C")])
    store.perform_clustering_write()
    store.close()
    with korvane.FPSearchEngine(path) as engine:
        assert engine.search("1" * 10, limit=1) == [("A", 1.0)]
        with pytest.raises(ValueError, match="no Morgan fingerprint parameters"):
            engine.search("CCO")


@pytest.mark.parametrize("name, text", [
    ("in.smi", "CCO ethanol\nnot_a_smiles bad1\n\nc1ccccc1 benzene\nC(C bad2\nCCN\n"),
    ("in.csv", "name,SMILES,extra\nethanol,CCO,1\nbad1,not_a_smiles,2\nbenzene,c1ccccc1,3\nbad2,C(C,4\n,CCN,5\n"),
    ("in.smi.gz", "CCO ethanol\nnot_a_smiles bad1\n\nc1ccccc1 benzene\nC(C bad2\nCCN\n"),
])
def test_build_reads_smi_csv_and_gzip_and_skips_bad_smiles(tmp_path, name, text):
    source = tmp_path / name
    if name.endswith(".gz"):
        source.write_bytes(gzip.compress(text.encode()))
    else:
        source.write_text(text)
    report = korvane.build_database(source, tmp_path / "db.h5", threshold=0.5)
    assert report.molecules == 3 and report.failed == 2
    assert report.failed_lines == ([3, 5] if "csv" in name else [2, 5])
    assert "2 unparsable SMILES skipped" in report.summary()
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        (hit_id, score), = engine.search("c1ccccc1", threshold=0.9)
        assert hit_id == "benzene" and score in TOP
        assert engine.search("CCN", threshold=0.9)[0][0] in ("line6", "row6")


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
    code, out, _ = run(["search", sample_db, QUERIES, "--threshold", "0.35", "--limit", "2", "--format", "json"],
                       capfd)
    assert code == 0
    rows = json.loads(out)
    by_query = {}
    for r in rows:
        by_query.setdefault(r["query"], []).append(r)
    assert by_query["MOSES0000632"][0]["id"] == "MOSES0000632"
    assert all(len(v) <= 2 for v in by_query.values())
    assert set(by_query) <= {"aspirin", "caffeine", "ibuprofen", "MOSES0000632"}


@pytest.mark.parametrize("argv, message", [
    (["search", "missing.h5", "CCO"], "no such file: missing.h5"),
    (["info", "missing.h5"], "no such file: missing.h5"),
    (["build", "missing.smi", "x.h5"], "no such file: missing.smi"),
    (["search", "{db}", "C1CC"], "cannot parse SMILES 'C1CC'"),
    (["search", "{db}", "CCO", "--limit", "3", "--threshold", "x"], None),
])
def test_cli_errors_are_one_line(sample_db, capfd, tmp_path, argv, message):
    argv = [a.replace("{db}", sample_db) for a in argv]
    os.chdir(tmp_path)
    if message is None:  # argparse's own usage error
        with pytest.raises(SystemExit) as info:
            main(argv)
        assert info.value.code == 2
        return
    code, out, err = run(argv, capfd)
    assert code == 1
    assert err == f"korvane: error: {message}\n"


def test_console_script_reports_without_traceback(tmp_path):
    exe = Path(sys.executable).with_name("korvane")
    proc = subprocess.run([str(exe), "search", str(tmp_path / "none.h5"), "CCO"], capture_output=True, text=True)
    assert proc.returncode == 1
    assert proc.stderr == f"korvane: error: no such file: {tmp_path / 'none.h5'}\n"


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
