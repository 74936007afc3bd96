#!/usr/bin/env python3
"""Bins entered a handful of times, on the simulator's high-barrier shape: over SEEDS runs, the spread of
each state bin's error against the model's exact answer, next to the reported dF_i (raised to the
separate visits' floor) and the estimator's own, grouped by separate visits.

    tools/calibrate/few_visits.py BUILD_DIR [SEEDS] [WORK_DIR] [ESTIMATOR]

Prints rms z (error over reported dF_i) per group of bins, with the reported and the estimator's own
dF_i, and the ratio of the actual spread to the reported error.
"""
import json
import math
import os
import subprocess
import sys

BETA = 1.6769721375692996  # 300 K of the simulator's units


def runs(build, seeds, work, estimator):
    for seed in range(1, seeds + 1):
        folder = os.path.join(work, str(seed))
        if not os.path.exists(os.path.join(folder, "exact.json")):
            os.makedirs(folder, exist_ok=True)
            subprocess.run([os.path.join(build, "vorpel-simulate"), "--shape", "high-barrier", "--seed", str(seed),
                            "--out", folder], check=True, capture_output=True)
        exact = json.load(open(os.path.join(folder, "exact.json")))
        out = subprocess.run([os.path.join(build, "vorpel"), "--data", folder, "--target-beta", repr(BETA),
                              "--format", "json", "--estimator", estimator], check=True, capture_output=True,
                             text=True).stdout
        yield exact, json.loads(out)


def main():
    build = sys.argv[1]
    seeds = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    work = sys.argv[3] if len(sys.argv) > 3 else "few-visits-runs"
    estimator = sys.argv[4] if len(sys.argv) > 4 else "binless"
    rows = []  # (separate visits, error, reported dF_i, estimator's dF_i)
    for exact, result in runs(build, seeds, work, estimator):
        pmf = result["targets"][0]["pmf"]
        f_i = pmf["F_i"]
        norm = sum(math.exp(-BETA * f) for f in f_i if f is not None)
        for i, f in enumerate(f_i):
            if f is None or pmf["dF_i"][i] is None or exact["p_i_exact"][i] <= 0:
                continue
            error = f + math.log(norm) / BETA + math.log(exact["p_i_exact"][i]) / BETA  # normalised bins
            rows.append((result["pmf_bins"]["separate_visits"][i], error, pmf["dF_i"][i], pmf["dF_i_estimated"][i]))
    rms = lambda values: math.sqrt(sum(v * v for v in values) / len(values)) if values else float("nan")
    print("| separate visits | bins | rms z (reported dF_i) | rms z (estimator's own) | mean error | spread / rms dF_i |")
    print("| --- | --- | --- | --- | --- | --- |")
    for name, lo, hi in (("1-9", 1, 10), ("10-49 (flagged)", 10, 50), ("50-499", 50, 500), ("500 and more", 500, 1e18)):
        group = [r for r in rows if lo <= r[0] < hi]
        if not group:
            continue
        errors = [r[1] for r in group]
        mean = sum(errors) / len(errors)
        spread = math.sqrt(sum((e - mean) ** 2 for e in errors) / max(len(errors) - 1, 1))
        print(f"| {name} | {len(group)} | {rms([r[1] / r[2] for r in group]):.2f} | "
              f"{rms([r[1] / r[3] for r in group]):.2f} | {mean:.3f} | {spread / rms([r[2] for r in group]):.2f} |")


if __name__ == "__main__":
    main()
