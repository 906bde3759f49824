"""`korvane build`'s settings under their own names: the clustering
threshold (--cluster-threshold, cluster_threshold=; the old --threshold and
threshold= still read), the ID length's range; and the README's Python
example, run as a reader would."""
import re
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import korvaneLib

pytest.importorskip("rdkit")

import korvane  # noqa: E402
from korvane.cli import main  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
MOLECULES = "CCO ethanol\nCCN ethylamine\nc1ccccc1 benzene\nCC(=O)O acetic_acid\n"


def stored_threshold(path):
    store = korvaneLib.FingerprintStore(str(path), mode="r")
    try:
        return store.inner_clustering_threshold
    finally:
        store.close()


@pytest.fixture
def source(tmp_path):
    (tmp_path / "in.smi").write_text(MOLECULES)
    return tmp_path / "in.smi"


NOTE = ("korvane: note: build's --threshold is now --cluster-threshold (the clustering threshold); the old name "
        "still works\n")


@pytest.mark.parametrize("options, stored, err", [
    ([], 0.2, ""),
    (["--cluster-threshold", "0.5"], 0.5, ""),
    (["--threshold", "0.5"], 0.5, NOTE),   # old scripts keep working, told once
])
def test_the_clustering_threshold_has_its_own_option(source, capfd, options, stored, err):
    db = source.parent / "db.h5"
    assert main(["build", str(source), str(db), "--quiet"] + options) == 0
    assert capfd.readouterr().err == err
    assert stored_threshold(db) == pytest.approx(stored)


@pytest.mark.parametrize("options, message", [
    (["--cluster-threshold", "0.5", "--threshold", "0.5"], "--threshold is the old name of --cluster-threshold; "
                                                           "give only --cluster-threshold"),
    (["--cluster-threshold", "1.5"], "argument --cluster-threshold: 1.5 is not between 0 and 1"),
    (["--cluster-threshold", "nan"], "argument --cluster-threshold: nan is not between 0 and 1"),
    (["--id-chars", "6"], "argument --id-chars: 6 is not between 7 and 1023"),
    (["--id-chars", "ten"], "argument --id-chars: not a whole number: 'ten'"),
])
def test_build_setting_mistakes_are_usage_errors(source, capfd, options, message):
    with pytest.raises(SystemExit) as exit_info:
        main(["build", str(source), str(source.parent / "db.h5")] + options)
    assert exit_info.value.code == 2
    assert capfd.readouterr().err.splitlines()[-1] == f"korvane build: error: {message}"
    assert not (source.parent / "db.h5").exists()


def test_python_names_it_cluster_threshold(source):
    db = source.parent / "db.h5"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        korvane.build_database(source, db, cluster_threshold=0.5)
    assert stored_threshold(db) == pytest.approx(0.5)
    with pytest.warns(DeprecationWarning, match="threshold is now called cluster_threshold"):
        korvane.build_database(source, db, threshold=0.4, overwrite=True)
    assert stored_threshold(db) == pytest.approx(0.4)
    for options, message in [({"threshold": 0.4, "cluster_threshold": 0.4}, "give only cluster_threshold"),
                              ({"cluster_threshold": float("nan")}, "cluster_threshold must be a number from 0 to 1"),
                              ({"cluster_threshold": 2}, "cluster_threshold must be a number from 0 to 1, not 2")]:
        with pytest.raises(ValueError, match=message):
            korvane.build_database(source, db, overwrite=True, **options)
    assert stored_threshold(db) == pytest.approx(0.4)


def test_a_library_folder_holding_other_files_is_not_offered_force(source, capfd):
    folder = source.parent / "lib"
    folder.mkdir()
    (folder / "notes.txt").write_text("mine\n")
    assert main(["build", str(source), str(folder), "--shards", "2", "--quiet", "--force"]) == 1
    err = capfd.readouterr().err
    assert "holds other files" in err and "--force" not in err
    assert sorted(p.name for p in folder.iterdir()) == ["notes.txt"]


def readme_python_example():
    text = (ROOT / "README.md").read_text()
    section = text[text.index("\n## Python\n"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readme_python_example_runs_top_to_bottom_again_and_again(tmp_path):
    code = readme_python_example()
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    (tmp_path / "example.py").write_text(code)
    shown = [line[2:] for line in code.splitlines() if re.match(r"# MOSES\d+ ", line)]
    for _ in range(2):  # the second run meets the file the first wrote
        run = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        printed = run.stdout.splitlines()
        assert re.fullmatch(r"5000 molecules in \S+ \([\d.]+ s\)", printed[0])
        assert printed[1:] == shown
