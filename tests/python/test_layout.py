"""The record layout and the scoring kernels as Python sees them: the limits
the package takes from the native module, and which kernels run."""
import os
import subprocess
import sys

import pytest

import korvaneLib
from conftest import build_store

korvane = pytest.importorskip("korvane")


@pytest.mark.parametrize("chars, bits, words", [
    (15, 1024, (2, 16, 18, 19, 15)),
    (20, 1024, (2, 16, 18, 19, 16)),   # 21 bytes round down to 2 words: search reports 16
    (23, 512, (3, 8, 11, 12, 23)),
    (7, 64, (1, 1, 2, 3, 7)),
])
def test_layout_of_a_new_file(tmp_path, chars, bits, words):
    layout = korvaneLib.RecordLayout.for_new_file(chars, bits)
    got = (layout.id_words, layout.fp_words, layout.popcount_index, layout.record_words, layout.reported_id_bytes)
    assert got == words
    store = korvaneLib.FingerprintStore(str(tmp_path / "db.h5"), mol_id_max_chars=chars, mode="w", fpSize=bits)
    stored = store.layout
    assert (stored.id_words, stored.fp_words, stored.record_words, stored.fp_bits) == (words[0], words[1], words[3], bits)
    store.close()


@pytest.mark.parametrize("chars, bits", [(6, 1024), (1024, 1024), (15, 0), (15, 64 * 4097)])
def test_layout_limits(chars, bits):
    with pytest.raises(ValueError):
        korvaneLib.RecordLayout.for_new_file(chars, bits)


def test_build_refuses_ids_the_chosen_area_would_cut(tmp_path):
    source = tmp_path / "in.smi"
    source.write_text("CCO " + "x" * 18 + "\n")
    # 20 characters give a 16-byte ID area: the 18-byte ID would come back cut.
    with pytest.raises(ValueError, match="longer than 16"):
        korvane.build_database(source, tmp_path / "db.h5", mol_id_max_chars=20)
    korvane.build_database(source, tmp_path / "db.h5", mol_id_max_chars=23)
    with korvane.FPSearchEngine(tmp_path / "db.h5") as engine:
        assert engine.search("CCO")[0][0] == "x" * 18


KERNEL_PROBE = "import sys, korvaneLib; e = korvaneLib.FPSearchEngineBase(sys.argv[1]); print(e.kernel, korvaneLib.search_kernel(int(sys.argv[2])))"


@pytest.mark.parametrize("bits, width", [(512, ""), (1024, "-1024"), (2048, "-2048")])
def test_korvane_isa_forces_the_scalar_kernels(tmp_path, bits, width):
    path = build_store(tmp_path / "db.h5", [("A", "1" * 30, "C")], nbits=bits)
    env = {k: v for k, v in os.environ.items() if k != "KORVANE_ISA"}
    run = lambda extra: subprocess.run([sys.executable, "-c", KERNEL_PROBE, path, str(bits)], capture_output=True,  # noqa: E731
                                       text=True, env={**env, **extra}, check=True).stdout.split()
    assert run({"KORVANE_ISA": "scalar"}) == [f"popcnt{width}"] * 2
    chosen = run({})
    assert chosen[0] == chosen[1] and chosen[0].endswith(width) or chosen[0] == "popcnt"
    info = subprocess.run([sys.executable, "-m", "korvane.cli", "info", path], capture_output=True, text=True,
                          env={**env, "KORVANE_ISA": "scalar"}, check=True).stdout
    fields = dict(line.split(":", 1) for line in info.splitlines())
    assert fields["search kernel"].strip() == f"popcnt{width}"
