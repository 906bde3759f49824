"""The substructure screen: a database of RDKit Pattern fingerprints never
leaves out a molecule that holds the query (checked against RDKit's
substructure match on every molecule of the sample), confirm keeps exactly
those, and the screen command."""
import gzip

import numpy as np
import pytest

import korvane
from korvane.cli import main
from test_top_k import MODES, SAMPLE

pytest.importorskip("rdkit")
from rdkit import Chem  # noqa: E402

# Rings, chains, heteroatoms, a charge, a query no molecule holds, one every molecule holds (carbon).
QUERIES = ["c1ccccc1", "C(=O)N", "c1ccncc1", "S(=O)(=O)N", "[N+](=O)[O-]", "C1CCNCC1", "FC(F)F",
           "c1ccc2ccccc2c1Br", "C"]


@pytest.fixture(scope="module")
def pattern_db(tmp_path_factory):
    """(path, {ID: RDKit molecule of the stored SMILES}) of the sample built with Pattern fingerprints."""
    path = tmp_path_factory.mktemp("screen") / "pattern.h5"
    korvane.build_database(SAMPLE, path, fp="pattern")
    with gzip.open(SAMPLE, "rt") as handle:
        mols = {mol_id: Chem.MolFromSmiles(smiles) for smiles, mol_id in (line.split() for line in handle)}
    return str(path), mols


@pytest.mark.parametrize("query", QUERIES)
def test_the_screen_misses_no_molecule_that_holds_the_query(pattern_db, query):
    path, mols = pattern_db
    pattern = Chem.MolFromSmiles(query)
    holding = sorted(mol_id for mol_id, mol in mols.items() if mol.HasSubstructMatch(pattern))
    for mode in MODES:
        with korvane.FPSearchEngine(path, mode) as engine:
            passed = engine.screen(query)
            assert passed == sorted(passed) and set(holding) <= set(passed)
            assert np.sort(engine.screen(query, as_array=True)).tolist() == passed  # the same set, in any order
            assert engine.screen(query, confirm=True) == holding
            assert engine.screen(query, confirm=True, as_array=True).tolist() == holding
            assert engine.screen(pattern, confirm=True) == holding
    if query == "C":
        assert len(holding) == len(mols)


def test_screen_mistakes(pattern_db):
    path, mols = pattern_db
    with korvane.FPSearchEngine(path) as engine:
        bits = engine.to_bit_string("c1ccccc1")
        assert engine.screen(bits) == engine.screen("c1ccccc1")
        with pytest.raises(korvane.QueryError, match="give it as a SMILES text or an RDKit molecule"):
            engine.screen(bits, confirm=True)
        with pytest.raises(korvane.QueryError, match="sets no bit"):
            engine.screen("0" * engine.fp_bits)


def test_the_screen_command(pattern_db, capfd):
    path, mols = pattern_db
    assert main(["screen", path, "S(=O)(=O)N", "--confirm"]) == 0
    out, err = capfd.readouterr()
    rows = out.splitlines()
    pattern = Chem.MolFromSmiles("S(=O)(=O)N")
    holding = sorted(mol_id for mol_id, mol in mols.items() if mol.HasSubstructMatch(pattern))
    assert rows[0] == "id,smiles" and [r.split(",")[0] for r in rows[1:]] == holding
    assert f"{len(holding)} molecules pass the screen and hold the query" in err


def test_a_screen_of_other_fingerprints_warns_that_it_may_miss(tmp_path):
    path = tmp_path / "morgan.h5"
    korvane.build_database([("a", "c1ccccc1O"), ("b", "CCO")], path)
    with korvane.FPSearchEngine(path) as engine, pytest.warns(UserWarning, match="build with --fp pattern"):
        engine.screen("c1ccccc1")
