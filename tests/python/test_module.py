"""The module entry: free functions, the exception type, the docstrings and
signatures of every binding, the version check."""
import glob
import os
import shutil
import subprocess
import sys
import threading

import pytest

import korvaneLib

CHUNK_ONE = "1" + "0" * 63


@pytest.mark.parametrize("text, words", [
    ("", [0]),
    (b"0101", [2]),
    ("0101", [2]),
    (CHUNK_ONE, [1 << 63, 1]),
    ("1" * 100, [2**64 - 1, 100]),
    ("10x1" + "1" * 60, [2, 1]),
])
def test_compact_fingerprint_array(text, words):
    assert korvaneLib.getCompactFingerPrintArray(text) == words


@pytest.mark.parametrize("a, b, count", [
    ([1] * 8, [3] * 8, 8),
    ([2**64 - 1] * 16, [2**64 - 1] * 16, 1024),
    ([], [], 0),
    ([1] * 17, [1] * 17, -1),
    ([1] * 8, [1] * 16, -1),
    ((5,) * 8, (4,) * 8, 8),
])
def test_and_popcount(a, b, count):
    assert korvaneLib.doBitwiseAndGetOnesCount(a, b) == count


@pytest.mark.parametrize("call", [
    lambda: korvaneLib.getCompactFingerPrintArray(5),
    lambda: korvaneLib.getCompactFingerPrintArray(bit_string="0101"),
    lambda: korvaneLib.doBitwiseAndGetOnesCount([1, 2], [-1, 0]),
    lambda: korvaneLib.doBitwiseAndGetOnesCount([1.0], [1]),
    lambda: korvaneLib.doBitwiseAndGetOnesCount([2**64], [1]),
    lambda: korvaneLib.doBitwiseAndGetOnesCount("ab", "cd"),
    lambda: korvaneLib.doBitwiseAndGetOnesCount(a=[1], b=[1]),
])
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


@pytest.mark.parametrize("text", ["x" + "1" * 63, "1" * 64 + "abc", " "])
def test_unparsable_chunk_raises_value_error(text):
    with pytest.raises(ValueError, match="^stoull$"):
        korvaneLib.getCompactFingerPrintArray(text)


def test_exception_type():
    assert issubclass(korvaneLib.FileNotFoundError, FileNotFoundError)
    assert korvaneLib.FileNotFoundError.__module__ == "korvaneLib"


MODULE_DOC = ("\n        korvaneLib\n        ---------\n        .. currentmodule:: korvaneLib\n"
              "        .. autosummary::\n           :toctree: _generate\n    ")
DOCS = [  # attribute path from the module, how its __doc__ is compared, the text
    ("", "whole", MODULE_DOC),
    ("getCompactFingerPrintArray", "starts", "getCompactFingerPrintArray(arg0: str) -> list[int]"),
    ("doBitwiseAndGetOnesCount", "starts", "doBitwiseAndGetOnesCount(arg0: list[int], arg1: list[int]) -> int"),
    ("FingerprintStore", "whole", None),
    ("FingerprintStore.num_mols", "whole", "total number of molecules in the database."),
    ("FingerprintStore.fp_params_json", "whole", "input fingerprint parameters as JSON format."),
    ("FingerprintStore.set_info", "starts", "set_info(self: korvaneLib.FingerprintStore, arg0: str) -> bool\n\n"
                                            "Sets the additional information"),
    ("FingerprintStore.append_fingerprints", "first line",
     "append_fingerprints(self: korvaneLib.FingerprintStore, arg0: list[tuple[str, str, str]]) -> None"),
    ("FingerprintStore.delete_fingerprints", "first line",
     "delete_fingerprints(self: korvaneLib.FingerprintStore, ids: list[str]) -> int"),
    ("FingerprintStore.get_smiles_for_id", "contains",
     "searches for the corresponding molecular data in the HDF5 file.\\\nIt then"),
    ("FPSearchEngineBase", "whole", None),
    ("FPSearchEngineBase.__init__", "starts",
     "__init__(self: korvaneLib.FPSearchEngineBase, filename: str, mode: str = 'memory', *, columns: bool = True) "
     "-> None"),
    ("FPSearchEngineBase._search", "starts",
     "_search(self: korvaneLib.FPSearchEngineBase, arg0: str, arg1: float, arg2: int) -> "
     "list[tuple[str, float]]\n\nThe search method performs a single-query"),
    ("FPSearchEngineBase._batch_search", "first line",
     "_batch_search(self: korvaneLib.FPSearchEngineBase, arg0: list[str], arg1: float, arg2: int) -> "
     "list[list[tuple[str, float]]]"),
    ("FPSearchEngineBase.fp_store", "whole", "FingerprintStore object"),
    ("FPSearchEngineBase.num_mols", "whole", "total number of molecules in the database."),
    ("FPSearchEngineBase.close", "contains", "to free up system resources.\n\n"),
]


@pytest.mark.parametrize("path, how, text", [pytest.param(*row, id=f"{row[0] or 'module'}-{row[1]}") for row in DOCS])
def test_docstrings_and_signatures(path, how, text):
    target = korvaneLib
    for name in filter(None, path.split(".")):
        target = getattr(target, name)
    doc = target.__doc__
    if how == "whole":
        assert doc == text
    elif how == "starts":
        assert doc.startswith(text)
    elif how == "first line":
        assert doc.split("\n")[0] == text
    else:
        assert text in doc


def test_missing_database_maps_to_file_not_found(tmp_path):
    missing = str(tmp_path / "missing.h5")
    with pytest.raises(FileNotFoundError) as info:
        korvaneLib.FPSearchEngineBase(missing)
    assert type(info.value) is korvaneLib.FileNotFoundError
    assert str(info.value) == f"Database file not found: '{missing}'"


def _other_python():
    for name in ("python3.11", "python3.13", "python3.10"):
        found = shutil.which(name)
        if found and subprocess.run([found, "-c", "pass"], capture_output=True).returncode == 0:
            return found
    return None


def test_other_interpreter_version_is_refused(tmp_path):
    other = _other_python()
    if other is None:
        pytest.skip("no Python other than 3.12 on this machine")
    # The same binary under a name every CPython accepts.
    shutil.copy(korvaneLib.__file__, tmp_path / "korvaneLib.so")
    proc = subprocess.run([other, "-c", "import korvaneLib"], cwd=tmp_path, capture_output=True, text=True)
    assert proc.returncode != 0
    version = subprocess.run([other, "-c", "import sys; print(sys.version)"], capture_output=True,
                             text=True).stdout.strip()
    assert ("ImportError: Python version mismatch: module was compiled for Python 3.12, but the "
            f"interpreter version is incompatible: {version}.") in proc.stderr


def _cluster(path):
    store = korvaneLib.FingerprintStore(str(path), mode="w")
    store.append_fingerprints([("A", "1" * 10, "C"), ("B", "1" * 12, "N")])
    store.perform_clustering_write()
    store.get_smiles_for_id(b"n\xffpe")  # not found: a line on standard error, quoting bytes that are not UTF-8
    store.close()


def _drain(token):
    return list(iter(lambda: korvaneLib._next_message(token, 0), None))


def test_messages_print_as_before_or_go_to_the_capture_of_their_thread(tmp_path, capfdbinary):
    assert korvaneLib._next_message(12345, 0) is None  # no such capture, nothing left
    _cluster(tmp_path / "printed.h5")
    printed = capfdbinary.readouterr()
    out = printed.out.decode().splitlines()
    assert out[:3] == ["Performing inner clustering ...", "PopCount: 10; No. of FPs: 1; No. of clusters: 1",
                       "PopCount: 12; No. of FPs: 1; No. of clusters: 1"]
    assert out[3].startswith(" ... inner clustering done. Time taken: ") and out[3].endswith(" mins.")
    assert printed.err == b"Molecule id 'n\xffpe' not found in molecule data table\n"  # the bytes as they are

    outer = korvaneLib._begin_capture()
    inner = korvaneLib._begin_capture()  # captures nest: a line goes to the innermost
    try:
        _cluster(tmp_path / "captured.h5")
        korvaneLib._end_capture(inner)
        korvaneLib.FingerprintStore(str(tmp_path / "captured.h5"), mode="r").get_smiles_for_id("gone")
        # Another thread's lines are its own: they print while this one captures.
        other = threading.Thread(target=_cluster, args=(tmp_path / "other.h5",))
        other.start()
        other.join()
    finally:
        korvaneLib._end_capture(inner)
        korvaneLib._end_capture(outer)
    elsewhere = capfdbinary.readouterr()
    assert elsewhere.out.decode().splitlines()[:3] == out[:3] and elsewhere.err == printed.err
    got = _drain(inner)
    timed = 3  # the clustering's time differs from run to run
    assert got[timed][1].startswith(" ... inner clustering done.") and got[timed][:3:2] == ("stdout", 0)
    del got[timed], out[timed]
    # The same lines, in the order they were made; text decoded, bytes that are not UTF-8 replaced;
    # each clustered bin's line says how many molecules it clustered.
    assert got == [("stdout", line, 1 if line.startswith("PopCount") else 0) for line in out] + [
        ("stderr", "Molecule id 'n\ufffdpe' not found in molecule data table", 0)]
    assert _drain(outer) == [("stderr", "Molecule id 'gone' not found in molecule data table", 0)]
    # The last capture has ended: lines print again.
    _cluster(tmp_path / "again.h5")
    assert capfdbinary.readouterr().out.decode().splitlines()[:timed] == out[:timed]
    assert _drain(outer) == [] and _drain(inner) == []
