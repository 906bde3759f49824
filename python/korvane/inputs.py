"""Everything a build or an addition reads: SMILES, CSV/TSV and SDF files,
chemfp's FPS files of fingerprints computed elsewhere, Python iterables of
(ID, molecule or fingerprint) pairs and pandas DataFrames, as Molecules;
the scan of their IDs that comes before anything is written; and cheap
counts of an input's size for progress bars."""
from __future__ import annotations

import contextlib
import csv
import gzip
import io
import itertools
import math
import os
import re
import sys
import zlib
from collections.abc import Collection, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator, Optional, Union

import korvaneLib

from .fingerprints import MACCS_BITS, MACCS_KEYS, FingerprintParams, _rdkit, quiet_rdkit

PathLike = Union[str, os.PathLike]
MAX_BITS = korvaneLib.RecordLayout.max_fp_words * 64
# chemfp's FPS encoding: bit i is bit (i % 8) of byte i // 8, so each byte
# lists its bits lowest first.
_BYTE_BITS = tuple(format(b, "08b")[::-1] for b in range(256))
_HEX = re.compile(r"[0-9A-Fa-f]+")
_CHUNK = 1 << 20


def whole_words(bits: int) -> int:
    """``bits`` rounded up to whole 64-bit words: the store holds nothing smaller."""
    return -(-bits // 64) * 64


def open_text(path: Path) -> io.TextIOBase:
    """A text stream of a file, gzip-compressed when its name ends in .gz.
    utf-8-sig: spreadsheet exports start with a byte-order mark."""
    if path.suffix.lower() == ".gz":
        return io.TextIOWrapper(gzip.open(path, "rb"), encoding="utf-8-sig", newline="")
    return open(path, encoding="utf-8-sig", newline="")


def _open_binary(path: Path):
    return gzip.open(path, "rb") if path.suffix.lower() == ".gz" else open(path, "rb")


class SettingError(ValueError):
    """A mistake in a setting, said twice: ``str()`` names Python keywords
    (``mol_id_max_chars``), ``command_line`` the command line's options
    (``--id-chars``)."""

    def __init__(self, message: str, command_line: Optional[str] = None):
        # Both in args: the error crosses process boundaries pickled.
        super().__init__(message, command_line or message)

    def __str__(self) -> str:
        return self.args[0]

    @property
    def command_line(self) -> str:
        return self.args[1]


# What gzip raises for a stream cut short or damaged.
DAMAGED = (EOFError, gzip.BadGzipFile, zlib.error)


def text_lines(path: Path) -> Iterator[str]:
    """The lines of a text file (see ``open_text``), line ends kept. Bytes
    that are not UTF-8, and a gzip stream cut short or damaged, raise
    ValueError naming the file and the line."""
    try:
        with open_text(path) as handle:
            yield from handle
    except UnicodeDecodeError:
        # The decoder reads ahead of the lines handed out: find the line itself.
        line, column, byte = _first_undecodable(path)
        raise ValueError(f"{path}: line {line}: byte 0x{byte:02x} (column {column}) is not UTF-8 text; "
                         "save the file as UTF-8") from None
    except DAMAGED as exc:
        raise damaged(path, "line", exc) from None


def damaged(path: Path, unit: str, exc: BaseException) -> ValueError:
    """The error for a gzip stream that ``exc`` found cut short or damaged,
    naming the line (or SDF record) where the readable part ends."""
    needle = b"\n$$$$" if unit == "record" else b"\n"
    return ValueError(f"{path}: {unit} {_count(path, needle, tolerant=True)[0] + 1}: the gzip-compressed data "
                      f"ends early or is damaged there ({exc})")


def _first_undecodable(path: Path) -> tuple[int, int, int]:
    """(line, column, byte) of the first byte that is not UTF-8, from 1."""
    number = 0
    with _open_binary(path) as stream:
        for number, line in enumerate(stream, 1):
            if number == 1 and line.startswith(b"\xef\xbb\xbf"):
                line = line[3:]
            try:
                line.decode("utf-8")
            except UnicodeDecodeError as exc:
                return number, len(line[:exc.start].decode("utf-8")) + 1, line[exc.start]
    return number, 1, 0  # not reached: the decoder found one


# ---------------------------------------------------------------- FPS files

@dataclass
class FpsHeader:
    """The header of an FPS file: its ``#key=value`` metadata and the number
    of header lines (the ``#FPS1`` version line included)."""

    metadata: dict[str, str]
    lines: int

    @property
    def num_bits(self) -> Optional[int]:
        text = self.metadata.get("num_bits")
        return int(text) if text is not None else None

    @property
    def type(self) -> Optional[str]:
        return self.metadata.get("type")


def read_fps_header(path: Path) -> FpsHeader:
    """The header lines at the top of an FPS file (each starts with '#').
    Lines that are neither the version line nor ``#key=value`` are ignored,
    as the format lets writers add lines readers do not know."""
    metadata: dict[str, str] = {}
    lines = 0
    with contextlib.closing(text_lines(path)) as handle:
        for line in handle:
            if not line.startswith("#"):
                break
            lines += 1
            key, equals, value = line[1:].partition("=")
            if equals and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", key):
                metadata[key] = value.strip()
    text = metadata.get("num_bits")
    if text is not None and not (text.isdigit() and 0 < int(text) and whole_words(int(text)) <= MAX_BITS):
        raise ValueError(f"{path}: #num_bits={text} is not a whole number of bits from 1 to {MAX_BITS}")
    return FpsHeader(metadata, lines)


# chemfp's type names of RDKit fingerprints the package makes bit for bit:
# (kind, chemfp setting -> option, settings the package's generators fix
# (the one value accepted when named), settings that must be named).
# Anything else in a #type text leaves the kind unknown.
_FPS_TYPES: dict[str, tuple[str, dict[str, str], dict[str, str], tuple[str, ...]]] = {
    "RDKit-Morgan": ("morgan", {"radius": "radius", "fpSize": "bits", "useFeatures": "features",
                                "useChirality": "chirality", "includeChirality": "chirality",
                                "countSimulation": "counts"},
                     {"useBondTypes": "1", "includeRedundantEnvironments": "0"}, ("radius", "fpSize")),
    "RDKit-Fingerprint": ("rdkit", {"minPath": "min_path", "maxPath": "max_path", "fpSize": "bits",
                                    "countSimulation": "counts"},
                          {"nBitsPerHash": "2", "useHs": "1", "branchedPaths": "1", "useBondOrder": "1"},
                          ("minPath", "maxPath", "fpSize", "nBitsPerHash")),
    "RDKit-AtomPair": ("atompair", {"fpSize": "bits", "nBitsPerEntry": "counts", "countSimulation": "counts"},
                       {"minLength": "1", "maxLength": "30", "includeChirality": "0", "use2D": "1"}, ("fpSize",)),
    "RDKit-Torsion": ("torsion", {"fpSize": "bits", "nBitsPerEntry": "counts", "countSimulation": "counts"},
                      {"targetSize": "4", "includeChirality": "0"}, ("fpSize",)),
    "RDKit-MACCS166": ("maccs", {}, {}, ()),
}
_NUMBER_OPTIONS = ("radius", "bits", "min_path", "max_path")


def fps_type_params(text: Optional[str]) -> Optional[FingerprintParams]:
    """The package's parameters for an FPS header's ``#type`` text, e.g.
    ``RDKit-Morgan/1 radius=2 fpSize=2048 useFeatures=0 useChirality=0
    useBondTypes=1``, when it names an RDKit fingerprint that the package
    makes bit for bit; None for any other text (another toolkit, a setting
    the package's generators do not take, a value it cannot read)."""
    if not text or not text.split():
        return None
    name, *settings = text.split()
    rule = _FPS_TYPES.get(name.split("/", 1)[0])
    if rule is None:
        return None
    kind, options, fixed, required = rule
    values: dict[str, str] = {}
    for item in settings:
        key, equals, value = item.partition("=")
        if not equals or key in values:
            return None
        values[key] = value
    if any(key not in values for key in required):
        return None
    chosen: dict[str, Any] = {}
    for key, value in values.items():
        if key in fixed:
            if value != fixed[key]:
                return None
            continue
        option = options.get(key)
        if option is None or option in chosen:
            return None
        if key == "nBitsPerEntry":  # RDKit's count simulation sets up to 4 bits per entry
            if value not in ("1", "4"):
                return None
            chosen[option] = value == "4"
        elif option in _NUMBER_OPTIONS:
            if not value.isdigit():
                return None
            chosen[option] = int(value)
        else:
            if value not in ("0", "1"):
                return None
            chosen[option] = value == "1"
    if kind in ("atompair", "torsion") and "counts" not in chosen:
        return None  # chemfp's default has changed between versions: a guess could be wrong
    try:
        return FingerprintParams(kind=kind, **chosen)
    except ValueError:
        return None


@dataclass
class FpsLayout:
    """How the fingerprints of an FPS file are stored."""

    num_bits: int  # as the file has them
    shift: int = 0  # 1 when 166 MACCS keys (chemfp's layout, key 1 in bit 0) move to RDKit's (bit 0 unused)

    @property
    def bits(self) -> int:
        return whole_words(self.num_bits + self.shift)


def fps_num_bits(path: Path, header: FpsHeader) -> int:
    """The file's fingerprint length: ``#num_bits``, else that of the first
    record's hex digits; 0 for a file without records."""
    if header.num_bits is not None:
        return header.num_bits
    with contextlib.closing(text_lines(path)) as handle:
        for number, line in enumerate(handle, 1):
            if number <= header.lines or not line.strip():
                continue
            digits = _split_record(line.rstrip("\r\n"))[0]
            if not _HEX.fullmatch(digits) or len(digits) % 2:
                raise ValueError(f"line {number}: {_short(digits)!r} is not a hex-encoded fingerprint")
            return len(digits) * 4
    return 0


def _split_record(text: str) -> tuple[str, str]:
    # The fingerprint and the ID are separated by a tab; further tab-separated
    # fields are ignored. A line without a tab is split at its first white space.
    digits, tab, rest = text.partition("\t")
    if not tab:
        parts = text.split(None, 1)
        digits, rest = (parts[0], parts[1]) if len(parts) == 2 else (text.strip(), "")
    return digits.strip(), rest.split("\t", 1)[0].strip()


def _short(text: str) -> str:
    return text if len(text) <= 40 else text[:37] + "..."


def fps_records(path: Path, header: FpsHeader, layout: FpsLayout,
                decode: bool = True) -> Iterator[tuple[int, str, Optional[str]]]:
    """(line number, ID, bit string) of every record, the bit string padded
    with zeros to whole 64-bit words (None unless ``decode``). A record
    without an ID is called ``line<N>``. Raises ValueError naming the line
    for anything that is not a fingerprint of the file's length."""
    digits_wanted = -(-layout.num_bits // 8) * 2
    spare = digits_wanted * 4 - layout.num_bits  # bits of the last byte beyond num_bits
    padding = "0" * (layout.bits - layout.num_bits - layout.shift)
    with contextlib.closing(text_lines(path)) as handle:
        for number, line in enumerate(handle, 1):
            if number <= header.lines:
                continue
            text = line.rstrip("\r\n")
            if not text.strip():
                continue
            if text.startswith("#"):
                # A header inside the records: FPS files joined end to end,
                # perhaps of other lengths.
                raise ValueError(f"line {number}: a header line after the fingerprints began")
            digits, mol_id = _split_record(text)
            if not _HEX.fullmatch(digits):
                raise ValueError(f"line {number}: {_short(digits)!r} is not a hex-encoded fingerprint")
            if len(digits) != digits_wanted:
                raise ValueError(f"line {number}: the fingerprint has {len(digits)} hex digits; "
                                 f"{layout.num_bits}-bit fingerprints have {digits_wanted}")
            data = bytes.fromhex(digits)
            if spare and data[-1] >> (8 - spare):
                raise ValueError(f"line {number}: the fingerprint sets bits beyond its {layout.num_bits}")
            bits = None
            if decode:
                bits = "0" * layout.shift + "".join([_BYTE_BITS[b] for b in data])[:layout.num_bits] + padding
            yield number, mol_id or f"line{number}", bits


# ---------------------------------------------------------------- iterables and DataFrames

def is_dataframe(value: Any) -> bool:
    # Only a pandas that is already imported can have made it.
    pandas = sys.modules.get("pandas")
    return pandas is not None and isinstance(value, pandas.DataFrame)


def missing(value: Any) -> bool:
    """None, NaN, pandas' NA or NaT, or the empty text: no value."""
    if value is None or (isinstance(value, str) and not value.strip()):
        return True
    if isinstance(value, float):
        return math.isnan(value)
    return type(value).__name__ in ("NAType", "NaTType")


def _id_text(value: Any) -> str:
    if missing(value):
        return ""
    if isinstance(value, bytes):
        value = value.decode()
    return str(value).strip()


def is_fingerprint(value: Any) -> bool:
    """A bit string of 0s and 1s (text or bytes) or an RDKit bit vector."""
    if isinstance(value, (bytes, bytearray)):
        value = bytes(value).decode(errors="replace")
    if isinstance(value, str):
        return bool(value) and set(value) <= {"0", "1"}
    return hasattr(value, "ToBitString")


def fingerprint_bits(value: Any, bits: int, maccs: bool) -> str:
    """The bit string of a fingerprint value (see ``is_fingerprint``) for a
    database of ``bits``-bit fingerprints. RDKit's 167-bit MACCS vectors are
    padded with zeros as the package's MACCS fingerprints are, in MACCS
    databases alone; any other length is refused with ValueError."""
    if isinstance(value, (bytes, bytearray)):
        value = bytes(value).decode()
    text = value if isinstance(value, str) else value.ToBitString()
    if maccs and len(text) == MACCS_KEYS and bits == MACCS_BITS:
        return text + "0" * (MACCS_BITS - MACCS_KEYS)
    if len(text) != bits:
        raise ValueError(f"the fingerprint has {len(text)} bits; the database holds {bits}-bit fingerprints")
    return text


class ItemSource:
    """The (number, ID, value) entries of an iterable of (ID, value) pairs or
    of a DataFrame, readable more than once. ``unit`` names what the numbers
    count ("item" or "row", from 1); a missing ID becomes ``<unit><N>``."""

    def __init__(self, source: Any, smiles_column: Optional[str] = None, mol_column: Optional[str] = None,
                 fp_column: Optional[str] = None, id_column: Optional[str] = None,
                 smiles_names: tuple[str, ...] = (), id_names: tuple[str, ...] = ()):
        self._columns: Optional[tuple[Any, Any]] = None
        if is_dataframe(source):
            self.unit, self.name = "row", "the DataFrame"
            self._frame = source
            self._columns = _frame_columns(source, smiles_column, mol_column, fp_column, id_column,
                                           smiles_names, id_names)
            self.total: Optional[int] = len(source)
            return
        if smiles_column or mol_column or fp_column or id_column:
            raise ValueError("smiles_column, mol_column, fp_column and id_column name the columns of a CSV/TSV "
                             "file or a DataFrame; an iterable gives (ID, molecule) pairs")
        self.unit, self.name = "item", "the iterable"
        if isinstance(source, Mapping):
            source = source.items()
        if not isinstance(source, Collection):
            # The IDs are all read before anything is written, so a one-pass
            # iterator is held in a list.
            source = list(source)
        self._items: Collection = source
        self.total = len(source)

    def entries(self) -> Iterator[tuple[int, str, Any]]:
        if self._columns is not None:
            ids, values = self._columns
            pairs: Iterable = zip(ids if ids is not None else _nones(), values)
        else:
            pairs = self._items
        for number, pair in enumerate(pairs, 1):
            try:
                mol_id, value = pair
            except (TypeError, ValueError):
                raise TypeError(f"item {number} is not an (ID, molecule) pair: {_short(repr(pair))}") from None
            yield number, _id_text(mol_id) or f"{self.unit}{number}", value


def _nones() -> Iterator[None]:
    while True:
        yield None


def _frame_columns(frame: Any, smiles_column: Optional[str], mol_column: Optional[str], fp_column: Optional[str],
                   id_column: Optional[str], smiles_names: tuple[str, ...],
                   id_names: tuple[str, ...]) -> tuple[Any, Any]:
    columns = list(frame.columns)
    listed = ", ".join(map(str, columns))

    def named(name: Any) -> Any:
        if name not in columns:
            raise ValueError(f"no column {name!r} in the DataFrame; its columns are {listed}")
        return frame[name]

    given = [name for name in (smiles_column, mol_column, fp_column) if name is not None]
    if len(given) > 1:
        raise ValueError("name one structure column: smiles_column, mol_column or fp_column")
    lowered = {str(c).lower(): c for c in columns}
    if given:
        values = named(given[0])
    else:
        found = next((lowered[n] for n in smiles_names if n in lowered), None)
        if found is None:
            raise ValueError(f"no SMILES column found among {listed}; name one with smiles_column, "
                             "mol_column (RDKit molecules) or fp_column (fingerprints)")
        values = frame[found]
    if id_column is not None:
        ids = named(id_column)
    else:
        found = next((lowered[n] for n in id_names if n in lowered), None)
        ids = frame[found] if found is not None else None
    return ids, values


# ---------------------------------------------------------------- sizes, for progress bars

def count_lines(path: Path) -> int:
    """Lines of a text file (a last line without a newline counts), by
    counting newline bytes: cheap next to reading the molecules."""
    count, last = _count(path, b"\n")
    return count + (last != b"\n")


def count_sdf_records(path: Path) -> int:
    """Records of an SDF file: the lines starting with "$$$$" that end them."""
    return _count(path, b"\n$$$$")[0]


def _count(path: Path, needle: bytes, tolerant: bool = False) -> tuple[int, bytes]:
    """How often ``needle`` occurs in the file's bytes, and the last byte.
    A needle of more than a newline also counts at the very start (a "$$$$"
    on the first line). ``tolerant``: count the bytes before a gzip stream
    is cut short or damaged instead of raising."""
    keep = len(needle) - 1  # bytes of a needle that a chunk's end may cut
    count, tail, last = 0, b"\n"[:keep], b"\n"
    try:
        with _open_binary(path) as stream:
            # read1 hands out every byte decompressed before the damage.
            while chunk := stream.read1(_CHUNK):
                data = tail + chunk
                count += data.count(needle)
                tail, last = data[-keep:] if keep else b"", chunk[-1:]
    except DAMAGED:
        if not tolerant:
            raise
    return count, last


def input_total(path: Path, fmt: str, header_lines: int = 0) -> Optional[int]:
    """How many positions (lines, rows or records) the reader of a file
    walks through, counted cheaply; None when the file cannot be read."""
    try:
        if fmt == "sdf":
            return count_sdf_records(path)
        lines = count_lines(path)
    except (OSError, *DAMAGED):
        return None
    return max(lines - (1 if fmt in ("csv", "tsv") else header_lines), 0)


# ---------------------------------------------------------------- molecules of any input, and their IDs

SMILES_COLUMNS = ("smiles", "canonical_smiles", "smi")
ID_COLUMNS = ("id", "mol_id", "molecule_id", "name", "chembl_id", "compound_id", "zinc_id")

# The longest ID a store holds, from the native record layout.
MAX_ID_CHARS = korvaneLib.RecordLayout.max_table_id_bytes
SHOWN_LINES = 5  # line numbers kept per kind of problem for reports


@dataclass
class Molecule:
    line: int  # line (or row, or SDF record) number in the source, from 1
    smiles: str  # "" for an SDF record RDKit cannot read
    mol_id: str
    mol: Any = field(default=None, repr=False, compare=False)  # the RDKit molecule of an SDF record
    fp: Optional[str] = field(default=None, repr=False)  # a fingerprint read as such (FPS), as a bit string
    # Set by ``fingerprinted`` for a molecule it could not fingerprint (unparsable SMILES, unreadable record).
    failed: bool = field(default=False, repr=False, compare=False)


def _where(unit: str, count: int, lines: list[int]) -> str:
    more = ", ..." if count > len(lines) else ""
    return f"{unit}{'s' * (count > 1)} {', '.join(map(str, lines))}{more}"


class DuplicateIDError(ValueError):
    """The source names one molecule ID more than once."""


def _format(path: Path) -> str:
    suffixes = [s.lower() for s in path.suffixes if s.lower() != ".gz"]
    last = suffixes[-1] if suffixes else ""
    return {".csv": "csv", ".tsv": "tsv", ".sdf": "sdf", ".fps": "fps"}.get(last, "smi")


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
        found = f"no SMILES column found among {', '.join(columns)}; name it with"
        raise SettingError(f"{found} smiles_column", f"{found} --smiles-column")
    return None


def _delimiter(header: str) -> str:
    """The delimiter of a CSV file, from its header line: the one of ',',
    ';' and tab that splits it into the most columns (spreadsheets set to
    languages that write decimal commas export ';'); ',' when none does."""
    counts = {d: len(next(csv.reader([header], delimiter=d), [])) for d in (",", ";", "\t")}
    return max(counts, key=lambda d: counts[d])  # the first of equals: ','


def _sdf_records(path: Path, id_property: Optional[str], sanitize: bool = True) -> Iterator[tuple[int, Any, str]]:
    """(record number, RDKit molecule or None, ID) of every record."""
    chem, _, _ = _rdkit()
    number = 0
    try:
        with _open_binary(path) as stream:
            for number, mol in enumerate(chem.ForwardSDMolSupplier(stream, sanitize=sanitize, removeHs=sanitize),
                                         1):
                mol_id = ""
                if mol is not None:
                    name = id_property or "_Name"
                    try:
                        mol_id = mol.GetProp(name).strip() if mol.HasProp(name) else ""
                    except UnicodeDecodeError as exc:
                        raise ValueError(f"{path}: record {number}: its {'title' if name == '_Name' else name} "
                                         f"holds byte 0x{exc.object[exc.start]:02x}, which is not UTF-8 text; save "
                                         "the file as UTF-8") from None
                yield number, mol, mol_id or f"record{number}"
    except SystemError as exc:
        # RDKit reads the stream itself and reports gzip's error as its cause.
        if not isinstance(exc.__cause__, DAMAGED):
            raise
        raise damaged(path, "record", exc.__cause__) from None
    except DAMAGED as exc:
        raise damaged(path, "record", exc) from None


def read_molecules(source: PathLike, smiles_column: Optional[str] = None, id_column: Optional[str] = None,
                   id_property: Optional[str] = None) -> Iterator[Molecule]:
    """Molecules of a SMILES or SDF file: ``.smi`` (SMILES, white space, ID;
    a line without an ID gets its line number), ``.csv``/``.tsv`` with a
    header naming the SMILES and ID columns, or ``.sdf`` (the ID from the
    property ``id_property``, by default the title line; a record without
    one gets ``record<N>``), or chemfp's ``.fps`` (a fingerprint in hex, a
    tab, the ID: Molecules with ``fp`` and no SMILES, see ``fps_molecules``);
    any of them may be gzip-compressed. Blank lines and lines starting with
    '#' are skipped. An SDF record RDKit cannot read comes as a Molecule
    with empty SMILES and no ``mol``."""
    path = Path(source)
    fmt = _format(path)
    if fmt == "sdf":
        if smiles_column or id_column:
            raise ValueError("SMILES and ID columns are for CSV/TSV input; name an SDF's ID property instead")
        chem, _, _ = _rdkit()
        for number, mol, mol_id in _sdf_records(path, id_property):
            yield Molecule(number, chem.MolToSmiles(mol) if mol is not None else "", mol_id, mol)
        return
    if fmt == "fps":
        if smiles_column or id_column or id_property:
            raise ValueError("an FPS file names each fingerprint's ID itself: it has no columns or properties")
        yield from fps_molecules(path)
        return
    if id_property:
        raise ValueError("an ID property is for SDF input; name a CSV/TSV ID column instead")
    with contextlib.closing(text_lines(path)) as lines:
        if fmt == "smi":
            for number, line in enumerate(lines, 1):
                text = line.strip()
                if not text or text.startswith("#"):
                    continue
                parts = text.split(None, 1)
                mol_id = parts[1].strip() if len(parts) > 1 else f"line{number}"
                yield Molecule(number, parts[0], mol_id)
            return
        header = next(lines, "")
        reader = csv.DictReader(itertools.chain([header], lines),
                                delimiter=_delimiter(header) if fmt == "csv" else "\t")
        columns = list(reader.fieldnames or [])
        smiles_key = _pick(columns, smiles_column, SMILES_COLUMNS, "SMILES")
        id_key = _pick(columns, id_column, ID_COLUMNS, "ID")
        try:
            # Rows are numbered from 1 for their IDs, as a DataFrame's are;
            # problems are reported by line, as in every other file.
            for row_number, row in enumerate(reader, 1):
                smiles = (row.get(smiles_key) or "").strip()
                mol_id = (row.get(id_key) or "").strip() if id_key else ""
                # An empty SMILES cell is an unreadable molecule, counted as such.
                yield Molecule(reader.line_num, smiles, mol_id or f"row{row_number}")
        except csv.Error as exc:
            # The csv module refuses some lines itself (a field beyond its size
            # limit; on Python 3.10 a NUL): say where, as for every other input error.
            raise ValueError(f"{path}: line {reader.reader.line_num}: {exc}") from None


def _maccs_shift(num_bits: int, kind: Optional[FingerprintParams]) -> int:
    # 166 MACCS keys are chemfp's layout (key 1 in bit 0); RDKit's, which the
    # package's MACCS fingerprints and queries use, has 167 bits, bit 0 unused.
    return 1 if kind is not None and kind.kind == "maccs" and num_bits == MACCS_KEYS - 1 else 0


def fps_molecules(source: PathLike, fp: Optional[FingerprintParams] = None) -> Iterator[Molecule]:
    """The fingerprints of an FPS file as Molecules (``fp`` set, no SMILES),
    each padded with zeros to whole 64-bit words: ``#num_bits`` (else the
    first record's length) bits, bit i being bit (i % 8) of byte i // 8 as
    chemfp encodes them. 166 MACCS keys (``#type=RDKit-MACCS166``, or ``fp``
    naming MACCS keys) move up one bit to RDKit's 167-bit layout, as the
    package's MACCS fingerprints are. Raises ValueError naming the line of a
    record that is not a hex fingerprint of the file's length."""
    path = Path(source)
    header = read_fps_header(path)
    num_bits = fps_num_bits(path, header)
    layout = FpsLayout(num_bits, _maccs_shift(num_bits, fp or fps_type_params(header.type)))
    for number, mol_id, bits in fps_records(path, header, layout):
        yield Molecule(number, "", mol_id, fp=bits)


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


def _file_ids(source: Path, smiles_column: Optional[str], id_column: Optional[str],
              id_property: Optional[str]) -> Iterator[tuple[int, str]]:
    """(line or record number, ID) of every molecule of a file."""
    fmt = _format(source)
    if fmt == "sdf":
        # Unsanitised parsing is enough for the properties and much cheaper.
        return ((n, i) for n, _, i in _sdf_records(source, id_property, sanitize=False))
    return ((m.line, m.mol_id) for m in read_molecules(source, smiles_column, id_column, id_property))


@contextlib.contextmanager
def _quiet_rdkit():
    """quiet_rdkit where RDKit is installed: FPS files and bit strings build without it."""
    try:
        import rdkit  # noqa: F401
    except ImportError:
        yield
        return
    with quiet_rdkit():
        yield


def _scan_id_pairs(ids: Iterable[tuple[int, str]], mol_id_max_chars: Optional[int], bits: int,
                   unit: str, chosen: bool = False) -> _IdScan:
    """One pass over the (number, ID) pairs of an input, before anything is
    written: the longest ID (to size the ID area), repeated ones, and IDs
    the store cannot hold. ``mol_id_max_chars`` is the caller's choice
    (``chosen``, a build) or a database's."""
    scan = _IdScan()
    first: dict[str, int] = {}
    # What search reports whole: an ID area given by the caller may hold less
    # than its nominal length.
    limit = MAX_ID_CHARS if mol_id_max_chars is None else min(
        MAX_ID_CHARS, korvaneLib.RecordLayout.for_new_file(mol_id_max_chars, bits).reported_id_bytes)
    with _quiet_rdkit():
        for line, mol_id in ids:
            size = len(mol_id.encode())
            if size > limit:
                raise _id_too_long(f"{unit} {line}: molecule ID {mol_id!r}", size, limit, mol_id_max_chars, bits,
                                   chosen)
            problem = korvaneLib.RecordLayout.id_problem(mol_id)  # the store's own rule
            if problem:
                raise ValueError(f"{unit} {line}: molecule ID {mol_id!r} {problem}")
            scan.longest = max(scan.longest, size)
            earlier = first.setdefault(mol_id, line)
            if earlier != line:
                scan.repeated.setdefault(mol_id, [earlier]).append(line)
    return scan


def _id_too_long(which: str, size: int, limit: int, id_chars: Optional[int], bits: int,
                 chosen: bool) -> ValueError:
    if size > MAX_ID_CHARS or id_chars is None:
        return ValueError(f"{which} is longer than {MAX_ID_CHARS} characters, the most a database holds")
    need = id_chars + 1
    while korvaneLib.RecordLayout.for_new_file(need, bits).reported_id_bytes < size:
        need += 1

    def said(option: Callable[[int], str]) -> str:
        if chosen:
            return (f"{which} is longer than {limit} characters, the most {option(id_chars)} keeps whole; give "
                    f"{option(need)} or more, or leave it out to fit the longest ID")
        return (f"{which} is longer than {limit} characters, the most this database holds; build it again with "
                f"{option(need)} or more to hold it")

    return SettingError(said(lambda n: f"mol_id_max_chars={n}"), said(lambda n: f"--id-chars {n}"))


def _duplicate_error(repeated: dict[str, list[int]], unit: str) -> DuplicateIDError:
    def one(mol_id: str, lines: list[int]) -> str:
        return f"{mol_id!r} on {_where(unit, len(lines), lines[:SHOWN_LINES])}"

    items = list(repeated.items())
    if len(items) == 1:
        return DuplicateIDError(f"duplicate molecule ID {one(*items[0])}")
    shown = "; ".join(one(*item) for item in items[:3])
    more = "; ..." if len(items) > 3 else ""
    return DuplicateIDError(f"{len(items)} duplicate molecule IDs: {shown}{more}")


class _Input:
    """What a build reads: its molecules (as often as needed), their IDs,
    the database's fingerprint length and the fingerprint kind it records."""

    def __init__(self, source: Any, params: FingerprintParams, explicit: Optional[FingerprintParams],
                 smiles_column: Optional[str], id_column: Optional[str], id_property: Optional[str],
                 mol_column: Optional[str], fp_column: Optional[str]):
        self.params = params
        self.outside = False  # whether the input holds fingerprints made elsewhere
        self.offset = 0  # position (for the progress bar) = number - offset
        self._explicit = explicit
        self._known: Optional[FingerprintParams] = None
        if isinstance(source, Path):
            self.path: Optional[Path] = source
            self.name = str(source)
            fmt = _format(source)
            if mol_column or fp_column:
                raise ValueError("mol_column and fp_column name columns of a DataFrame; a file holds SMILES")
            self.unit = "record" if fmt == "sdf" else "line"
            if fmt == "fps":
                self._open_fps(source, smiles_column, id_column, id_property)
            else:
                self.bits = params.bits
                self.offset = 1 if fmt in ("csv", "tsv") else 0
                self.total = input_total(source, fmt)
                self._columns = (smiles_column, id_column, id_property)
            self._fmt = fmt
            return
        if id_property:
            raise ValueError("id_property names an SDF property; an iterable or DataFrame gives IDs itself")
        self.path, self._fmt = None, "items"
        self._items = ItemSource(source, smiles_column, mol_column, fp_column, id_column, SMILES_COLUMNS,
                                 ID_COLUMNS)
        self.name, self.unit, self.total = self._items.name, self._items.unit, self._items.total
        self.bits = params.bits

    def _open_fps(self, path: Path, smiles_column: Optional[str], id_column: Optional[str],
                  id_property: Optional[str]) -> None:
        if smiles_column or id_column or id_property:
            raise ValueError("an FPS file names each fingerprint's ID itself: it has no columns or properties")
        self.outside = True
        header = read_fps_header(path)
        self._header = header
        self._known = fps_type_params(header.type)
        num_bits = fps_num_bits(path, header)
        if not num_bits:
            raise ValueError(f"no molecule could be read from {path}: it holds no molecules")
        explicit, known = self._explicit, self._known
        if explicit is not None and known is not None and explicit != known:
            raise ValueError(f"{path} holds {known.to_text()} fingerprints (its #type), not {explicit.to_text()}")
        kind = explicit or known
        self._layout = FpsLayout(num_bits, _maccs_shift(num_bits, kind))
        self.bits = self._layout.bits
        if self.bits > MAX_BITS:
            raise ValueError(f"{path} holds {num_bits}-bit fingerprints; at most {MAX_BITS} bits are supported")
        if kind is not None and kind.bits != self.bits:
            def said(fp: str) -> str:
                return (f"{path} holds {num_bits}-bit fingerprints (stored in {self.bits} bits) but "
                        f"{fp + ' asks for' if explicit is not None else 'its #type names'} {kind.to_text()}, "
                        f"{kind.bits} bits")

            raise SettingError(said("fp"), said("--fp"))
        self.offset = header.lines
        self.total = input_total(path, "fps", header.lines)

    def ids(self) -> Iterator[tuple[int, str]]:
        """(number, ID) of every molecule; for an iterable or DataFrame, also
        notes whether it holds fingerprints."""
        if self._fmt == "fps":
            return ((n, i) for n, i, _ in fps_records(self.path, self._header, self._layout, decode=False))
        if self.path is not None:
            return _file_ids(self.path, *self._columns)
        return self._item_ids()

    def _item_ids(self) -> Iterator[tuple[int, str]]:
        for number, mol_id, value in self._items.entries():
            if not self.outside and is_fingerprint(value):
                self.outside = True
            yield number, mol_id

    def molecules(self) -> Iterator[Molecule]:
        if self._fmt == "fps":
            return (Molecule(n, "", i, fp=bits) for n, i, bits in fps_records(self.path, self._header, self._layout))
        if self.path is not None:
            return read_molecules(self.path, *self._columns)
        return (self._item_molecule(*entry) for entry in self._items.entries())

    def _item_molecule(self, number: int, mol_id: str, value: Any) -> Molecule:
        if missing(value):  # counted as unreadable, with its number
            return Molecule(number, "", mol_id)
        if is_fingerprint(value):
            try:
                bits = fingerprint_bits(value, self.bits, self.params.kind == "maccs")
            except ValueError as exc:
                raise ValueError(f"{self.unit} {number}: {exc}") from None
            return Molecule(number, "", mol_id, fp=bits)
        if isinstance(value, str):
            return Molecule(number, value.strip(), mol_id)
        if hasattr(value, "GetNumAtoms"):
            chem, _, _ = _rdkit()
            return Molecule(number, chem.MolToSmiles(value), mol_id, value)
        raise TypeError(f"{self.unit} {number}: a molecule is a SMILES text, an RDKit molecule, a bit string or "
                        f"an RDKit bit vector, not {type(value).__name__}")

    def recorded(self) -> Optional[FingerprintParams]:
        """The kind the database records, once ``ids`` has been read: that of
        the package's fingerprinter, unless the input holds fingerprints made
        elsewhere; those are of the kind ``fp`` names, else of the FPS
        header's #type when the package knows it, else of no known kind."""
        if not self.outside:
            return self.params
        return self._explicit or self._known
