"""Shared fixtures: seeded fingerprints with real cluster structure, a
database builder and a probe of the interpreter lock. bench/ goes on the
import path for the brute-force single-precision Tanimoto oracle
(bench/oracle.py), which the benchmark's exactness check uses too."""
import functools
import itertools
import operator
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import korvaneLib

sys.path.append(str(Path(__file__).resolve().parents[2] / "bench"))

N_BITS = 1024


def make_bits(n, seeds=8, flips=24, density=0.08, seed=0, nbits=N_BITS):
    """n fingerprints as a bool array: variants of a few seed fingerprints,
    each with up to `flips` random bits flipped."""
    rng = np.random.default_rng(seed)
    scaffolds = rng.random((seeds, nbits)) < density
    bits = scaffolds[np.arange(n) % seeds].copy()
    for i in range(n):
        idx = rng.integers(0, nbits, rng.integers(0, flips + 1))
        bits[i, idx] ^= True
    return bits


def bit_string(row):
    return (np.asarray(row, dtype=np.uint8) + ord("0")).tobytes().decode()


def molecules(bits, prefix="M"):
    return [(f"{prefix}{i}", bit_string(b), f"C{i}O") for i, b in enumerate(bits)]


@functools.lru_cache(maxsize=None)
def _morgan_generator():
    from rdkit.Chem import rdFingerprintGenerator

    return rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)


def morgan(smiles):
    """RDKit's own Morgan bit vector of a SMILES, with a database's default
    settings (radius 2, 1024 bits): made here, not by korvane."""
    from rdkit import Chem

    return _morgan_generator().GetFingerprint(Chem.MolFromSmiles(smiles))


def rdkit_best(ids, vectors, query, k, threshold):
    """RDKit's Tanimoto of the bit vector query against vectors: the rows
    scoring at least threshold, best first, equal scores by ID (Python
    compares str by code point, the byte order of UTF-8), cut to k."""
    from rdkit import DataStructs

    scores = DataStructs.BulkTanimotoSimilarity(query, vectors)
    ranked = sorted((i for i, s in enumerate(scores) if s >= threshold), key=lambda i: (-scores[i], ids[i]))
    return [(ids[i], scores[i]) for i in ranked[:max(k, 0)]]


def build_store(path, mols, threshold=0.6, mode="memory", parallel=False, mol_id_max_chars=15, nbits=N_BITS):
    store = korvaneLib.FingerprintStore(str(path), mol_id_max_chars=mol_id_max_chars, mode="w", fpSize=nbits,
                                        cluster_threshold=threshold, cluster_mode=mode,
                                        cluster_parallel=parallel)
    store.append_fingerprints(mols)
    store.perform_clustering_write()
    store.close()
    return str(path)


@pytest.fixture(scope="session")
def clustered_db(tmp_path_factory):
    """A few thousand clustered molecules, built once: (path, bits, ids)."""
    bits = make_bits(3000, seeds=12, flips=40, seed=1)
    mols = molecules(bits)
    path = build_store(tmp_path_factory.mktemp("db") / "clustered.h5", mols, threshold=0.6)
    return path, bits, [m[0] for m in mols]


def ticks_inside(call, times=1):
    """How many steps another Python thread made while call ran `times` times
    in a row. The counter is read right before and right after the calls from
    C code alone (map, chain, repeat, partial), so no switch of the
    interpreter lock can fall between the reads and the calls: calls that keep
    the lock throughout give exactly 0. call must be C code too (a bound
    method, or a partial of one): a Python function could let the other
    thread run before or after the call it makes."""
    box = [0, True]
    started = threading.Event()

    def ticker():
        started.set()
        while box[1]:
            box[0] += 1

    # A short switch interval: the waiting ticker notices a released lock
    # within a fraction of a call, and each return takes the lock back soon.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    thread = threading.Thread(target=ticker)
    thread.start()
    started.wait()
    count = functools.partial(operator.getitem, box, 0)
    try:
        before, *_, after = map(operator.call, itertools.chain([count], itertools.repeat(call, times), [count]))
    finally:
        box[1] = False
        thread.join()
        sys.setswitchinterval(interval)
    return after - before
