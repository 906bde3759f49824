"""What the package and the command line answer beside the hits
themselves: every hit on request and a word when a list is cut, look-ups
that fail loudly, searching by a stored molecule, arguments checked before
they reach the engine, batches that skip or name their queries, and worker
threads bounded by the cores."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pytest.importorskip("rdkit")

import korvane  # noqa: E402
from korvane.cli import main  # noqa: E402
from korvane.engine import QueryWarning, available_cores  # noqa: E402

MOLECULES = [("ethanol", "CCO"), ("propanol", "CCCO"), ("butanol", "CCCCO"), ("pentanol", "CCCCCO"),
             ("benzene", "c1ccccc1"), ("phenol", "Oc1ccccc1"), ("toluene", "Cc1ccccc1"), ("long", "C" * 1100)]
QUERY = "CCCCO"


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = tmp_path_factory.mktemp("answers") / "db.h5"
    korvane.build_database(MOLECULES, path)
    return path


def run(argv, capfd):
    code = main([str(a) for a in argv])
    out, err = capfd.readouterr()
    return code, out, err


def test_limit_none_gives_every_hit(db):
    with korvane.FPSearchEngine(db) as engine:
        every = engine.search(QUERY, 0.0, None)
        assert len(every) == len(MOLECULES) == engine.count(QUERY, 0.0)
        assert engine.search(QUERY, 0.0, 2) == every[:2]
        assert engine.batch_search([QUERY, "c1ccccc1"], 0.0, None)[0] == every
        assert engine.search(QUERY, 0.0, 2**40) == every         # beyond the native int: every hit too
        assert engine.search(QUERY, 0.0, -3) == engine.top_k(QUERY, 0) == []


def test_look_ups_raise_for_unknown_ids(db, capfd):
    with korvane.FPSearchEngine(db) as engine:
        assert engine.smiles("propanol") == "CCCO"
        assert engine.smiles("long") == ""                        # held, but its SMILES did not fit
        for call in (engine.smiles, engine.fingerprint):
            with pytest.raises(KeyError, match="NOPE"):
                call("NOPE")
        assert engine.smiles_of(["ethanol", "NOPE"]) == {"ethanol": "CCO", "NOPE": ""}
        assert capfd.readouterr() == ("", "")                     # the package prints nothing
        assert engine.fp_store.get_smiles_for_id("NOPE") == ""    # the native call keeps its answer and line
        assert "Molecule id 'NOPE' not found" in capfd.readouterr().err


def test_search_by_a_stored_molecule(db):
    with korvane.FPSearchEngine(db, "disk") as engine:
        bits = engine.fingerprint("butanol")
        assert len(bits) == engine.fp_bits and set(bits) <= {"0", "1"}
        assert bits == engine.to_bit_string("CCCCO")
        assert engine.search(query_id="butanol", threshold=0.3) == engine.search(QUERY, 0.3)
        assert engine.top_k(query_id="butanol", k=2) == engine.top_k(QUERY, 2)
        assert engine.count(query_id="butanol", threshold=0.3) == engine.count(QUERY, 0.3)
        with pytest.raises(KeyError):
            engine.search(query_id="NOPE")
        with pytest.raises(ValueError, match="not both"):
            engine.search(QUERY, query_id="butanol")
        with pytest.raises(TypeError, match="needs a query"):
            engine.search()


@pytest.mark.parametrize("call", ["search", "batch_search", "top_k", "batch_top_k", "count"])
@pytest.mark.parametrize("threshold, error", [(math.nan, ValueError), (-0.1, ValueError), (1.5, ValueError),
                                              ("0.5", TypeError), (True, TypeError)])
def test_thresholds_are_checked(db, call, threshold, error):
    with korvane.FPSearchEngine(db) as engine:
        calls = {"search": lambda: engine.search(QUERY, threshold),
                 "batch_search": lambda: engine.batch_search([QUERY], threshold),
                 "top_k": lambda: engine.top_k(QUERY, 3, threshold),
                 "batch_top_k": lambda: engine.batch_top_k([QUERY], 3, threshold),
                 "count": lambda: engine.count(QUERY, threshold)}
        with pytest.raises(error, match="threshold must be a number from 0 to 1"):
            calls[call]()


@pytest.mark.parametrize("value, error, message", [
    (2.5, TypeError, "k must be a whole number"), ("3", TypeError, "k must be a whole number"),
    (True, TypeError, "k must be a whole number"),
])
def test_counts_are_checked(db, value, error, message):
    with korvane.FPSearchEngine(db) as engine:
        with pytest.raises(error, match=message):
            engine.top_k(QUERY, value)
        with pytest.raises(error, match=message):
            engine.batch_top_k([QUERY], value)
        assert engine.top_k(QUERY, np.int64(2)) == engine.top_k(QUERY, 2)


def test_batches_skip_unusable_queries_and_carry_names(db):
    pd = pytest.importorskip("pandas")
    queries = {"butanol?": QUERY, "broken": "C(C", "ring": "c1ccccc1"}
    with korvane.FPSearchEngine(db) as engine:
        with pytest.raises(korvane.QueryError, match="cannot parse SMILES 'C\\(C'"):
            engine.batch_search(queries, 0.3)
        with pytest.warns(QueryWarning, match="query broken skipped: cannot parse SMILES"):
            lists = engine.batch_search(queries, 0.3, skip_invalid=True)
        assert lists == [engine.search(QUERY, 0.3), [], engine.search("c1ccccc1", 0.3)]
        with pytest.warns(QueryWarning):
            frame = engine.batch_top_k(pd.Series(queries), 2, skip_invalid=True, as_frame=True)
        assert list(frame["query"]) == ["butanol?"] * 2 + ["ring"] * 2
        with pytest.warns(QueryWarning, match="query 1 skipped"):
            array = engine.batch_search(list(queries.values()), 0.3, as_array=True, skip_invalid=True)
        assert array.dtype["query"] == np.int64 and 1 not in set(array["query"])
        named = engine.batch_search({"a": QUERY}, 0.3, as_array=True)
        assert set(named["query"]) == {"a"}


@pytest.mark.skipif(available_cores() < 2, reason="one core: no second thread is ever started")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves its shadow memory beyond any address-space limit")
def test_threads_are_bounded_and_a_thread_that_cannot_start_is_an_error(db):
    """In a process allowed two cores, under an address-space limit with
    room for one more thread stack, two thousand workers asked for start no
    more threads than the cores; with no room at all, the batch fails with a
    message, where the OpenMP runtime ended the process."""
    code = textwrap.dedent(f"""
        import os, resource, korvaneLib
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        # Without columns, whose build at load starts threads: no stack is cached before the first limit.
        engine = korvaneLib.FPSearchEngineBase({str(db)!r}, "memory", columns=False)
        query = "0" * 1024
        want = engine._batch_top_k([query] * 4, 3, 0.0, n_workers=1)
        def limited(room, workers):
            size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (size + room, resource.RLIM_INFINITY))
            try:
                return engine._batch_top_k([query] * 4, 3, 0.0, n_workers=workers) == want
            except RuntimeError as exc:
                return str(exc)
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(limited(4 << 20, 2))   # first: a thread that ended leaves its stack for the next one
        print(limited(12 << 20, 2000))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    failed, bounded = proc.stdout.splitlines()
    assert bounded == "True"
    assert failed.startswith("Cannot start 2 search threads") and failed.endswith("ask for fewer workers")
    with korvane.FPSearchEngine(db) as engine:   # the package asks for no more than the cores
        assert engine.batch_top_k([QUERY] * 5, 3, n_workers=2000) == [engine.top_k(QUERY, 3)] * 5
        assert korvane.engine._workers(2000) == available_cores()


# ---------------------------------------------------------------- the command line

def test_cli_says_when_a_list_is_cut(db, capfd):
    code, out, err = run(["search", db, QUERY, "--threshold", "0", "--limit", "3"], capfd)
    assert code == 0 and len(out.splitlines()) == 4
    assert err == f"3 of {len(MOLECULES)} hits shown; --limit all shows every hit\n"
    code, out, err = run(["search", db, QUERY, "--threshold", "0", "--limit", "all"], capfd)
    assert (code, err) == (0, "") and len(out.splitlines()) == len(MOLECULES) + 1
    code, out, err = run(["search", db, QUERY, "--threshold", "0", "--limit", str(len(MOLECULES))], capfd)
    assert (code, err) == (0, "")                               # nothing was cut
    code, out, err = run(["search", db, QUERY, "--top-k", "2"], capfd)
    assert (code, err) == (0, "")                               # K asked for K


def test_cli_batch_says_how_many_lists_were_cut(db, tmp_path, capfd):
    (tmp_path / "q.smi").write_text(f"{QUERY} a\nc1ccccc1 b\n[Na+] c\n")
    code, out, err = run(["search", db, "--queries", tmp_path / "q.smi", "--threshold", "0.0", "--limit", "1",
                          "--format", "csv"], capfd)
    assert code == 0
    assert err.endswith("3 of 3 queries have more than 1 hits; --limit all shows every hit\n")


def test_cli_query_id_and_smiles(db, capfd):
    code, out, _ = run(["search", db, "--query-id", "butanol", "--threshold", "0.3", "--format", "ndjson"], capfd)
    by_text = run(["search", db, QUERY, "--threshold", "0.3", "--format", "ndjson"], capfd)[1]
    assert code == 0 and out == by_text.replace(f'"query": "{QUERY}"', '"query": "butanol"')
    code, _, err = run(["search", db, "--query-id", "NOPE"], capfd)
    assert code == 1 and "--query-id 'NOPE'" in err
    code, out, err = run(["smiles", db, "propanol", "ethanol"], capfd)
    assert (code, out, err) == (0, "propanol\tCCCO\nethanol\tCCO\n", "")
    code, out, err = run(["smiles", db, "ethanol", "NOPE"], capfd)
    assert (code, out) == (1, "ethanol\tCCO\n") and "no molecule of ID 'NOPE'" in err


def test_cli_query_naming_a_file_points_to_queries(db, tmp_path, capfd):
    source = tmp_path / "mine.smi"
    source.write_text("CCO a\n")
    code, _, err = run(["search", db, source], capfd)
    assert code == 1 and f"search each of its molecules with --queries {source}" in err


def test_cli_ids_file_that_is_not_utf8_names_its_line(db, tmp_path, capfd):
    ids = tmp_path / "ids.txt"
    ids.write_bytes(b"ethanol\nbad\xff\n")
    before = db.read_bytes()
    code, _, err = run(["delete", db, "--ids", ids], capfd)
    assert code == 1 and f"{ids}: line 2: byte 0xff" in err
    assert db.read_bytes() == before
