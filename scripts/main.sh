#!/usr/bin/env bash
# The main job: set up, build a database from the bundled sample and search it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/build_and_search.py "$@"
