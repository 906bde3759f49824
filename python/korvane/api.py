"""The package's entry points that take a database file or a sharded
library: each hands a file to the file's own code (``build``, ``modify``)
and a library to ``library``, which builds on that same code."""
from __future__ import annotations

import os
from typing import Any, Callable, Iterable, Optional, Union

from . import build, library, modify
from .build import BuildReport
from .fingerprints import FingerprintParams
from .library.manifest import is_library
from .modify import AddReport, DeleteReport

PathLike = Union[str, os.PathLike]


def build_database(source: Union[PathLike, Iterable[tuple[str, Any]], Any], path: PathLike, *,
                   fp: Union[FingerprintParams, str, None] = None,
                   radius: Optional[int] = None, bits: Optional[int] = None,
                   cluster_threshold: Optional[float] = None, cluster_mode: str = "memory",
                   cluster_parallel: bool = True,
                   mol_id_max_chars: Optional[int] = None, smiles_column: Optional[str] = None,
                   id_column: Optional[str] = None, id_property: Optional[str] = None,
                   mol_column: Optional[str] = None, fp_column: Optional[str] = None,
                   duplicates: str = "error", overwrite: bool = False, batch_size: int = 20000, info: str = "",
                   progress: Optional[Callable[[int], None]] = None, verbose: bool = False,
                   progress_bar: bool = False, jobs: Optional[int] = 1, shards: Optional[int] = None,
                   client: Any = None, threshold: Optional[float] = None) -> BuildReport:
    """Builds the database ``path`` from ``source``: a SMILES, CSV/TSV, SDF
    or FPS file (see ``read_molecules``), an iterable of (ID, value) pairs,
    or a pandas DataFrame. A value is a SMILES text, an RDKit molecule or a
    fingerprint (a bit string of 0s and 1s, or an RDKit ExplicitBitVect). A
    DataFrame's IDs come from ``id_column`` (found by name when not given;
    none: ``row<N>``), its molecules from ``smiles_column`` (found by name
    when no other is given), ``mol_column`` (RDKit molecules) or
    ``fp_column`` (fingerprints). Rows and items are numbered from 1.

    SMILES and molecules get fingerprints of the kind ``fp``
    (FingerprintParams, or text such as "morgan:radius=2,bits=2048",
    "rdkit:max_path=6", "atompair", "maccs"); without ``fp``, Morgan
    fingerprints of ``radius`` (2) and ``bits`` (1024); giving ``fp`` with
    either is an error. Fingerprints given as such must have the database's
    length (an FPS file sets it), and the file records their kind only when
    it is known: named by ``fp`` or, for FPS, by a #type the package knows.
    Otherwise it records none, and SMILES queries are refused.

    They are appended in batches of ``batch_size`` molecules, then each
    popcount bin is clustered at the Tanimoto threshold
    ``cluster_threshold`` (0 to 1, default 0.2: the fastest searches in the
    benchmark; ``threshold``, its old name, still works with a
    DeprecationWarning). The database is written to a temporary file
    beside ``path`` and moved into place only once complete, so a failed or
    interrupted build leaves an existing ``path`` as it was; it is replaced
    only with ``overwrite=True``. Unparsable SMILES (unreadable SDF
    records, missing molecules) are counted and skipped. A repeated
    molecule ID is an error unless ``duplicates="keep-first"``, which skips
    every later occurrence. SMILES of more than 1023 bytes are not stored
    (the molecule is, and is found by searches). ``progress`` is called now
    and then with the number of molecules read since its last call;
    ``progress_bar=True`` shows bars on standard error for reading (with
    the input's size, counted first), clustering and the ID index.

    ``jobs`` worker processes fingerprint while this one reads and appends
    in input order (None: every core the process may use; the default 1:
    none), with the same database and report as one process; see
    ``fingerprinted``. Workers import the calling script again; a call that
    this would repeat (one not under ``if __name__ == "__main__":``, or from
    a script read from standard input) fingerprints in this process
    instead, see ``workers_can_start``. One process is the default here
    (``korvane build`` uses every core).

    With ``shards``, ``path`` becomes a sharded library of that many
    database files (see ``korvane.library.build_library``). ``client`` (a
    ``distributed.Client``) builds on that Dask cluster: each shard, or the
    one file, is written by one of its workers, which must see ``path``'s
    folder on a shared file system."""
    cluster_threshold = build._cluster_threshold(cluster_threshold, threshold)
    if shards is not None or client is not None:
        return library.build_library(source, path, shards, jobs=jobs, client=client, fp=fp, radius=radius,
                                     bits=bits, threshold=cluster_threshold, cluster_mode=cluster_mode,
                                     mol_id_max_chars=mol_id_max_chars, smiles_column=smiles_column,
                                     id_column=id_column, id_property=id_property, mol_column=mol_column,
                                     fp_column=fp_column, duplicates=duplicates, overwrite=overwrite,
                                     batch_size=batch_size, info=info, progress=progress, verbose=verbose,
                                     progress_bar=progress_bar)
    return build.build_file(source, path, fp=fp, radius=radius, bits=bits, cluster_threshold=cluster_threshold,
                            cluster_mode=cluster_mode, cluster_parallel=cluster_parallel,
                            mol_id_max_chars=mol_id_max_chars, smiles_column=smiles_column, id_column=id_column,
                            id_property=id_property, mol_column=mol_column, fp_column=fp_column,
                            duplicates=duplicates, overwrite=overwrite, batch_size=batch_size, info=info,
                            progress=progress, verbose=verbose, progress_bar=progress_bar, jobs=jobs)


def add_molecules(db: PathLike, source: Union[PathLike, Iterable[tuple[str, Any]], Any], update: bool = False, *,
                  smiles_column: Optional[str] = None, id_column: Optional[str] = None,
                  id_property: Optional[str] = None, mol_column: Optional[str] = None,
                  fp_column: Optional[str] = None, duplicates: str = "error", batch_size: int = 20000,
                  cluster_mode: str = "memory", cluster_parallel: bool = True,
                  progress: Optional[Callable[[int], None]] = None, verbose: bool = False,
                  jobs: Optional[int] = 1) -> AddReport:
    """Adds the molecules of ``source`` (anything ``build_database`` reads:
    a SMILES, CSV/TSV, SDF or FPS file, an iterable of (ID, value) pairs, a
    DataFrame, with the same column and property options) to the database
    ``db``, fingerprinted with the parameters the database records.

    An ID the database already holds is refused (``ExistingIDError``, before
    anything is written) unless ``update=True``, which gives the stored
    molecule its new fingerprint and its new SMILES (a source of
    fingerprints, such as an FPS file, has none: the stored SMILES stay). An
    ID deleted earlier is added afresh. New molecules are appended in
    batches of ``batch_size``, then every bin they reach is clustered and the
    stored ID index is built again. The whole addition is one write: an
    error or Ctrl-C at any point of it leaves the database as it was, and
    so does a kill once the database is next opened for writing. Unreadable
    molecules, repeated IDs (``duplicates``) and long SMILES are handled and
    counted as by ``build_database``, and ``jobs`` worker processes
    fingerprint as there (default 1; None: every core).
    ``db`` may be a sharded library's folder: see ``add_to_library``."""
    if is_library(db):
        return library.add_to_library(db, source, update, jobs=jobs, smiles_column=smiles_column,
                                      id_column=id_column, id_property=id_property, mol_column=mol_column,
                                      fp_column=fp_column, duplicates=duplicates, batch_size=batch_size,
                                      progress=progress, verbose=verbose)
    return modify.add_to_file(db, source, update, smiles_column=smiles_column, id_column=id_column,
                              id_property=id_property, mol_column=mol_column, fp_column=fp_column,
                              duplicates=duplicates, batch_size=batch_size, cluster_mode=cluster_mode,
                              cluster_parallel=cluster_parallel, progress=progress, verbose=verbose, jobs=jobs)


def delete_molecules(db: PathLike, ids: Union[str, Iterable[str]], *, verbose: bool = False) -> DeleteReport:
    """Deletes the molecules of ``ids`` (IDs, or one ID as a str) from the
    database ``db``: searches no longer find them, look-up answers "" for
    them, and an ID can be added again later. IDs that name no stored
    molecule are left out and listed in the report's ``missing``; nothing
    else about them is an error. ``db`` may be a sharded library's folder:
    see ``delete_from_library``."""
    if is_library(db):
        return library.delete_from_library(db, ids, verbose=verbose)
    return modify.delete_from_file(db, ids, verbose=verbose)
