#!/usr/bin/env bash
# Fuzzes the bit-string codec with libFuzzer for a bounded time (default 60 s):
#   bash scripts/fuzz.sh [seconds]
# New inputs that reach new code are added to tests/fuzz/corpus/codec, which
# the unit tests replay; a crash leaves its input in build/fuzz/ -- copy it
# into the corpus as a regression case once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
for pkg in clang libclang-rt-14-dev libhdf5-dev; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang libclang-rt-14-dev libhdf5-dev >/dev/null
    break
  fi
done
hdf5_inc=$(pkg-config --cflags hdf5 2>/dev/null || echo "-I/usr/include/hdf5/serial")
mkdir -p build/fuzz
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -msse4.2 -mpopcnt $hdf5_inc -Isrc \
  tests/fuzz/fuzz_codec.cpp src/utils.cpp -o build/fuzz/fuzz_codec \
  $(pkg-config --libs hdf5 2>/dev/null || echo "-L/usr/lib/x86_64-linux-gnu/hdf5/serial -lhdf5")
cd build/fuzz
./fuzz_codec -max_total_time="$seconds" -max_len=4096 ../../tests/fuzz/corpus/codec
