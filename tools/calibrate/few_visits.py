#!/usr/bin/env python3
"""Bins entered a handful of times, on the simulator's high-barrier shape (or another): over SEEDS runs,
each state bin's error against the model's exact answer, divided by the reported dF_i (for flagged bins
raised to the floor their separate visits support) and by the estimator's own, grouped by separate
visits.

    tools/calibrate/few_visits.py BUILD_DIR [--seeds 100] [--first-seed 1] [--work DIR]
                                  [--estimator binless|binned] [--shape high-barrier|ordinary] [--jobs 8]
                                  [--surface M] [--bootstrap B]

Prints one table row per group of bins: rms z and mean z with the reported dF_i and with the estimator's
own, the mean error (kcal/mol), and the ratio of the actual spread to the reported error. "flagged, all"
pools the bins below 50 separate visits. With --surface M the bins are those of the simulator's 2-D
surface (psi by the first bath coordinate, 36 x M bins; K = 8, N = 2*10^4), against its exact surface.
With --bootstrap B each run is also bootstrapped (B replicates) and the bootstrap's dF_i gets columns of
its own. Runs already written to WORK_DIR are reused.
"""
import argparse
import json
import math
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

BETA = 1.6769721375692996  # 300 K of the simulator's units
GROUPS = (("1-3", 1, 4), ("4-9", 4, 10), ("10-24", 10, 25), ("25-49", 25, 50), ("flagged, all", 1, 50),
          ("50-149", 50, 150), ("150-499", 150, 500), ("500 and more", 500, math.inf))


def analyse(build, folder, seed, shape, estimator, surface, replicates):
    if not os.path.exists(os.path.join(folder, "exact.json")):
        os.makedirs(folder, exist_ok=True)
        shape_args = [] if shape == "ordinary" else ["--shape", shape]
        if surface:
            shape_args += ["--replicas", "8", "--snapshots", "20000", "--surface", str(surface)]
        subprocess.run([os.path.join(build, "vorpel-simulate"), *shape_args, "--seed", str(seed), "--out", folder],
                       check=True, capture_output=True)
    with open(os.path.join(folder, "exact-surface.json" if surface else "exact.json")) as f:
        exact = json.load(f)
    args = ["--data", folder, "--target-beta", repr(BETA), "--format", "json", "--estimator", estimator,
            "--threads", "1"]
    if replicates:
        args += ["--bootstrap", str(replicates)]
    if surface:
        half = repr(exact["range_y"][1])
        args += ["--coordinates", os.path.join(folder, "psi-degrees.dat") + "," + os.path.join(folder, "bath-x1.dat"),
                 "--range-x", "-180:180", "--bins-x", "36", "--range-y", f"-{half}:{half}", "--bins-y", str(surface)]
        # The surface's bins are the state bins, x fastest: their exact probabilities in that order.
        weights = [math.exp(-BETA * exact["F"][ix][iy]) for iy in range(surface) for ix in range(36)]
        exact = {"p_i_exact": [w / sum(weights) for w in weights]}
    out = subprocess.run([os.path.join(build, "vorpel"), *args], check=True, capture_output=True, text=True).stdout
    return exact, json.loads(out)


def bin_rows(exact, result):
    """(separate visits, error of the normalised -ln P_i / beta, reported dF_i, estimator's own, bootstrap's
    dF_i or None) per bin."""
    pmf = result["targets"][0]["pmf"]
    boot = (result["targets"][0]["bootstrap"] or {}).get("pmf")
    f_i = pmf["F_i"]
    norm = sum(math.exp(-BETA * f) for f in f_i if f is not None)
    for i, f in enumerate(f_i):
        if f is None or pmf["dF_i"][i] is None or exact["p_i_exact"][i] <= 0:
            continue
        error = f + math.log(norm) / BETA + math.log(exact["p_i_exact"][i]) / BETA
        yield (result["pmf_bins"]["separate_visits"][i], error, pmf["dF_i"][i], pmf["dF_i_estimated"][i],
               boot["dF_i"][i] if boot else None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--seeds", type=int, default=100)
    parser.add_argument("--first-seed", type=int, default=1)
    parser.add_argument("--work", default="few-visits-runs")
    parser.add_argument("--estimator", default="binless", choices=("binless", "binned"))
    parser.add_argument("--shape", default="high-barrier")
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--surface", type=int, default=0, metavar="M")
    parser.add_argument("--bootstrap", type=int, default=0, metavar="B")
    args = parser.parse_args()
    seeds = range(args.first_seed, args.first_seed + args.seeds)
    work = os.path.join(args.work, args.shape + (f"-surface-{args.surface}" if args.surface else ""))
    with ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda s: analyse(args.build, os.path.join(work, str(s)), s, args.shape,
                                                  args.estimator, args.surface, args.bootstrap), seeds))
    rows = [row for exact, result in results for row in bin_rows(exact, result)]
    rms = lambda values: math.sqrt(sum(v * v for v in values) / len(values))
    mean = lambda values: sum(values) / len(values)
    surface = f", surface 36 x {args.surface}" if args.surface else ""
    boot = f", bootstrap {args.bootstrap}" if args.bootstrap else ""
    print(f"{args.shape}{surface}, seeds {seeds.start}..{seeds.stop - 1}, {args.estimator}, 300 K{boot}")
    print()
    print("| separate visits | bins | rms z (reported) | mean z (reported) | rms z (estimator's own) | "
          "mean z (estimator's own) | mean error (kcal/mol) | spread / rms reported dF_i |" +
          (" rms z (bootstrap) | mean z (bootstrap) |" if args.bootstrap else ""))
    print("| --- " * (10 if args.bootstrap else 8) + "|")
    for name, lo, hi in GROUPS:
        group = [r for r in rows if lo <= r[0] < hi]
        if not group:
            continue
        errors = [r[1] for r in group]
        spread = math.sqrt(sum((e - mean(errors)) ** 2 for e in errors) / max(len(errors) - 1, 1))
        reported = [r[1] / r[2] for r in group]
        own = [r[1] / r[3] for r in group]
        print(f"| {name} | {len(group)} | {rms(reported):.2f} | {mean(reported):+.2f} | {rms(own):.2f} | "
              f"{mean(own):+.2f} | {mean(errors):.3f} | {spread / rms([r[2] for r in group]):.2f} |", end="")
        booted = [r[1] / r[4] for r in group if r[4] is not None]
        print(f" {rms(booted):.2f} | {mean(booted):+.2f} |" if args.bootstrap and booted else "")


if __name__ == "__main__":
    main()
