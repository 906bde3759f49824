#!/usr/bin/env bash
# Runs every test: the C++ unit tests through CTest and pytest (the search and
# clustering tests a second time with the scalar kernels forced), then both
# again against a build with AddressSanitizer, LeakSanitizer (C++ tests) and
# UndefinedBehaviorSanitizer. KORVANE_SKIP_SANITIZERS=1 skips the second pass.
# After the first pytest runs, scripts/test_wheels.sh builds the CPython
# 3.10-3.13 wheels and tests each installed (KORVANE_SKIP_WHEELS=1 skips it).
# Last, libFuzzer damages database files for 60 s (KORVANE_SKIP_FUZZ=1 skips it).
# The last line names every step that passed, and those skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
passed=() skipped=()  # the steps, named in the last line

venv=$PWD/.venv
# What the tests keep for a reader: the search page's screenshots.
export KORVANE_ARTIFACTS=$PWD/build/test-artifacts
configure() {  # build dir, extra cmake arguments...
  local dir=$1; shift
  "$venv/bin/cmake" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" -DKORVANE_BUILD_TESTS=ON "$@" >/dev/null
  "$venv/bin/cmake" --build "$dir"
}

echo "== C++ unit tests"
configure build/cpp -DKORVANE_BUILD_PYTHON=OFF
(cd build/cpp && "$venv/bin/ctest" --output-on-failure)
passed+=("C++ unit tests")

echo "== Python tests"
"$venv/bin/python" -m pytest "$@"
passed+=("pytest")

# The run above takes the widest kernels this processor has; the scalar ones
# must give the same hits bit for bit.
echo "== Search and clustering tests with the scalar kernels (KORVANE_ISA=scalar)"
KORVANE_ISA=scalar "$venv/bin/python" -m pytest tests/python/test_search.py tests/python/test_top_k.py tests/python/test_clustering.py -q
passed+=("scalar kernels")

# Each wheel is built once (build/wheels/dist) and installed into a fresh
# venv of its own interpreter. KORVANE_SKIP_WHEELS=1 skips this step.
if [ "${KORVANE_SKIP_WHEELS:-0}" != "1" ]; then
  echo "== Wheels for CPython 3.10-3.13"
  bash scripts/test_wheels.sh
  passed+=("wheels for CPython 3.10-3.13")
else
  skipped+=("wheels")
fi

echo "== Benchmark smoke test (a small prefix of the bundled sample)"
bash scripts/bench.sh --dataset sample --size 1500 --queries 10 --disk-queries 4 --sweep 0.3 \
  --out build/bench-smoke >build/bench-smoke.log 2>&1 || { tail -40 build/bench-smoke.log; exit 1; }
echo "benchmark smoke test passed"
passed+=("benchmark smoke test")

if [ "${KORVANE_SKIP_SANITIZERS:-0}" != "1" ]; then
  echo "== C++ and Python tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  configure build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_SANITIZE=address,undefined \
    -DKORVANE_BUILD_PYTHON=ON -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" \
    -DPython_EXECUTABLE="$venv/bin/python"
  cp python/korvaneLib.pyi build/asan/
  (cd build/asan && ASAN_OPTIONS=detect_leaks=1 "$venv/bin/ctest" --output-on-failure)
  # The interpreter is not instrumented: preload the runtime (and libstdc++,
  # whose exception entry points it intercepts); Python's own allocations
  # are not leak-checked.
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  PYTHONPATH="$PWD/build/asan" "$venv/bin/python" -m pytest -p no:cacheprovider "$@"
  passed+=("C++ and pytest under sanitizers")
else
  skipped+=("sanitizers")
fi

# Only a finding fails this step (its input is left in build/fuzzdb/): when
# clang and libFuzzer cannot be installed from Debian, or clang refuses the
# build, scripts/fuzz.sh skips the run. New inputs go to build/fuzzdb/ci-corpus.
if [ "${KORVANE_SKIP_FUZZ:-0}" != "1" ]; then
  echo "== Fuzzing whole database files for 60 s (libFuzzer with ASan and UBSan)"
  KORVANE_FUZZ_CI=1 bash scripts/fuzz.sh 60 database | tee build/fuzz.log
  if grep -q "^fuzzing skipped" build/fuzz.log; then skipped+=("fuzzing"); else passed+=("fuzzing"); fi
else
  skipped+=("fuzzing")
fi

# set -e stopped at the first failure: reaching here, every step run passed.
summary=$(printf ', %s' "${passed[@]}")
if [ ${#skipped[@]} -gt 0 ]; then
  skip=$(printf ', %s' "${skipped[@]}")
  summary+="; skipped: ${skip:2}"
fi
echo "all tests passed: ${summary:2}"
