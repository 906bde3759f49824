"""Sharded libraries: one library of molecules spread over many ordinary
korvane database files (its shards) in one folder, described by a small JSON
manifest, searched in one process or on a Dask cluster with the same exact
answers as one file holding every molecule.

A molecule lives in the shard ``shard_of(ID, number of shards)``: a stable
hash of its ID, so finding, looking it up or changing it touches one shard.
Every shard is a complete database that every other tool reads.

Writers never change a shard file in place: a change writes new shard files
(their names carry the manifest's generation) and then replaces the manifest
by write and rename, which is the moment the change takes effect. An
interrupted change leaves the previous manifest and its files as they were.

The modules, each importing only those listed before it: ``manifest`` (the
folder's format and the placement rule), ``shards`` (one shard checked and
opened), ``workers`` (the shards a process serves), ``engine`` (searching),
``change`` (the writer's lock, changes and their records) and ``build``.
"""
from .manifest import (LOCK, MANIFEST, LibraryError, Manifest, Shard, ShardError, is_library, read_manifest, shard_of,
                       within, write_manifest)
from .shards import check_shard, file_sha256, open_shard, shard_ids
from .engine import LibraryEngine, library_info, open_library
from .change import add_to_library, compact_library, delete_from_library
from .build import build_library

__all__ = ["LibraryEngine", "LibraryError", "Manifest", "Shard", "ShardError", "add_to_library", "build_library",
           "compact_library", "delete_from_library", "is_library", "library_info", "open_library",
           "read_manifest", "shard_of", "within"]
