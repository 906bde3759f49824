"""One shard file checked against its entry in the manifest: its
checksum, the placement of its IDs, its count and fingerprint kind; and a
search engine opened on it."""
from __future__ import annotations

import hashlib
import os
from typing import Optional

from ..engine import FPSearchEngine
from .manifest import Manifest, Shard, ShardError, shard_of


def file_sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def check_shard(folder: str, shard: Shard, verify: bool = True) -> str:
    """The shard's path, once its file exists and (with ``verify``) its
    checksum matches the manifest. Raises ShardError naming it otherwise."""
    path = os.path.join(folder, shard.file)
    try:
        if not os.path.isfile(path):
            raise FileNotFoundError(path)
        if verify and file_sha256(path) != shard.sha256:
            raise ShardError(folder, shard.file, "its checksum differs from the manifest's: the file was changed "
                                                 "or damaged since the library was written")
    except FileNotFoundError:
        raise ShardError(folder, shard.file, "the file is missing") from None
    return path


def shard_ids(folder: str, shard: Shard, shards: int, path: Optional[str] = None) -> set[str]:
    """The IDs the shard's file (or ``path``, a new version of it) holds,
    once each is found to be one that the placement rule gives this shard
    in a library of ``shards`` shards. A file that holds another's IDs (two
    shards swapped, another database put in its place) is refused with a
    ShardError naming the shard: look-ups and deletes would miss every
    molecule in it."""
    from .. import modify

    try:
        ids = modify.live_ids(path or os.path.join(folder, shard.file))
    except RuntimeError as exc:  # a file the store cannot open or read
        raise ShardError(folder, shard.file, f"its molecules cannot be read: {exc}") from None
    for mol_id in ids:
        if shard_of(mol_id, shards) != shard.index:
            raise ShardError(folder, shard.file, f"it holds the molecule {mol_id!r}, which belongs in shard "
                                                 f"{shard_of(mol_id, shards)} of {shards}: the file is another "
                                                 "shard's or another database")
    return ids


def open_shard(folder: str, shard: Shard, manifest: Manifest, mode: str, verify: bool = True,
               columns: bool = True) -> FPSearchEngine:
    """A search engine on one shard, refused (ShardError) when the file does
    not match the manifest: its count and kind always, with ``verify`` its
    checksum and the placement of its IDs too."""
    path = check_shard(folder, shard, verify)
    if verify:
        shard_ids(folder, shard, len(manifest.shards), path)
    try:
        engine = FPSearchEngine(path, mode, columns=columns)
    except RuntimeError as exc:
        raise ShardError(folder, shard.file, str(exc)) from None
    held = engine.fp_store.num_mols
    problem = None
    if held != shard.molecules:
        problem = f"it holds {held} molecules; the manifest says {shard.molecules}"
    elif engine.fp_bits != manifest.fp_bits or engine.fp_params_json != manifest.fp_params_json:
        problem = "its fingerprints are not of the library's kind"
    if problem:
        engine.close()
        raise ShardError(folder, shard.file, problem)
    return engine


# Errors of the caller's own making pass through as they are; any other
# failure of a shard's task is reported with the shard's name.
_CALLER_ERRORS = (ValueError, TypeError)
