"""Morgan fingerprints with RDKit, and their parameters as stored in a
database file ("fp_params", JSON)."""
from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any, Optional

import korvaneLib

RDKIT_MISSING = "RDKit is needed to fingerprint SMILES: pip install 'korvane[chem]' (or pip install rdkit)"


def _rdkit():
    try:
        from rdkit import Chem, RDLogger
        from rdkit.Chem import rdFingerprintGenerator
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise RuntimeError(RDKIT_MISSING) from exc
    return Chem, RDLogger, rdFingerprintGenerator


def _whole(value: Any, name: str) -> int:
    # bool is an int to Python, and int() would quietly round 2.5 or read "2".
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{name} {value!r} is not a whole number")
    return value


@dataclass(frozen=True)
class FingerprintParams:
    """Morgan (ECFP-like) fingerprint settings."""

    radius: int = 2
    bits: int = 1024

    def __post_init__(self) -> None:
        if self.radius < 0:
            raise ValueError(f"radius must be 0 or more, not {self.radius}")
        max_bits = korvaneLib.RecordLayout.max_fp_words * 64
        if self.bits <= 0 or self.bits % 64 or self.bits > max_bits:
            raise ValueError(f"bits must be a positive multiple of 64 up to {max_bits}, not {self.bits}")

    def to_json(self) -> str:
        return json.dumps({"fp_type": "Morgan", "radius": self.radius, "nBits": self.bits}, sort_keys=True)

    @classmethod
    def from_json(cls, text: str, bits: Optional[int] = None) -> Optional["FingerprintParams"]:
        """The parameters a file was built with, or None when it stores none.

        Raises ValueError when they cannot be used (not JSON, another
        fingerprint type, a bad radius or size). Parameters without "fp_type"
        but with a "radius" are taken as Morgan: older files written by hand
        look like that. Without "nBits" (or "fpSize") the size is ``bits``,
        the file's own fingerprint length when the caller knows it."""
        if not text or not text.strip():
            return None
        try:
            data: Any = json.loads(text)
        except ValueError:
            raise ValueError(f"the fingerprint parameters {text!r} are not JSON") from None
        if not isinstance(data, dict):
            raise ValueError(f"the fingerprint parameters {text!r} are not a JSON object")
        kind = data.get("fp_type")
        if kind is None and "radius" not in data:
            return None
        if kind is not None and str(kind).lower() != "morgan":
            raise ValueError(f"fingerprint type {kind!r} is not Morgan")
        size = data.get("nBits", data.get("fpSize", bits if bits is not None else 1024))
        return cls(radius=_whole(data.get("radius", 2), "radius"), bits=_whole(size, "nBits"))


class Fingerprinter:
    """Turns SMILES texts or RDKit molecules into bit strings of one
    fingerprint kind."""

    def __init__(self, params: FingerprintParams = FingerprintParams()):
        chem, _, generators = _rdkit()
        self.params = params
        self._chem = chem
        self._generator = generators.GetMorganGenerator(radius=params.radius, fpSize=params.bits)

    def bit_string(self, smiles: str) -> Optional[str]:
        """The fingerprint of a SMILES text, or None when RDKit cannot parse it."""
        mol = self._chem.MolFromSmiles(smiles) if smiles else None
        if mol is None:
            return None
        return self.mol_bit_string(mol)

    def mol_bit_string(self, mol: Any) -> str:
        """The fingerprint of an RDKit molecule."""
        return self._generator.GetFingerprint(mol).ToBitString()


class quiet_rdkit:
    """Silences RDKit's parse warnings inside a with block."""

    def __enter__(self) -> None:
        _, logger, _ = _rdkit()
        logger.DisableLog("rdApp.*")

    def __exit__(self, *exc: object) -> None:
        _, logger, _ = _rdkit()
        logger.EnableLog("rdApp.*")
