#!/usr/bin/env bash
# The main job: set up, build sample.h5 from the bundled molecules and search it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
korvane=.venv/bin/korvane

echo "== korvane build examples/data/moses_sample.smi.gz sample.h5 --force"
$korvane build examples/data/moses_sample.smi.gz sample.h5 --force --quiet
echo
echo "== korvane info sample.h5"
$korvane info sample.h5
echo
echo "== korvane search sample.h5 'CC(=O)Oc1ccccc1C(=O)NCCc1ccccc1' --threshold 0.4 --limit 5"
$korvane search sample.h5 'CC(=O)Oc1ccccc1C(=O)NCCc1ccccc1' --threshold 0.4 --limit 5
echo
echo "== korvane search sample.h5 --queries examples/data/queries.smi --threshold 0.35 --limit 3 --mode disk"
$korvane search sample.h5 --queries examples/data/queries.smi --threshold 0.35 --limit 3 --mode disk
