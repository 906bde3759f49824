"""Build a small fingerprint database and search it, in memory and from disk.

The sample is made here from a fixed seed: a few "scaffold" fingerprints and
many variants of each with a few bits flipped, like analogues of a series.
"""
import os
import random
import sys
import tempfile
import time

import korvaneLib

N_BITS = 1024


def sample_molecules(n=5000, seeds=20, flips=24, seed=7):
    rng = random.Random(seed)
    scaffolds = [[rng.random() < 0.08 for _ in range(N_BITS)] for _ in range(seeds)]
    molecules = []
    for i in range(n):
        bits = list(scaffolds[i % seeds])
        for _ in range(rng.randrange(flips)):
            j = rng.randrange(N_BITS)
            bits[j] = not bits[j]
        molecules.append((f"MOL{i:06d}", "".join("1" if b else "0" for b in bits), f"C{'C' * (i % 9)}O"))
    return molecules


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.mkdtemp(), "sample.h5")
    molecules = sample_molecules()

    t0 = time.perf_counter()
    store = korvaneLib.FingerprintStore(path, mode="w", cluster_threshold=0.6,
                                        fp_params='{"kind": "synthetic", "bits": 1024}')
    store.append_fingerprints(molecules)
    store.perform_clustering_write()
    print(f"built {store.num_mols} molecules into {path} in {time.perf_counter() - t0:.2f} s")
    store.close()

    query_id, query, _ = molecules[42]
    for mode in ("memory", "disk"):
        engine = korvaneLib.FPSearchEngineBase(path, mode)
        t0 = time.perf_counter()
        hits = engine._search(query, 0.7, 5)
        elapsed = (time.perf_counter() - t0) * 1000
        print(f"\n{mode} search for {query_id} (threshold 0.7, best 5) took {elapsed:.2f} ms")
        for rank, (mol_id, score) in enumerate(hits, 1):
            print(f"  {rank}. {mol_id}  {score:.4f}  {engine.fp_store.get_smiles_for_id(mol_id)}")
        engine.close()


if __name__ == "__main__":
    main()
