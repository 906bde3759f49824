"""Damaged and hostile database files: every operation gives a result or a
clear exception, never a crash or an out-of-bounds access."""
import json
import os
import shutil
import subprocess
import sys

import h5py
import numpy as np
import pytest

from conftest import bit_string, build_store, make_bits, molecules

PROBE = os.path.join(os.path.dirname(__file__), "hostile_probe.py")
CFP = 19


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    bits = make_bits(300, seeds=4, flips=10, seed=2)
    path = build_store(tmp_path_factory.mktemp("pristine") / "db.h5", molecules(bits), threshold=0.6)
    store_copy = path  # the MolIdIndexTable comes with the first lookup
    import korvaneLib
    s = korvaneLib.FingerprintStore(store_copy, mode="a")
    s.build_mol_id_index_table()
    s.close()
    return path, bit_string(bits[1])


def first_bin(f):
    """The bin with the most clusters: the damage lands where searches look."""
    bins = f["popCountBins"]
    return max(bins.values(), key=lambda g: g["clusters/clusterIDs"].shape[0] if "clusters" in g else -1)


def set_attr(name, value, dtype="<i4"):
    def mutate(f):
        del f.attrs[name]
        f.attrs.create(name, value, dtype=dtype)
    return mutate


def shorten(dataset_path, by):
    def mutate(f):
        ds = first_bin(f)[dataset_path]
        ds.resize((ds.shape[0] - by,))
    return mutate


def replace_popcount_array(values):
    def mutate(f):
        del f["popCountArray"]
        f.create_dataset("popCountArray", data=np.array(values, dtype="<i4"))
    return mutate


def edit_words(dataset_path, edit):
    def mutate(f):
        ds = first_bin(f)[dataset_path]
        words = ds[()]
        edit(words)
        ds[...] = words
    return mutate


def edit_row(field, value, name="MoleculeDataTable"):
    def mutate(f):
        table = f[name]
        rows = table[()]
        rows[field][:] = value
        table[...] = rows
    return mutate


def longer_cluster_ids(f):
    clusters = first_bin(f)["clusters"]
    n = clusters["clusterIDs"].shape[0]
    del clusters["clusterIDs"]
    clusters.create_dataset("clusterIDs", data=np.arange(n + 5, dtype="<i4"))


def drop_cluster_fps(f):
    del first_bin(f)["clusters"]["clusterFP"]


def flip_bytes(dataset_path, count=64, seed=0):
    def mutate(f):
        ds = first_bin(f)[dataset_path]
        raw = bytearray(ds[()].tobytes())
        rng = np.random.default_rng(seed)
        for pos in rng.integers(0, len(raw), count):
            raw[pos] ^= 0xFF
        ds[...] = np.frombuffer(bytes(raw), dtype="<u8")
    return mutate


def set_end(index, value):
    def edit(words):
        words[index * CFP] = value(words)
    return edit


def inflate_popcount(words):
    words[CFP - 1] = 5000


def deflate_popcount(words):
    words[CFP - 1] = 0 if words[CFP - 1] > 1 else 1


def replace_root_attr(name, value, dtype=None):
    def mutate(f):
        del f.attrs[name]
        f.attrs.create(name, value, dtype=dtype)
    return mutate


def replace_dataset(where, make):
    """Replaces the dataset at `where` (a root path, or bin-relative when it
    starts with "bin:") by make(old values)."""
    def mutate(f):
        group, name = (first_bin(f), where[4:]) if where.startswith("bin:") else (f, where)
        parent = group[name].parent if "/" in name else group
        leaf = name.rsplit("/", 1)[-1]
        old = parent[leaf][()]
        del parent[leaf]
        parent.create_dataset(leaf, data=make(old))
    return mutate


def bin_attr_array(f):
    bin_group = first_bin(f)
    del bin_group.attrs["innerClusteringThreshold"]
    bin_group.attrs.create("innerClusteringThreshold", [0.6, 0.6], dtype="<f4")


def unlist_first_bin(f):
    values = [int(p) for p in f["popCountArray"][()] if f"popCountBin_{int(p)}" != first_bin(f).name.rsplit("/", 1)[-1]]
    del f["popCountArray"]
    f.create_dataset("popCountArray", data=np.array(values, dtype="<i4"))


def delete(path):
    def mutate(f):
        del f[path]
    return mutate


def zero_cluster_fingerprint(keep_word0, keep_popcount):
    def edit(words):
        record = words[:CFP].copy()
        words[:CFP] = 0
        if keep_word0:
            words[0] = record[0]
        if keep_popcount:
            words[CFP - 1] = record[CFP - 1]
    return edit


def member_outside_its_cluster(f):
    clusters = first_bin(f)["clusters"]
    cfp = clusters["clusterFP"][:CFP]
    members = clusters["fpArrayInCluster"]
    words = members[()]
    # Move one set bit of member 0 to a position its cluster fingerprint lacks:
    # the popcount stays right, the cluster's score bound no longer covers it.
    for w in range(2, CFP - 1):
        if words[w]:
            low = int(words[w]) & -int(words[w])
            words[w] = np.uint64(int(words[w]) ^ low)
            break
    for w in range(2, CFP - 1):
        free = ~int(cfp[w]) & (2**64 - 1)
        if free:
            words[w] = np.uint64(int(words[w]) | (free & -free))
            break
    members[...] = words


def empty_last_cluster(words):
    n = len(words) // CFP
    words[(n - 1) * CFP] = words[(n - 2) * CFP]


def swap_index_rows(f):
    table = f["MolIdIndexTable"]
    rows = table[()]
    ids = [r.decode() for r in rows["ID"]]
    a, b = ids.index("M1"), ids.index("M2")
    rows["index"][a], rows["index"][b] = rows["index"][b], rows["index"][a]
    table[...] = rows


def other_table(kind):
    def make(old):
        if kind == "scalar":
            return np.array(old[0])
        if kind == "2-D":
            return np.stack([old[:4], old[:4]])
        if kind == "fewer fields":
            return np.array([(r["ID"], r["popcount"]) for r in old], dtype=[("ID", "S64"), ("popcount", "<i4")])
        return np.arange(len(old), dtype="<i8")  # plain integers
    return make


TEXTS = h5py.string_dtype()

# (name, mutation, operations that must fail with the validation message, message fragment)
CASES = [
    ("fpSize array", replace_root_attr("fpSize", [16, 16], "<i4"), "all", "'fpSize' cannot be read"),
    ("molIdMaxLength array", replace_root_attr("molIdMaxLength", [15], "<i4"), "all",
     "attribute 'molIdMaxLength' is 1-D (1), not a scalar"),
    ("threshold array", replace_root_attr("innerClusteringThreshold", [0.6, 0.6], "<f4"), "all",
     "'innerClusteringThreshold' cannot be read"),
    ("fp_params strings", replace_root_attr("fp_params", ["a", "b"], TEXTS), "all", "'fp_params' cannot be read"),
    ("info strings", replace_root_attr("info", ["a", "b"], TEXTS), "all", "'info' cannot be read"),
    ("magic-number strings", replace_root_attr("magic-number", ["korvane", "x"], TEXTS), "all",
     "attribute 'magic-number' is 1-D (2), not a scalar"),
    ("popCountArray 2-D", replace_dataset("popCountArray", lambda old: np.stack([old, old])), "all",
     "dataset 'popCountArray' is 2-D"),
    ("popCountArray scalar", replace_dataset("popCountArray", lambda old: np.int32(old[0])), "all",
     "dataset 'popCountArray' is a scalar"),
    ("popCountArray empty", replace_dataset("popCountArray", lambda old: old[:0]), "all", "is not listed"),
    ("popCountArray deleted", delete("popCountArray"), "all", "is not listed"),
    ("bin not listed", unlist_first_bin, "all", "is not listed in 'popCountArray'"),
    ("clusterIDs 2-D", replace_dataset("bin:clusters/clusterIDs", lambda old: np.stack([old, old])), "read",
     "clusterIDs' is 2-D"),
    ("bin threshold array", bin_attr_array, None, None),  # re-clustering repairs the bin
    ("molecule table scalar", replace_dataset("MoleculeDataTable", other_table("scalar")), "all",
     "'MoleculeDataTable' is not a 1-D table"),
    ("molecule table 2-D", replace_dataset("MoleculeDataTable", other_table("2-D")), "all",
     "'MoleculeDataTable' is not a 1-D table"),
    ("molecule table fewer fields", replace_dataset("MoleculeDataTable", other_table("fewer fields")), "all",
     "'MoleculeDataTable' has rows of 2 fields"),
    ("molecule table of integers", replace_dataset("MoleculeDataTable", other_table("ints")), "all",
     "'MoleculeDataTable' does not hold table rows"),
    ("molecule table missing", delete("MoleculeDataTable"), "all", "'MoleculeDataTable' is missing"),
    ("index table 2-D", replace_dataset("MolIdIndexTable", other_table("2-D")), "lookup",
     "'MolIdIndexTable' is not a 1-D table"),
    ("index table of integers", replace_dataset("MolIdIndexTable", other_table("ints")), "lookup",
     "'MolIdIndexTable' does not hold table rows"),
    ("index rows swapped", swap_index_rows, "lookup", "where the ID index puts 'M"),
    ("cluster fingerprint zeroed", edit_words("clusters/clusterFP", zero_cluster_fingerprint(True, False)), "read",
     "clusterFP record 0 has popcount word 0 and 0 bits set"),
    ("cluster fingerprint words zeroed", edit_words("clusters/clusterFP", zero_cluster_fingerprint(True, True)),
     "read", "clusterFP record 0 has popcount word"),
    ("member outside its cluster", member_outside_its_cluster, "read", "has bits its cluster fingerprint lacks"),
    ("last cluster emptied", edit_words("clusters/clusterFP", empty_last_cluster), "read", "ends its members"),
    ("CFPSize disagrees", set_attr("CFPSize", 20), "all", "root attribute 'CFPSize' is 20"),
    ("CFPSize disagrees", set_attr("CFPSize", 20), "all", "root attribute 'CFPSize' is 20"),
    ("fpSize zero", set_attr("fpSize", 0), "all", "root attribute 'fpSize' is 0 words"),
    ("fpSize negative", set_attr("fpSize", -5), "all", "root attribute 'fpSize' is 0 words"),
    ("fpSize huge", set_attr("fpSize", 2**30), "all", "root attribute 'fpSize'"),
    ("molIdOffset zero", set_attr("molIdOffset", 0), "all", "root attribute 'molIdOffset' is 0"),
    ("molIdMaxLength disagrees", set_attr("molIdMaxLength", 1000), "all", "molIdMaxLength 1000 needs 125"),
    ("fpSize is text", set_attr("fpSize", "sixteen", dtype=h5py.string_dtype()), "all",
     "root attribute 'fpSize' cannot be read"),
    ("popCountArray unordered", replace_popcount_array([40, 30]), "all", "not strictly ascending"),
    ("popCountArray duplicate", replace_popcount_array([30, 30]), "all", "not strictly ascending"),
    ("popCountArray out of range", replace_popcount_array([5000]), "all", "lists popcount 5000"),
    ("cfpData torn", shorten("cfpData", 3), "write", "not a whole number"),
    ("clusterFP torn", shorten("clusters/clusterFP", 3), "read", "clusterFP holds"),
    ("fpArrayInCluster torn", shorten("clusters/fpArrayInCluster", 3), "read", "not a whole number"),
    ("clusterIDs too long", longer_cluster_ids, "read", "clusterFP holds"),
    ("end offset past members", edit_words("clusters/clusterFP", set_end(0, lambda w: 10**9)), "read",
     "ends its members at word 1000000000"),
    ("end offsets decrease", edit_words("clusters/clusterFP", set_end(1, lambda w: 0)), "read",
     "ends its members at word 0"),
    ("end offset misaligned", edit_words("clusters/clusterFP", set_end(0, lambda w: w[0] - 1)), "read",
     "ends its members"),
    ("member popcount inflated", edit_words("clusters/fpArrayInCluster", inflate_popcount), "memory",
     "has popcount word 5000"),
    ("member popcount deflated", edit_words("clusters/fpArrayInCluster", deflate_popcount), "memory",
     "popcount word"),
    ("member bytes flipped", flip_bytes("clusters/fpArrayInCluster"), None, None),
    ("cfpData bytes flipped", flip_bytes("cfpData", seed=3), None, None),
    ("cluster fingerprints missing", drop_cluster_fps, None, None),
    ("row offsets outside the bin", edit_row("fpIndex", 10**12), "update", "points at word 1000000000000"),
    ("row offsets misaligned", edit_row("fpIndex", 5), "update", "points at word 5"),
    ("row popcount negative", edit_row("popcount", -7), "update", "has popcount -7"),
    ("index rows past the table", edit_row("index", 10**9, name="MolIdIndexTable"), None, None),
    ("deleted count beyond the table", lambda f: f.attrs.create("deletedMolecules", 10**6, dtype="<u8"), "all",
     "root attribute 'deletedMolecules' counts 1000000 deleted molecules but 'MoleculeDataTable' holds 300 rows"),
    ("deleted count is text", lambda f: f.attrs.create("deletedMolecules", "two", dtype=TEXTS), "all",
     "root attribute 'deletedMolecules' cannot be read"),
]


@pytest.mark.parametrize("keep", [0.9, 0.5, 0.1])
def test_truncated_file(pristine, tmp_path, keep):
    path = str(tmp_path / "truncated.h5")
    data = open(pristine[0], "rb").read()
    with open(path, "wb") as f:
        f.write(data[:int(len(data) * keep)])
    results = probe(path, pristine[1])
    assert not any(r["ok"] for r in results.values())
    assert {r["error"] for r in results.values()} == {"RuntimeError"}


def probe(path, query):
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, PROBE, path, query], capture_output=True, text=True, env=env,
                          timeout=300)
    assert proc.returncode == 0, f"probe crashed ({proc.returncode}):\n{proc.stderr[-3000:]}"
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]  # not progress lines
    return {r["op"]: r for r in map(json.loads, lines)}


def test_pristine_file_passes(pristine):
    results = probe(*pristine)
    assert all(r["ok"] for r in results.values()), results


@pytest.mark.parametrize("name, mutate, failing, message", CASES, ids=[c[0] for c in CASES])
def test_damaged_file(pristine, tmp_path, name, mutate, failing, message):
    path = str(tmp_path / "damaged.h5")
    shutil.copy(pristine[0], path)
    with h5py.File(path, "a") as f:
        mutate(f)
    results = probe(path, pristine[1])
    expected = {"all": ["engine-memory", "engine-disk", "store-read", "store-write"],
                "read": ["engine-memory", "engine-disk", "store-read"],
                "lookup": ["store-read", "store-write"],
                "memory": ["engine-memory", "store-read"],
                "write": ["store-write"],
                "update": ["store-write"],
                None: []}[failing]
    for op in expected:
        assert not results[op]["ok"], (op, results[op])
        assert results[op]["error"] == "RuntimeError", results[op]
        assert message in results[op]["message"], results[op]
        assert path in results[op]["message"], results[op]  # names the file
    for op, r in results.items():
        if not r["ok"]:  # anything else that failed did so with a clear exception
            assert r["error"] in ("RuntimeError", "ValueError"), r
            assert r["message"], r


@pytest.mark.parametrize("kind", ["device", "pipe"])
@pytest.mark.parametrize("mode", ["a", "r", "engine"])
def test_paths_that_are_not_regular_files(tmp_path, kind, mode):
    """HDF5 would hang on a pipe, and a device left it failing at exit."""
    path = "/dev/zero" if kind == "device" else str(tmp_path / "pipe")
    if kind == "pipe":
        os.mkfifo(path)
    opener = ("korvaneLib.FPSearchEngineBase(path)" if mode == "engine"
              else f"korvaneLib.FingerprintStore(path, mode={mode!r})")
    code = ("import sys, korvaneLib\npath = sys.argv[1]\ntry:\n    " + opener +
            "\nexcept RuntimeError as exc:\n    print(exc)\n")
    proc = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == f"Cannot open '{path}': not a regular file"
