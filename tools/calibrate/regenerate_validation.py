#!/usr/bin/env python3
"""Regenerates the calibration section of docs/validation.md: runs calibrate.py for every
configuration (or reads the tables it wrote before, with --reuse) and replaces the text between the
section's two markers with the tables of summarize_calibration.py.

usage: tools/calibrate/regenerate_validation.py BUILD [--seeds 100] [--bootstrap 50] [--bootstrap-seeds 100]
           [--jobs 8] [--tables DIR] [--reuse] [--engine]
           [--configurations default,wide-ladder,wide-ladder-binned,default-binned]

Every seed is analysed without the bootstrap, the first --bootstrap-seeds again with a bootstrap of
--bootstrap replicates (a replicate repeats the whole analysis, errors included, so it is the costly
part). --engine runs BUILD/vorpel-calibrate (the engine in memory) instead of calibrate.py (the vorpel
program); both write the same table. The seeds are split over --jobs processes.

Each configuration is a simulator shape and an estimator ("-binned": `vorpel --estimator binned`,
otherwise vorpel's default). The tables go to DIR (default /tmp/vorpel-calibration) as NAME.tsv.
"""
import argparse
import pathlib
import subprocess
import sys

import summarize_calibration as summary

HERE = pathlib.Path(__file__).resolve().parent
DOC = HERE.parents[1] / "docs" / "validation.md"
BEGIN = "<!-- calibration tables: written by tools/calibrate/regenerate_validation.py -->"
END = "<!-- end of the calibration tables -->"
TITLES = {
    "default": "The bundled data set's settings (10 temperatures, 300-800 K, bath d = 20)",
    "wide-ladder": "The wide ladder (16 temperatures, 60-700 K, no bath)",
}


def configuration(name):
    return name.removesuffix("-binned"), ("binned" if name.endswith("-binned") else None)


def command(options, name, first, count, bootstrap, out):
    """One calibration run: seeds first..first+count-1, with or without the bootstrap."""
    shape, estimator = configuration(name)
    common = ["--out", str(out), "--seeds", str(count), "--first-seed", str(first), "--bootstrap", str(bootstrap)]
    shapes = [] if shape == "default" else ["--shape", shape]
    if options.engine:
        return [str(options.build / "vorpel-calibrate"), *common, "--estimator", estimator or "binless", *shapes]
    return [sys.executable, str(HERE / "calibrate.py"), str(options.build), *common, "--jobs", "1", *shapes] + (
        ["--estimator", estimator] if estimator else [])


def run(options, name):
    """Every seed without the bootstrap and the first --bootstrap-seeds with it, in --jobs processes of
    one thread each; the table holds the analytic rows of every seed and the bootstrap rows of those."""
    table = options.tables / f"{name}.tsv"
    if options.reuse:
        return table
    parts = []
    runs = [(0, options.seeds)] + ([(options.bootstrap, options.bootstrap_seeds)] if options.bootstrap else [])
    for bootstrap, seeds in runs:  # one after the other, --jobs processes each
        size = -(-seeds // options.jobs)
        phase = []
        for first in range(options.first_seed, options.first_seed + seeds, size):
            count = min(size, options.first_seed + seeds - first)
            out = options.tables / f"{name}.part-{bootstrap}-{first}.tsv"
            phase.append((bootstrap, out, subprocess.Popen(command(options, name, first, count, bootstrap, out),
                                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
        for _, out, process in phase:
            if process.wait() != 0:
                sys.exit(f"{name}: the calibration run into {out} failed")
        parts += phase
    with open(table, "w") as merged:
        merged.write("seed\tquantity\tindex\tvalue\tuncertainty\texact\tbinned\n")
        written_estimator = False
        for bootstrap, out, _ in parts:
            for line in open(out):
                if line.startswith("# estimator:"):
                    if not written_estimator:
                        merged.write(line)
                        written_estimator = True
                    continue
                fields = line.split("\t")
                if line.startswith("seed\t") or len(fields) != 7:
                    continue
                if (bootstrap == 0) == (not fields[1].startswith("b")):
                    merged.write(line)
            out.unlink()
    return table


def section(options, names):
    out = [BEGIN, ""]
    for name in names:
        table = run(options, name)
        rows = summary.read(table)
        seeds = summary.seeds_of(rows)
        bootstrapped = summary.seeds_of({key: samples for key, samples in rows.items() if key[0].startswith("b")})
        shape, _ = configuration(name)
        out += [f"#### {TITLES[shape]}: estimator {summary.estimator_of(table)}", "",
                f"{len(seeds)} seeds ({seeds[0]}..{seeds[-1]}), the bootstrap ({options.bootstrap} replicates) on "
                f"{len(bootstrapped)} ({bootstrapped[0]}..{bootstrapped[-1]}); "
                f"`{'vorpel-calibrate' if options.engine else 'calibrate.py'}"
                f"{'' if shape == 'default' else ' --shape ' + shape}"
                f"{' --estimator binned' if name.endswith('-binned') else ''}`.", "",
                summary.pooled_table(rows), "", "<details><summary>per temperature</summary>", "",
                summary.detail_table(rows), "", "</details>", ""]
    out.append(END)
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--seeds", type=int, default=100)
    parser.add_argument("--first-seed", type=int, default=1001)
    parser.add_argument("--bootstrap", type=int, default=50)
    parser.add_argument("--bootstrap-seeds", type=int, default=100)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--tables", type=pathlib.Path, default=pathlib.Path("/tmp/vorpel-calibration"))
    parser.add_argument("--reuse", action="store_true")
    parser.add_argument("--engine", action="store_true")
    parser.add_argument("--configurations", default="default,wide-ladder,wide-ladder-binned,default-binned")
    options = parser.parse_args()
    options.build = options.build.resolve()
    options.tables.mkdir(parents=True, exist_ok=True)
    text = DOC.read_text()
    if BEGIN not in text or END not in text:
        sys.exit(f"{DOC}: the markers of the calibration tables are missing")
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    DOC.write_text(head + section(options, options.configurations.split(",")) + tail)
    return 0


if __name__ == "__main__":
    sys.exit(main())
