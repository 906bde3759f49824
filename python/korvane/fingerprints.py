"""Fingerprints made with RDKit's generators (Morgan, RDKit topological,
atom pairs, topological torsions), MACCS keys, RDKit's Pattern fingerprint
(substructure screening) and Avalon fingerprints, and their parameters as
stored in a database file ("fp_params", JSON) and written on the command
line (``--fp morgan:radius=2,bits=2048``)."""
from __future__ import annotations

import json
from dataclasses import KW_ONLY, dataclass
from typing import Any, Optional

import korvaneLib

RDKIT_MISSING = "RDKit is needed to fingerprint SMILES: pip install 'korvane[chem]' (or pip install rdkit)"

MACCS_KEYS = 167  # RDKit's MACCS bit vector, bit 0 unused
MACCS_BITS = 192  # the keys padded with zeros to whole 64-bit words: no score changes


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


def _flag(value: Any, name: str) -> bool:
    # 1, "yes" or "false" in a file would be a guess at what its writer meant.
    if not isinstance(value, bool):
        raise ValueError(f"{name} {value!r} is not true or false")
    return value


@dataclass(frozen=True)
class _Kind:
    name: str  # in --fp and FingerprintParams.kind
    fp_type: str  # in the file's JSON
    defaults: dict[str, Any]  # the options it takes besides bits, with RDKit's generator defaults
    bits: int = 1024


KINDS = {kind.name: kind for kind in (
    _Kind("morgan", "Morgan", {"radius": 2, "chirality": False, "features": False, "counts": False}),
    _Kind("rdkit", "RDKit", {"min_path": 1, "max_path": 7, "counts": False}),
    _Kind("atompair", "AtomPair", {"counts": True}),
    _Kind("torsion", "TopologicalTorsion", {"counts": True}),
    _Kind("maccs", "MACCSKeys", {}, bits=MACCS_BITS),
    _Kind("pattern", "Pattern", {}, bits=2048),
    _Kind("avalon", "Avalon", {}, bits=512),
)}
_BY_FP_TYPE = {kind.fp_type.lower(): kind for kind in KINDS.values()} | {"maccs": KINDS["maccs"]}
_NUMBERS = ("radius", "min_path", "max_path")
_FLAGS = ("chirality", "features", "counts")
# Option name -> key in the file's JSON (RDKit's argument names).
_JSON_KEYS = {"radius": "radius", "min_path": "minPath", "max_path": "maxPath", "chirality": "includeChirality",
              "features": "useFeatures", "counts": "countSimulation"}
# Keys of a Morgan file that files written before the other kinds existed never held.
_MORGAN_EXTRAS = ("chirality", "features", "counts")


def _kind_names() -> str:
    names = list(KINDS)
    return ", ".join(names[:-1]) + " or " + names[-1]


@dataclass(frozen=True)
class FingerprintParams:
    """A fingerprint kind and its settings.

    ``kind`` is "morgan" (``radius``; ``chirality``, ``features`` for FCFP
    feature invariants, ``counts`` for count simulation), "rdkit" (the RDKit
    topological fingerprint: ``min_path``, ``max_path``, ``counts``),
    "atompair" and "torsion" (``counts``), "maccs" (167 keys stored in 192
    bits), "pattern" (RDKit's Pattern fingerprint, made for substructure
    screening) or "avalon". Options left out take RDKit's generator defaults
    (count simulation is on for atom pairs and torsions, off otherwise);
    options a kind does not take stay None. ``bits`` defaults to 1024 (192
    for MACCS, 2048 for Pattern, 512 for Avalon: RDKit's sizes).
    ``FingerprintParams(radius, bits)`` is Morgan, as it always was."""

    radius: Optional[int] = None
    bits: Optional[int] = None
    _: KW_ONLY
    kind: str = "morgan"
    chirality: Optional[bool] = None
    features: Optional[bool] = None
    counts: Optional[bool] = None
    min_path: Optional[int] = None
    max_path: Optional[int] = None

    def __post_init__(self) -> None:
        kind = KINDS.get(self.kind) if isinstance(self.kind, str) else None
        if kind is None:
            raise ValueError(f"unknown fingerprint kind {self.kind!r}; choose {_kind_names()}")
        for name in _NUMBERS + _FLAGS:
            value = getattr(self, name)
            if name not in kind.defaults:
                if value is not None:
                    raise ValueError(f"{kind.name} fingerprints take no {name} option")
                continue
            if value is None:
                value = kind.defaults[name]
            object.__setattr__(self, name, _whole(value, name) if name in _NUMBERS else _flag(value, name))
        if self.bits is None:
            object.__setattr__(self, "bits", kind.bits)
        bits = _whole(self.bits, "bits")
        if kind.name == "maccs" and bits != MACCS_BITS:
            raise ValueError(f"MACCS keys are stored in {MACCS_BITS} bits ({MACCS_KEYS} keys padded with zeros), "
                             f"not {bits}")
        max_bits = korvaneLib.RecordLayout.max_fp_words * 64
        if bits <= 0 or bits % 64 or bits > max_bits:
            raise ValueError(f"bits must be a positive multiple of 64 up to {max_bits}, not {bits}")
        if self.radius is not None and self.radius < 0:
            raise ValueError(f"radius must be 0 or more, not {self.radius}")
        if self.min_path is not None and self.max_path is not None and not 1 <= self.min_path <= self.max_path:
            raise ValueError(f"paths must satisfy 1 <= min_path <= max_path, not min_path={self.min_path}, "
                             f"max_path={self.max_path}")

    def _options(self) -> dict[str, Any]:
        """The options this kind takes (bits aside), with their values."""
        return {name: getattr(self, name) for name in KINDS[self.kind].defaults}

    def to_json(self) -> str:
        """The "fp_params" text of a database file. A Morgan fingerprint
        without chirality, features or count simulation is written as it
        always was ({"fp_type": "Morgan", "nBits": N, "radius": R}); the
        other settings of every kind are written out in full."""
        data: dict[str, Any] = {"fp_type": KINDS[self.kind].fp_type, "nBits": self.bits}
        for name, value in self._options().items():
            if self.kind == "morgan" and name in _MORGAN_EXTRAS and not value:
                continue
            data[_JSON_KEYS[name]] = value
        return json.dumps(data, sort_keys=True)

    @classmethod
    def from_json(cls, text: str, bits: Optional[int] = None) -> Optional["FingerprintParams"]:
        """The parameters a file was built with, or None when it stores none.

        Raises ValueError when they cannot be used (not JSON, an unknown
        fingerprint type, a bad value). Parameters without "fp_type" but with
        a "radius" are taken as Morgan: older files written by hand look like
        that. Without "nBits" (or "fpSize") the size is ``bits``, the file's
        own fingerprint length when the caller knows it. A setting left out
        takes its default. A Morgan file may hold other keys (they are
        ignored, as they always were); for the other kinds an unknown key is
        refused, since ignoring a setting would fingerprint queries wrongly."""
        if not text or not text.strip():
            return None
        try:
            data: Any = json.loads(text)
        except ValueError:
            raise ValueError(f"the fingerprint parameters {text!r} are not JSON") from None
        if not isinstance(data, dict):
            raise ValueError(f"the fingerprint parameters {text!r} are not a JSON object")
        fp_type = data.get("fp_type")
        if fp_type is None and "radius" not in data:
            return None
        kind = KINDS["morgan"] if fp_type is None else _BY_FP_TYPE.get(str(fp_type).lower())
        if kind is None:
            known = ", ".join(k.fp_type for k in KINDS.values())
            raise ValueError(f"fingerprint type {fp_type!r} is unknown; known types are {known}")
        if kind.name != "morgan":
            allowed = {"fp_type", "nBits", "fpSize"} | {_JSON_KEYS[name] for name in kind.defaults}
            unknown = sorted(set(data) - allowed)
            if unknown:
                raise ValueError(f"{kind.fp_type} fingerprint parameters hold unknown keys: {', '.join(unknown)}")
        size = data.get("nBits", data.get("fpSize", bits if bits is not None else kind.bits))
        options = {name: data[_JSON_KEYS[name]] for name in kind.defaults if _JSON_KEYS[name] in data}
        for name, value in options.items():
            (_whole if name in _NUMBERS else _flag)(value, _JSON_KEYS[name])
        return cls(bits=_whole(size, "nBits"), kind=kind.name, **options)

    @classmethod
    def parse(cls, text: str) -> "FingerprintParams":
        """Parameters written as on the command line: a kind, optionally
        followed by a colon and comma-separated ``option=value`` pairs, e.g.
        ``morgan:radius=2,bits=2048,features=1``, ``rdkit:min_path=1,max_path=7``,
        ``atompair:bits=2048,counts=0``, ``torsion``, ``maccs``. Whole
        numbers for radius, bits, min_path and max_path; 1/0 (or true/false)
        for chirality, features and counts. Raises ValueError saying what is
        wrong."""
        head, colon, rest = text.strip().partition(":")
        name = head.strip().lower()
        if not name:
            raise ValueError(f"no fingerprint kind in {text!r}; write e.g. morgan:radius=2,bits=1024")
        kind = KINDS.get(name)
        if kind is None:
            raise ValueError(f"unknown fingerprint kind {head.strip()!r}; choose {_kind_names()}")
        takes = [name for name in kind.defaults if name in _NUMBERS] + (["bits"] if kind.name != "maccs" else []) \
            + [name for name in kind.defaults if name in _FLAGS]
        values: dict[str, Any] = {}
        for item in rest.split(",") if colon else []:
            key, equals, value = (piece.strip() for piece in item.partition("="))
            if not key and not equals:
                raise ValueError(f"empty option in {text!r}; separate options with single commas")
            if not key:
                raise ValueError(f"option {item.strip()!r} has no name")
            if not equals or not value:
                raise ValueError(f"option {key!r} needs a value, as in {key}=...")
            key = key.lower()
            if key not in takes:
                accepted = f"takes {', '.join(takes)}" if takes else "takes no options"
                raise ValueError(f"{kind.name} fingerprints have no option {key!r}; {kind.name} {accepted}")
            if key in values:
                raise ValueError(f"option {key!r} is given twice")
            values[key] = _option_value(key, value)
        return cls(kind=kind.name, **values)

    def to_text(self) -> str:
        """The command-line form that ``parse`` reads back: every number,
        and the switches that differ from the kind's default."""
        options = [f"{name}={value}" for name, value in self._options().items() if name in _NUMBERS]
        if self.kind != "maccs":
            options.append(f"bits={self.bits}")
        defaults = KINDS[self.kind].defaults
        options += [f"{name}={int(value)}" for name, value in self._options().items()
                    if name in _FLAGS and value != defaults[name]]
        return self.kind + (":" + ",".join(options) if options else "")

    def describe(self) -> str:
        """A few words for people, e.g. "Morgan radius 2, feature invariants (FCFP)"."""
        words = {
            "morgan": f"Morgan radius {self.radius}",
            "rdkit": f"RDKit topological, paths of {self.min_path} to {self.max_path} bonds",
            "atompair": "atom pairs",
            "torsion": "topological torsions",
            "maccs": f"MACCS keys ({MACCS_KEYS} keys, padded with zeros)",
            "pattern": "RDKit Pattern (substructure screening)",
            "avalon": "Avalon",
        }[self.kind]
        if self.chirality:
            words += ", chirality"
        if self.features:
            words += ", feature invariants (FCFP)"
        if self.counts:
            words += ", count simulation"
        return words


def _option_value(key: str, text: str) -> Any:
    if key in _FLAGS:
        lowered = text.lower()
        if lowered in ("1", "true"):
            return True
        if lowered in ("0", "false"):
            return False
        raise ValueError(f"{key}={text} is not 1 or 0")
    try:
        return int(text)
    except ValueError:
        raise ValueError(f"{key}={text} is not a whole number") from None


class Fingerprinter:
    """Turns SMILES texts or RDKit molecules into bit strings of one
    fingerprint kind."""

    def __init__(self, params: FingerprintParams = FingerprintParams()):
        chem, _, generators = _rdkit()
        self.params = params
        self._chem = chem
        self._generator: Any = None
        self._maccs: Any = None
        self._function: Any = None  # mol -> bit vector, for kinds without a generator
        p = params
        if p.kind == "morgan":
            extra = {"atomInvariantsGenerator": generators.GetMorganFeatureAtomInvGen()} if p.features else {}
            self._generator = generators.GetMorganGenerator(radius=p.radius, fpSize=p.bits,
                                                            includeChirality=p.chirality,
                                                            countSimulation=p.counts, **extra)
        elif p.kind == "rdkit":
            self._generator = generators.GetRDKitFPGenerator(minPath=p.min_path, maxPath=p.max_path, fpSize=p.bits,
                                                             countSimulation=p.counts)
        elif p.kind == "atompair":
            self._generator = generators.GetAtomPairGenerator(fpSize=p.bits, countSimulation=p.counts)
        elif p.kind == "torsion":
            self._generator = generators.GetTopologicalTorsionGenerator(fpSize=p.bits, countSimulation=p.counts)
        elif p.kind == "pattern":
            self._function = lambda mol: chem.PatternFingerprint(mol, fpSize=p.bits)
        elif p.kind == "avalon":
            from rdkit.Avalon import pyAvalonTools

            self._function = lambda mol: pyAvalonTools.GetAvalonFP(mol, nBits=p.bits)
        else:
            from rdkit.Chem import MACCSkeys

            self._maccs = MACCSkeys.GenMACCSKeys

    def bit_string(self, smiles: str) -> Optional[str]:
        """The fingerprint of a SMILES text, or None when RDKit cannot parse it."""
        mol = self._chem.MolFromSmiles(smiles) if smiles else None
        if mol is None:
            return None
        return self.mol_bit_string(mol)

    def mol_bit_string(self, mol: Any) -> str:
        """The fingerprint of an RDKit molecule."""
        if self._maccs is not None:
            return self._maccs(mol).ToBitString() + "0" * (MACCS_BITS - MACCS_KEYS)
        if self._function is not None:
            return self._function(mol).ToBitString()
        return self._generator.GetFingerprint(mol).ToBitString()

    def environments(self, mol: Any) -> Optional[dict[int, tuple[tuple[int, int], ...]]]:
        """Morgan fingerprints: each set bit of the molecule's fingerprint
        with the (centre atom, radius) environments that set it; None for
        the other kinds."""
        if self.params.kind != "morgan":
            return None
        _, _, generators = _rdkit()
        output = generators.AdditionalOutput()
        output.AllocateBitInfoMap()
        self._generator.GetFingerprint(mol, additionalOutput=output)
        return output.GetBitInfoMap()


class quiet_rdkit:
    """Silences RDKit's parse warnings inside a with block."""

    def __enter__(self) -> None:
        _, logger, _ = _rdkit()
        logger.DisableLog("rdApp.*")

    def __exit__(self, *exc: object) -> None:
        _, logger, _ = _rdkit()
        logger.EnableLog("rdApp.*")
