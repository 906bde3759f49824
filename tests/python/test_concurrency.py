"""Threads and interruptions: searches on shared engines while another
database is built, searches when the engine closes, an engine's data that
cannot be swapped under it, Ctrl-C during clustering. A busy store and close
waiting for running work are tested from C++ (tests/cpp/test_access.cpp),
where the test holds the lock itself."""
import subprocess
import sys
import threading

import numpy as np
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


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_close_during_searches(clustered_db, mode):
    """Searches running on other threads when the engine closes either finish
    or raise "closed"; none crashes, and close waits for the running ones.
    (Close waiting on a held store is tested from C++, where the test holds
    the lock itself.)"""
    path, bits, _ = clustered_db
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    query = bit_string(bits[3])
    expected = engine._search(query, 0.3, 10**6)
    searching = [threading.Event() for _ in range(4)]
    outcomes = [[] for _ in searching]

    def searcher(k):
        while True:
            try:
                hits = engine._search(query, 0.3, 10**6)
            except RuntimeError as exc:
                outcomes[k].append(str(exc))
                return
            outcomes[k].append(hits == expected)
            searching[k].set()

    threads = [threading.Thread(target=searcher, args=(k,)) for k in range(len(searching))]
    for t in threads:
        t.start()
    for started in searching:
        started.wait()
    engine.close()
    for t in threads:
        t.join()
    for results in outcomes:
        assert results[-1] == "The search engine is closed"
        assert all(r is True for r in results[:-1])
    assert engine.fp_store is None


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("onlyClusterFPs", [True, False])
def test_an_engines_store_cannot_reload_under_it(clustered_db, mode, onlyClusterFPs):
    path, bits, _ = clustered_db
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    query = bit_string(bits[3])
    before = engine._search(query, 0.5, 50)
    with pytest.raises(RuntimeError, match="serves a search engine"):
        engine.fp_store.load_data_in_memory(onlyClusterFPs)
    assert engine._search(query, 0.5, 50) == before
    engine.close()


INTERRUPTED_CLUSTERING = """
import fcntl, os, signal, sys, threading
import korvaneLib
path = sys.argv[1]
# A shell's background job starts with Ctrl-C ignored, and Python then leaves it so.
signal.signal(signal.SIGINT, signal.default_int_handler)
read_end, write_end = os.pipe()
# The smallest pipe: the clustering's lines (about 45 bytes a bin, 400 bins)
# fill it and its stdio buffer long before the last bin, so the clustering
# cannot end before the signal below is sent, however late this thread runs.
fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ
os.dup2(write_end, 1)  # the native progress lines
main = threading.main_thread().ident

def interrupt_once_clustering_runs():
    with os.fdopen(read_end) as lines:
        for line in lines:
            if line.startswith("PopCount"):  # a bin is clustered
                signal.pthread_kill(main, signal.SIGINT)
                break
        for line in lines:  # keep the pipe drained
            pass

threading.Thread(target=interrupt_once_clustering_runs, daemon=True).start()
store = korvaneLib.FingerprintStore(path, mode="a")
try:
    store.perform_clustering_write()
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
store.close()
print(outcome, file=sys.stderr)
"""


def test_ctrl_c_stops_clustering_between_bins(tmp_path):
    path = str(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="w", cluster_threshold=0.9)
    rng = np.random.default_rng(5)
    store.append_fingerprints([(f"M{i}", bit_string(rng.random(1024) < (20 + i % 400) / 1024), "C")
                               for i in range(8000)])
    store.close()
    proc = subprocess.run([sys.executable, "-c", INTERRUPTED_CLUSTERING, path], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.strip().splitlines()[-1] == "interrupted"
    capture = subprocess.run([sys.executable, "-c", "import korvaneLib, sys; e = korvaneLib.FPSearchEngineBase(sys.argv[1])",
                              path], capture_output=True, text=True)
    # Some bins were clustered before the stop, not all of them.
    assert "molecules of" in capture.stderr and "in no cluster" in capture.stderr
    store = korvaneLib.FingerprintStore(path, mode="a")
    store.perform_clustering_write()  # carries on where it stopped
    store.close()
    engine = korvaneLib.FPSearchEngineBase(path)
    assert engine.num_mols == 8000
