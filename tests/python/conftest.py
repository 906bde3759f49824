"""Shared fixtures: seeded fingerprints with real cluster structure, a
database builder and the brute-force single-precision Tanimoto oracle."""
import numpy as np
import pytest

import korvaneLib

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


def tanimoto(db_bits, query_bits):
    """Scores of every database row against one query, computed as the engine
    does: (float)c * (1.0f / (a + b - c)) in single precision."""
    c = (db_bits & query_bits).sum(axis=1)
    union = db_bits.sum(axis=1) + query_bits.sum() - c
    table = np.zeros(2 * db_bits.shape[1] + 2, dtype=np.float32)
    table[1:] = np.float32(1.0) / np.arange(1, table.size, dtype=np.float32)
    return c.astype(np.float32) * table[union]


def expected_hits(db_bits, ids, query_bits, threshold):
    scores = tanimoto(db_bits, query_bits)
    keep = (scores >= np.float32(threshold)) & (db_bits.sum(axis=1) > 0)
    return {ids[i]: float(scores[i]) for i in np.flatnonzero(keep)}


def build_store(path, mols, threshold=0.6, mode="memory", parallel=False, mol_id_max_chars=15):
    store = korvaneLib.FingerprintStore(str(path), mol_id_max_chars=mol_id_max_chars, mode="w",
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
