#!/usr/bin/env python3
"""The importers' figures of docs/performance.md: `vorpel import` of large logs against `cat`.

    bench/import_speed.py BUILD [--walkers K] [--exchanges N] [--repeats R] [--work DIR]
                          [--engines lammps,gromacs] [--threads T] [--keep]

Makes large runs from the recorded ones in testdata/: a LAMMPS temper run of K partitions (the
recorded partitions' thermo rows repeated with consecutive steps, two rows per exchange as recorded,
the master log's temperature table a random walk of neighbour swaps) and a GROMACS -replex run of K
replicas (md.log with an exchange line per attempt and the recorded energy block every ten, each
replica's energy.xvg the recorded frames repeated with consecutive times, five per exchange). Then,
alternately in each round, `cat` of every input file to /dev/null and `vorpel import` of them (whole
process, text output). Prints the medians, the import's rate in GB/s of input, the ratio to `cat`
and the load average before and after.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.path.join(HERE, "..", "testdata")


def write_lines(path, lines):
    with open(path, "w") as f:
        f.writelines(lines)


def neighbour_walk(k, n, seed):
    """n + 1 assignments of temperatures to partitions (row j: the index partition p holds), each
    from the one before by swaps of neighbouring temperatures, odd and even pairs in turn."""
    rng = random.Random(seed)
    holder = list(range(k))  # holder[t]: the partition at temperature t
    rows = []
    for j in range(n + 1):
        index = [0] * k
        for t, p in enumerate(holder):
            index[p] = t
        rows.append(index)
        swaps = []
        for t in range(j % 2, k - 1, 2):
            if rng.random() < 0.5:
                holder[t], holder[t + 1] = holder[t + 1], holder[t]
                swaps.append(t)
    return rows


def lammps_run(folder, k, n):
    """A temper run of k partitions and n exchanges; returns the master log's path."""
    every, thermo = 100, 50
    start = 1000
    rows = neighbour_walk(k, n, 1)
    master = ["LAMMPS (29 Sep 2021)\n", f"Running on {k} partitions of processors\n",
              "Step " + " ".join(f"T{p}" for p in range(k)) + "\n"]
    master += [f"{start + j * every} " + " ".join(map(str, row)) + "\n" for j, row in enumerate(rows)]
    log = os.path.join(folder, "log.lammps")
    write_lines(log, master)
    for p in range(k):
        with open(os.path.join(TESTDATA, "lammps", f"log.lammps.{p % 4}")) as f:
            recorded = f.readlines()
        command = next(i for i, line in enumerate(recorded) if line.startswith("temper") and "$" not in line)
        header = next(i for i in range(command, len(recorded)) if recorded[i].startswith("Step "))
        loop = next(i for i in range(header, len(recorded)) if recorded[i].startswith("Loop time"))
        values = [line[8:] for line in recorded[header + 1:loop]]
        lines = recorded[:command]
        lines.append(f"temper          {n * every} {every} {0.80 + 0.01 * p:.2f} 1 3847 58382\n")
        lines += recorded[command + 1:header + 1]
        count = n * every // thermo + 1
        lines += [f"{start + i * thermo:8d}" + values[i % len(values)] for i in range(count)]
        lines.append(re.sub(r"for \d+ steps", f"for {n * every} steps", recorded[loop]))
        lines += recorded[loop + 1:]
        write_lines(os.path.join(folder, f"log.lammps.{p}"), lines)
    return ["lammps", "--log", log]


def repl_ex(k, before, after):
    """The "Repl ex" line of one exchange: x between neighbours that swapped."""
    text = "Repl ex"
    for d in range(k):
        swapped = d > 0 and before[d - 1] == after[d] and before[d] == after[d - 1]
        text += (" x" if swapped else "  ") if d > 0 else ""
        text += f"{d:3d}"
    return text + "\n"


def gromacs_run(folder, k, n):
    """An -replex run of k replicas and n exchanges; returns the import's arguments."""
    interval, dt, frames = 50, 0.002, 5
    with open(os.path.join(TESTDATA, "gromacs", "r0", "md.log")) as f:
        recorded = f.readlines()
    ladder = recorded.index("Replica exchange in temperature\n")
    first = next(i for i, line in enumerate(recorded) if line.startswith("Replica exchange at step"))
    block = next(i for i in range(first, len(recorded)) if recorded[i].strip() == "Step           Time")
    energies = recorded[block:block + 9]
    statistics_at = recorded.index("Replica exchange statistics\n")
    end = next(i for i in range(statistics_at, len(recorded)) if "attempts," in recorded[i])
    lines = [line.replace("There are 4 replicas", f"There are {k} replicas") for line in recorded[:ladder + 1]]
    lines.append(" " + " ".join(f"{300.0 + 10.0 * d:.1f}" for d in range(k)) + "\n")
    lines += recorded[ladder + 2:first]
    walk = neighbour_walk(k, n, 2)
    holder = [[0] * k for _ in walk]
    for j, row in enumerate(walk):
        for p, t in enumerate(row):
            holder[j][t] = p
    for e in range(1, n + 1):
        step = e * interval
        lines.append(f"Replica exchange at step {step} time {step * dt:.5f}\n")
        lines.append(repl_ex(k, holder[e - 1], holder[e]))
        lines.append("Repl pr " + "  .50" * ((k - e % 2) // 2) + "\n\n")
        if e % 10 == 0:
            lines.append(energies[0])
            lines.append(f"{step:15d} {step * dt:14.5f}\n")
            lines += energies[2:]
    lines += recorded[first - 1:first] + recorded[statistics_at:end]
    lines.append(f"Repl  {n} attempts, {(n + 1) // 2} odd, {n // 2} even\n")
    lines += recorded[end + 1:]
    os.makedirs(os.path.join(folder, "r0"), exist_ok=True)
    write_lines(os.path.join(folder, "r0", "md.log"), lines)
    for d in range(k):
        with open(os.path.join(TESTDATA, "gromacs", f"r{d % 4}", "energy.xvg")) as f:
            recorded = f.readlines()
        data = next(i for i, line in enumerate(recorded) if not line.startswith(("#", "@")))
        values = [line[12:] for line in recorded[data:]]
        out = recorded[:data]
        count = n * frames + 1
        step = interval * dt / frames
        out += [f"{i * step:12.6f}" + values[i % len(values)] for i in range(count)]
        os.makedirs(os.path.join(folder, f"r{d}"), exist_ok=True)
        write_lines(os.path.join(folder, f"r{d}", "energy.xvg"), out)
    return ["gromacs", "--log", os.path.join(folder, "r0", "md.log"),
            "--energies", os.path.join(folder, "r%p", "energy.xvg")]


def inputs(folder):
    files = []
    for root, _, names in os.walk(folder):
        files += [os.path.join(root, name) for name in names]
    return sorted(files)


def timed(command, env):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start


def measure(build, name, arguments, folder, out, repeats, env):
    files = inputs(folder)
    size = sum(os.path.getsize(f) for f in files)
    cat, imports = [], []
    command = [os.path.join(build, "vorpel"), "import"] + arguments + ["--out", out]
    timed(command, env)  # the files into the page cache, the output folder made
    for _ in range(repeats):
        cat.append(timed_cat(files))
        imports.append(timed(command, env))
    c, i = statistics.median(cat), statistics.median(imports)
    print(f"{name}: {len(files)} files, {size / 1e6:.1f} MB; cat {c:.3f} s ({size / c / 1e9:.2f} GB/s), "
          f"import {i:.3f} s ({size / i / 1e9:.2f} GB/s; lowest {min(imports):.3f}, highest {max(imports):.3f}), "
          f"import/cat {i / c:.1f}", flush=True)


def timed_cat(files):
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        subprocess.run(["cat"] + files, check=True, stdout=null)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--walkers", type=int, default=32)
    parser.add_argument("--exchanges", type=int, default=50000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--work", default="/tmp/vorpel-import-speed")
    parser.add_argument("--engines", default="lammps,gromacs")
    parser.add_argument("--threads", help="VORPEL_THREADS of the imports")
    parser.add_argument("--keep", action="store_true", help="keep the made runs for another call")
    args = parser.parse_args()
    env = dict(os.environ)
    if args.threads is not None:
        env["VORPEL_THREADS"] = args.threads
    print(f"load before: {os.getloadavg()}; K = {args.walkers}, {args.exchanges} exchanges, "
          f"threads {env.get('VORPEL_THREADS', 'every core')}", flush=True)
    makers = {"lammps": lammps_run, "gromacs": gromacs_run}
    for name in args.engines.split(","):
        folder = os.path.join(args.work, f"{name}-{args.walkers}-{args.exchanges}")
        made = folder + ".arguments"  # written once the run is complete
        if not os.path.exists(made):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            with open(made, "w") as f:
                f.write("\n".join(makers[name](folder, args.walkers, args.exchanges)))
        with open(made) as f:
            arguments = f.read().split("\n")
        measure(args.build, name, arguments, folder, os.path.join(args.work, f"{name}-out"), args.repeats, env)
        if not args.keep:
            shutil.rmtree(folder)
            os.remove(made)
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    sys.exit(main())
