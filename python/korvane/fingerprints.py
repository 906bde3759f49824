"""Morgan fingerprints with RDKit, and their parameters as stored in a
database file ("fp_params", JSON)."""
from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any, Optional

RDKIT_MISSING = "RDKit is needed to fingerprint SMILES: pip install 'korvane[chem]' (or pip install rdkit)"


def _rdkit():
    try:
        from rdkit import Chem, RDLogger
        from rdkit.Chem import rdFingerprintGenerator
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise RuntimeError(RDKIT_MISSING) from exc
    return Chem, RDLogger, rdFingerprintGenerator


@dataclass(frozen=True)
class FingerprintParams:
    """Morgan (ECFP-like) fingerprint settings."""

    radius: int = 2
    bits: int = 1024

    def __post_init__(self) -> None:
        if self.radius < 0:
            raise ValueError(f"radius must be 0 or more, not {self.radius}")
        if self.bits <= 0 or self.bits % 64:
            raise ValueError(f"bits must be a positive multiple of 64, not {self.bits}")

    def to_json(self) -> str:
        return json.dumps({"fp_type": "Morgan", "radius": self.radius, "nBits": self.bits}, sort_keys=True)

    @classmethod
    def from_json(cls, text: str) -> Optional["FingerprintParams"]:
        """The parameters a file was built with, or None when it stores none."""
        try:
            data: Any = json.loads(text)
        except (TypeError, ValueError):
            return None
        if not isinstance(data, dict) or str(data.get("fp_type", "")).lower() != "morgan":
            return None
        return cls(radius=int(data.get("radius", 2)), bits=int(data.get("nBits", 1024)))


class Fingerprinter:
    """Turns SMILES texts into bit strings of one fingerprint kind."""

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
        return self._generator.GetFingerprint(mol).ToBitString()


class quiet_rdkit:
    """Silences RDKit's parse warnings inside a with block."""

    def __enter__(self) -> None:
        _, logger, _ = _rdkit()
        logger.DisableLog("rdApp.*")

    def __exit__(self, *exc: object) -> None:
        _, logger, _ = _rdkit()
        logger.EnableLog("rdApp.*")
