"""Compacting a database: writing it anew without the rows and records
that deleted molecules leave behind."""
from __future__ import annotations

import contextlib
import os
import tempfile
import time
from dataclasses import dataclass
from typing import Union

import korvaneLib

from .export import _live_blocks, _Source
from .library.manifest import is_library, refuse_library_file

PathLike = Union[str, os.PathLike]


def rewrite_compacted(src: PathLike, dst: PathLike, *, progress_bar: bool = False, verbose: bool = False) -> int:
    """Writes to the new path ``dst`` a database holding the molecules of
    the database ``src`` and nothing of the deleted ones: the same IDs,
    SMILES and fingerprints, in the order of ``src``'s molecule table, with
    its ID length, fingerprint length and parameters, info text and
    clustering threshold; clustered and with its stored ID index. Returns
    how many molecules it holds. ``dst`` is written whole or, on any error
    (Ctrl-C too), removed. The caller keeps writers away from ``src``
    meanwhile (``compact_database`` holds its writer lock), so it is read
    without HDF5's file lock. ``progress_bar`` shows bars of reading and
    clustering on standard error, ``verbose`` the native library's lines
    instead of the clustering bar."""
    from .build import _cluster_and_index

    source = _Source.open(src, locking=False)
    target = os.fspath(dst)
    try:
        store = korvaneLib.FingerprintStore(target, mode="w", cluster_mode="memory", cluster_parallel=True,
                                            **source.settings)
        try:
            for rows, words in _live_blocks(source, ["ID", "SMILES"], progress_bar, desc="reading"):
                if not len(rows["ID"]):  # a block of deleted molecules alone
                    continue
                # The stored words as they are, and bytes as stored: IDs and
                # SMILES that are not UTF-8 stay as they are.
                store.append_arrays(rows["ID"].tolist(), words, rows["SMILES"].tolist())
            molecules = store.num_mols
            _cluster_and_index(store, molecules, verbose, progress_bar)
        finally:
            store.close()
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(target)
        raise
    return molecules


@dataclass
class CompactReport:
    path: str
    molecules: int = 0
    rows_dropped: int = 0  # molecule-table rows of deleted molecules
    bytes_before: int = 0
    bytes_after: int = 0
    seconds: float = 0.0

    def summary(self) -> str:
        return (f"compacted {self.path}: {self.molecules} molecule{'s' * (self.molecules != 1)}, "
                f"{self.rows_dropped} deleted one{'s' * (self.rows_dropped != 1)} dropped, "
                f"{self.bytes_before / 2**20:.1f} MiB -> {self.bytes_after / 2**20:.1f} MiB ({self.seconds:.1f} s)")


def compact_database(path: PathLike, *, progress_bar: bool = False, verbose: bool = False) -> CompactReport:
    """Rewrites the database file ``path`` without what its deleted
    molecules left behind (see ``rewrite_compacted``): it answers every
    search as before and takes less room. The new file is written beside it
    as ``.<name>.tmp-XXXX``, given the old file's mode (and owner, where
    allowed) and renamed over it; on any error (Ctrl-C too) the old file is
    left as it was and the new one removed. Throughout, the file's writer
    lock is held as by a writable store: a file another process is writing
    is refused with RuntimeError, and no writer can start before the new
    file is in place. Opening it for writing first also undoes an
    interrupted append, as any writable opening does. A process that has
    the old file open keeps reading the old contents."""
    from .build import _file_mode

    start = time.perf_counter()
    target = os.fspath(path)
    if is_library(target):
        raise ValueError(f"{target} is a sharded library; korvane.library.compact_library compacts one")
    if not os.path.isfile(target):
        raise FileNotFoundError(f"no such database: {target}")
    refuse_library_file(target)
    report = CompactReport(path=target, bytes_before=os.path.getsize(target))
    # A first writable opening repairs what an interrupted write left, and
    # closing it puts the repair on disk before the file is read; the second
    # holds the lock until the new file has taken the old one's place.
    korvaneLib.FingerprintStore(target, mode="a").close()
    holder = korvaneLib.FingerprintStore(target, mode="a")
    try:
        directory, name = os.path.split(os.path.abspath(target))
        handle, temporary = tempfile.mkstemp(dir=directory, prefix=f".{name}.tmp-")
        os.close(handle)
        try:
            report.molecules = rewrite_compacted(target, temporary, progress_bar=progress_bar, verbose=verbose)
            old = os.stat(target)
            os.chmod(temporary, _file_mode(target))
            with contextlib.suppress(PermissionError):
                os.chown(temporary, old.st_uid, old.st_gid)
            report.rows_dropped = _table_rows(target) - report.molecules
            os.replace(temporary, target)
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)
            raise
    finally:
        holder.close()
    report.bytes_after = os.path.getsize(target)
    report.seconds = time.perf_counter() - start
    return report


def _table_rows(path: str) -> int:
    store = korvaneLib.FingerprintStore(path, mode="r")
    try:
        return store.table_rows
    finally:
        store.close()
