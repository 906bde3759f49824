#!/usr/bin/env bash
# Everything korvane needs on a fresh Debian machine: system packages, a
# Python 3.12 virtual environment in .venv, the build tools and RDKit
# (requirements.txt), and the package itself. With --tests, also what only
# the tests need: GoogleTest, chromium, pytest, pandas, Dask, selenium, ...
# (requirements-dev.txt).
# Safe and quick to run again.
#   bash scripts/setup.sh [--tests]
set -euo pipefail
cd "$(dirname "$0")/.."
tests=0
[ "${1:-}" = "--tests" ] && tests=1

source scripts/debian.sh
if [ "$tests" = 1 ]; then
  # chromium and its driver: korvane serve's page is tested in a real browser.
  install_debian_packages g++ libhdf5-dev libgtest-dev chromium chromium-driver
else
  install_debian_packages g++ libhdf5-dev
fi

is_py312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; }
find_python() {
  local candidates=(python3.12)
  local root
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for p in "$root"/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do
    [ -x "$p" ] && candidates+=("$p")
  done
  for c in "${candidates[@]}"; do
    if is_py312 "$c"; then command -v "$c"; return 0; fi
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! is_py312 .venv/bin/python; then
  py=$(find_python) || { echo "error: Python 3.12 was not found" >&2; exit 1; }
  rm -rf .venv
  "$py" -m venv .venv
fi

# requirements FILE: installs it unless a stamp says this very list (and the
# list it includes) is installed already.
requirements() {
  local stamp=.venv/.$1.sha256 want
  want=$(cat requirements.txt "$1" | sha256sum | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    .venv/bin/python -m pip install -q --upgrade pip
    .venv/bin/python -m pip install -q -r "$1"
    echo "$want" > "$stamp"
  fi
}
requirements requirements.txt
if [ "$tests" = 1 ]; then
  requirements requirements-dev.txt
fi

# The build directory is kept (build/<wheel tag>), so a rebuild is incremental.
.venv/bin/python -m pip install -q --no-build-isolation --no-deps .
