#!/usr/bin/env python3
"""Runs `vorpel --format json` on a run and on copies of it with every energy shifted by a constant
or the observable scaled and shifted, and prints, per field of the JSON, the largest difference from
the unshifted run once each field's exact change is taken out: f_l moves by (beta_l - beta_1) c,
f - f_1 at a target by (beta - beta_1) c, <U> by c, A to s A + t and dA to |s| dA; every other
number, error and warning stays.

usage: tools/origin_shifts.py BUILD [--case bundled|wide-ladder|DIR]... [--energy-shift C]...
           [--observable SCALE:SHIFT]... [--bootstrap B] [--seed S] [--estimator E] [--work DIR]
           [--targets T] [--options "OPTION ..."] [--tolerance REL] [--absolute ABS] [--all]

A number passes when it is within max(ABS, REL |value|) of the unshifted run's (REL 1e-9, ABS 1e-12
by default): relative for values above ABS/REL (1e-3), absolute below. Each field's line gives the
largest relative difference over its values above that and the largest absolute one below it. A
warning passes when it differs only in the run's folder and the numbers it quotes (an outlier's
energy moves with the origin). The table lists the fields that fail, with --all every field; a field
is the JSON path with its list indices as [] (targets[].energy.error). The exit status is 1 when some
number fails. Cases: bundled (testdata/by-replica), wide-ladder (BUILD's
vorpel-simulate, 16 temperatures 60-700 K, no bath), or any data folder of --data. --options adds
options to every run, {data} standing for the run's folder (--coordinates {data}/x.dat,{data}/y.dat).
"""
import argparse
import json
import math
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
ENERGIES = "energies.dat"
OBSERVABLE = "end-to-end-dist.dat"
# Convergence measures are rounding noise near 1e-14 whatever the origin; printed, not compared.
NOT_COMPARED = {".free_energies.max_delta"}
TARGETS = {"bundled": "300:800:25", "wide-ladder": "60:700:20"}


def read_values(path):
    lines = [line for line in path.read_text().splitlines() if not line.lstrip().startswith("#")]
    return np.array(" ".join(lines).replace(",", " ").split(), dtype=float)


def write_values(path, values):
    path.write_text("".join(f"{v!r}\n" for v in values.tolist()))


def prepare(case, build, work):
    """The case's data folder (made in `work` for the simulated ones) and its default targets."""
    if case == "bundled":
        return ROOT / "testdata" / "by-replica", TARGETS[case]
    if case == "wide-ladder":
        out = work / "wide-ladder"
        subprocess.run([str(build / "vorpel-simulate"), "--shape", "wide-ladder", "--seed", "11", "--snapshots",
                        "10000", "--out", str(out)], check=True, stdout=subprocess.DEVNULL)
        return out, TARGETS[case]
    return pathlib.Path(case), None


def shifted_copy(source, to, energy_shift, scale, shift):
    shutil.rmtree(to, ignore_errors=True)
    shutil.copytree(source, to)
    if energy_shift != 0.0:
        write_values(to / ENERGIES, read_values(source / ENERGIES) + energy_shift)
    if (scale, shift) != (1.0, 0.0) and (source / OBSERVABLE).exists():
        write_values(to / OBSERVABLE, read_values(source / OBSERVABLE) * scale + shift)


def analyse(build, folder, args, targets):
    command = [str(build / "vorpel"), "--data", str(folder), "--format", "json", "-q"]
    if targets:
        command += ["--target-temperature", targets]
    if args.bootstrap:
        command += ["--bootstrap", str(args.bootstrap), "--seed", str(args.seed)]
    if args.estimator:
        command += ["--estimator", args.estimator]
    command += [option.replace("{data}", str(folder)) for option in shlex.split(args.options or "")]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def leaves(x, path=""):
    if isinstance(x, dict):
        for key, value in x.items():
            yield from leaves(value, f"{path}.{key}")
    elif isinstance(x, list):
        for i, value in enumerate(x):
            yield from leaves(value, f"{path}[{i}]")
    else:
        yield path, x


def expected(path, value, base, c, scale, shift):
    """The unshifted run's number at `path` as the shifted run should give it."""
    m = re.fullmatch(r"\.free_energies\.f_l\[(\d+)\]", path)
    if m:
        return value + (base["beta_l"][int(m[1])] - base["beta_l"][0]) * c
    m = re.fullmatch(r"\.targets\[(\d+)\]\.(.*)", path)
    if not m:
        return value
    field = m[2]
    if field == "free_energy.f":
        return value + (base["targets"][int(m[1])]["target_beta"] - base["beta_l"][0]) * c
    if field == "energy.mean":
        return value + c
    if field == "expectation.A":
        return value * scale + shift
    if field in ("expectation.dA", "bootstrap.expectation.dA"):
        return value * abs(scale)
    return value


class Field:
    def __init__(self):
        self.count = 0
        self.relative = 0.0  # largest |difference| / |expected| over the values held to the relative bound
        self.absolute = 0.0  # largest |difference| over the others (near 0)
        self.failed = 0
        self.other = ""      # a difference that is no number (a string, a flag, null against a number)
        self.quoted = 0      # warnings that differ only in the folder and the numbers they quote


NUMBER = re.compile(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?")


def same_warning(before, after, base_folder, folder):
    """Warnings name the run's files and may quote its energies (an outlier's, a median): the same
    warning once the folder is named alike and the numbers are masked."""
    def masked(text, where):
        return NUMBER.sub("#", text.replace(str(where), "DATA"))
    return masked(before, base_folder) == masked(after, folder)


def compare(base, other, c, scale, shift, tolerance, absolute, folders):
    fields = {}
    got = dict(leaves(other))
    for path, value in leaves(base):
        if path.startswith(".inputs.") or path in NOT_COMPARED:
            continue
        if path.startswith(".warnings["):
            f = fields.setdefault(".warnings[]", Field())
            f.count += 1
            mine = got.get(path, "(absent)")
            if mine != value:
                f.quoted += 1
                if not same_warning(value, mine, *folders):
                    f.failed += 1
                    f.other = f"{value!r} -> {mine!r}"
            continue
        f = fields.setdefault(re.sub(r"\[\d+\]", "[]", path), Field())
        f.count += 1
        mine = got.get(path, "(absent)")
        numeric = isinstance(value, (int, float)) and not isinstance(value, bool)
        if not numeric or not isinstance(mine, (int, float)) or isinstance(mine, bool):
            if mine != value:
                f.failed += 1
                f.other = f"{value!r} -> {mine!r}"
            continue
        want = expected(path, value, base, c, scale, shift)
        if math.isnan(want) or math.isinf(want):
            if not (mine == want or (math.isnan(mine) and math.isnan(want))):
                f.failed += 1
                f.other = f"{want!r} -> {mine!r}"
            continue
        difference = abs(mine - want)
        if tolerance * abs(want) > absolute:
            f.relative = max(f.relative, difference / abs(want))
        else:
            f.absolute = max(f.absolute, difference)
        if not difference <= max(absolute, tolerance * abs(want)):
            f.failed += 1
    return fields


def label(c, scale, shift):
    parts = []
    if c != 0.0:
        parts.append(f"U{c:+g}")
    if (scale, shift) != (1.0, 0.0):
        parts.append(f"A*{scale:g}{shift:+g}")
    return ", ".join(parts) or "unchanged"


def report(name, what, fields, show_all):
    failing = [p for p, f in fields.items() if f.failed]
    relative = max(fields.items(), key=lambda item: item[1].relative)
    absolute = max(fields.items(), key=lambda item: item[1].absolute)
    def largest(item, value):
        return f"{value:.2e} ({item[0]})" if value > 0.0 else "0"

    print(f"{name}, {what}: {sum(f.count for f in fields.values())} values in {len(fields)} fields, "
          f"{len(failing)} fields failing; largest relative difference {largest(relative, relative[1].relative)}, "
          f"absolute near 0 {largest(absolute, absolute[1].absolute)}")
    for path, f in sorted(fields.items()):
        if show_all or f.failed:
            note = f"  {f.other}" if f.other else ""
            if f.quoted and not f.failed:
                note = f"  ({f.quoted} quote the run's own numbers or folder, otherwise the same)"
            print(f"  {path:55s} {f.count:6d}  rel {f.relative:9.2e}  abs {f.absolute:9.2e}  "
                  f"{'FAIL ' + str(f.failed) if f.failed else 'ok'}{note}")
    return not failing


def observable_change(text):
    scale, shift = text.split(":")
    return float(scale), float(shift)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build", type=pathlib.Path)
    p.add_argument("--case", action="append")
    p.add_argument("--energy-shift", type=float, action="append")
    p.add_argument("--observable", type=observable_change, action="append", metavar="SCALE:SHIFT")
    p.add_argument("--targets", help="--target-temperature of every run (default: the case's own)")
    p.add_argument("--bootstrap", type=int, default=10)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--estimator")
    p.add_argument("--options", help="more options of every run, {data} for its folder")
    p.add_argument("--work", type=pathlib.Path)
    p.add_argument("--tolerance", type=float, default=1e-9)
    p.add_argument("--absolute", type=float, default=1e-12)
    p.add_argument("--all", action="store_true")
    args = p.parse_args()
    changes = [(c, 1.0, 0.0) for c in (args.energy_shift or [1000.0, -1000.0, -5e5])]
    changes += [(0.0, s, t) for s, t in (args.observable or [(1.0, 10.0), (3.0, 0.0), (-2.0, 1e4)])]
    work = args.work or pathlib.Path(tempfile.mkdtemp(prefix="vorpel-origin-"))
    work.mkdir(parents=True, exist_ok=True)
    good = True
    for case in args.case or ["bundled", "wide-ladder"]:
        source, targets = prepare(case, args.build, work)
        targets = args.targets or targets
        base = analyse(args.build, source, args, targets)
        print(f"{case}: max_delta {base['free_energies']['max_delta']:.2e} unshifted")
        for c, scale, shift in changes:
            folder = work / "shifted"
            shifted_copy(source, folder, c, scale, shift)
            other = analyse(args.build, folder, args, targets)
            fields = compare(base, other, c, scale, shift, args.tolerance, args.absolute, (source, folder))
            good = report(case, label(c, scale, shift), fields, args.all) and good
            print(f"  max_delta {other['free_energies']['max_delta']:.2e}")
    sys.exit(0 if good else 1)


if __name__ == "__main__":
    main()
