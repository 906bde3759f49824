"""korvane: exact Tanimoto similarity search over molecular fingerprints
stored in HDF5.

``korvaneLib`` is the native engine; this package adds SMILES input (RDKit
Morgan, topological, atom-pair and torsion fingerprints, MACCS keys),
database building from SMILES and SDF files and a command line.
"""
from korvaneLib import FingerprintStore, FPSearchEngineBase, doBitwiseAndGetOnesCount, getCompactFingerPrintArray

from .api import add_molecules, build_database, delete_molecules
from .build import BuildReport
from .engine import FPSearchEngine, QueryError
from .compact import CompactReport, compact_database
from .export import ExportReport, export_fps, export_smiles
from .fingerprints import Fingerprinter, FingerprintParams
from .inputs import DuplicateIDError, Molecule, read_molecules
from .library import LibraryEngine, LibraryError, ShardError, open_library
from .modify import AddReport, DeleteReport, ExistingIDError

__version__ = "0.1.0"  # the one place the version is written: pyproject.toml reads it from here
__all__ = [
    "BuildReport", "DuplicateIDError", "FPSearchEngine", "FPSearchEngineBase", "FingerprintParams",
    "FingerprintStore", "Fingerprinter", "Molecule", "QueryError", "build_database", "doBitwiseAndGetOnesCount",
    "getCompactFingerPrintArray", "read_molecules",
]
# Changing a database in place, compacting and exporting it.
__all__ += ["AddReport", "CompactReport", "DeleteReport", "ExistingIDError", "ExportReport", "add_molecules",
            "compact_database", "delete_molecules", "export_fps", "export_smiles"]
# Sharded libraries, searched in one process or on a Dask cluster.
__all__ += ["LibraryEngine", "LibraryError", "ShardError", "open_library"]
