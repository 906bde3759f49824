"""Sharded libraries: built and searched in this process and on a Dask
cluster the tests start themselves, with the answers of one file holding
the same molecules; damaged shards, killed workers and interrupted changes."""
import gzip
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("rdkit")
distributed = pytest.importorskip("distributed")

import dask  # noqa: E402

import korvane  # noqa: E402
from korvane import library  # noqa: E402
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
    out["smiles"] = [engine.smiles(mol_id) for mol_id, _ in hits] + [engine.smiles("no such ID")]
    return out


@pytest.fixture(scope="module")
def expected(single):
    with korvane.FPSearchEngine(single) as engine:
        return answers(engine)


def assert_same(got, expected):
    assert got.keys() == expected.keys()
    for key in expected:
        assert got[key] == expected[key], key


@pytest.mark.parametrize("shards", [1, 3, 8])
@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_library_answers_equal_one_file_in_process(libraries, expected, shards, mode):
    with korvane.open_library(libraries[shards], mode) as lib:
        assert lib.num_mols == 400 + 14 + 6
        assert_same(answers(lib), expected)
    with pytest.raises(RuntimeError, match="closed"):
        lib.top_k(queries(1)[0], 1)


def test_ties_are_ordered_by_id_bytes_across_shards(libraries, single):
    query = sample_lines(6)[5][0]
    with korvane.open_library(libraries[8]) as lib, korvane.FPSearchEngine(single) as one:
        hits = lib.top_k(query, 6)
        assert hits == one.top_k(query, 6)
    # Byte order: upper case before lower case, UTF-8's multi-byte IDs last.
    assert [i for i, s in hits if s == 1.0] == [sample_lines(6)[5][1], "Zeta", "a", "zeta", "\u00e9tha"]


@pytest.mark.parametrize("shards", [1, 3, 8])
def test_library_answers_equal_one_file_on_a_cluster(libraries, expected, client, shards):
    with korvane.open_library(libraries[shards], client=client) as lib:
        assert_same(answers(lib), expected)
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


def test_as_frame_and_array_with_smiles(libraries, single):
    qs = queries(3)
    with korvane.open_library(libraries[3]) as lib, korvane.FPSearchEngine(single) as one:
        got = lib.batch_search(qs, 0.4, 5, as_frame=True, smiles=True)
        want = one.batch_search(qs, 0.4, 5, as_frame=True, smiles=True)
        assert got.equals(want)
        assert (lib.top_k(qs[0], 5, as_array=True, smiles=True) == one.top_k(qs[0], 5, as_array=True,
                                                                              smiles=True)).all()


# ---- faults -----------------------------------------------------------------

def kill_plugin(marker_dir, shard_file, kills):
    """A worker plugin that ends its worker's process when a batch task of
    ``shard_file`` starts executing on it, ``kills`` times in all (counted
    with marker files, so a restarted worker does not kill again)."""
    from distributed.diagnostics.plugin import WorkerPlugin

    class KillOnBatch(WorkerPlugin):
        def transition(self, key, start, finish, **kwargs):
            if finish != "executing" or not str(key).startswith(f"korvane-batch-{shard_file}-"):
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
    shard = json.loads((lib_path / library.MANIFEST).read_text())["shards"][1]["file"]
    with korvane.open_library(lib_path, client=client) as lib:
        client.register_plugin(kill_plugin(str(tmp_path), shard, kills=1), name="kill-once")
        try:
            got = lib.batch_search(queries(), 0.35, 25)
        finally:
            client.unregister_worker_plugin("kill-once")
        assert os.path.exists(tmp_path / "kill-0")  # a worker did die in the middle of the batch
        assert got == expected["batch", 0.35]
        client.wait_for_workers(2)
        assert lib.batch_search(queries(), 0.35, 25) == expected["batch", 0.35]


@pytest.mark.skip(reason="hung once in four runs: a task whose second worker died was never reported lost; "
                  "to be made deterministic")
def test_a_shard_that_kills_every_worker_fails_the_call_naming_it(libraries, client, tmp_path):
    lib_path = libraries[3]
    shard = json.loads((lib_path / library.MANIFEST).read_text())["shards"][2]["file"]
    with korvane.open_library(lib_path, client=client) as lib:
        client.register_plugin(kill_plugin(str(tmp_path), shard, kills=2), name="kill-twice")
        try:
            with pytest.raises(library.ShardError, match=shard) as caught:
                lib.batch_search(queries(), 0.35, 25)
        finally:
            client.unregister_worker_plugin("kill-twice")
        assert caught.value.shard == shard
        client.wait_for_workers(2)


def damage_bytes(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))


def damage_count(lib_path, shard):
    manifest = json.loads((lib_path / library.MANIFEST).read_text())
    entry = next(s for s in manifest["shards"] if s["file"] == shard)
    entry["molecules"] += 1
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


@pytest.mark.parametrize("text, message", [
    ("not json", "is not JSON"),
    ('{"format": "other"}', "not a korvane library manifest"),
    ('{"format": "korvane-library", "format_version": 99}', "upgrade korvane"),
])
def test_unreadable_manifest_is_refused(tmp_path, text, message):
    (tmp_path / library.MANIFEST).write_text(text)
    with pytest.raises(library.LibraryError, match=message):
        korvane.open_library(tmp_path)


def test_manifest_naming_a_file_outside_the_library_is_refused(libraries, tmp_path):
    import shutil

    lib_path = tmp_path / "lib"
    shutil.copytree(libraries[1], lib_path)
    manifest = json.loads((lib_path / library.MANIFEST).read_text())
    manifest["shards"][0]["file"] = "../one.h5"
    (lib_path / library.MANIFEST).write_text(json.dumps(manifest))
    with pytest.raises(library.LibraryError, match="not a shard file name"):
        korvane.open_library(lib_path)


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


def run_killed_at_manifest_rename(lib_path, new):
    """Adds ``new`` to the library in a child process that dies the moment
    it would rename the new manifest into place."""
    script = textwrap.dedent(f"""
        import os
        from korvane import library
        real = os.replace
        def replace(src, dst, *a, **k):
            if dst.endswith({library.MANIFEST!r}):
                os._exit(9)
            return real(src, dst, *a, **k)
        library.os.replace = replace
        library.add_to_library({str(lib_path)!r}, {str(new)!r})
    """)
    return subprocess.run([sys.executable, "-c", script], env={**os.environ}, capture_output=True)


def test_change_killed_before_the_manifest_rename_leaves_the_library_as_it_was(source, tmp_path):
    single, lib_path = changed_pair(source, tmp_path, 3)
    before = (lib_path / library.MANIFEST).read_text()
    new = tmp_path / "new.smi"
    new.write_text("".join(f"{s} new{n}\n" for n, (s, _) in enumerate(sample_lines(20, start=2000))))
    assert run_killed_at_manifest_rename(lib_path, new).returncode == 9
    assert (lib_path / library.MANIFEST).read_text() == before
    # The dead change left its new shard files and manifest behind, unnamed.
    assert len(os.listdir(lib_path)) > len(json.loads(before)["shards"]) + 2
    with korvane.open_library(lib_path) as lib, korvane.FPSearchEngine(single) as one:
        assert lib.search(queries(1)[0], 0.3, 50) == one.search(queries(1)[0], 0.3, 50)
    # The next change clears them away and goes through.
    assert korvane.add_molecules(lib_path, new).added == 20
    after = json.loads((lib_path / library.MANIFEST).read_text())
    assert sorted(os.listdir(lib_path)) == sorted([library.MANIFEST, library.LOCK] +
                                                  [s["file"] for s in after["shards"]])


def test_interrupted_change_removes_what_it_wrote(source, tmp_path, monkeypatch):
    _, lib_path = changed_pair(source, tmp_path, 3)
    listing, before = sorted(os.listdir(lib_path)), (lib_path / library.MANIFEST).read_text()

    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(library, "write_manifest", interrupted)
    new = tmp_path / "new.smi"
    new.write_text(f"{sample_lines(1, start=2000)[0][0]} new0\n")
    with pytest.raises(KeyboardInterrupt):
        korvane.add_molecules(lib_path, new)
    assert sorted(os.listdir(lib_path)) == sorted(listing + [library.LOCK])
    assert (lib_path / library.MANIFEST).read_text() == before


def test_second_writer_is_refused_while_one_changes_the_library(libraries, tmp_path):
    import shutil

    lib_path = tmp_path / "lib"
    shutil.copytree(libraries[3], lib_path)
    with library._writer_lock(str(lib_path)):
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
    korvane.build_database(source, target, shards=2, overwrite=True)
    assert len(json.loads((target / library.MANIFEST).read_text())["shards"]) == 2
    assert sorted(p.name for p in tmp_path.iterdir()) == ["lib"]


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
