"""Hits as arrays: _batch_top_k_arrays and _count_arrays against the tuple
entry points (in memory and from disk, with the scalar kernels too),
merge_top_k against an independent oracle, the query arrays the native side
refuses, and the package's bit strings as words."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import korvane
import korvaneLib
from conftest import bit_string, build_store, make_bits
from korvane.engine import bit_words
from korvane.results import HitArrays

MODES = ["memory", "disk"]
NBITS = 1024
WORDS = NBITS // 64


@pytest.fixture(scope="module")
def tied_db(tmp_path_factory):
    """(path, bits): fingerprints stored up to 4 times under IDs of 1 to 12
    bytes, some of them not ASCII, so that many hits tie on score and the
    ID order decides, byte by byte."""
    rng = np.random.default_rng(5)
    base = make_bits(150, seeds=6, flips=30, seed=5)
    bits = np.repeat(base, rng.integers(1, 5, len(base)), axis=0)
    names = ["Z", "a", "é", "ab", "Ωm", "b1", "日本"]
    ids = [f"{names[i % len(names)]}{i}"[:12] for i in rng.permutation(len(bits))]
    mols = [(mol_id, bit_string(b), "C") for mol_id, b in zip(ids, bits)]
    return build_store(tmp_path_factory.mktemp("arrays") / "tied.h5", mols, threshold=0.5), bits


def queries_of(bits, n=40, seed=9):
    """Members flipped a little (many hits, ties) and fresh random rows (few)."""
    rng = np.random.default_rng(seed)
    like = bits[rng.choice(len(bits), n // 2, replace=False)].copy()
    for row in like:
        row[rng.integers(0, NBITS, 6)] ^= True
    unlike = rng.random((n - n // 2, NBITS)) < 0.05
    return np.concatenate([like, unlike])


def as_lists(offsets, ids, scores, single):
    """The arrays as (id, score) lists, scores widened from float32 if need be."""
    texts = [i.decode() for i in ids.tolist()]
    widened = scores.astype(np.float64) if single else scores
    return [list(zip(texts[a:b], widened[a:b].tolist())) for a, b in zip(offsets[:-1], offsets[1:])]


def compare(engine, rows, k, threshold, workers):
    """The array answers and the tuple answers of the same queries: equal
    IDs in the same order and scores bit for bit, exact and not."""
    words = bit_words([bit_string(r) for r in rows], NBITS)
    strings = [bit_string(r) for r in rows]
    for exact, tuples in ((True, engine._batch_top_k_exact), (False, engine._batch_top_k)):
        offsets, ids, scores = engine._batch_top_k_arrays(words, k, threshold, exact=exact, n_workers=workers)
        assert (offsets.dtype, scores.dtype) == (np.int64, np.float64 if exact else np.float32)
        assert ids.dtype.kind == "S" and ids.dtype.itemsize == max([len(i) for i in ids.tolist()] + [1])
        expected = tuples(strings, k, threshold, n_workers=workers)
        assert as_lists(offsets, ids, scores, not exact) == expected
        got = np.float64(scores).tobytes()
        assert got == np.float64([s for hits in expected for _, s in hits]).tobytes()
    count_exact = engine._count_arrays(words, threshold)
    count_single = engine._count_arrays(words, threshold, exact=False)
    assert count_exact.dtype == np.uint64
    assert count_exact.tolist() == [engine._count_exact(s, threshold) for s in strings]
    assert count_single.tolist() == [engine._count(s, threshold) for s in strings]


@pytest.mark.parametrize("mode", MODES)
# At 0.6 and 2/3 some queries count one molecule more by the quotient than by
# the product: exact and single-precision scoring must not be mixed up.
@pytest.mark.parametrize("k, threshold, workers", [(1, 0.0, 0), (7, 0.0, 3), (25, 0.6, 1), (10**6, 2 / 3, 2),
                                                   (10**6, 0.7, 1), (0, 0.0, 0), (-3, 0.5, 0)])
def test_arrays_hold_what_the_tuples_hold(tied_db, mode, k, threshold, workers):
    path, bits = tied_db
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    try:
        compare(engine, queries_of(bits), k, threshold, workers)
    finally:
        engine.close()


SCALAR_RUN = """
import json, sys
sys.path[:0] = json.loads(sys.argv[2])
import numpy as np, korvaneLib, test_arrays
for mode in ("memory", "disk"):
    engine = korvaneLib.FPSearchEngineBase(sys.argv[1], mode)
    assert engine.kernel.startswith("popcnt"), engine.kernel
    bits = np.load(sys.argv[3])
    for k, threshold in ((5, 0.0), (40, 0.5)):
        test_arrays.compare(engine, test_arrays.queries_of(bits, 20), k, threshold, 2)
    engine.close()
print("same")
"""


def test_scalar_kernels_give_the_same_arrays(tied_db, tmp_path):
    path, bits = tied_db
    np.save(tmp_path / "bits.npy", bits)
    here = os.path.dirname(os.path.abspath(__file__))
    env = {**os.environ, "KORVANE_ISA": "scalar"}
    done = subprocess.run([sys.executable, "-c", SCALAR_RUN, path, json.dumps([here, os.path.join(here, "../../bench")]),
                           str(tmp_path / "bits.npy")], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["same"]


def test_bit_strings_become_the_words_of_the_native_codec():
    rng = np.random.default_rng(3)
    rows = rng.random((5, 192)) < 0.3
    rows[0] = False
    rows[1, 0] = rows[1, 63] = rows[1, 64] = True  # the highest and lowest bits of a word
    strings = [bit_string(r) for r in rows]
    words = bit_words(strings, 192)
    assert words.dtype == np.uint64 and words.shape == (5, 3) and words.flags.c_contiguous
    assert words.tolist() == [korvaneLib.getCompactFingerPrintArray(s)[:-1] for s in strings]
    assert bit_words([], 192).shape == (0, 3)


def test_the_package_answers_from_the_arrays(tied_db):
    """Its default tuples and its tables: the tuple entry point's answer."""
    path, bits = tied_db
    strings = [bit_string(r) for r in queries_of(bits, 12)]
    with korvane.FPSearchEngine(path) as engine:
        expected = engine._batch_top_k_exact(strings, 9, 0.3)
        assert engine.batch_top_k(strings, 9, 0.3) == expected
        assert engine.top_k(strings[0], 9, 0.3) == expected[0]
        table = engine.batch_top_k(strings, 9, 0.3, as_array=True)
        rows = [(q, i, s) for q, hits in enumerate(expected) for i, s in hits]
        assert table["id"].tolist() == [i for _, i, _ in rows]
        assert table["query"].tolist() == [q for q, _, _ in rows]
        assert engine.count(strings[0], 0.3) == engine._count_exact(strings[0], 0.3)


# ---------------------------------------------------------------- merge_top_k

ID_POOL = [b"", b"A", b"AB", b"ABC", b"ABD", b"B", b"a", b"z", "é".encode(), "éa".encode(), b"Z9", b"AB\xff"]


def part(rng, queries, width_cap, dtype=np.float64, empty=()):
    """A best-first hit triple: scores from a few values (ties across parts),
    IDs from ID_POOL (prefixes, bytes above 0x7f) cut to width_cap bytes."""
    lists = []
    for q in range(queries):
        n = 0 if q in empty else int(rng.integers(0, 9))
        hits = {(float(dtype(rng.choice([1.0, 0.75, 0.5, 0.5 + 2**-30]))), ID_POOL[rng.integers(1, len(ID_POOL))]
                 [:width_cap] + bytes([65 + q % 3])) for _ in range(n)}
        lists.append(sorted(hits, key=lambda h: (-h[0], h[1])))
    offsets = np.zeros(queries + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(h) for h in lists])
    ids = np.array([i for h in lists for _, i in h] or [b""], dtype=np.bytes_)[:offsets[-1]]
    return offsets, ids, np.array([s for h in lists for s, _ in h], dtype=dtype), lists


def oracle(a_lists, b_lists, k):
    """Each query's hits of both parts by (-score, ID bytes), a's first on a
    full tie (sorted is stable), the first k."""
    return [sorted(x + y, key=lambda h: (-h[0], h[1]))[:max(k, 0)] for x, y in zip(a_lists, b_lists)]


@pytest.mark.parametrize("seed, queries, widths, k, dtype, empty_a, empty_b", [
    (1, 6, (3, 3), 5, np.float64, (), ()),
    (2, 6, (1, 4), 3, np.float64, (0, 2), (2, 3)),   # different widths, empty queries on either side
    (3, 4, (4, 1), 100, np.float64, (), ()),          # k above both
    (4, 5, (2, 3), 0, np.float64, (), ()),
    (5, 5, (2, 3), -1, np.float64, (), ()),
    (6, 8, (3, 2), 4, np.float32, (1,), ()),
    (7, 3, (3, 3), 4, np.float64, (0, 1, 2), (0, 1, 2)),  # nothing at all
    (8, 0, (3, 3), 4, np.float64, (), ()),            # no queries
])
def test_merge_top_k_is_the_oracles_best(seed, queries, widths, k, dtype, empty_a, empty_b):
    rng = np.random.default_rng(seed)
    *a, a_lists = part(rng, queries, widths[0], dtype, empty_a)
    *b, b_lists = part(rng, queries, widths[1], dtype, empty_b)
    offsets, ids, scores = korvaneLib.merge_top_k(tuple(a), tuple(b), k)
    expected = oracle(a_lists, b_lists, k)
    assert scores.dtype == dtype and offsets.dtype == np.int64
    assert offsets.tolist() == [0, *np.cumsum([len(h) for h in expected]).tolist()]
    assert ids.tolist() == [i for h in expected for _, i in h]
    assert scores.tolist() == [s for h in expected for s, _ in h]
    assert ids.dtype.itemsize == max([len(i) for h in expected for _, i in h] + [1])


def test_merge_keeps_equal_scores_of_both_parts_in_id_order():
    def triple(pairs):
        ids = np.array([i for i, _ in pairs], dtype=np.bytes_)
        return np.array([0, len(pairs)], dtype=np.int64), ids, np.array([s for _, s in pairs], dtype=np.float64)

    a = triple([(b"M2", 0.5), (b"M20", 0.5), (b"M3", 0.5)])
    b = triple([(b"M1", 0.5), (b"M2", 0.5), (b"M200", 0.5), (b"M\xc3\xa9", 0.5)])
    _, ids, _ = korvaneLib.merge_top_k(a, b, 6)
    # A prefix first, bytes unsigned: "M2" of a before "M2" of b, "Mé" last.
    assert ids.tolist() == [b"M1", b"M2", b"M2", b"M20", b"M200", b"M3"]
    assert korvaneLib.merge_top_k(b, a, 7)[1].tolist()[-1] == "Mé".encode()


def good():
    return (np.array([0, 2], dtype=np.int64), np.array([b"A", b"B"]), np.array([0.9, 0.5]))


def swap(index, value, source=good):
    triple = list(source())
    triple[index] = value
    return tuple(triple)


@pytest.mark.parametrize("a, b, message", [
    ([1, 2, 3], good(), "a must be a triple"),
    (good()[:2], good(), "a must be a triple"),
    (good(), swap(0, np.array([0, 1, 2], dtype=np.int64)), "a answers 1 queries and b 2"),
    (good(), swap(0, np.array([0, 2], dtype=np.int32)), "b's offsets must be int64"),
    (good(), swap(0, np.array([0, 3], dtype=np.int64)), r"b: offsets must rise from 0 to the number of hits \(2\); "
                                                        "query 0 has 0 to 3"),
    (good(), swap(0, np.array([0, 1], dtype=np.int64)), r"b: the last offset is 1, not the number of hits \(2\)"),
    (good(), swap(0, np.array([1, 2], dtype=np.int64)), "b: offsets must start at 0"),
    (swap(1, np.array(["A", "B"])), good(), "a's ids must be bytes"),
    (good(), swap(2, np.array([0.5, 0.9])), "b: the hits of query 0 are not best first"),
    ((np.array([0, 2]), np.array([b"B", b"A"]), np.array([0.5, 0.5])), good(),
     "a: the hits of query 0 are not best first"),   # equal scores, IDs out of order
    (swap(2, np.array([np.nan, 0.5])), good(), "a: hit 0 has the score NaN"),
    (swap(2, np.array([0.9, 0.5], dtype=np.float32)), good(), "a's scores are float32 and b's float64"),
    (good(), swap(2, np.array([0.9], dtype=np.float64)), "b has 2 ids and 1 scores"),
])
def test_merge_top_k_refuses_what_it_cannot_merge(a, b, message):
    with pytest.raises(ValueError, match=message):
        korvaneLib.merge_top_k(a, b, 3)


@pytest.mark.parametrize("offsets", [[0, 3], [1, 2], [0, 2, 1, 2]])
def test_hit_lists_refuse_offsets_outside_the_hits(offsets):
    hits = swap(0, np.array(offsets, dtype=np.int64))
    with pytest.raises(ValueError, match="hits' offsets must rise from 0 to the number of hits"):
        korvaneLib._hit_lists(hits)


def test_hit_arrays_from_lists_merge_as_the_engine_answers(tied_db):
    """Two halves of the same answer merge into the whole, and HitArrays
    round-trips the tuples."""
    path, bits = tied_db
    strings = [bit_string(r) for r in queries_of(bits, 10)]
    engine = korvaneLib.FPSearchEngineBase(path)
    try:
        whole = engine._batch_top_k_exact(strings, 12, 0.2)
        first = [hits[0::2] for hits in whole]
        second = [hits[1::2] for hits in whole]
        merged = HitArrays(*korvaneLib.merge_top_k(HitArrays.from_lists(first), HitArrays.from_lists(second), 12))
        assert merged.lists() == whole == HitArrays.from_lists(whole).lists()
    finally:
        engine.close()


# ---------------------------------------------------------------- query arrays

WORDS_OK = np.zeros((3, WORDS), dtype=np.uint64)


@pytest.mark.parametrize("queries, wrong", [
    ([[0] * WORDS], "not list"),
    (WORDS_OK.astype(np.int64), "not an array of int64"),
    (WORDS_OK.astype(">u8"), "not an array of >u8"),
    (np.zeros((3, WORDS // 2), dtype=np.uint64), r"not an array of shape \(3, 8\)"),
    (np.zeros(WORDS, dtype=np.uint64), r"not an array of shape \(16,\)"),
    (np.zeros((WORDS, 3), dtype=np.uint64).T, "not a strided view"),
    (np.zeros((6, WORDS), dtype=np.uint64)[::2], "not a strided view"),
])
def test_query_arrays_are_checked(tied_db, queries, wrong):
    path, _ = tied_db
    engine = korvaneLib.FPSearchEngineBase(path)
    try:
        for call in (lambda: engine._batch_top_k_arrays(queries, 3, 0.5), lambda: engine._count_arrays(queries, 0.5)):
            with pytest.raises(ValueError, match=r"queries must be a C-contiguous uint64 NumPy array of shape "
                                                 rf"\(n, {WORDS}\).*, {wrong}"):
                call()
        assert engine._batch_top_k_arrays(WORDS_OK[:0], 3, 0.5)[0].tolist() == [0]
    finally:
        engine.close()


def unaligned(array):
    """A copy of array whose data starts one byte past an aligned address, as
    an array unpickled from a message (a Dask task's queries) may."""
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(array.dtype).reshape(array.shape)
    out[...] = array
    assert out.flags.c_contiguous and (array.dtype.alignment == 1 or not out.flags.aligned)
    return out


def test_arrays_that_start_at_any_byte_are_read_as_aligned_ones(tied_db, tmp_path):
    # Reading words at an odd address is undefined behaviour (the sanitizer run of the tests stops on it).
    path, bits = tied_db
    words = bit_words([bit_string(r) for r in queries_of(bits, n=6)], NBITS)
    engine = korvaneLib.FPSearchEngineBase(path)
    try:
        expected = engine._batch_top_k_arrays(words, 5, 0.3)
        got = engine._batch_top_k_arrays(unaligned(words), 5, 0.3)
        assert all(np.array_equal(x, y) for x, y in zip(got, expected))
        assert engine._count_arrays(unaligned(words), 0.3).tolist() == engine._count_arrays(words, 0.3).tolist()
        a, b = expected, engine._batch_top_k_arrays(words[::-1].copy(), 5, 0.5)
        merged = korvaneLib.merge_top_k(a, b, 4)
        moved = korvaneLib.merge_top_k(tuple(unaligned(x) for x in a), tuple(unaligned(x) for x in b), 4)
        assert all(np.array_equal(x, y) for x, y in zip(moved, merged))
    finally:
        engine.close()
    stores = []
    for name, fps in (("aligned", words), ("unaligned", unaligned(words))):
        store = korvaneLib.FingerprintStore(str(tmp_path / f"{name}.h5"), mode="w", fpSize=NBITS)
        store.append_arrays([f"m{i}" for i in range(len(fps))], fps, ["C"] * len(fps))
        stores.append(store.read_rows(0, len(fps)))
        store.close()
    assert all(np.array_equal(stores[0][key], stores[1][key]) for key in stores[0])
