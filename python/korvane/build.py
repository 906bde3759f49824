"""Building one database file from anything ``inputs`` reads: the build's
checks and report, the fingerprinting (in worker processes while this one
reads and appends), the appending in input order, and the clustering and ID
index that finish the file."""
from __future__ import annotations

import ast
import contextlib
import itertools
import numbers
import os
import sys
import tempfile
import time
import warnings
from collections import deque
from collections.abc import Iterable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator, Optional, Union

import korvaneLib

from .fingerprints import Fingerprinter, FingerprintParams, quiet_rdkit
from .inputs import (SHOWN_LINES, Molecule, _duplicate_error, _id_area_for, _IdScan, _Input, _quiet_rdkit,
                     _scan_id_pairs, _where)
from .progress import _bar, clustering_bar, logged_messages

PathLike = Union[str, os.PathLike]
# Longer SMILES are stored as the empty text.
MAX_SMILES_BYTES = korvaneLib.RecordLayout.max_smiles_bytes
DUPLICATE_POLICIES = ("error", "keep-first")


@dataclass
class BuildReport:
    path: str
    molecules: int = 0
    failed: int = 0
    failed_lines: list[int] = field(default_factory=list)
    seconds: float = 0.0
    duplicates: int = 0  # later occurrences of an ID, skipped
    duplicate_lines: list[int] = field(default_factory=list)
    long_smiles: int = 0  # molecules stored without their SMILES text
    long_smiles_lines: list[int] = field(default_factory=list)
    unit: str = "line"  # what the numbers count: "line", "record" (SDF), "item" (iterable) or "row" (DataFrame)
    fp_unknown: bool = False  # the file records no fingerprint kind: the input's fingerprints are of none known

    def summary(self) -> str:
        text = f"{self.molecules} molecules in {self.path} ({self.seconds:.1f} s)" + self._skipped()
        if self.fp_unknown:
            text += "; fingerprints of no kind the package knows: query with bit strings, not SMILES"
        return text

    def _skipped(self) -> str:
        """What was left out or cut, for the summary line."""
        text = ""
        if self.failed:
            text += f"; {self._failed_words()} skipped ({self._where(self.failed, self.failed_lines)})"
        if self.duplicates:
            text += (f"; {self.duplicates} molecule{'s' * (self.duplicates > 1)} skipped for repeating an "
                     f"earlier ID ({self._where(self.duplicates, self.duplicate_lines)})")
        if self.long_smiles:
            text += (f"; {self.long_smiles} molecule{'s' * (self.long_smiles > 1)} kept without "
                     f"{'their' if self.long_smiles > 1 else 'its'} SMILES, {MAX_SMILES_BYTES + 1} bytes or "
                     f"longer ({self._where(self.long_smiles, self.long_smiles_lines)})")
        return text

    def _failed_words(self) -> str:
        if self.unit == "line":
            return f"{self.failed} unparsable SMILES"
        what = "record" if self.unit == "record" else "molecule"  # items and rows: SMILES or molecules
        return f"{self.failed} unreadable {what}{'s' * (self.failed > 1)}"

    def _where(self, count: int, lines: list[int]) -> str:
        return _where(self.unit, count, lines)


def _check_target(source: Optional[str], target: str, overwrite: bool) -> None:
    """``source`` is the input file, None for an input held in memory."""
    if source is not None:
        if os.path.exists(source) and os.path.exists(target):
            same = os.path.samefile(source, target)
        else:
            same = os.path.realpath(source) == os.path.realpath(target)
        if same:
            raise ValueError(f"the database {target} would replace its own input")
    if os.path.isdir(target):
        raise IsADirectoryError(f"{target} is a directory")
    from .library.manifest import library_around

    folder = library_around(target)
    if folder is not None:  # its files are the library's own
        raise ValueError(f"{target} lies inside the sharded library {folder}; build somewhere else")
    if os.path.lexists(target) and not overwrite:
        raise FileExistsError(f"{target} already exists; pass overwrite=True to replace it")
    parent = os.path.dirname(target) or "."
    if not os.path.isdir(parent):
        raise FileNotFoundError(f"no such directory: {parent}")


def _file_mode(target: str) -> int:
    """The permissions for the finished database: those of the file it
    replaces, else those any new file gets (mkstemp's are private)."""
    with contextlib.suppress(OSError):
        return os.stat(target).st_mode & 0o7777
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def _cluster_and_index(store: Any, molecules: int, verbose: bool, bars: bool) -> None:
    """Clusters the store and stores its ID index. With ``bars``, a bar of
    the molecules clustered (from the native library's line per bin) and one
    for the index; with ``verbose``, the native library's own lines instead."""
    if verbose or not bars:
        with logged_messages(not verbose):
            store.perform_clustering_write()
            # Stored in the file, so every later SMILES lookup loads it instead of scanning.
            store.build_mol_id_index_table()
        return
    with clustering_bar(molecules):
        store.perform_clustering_write()
    # The index is one native call that reports nothing on the way: a one-step bar.
    with _bar(True, total=1, desc="ID index", bar_format="{desc}: {percentage:3.0f}%|{bar}| [{elapsed}]") as bar:
        with logged_messages():
            store.build_mol_id_index_table()
        bar.update(1)


def build_file(source: Union[PathLike, Iterable[tuple[str, Any]], Any], path: PathLike, *,
               fp: Union[FingerprintParams, str, None] = None,
               radius: Optional[int] = None, bits: Optional[int] = None,
               cluster_threshold: float = 0.2, cluster_mode: str = "memory",
               cluster_parallel: bool = True,
               mol_id_max_chars: Optional[int] = None, smiles_column: Optional[str] = None,
               id_column: Optional[str] = None, id_property: Optional[str] = None,
               mol_column: Optional[str] = None, fp_column: Optional[str] = None,
               duplicates: str = "error", overwrite: bool = False, batch_size: int = 20000, info: str = "",
               progress: Optional[Callable[[int], None]] = None, verbose: bool = False,
               progress_bar: bool = False, jobs: Optional[int] = 1) -> BuildReport:
    """``build_database`` of one database file, built in this process."""
    start = time.perf_counter()
    if duplicates not in DUPLICATE_POLICIES:
        raise ValueError(f"duplicates must be 'error' or 'keep-first', not {duplicates!r}")
    jobs = _jobs(jobs)
    target = os.fspath(path)
    if isinstance(source, (str, bytes, os.PathLike)):
        source = Path(os.fsdecode(source))
        if not source.is_file():
            raise FileNotFoundError(f"no such file: {source}")
        _check_target(os.fspath(source), target, overwrite)
    else:
        _check_target(None, target, overwrite)
    src, params, scan, recorded, mol_id_max_chars = _prepare(
        source, fp, radius, bits, mol_id_max_chars, smiles_column, id_column, id_property, mol_column, fp_column,
        duplicates)

    report = BuildReport(path=target, unit=src.unit, fp_unknown=recorded is None)
    directory, name = os.path.split(os.path.abspath(target))
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=f".{name}.tmp-")
    os.close(handle)
    try:
        store = korvaneLib.FingerprintStore(temporary, mol_id_max_chars=mol_id_max_chars, mode="w",
                                            fpSize=src.bits, fp_params=recorded.to_json() if recorded else "",
                                            info=info, cluster_threshold=cluster_threshold,
                                            cluster_mode=cluster_mode,
                                            cluster_parallel=cluster_parallel)
        try:
            with _bar(progress_bar, total=src.total, unit=f" {src.unit}", desc="reading") as bar:
                def on_read(count: int, position: int) -> None:
                    if progress:
                        progress(count)
                    # Positions, not molecules: skipped lines move the bar too.
                    bar.update(max(position - src.offset - bar.n, 0))

                _append_all(store, src.molecules(), params, jobs, report, scan, on_read, batch_size, src.name)
                if bar.total:
                    bar.update(max(bar.total - bar.n, 0))
            _cluster_and_index(store, report.molecules, verbose, progress_bar)
        finally:
            store.close()
        os.chmod(temporary, _file_mode(target))
        # A reader holding the old file open keeps reading the old file.
        os.replace(temporary, target)
    except BaseException:  # KeyboardInterrupt too: no half-built file is left behind
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    report.seconds = time.perf_counter() - start
    return report


def _cluster_threshold(cluster_threshold: Optional[float], threshold: Optional[float]) -> float:
    """``build_database``'s clustering threshold, from its old name too."""
    if threshold is not None:
        if cluster_threshold is not None:
            raise ValueError("threshold is the old name of cluster_threshold; give only cluster_threshold")
        warnings.warn("build_database's threshold is now called cluster_threshold (it is the clustering threshold, "
                      "not a similarity cut-off)", DeprecationWarning, stacklevel=3)
        cluster_threshold = threshold
    if cluster_threshold is None:
        return 0.2
    if isinstance(cluster_threshold, bool) or not isinstance(cluster_threshold, numbers.Real) \
            or not 0.0 <= cluster_threshold <= 1.0:  # NaN fails this too
        raise ValueError(f"cluster_threshold must be a number from 0 to 1, not {cluster_threshold!r}")
    return float(cluster_threshold)


def _prepare(source: Any, fp: Union[FingerprintParams, str, None], radius: Optional[int], bits: Optional[int],
             mol_id_max_chars: Optional[int], smiles_column: Optional[str], id_column: Optional[str],
             id_property: Optional[str], mol_column: Optional[str], fp_column: Optional[str],
             duplicates: str) -> tuple["_Input", FingerprintParams, _IdScan, Optional[FingerprintParams], int]:
    """What every build settles before writing: the input, the fingerprint
    parameters, the ID scan (repeated IDs refused unless kept-first), the
    kind the database records and its ID length."""
    explicit = None if fp is None and radius is None and bits is None else _build_params(fp, radius, bits)
    params = explicit or _build_params(None, None, None)
    src = _Input(source, params, explicit, smiles_column, id_column, id_property, mol_column, fp_column)
    scan = _scan_id_pairs(src.ids(), mol_id_max_chars, src.bits, src.unit, chosen=True)
    if scan.repeated and duplicates == "error":
        raise _duplicate_error(scan.repeated, src.unit)
    if mol_id_max_chars is None:
        mol_id_max_chars = _id_area_for(scan.longest, src.bits)
    return src, params, scan, src.recorded(), mol_id_max_chars


def _build_params(fp: Union[FingerprintParams, str, None], radius: Optional[int],
                  bits: Optional[int]) -> FingerprintParams:
    if fp is None:
        return FingerprintParams(radius=2 if radius is None else radius, bits=1024 if bits is None else bits)
    if radius is not None or bits is not None:
        # Two sources for one setting: which one the caller meant is a guess.
        raise ValueError("give the radius and bits inside fp (e.g. 'morgan:radius=3,bits=2048'), not beside it")
    if isinstance(fp, str):
        return FingerprintParams.parse(fp)
    if not isinstance(fp, FingerprintParams):
        raise TypeError(f"fp is FingerprintParams or text such as 'morgan:radius=2', not {type(fp).__name__}")
    return fp


FINGERPRINT_CHUNK = 2000  # molecules a worker process fingerprints per task


class NoFingerprintParams(ValueError):
    """A molecule needs a fingerprint, and no fingerprint parameters were given to make it with."""


def available_cores() -> int:
    """The cores this process may run on (its affinity mask, not the machine's count)."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def _jobs(jobs: Optional[int]) -> int:
    if jobs is None:
        return available_cores()
    if isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1:
        raise ValueError(f"jobs must be a whole number of 1 or more, not {jobs!r}")
    return jobs


def fingerprinted(molecules: Iterable[Molecule], params: Optional[FingerprintParams], jobs: int,
                  chunk_size: int = FINGERPRINT_CHUNK) -> Iterator[Molecule]:
    """The Molecules of ``molecules``, in their order, each with ``fp`` (a
    bit string of the kind ``params``) filled in, or ``failed`` set when it
    cannot be fingerprinted (unparsable SMILES, unreadable record). Those
    that come with ``fp`` pass untouched. ``params`` None: a molecule that
    needs a fingerprint raises ``NoFingerprintParams``.

    ``jobs`` worker processes fingerprint chunks of ``chunk_size``
    molecules, a few chunks per worker in flight at a time, while this
    process reads on; with ``jobs`` <= 1, or an input of one chunk or less,
    this process fingerprints alone. An error reading ``molecules`` comes
    once every molecule read before it has been yielded. Closing the
    generator (or an error) stops the workers. Worker processes are started
    with forkserver (spawn where that is missing), which import the main
    script again; where that would run this call again (see
    ``workers_can_start``), this process fingerprints alone."""
    if jobs <= 1 or params is None:
        yield from _fingerprint_here(molecules, params)
        return
    reader = _ChunkReader(molecules, chunk_size)
    first = reader.take()
    second = reader.take() if len(first) == chunk_size else []
    # One chunk: starting workers would cost more than it saves.
    if not second or not workers_can_start():
        yield from _fingerprint_here(itertools.chain(first, second), params)
        yield from _fingerprint_here(_rest(reader), params)
    else:
        yield from _fingerprint_pooled(reader, [first, second], params, jobs)
    if reader.error is not None:
        raise reader.error


def _rest(reader: "_ChunkReader") -> Iterator[Molecule]:
    while chunk := reader.take():
        yield from chunk


def workers_can_start() -> bool:
    """Whether worker processes can start without running the caller again.
    forkserver and spawn workers import the main script anew (named
    ``__mp_main__``), running its top-level code but not what sits under
    ``if __name__ == "__main__":``. That is harmless when the call running
    now is under such a guard, or when there is no script (an interactive
    session, ``python -c``, a notebook, ``python -m package``); a script
    read from standard input cannot be imported at all. Anything else (a
    call from unguarded top-level code, or one whose place in the script
    cannot be found) would run the build again in every worker: False."""
    main = sys.modules.get("__main__")
    name = getattr(getattr(main, "__spec__", None), "name", None)
    if name is not None and (name == "__main__" or name.endswith(".__main__")):
        return True  # multiprocessing leaves a package's __main__ module alone
    path = getattr(main, "__file__", None)
    if name is None and path is None:
        return True
    if path is None or not os.path.isfile(path):
        return False  # "<stdin>"
    line = _line_running(main)
    if line is None:
        return False
    try:
        tree = ast.parse(Path(path).read_bytes())
    except (OSError, SyntaxError, ValueError):
        return False
    return _under_main_guard(tree.body, line)


def _line_running(module: Any) -> Optional[int]:
    """The line of ``module``'s top-level code running now, in this thread
    or another (a build started on a thread while the script waits)."""
    frames = [sys._getframe()] + list(sys._current_frames().values())
    for frame in frames:
        while frame is not None:
            if frame.f_code.co_name == "<module>" and frame.f_globals is vars(module):
                return frame.f_lineno
            frame = frame.f_back
    return None


def _under_main_guard(body: list, line: int) -> bool:
    for node in body:
        if not node.lineno <= line <= (node.end_lineno or node.lineno):
            continue
        if isinstance(node, ast.If) and _tests_main(node.test) and \
                any(n.lineno <= line <= (n.end_lineno or n.lineno) for n in node.body):
            return True
        # Statements nested in this one: if, try, with, for, while and match blocks.
        for part in ("body", "orelse", "finalbody", "handlers", "cases"):
            for block in getattr(node, part, None) or []:
                inner = block.body if isinstance(block, (ast.excepthandler, ast.match_case)) else [block]
                if _under_main_guard(inner, line):
                    return True
    return False


def _tests_main(test: ast.expr) -> bool:
    """``__name__ == "__main__"``, either way round."""
    if not (isinstance(test, ast.Compare) and len(test.ops) == 1 and isinstance(test.ops[0], ast.Eq)):
        return False
    sides = (test.left, test.comparators[0])
    return any(isinstance(a, ast.Name) and a.id == "__name__" and isinstance(b, ast.Constant) and b.value == "__main__"
               for a, b in (sides, sides[::-1]))


def _unmade(mol: Molecule, params: Optional[FingerprintParams]) -> bool:
    """Whether ``mol`` is left for a fingerprinter; one with neither SMILES
    nor an RDKit molecule is marked failed on the spot."""
    if mol.fp is not None or mol.failed:
        return False
    if mol.mol is None and not mol.smiles:
        mol.failed = True
        return False
    if params is None:
        raise NoFingerprintParams("SMILES and molecules need fingerprint parameters to be fingerprinted")
    return True


def _fingerprint_here(molecules: Iterable[Molecule], params: Optional[FingerprintParams]) -> Iterator[Molecule]:
    made: list[Fingerprinter] = []  # made on first use: FPS files and bit strings need no RDKit
    with _quiet_rdkit():
        for mol in molecules:
            if _unmade(mol, params):
                if not made:
                    made.append(Fingerprinter(params))
                mol.fp = made[0].mol_bit_string(mol.mol) if mol.mol is not None else made[0].bit_string(mol.smiles)
                mol.failed = mol.fp is None
            yield mol


class _ChunkReader:
    """Lists of up to ``size`` molecules. An exception while reading ends
    the input; it is kept in ``error`` so that the molecules read before it
    are appended first, as one process would."""

    def __init__(self, molecules: Iterable[Molecule], size: int):
        self._molecules: Optional[Iterator[Molecule]] = iter(molecules)
        self._size = max(size, 1)
        self.error: Optional[Exception] = None

    def take(self) -> list[Molecule]:
        chunk: list[Molecule] = []
        if self._molecules is None:
            return chunk
        try:
            for mol in self._molecules:
                chunk.append(mol)
                if len(chunk) == self._size:
                    return chunk
        except Exception as exc:  # noqa: BLE001 - raised by fingerprinted in its turn
            self.error = exc
        self._molecules = None
        return chunk


def _fingerprint_pooled(reader: _ChunkReader, read: list[list[Molecule]], params: FingerprintParams,
                        jobs: int) -> Iterator[Molecule]:
    # A few chunks per worker keep every worker busy while this process
    # appends, and memory flat however long the input.
    limit = 2 * jobs
    pool: Optional[Any] = None
    in_flight: deque = deque()  # (chunk, its molecules to fingerprint, future or None), in input order
    try:
        while True:
            while len(in_flight) < limit:
                chunk = read.pop(0) if read else reader.take()
                if not chunk:
                    break
                todo = [mol for mol in chunk if _unmade(mol, params)]
                # An SDF record's molecule is fingerprinted here: pickling it
                # costs about what the fingerprint does, and parsing the file
                # (this process's share) is the larger part anyway.
                here = [mol for mol in todo if mol.mol is not None]
                if here:
                    for _ in _fingerprint_here(here, params):
                        pass
                    todo = [mol for mol in todo if mol.mol is None]
                future = None
                if todo:
                    if pool is None:
                        pool = _start_pool(params, jobs)
                    future = pool.submit(_fingerprint_chunk, [mol.smiles for mol in todo])
                in_flight.append((chunk, todo, future))
            if not in_flight:
                return
            chunk, todo, future = in_flight.popleft()
            if future is not None:
                for mol, fp in zip(todo, future.result()):
                    mol.fp, mol.failed = fp, fp is None
            yield from chunk
    finally:
        if pool is not None:
            # Ctrl-C, an error or an abandoned generator: queued chunks are
            # dropped, and the running ones (a chunk each) are waited for.
            pool.shutdown(wait=True, cancel_futures=True)


def _start_pool(params: FingerprintParams, jobs: int) -> Any:
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    # What would break every worker's start-up (no RDKit, parameters RDKit
    # refuses) is raised here, as one process raises it.
    Fingerprinter(params)
    # Not fork: this process has threads (progress bars, the native-lines pump).
    method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
    return ProcessPoolExecutor(jobs, mp_context=multiprocessing.get_context(method), initializer=_start_worker,
                               initargs=(params,))


_worker_fingerprinter: Optional[Fingerprinter] = None  # a worker process's own, made once


def _start_worker(params: FingerprintParams) -> None:
    import signal

    # Ctrl-C reaches the whole process group; the main process answers it by
    # shutting the pool down, and a worker must not die mid-task meanwhile.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    global _worker_fingerprinter
    _worker_fingerprinter = Fingerprinter(params)


def _fingerprint_chunk(work: list[Any]) -> list[Optional[str]]:
    """In a worker: the bit string (None: unparsable) of each SMILES text or RDKit molecule."""
    fingerprinter = _worker_fingerprinter
    assert fingerprinter is not None
    with quiet_rdkit():
        return [fingerprinter.bit_string(item) if isinstance(item, str) else fingerprinter.mol_bit_string(item)
                for item in work]


READ_REPORTS = 100  # molecules between two progress reports


def _append_all(store: Any, molecules: Iterable[Molecule], params: Optional[FingerprintParams], jobs: int,
                report: BuildReport, scan: _IdScan, on_read: Optional[Callable[[int, int], None]], batch_size: int,
                source: str, allow_empty: bool = False) -> None:
    """Appends ``molecules`` to ``store``, fingerprinted by ``fingerprinted``
    (``params``, ``jobs``), counting problems in ``report``;
    ``on_read(count, number)`` hears now and then how many were read since
    and the number (line, record, ...) of the last one."""
    def note(lines: list[int], line: int) -> None:
        if len(lines) < SHOWN_LINES:
            lines.append(line)

    batch: list[tuple[str, str, str]] = []  # (ID, bit string, SMILES), the order append_fingerprints takes
    stored_repeated: set[str] = set()  # IDs of scan.repeated already stored
    unreported, position = 0, 0
    # closing: an error here stops the workers now, not when the traceback lets the generator go.
    with contextlib.closing(fingerprinted(molecules, params, jobs, FINGERPRINT_CHUNK)) as ready, _quiet_rdkit():
        for mol in ready:
            unreported += 1
            position = mol.line
            if on_read and unreported == READ_REPORTS:
                on_read(unreported, position)
                unreported = 0
            if mol.mol_id in scan.repeated and mol.mol_id in stored_repeated:
                report.duplicates += 1
                note(report.duplicate_lines, mol.line)
                continue
            fp = mol.fp
            if fp is None:  # marked failed by fingerprinted
                report.failed += 1
                note(report.failed_lines, mol.line)
                continue
            if mol.mol_id in scan.repeated:
                stored_repeated.add(mol.mol_id)
            smiles = mol.smiles
            if len(smiles.encode()) > MAX_SMILES_BYTES:
                # Stored empty either way; passing "" spares a warning per molecule.
                report.long_smiles += 1
                note(report.long_smiles_lines, mol.line)
                smiles = ""
            batch.append((mol.mol_id, fp, smiles))
            if len(batch) >= batch_size:
                store.append_fingerprints(batch)
                report.molecules += len(batch)
                batch = []
    if on_read and unreported:
        on_read(unreported, position)
    if batch:
        store.append_fingerprints(batch)
        report.molecules += len(batch)
    if not report.molecules and not allow_empty:  # one shard of a library may well be empty
        problem = (f"{report._failed_words()} ({report._where(report.failed, report.failed_lines)})"
                   if report.failed else "it holds no molecules")
        raise ValueError(f"no molecule could be read from {source}: {problem}")
