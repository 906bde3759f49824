"""Dice, cosine and Tversky: the walk's windows and cuts under each metric
against a NumPy oracle (ties by ID, every path to the members, both modes,
single, batch and count), the scores against RDKit's own similarity
functions, and the package's and the command line's metric options."""
import json

import numpy as np
import pytest

import korvane
import korvaneLib
from conftest import bit_string, morgan
from korvane.cli import main
from korvane.engine import bit_words
from korvane.results import HitArrays
from oracle import metric_scores
from test_top_k import MODES, PATHS, SAMPLE, SIZES, SMILES, forced, queries, sample_vectors, store, tied_molecules

# (metric, alpha, beta): Tversky weighted either way, and with one weight 0,
# where a molecule's own bits do not count at all.
METRICS = [("dice", 1.0, 1.0), ("cosine", 1.0, 1.0), ("tversky", 0.2, 0.9), ("tversky", 1.0, 0.0)]
CASES = [(3, 0.0), (25, 0.45), (10**6, 0.6), (10**6, 0.85), (10**6, 1.0)]


def ranked(bits, ids, query, k, threshold, metric, alpha, beta):
    """The oracle's k best under the metric: score >= threshold (double),
    rows with a set bit only, best first, equal scores by ID."""
    sc = metric_scores(bits, query, metric, alpha, beta)
    keep = np.flatnonzero((sc >= threshold) & (bits.sum(axis=1) > 0))
    best = sorted(keep, key=lambda i: (-sc[i], ids[i]))
    return [(ids[i], float(sc[i])) for i in best[:k]]


@pytest.fixture(scope="module", params=SIZES, ids=lambda n: f"{n}bits")
def tied(request, tmp_path_factory):
    nbits = request.param
    bits, ids = tied_molecules(nbits, seed=nbits + 1)
    path = store(tmp_path_factory.mktemp("metrics") / "tied.h5", bits, ids, 0.6, nbits)
    engines = {mode: korvaneLib.FPSearchEngineBase(path, mode) for mode in MODES}
    yield bits, ids, engines
    for engine in engines.values():
        engine.close()


@pytest.mark.parametrize("metric, alpha, beta", METRICS)
@pytest.mark.parametrize("k, threshold", CASES)
def test_every_metric_gives_the_oracles_hits_by_every_path(tied, metric, alpha, beta, k, threshold):
    bits, ids, engines = tied
    qs = queries(bits, n=8)
    words = bit_words([bit_string(q) for q in qs], bits.shape[1])
    expected = [ranked(bits, ids, q, k, threshold, metric, alpha, beta) for q in qs]
    counts = [len(ranked(bits, ids, q, 10**9, threshold, metric, alpha, beta)) for q in qs]
    # Tversky's weights add up in floating point: a copy may score a hair below 1, as RDKit's does.
    assert any(expected) or (metric, threshold) == ("tversky", 1.0)
    measure = {"metric": metric, "alpha": alpha, "beta": beta}
    for mode, engine in engines.items():
        for path in PATHS:
            with forced(engine, path):
                batch = HitArrays(*engine._batch_top_k_arrays(words, k, threshold, **measure)).lists()
                single = [HitArrays(*engine._batch_top_k_arrays(words[i:i + 1], k, threshold, **measure)).lists()[0]
                          for i in range(len(qs))]
                assert (batch, single) == (expected, expected), (mode, path)
                assert engine._count_arrays(words, threshold, **measure).tolist() == counts, (mode, path)


def test_metrics_rank_differently_from_tanimoto(tied):
    # A Tversky search that weighs only the query's own bits ranks a
    # molecule holding the whole query first, however many bits it adds;
    # Tanimoto does not: the metric really reaches the walk's cuts.
    bits, ids, engines = tied
    q = bits[0] & bits[1]
    superset = np.flatnonzero((bits & q).sum(axis=1) == q.sum())
    words = bit_words([bit_string(q)], bits.shape[1])
    for engine in engines.values():
        top = HitArrays(*engine._batch_top_k_arrays(words, len(superset), 0.0, metric="tversky", alpha=1.0,
                                                     beta=0.0)).lists()[0]
        assert {i for i, s in top} == {ids[i] for i in superset} and {s for _, s in top} == {1.0}
        tanimoto = HitArrays(*engine._batch_top_k_arrays(words, len(superset), 0.0)).lists()[0]
        assert tanimoto != top


@pytest.mark.parametrize("metric, alpha, beta, message", [
    ("jaccard", 1.0, 1.0, "metric must be 'tanimoto', 'dice', 'cosine' or 'tversky', not 'jaccard'"),
    ("tversky", -0.5, 1.0, "alpha and beta must be finite numbers of 0 or more"),
    ("tversky", 1.0, float("nan"), "alpha and beta must be finite numbers of 0 or more"),
])
def test_the_native_calls_refuse_unknown_metrics_and_weights(tied, metric, alpha, beta, message):
    bits, _, engines = tied
    words = bit_words([bit_string(bits[0])], bits.shape[1])
    with pytest.raises(ValueError, match=message):
        engines["memory"]._batch_top_k_arrays(words, 3, 0.5, metric=metric, alpha=alpha, beta=beta)
    with pytest.raises(ValueError, match=message):
        engines["memory"]._count_arrays(words, 0.5, metric=metric, alpha=alpha, beta=beta)


# ---------------------------------------------------------------- RDKit's scores, through the package

@pytest.fixture(scope="module")
def sample_db(tmp_path_factory):
    pytest.importorskip("rdkit")
    path = tmp_path_factory.mktemp("sample") / "sample.h5"
    korvane.build_database(SAMPLE, path, cluster_threshold=0.6)
    return str(path)


def rdkit_ranked(query, threshold, metric, alpha, beta):
    """RDKit's Bulk<Metric>Similarity of the SMILES query against the
    sample's molecules: those scoring threshold or more, best first, equal
    scores by ID."""
    from rdkit import DataStructs

    ids, vectors = sample_vectors()
    q = morgan(query)
    if metric == "tversky":
        sc = DataStructs.BulkTverskySimilarity(q, vectors, alpha, beta)
    else:
        sc = getattr(DataStructs, f"Bulk{metric.capitalize()}Similarity")(q, vectors)
    return sorted(((i, s) for i, s in zip(ids, sc) if s >= threshold), key=lambda h: (-h[1], h[0]))


@pytest.mark.parametrize("metric, alpha, beta", METRICS)
def test_package_scores_are_rdkits(sample_db, metric, alpha, beta):
    weights = {"alpha": alpha, "beta": beta} if metric == "tversky" else {}
    for mode in MODES:
        with korvane.FPSearchEngine(sample_db, mode) as engine:
            for threshold in (0.4, 0.7):
                expected = [rdkit_ranked(q, threshold, metric, alpha, beta) for q in SMILES]
                assert [engine.search(q, threshold, None, metric=metric, **weights) for q in SMILES] == expected
                assert engine.batch_search(SMILES, threshold, None, metric=metric, **weights) == expected
                assert [engine.count(q, threshold, metric=metric, **weights) for q in SMILES] == \
                    [len(e) for e in expected]
            every = [rdkit_ranked(q, 0.0, metric, alpha, beta) for q in SMILES]
            assert engine.top_k(SMILES[0], 7, metric=metric, **weights) == every[0][:7]
            assert engine.batch_top_k(SMILES, 7, metric=metric, **weights) == [e[:7] for e in every]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"metric": "Dice"}, ValueError, "metric must be one of 'tanimoto', 'dice', 'cosine', 'tversky', not 'Dice'"),
    ({"metric": "tversky"}, TypeError, "metric='tversky' needs both weights"),
    ({"metric": "tversky", "alpha": 0.5}, TypeError, "metric='tversky' needs both weights"),
    ({"metric": "dice", "alpha": 0.5}, ValueError, "alpha and beta weigh the 'tversky' metric; metric is 'dice'"),
    ({"alpha": 1, "beta": 1}, ValueError, "alpha and beta weigh the 'tversky' metric; metric is 'tanimoto'"),
    ({"metric": "tversky", "alpha": -1, "beta": 1}, ValueError, "alpha must be a number of 0 or more, not -1"),
    ({"metric": "tversky", "alpha": 1, "beta": "1"}, ValueError, "beta must be a number of 0 or more, not '1'"),
])
def test_package_metric_mistakes_are_named(sample_db, kwargs, error, message):
    with korvane.FPSearchEngine(sample_db, "disk") as engine:
        for call in (lambda: engine.search("CCO", 0.5, **kwargs), lambda: engine.top_k("CCO", 3, **kwargs),
                     lambda: engine.batch_search(["CCO"], **kwargs), lambda: engine.batch_top_k(["CCO"], 3, **kwargs),
                     lambda: engine.count("CCO", **kwargs)):
            with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
                call()


def test_cli_metric(sample_db, capfd):
    expected = rdkit_ranked(SMILES[0], 0.5, "tversky", 0.7, 0.3)[:10]
    assert main(["search", sample_db, SMILES[0], "--threshold", "0.5", "--metric", "tversky", "--alpha", "0.7",
                 "--beta", "0.3", "--format", "json"]) == 0
    out, _ = capfd.readouterr()
    assert [(r["id"], r["score"]) for r in json.loads(out)] == expected
    assert main(["search", sample_db, SMILES[0], "--threshold", "0.5", "--metric", "dice", "--count",
                 "--format", "json"]) == 0
    out, _ = capfd.readouterr()
    assert json.loads(out)[0]["count"] == len(rdkit_ranked(SMILES[0], 0.5, "dice", 1.0, 1.0))
    for argv, message in [(["--metric", "tversky", "--alpha", "1"], "--metric tversky needs --alpha and --beta"),
                          (["--metric", "cosine", "--beta", "1"], "--alpha and --beta weigh --metric tversky"),
                          (["--metric", "tversky", "--alpha", "1", "--beta", "-2"], "numbers of 0 or more")]:
        assert main(["search", sample_db, "CCO", *argv]) != 0
        _, err = capfd.readouterr()
        assert message in err


def test_other_metrics_take_the_threshold_in_double_precision(tmp_path):
    # One common bit of ten and ten: Dice 2/20 = 0.1 exactly, below 0.1 in single precision.
    a = np.zeros(64, dtype=bool)
    a[:10] = True
    b = np.zeros(64, dtype=bool)
    b[9:19] = True
    path = store(tmp_path / "dice.h5", np.array([b]), ["b"], 0.5, 64)
    engine = korvaneLib.FPSearchEngineBase(path)
    words = bit_words([bit_string(a)], 64)
    for exact in (True, False):
        hits = HitArrays(*engine._batch_top_k_arrays(words, 5, 0.1, exact=exact, metric="dice")).lists()
        assert hits == [[("b", 0.1)]]
        assert engine._count_arrays(words, 0.1, exact=exact, metric="dice").tolist() == [1]
    engine.close()
