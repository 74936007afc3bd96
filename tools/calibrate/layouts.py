#!/usr/bin/env python3
"""How `vorpel` treats the same runs laid out the ways users' tools write them.

For each seed the simulator writes a walker-ordered run (each column one replica, its temperature
index changing with the exchanges). From it this script makes the other layouts of the same numbers
and runs `vorpel` on every one at the simulator's target (300 K):

  walker        the files as written                                   -> analysed
  row-per-rep   one row per replica (numpy.savetxt of a [K, N] array)  -> refused
  replicas-5    the walker files with --replicas 5 (K = L/2)           -> refused
  replicas-20   the walker files with --replicas 20 (K = 2L)           -> refused
  sorted        each column one temperature (temperature-sorted)       -> analysed, with a warning
  sorted-indep  the sorted files with --not-replica-exchange           -> analysed, no warning

and, to show what the refused layouts would have given, each of them again with the checks off
(--not-replica-exchange), as `vorpel` analysed them before it checked the layout.

For the layouts that are analysed it prints the spread (root mean square) of the z-scores of A and of
the populated PMF bins against the 100-energy-bin limits in exact.json: about 1 where the error bars
are honest, above 1 where they are too small.

  tools/calibrate/layouts.py BUILD_DIR [--first-seed S] [--seeds COUNT] [--snapshots N]
"""
import argparse
import json
import math
import pathlib
import subprocess
import sys
import tempfile

FILES = ["energies.dat", "temp_index.dat", "psi_state.dat", "end-to-end-dist.dat"]


def read_rows(path, K):
    values = path.read_text().split()
    return [values[j:j + K] for j in range(0, len(values), K)]  # one row per snapshot


def write_rows(path, rows):
    path.write_text("".join(" ".join(row) + "\n" for row in rows))


def make_layouts(walker, root, K):
    """The other layouts of the walker files, each in its own folder."""
    rows = {name: read_rows(walker / name, K) for name in FILES}
    beta = (walker / "beta.dat").read_text()

    transposed = root / "row-per-rep"
    transposed.mkdir()
    (transposed / "beta.dat").write_text(beta)
    for name in FILES:
        write_rows(transposed / name, [list(column) for column in zip(*rows[name])])

    # Column l holds the walker at temperature l in every snapshot.
    ordered = root / "sorted"
    ordered.mkdir()
    (ordered / "beta.dat").write_text(beta)
    order = [sorted(range(K), key=lambda k: int(row[k])) for row in rows["temp_index.dat"]]
    for name in FILES:
        write_rows(ordered / name, [[row[k] for k in by] for row, by in zip(rows[name], order)])
    return transposed, ordered


def run(vorpel, data, extra, kb):
    args = [vorpel, "--data", str(data), "--target-temperature", "300", "--kb", kb, "--format", "json", *extra]
    out = subprocess.run(args, capture_output=True, text=True)
    return out.returncode, out.stdout, out.stderr


def z_scores(document, exact):
    target = document["targets"][0]
    beta = target["target_beta"]
    z_a = (target["expectation"]["A"] - exact["A_binned"]) / target["expectation"]["dA"]
    f_i, df_i = target["pmf"]["F_i"], target["pmf"]["dF_i"]
    # Unshift the estimate (its bins' probabilities sum to 1) to compare with -ln p_i / beta.
    total = sum(math.exp(-beta * f) for f in f_i if f is not None)
    z_f = []
    for f, df, p in zip(f_i, df_i, exact["p_i_binned"]):
        if f is None or df is None or p <= 0:
            continue
        z_f.append((f + math.log(total) / beta - (-math.log(p) / beta)) / df)
    return z_a, z_f


def rms(values):
    return math.sqrt(sum(v * v for v in values) / len(values)) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--first-seed", type=int, default=3001)
    parser.add_argument("--seeds", type=int, default=16)
    parser.add_argument("--snapshots", type=int, default=10000)
    options = parser.parse_args()
    vorpel = str(options.build / "vorpel")
    simulate = str(options.build / "vorpel-simulate")

    layouts = ["walker", "row-per-rep", "replicas-5", "replicas-20", "sorted", "sorted-indep", "row-per-rep-off",
               "replicas-5-off", "replicas-20-off"]
    outcome = {name: {"refused": 0, "warned": 0, "z_a": [], "z_f": [], "message": ""} for name in layouts}
    for seed in range(options.first_seed, options.first_seed + options.seeds):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            walker = root / "walker"
            walker.mkdir()
            subprocess.run([simulate, "--seed", str(seed), "--snapshots", str(options.snapshots), "--out", str(walker)],
                           check=True, capture_output=True)
            exact = json.loads((walker / "exact.json").read_text())
            K = exact["replicas"]
            kb = repr(exact["boltzmann_kcal_per_mol_K"])  # the simulator's 300 K is its target bit for bit
            transposed, ordered = make_layouts(walker, root, K)
            cases = {"walker": (walker, []), "row-per-rep": (transposed, []), "replicas-5": (walker, ["--replicas", "5"]),
                     "replicas-20": (walker, ["--replicas", "20"]), "sorted": (ordered, []),
                     "sorted-indep": (ordered, ["--not-replica-exchange"]),
                     "row-per-rep-off": (transposed, ["--not-replica-exchange"]),
                     "replicas-5-off": (walker, ["--replicas", "5", "--not-replica-exchange"]),
                     "replicas-20-off": (walker, ["--replicas", "20", "--not-replica-exchange"])}
            for name, (data, extra) in cases.items():
                status, out, err = run(vorpel, data, extra, kb)
                record = outcome[name]
                if status != 0:
                    record["refused"] += 1
                    record["message"] = err.strip().replace(str(data), "DIR")
                    continue
                if "warning" in err:
                    record["warned"] += 1
                    record["message"] = err.strip().replace(str(data), "DIR")
                z_a, z_f = z_scores(json.loads(out), exact)
                record["z_a"].append(z_a)
                record["z_f"].extend(z_f)
        print(f"seed {seed} done", file=sys.stderr)

    print(f"{options.seeds} seeds ({options.first_seed}..{options.first_seed + options.seeds - 1}), "
          f"N = {options.snapshots}, target 300 K")
    print(f"{'layout':14} {'refused':>8} {'warned':>7} {'rms z(A)':>9} {'rms z(F_i)':>11} {'PMF z':>6}")
    for name in layouts:
        r = outcome[name]
        print(f"{name:14} {r['refused']:8d} {r['warned']:7d} {rms(r['z_a']):9.2f} {rms(r['z_f']):11.2f} "
              f"{len(r['z_f']):6d}")
    for name in layouts:
        if outcome[name]["message"]:
            print(f"\n{name}: {outcome[name]['message'][:400]}")


if __name__ == "__main__":
    main()
