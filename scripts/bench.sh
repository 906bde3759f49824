#!/usr/bin/env bash
# The benchmark: korvane against FPSim2, RDKit and a NumPy scan on the MOSES
# set (downloaded once from PyPI's molsets 0.3.1 into bench/data/).
#   bash scripts/bench.sh                       # full set, writes docs/benchmarks.md
#   bash scripts/bench.sh --dataset sample --size 2000 --out build/bench-smoke   # a quick check
#   bash scripts/bench.sh --serve               # korvane serve, after the run above; docs/benchmarks.md too
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
stamp=.venv/.bench-requirements.sha256
want=$(sha256sum bench/requirements.txt | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  .venv/bin/python -m pip install -q -r bench/requirements.txt
  echo "$want" > "$stamp"
fi
script=bench/bench.py
if [ "${1:-}" = "--scale" ]; then  # scripts/scale.sh: the scale-out benchmark
  script=bench/scale.py
  shift
elif [ "${1:-}" = "--serve" ]; then  # korvane serve under load (wrk) and its page (chromium)
  source scripts/debian.sh
  install_debian_packages wrk chromium chromium-driver
  script=bench/serve.py
  shift
fi
.venv/bin/python "$script" "$@"
