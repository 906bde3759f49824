"""Building from every kind of input: chemfp's FPS files (plain or gzip,
with and without a header, their #type), iterables of (ID, SMILES, RDKit
molecule or fingerprint) pairs and pandas DataFrames; what the file
records of their fingerprint kind; the rules file input follows (IDs,
duplicates, numbered errors); the build's progress bars; CSV files read as
their DataFrames are; bytes that cannot be read; messages naming the
caller's settings."""
import gzip
import re
import zlib
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("rdkit")
from rdkit import Chem, DataStructs  # noqa: E402
from rdkit.Chem import MACCSkeys, rdMolDescriptors as D, rdFingerprintGenerator as G  # noqa: E402

import korvane  # noqa: E402
from korvane import FingerprintParams  # noqa: E402
from korvane.cli import main  # noqa: E402

SMILES = ["CCO", "c1ccccc1", "CC(=O)Oc1ccccc1C(=O)O", "CN1C=NC2=C1C(=O)N(C(=O)N2C)C", "CCN", "OCC(O)CO"]
IDS = [f"m{i}" for i in range(len(SMILES))]
MORGAN = G.GetMorganGenerator(radius=2, fpSize=1024)


def morgan(smiles):
    return MORGAN.GetFingerprint(Chem.MolFromSmiles(smiles))


def fps_hex(bits):
    """chemfp's encoding: bit i is bit (i % 8) of byte i // 8."""
    padded = bits + "0" * (-len(bits) % 8)
    return bytes(int(padded[j:j + 8][::-1], 2) for j in range(0, len(padded), 8)).hex()


def write(path, text):
    path = Path(path)
    if path.suffix == ".gz":
        path.write_bytes(gzip.compress(text.encode()))
    else:
        path.write_text(text)
    return path


def fps_text(entries, num_bits=1024, type_text=None, header=True):
    lines = ["#FPS1", f"#num_bits={num_bits}"] + ([f"#type={type_text}"] if type_text else []) \
        + ["#software=RDKit/2024.03 by hand"] if header else []
    return "\n".join(lines + [f"{fps_hex(bits)}\t{mol_id}" for mol_id, bits in entries]) + "\n"


def leftovers(directory):
    return sorted(p.name for p in Path(directory).iterdir() if ".tmp-" in p.name)


# ---------------------------------------------------------------- FPS files

# chemfp's own examples: its fps2fpc documentation gives the bits of
# "0C3A7105", its csv2fps documentation the RDKit-MACCS166 line of ethane.
PUBLISHED = [2, 3, 9, 11, 12, 13, 16, 20, 21, 22, 24, 26]


@pytest.mark.parametrize("text", [
    "#FPS1\n#num_bits=32\n#software=chemfp/5.0\n0C3A7105\trecord1\n",
    "#FPS1\r\n#num_bits=32\r\n0c3a7105\trecord1\textra field\r\n",   # Windows line ends, lower case, more fields
    "0C3A7105\trecord1\n",                                         # no header: the size is the record's
    "#FPS1\n#num_bits=27\n0C3A7105 record1\n",                     # spaces for the tab; 27 bits
])
def test_fps_bits_are_chemfps(tmp_path, text):
    source = write(tmp_path / "a.fps", text)
    (mol,) = list(korvane.read_molecules(source))
    assert mol.mol_id == "record1" and mol.smiles == ""
    assert [i for i, c in enumerate(mol.fp) if c == "1"] == PUBLISHED and len(mol.fp) == 64   # padded to a word
    report = korvane.build_database(source, tmp_path / "db.h5")
    assert report.molecules == 1 and report.fp_unknown
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        assert engine.fp_bits == 64 and engine.search(mol.fp) == [("record1", 1.0)]


LEGACY_MORGAN = ("RDKit-Morgan/1 radius=2 fpSize=1024 useFeatures=0 useChirality=0 useBondTypes=1",
                 lambda m: D.GetMorganFingerprintAsBitVect(m, 2, nBits=1024))
# #type, the fingerprints chemfp would write for it (RDKit's functions), the kind recorded.
KNOWN_TYPES = [
    (*LEGACY_MORGAN, "morgan:radius=2,bits=1024"),
    ("RDKit-Morgan/1 radius=3 fpSize=512 useFeatures=1 useChirality=0 useBondTypes=1",
     lambda m: D.GetMorganFingerprintAsBitVect(m, 3, nBits=512, useFeatures=True),
     "morgan:radius=3,bits=512,features=1"),
    ("RDKit-Fingerprint/2 minPath=1 maxPath=6 fpSize=1024 nBitsPerHash=2 useHs=1",
     lambda m: Chem.RDKFingerprint(m, minPath=1, maxPath=6, fpSize=1024, nBitsPerHash=2, useHs=True),
     "rdkit:min_path=1,max_path=6,bits=1024"),
    ("RDKit-AtomPair/2 fpSize=1024 minLength=1 maxLength=30 nBitsPerEntry=4",
     lambda m: D.GetHashedAtomPairFingerprintAsBitVect(m, nBits=1024, nBitsPerEntry=4), "atompair:bits=1024"),
    ("RDKit-Torsion/2 fpSize=1024 targetSize=4 nBitsPerEntry=1",
     lambda m: D.GetHashedTopologicalTorsionFingerprintAsBitVect(m, nBits=1024, nBitsPerEntry=1),
     "torsion:bits=1024,counts=0"),
    # 166 keys, key 1 in bit 0: RDKit's vector without its unused bit 0
    ("RDKit-MACCS166/2", MACCSkeys.GenMACCSKeys, "maccs"),
]


def file_bits(type_text, fingerprint):
    if type_text.startswith("RDKit-MACCS166"):
        return [(i, fingerprint(Chem.MolFromSmiles(s)).ToBitString()[1:]) for i, s in zip(IDS, SMILES)]
    return [(i, fingerprint(Chem.MolFromSmiles(s)).ToBitString()) for i, s in zip(IDS, SMILES)]


@pytest.mark.parametrize("name", ["in.fps", "in.fps.gz"])
@pytest.mark.parametrize("type_text, fingerprint, kind", KNOWN_TYPES, ids=[t[2] for t in KNOWN_TYPES])
def test_fps_of_a_known_type_answers_smiles_queries(tmp_path, name, type_text, fingerprint, kind):
    entries = file_bits(type_text, fingerprint)
    source = write(tmp_path / name, fps_text(entries, len(entries[0][1]), type_text))
    report = korvane.build_database(source, tmp_path / "db.h5")
    assert (report.molecules, report.fp_unknown) == (len(IDS), False)
    fps = [fingerprint(Chem.MolFromSmiles(s)) for s in SMILES]
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        assert engine.fp_params == FingerprintParams.parse(kind)
        for row, smiles in enumerate(SMILES):
            if not fps[row].GetNumOnBits():  # ethanol has no torsion: nothing to find
                continue
            scores = dict(engine.search(smiles, threshold=0.0, limit=100))
            assert scores[IDS[row]] >= np.float32(0.9999999)
            expected = np.float32(DataStructs.BulkTanimotoSimilarity(fps[row], fps))
            np.testing.assert_allclose([scores.get(i, 0.0) for i in IDS], expected, rtol=0, atol=1e-6)
            assert engine.smiles(IDS[row]) == ""   # an FPS file holds no SMILES


@pytest.mark.parametrize("type_text", [
    None,
    "OpenBabel-FP2/1",
    "RDKit-Morgan/1 radius=2 fpSize=1024 useFeatures=0 useChirality=0 useBondTypes=0",   # bond types off
    "RDKit-Fingerprint/1 minPath=1 maxPath=7 fpSize=1024 nBitsPerHash=4 useHs=1",         # 4 bits per path
    "RDKit-AtomPair/2 fpSize=1024 minLength=1 maxLength=30",                            # count mode unsaid
    "RDKit-Morgan/1 radius=2 fpSize=1024 useFeatures=0 useChirality=0 useBondTypes=1 atomInvariants=x",
])
def test_fps_of_an_unknown_type_records_no_kind(tmp_path, capfd, type_text):
    entries = [(i, morgan(s).ToBitString()) for i, s in zip(IDS, SMILES)]
    source = write(tmp_path / "in.fps", fps_text(entries, type_text=type_text))
    report = korvane.build_database(source, tmp_path / "db.h5")
    assert report.fp_unknown and "query with bit strings, not SMILES" in report.summary()
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        assert engine.fp_params_json == ""
        assert engine.search(morgan(SMILES[2]), threshold=0.99) == [(IDS[2], 1.0)]
        with pytest.raises(ValueError, match="records no fingerprint parameters, so SMILES queries cannot be"):
            engine.search(SMILES[2])
    # Naming the kind on the command line records it.
    code = main(["build", str(source), str(tmp_path / "named.h5"), "--fp", "morgan", "--quiet"])
    assert code == 0 and capfd.readouterr().err == ""
    with korvane.FPSearchEngine(tmp_path / "named.h5") as engine:
        assert engine.search(SMILES[2], threshold=0.99) == [(IDS[2], 1.0)]


def test_maccs_fps_moves_to_rdkits_layout(tmp_path):
    # chemfp 5.0's csv2fps line for ethane, 166 keys.
    text = ("#FPS1\n#num_bits=166\n#type=RDKit-MACCS166/2\n#software=RDKit/2024.09.5 chemfp/5.0\n"
            "000000000000000000000000000000000000108000\tethane\n")
    korvane.build_database(write(tmp_path / "m.fps", text), tmp_path / "m.h5")
    with korvane.FPSearchEngine(tmp_path / "m.h5") as engine:
        assert engine.fp_bits == 192 and engine.fp_params.kind == "maccs"
        assert engine.search("CC") == [("ethane", 1.0)]
        assert engine.search(MACCSkeys.GenMACCSKeys(Chem.MolFromSmiles("CC"))) == [("ethane", 1.0)]
    # Without the #type, the 166 bits are stored as they come, in 192.
    korvane.build_database(write(tmp_path / "u.fps", text.replace("#type=RDKit-MACCS166/2\n", "")), tmp_path / "u.h5")
    with korvane.FPSearchEngine(tmp_path / "u.h5") as engine:
        as_filed = "0" * 148 + "1" + "0" * 10 + "1" + "0" * 32
        assert engine.fp_bits == 192 and engine.search(as_filed) == [("ethane", 1.0)]


FP1, FP2 = "0C3A7105", "ffffffff"


@pytest.mark.parametrize("name, text, options, message", [
    ("hex.fps", f"#FPS1\n#num_bits=32\n{FP1}\ta\n0C3A71ZZ\tb\n", {}, "^line 4: '0C3A71ZZ' is not a hex-encoded"),
    ("hex.fps.gz", f"#num_bits=32\n{FP1}\ta\n{FP1}\tb\n-C3A7105\tc\n", {}, "^line 4: '-C3A7105' is not"),
    ("size.fps", f"#FPS1\n#num_bits=32\n{FP1}\ta\n0C3A71\tb\n", {},
     "^line 4: the fingerprint has 6 hex digits; 32-bit fingerprints have 8$"),
    ("size.fps.gz", f"{FP1}\ta\n{FP1}00\tb\n", {}, "^line 2: the fingerprint has 10 hex digits"),
    ("beyond.fps", "#num_bits=30\n0C3A71C5\ta\n", {}, "^line 2: the fingerprint sets bits beyond its 30$"),
    ("joined.fps", f"#num_bits=32\n{FP1}\ta\n#FPS1\n#num_bits=64\n{FP1 * 2}\tb\n", {},
     "^line 3: a header line after the fingerprints began$"),
    ("bits.fps", f"#num_bits=many\n{FP1}\ta\n", {}, "#num_bits=many is not a whole number of bits"),
    ("empty.fps", "#FPS1\n#num_bits=1024\n", {}, "no molecule could be read from .*empty.fps: it holds no molecules"),
    ("bare.fps", "#FPS1\n\n", {}, "no molecule could be read from .*bare.fps: it holds no molecules"),
    # the size the caller asks for
    ("small.fps", f"#num_bits=32\n{FP1}\ta\n", {"fp": "morgan"},
     r"holds 32-bit fingerprints \(stored in 64 bits\) but fp asks for morgan:radius=2,bits=1024, 1024 bits"),
    ("small.fps", f"#num_bits=32\n{FP2}\ta\n", {"bits": 2048}, "fp asks for morgan:radius=2,bits=2048"),
    # what the file says against what the caller says, and against itself
    ("typed.fps", fps_text([("a", "1" * 1024)], type_text=LEGACY_MORGAN[0]), {"fp": "morgan:radius=3"},
     r"holds morgan:radius=2,bits=1024 fingerprints \(its #type\), not morgan:radius=3,bits=1024"),
    ("typed.fps", fps_text([("a", "1" * 512)], num_bits=512, type_text=LEGACY_MORGAN[0]), {},
     "holds 512-bit fingerprints .* but its #type names morgan:radius=2,bits=1024, 1024 bits"),
    ("columns.fps", f"{FP1}\ta\n", {"id_column": "name"}, "an FPS file names each fingerprint's ID itself"),
])
def test_bad_fps_files_are_refused_with_their_line(tmp_path, name, text, options, message):
    source = write(tmp_path / name, text)
    with pytest.raises(ValueError, match=message):
        korvane.build_database(source, tmp_path / "db.h5", **options)
    assert not (tmp_path / "db.h5").exists() and leftovers(tmp_path) == []


def test_command_line_reports_a_bad_fps_line(tmp_path, capfd):
    source = write(tmp_path / "bad.fps", f"#FPS1\n#num_bits=32\n{FP1}\ta\n0C3A71ZZ\tb\n")
    code = main(["build", str(source), str(tmp_path / "db.h5"), "--quiet"])
    assert (code, capfd.readouterr().err) == (1, "korvane: error: line 4: '0C3A71ZZ' is not a hex-encoded "
                                                 "fingerprint\n")


def test_fps_query_files(tmp_path, capfd):
    entries = [(i, morgan(s).ToBitString()) for i, s in zip(IDS, SMILES)]
    source = write(tmp_path / "in.fps", fps_text(entries))
    korvane.build_database(source, tmp_path / "db.h5")
    queries = write(tmp_path / "q.fps.gz", fps_text(entries[2:4]))
    code = main(["search", str(tmp_path / "db.h5"), "--queries", str(queries), "--threshold", "0.99",
                 "--format", "csv"])
    out, err = capfd.readouterr()
    assert code == 0 and err == ""
    assert out.splitlines()[1:] == [f"{IDS[2]},1,{IDS[2]},1.0,", f"{IDS[3]},1,{IDS[3]},1.0,"]
    short = write(tmp_path / "short.fps", fps_text([(i, b[:512]) for i, b in entries[:2]], num_bits=512))
    code = main(["search", str(tmp_path / "db.h5"), "--queries", str(short)])
    out, err = capfd.readouterr()
    assert code == 1 and err.splitlines() == [
        "korvane: warning: line 4: the query has 512 bits; the database holds 1024-bit fingerprints",
        "korvane: warning: line 5: the query has 512 bits; the database holds 1024-bit fingerprints",
        f"korvane: error: none of the 2 queries in {short} could be searched"]


# ---------------------------------------------------------------- iterables and DataFrames

def frame(rows, columns):
    pd = pytest.importorskip("pandas")
    return pd.DataFrame(rows, columns=columns)


def mixed_items():
    """SMILES, a molecule, a bit string, bytes, a bit vector; then an
    unparsable SMILES, a missing molecule and a missing value."""
    return [("smi", "CCO"), ("mol", Chem.MolFromSmiles("c1ccccc1")), ("text", morgan("CCN").ToBitString()),
            ("bytes", morgan("OCC(O)CO").ToBitString().encode()), ("vector", morgan("CC(=O)Oc1ccccc1C(=O)O")),
            ("bad", "C1CC"), ("nomol", Chem.MolFromSmiles("not smiles")), ("nothing", float("nan"))]


MIXED = {"smi": "CCO", "mol": "c1ccccc1", "text": "CCN", "bytes": "OCC(O)CO", "vector": "CC(=O)Oc1ccccc1C(=O)O"}


@pytest.mark.parametrize("kind", ["list", "generator", "dict", "frame"])
@pytest.mark.parametrize("fp", [None, "morgan:radius=2,bits=1024"])
def test_molecules_and_fingerprints_from_python(tmp_path, kind, fp):
    items = mixed_items()
    source = {"list": lambda: items, "generator": lambda: (item for item in items), "dict": lambda: dict(items),
              "frame": lambda: frame(items, ["ID", "structure"])}[kind]()
    options = {"fp_column": "structure"} if kind == "frame" else {}   # any column takes any kind of value
    report = korvane.build_database(source, tmp_path / "db.h5", fp=fp, **options)
    unit = "row" if kind == "frame" else "item"
    assert (report.molecules, report.failed, report.failed_lines, report.unit) == (5, 3, [6, 7, 8], unit)
    assert f"3 unreadable molecules skipped ({unit}s 6, 7, 8)" in report.summary()
    # Fingerprints from outside: the kind is recorded only when the caller names it.
    assert report.fp_unknown == (fp is None)
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        for mol_id, smiles in MIXED.items():
            assert engine.search(morgan(smiles), threshold=0.99) == [(mol_id, 1.0)]
            if fp is not None:
                assert engine.search(smiles, threshold=0.99) == [(mol_id, 1.0)]
        assert (engine.smiles("smi"), engine.smiles("mol"), engine.smiles("text")) == ("CCO", "c1ccccc1", "")
        assert engine.fp_params_json == ("" if fp is None else FingerprintParams.parse(fp).to_json())


@pytest.mark.parametrize("source, options, error, message", [
    ([("a", "CCO"), ("b", "0" * 512)], {}, ValueError,
     "^item 2: the fingerprint has 512 bits; the database holds 1024-bit fingerprints$"),
    ([("a", "CCO"), ("b", "0" * 1024)], {"bits": 2048}, ValueError, "^item 2: the fingerprint has 1024 bits"),
    ([("a", "CCO"), "CCN"], {}, TypeError, "^item 2 is not an \\(ID, molecule\\) pair"),
    ([("a", 12)], {}, TypeError, "^item 1: a molecule is a SMILES text, an RDKit molecule, a bit string or an "
                                 "RDKit bit vector, not int$"),
    ([("a", "CCO")], {"smiles_column": "smiles"}, ValueError, "name the columns of a CSV/TSV file or a DataFrame"),
    ([("a", "C1CC"), ("b", None)], {}, ValueError,
     r"no molecule could be read from the iterable: 2 unreadable molecules \(items 1, 2\)"),
])
def test_bad_items_are_refused_with_their_number(tmp_path, source, options, error, message):
    with pytest.raises(error, match=message):
        korvane.build_database(source, tmp_path / "db.h5", **options)
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_maccs_vectors_are_padded_for_maccs_databases(tmp_path):
    vector = MACCSkeys.GenMACCSKeys(Chem.MolFromSmiles("CC(=O)O"))
    korvane.build_database([("acid", vector), ("ethanol", "CCO")], tmp_path / "db.h5", fp="maccs")
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        assert engine.search("CC(=O)O", threshold=0.99) == [("acid", 1.0)]
    with pytest.raises(ValueError, match="item 1: the fingerprint has 167 bits; the database holds 1024-bit"):
        korvane.build_database([("acid", vector)], tmp_path / "morgan.h5")


FRAME_ROWS = [("ethanol", "CCO", 1), ("benzene", "c1ccccc1", 2), (None, "CCN", 3), ("bad", "C(C", 4)]


@pytest.mark.parametrize("columns, options, ids", [
    (["Name", "SMILES", "n"], {}, ["ethanol", "benzene", "row3"]),                  # both found by name
    (["label", "smi", "n"], {}, ["row1", "row2", "row3"]),                        # no ID column
    (["label", "structure", "n"], {"smiles_column": "structure", "id_column": "label"}, ["ethanol", "benzene", "row3"]),
    (["label", "ROMol", "n"], {"mol_column": "ROMol", "id_column": "label"}, ["ethanol", "benzene", "row3"]),
    (["label", "fp", "n"], {"fp_column": "fp", "id_column": "label", "fp": "morgan"}, ["ethanol", "benzene", "row3"]),
])
def test_dataframes_name_their_columns(tmp_path, columns, options, ids):
    rows = [list(r) for r in FRAME_ROWS]
    for row in rows:
        if columns[1] == "ROMol":
            row[1] = Chem.MolFromSmiles(row[1])
        elif columns[1] == "fp":
            mol = Chem.MolFromSmiles(row[1])
            row[1] = MORGAN.GetFingerprint(mol) if mol is not None else None
    report = korvane.build_database(frame(rows, columns), tmp_path / "db.h5", **options)
    assert (report.molecules, report.failed, report.failed_lines, report.unit) == (3, 1, [4], "row")
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        assert [engine.search(s, threshold=0.99) for s in ("CCO", "c1ccccc1", "CCN")] == [[(i, 1.0)] for i in ids]


@pytest.mark.parametrize("columns, options, message", [
    (["smiles", "id"], {"smiles_column": "smiles", "mol_column": "id"}, "name one structure column"),
    (["smiles", "id"], {"id_column": "name"}, "no column 'name' in the DataFrame; its columns are smiles, id"),
    (["structure", "id"], {}, "no SMILES column found among structure, id; name one with smiles_column, mol_column"),
    (["smiles", "id"], {"id_property": "CID"}, "id_property names an SDF property"),
])
def test_dataframe_column_mistakes(tmp_path, columns, options, message):
    with pytest.raises(ValueError, match=message):
        korvane.build_database(frame([("CCO", "a")], columns), tmp_path / "db.h5", **options)


# ---------------------------------------------------------------- the rules every input follows

ENTRIES = [(mol_id, morgan(s).ToBitString()) for mol_id, s in [("a", "CCO"), ("b", "CCN"), ("a", "CCC"),
                                                                 ("c", "CCCl"), ("b", "COC")]]


def source_of(kind, entries, tmp_path):
    """The entries as an input of the kind, and the number of each entry
    as errors name it (FPS: lines, after three header lines)."""
    if kind.startswith("fps"):
        path = write(tmp_path / f"in.{kind.replace('-', '.')}", fps_text(entries))
        return path, [n + 4 for n in range(len(entries))]
    numbers = [n + 1 for n in range(len(entries))]
    if kind == "frame":
        return frame(entries, ["id", "fp"]).rename(columns={"fp": "fingerprint"}), numbers
    return (iter(entries) if kind == "iterator" else list(entries)), numbers


KINDS = ["fps", "fps-gz", "list", "iterator", "frame"]


def options_for(kind):
    return {"fp_column": "fingerprint"} if kind == "frame" else {}


@pytest.mark.parametrize("kind", KINDS)
def test_duplicate_ids_follow_the_file_rules(tmp_path, kind):
    source, numbers = source_of(kind, ENTRIES, tmp_path)
    unit = {"fps": "line", "fps-gz": "line", "frame": "row"}.get(kind, "item")
    message = (f"^2 duplicate molecule IDs: 'a' on {unit}s {numbers[0]}, {numbers[2]}; "
               f"'b' on {unit}s {numbers[1]}, {numbers[4]}$")
    with pytest.raises(korvane.DuplicateIDError, match=message):
        korvane.build_database(source, tmp_path / "db.h5", **options_for(kind))
    source, _ = source_of(kind, ENTRIES, tmp_path)
    report = korvane.build_database(source, tmp_path / "db.h5", duplicates="keep-first", **options_for(kind))
    assert (report.molecules, report.duplicates, report.duplicate_lines) == (3, 2, [numbers[2], numbers[4]])
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        assert engine.search(ENTRIES[0][1], threshold=0.99) == [("a", 1.0)]   # the first 'a' is kept
        assert engine.search(ENTRIES[2][1], threshold=0.99) == []
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("bad_id, options, message", [
    ("b\x00c", {}, "molecule ID 'b\\\\x00c' contains a NUL character"),
    ("x" * 20, {"mol_id_max_chars": 15}, "molecule ID 'x{20}' is longer than 15 characters"),
])
def test_ids_the_store_cannot_hold_are_refused(tmp_path, kind, bad_id, options, message):
    entries = [ENTRIES[0], (bad_id, ENTRIES[1][1])]
    source, numbers = source_of(kind, entries, tmp_path)
    unit = {"fps": "line", "fps-gz": "line", "frame": "row"}.get(kind, "item")
    with pytest.raises(ValueError, match=f"^{unit} {numbers[1]}: {message}"):
        korvane.build_database(source, tmp_path / "db.h5", **options, **options_for(kind))
    assert not (tmp_path / "db.h5").exists() and leftovers(tmp_path) == []


@pytest.mark.parametrize("kind", KINDS)
def test_long_ids_widen_the_id_area_and_old_databases_stay(tmp_path, kind):
    entries = [("x" * 30, ENTRIES[0][1]), ("y", ENTRIES[1][1])]
    source, _ = source_of(kind, entries, tmp_path)
    korvane.build_database(source, tmp_path / "db.h5", **options_for(kind))
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        assert engine.fp_store.mol_id_max_chars == 31
        assert engine.search(ENTRIES[0][1], threshold=0.99) == [("x" * 30, 1.0)]
    before = (tmp_path / "db.h5").read_bytes()
    source, _ = source_of(kind, entries, tmp_path)
    with pytest.raises(FileExistsError):
        korvane.build_database(source, tmp_path / "db.h5", **options_for(kind))
    assert (tmp_path / "db.h5").read_bytes() == before


# ---------------------------------------------------------------- progress bars

def bar_states(err, desc):
    """The successive texts of the bar named desc in tqdm's output."""
    return [s.strip() for s in re.split(r"[\r\n]", err) if s.strip().startswith(desc + ":")]


SDF_RECORD = Chem.MolToMolBlock(Chem.MolFromSmiles("CCO")) + "$$$$\n"


@pytest.mark.parametrize("name, make, total, unit", [
    ("in.smi", lambda p: write(p, "# a comment\nCCO a\n\nCCN b\nc1ccccc1 c"), 5, "line"),   # no final newline
    ("in.csv.gz", lambda p: write(p, "smiles,id\nCCO,a\nCCN,b\nc1ccccc1,c\n"), 3, "line"),   # the header is no row
    ("in.sdf", lambda p: write(p, SDF_RECORD * 4), 4, "record"),
    ("in.fps", lambda p: write(p, fps_text(ENTRIES[:2])), 2, "line"),
    ("list", lambda p: ENTRIES[:2], 2, "item"),
    ("iterator", lambda p: iter(ENTRIES[:3]), 3, "item"),   # held in a list, so counted too
    ("frame", lambda p: frame(list(zip(IDS[:4], SMILES[:4])), ["id", "smiles"]), 4, "row"),
])
def test_the_build_counts_its_input_first(tmp_path, capfd, name, make, total, unit):
    source = make(tmp_path / name)
    report = korvane.build_database(source, tmp_path / "db.h5", progress_bar=True, duplicates="keep-first")
    err = capfd.readouterr().err
    reading = bar_states(err, "reading")
    # Counted before the first molecule is read: the first bar already has the total.
    assert f"0/{total} " in reading[0] and f" {total}/{total} " in reading[-1] and f" {unit}/s" in reading[-1]
    clustering = bar_states(err, "clustering")
    assert f"0/{report.molecules} " in clustering[0] and f"{report.molecules}/{report.molecules} " in clustering[-1]
    assert bar_states(err, "ID index")[-1].startswith("ID index: 100%")
    # the native library's own lines stay hidden
    assert "PopCount" not in capfd.readouterr().out + err


def test_verbose_shows_the_native_lines_instead(tmp_path, capfd):
    write(tmp_path / "in.smi", "CCO a\nCCN b\n")
    assert main(["build", str(tmp_path / "in.smi"), str(tmp_path / "db.h5"), "--verbose"]) == 0
    out, err = capfd.readouterr()
    assert "PopCount: " in out and bar_states(err, "reading") and not bar_states(err, "clustering")
    assert main(["build", str(tmp_path / "in.smi"), str(tmp_path / "db2.h5")]) == 0
    out, err = capfd.readouterr()
    assert "PopCount" not in out and bar_states(err, "clustering")
    assert main(["build", str(tmp_path / "in.smi"), str(tmp_path / "db3.h5"), "--quiet"]) == 0
    out, err = capfd.readouterr()
    assert (out.startswith("built 2 molecules"), err) == (True, "")


@pytest.mark.parametrize("name, text, total", [
    ("big.smi.gz", "CCO x\n" * 200_000 + "CCN last", 200_001),       # read in chunks; no final newline
    ("first.sdf", "$$$$\n" + SDF_RECORD * 3 + "junk\n$$$$ x\n", 5),   # an empty first record, a trailing word
    # a record end split between two chunks of the count
    ("split.sdf", "x" * ((1 << 20) - 2) + "\n$$$$\n" + SDF_RECORD, 2),
])
def test_input_counts_read_bytes_not_molecules(tmp_path, name, text, total):
    from korvane.inputs import input_total

    path = write(tmp_path / name, text)
    assert input_total(path, "sdf" if ".sdf" in name else "smi") == total


@pytest.mark.parametrize("chunk", [1, 2, 3, 4, 7])
def test_input_counts_do_not_depend_on_the_chunks_read(tmp_path, monkeypatch, chunk):
    from korvane import inputs

    monkeypatch.setattr(inputs, "_CHUNK", chunk)   # "$$$$" and its newline cut at every place
    path = write(tmp_path / "in.sdf", "$$$$\n" + SDF_RECORD * 2 + "junk\n$$$$ x\nend")
    assert (inputs.input_total(path, "sdf"), inputs.input_total(path, "smi")) == (4, path.read_text().count("\n") + 1)


def test_a_line_the_csv_module_refuses_names_its_line(tmp_path):
    source = tmp_path / "big.csv"
    # A field beyond the csv module's size limit (128 KiB) on line 3.
    source.write_text("smiles,id\nCCO,a\n" + "C" * 200_000 + ",b\n")
    with pytest.raises(ValueError, match=r"big\.csv: line 3: field larger than field limit"):
        korvane.build_database(source, tmp_path / "db.h5")
    assert not (tmp_path / "db.h5").exists()


# ---------------------------------------------------------------- CSV files read as DataFrames are

# (ID, SMILES) rows: one without an ID, one without a SMILES, one unparsable.
CSV_ROWS = [("ethanol", "CCO"), ("", "c1ccccc1"), ("blank", ""), ("amine", "CCN"), ("", "C(C")]


def stored(path):
    """(ID, SMILES) of every molecule, sorted."""
    import h5py

    with h5py.File(path, "r") as f:
        return sorted((r["ID"].decode(), r["SMILES"].decode()) for r in f["MoleculeDataTable"][()] if r["popcount"])


@pytest.mark.parametrize("name, delimiter, header", [
    ("in.csv", ",", "id,smiles"),
    ("in.csv.gz", ";", "id;smiles"),            # a spreadsheet set to a language with decimal commas
    ("in.csv", "\t", "id\tsmiles"),
    ("in.tsv", "\t", "id\tsmiles"),
    ("in.csv", ";", '"id, as filed";smiles'),   # a comma inside a quoted name is no delimiter
])
def test_a_csv_file_builds_what_its_dataframe_builds(tmp_path, name, delimiter, header):
    pd = pytest.importorskip("pandas")
    text = "\n".join([header] + [f"{mol_id}{delimiter}{smiles}" for mol_id, smiles in CSV_ROWS]) + "\n"
    source = write(tmp_path / name, text)
    id_column = next(c for c in pd.read_csv(source, sep=delimiter).columns if c.startswith("id"))
    from_file = korvane.build_database(source, tmp_path / "file.h5", id_column=id_column)
    from_frame = korvane.build_database(pd.read_csv(source, sep=delimiter), tmp_path / "frame.h5",
                                        id_column=id_column)
    # The row without a SMILES is counted with the unparsable one, by line and by row.
    assert (from_file.failed, from_file.failed_lines) == (2, [4, 6])
    assert (from_frame.failed, from_frame.failed_lines) == (2, [3, 5])
    assert stored(tmp_path / "file.h5") == stored(tmp_path / "frame.h5") == [
        ("amine", "CCN"), ("ethanol", "CCO"), ("row2", "c1ccccc1")]


def test_a_query_file_reports_its_empty_smiles_cells(tmp_path, capfd):
    korvane.build_database(write(tmp_path / "in.smi", "CCO ethanol\nCCN amine\n"), tmp_path / "db.h5")
    queries = write(tmp_path / "q.csv", "smiles;id\nCCO;q1\n;q2\nCCN;q3\n")
    capfd.readouterr()
    assert main(["search", str(tmp_path / "db.h5"), "--queries", str(queries), "--threshold", "0.99",
                 "--format", "csv"]) == 0
    out, err = capfd.readouterr()
    assert err == "korvane: warning: line 3: no SMILES\n"
    assert [line.split(",")[:3] for line in out.splitlines()[1:]] == [["q1", "1", "ethanol"], ["q3", "1", "amine"]]


# ---------------------------------------------------------------- bytes that cannot be read

def truncated(data, keep=0.5):
    """The first part of a gzip stream of ``data``, and the number of
    complete lines (and SDF records) in what can still be decompressed."""
    packed = gzip.compress(data)
    cut = packed[:int(len(packed) * keep)]
    readable = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(cut)
    return cut, readable.count(b"\n"), readable.count(b"\n$$$$")


MANY = b"".join(b"CCO m%d\n" % i for i in range(30000))
SDF_MANY = SDF_RECORD.encode() * 400
CUT_SMI, SMI_LINES, _ = truncated(MANY)
CUT_SDF, _, SDF_RECORDS = truncated(SDF_MANY)
CUT_FPS, FPS_LINES, _ = truncated(b"#FPS1\n#num_bits=32\n" + b"".join(b"0C3A7105\tf%d\n" % i for i in range(30000)))


@pytest.mark.parametrize("name, data, where", [
    ("latin1.smi", b"CCO a\nCCN b\xe9\nCCC c\n", r"line 2: byte 0xe9 \(column 6\) is not UTF-8 text; save the file as"),
    ("latin1.csv", "smiles,id\nCCO,a\nCCN,Äb\n".encode("latin-1"), r"line 3: byte 0xc4 \(column 5\) is not UTF-8"),
    ("latin1.fps", b"#FPS1\n#num_bits=32\n0C3A7105\tx\xff\n", r"line 3: byte 0xff \(column 11\) is not UTF-8"),
    # read ahead in blocks by the decoder: the line is found again
    ("latin1.smi.gz", gzip.compress(MANY + b"CCN \xe9\n"), r"line 30001: byte 0xe9 \(column 5\) is not UTF-8"),
    ("latin1.sdf", (SDF_RECORD + SDF_RECORD.replace("\n", "\xe9\n", 1)).encode("latin-1"),
     r"record 2: its title holds byte 0xe9, which is not UTF-8 text"),
    ("cut.smi.gz", CUT_SMI, f"line {SMI_LINES + 1}: the gzip-compressed data ends early or is damaged there"),
    ("cut.sdf.gz", CUT_SDF, f"record {SDF_RECORDS + 1}: the gzip-compressed data ends early or is damaged"),
    ("cut.fps.gz", CUT_FPS, f"line {FPS_LINES + 1}: the gzip-compressed data ends early or is damaged"),
    ("plain.smi.gz", b"CCO a\n", r"line 1: the gzip-compressed data ends early or is damaged there \(Not a gzip"),
])
def test_unreadable_bytes_are_errors_naming_file_and_line(tmp_path, capfd, name, data, where):
    source = tmp_path / name
    source.write_bytes(data)
    message = f"{source}: {where}"
    with pytest.raises(ValueError, match=f"^{re.escape(str(source))}: {where}") as error:
        korvane.build_database(source, tmp_path / "db.h5")
    assert type(error.value) is ValueError   # not a UnicodeDecodeError, EOFError or zlib.error
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]
    capfd.readouterr()
    assert main(["build", str(source), str(tmp_path / "db.h5"), "--quiet"]) == 1
    err = capfd.readouterr().err
    assert err.startswith(f"korvane: error: {source}: ") and re.match(f"korvane: error: {message}", err)
    assert err.count("\n") == 1


# ---------------------------------------------------------------- messages name the caller's own settings

LONG_ID = "x" * 24


def id_chars_fit(tmp_path, text):
    """The value a message gives as enough: it is, and one less is not."""
    given = int(re.search(r"(?:mol_id_max_chars=|--id-chars )(\d+) or more", text).group(1))
    korvane.build_database(write(tmp_path / "fit.smi", f"CCO {LONG_ID}\n"), tmp_path / "fit.h5",
                           mol_id_max_chars=given, overwrite=True)
    with pytest.raises(ValueError, match="is longer than"):
        korvane.build_database(tmp_path / "fit.smi", tmp_path / "fit.h5", mol_id_max_chars=given - 1,
                               overwrite=True)


# (files to write, the Python call, the command line, the keyword the first names, the option the second)
NAMING = [
    ({"ids.smi": f"CCO {LONG_ID}\n"},
     lambda: korvane.build_database("ids.smi", "db.h5", mol_id_max_chars=10),
     ["build", "ids.smi", "db.h5", "--id-chars", "10"], "mol_id_max_chars=", "--id-chars "),
    ({"base.smi": "CCN base\n", "ids.smi": f"CCO {LONG_ID}\n"},   # the database's 15 characters
     lambda: korvane.add_molecules("base.h5", "ids.smi"),
     ["add", "base.h5", "ids.smi"], "mol_id_max_chars=", "--id-chars "),
    ({"named.csv": "structure,id\nCCO,a\n"},
     lambda: korvane.build_database("named.csv", "db.h5"),
     ["build", "named.csv", "db.h5"], "smiles_column", "--smiles-column"),
    ({"bits.fps": "#num_bits=32\n0C3A7105\ta\n"},
     lambda: korvane.build_database("bits.fps", "db.h5", fp="maccs"),
     ["build", "bits.fps", "db.h5", "--fp", "maccs"], "but fp asks", "but --fp asks"),
]


@pytest.mark.parametrize("files, call, argv, keyword, option", NAMING, ids=["build-id", "add-id", "column", "fp"])
def test_messages_name_keywords_in_python_and_options_on_the_command_line(tmp_path, capfd, monkeypatch, files,
                                                                          call, argv, keyword, option):
    monkeypatch.chdir(tmp_path)
    for name, text in files.items():
        write(tmp_path / name, text)
    if "base.smi" in files:
        korvane.build_database("base.smi", "base.h5")
    with pytest.raises(ValueError) as error:
        call()
    python = str(error.value)
    capfd.readouterr()
    assert main(argv + (["--quiet"] if argv[0] == "build" else [])) == 1
    cli = capfd.readouterr().err
    assert keyword in python and option.strip() not in python
    assert cli == f"korvane: error: {python.replace(keyword, option)}\n" and keyword not in cli
    if keyword == "mol_id_max_chars=":
        id_chars_fit(tmp_path, python)
        id_chars_fit(tmp_path, cli)
