"""Runs every operation on a (possibly damaged) database file and prints one
JSON line per operation: {"op": ..., "ok": bool, "error": type, "message": ...}.
Run in a subprocess, so that a crash fails the calling test instead of
killing the test run."""
import json
import shutil
import sys

import korvaneLib

path, query = sys.argv[1], sys.argv[2]


def attempt(op, fn):
    try:
        fn()
        result = {"op": op, "ok": True}
    except Exception as exc:  # noqa: BLE001 - every outcome is reported
        result = {"op": op, "ok": False, "error": type(exc).__name__, "message": str(exc)}
    print(json.dumps(result), flush=True)


def engine_ops(mode):
    engine = korvaneLib.FPSearchEngineBase(path, mode)
    try:
        engine._search(query, 0.0, 1000)
        engine._search(query, 0.5, 3)
        engine._batch_search([query, query], 0.3, 10)
    finally:
        engine.close()


def store_read():
    store = korvaneLib.FingerprintStore(path, mode="r")
    store.get_smiles_for_id("M1")
    store.load_data_in_memory(False)
    store.close()


def store_write():
    copy = path + ".copy.h5"
    shutil.copy(path, copy)
    store = korvaneLib.FingerprintStore(copy, mode="a")
    store.update_fingerprints([("M1", query, "C"), ("M2", "1" * 17, "N"), ("NEW", query, "O")])
    store.append_fingerprints([("M3", "1" * 21, "S")])
    store.redo_clustering_write(0.45)
    store.close()


def store_delete():
    copy = path + ".delete.h5"
    shutil.copy(path, copy)
    store = korvaneLib.FingerprintStore(copy, mode="a")
    store.delete_fingerprints(["M2", "M5", "absent"])
    store.perform_clustering_write()
    store.get_smiles_for_id("M5")
    store.close()


def store_export():
    store = korvaneLib.FingerprintStore(path, mode="r")
    try:
        store.live_ids()
        store.statistics()
        for start in range(0, store.table_rows, 64):
            store.read_rows(start, 64)
    finally:
        store.close()


attempt("engine-memory", lambda: engine_ops("memory"))
attempt("engine-disk", lambda: engine_ops("disk"))
attempt("store-read", store_read)
attempt("store-write", store_write)
attempt("store-delete", store_delete)
attempt("store-export", store_export)
