#!/usr/bin/env bash
# Builds the CPython 3.10-3.13 wheels (scripts/wheels.sh, into
# build/wheels/dist) and installs each into a fresh virtual environment of its
# own interpreter, with RDKit and the other dependencies from PyPI. From a
# directory outside the source tree, the installed package must build a
# database from a slice of the bundled sample and find molecules by their own
# SMILES, and its extension must take HDF5 and the OpenMP runtime from the
# copies inside the wheel, not from this machine's libhdf5-dev. Last, each
# extension loaded by another interpreter must be refused by its version check.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
root=$PWD
unset PYTHONPATH PYTHONHOME  # only the venv's own site-packages may supply korvane

declare -A pythons
find_cpythons "${wheel_python_versions[@]}"

start=$SECONDS
dist=$root/build/wheels/dist
bash scripts/wheels.sh --out "$dist" "${wheel_python_versions[@]}"
echo "wheels built in $((SECONDS - start)) s"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# 300 molecules of the bundled sample, and a query file of 20 of them.
gzip -dc examples/data/moses_sample.smi.gz | awk 'NR <= 300' >"$scratch/slice.smi"
awk 'NR % 15 == 1' "$scratch/slice.smi" >"$scratch/queries.smi"
# A molecule whose fingerprint scores exactly 1.0 against itself (see the
# README on 0.99999994).
query_smiles='CC(=O)Oc1ccccc1C(=O)NCCc1ccccc1'
query_id=MOSES0000632
grep -qxF "$query_smiles"$'\t'"$query_id" "$scratch/slice.smi"

failures=()
fail() { failures+=("$*"); echo "FAIL: $*" >&2; }

# allowed_libraries manylinux_2_34: the libraries that policy lets a wheel
# take from the system, as the auditwheel that repaired the wheels has it.
allowed_libraries() {
  "$root/build/wheels/tools/bin/python" - "$1" <<'EOF'
import json, sys
from pathlib import Path
import auditwheel
policies = json.loads((Path(auditwheel.__file__).parent / "policy" / "manylinux-policy.json").read_text())
print(" ".join(next(p["lib_whitelist"] for p in policies if p["name"] == sys.argv[1])))
EOF
}

declare -A extension
for version in "${wheel_python_versions[@]}"; do
  tag=cp${version/./}
  step=$SECONDS
  failed_before=${#failures[@]}
  echo "== korvane wheel on CPython $version"
  wheels=("$dist"/korvane-*-"$tag"-"$tag"-*.whl)
  if [ ${#wheels[@]} -ne 1 ] || [ ! -f "${wheels[0]}" ]; then
    fail "$tag: expected one wheel in $dist, found: ${wheels[*]}"
    continue
  fi
  wheel=${wheels[0]}
  allowed=""
  if [[ $(basename "$wheel") =~ -(manylinux_[0-9]+_[0-9]+)_x86_64[.] ]]; then
    allowed=" $(allowed_libraries "${BASH_REMATCH[1]}") "
  else
    fail "$tag: $(basename "$wheel") is not tagged manylinux_X_Y_x86_64"
  fi

  venv=$root/build/wheels/$tag/test-venv
  rm -rf "$venv"
  "${pythons[$version]}" -m venv "$venv"
  "$venv/bin/python" -m pip install --disable-pip-version-check "$wheel" rdkit >"$venv/pip.log" 2>&1 || {
    cat "$venv/pip.log"
    fail "$tag: pip install $(basename "$wheel") rdkit"
    continue
  }
  site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

  # Every module of the package compiles under this interpreter.
  "$venv/bin/python" -m compileall -q -f "$site/korvane" >/dev/null || fail "$tag: the package does not compile"
  for page in index.html page.js page.css; do  # korvane serve's page travels inside the package
    [ -f "$site/korvane/serve/static/$page" ] || fail "$tag: the wheel lacks korvane/serve/static/$page"
  done

  run=$scratch/$tag
  mkdir -p "$run"
  cd "$run"
  "$venv/bin/korvane" build "$scratch/slice.smi" db.h5 --quiet >build.out 2>&1 || { cat build.out; fail "$tag: korvane build"; }
  grep -q "built 300 molecules" build.out || { cat build.out; fail "$tag: korvane build did not store 300 molecules"; }
  "$venv/bin/korvane" search db.h5 "$query_smiles" --threshold 0.999 --limit 1 --format json >search.json ||
    fail "$tag: korvane search"
  "$venv/bin/korvane" search db.h5 --queries "$scratch/queries.smi" --threshold 0.999 --limit 5 --mode disk \
    --format json >batch.json || fail "$tag: korvane search --queries"
  so=$("$venv/bin/python" -I - "$query_smiles" "$query_id" "$scratch/queries.smi" <<'EOF'
import json, sys, sysconfig
from pathlib import Path
import korvane, korvaneLib

smiles, mol_id, queries = sys.argv[1:]
site = Path(sysconfig.get_paths()["platlib"]).resolve()
for module in (korvane, korvaneLib):
    where = Path(module.__file__).resolve()
    if site not in where.parents:
        sys.exit(f"{module.__name__} was imported from {where}, not from {site}")

hits = json.loads(Path("search.json").read_text())
if [(h["id"], h["score"]) for h in hits] != [(mol_id, 1.0)]:
    sys.exit(f"korvane search {smiles!r}: {hits}, expected {mol_id} with score 1.0")
for mode in ("memory", "disk"):
    with korvane.FPSearchEngine("db.h5", mode=mode) as engine:
        found = engine.search(smiles, threshold=0.999, limit=1)
        if [tuple(hit) for hit in found] != [(mol_id, 1.0)] or engine.smiles(mol_id) != smiles:
            sys.exit(f"FPSearchEngine(mode={mode!r}).search({smiles!r}): {found}")
# Each query of the batch finds itself (another molecule with the same
# fingerprint may come first).
rows = json.loads(Path("batch.json").read_text())
expected = [line.split()[1] for line in Path(queries).read_text().splitlines()]
for query in expected:
    own = [r for r in rows if r["query"] == query and r["id"] == query]
    if not own or own[0]["score"] < 0.999:
        sys.exit(f"korvane search --queries: {query} does not find itself: "
                 f"{[r for r in rows if r['query'] == query]}")
print(korvaneLib.__file__)
EOF
  ) || { fail "$tag: searching the installed package"; cd "$root"; continue; }
  cd "$root"
  extension[$version]=$so

  # The extension's libraries, as the dynamic linker resolves them here.
  ldd "$so" >"$run/ldd.txt"
  for lib in libhdf5 libgomp; do
    grep -qE "^\s+$lib" "$run/ldd.txt" || fail "$tag: $(basename "$so") links no $lib*"
  done
  while read -r name path; do
    if [[ $path == "$site"/korvane.libs/* || $path == "$site"/korvaneLib.libs/* ]]; then
      continue
    elif [[ $name == libhdf5* || $name == libgomp* ]]; then
      fail "$tag: $name resolves to $path, not to the copy inside the wheel"
    elif [[ $allowed != *" $name "* && ! $name =~ ^(linux-vdso\.so|/.*/ld-linux-x86-64\.so) ]]; then
      fail "$tag: $name resolves to $path, outside the wheel (not one the manylinux policy leaves to the system)"
    fi
  done < <(awk '$2 == "=>" { print $1, ($3 == "not" ? "(not found)" : $3); next } { print $1, $1 }' "$run/ldd.txt")
  if [ ${#failures[@]} -eq "$failed_before" ]; then
    echo "CPython $version: $(basename "$wheel") installs, builds a database, finds molecules by their" \
      "SMILES and loads its bundled libraries ($((SECONDS - step)) s)"
  fi
done

# Each wheel's extension under every other interpreter, loaded by its path as
# the import system loads extensions: the extension's own version check
# (pybind11's) must refuse it by name. Where the dynamic linker already finds
# a C API symbol missing (3.13 dropped some that 3.10-3.12 export, and added
# others), that ImportError comes first; with lazy binding the version check
# must still be the one to answer.
for built in "${wheel_python_versions[@]}"; do
  [ -n "${extension[$built]:-}" ] || continue
  refused_by=()
  for other in "${wheel_python_versions[@]}"; do
    [ "$other" != "$built" ] && [ -n "${extension[$other]:-}" ] || continue
    python=$root/build/wheels/cp${other/./}/test-venv/bin/python
    if answer=$("$python" -I - "${extension[$built]}" "$built" 2>&1 <<'EOF'
import importlib.machinery, importlib.util, os, sys
path, built = sys.argv[1:]
expected = (f"Python version mismatch: module was compiled for Python {built}, but the interpreter "
            f"version is incompatible: {sys.version}.")

def refusal():
    loader = importlib.machinery.ExtensionFileLoader("korvaneLib", path)
    try:
        importlib.util.module_from_spec(importlib.util.spec_from_file_location("korvaneLib", path, loader=loader))
    except ImportError as exc:
        return str(exc)
    sys.exit("the extension was imported")

message = refusal()
if message == expected:
    print("version check")
elif "undefined symbol" in message:
    sys.setdlopenflags(os.RTLD_LAZY)
    lazy = refusal()
    if lazy != expected:
        sys.exit(f"with lazy binding: ImportError {lazy!r}, expected {expected!r}")
    print("a missing C API symbol first, the version check with lazy binding")
else:
    sys.exit(f"ImportError {message!r}, expected {expected!r}")
EOF
    ); then
      refused_by+=("$other ($answer)")
    else
      fail "CPython $built extension under CPython $other: $answer"
    fi
  done
  echo "CPython $built extension refused under CPython $(IFS=';'; echo "${refused_by[*]}" | sed 's/;/, /g')"
done

if [ ${#failures[@]} -gt 0 ]; then
  echo "${#failures[@]} wheel checks failed (the FAIL lines above)" >&2
  exit 1
fi
echo "wheels for CPython ${wheel_python_versions[*]} pass ($((SECONDS - start)) s)"
