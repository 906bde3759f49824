#!/usr/bin/env bash
# Regenerates python/korvaneLib.pyi from the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
.venv/bin/pybind11-stubgen korvaneLib -o "$out" >/dev/null
cp "$out/korvaneLib.pyi" python/korvaneLib.pyi
rm -rf "$out"
