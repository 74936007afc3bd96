#!/bin/bash
# Shows that the validation test fails for deliberately broken estimators. Each case copies the source
# tree (never touching the working tree), applies one fault to the engine with sed, builds the copy and
# runs validation_test in it. The patterns name lines of the engine sources; if a fault no longer
# applies the script says so instead of reporting a passing run.
#
#   tools/calibrate/broken_estimators.sh [CASE...]     cases: g1 hotbeta beta90 beta80 edge nocross
#   CALIBRATE=1 tools/calibrate/broken_estimators.sh g1  also writes $SCRATCH/calibration-g1.tsv
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=${SCRATCH:-${TMPDIR:-/tmp}/vorpel-broken}

declare -A edits=(
  # every statistical inefficiency 1: the series estimator, the energy-bin loop and the PMF's lag loop
  [g1]='engine/src/statisticalinefficiency.cpp|s/if (sigma2 == 0.0) return 1.0;/return 1.0;/
engine/src/binstatinefficiencies.cpp|s/if (N - 1 <= 1) return;/return;/
engine/src/pmf.cpp|s/while (t < N - 1) {/while (false) {/'
  # snapshot weights at the hottest temperature of the ladder instead of the target
  [hotbeta]='engine/src/weights.cpp|s/(s.log_omega_m(m) - target_beta \* s.u_m(m))/(s.log_omega_m(m) - s.beta_l(s.l) * s.u_m(m))/'
  # snapshot weights at 0.9 or 0.8 times the target inverse temperature
  [beta90]='engine/src/weights.cpp|s/(s.log_omega_m(m) - target_beta \* s.u_m(m))/(s.log_omega_m(m) - (0.9 * target_beta) * s.u_m(m))/'
  [beta80]='engine/src/weights.cpp|s/(s.log_omega_m(m) - target_beta \* s.u_m(m))/(s.log_omega_m(m) - (0.8 * target_beta) * s.u_m(m))/'
  # energy-bin "centres" at the upper bin edges
  [edge]='engine/src/histograms.cpp|s/(static_cast<double>(m) - 0.5)/static_cast<double>(m)/'
  # expectation uncertainty without the numerator-denominator covariance term
  [nocross]='engine/src/expectation.cpp|s/+ (S_xy \* (-2.0)) \/ (Y \* X)/+ 0.0/'
)

cases=("$@")
[ ${#cases[@]} -eq 0 ] && cases=(g1 hotbeta beta90 beta80 edge nocross)
for name in "${cases[@]}"; do
  dir=$scratch/$name
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$root" && tar --exclude='./build*' --exclude=./.git -cf - .) | (cd "$dir" && tar xf -)
  while IFS= read -r edit; do
    file=${edit%%|*}
    sed -i "${edit#*|}" "$dir/$file"
    if cmp -s "$root/$file" "$dir/$file"; then echo "== $name: fault did not apply to $file"; continue 2; fi
  done <<< "${edits[$name]}"
  cmake -S "$dir" -B "$dir/b" -DCMAKE_BUILD_TYPE=Release > /dev/null &&
    cmake --build "$dir/b" -j8 --target validation_test vorpel-calibrate > /dev/null 2>&1 ||
    { echo "== $name: build failed"; continue; }
  echo "== $name"
  "$dir/b/tests/validation_test" > "$dir/validation.log" 2>&1
  grep -E '^\[  (FAILED|PASSED)  \] [0-9A-Za-z]' "$dir/validation.log" | grep -v ' ms)' | sort -u
  echo "   violated bounds: $(grep -cE 'off by|mean z' "$dir/validation.log"), e.g."
  grep -E 'off by|mean z' "$dir/validation.log" | sort -u | head -3 | sed 's/^/     /'
  if [ "${CALIBRATE:-0}" = 1 ]; then
    "$dir/b/vorpel-calibrate" --estimator binned --first-seed 1001 --seeds 100 --out "$scratch/calibration-$name.tsv" > /dev/null &&
      echo "wrote $scratch/calibration-$name.tsv"
  fi
done
