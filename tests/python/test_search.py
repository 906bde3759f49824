"""Searching: exact hits against a brute-force oracle, limits, batch order,
disk and memory mode, the engine's lifecycle and threads."""
import functools
import os
import threading

import h5py
import numpy as np
import pytest

import korvaneLib
from conftest import N_BITS, bit_string, build_store, make_bits, molecules, ticks_inside
from oracle import expected_hits

MODES = ["memory", "disk"]
# 1024 and 2048 bits have kernels of their own, 512 takes the generic ones.
SIZES = [512, 1024, 2048]


@pytest.fixture(scope="module")
def engines(clustered_db):
    path = clustered_db[0]
    opened = {mode: korvaneLib.FPSearchEngineBase(path, mode) for mode in MODES}
    yield opened
    for engine in opened.values():
        engine.close()


@pytest.fixture(scope="module", params=SIZES, ids=lambda n: f"{n}bits")
def sized(request, clustered_db, tmp_path_factory):
    """(bits, ids, engines by mode) of a clustered database per fingerprint size."""
    nbits = request.param
    if nbits == N_BITS:
        path, bits, ids = clustered_db
    else:
        # As many flips per set bit as the 1024-bit database: similar score spreads.
        bits = make_bits(1500, seeds=12, flips=40 * nbits // N_BITS, seed=nbits, nbits=nbits)
        mols = molecules(bits)
        ids = [m[0] for m in mols]
        path = build_store(tmp_path_factory.mktemp("db") / f"clustered{nbits}.h5", mols, threshold=0.6,
                           nbits=nbits)
    opened = {mode: korvaneLib.FPSearchEngineBase(path, mode) for mode in MODES}
    yield bits, ids, opened
    for engine in opened.values():
        engine.close()


def queries(bits, n=12, seed=4):
    """Stored fingerprints and perturbed ones that are not in the database."""
    rng = np.random.default_rng(seed)
    picked = bits[rng.choice(len(bits), n, replace=False)].copy()
    for row in picked[n // 2:]:
        row[rng.integers(0, row.size, 8)] ^= True
    return picked


def is_best(hits, expected, limit):
    """Whether hits are the limit best of the oracle's {id: score}, best
    first, each once: the native search orders equal scores in no set way,
    so at the cut any of them may be kept."""
    return ([s for _, s in hits] == sorted(expected.values(), reverse=True)[:limit]
            and len({i for i, _ in hits}) == len(hits) and all(expected.get(i) == s for i, s in hits))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("threshold", [0.0, 0.35, 0.6, 0.8, 0.95])
def test_search_returns_exactly_the_brute_force_hits(sized, mode, threshold):
    bits, ids, engines = sized
    for q in queries(bits):
        expected = expected_hits(bits, ids, q, threshold)
        hits = engines[mode]._search(bit_string(q), threshold, 10**9)
        assert dict(hits) == expected
        assert len(hits) == len(expected), "no hit may be reported twice"
        scores = [s for _, s in hits]
        assert scores == sorted(scores, reverse=True)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("threshold", [0.0, 0.6, 0.8])
def test_batch_search_returns_exactly_the_brute_force_hits(sized, mode, threshold):
    bits, ids, engines = sized
    qs = queries(bits)
    results = engines[mode]._batch_search([bit_string(q) for q in qs], threshold, 10**9)
    assert len(results) == len(qs)
    for q, hits in zip(qs, results):
        assert dict(hits) == expected_hits(bits, ids, q, threshold)
        assert [s for _, s in hits] == sorted((s for _, s in hits), reverse=True)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("limit", [1, 5, 30])
def test_small_limits_return_the_true_best_scores(sized, mode, limit):
    bits, ids, engines = sized
    qs = queries(bits)
    batch = engines[mode]._batch_search([bit_string(q) for q in qs], 0.5, limit)
    for q, batch_hits in zip(qs, batch):
        best = sorted(expected_hits(bits, ids, q, 0.5).values(), reverse=True)[:limit]
        hits = engines[mode]._search(bit_string(q), 0.5, limit)
        assert [s for _, s in hits] == best
        assert [s for _, s in batch_hits[:limit]] == best


@pytest.mark.parametrize("threshold, limit", [(0.5, 7), (0.0, 3), (0.9, 100)])
def test_disk_mode_matches_memory_mode(sized, threshold, limit):
    bits, ids, engines = sized
    for q in queries(bits, seed=8):
        s = bit_string(q)
        mem, disk = engines["memory"]._search(s, threshold, limit), engines["disk"]._search(s, threshold, limit)
        assert is_best(mem, expected_hits(bits, ids, q, threshold), limit)
        assert sorted(mem) == sorted(disk)


def test_batch_lists_come_back_in_input_order(clustered_db, engines):
    _, bits, ids = clustered_db
    # Different popcounts, and a repeated query, interleaved.
    order = [5, 100, 5, 2000, 100]
    qs = [bit_string(bits[i]) for i in order]
    expected = [expected_hits(bits, ids, bits[i], 0.6) for i in order]
    assert len({bits[i].sum() for i in order}) == 3 and len({len(e) for e in expected}) == 3
    for mode in MODES:
        batch = engines[mode]._batch_search(qs, 0.6, 10**9)
        assert [dict(b) for b in batch] == expected
        assert batch[0] == batch[2] or sorted(batch[0]) == sorted(batch[2])


def ranked(hits):
    """Best first, equal scores by the bytes of the ID, as the engine ranks them."""
    return sorted(hits, key=lambda h: (-h[1], h[0].encode()))


def batch_rule(path, bits, ids, q, threshold, limits):
    """The hits _batch_search keeps for query q, by its rule applied to the
    members in the order the file stores them: bins by falling best score
    min/max of the popcounts (nearer popcount first); a member is a hit when
    it scores threshold or more; the query is done, and keeps what it has, once
    `limits` of its hits (any number when limits <= 0) score at least the best
    score of the bin being walked and its best hit does, judged as each bin
    begins and after each hit."""
    t = np.float32(threshold)
    scores = expected_hits(bits, ids, q, threshold)
    qpop = int(q.sum())
    layout = korvaneLib.FingerprintStore(path, mode="r").layout
    kept = []

    def done(best):
        reaching = sum(s >= best for _, s in kept)
        return bool(kept) and max(s for _, s in kept) >= best and (limits <= 0 or reaching >= limits)

    with h5py.File(path, "r") as f:
        bins = []
        for name, group in f["popCountBins"].items():
            p = int(name.rsplit("_", 1)[1])
            if p == 0 and qpop == 0:
                continue
            best = np.float32(min(p, qpop)) / np.float32(max(p, qpop))
            if best >= t and "clusters" in group:
                bins.append((-best, abs(p - qpop), p, group["clusters/fpArrayInCluster"][:]))
        for negative_best, _, p, words in sorted(bins, key=lambda b: b[:3]):
            if done(-negative_best):
                break
            for record in words.reshape(-1, layout.record_words):
                name = record[:layout.id_words].tobytes().split(b"\0")[0].decode()
                if name in scores:
                    kept.append((name, scores[name]))
                    if done(-negative_best):
                        break
            if done(-negative_best):
                break
    return ranked(kept)


@pytest.fixture(scope="module")
def tied_db(tmp_path_factory):
    """Clustered molecules, each fingerprint stored two or three times under
    IDs that do not sort as they are stored (equal scores everywhere), and a
    27-bit fingerprint inside 45-bit ones, which score 27 * (1/45) >= 0.6f
    though 45 * 0.6f rounds up to 28 bits: (path, bits, ids)."""
    base = make_bits(160, seeds=40, flips=12, density=0.06, seed=23)
    inner = np.zeros((4, N_BITS), dtype=bool)
    inner[:, :27] = True
    for k in range(1, 4):
        inner[k, 100 + 18 * k:118 + 18 * k] = True
    bits = np.concatenate([base, base[::2], base[:30], inner])
    ids = [f"{(i * 7919) % 1000:03d}-{i}" for i in range(len(bits))]
    mols = [(name, bit_string(b), "C") for name, b in zip(ids, bits)]
    # Tight clusters: the bins of the queries hold several, so a batch query
    # may be done inside a bin with hits in clusters before and after.
    path = build_store(tmp_path_factory.mktemp("db") / "tied.h5", mols, threshold=0.8)
    return path, bits, ids


# Memory mode by each path to the members (columns, clusters, whole bins): a
# batch query's hits must come in the order the bins store them whichever it is.
@pytest.mark.parametrize("mode, path", [(mode, "auto") for mode in MODES] +
                         [("memory", path) for path in ("clusters", "columns", "scan")])
@pytest.mark.parametrize("threshold", [0.0, 0.4, 0.6, 0.8])
def test_search_and_batch_search_follow_their_limit_rules(tied_db, mode, path, threshold):
    # _search: the best `limits`, equal scores by ID, nothing for limits <= 0.
    # _batch_search: every hit found before the query was done, uncut.
    file, bits, ids = tied_db
    # 0 and 160 are one fingerprint, the last two have one popcount: batches
    # walk such queries together. 21, 90 and 150 are done in a bin whose
    # later clusters hold hits too.
    qs = [bits[i] for i in (0, 160, 21, 90, 150, 170, len(bits) - 4, len(bits) - 2, len(bits) - 1)]
    engine = korvaneLib.FPSearchEngineBase(file, mode)
    engine._path = path
    cut = False
    for limits in [-1, 0, 1, 2, 5, 10**9]:
        batch = engine._batch_search([bit_string(q) for q in qs], threshold, limits)
        for q, got in zip(qs, batch):
            every = ranked(expected_hits(bits, ids, q, threshold).items())
            assert engine._search(bit_string(q), threshold, limits) == (every[:limits] if limits > 0 else [])
            want = batch_rule(file, bits, ids, q, threshold, limits)
            assert got == want
            if limits == 10**9:  # never done: every hit, as one search finds them
                assert got == every
            cut = cut or len(want) < len(every)
    engine.close()
    assert cut or threshold >= 0.8, "some query should be done before all its hits are found"


@pytest.mark.parametrize("mode", MODES)
def test_empty_and_degenerate_requests(clustered_db, engines, mode):
    _, bits, _ = clustered_db
    engine, q = engines[mode], bit_string(bits[0])
    assert engine._batch_search([], 0.8, 5) == []
    assert engine._search(q, 0.7, 0) == []
    assert engine._search(q, -0.5, -3) == []
    assert engine._search(q, 1.5, 10) == []
    assert engine._batch_search([q, q], 1.5, 10) == [[], []]
    assert engine._search("0" * 1024, 0.1, 10) == []
    # An empty query shares no bit with anything: at threshold 0 all score 0.0.
    assert [s for _, s in engine._search("0" * 1024, 0.0, 10)] == [0.0] * 10
    assert engine.num_mols == 3000


def test_scores_are_single_precision_products(tmp_path):
    fp41 = "1" * 41 + "0" * 983
    nine_of_ten = "1" * 9 + "0" * 1015
    ten = "1" * 10 + "0" * 1014
    path = build_store(tmp_path / "db.h5", [("A", fp41, "C"), ("B", nine_of_ten, "N")], threshold=0.5)
    engine = korvaneLib.FPSearchEngineBase(path)
    assert engine._search(fp41, 1.0, 10) == []
    hits = engine._search(fp41, 0.99, 10)
    assert hits == [("A", float(np.float32(0.99999994)))]
    assert np.float32(hits[0][1]).view(np.uint32) == 0x3F7FFFFF
    # 9 common bits of a union of 10: 0.90000004, above the single-precision 0.9.
    assert engine._search(ten, 0.9, 10) == [("B", float(np.float32(9) * (np.float32(1) / np.float32(10))))]
    assert np.float32(engine._search(ten, 0.9, 10)[0][1]).view(np.uint32) == 0x3F666667


def test_limit_one_with_an_exact_copy(sized):
    bits, ids, engines = sized
    for mode in MODES:
        hits = engines[mode]._search(bit_string(bits[17]), 0.3, 1)
        best = max(expected_hits(bits, ids, bits[17], 0.3).values())
        assert len(hits) == 1 and hits[0][1] == best


@pytest.mark.parametrize("mode, reads_the_file", [
    ("disk", True),
    ("memory", False), ("", False), ("Disk", False), ("disk ", False), ("cuda", False),
])
def test_only_exact_disk_reads_members_at_search_time(tmp_path, mode, reads_the_file):
    # A disk engine reads a cluster's members from the file at each search,
    # a memory engine holds them from its opening on: a member's ID renamed in
    # the file after the opening tells them apart.
    ten = "1" * 10 + "0" * 1014
    path = build_store(tmp_path / "db.h5", [("A", ten, "C"), ("B", "1" * 20 + "0" * 1004, "N")])
    with h5py.File(path, "r") as f:
        members = f["popCountBins/popCountBin_10/clusters/fpArrayInCluster"]
        assert members.compression is None and members[:2].tobytes() == b"A".ljust(16, b"\0")
        offset = members.id.get_chunk_info(0).byte_offset
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    # The bytes themselves: the engine's open file keeps HDF5 from writing.
    with open(path, "r+b") as raw:
        raw.seek(offset)
        raw.write(b"Z".ljust(16, b"\0"))
    assert engine._search(ten, 0.99, 3) == [("Z" if reads_the_file else "A", 1.0)]
    engine.close()


def test_engine_errors(tmp_path):
    never_appended = str(tmp_path / "empty.h5")
    korvaneLib.FingerprintStore(never_appended, mode="w").close()
    for mode in MODES:
        with pytest.raises(RuntimeError, match="^The following path in h5 file does not exist: popCountBins!\n"
                                               "  There are inconsistencies in h5 file. Please rebuild the file!$"):
            korvaneLib.FPSearchEngineBase(never_appended, mode)
    with pytest.raises(RuntimeError):
        korvaneLib.FPSearchEngineBase(str(tmp_path))  # a directory passes the existence check only
    plain = str(tmp_path / "plain.h5")
    with h5py.File(plain, "w"):
        pass
    with pytest.raises(RuntimeError, match="^The input h5 file is not created by korvane!$"):
        korvaneLib.FPSearchEngineBase(plain)


def test_missing_bin_group_names_the_bin(tmp_path):
    path = build_store(tmp_path / "db.h5", [("A", "1" * 7, "C"), ("B", "1" * 9, "C")])
    with h5py.File(path, "a") as f:
        del f["popCountBins/popCountBin_9"]
    for mode in MODES:
        with pytest.raises(RuntimeError, match="does not exist: popCountBin_9!"):
            korvaneLib.FPSearchEngineBase(path, mode)
    # The failed engines released the file: it can be opened for writing again
    # (a store in mode "a" refuses it too, for the same missing bin).
    with pytest.raises(RuntimeError, match="does not exist: popCountBin_9!"):
        korvaneLib.FingerprintStore(path, mode="a")
    h5py.File(path, "a").close()


def test_bad_queries(clustered_db, engines):
    engine = engines["memory"]
    with pytest.raises(ValueError, match="^stoull$"):
        engine._search("CCO" + "0" * 61, 0.5, 5)
    with pytest.raises(ValueError, match="1025 characters"):
        engine._search("1" * 1025, 0.5, 5)
    with pytest.raises(ValueError, match="^stoull$"):
        engine._batch_search(["1" * 64, "x" * 64], 0.5, 5)
    for call in (lambda: engine._search(query="1", threshold=0.7, limits=10),
                 lambda: engine._batch_search("0101", 0.8, 5),
                 lambda: engine._batch_search(["0101", 5], 0.8, 5),
                 lambda: engine._search("1", 0.5, 2**31)):
        with pytest.raises(TypeError):
            call()


def test_store_view_and_close(clustered_db):
    path, _, ids = clustered_db
    engine = korvaneLib.FPSearchEngineBase(path, "disk")
    store = engine.fp_store
    assert isinstance(store, korvaneLib.FingerprintStore)
    assert store.num_mols == engine.num_mols == 3000
    assert store.get_smiles_for_id(ids[5]) == "C5O"
    engine.close()
    assert engine.fp_store is None
    engine.close()  # a second close does nothing
    for call in (lambda: engine.num_mols, lambda: engine._search("1", 0.5, 1),
                 lambda: engine._batch_search(["1"], 0.5, 1)):
        with pytest.raises(RuntimeError, match="The search engine is closed"):
            call()
    with pytest.raises(RuntimeError, match="The fingerprint store is closed"):
        store.get_smiles_for_id(ids[5])


def test_store_view_keeps_the_engine_alive(clustered_db):
    import gc
    import weakref
    engine = korvaneLib.FPSearchEngineBase(clustered_db[0])
    alive = weakref.ref(engine)
    store = engine.fp_store
    del engine
    gc.collect()
    assert alive() is not None
    assert store.num_mols == 3000


# Repeated until the calls take tens of milliseconds (at threshold 0 every
# cluster is opened): long enough for the other thread to be scheduled at all.
@pytest.mark.parametrize("call, mode, times", [
    ("constructor", "memory", 5),
    ("constructor", "disk", 5),
    ("_search", "memory", 100),
    ("_search", "disk", 2),
    ("_batch_search", "memory", 20),
    ("_batch_search", "disk", 1),
])
def test_engine_calls_release_the_interpreter_lock(clustered_db, engines, call, mode, times):
    path, bits, _ = clustered_db
    qs = [bit_string(q) for q in queries(bits, n=4)]
    calls = {"constructor": functools.partial(korvaneLib.FPSearchEngineBase, path, mode),
             "_search": functools.partial(engines[mode]._search, qs[0], 0.0, 10**9),
             "_batch_search": functools.partial(engines[mode]._batch_search, qs, 0.0, 10**9)}
    assert ticks_inside(calls[call], times) > 0


@pytest.mark.parametrize("mode", MODES)
def test_concurrent_searches_answer_exactly(clustered_db, engines, mode):
    _, bits, ids = clustered_db
    picked = queries(bits, n=16, seed=21)
    qs = [bit_string(q) for q in picked]
    engine = engines[mode]
    expected = [expected_hits(bits, ids, q, 0.55) for q in picked]
    assert all(expected)
    failures = []

    def worker(offset):
        try:
            for k in range(len(qs)):
                i = (k + offset) % len(qs)
                if not is_best(engine._search(qs[i], 0.55, 50), expected[i], 50):
                    failures.append(i)
            batch = engine._batch_search(qs[offset:] + qs[:offset], 0.55, 10**9)
            want = [sorted(e.items()) for e in expected[offset:] + expected[:offset]]
            if [sorted(hits) for hits in batch] != want:
                failures.append(("batch", offset))
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
