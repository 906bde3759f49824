"""Structure depictions for the search page: RDKit's SVG drawer, with what
a hit shares with the query highlighted where that is cheap to find."""
from __future__ import annotations

import re
from typing import Any, Optional

from ..fingerprints import Fingerprinter, FingerprintParams, quiet_rdkit

WIDTH, HEIGHT = 220, 170
HIGHLIGHT = (1.0, 0.75, 0.35)  # amber: reads on white and in print


_STYLE = re.compile(r"style='([^']*)'")
_CLASS = re.compile(r" class='[^']*'")


def compact_svg(svg: str) -> str:
    """RDKit's SVG with each distinct style written once, in a style sheet,
    and without the per-element classes no page here reads: a third of the
    size, drawn the same."""
    svg = _CLASS.sub("", svg)
    names: dict[str, str] = {}
    svg = _STYLE.sub(lambda m: f"class='{names.setdefault(m.group(1), f's{len(names)}')}'", svg)
    sheet = "".join(f".{name}{{{style}}}" for style, name in names.items())
    return svg.replace("<!-- END OF HEADER -->", f"<style>{sheet}</style>", 1)


class QueryShape:
    """What the highlights compare each hit with: the query's molecule (None
    for a bit-string query) and the set bits of its fingerprint."""

    def __init__(self, mol: Any, bits: str):
        self.mol = mol
        self.on = {i for i, c in enumerate(bits) if c == "1"}


class Depicter:
    """Draws molecules as SVG texts of WIDTH x HEIGHT pixels with a clear
    background. Highlights: when the query is a substructure of the hit,
    its match; otherwise, for Morgan fingerprints, the centres of the atom
    environments of radius 1 or more that the hit shares with the query (the
    bits that made the score)."""

    def __init__(self, params: Optional[FingerprintParams]):
        from rdkit import Chem
        from rdkit.Chem.Draw import rdMolDraw2D

        self._chem = Chem
        self._draw = rdMolDraw2D
        self._fingerprinter = Fingerprinter(params) if params is not None and params.kind == "morgan" else None

    def mol(self, smiles: str) -> Any:
        """The molecule of a SMILES text, None when RDKit cannot read it."""
        if not smiles:
            return None
        with quiet_rdkit():
            return self._chem.MolFromSmiles(smiles)

    def svg(self, mol: Any, query: Optional[QueryShape] = None) -> Optional[str]:
        """The drawing of ``mol`` (None for None), highlighted against ``query``."""
        if mol is None:
            return None
        atoms = self._highlights(mol, query) if query is not None else []
        bonds = [b.GetIdx() for b in mol.GetBonds()
                 if b.GetBeginAtomIdx() in atoms and b.GetEndAtomIdx() in atoms] if atoms else []
        drawer = self._draw.MolDraw2DSVG(WIDTH, HEIGHT)
        options = drawer.drawOptions()
        options.clearBackground = False
        colours = {a: HIGHLIGHT for a in atoms}
        try:
            self._draw.PrepareAndDrawMolecule(drawer, mol, highlightAtoms=sorted(atoms), highlightBonds=bonds,
                                              highlightAtomColors=colours,
                                              highlightBondColors={b: HIGHLIGHT for b in bonds})
        except (RuntimeError, ValueError):  # a molecule RDKit reads but cannot lay out
            return None
        drawer.FinishDrawing()
        return compact_svg(drawer.GetDrawingText())

    def _highlights(self, mol: Any, query: QueryShape) -> set[int]:
        if query.mol is not None and query.mol.GetNumAtoms() and mol.HasSubstructMatch(query.mol):
            return set(mol.GetSubstructMatch(query.mol))
        if self._fingerprinter is None:
            return set()
        environments = self._fingerprinter.environments(mol) or {}
        return {atom for bit, found in environments.items() if bit in query.on
                for atom, radius in found if radius >= 1}
