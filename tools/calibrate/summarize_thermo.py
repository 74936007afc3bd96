#!/usr/bin/env python3
"""Calibration of the thermodynamic results and of the bootstrap: reads the table of vorpel-calibrate
(run with --bootstrap B for the bootstrap rows) and prints, per quantity, the spread of the z-scores
z = (estimate - exact) / reported error, the actual spread of the estimate over the seeds against the
mean reported error, and the bootstrap's errors against the analytic ones.

    summarize_thermo.py calibration.tsv [--plot-dir DIR]

Standard library only; matplotlib for the plots.
"""
import argparse
import collections
import math
import statistics

NAMES = {
    "A": "expectation A at 300 K",
    "f": "free energy f_l",
    "U": "<U>",
    "Cv": "C_v/k_B",
    "ft": "f(T) - f_1",
}
GRID = {g: 200 + 100 * g for g in range(1, 7)}


def read(path):
    rows = collections.defaultdict(list)  # (quantity, index) -> [(seed, value, error, exact, binned)]
    with open(path) as table:
        next(table)
        for line in table:
            if line.count("\t") != 6 or not line.endswith("\n"):
                continue  # a table still being written
            seed, quantity, index, value, error, exact, binned = line.rstrip("\n").split("\t")
            rows[(quantity, int(index))].append((int(seed), float(value), float(error), float(exact), float(binned)))
    return rows


def z_scores(samples):
    return [(v - x) / e for _, v, e, x, _ in samples if e > 0 and math.isfinite(e)]


def spread(z):
    """Root mean square of the z-scores: 1 for honest errors (a bias counts against them too)."""
    return math.sqrt(sum(v * v for v in z) / len(z)) if z else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("table")
    parser.add_argument("--plot-dir")
    args = parser.parse_args()
    rows = read(args.table)
    seeds = len({s for samples in rows.values() for s, *_ in samples})
    print(f"{seeds} seeds")
    print("| quantity | index | rms z (analytic) | rms z (bootstrap) | actual spread | mean analytic error | "
          "mean bootstrap error | mean bias (estimate - exact) |")
    print("|---|---|---|---|---|---|---|---|")
    pooled = collections.defaultdict(list)
    for (quantity, index), samples in sorted(rows.items()):
        if quantity.startswith("b") or quantity == "F":
            continue
        values = [v for _, v, *_ in samples]
        errors = [e for _, _, e, *_ in samples]
        if not all(e > 0 for e in errors):
            continue  # f_1 and f(300 K): 0 by definition
        z = z_scores(samples)
        boot = rows.get(("b" + quantity, index), [])
        zb = z_scores(boot)
        pooled[quantity] += z
        pooled["b" + quantity] += zb
        label = f"{GRID[index]} K" if quantity in ("U", "Cv", "ft") else str(index)
        bias = statistics.mean(v - x for _, v, _, x, _ in samples)
        print(f"| {NAMES[quantity]} | {label} | {spread(z):.2f} | "
              f"{spread(zb):.2f} | {statistics.stdev(values):.4g} | "
              f"{statistics.mean(errors):.4g} | "
              f"{statistics.mean(e for _, _, e, *_ in boot) if boot else float('nan'):.4g} | {bias:+.2g} |")
    print()
    print("| pooled | rms z (analytic) | rms z (bootstrap) | share abs(z) > 2 (analytic) |")
    print("|---|---|---|---|")
    for quantity in ("A", "f", "U", "Cv", "ft"):
        z = pooled.get(quantity, [])
        zb = pooled.get("b" + quantity, [])
        if z:
            print(f"| {NAMES[quantity]} | {spread(z):.2f} | "
                  f"{spread(zb):.2f} | {sum(abs(v) > 2 for v in z) / len(z):.3f} |")
    if args.plot_dir:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, axes = plt.subplots(1, 2, figsize=(10, 4))
        for ax, prefix, title in ((axes[0], "", "analytic errors"), (axes[1], "b", "bootstrap errors")):
            for quantity in ("A", "f", "U", "Cv", "ft"):
                z = pooled.get(prefix + quantity, [])
                if z:
                    ax.hist(z, bins=[x * 0.5 for x in range(-10, 11)], histtype="step", density=True,
                            label=f"{NAMES[quantity]} (rms {spread(z):.2f})")
            xs = [x * 0.05 for x in range(-100, 101)]
            ax.plot(xs, [math.exp(-x * x / 2) / math.sqrt(2 * math.pi) for x in xs], "k--", label="unit normal")
            ax.set_xlabel("z = (estimate - exact) / reported error")
            ax.set_ylabel("density")
            ax.set_title(f"{seeds} seeds, {title}")
            ax.legend(fontsize=7)
        fig.tight_layout()
        fig.savefig(f"{args.plot_dir}/thermo_zscores.png", dpi=110)


if __name__ == "__main__":
    main()
