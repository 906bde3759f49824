"""Changing a database in place: adding molecules from any input that
``build_database`` reads, updating stored ones, deleting them."""
from __future__ import annotations

import os
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable, Optional, Union

import korvaneLib

from . import build
from .build import BuildReport
from .fingerprints import FingerprintParams
from .library.manifest import refuse_library_file
from .progress import logged_messages

PathLike = Union[str, os.PathLike]


class ExistingIDError(ValueError):
    """The source names molecules the database already holds."""


@dataclass
class AddReport(BuildReport):
    """``BuildReport`` of an addition: ``molecules`` counts every molecule
    written, ``added`` the new ones and ``updated`` the stored ones given
    new fingerprints."""

    added: int = 0
    updated: int = 0

    def summary(self) -> str:
        text = f"{self.added} molecule{'s' * (self.added != 1)} added"
        if self.updated:
            text += f" and {self.updated} updated"
        return text + f" in {self.path} ({self.seconds:.1f} s)" + self._skipped()


@dataclass
class DeleteReport:
    path: str
    deleted: int = 0
    missing: list[str] = field(default_factory=list)  # IDs that named no stored molecule, in the order given
    seconds: float = 0.0

    def summary(self) -> str:
        text = f"{self.deleted} molecule{'s' * (self.deleted != 1)} deleted from {self.path} ({self.seconds:.1f} s)"
        if self.missing:
            text += f"; {len(self.missing)} ID{'s' * (len(self.missing) > 1)} not found: {_listed(self.missing)}"
        return text


def _listed(ids: list[str], shown: int = 5) -> str:
    return ", ".join(repr(i) for i in ids[:shown]) + (", ..." if len(ids) > shown else "")


def live_ids(path: PathLike) -> set[str]:
    """The IDs of the molecules a database holds (tombstones of deleted ones
    aside), read from its molecule table by a read-only store. IDs that are
    not UTF-8 come back with their stray bytes as surrogate escapes."""
    store = korvaneLib.FingerprintStore(os.fspath(path), mode="r")
    try:
        ids = store.live_ids()
    finally:
        store.close()
    return {i.decode("utf-8", "surrogateescape") for i in ids.tolist()}


def _opened(path: str) -> dict[str, Any]:
    """What a database holds, from a writable opening (which finishes or
    undoes a write a kill interrupted); closed again so the table can be
    read."""
    with logged_messages():  # the clustering lines of such a repair
        store = korvaneLib.FingerprintStore(path, mode="a")
    try:
        return {"bits": store.fp_bits_size, "fp_params": store.fp_params_json, "id_chars": store.mol_id_max_chars}
    finally:
        store.close()


def _existing_file(path: PathLike, what: str = "file") -> str:
    text = os.fspath(path)
    if not os.path.isfile(text):
        raise FileNotFoundError(f"no such {what}: {text}")
    return text


def add_to_file(db: PathLike, source: Union[PathLike, Iterable[tuple[str, Any]], Any], update: bool = False, *,
                smiles_column: Optional[str] = None, id_column: Optional[str] = None,
                id_property: Optional[str] = None, mol_column: Optional[str] = None,
                fp_column: Optional[str] = None, duplicates: str = "error", batch_size: int = 20000,
                cluster_mode: str = "memory", cluster_parallel: bool = True,
                progress: Optional[Callable[[int], None]] = None, verbose: bool = False,
                jobs: Optional[int] = 1) -> AddReport:
    """``add_molecules`` for one database file (not a library)."""
    start = time.perf_counter()
    if duplicates not in build.DUPLICATE_POLICIES:
        raise ValueError(f"duplicates must be 'error' or 'keep-first', not {duplicates!r}")
    jobs = build._jobs(jobs)
    target = _existing_file(db, "database")
    refuse_library_file(target)
    if isinstance(source, (str, bytes, os.PathLike)):
        source = Path(_existing_file(os.fsdecode(source)))
        if os.path.samefile(source, target):
            raise ValueError(f"{source} is the database itself")
    held = _opened(target)
    try:
        params: Optional[FingerprintParams] = FingerprintParams.from_json(held["fp_params"], bits=held["bits"])
        unusable = "" if params is None or params.bits == held["bits"] else \
            f"they ask for {params.bits}-bit fingerprints but it holds {held['bits']}-bit ones"
    except ValueError as exc:
        params, unusable = None, str(exc)
    if unusable:
        params = None
    # SMILES and molecules need the database's kind; fingerprints given as
    # such need only its length.
    stand_in = params or FingerprintParams(bits=held["bits"])
    src = build._Input(source, stand_in, params, smiles_column, id_column, id_property, mol_column, fp_column)
    if src.bits != held["bits"]:
        raise ValueError(f"{src.name} holds {src.bits}-bit fingerprints; {target} holds {held['bits']}-bit ones")
    numbered = list(src.ids())
    scan = build._scan_id_pairs(numbered, held["id_chars"], src.bits, src.unit)
    if scan.repeated and duplicates == "error":
        raise build._duplicate_error(scan.repeated, src.unit)
    stored = live_ids(target)
    known: dict[str, int] = {}
    for number, mol_id in numbered:
        if mol_id in stored:
            known.setdefault(mol_id, number)
    if known and not update:
        raise _existing_error(known, src.unit, target)

    report = AddReport(path=target, unit=src.unit)
    store = korvaneLib.FingerprintStore(target, mode="a", cluster_mode=cluster_mode,
                                        cluster_parallel=cluster_parallel)
    try:
        store.begin_write()
        try:
            _add(store, src, params, unusable, known, report, scan, progress, jobs, batch_size, verbose, target)
            store.commit_write()
        except BaseException:
            with logged_messages(not verbose):
                store.undo_write()
            raise
    finally:
        store.close()
    report.seconds = time.perf_counter() - start
    return report


def _add(store: Any, src: Any, params: Optional[FingerprintParams], unusable: str, known: dict[str, int],
         report: AddReport, scan: Any, progress: Optional[Callable[[int], None]], jobs: int, batch_size: int,
         verbose: bool, target: str) -> None:
    """The writes of add_molecules, inside the store's open write."""
    router = _Router(store, set(known), report)
    reading = (lambda count, _position: progress(count)) if progress else None
    try:
        build._append_all(router, src.molecules(), params, jobs, report, scan, reading, batch_size, src.name)
    except build.NoFingerprintParams:
        why = f" ({unusable})" if unusable else ""
        raise ValueError(f"{target} records no usable fingerprint parameters{why}, so SMILES and molecules "
                         "cannot be fingerprinted for it; add fingerprints (an FPS file, bit strings) "
                         "instead") from None
    with logged_messages(not verbose):
        if router.updates:
            # One call: each call clusters again every bin it touches. Fingerprints
            # made elsewhere come without SMILES: the stored ones stay.
            store.update_molecules(router.updates, keep_smiles=src.outside)
            report.updated = len(router.updates)
        store.perform_clustering_write()
        store.build_mol_id_index_table()


def _existing_error(known: dict[str, int], unit: str, target: str) -> ExistingIDError:
    """The error for source IDs (ID -> first number) the database already holds."""
    shown = "; ".join(f"{i!r} ({unit} {n})" for i, n in list(known.items())[:3])
    more = "; ..." if len(known) > 3 else ""
    what = f"molecule ID {shown} is" if len(known) == 1 else f"{len(known)} molecule IDs are"
    listed = "" if len(known) == 1 else f": {shown}{more}"
    return ExistingIDError(f"{what} already stored in {target}{listed}")


class _Router:
    """Takes the batches ``build._append_all`` hands a store: new molecules
    are appended at once, stored ones kept for one update at the end."""

    def __init__(self, store: Any, stored: set[str], report: AddReport):
        self._store, self._stored, self._report = store, stored, report
        self.updates: list[tuple[str, str, str]] = []

    def append_fingerprints(self, batch: list[tuple[str, str, str]]) -> None:
        new = [m for m in batch if m[0] not in self._stored]
        self.updates += [m for m in batch if m[0] in self._stored]
        if new:
            self._store.append_fingerprints(new)
            self._report.added += len(new)


def delete_from_file(db: PathLike, ids: Union[str, Iterable[str]], *, verbose: bool = False) -> DeleteReport:
    """``delete_molecules`` for one database file (not a library)."""
    wanted = _id_list(ids)
    start = time.perf_counter()
    target = _existing_file(db, "database")
    refuse_library_file(target)
    _opened(target)
    stored = live_ids(target)
    named = {i for i in wanted if i in stored}
    if len(named) < len(wanted):
        # The store also takes the form search reports a longer ID in: ask
        # it, by the rule its delete applies, about the IDs not stored as such.
        reader = korvaneLib.FingerprintStore(target, mode="r")
        try:
            with logged_messages(not verbose):  # the lines of building its ID index
                named.update(i for i in wanted if i not in named and reader._look_up(i) is not None)
        finally:
            reader.close()
    present = [i for i in wanted if i in named]
    report = DeleteReport(path=target, missing=[i for i in wanted if i not in named])
    if present:
        store = korvaneLib.FingerprintStore(target, mode="a")
        try:
            with logged_messages(not verbose):
                report.deleted = store.delete_fingerprints(present)
        finally:
            store.close()
    report.seconds = time.perf_counter() - start
    return report


def _id_list(ids: Union[str, Iterable[str]]) -> list[str]:
    """The IDs to delete, each once, in the order given: a str is one ID
    (iterating it would name each of its characters)."""
    if isinstance(ids, (bytes, bytearray)):
        raise TypeError("molecule IDs are text (str), not bytes: decode them first")
    wanted = list(dict.fromkeys([ids] if isinstance(ids, str) else ids))
    for mol_id in wanted:
        if isinstance(mol_id, (bytes, bytearray)):
            raise TypeError("molecule IDs are text (str), not bytes: decode them first")
        if not isinstance(mol_id, str):
            raise TypeError(f"a molecule ID is text, not {type(mol_id).__name__}")
    return wanted
