"""Whatever a script passes in: a result or a clear exception, and the file
keeps everything stored before."""
import math

import numpy as np
import pytest

import korvaneLib
from conftest import build_store
from oracle import expected_hits

ONES = lambda n: "1" * n + "0" * (1024 - n)  # noqa: E731


@pytest.fixture
def db(tmp_path):
    mols = [(f"M{i}", ONES(10 + i), f"C{i}") for i in range(20)]
    return build_store(tmp_path / "db.h5", mols, threshold=0.5)


def still_intact(path):
    engine = korvaneLib.FPSearchEngineBase(path)
    try:
        assert engine.num_mols >= 20
        assert engine._search(ONES(15), 1.0 - 1e-6, 5) == [("M5", 1.0)]
        assert engine.fp_store.get_smiles_for_id("M7") == "C7"
    finally:
        engine.close()


@pytest.mark.parametrize("kwargs, error", [
    (dict(filename=5), TypeError),
    (dict(filename=""), RuntimeError),
    (dict(filename="{dir}"), RuntimeError),
    (dict(mol_id_max_chars=6), ValueError),
    (dict(mol_id_max_chars=10**6), ValueError),
    (dict(mol_id_max_chars=2**31), TypeError),
    (dict(fpSize=0), ValueError),
    (dict(fpSize=63), ValueError),
    (dict(fpSize=2**31 - 1), ValueError),
    (dict(cluster_mode="gpu"), RuntimeError),
    (dict(cluster_threshold="0.5"), TypeError),
])
def test_store_construction(tmp_path, kwargs, error):
    kwargs = {k: (v.replace("{dir}", str(tmp_path)) if isinstance(v, str) else v) for k, v in kwargs.items()}
    kwargs.setdefault("filename", str(tmp_path / "new.h5"))
    with pytest.raises(error):
        korvaneLib.FingerprintStore(mode="w", **kwargs)


@pytest.mark.parametrize("kwargs, error", [
    (dict(cluster_mode="bogus"), RuntimeError),
    (dict(mol_id_max_chars=6), ValueError),
    (dict(fpSize=0), ValueError),
])
def test_bad_arguments_leave_an_existing_file_untouched(db, kwargs, error):
    with pytest.raises(error):
        korvaneLib.FingerprintStore(db, mode="w", **kwargs)
    still_intact(db)


@pytest.mark.parametrize("threshold", [math.nan, math.inf, -math.inf, -3.0])
def test_odd_cluster_thresholds_still_cluster(tmp_path, threshold):
    path = build_store(tmp_path / "db.h5", [("A", ONES(10), "C"), ("B", ONES(11), "N")], threshold=threshold)
    engine = korvaneLib.FPSearchEngineBase(path)
    assert [h[0] for h in engine._search(ONES(10), 0.9, 5)] == ["A", "B"]


@pytest.mark.parametrize("batch, error", [
    ([("X" * 63, ONES(3), "C")], None),
    ([("X" * 64, ONES(3), "C")], ValueError),
    ([("X" * 1000, ONES(3), "C")], ValueError),
    ([("", ONES(3), "C")], None),
    ([("A", ONES(3), "C" * 1023)], None),
    ([("A", ONES(3), "C" * 1024)], None),
    ([("A", "", "C")], None),
    ([("A", "2" * 1024, "C")], ValueError),
    ([("A", "1" * 1025, "C")], ValueError),
    ([("A", "1" * 10**6, "C")], ValueError),
    ([("A", ONES(3), None)], TypeError),
    ([("A", 101, "C")], TypeError),
    ([["A", ONES(3)]], TypeError),
    ("AB", TypeError),
    (None, TypeError),
    ([("A", "\u00e9" * 10, "C")], ValueError),
])
@pytest.mark.parametrize("method", ["append_fingerprints", "update_fingerprints"])
def test_molecule_batches(db, batch, error, method):
    store = korvaneLib.FingerprintStore(db, mode="a")
    if error is None:
        getattr(store, method)(batch)
    else:
        with pytest.raises(error):
            getattr(store, method)(batch)
    store.close()
    still_intact(db)


def test_non_utf8_ids_and_smiles(db):
    store = korvaneLib.FingerprintStore(db, mode="a")
    store.append_fingerprints([(b"\xff\xfeBAD", ONES(300), b"C\xff")])
    store.perform_clustering_write()
    with pytest.raises(UnicodeDecodeError):
        store.get_smiles_for_id(b"\xff\xfeBAD")
    store.close()
    engine = korvaneLib.FPSearchEngineBase(db)
    # Search reports the ID as text, the stray bytes replaced.
    assert engine._search(ONES(300), 0.9, 5) == [("\ufffd\ufffdBAD", 1.0)]
    assert engine._batch_search([ONES(300)], 0.9, 5) == [[("\ufffd\ufffdBAD", 1.0)]]
    assert engine._search(ONES(12), 0.99, 5) == [("M2", 1.0)]
    engine.close()
    still_intact(db)


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("threshold", [math.nan, math.inf, -math.inf, -0.5, 0.0, 1.0, 2.0])
@pytest.mark.parametrize("limit", [0, -1, 1, 2**31 - 1, -(2**31)])
def test_search_parameters(db, mode, threshold, limit):
    # The db fixture's molecules M0..M19 hold their first 10..29 bits; the
    # query is M5's fingerprint. No hit at all for NaN or above 1.
    ones = np.arange(1024) < np.arange(10, 30)[:, None]
    expected = expected_hits(ones, [f"M{i}" for i in range(20)], ones[5], threshold)
    best = sorted(expected.values(), reverse=True)[:max(limit, 0)]
    engine = korvaneLib.FPSearchEngineBase(db, mode)
    hits = engine._search(ONES(15), threshold, limit)
    batch = engine._batch_search([ONES(15)], threshold, limit)[0]
    assert [s for _, s in hits] == best
    assert dict(hits).items() <= expected.items()
    assert best == [] or hits[0] == ("M5", 1.0)
    # A batch list holds the best `limit` hits first; it may hold more.
    assert [s for _, s in batch[:len(best)]] == best
    assert dict(batch).items() <= expected.items()
    engine.close()


@pytest.mark.parametrize("query, error", [
    ("", None), ("0" * 1024, None), ("1" * 1024, None), (b"1" * 64, None),
    ("1" * 1025, ValueError), ("x" * 64, ValueError), ("1" * 10**6, ValueError),
    (None, TypeError), (5, TypeError), (["1"], TypeError),
])
def test_queries(db, query, error):
    engine = korvaneLib.FPSearchEngineBase(db)
    for call in (lambda: engine._search(query, 0.5, 5), lambda: engine._batch_search([query], 0.5, 5)):
        if error is None:
            call()
        else:
            with pytest.raises(error):
                call()
    engine.close()


@pytest.mark.parametrize("threshold", [math.nan, math.inf, -1.0, 0.0])
def test_redo_clustering_with_odd_thresholds(db, threshold):
    store = korvaneLib.FingerprintStore(db, mode="a")
    store.redo_clustering_write(threshold)
    store.close()
    still_intact(db)


@pytest.mark.parametrize("value", ["", "x" * 100000, b"\xff\xfe", "\u2603"])
def test_info_texts(db, value):
    store = korvaneLib.FingerprintStore(db, mode="a")
    assert store.set_info(value) is True
    store.close()
    store = korvaneLib.FingerprintStore(db, mode="r")
    if isinstance(value, bytes):
        with pytest.raises(UnicodeDecodeError):
            store.info
    else:
        assert store.info == value
    store.close()
    still_intact(db)
