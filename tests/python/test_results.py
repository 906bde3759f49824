"""Search results as data: as_frame and as_array beside the (id, score)
tuples, the command line's ndjson format, --output and info --json, and
the one text every output format gives a score."""
import csv
import io
import json
import re
import subprocess
import sys

import numpy as np
import pytest

import korvaneLib

pytest.importorskip("rdkit")
from rdkit import Chem  # noqa: E402
from rdkit.Chem import rdFingerprintGenerator  # noqa: E402

import korvane  # noqa: E402
from korvane.cli import main  # noqa: E402
from korvane.results import score_text  # noqa: E402

MOLECULES = [("ethanol", "CCO"), ("ethylamine", "CCN"), ("propanol", "CCCO"), ("benzene", "c1ccccc1"),
             ("phenol", "Oc1ccccc1"), ("toluene", "Cc1ccccc1"), ("a_rather_long_molecule_id", "OCC(O)CO")]
QUERY = "CCCO"
QUERIES = ["CCO", "[Na+].[Cl-]", "c1ccccc1O"]   # the second finds nothing at 0.3
MORGAN = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)


def run(argv, capfd):
    code = main([str(a) for a in argv])
    out, err = capfd.readouterr()
    return code, out, err


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = tmp_path_factory.mktemp("results") / "db.h5"
    korvane.build_database(MOLECULES, path, cluster_threshold=0.2)
    return path


# ---------------------------------------------------------------- score texts

SCORES = [
    (1 / 3, "0.3333333333333333"), (0.7, "0.7"), (2 / 7, "0.2857142857142857"), (1.0, "1.0"), (0.5, "0.5"),
    (0.0, "0.0"), (30 / 50, "0.6"),
    (2.0 ** -18, "0.000003814697265625"),   # one common bit of 262,144: positional, never 3.8e-06
]


@pytest.mark.parametrize("value, text", SCORES)
def test_score_text_is_the_shortest_that_reads_back(value, text):
    assert score_text(value) == text and float(text) == value
    decimals = len(text.split(".")[1])
    if decimals > 1:  # one digit fewer, rounded either way, is another number
        shorter = {f"{float(text):.{decimals - 1}f}", text[:-1]}
        assert all(float(s) != value for s in shorter)


@pytest.fixture(scope="module")
def scored_db(tmp_path_factory):
    """64-bit fingerprints scoring 1, 0.7, 1/3 and 2/7 against bits 0-6."""
    def bits(on):
        return "".join("1" if i in on else "0" for i in range(64))

    path = tmp_path_factory.mktemp("scored") / "db.h5"
    store = korvaneLib.FingerprintStore(str(path), mode="w", fpSize=64)
    store.append_fingerprints([("self", bits(range(7)), "C"), ("tenths", bits(range(10)), "CC"),
                               ("third", bits({0, 1, 2, 7, 8}), "CCC"), ("sevenths", bits({0, 1}), "CCCC")])
    store.perform_clustering_write()
    store.close()
    return path, bits(range(7))


def score_texts(fmt, out):
    if fmt in ("json", "ndjson"):  # the text as written, not as a JSON reader rounds it
        return re.findall(r'"score": ([^,\n}]+)', out)
    if fmt == "csv":
        return [r["score"] for r in csv.DictReader(io.StringIO(out))]
    return [line.split()[2] for line in out.splitlines()[1:]]


@pytest.mark.parametrize("fmt", ["table", "csv", "json", "ndjson"])
def test_every_format_writes_scores_alike(scored_db, capfd, fmt):
    path, query = scored_db
    code, out, _ = run(["search", path, query, "--threshold", "0", "--format", fmt], capfd)
    assert code == 0
    assert score_texts(fmt, out) == ["1.0", "0.7", "0.3333333333333333", "0.2857142857142857"]


# ---------------------------------------------------------------- as_frame and as_array

CALLS = {
    "search": (lambda e, **kw: e.search(QUERY, 0.3, 4, **kw), True),
    "top_k": (lambda e, **kw: e.top_k(QUERY, 5, **kw), True),
    "batch_search": (lambda e, **kw: e.batch_search(QUERIES, 0.3, 3, **kw), False),
    "batch_top_k": (lambda e, **kw: e.batch_top_k(QUERIES, 2, threshold=0.3, **kw), False),
    "nothing": (lambda e, **kw: e.search(QUERIES[1], 0.3, 4, **kw), True),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("shape", ["as_frame", "as_array"])
@pytest.mark.parametrize("smiles", [False, True])
@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_tables_hold_the_tuples(db, call, shape, smiles, mode):
    if shape == "as_frame":
        pytest.importorskip("pandas")
    search, single = CALLS[call]
    with korvane.FPSearchEngine(db, mode) as engine:
        hits = search(engine)
        table = search(engine, **{shape: True}, smiles=smiles)
        per_query = [hits] if single else hits
        rows = [(q, mol_id, score) for q, found in enumerate(per_query) for mol_id, score in found]
        fields = ["query", "id", "score"] + (["smiles"] if smiles else [])
        if shape == "as_frame":
            assert list(table.columns) == fields
            assert (table["query"].dtype, table["score"].dtype) == (np.int64, np.float64)
        else:
            assert list(table.dtype.names) == fields
            assert table.dtype["id"] == np.dtype(f"<U{engine.fp_store.mol_id_max_chars}")
            assert (table.dtype["query"], table.dtype["score"]) == (np.int64, np.float64)
        assert len(table) == len(rows)
        assert [int(q) for q in table["query"]] == [q for q, _, _ in rows]
        assert [str(i) for i in table["id"]] == [i for _, i, _ in rows]
        # the very values of the tuples
        assert np.asarray(table["score"]).tobytes() == np.float64([s for _, _, s in rows]).tobytes()
        if smiles:
            assert [str(s) for s in table["smiles"]] == [engine.smiles(i) for _, i, _ in rows]
    if call == "batch_search":   # the query that found nothing has no row; the others keep their index
        assert sorted({q for q, _, _ in rows}) == [0, 2]
    if call == "nothing":
        assert rows == []


def test_long_ids_fit_the_array(db):
    with korvane.FPSearchEngine(db) as engine:
        table = engine.search("OCC(O)CO", 0.99, as_array=True)
        assert table["id"].tolist() == ["a_rather_long_molecule_id"]


@pytest.mark.parametrize("options, message", [
    ({"as_frame": True, "as_array": True}, "choose one"),
    ({"smiles": True}, r"smiles=True adds a column to as_frame or as_array results; look up .* engine.smiles\(id\)"),
])
def test_result_shape_mistakes(db, options, message):
    with korvane.FPSearchEngine(db) as engine:
        for call in (lambda: engine.search("C1CC", **options), lambda: engine.batch_top_k(["C1CC"], 3, **options)):
            with pytest.raises(ValueError, match=message):   # before the unparsable query is looked at
                call()


def test_as_frame_without_pandas(db, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)   # what an import finds where pandas is not installed
    with korvane.FPSearchEngine(db) as engine:
        with pytest.raises(ImportError, match=r"^as_frame=True needs pandas: pip install pandas$"):
            engine.search(QUERY, as_frame=True)
        assert engine.search(QUERY, 0.3, as_array=True)["id"].tolist() == [i for i, _ in engine.search(QUERY, 0.3)]


def test_the_package_runs_without_pandas(db):
    code = ("import sys, korvane\n"
            f"with korvane.FPSearchEngine({str(db)!r}) as e:\n"
            f"    e.search({QUERY!r}); e.batch_top_k([{QUERY!r}], 3, as_array=True, smiles=True)\n"
            "print('pandas' in sys.modules)")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert proc.stdout == "False\n"


# ---------------------------------------------------------------- the command line

def test_ndjson_has_one_object_per_hit(db, tmp_path, capfd):
    with korvane.FPSearchEngine(db) as engine:
        hits = engine.search(QUERY, 0.3, 3)
        batch = engine.batch_search(QUERIES, 0.3, 2)
    code, out, _ = run(["search", db, QUERY, "--threshold", "0.3", "--limit", "3", "--format", "ndjson"], capfd)
    assert code == 0
    rows = [json.loads(line) for line in out.splitlines()]
    assert [list(r) for r in rows] == [["query", "id", "score"]] * len(hits)
    assert [(r["query"], r["id"], r["score"]) for r in rows] == [(QUERY, i, s) for i, s in hits]

    (tmp_path / "q.smi").write_text("".join(f"{q} q{n}\n" for n, q in enumerate(QUERIES)))
    code, out, _ = run(["search", db, "--queries", tmp_path / "q.smi", "--threshold", "0.3", "--limit", "2",
                        "--format", "ndjson", "--smiles"], capfd)
    rows = [json.loads(line) for line in out.splitlines()]
    want = [(f"q{n}", i, s, dict(MOLECULES)[i]) for n, found in enumerate(batch) for i, s in found]
    assert [(r["query"], r["id"], r["score"], r["smiles"]) for r in rows] == want
    assert "q1" not in {r["query"] for r in rows}   # no hits: no line


@pytest.mark.parametrize("fmt", ["table", "csv", "json", "ndjson"])
@pytest.mark.parametrize("batch", [False, True])
def test_output_file_holds_what_standard_output_would(db, tmp_path, capfd, fmt, batch):
    (tmp_path / "q.smi").write_text("".join(f"{q} q{n}\n" for n, q in enumerate(QUERIES)))
    query = ["--queries", tmp_path / "q.smi"] if batch else [QUERY]
    argv = ["search", db, *query, "--threshold", "0.3", "--format", fmt]
    code, printed, _ = run(argv, capfd)
    assert code == 0 and printed
    out_file = tmp_path / "out.txt"
    out_file.write_text("an older file, replaced\n")
    code, out, err = run(argv + ["--output", out_file], capfd)
    assert (code, out, err) == (0, "", "")
    assert out_file.read_text() == printed


@pytest.mark.parametrize("target", ["database", "queries"])
def test_output_never_overwrites_the_inputs(db, tmp_path, capfd, target):
    queries = tmp_path / "q.smi"
    queries.write_text("CCO q\n")
    before = {p: p.read_bytes() for p in (db, queries)}
    output = {"database": db, "queries": queries}[target]
    code, out, err = run(["search", db, "--queries", queries, "--output", output], capfd)
    assert (code, out) == (1, "") and err == f"korvane: error: --output {output} would overwrite the search's " \
                                             f"input {output}\n"
    assert {p: p.read_bytes() for p in before} == before


def test_info_json_says_what_info_says(db, capfd):
    code, text, _ = run(["info", db], capfd)
    shown = {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in text.splitlines())}
    code, out, _ = run(["info", db, "--json"], capfd)
    assert code == 0
    data = json.loads(out)
    assert data["molecules"] == int(shown["molecules"]) == len(MOLECULES)
    assert (data["fp_bits"], data["fp"], data["fingerprint"]) == (1024, shown["as --fp"], "Morgan radius 2")
    assert shown["fingerprint"] == f"{data['fp_bits']} bits, {data['fingerprint']}"
    # the stored single-precision 0.2, written as 0.2 in both
    assert data["clustering_threshold"] == 0.2 and shown["clustering threshold"] == "0.2"
    assert data["mol_id_max_chars"] == 31 and data["fp_params_problem"] is None
    popcounts = [MORGAN.GetFingerprint(Chem.MolFromSmiles(s)).GetNumOnBits() for _, s in MOLECULES]
    assert (data["popcount_min"], data["popcount_max"]) == (min(popcounts), max(popcounts))
    assert data["popcount_bins"] == len(set(popcounts))
    assert shown["popcount bins"] == f"{len(set(popcounts))} (popcounts {min(popcounts)} to {max(popcounts)})"
    assert data["clustered_bins"] == data["popcount_bins"] and data["clustered_molecules"] == len(MOLECULES)
    assert shown["clusters"].startswith(f"{data['clusters']}, ") and data["largest_cluster"] >= 1
