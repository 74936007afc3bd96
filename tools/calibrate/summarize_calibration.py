#!/usr/bin/env python3
"""Summary of calibrate.py's tables: per quantity the z-scores z = (estimate - exact) / reported
error, with the analytic and with the bootstrap errors, pooled over the seeds and the quantity's
indices (temperatures, bins), and per index.

    summarize_calibration.py TABLE.tsv [--label TEXT] [--details]

"rms z" is the root mean square of z (1 for honest errors; a bias counts against them too), "mean
z" its mean (0 without bias). The pass marks are those of the calibration: rms z in 0.85..1.15 and
mean z within +-0.2. Standard library only; the functions serve regenerate_validation.py too.
"""
import argparse
import collections
import math
import statistics

QUANTITIES = (("f", "f_l, l ≥ 2"), ("ft", "f(T) − f_1"), ("A", "A at 300 K"), ("U", "⟨U⟩(T)"),
              ("Cv", "C_v/k_B(T)"), ("F", "PMF bins F_i at 300 K"))
RMS_RANGE = (0.85, 1.15)
MEAN_BOUND = 0.2


def estimator_of(path):
    with open(path) as table:
        for line in table:
            if line.startswith("# estimator:"):
                return line.split(":", 1)[1].strip()
    return "default"


def read(path):
    """(quantity, index) -> [(seed, value, error, exact, binned)]"""
    rows = collections.defaultdict(list)
    with open(path) as table:
        for line in table:
            if line.startswith(("#", "seed\t")) or line.count("\t") != 6 or not line.endswith("\n"):
                continue  # a table still being written
            seed, quantity, index, value, error, exact, binned = line.rstrip("\n").split("\t")
            rows[(quantity, int(index))].append((int(seed), float(value), float(error), float(exact), float(binned)))
    return rows


def usable(sample):
    _, value, error, exact, _ = sample
    return error > 0 and math.isfinite(error) and math.isfinite(value) and math.isfinite(exact)


def z_scores(samples, reference=3):
    """z against the exact answer (reference=3) or against the 100-bin limit (reference=4)."""
    return [(s[1] - s[reference]) / s[2] for s in samples if usable(s) and math.isfinite(s[reference])]


def rms(z):
    return math.sqrt(sum(v * v for v in z) / len(z)) if z else float("nan")


def mean(z):
    return sum(z) / len(z) if z else float("nan")


def passes(z):
    return bool(z) and RMS_RANGE[0] <= rms(z) <= RMS_RANGE[1] and abs(mean(z)) <= MEAN_BOUND


def seeds_of(rows):
    return sorted({s for samples in rows.values() for s, *_ in samples})


def pooled(rows, quantity, prefix=""):
    return [z for (q, _), samples in sorted(rows.items()) if q == prefix + quantity for z in z_scores(samples)]


def binned_bias(rows, quantity):
    """The 100-energy-bin limit's own bias, (binned - exact) / reported error, pooled like z."""
    return [(s[4] - s[3]) / s[2] for (q, _), samples in sorted(rows.items()) if q == quantity for s in samples
            if usable(s) and math.isfinite(s[4])]


def pooled_table(rows):
    """Markdown: one line per quantity, both kinds of error."""
    lines = ["| quantity | results | rms z (analytic) | mean z (analytic) | rms z (bootstrap) | mean z (bootstrap) "
             "| 100-bin limit's bias, in errors | within 0.85-1.15 and ±0.2 |",
             "|---|---|---|---|---|---|---|---|"]
    for quantity, label in QUANTITIES:
        z, zb = pooled(rows, quantity), pooled(rows, quantity, "b")
        if not z:
            continue
        verdict = ("yes" if passes(z) else "**no**") + (" / " + ("yes" if passes(zb) else "**no**") if zb else "")
        bias = binned_bias(rows, quantity)
        lines.append(f"| {label} | {len(z)} | {rms(z):.2f} | {mean(z):+.2f} | {rms(zb):.2f} | {mean(zb):+.2f} | "
                     f"{mean(bias):+.2f} | {verdict} |")
    return "\n".join(lines)


def detail_table(rows):
    """Markdown: one line per quantity and index (temperature or bin range)."""
    lines = ["| quantity | index | rms z (analytic) | mean z (analytic) | rms z (bootstrap) | mean z (bootstrap) | "
             "actual spread | mean error (analytic) | mean error (bootstrap) | 100-bin limit − exact |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for quantity, label in QUANTITIES:
        if quantity == "F":
            continue  # 36 bins: pooled above
        for (q, index), samples in sorted(rows.items()):
            if q != quantity:
                continue
            z = z_scores(samples)
            if not z:
                continue
            zb = z_scores(rows.get(("b" + q, index), []))
            good = [s for s in samples if usable(s)]
            spread = statistics.stdev(s[1] for s in good) if len(good) > 1 else float("nan")
            errors = [s[2] for s in good]
            boot = [s[2] for s in rows.get(("b" + q, index), []) if usable(s)]
            where = f"{index} K" if quantity in ("U", "Cv", "ft") else ("" if quantity == "A" else str(index))
            lines.append(f"| {label} | {where} | {rms(z):.2f} | {mean(z):+.2f} | {rms(zb):.2f} | {mean(zb):+.2f} | "
                         f"{spread:.4g} | {mean(errors):.4g} | {mean(boot):.4g} | "
                         f"{mean([s[4] - s[3] for s in good]):+.2g} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("table")
    parser.add_argument("--label", default="")
    parser.add_argument("--details", action="store_true")
    options = parser.parse_args()
    rows = read(options.table)
    seeds = seeds_of(rows)
    print(f"{options.label} {len(seeds)} seeds ({seeds[0]}..{seeds[-1]})".strip())
    print()
    print(pooled_table(rows))
    if options.details:
        print()
        print(detail_table(rows))


if __name__ == "__main__":
    main()
