"""Building a database from SMILES files."""
from __future__ import annotations

import contextlib
import csv
import gzip
import io
import os
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator, Optional, Union

import korvaneLib

from .fingerprints import Fingerprinter, FingerprintParams, quiet_rdkit

PathLike = Union[str, os.PathLike]
SMILES_COLUMNS = ("smiles", "canonical_smiles", "smi")
ID_COLUMNS = ("id", "mol_id", "molecule_id", "name", "chembl_id", "compound_id", "zinc_id")
MAX_ID_CHARS = 63


@dataclass
class Molecule:
    line: int  # line (or row) number in the source, from 1
    smiles: str
    mol_id: str


@dataclass
class BuildReport:
    path: str
    molecules: int = 0
    failed: int = 0
    failed_lines: list[int] = field(default_factory=list)
    seconds: float = 0.0

    def summary(self) -> str:
        text = f"{self.molecules} molecules in {self.path} ({self.seconds:.1f} s)"
        if self.failed:
            lines = ", ".join(map(str, self.failed_lines))
            more = ", ..." if self.failed > len(self.failed_lines) else ""
            text += f"; {self.failed} unparsable SMILES skipped (lines {lines}{more})"
        return text


def _open_text(path: Path) -> io.TextIOBase:
    if path.suffix == ".gz":
        return io.TextIOWrapper(gzip.open(path, "rb"), encoding="utf-8")
    return open(path, encoding="utf-8", newline="")


def _format(path: Path) -> str:
    suffixes = [s.lower() for s in path.suffixes if s.lower() != ".gz"]
    last = suffixes[-1] if suffixes else ""
    return {".csv": "csv", ".tsv": "tsv"}.get(last, "smi")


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


def read_molecules(source: PathLike, smiles_column: Optional[str] = None,
                   id_column: Optional[str] = None) -> Iterator[Molecule]:
    """Molecules of a SMILES file: ``.smi`` (SMILES, white space, ID; a line
    without an ID gets its line number), or ``.csv``/``.tsv`` with a header
    naming the SMILES and ID columns; any of them may be gzip-compressed.
    Blank lines and lines starting with '#' are skipped."""
    path = Path(source)
    fmt = _format(path)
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


def _id_area_for(longest: int) -> int:
    """The smallest ID length of the form 8k - 1 (no wasted bytes) that holds
    every ID, and at least the library's default of 15."""
    if longest > MAX_ID_CHARS:
        raise ValueError(f"a molecule ID has {longest} characters; at most {MAX_ID_CHARS} are supported")
    return max(15, (longest + 8) // 8 * 8 - 1)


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


def build_database(source: PathLike, path: PathLike, *, radius: int = 2, bits: int = 1024,
                   threshold: float = 0.2, cluster_mode: str = "memory", cluster_parallel: bool = True,
                   mol_id_max_chars: Optional[int] = None, smiles_column: Optional[str] = None,
                   id_column: Optional[str] = None, batch_size: int = 20000, info: str = "",
                   progress: Optional[Callable[[int], None]] = None, verbose: bool = False) -> BuildReport:
    """Builds the database ``path`` from the SMILES file ``source``: Morgan
    fingerprints (``radius``, ``bits``) appended in batches of ``batch_size``
    molecules, then clustered at ``threshold``. Unparsable SMILES are counted
    and skipped. ``progress`` is called now and then with the number of
    molecules read since its last call."""
    start = time.perf_counter()
    params = FingerprintParams(radius=radius, bits=bits)
    fingerprinter = Fingerprinter(params)
    if mol_id_max_chars is None:
        longest = max((len(m.mol_id.encode()) for m in read_molecules(source, smiles_column, id_column)), default=0)
        mol_id_max_chars = _id_area_for(longest)
    report = BuildReport(path=os.fspath(path))
    store = korvaneLib.FingerprintStore(os.fspath(path), mol_id_max_chars=mol_id_max_chars, mode="w", fpSize=bits,
                                        fp_params=params.to_json(), info=info, cluster_threshold=threshold,
                                        cluster_mode=cluster_mode, cluster_parallel=cluster_parallel)
    try:
        batch: list[tuple[str, str, str]] = []
        unreported = 0
        with quiet_rdkit():
            for mol in read_molecules(source, smiles_column, id_column):
                unreported += 1
                if progress and unreported == 1000:
                    progress(unreported)
                    unreported = 0
                if len(mol.mol_id.encode()) > mol_id_max_chars:
                    raise ValueError(f"line {mol.line}: molecule ID {mol.mol_id!r} is longer than "
                                     f"{mol_id_max_chars} characters")
                fp = fingerprinter.bit_string(mol.smiles)
                if fp is None:
                    report.failed += 1
                    if len(report.failed_lines) < 5:
                        report.failed_lines.append(mol.line)
                else:
                    batch.append((mol.mol_id, fp, mol.smiles))
                if len(batch) >= batch_size:
                    store.append_fingerprints(batch)
                    report.molecules += len(batch)
                    batch = []
        if progress and unreported:
            progress(unreported)
        if batch:
            store.append_fingerprints(batch)
            report.molecules += len(batch)
        with quiet_stdout(not verbose):
            store.perform_clustering_write()
            # Stored in the file, so every later SMILES lookup loads it instead of scanning.
            store.build_mol_id_index_table()
    finally:
        store.close()
    report.seconds = time.perf_counter() - start
    return report
