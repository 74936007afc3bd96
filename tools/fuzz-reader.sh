#!/bin/sh
# Fuzzes the readers with libFuzzer, each for a bounded time.
#
#   tools/fuzz-reader.sh [SECONDS] [BUILD_DIR] [TARGET...]   (defaults: 60, build-fuzz under the
#                                                             project root, every target)
#
# Targets: reader_fuzz (free-format text), npy_fuzz (.npy arrays), record_fuzz (run.json),
# lammps_fuzz and gromacs_fuzz (the importers' log parsers). Configures a clang build with
# VORPEL_BUILD_FUZZ=ON, builds the targets, and runs each for SECONDS on a working copy of its seed
# corpus (tests/fuzz/corpus/NAME stays unchanged). Exits non-zero on a crash, a sanitizer report or a
# wrong answer; the failing input is left in the build folder as crash-* / timeout-* / oom-*.
set -eu

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-"$root/build-fuzz"}
[ $# -ge 2 ] && shift 2 || shift $#
targets=${*:-"reader_fuzz npy_fuzz record_fuzz lammps_fuzz gromacs_fuzz"}
cxx=${CXX_FUZZ:-clang++-16}

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
      -DVORPEL_BUILD_FUZZ=ON >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $targets -j"$(nproc)" >/dev/null

cd "$build"
for target in $targets; do
  name=${target%_fuzz}
  case $name in
    reader|npy) max_len=4096 ;;
    record) max_len=16384 ;;
    *) max_len=32768 ;;
  esac
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  cp "$root"/tests/fuzz/corpus/"$name"/* "$corpus"/
  echo "fuzzing $target for ${seconds} s (corpus $corpus)"
  "./tests/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
                         -print_final_stats=1 "$corpus"
done
