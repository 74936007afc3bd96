#!/usr/bin/env python3
"""Regenerates the calibration section of docs/validation.md: runs calibrate.py for every
configuration (or reads the tables it wrote before, with --reuse) and replaces the text between the
section's two markers with the tables of summarize_calibration.py.

usage: tools/calibrate/regenerate_validation.py BUILD [--seeds 100] [--bootstrap 100] [--jobs 6]
           [--tables DIR] [--reuse] [--engine]
           [--configurations default,wide-ladder,wide-ladder-binned,default-binned]

--engine runs BUILD/vorpel-calibrate (the engine in memory, its threads confined to --jobs cores with
taskset) instead of calibrate.py (the vorpel program); both write the same table.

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


def run(options, name):
    shape, estimator = configuration(name)
    table = options.tables / f"{name}.tsv"
    if not options.reuse:
        common = ["--out", str(table), "--seeds", str(options.seeds), "--first-seed", str(options.first_seed),
                  "--bootstrap", str(options.bootstrap)]
        if options.engine:
            command = ["taskset", "-c", f"0-{options.jobs - 1}", str(options.build / "vorpel-calibrate"), *common,
                       "--estimator", estimator or "binless"]
        else:
            command = [sys.executable, str(HERE / "calibrate.py"), str(options.build), *common, "--jobs",
                       str(options.jobs)] + (["--estimator", estimator] if estimator else [])
        if shape != "default":
            command += ["--shape", shape]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return table


def section(options, names):
    out = [BEGIN, ""]
    for name in names:
        table = run(options, name)
        rows = summary.read(table)
        seeds = summary.seeds_of(rows)
        shape, _ = configuration(name)
        out += [f"#### {TITLES[shape]}: estimator {summary.estimator_of(table)}", "",
                f"{len(seeds)} seeds ({seeds[0]}..{seeds[-1]}), bootstrap of {options.bootstrap} replicates; "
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
    parser.add_argument("--bootstrap", type=int, default=100)
    parser.add_argument("--jobs", type=int, default=6)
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
