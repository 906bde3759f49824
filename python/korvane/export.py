"""Writing a database's fingerprints as chemfp's FPS text format."""
from __future__ import annotations

import contextlib
import gzip
import os
import tempfile
from typing import Any, Optional, Union

import korvaneLib

from .fingerprints import MACCS_BITS, MACCS_KEYS, FingerprintParams
from .modify import _TABLE_ROWS, MOLECULE_TABLE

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


def fps_type(params: FingerprintParams) -> str:
    """The ``#type`` text of an FPS file of ``params`` fingerprints, in
    chemfp's form for RDKit fingerprints: ``RDKit-Morgan/1 radius=2
    fpSize=1024 ...``, and ``RDKit-MACCS166/2`` for MACCS keys, which an
    export writes as chemfp's 166 keys (key 1 in bit 0)."""
    if params.kind == "maccs":
        return "RDKit-MACCS166/2"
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


def _check_output(db: str, out: str, overwrite: bool) -> None:
    if os.path.exists(out) and os.path.samefile(db, out):
        raise ValueError(f"{out} is the database itself")
    if os.path.isdir(out):
        raise IsADirectoryError(f"{out} is a directory")
    if os.path.lexists(out) and not overwrite:
        raise FileExistsError(f"{out} already exists; pass overwrite=True to replace it")
    parent = os.path.dirname(out) or "."
    if not os.path.isdir(parent):
        raise FileNotFoundError(f"no such directory: {parent}")


def export_fps(db: PathLike, out: PathLike, *, overwrite: bool = False) -> int:
    """Writes the fingerprints of the database ``db`` to ``out`` in chemfp's
    FPS format, gzip-compressed when ``out`` ends in ``.gz``, and returns how
    many molecules it wrote. The header says ``#num_bits``, ``#type`` when
    the database records a kind chemfp names (see ``fps_type``) and
    ``#software=korvane/<version>``; then one line per stored molecule, in
    the order of the molecule table: the fingerprint in hex (bit i is bit
    i % 8 of byte i // 8), a tab and the molecule's full ID. Deleted
    molecules (and molecules without a bit set, which no search finds) are
    left out. An ID holding a tab or a line break cannot be written and is
    refused with ValueError. The file is written beside ``out`` and moved
    into place once complete; an existing ``out`` is replaced only with
    ``overwrite=True``."""
    from . import __version__

    path = os.fspath(db)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"no such database: {path}")
    target = os.fspath(out)
    _check_output(path, target, overwrite)
    # The native opening checks the file and refuses one that an interrupted
    # write left inconsistent; the records are then read with h5py.
    store = korvaneLib.FingerprintStore(path, mode="r")
    try:
        layout, bits, fp_json = store.layout, store.fp_bits_size, store.fp_params_json
    finally:
        store.close()
    try:
        params = FingerprintParams.from_json(fp_json, bits=bits)
    except ValueError:
        params = None
    known = params is not None and params.bits == bits
    # RDKit's 167 MACCS bits leave bit 0 unused, and the store pads them to
    # 192: chemfp's 166 keys are bits 1 to 166.
    keys = (1, MACCS_KEYS) if known and params.kind == "maccs" and bits == MACCS_BITS else None
    header = ["#FPS1", f"#num_bits={keys[1] - keys[0] if keys else bits}"]
    if known:
        header.append(f"#type={fps_type(params)}")
    header.append(f"#software=korvane/{__version__}")

    from .build import _file_mode

    directory, name = os.path.split(os.path.abspath(target))
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=f".{name}.tmp-")
    os.close(handle)
    try:
        opener: Any = gzip.open if target.lower().endswith(".gz") else open
        with opener(temporary, "wb") as stream:
            stream.write(("\n".join(header) + "\n").encode())
            written = _write_records(path, layout, stream, keys)
        os.chmod(temporary, _file_mode(target))
        os.replace(temporary, target)
    except BaseException:  # KeyboardInterrupt too: no partial file is left behind
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    return written


def _write_records(path: str, layout: Any, stream: Any, keys: Optional[tuple[int, int]]) -> int:
    """Writes the record lines; ``keys`` = (first, end): only those bits."""
    import h5py
    import numpy as np

    record, first, last = layout.record_words, layout.id_words, layout.popcount_index
    written = 0
    with h5py.File(path, "r") as f:
        table = f.get(MOLECULE_TABLE)
        if table is None:
            return 0
        for start in range(0, table.shape[0], _TABLE_ROWS):
            rows = table.fields(["ID", "popcount", "fpIndex"])[start:start + _TABLE_ROWS]
            live = np.flatnonzero(rows["popcount"] > 0)
            words = np.zeros((len(live), last - first), dtype=np.uint64)
            popcounts = rows["popcount"][live]
            offsets = rows["fpIndex"][live].astype(np.int64)
            for popcount in np.unique(popcounts):
                mine = np.flatnonzero(popcounts == popcount)
                at = offsets[mine]
                data = f[f"popCountBins/popCountBin_{popcount}/cfpData"]
                low, high = int(at.min()), int(at.max()) + record
                if (at % record).any() or at.min() < 0 or high > data.shape[0]:
                    raise ValueError(f"Invalid database file '{path}': a row of bin {popcount} points past its "
                                     f"records")
                block = data[low:high]
                starts = (at - low)[:, None]
                found = block[starts[:, 0] + last]
                if (found != popcount).any():
                    bad = rows["ID"][live[mine[np.flatnonzero(found != popcount)[0]]]].decode(errors="replace")
                    raise ValueError(f"Invalid database file '{path}': the row of molecule {bad!r} points at a "
                                     f"record of popcount {int(found[found != popcount][0])}, not {popcount}")
                words[mine] = block[starts + np.arange(first, last)]
            ids = rows["ID"][live]
            # Big-endian bytes of each word, then every byte's bits reversed.
            data_bytes = words.astype(">u8").view(np.uint8).reshape(len(live), -1)
            if keys:
                data_bytes = _bit_range(data_bytes, keys, path)
            for mol_id, fingerprint in zip(ids, data_bytes):
                if b"\t" in mol_id or b"\n" in mol_id or b"\r" in mol_id:
                    raise ValueError(f"molecule ID {mol_id.decode(errors='replace')!r} holds a tab or a line "
                                     "break, which an FPS file cannot hold")
                encoded = fingerprint.tobytes() if keys else fingerprint.tobytes().translate(_REVERSED)
                stream.write(encoded.hex().encode() + b"\t" + mol_id + b"\n")
            written += len(live)
    return written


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
