#!/usr/bin/env python3
"""The reading figures of docs/performance.md: whole-process wall times, run alternately.

    bench/reading_targets.py BUILD [--repeats R] [--text DIR --npy DIR --target-beta B]
                             [--full] [--bootstrap R] [--args "ARGS"] [--binned]

Each round runs, one after another: the one-thread std::from_chars parse of the bundled files
(vorpel-parse-baseline) and vorpel-driver; with --text and --npy also the parse of DIR's text files,
`vorpel` on the text and `vorpel` on the .npy folder, and vorpel's reading alone (vorpel-read-inputs);
with --full also the full-results run (`--format json`, every result) on both, and with --bootstrap R
that run with `--bootstrap R` on the .npy folder. --args adds ARGS to every `vorpel` run (for instance
"--estimator binned"). --binned adds each `vorpel` run again with `--estimator binned`, in the same
rounds, and the ratio of the default estimator's run to it. Prints the median, lowest and highest time of each, its largest peak resident
memory (in bytes per replica-snapshot with --text), the ratios of the medians to their baseline, and
the load average before and after. Alternating spreads a busy machine's load over every program alike.
"""

import argparse
import os
import statistics
import subprocess
import time

FILES = [("real", "beta.dat"), ("real", "energies.dat"), ("int", "temp_index.dat"),
         ("int", "psi_state.dat"), ("real", "end-to-end-dist.dat")]


def baseline(build, folder):
    return [os.path.join(build, "vorpel-parse-baseline")] + [f"{kind}:{os.path.join(folder, name)}" for kind, name in FILES]


def timed(command, cwd):
    """Wall time in seconds and peak resident memory in bytes of one run of command."""
    start = time.perf_counter()
    child = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise subprocess.CalledProcessError(child.returncode, command)
    return elapsed, usage.ru_maxrss * 1024


def replica_snapshots(folder):
    """K*N of a data folder: the lines of its temperature-index file times its inverse temperatures."""
    with open(os.path.join(folder, "temp_index.dat"), "rb") as f:
        first = f.readline()
        lines = 1 + sum(1 for _ in f)
    return lines * len(first.split())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--repeats", type=int, default=10)
    parser.add_argument("--text")
    parser.add_argument("--npy")
    parser.add_argument("--target-beta", default="1.6769721375692996")
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--bootstrap", type=int)
    parser.add_argument("--args", default="")
    parser.add_argument("--binned", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    bundled = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata", "by-replica")

    runs = {
        "bundled: one-thread parse": (baseline(build, bundled), None),
        "bundled: vorpel-driver": ([os.path.join(build, "vorpel-driver")], None),
    }
    pairs = [("bundled: vorpel-driver", "bundled: one-thread parse")]
    if args.text and args.npy:
        extra = args.args.split()

        def vorpel(folder, *more):
            return [os.path.join(build, "vorpel"), "--data", folder, "--target-beta", args.target_beta, "-q",
                    *extra, *more]

        json_out = ["--format", "json", "--output", os.path.join(build, "reading_targets.json")]
        runs["text: one-thread parse"] = (baseline(build, args.text), None)
        runs["text: vorpel"] = (vorpel(args.text), None)
        runs["text: reading alone"] = ([os.path.join(build, "vorpel-read-inputs"), args.text], None)
        runs["npy: vorpel"] = (vorpel(args.npy), None)
        runs["npy: reading alone"] = ([os.path.join(build, "vorpel-read-inputs"), args.npy], None)
        pairs += [("text: vorpel", "text: one-thread parse"), ("text: reading alone", "text: one-thread parse"),
                  ("npy: vorpel", "text: one-thread parse"), ("npy: reading alone", "text: one-thread parse")]
        if args.full:
            runs["text: full results"] = (vorpel(args.text, *json_out), None)
            runs["npy: full results"] = (vorpel(args.npy, *json_out), None)
            pairs += [("text: full results", "text: one-thread parse"), ("npy: full results", "text: one-thread parse")]
        if args.bootstrap:
            runs["npy: full, bootstrap"] = (vorpel(args.npy, *json_out, "--bootstrap", str(args.bootstrap)), None)
            pairs += [("npy: full, bootstrap", "text: one-thread parse")]
            if args.full:
                pairs += [("npy: full, bootstrap", "npy: full results")]

        if args.binned:
            for name in [name for name in runs if name.endswith(("vorpel", "full results"))]:
                runs[name + ", binned"] = (runs[name][0] + ["--estimator", "binned"], None)
                pairs.append((name, name + ", binned"))

    print("load average before:", " ".join(f"{x:.2f}" for x in os.getloadavg()))
    times = {name: [] for name in runs}
    peaks = {name: 0 for name in runs}
    for _ in range(args.repeats):
        for name, (command, _) in runs.items():
            seconds, peak = timed(command, build)
            times[name].append(seconds)
            peaks[name] = max(peaks[name], peak)
    print("load average after: ", " ".join(f"{x:.2f}" for x in os.getloadavg()))
    snapshots = replica_snapshots(args.text) if args.text else None
    for name, values in times.items():
        memory = f"{peaks[name] / 2**20:8.1f} MiB"
        if snapshots and not name.startswith("bundled"):
            memory += f" ({peaks[name] / snapshots:.1f} B a replica-snapshot)"
        print(f"{name:28s} median {1e3 * statistics.median(values):9.2f} ms   lowest {1e3 * min(values):9.2f}   "
              f"highest {1e3 * max(values):9.2f}   peak {memory}")
    for name, base in pairs:
        print(f"{name} / {base}: {statistics.median(times[name]) / statistics.median(times[base]):.2f}")


if __name__ == "__main__":
    main()
