"""The database against itself: the similarity matrix, each molecule's
nearest neighbours and Butina's clusters, against a brute-force NumPy oracle
and RDKit's Butina.ClusterData, and the nxn and cluster commands."""
import csv
import io

import numpy as np
import pytest

import korvane
from conftest import bit_string
from korvane.cli import main
from oracle import metric_scores, similarity
from test_top_k import MODES, SIZES, store, tied_molecules

sparse = pytest.importorskip("scipy.sparse")

METRICS = [("tanimoto", None, None), ("dice", None, None), ("cosine", None, None), ("tversky", 0.2, 0.9)]


@pytest.fixture(scope="module", params=SIZES, ids=lambda n: f"{n}bits")
def tied(request, tmp_path_factory):
    """(bits, ids, path): seeded fingerprints, most stored several times, so
    that copies pair inside one cluster and many scores tie."""
    nbits = request.param
    bits, ids = tied_molecules(nbits, seed=nbits + 2)
    path = store(tmp_path_factory.mktemp("pairs") / "tied.h5", bits, ids, 0.5, nbits)
    return bits, ids, str(path)


def oracle_scores(bits, ids, order, metric="tanimoto", alpha=None, beta=None):
    """Every score of the molecules in the order of the IDs ``order``, entry
    (i, j) that of j against query i, from their common bits counted by a
    matrix product."""
    at = {mol_id: n for n, mol_id in enumerate(ids)}
    rows = bits[[at[i] for i in order]].astype(np.float64)
    pops = rows.sum(axis=1)
    return similarity(rows @ rows.T, pops[:, None], pops[None, :], metric, alpha or 1.0, beta or 1.0)


def oracle_matrix(bits, ids, order, threshold, metric, alpha, beta, diagonal=False):
    """The dense matrix the sparse one must equal: the scores that reach the
    threshold, the diagonal only when asked."""
    sc = oracle_scores(bits, ids, order, metric, alpha, beta)
    dense = np.where(sc >= threshold, sc, 0.0)
    if not diagonal:
        np.fill_diagonal(dense, 0.0)
    return dense


@pytest.mark.parametrize("metric, alpha, beta", METRICS)
@pytest.mark.parametrize("threshold", [0.35, 0.7, 1.0])
def test_the_matrix_is_every_pair_reaching_the_threshold(tied, metric, alpha, beta, threshold):
    bits, ids, path = tied
    weights = {"alpha": alpha, "beta": beta} if metric == "tversky" else {}
    answers = []
    for mode in MODES:
        with korvane.FPSearchEngine(path, mode) as engine:
            answers.append(engine.similarity_matrix(threshold, metric=metric, **weights))
            answers.append(engine.similarity_matrix(threshold, metric=metric, n_workers=1, **weights))
    found = answers[0]
    assert sorted(found.ids.tolist()) == sorted(ids) and found.matrix.shape == (len(ids), len(ids))
    expected = oracle_matrix(bits, ids, found.ids.tolist(), threshold, metric, alpha, beta)
    assert np.array_equal(found.matrix.toarray(), expected)
    assert found.matrix.nnz == np.count_nonzero(expected) > 0
    # One thread or many, either mode: the very same matrix, its indices sorted.
    for other in answers[1:]:
        assert (other.ids == found.ids).all()
        assert (other.matrix != found.matrix).nnz == 0 and other.matrix.has_sorted_indices


def test_the_diagonal_and_database_order(tied):
    bits, ids, path = tied
    with korvane.FPSearchEngine(path) as engine:
        found = engine.similarity_matrix(0.6, diagonal=True)
    expected = oracle_matrix(bits, ids, found.ids.tolist(), 0.6, "tanimoto", None, None, diagonal=True)
    assert np.array_equal(found.matrix.toarray(), expected)
    assert (found.matrix.diagonal() == 1.0).all()
    # Rows come by rising popcount, as the file's bins do.
    at = {mol_id: n for n, mol_id in enumerate(ids)}
    popcounts = bits[[at[i] for i in found.ids.tolist()]].sum(axis=1)
    assert (np.diff(popcounts) >= 0).all()


@pytest.mark.parametrize("k, threshold", [(1, 0.0), (5, 0.0), (8, 0.6)])
def test_each_molecules_nearest_others(tied, k, threshold):
    bits, ids, path = tied
    with korvane.FPSearchEngine(path, "disk") as engine:
        graph = engine.knn_graph(k, threshold)
    order = graph.ids.tolist()
    sc = oracle_scores(bits, ids, order)
    empty = sc.diagonal() == 0  # a molecule without a set bit is nobody's hit
    by_id = np.argsort(np.argsort(np.array(order)))  # each molecule's rank in ID order
    assert graph.indices.shape == graph.scores.shape == (len(order), k)
    for i in range(len(order)):
        ok = np.flatnonzero((sc[i] >= threshold) & ~empty & (np.arange(len(order)) != i))
        best = ok[np.lexsort((by_id[ok], -sc[i][ok]))][:k].tolist()
        pad = k - len(best)
        assert graph.indices[i].tolist() == best + [-1] * pad
        assert np.array_equal(graph.scores[i], np.array([sc[i][j] for j in best] + [np.nan] * pad), equal_nan=True)


def rdkit_butina(bits, ids, threshold):
    """RDKit's Butina.ClusterData on the same scores, as {centroid ID:
    member IDs}. RDKit takes equal neighbour counts by falling index, so the
    molecules are handed to it by falling ID: its ties then go to the
    smallest ID, as korvane's do."""
    from rdkit.ML.Cluster import Butina

    order = sorted(range(len(ids)), key=lambda i: ids[i], reverse=True)
    rows = bits[order]
    dists = []
    for i in range(1, len(order)):
        dists.extend((1.0 - metric_scores(rows[:i], rows[i], "tanimoto")).tolist())
    clusters = Butina.ClusterData(dists, len(order), 1.0 - threshold, isDistData=True)
    return {ids[order[c[0]]]: {ids[order[m]] for m in c} for c in clusters}


@pytest.mark.parametrize("threshold", [0.5, 0.75])
def test_butina_is_rdkits(tied, threshold):
    pytest.importorskip("rdkit")
    bits, ids, path = tied
    with korvane.FPSearchEngine(path) as engine:
        found = engine.butina(threshold)
    order = found.ids.tolist()
    mine = {order[c]: {order[m] for m in np.flatnonzero(found.labels == label)}
            for label, c in enumerate(found.centroids.tolist())}
    assert mine == rdkit_butina(bits, ids, threshold)
    frame = found.frame()
    assert frame.columns.tolist() == ["id", "cluster", "centroid"] and frame["centroid"].sum() == len(mine)


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.similarity_matrix(0.0), ValueError, "needs a threshold above 0"),
    (lambda e: e.similarity_matrix(1.5), ValueError, "threshold must be a number from 0 to 1"),
    (lambda e: e.similarity_matrix(0.5, metric="tversky"), TypeError, "needs both weights"),
    (lambda e: e.knn_graph(0), ValueError, "k must be 1 or more, not 0"),
    (lambda e: e.butina(0.5, metric="tversky"), ValueError, "needs a symmetric metric"),
])
def test_mistakes_are_named(tied, call, error, message):
    with korvane.FPSearchEngine(tied[2], "disk") as engine:
        with pytest.raises(error, match=message):
            call(engine)


def test_nxn_and_cluster_commands(tied, tmp_path, capfd):
    bits, ids, path = tied
    out = tmp_path / "pairs.npz"
    assert main(["nxn", path, "--threshold", "0.6", "-o", str(out), "--quiet"]) == 0
    _, err = capfd.readouterr()
    matrix = sparse.load_npz(out)
    with korvane.FPSearchEngine(path) as engine:
        found = engine.similarity_matrix(0.6)
    assert (matrix != found.matrix).nnz == 0 and f"{len(ids)} molecules, {matrix.nnz} entries" in err
    assert (np.load(out)["ids"] == found.ids).all()
    assert main(["cluster", path, "--threshold", "0.6", "--quiet"]) == 0
    table, _ = capfd.readouterr()
    with korvane.FPSearchEngine(path) as engine:
        clusters = engine.butina(0.6)
    rows = list(csv.DictReader(io.StringIO(table)))
    assert [(r["id"], int(r["cluster"]), r["centroid"] == "1") for r in rows] == \
        [(i, int(c), n in set(clusters.centroids.tolist()))
         for n, (i, c) in enumerate(zip(clusters.ids.tolist(), clusters.labels.tolist()))]
    assert main(["nxn", path, "-o", str(tmp_path / "pairs.txt")]) == 1
    assert "must end in .npz" in capfd.readouterr()[1]


def test_an_empty_fingerprint_is_no_row(tmp_path):
    # A molecule without a set bit scores 0 against every other, and no
    # search finds it: the matrix leaves it out, and its IDs say so.
    bits = np.zeros((4, 512), dtype=bool)
    bits[1:, :10] = True
    path = store(tmp_path / "empty.h5", bits, ["e", "a", "b", "c"], 0.5, 512)
    with korvane.FPSearchEngine(path) as engine:
        found = engine.similarity_matrix(0.5, diagonal=True)
    assert found.ids.tolist() == ["a", "b", "c"] and (found.matrix.toarray() == 1.0).all()


@pytest.mark.parametrize("n, seed", [(1, 7), (12, 7), (40, 12345), (40, 0)])
def test_maxmin_picks_are_rdkits_from_the_same_seed(tied, n, seed):
    pytest.importorskip("rdkit")
    from rdkit import DataStructs
    from rdkit.SimDivFilters import rdSimDivPickers

    bits, ids, path = tied
    with korvane.FPSearchEngine(path, "disk") as engine:
        picks = engine.pick_diverse(n, seed)
        again = engine.pick_diverse(n, first=picks.ids[:3].tolist())
        order = engine.similarity_matrix(1.0).ids.tolist()
    # RDKit picks from the molecules in the same (database) order.
    at = {mol_id: i for i, mol_id in enumerate(ids)}
    vectors = [DataStructs.CreateFromBitString(bit_string(bits[at[i]])) for i in order]
    expected = list(rdSimDivPickers.MaxMinPicker().LazyBitVectorPick(vectors, len(vectors), n, seed=seed))
    assert picks.indices.tolist() == expected
    assert picks.ids.tolist() == [order[i] for i in expected]
    # Given its first picks, the rest follow from them.
    assert again.indices.tolist() == expected


def test_maxmin_mistakes(tied):
    with korvane.FPSearchEngine(tied[2]) as engine:
        with pytest.raises(ValueError, match="Cannot pick"):
            engine.pick_diverse(10**7)
        with pytest.raises(ValueError, match="seed must be a whole number"):
            engine.pick_diverse(3, seed=-2)
        with pytest.raises(KeyError, match="does not hold"):
            engine.pick_diverse(3, first=["no such molecule"])
