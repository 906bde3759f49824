"""Fingerprint kinds: databases built with Morgan (plain, chiral, FCFP,
count-simulated), RDKit topological, atom-pair, torsion and MACCS
fingerprints score SMILES queries as RDKit does; the stored parameters,
old Morgan files, refused mismatches and the --fp option."""
import gzip
import json
from pathlib import Path

import numpy as np
import pytest

import korvaneLib

pytest.importorskip("rdkit")
from rdkit import Chem, DataStructs  # noqa: E402
from rdkit.Avalon import pyAvalonTools  # noqa: E402
from rdkit.Chem import MACCSkeys, rdFingerprintGenerator as G  # noqa: E402

import korvane  # noqa: E402
from korvane import FingerprintParams, QueryError  # noqa: E402
from korvane.cli import main  # noqa: E402

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "data" / "moses_sample.smi.gz"
# The sample has no stereocentres: without these two, a chirality option
# that did nothing would go unnoticed.
ENANTIOMERS = [("C[C@H](N)C(=O)O", "ala_L"), ("C[C@@H](N)C(=O)O", "ala_D")]
QUERIES = [0, 57, 131, -2]  # rows of the slice searched by their own SMILES; -2 is L-alanine


@pytest.fixture(scope="module")
def molecules(tmp_path_factory):
    """(source file, SMILES, IDs) of 200 sample molecules and the two enantiomers."""
    with gzip.open(SAMPLE, "rt") as handle:
        rows = [line.split() for _, line in zip(range(200), handle)] + [list(e) for e in ENANTIOMERS]
    source = tmp_path_factory.mktemp("slice") / "slice.smi"
    source.write_text("".join(f"{smiles} {mol_id}\n" for smiles, mol_id in rows))
    return source, [r[0] for r in rows], [r[1] for r in rows]


@pytest.fixture
def db(tmp_path):
    path = tmp_path / "db.h5"
    yield path
    path.unlink(missing_ok=True)  # some kinds make files of tens of MiB


def run(argv, capfd):
    code = main([str(a) for a in argv])
    out, err = capfd.readouterr()
    return code, out, err


def info(path, capfd):
    capfd.readouterr()  # the native store's progress lines
    code, out, _ = run(["info", path], capfd)
    assert code == 0
    return {key.strip(): value.strip() for key, value in (line.split(":", 1) for line in out.splitlines())}


# --fp text, the file's fp_params, `korvane info`'s description, RDKit's own fingerprint function.
KINDS = [
    ("morgan", {"fp_type": "Morgan", "nBits": 1024, "radius": 2},
     "1024 bits, Morgan radius 2", G.GetMorganGenerator(radius=2, fpSize=1024).GetFingerprint),
    ("morgan:radius=3,bits=2048", {"fp_type": "Morgan", "nBits": 2048, "radius": 3},
     "2048 bits, Morgan radius 3", G.GetMorganGenerator(radius=3, fpSize=2048).GetFingerprint),
    ("morgan:radius=2,bits=1024,chirality=1", {"fp_type": "Morgan", "nBits": 1024, "radius": 2,
                                               "includeChirality": True},
     "1024 bits, Morgan radius 2, chirality",
     G.GetMorganGenerator(radius=2, fpSize=1024, includeChirality=True).GetFingerprint),
    ("morgan:radius=2,bits=512,features=1", {"fp_type": "Morgan", "nBits": 512, "radius": 2, "useFeatures": True},
     "512 bits, Morgan radius 2, feature invariants (FCFP)",
     G.GetMorganGenerator(radius=2, fpSize=512, atomInvariantsGenerator=G.GetMorganFeatureAtomInvGen()).GetFingerprint),
    ("morgan:radius=1,bits=1024,counts=1", {"fp_type": "Morgan", "nBits": 1024, "radius": 1,
                                            "countSimulation": True},
     "1024 bits, Morgan radius 1, count simulation",
     G.GetMorganGenerator(radius=1, fpSize=1024, countSimulation=True).GetFingerprint),
    ("rdkit:min_path=2,max_path=5,bits=1024", {"fp_type": "RDKit", "nBits": 1024, "minPath": 2, "maxPath": 5,
                                               "countSimulation": False},
     "1024 bits, RDKit topological, paths of 2 to 5 bonds",
     G.GetRDKitFPGenerator(minPath=2, maxPath=5, fpSize=1024).GetFingerprint),
    # Count simulation is RDKit's default for atom pairs and torsions, and korvane's.
    ("atompair:bits=1024", {"fp_type": "AtomPair", "nBits": 1024, "countSimulation": True},
     "1024 bits, atom pairs, count simulation", G.GetAtomPairGenerator(fpSize=1024).GetFingerprint),
    ("atompair:bits=512,counts=0", {"fp_type": "AtomPair", "nBits": 512, "countSimulation": False},
     "512 bits, atom pairs", G.GetAtomPairGenerator(fpSize=512, countSimulation=False).GetFingerprint),
    ("torsion:bits=1024", {"fp_type": "TopologicalTorsion", "nBits": 1024, "countSimulation": True},
     "1024 bits, topological torsions, count simulation",
     G.GetTopologicalTorsionGenerator(fpSize=1024).GetFingerprint),
    ("torsion:bits=512,counts=0", {"fp_type": "TopologicalTorsion", "nBits": 512, "countSimulation": False},
     "512 bits, topological torsions",
     G.GetTopologicalTorsionGenerator(fpSize=512, countSimulation=False).GetFingerprint),
    ("maccs", {"fp_type": "MACCSKeys", "nBits": 192},
     "192 bits, MACCS keys (167 keys, padded with zeros)", MACCSkeys.GenMACCSKeys),
    ("pattern", {"fp_type": "Pattern", "nBits": 2048},
     "2048 bits, RDKit Pattern (substructure screening)", lambda mol: Chem.PatternFingerprint(mol, fpSize=2048)),
    ("avalon:bits=1024", {"fp_type": "Avalon", "nBits": 1024},
     "1024 bits, Avalon", lambda mol: pyAvalonTools.GetAvalonFP(mol, nBits=1024)),
]


@pytest.mark.parametrize("text, stored, described, rdkit_fp", KINDS, ids=[k[0] for k in KINDS])
def test_each_kind_scores_smiles_queries_as_rdkit_does(molecules, db, capfd, text, stored, described, rdkit_fp):
    source, smiles, ids = molecules
    report = korvane.build_database(source, db, fp=text)
    assert (report.molecules, report.failed) == (len(ids), 0)
    store = korvaneLib.FingerprintStore(str(db))
    assert json.loads(store.fp_params_json) == stored
    store.close()

    fps = [rdkit_fp(Chem.MolFromSmiles(s)) for s in smiles]
    with korvane.FPSearchEngine(db) as engine:
        assert engine.fp_params == FingerprintParams.parse(text)
        for row in QUERIES:
            hits = engine.search(smiles[row], threshold=0.0, limit=len(ids))
            scores = dict(hits)
            assert sorted(scores) == sorted(ids)
            assert scores[ids[row]] >= np.float32(0.9999999)
            # The engine computes c * (1 / (a + b - c)) in single precision.
            expected = np.float32(DataStructs.BulkTanimotoSimilarity(fps[row], fps))
            np.testing.assert_allclose([scores[i] for i in ids], expected, rtol=0, atol=1e-6)
            # RDKit's vector is the same query (a MACCS one has 167 bits, padded to the file's 192).
            assert engine.search(fps[row], threshold=0.0, limit=len(ids)) == hits
            assert engine.search(fps[row].ToBitString(), threshold=0.0, limit=len(ids)) == hits
            assert engine.search(Chem.MolFromSmiles(smiles[row]), threshold=0.0, limit=len(ids)) == hits
    shown = info(db, capfd)
    assert (shown["fingerprint"], FingerprintParams.parse(shown["as --fp"])) == (described,
                                                                                 FingerprintParams.parse(text))


def test_the_command_line_builds_with_fp(molecules, db, capfd):
    source, smiles, ids = molecules
    code, out, _ = run(["build", source, db, "--fp", "torsion:bits=256,counts=0", "--quiet"], capfd)
    assert code == 0 and out.startswith(f"built {len(ids)} molecules")
    assert info(db, capfd)["fingerprint"] == "256 bits, topological torsions"
    tt = G.GetTopologicalTorsionGenerator(fpSize=256, countSimulation=False)
    with korvane.FPSearchEngine(db) as engine:
        assert engine.search(tt.GetFingerprint(Chem.MolFromSmiles(smiles[0])), threshold=0.999)[0][0] == ids[0]


# Files written before the other kinds existed: Morgan, whatever else they hold.
LEGACY = [
    ('{"fp_type": "Morgan", "nBits": 1024, "radius": 2}', 1024, 2),
    ('{"fp_type": "Morgan", "radius": 3, "nBits": 2048}', 2048, 3),
    ('{"radius": 1, "nBits": 512}', 512, 1),                      # no type: Morgan
    ('{"fp_type": "morgan", "radius": 2}', 512, 2),               # no size: the file's
    ('{"fp_type": "Morgan", "radius": 2, "nBits": 1024, "fpSize": 64, "note": "ECFP4"}', 1024, 2),
]
ASPIRIN_LIKE = "CC(=O)Oc1ccccc1C(=O)NCCc1ccccc1"


@pytest.mark.parametrize("fp_params, bits, radius", LEGACY)
def test_old_morgan_parameters_read_back_as_plain_morgan(db, fp_params, bits, radius):
    params = FingerprintParams.from_json(fp_params, bits=bits)
    assert params == FingerprintParams(radius=radius, bits=bits)
    assert (params.kind, params.chirality, params.features, params.counts) == ("morgan", False, False, False)
    # Written back as it always was, so an older korvane reads new files.
    assert params.to_json() == f'{{"fp_type": "Morgan", "nBits": {bits}, "radius": {radius}}}'

    plain = G.GetMorganGenerator(radius=radius, fpSize=bits).GetFingerprint(Chem.MolFromSmiles(ASPIRIN_LIKE))
    store = korvaneLib.FingerprintStore(str(db), mode="w", fpSize=bits, fp_params=fp_params)
    store.append_fingerprints([("plain", plain.ToBitString(), ASPIRIN_LIKE)])
    store.perform_clustering_write()
    store.close()
    with korvane.FPSearchEngine(db) as engine:
        assert engine.search(ASPIRIN_LIKE, threshold=0.0) == [("plain", 1.0)]


def test_default_build_writes_the_old_morgan_form(molecules, db):
    korvane.build_database(molecules[0], db)
    store = korvaneLib.FingerprintStore(str(db))
    assert store.fp_params_json == '{"fp_type": "Morgan", "nBits": 1024, "radius": 2}'
    store.close()


ROUND_TRIP = ["morgan:radius=0,bits=64", "morgan:radius=4,bits=4096,chirality=1,features=1,counts=1",
              "rdkit:min_path=1,max_path=7,bits=2048,counts=1", "atompair:bits=1024,counts=0",
              "torsion:bits=128", "maccs", "pattern:bits=1024", "avalon:bits=512"]


@pytest.mark.parametrize("text", ROUND_TRIP)
def test_parameters_read_back_from_the_file_and_the_command_line_form(text):
    params = FingerprintParams.parse(text)
    assert params.to_text() == text
    assert FingerprintParams.from_json(params.to_json()) == params


@pytest.fixture(scope="module")
def morgan_db(molecules, tmp_path_factory):
    path = tmp_path_factory.mktemp("morgan") / "db.h5"
    korvane.build_database(molecules[0], path)
    yield path
    path.unlink()


MISMATCHES = [
    "morgan:radius=3", "morgan:bits=2048", "morgan:features=1", "morgan:chirality=1", "morgan:counts=1",
    "atompair", "rdkit:bits=1024", "maccs", FingerprintParams(radius=2, bits=1024, features=True),
]


@pytest.mark.parametrize("fp", MISMATCHES, ids=str)
def test_queries_for_other_fingerprints_are_refused(morgan_db, capfd, fp):
    bits = G.GetMorganGenerator(radius=2, fpSize=1024).GetFingerprint(Chem.MolFromSmiles(ASPIRIN_LIKE))
    message = "but this database holds morgan:radius=2,bits=1024 ones"
    with korvane.FPSearchEngine(morgan_db) as engine:
        for query in (ASPIRIN_LIKE, bits.ToBitString(), bits):
            for call in (lambda: engine.search(query, fp=fp), lambda: engine.top_k(query, 3, fp=fp),
                         lambda: engine.batch_search([query], fp=fp), lambda: engine.batch_top_k([query], 3, fp=fp)):
                with pytest.raises(QueryError, match=message):
                    call()
    code, out, err = run(["search", morgan_db, ASPIRIN_LIKE, "--fp", str(fp) if isinstance(fp, str)
                          else fp.to_text()], capfd)
    assert (code, out) == (1, "") and message in err


@pytest.mark.parametrize("fp", ["morgan", "morgan:bits=1024,radius=2", "MORGAN:radius=2,features=0",
                                FingerprintParams()], ids=str)
def test_queries_for_the_same_fingerprints_are_answered(morgan_db, fp):
    with korvane.FPSearchEngine(morgan_db) as engine:
        engine.check_fp(fp)
        hits = engine.search(ASPIRIN_LIKE, threshold=0.5, fp=fp)
        assert hits[0][0] == "MOSES0000632" and hits == engine.search(ASPIRIN_LIKE, threshold=0.5)
        assert engine.batch_top_k([ASPIRIN_LIKE], 3, fp=fp) == [engine.top_k(ASPIRIN_LIKE, 3)]


# Parameters a file may hold that cannot fingerprint a SMILES query; bit strings still work.
UNUSABLE = [
    ('{"fp_type": "ECFP", "nBits": 1024}', 1024, "'ECFP' is unknown"),
    ('{"fp_type": "RDKit", "minPath": 5, "maxPath": 2, "nBits": 1024}', 1024, "min_path <= max_path"),
    ('{"fp_type": "RDKit", "minPath": 0}', 1024, "min_path <= max_path"),
    ('{"fp_type": "Morgan", "radius": 2, "nBits": 1024, "includeChirality": "yes"}', 1024,
     "includeChirality 'yes' is not true or false"),
    ('{"fp_type": "AtomPair", "countSimulation": 1}', 1024, "countSimulation 1 is not true or false"),
    ('{"fp_type": "AtomPair", "nBits": 1024, "maxDistance": 10}', 1024, "unknown keys: maxDistance"),
    ('{"fp_type": "MACCSKeys"}', 1024, "MACCS keys are stored in 192 bits"),
    ('{"fp_type": "TopologicalTorsion", "nBits": 2048}', 1024, "ask for 2048-bit fingerprints"),
]


@pytest.mark.parametrize("fp_params, bits, error", UNUSABLE)
def test_unusable_parameters_refuse_only_smiles_queries(db, capfd, fp_params, bits, error):
    query = "1" * 8 + "0" * (bits - 8)
    store = korvaneLib.FingerprintStore(str(db), mode="w", fpSize=bits, fp_params=fp_params)
    store.append_fingerprints([("A", query, "C")])
    store.perform_clustering_write()
    store.close()
    with korvane.FPSearchEngine(db) as engine:
        assert engine.search(query) == [("A", 1.0)]
        with pytest.raises(ValueError, match=error):
            engine.search("CCO")
        with pytest.raises(ValueError, match=error):
            engine.search(Chem.MolFromSmiles("CCO"))
        with pytest.raises(QueryError):
            engine.check_fp("morgan")
    assert info(db, capfd)["fingerprint"].startswith(f"{bits} bits, parameters")


def test_short_vectors_are_padded_for_maccs_files_alone(db):
    # A 192-bit Morgan file: a 167-bit query is of another kind, not a MACCS vector.
    store = korvaneLib.FingerprintStore(str(db), mode="w", fpSize=192, fp_params=FingerprintParams(2, 192).to_json())
    store.append_fingerprints([("A", "1" * 8 + "0" * 184, "C")])
    store.perform_clustering_write()
    store.close()
    with korvane.FPSearchEngine(db) as engine:
        with pytest.raises(QueryError, match="the query has 167 bits"):
            engine.search("1" * 8 + "0" * 159)


# --fp text and what the message must say.
BAD_FP = [
    ("", "no fingerprint kind"),
    ("ecfp4", "unknown fingerprint kind 'ecfp4'; choose morgan, rdkit, atompair, torsion, maccs, pattern or "
              "avalon"),
    ("morgan:", "empty option"),
    ("morgan:radius=2,,bits=1024", "empty option"),
    ("morgan:radius", "option 'radius' needs a value"),
    ("morgan:=2", "has no name"),
    ("morgan:radius=two", "radius=two is not a whole number"),
    ("morgan:radius=-1", "radius must be 0 or more"),
    ("morgan:bits=1000", "bits must be a positive multiple of 64"),
    ("morgan:bits=0", "bits must be a positive multiple of 64"),
    ("morgan:radius=2,radius=3", "option 'radius' is given twice"),
    ("morgan:features=yes", "features=yes is not 1 or 0"),
    ("morgan:max_path=5", "morgan fingerprints have no option 'max_path'; morgan takes radius, bits, chirality"),
    ("rdkit:radius=2", "rdkit fingerprints have no option 'radius'"),
    ("rdkit:min_path=4,max_path=3", "1 <= min_path <= max_path"),
    ("rdkit:min_path=0", "1 <= min_path <= max_path"),
    ("atompair:chirality=1", "atompair fingerprints have no option 'chirality'"),
    ("maccs:bits=192", "maccs fingerprints have no option 'bits'; maccs takes no options"),
]


@pytest.mark.parametrize("text, message", BAD_FP)
def test_fp_text_errors_say_what_is_wrong(molecules, db, capfd, text, message):
    with pytest.raises(ValueError, match=message):
        FingerprintParams.parse(text)
    with pytest.raises(ValueError, match=message):
        korvane.build_database(molecules[0], db, fp=text)
    with pytest.raises(SystemExit) as exit_:
        main(["build", str(molecules[0]), str(db), "--fp", text])
    _, err = capfd.readouterr()
    assert exit_.value.code == 2 and "argument --fp: " in err and message in err
    assert not db.exists()


@pytest.mark.parametrize("extra", [["--radius", "2"], ["--bits", "1024"]])
def test_fp_replaces_radius_and_bits(molecules, db, capfd, extra):
    with pytest.raises(SystemExit) as exit_:
        main(["build", str(molecules[0]), str(db), "--fp", "morgan", *extra])
    assert exit_.value.code == 2 and "--fp replaces --radius and --bits" in capfd.readouterr()[1]
    with pytest.raises(ValueError, match="inside fp"):
        korvane.build_database(molecules[0], db, fp="morgan", **{extra[0][2:]: int(extra[1])})
    assert not db.exists()
