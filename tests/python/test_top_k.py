"""Top-k searches: the k best hits against a brute-force oracle with many
tied scores, the ID order of ties, modes and batches, the package's
top_k/batch_top_k and the command line's --top-k."""
import contextlib
import csv
import functools
import gzip
import io
import json
import shutil
from pathlib import Path

import h5py
import numpy as np
import pytest

import korvane
import korvaneLib
from conftest import N_BITS, bit_string, build_store, make_bits, morgan, rdkit_best, ticks_inside
from korvane.cli import main
from oracle import tanimoto

MODES = ["memory", "disk"]
SIZES = [512, 1024, 2048]
ALPHABET = np.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"))


def tied_molecules(nbits, seed):
    """(bits, ids): seeded fingerprints, most of them stored 2 to 6 times
    under unrelated IDs of 1 to 9 characters, in shuffled order, so that many
    molecules share a score and neither the file's order nor the order of
    appending follows the IDs."""
    rng = np.random.default_rng(seed)
    base = make_bits(400, seeds=10, flips=30 * nbits // N_BITS, seed=seed, nbits=nbits)
    bits = np.repeat(base, rng.integers(1, 7, len(base)), axis=0)
    ids = set()
    while len(ids) < len(bits):
        ids.add("".join(rng.choice(ALPHABET, rng.integers(1, 10))))
    ids = sorted(ids)
    order = rng.permutation(len(bits))
    return bits[order], [ids[i] for i in rng.permutation(len(ids))]


def store(path, bits, ids, threshold, nbits):
    return build_store(path, [(i, bit_string(b), "C") for i, b in zip(ids, bits)], threshold=threshold,
                       nbits=nbits)


@pytest.fixture(scope="module", params=SIZES, ids=lambda n: f"{n}bits")
def tied(request, tmp_path_factory):
    """(bits, ids, engines by mode, engines by mode of the same molecules
    appended in the opposite order and clustered at another threshold)."""
    nbits = request.param
    bits, ids = tied_molecules(nbits, seed=nbits)
    directory = tmp_path_factory.mktemp("tied")
    first = store(directory / "first.h5", bits, ids, 0.6, nbits)
    second = store(directory / "second.h5", bits[::-1], ids[::-1], 0.3, nbits)
    engines = {mode: korvaneLib.FPSearchEngineBase(first, mode) for mode in MODES}
    others = {mode: korvaneLib.FPSearchEngineBase(second, mode) for mode in MODES}
    yield bits, ids, engines, others
    for engine in [*engines.values(), *others.values()]:
        engine.close()


def top_hits(bits, ids, query, k, threshold):
    """The oracle's k best: score >= threshold in single precision, rows
    with a set bit only, best first, equal scores by ID (Python compares str
    by code point, which is the byte order of UTF-8)."""
    sc = tanimoto(bits, query)
    keep = np.flatnonzero((sc >= np.float32(threshold)) & (bits.sum(axis=1) > 0))
    ranked = sorted(keep, key=lambda i: (-sc[i], ids[i]))
    return [(ids[i], float(sc[i])) for i in ranked[:max(k, 0)]]


def tied_at_the_cut(bits, ids, query, k, threshold):
    """The k-th and the (k+1)-th best hits share their score."""
    hits = top_hits(bits, ids, query, k + 1, threshold)
    return len(hits) == k + 1 and hits[k - 1][1] == hits[k][1]


def queries(bits, n=10, seed=5):
    """Stored fingerprints (each shares its scores with its copies) and
    perturbed ones that are not stored."""
    rng = np.random.default_rng(seed)
    picked = bits[rng.choice(len(bits), n, replace=False)].copy()
    for row in picked[n // 2:]:
        row[rng.integers(0, row.size, 6)] ^= True
    return picked


# k of 1, a few, more than the hits (10**6, and 40 at 0.8), thresholds 0 and above.
CASES = [(1, 0.0), (3, 0.0), (4, 0.5), (10, 0.0), (25, 0.35), (40, 0.8), (10**6, 0.0), (10**6, 0.6)]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("k, threshold", CASES)
def test_top_k_is_the_oracles_best_with_ties_by_id(tied, mode, k, threshold):
    bits, ids, engines, others = tied
    qs = queries(bits)
    expected = [top_hits(bits, ids, q, k, threshold) for q in qs]
    assert [engines[mode]._top_k(bit_string(q), k, threshold) for q in qs] == expected
    # Another storage order and other clusters give the same answer.
    assert [others[mode]._top_k(bit_string(q), k, threshold) for q in qs] == expected
    # The benchmarks' baseline (no clusters) answers the same.
    assert [engines[mode]._window_scan(bit_string(q), k, threshold) for q in qs] == expected
    # Counting walks the same way without keeping hits.
    assert [engines[mode]._count(bit_string(q), threshold) for q in qs] == \
        [len(top_hits(bits, ids, q, 10**9, threshold)) for q in qs]
    if k < 10**6:
        # The fixture really cuts through runs of equal scores.
        assert any(tied_at_the_cut(bits, ids, q, k, threshold) for q in qs)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("k, threshold", CASES)
def test_batch_top_k_is_the_oracles_best_with_ties_by_id(tied, mode, k, threshold):
    bits, ids, engines, others = tied
    # Repeated queries and queries of one popcount share a group.
    qs = np.concatenate([queries(bits, seed=9), queries(bits, n=4, seed=9)])
    expected = [top_hits(bits, ids, q, k, threshold) for q in qs]
    assert engines[mode]._batch_top_k([bit_string(q) for q in qs], k, threshold) == expected
    assert others[mode]._batch_top_k([bit_string(q) for q in qs], k, threshold, n_workers=1) == expected


PATHS = ["clusters", "columns", "scan", "auto"]


@contextlib.contextmanager
def forced(engine, path):
    """The engine with every search forced onto one path to the members."""
    engine._path = path
    try:
        yield engine
    finally:
        engine._path = "auto"


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("k, threshold", CASES)
def test_every_path_to_the_members_gives_the_oracles_answer(tied, path, k, threshold):
    # Memory mode holds every bin as columns too, disk mode reads those the
    # file keeps; each path, forced, must give top-k, the batch and the count
    # exactly.
    bits, ids, engines, others = tied
    qs = queries(bits)
    expected = [top_hits(bits, ids, q, k, threshold) for q in qs]
    for engine in (*engines.values(), *others.values()):
        assert engine.columns
        with forced(engine, path):
            assert [engine._top_k(bit_string(q), k, threshold) for q in qs] == expected
            assert engine._batch_top_k([bit_string(q) for q in qs], k, threshold) == expected
            assert [engine._count(bit_string(q), threshold) for q in qs] == \
                [len(top_hits(bits, ids, q, 10**9, threshold)) for q in qs]


@pytest.mark.parametrize("nbits", SIZES)
def test_columns_with_bins_of_one_and_ties(tmp_path, nbits):
    # Every popcount from 1 to 40 holds one molecule, some several: the
    # lanes past a bin's last member must never count, also at threshold 0,
    # where a member sharing no bit still scores (0).
    rng = np.random.default_rng(nbits)
    rows = []
    for pop in range(1, 41):
        for _ in range(1 if pop % 3 else 3):
            row = np.zeros(nbits, bool)
            row[rng.choice(64, pop, replace=False) if pop <= 64 else rng.choice(nbits, pop, replace=False)] = True
            rows.append(row)
    bits = np.array(rows)
    ids = [f"B{i:03d}" for i in rng.permutation(len(bits))]
    path = store(tmp_path / "db.h5", bits, ids, 0.5, nbits)
    qs = [bits[5], bits[40], np.roll(bits[20], 3), np.zeros(nbits, bool)]
    with contextlib.closing(korvaneLib.FPSearchEngineBase(path)) as engine:
        for path_name in PATHS:
            with forced(engine, path_name):
                for k, threshold in [(1, 0.0), (7, 0.0), (10**6, 0.0), (10**6, 0.3), (5, 0.5)]:
                    want = [top_hits(bits, ids, q, k, threshold) for q in qs]
                    assert [engine._top_k(bit_string(q), k, threshold) for q in qs] == want, (path_name, k)
                    assert [engine._count(bit_string(q), threshold) for q in qs] == \
                        [len(top_hits(bits, ids, q, 10**9, threshold)) for q in qs]


def test_a_bin_of_two_segments(tmp_path):
    # Files keep columns in segments of 65,536 members: a bin of 70,000 has
    # a second one, whose members' positions start again at 0.
    rng = np.random.default_rng(4)
    nbits = 512
    bits = np.zeros((70000, nbits), bool)
    # Four of 40 likely bits (dense columns), every 7th with one of the others (sparse ones).
    on = np.argsort(rng.random((70000, 40)), axis=1)[:, :4]
    on[::7, 0] = rng.integers(40, nbits, len(on[::7]))
    np.put_along_axis(bits, on, True, axis=1)
    ids = [f"S{i:05d}" for i in range(len(bits))]
    path = store(tmp_path / "db.h5", bits, ids, 0.9, nbits)
    with h5py.File(path, "r") as f:
        assert f["popCountBins/popCountBin_4/clusters/fpArrayInCluster"].shape[0] == 70000 * f.attrs["CFPSize"]
    qs = [bits[-1], bits[3], np.roll(bits[9], 1)]
    for mode in MODES:
        with contextlib.closing(korvaneLib.FPSearchEngineBase(path, mode)) as engine:
            engine._path = "columns"
            for k, threshold in [(50, 0.0), (10**6, 0.3)]:
                want = [top_hits(bits, ids, q, k, threshold) for q in qs]
                assert [engine._top_k(bit_string(q), k, threshold) for q in qs] == want, (mode, k)


def test_a_disk_walk_that_falls_short_goes_on_by_the_columns(tmp_path):
    # One cluster's bound stands out, so a top-k search from disk opens it
    # first; its members score far below that bound, and every other cluster
    # still reaches their score: the rest of the bin goes by its columns,
    # without the members already scored (which would come twice).
    rng = np.random.default_rng(2)
    query = np.zeros(N_BITS, bool)
    query[:40] = True
    rows = []
    for c in range(50):
        theme = rng.choice(40, 16 if c == 0 else 14, replace=False)
        for _ in range(20):
            row = np.zeros(N_BITS, bool)
            row[rng.choice(theme, 10, replace=False)] = True
            row[100 + 10 * c:110 + 10 * c] = True  # the cluster's own bits
            rows.append(row)
    bits = np.array(rows)
    ids = [f"M{i:04d}" for i in rng.permutation(len(bits))]
    path = store(tmp_path / "db.h5", bits, ids, 0.5, N_BITS)
    with contextlib.closing(korvaneLib.FPSearchEngineBase(path, "disk")) as engine:
        for k in (1, 10, 500, 999):
            assert engine._top_k(bit_string(query), k, 0.0) == top_hits(bits, ids, query, k, 0.0), k


def test_without_columns_memory_mode_walks_the_clusters(tied, tmp_path):
    bits, ids, engines, _ = tied
    path = store(tmp_path / "db.h5", bits, ids, 0.6, bits.shape[1])
    with contextlib.closing(korvaneLib.FPSearchEngineBase(path, "memory", columns=False)) as engine:
        assert not engine.columns and engine.column_bytes == 0
        assert engines["memory"].column_bytes >= len(bits) * bits.shape[1] // 8
        q = queries(bits)[0]
        assert engine._top_k(bit_string(q), 10**6, 0.0) == top_hits(bits, ids, q, 10**6, 0.0)
    # From disk the columns are those the file keeps (clustering writes them).
    with contextlib.closing(korvaneLib.FPSearchEngineBase(path, "disk")) as engine:
        assert engine.columns and engine.column_bytes == 0
    with contextlib.closing(korvaneLib.FPSearchEngineBase(path, "disk", columns=False)) as engine:
        assert not engine.columns
    with pytest.raises(ValueError, match='path must be "auto", "clusters", "columns" or "scan", not "fast"'):
        engines["memory"]._path = "fast"


@pytest.mark.parametrize("k", [0, -1, -(2**31)])
def test_k_of_zero_or_less_returns_nothing(tied, k):
    bits, _, engines, _ = tied
    for engine in engines.values():
        assert engine._top_k(bit_string(bits[0]), k, 0.0) == []
        assert engine._batch_top_k([bit_string(bits[0]), bit_string(bits[1])], k, 0.0) == [[], []]
        assert engine._batch_top_k([], 5, 0.0) == []


def test_copies_of_the_query_tie_at_the_top(tied):
    bits, ids, engines, _ = tied
    # A fingerprint stored most often: its copies share the best score.
    _, first, counts = np.unique(bits, axis=0, return_index=True, return_counts=True)
    row = first[np.argmax(counts)]
    copies = sorted(ids[i] for i in np.flatnonzero((bits == bits[row]).all(axis=1)))
    assert len(copies) >= 4
    for engine in engines.values():
        for k in (1, 2, len(copies) - 1):
            hits = engine._top_k(bit_string(bits[row]), k, 0.0)
            assert [i for i, _ in hits] == copies[:k]
            assert len({s for _, s in hits}) == 1


def spread_ties(nbits, seed=3):
    """A 20-bit query and 30 molecules of one popcount that share 10 of its
    bits (each its own 10) and 10 private bits: all score 1/3, and no two are
    alike enough to share a cluster. 3 more share 15 of its bits: 0.6."""
    rng = np.random.default_rng(seed)
    query = np.zeros(nbits, bool)
    query[:20] = True
    bits = np.zeros((33, nbits), bool)
    for i, row in enumerate(bits):
        shared = 10 if i < 30 else 15
        row[rng.choice(20, shared, replace=False)] = True
        row[20 + 10 * i:20 + 10 * i + 20 - shared] = True
    return query, bits


@pytest.mark.parametrize("nbits", SIZES)
@pytest.mark.parametrize("appended", ["ascending", "descending"])
def test_equal_scores_in_clusters_opened_later_still_enter(tmp_path, nbits, appended):
    # Once k hits are held, a cluster whose best score equals the k-th best
    # is still opened and its members still scored: one of them may have an
    # ID that sorts first.
    query, bits = spread_ties(nbits)
    ids = [f"T{i:02d}" for i in range(len(bits))]
    order = range(len(bits)) if appended == "ascending" else range(len(bits) - 1, -1, -1)
    path = build_store(tmp_path / "db.h5", [(ids[i], bit_string(bits[i]), "C") for i in order], nbits=nbits)
    for mode in MODES:
        engine = korvaneLib.FPSearchEngineBase(path, mode)
        for k in (1, 3, 4, 6, 20):
            expected = top_hits(bits, ids, query, k, 0.2)
            assert engine._top_k(bit_string(query), k, 0.2) == expected
            assert engine._batch_top_k([bit_string(query)] * 2, k, 0.2) == [expected] * 2
        engine.close()


def far_bin_with_neighbouring_hits(path, nbits=N_BITS):
    """One bin of 3000 molecules far from a 20-bit query and 6 that share
    10 of its bits (score 1/3), appended last: their clusters are neighbours
    in the file, of equal bound, and few enough that a disk search reads them
    rather than the whole bin. (query, bits, ids)."""
    rng = np.random.default_rng(1)
    far = np.zeros((3000, nbits), bool)
    for row in far:
        row[100 + rng.choice(nbits - 100, 20, replace=False)] = True
    near = np.zeros((6, nbits), bool)
    for i, row in enumerate(near):
        row[rng.choice(20, 10, replace=False)] = True
        row[20 + 10 * i:30 + 10 * i] = True
    bits = np.concatenate([far, near])
    ids = [f"F{i:04d}" for i in range(len(far))] + [f"T{i}" for i in range(len(near))]
    build_store(path, [(i, bit_string(b), "C") for i, b in zip(ids, bits)])
    query = np.zeros(nbits, bool)
    query[:20] = True
    return query, bits, ids


def test_neighbouring_clusters_read_together_give_every_member(tmp_path):
    query, bits, ids = far_bin_with_neighbouring_hits(tmp_path / "db.h5")
    for mode in MODES:
        engine = korvaneLib.FPSearchEngineBase(str(tmp_path / "db.h5"), mode)
        for k in range(1, 8):
            expected = top_hits(bits, ids, query, k, 0.3)
            assert engine._top_k(bit_string(query), k, 0.3) == expected
            assert engine._batch_top_k([bit_string(query)] * 3, k, 0.3) == [expected] * 3
        engine.close()


def test_large_bins_judged_on_a_sample_of_their_clusters(tmp_path):
    """One bin of 1,200 unrelated fingerprints in as many clusters: a query
    near a few of them prunes by cluster, a far one has the bin scanned
    after only a sample of its clusters was judged; both answer exactly."""
    nbits = 512
    rng = np.random.default_rng(3)
    bits = np.zeros((1200, nbits), bool)
    for row in bits:
        row[rng.choice(nbits, 24, replace=False)] = True
    ids = [f"M{i:04d}" for i in rng.permutation(len(bits))]
    path = build_store(tmp_path / "db.h5", [(i, bit_string(b), "C") for i, b in zip(ids, bits)], nbits=nbits)
    near = bits[7].copy()
    near[np.flatnonzero(near)[:2]] = False
    far = np.zeros(nbits, bool)
    far[rng.choice(nbits, 24, replace=False)] = True
    for mode in MODES:
        engine = korvaneLib.FPSearchEngineBase(path, mode)
        for query in (near, far):
            for k, threshold in [(1, 0.0), (10, 0.0), (300, 0.0), (10**6, 0.1)]:
                expected = top_hits(bits, ids, query, k, threshold)
                assert engine._top_k(bit_string(query), k, threshold) == expected
                assert engine._batch_top_k([bit_string(query)], k, threshold) == [expected]
        engine.close()


def test_members_read_together_are_checked_against_their_own_cluster(tmp_path):
    path = tmp_path / "db.h5"
    query, _, _ = far_bin_with_neighbouring_hits(path)
    with h5py.File(path, "a") as f:
        clusters = f["popCountBins/popCountBin_20/clusters"]
        size = f.attrs["CFPSize"]
        members = clusters["fpArrayInCluster"][()].reshape(-1, size)
        row = [r for r in range(len(members)) if members[r, :2].tobytes().rstrip(b"\0") == b"T3"][0]
        # Private bit 50 moves to 60, which its own cluster fingerprint
        # lacks (T4's has it): the popcount stays right. Bit i of a bit string
        # is bit 63 - i of fingerprint word i // 64, after 2 words of ID.
        members[row, 2] = np.uint64(int(members[row, 2]) & ~(1 << (63 - 50)) | (1 << (63 - 60)))
        clusters["fpArrayInCluster"][...] = members.reshape(-1)
    # The cluster walk's reads (the columns do not see a bit the query lacks).
    engine = korvaneLib.FPSearchEngineBase(str(path), "disk", columns=False)
    for call in (lambda k: engine._top_k(bit_string(query), k, 0.3),
                 lambda k: engine._batch_top_k([bit_string(query)], k, 0.3),
                 lambda k: engine._top_k(bit_string(query), k, 0.0)):
        for k in (6, 10**6):
            with pytest.raises(RuntimeError, match="has bits its cluster fingerprint lacks"):
                call(k)
    engine.close()


def shorten(group, name):
    """The dataset name of group without its last two elements, its attributes kept."""
    data, attrs = group[name][:-2], dict(group[name].attrs)
    del group[name]
    group[name] = data
    for key, value in attrs.items():
        group[name].attrs[key] = value


def damage_columns(path, change):
    """change(clusters group) on the far bin of far_bin_with_neighbouring_hits."""
    with h5py.File(path, "a") as f:
        change(f["popCountBins/popCountBin_20/clusters"])


def test_damaged_columns_are_refused_and_missing_ones_walked(tmp_path):
    path = tmp_path / "db.h5"
    query, bits, ids = far_bin_with_neighbouring_hits(path)
    want = top_hits(bits, ids, query, 10**6, 0.3)
    q = bit_string(query)

    def answers(file):
        with contextlib.closing(korvaneLib.FPSearchEngineBase(str(file), "disk")) as engine:
            engine._path = "columns"
            return engine._top_k(q, 10**6, 0.3), engine._count(q, 0.3), engine.columns

    assert answers(path) == (want, len(want), True)
    cases = [
        # A file without columns (written before them): searched by its clusters.
        (lambda c: [c.__delitem__(n) for n in ("columnIndex", "columnWords", "columnPositions")], None),
        # Another segment size is another format: ignored too.
        (lambda c: c["columnIndex"].attrs.modify("segmentMembers", np.uint64(1024)), None),
        (lambda c: shorten(c, "columnIndex"), "columnIndex holds"),
        (lambda c: c["columnIndex"].__setitem__(1, np.uint64(10**6)), "outside columnPositions"),
        (lambda c: c["columnPositions"].__setitem__(slice(None), np.uint16(3007)), "holds member 3007 of a segment of 3006"),
    ]
    for n, (change, error) in enumerate(cases):
        damaged = tmp_path / f"damaged{n}.h5"
        shutil.copy(path, damaged)
        damage_columns(damaged, change)
        if error is None:
            assert answers(damaged) == (want, len(want), False)
        else:
            with pytest.raises(RuntimeError, match=error):
                answers(damaged)
    # A member whose bits the columns do not show: its score would be wrong.
    damaged = tmp_path / "stale.h5"
    shutil.copy(path, damaged)
    with h5py.File(damaged, "a") as f:
        clusters = f["popCountBins/popCountBin_20/clusters"]
        size = f.attrs["CFPSize"]
        members = clusters["fpArrayInCluster"][()].reshape(-1, size)
        row = [r for r in range(len(members)) if members[r, :2].tobytes().rstrip(b"\0") == b"T3"][0]
        # A query bit it lacks set, its private bit 50 cleared: the popcount stays.
        word = int(members[row, 2])
        lacking = next(i for i in range(20) if not word >> (63 - i) & 1)
        members[row, 2] = np.uint64((word | 1 << (63 - lacking)) & ~(1 << (63 - 50)))
        clusters["fpArrayInCluster"][...] = members.reshape(-1)
    with pytest.raises(RuntimeError, match="columns of popCountBin_20 disagree with member"):
        answers(damaged)


def test_ties_follow_the_reported_ids_bytes(tmp_path):
    # Stray bytes are reported as U+FFFD (EF BF BD), which sorts before
    # U+FFFE (EF BF BE) although the stored byte F0 sorts after it.
    ten = "1" * 10 + "0" * 1014
    mols = [(b"\xf0X", ten, "C"), ("\ufffeX".encode(), ten, "C"), (b"zz", ten, "C"), ("\u00e9".encode(), ten, "C")]
    path = build_store(tmp_path / "db.h5", mols)
    expected = ["zz", "\u00e9", "\ufffdX", "\ufffeX"]
    for mode in MODES:
        engine = korvaneLib.FPSearchEngineBase(path, mode)
        for k in range(1, 5):
            assert [i for i, _ in engine._top_k(ten, k, 0.5)] == expected[:k]
            assert [[i for i, _ in hits] for hits in engine._batch_top_k([ten], k, 0.5)] == [expected[:k]]
        engine.close()


def test_cut_ids_tie_as_reported(tmp_path):
    # IDs longer than the file reports are cut; the cut forms are what ties compare.
    ten = "1" * 10 + "0" * 1014
    mols = [("ZZZZZZZ-first", ten, "C"), ("AAAAAAA-second", ten, "C"), ("AAAAAAA", "1" * 9 + "0" * 1015, "C")]
    path = build_store(tmp_path / "db.h5", mols, mol_id_max_chars=7)
    for mode in MODES:
        engine = korvaneLib.FPSearchEngineBase(path, mode)
        assert engine._top_k(ten, 2, 0.0) == [("AAAAAAA", 1.0), ("ZZZZZZZ", 1.0)]
        engine.close()


@pytest.mark.parametrize("call, mode, times", [
    ("_top_k", "memory", 100),
    ("_top_k", "disk", 2),
    ("_batch_top_k", "memory", 20),
    ("_batch_top_k", "disk", 1),
])
def test_top_k_releases_the_interpreter_lock(clustered_db, call, mode, times):
    path, bits, _ = clustered_db
    qs = [bit_string(q) for q in queries(bits, n=4)]
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    try:
        calls = {"_top_k": functools.partial(engine._top_k, qs[0], 10**9, 0.0),
                 "_batch_top_k": functools.partial(engine._batch_top_k, qs, 10**9, 0.0)}
        assert ticks_inside(calls[call], times) > 0
    finally:
        engine.close()


def test_top_k_errors(clustered_db):
    engine = korvaneLib.FPSearchEngineBase(clustered_db[0])
    with pytest.raises(ValueError, match="^stoull$"):
        engine._top_k("CCO" + "0" * 61, 5, 0.5)
    with pytest.raises(ValueError, match="^stoull$"):
        engine._batch_top_k(["1" * 64, "x" * 64], 5, 0.5)
    with pytest.raises(ValueError, match="^stoull$"):
        engine._top_k("x", 0, 0.5)  # the query is read even when nothing is wanted
    with pytest.raises(TypeError):
        engine._top_k("1", 2**31, 0.5)
    engine.close()
    for call in (lambda: engine._top_k("1", 5, 0.5), lambda: engine._batch_top_k(["1"], 5, 0.5)):
        with pytest.raises(RuntimeError, match="The search engine is closed"):
            call()


# ---------------------------------------------------------------- the package and the command line

ROOT = Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "data" / "moses_sample.smi.gz"
SMILES = ["CC(=O)Oc1ccccc1C(=O)NCCc1ccccc1", "CN1C=NC2=C1C(=O)N(C(=O)N2C)C", "c1ccccc1", "CCO"]


@pytest.fixture(scope="module")
def sample_db(tmp_path_factory):
    pytest.importorskip("rdkit")  # SMILES queries and building from SMILES need it
    path = tmp_path_factory.mktemp("sample") / "sample.h5"
    korvane.build_database(SAMPLE, path, cluster_threshold=0.6)
    return str(path)


@functools.lru_cache(maxsize=None)
def sample_vectors():
    """(IDs, RDKit's Morgan bit vectors) of the sample's molecules, read
    from the sample file: what sample_db holds, known without asking it."""
    with gzip.open(SAMPLE, "rt") as handle:
        lines = [line.split() for line in handle]
    return [mol_id for _, mol_id in lines], [morgan(smiles) for smiles, _ in lines]


def reference(query, k, threshold):
    """RDKit's k best hits of the SMILES query among the sample's molecules."""
    return rdkit_best(*sample_vectors(), morgan(query), k, threshold)


@pytest.mark.parametrize("k, threshold, tie", [
    (1, 0.0, False), (5, 0.0, True), (16, 0.0, True), (50, 0.0, True), (21, 0.3, True), (10**6, 0.45, False),
    (0, 0.0, False),
])
def test_package_top_k_on_the_sample(sample_db, k, threshold, tie):
    engines = [korvane.FPSearchEngine(sample_db, mode) for mode in MODES]
    expected = [reference(q, k, threshold) for q in SMILES]
    # Cases marked so cut a run of equal scores for some query.
    assert tie == any(len(e) == k and reference(q, k + 1, threshold)[k:][0][1] == e[-1][1]
                      for e, q in zip(expected, SMILES) if len(e) == k and k > 0)
    for engine in engines:
        assert [engine.top_k(q, k, threshold) for q in SMILES] == expected
        assert engine.batch_top_k(SMILES, k, threshold) == expected
        engine.close()


def test_package_top_k_takes_every_score_by_default(sample_db):
    with korvane.FPSearchEngine(sample_db, "disk") as engine:
        every = [reference(q, 10**6, 0.0) for q in SMILES]
        assert [len(hits) for hits in every] == [5000] * len(SMILES)
        assert engine.top_k(SMILES[3], 10**6) == every[3]
        assert engine.batch_top_k(SMILES, 10**6) == every
        assert engine.batch_top_k(SMILES, 3) == [hits[:3] for hits in every]


@pytest.mark.parametrize("threshold, limit", [(0.3, 5), (0.0, 40), (0.5, 10**5), (0.2, 0), (0.2, -3)])
def test_package_searches_are_cut_best_first_with_ties_by_id(sample_db, threshold, limit):
    with korvane.FPSearchEngine(sample_db, "memory") as engine:
        expected = [reference(q, limit, threshold) for q in SMILES]
        assert engine.batch_search(SMILES, threshold, limit) == expected
        assert [engine.search(q, threshold, limit) for q in SMILES] == expected


def run(argv, capfd):
    code = main([str(a) for a in argv])
    out, err = capfd.readouterr()
    return code, out, err


def csv_rows(out):
    rows = list(csv.DictReader(io.StringIO(out)))
    return [(r.get("query"), r["id"], float(r["score"])) for r in rows]


@pytest.mark.parametrize("extra, k, threshold", [
    (["--top-k", "12"], 12, 0.0),            # the threshold is 0 with --top-k
    (["--top-k", "30", "--threshold", "0.35"], 30, 0.35),
    (["--limit", "12"], 12, 0.7),            # and 0.7 without it
    ([], 10, 0.7),
])
def test_cli_top_k(sample_db, tmp_path, capfd, extra, k, threshold):
    expected = {q: reference(q, k, threshold) for q in SMILES}
    code, out, _ = run(["search", sample_db, SMILES[1], "--format", "csv", *extra], capfd)
    assert code == 0
    assert csv_rows(out) == [(None, i, s) for i, s in expected[SMILES[1]]]
    (tmp_path / "q.smi").write_text("".join(f"{q} q{n}\n" for n, q in enumerate(SMILES)))
    code, out, _ = run(["search", sample_db, "--queries", tmp_path / "q.smi", "--format", "json", *extra], capfd)
    assert code == 0
    want = []
    for n, q in enumerate(SMILES):  # a query without hits keeps its place
        want += [(f"q{n}", i, s) for i, s in expected[q]] or [(f"q{n}", None, None)]
    # JSON holds the shortest text of each score.
    assert [(r["query"], r["id"], r["score"]) for r in json.loads(out)] == want


@pytest.mark.parametrize("argv, message", [
    (["--top-k", "0"], "--top-k: 0 is less than 1"),
    (["--top-k", "x"], "--top-k: not a whole number: 'x'"),
    (["--top-k", "5", "--limit", "5"], "argument --limit: not allowed with argument --top-k"),
    (["--count", "--top-k", "5"], "argument --top-k: not allowed with argument --count"),
    (["--workers", "0"], "--workers: 0 is less than 1"),
])
def test_cli_top_k_mistakes_are_usage_errors(sample_db, capfd, argv, message):
    with pytest.raises(SystemExit) as info:
        main(["search", sample_db, "CCO", *argv])
    _, err = capfd.readouterr()
    assert info.value.code == 2 and err.rstrip().endswith(message)


@pytest.mark.parametrize("threshold", [0.0, 0.3, 0.7, 1.0])
def test_count_is_the_number_of_hits(sample_db, tmp_path, capfd, threshold):
    expected = [len(reference(q, 10**9, threshold)) for q in SMILES]
    with korvane.FPSearchEngine(sample_db) as engine:
        assert [engine.count(q, threshold) for q in SMILES] == expected
        # One thread or many, the same batch.
        best = [reference(q, 50, threshold) for q in SMILES]
        assert engine.batch_search(SMILES, threshold, 50, n_workers=1) == best
        assert engine.batch_search(SMILES, threshold, 50) == best
    code, out, _ = run(["search", sample_db, SMILES[0], "--count", "--threshold", threshold, "--format", "json"], capfd)
    assert code == 0 and json.loads(out) == [{"query": SMILES[0], "count": expected[0]}]
    (tmp_path / "q.smi").write_text("".join(f"{q} q{n}\n" for n, q in enumerate(SMILES)))
    code, out, _ = run(["search", sample_db, "--queries", tmp_path / "q.smi", "--count", "--threshold", threshold,
                        "--format", "csv", "--workers", "1"], capfd)
    assert code == 0 and out.splitlines() == ["query,count"] + [f"q{n},{c}" for n, c in enumerate(expected)]


@pytest.mark.parametrize("n_workers", [0, -1, 1.5, True])
def test_n_workers_must_be_a_positive_whole_number(sample_db, n_workers):
    with korvane.FPSearchEngine(sample_db) as engine:
        with pytest.raises(ValueError, match="n_workers must be a whole number of 1 or more"):
            engine.batch_top_k(SMILES, 3, n_workers=n_workers)


# ---------------------------------------------------------------- the package's scores are RDKit's

def rdkit_ranking(bits, ids, query, threshold):
    """RDKit's TanimotoSimilarity of every row, admitted at >= threshold,
    best first, equal scores by ID."""
    DataStructs = pytest.importorskip("rdkit.DataStructs")
    vectors = [DataStructs.CreateFromBitString(bit_string(b)) for b in bits]
    return rdkit_best(ids, vectors, DataStructs.CreateFromBitString(bit_string(query)), len(ids), threshold)


@pytest.fixture(scope="module")
def quotient_db(tmp_path_factory):
    """Tied molecules, plus pairs whose single-precision product misreads
    the quotient: 30 of 50 bits in common (0.6, product 0.59999996) and a
    47-bit fingerprint against itself (1, product 0.99999994)."""
    bits, ids = tied_molecules(N_BITS, seed=3)
    fifty = np.zeros(N_BITS, bool)
    fifty[:40] = True                 # 40 bits; the query below has 30 of them and 10 more: 30 / 50
    query = np.zeros(N_BITS, bool)
    query[10:50] = True
    nine = np.zeros(N_BITS, bool)
    nine[100:147] = True              # 47 bits
    bits = np.vstack([bits, fifty, nine])
    ids = ids + ["thirty_of_fifty", "forty_seven"]
    path = store(tmp_path_factory.mktemp("quotient") / "db.h5", bits, ids, 0.5, N_BITS)
    return path, bits, ids, query, nine


@pytest.mark.parametrize("mode, path", [("memory", "auto"), ("memory", "columns"), ("memory", "clusters"),
                                        ("disk", "auto")])
def test_package_scores_are_rdkits_quotients(quotient_db, mode, path):
    file, bits, ids, query, nine = quotient_db
    qs = [query, nine, *queries(bits, n=6, seed=11)]
    with korvane.FPSearchEngine(file, mode) as engine:
        engine._path = path
        native = engine.fp_store
        assert engine._top_k(bit_string(query), 100, 0.6) == []         # the product misses 0.6 ...
        assert engine.search(bit_string(query), 0.6) == [("thirty_of_fifty", 0.6)]   # ... the quotient does not
        assert engine._top_k(bit_string(nine), 1, 0.9)[0][1] == np.float32(0.99999994)
        assert engine.top_k(bit_string(nine), 1) == [("forty_seven", 1.0)]
        assert native.num_mols == len(ids)
        for threshold in (0.0, 0.3, 0.6, 0.8):
            want = [rdkit_ranking(bits, ids, q, threshold) for q in qs]
            assert [engine.search(bit_string(q), threshold, None) for q in qs] == want
            assert engine.batch_search([bit_string(q) for q in qs], threshold, None) == want
            assert [engine.count(bit_string(q), threshold) for q in qs] == [len(w) for w in want]
            for k in (1, 7, 40):
                assert [engine.top_k(bit_string(q), k, threshold) for q in qs] == [w[:k] for w in want]
                assert engine.batch_top_k([bit_string(q) for q in qs], k, threshold, n_workers=2) == \
                    [w[:k] for w in want]
