"""korvane: exact Tanimoto similarity search over molecular fingerprints
stored in HDF5.

``korvaneLib`` is the native engine; this package adds SMILES input (RDKit
Morgan, topological, atom-pair and torsion fingerprints, MACCS keys),
database building from SMILES and SDF files and a command line.
"""
from korvaneLib import FingerprintStore, FPSearchEngineBase, doBitwiseAndGetOnesCount, getCompactFingerPrintArray

from .build import BuildReport, DuplicateIDError, Molecule, build_database, read_molecules
from .engine import FPSearchEngine, QueryError
from .fingerprints import Fingerprinter, FingerprintParams

__version__ = "0.1.0"
__all__ = [
    "BuildReport", "DuplicateIDError", "FPSearchEngine", "FPSearchEngineBase", "FingerprintParams",
    "FingerprintStore", "Fingerprinter", "Molecule", "QueryError", "build_database", "doBitwiseAndGetOnesCount",
    "getCompactFingerPrintArray", "read_molecules",
]
