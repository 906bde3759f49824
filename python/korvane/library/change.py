"""Changing a library: one writer at a time, every change written as new
shard files of the next generation and made to take effect by replacing
the manifest, and a record of each change, so that the next one finishes
or undoes a change that was killed."""
from __future__ import annotations

import contextlib
import dataclasses
import errno
import fcntl
import json
import os
import re
import uuid
from pathlib import Path
from typing import Any, Callable, Iterable, Optional, Union

import korvaneLib

from ..fingerprints import FingerprintParams
from .manifest import (_GENERATION_MAX, _SHARD_NAME, LOCK, MANIFEST, LibraryError, Manifest, Shard, ShardError,
                       _fsync, _mode_of, _umask, _whole, read_manifest, shard_file, shard_of, write_manifest)
from .shards import check_shard, file_sha256, shard_ids

PathLike = Union[str, os.PathLike]


@contextlib.contextmanager
def _writer_lock(folder: str):
    """One writer per library at a time, across processes."""
    with open(os.path.join(folder, LOCK), "a") as handle:
        try:
            fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            if exc.errno in (errno.EAGAIN, errno.EACCES):
                raise LibraryError(f"the library {folder} is being changed by another process") from None
            raise
        try:
            yield
        finally:
            fcntl.flock(handle.fileno(), fcntl.LOCK_UN)


# What korvane's own changes write beside a library's files, each name
# recognisably theirs: a staged copy of a shard (and the writer's lock file
# a store keeps beside it) and the record of a change, under the change's
# token, and a manifest being written. The clean-up before each change
# removes these and nothing else.
_STAGED = re.compile(r"\.korvane-change-([0-9a-f]{32})\.(\d{4,})\.h5(\.lock)?")
_JOURNAL = re.compile(r"\.korvane-change-([0-9a-f]{32})\.json")
_TEMPORARY = re.compile(re.escape(f".{MANIFEST}.tmp-") + r"[a-z0-9_]{8}|\.shard-[a-z0-9_]{8}\.h5(\.lock)?")


def _own_name(name: str) -> bool:
    """Whether ``name`` is one that korvane gives a file of a library."""
    return name in (MANIFEST, LOCK) or any(p.fullmatch(name) for p in (_SHARD_NAME, _STAGED, _JOURNAL, _TEMPORARY))


def _clear_leftovers(folder: str, manifest: Manifest) -> None:
    """Finishes or undoes what changes that ended early (killed, failed)
    left in the folder: each change's record says which shard files it
    created and which it replaced, so only files a change wrote, or whose
    replacement the manifest has taken up, are removed; staged copies and
    half-written manifests go. Runs under the writer lock."""
    names = os.listdir(folder)
    for name in names:
        if _JOURNAL.fullmatch(name):
            _settle(folder, name, manifest)
    for name in names:
        if _STAGED.fullmatch(name) or _TEMPORARY.fullmatch(name):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(folder, name))


def _settle(folder: str, journal: str, manifest: Manifest) -> None:
    """Settles one change from its record: committed (the manifest names
    the files it created), the files it replaced go; never committed (the
    manifest is of an earlier generation), the files it created go."""
    path = os.path.join(folder, journal)
    try:
        with open(path, "rb") as handle:
            record = json.loads(handle.read().decode("utf-8"))
        generation, created, replaced = record["generation"], record["created"], record["replaced"]
        if not _whole(generation) or not all(isinstance(f, str) and _SHARD_NAME.fullmatch(f)
                                             for f in created + replaced):
            raise ValueError("not a change's record")
    except (OSError, ValueError, KeyError, TypeError, RecursionError):
        # Written in part: the change stopped before it named any shard file.
        created = replaced = []
        generation = 0
    named = {s.file for s in manifest.shards}
    if manifest.generation < generation:
        gone = created
    elif created and set(created) <= named:
        gone = replaced
    else:
        gone = []
    for name in gone:
        if name not in named:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(folder, name))
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


def _generations(folder: str) -> list[int]:
    """The generations of every shard file in the folder, named or not."""
    return [int(found.group(2)) for found in map(_SHARD_NAME.fullmatch, os.listdir(folder)) if found]


def _next_generation(folder: str, manifest: Manifest) -> int:
    """The generation a change of the library writes: above every shard
    file present, named or not, so no file is ever written over."""
    generation = max([manifest.generation, *_generations(folder)]) + 1
    if generation > _GENERATION_MAX:
        raise LibraryError(f"the library {folder} has reached the last generation korvane numbers "
                           f"({_GENERATION_MAX}); build it anew to change it further")
    return generation


def _write_synced(path: str, text: str) -> None:
    with open(path, "x", encoding="utf-8") as out:
        out.write(text)
        out.flush()
        os.fsync(out.fileno())


def _merge_reports(total: Any, part: Any) -> None:
    """Adds one shard's counts to the library's report; the lines shown stay
    the first ones of the input."""
    from ..inputs import SHOWN_LINES

    total.molecules += part.molecules
    for count, lines in (("failed", "failed_lines"), ("duplicates", "duplicate_lines"),
                         ("long_smiles", "long_smiles_lines")):
        setattr(total, count, getattr(total, count) + getattr(part, count))
        setattr(total, lines, sorted(getattr(total, lines) + getattr(part, lines))[:SHOWN_LINES])


@contextlib.contextmanager
def _change(folder: str):
    """A change of a library: under the writer lock, with the current
    manifest and a way to stage new versions of shards. Yields (manifest,
    stage); ``stage(shard)`` copies the shard's file to a new file and
    returns its path, for the change to work on (``stage(shard, write)``
    calls ``write(shard's path, new path)`` to write it instead). When the
    block ends, every staged file becomes the shard's file of the next
    generation, and the new manifest is written last; an exception, or an
    interruption at any point before the manifest's rename, leaves the
    library as it was."""
    import shutil

    with _writer_lock(folder):
        manifest = read_manifest(folder)
        _clear_leftovers(folder, manifest)
        _next_generation(folder, manifest)  # refused before anything is written
        token = uuid.uuid4().hex
        staged: dict[int, str] = {}

        def stage(shard: Shard, write: Optional[Callable[[str, str], Any]] = None) -> str:
            path = check_shard(folder, shard)  # a damaged shard is not built upon
            copy = os.path.join(folder, f".korvane-change-{token}.{shard.index:04d}.h5")
            staged[shard.index] = copy
            if write is None:
                shutil.copyfile(path, copy)
            else:
                write(path, copy)
            return copy

        try:
            yield manifest, stage
            if staged:
                _commit(folder, manifest, token, staged)
        except BaseException:
            for copy in staged.values():
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(copy)
            if os.path.exists(os.path.join(folder, f".korvane-change-{token}.json")):
                with contextlib.suppress(Exception):
                    _settle(folder, f".korvane-change-{token}.json", read_manifest(folder))
            raise


def _commit(folder: str, manifest: Manifest, token: str, staged: dict[int, str]) -> None:
    """Makes the staged files the shards of the next generation: each is
    checked (its IDs where their placement puts them), given the mode of the
    file it replaces and flushed; a record of the change is written, the
    files renamed, the manifest replaced (the change takes effect), and the
    replaced files removed. The record lets the next change finish or undo
    this one after a kill at any point."""
    count = len(manifest.shards)
    generation = _next_generation(folder, manifest)
    shards = list(manifest.shards)
    for index, copy in sorted(staged.items()):
        old = manifest.shards[index]
        new = Shard(index, shard_file(index, generation), 0, "")
        os.chmod(copy, _mode_of(os.path.join(folder, old.file), 0o666 & ~_umask()))
        shard_ids(folder, new, count, copy)
        store = korvaneLib.FingerprintStore(copy, mode="r")
        try:
            held = store.num_mols
        finally:
            store.close()
        _fsync(copy)
        shards[index] = dataclasses.replace(new, molecules=held, sha256=file_sha256(copy))
    changed = dataclasses.replace(manifest, generation=generation, shards=tuple(shards))
    Manifest.from_json(changed.to_json(), os.path.join(folder, MANIFEST))  # one korvane reads, or nothing
    created = [shards[i].file for i in sorted(staged)]
    replaced = [manifest.shards[i].file for i in sorted(staged)]
    journal = os.path.join(folder, f".korvane-change-{token}.json")
    _write_synced(journal, json.dumps({"generation": generation, "created": created, "replaced": replaced}))
    for index, copy in staged.items():
        os.replace(copy, os.path.join(folder, shards[index].file))
    _fsync(folder)
    write_manifest(folder, changed)
    # In effect: the files of the generation before are no longer named.
    # What cannot be removed now, the next change's clean-up removes.
    with contextlib.suppress(OSError):
        for name in replaced:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(folder, name))
        os.unlink(journal)


def add_to_library(path: PathLike, source: Any, update: bool = False, *, jobs: Optional[int] = 1,
                   smiles_column: Optional[str] = None, id_column: Optional[str] = None,
                   id_property: Optional[str] = None, mol_column: Optional[str] = None,
                   fp_column: Optional[str] = None, duplicates: str = "error", batch_size: int = 20000,
                   progress: Optional[Callable[[int], None]] = None, verbose: bool = False) -> Any:
    """``add_molecules`` for a library: each molecule of ``source`` goes to
    its shard, only the shards that receive molecules are written (as new
    files), and the manifest is replaced last. An ID the library already
    holds is refused (``ExistingIDError``, before anything is written)
    unless ``update=True``. Returns the AddReport of the whole change, its
    numbers those of the input."""
    import time

    from .. import build, inputs, modify

    start = time.perf_counter()
    folder = os.path.abspath(os.fspath(path))
    if duplicates not in build.DUPLICATE_POLICIES:
        raise ValueError(f"duplicates must be 'error' or 'keep-first', not {duplicates!r}")
    if isinstance(source, (str, bytes, os.PathLike)):
        source = Path(os.fsdecode(source))
        if not source.is_file():
            raise FileNotFoundError(f"no such file: {source}")
    with _change(folder) as (manifest, stage):
        count = len(manifest.shards)
        try:
            params = FingerprintParams.from_json(manifest.fp_params_json, bits=manifest.fp_bits)
        except ValueError:
            params = None
        if params is not None and params.bits != manifest.fp_bits:
            params = None
        src = inputs._Input(source, params or FingerprintParams(bits=manifest.fp_bits), params, smiles_column,
                           id_column, id_property, mol_column, fp_column)
        if src.bits != manifest.fp_bits:
            raise ValueError(f"{src.name} holds {src.bits}-bit fingerprints; {folder} holds "
                             f"{manifest.fp_bits}-bit ones")
        numbered = list(src.ids())
        scan = inputs._scan_id_pairs(numbered, manifest.mol_id_max_chars, src.bits, src.unit)
        if scan.repeated and duplicates == "error":
            raise inputs._duplicate_error(scan.repeated, src.unit)
        touched = sorted({shard_of(mol_id, count) for _, mol_id in numbered})
        stored: set[str] = set()
        for index in touched:
            check_shard(folder, manifest.shards[index], verify=False)
            stored |= shard_ids(folder, manifest.shards[index], count)
        known: dict[str, int] = {}
        for number, mol_id in numbered:
            if mol_id in stored:
                known.setdefault(mol_id, number)
        if known and not update:
            raise modify._existing_error(known, src.unit, folder)
        items: dict[int, list] = {i: [] for i in touched}
        lines: dict[int, list[int]] = {i: [] for i in touched}
        for mol in src.molecules():
            index = shard_of(mol.mol_id, count)
            value = mol.fp if mol.fp is not None else mol.mol if mol.mol is not None else mol.smiles
            items[index].append((mol.mol_id, value))
            lines[index].append(mol.line)
        if progress:
            progress(sum(len(v) for v in items.values()))
        report = modify.AddReport(path=folder, unit=src.unit)
        for index in touched:
            if not items[index]:
                continue
            part = modify.add_to_file(stage(manifest.shards[index]), items[index], update=update,
                                        duplicates=duplicates, batch_size=batch_size, jobs=jobs, verbose=verbose)
            at = lines[index]
            for field in ("failed_lines", "duplicate_lines", "long_smiles_lines"):
                setattr(part, field, [at[n - 1] for n in getattr(part, field)])
            _merge_reports(report, part)
            report.added += part.added
            report.updated += part.updated
    report.seconds = time.perf_counter() - start
    return report


def delete_from_library(path: PathLike, ids: Union[str, Iterable[str]], *, verbose: bool = False) -> Any:
    """``delete_molecules`` for a library: each ID is deleted from its shard;
    only those shards are written again, and the manifest is replaced last.
    IDs that name no stored molecule are listed in the report's
    ``missing``, in the order given."""
    import time

    from .. import modify

    start = time.perf_counter()
    folder = os.path.abspath(os.fspath(path))
    wanted = modify._id_list(ids)
    report = modify.DeleteReport(path=folder)
    with _change(folder) as (manifest, stage):
        count = len(manifest.shards)
        by_shard: dict[int, list[str]] = {}
        for mol_id in wanted:
            by_shard.setdefault(shard_of(mol_id, count), []).append(mol_id)
        missing: set[str] = set()
        for index, listed in sorted(by_shard.items()):
            check_shard(folder, manifest.shards[index], verify=False)
            stored = shard_ids(folder, manifest.shards[index], count)
            present = [i for i in listed if i in stored]
            missing.update(i for i in listed if i not in stored)
            if present:
                report.deleted += modify.delete_from_file(stage(manifest.shards[index]), present,
                                                          verbose=verbose).deleted
        report.missing = [i for i in wanted if i in missing]
    report.seconds = time.perf_counter() - start
    return report


def compact_library(path: PathLike) -> int:
    """Rewrites every shard of the library ``path`` without the rows its
    deleted molecules left behind (as ``korvane compact`` rewrites a file),
    as the library's next generation: each shard is written anew beside the
    old files and the manifest is replaced last, under the writer lock, so
    an interruption leaves the library as it was. Returns the number of
    molecules, which compaction leaves as it was."""
    from ..compact import rewrite_compacted

    folder = os.path.abspath(os.fspath(path))
    total = 0
    with _change(folder) as (manifest, stage):
        for shard in manifest.shards:
            held: list[int] = []
            stage(shard, lambda src, dst: held.append(rewrite_compacted(src, dst)))
            if held[0] != shard.molecules:
                raise ShardError(folder, shard.file, f"its compacted copy holds {held[0]} molecules, not the "
                                                     f"{shard.molecules} of the shard")
            total += held[0]
    return total
