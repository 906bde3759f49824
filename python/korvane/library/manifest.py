"""A sharded library's folder and manifest: the JSON that names its shard
files, how a molecule is placed in a shard, and which paths belong to a
library. Nothing else of the package is needed here, so that the code of
single database files, which the rest of the library builds on, can ask
whether a path is (or lies in) a library."""
from __future__ import annotations

import contextlib
import hashlib
import json
import os
import re
import stat
import tempfile
from dataclasses import dataclass
from typing import Any, Callable, Optional, Union

PathLike = Union[str, os.PathLike]

MANIFEST = "korvane-library.json"
FORMAT = "korvane-library"
FORMAT_VERSION = 1
SHARD_HASH = "blake2b-64"  # of the ID's UTF-8 bytes, read big-endian, modulo the number of shards
LOCK = ".korvane-library.lock"
_SHARD_NAME = re.compile(r"shard-(\d{4,})\.g(\d+)\.h5")


class LibraryError(RuntimeError):
    """A library that cannot be used as it is: no manifest, a manifest that
    cannot be read, or a shard that does not match it."""


class ShardError(LibraryError):
    """One shard failed: damaged, missing, or its search could not be
    completed. ``shard`` names its file; where a task that served several
    shards failed without saying which (its worker died), their files,
    comma-separated."""

    def __init__(self, library: str, shard: str, problem: str):
        super().__init__(f"{'shards' if ', ' in shard else 'shard'} {shard} of the library {library}: {problem}")
        self.library, self.shard, self.problem = library, shard, problem

    def __reduce__(self):
        # Raised on a Dask worker, it must arrive whole (and as itself).
        return type(self), (self.library, self.shard, self.problem)


def shard_of(mol_id: str, shards: int) -> int:
    """The shard that holds the molecule ``mol_id`` in a library of
    ``shards`` shards. Stable across processes, machines and versions."""
    digest = hashlib.blake2b(mol_id.encode("utf-8", "surrogateescape"), digest_size=8).digest()
    return int.from_bytes(digest, "big") % shards


def shard_file(index: int, generation: int) -> str:
    return f"shard-{index:04d}.g{generation}.h5"


@dataclass(frozen=True)
class Shard:
    index: int
    file: str  # a plain name inside the library's folder
    molecules: int
    sha256: str


@dataclass(frozen=True)
class Manifest:
    fp_bits: int
    fp_params_json: str  # exactly as every shard stores it
    clustering_threshold: float
    mol_id_max_chars: int
    generation: int
    shards: tuple[Shard, ...]

    @property
    def molecules(self) -> int:
        return sum(s.molecules for s in self.shards)

    def to_json(self) -> str:
        data = {
            "format": FORMAT,
            "format_version": FORMAT_VERSION,
            "fp_bits": self.fp_bits,
            "fp_params": self.fp_params_json,
            "clustering_threshold": self.clustering_threshold,
            "mol_id_max_chars": self.mol_id_max_chars,
            "shard_hash": SHARD_HASH,
            "generation": self.generation,
            "molecules": self.molecules,
            "shards": [{"file": s.file, "molecules": s.molecules, "sha256": s.sha256} for s in self.shards],
        }
        return json.dumps(data, indent=2) + "\n"

    @classmethod
    def from_json(cls, text: str, where: str) -> "Manifest":
        """The manifest ``text`` (read from ``where``, for messages), every
        field checked for its type and range: a manifest that korvane would
        not write is refused (LibraryError) before anything relies on it."""
        def fail(problem: str) -> LibraryError:
            return LibraryError(f"the manifest {where} {problem}")

        try:
            data = json.loads(text)
        except (ValueError, RecursionError) as exc:
            raise fail(f"is not JSON ({exc})") from None
        if not isinstance(data, dict) or data.get("format") != FORMAT:
            raise fail(f"is not a korvane library manifest (no \"format\": \"{FORMAT}\")")
        version = data.get("format_version")
        if not _whole(version) or version < 1:
            raise fail(f"has an unusable format_version {_shown(version)}")
        if version > FORMAT_VERSION:
            raise fail(f"has format version {version}; this korvane reads up to {FORMAT_VERSION}: upgrade korvane")
        if data.get("shard_hash") != SHARD_HASH:
            raise fail(f"places molecules by {_shown(data.get('shard_hash'))}, not {SHARD_HASH!r}")

        def field(record: dict, name: str, usable: Callable[[Any], bool], wanted: str, of: str = "") -> Any:
            if name not in record:
                raise fail(f"lacks \"{name}\"{of}")
            value = record[name]
            if not usable(value):
                raise fail(f"has \"{name}\": {_shown(value)}{of}; it must be {wanted}")
            return value

        def whole(low: int, high: int) -> Callable[[Any], bool]:
            return lambda value: _whole(value) and low <= value <= high

        fp_bits = field(data, "fp_bits", whole(1, _INT_MAX), "a whole number of bits")
        fp_params = field(data, "fp_params", lambda v: isinstance(v, str), "a text")
        threshold = field(data, "clustering_threshold",
                          lambda v: isinstance(v, (int, float)) and not isinstance(v, bool) and 0 <= v <= 1,
                          "a number from 0 to 1")
        id_chars = field(data, "mol_id_max_chars", whole(1, _INT_MAX), "a whole number of 1 or more")
        generation = field(data, "generation", whole(1, _GENERATION_MAX), "a whole number of 1 or more")
        total = field(data, "molecules", whole(0, _COUNT_MAX), "a whole number of 0 or more")
        entries = field(data, "shards", lambda v: isinstance(v, list) and len(v) > 0, "a list of one shard or more")
        shards = []
        for index, entry in enumerate(entries):
            of = f" in shard entry {index}"
            if not isinstance(entry, dict):
                raise fail(f"has {_shown(entry)} as shard entry {index}, not an object")
            file = field(entry, "file", lambda v: isinstance(v, str), "a file name", of)
            molecules = field(entry, "molecules", whole(0, _COUNT_MAX), "a whole number of 0 or more", of)
            sha256 = field(entry, "sha256", lambda v: isinstance(v, str) and re.fullmatch(r"[0-9a-f]{64}", v),
                           "64 lower-case hexadecimal digits", of)
            # Shards are listed in their order, each once; a manifest names
            # files inside its own folder, written at or before its generation.
            named = _SHARD_NAME.fullmatch(file)
            if named is None or int(named.group(1)) != index or shard_file(index, int(named.group(2))) != file:
                raise fail(f"names shard {index} {file!r}, not a shard file name of this library "
                           f"(shard-{index:04d}.gN.h5)")
            if not 1 <= int(named.group(2)) <= generation:
                raise fail(f"names {file!r}, a file of a generation after its own ({generation})")
            shards.append(Shard(index, file, molecules, sha256))
        if sum(s.molecules for s in shards) != total:
            raise fail(f"counts {total} molecules, but its {len(shards)} shards hold "
                       f"{sum(s.molecules for s in shards)}: a shard entry was removed or changed")
        return cls(fp_bits, fp_params, float(threshold), id_chars, generation, tuple(shards))


_INT_MAX = 2**31 - 1  # the native library's int
_COUNT_MAX = 2**63 - 1
_GENERATION_MAX = 2**63 - 1


def _whole(value: Any) -> bool:
    """A JSON whole number (true and false are not numbers here)."""
    return isinstance(value, int) and not isinstance(value, bool)


def _shown(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def is_library(path: PathLike) -> bool:
    """Whether ``path`` is a library's folder (it holds a manifest, usable
    or not: opening one that is not says why)."""
    return os.path.isdir(path) and os.path.lexists(os.path.join(path, MANIFEST))


def library_around(path: PathLike) -> Optional[str]:
    """The library folder that ``path`` lies in (at any depth, symbolic
    links resolved), None when it lies in none."""
    folder = os.path.dirname(os.path.realpath(path))
    while True:
        if is_library(folder):
            return folder
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def library_holding(path: PathLike) -> Optional[str]:
    """The library whose manifest names the file ``path`` (one of its shards,
    or the manifest itself), None otherwise. Such a file is changed only
    through its library, which keeps its checksum and placement; a library
    whose manifest cannot be read claims every shard-named file."""
    folder = os.path.dirname(os.path.realpath(path))
    if not is_library(folder):
        return None
    name = os.path.basename(os.path.realpath(path))
    if name == MANIFEST:
        return folder
    try:
        named = {shard.file for shard in read_manifest(folder).shards}
    except (LibraryError, OSError):
        return folder if re.fullmatch(r"shard-\d+\.g\d+\.h5", name) else None
    return folder if name in named else None


def read_manifest(folder: PathLike) -> Manifest:
    folder = os.fspath(folder)
    where = os.path.join(folder, MANIFEST)
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"no such library: {folder}")
    try:
        # Not blocking: a FIFO in the manifest's place must not hang the reader.
        fd = os.open(where, os.O_RDONLY | os.O_NONBLOCK)
    except FileNotFoundError:
        raise LibraryError(f"{folder} is not a korvane library: it holds no {MANIFEST}") from None
    except OSError as exc:
        raise LibraryError(f"the manifest {where} cannot be read: {exc.strerror or exc}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise LibraryError(f"the manifest {where} is not a file")
        with os.fdopen(fd, "rb", closefd=False) as handle:
            data = handle.read()
    except OSError as exc:
        raise LibraryError(f"the manifest {where} cannot be read: {exc.strerror or exc}") from None
    finally:
        os.close(fd)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise LibraryError(f"the manifest {where} is not UTF-8 text (byte {exc.start})") from None
    return Manifest.from_json(text, where)


def write_manifest(folder: str, manifest: Manifest) -> None:
    """Replaces the manifest by write and rename: a reader, or an
    interruption at any point, sees the old manifest or the new one whole.
    The new one keeps the old one's permissions."""
    text = manifest.to_json()
    where = os.path.join(folder, MANIFEST)
    # Never commit a manifest that the next reading would refuse.
    Manifest.from_json(text, where)
    mode = _mode_of(where, 0o666 & ~_umask())
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{MANIFEST}.tmp-")
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, where)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    _fsync(folder)  # the rename reaches the disk before old shard files go


def _mode_of(path: str, default: int) -> int:
    """The permission bits of ``path``, ``default`` when there is no such file."""
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        return default


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _fsync(path: str) -> None:
    """Forces a file, or a folder's entries (a rename in it), to the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def within(folder: PathLike, path: PathLike) -> bool:
    """Whether writing to ``path`` would write into the folder ``folder``:
    the path, with symbolic links resolved, lies inside it, or it is one of
    the folder's files under another name (a hard link)."""
    folder, path = os.path.realpath(folder), os.path.realpath(path)
    if os.path.commonpath([folder, path]) == folder:
        return True
    try:
        held = os.stat(path)
    except OSError:
        return False
    if not stat.S_ISREG(held.st_mode) or held.st_nlink < 2:
        return False
    for entry in os.scandir(folder):
        with contextlib.suppress(OSError):
            if os.path.samestat(held, entry.stat(follow_symlinks=False)):
                return True
    return False


def refuse_library_file(path: str) -> None:
    """Refuses a file that a library's manifest names: changed on its own, it
    would no longer match its checksum or its placement, and the library
    would refuse it."""
    folder = library_holding(path)
    if folder is not None:
        raise ValueError(f"{path} belongs to the sharded library {folder}; change the library itself")
