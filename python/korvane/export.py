"""Writing a database's molecules out: their fingerprints as chemfp's FPS
text format, or their SMILES and IDs as a SMILES or CSV file that
``korvane build`` reads back."""
from __future__ import annotations

import contextlib
import csv
import gzip
import io
import os
import stat
import tempfile
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator, Optional, Union

import korvaneLib

from .fingerprints import MACCS_BITS, MACCS_KEYS, FingerprintParams

MAX_SMILES_BYTES = korvaneLib.RecordLayout.max_smiles_bytes
_TABLE_ROWS = 100_000  # molecule-table rows read at a time

PathLike = Union[str, os.PathLike]

# The store keeps bit i of a fingerprint as bit 63 - i % 64 of word i // 64,
# so a word's big-endian bytes hold bits in order but highest first within
# each byte; FPS wants bit i as bit i % 8 of byte i // 8. Reversing the bits
# of every byte turns one into the other.
_REVERSED = bytes(int(format(b, "08b")[::-1], 2) for b in range(256))

# chemfp's names for the RDKit fingerprints the package makes, and the
# settings each one implies (those the package's generators fix).
_CHEMFP_TYPES = {
    "morgan": ("RDKit-Morgan/1", "useBondTypes=1"),
    "rdkit": ("RDKit-Fingerprint/2", "nBitsPerHash=2 useHs=1"),
    "atompair": ("RDKit-AtomPair/2", "minLength=1 maxLength=30"),
    "torsion": ("RDKit-Torsion/2", "targetSize=4"),
}


def fps_type(params: FingerprintParams) -> Optional[str]:
    """The ``#type`` text of an FPS file of ``params`` fingerprints, in
    chemfp's form for RDKit fingerprints: ``RDKit-Morgan/1 radius=2
    fpSize=1024 ...``, and ``RDKit-MACCS166/2`` for MACCS keys, which an
    export writes as chemfp's 166 keys (key 1 in bit 0); None for the kinds
    whose settings chemfp's type names would not describe bit for bit
    (Pattern, Avalon)."""
    if params.kind == "maccs":
        return "RDKit-MACCS166/2"
    if params.kind not in _CHEMFP_TYPES:
        return None
    name, fixed = _CHEMFP_TYPES[params.kind]
    p = params
    settings = {
        "morgan": f"radius={p.radius} fpSize={p.bits} useFeatures={int(bool(p.features))} "
                  f"useChirality={int(bool(p.chirality))}",
        "rdkit": f"minPath={p.min_path} maxPath={p.max_path} fpSize={p.bits}",
        "atompair": f"fpSize={p.bits}",
        "torsion": f"fpSize={p.bits}",
    }[p.kind]
    return f"{name} {settings} {fixed} countSimulation={int(bool(p.counts))}"


# The gzip tool's default level: Python's (9) took 50 times as long on fingerprints, for a tenth less.
GZIP_LEVEL = 6
SHOWN_IDS = 5  # IDs named in a report


def export_format(out: PathLike) -> str:
    """What ``korvane export`` writes to ``out``, from its name (a last
    ``.gz`` aside): "smi", "csv" and "tsv" (SMILES and IDs), else "fps"."""
    name = os.fspath(out).lower().removesuffix(".gz")
    return next((fmt for fmt in ("smi", "csv", "tsv") if name.endswith("." + fmt)), "fps")


_KINDS = ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISFIFO, "a FIFO (named pipe)"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def _check_output(db: str, out: str, overwrite: bool) -> None:
    if os.path.exists(out) and os.path.samefile(db, out):
        raise ValueError(f"{out} is the database itself")
    if os.path.lexists(out):
        mode = os.lstat(out).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(f"{out} is a directory")
        # The file is written beside OUT and renamed over it: that would put
        # a regular file in place of a device or a pipe, or of a link rather
        # than the file it points to. Whatever the options, only a regular
        # file is replaced.
        kind = next((kind for test, kind in _KINDS if test(mode)), None if stat.S_ISREG(mode) else "not a file")
        if kind is not None:
            raise ValueError(f"{out} is {kind}, not a regular file; export writes only to a regular file's path")
        if not overwrite:
            raise FileExistsError(f"{out} already exists; pass overwrite=True to replace it")
    parent = os.path.dirname(out) or "."
    if not os.path.isdir(parent):
        raise FileNotFoundError(f"no such directory: {parent}")
    from .library.manifest import is_library

    if is_library(parent):
        raise ValueError(f"{out} is inside the sharded library {parent}; write it elsewhere")


@dataclass
class _Source:
    """A database opened for export: checked by the native opening (which
    refuses a file an interrupted write left inconsistent), then read by a
    read-only store."""

    path: str
    layout: Any
    settings: dict  # what a FingerprintStore of the same kind is made with
    params: Optional[FingerprintParams]  # the fingerprint kind, when the file records a usable one
    locking: bool = True  # False: the caller keeps writers away meanwhile

    @property
    def bits(self) -> int:
        return self.settings["fpSize"]

    @classmethod
    def open(cls, db: PathLike, locking: bool = True) -> "_Source":
        path = os.fspath(db)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"no such database: {path}")
        store = korvaneLib.FingerprintStore(path, mode="r")
        try:
            layout = store.layout
            settings = dict(mol_id_max_chars=store.mol_id_max_chars, fpSize=store.fp_bits_size,
                            fp_params=store.fp_params_json, info=store.info,
                            cluster_threshold=store.inner_clustering_threshold)
        finally:
            store.close()
        try:
            params = FingerprintParams.from_json(settings["fp_params"], bits=settings["fpSize"])
        except ValueError:
            params = None
        usable = params if params is not None and params.bits == settings["fpSize"] else None
        return cls(path, layout, settings, usable, locking)


def _write_atomically(target: str, write: Callable[[Any], Any]) -> Any:
    """Calls ``write(stream)`` on a binary stream of a temporary file beside
    ``target`` (gzip-compressed when ``target`` ends in .gz) and moves the
    file into place once complete; returns what ``write`` returns."""
    from .build import _file_mode

    directory, name = os.path.split(os.path.abspath(target))
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=f".{name}.tmp-")
    os.close(handle)
    try:
        if target.lower().endswith(".gz"):
            stream: Any = gzip.open(temporary, "wb", compresslevel=GZIP_LEVEL)
        else:
            stream = open(temporary, "wb")
        with stream:
            result = write(stream)
        os.chmod(temporary, _file_mode(target))
        os.replace(temporary, target)
    except BaseException:  # KeyboardInterrupt too: no partial file is left behind
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    return result


def export_fps(db: PathLike, out: PathLike, *, overwrite: bool = False, progress_bar: bool = False) -> int:
    """Writes the fingerprints of the database ``db`` to ``out`` in chemfp's
    FPS format, gzip-compressed (level 6) when ``out`` ends in ``.gz``, and
    returns how many molecules it wrote. The header says ``#num_bits``,
    ``#type`` when the database records a kind chemfp names (see
    ``fps_type``) and ``#software=korvane/<version>``; then one line per
    stored molecule, in the order of the molecule table: the fingerprint in
    hex (bit i is bit i % 8 of byte i // 8), a tab and the molecule's full
    ID. Deleted molecules are left out; molecules without a set bit are
    written as any other. An ID holding a tab or a line break cannot be
    written and is refused with ValueError. The file is written beside
    ``out`` and moved into place once complete; an existing ``out`` is
    replaced only with ``overwrite=True``, and only when it is a regular
    file (never a link, a pipe or a device). ``progress_bar=True`` shows a
    bar of the molecule table read, on standard error."""
    from . import __version__

    source = _Source.open(db)
    target = os.fspath(out)
    _check_output(source.path, target, overwrite)
    params, bits = source.params, source.bits
    # RDKit's 167 MACCS bits leave bit 0 unused, and the store pads them to
    # 192: chemfp's 166 keys are bits 1 to 166.
    keys = (1, MACCS_KEYS) if params is not None and params.kind == "maccs" and bits == MACCS_BITS else None
    header = ["#FPS1", f"#num_bits={keys[1] - keys[0] if keys else bits}"]
    if params is not None and fps_type(params) is not None:
        header.append(f"#type={fps_type(params)}")
    header.append(f"#software=korvane/{__version__}")

    def write(stream: Any) -> int:
        stream.write(("\n".join(header) + "\n").encode())
        written = 0
        for rows, words in _live_blocks(source, ["ID", "popcount", "fpIndex"], progress_bar):
            written += _write_fps_lines(stream, rows["ID"], words, keys, source.path)
        return written

    return _write_atomically(target, write)


@dataclass
class ExportReport:
    """What ``export_smiles`` wrote: ``molecules`` lines, and the molecules
    left out for want of a stored SMILES (``without_smiles``, the first IDs
    of them in ``without_smiles_ids``)."""

    path: str
    molecules: int = 0
    without_smiles: int = 0
    without_smiles_ids: list[str] = field(default_factory=list)

    def summary(self) -> str:
        text = f"exported {self.molecules} molecule{'s' * (self.molecules != 1)} to {self.path}"
        return text + (f"; {self.left_out()}" if self.without_smiles else "")

    def left_out(self) -> str:
        """What was left out, and why."""
        shown = ", ".join(map(repr, self.without_smiles_ids))
        more = ", ..." if self.without_smiles > len(self.without_smiles_ids) else ""
        return (f"{self.without_smiles} molecule{'s' * (self.without_smiles != 1)} without a stored SMILES left "
                f"out ({shown}{more}): SMILES of {MAX_SMILES_BYTES + 1} bytes or more are not stored, nor are "
                "those of fingerprints given as such; an FPS export keeps every fingerprint")


def export_smiles(db: PathLike, out: PathLike, *, overwrite: bool = False,
                  progress_bar: bool = False) -> ExportReport:
    """Writes the SMILES and IDs of the molecules of the database ``db`` to
    ``out``, in a form ``build_database`` (``korvane build``) reads back:
    ``.smi`` lines "SMILES ID", or ``.csv`` (``.tsv``) with a header
    ``smiles,id``; gzip-compressed when ``out`` ends in ``.gz``. Molecules
    come in the order of the molecule table, deleted ones left out. A
    build of the file with the database's fingerprint kind (``fp``, as
    ``korvane info`` shows it) holds the same molecules, IDs, SMILES and
    fingerprints as a database built from SMILES.

    A molecule without a stored SMILES (one longer than 1023 bytes, which
    the database does not keep, or a fingerprint given as such) cannot be
    written: it is left out and counted in the report, whose summary names
    the first few. A database whose molecules have no stored SMILES at all
    (built from fingerprints) is refused with ValueError. So is an ID with a line break, and, in a ``.smi``
    file, a SMILES holding white space. Otherwise as ``export_fps``: the
    file is written beside ``out`` and moved into place, ``overwrite`` and
    ``progress_bar`` alike."""
    source = _Source.open(db)
    target = os.fspath(out)
    fmt = export_format(target)
    if fmt == "fps":
        raise ValueError(f"{target}: a SMILES export ends in .smi, .csv or .tsv (optionally .gz)")
    _check_output(source.path, target, overwrite)
    report = ExportReport(path=target)

    def write(stream: Any) -> None:
        if fmt != "smi":
            stream.write(b"smiles,id\n" if fmt == "csv" else b"smiles\tid\n")
        for rows, _ in _live_blocks(source, ["ID", "popcount", "SMILES"], progress_bar, words=False):
            _write_smiles_lines(stream, rows["ID"], rows["SMILES"], fmt, report)
        if report.without_smiles and not report.molecules:
            raise ValueError(f"{source.path} holds no SMILES (its molecules were given as fingerprints, or their "
                             "SMILES were too long to store); export it as an FPS file (.fps) instead")

    _write_atomically(target, write)
    return report


def _write_smiles_lines(stream: Any, ids: Any, smiles: Any, fmt: str, report: ExportReport) -> None:
    pairs: list[tuple[bytes, bytes]] = []
    for mol_id, text in zip(ids, smiles):
        if not text:
            report.without_smiles += 1
            if len(report.without_smiles_ids) < SHOWN_IDS:
                report.without_smiles_ids.append(mol_id.decode(errors="replace"))
            continue
        if b"\n" in mol_id or b"\r" in mol_id:
            raise ValueError(f"molecule ID {mol_id.decode(errors='replace')!r} holds a line break, which a "
                             f"{fmt.upper()} file cannot hold")
        if fmt == "smi" and any(c in text for c in b" \t\n\r\v\f"):
            raise ValueError(f"the SMILES of molecule {mol_id.decode(errors='replace')!r} holds white space, "
                             "which would end it in a SMILES file; export to .csv instead")
        pairs.append((text, mol_id))
    if fmt == "smi":
        stream.write(b"".join(text + b" " + mol_id + b"\n" for text, mol_id in pairs))
    else:
        buffer = io.StringIO()
        # Bytes that are not UTF-8 pass through as they are stored.
        csv.writer(buffer, delimiter="," if fmt == "csv" else "\t", lineterminator="\n").writerows(
            [(text.decode("utf-8", "surrogateescape"), mol_id.decode("utf-8", "surrogateescape"))
             for text, mol_id in pairs])
        stream.write(buffer.getvalue().encode("utf-8", "surrogateescape"))
    report.molecules += len(pairs)


def _live_blocks(source: _Source, fields: list[str], progress_bar: bool, words: bool = True,
                 desc: str = "exporting") -> Iterator[tuple[dict[str, Any], Any]]:
    """(the live rows' ``fields`` as arrays by name, their fingerprint words
    or None) of each block of the molecule table, in table order, read and
    checked by a read-only store; a bar of the rows read."""
    from .progress import _bar

    store = korvaneLib.FingerprintStore(source.path, mode="r")
    try:
        total = store.table_rows
        with _bar(progress_bar, total=total, unit=" mol", desc=desc) as bar:
            for start in range(0, total, _TABLE_ROWS):
                block = store.read_rows(start, _TABLE_ROWS, smiles="SMILES" in fields, fps=words)
                named = {"ID": block["ids"], "popcount": block["popcounts"], "SMILES": block.get("smiles")}
                yield {name: named[name] for name in fields if name in named}, block.get("fps")
                bar.update(min(_TABLE_ROWS, total - start))
    finally:
        store.close()


def _write_fps_lines(stream: Any, ids: Any, words: Any, keys: Optional[tuple[int, int]], path: str) -> int:
    """Writes the record lines of one block; ``keys`` = (first, end): only those bits."""
    import numpy as np

    # Big-endian bytes of each word, then every byte's bits reversed.
    data = words.astype(">u8").view(np.uint8).reshape(len(ids), 8 * words.shape[1])
    if keys:
        data = _bit_range(data, keys, path)
        digits = data.tobytes().hex().encode()
    else:
        digits = data.tobytes().translate(_REVERSED).hex().encode()
    width = 2 * data.shape[1]
    lines = []
    for row, mol_id in enumerate(ids):
        if b"\t" in mol_id or b"\n" in mol_id or b"\r" in mol_id:
            raise ValueError(f"molecule ID {mol_id.decode(errors='replace')!r} holds a tab or a line break, which "
                             "an FPS file cannot hold")
        lines.append(digits[row * width:(row + 1) * width] + b"\t" + mol_id + b"\n")
    stream.write(b"".join(lines))
    return len(lines)


def _bit_range(data: Any, keys: tuple[int, int], path: str) -> Any:
    """Bits [first, end) of big-endian fingerprint bytes, packed as FPS wants
    them (bit i in bit i % 8 of byte i // 8); the bits left out must be 0."""
    import numpy as np

    bits = np.unpackbits(data, axis=1)
    first, end = keys
    if bits[:, :first].any() or bits[:, end:].any():
        raise ValueError(f"{path} records MACCS keys but holds fingerprints with bits outside RDKit's "
                         f"{MACCS_KEYS - 1} keys; they cannot be written as chemfp's MACCS keys")
    return np.packbits(bits[:, first:end], axis=1, bitorder="little")
