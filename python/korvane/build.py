"""Building a database from SMILES or SDF files."""
from __future__ import annotations

import contextlib
import csv
import gzip
import io
import os
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator, Optional, Union

import korvaneLib

from .fingerprints import Fingerprinter, FingerprintParams, _rdkit, quiet_rdkit

PathLike = Union[str, os.PathLike]
SMILES_COLUMNS = ("smiles", "canonical_smiles", "smi")
ID_COLUMNS = ("id", "mol_id", "molecule_id", "name", "chembl_id", "compound_id", "zinc_id")
# The store's limits, from the native record layout.
MAX_ID_CHARS = korvaneLib.RecordLayout.max_table_id_bytes
# Longer SMILES are stored as the empty text.
MAX_SMILES_BYTES = korvaneLib.RecordLayout.max_smiles_bytes
DUPLICATE_POLICIES = ("error", "keep-first")
SHOWN_LINES = 5  # line numbers kept per kind of problem for reports


@dataclass
class Molecule:
    line: int  # line (or row, or SDF record) number in the source, from 1
    smiles: str  # "" for an SDF record RDKit cannot read
    mol_id: str
    mol: Any = field(default=None, repr=False, compare=False)  # the RDKit molecule of an SDF record


@dataclass
class BuildReport:
    path: str
    molecules: int = 0
    failed: int = 0
    failed_lines: list[int] = field(default_factory=list)
    seconds: float = 0.0
    duplicates: int = 0  # later occurrences of an ID, skipped
    duplicate_lines: list[int] = field(default_factory=list)
    long_smiles: int = 0  # molecules stored without their SMILES text
    long_smiles_lines: list[int] = field(default_factory=list)
    unit: str = "line"  # what the numbers count: "line" or, for SDF, "record"

    def summary(self) -> str:
        text = f"{self.molecules} molecules in {self.path} ({self.seconds:.1f} s)"
        if self.failed:
            text += f"; {self._failed_words()} skipped ({self._where(self.failed, self.failed_lines)})"
        if self.duplicates:
            text += (f"; {self.duplicates} molecule{'s' * (self.duplicates > 1)} skipped for repeating an "
                     f"earlier ID ({self._where(self.duplicates, self.duplicate_lines)})")
        if self.long_smiles:
            text += (f"; {self.long_smiles} molecule{'s' * (self.long_smiles > 1)} kept without "
                     f"{'their' if self.long_smiles > 1 else 'its'} SMILES, {MAX_SMILES_BYTES + 1} bytes or "
                     f"longer ({self._where(self.long_smiles, self.long_smiles_lines)})")
        return text

    def _failed_words(self) -> str:
        what = ("unreadable record" + "s" * (self.failed > 1)) if self.unit == "record" else "unparsable SMILES"
        return f"{self.failed} {what}"

    def _where(self, count: int, lines: list[int]) -> str:
        return _where(self.unit, count, lines)


def _where(unit: str, count: int, lines: list[int]) -> str:
    more = ", ..." if count > len(lines) else ""
    return f"{unit}{'s' * (count > 1)} {', '.join(map(str, lines))}{more}"


class DuplicateIDError(ValueError):
    """The source names one molecule ID more than once."""


def _open_text(path: Path) -> io.TextIOBase:
    # utf-8-sig: spreadsheet exports start with a byte-order mark, which
    # would otherwise become part of the first column's name.
    if path.suffix.lower() == ".gz":
        return io.TextIOWrapper(gzip.open(path, "rb"), encoding="utf-8-sig", newline="")
    return open(path, encoding="utf-8-sig", newline="")


def _format(path: Path) -> str:
    suffixes = [s.lower() for s in path.suffixes if s.lower() != ".gz"]
    last = suffixes[-1] if suffixes else ""
    return {".csv": "csv", ".tsv": "tsv", ".sdf": "sdf"}.get(last, "smi")


def _pick(columns: list[str], wanted: Optional[str], candidates: tuple[str, ...], what: str) -> Optional[str]:
    if wanted is not None:
        if wanted not in columns:
            raise ValueError(f"no column {wanted!r} in the input; its columns are {', '.join(columns)}")
        return wanted
    lowered = {c.lower(): c for c in columns}
    for name in candidates:
        if name in lowered:
            return lowered[name]
    if what == "SMILES":
        raise ValueError(f"no SMILES column found among {', '.join(columns)}; name it with smiles_column")
    return None


def _sdf_records(path: Path, id_property: Optional[str], sanitize: bool = True) -> Iterator[tuple[int, Any, str]]:
    """(record number, RDKit molecule or None, ID) of every record."""
    chem, _, _ = _rdkit()
    opener = gzip.open if path.suffix.lower() == ".gz" else open
    with opener(path, "rb") as stream:
        for number, mol in enumerate(chem.ForwardSDMolSupplier(stream, sanitize=sanitize, removeHs=sanitize), 1):
            mol_id = ""
            if mol is not None:
                name = id_property or "_Name"
                mol_id = mol.GetProp(name).strip() if mol.HasProp(name) else ""
            yield number, mol, mol_id or f"record{number}"


def read_molecules(source: PathLike, smiles_column: Optional[str] = None, id_column: Optional[str] = None,
                   id_property: Optional[str] = None) -> Iterator[Molecule]:
    """Molecules of a SMILES or SDF file: ``.smi`` (SMILES, white space, ID;
    a line without an ID gets its line number), ``.csv``/``.tsv`` with a
    header naming the SMILES and ID columns, or ``.sdf`` (the ID from the
    property ``id_property``, by default the title line; a record without
    one gets ``record<N>``); any of them may be gzip-compressed. Blank lines
    and lines starting with '#' are skipped. An SDF record RDKit cannot read
    comes as a Molecule with empty SMILES and no ``mol``."""
    path = Path(source)
    fmt = _format(path)
    if fmt == "sdf":
        if smiles_column or id_column:
            raise ValueError("SMILES and ID columns are for CSV/TSV input; name an SDF's ID property instead")
        chem, _, _ = _rdkit()
        for number, mol, mol_id in _sdf_records(path, id_property):
            yield Molecule(number, chem.MolToSmiles(mol) if mol is not None else "", mol_id, mol)
        return
    if id_property:
        raise ValueError("an ID property is for SDF input; name a CSV/TSV ID column instead")
    with _open_text(path) as handle:
        if fmt == "smi":
            for number, line in enumerate(handle, 1):
                text = line.strip()
                if not text or text.startswith("#"):
                    continue
                parts = text.split(None, 1)
                mol_id = parts[1].strip() if len(parts) > 1 else f"line{number}"
                yield Molecule(number, parts[0], mol_id)
            return
        reader = csv.DictReader(handle, delimiter="," if fmt == "csv" else "\t")
        columns = list(reader.fieldnames or [])
        smiles_key = _pick(columns, smiles_column, SMILES_COLUMNS, "SMILES")
        id_key = _pick(columns, id_column, ID_COLUMNS, "ID")
        for number, row in enumerate(reader, 2):
            smiles = (row.get(smiles_key) or "").strip()
            if not smiles:
                continue
            mol_id = (row.get(id_key) or "").strip() if id_key else ""
            yield Molecule(number, smiles, mol_id or f"row{number}")


def _id_area_for(longest: int, bits: int) -> int:
    """The smallest ID length, at least the library's default of 15, whose
    records report IDs of `longest` bytes whole, widened to fill the words
    it takes (no wasted bytes)."""
    if longest > MAX_ID_CHARS:
        raise ValueError(f"a molecule ID has {longest} characters; at most {MAX_ID_CHARS} are supported")
    chars = max(15, longest)
    while korvaneLib.RecordLayout.for_new_file(chars, bits).reported_id_bytes < longest:
        chars += 1
    return korvaneLib.RecordLayout.for_new_file(chars, bits).id_words * 8 - 1


@dataclass
class _IdScan:
    longest: int = 0
    repeated: dict[str, list[int]] = field(default_factory=dict)  # ID -> every line naming it, if more than one


def _scan_ids(source: Path, smiles_column: Optional[str], id_column: Optional[str], id_property: Optional[str],
              mol_id_max_chars: Optional[int], bits: int, unit: str) -> _IdScan:
    """One pass over the IDs alone, before anything is written: the longest
    (to size the ID area), repeated ones, and IDs the store cannot hold."""
    if _format(source) == "sdf":
        # Unsanitised parsing is enough for the properties and much cheaper.
        ids: Iterator[tuple[int, str]] = ((n, i) for n, _, i in _sdf_records(source, id_property, sanitize=False))
    else:
        ids = ((m.line, m.mol_id) for m in read_molecules(source, smiles_column, id_column, id_property))
    scan = _IdScan()
    first: dict[str, int] = {}
    # What search reports whole: an ID area given by the caller may hold less
    # than its nominal length.
    limit = MAX_ID_CHARS if mol_id_max_chars is None else min(
        MAX_ID_CHARS, korvaneLib.RecordLayout.for_new_file(mol_id_max_chars, bits).reported_id_bytes)
    with quiet_rdkit():
        for line, mol_id in ids:
            size = len(mol_id.encode())
            if size > limit:
                raise ValueError(f"{unit} {line}: molecule ID {mol_id!r} is longer than {limit} characters")
            if "\0" in mol_id:  # C strings in the store would cut it there
                raise ValueError(f"{unit} {line}: molecule ID {mol_id!r} contains a NUL character")
            scan.longest = max(scan.longest, size)
            earlier = first.setdefault(mol_id, line)
            if earlier != line:
                scan.repeated.setdefault(mol_id, [earlier]).append(line)
    return scan


def _duplicate_error(repeated: dict[str, list[int]], unit: str) -> DuplicateIDError:
    def one(mol_id: str, lines: list[int]) -> str:
        return f"{mol_id!r} on {_where(unit, len(lines), lines[:SHOWN_LINES])}"

    items = list(repeated.items())
    if len(items) == 1:
        return DuplicateIDError(f"duplicate molecule ID {one(*items[0])}")
    shown = "; ".join(one(*item) for item in items[:3])
    more = "; ..." if len(items) > 3 else ""
    return DuplicateIDError(f"{len(items)} duplicate molecule IDs: {shown}{more}")


def _check_target(source: str, target: str, overwrite: bool) -> None:
    if os.path.exists(source) and os.path.exists(target):
        same = os.path.samefile(source, target)
    else:
        same = os.path.realpath(source) == os.path.realpath(target)
    if same:
        raise ValueError(f"the database {target} would replace its own input")
    if os.path.isdir(target):
        raise IsADirectoryError(f"{target} is a directory")
    if os.path.lexists(target) and not overwrite:
        raise FileExistsError(f"{target} already exists; pass overwrite=True to replace it")
    parent = os.path.dirname(target) or "."
    if not os.path.isdir(parent):
        raise FileNotFoundError(f"no such directory: {parent}")


def _file_mode(target: str) -> int:
    """The permissions for the finished database: those of the file it
    replaces, else those any new file gets (mkstemp's are private)."""
    with contextlib.suppress(OSError):
        return os.stat(target).st_mode & 0o7777
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


@contextlib.contextmanager
def quiet_stdout(enabled: bool = True):
    """Sends the native library's progress lines (written to the process's
    standard output) to /dev/null."""
    if not enabled:
        yield
        return
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as devnull:
            os.dup2(devnull.fileno(), 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def build_database(source: PathLike, path: PathLike, *, fp: Union[FingerprintParams, str, None] = None,
                   radius: Optional[int] = None, bits: Optional[int] = None, threshold: float = 0.2,
                   cluster_mode: str = "memory", cluster_parallel: bool = True,
                   mol_id_max_chars: Optional[int] = None, smiles_column: Optional[str] = None,
                   id_column: Optional[str] = None, id_property: Optional[str] = None,
                   duplicates: str = "error", overwrite: bool = False, batch_size: int = 20000, info: str = "",
                   progress: Optional[Callable[[int], None]] = None, verbose: bool = False) -> BuildReport:
    """Builds the database ``path`` from the SMILES or SDF file ``source``:
    fingerprints of the kind ``fp`` (FingerprintParams, or text such as
    "morgan:radius=2,bits=2048", "rdkit:max_path=6", "atompair", "maccs")
    appended in batches of ``batch_size`` molecules, then clustered at
    ``threshold``. Without ``fp``, Morgan fingerprints of ``radius`` (2) and
    ``bits`` (1024); giving ``fp`` with either is an error.

    The database is written to a temporary file beside ``path`` and moved
    into place only once complete, so a failed or interrupted build leaves
    an existing ``path`` as it was; it is replaced only with
    ``overwrite=True``. Unparsable SMILES (unreadable SDF records) are
    counted and skipped. A repeated molecule ID is an error unless
    ``duplicates="keep-first"``, which skips every later occurrence. SMILES
    of more than 1023 bytes are not stored (the molecule is, and is found by
    searches). ``progress`` is called now and then with the number of
    molecules read since its last call."""
    start = time.perf_counter()
    if duplicates not in DUPLICATE_POLICIES:
        raise ValueError(f"duplicates must be 'error' or 'keep-first', not {duplicates!r}")
    src, target = Path(source), os.fspath(path)
    if not src.is_file():
        raise FileNotFoundError(f"no such file: {src}")
    _check_target(os.fspath(src), target, overwrite)
    params = _build_params(fp, radius, bits)
    bits = params.bits
    fingerprinter = Fingerprinter(params)
    unit = "record" if _format(src) == "sdf" else "line"
    scan = _scan_ids(src, smiles_column, id_column, id_property, mol_id_max_chars, bits, unit)
    if scan.repeated and duplicates == "error":
        raise _duplicate_error(scan.repeated, unit)
    if mol_id_max_chars is None:
        mol_id_max_chars = _id_area_for(scan.longest, bits)

    report = BuildReport(path=target, unit=unit)
    directory, name = os.path.split(os.path.abspath(target))
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=f".{name}.tmp-")
    os.close(handle)
    try:
        store = korvaneLib.FingerprintStore(temporary, mol_id_max_chars=mol_id_max_chars, mode="w", fpSize=bits,
                                            fp_params=params.to_json(), info=info, cluster_threshold=threshold,
                                            cluster_mode=cluster_mode, cluster_parallel=cluster_parallel)
        try:
            _fill(store, src, fingerprinter, report, scan, progress, batch_size,
                  smiles_column, id_column, id_property)
            with quiet_stdout(not verbose):
                store.perform_clustering_write()
                # Stored in the file, so every later SMILES lookup loads it instead of scanning.
                store.build_mol_id_index_table()
        finally:
            store.close()
        os.chmod(temporary, _file_mode(target))
        # A reader holding the old file open keeps reading the old file.
        os.replace(temporary, target)
    except BaseException:  # KeyboardInterrupt too: no half-built file is left behind
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    report.seconds = time.perf_counter() - start
    return report


def _build_params(fp: Union[FingerprintParams, str, None], radius: Optional[int],
                  bits: Optional[int]) -> FingerprintParams:
    if fp is None:
        return FingerprintParams(radius=2 if radius is None else radius, bits=1024 if bits is None else bits)
    if radius is not None or bits is not None:
        # Two sources for one setting: which one the caller meant is a guess.
        raise ValueError("give the radius and bits inside fp (e.g. 'morgan:radius=3,bits=2048'), not beside it")
    if isinstance(fp, str):
        return FingerprintParams.parse(fp)
    if not isinstance(fp, FingerprintParams):
        raise TypeError(f"fp is FingerprintParams or text such as 'morgan:radius=2', not {type(fp).__name__}")
    return fp


def _fill(store: Any, source: Path, fingerprinter: Fingerprinter, report: BuildReport, scan: _IdScan,
          progress: Optional[Callable[[int], None]], batch_size: int, smiles_column: Optional[str],
          id_column: Optional[str], id_property: Optional[str]) -> None:
    """Appends every molecule of ``source`` to ``store``, counting problems in ``report``."""
    def note(lines: list[int], line: int) -> None:
        if len(lines) < SHOWN_LINES:
            lines.append(line)

    batch: list[tuple[str, str, str]] = []  # (ID, bit string, SMILES), the order append_fingerprints takes
    stored_repeated: set[str] = set()  # IDs of scan.repeated already stored
    unreported = 0
    with quiet_rdkit():
        for mol in read_molecules(source, smiles_column, id_column, id_property):
            unreported += 1
            if progress and unreported == 1000:
                progress(unreported)
                unreported = 0
            if mol.mol_id in scan.repeated and mol.mol_id in stored_repeated:
                report.duplicates += 1
                note(report.duplicate_lines, mol.line)
                continue
            fp = fingerprinter.mol_bit_string(mol.mol) if mol.mol is not None else fingerprinter.bit_string(mol.smiles)
            if fp is None:
                report.failed += 1
                note(report.failed_lines, mol.line)
                continue
            if mol.mol_id in scan.repeated:
                stored_repeated.add(mol.mol_id)
            smiles = mol.smiles
            if len(smiles.encode()) > MAX_SMILES_BYTES:
                # Stored empty either way; passing "" spares a warning per molecule.
                report.long_smiles += 1
                note(report.long_smiles_lines, mol.line)
                smiles = ""
            batch.append((mol.mol_id, fp, smiles))
            if len(batch) >= batch_size:
                store.append_fingerprints(batch)
                report.molecules += len(batch)
                batch = []
    if progress and unreported:
        progress(unreported)
    if batch:
        store.append_fingerprints(batch)
        report.molecules += len(batch)
    if not report.molecules:
        problem = (f"{report._failed_words()} ({report._where(report.failed, report.failed_lines)})"
                   if report.failed else "it holds no molecules")
        raise ValueError(f"no molecule could be read from {source}: {problem}")

