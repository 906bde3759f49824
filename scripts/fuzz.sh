#!/usr/bin/env bash
# Fuzzes with libFuzzer for a bounded time (default 60 s per target):
#   bash scripts/fuzz.sh [seconds] [codec|database|all]      (default: all)
# codec:    the bit-string codec; build/fuzz/fuzz_codec on tests/fuzz/corpus/codec.
# database: whole database files damaged object by object (attributes, datasets,
#           tables, bins and links rewritten) and then opened, searched, updated
#           and clustered; build/fuzzdb/fuzz_database on tests/fuzz/corpus/database.
# New inputs that reach new code are added to the target's corpus, which the
# unit tests replay; a crash leaves its input in build/fuzz/ or build/fuzzdb/ --
# copy it into the corpus as a regression case once it is fixed.
# KORVANE_FUZZ_CI=1 (set by scripts/test.sh): new inputs go to a scratch
# directory instead of the corpus, and tools that cannot be installed or a
# build that clang refuses skip the run instead of failing it: only a finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
target=${2:-all}
ci=${KORVANE_FUZZ_CI:-0}
case "$target" in
  codec | database | all) ;;
  *) echo "usage: bash scripts/fuzz.sh [seconds] [codec|database|all]" >&2; exit 2 ;;
esac

give_up() {  # why: skipped under CI, an error otherwise
  if [ "$ci" = 1 ]; then echo "fuzzing skipped: $*"; exit 0; fi
  echo "$*" >&2
  exit 1
}

packages="clang libclang-rt-14-dev libhdf5-dev"
# clang's OpenMP runtime and omp.h, for the core library the database target links.
[ "$target" = codec ] || packages="$packages libomp-14-dev"
for pkg in $packages; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $packages >/dev/null; } ||
      give_up "cannot install $packages"
    break
  fi
done
hdf5_inc=$(pkg-config --cflags hdf5 2>/dev/null || echo "-I/usr/include/hdf5/serial")

hdf5_libdir=$(pkg-config --libs-only-L hdf5 2>/dev/null || echo "-L/usr/lib/x86_64-linux-gnu/hdf5/serial")

fuzz_codec() {
  mkdir -p build/fuzz
  # utils.cpp reports HDF5's C++ exceptions, so it needs the C++ library too.
  clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -msse4.2 -mpopcnt $hdf5_inc -Isrc \
    tests/fuzz/fuzz_codec.cpp src/utils.cpp -o build/fuzz/fuzz_codec $hdf5_libdir -lhdf5_cpp -lhdf5
  (cd build/fuzz && ./fuzz_codec -max_total_time="$seconds" -max_len=4096 ../../tests/fuzz/corpus/codec)
}

# The database target links the whole core library (the sources CMakeLists.txt
# lists for korvane_core), built with coverage and sanitizers, with HDF5's C,
# C++ and high-level libraries and OpenMP. Objects are rebuilt only when a
# source or a header is newer.
build_database() {
  local dir=build/fuzzdb
  mkdir -p "$dir/obj"
  local flags="-std=c++17 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=all -fopenmp -msse4.2 -mpopcnt -ffp-contract=off $hdf5_inc -Isrc"
  local sources
  sources="$(sed -n '/^add_library(korvane_core/,/)/p' CMakeLists.txt | grep -o 'src/[A-Za-z0-9_]*\.cpp')"
  [ -n "$sources" ] || give_up "cannot find the sources of korvane_core in CMakeLists.txt"
  local newest_header objs=() pids=() failed=0
  newest_header=$(ls -t src/*.h tests/fuzz/*.h | head -1)
  for src in $sources tests/fuzz/fuzz_database.cpp; do
    local obj="$dir/obj/$(basename "${src%.cpp}").o"
    objs+=("$obj")
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$newest_header" -nt "$obj" ]; then
      clang++ $flags -c "$src" -o "$obj" &
      pids+=($!)
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  [ "$failed" = 0 ] || give_up "clang could not compile the database fuzz target"
  clang++ -fsanitize=fuzzer,address,undefined -fopenmp "${objs[@]}" -o "$dir/fuzz_database" \
    $hdf5_libdir -lhdf5_hl_cpp -lhdf5_cpp -lhdf5_hl -lhdf5 || give_up "the database fuzz target did not link"
}

fuzz_database() {
  build_database
  local corpora=(../../tests/fuzz/corpus/database)
  local bound=()
  if [ "$ci" = 1 ]; then  # the first directory receives the new inputs
    rm -rf build/fuzzdb/ci-corpus
    mkdir -p build/fuzzdb/ci-corpus
    corpora=(ci-corpus "${corpora[@]}")
    # A fixed seed and number of runs: the test command gives the same
    # answer every time for the same code, and a new finding shows up here
    # first, in a longer run.
    bound=(-seed=1 -runs=1500)
  fi
  # A request above ASan's limit (1 TB) returns null, so korvane's
  # std::bad_alloc is seen; a single one above 4 GB, or a process above 4 GB,
  # is reported (the molecule table alone is read in 1.1 GB blocks).
  (cd build/fuzzdb &&
    ASAN_OPTIONS=allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ./fuzz_database -max_total_time="$seconds" -max_len=256 -timeout=30 -rss_limit_mb=4096 \
      "${bound[@]}" -artifact_prefix=./ "${corpora[@]}") || {
    local status=$?
    echo "fuzz_database found a problem (exit $status); the input is in build/fuzzdb/ ('Test unit written to' above)" >&2
    exit "$status"
  }
}

[ "$target" = database ] || fuzz_codec
[ "$target" = codec ] || fuzz_database
