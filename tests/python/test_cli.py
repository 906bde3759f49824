"""The korvane command line on small inputs: building over existing files,
query files and their output, option checks, closed pipes."""
import csv
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import korvaneLib

pytest.importorskip("rdkit")
from rdkit import Chem  # noqa: E402

import korvane  # noqa: E402
from korvane.cli import main  # noqa: E402

EXE = Path(sys.executable).with_name("korvane")
MOLECULES = "CCO ethanol\nCCN ethylamine\nc1ccccc1 benzene\nCC(=O)O acetic_acid\n"


def run(argv, capfd):
    code = main([str(a) for a in argv])
    out, err = capfd.readouterr()
    return code, out, err


def usage_error(argv, capfd):
    with pytest.raises(SystemExit) as info:
        main([str(a) for a in argv])
    _, err = capfd.readouterr()
    assert info.value.code == 2 and "usage: korvane" in err
    return err


@pytest.fixture(scope="module")
def small_db(tmp_path_factory):
    directory = tmp_path_factory.mktemp("small")
    (directory / "mols.smi").write_text(MOLECULES)
    korvane.build_database(directory / "mols.smi", directory / "db.h5")
    return directory / "db.h5"


def hit_ids(path):
    with korvane.FPSearchEngine(path) as engine:
        return sorted(i for i, _ in engine.search("1" * 1024, threshold=0.0, limit=100))


def test_build_replaces_a_database_only_with_force(tmp_path, capfd):
    (tmp_path / "a.smi").write_text("CCO a\n")
    (tmp_path / "b.smi").write_text("CCN b\n")
    db = tmp_path / "db.h5"
    assert run(["build", tmp_path / "a.smi", db, "--quiet"], capfd)[0] == 0
    code, out, err = run(["build", tmp_path / "b.smi", db, "--quiet"], capfd)
    assert (code, out, err) == (1, "", f"korvane: error: {db} already exists; add --force to replace it\n")
    assert hit_ids(db) == ["a"]
    code, out, err = run(["build", tmp_path / "b.smi", db, "--quiet", "--force"], capfd)
    assert code == 0 and out.startswith(f"built 1 molecules in {db}")
    assert hit_ids(db) == ["b"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.smi", "b.smi", "db.h5"]


def test_build_refuses_its_own_input(tmp_path, capfd):
    source = tmp_path / "in.smi"
    source.write_text("CCO a\n")
    code, _, err = run(["build", source, source, "--force", "--quiet"], capfd)
    assert (code, err) == (1, f"korvane: error: the database {source} would replace its own input\n")
    assert source.read_text() == "CCO a\n"


def test_build_reports_duplicate_ids(tmp_path, capfd):
    source = tmp_path / "dup.smi"
    source.write_text("CCO e1\nCCN e2\nCCC e1\nCOC e1\n")
    code, _, err = run(["build", source, tmp_path / "db.h5", "--quiet"], capfd)
    assert code == 1
    assert err == ("korvane: error: duplicate molecule ID 'e1' on lines 1, 3, 4; "
                   "--keep-first keeps the first of each\n")
    code, out, _ = run(["build", source, tmp_path / "db.h5", "--quiet", "--keep-first"], capfd)
    assert code == 0
    assert out.startswith("built 2 molecules in ") and "2 molecules skipped for repeating an earlier ID " \
        "(lines 3, 4)" in out


def test_build_takes_sdf_ids_from_a_property(tmp_path, capfd):
    source = tmp_path / "mols.sdf"
    with Chem.SDWriter(str(source)) as writer:
        for smiles, cid in [("CCO", "CID1"), ("CCN", "CID2")]:
            mol = Chem.MolFromSmiles(smiles)
            mol.SetProp("_Name", "same title")
            mol.SetProp("CID", cid)
            writer.write(mol)
    code, _, err = run(["build", source, tmp_path / "db.h5", "--quiet"], capfd)
    assert (code, err) == (1, "korvane: error: duplicate molecule ID 'same title' on records 1, 2; "
                              "--keep-first keeps the first of each\n")
    assert run(["build", source, tmp_path / "db.h5", "--quiet", "--id-property", "CID"], capfd)[0] == 0
    assert hit_ids(tmp_path / "db.h5") == ["CID1", "CID2"]


def test_positional_query_is_never_a_file(small_db, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    Path("CCO").write_text("c1ccccc1 benzene\n")
    code, out, _ = run(["search", small_db, "CCO", "--threshold", "0.99", "--format", "json"], capfd)
    assert code == 0
    assert json.loads(out) == [{"rank": 1, "id": "ethanol", "score": 1.0, "smiles": "CCO"}]


QUERIES = "CCO q1\nC1CC q2\nBrBr q3\n\nc1ccccc1 q4\nnot_smiles q5\n"


def parse(fmt, out):
    """(query, id) pairs of the output; id None for a query without hits."""
    if fmt == "json":
        return [(r["query"], r["id"]) for r in json.loads(out)]
    rows = list(csv.reader(io.StringIO(out))) if fmt == "csv" else [line.split() for line in out.splitlines()]
    assert rows[0] == ["query", "rank", "id", "score", "smiles"]
    return [(r[0], r[2] if len(r) > 1 and r[2] else None) for r in rows[1:]]


@pytest.mark.parametrize("fmt", ["table", "csv", "json"])
def test_query_file_skips_bad_lines_and_keeps_queries_without_hits(small_db, tmp_path, capfd, fmt):
    (tmp_path / "q.smi").write_text(QUERIES)
    code, out, err = run(["search", small_db, "--queries", tmp_path / "q.smi", "--threshold", "0.99",
                          "--format", fmt], capfd)
    assert code == 0
    assert err == ("korvane: warning: line 2: cannot parse SMILES 'C1CC'\n"
                   "korvane: warning: line 6: cannot parse SMILES 'not_smiles'\n")
    assert parse(fmt, out) == [("q1", "ethanol"), ("q3", None), ("q4", "benzene")]
    if fmt == "csv":
        assert "q3,,,,\n" in out


@pytest.mark.parametrize("text, error", [
    ("C1CC a\nnot_smiles b\n", "none of the 2 queries in {q} could be searched"),
    ("# no queries\n\n", "no queries in {q}"),
    ("0101 short\n", "none of the 1 queries in {q} could be searched"),
])
def test_query_file_without_usable_queries_is_an_error(small_db, tmp_path, capfd, text, error):
    query_file = tmp_path / "q.smi"
    query_file.write_text(text)
    code, out, err = run(["search", small_db, "--queries", query_file], capfd)
    assert code == 1 and out == ""
    assert err.splitlines()[-1] == "korvane: error: " + error.format(q=query_file)
    assert all(line.startswith("korvane: warning: line ") for line in err.splitlines()[:-1])


@pytest.mark.parametrize("argv, message", [
    (["search", "{db}"], "give one of QUERY, --queries FILE or --query-id ID"),
    (["search", "{db}", "CCO", "--queries", "{db}"], "give one of QUERY, --queries FILE or --query-id ID"),
    (["search", "{db}", "CCO", "--threshold", "1.5"], "--threshold: 1.5 is not between 0 and 1"),
    (["search", "{db}", "CCO", "--threshold", "-0.1"], "--threshold: -0.1 is not between 0 and 1"),
    (["search", "{db}", "CCO", "--threshold", "nan"], "--threshold: nan is not between 0 and 1"),
    (["search", "{db}", "CCO", "--limit", "0"], "--limit: 0 is less than 1"),
    (["search", "{db}", "CCO", "--limit", "-5"], "--limit: -5 is less than 1"),
    (["build", "{db}", "x.h5", "--threshold", "2"], "--threshold: 2 is not between 0 and 1"),
    (["build", "{db}", "x.h5", "--threshold", "inf"], "--threshold: inf is not between 0 and 1"),
])
def test_option_mistakes_are_usage_errors(small_db, capfd, argv, message):
    err = usage_error([a.replace("{db}", str(small_db)) for a in argv], capfd)
    assert err.rstrip().endswith(message)


@pytest.fixture(scope="module")
def wide_db(tmp_path_factory):
    """300 molecules with SMILES of 1000 characters: 300 kB of output."""
    db = tmp_path_factory.mktemp("pipe") / "wide.h5"
    store = korvaneLib.FingerprintStore(str(db), mode="w")
    store.append_fingerprints([(f"M{k}", "1" * k + "0" * (1024 - k), "C" * 1000) for k in range(1, 301)])
    store.perform_clustering_write()
    store.close()
    return db


@pytest.mark.parametrize("argv", [
    ["search", "{db}", "1" * 1024, "--threshold", "0", "--limit", "300"],
    ["search", "{db}", "1" * 1024, "--threshold", "0", "--limit", "300", "--format", "json"],
    ["info", "{db}"],
])
def test_closed_pipe_ends_quietly(wide_db, argv):
    """Run with its output read up to the first line (a short output: not
    read at all) and the pipe then closed, as `| head -1` does."""
    argv = [str(EXE)] + [a.replace("{db}", str(wide_db)) for a in argv]
    if argv[1] == "search":
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert proc.stdout.readline()
        proc.stdout.close()
    else:  # all of it fits the output buffer: only the last flush meets the closed pipe
        read_end, write_end = os.pipe()
        os.close(read_end)
        proc = subprocess.Popen(argv, stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
    err = proc.stderr.read()
    assert proc.wait(timeout=60) == 141
    assert err == b""
