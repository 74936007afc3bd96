#!/bin/sh
# Fuzzes the free-format reader with libFuzzer for a bounded time.
#
#   tools/fuzz-reader.sh [SECONDS] [BUILD_DIR]     (defaults: 60, build-fuzz under the project root)
#
# Configures a clang build with VORPEL_BUILD_FUZZ=ON, builds reader_fuzz, and runs it on a working copy
# of the seed corpus (tests/fuzz/corpus/reader stays unchanged). Exits non-zero on a crash, a sanitizer
# report or a wrong answer; the failing input is left in the build folder as crash-* / timeout-*.
set -eu

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-"$root/build-fuzz"}
cxx=${CXX_FUZZ:-clang++-16}

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
      -DVORPEL_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" --target reader_fuzz -j"$(nproc)" >/dev/null

corpus="$build/fuzz-corpus/reader"
mkdir -p "$corpus"
cp "$root"/tests/fuzz/corpus/reader/* "$corpus"/

cd "$build"
echo "fuzzing the reader for ${seconds} s (corpus $corpus)"
./tests/fuzz/reader_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
                         -print_final_stats=1 "$corpus"
