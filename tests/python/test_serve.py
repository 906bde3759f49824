"""The search service through the application's test client: every endpoint
answers as the package does, every bound of the server is kept with a 4xx
that names it, bad queries, unknown IDs and tokens get a clear answer, and
a request whose time runs out while it waits for a thread never runs."""
import gzip
import json
import logging
import threading
import time

import pytest

import korvane
from test_top_k import SAMPLE

pytest.importorskip("fastapi")
from fastapi.testclient import TestClient  # noqa: E402

from korvane.serve import Limits, create_app, read_token  # noqa: E402

LIMITS = Limits(max_hits=40, max_batch=4, max_body=4000, timeout=30.0, max_depictions=12)
TOKEN = "s3cret-token"
HIGHLIGHT = "#FFBF59"  # the depictions' highlight colour


@pytest.fixture(scope="module")
def sample_db(tmp_path_factory):
    """(path, [(SMILES, ID)]) of 400 molecules of the sample."""
    with gzip.open(SAMPLE, "rt") as handle:
        lines = [tuple(line.split()) for _, line in zip(range(400), handle)]
    folder = tmp_path_factory.mktemp("serve")
    source = folder / "mols.smi"
    source.write_text("".join(f"{s} {i}\n" for s, i in lines))
    path = folder / "sample.h5"
    korvane.build_database(source, path, jobs=1)
    return str(path), lines


@pytest.fixture(scope="module")
def engine(sample_db):
    with korvane.FPSearchEngine(sample_db[0]) as opened:
        yield opened


@pytest.fixture(scope="module")
def client(engine):
    with TestClient(create_app(engine, LIMITS, workers=2)) as test_client:
        yield test_client


def hits(found, smiles=None):
    out = [{"id": mol_id, "score": score} for mol_id, score in found]
    if smiles is not None:
        for hit in out:
            hit["smiles"] = smiles[hit["id"]]
    return out


def test_searches_answer_as_the_package_does(client, engine, sample_db):
    _, lines = sample_db
    smiles_of = {mol_id: smiles for smiles, mol_id in lines}
    smiles, mol_id = lines[7]
    bits = engine.fingerprint(mol_id)
    for query in ({"query": smiles}, {"query": bits}, {"query_id": mol_id}):
        answer = client.post("/api/search", json={**query, "threshold": 0.3, "limit": 5, "smiles": True}).json()
        expected = engine.search(smiles, 0.3, limit=None)
        assert answer == {"hits": hits(expected[:5], smiles_of), "truncated": len(expected) > 5}
        assert client.post("/api/top_k", json={**query, "k": 7}).json() == {"hits": hits(engine.top_k(smiles, 7))}
        assert client.post("/api/count", json={**query, "threshold": 0.3}).json() == {"count": len(expected)}
    tversky = {"metric": "tversky", "alpha": 0.9, "beta": 0.1}
    answer = client.post("/api/search", json={"query": smiles, "threshold": 0.5, "limit": 40, **tversky}).json()
    assert answer["hits"] == hits(engine.search(smiles, 0.5, 40, **tversky))
    # No limit given: 100 hits, or as many as the server's bound allows.
    answer = client.post("/api/search", json={"query": smiles, "threshold": 0.0}).json()
    assert answer == {"hits": hits(engine.search(smiles, 0.0, 40)), "truncated": True}


def test_batches_answer_each_query_and_name_the_bad_ones(client, engine, sample_db):
    _, lines = sample_db
    queries = [lines[3][0], "C1CC(", lines[9][0], "0101"]
    answer = client.post("/api/batch_search", json={"queries": queries, "threshold": 0.4, "limit": 3}).json()
    results = answer["results"]
    assert "cannot parse SMILES 'C1CC('" in results[1]["error"]
    assert "the query has 4 bits; the database holds 1024-bit fingerprints" in results[3]["error"]
    for i in (0, 2):
        found = engine.search(queries[i], 0.4, None)
        assert results[i] == {"hits": hits(found[:3]), "truncated": len(found) > 3}
    answer = client.post("/api/batch_top_k", json={"queries": queries[:1] + queries[2:3], "k": 4}).json()
    assert answer == {"results": [{"hits": hits(engine.top_k(q, 4))} for q in (queries[0], queries[2])]}


def test_molecules_are_looked_up_by_id(client, sample_db):
    _, lines = sample_db
    smiles, mol_id = lines[11]
    assert client.get(f"/api/molecules/{mol_id}").json() == {"id": mol_id, "smiles": smiles}
    answer = client.post("/api/smiles", json={"ids": [mol_id, "nobody"]}).json()
    assert answer == {"smiles": {mol_id: smiles, "nobody": None}}


def test_info_tells_the_database_and_the_bounds(client, sample_db):
    info = client.get("/api/info").json()
    assert info["molecules"] == 400 and info["fp_bits"] == 1024 and info["fp"].startswith("morgan")
    assert info["name"] == "sample.h5" and sample_db[0] not in json.dumps(info)  # no path of the server's
    assert info["limits"] == {"max_hits": 40, "max_batch": 4, "max_body": 4000, "timeout": 30.0,
                              "max_depictions": 12}
    assert info["metrics"] == ["tanimoto", "dice", "cosine", "tversky"]
    schema = client.get("/openapi.json").json()
    assert {"/api/search", "/api/top_k", "/api/count", "/api/batch_search", "/api/batch_top_k", "/api/info",
            "/api/smiles", "/api/molecules/{mol_id}"} <= set(schema["paths"])


SMILES = "CC(=O)Nc1ccc(O)cc1"


@pytest.mark.parametrize("path, body, bound", [
    ("/api/search", {"query": SMILES, "limit": 41}, "max_hits"),
    ("/api/top_k", {"query": SMILES, "k": 41}, "max_hits"),
    ("/api/batch_search", {"queries": [SMILES], "limit": 41}, "max_hits"),
    ("/api/batch_top_k", {"queries": [SMILES] * 5, "k": 1}, "max_batch"),
    ("/api/batch_search", {"queries": [SMILES] * 5}, "max_batch"),
    ("/api/smiles", {"ids": ["x"] * 41}, "max_hits"),
    ("/api/search", {"query": SMILES, "limit": 13, "depict": True}, "max_depictions"),
    ("/api/top_k", {"query": SMILES, "k": 13, "depict": True}, "max_depictions"),
    ("/api/count", {"query": SMILES, "timeout": 31}, "timeout"),
])
def test_a_request_past_a_bound_is_refused_naming_it(client, path, body, bound):
    answer = client.post(path, json=body)
    assert answer.status_code == 422 and answer.json()["bound"] == bound, answer.text
    assert "this server's limit" in answer.json()["error"]


def test_a_body_past_the_size_bound_is_refused(client):
    big = {"queries": ["C" * 5000]}
    answer = client.post("/api/batch_search", json=big)
    assert answer.status_code == 413 and answer.json()["bound"] == "max_body"

    def chunks():  # no length declared: counted as it arrives
        yield b'{"queries": ["'
        for _ in range(10):
            yield b"C" * 500
        yield b'"]}'
    answer = client.post("/api/batch_search", content=chunks(), headers={"Content-Type": "application/json"})
    assert answer.status_code == 413 and answer.json()["bound"] == "max_body"
    assert client.post("/api/batch_search", content=iter([json.dumps({"queries": [SMILES]}).encode()]),
                       headers={"Content-Type": "application/json"}).status_code == 200


@pytest.mark.parametrize("path, body, status, message", [
    ("/api/search", {"query": "C1CC("}, 400, "cannot parse SMILES 'C1CC('"),
    ("/api/search", {"query": "01" * 300}, 400, "the query has 600 bits"),
    ("/api/top_k", {"query": "0101x", "k": 3}, 400, "cannot parse SMILES '0101x'"),
    ("/api/search", {"query_id": "nobody"}, 404, "no molecule has the ID 'nobody'"),
    ("/api/search", {"query": SMILES, "query_id": "M1"}, 422, "give a query"),
    ("/api/count", {}, 422, "give a query"),
    ("/api/search", {"query": SMILES, "threshold": 1.5}, 422, "threshold"),
    ("/api/search", {"query": SMILES, "limit": -1}, 422, "limit"),
    ("/api/top_k", {"query": SMILES}, 422, "k: Field required"),
    ("/api/search", {"query": SMILES, "metric": "jaccard"}, 422, "metric"),
    ("/api/search", {"query": SMILES, "metric": "tversky", "alpha": 1}, 422, "needs both weights"),
    ("/api/search", {"query": SMILES, "alpha": 1}, 422, "alpha and beta weigh the 'tversky' metric"),
    ("/api/search", {"query": SMILES, "colour": "red"}, 422, "colour: Extra inputs are not permitted"),
    ("/api/batch_search", {"queries": SMILES}, 422, "queries"),
])
def test_bad_requests_get_a_message(client, path, body, status, message):
    answer = client.post(path, json=body)
    assert answer.status_code == status and message in answer.json()["error"], answer.text


def test_unknown_molecules_and_broken_json(client):
    assert client.get("/api/molecules/nobody").status_code == 404
    answer = client.post("/api/search", content=b"{not json", headers={"Content-Type": "application/json"})
    assert answer.status_code == 422 and "JSON" in answer.json()["error"]


def test_depictions_highlight_what_a_hit_shares_with_the_query(client, engine, sample_db):
    _, lines = sample_db
    smiles, mol_id = lines[20]
    answer = client.post("/api/search", json={"query": smiles, "threshold": 0.25, "limit": 12, "depict": True,
                                              "smiles": True}).json()
    assert answer["query_svg"].lstrip().startswith("<?xml") and HIGHLIGHT not in answer["query_svg"]
    assert answer["hits"][0]["id"] == mol_id and len(answer["hits"]) > 1
    for hit in answer["hits"]:
        assert "<svg" in hit["svg"] and HIGHLIGHT in hit["svg"], hit["id"]
    # A query by ID is drawn from its stored SMILES; a bit string has no structure, but its hits still show
    # the environments they share with it.
    by_id = client.post("/api/top_k", json={"query_id": mol_id, "k": 2, "depict": True}).json()
    assert by_id["query_svg"] == answer["query_svg"]
    by_bits = client.post("/api/top_k", json={"query": engine.fingerprint(mol_id), "k": 2, "depict": True}).json()
    assert by_bits["query_svg"] is None and [h["id"] for h in by_bits["hits"]] == [h["id"] for h in by_id["hits"]]
    assert all(HIGHLIGHT in h["svg"] for h in by_bits["hits"])


@pytest.fixture(scope="module")
def guarded(engine):
    with TestClient(create_app(engine, LIMITS, token=TOKEN)) as test_client:
        yield test_client


@pytest.mark.parametrize("path, headers, status", [
    ("/api/info", {}, 401),
    ("/api/info", {"Authorization": "Bearer wrong"}, 401),
    ("/api/info", {"Authorization": TOKEN}, 401),
    ("/api/info", {"Authorization": f"Bearer {TOKEN}"}, 200),
    ("/openapi.json", {}, 401),
    ("/health", {}, 200),
    ("/", {}, 200),
    ("/static/page.js", {}, 200),
])
def test_the_token_guards_every_request_but_the_page_and_health(guarded, path, headers, status):
    answer = guarded.get(path, headers=headers)
    assert answer.status_code == status
    if status == 401:
        assert answer.headers["WWW-Authenticate"] == "Bearer" and "token" in answer.json()["error"]
    post = guarded.post("/api/search", json={"query": SMILES}, headers=headers)
    assert post.status_code == (200 if headers.get("Authorization") == f"Bearer {TOKEN}" else 401)


def test_the_token_comes_from_a_file_or_the_environment(tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text(" abc \nnext line\n")
    assert read_token(str(token_file), {"KORVANE_TOKEN": "env"}) == "abc"
    assert read_token(None, {"KORVANE_TOKEN": " env "}) == "env"
    assert read_token(None, {"KORVANE_TOKEN": ""}) is None and read_token(None, {}) is None
    token_file.write_text("\n")
    with pytest.raises(ValueError, match="holds no token"):
        read_token(str(token_file), {})


@pytest.mark.parametrize("path, body", [("/api/count", {"query": SMILES}), ("/api/search", {"query": SMILES})])
def test_a_request_out_of_time_is_refused_and_never_runs(engine, path, body):
    app = create_app(engine, Limits(timeout=0.5), workers=1)
    service = app.service
    ran = []
    release = threading.Event()
    busy = service.pool.submit(release.wait)  # the only search thread is taken until released
    try:
        class Recording:
            def __getattr__(self, name):
                ran.append(name)
                return getattr(engine, name)
        service.engine = Recording()
        with TestClient(app) as test_client:
            answer = test_client.post(path, json=body)
        assert answer.status_code == 422 and answer.json()["bound"] == "timeout"
        assert "took longer than the 0.5 s" in answer.json()["error"]
        release.set()
        busy.result()
        service.pool.submit(lambda: None).result()  # one thread, first come first served: after the request's work
    finally:
        release.set()
        service.close()
    assert ran == []


def test_searches_that_wait_together_are_searched_as_one_batch(engine, sample_db):
    """While the only search thread is busy, searches wait; then the waiting
    searches of each kind go to the engine as one batch, and each request
    still gets its own answer (a bad query its own error)."""
    _, lines = sample_db
    app = create_app(engine, LIMITS, workers=1)
    service = app.service
    calls = []

    class Recording:
        def __getattr__(self, name):
            return getattr(engine, name)

        def _hit_arrays(self, bits, k, threshold, workers=None, metric=None):
            calls.append((len(bits), k, threshold))
            return engine._hit_arrays(bits, k, threshold, workers, metric)

    service.engine = Recording()
    requests = [("/api/search", {"query": lines[i][0], "threshold": 0.3, "limit": 5}) for i in range(3)]
    requests += [("/api/top_k", {"query": lines[i][0], "k": 4}) for i in range(3, 6)]
    requests += [("/api/search", {"query": "C1CC(", "threshold": 0.3, "limit": 5})]
    answers = {}
    release = threading.Event()
    busy = service.pool.submit(release.wait)
    try:
        with TestClient(app) as test_client:
            threads = [threading.Thread(target=lambda i=i, p=p, b=b: answers.__setitem__(i, test_client.post(p, json=b)))
                       for i, (p, b) in enumerate(requests)]
            for t in threads:
                t.start()
            # The first search is handed to the (busy) thread at once; the others wait for it.
            deadline = time.monotonic() + 30
            while service.batcher.waiting() < len(requests) - 1 and time.monotonic() < deadline:
                time.sleep(0.01)
            assert service.batcher.waiting() == len(requests) - 1
            release.set()
            for t in threads:
                t.join()
    finally:
        release.set()
        busy.result()
        service.close()
    assert sum(n for n, _, _ in calls) == 6 and len(calls) <= 3  # the first alone, then one batch per kind
    assert {(k, t) for _, k, t in calls} == {(6, 0.3), (4, 0.0)}
    for i, (path, body) in enumerate(requests[:6]):
        want = engine.search(body["query"], 0.3, 5) if path == "/api/search" else engine.top_k(body["query"], 4)
        assert answers[i].json()["hits"] == hits(want)
    assert answers[6].status_code == 400 and "cannot parse SMILES" in answers[6].json()["error"]


def test_each_request_is_one_json_line_of_the_access_log(engine, caplog):
    with TestClient(create_app(engine, LIMITS, token=TOKEN)) as test_client, \
            caplog.at_level(logging.INFO, logger="korvane.access"):
        test_client.post("/api/count", json={"query": SMILES}, headers={"Authorization": f"Bearer {TOKEN}"})
        test_client.get("/api/info")
    lines = [json.loads(r.getMessage()) for r in caplog.records if r.name == "korvane.access"]
    assert [(e["method"], e["path"], e["status"]) for e in lines] == [("POST", "/api/count", 200),
                                                                     ("GET", "/api/info", 401)]
    assert all(e["ms"] >= 0 and e["time"].endswith("+00:00") for e in lines)
    assert TOKEN not in caplog.text


@pytest.mark.parametrize("on_dask", [False, True], ids=["in-process", "dask"])
def test_a_sharded_library_is_served_as_one_file(engine, sample_db, tmp_path, on_dask):
    path, lines = sample_db
    source = tmp_path / "mols.smi"
    source.write_text("".join(f"{s} {i}\n" for s, i in lines))
    korvane.build_database(source, tmp_path / "lib", shards=3, jobs=1)
    if on_dask:
        distributed = pytest.importorskip("distributed")
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None)
        dask_client = distributed.Client(cluster)
    try:
        with korvane.open_library(tmp_path / "lib", client=dask_client if on_dask else None) as library, \
                TestClient(create_app(library, LIMITS)) as test_client:
            info = test_client.get("/api/info").json()
            assert info["library"] and info["shards"] == 3 and info["molecules"] == 400
            for smiles, mol_id in lines[:5]:
                answer = test_client.post("/api/search", json={"query": smiles, "threshold": 0.3,
                                                               "smiles": True}).json()
                want = engine.search(smiles, 0.3, 40)
                assert answer["hits"] == hits(want, dict((i, s) for s, i in lines))
                assert test_client.post("/api/top_k", json={"query_id": mol_id, "k": 3}).json()["hits"] == \
                    hits(engine.top_k(smiles, 3))
    finally:
        if on_dask:
            dask_client.close()
            cluster.close()
