#!/usr/bin/env python3
"""Calibration of vorpel's estimates and errors against the simulator's exact answers, through the
program users run: for every seed vorpel-simulate writes a data set (any of its shapes), `vorpel
--format json` analyses it (with --bootstrap B, the bootstrap errors too), and one table row per
result goes out beside the exact answer and the 100-energy-bin limit (after a first line
"# estimator: NAME", the estimator vorpel names in its JSON):

    seed  quantity  index  value  uncertainty  exact  binned

quantities: A (index 0, at the target 300 K), f (index l >= 2), F (index i: -ln P_i / beta at 300 K,
P_i normalised over the bins, as the exact answer), and U, Cv, ft (<U>, C_v/k_B, f(T) - f_1 but not at T_1;
index the temperature in K); with the bootstrap the same again as bA, bf, bF, bU, bCv, bft.

usage: tools/calibrate/calibrate.py BUILD --out FILE.tsv [--shape NAME]... [--estimator NAME]
           [--first-seed 1001] [--seeds 40] [--bootstrap 100] [--jobs 6] [--every 4]

The seeds run as --jobs separate processes of one thread each (the results do not depend on it).
The thermodynamics are taken at every --every-th temperature of exact.json's 25 K grid, the first
included. Standard library only.
"""
import argparse
import concurrent.futures
import json
import math
import pathlib
import subprocess
import sys
import tempfile


def number(value):
    return float("nan") if value is None else float(value)


def unshifted(f_i, beta):
    """-ln P_i / beta with P_i normalised over the bins, from a PMF shifted to its lowest bin."""
    total = sum(math.exp(-beta * f) for f in f_i if math.isfinite(f))
    return [f + math.log(total) / beta for f in f_i]


def rows_of(seed, result, exact, grid, prefix=""):
    """The table rows of one analysis; with prefix "b" those of its bootstrap errors."""
    boot = prefix == "b"
    rows = []
    free = result["free_energies"]
    df_l = free["bootstrap"]["df_l"] if boot else free["df_l"]
    for l, (f, df) in enumerate(zip(free["f_l"], df_l), start=1):
        if l == 1:
            continue  # 0 by definition
        rows.append((seed, prefix + "f", l, f, df, exact["f_l_exact"][l - 1], exact["f_l_binned"][l - 1]))
    first = result["targets"][0]
    expectation = first["bootstrap"]["expectation"] if boot else first["expectation"]
    rows.append((seed, prefix + "A", 0, first["expectation"]["A"], expectation["dA"], exact["A_exact"],
                 exact["A_binned"]))
    beta = exact["target_beta"]
    F = unshifted([number(f) for f in first["pmf"]["F_i"]], beta)
    dF = first["bootstrap"]["pmf"]["dF_i"] if boot else first["pmf"]["dF_i"]
    for i, (value, error) in enumerate(zip(F, dF), start=1):
        p, pb = exact["p_i_exact"][i - 1], exact["p_i_binned"][i - 1]
        rows.append((seed, prefix + "F", i, value, number(error), -math.log(p) / beta,
                     -math.log(pb) / beta if pb > 0 else float("nan")))
    for target, g in zip(result["targets"][1:], grid):
        temperature = round(exact["thermo_temperatures_K"][g])
        first_temperature = exact["thermo_beta"][g] == exact["beta"][0]
        source = target["bootstrap"] if boot else target
        for name, key, value_key, error_key in (("U", "energy", "mean", "error"),
                                                ("Cv", "heat_capacity", "value", "error"),
                                                ("ft", "free_energy", "f", "error")):
            exact_key = {"U": "U", "Cv": "Cv", "ft": "f"}[name]
            if name == "ft" and first_temperature:
                continue  # f(T_1) - f_1 is 0 by definition
            rows.append((seed, prefix + name, temperature, target[key][value_key], number(source[key][error_key]),
                         exact[exact_key + "_exact"][g], exact[exact_key + "_binned"][g]))
    return rows


def one_seed(options, seed):
    with tempfile.TemporaryDirectory(prefix="vorpel-calibrate-") as scratch:
        shapes = [x for shape in options.shape for x in ("--shape", shape)]
        subprocess.run([str(options.build / "vorpel-simulate"), "--seed", str(seed), *shapes, "--out", scratch],
                       check=True, capture_output=True)
        exact = json.loads((pathlib.Path(scratch) / "exact.json").read_text())
        grid = list(range(0, len(exact["thermo_beta"]), options.every))
        targets = [exact["target_beta"]] + [exact["thermo_beta"][g] for g in grid]
        command = [str(options.build / "vorpel"), "--data", scratch, "--state-bins", "36", "--format", "json", "-q",
                   "--threads", "1", "--target-beta", ",".join(repr(b) for b in targets)]
        if options.estimator:
            command += ["--estimator", options.estimator]
        if options.bootstrap:
            command += ["--bootstrap", str(options.bootstrap)]
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"seed {seed}: vorpel failed: {done.stderr.strip()}")
        result = json.loads(done.stdout)
    rows = [("#", "estimator", result.get("estimator", "default"))] + rows_of(seed, result, exact, grid)
    if options.bootstrap:
        rows += rows_of(seed, result, exact, grid, "b")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--out", required=True)
    parser.add_argument("--shape", action="append", default=[])
    parser.add_argument("--estimator")
    parser.add_argument("--first-seed", type=int, default=1001)
    parser.add_argument("--seeds", type=int, default=40)
    parser.add_argument("--bootstrap", type=int, default=100)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--every", type=int, default=4)
    options = parser.parse_args()
    seeds = range(options.first_seed, options.first_seed + options.seeds)
    with open(options.out, "w") as table, concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        table.write("seed\tquantity\tindex\tvalue\tuncertainty\texact\tbinned\n")
        for seed, rows in zip(seeds, pool.map(lambda s: one_seed(options, s), seeds)):
            for row in rows:
                if row[0] == "#":
                    if seed == options.first_seed:
                        table.write(f"# estimator: {row[2]}\n")
                    continue
                table.write("\t".join(repr(x) if isinstance(x, float) else str(x) for x in row) + "\n")
            table.flush()
            print(f"seed {seed} done", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
