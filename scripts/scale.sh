#!/usr/bin/env bash
# The scale-out benchmark: sharded libraries built and searched in one
# process and on a Dask LocalCluster, beside one file, on the MOSES set
# (bench/scale.py; tens of minutes on 2 cores). Installs the same peers as
# scripts/bench.sh.
#   bash scripts/scale.sh                      # full set, writes docs/scale-benchmarks.md and docs/scale-results.json
#   bash scripts/scale.sh --dataset sample --size 2000 --queries 20 --out build/scale-smoke   # a quick check
set -euo pipefail
exec bash "$(dirname "$0")/bench.sh" --scale "$@"
