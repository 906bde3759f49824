"""Sharded libraries: built and searched in this process and on a Dask
cluster the tests start themselves, with the answers of one file holding
the same molecules; damaged shards and manifests, killed workers and
interrupted changes."""
import asyncio
import gzip
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("rdkit")
distributed = pytest.importorskip("distributed")

import dask  # noqa: E402

import korvane  # noqa: E402
from conftest import morgan, rdkit_best  # noqa: E402
from korvane import library  # noqa: E402
from korvane.library import workers  # noqa: E402
from korvane.cli import main  # noqa: E402
from korvane.modify import live_ids  # noqa: E402

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "data" / "moses_sample.smi.gz"
THRESHOLDS = (0.0, 0.35, 0.6, 0.95)
LIMITS = (1, 7, 60, 1000)


def sample_lines(count, start=0):
    with gzip.open(SAMPLE, "rt") as handle:
        lines = [line.split() for line in handle][start:start + count]
    return [(smiles, mol_id) for smiles, mol_id in lines]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """400 sample molecules, some repeated under other IDs (equal scores,
    to be ordered by ID) and IDs whose byte order is not their length order
    or ASCII (UTF-8 bytes past 0x7f)."""
    lines = sample_lines(400)
    twins = [(smiles, f"{mol_id}-twin") for smiles, mol_id in lines[:40:3]]
    odd = [(lines[5][0], "Zeta"), (lines[5][0], "zeta"), (lines[5][0], "\u00e9tha"), (lines[5][0], "a"),
           (lines[7][0], "\u4e2d\u6587"), (lines[7][0], "A1")]
    path = tmp_path_factory.mktemp("source") / "mols.smi"
    path.write_text("".join(f"{s} {i}\n" for s, i in lines + twins + odd), encoding="utf-8")
    return path


@pytest.fixture(scope="module")
def single(source, tmp_path_factory):
    path = tmp_path_factory.mktemp("single") / "one.h5"
    korvane.build_database(source, path, jobs=1)
    return path


@pytest.fixture(scope="module")
def libraries(source, tmp_path_factory):
    """Libraries of 1, 3 and 8 shards, built in this process."""
    root = tmp_path_factory.mktemp("libraries")
    built = {}
    for shards in (1, 3, 8):
        built[shards] = root / f"lib{shards}"
        korvane.build_database(source, built[shards], shards=shards, jobs=2)
    return built


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes of one thread each. A task whose worker dies is
    tried on at most two workers, so a shard that kills every worker fails
    quickly."""
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                      silence_logs=40) as cluster, distributed.Client(cluster) as client:
            yield cluster, client


@pytest.fixture
def client(cluster):
    return cluster[1]


def queries(count=12):
    return [smiles for smiles, _ in sample_lines(count, start=3000)] + [s for s, _ in sample_lines(4, start=5)]


def answers(engine):
    """Every kind of answer, for comparison between a file and a library."""
    qs = queries()
    out = {}
    for threshold in THRESHOLDS:
        for limit in LIMITS:
            out["search", threshold, limit] = [engine.search(q, threshold, limit) for q in qs]
        out["count", threshold] = [engine.count(q, threshold) for q in qs]
        out["batch", threshold] = engine.batch_search(qs, threshold, 25)
    for k in LIMITS:
        out["top_k", k] = [engine.top_k(q, k) for q in qs]
        out["batch_top_k", k] = engine.batch_top_k(qs, k, 0.2)
    hits = engine.top_k(qs[-1], 30)
    out["smiles"] = [engine.smiles(mol_id) for mol_id, _ in hits]
    with pytest.raises(KeyError) as unknown:
        engine.smiles("no such ID")
    out["unknown ID"] = unknown.value.args
    return out


class Reference:
    """The calls of an engine on the source's molecules, answered by RDKit
    from the source file itself: what one file holding them answers."""

    def __init__(self, source):
        lines = [line.split() for line in source.read_text(encoding="utf-8").splitlines()]
        self.ids = [mol_id for _, mol_id in lines]
        self.vectors = [morgan(smiles) for smiles, _ in lines]
        self.smiles_of = {mol_id: smiles for smiles, mol_id in lines}

    def top_k(self, query, k, threshold=0.0):
        return rdkit_best(self.ids, self.vectors, morgan(query), k, threshold)

    def search(self, query, threshold, limit):
        return self.top_k(query, limit, threshold)

    def count(self, query, threshold):
        return len(self.top_k(query, len(self.ids), threshold))

    def batch_search(self, queries, threshold, limit):
        return [self.search(q, threshold, limit) for q in queries]

    def batch_top_k(self, queries, k, threshold):
        return [self.top_k(q, k, threshold) for q in queries]

    def smiles(self, mol_id):
        return self.smiles_of[mol_id]  # KeyError(mol_id), as the engines raise


@pytest.fixture(scope="module")
def reference(source):
    return Reference(source)


@pytest.fixture(scope="module")
def expected(reference):
    return answers(reference)


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_one_file_answers_as_rdkit_does(single, expected, mode):
    with korvane.FPSearchEngine(single, mode) as engine:
        assert_same(answers(engine), expected)


def assert_same(got, expected):
    assert got.keys() == expected.keys()
    for key in expected:
        assert got[key] == expected[key], key


@pytest.mark.parametrize("shards", [1, 3, 8])
@pytest.mark.parametrize("mode, columns", [("memory", True), ("memory", False), ("disk", True), ("disk", False)])
def test_library_answers_equal_one_file_in_process(libraries, expected, shards, mode, columns):
    with korvane.open_library(libraries[shards], mode, columns=columns) as lib:
        assert lib.num_mols == 400 + 14 + 6
        # In memory the columns are built, from disk read from the shard files.
        assert [engine.columns for engine in lib._engines] == [columns] * shards
        assert_same(answers(lib), expected)
    with pytest.raises(RuntimeError, match="closed"):
        lib.top_k(queries(1)[0], 1)


def test_ties_are_ordered_by_id_bytes_across_shards(libraries, reference):
    query = sample_lines(6)[5][0]
    with korvane.open_library(libraries[8]) as lib:
        hits = lib.top_k(query, 6)
    assert hits == reference.top_k(query, 6)
    # Byte order: upper case before lower case, UTF-8's multi-byte IDs last.
    assert [i for i, s in hits if s == 1.0] == [sample_lines(6)[5][1], "Zeta", "a", "zeta", "\u00e9tha"]


# One molecule under these IDs: every one scores alike against it. Prefixes
# of each other, cases, and UTF-8 of two, three and four bytes, so that byte
# order is neither length order nor ASCII order.
TIED_IDS = ["t", "t0", "t00", "tt", "T", "t-", "t~", "~", "0", "t\u00e9", "t\u00e9\u00e9", "\u00e9", "\u00e9t",
            "\u4e2d", "\U0001f600"]


@pytest.fixture(scope="module")
def tied(tmp_path_factory):
    """(the tied molecule's SMILES, a file, libraries of 3 and 8 shards),
    each holding it under every ID of TIED_IDS among 60 other molecules."""
    smiles = sample_lines(1, start=9)[0][0]
    root = tmp_path_factory.mktemp("tied")
    source = root / "tied.smi"
    source.write_text("".join(f"{s} {i}\n" for s, i in sample_lines(60, start=100) + [(smiles, i) for i in TIED_IDS]),
                      encoding="utf-8")
    korvane.build_database(source, root / "one.h5", jobs=1)
    for shards in (3, 8):
        korvane.build_database(source, root / f"lib{shards}", shards=shards, jobs=1)
    return smiles, root / "one.h5", {n: root / f"lib{n}" for n in (3, 8)}


@pytest.mark.parametrize("shards", [3, 8])
@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("on_cluster", [False, True], ids=["in-process", "cluster"])
def test_equal_scores_across_shards_come_and_are_cut_in_one_file_order(tied, client, shards, mode, on_cluster):
    query, one_path, libs = tied
    assert len({library.shard_of(i, shards) for i in TIED_IDS}) >= 3  # the tie spans shards
    by_bytes = sorted(TIED_IDS, key=lambda i: i.encode())
    with korvane.FPSearchEngine(one_path, mode) as one, \
            korvane.open_library(libs[shards], mode, client=client if on_cluster else None) as lib:
        # Cut inside the tie (the IDs first in byte order are kept), at its end and past it.
        for k in range(1, len(TIED_IDS) + 3):
            want = one.top_k(query, k)
            assert [i for i, s in want if s == 1.0] == by_bytes[:k]
            assert lib.top_k(query, k) == want, k
        assert lib.batch_top_k([query, query], 4) == one.batch_top_k([query, query], 4)
        assert lib.batch_search([query] * 3, 1.0, 9) == one.batch_search([query] * 3, 1.0, 9)
        assert lib.search(query, 0.0, None) == one.search(query, 0.0, None)


@pytest.mark.parametrize("shards, mode, columns", [(1, "memory", True), (3, "memory", True), (8, "memory", True),
                                                   (3, "memory", False), (1, "disk", True), (3, "disk", True),
                                                   (8, "disk", True)])
def test_library_answers_equal_one_file_on_a_cluster(libraries, expected, client, shards, mode, columns):
    with korvane.open_library(libraries[shards], mode, client=client, columns=columns) as lib:
        assert_same(answers(lib), expected)
        # The workers opened their shards as asked.
        folder = lib.path
        held = client.run(lambda: [(key[3], engine.columns) for key, engine in workers._OPEN.items()
                                   if key[0] == folder])
        assert {pair for pairs in held.values() for pair in pairs} == {(columns, columns)}
    with pytest.raises(RuntimeError, match="closed"):
        lib.top_k(queries(1)[0], 1)


def test_library_built_on_a_cluster_answers_as_one_file(source, expected, client, tmp_path):
    report = korvane.build_database(source, tmp_path / "lib", shards=3, client=client)
    assert report.molecules == 420
    manifest = json.loads((tmp_path / "lib" / library.MANIFEST).read_text())
    assert [s["file"] for s in manifest["shards"]] == ["shard-0000.g1.h5", "shard-0001.g1.h5", "shard-0002.g1.h5"]
    assert sum(s["molecules"] for s in manifest["shards"]) == 420
    with korvane.open_library(tmp_path / "lib") as lib:
        assert_same(answers(lib), expected)
    # Each shard is an ordinary database holding exactly its own molecules.
    for index, shard in enumerate(manifest["shards"]):
        ids = live_ids(tmp_path / "lib" / shard["file"])
        assert len(ids) == shard["molecules"] > 0
        assert {library.shard_of(i, 3) for i in ids} == {index}


def test_one_file_built_on_a_cluster_equals_one_built_here(source, expected, client, tmp_path):
    report = korvane.build_database(source, tmp_path / "one.h5", client=client)
    assert report.molecules == 420 and not os.path.isdir(tmp_path / "one.h5")
    with korvane.FPSearchEngine(tmp_path / "one.h5") as engine:
        assert_same(answers(engine), expected)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["one.h5"]


def test_as_frame_and_array_with_smiles(libraries, single, reference):
    qs = queries(3)
    with korvane.open_library(libraries[3]) as lib, korvane.FPSearchEngine(single) as one:
        got = lib.batch_search(qs, 0.4, 5, as_frame=True, smiles=True)
        want = one.batch_search(qs, 0.4, 5, as_frame=True, smiles=True)
        assert got.equals(want)
        assert list(got.itertuples(index=False, name=None)) == [
            (n, mol_id, score, reference.smiles(mol_id)) for n, q in enumerate(qs)
            for mol_id, score in reference.search(q, 0.4, 5)]
        array = lib.top_k(qs[0], 5, as_array=True, smiles=True)
        assert (array == one.top_k(qs[0], 5, as_array=True, smiles=True)).all()
        assert array.tolist() == [(0, mol_id, score, reference.smiles(mol_id))
                                  for mol_id, score in reference.top_k(qs[0], 5)]


def test_a_batch_holds_one_shard_s_answer_beside_the_merged_one(libraries, expected, monkeypatch):
    """Shards merged as they answer: when a shard starts its search, no
    earlier shard's answer is still held, but for the first one (which is
    the merged answer until the second arrives)."""
    import weakref

    answers, seen = [], []

    def watched(search):
        def call(*args, **kwargs):
            seen.append(sum(alive() is not None for alive in answers))
            answer = search(*args, **kwargs)
            answers.append(weakref.ref(answer[1]))  # its IDs array: the largest part
            return answer
        return call

    with korvane.open_library(libraries[8]) as lib:
        for engine in lib._engines:
            monkeypatch.setattr(engine, "_batch_top_k_arrays", watched(engine._batch_top_k_arrays))
        # One thread: the shards answer one after another.
        assert lib.batch_search(queries(), 0.35, 25, n_workers=1) == expected["batch", 0.35]
    assert len(seen) == 8 and max(seen) <= 1


def test_a_cluster_call_is_one_task_per_worker_with_the_queries_as_words(libraries, expected, client, monkeypatch):
    import numpy as np

    sent, real = [], client.submit

    def submit(function, *args, **kwargs):
        sent.append((function, args, kwargs))
        return real(function, *args, **kwargs)

    with korvane.open_library(libraries[8], client=client) as lib:
        monkeypatch.setattr(client, "submit", submit)
        assert lib.batch_search(queries(), 0.35, 25) == expected["batch", 0.35]
        placed = dict(lib._placement)
    # _group_task(folder, shards, manifest, mode, verify, columns, op, (words, k, threshold), threads)
    assert [function.__name__ for function, _, _ in sent] == ["_group_task"] * 2
    served = {kwargs["workers"][0]: [shard.index for shard in args[1]] for _, args, kwargs in sent}
    assert served == {worker: [i for i in range(8) if placed[i] == worker] for worker in set(placed.values())}
    assert len(served) == 2
    for _, args, _ in sent:
        words = args[7][0]
        assert isinstance(words, np.ndarray) and words.dtype == np.uint64 and words.shape == (len(queries()), 16)


# ---- faults -----------------------------------------------------------------

def kill_plugin(marker_dir, shard_index, kills):
    """A worker plugin that ends its worker's process when a search task
    serving shard ``shard_index`` starts executing on it, ``kills`` times in
    all (counted with marker files, so a restarted worker does not kill
    again)."""
    from distributed.diagnostics.plugin import WorkerPlugin

    class KillOnBatch(WorkerPlugin):
        def transition(self, key, start, finish, **kwargs):
            # korvane-top_k-<call>-<attempt>-shards-<indexes served, dot-separated>
            key = str(key)
            if finish != "executing" or not key.startswith("korvane-top_k-") or \
                    str(shard_index) not in key.rsplit("-shards-", 1)[-1].split("."):
                return
            for n in range(kills):
                try:
                    os.close(os.open(os.path.join(marker_dir, f"kill-{n}"), os.O_CREAT | os.O_EXCL))
                except FileExistsError:
                    continue
                os._exit(1)

    return KillOnBatch()


def test_worker_killed_during_a_batch_the_shard_is_reopened_and_the_answer_is_whole(libraries, expected, client,
                                                                                     tmp_path):
    lib_path = libraries[3]
    with korvane.open_library(lib_path, client=client) as lib:
        client.register_plugin(kill_plugin(str(tmp_path), 1, kills=1), name="kill-once")
        try:
            got = lib.batch_search(queries(), 0.35, 25)
        finally:
            client.unregister_worker_plugin("kill-once")
        assert os.path.exists(tmp_path / "kill-0")  # a worker did die in the middle of the batch
        assert got == expected["batch", 0.35]
        client.wait_for_workers(2)
        assert lib.batch_search(queries(), 0.35, 25) == expected["batch", 0.35]


def hold_restarts(monkeypatch, workers):
    """Holds every nanny's restart of its dead worker until ``workers``
    workers have died; returns a call that lets the held ones go sooner. A
    worker started while the shard's task still kills would take the task
    and could die before its nanny knew it had started, and that nanny
    would give it up for good."""
    real = distributed.Nanny.instantiate
    held = []  # (event loop, future) of each restart waiting

    def release():
        for loop, future in held:
            loop.call_soon_threadsafe(lambda future=future: future.done() or future.set_result(None))

    async def instantiate(nanny):
        loop = asyncio.get_running_loop()
        held.append((loop, loop.create_future()))
        if len(held) >= workers:
            release()
        await held[-1][1]
        return await real(nanny)

    monkeypatch.setattr(distributed.Nanny, "instantiate", instantiate)
    return release


def test_a_shard_that_kills_every_worker_fails_the_call_naming_it(libraries, client, tmp_path, monkeypatch):
    lib_path = libraries[3]
    release = hold_restarts(monkeypatch, len(client.scheduler_info()["workers"]))
    try:
        with korvane.open_library(lib_path, client=client) as lib:
            # Dask counts a worker's death against every task the worker
            # held: the shard is one its first worker serves alone (so that
            # its task serves no other), the other worker is the only one
            # left to try it again and dies when it starts, so this task
            # alone fails twice. (The task of the other shards, left waiting
            # for its dead worker, must not hold the call up either.)
            served = list(lib._placement.values())
            index = next(i for i, worker in lib._placement.items() if served.count(worker) == 1)
            shard = lib.shards[index].file
            client.register_plugin(kill_plugin(str(tmp_path), index, kills=2), name="kill-twice")
            try:
                with pytest.raises(library.ShardError, match=shard) as caught:
                    lib.batch_search(queries(), 0.35, 25)
            finally:
                client.unregister_worker_plugin("kill-twice")
        assert caught.value.shard == shard and "KilledWorker" in str(caught.value)
        assert os.path.exists(tmp_path / "kill-1")
    finally:
        release()
    client.wait_for_workers(2)


def set_status(client, status):
    """Every worker paused or running again, as the scheduler sees it."""
    def change(dask_scheduler):
        for address in list(dask_scheduler.workers):
            dask_scheduler.handle_worker_status_change(status, address, stimulus_id="korvane-test")

    client.run_on_scheduler(change)


def test_tasks_left_waiting_for_a_worker_that_left_are_sent_again(libraries, expected, client, monkeypatch):
    with korvane.open_library(libraries[3], client=client) as lib:
        # With no worker running, tasks placed on a worker that has left
        # wait for it; Dask keeps them waiting when other workers run again.
        set_status(client, "paused")
        real_place, real_stalled, looks = lib._place, lib._stalled, []
        monkeypatch.setattr(lib, "_place", lambda: dict.fromkeys(real_place(), "tcp://127.0.0.1:9"))

        def stalled(waiting, futures):
            looks.append([shard.index for shard in waiting])
            assert len(looks) < 50, "the tasks were never sent again"
            if len(looks) == 1:
                monkeypatch.setattr(lib, "_place", real_place)
                set_status(client, "running")
            return real_stalled(waiting, futures)

        monkeypatch.setattr(lib, "_stalled", stalled)
        monkeypatch.setattr(library.engine, "_STALL_CHECK_SECONDS", 0.2)
        try:
            assert lib.batch_search(queries(), 0.35, 25) == expected["batch", 0.35]
        finally:
            set_status(client, "running")
        assert looks[0] == [0, 1, 2]


def damage_bytes(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))


def damage_count(lib_path, shard):
    manifest = json.loads((lib_path / library.MANIFEST).read_text())
    entry = next(s for s in manifest["shards"] if s["file"] == shard)
    entry["molecules"] += 1
    manifest["molecules"] += 1  # the manifest agrees with itself; the file does not
    (lib_path / library.MANIFEST).write_text(json.dumps(manifest))


DAMAGES = {
    "changed bytes": (lambda lib, shard: damage_bytes(lib / shard), "checksum differs"),
    "missing file": (lambda lib, shard: (lib / shard).unlink(), "missing"),
    "wrong count": (damage_count, "manifest says"),
}


@pytest.mark.parametrize("damage", DAMAGES)
@pytest.mark.parametrize("on_cluster", [False, True])
def test_damaged_shard_is_refused_naming_it(libraries, tmp_path, client, damage, on_cluster):
    import shutil

    lib_path = tmp_path / "lib"
    shutil.copytree(libraries[3], lib_path)
    shard = json.loads((lib_path / library.MANIFEST).read_text())["shards"][1]["file"]
    change, message = DAMAGES[damage]
    change(lib_path, shard)
    with pytest.raises(library.ShardError, match=message) as caught:
        korvane.open_library(lib_path, client=client if on_cluster else None)
    assert caught.value.shard == shard and shard in str(caught.value)


def test_damaged_shard_is_not_built_upon(libraries, tmp_path):
    import shutil

    lib_path = tmp_path / "lib"
    shutil.copytree(libraries[3], lib_path)
    manifest = json.loads((lib_path / library.MANIFEST).read_text())
    # Every shard receives one of these, the damaged one included.
    damage_bytes(lib_path / manifest["shards"][0]["file"])
    extra = tmp_path / "extra.smi"
    extra.write_text("".join(f"{s} new{n}\n" for n, (s, _) in enumerate(sample_lines(30, start=1000))))
    with pytest.raises(library.ShardError, match=manifest["shards"][0]["file"]):
        korvane.add_molecules(lib_path, extra)
    assert json.loads((lib_path / library.MANIFEST).read_text()) == manifest


def manifest_of(lib_path):
    return json.loads((lib_path / library.MANIFEST).read_text())


def copied(libraries, tmp_path, shards=3):
    import shutil

    lib_path = tmp_path / "lib"
    shutil.copytree(libraries[shards], lib_path)
    return lib_path


def snapshot(folder):
    """Every entry of a folder with its permissions and contents."""
    return {p.name: (p.stat().st_mode, p.read_bytes() if p.is_file() else None) for p in Path(folder).iterdir()}


@pytest.mark.parametrize("content, message", [
    (b"not json", "is not JSON"),
    (b"[" * 100_000, "is not JSON"),
    (b'{"format": "other"}', "not a korvane library manifest"),
    (b'{"format": "korvane-library", "format_version": 99}', "upgrade korvane"),
    (b'{"format": "korvane-library", "format_version": 1, "shard_hash": "blake2b-64"}', 'lacks "fp_bits"'),
    ('{"format": "korvane-library", "info": "caf\u00e9"}'.encode("latin-1"), "not UTF-8"),
    ("directory", "is not a file"),
    ("symbolic link loop", "cannot be read"),
], ids=["text", "nested", "other format", "newer", "no fields", "latin-1", "directory", "link loop"])
def test_unreadable_manifest_is_refused(tmp_path, content, message):
    manifest = tmp_path / library.MANIFEST
    if content == "directory":
        manifest.mkdir()
    elif content == "symbolic link loop":
        manifest.symlink_to(library.MANIFEST)
    else:
        manifest.write_bytes(content)
    with pytest.raises(library.LibraryError, match=message):
        korvane.open_library(tmp_path)
    with pytest.raises(library.LibraryError, match=message):
        korvane.delete_molecules(tmp_path, ["a"])


def test_a_fifo_in_the_manifest_s_place_is_refused_without_waiting(tmp_path):
    os.mkfifo(tmp_path / library.MANIFEST)
    # A child: a reader blocked on the FIFO must fail the test, not hang the run.
    script = f"import korvane; korvane.open_library({str(tmp_path)!r})"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert "LibraryError" in done.stderr and "is not a file" in done.stderr


def set_field(name, value):
    return lambda m: m.__setitem__(name, value)


def set_shard(index, name, value):
    return lambda m: m["shards"][index].__setitem__(name, value)


def drop_shard(index, keep_total):
    def change(m):
        gone = m["shards"].pop(index)
        if keep_total:
            m["molecules"] -= gone["molecules"]
    return change


# Each a manifest that korvane would never write; the message names what is wrong.
BAD_MANIFESTS = {
    "last shard entry removed": (drop_shard(2, False), "shards hold"),
    "middle shard entry removed": (drop_shard(1, True), "names shard 1 'shard-0002.g1.h5'"),
    "shards out of order": (lambda m: m["shards"].reverse(), "names shard 0 'shard-0002.g1.h5'"),
    "a shard listed twice": (lambda m: m["shards"].__setitem__(1, m["shards"][0]), "names shard 1"),
    "a file outside": (set_shard(0, "file", "../one.h5"), "not a shard file name"),
    "a file of a later generation": (set_shard(0, "file", "shard-0000.g2.h5"), "generation after its own"),
    "generation -5": (set_field("generation", -5), '"generation": -5'),
    "generation 0": (set_field("generation", 0), '"generation": 0'),
    "generation as text": (set_field("generation", "1"), '"generation": "1"'),
    "generation 1.7": (set_field("generation", 1.7), '"generation": 1.7'),
    "generation true": (set_field("generation", True), '"generation": true'),
    "no generation": (lambda m: m.pop("generation"), 'lacks "generation"'),
    "total as text": (set_field("molecules", "420"), '"molecules": "420"'),
    "format version true": (set_field("format_version", True), "format_version true"),
    "fp_bits 0": (set_field("fp_bits", 0), '"fp_bits": 0'),
    "fp_params a number": (set_field("fp_params", 3), '"fp_params": 3'),
    "threshold NaN": (set_field("clustering_threshold", float("nan")), '"clustering_threshold": NaN'),
    "threshold 2": (set_field("clustering_threshold", 2), '"clustering_threshold": 2'),
    "threshold as text": (set_field("clustering_threshold", "0.2"), '"clustering_threshold": "0.2"'),
    "ID length true": (set_field("mol_id_max_chars", True), '"mol_id_max_chars": true'),
    "shards an object": (set_field("shards", {}), '"shards": {}'),
    "no shards": (set_field("shards", []), '"shards": []'),
    "a shard entry a list": (lambda m: m["shards"].__setitem__(0, [1]), "shard entry 0"),
    "a checksum in capitals": (lambda m: m["shards"][0].update(sha256=m["shards"][0]["sha256"].upper()),
                               "shard entry 0"),
    "a shard count below 0": (set_shard(0, "molecules", -1), '"molecules": -1 in shard entry 0'),
    "a shard without a checksum": (lambda m: m["shards"][1].pop("sha256"), 'lacks "sha256" in shard entry 1'),
}


@pytest.mark.parametrize("fault", BAD_MANIFESTS)
def test_a_manifest_korvane_would_not_write_is_refused_before_any_change(libraries, tmp_path, fault):
    import re

    lib_path = copied(libraries, tmp_path)
    manifest = manifest_of(lib_path)
    change, message = BAD_MANIFESTS[fault]
    change(manifest)
    (lib_path / library.MANIFEST).write_text(json.dumps(manifest))
    before = snapshot(lib_path)
    with pytest.raises(library.LibraryError, match=re.escape(message)):
        korvane.open_library(lib_path, verify=False)
    with pytest.raises(library.LibraryError, match=re.escape(message)):
        korvane.delete_molecules(lib_path, [sample_lines(1)[0][1]])
    assert {k: v for k, v in snapshot(lib_path).items() if k != library.LOCK} == before


def rehash(lib_path, manifest):
    """The manifest with every shard's checksum and count made to match its file."""
    for entry in manifest["shards"]:
        path = lib_path / entry["file"]
        entry["sha256"] = library.file_sha256(str(path))
        entry["molecules"] = korvane.FingerprintStore(str(path), mode="r").num_mols
    manifest["molecules"] = sum(entry["molecules"] for entry in manifest["shards"])
    (lib_path / library.MANIFEST).write_text(json.dumps(manifest))


def swap_shards(lib_path, tmp_path):
    manifest = manifest_of(lib_path)
    first, second = (lib_path / manifest["shards"][i]["file"] for i in (0, 1))
    first.rename(tmp_path / "aside.h5")
    second.rename(first)
    (tmp_path / "aside.h5").rename(second)
    rehash(lib_path, manifest)
    return {first.name, second.name}


def other_database_in_place(lib_path, tmp_path):
    manifest = manifest_of(lib_path)
    shard = lib_path / manifest["shards"][1]["file"]
    held = len(live_ids(shard))
    other = tmp_path / "other.h5"
    korvane.build_database([(f"other{n}", s) for n, (s, _) in enumerate(sample_lines(held, start=1000))], other)
    other.replace(shard)
    rehash(lib_path, manifest)
    return {shard.name}


def forget_last_shard(lib_path, tmp_path):
    manifest = manifest_of(lib_path)
    drop_shard(2, keep_total=True)(manifest)
    (lib_path / library.MANIFEST).write_text(json.dumps(manifest))
    return {s["file"] for s in manifest["shards"]}  # read as shards of 2, their IDs placed among 3


# Manifests that agree with themselves and with every file's checksum and
# count, over shards that hold molecules another shard should hold.
MISPLACED = {"two shards swapped": swap_shards, "another database in a shard's place": other_database_in_place,
             "the last shard's entry removed, the total made to agree": forget_last_shard}


@pytest.mark.parametrize("fault", MISPLACED)
def test_a_shard_holding_molecules_placed_elsewhere_is_refused_by_verify_and_changes(libraries, tmp_path, client,
                                                                                    fault):
    lib_path = copied(libraries, tmp_path)
    held = {name: live_ids(lib_path / name) for name in os.listdir(lib_path) if name.startswith("shard-")}
    misplaced = MISPLACED[fault](lib_path, tmp_path)
    for where in (None, client):
        with pytest.raises(library.ShardError, match="which belongs in shard") as caught:
            korvane.open_library(lib_path, client=where)
        assert caught.value.shard in misplaced
    before = snapshot(lib_path)
    # Every shard is touched: each change reads the shards it would write.
    ids = [mol_id for ids in held.values() for mol_id in sorted(ids)[:2]]
    with pytest.raises(library.ShardError, match="which belongs in shard"):
        korvane.delete_molecules(lib_path, ids)
    extra = tmp_path / "extra.smi"
    extra.write_text("".join(f"{s} new{n}\n" for n, (s, _) in enumerate(sample_lines(30, start=1000))))
    with pytest.raises(library.ShardError, match="which belongs in shard"):
        korvane.add_molecules(lib_path, extra)
    assert {k: v for k, v in snapshot(lib_path).items() if k != library.LOCK} == before


def test_writes_that_would_misplace_a_molecule_are_refused(source, libraries, tmp_path, monkeypatch):
    from korvane import modify

    lib_path = copied(libraries, tmp_path)
    before = snapshot(lib_path)
    real_add = modify.add_to_file

    def add_one_astray(db, items, **options):  # a routing fault: a molecule of shard 0 given to another
        astray = next(mol_id for mol_id in (f"astray{n}" for n in range(100)) if library.shard_of(mol_id, 3) == 0)
        return real_add(db, [*items, (astray, items[0][1])], **options)

    monkeypatch.setattr(modify, "add_to_file", add_one_astray)
    extra = tmp_path / "extra.smi"
    extra.write_text("".join(f"{s} new{n}\n" for n, (s, _) in enumerate(sample_lines(30, start=1000))))
    with pytest.raises(library.ShardError, match="'astray[0-9]+', which belongs in shard 0 of 3"):
        korvane.add_molecules(lib_path, extra)
    assert {k: v for k, v in snapshot(lib_path).items() if k != library.LOCK} == before
    # A build's shards are checked as they are written too.
    real_partition = library.build._partition
    monkeypatch.setattr(library.build, "_partition", lambda *args: real_partition(*args)[::-1])
    with pytest.raises(library.ShardError, match="which belongs in shard"):
        korvane.build_database(source, tmp_path / "built", shards=3, jobs=1)
    assert not [p for p in tmp_path.iterdir() if "built" in p.name]


def test_a_change_past_the_last_generation_is_refused_before_anything_is_written(libraries, tmp_path):
    lib_path = copied(libraries, tmp_path)
    manifest = manifest_of(lib_path)
    manifest["generation"] = 2**63 - 1  # read as it is; the next one korvane would refuse
    (lib_path / library.MANIFEST).write_text(json.dumps(manifest))
    before = snapshot(lib_path)
    with pytest.raises(library.LibraryError, match="last generation"):
        korvane.delete_molecules(lib_path, [sample_lines(1)[0][1]])
    assert {k: v for k, v in snapshot(lib_path).items() if k != library.LOCK} == before


def test_a_library_is_not_opened_as_one_file(libraries):
    with pytest.raises(ValueError, match="open it with korvane.open_library"):
        korvane.FPSearchEngine(libraries[3])


# ---- changes ------------------------------------------------------------------

def changed_pair(source, tmp_path, shards):
    """A single file and a library of the same molecules, to change alike."""
    import shutil

    single, lib_path = tmp_path / "one.h5", tmp_path / "lib"
    korvane.build_database(source, single, jobs=1)
    korvane.build_database(source, lib_path, shards=shards, jobs=1)
    shutil.copy(source, tmp_path / "src.smi")
    return single, lib_path


def test_add_update_and_delete_route_each_molecule_to_its_shard(source, tmp_path):
    single, lib_path = changed_pair(source, tmp_path, 3)
    before = json.loads((lib_path / library.MANIFEST).read_text())
    new = tmp_path / "new.smi"
    new.write_text("".join(f"{s} new{n}\n" for n, (s, _) in enumerate(sample_lines(5, start=2000)))
                   + "not-a-smiles bad1\n")
    report = korvane.add_molecules(lib_path, new)
    assert (report.added, report.failed, report.failed_lines) == (5, 1, [6])
    korvane.add_molecules(single, new)
    changed = tmp_path / "changed.smi"
    changed.write_text(f"{sample_lines(1, start=2500)[0][0]} new0\n{sample_lines(1, start=2501)[0][0]} "
                       f"{sample_lines(1)[0][1]}\n")
    with pytest.raises(korvane.ExistingIDError, match="already stored"):
        korvane.add_molecules(lib_path, changed)
    assert korvane.add_molecules(lib_path, changed, update=True).updated == 2
    korvane.add_molecules(single, changed, update=True)
    gone = ["new3", sample_lines(3)[2][1], "no such ID"]
    report = korvane.delete_molecules(lib_path, gone)
    assert (report.deleted, report.missing) == (2, ["no such ID"])
    korvane.delete_molecules(single, gone)

    after = json.loads((lib_path / library.MANIFEST).read_text())
    assert after["generation"] == before["generation"] + 3
    assert sorted(os.listdir(lib_path)) == sorted([library.MANIFEST, library.LOCK] +
                                                  [s["file"] for s in after["shards"]])
    with korvane.open_library(lib_path) as lib, korvane.FPSearchEngine(single) as one:
        assert lib.num_mols == one.fp_store.num_mols
        assert_same(answers(lib), answers(one))


def test_a_change_is_seen_on_the_cluster_by_a_library_opened_after_it(source, tmp_path, client):
    single, lib_path = changed_pair(source, tmp_path, 3)
    query = queries(1)[0]
    with korvane.open_library(lib_path, client=client) as lib:
        before = lib.search(query, 0.3, 50)
        # The workers keep the first generation's shards open while the library changes.
        gone = [mol_id for mol_id, _ in before[:4]]
        korvane.delete_molecules(lib_path, gone)
        korvane.delete_molecules(single, gone)
        with korvane.open_library(lib_path, client=client) as changed, korvane.FPSearchEngine(single) as one:
            assert changed.search(query, 0.3, 50) == one.search(query, 0.3, 50) != before
            assert changed.num_mols == one.fp_store.num_mols


# Where a child process adding molecules to a library dies: with every
# shard staged; with the change's record written; with the new shard files
# renamed into place; with the new manifest renamed into place.
KILLS = {
    "staged": "library.change._commit = lambda *args: os._exit(9)",
    "recorded": "real = library.change._write_synced\n"
                "library.change._write_synced = lambda *args: (real(*args), os._exit(9))",
    "renamed": "real = os.replace\n"
               "os.replace = lambda src, dst: os._exit(9) if dst.endswith(library.MANIFEST) else "
               "real(src, dst)",
    "committed": "real = library.change.write_manifest\n"
                 "library.change.write_manifest = lambda *args: (real(*args), os._exit(9))",
}


def run_killed(lib_path, new, at):
    script = f"import os\nfrom korvane import library\n{KILLS[at]}\n" \
             f"library.add_to_library({str(lib_path)!r}, {str(new)!r})\n"
    return subprocess.run([sys.executable, "-c", script], env={**os.environ}, capture_output=True)


@pytest.mark.parametrize("at", KILLS)
def test_a_killed_change_leaves_the_old_library_or_the_new_and_only_its_own_files_go(source, tmp_path, at):
    single, lib_path = changed_pair(source, tmp_path, 3)
    # Files that are none of the change's own, one of them named as a shard.
    foreign = {"notes.txt": b"keep me", "shard-0009.g1.h5": b"not named by the manifest", ".shard-x.h5": b"mine"}
    for name, content in foreign.items():
        (lib_path / name).write_bytes(content)
    # And what a change killed while it staged a shard left: a copy and its writer's lock file.
    for name in (f".korvane-change-{'1' * 32}.0002.h5", f".korvane-change-{'1' * 32}.0002.h5.lock"):
        (lib_path / name).write_bytes(b"")
    new = tmp_path / "new.smi"
    new.write_text("".join(f"{s} new{n}\n" for n, (s, _) in enumerate(sample_lines(20, start=2000))))
    assert run_killed(lib_path, new, at).returncode == 9
    committed = at == "committed"
    assert manifest_of(lib_path)["generation"] == (2 if committed else 1)
    # The dead change left files behind, named by no manifest.
    assert len(os.listdir(lib_path)) > len(manifest_of(lib_path)["shards"]) + len(foreign) + 2
    if committed:
        korvane.add_molecules(single, new)
    with korvane.open_library(lib_path) as lib, korvane.FPSearchEngine(single) as one:
        assert lib.num_mols == one.fp_store.num_mols
        assert lib.search(queries(1)[0], 0.3, 50) == one.search(queries(1)[0], 0.3, 50)
    # The next change settles the dead one, and removes nothing else.
    korvane.delete_molecules(lib_path, [sample_lines(1)[0][1]])
    after = manifest_of(lib_path)
    assert sorted(os.listdir(lib_path)) == sorted([library.MANIFEST, library.LOCK, *foreign] +
                                                  [s["file"] for s in after["shards"]])
    assert all((lib_path / name).read_bytes() == content for name, content in foreign.items())


def test_changes_keep_the_permissions_of_the_files_they_replace(libraries, tmp_path):
    lib_path = copied(libraries, tmp_path)
    for path in lib_path.iterdir():
        path.chmod(0o640)
    extra = tmp_path / "extra.smi"
    extra.write_text("".join(f"{s} new{n}\n" for n, (s, _) in enumerate(sample_lines(30, start=1000))))
    korvane.add_molecules(lib_path, extra)
    korvane.delete_molecules(lib_path, ["new1", "new2"])
    manifest = manifest_of(lib_path)
    assert manifest["generation"] == 3
    for name in [library.MANIFEST] + [s["file"] for s in manifest["shards"]]:
        assert oct((lib_path / name).stat().st_mode & 0o777) == oct(0o640), name


def read_then(change, always=False):
    """A read_manifest that lets ``change`` run right after reading, before
    the reader opens the shards the manifest names: once, or every time."""
    real, done, busy = library.read_manifest, [], []

    def read_manifest(folder):
        manifest = real(folder)
        if not busy and (always or not done):  # the change reads the manifest too
            busy.append(True)
            done.append(change(len(done) + 1))
            busy.pop()
        return manifest

    return read_manifest, done


@pytest.mark.parametrize("on_cluster, always", [(False, False), (True, False), (False, True)],
                         ids=["here", "on a cluster", "changed at every reading"])
def test_opening_retries_when_a_change_removes_the_files_of_the_manifest_read(libraries, tmp_path, client,
                                                                             monkeypatch, on_cluster, always):
    lib_path = copied(libraries, tmp_path)
    # Each change deletes a molecule of every shard, so every file named by the manifest read goes.
    per_shard = [sorted(live_ids(lib_path / s["file"])) for s in manifest_of(lib_path)["shards"]]

    def delete(n):
        return korvane.delete_molecules(lib_path, [ids[n - 1] for ids in per_shard]).deleted

    read_manifest, changes = read_then(delete, always)
    monkeypatch.setattr(library.engine, "read_manifest", read_manifest)
    if always:
        with pytest.raises(library.ShardError, match="missing"):
            korvane.open_library(lib_path)
        # Bounded: a reading per attempt, and one between attempts to compare.
        assert len(changes) == 2 * library.engine._OPEN_ATTEMPTS - 1
        return
    with korvane.open_library(lib_path, client=client if on_cluster else None) as lib:
        assert changes == [3]
        assert lib.manifest.generation == 2 and lib.num_mols == 420 - 3
        assert lib.count(queries(1)[0], 0.0) == 420 - 3


def table_rows(path):
    import h5py

    with h5py.File(path, "r") as f:
        return f["MoleculeDataTable"].shape[0]


def test_compact_writes_every_shard_anew_without_its_deleted_rows(source, tmp_path, capsys):
    single, lib_path = changed_pair(source, tmp_path, 3)
    gone = [mol_id for _, mol_id in sample_lines(120)[::3]]
    korvane.delete_molecules(lib_path, gone)
    korvane.delete_molecules(single, gone)
    for path in lib_path.iterdir():
        path.chmod(0o640)
    before = manifest_of(lib_path)
    assert any(table_rows(lib_path / s["file"]) > s["molecules"] for s in before["shards"])
    assert main(["compact", str(lib_path)]) == 0
    assert f"{420 - 40} molecules" in capsys.readouterr().out
    after = manifest_of(lib_path)
    assert after["generation"] == before["generation"] + 1 and after["molecules"] == before["molecules"]
    assert sorted(os.listdir(lib_path)) == sorted([library.MANIFEST, library.LOCK] +
                                                  [s["file"] for s in after["shards"]])
    for old, new in zip(before["shards"], after["shards"]):
        assert new["file"] != old["file"] and table_rows(lib_path / new["file"]) == new["molecules"]
        assert (lib_path / new["file"]).stat().st_mode & 0o777 == 0o640
    with korvane.open_library(lib_path) as lib, korvane.FPSearchEngine(single) as one:
        assert_same(answers(lib), answers(one))


CHANGES = {
    "add": lambda lib_path, new: korvane.add_molecules(lib_path, new),
    "delete": lambda lib_path, new: korvane.delete_molecules(lib_path, [sample_lines(1)[0][1]]),
    "compact": lambda lib_path, new: library.compact_library(lib_path),
}


@pytest.mark.parametrize("change", CHANGES)
def test_interrupted_change_removes_what_it_wrote(libraries, tmp_path, monkeypatch, change):
    lib_path = copied(libraries, tmp_path)
    before = snapshot(lib_path)

    def interrupted(*args):
        raise KeyboardInterrupt

    # After the new shard files took their names, before the manifest.
    monkeypatch.setattr(library.change, "write_manifest", interrupted)
    new = tmp_path / "new.smi"
    new.write_text(f"{sample_lines(1, start=2000)[0][0]} new0\n")
    with pytest.raises(KeyboardInterrupt):
        CHANGES[change](lib_path, new)
    assert {k: v for k, v in snapshot(lib_path).items() if k != library.LOCK} == before


def test_second_writer_is_refused_while_one_changes_the_library(libraries, tmp_path):
    import shutil

    lib_path = tmp_path / "lib"
    shutil.copytree(libraries[3], lib_path)
    with library.change._writer_lock(str(lib_path)):
        with pytest.raises(library.LibraryError, match="being changed by another process"):
            korvane.delete_molecules(lib_path, ["a"])


@pytest.mark.parametrize("existing, message", [
    ("file", "is not a folder"),
    ("folder with files", "holds other files"),
    ("library", "already exists"),
])
def test_build_refuses_to_replace_what_is_not_its_own(source, libraries, tmp_path, existing, message):
    import shutil

    target = tmp_path / "target"
    if existing == "file":
        target.write_text("keep me")
    elif existing == "folder with files":
        target.mkdir()
        (target / "notes.txt").write_text("keep me")
    else:
        shutil.copytree(libraries[1], target)
    listing = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(FileExistsError, match=message):
        korvane.build_database(source, target, shards=2, overwrite=existing != "library")
    assert sorted(p.name for p in tmp_path.iterdir()) == listing


def test_build_replaces_a_library_with_overwrite(source, libraries, tmp_path):
    import shutil

    target = tmp_path / "lib"
    shutil.copytree(libraries[8], target)
    # What korvane's own changes leave in a library's folder goes with it.
    for name in (library.LOCK, f".korvane-change-{'0' * 32}.0001.h5", "shard-0009.g4.h5"):
        (target / name).write_text("")
    target.chmod(0o750)
    korvane.build_database(source, target, shards=2, overwrite=True)
    manifest = manifest_of(target)
    assert len(manifest["shards"]) == 2
    assert sorted(os.listdir(target)) == sorted([library.MANIFEST] + [s["file"] for s in manifest["shards"]])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["lib"]
    assert target.stat().st_mode & 0o777 == 0o750


@pytest.mark.parametrize("placed, message", [
    ("the source", "would replace its own input"),
    ("a file", "holds notes.txt besides the library's own files"),
    ("a folder", "holds results/ besides"),
    ("a folder named as a shard", "holds shard-0005.g1.h5/ besides"),
])
def test_build_force_replaces_a_library_s_own_files_only(source, libraries, tmp_path, capsys, placed, message):
    import shutil

    lib_path = copied(libraries, tmp_path)
    given = tmp_path / "mols.smi"
    shutil.copy(source, given)
    if placed == "the source":
        given = given.rename(lib_path / "mols.smi")
    elif placed == "a file":
        (lib_path / "notes.txt").write_text("keep me")
    elif placed == "a folder":
        (lib_path / "results").mkdir()
        (lib_path / "results" / "hits.csv").write_text("keep me")
    else:
        (lib_path / "shard-0005.g1.h5").mkdir()
    before, listing = snapshot(lib_path), sorted(os.listdir(tmp_path))
    assert main(["build", str(given), str(lib_path), "--shards", "3", "--force", "--quiet"]) == 1
    assert message in capsys.readouterr().err
    assert snapshot(lib_path) == before and sorted(os.listdir(tmp_path)) == listing


def link_to_shard(lib_path, tmp_path):
    (tmp_path / "hits.csv").symlink_to(lib_path / "shard-0001.g1.h5")
    return tmp_path / "hits.csv"


def through_linked_folder(lib_path, tmp_path):
    (tmp_path / "linked").symlink_to(lib_path)
    return tmp_path / "linked" / "shard-0002.g1.h5"


def hard_link_to_shard(lib_path, tmp_path):
    os.link(lib_path / "shard-0000.g1.h5", tmp_path / "hits.csv")
    return tmp_path / "hits.csv"


OUTPUTS = {
    "a shard": lambda lib_path, tmp_path: lib_path / "shard-0000.g1.h5",
    "the manifest": lambda lib_path, tmp_path: lib_path / library.MANIFEST,
    "a new file in its folder": lambda lib_path, tmp_path: lib_path / "hits.csv",
    "a link to a shard": link_to_shard,
    "a path through a link to its folder": through_linked_folder,
    "a hard link to a shard": hard_link_to_shard,
}


@pytest.mark.parametrize("output", OUTPUTS)
def test_search_output_inside_the_library_searched_is_refused(libraries, tmp_path, capsys, output):
    lib_path = copied(libraries, tmp_path)
    target = OUTPUTS[output](lib_path, tmp_path)
    before = snapshot(lib_path)
    assert main(["search", str(lib_path), queries(1)[0], "--threshold", "0.3", "--output", str(target)]) == 1
    assert "is inside the library" in capsys.readouterr().err
    assert snapshot(lib_path) == before


# ---- command line ---------------------------------------------------------------

def test_command_line_builds_searches_and_shows_a_library(source, single, tmp_path, capsys, cluster):
    address = cluster[0].scheduler_address
    lib_path = tmp_path / "lib"
    assert main(["build", str(source), str(lib_path), "--shards", "3", "--scheduler", address, "--quiet"]) == 0
    assert "420 molecules" in capsys.readouterr().out
    query = queries(1)[0]
    assert main(["search", str(single), query, "--threshold", "0.3", "--format", "csv"]) == 0
    want = capsys.readouterr().out
    assert main(["search", str(lib_path), query, "--threshold", "0.3", "--format", "csv"]) == 0
    assert capsys.readouterr().out == want
    assert main(["search", str(lib_path), query, "--threshold", "0.3", "--format", "csv",
                 "--scheduler", address]) == 0
    assert capsys.readouterr().out == want
    assert main(["info", str(lib_path)]) == 0
    shown = capsys.readouterr().out
    assert "3 shards" in shown and "shard-0002.g1.h5" in shown
    assert main(["info", str(lib_path), "--json"]) == 0
    assert json.loads(capsys.readouterr().out)["molecules"] == 420


def test_a_library_s_files_are_changed_only_through_the_library(tmp_path, capsys):
    """Building onto, adding to, deleting from or compacting one of a
    library's files on its own would leave a shard that no longer matches
    its checksum or placement, and a library that refuses to open."""
    def folder_bytes(folder):
        return {p.name: p.read_bytes() for p in folder.iterdir()}

    lib = tmp_path / "lib"
    mols = [(f"m{i}", smiles) for smiles, i in sample_lines(60)]
    korvane.build_database(mols, lib, shards=2)
    shard = lib / library.read_manifest(lib).shards[0].file
    before = folder_bytes(lib)
    attempts = {
        "build": lambda: korvane.build_database(mols[:5], shard, overwrite=True),
        "build beside": lambda: korvane.build_database(mols[:5], lib / "mine.h5"),
        "add": lambda: korvane.add_molecules(shard, [("new", "CCO")]),
        "delete": lambda: korvane.delete_molecules(shard, ["m0"]),
        "compact": lambda: korvane.compact_database(shard),
    }
    for name, attempt in attempts.items():
        with pytest.raises(ValueError, match=f"sharded library {lib}"):
            attempt()
        assert folder_bytes(lib) == before, name
    (tmp_path / "x.smi").write_text("CCO x\n")
    assert main(["build", str(tmp_path / "x.smi"), str(shard), "--force"]) == 1
    assert f"inside the sharded library {lib}" in capsys.readouterr().err
    with korvane.open_library(lib) as opened:
        assert opened.num_mols == 60


def by_id(found):
    """A similarity matrix as {(row ID, column ID): score}."""
    m = found.matrix.tocoo()
    return {(found.ids[r], found.ids[c]): s for r, c, s in zip(m.row.tolist(), m.col.tolist(), m.data.tolist())}


@pytest.mark.parametrize("shards", [3, 8])
@pytest.mark.parametrize("on_cluster", [False, True], ids=["in-process", "cluster"])
def test_metrics_matrix_neighbours_clusters_and_picks_equal_one_file(libraries, single, reference, client, shards,
                                                                      on_cluster):
    pytest.importorskip("scipy")
    from rdkit.SimDivFilters import rdSimDivPickers

    qs = queries(5)
    with korvane.FPSearchEngine(single) as one, \
            korvane.open_library(libraries[shards], "disk", client=client if on_cluster else None) as lib:
        for kwargs in ({"metric": "dice"}, {"metric": "cosine"}, {"metric": "tversky", "alpha": 0.3, "beta": 0.8}):
            assert lib.batch_search(qs, 0.5, 20, **kwargs) == one.batch_search(qs, 0.5, 20, **kwargs)
            assert lib.batch_top_k(qs, 5, **kwargs) == one.batch_top_k(qs, 5, **kwargs)
            assert [lib.count(q, 0.4, **kwargs) for q in qs] == [one.count(q, 0.4, **kwargs) for q in qs]
        for kwargs in ({}, {"metric": "tversky", "alpha": 0.3, "beta": 0.8}):
            mine = lib.similarity_matrix(0.55, diagonal=True, **kwargs)
            assert by_id(mine) == by_id(one.similarity_matrix(0.55, diagonal=True, **kwargs)) != {}
        # Molecules are numbered shard by shard; the answers name the same molecules.
        ids = mine.ids.tolist()
        assert sorted(ids) == sorted(one.similarity_matrix(0.9).ids.tolist())
        mine, theirs = lib.knn_graph(4, 0.3), one.knn_graph(4, 0.3)
        assert {ids[i]: [ids[j] for j in row if j >= 0] for i, row in enumerate(mine.indices.tolist())} == \
            {theirs.ids[i]: [theirs.ids[j] for j in row if j >= 0] for i, row in enumerate(theirs.indices.tolist())}
        mine, theirs = lib.butina(0.6), one.butina(0.6)
        assert {frozenset(np.array(ids)[mine.labels == c].tolist()) for c in range(len(mine.centroids))} == \
            {frozenset(theirs.ids[theirs.labels == c].tolist()) for c in range(len(theirs.centroids))}
        picks = lib.pick_diverse(12, seed=3)
    # RDKit picks the same from the same fingerprints in the library's order.
    vectors = [morgan(reference.smiles_of[i]) for i in ids]
    assert picks.indices.tolist() == list(rdSimDivPickers.MaxMinPicker().LazyBitVectorPick(vectors, len(ids), 12,
                                                                                            seed=3))
    assert picks.ids.tolist() == [ids[i] for i in picks.indices.tolist()]
