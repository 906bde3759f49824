"""Compacting a database (`korvane compact`, compact_database): the file is
written anew without what deleted molecules left, answers every search as
before, keeps its settings and mode, and takes its old file's place only
once complete, while no other writer can start."""
import gzip
import itertools
import os
import subprocess
import sys
from pathlib import Path

import h5py
import pytest

import korvaneLib

pytest.importorskip("rdkit")

import korvane  # noqa: E402
from korvane import build  # noqa: E402
from korvane.cli import main  # noqa: E402

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "data" / "moses_sample.smi.gz"
QUERIES = ["CC(=O)Oc1ccccc1C(=O)NCCc1ccccc1", "CN1C=NC2=C1C(=O)N(C(=O)N2C)C", "c1ccccc1", "CCO"]


def sample(n):
    with gzip.open(SAMPLE, "rt") as handle:
        return list(itertools.islice(handle, n))


@pytest.fixture
def grown(tmp_path):
    """A database that grew by adds and deletes, in mode 0640."""
    lines = sample(900)
    (tmp_path / "first.smi").write_text("".join(lines[:600]))
    (tmp_path / "more.smi").write_text("".join(lines[600:]))
    db = tmp_path / "db.h5"
    korvane.build_database(tmp_path / "first.smi", db, info="grown", cluster_threshold=0.3)
    korvane.add_molecules(db, tmp_path / "more.smi")
    korvane.add_molecules(db, [("no_bits", "0" * 1024)])   # a molecule without a set bit is kept too
    korvane.delete_molecules(db, [line.split()[1] for line in lines[::3]])
    db.chmod(0o640)
    return db


def snapshot(path):
    """Everything a user can ask of a database."""
    with korvane.FPSearchEngine(path) as engine, korvane.FPSearchEngine(path, "disk") as disk:
        answers = [engine.batch_top_k(QUERIES, 25), disk.batch_top_k(QUERIES, 25),
                   engine.batch_search(QUERIES, 0.35, 1000)]
        settings = (engine.num_mols, engine.fp_params_json, engine.fp_bits)
    store = korvaneLib.FingerprintStore(str(path), mode="r")
    try:
        settings += (store.info, store.inner_clustering_threshold, store.mol_id_max_chars)
    finally:
        store.close()
    out = Path(path).parent / "check.fps"
    korvane.export_fps(path, out, overwrite=True)
    molecules = sorted(out.read_text().splitlines()[3:])
    out.unlink()
    smiles = sorted(korvane.modify.live_ids(path))
    with korvane.FPSearchEngine(path) as engine:
        smiles = [(i, engine.fp_store.get_smiles_for_id(i)) for i in smiles]
    return answers, settings, molecules, smiles


def table_rows(path):
    with h5py.File(path, "r") as f:
        return f["MoleculeDataTable"].shape[0]


def leftovers(directory):
    return sorted(p.name for p in Path(directory).iterdir() if ".tmp-" in p.name or p.suffix == ".lock")


def test_compaction_shrinks_the_file_and_changes_no_answer(grown, capfd):
    before, size = snapshot(grown), grown.stat().st_size
    assert table_rows(grown) == 901 and before[1][0] == 601
    capfd.readouterr()
    assert main(["compact", str(grown), "--quiet"]) == 0
    out, err = capfd.readouterr()
    assert out.startswith(f"compacted {grown}: 601 molecules, 300 deleted ones dropped, ") and err == ""
    assert grown.stat().st_size < size and table_rows(grown) == 601
    assert snapshot(grown) == before
    assert grown.stat().st_mode & 0o777 == 0o640
    assert leftovers(grown.parent) == []


def writer_refused(path):
    """Whether another process is refused a writable store on ``path``."""
    run = subprocess.run([sys.executable, "-c", "import sys, korvaneLib\n"
                          "korvaneLib.FingerprintStore(sys.argv[1], mode='a').close()", str(path)],
                         capture_output=True, text=True)
    return run.returncode != 0 and "is being written by another process" in run.stderr


def fail_in_rewrite(monkeypatch, error, seen):
    # Clustering the new file: the old one is still in place, and locked.
    def cluster(*args):
        seen.append(writer_refused(seen[0]))
        raise error

    monkeypatch.setattr(build, "_cluster_and_index", cluster)


def fail_at_rename(monkeypatch, error, seen):
    replace = os.replace

    def rename(src, dst):
        seen.append(writer_refused(dst))
        if ".tmp-" in os.fspath(src):
            raise error
        replace(src, dst)

    monkeypatch.setattr(os, "replace", rename)


@pytest.mark.parametrize("error", [KeyboardInterrupt(), OSError(28, "No space left on device")])
@pytest.mark.parametrize("fail", [fail_in_rewrite, fail_at_rename])
def test_a_failed_compaction_leaves_the_file_as_it_was(grown, monkeypatch, fail, error):
    before = grown.read_bytes()
    seen = [grown]
    fail(monkeypatch, error, seen)
    with pytest.raises(type(error)):
        korvane.compact_database(grown)
    monkeypatch.undo()
    assert seen[1:] == [True]   # no writer could start meanwhile
    assert grown.read_bytes() == before and leftovers(grown.parent) == []
    assert not writer_refused(grown)


def test_a_file_another_process_writes_is_not_compacted(grown):
    before = grown.read_bytes()
    holder = subprocess.Popen([sys.executable, "-c", "import sys, korvaneLib\n"
                               "store = korvaneLib.FingerprintStore(sys.argv[1], mode='a')\n"
                               "print('open', flush=True)\n"
                               "sys.stdin.read()\n"
                               "store.close()", str(grown)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        with pytest.raises(RuntimeError, match="is being written by another process"):
            korvane.compact_database(grown)
    finally:
        holder.communicate("")
    assert grown.read_bytes() == before
    assert korvane.compact_database(grown).molecules == 601


def test_compact_takes_a_library_too(tmp_path, capfd):
    lines = sample(400)
    (tmp_path / "in.smi").write_text("".join(lines))
    korvane.build_database(tmp_path / "in.smi", tmp_path / "lib", shards=3)
    korvane.delete_molecules(tmp_path / "lib", [line.split()[1] for line in lines[::4]])
    with korvane.open_library(tmp_path / "lib") as lib:
        before = lib.batch_top_k(QUERIES, 25)
    capfd.readouterr()
    assert main(["compact", str(tmp_path / "lib")]) == 0
    assert capfd.readouterr().out == f"compacted {tmp_path / 'lib'}: 300 molecules\n"
    with korvane.open_library(tmp_path / "lib") as lib:
        assert lib.batch_top_k(QUERIES, 25) == before
    for shard in (tmp_path / "lib").glob("*.h5"):
        store = korvaneLib.FingerprintStore(str(shard), mode="r")
        try:
            assert table_rows(shard) == store.num_mols
        finally:
            store.close()


def test_blocks_of_deleted_rows_alone_are_read_past(tmp_path, monkeypatch):
    from conftest import make_bits, molecules

    monkeypatch.setattr(korvane.export, "_TABLE_ROWS", 4)   # the table is read 4 rows at a time
    db = tmp_path / "db.h5"
    store = korvaneLib.FingerprintStore(str(db), mode="w", cluster_threshold=0.5,
                                        fp_params='{"fp_type": "Morgan", "nBits": 1024, "radius": 2}')
    store.append_fingerprints(molecules(make_bits(12, seed=7)))
    store.perform_clustering_write()
    store.close()
    with h5py.File(db, "r") as f:
        first = [i.decode() for i in f["MoleculeDataTable"]["ID"][:8]]
    korvane.delete_molecules(db, first)   # the first two blocks hold deleted molecules alone
    before = snapshot(db)
    assert korvane.export_fps(db, tmp_path / "out.fps") == 4
    assert korvane.compact_database(db).molecules == 4
    assert snapshot(db) == before
