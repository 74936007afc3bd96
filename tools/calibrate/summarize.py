#!/usr/bin/env python3
"""Calibration summary of vorpel-calibrate tables: spreads of z-scores and of free-energy errors.

usage: summarize.py CALIBRATION.tsv [--label NAME] [--compare OTHER.tsv --compare-label NAME]...
                    [--bundled BUNDLED.tsv] [--plot-dir DIR]

Prints Markdown tables. With --plot-dir (needs matplotlib) writes pmf.png (the bundled data set's
potential of mean force against the exact curve) and zscores.png (distribution of the z-scores).
"""
import argparse
import csv
import math
import statistics


def load(path):
    table = {}
    with open(path) as f:
        for row in csv.DictReader(f, delimiter="\t"):
            seed = int(row["seed"])
            key = (row["quantity"], int(row["index"]))
            table.setdefault(seed, {})[key] = tuple(float(row[c]) for c in ("value", "uncertainty", "exact", "binned"))
    return table


def zscores(table, quantity, against="exact"):
    column = 2 if against == "exact" else 3
    out = {}
    for seed, rows in table.items():
        for (q, i), r in rows.items():
            if q == quantity and math.isfinite(r[0]) and r[1] > 0:
                out.setdefault(i, []).append((r[0] - r[column]) / r[1])
    return out


def describe(z):
    n = len(z)
    return {
        "n": n,
        "mean": statistics.mean(z),
        "sd": statistics.stdev(z),
        "gt2": sum(abs(x) > 2 for x in z) / n,
        "gt3": sum(abs(x) > 3 for x in z) / n,
        "max": max(abs(x) for x in z),
    }


def report(table, label):
    seeds = sorted(table)
    print(f"### {label}: {len(seeds)} seeds ({seeds[0]}..{seeds[-1]})\n")
    print("| quantity | comparisons | mean z | sd of z | share abs(z) > 2 | share abs(z) > 3 | largest abs(z) |")
    print("|---|---|---|---|---|---|---|")
    za = zscores(table, "A")[0]
    zf = [x for v in zscores(table, "F").values() for x in v]
    for name, z in (("A", za), ("PMF, all 36 bins pooled", zf)):
        d = describe(z)
        print(f"| {name} | {d['n']} | {d['mean']:.3f} | {d['sd']:.3f} | {d['gt2']:.3f} | {d['gt3']:.4f} | {d['max']:.2f} |")
    a = [table[s][("A", 0)] for s in seeds]
    print(f"\nA: mean reported dA {statistics.mean(r[1] for r in a):.5f}, "
          f"actual spread of A over seeds {statistics.stdev(r[0] for r in a):.5f}, "
          f"mean A - A_exact {statistics.mean(r[0] - r[2] for r in a):+.5f}, "
          f"binning bias {a[0][3] - a[0][2]:+.5f} (seed {seeds[0]})\n")
    per_bin = zscores(table, "F")
    sds = sorted((statistics.stdev(v), i) for i, v in per_bin.items())
    print(f"PMF: sd of z per bin ranges from {sds[0][0]:.2f} (bin {sds[0][1]}) to {sds[-1][0]:.2f} (bin {sds[-1][1]})")
    ratios = []
    for i in sorted(per_bin):
        values = [table[s][("F", i)] for s in seeds]
        ratios.append(statistics.stdev(r[0] for r in values) / statistics.mean(r[1] for r in values))
    print(f"PMF: actual spread / mean reported dF_i per bin: {min(ratios):.2f} to {max(ratios):.2f}, "
          f"median {statistics.median(ratios):.2f}\n")
    m2 = sorted(sum(z * z for z in (((r[0] - r[2]) / r[1]) for (q, i), r in table[s].items() if q == "F")) / 36
                for s in seeds)
    print(f"PMF: mean z^2 over the 36 bins of one data set: min {m2[0]:.2f}, median {statistics.median(m2):.2f}, "
          f"max {m2[-1]:.2f}\n")
    print("| l | mean f_l - exact | sd over seeds | binning bias |")
    print("|---|---|---|---|")
    for l in range(2, 1 + max(i for (q, i) in table[seeds[0]] if q == "f")):
        e = [table[s][("f", l)][0] - table[s][("f", l)][2] for s in seeds]
        bias = table[seeds[0]][("f", l)][3] - table[seeds[0]][("f", l)][2]
        print(f"| {l} | {statistics.mean(e):+.5f} | {statistics.stdev(e):.5f} | {bias:+.5f} |")
    print()


def plots(table, bundled, directory, comparisons):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # 1. The bundled data set's PMF (shifted to its minimum) against the exact curve.
    rows = bundled[sorted(bundled)[0]]
    bins = sorted(i for (q, i) in rows if q == "F")
    F = [rows[("F", i)][0] for i in bins]
    dF = [rows[("F", i)][1] for i in bins]
    Fx = [rows[("F", i)][2] for i in bins]
    shift, shift_x = min(F), min(Fx)
    centres = [-175 + 10 * (i - 1) for i in bins]
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(centres, [x - shift_x for x in Fx], "k-", label="exact (quadrature)")
    ax.errorbar(centres, [x - shift for x in F], yerr=dF, fmt="o", color="C0", ms=4, capsize=2,
                label="vorpel, bundled data set (error bars: dF_i)")
    ax.set_xlabel("psi bin centre (degrees)")
    ax.set_ylabel("F_i at 300 K (kcal/mol)")
    ax.set_xlim(-180, 180)
    ax.legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(f"{directory}/pmf.png", dpi=110)

    # 2. z-score distributions against the standard normal density.
    fig, axes = plt.subplots(1, 2, figsize=(9, 3.6))
    xs = [x / 20 for x in range(-120, 121)]
    gauss = [math.exp(-x * x / 2) / math.sqrt(2 * math.pi) for x in xs]
    sets = [("vorpel", table)] + comparisons
    for ax, (title, key) in zip(axes, (("A: (A - A_exact) / dA", "A"), ("PMF: (F_i - F_exact) / dF_i", "F"))):
        for n, (label, t) in enumerate(sets):
            z = [x for v in zscores(t, key).values() for x in v]
            sd = statistics.stdev(z)
            z = [max(-5.99, min(5.99, x)) for x in z]  # outliers drawn in the edge bins
            style = dict(alpha=0.5) if n == 0 else dict(histtype="step", linewidth=1.6)
            ax.hist(z, bins=48 if key == "F" else 16, range=(-6, 6), density=True, color=f"C{n}",
                    label=f"{label} (sd {sd:.2f})", **style)
        ax.plot(xs, gauss, "k-", label="standard normal")
        ax.set_title(title + ", clipped to +-6", fontsize=10)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(f"{directory}/zscores.png", dpi=110)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("table")
    p.add_argument("--label", default="vorpel")
    p.add_argument("--compare", action="append", default=[])
    p.add_argument("--compare-label", action="append", default=[])
    p.add_argument("--bundled")
    p.add_argument("--plot-dir")
    args = p.parse_args()
    table = load(args.table)
    report(table, args.label)
    comparisons = [(label, load(path)) for path, label in zip(args.compare, args.compare_label)]
    for label, other in comparisons:
        report(other, label)
    if args.plot_dir:
        plots(table, load(args.bundled or args.table), args.plot_dir, comparisons)


if __name__ == "__main__":
    main()
