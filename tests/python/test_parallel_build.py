"""Fingerprinting in worker processes (build_database and add_molecules with
jobs, korvane build --jobs): the database, the report and the progress are
those of one process, and a failure stops the workers; scripts without a
main guard, or read from standard input, build too, and a failed build
leaves no file behind."""
import dataclasses
import gzip
import io
import itertools
import multiprocessing
import shutil
import subprocess
import sys
from pathlib import Path

import h5py
import numpy as np
import pytest

pytest.importorskip("rdkit")
from rdkit import Chem  # noqa: E402

import korvane  # noqa: E402
from korvane import build, progress  # noqa: E402
from korvane.build import fingerprinted  # noqa: E402
from korvane.cli import main  # noqa: E402
from korvane.fingerprints import Fingerprinter, FingerprintParams  # noqa: E402
from korvane.inputs import Molecule  # noqa: E402

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "data" / "moses_sample.smi.gz"
CHUNK = 4  # molecules per worker task here: every input below takes several
STEREO = ["C[C@H](N)C(=O)O", "C[C@@H](N)C(=O)O", "F/C=C/F", "F/C=C\\F", "N[C@@H](Cc1ccccc1)C(=O)O",
          "C[C@@H]1CC[C@H](C)CC1", "C[C@@H]1CC[C@@H](C)CC1"]
BROKEN_RECORD = "broken\n  junk\n\n  2  1  0  0  0  0  0  0  0  0999 V2000\n garbage\n$$$$\n"


def sample(n):
    with gzip.open(SAMPLE, "rt") as handle:
        return [line.split() for line in itertools.islice(handle, n)]


def smiles_file(path):
    lines = [f"{s} {i}" for s, i in sample(240)]  # progress is reported every 100 molecules
    lines[3:3] = ["C1CC bad1", "", "# a comment"]
    lines[150:150] = ["not_smiles bad2", "C" * 1100 + " long"]
    path.write_text("\n".join(lines) + "\n")
    return path


def duplicates_file(path):
    # e4's first line does not parse, so its second is the one kept
    lines = [f"{s} {i}" for s, i in sample(12)]
    lines += ["CCO e1", "CCN e2", "C1CC e4", "c1ccccc1 e1", "CCCl e2", "CCCC e4", "COC e1"]
    path.write_text("\n".join(lines) + "\n")
    return path


def sdf_file(path):
    block = io.StringIO()
    with Chem.SDWriter(block) as writer:
        for n, smiles in enumerate(STEREO * 3):
            mol = Chem.MolFromSmiles(smiles)
            mol.SetProp("_Name", f"s{n}")
            writer.write(mol)
    records = block.getvalue().split("$$$$\n")[:-1]
    records[5:5] = [BROKEN_RECORD.removesuffix("$$$$\n")] * 2
    path.write_text("$$$$\n".join(records) + "$$$$\n")
    return path


def items(_):
    bits = "0" * 1000 + "1" * 24
    values = ["CCO", Chem.MolFromSmiles("c1ccccc1O"), None, "C1CC", bits, Chem.MolFromSmiles(STEREO[0]), "CCN"]
    return [(f"i{n}", value) for n, value in enumerate(values * 3)]


def snapshot(path):
    """Every group's and dataset's attributes and every dataset's contents."""
    found = {}

    def visit(name, item):
        attrs = {key: np.asarray(value).tolist() for key, value in item.attrs.items()}
        data = (item.dtype.str, item[()].tobytes()) if isinstance(item, h5py.Dataset) else None
        found[name] = (attrs, data)

    with h5py.File(path, "r") as f:
        visit("/", f)
        f.visititems(visit)
    return found


class Bar:
    """Stands in for tqdm: logs each bar's position after every update."""

    def __init__(self, log, desc, total):
        self.log, self.desc, self.total, self.n = log, desc, total, 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def update(self, n):
        self.n += n
        self.log.append((self.desc, self.n))


@pytest.fixture
def pools(monkeypatch):
    """Small worker tasks, and a list of the pools started."""
    monkeypatch.setattr(build, "FINGERPRINT_CHUNK", CHUNK)
    started = []
    start = build._start_pool

    def counted(params, jobs):
        started.append(jobs)
        return start(params, jobs)

    monkeypatch.setattr(build, "_start_pool", counted)
    return started


def outcome(report):
    return {k: v for k, v in dataclasses.asdict(report).items() if k not in ("seconds", "path")}


def build_logged(monkeypatch, source, path, **options):
    calls, bars = [], []
    def logged_bar(enabled, desc=None, total=None, **_):
        return Bar(bars, desc, total)

    monkeypatch.setattr(build, "_bar", logged_bar)
    monkeypatch.setattr(progress, "_bar", logged_bar)  # the clustering's
    report = korvane.build_database(source, path, progress=calls.append, progress_bar=True, **options)
    return outcome(report), calls, bars, snapshot(path)


@pytest.mark.parametrize("make, options, pooled", [
    (lambda p: smiles_file(p / "in.smi"), {}, [2]),
    (lambda p: duplicates_file(p / "dup.smi"), {"duplicates": "keep-first", "batch_size": 3}, [2]),
    # An SDF file's molecules are fingerprinted by the main process, which parses them anyway.
    (lambda p: sdf_file(p / "in.sdf"), {"fp": "morgan:radius=2,chirality=1"}, []),
    (items, {"batch_size": 5}, [2]),
], ids=["smiles", "keep-first", "sdf", "items"])
def test_workers_build_what_one_process_builds(tmp_path, monkeypatch, pools, make, options, pooled):
    source = make(tmp_path)
    one = build_logged(monkeypatch, source, tmp_path / "one.h5", jobs=1, **options)
    assert pools == []
    two = build_logged(monkeypatch, source, tmp_path / "two.h5", jobs=2, **options)
    assert pools == pooled
    assert one[0] == two[0]  # the report
    assert one[1] == two[1] and one[2] == two[2]  # progress calls and bar positions
    assert one[3] == two[3]  # the file's contents
    assert two[0]["failed"] or two[0]["duplicates"]  # every input has molecules to skip


def test_add_with_workers_adds_what_one_process_adds(tmp_path, pools):
    base = [f"{s} {i}" for s, i in sample(20)]
    (tmp_path / "base.smi").write_text("\n".join(base) + "\n")
    korvane.build_database(tmp_path / "base.smi", tmp_path / "base.h5", jobs=1)
    more = [f"{s} {i}" for s, i in sample(40)[20:]] + ["CCO " + base[0].split()[1], "C1CC bad", "CCCl new",
                                                       "CCCBr new"]
    (tmp_path / "more.smi").write_text("\n".join(more) + "\n")
    results = []
    for jobs in (1, 2):
        db = shutil.copy(tmp_path / "base.h5", tmp_path / f"db{jobs}.h5")
        calls = []
        report = korvane.add_molecules(db, tmp_path / "more.smi", update=True, duplicates="keep-first",
                                       batch_size=7, progress=calls.append, jobs=jobs)
        results.append((outcome(report), calls, snapshot(db)))
    assert pools == [2]
    assert results[0] == results[1]
    assert results[1][0]["updated"] == 1 and results[1][0]["failed"] == 1 and results[1][0]["duplicates"] == 1


def molecules():
    """One of each: parsable, unparsable, empty, an RDKit molecule, a fingerprint given."""
    return [Molecule(1, "CCO", "a"), Molecule(2, "C1CC", "b"), Molecule(3, "", "c"),
            Molecule(4, "", "d", Chem.MolFromSmiles(STEREO[4])), Molecule(5, "", "e", fp="01" * 32),
            Molecule(6, "c1ccccc1", "f"), Molecule(7, "CCN", "g")]


@pytest.mark.parametrize("jobs, chunk, pool", [
    (1, 2, False),
    (2, 2, True),
    (2, 3, True),
    (2, 7, False),   # one chunk: the workers would cost more than they save
    (2, 100, False),
])
def test_fingerprinted_keeps_order_and_fills_what_it_can(pools, jobs, chunk, pool):
    given = molecules()
    out = list(fingerprinted(given, FingerprintParams(), jobs, chunk))
    assert [id(m) for m in out] == [id(m) for m in given]
    maker = Fingerprinter(FingerprintParams())
    expected = [maker.bit_string("CCO"), None, None, maker.mol_bit_string(molecules()[3].mol), "01" * 32,
                maker.bit_string("c1ccccc1"), maker.bit_string("CCN")]
    assert [m.fp for m in out] == expected
    assert [m.failed for m in out] == [fp is None for fp in expected]
    assert pools == ([jobs] if pool else [])


@pytest.mark.parametrize("jobs", [1, 2])
def test_fingerprinted_without_parameters_refuses_smiles_when_it_reaches_them(pools, jobs):
    given = [Molecule(1, "", "a", fp="01" * 32), Molecule(2, "", "b"), Molecule(3, "CCO", "c")]
    out = fingerprinted(given, None, jobs, 2)
    assert [m.mol_id for m in itertools.islice(out, 2)] == ["a", "b"]
    with pytest.raises(build.NoFingerprintParams):
        next(out)
    assert (given[0].fp, given[1].failed) == ("01" * 32, True) and pools == []


def interrupt(_):
    raise KeyboardInterrupt


def good(n, start=0):
    return [(f"g{i}", "CCO") for i in range(start, n)]


def many_smiles(path):
    path.write_text("".join(f"{s} {i}\n" for s, i in sample(300)))
    return path


@pytest.mark.parametrize("make, options, error, same_progress", [
    # Read just after the 200th item (a progress report) while the next chunks are with the workers.
    (lambda p: good(204) + [("x", 3.5)] + good(224, 204), {}, TypeError, True),
    # RDKit refuses to fingerprint a molecule that was never sanitised, here in a worker.
    (lambda p: good(14) + [("raw", Chem.MolFromSmiles("CCO", sanitize=False))] + good(20, 14), {}, RuntimeError,
     False),
    # Ctrl-C at the first progress report, with chunks in flight
    (lambda p: many_smiles(p / "in.smi"), {"progress": interrupt}, KeyboardInterrupt, False),
], ids=["bad-item", "worker-fails", "ctrl-c"])
def test_a_failed_build_stops_its_workers(tmp_path, pools, make, options, error, same_progress):
    (tmp_path / "old.smi").write_text("CCO old\n")
    korvane.build_database(tmp_path / "old.smi", tmp_path / "db.h5")
    before = snapshot(tmp_path / "db.h5")
    progress = []
    for jobs in (1, 2):
        calls = []
        with pytest.raises(error):
            korvane.build_database(make(tmp_path), tmp_path / "db.h5", overwrite=True, jobs=jobs, batch_size=2,
                                   progress=options.get("progress", calls.append))
        progress.append(calls)
        assert multiprocessing.active_children() == []
        assert snapshot(tmp_path / "db.h5") == before
        assert sorted(p.name for p in tmp_path.iterdir() if p.suffix == ".h5" or ".tmp-" in p.name) == ["db.h5"]
    assert pools == [2]
    if same_progress:  # the molecules read before a reading error are appended first, as by one process
        assert progress[0] == progress[1]


@pytest.mark.parametrize("jobs, text", [(0, "0"), (-2, "-2"), (True, "true"), (1.5, "1.5"), ("2", "two")])
def test_jobs_is_a_whole_number_of_one_or_more(tmp_path, capsys, jobs, text):
    (tmp_path / "in.smi").write_text("CCO a\n")
    with pytest.raises(ValueError, match=f"jobs must be a whole number of 1 or more, not {jobs!r}"):
        korvane.build_database(tmp_path / "in.smi", tmp_path / "db.h5", jobs=jobs)
    korvane.build_database(tmp_path / "in.smi", tmp_path / "db.h5")
    with pytest.raises(ValueError, match="jobs must be"):
        korvane.add_molecules(tmp_path / "db.h5", [("b", "CCN")], jobs=jobs)
    with pytest.raises(SystemExit):
        main(["build", str(tmp_path / "in.smi"), str(tmp_path / "db2.h5"), "--jobs", text])
    assert "--jobs" in capsys.readouterr().err and not (tmp_path / "db2.h5").exists()


# ---- scripts that ask for workers -------------------------------------------

SCRIPT = """\
import korvane
from korvane import build
build.FINGERPRINT_CHUNK = 4  # small tasks: the few molecules below take several
print("top level", flush=True)
{call}
"""
CALL = "print(korvane.build_database({source}, 'db.h5', jobs=2, {options}).summary(), flush=True)"
GUARDED = "if __name__ == '__main__':\n    " + CALL
FAILURES = {  # the source and options of a build, and the error it ends with
    "none": ("'in.smi'", "", None),
    "bad-item": ("[(f'g{i}', 'CCO') for i in range(30)] + [('x', 3.5)] + [(f'h{i}', 'CCN') for i in range(30)]",
                 "batch_size=2", "TypeError"),
    "ctrl-c": ("'in.smi'", "progress=lambda n: (_ for _ in ()).throw(KeyboardInterrupt)", "KeyboardInterrupt"),
}


@pytest.mark.parametrize("failure", list(FAILURES))
@pytest.mark.parametrize("how", ["guarded", "unguarded", "stdin"])
def test_scripts_without_a_main_guard_build_and_failures_leave_nothing(tmp_path, how, failure):
    (tmp_path / "in.smi").write_text("".join(f"{s} {i}\n" for s, i in sample(60)))
    source, options, error = FAILURES[failure]
    call = (GUARDED if how == "guarded" else CALL).format(source=source, options=options)
    script = SCRIPT.format(call=call)
    if how == "stdin":  # python - < script.py
        run = subprocess.run([sys.executable, "-"], input=script, cwd=tmp_path, capture_output=True, text=True,
                             timeout=300)
    else:
        (tmp_path / "script.py").write_text(script)
        run = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True,
                             timeout=300)
    # Workers import a script file again: only under a main guard are they started.
    started = run.stdout.count("top level") - 1
    assert (started > 0) == (how == "guarded"), run.stdout
    left = sorted(p.name for p in tmp_path.iterdir() if p.name not in ("in.smi", "script.py"))
    if error is None:
        assert run.returncode == 0, run.stderr
        assert "60 molecules in db.h5" in run.stdout and left == ["db.h5"]
        korvane.build_database(tmp_path / "in.smi", tmp_path / "one.h5")
        assert snapshot(tmp_path / "db.h5") == snapshot(tmp_path / "one.h5")
    else:
        assert run.returncode != 0 and run.stderr.rstrip().splitlines()[-1].startswith(error), run.stderr
        assert left == []   # neither a temporary file nor its lock


@pytest.mark.parametrize("how", ["guarded", "unguarded"])
def test_a_sharded_build_from_a_script_without_a_main_guard(tmp_path, how):
    (tmp_path / "in.smi").write_text("".join(f"{s} {i}\n" for s, i in sample(60)))
    call = "print(korvane.build_database('in.smi', 'lib', jobs=2, shards=3).summary(), flush=True)"
    if how == "guarded":
        call = "if __name__ == '__main__':\n    " + call
    (tmp_path / "script.py").write_text(SCRIPT.format(call=call))
    run = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert (run.stdout.count("top level") > 1) == (how == "guarded"), run.stdout
    with korvane.open_library(tmp_path / "lib") as lib:
        assert lib.num_mols == 60
