"""What a kill leaves behind. A child process runs one write and is killed
(SIGKILL, through the KORVANE_TEST_CRASH_AT hook) at a chosen point of it;
the test then checks what docs/reliability.md promises for that write."""
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

import korvaneLib
from conftest import bit_string, make_bits, molecules

from oracle import expected_hits

BITS = make_bits(360, seeds=6, flips=14, seed=21)
MOLS = molecules(BITS)
FIRST, SECOND = MOLS[:240], MOLS[240:]

CHILD = """
import sys, korvaneLib
path, op = sys.argv[1], sys.argv[2]
mols = [tuple(line.split(" ")) for line in sys.stdin.read().splitlines()]
store = korvaneLib.FingerprintStore(path, mode="a", cluster_threshold=0.6)
if op == "append":
    store.append_fingerprints(mols)
elif op == "update":
    store.update_fingerprints(mols)
elif op == "cluster":
    store.perform_clustering_write()
elif op == "recluster":
    store.redo_clustering_write(0.45)
elif op == "delete":
    store.delete_fingerprints([m[0] for m in mols])
store.close()
"""


def run_child(path, op, crash_at, mols=(), env=None):
    proc = subprocess.run([sys.executable, "-c", CHILD, path, op], input="\n".join(" ".join(m) for m in mols),
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "KORVANE_TEST_CRASH_AT": crash_at, **(env or {})})
    return proc


def make_db(path, clustered=True):
    store = korvaneLib.FingerprintStore(str(path), mode="w", cluster_threshold=0.6)
    store.append_fingerprints(FIRST)
    if clustered:
        store.perform_clustering_write()
    store.close()
    return str(path)


def ids_found(path, mols, mode="memory"):
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    try:
        return {m[0] for m in mols if m[0] in [h[0] for h in engine._search(m[1], 0.99, 50)]}
    finally:
        engine.close()


def leftovers(path):
    with h5py.File(path, "r") as f:
        return [f"{b}/{k}" for b, g in f["popCountBins"].items() for k in g if k != "clusters" and k != "cfpData"]


@pytest.mark.parametrize("crash_at", ["save:bin-written:3", "append:saved"])
def test_killed_append_is_undone_at_the_next_writable_opening(tmp_path, capfd, crash_at):
    path = make_db(tmp_path / "db.h5")
    proc = run_child(path, "append", crash_at, SECOND)
    assert proc.returncode == -9, proc.stderr
    for opener in (lambda: korvaneLib.FingerprintStore(path, mode="r"), lambda: korvaneLib.FPSearchEngineBase(path)):
        with pytest.raises(RuntimeError, match="was interrupted; open the file once in mode \"a\" to undo it"):
            opener()
    capfd.readouterr()
    store = korvaneLib.FingerprintStore(path, mode="a")
    assert f"undid an interrupted append to '{path}'; it holds the 240 molecules it had before" in \
        capfd.readouterr().err
    assert store.num_mols == 240
    store.append_fingerprints(SECOND)  # the batch can simply be appended again
    store.perform_clustering_write()
    assert store.get_smiles_for_id("M300") == "C300O"
    store.close()
    assert ids_found(path, MOLS) == {m[0] for m in MOLS}


def test_appends_that_returned_survive_a_kill(tmp_path):
    path = make_db(tmp_path / "db.h5", clustered=False)
    proc = run_child(path, "append", "save:bin-written:2", SECOND)
    assert proc.returncode == -9
    store = korvaneLib.FingerprintStore(path, mode="a")
    store.perform_clustering_write()
    assert [store.get_smiles_for_id(m[0]) for m in FIRST[:5]] == [m[2] for m in FIRST[:5]]
    store.close()
    assert ids_found(path, FIRST) == {m[0] for m in FIRST}


@pytest.mark.parametrize("op, crash_at", [
    ("recluster", "cluster:written:3"),   # the third bin's new clusters written, not yet in place
    ("recluster", "cluster:swapped:3"),   # the third bin's new clusters in place
    ("cluster", "cluster:written:2"),     # first clustering of appended records
])
@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_killed_clustering_leaves_each_bin_old_or_new(tmp_path, capfd, op, crash_at, mode):
    path = make_db(tmp_path / "db.h5", clustered=op == "recluster")
    if op == "cluster":
        store = korvaneLib.FingerprintStore(path, mode="a")
        store.append_fingerprints(SECOND)
        store.close()
    proc = run_child(path, op, crash_at)
    assert proc.returncode == -9, proc.stderr
    stored = FIRST if op == "recluster" else MOLS
    # Every bin reads as its old clusters or its new ones: searches are exact
    # for what is clustered, and the engine counts what is not.
    capfd.readouterr()
    found = ids_found(path, stored, mode)
    warning = capfd.readouterr().err
    if op == "recluster":
        assert found == {m[0] for m in stored} and warning == ""
    else:
        assert "in no cluster" in warning and found < {m[0] for m in stored}
    store = korvaneLib.FingerprintStore(path, mode="a")
    if op == "recluster":
        store.redo_clustering_write(0.45)
    else:
        store.perform_clustering_write()
    store.close()
    assert leftovers(path) == []
    assert ids_found(path, stored, mode) == {m[0] for m in stored}
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    query = BITS[7]
    ids = [m[0] for m in stored]
    expected = expected_hits(BITS[:len(stored)], ids, query, 0.4)
    assert dict(engine._search(bit_string(query), 0.4, 10**6)) == pytest.approx(expected)
    engine.close()


@pytest.mark.parametrize("crash_at", ["update:records-written", "update:rows-written", "update:saved"])
def test_killed_update_is_refused_with_advice(tmp_path, crash_at):
    path = make_db(tmp_path / "db.h5")
    moved = [(m[0], bit_string(np.roll(BITS[i], 3) | BITS[0]), "moved") for i, m in enumerate(FIRST[:60])]
    proc = run_child(path, "update", crash_at, moved)
    assert proc.returncode == -9, proc.stderr
    for opener in (lambda: korvaneLib.FingerprintStore(path, mode="a"),
                   lambda: korvaneLib.FingerprintStore(path, mode="r"),
                   lambda: korvaneLib.FPSearchEngineBase(path)):
        with pytest.raises(RuntimeError, match="The last update of .* was interrupted.*Rebuild the database"):
            opener()


def test_update_killed_while_reclustering_is_repaired_by_clustering(tmp_path, capfd):
    path = make_db(tmp_path / "db.h5")
    new_bits = [np.roll(BITS[i], 5) for i in range(40)]
    moved = [(FIRST[i][0], bit_string(b), "moved") for i, b in enumerate(new_bits)]
    proc = run_child(path, "update", "cluster:written:2", moved)
    assert proc.returncode == -9, proc.stderr
    store = korvaneLib.FingerprintStore(path, mode="a")
    store.perform_clustering_write()
    store.close()
    engine = korvaneLib.FPSearchEngineBase(path)
    for (mol_id, bits, _) in moved:
        assert mol_id in [h[0] for h in engine._search(bits, 0.99, 50)]
    engine.close()


DOOMED = FIRST[::9]  # spread over many bins, some of which keep other molecules
KEPT = [m for m in FIRST if m not in DOOMED]


def everything_found(path, mode):
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    try:
        return {h[0] for h in engine._search("1" * 1024, 0.0, 10**6)}
    finally:
        engine.close()


@pytest.mark.parametrize("crash_at", ["delete:records-written", "delete:rows-written", "delete:saved"])
def test_killed_delete_is_refused_with_advice(tmp_path, crash_at):
    path = make_db(tmp_path / "db.h5")
    proc = run_child(path, "delete", crash_at, DOOMED)
    assert proc.returncode == -9, proc.stderr
    for opener in (lambda: korvaneLib.FingerprintStore(path, mode="a"),
                   lambda: korvaneLib.FingerprintStore(path, mode="r"),
                   lambda: korvaneLib.FPSearchEngineBase(path)):
        with pytest.raises(RuntimeError, match="The last delete from .* was interrupted.*Rebuild the database"):
            opener()


@pytest.mark.parametrize("crash_at", ["cluster:written:1", "cluster:swapped:2", "delete:clustered"])
@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_delete_killed_while_reclustering_is_refused_until_clustered(tmp_path, capfd, crash_at, mode):
    path = make_db(tmp_path / "db.h5")
    proc = run_child(path, "delete", crash_at, DOOMED)
    assert proc.returncode == -9, proc.stderr
    # Old clusters may still hold deleted molecules: no search until clustered.
    for opener in (lambda: korvaneLib.FingerprintStore(path, mode="r"),
                   lambda: korvaneLib.FPSearchEngineBase(path, mode)):
        with pytest.raises(RuntimeError, match="interrupted while its bins were clustered again, so searches "
                                               "could still find deleted molecules; open the file in mode \"a\" "
                                               "and run perform_clustering_write"):
            opener()
    capfd.readouterr()
    store = korvaneLib.FingerprintStore(path, mode="a")
    assert "run perform_clustering_write to finish it" in capfd.readouterr().err
    assert store.num_mols == len(KEPT)
    assert [store.get_smiles_for_id(m[0]) for m in DOOMED[:3]] == ["", "", ""]
    store.perform_clustering_write()
    store.close()
    assert leftovers(path) == []
    assert everything_found(path, mode) == {m[0] for m in KEPT}
    assert ids_found(path, KEPT, mode) == {m[0] for m in KEPT}


HOLDER = """
import sys, korvaneLib
store = korvaneLib.FingerprintStore(sys.argv[1], mode="a")
print("open", flush=True)
sys.stdin.read()
store.close()
"""


def test_writers_in_two_processes_are_refused_without_hdf5_locking(tmp_path, monkeypatch):
    path = make_db(tmp_path / "db.h5")
    env = {**os.environ, "HDF5_USE_FILE_LOCKING": "FALSE"}
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, env=env)
    try:
        assert holder.stdout.readline() == "open\n"
        probe = ("import sys, korvaneLib\ntry:\n    korvaneLib.FingerprintStore(sys.argv[1], mode='a')\n"
                 "except RuntimeError as exc:\n    print(exc)\n")
        out = subprocess.run([sys.executable, "-c", probe, path], capture_output=True, text=True, env=env).stdout
        assert out.strip() == f"The file '{path}' is being written by another process; wait for it to finish"
        assert os.path.exists(path + ".lock")
    finally:
        holder.communicate("")
    assert not os.path.exists(path + ".lock")
    korvaneLib.FingerprintStore(path, mode="a").close()
