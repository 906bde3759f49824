"""What a kill or an exception leaves behind. A child process runs one write
and is killed (SIGKILL, through the KORVANE_TEST_CRASH_AT hook) at a chosen
point of it; the test then checks what docs/reliability.md promises: the
next opening in mode "a" finishes or undoes the write, and the file then
holds the old or the new molecules (IDs, fingerprints, SMILES) and answers
every search as a brute-force scan of those molecules does."""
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

# An update that moves 30 molecules to other bins (np.roll keeps a popcount,
# OR-ing another fingerprint in mostly changes it), rewrites 30 in place and
# adds one.
UPDATES = ([(m[0], bit_string(np.roll(BITS[i], 3) | BITS[0]), f"u{i}") for i, m in enumerate(FIRST[:30])]
           + [(m[0], bit_string(np.roll(BITS[30 + i], 7)), f"u{30 + i}") for i, m in enumerate(FIRST[30:60])]
           + [("N1", bit_string(BITS[300] | BITS[301]), "n1")])
DOOMED = FIRST[::9]  # spread over many bins, some of which keep other molecules
# What the package's add is given: new molecules and new fingerprints of
# stored ones, as (ID, bit string) pairs: no SMILES.
ADDED = [(m[0], m[1]) for m in SECOND] + [(i, b) for i, b, _ in UPDATES[:60]]

CHILD = """
import sys, korvaneLib
path, op, cluster_mode = sys.argv[1], sys.argv[2], sys.argv[3]
mols = [tuple(line.split(" ")) for line in sys.stdin.read().splitlines()]
if op == "add":
    import korvane
    korvane.add_molecules(path, [m[:2] for m in mols], update=True, batch_size=40, cluster_mode=cluster_mode)
    sys.exit()
store = korvaneLib.FingerprintStore(path, mode="a", cluster_threshold=0.6, cluster_mode=cluster_mode)
if op == "append":
    store.append_fingerprints(mols)
elif op == "update":
    store.update_molecules(mols)
elif op == "cluster":
    store.perform_clustering_write()
elif op == "recluster":
    store.redo_clustering_write(0.45)
elif op == "delete":
    store.delete_fingerprints([m[0] for m in mols])
store.close()
"""
GIVEN = {"append": SECOND, "update": UPDATES, "delete": DOOMED, "add": ADDED, "cluster": [], "recluster": [],
         "open": []}


def run_child(path, op, crash_at, cluster_mode="memory"):
    mols = GIVEN[op]
    return subprocess.run([sys.executable, "-c", CHILD, path, op, cluster_mode],
                          input="\n".join(" ".join(m) for m in mols), capture_output=True, text=True, timeout=120,
                          env={**os.environ, "KORVANE_TEST_CRASH_AT": crash_at})


def make_db(path, clustered=True):
    store = korvaneLib.FingerprintStore(str(path), mode="w", cluster_threshold=0.6)
    store.append_fingerprints(FIRST)
    if clustered:
        store.perform_clustering_write()
    store.close()
    return str(path)


def content(path):
    """{ID: (bit string, SMILES)} of every molecule the file holds, read
    from its molecule table and the record each row points at."""
    held = {}
    with h5py.File(path, "r") as f:
        table = f["MoleculeDataTable"]
        rows = table[()]
        deleted = table.attrs.get("deletedRowPopcount", 0)
        id_words, record = int(f.attrs["molIdOffset"]), int(f.attrs["CFPSize"])
        for row in rows[rows["popcount"] > deleted]:
            start = int(row["fpIndex"])
            words = f[f"popCountBins/popCountBin_{row['popcount']}/cfpData"][start:start + record]
            assert int(words[-1]) == row["popcount"]
            assert words[:id_words].tobytes().rstrip(b"\0") == row["ID"]
            bits = "".join(format(int(w), "064b") for w in words[id_words:record - 1])
            assert row["ID"].decode() not in held
            held[row["ID"].decode()] = (bits, row["SMILES"].decode())
    return held


def after(write, old):
    """What the file holds once write has run whole."""
    new = dict(old)
    if write == "append":
        new.update({m[0]: (m[1], m[2]) for m in SECOND})
    elif write == "update":
        new.update({m[0]: (m[1], m[2]) for m in UPDATES})
    elif write == "delete":
        for m in DOOMED:
            del new[m[0]]
    elif write == "add":  # fingerprints only: new molecules get no SMILES, stored ones keep theirs
        new.update({i: (b, old[i][1] if i in old else "") for i, b in ADDED})
    return new


def assert_exact(path, held, capfd=None):
    """Every search of a read-only engine, in both modes, answers as a
    brute-force scan of held does, and no molecule is outside the clusters."""
    ids = sorted(held)
    bits = np.array([[c == "1" for c in held[i][0]] for i in ids])
    queries = [BITS[7], BITS[250], BITS[3] | BITS[4], np.ones(1024, dtype=bool)]
    for mode in ("memory", "disk"):
        if capfd:
            capfd.readouterr()
        engine = korvaneLib.FPSearchEngineBase(path, mode)
        try:
            assert engine.num_mols == len(held)
            for query in queries:
                expected = expected_hits(bits, ids, query, 0.3)
                assert dict(engine._search(bit_string(query), 0.3, 10**6)) == pytest.approx(expected)
            assert sorted(h[0] for h in engine._search("1" * 1024, 0.0, 10**6)) == \
                [i for i, row in zip(ids, bits) if row.any()]
            for mol_id in ids[::25]:
                assert engine.fp_store.get_smiles_for_id(mol_id) == held[mol_id][1]
        finally:
            engine.close()
        if capfd:
            assert "in no cluster" not in capfd.readouterr().err


def opened_for_writing(path, capfd):
    """Opens and closes the file in mode "a"; what it wrote to standard error."""
    capfd.readouterr()
    korvaneLib.FingerprintStore(path, mode="a").close()
    return capfd.readouterr().err


@pytest.mark.parametrize("write", ["append", "update", "delete", "add"])
def test_each_write_whole(tmp_path, capfd, write):
    path = make_db(tmp_path / "db.h5")
    old = content(path)
    proc = run_child(path, write, "")
    assert proc.returncode == 0, proc.stderr
    if write == "append":  # appending leaves the clustering to the caller
        cluster(path)
    assert content(path) == after(write, old)
    assert_exact(path, after(write, old), capfd)


def cluster(path):
    store = korvaneLib.FingerprintStore(path, mode="a")
    store.perform_clustering_write()
    store.close()


UNDONE = "Warning: undid an interrupted {what} '{path}'; it holds the {count} molecules it had before"
WHAT = {"append": "append to", "update": "update of", "delete": "delete from", "add": "write to"}
REFUSED = {"append": "An append to", "update": "An update of", "delete": "A delete from", "add": "A write to"}


@pytest.mark.parametrize("write, crash_at, cluster_mode", [
    ("append", "journal:written", "memory"),         # the journal is in the file, nothing else yet
    ("append", "save:bin-written:3", "memory"),      # some bins have their new records
    ("append", "append:saved", "memory"),            # records and rows written
    ("append", "journal:committing", "memory"),      # everything but the journal's removal
    ("update", "journal:written", "memory"),
    ("update", "update:records-written", "memory"),  # old records blanked or rewritten, moved ones appended
    ("update", "update:rows-written", "memory"),     # rows point at the moved records
    ("update", "save:bin-written:1", "memory"),      # the new molecule's bin
    ("update", "update:saved", "memory"),
    ("update", "cluster:written:2", "disk"),         # clustering the touched bins
    ("update", "cluster:swapped:3", "memory"),
    ("update", "journal:committing", "memory"),
    ("delete", "journal:written", "memory"),
    ("delete", "delete:records-written", "memory"),
    ("delete", "delete:rows-written", "memory"),
    ("delete", "delete:saved", "memory"),
    ("delete", "cluster:written:1", "memory"),
    ("delete", "cluster:swapped:2", "disk"),
    ("delete", "journal:committing", "memory"),
    ("add", "journal:written", "memory"),
    ("add", "save:bin-written:4", "memory"),         # the first batch
    ("add", "append:saved:2", "memory"),             # two batches appended
    ("add", "update:rows-written", "memory"),        # the stored molecules' new fingerprints
    ("add", "cluster:swapped:5", "memory"),          # clustering what was added
    ("add", "journal:committing", "memory"),         # clustered and indexed
])
def test_a_killed_write_is_undone_at_the_next_writable_opening(tmp_path, capfd, write, crash_at, cluster_mode):
    path = make_db(tmp_path / "db.h5")
    old = content(path)
    proc = run_child(path, write, crash_at, cluster_mode)
    assert proc.returncode == -9, proc.stderr
    for opener in (lambda: korvaneLib.FingerprintStore(path, mode="r"), lambda: korvaneLib.FPSearchEngineBase(path)):
        with pytest.raises(RuntimeError, match=f"^{REFUSED[write]} '{path}' was interrupted; open the file once in mode "
                                               "\"a\" to undo it$"):
            opener()
    assert UNDONE.format(what=WHAT[write], path=path, count=len(old)) in opened_for_writing(path, capfd)
    assert content(path) == old
    assert_exact(path, old, capfd)
    assert opened_for_writing(path, capfd) == ""  # nothing left to do
    # The same write, run again, then goes through.
    assert run_child(path, write, "").returncode == 0
    if write == "append":
        cluster(path)
    assert content(path) == after(write, old)
    assert_exact(path, after(write, old), capfd)


@pytest.mark.parametrize("crash_at", ["undo:restored", "cluster:written:1", "cluster:swapped:2"])
def test_a_killed_undo_is_finished_at_the_next_opening(tmp_path, capfd, crash_at):
    path = make_db(tmp_path / "db.h5")
    old = content(path)
    assert run_child(path, "update", "cluster:swapped:2").returncode == -9
    assert run_child(path, "open", crash_at).returncode == -9
    assert "undid an interrupted update of" in opened_for_writing(path, capfd)
    assert content(path) == old
    assert_exact(path, old, capfd)


def replace_popcount_array_with_text(f):
    del f["popCountArray"]
    f.create_dataset("popCountArray", data=np.array([b"?"]))


@pytest.mark.parametrize("leftover", [
    lambda f: f["MoleculeDataTable"].resize((f["MoleculeDataTable"].shape[0] + 2000,)),  # rows never stored
    replace_popcount_array_with_text,
], ids=["table rows claimed, never stored", "popCountArray unreadable"])
def test_what_a_kill_inside_a_flush_leaves_past_the_journal_is_undone(tmp_path, capfd, leftover):
    # A kill while HDF5 flushes may leave the objects a write changes half
    # written: the undo must not need them.
    path = make_db(tmp_path / "db.h5")
    old = content(path)
    assert run_child(path, "append", "journal:written").returncode == -9
    with h5py.File(path, "a") as f:
        leftover(f)
    # Read-only, the file is refused for what happened to it, not as damaged.
    with pytest.raises(RuntimeError, match=f"^{REFUSED['append']} '{path}' was interrupted; open the file once"):
        korvaneLib.FPSearchEngineBase(path)
    assert UNDONE.format(what="append to", path=path, count=len(old)) in opened_for_writing(path, capfd)
    assert content(path) == old
    assert_exact(path, old, capfd)


def test_appends_that_returned_survive_a_kill(tmp_path, capfd):
    path = make_db(tmp_path / "db.h5", clustered=False)
    proc = run_child(path, "append", "save:bin-written:2")
    assert proc.returncode == -9
    opened_for_writing(path, capfd)
    cluster(path)
    held = {m[0]: (m[1], m[2]) for m in FIRST}
    assert content(path) == held
    assert_exact(path, held, capfd)


@pytest.mark.parametrize("op, crash_at", [
    ("recluster", "cluster:written:3"),   # the third bin's new clusters written, not yet in place
    ("recluster", "cluster:swapped:3"),   # the third bin's new clusters in place
    ("cluster", "cluster:written:2"),     # first clustering of appended records
    ("cluster", "cluster:swapped:4"),
])
@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_killed_clustering_is_finished_at_the_next_writable_opening(tmp_path, capfd, op, crash_at, mode):
    path = make_db(tmp_path / "db.h5", clustered=op == "recluster")
    if op == "cluster":
        store = korvaneLib.FingerprintStore(path, mode="a")
        store.append_fingerprints(SECOND)
        store.close()
    held = content(path)
    proc = run_child(path, op, crash_at, mode)
    assert proc.returncode == -9, proc.stderr
    # Each bin holds its old clusters or its new ones: a read-only engine
    # opens, exact for what is clustered, and counts what is not.
    capfd.readouterr()
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    found = {h[0] for h in engine._search("1" * 1024, 0.0, 10**6)}
    engine.close()
    warning = capfd.readouterr().err
    if op == "recluster":
        assert found == set(held) and warning == ""
    else:
        assert "in no cluster" in warning and found < set(held)
    assert f"Warning: finished an interrupted clustering of '{path}'" in opened_for_writing(path, capfd)
    with h5py.File(path, "r") as f:
        thresholds = {float(g.attrs["innerClusteringThreshold"]) for g in f["popCountBins"].values()}
        assert thresholds == {np.float32(0.45 if op == "recluster" else 0.6)}
        assert float(f.attrs["innerClusteringThreshold"]) == np.float32(0.45 if op == "recluster" else 0.6)
        assert [f"{b}/{k}" for b, g in f["popCountBins"].items() for k in g if k not in ("clusters", "cfpData")] == []
    assert content(path) == held
    assert_exact(path, held, capfd)
    assert opened_for_writing(path, capfd) == ""


# ---- in this process: exceptions and Ctrl-C ----------------------------------

class Interrupting:
    """Stands in for the module korvaneLib: its stores raise
    KeyboardInterrupt (as Ctrl-C does) at the n-th call of one method,
    before or after running it."""

    def __init__(self, method, n, when):
        self.method, self.n, self.when, self.calls = method, n, when, 0

    def FingerprintStore(self, *args, **kwargs):  # noqa: N802 - the name it stands in for
        real = korvaneLib.FingerprintStore(*args, **kwargs)
        outer = self

        class Store:
            def __getattr__(self, name):
                found = getattr(real, name)
                if name != outer.method:
                    return found

                def call(*a, **k):
                    outer.calls += 1
                    if outer.calls == outer.n and outer.when == "before":
                        raise KeyboardInterrupt
                    result = found(*a, **k)
                    if outer.calls == outer.n:
                        raise KeyboardInterrupt
                    return result
                return call
        return Store()


@pytest.mark.parametrize("method, n, when", [
    ("append_fingerprints", 2, "before"),   # one batch appended
    ("append_fingerprints", 3, "after"),
    ("update_molecules", 1, "after"),
    ("perform_clustering_write", 1, "before"),
    ("perform_clustering_write", 1, "after"),
    ("build_mol_id_index_table", 1, "after"),
])
def test_an_interrupted_add_leaves_the_database_as_it_was(tmp_path, capfd, monkeypatch, method, n, when):
    import korvane

    path = make_db(tmp_path / "db.h5")
    korvane.add_molecules(path, [("X1", bit_string(BITS[340]))])  # the stored ID index is in the file too
    old = content(path)
    with h5py.File(path, "r") as f:
        index = f["MolIdIndexTable"][()]
    interrupting = Interrupting(method, n, when)
    monkeypatch.setattr(korvane.modify, "korvaneLib", interrupting)
    with pytest.raises(KeyboardInterrupt):
        korvane.add_molecules(path, ADDED, update=True, batch_size=40)
    assert interrupting.calls == n
    monkeypatch.undo()
    assert content(path) == old
    assert_exact(path, old, capfd)  # opens read-only: nothing is left to repair
    with h5py.File(path, "r") as f:
        assert "MolIdIndexTable" not in f or (f["MolIdIndexTable"][()] == index).all()
    report = korvane.add_molecules(path, ADDED, update=True, batch_size=40)  # the retry goes through
    assert (report.added, report.updated) == (len(SECOND), 60)
    assert content(path) == after("add", old)


def test_a_bad_value_in_a_late_row_leaves_the_database_as_it_was(tmp_path, capfd):
    import korvane

    path = make_db(tmp_path / "db.h5")
    old = content(path)
    bad = ADDED[:100] + [("bad", "01" * 700)] + ADDED[100:]
    with pytest.raises(ValueError, match="item 101: "):
        korvane.add_molecules(path, bad, update=True, batch_size=40)
    assert content(path) == old
    assert_exact(path, old, capfd)
    assert korvane.add_molecules(path, ADDED, update=True, batch_size=40).added == len(SECOND)
    assert content(path) == after("add", old)


# ---- files an older korvane left ---------------------------------------------

@pytest.mark.parametrize("mark, what", [("updateInProgress", "The last update of"),
                                        ("deleteInProgress", "The last delete from")])
def test_an_older_interrupted_update_or_delete_is_still_refused(tmp_path, mark, what):
    path = make_db(tmp_path / "db.h5")
    with h5py.File(path, "a") as f:
        f.attrs[mark] = "1"
    for mode in ("a", "r"):
        with pytest.raises(RuntimeError, match=f"{what} .* was interrupted.*Rebuild the database"):
            korvaneLib.FingerprintStore(path, mode=mode)


def test_an_older_interrupted_append_is_undone(tmp_path, capfd):
    path = make_db(tmp_path / "db.h5")
    old = content(path)
    with h5py.File(path, "r") as f:
        lengths = {name: g["cfpData"].shape[0] for name, g in f["popCountBins"].items()}
    store = korvaneLib.FingerprintStore(path, mode="a")
    store.append_fingerprints(SECOND)
    store.close()
    with h5py.File(path, "a") as f:  # the mark an older korvane kept while it appended
        bins = ",".join(f"{name.split('_')[1]}:{lengths.get(name, 0)}" for name in f["popCountBins"])
        f.attrs["appendInProgress"] = f"rows={len(FIRST)};{bins}"
    with pytest.raises(RuntimeError, match="An append to .* was interrupted; open the file once in mode \"a\""):
        korvaneLib.FingerprintStore(path, mode="r")
    assert "undid an interrupted append to" in opened_for_writing(path, capfd)
    assert content(path) == old
    assert_exact(path, old, capfd)


def test_an_older_delete_left_to_cluster_is_finished(tmp_path, capfd):
    path = make_db(tmp_path / "db.h5")
    store = korvaneLib.FingerprintStore(path, mode="a")
    store.delete_fingerprints([m[0] for m in DOOMED])
    store.close()
    held = content(path)
    with h5py.File(path, "a") as f:  # what an older korvane left when killed while clustering
        f.attrs["deleteClusteringPending"] = "1"
        del f["popCountBins"][f"popCountBin_{held[FIRST[1][0]][0].count('1')}"].attrs["innerClusteringThreshold"]
    with pytest.raises(RuntimeError, match="interrupted while its bins were clustered again"):
        korvaneLib.FPSearchEngineBase(path)
    assert "Warning: finished the clustering of an interrupted delete from" in opened_for_writing(path, capfd)
    assert_exact(path, held, capfd)


@pytest.mark.parametrize("damage", [
    lambda j: j.attrs.modify("moleculeRows", np.uint64(10**9)),  # more rows than the table holds
    lambda j: j.create_dataset("bins", data=np.array(["x"], dtype="S1")),
    lambda j: j.create_dataset("records", data=np.zeros(7, dtype="<u8")),  # not whole entries
])
def test_a_damaged_journal_is_refused_clearly(tmp_path, damage):
    path = make_db(tmp_path / "db.h5")
    assert run_child(path, "delete", "journal:written").returncode == -9
    with h5py.File(path, "a") as f:
        journal = f["writeJournal"]
        for name in ("bins", "records"):
            if name in journal:
                del journal[name]
        damage(journal)
    with pytest.raises(RuntimeError, match=f"^Invalid database file '{path}': .*writeJournal"):
        korvaneLib.FingerprintStore(path, mode="a")


# ---- one writer per file ------------------------------------------------------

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


def test_closing_a_store_whose_begun_write_was_never_committed_takes_it_back(tmp_path, capfd):
    path = make_db(tmp_path / "db.h5")
    old = content(path)
    store = korvaneLib.FingerprintStore(path, mode="a", cluster_threshold=0.6)
    store.begin_write()
    store.append_fingerprints(SECOND)
    store.delete_fingerprints([m[0] for m in DOOMED])
    store.close()
    assert content(path) == old   # read-only, at once: no journal left to refuse
    assert_exact(path, old, capfd)
