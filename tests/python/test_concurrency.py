"""Threads: searches on shared engines while another database is built, a
busy store refusing a second thread, close waiting for running work."""
import threading
import time

import pytest

import korvaneLib
from conftest import bit_string, build_store, make_bits, molecules


@pytest.fixture(scope="module")
def slow_to_cluster(tmp_path_factory):
    """Molecules whose clustering takes a noticeable time (many clusters)."""
    return molecules(make_bits(12000, seeds=400, flips=80, seed=17))


def test_searches_while_another_database_is_built(clustered_db, tmp_path, slow_to_cluster):
    path, bits, _ = clustered_db
    queries = [bit_string(bits[i]) for i in range(0, 3000, 97)]
    engines = {mode: korvaneLib.FPSearchEngineBase(path, mode) for mode in ("memory", "disk")}
    expected = {mode: [sorted(e._search(q, 0.5, 40)) for q in queries] for mode, e in engines.items()}
    assert expected["memory"] == expected["disk"]
    failures = []

    def builder():
        try:
            build_store(tmp_path / "other.h5", slow_to_cluster[:4000], threshold=0.8)
        except Exception as exc:  # noqa: BLE001 - reported by the test
            failures.append(("builder", exc))

    def searcher(mode, offset):
        try:
            engine = engines[mode]
            for k in range(len(queries)):
                i = (k + offset) % len(queries)
                if sorted(engine._search(queries[i], 0.5, 40)) != expected[mode][i]:
                    failures.append((mode, i))
            for i, hits in enumerate(engine._batch_search(queries, 0.5, 40)):
                best = sorted((s for _, s in expected[mode][i]), reverse=True)
                if [s for _, s in hits[:40]] != best:
                    failures.append((mode, "batch", i))
        except Exception as exc:  # noqa: BLE001
            failures.append((mode, exc))

    threads = [threading.Thread(target=builder)]
    threads += [threading.Thread(target=searcher, args=(m, t)) for m in engines for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    for e in engines.values():
        e.close()
    engine = korvaneLib.FPSearchEngineBase(str(tmp_path / "other.h5"))
    assert engine.num_mols == 4000


def _start_clustering(tmp_path, mols):
    store = korvaneLib.FingerprintStore(str(tmp_path / "busy.h5"), mode="w", cluster_threshold=0.9)
    store.append_fingerprints(mols)
    worker = threading.Thread(target=store.perform_clustering_write)
    worker.start()
    time.sleep(0.05)  # let the clustering take the store before anyone else calls
    return store, worker


def test_busy_store_refuses_a_second_thread(tmp_path, slow_to_cluster):
    store, worker = _start_clustering(tmp_path, slow_to_cluster)
    refused = []
    calls = [lambda: store.num_mols, lambda: store.append_fingerprints([("X", "1", "C")]),
             lambda: store.perform_clustering_write(), lambda: store.get_smiles_for_id("M1")]
    while worker.is_alive():
        for call in calls:
            try:
                call()
            except RuntimeError as exc:
                assert str(exc) == "The fingerprint store is busy in another thread"
                refused.append(call)
        time.sleep(0.001)
    worker.join()
    assert refused, "clustering ended before a second call could be tried"
    assert store.num_mols >= len(slow_to_cluster)
    store.close()


def test_close_waits_for_running_clustering(tmp_path, slow_to_cluster):
    store, worker = _start_clustering(tmp_path, slow_to_cluster)
    store.close()  # waits instead of pulling the file from under the clustering
    worker.join()
    engine = korvaneLib.FPSearchEngineBase(str(tmp_path / "busy.h5"))
    assert engine._search(slow_to_cluster[5][1], 0.99, 3)[0][0] == "M5"


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_close_during_searches(clustered_db, mode):
    path, bits, _ = clustered_db
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    query = bit_string(bits[3])
    outcomes = []

    def searcher():
        for _ in range(200):
            try:
                engine._search(query, 0.3, 10**6)
                outcomes.append("ok")
            except RuntimeError as exc:
                assert "closed" in str(exc)
                outcomes.append("closed")

    threads = [threading.Thread(target=searcher) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.02)
    engine.close()
    for t in threads:
        t.join()
    assert "closed" in outcomes and engine.fp_store is None
