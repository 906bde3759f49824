"""Inner clustering: the stored clusters of every bin, the skip of bins
already clustered, re-clustering, and the clustering modes."""
import collections
import functools

import h5py
import numpy as np
import pytest

import korvaneLib
from conftest import bit_string, build_store, make_bits, molecules, ticks_inside

CFP = 19  # words per record with the default geometry
OFF = 2   # ID words


def popcount_words(words):
    return sum(bin(int(w)).count("1") for w in words)


def read_bins(path):
    """{popcount: (cfpData, clusters group contents or None, bin threshold attribute)}"""
    out = {}
    with h5py.File(path, "r") as f:
        for name, grp in f["popCountBins"].items():
            p = int(name.split("_")[1])
            clusters = None
            if "clusters" in grp:
                c = grp["clusters"]
                clusters = {k: c[k][()] for k in c}
            out[p] = (grp["cfpData"][()] if "cfpData" in grp else np.zeros(0, np.uint64), clusters,
                      grp.attrs.get("innerClusteringThreshold"))
    return out


def check_clusters(path, threshold):
    """The stored clusters of every bin obey the file format's invariants."""
    for p, (cfp, clusters, attr) in read_bins(path).items():
        live = [tuple(r) for r in cfp.reshape(-1, CFP) if r[CFP - 1] != 0]
        if not live:
            continue
        assert attr == np.float32(threshold)
        ids, fps, members = clusters["clusterIDs"], clusters["clusterFP"], clusters["fpArrayInCluster"]
        assert ids.dtype == np.dtype("<i4") and list(ids) == list(range(len(ids)))
        assert fps.size == len(ids) * CFP
        fps = fps.reshape(-1, CFP)
        ends = fps[:, 0].astype(np.int64)
        assert np.all(np.diff(np.concatenate([[0], ends])) > 0)
        assert ends[-1] == members.size
        assert np.all(fps[:, 1:OFF] == 0)
        start = 0
        for cf, end in zip(fps, ends):
            assert cf[CFP - 1] == popcount_words(cf[OFF:CFP - 1])
            assert cf[CFP - 1] >= p
            for m in members[start:end].reshape(-1, CFP):
                assert np.all(m[OFF:CFP - 1] & ~cf[OFF:CFP - 1] == 0), "member outside its cluster fingerprint"
            start = end
        stored = collections.Counter(tuple(r) for r in members.reshape(-1, CFP))
        assert stored == collections.Counter(live)


@pytest.fixture
def mols():
    return molecules(make_bits(400, seeds=5, flips=12, seed=3))


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("threshold", [0.5, 0.8])
def test_stored_clusters_are_consistent(tmp_path, mols, mode, threshold):
    path = build_store(tmp_path / "db.h5", mols, threshold=threshold, mode=mode)
    check_clusters(path, threshold)
    n_clusters = sum(len(c["clusterIDs"]) for _, c, _ in read_bins(path).values() if c)
    assert n_clusters < len(mols) / 2, "variants of a few seeds should share clusters"


def test_datasets_have_the_file_format_types(tmp_path, mols):
    path = build_store(tmp_path / "db.h5", mols)
    with h5py.File(path, "r") as f:
        grp = f["popCountBins"][next(iter(f["popCountBins"]))]["clusters"]
        for name in ("clusterFP", "fpArrayInCluster"):
            assert grp[name].dtype == np.dtype("<u8")
            assert grp[name].chunks == (CFP * 1000,) and grp[name].maxshape == (None,)
        assert grp["clusterIDs"].chunks is None


def test_disk_mode_writes_what_memory_mode_writes(tmp_path, mols):
    a = build_store(tmp_path / "mem.h5", mols, mode="memory")
    b = build_store(tmp_path / "disk.h5", mols, mode="disk")
    bins_a, bins_b = read_bins(a), read_bins(b)
    assert bins_a.keys() == bins_b.keys()
    for p in bins_a:
        ca, cb = bins_a[p][1], bins_b[p][1]
        assert ca.keys() == cb.keys()
        for k in ca:
            np.testing.assert_array_equal(ca[k], cb[k])


@pytest.mark.parametrize("threshold, expect", [(0.0, "one"), (2.0, "each")])
def test_extreme_thresholds(tmp_path, mols, threshold, expect):
    path = build_store(tmp_path / "db.h5", mols, threshold=threshold)
    check_clusters(path, threshold)
    for p, (cfp, clusters, _) in read_bins(path).items():
        records = cfp.reshape(-1, CFP)
        n = len(clusters["clusterIDs"])
        if expect == "one":
            assert n == 1
            union = np.bitwise_or.reduce(records[:, OFF:CFP - 1], axis=0)
            np.testing.assert_array_equal(clusters["clusterFP"][OFF:CFP - 1], union)
        else:
            assert n == len(records)


def test_threshold_one_groups_identical_fingerprints(tmp_path):
    bits = make_bits(30, seeds=3, flips=0, seed=5)  # ten copies of each of three fingerprints
    path = build_store(tmp_path / "db.h5", molecules(bits), threshold=1.0)
    total = sum(len(c["clusterIDs"]) for _, c, _ in read_bins(path).values())
    assert total == 3


def test_bin_zero_and_its_empty_clusters_group(tmp_path, capfd):
    mols = [("Z1", "0" * 1024, "C"), ("Z2", "", "C"), ("A", "1" * 8, "C")]
    path = build_store(tmp_path / "db.h5", mols, threshold=0.5)
    assert "PopCount: 0; No. of FPs: 2; No. of clusters: 0\n" in capfd.readouterr().out
    cfp, clusters, attr = read_bins(path)[0]
    assert list(clusters) == ["clusterIDs"] and clusters["clusterIDs"].size == 0
    assert attr == np.float32(0.5)
    store = korvaneLib.FingerprintStore(path, mode="a")
    store.redo_clustering_write(0.7)
    store.close()
    _, clusters, attr = read_bins(path)[0]
    assert clusters is None and attr == np.float32(0.5)  # removed; attribute left as it was


def test_second_run_changes_nothing(tmp_path, mols, capfd):
    path = build_store(tmp_path / "db.h5", mols)
    before = read_bins(path)
    capfd.readouterr()
    store = korvaneLib.FingerprintStore(path, mode="a")
    store.perform_clustering_write()
    store.close()
    out = capfd.readouterr().out.splitlines()
    assert len(out) == 2
    assert out[0] == "Performing inner clustering ..."
    assert out[1].startswith(" ... inner clustering done. Time taken: ") and out[1].endswith(" mins.")
    after = read_bins(path)
    for p in before:
        for k in before[p][1]:
            np.testing.assert_array_equal(before[p][1][k], after[p][1][k])


def test_redo_reclusters_at_the_new_threshold(tmp_path, mols, capfd):
    path = build_store(tmp_path / "db.h5", mols, threshold=0.5)
    store = korvaneLib.FingerprintStore(path, mode="a")
    store.redo_clustering_write(0.8)
    assert store.inner_clustering_threshold == pytest.approx(0.8)
    store.close()
    check_clusters(path, 0.8)
    store = korvaneLib.FingerprintStore(path, mode="a")
    capfd.readouterr()
    store.redo_clustering_write(0.8)
    assert "PopCount" not in capfd.readouterr().out
    store.close()
    with h5py.File(path, "r") as f:
        assert f.attrs["innerClusteringThreshold"] == np.float32(0.8)


def test_parallel_search_path_over_1000_clusters(tmp_path):
    # 1100 distinct fingerprints of one popcount, then copies of some of them:
    # at threshold 1.0 a copy can only join its original's cluster.
    rng = np.random.default_rng(11)
    bits = np.zeros((1100, 1024), dtype=bool)
    for row in bits:
        row[rng.choice(1024, 40, replace=False)] = True
    copies = bits[rng.choice(1100, 300, replace=False)]
    mols = molecules(np.vstack([bits, copies]))
    path = build_store(tmp_path / "db.h5", mols, threshold=1.0, parallel=True)
    check_clusters(path, 1.0)
    (cfp, clusters, _), = read_bins(path).values()
    assert len(clusters["clusterIDs"]) == 1100


@pytest.mark.parametrize("mode", ["Memory", "memory ", "gpu", ""])
def test_bad_cluster_mode_is_refused(tmp_path, mode):
    with pytest.raises(RuntimeError, match="^clustering mode should be either memory, disk, or cuda$"):
        korvaneLib.FingerprintStore(str(tmp_path / "db.h5"), mode="w", cluster_mode=mode)


def test_cuda_mode_fails_at_the_first_bin(tmp_path):
    store = korvaneLib.FingerprintStore(str(tmp_path / "db.h5"), mode="w", cluster_mode="cuda")
    store.perform_clustering_write()  # no bins: nothing to refuse
    store.append_fingerprints([("A", "1" * 5, "C")])
    with pytest.raises(RuntimeError, match="^CUDA mode requested but binary is built without USE_CUDA$"):
        store.perform_clustering_write()


def test_read_only_store_may_not_cluster(tmp_path, mols, capfd):
    path = build_store(tmp_path / "db.h5", mols)
    store = korvaneLib.FingerprintStore(path, mode="r")
    capfd.readouterr()
    store.perform_clustering_write()
    store.redo_clustering_write(0.3)
    assert capfd.readouterr().out == "Inner clustering not allowed!\n" * 2


@pytest.mark.parametrize("method, args", [("perform_clustering_write", ()), ("redo_clustering_write", (0.8,))],
                         ids=["perform", "redo"])
def test_clustering_releases_the_interpreter_lock(tmp_path, method, args):
    # Many small clusters: clustering takes a few hundred milliseconds.
    store = korvaneLib.FingerprintStore(str(tmp_path / "db.h5"), mode="w", cluster_threshold=0.9)
    store.append_fingerprints(molecules(make_bits(3000, seeds=50, flips=60, seed=9)))
    assert ticks_inside(functools.partial(getattr(store, method), *args)) > 0
    store.close()


def _append(path, mols, then=None):
    store = korvaneLib.FingerprintStore(path, mode="a")
    store.append_fingerprints(mols)
    if then == "perform":
        store.perform_clustering_write()
    elif then == "redo same threshold":
        store.redo_clustering_write(store.inner_clustering_threshold)
    store.close()


@pytest.mark.parametrize("cluster_mode", ["memory", "disk"])
@pytest.mark.parametrize("then", ["perform", "redo same threshold"])
def test_records_appended_to_a_clustered_bin_are_clustered(tmp_path, mols, capfd, cluster_mode, then):
    path = build_store(tmp_path / "db.h5", mols, mode=cluster_mode)
    bits = make_bits(400, seeds=5, flips=12, seed=3)[[0, 1, 7]]
    for row in bits:  # new fingerprints of the same popcounts
        on, off = np.flatnonzero(row), np.flatnonzero(~row)
        row[[on[0], off[-1]]] = [False, True]
    extra = [(f"N{i}", bit_string(b), "C") for i, b in enumerate(bits)]
    touched = {int(b.sum()) for b in bits}
    assert touched <= set(read_bins(path))  # into bins that are clustered already
    capfd.readouterr()
    _append(path, extra, then)
    reclustered = {int(line.split(";")[0].split()[1]) for line in capfd.readouterr().out.splitlines()
                   if line.startswith("PopCount: ")}
    assert reclustered == touched  # complete bins are still skipped
    check_clusters(path, 0.6)
    for mode in ("memory", "disk"):
        engine = korvaneLib.FPSearchEngineBase(path, mode)
        for (mol_id, fp, _) in extra:
            assert mol_id in [h[0] for h in engine._search(fp, 0.99, 10)]
        engine.close()


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_engine_warns_of_molecules_in_no_cluster(tmp_path, mols, capfd, mode):
    path = build_store(tmp_path / "db.h5", mols)
    _append(path, [("N1", mols[0][1], "C"), ("N2", mols[1][1], "C")])
    capfd.readouterr()
    korvaneLib.FPSearchEngineBase(path, mode).close()
    assert capfd.readouterr().err == (
        f"Warning: 2 molecules of '{path}' are in no cluster (appended after the last clustering); "
        "searches will not find them until the file is clustered again\n")
    _append(path, [], "perform")
    capfd.readouterr()
    korvaneLib.FPSearchEngineBase(path, mode).close()
    assert capfd.readouterr().err == ""
