#!/usr/bin/env bash
# Runs every test: the C++ unit tests through CTest, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

.venv/bin/cmake -S . -B build/cpp -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DKORVANE_BUILD_PYTHON=OFF -DKORVANE_BUILD_TESTS=ON >/dev/null
.venv/bin/cmake --build build/cpp
(cd build/cpp && ../../.venv/bin/ctest --output-on-failure)
.venv/bin/python -m pytest "$@"
