"""korvane: exact Tanimoto similarity search over molecular fingerprints
stored in HDF5.

``korvaneLib`` is the native engine; this package adds SMILES input (RDKit
Morgan fingerprints), database building from SMILES files and a command line.
"""
from korvaneLib import FingerprintStore, FPSearchEngineBase, doBitwiseAndGetOnesCount, getCompactFingerPrintArray

from .build import BuildReport, Molecule, build_database, read_molecules
from .engine import FPSearchEngine
from .fingerprints import Fingerprinter, FingerprintParams

__version__ = "0.1.0"
__all__ = [
    "BuildReport", "FPSearchEngine", "FPSearchEngineBase", "FingerprintParams", "FingerprintStore",
    "Fingerprinter", "Molecule", "build_database", "doBitwiseAndGetOnesCount", "getCompactFingerPrintArray",
    "read_molecules",
]
