#!/usr/bin/env python3
"""The reading figures of docs/performance.md: whole-process wall times, run alternately.

    bench/reading_targets.py BUILD [--repeats R] [--text DIR --npy DIR --target-beta B]

Each round runs, one after another: the one-thread std::from_chars parse of the bundled files
(vorpel-parse-baseline) and vorpel-driver; with --text and --npy also the parse of DIR's text files,
`vorpel` on the text and `vorpel` on the .npy folder, and vorpel's reading alone (vorpel-read-inputs).
Prints the median, lowest and highest time of each, the ratios of the medians to their baseline, and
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
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--repeats", type=int, default=10)
    parser.add_argument("--text")
    parser.add_argument("--npy")
    parser.add_argument("--target-beta", default="1.6769721375692996")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    bundled = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata", "by-replica")

    runs = {
        "bundled: one-thread parse": (baseline(build, bundled), None),
        "bundled: vorpel-driver": ([os.path.join(build, "vorpel-driver")], None),
    }
    pairs = [("bundled: vorpel-driver", "bundled: one-thread parse")]
    if args.text and args.npy:
        vorpel = os.path.join(build, "vorpel")
        runs["text: one-thread parse"] = (baseline(build, args.text), None)
        runs["text: vorpel"] = ([vorpel, "--data", args.text, "--target-beta", args.target_beta, "-q"], None)
        runs["text: reading alone"] = ([os.path.join(build, "vorpel-read-inputs"), args.text], None)
        runs["npy: vorpel"] = ([vorpel, "--data", args.npy, "--target-beta", args.target_beta, "-q"], None)
        runs["npy: reading alone"] = ([os.path.join(build, "vorpel-read-inputs"), args.npy], None)
        pairs += [("text: vorpel", "text: one-thread parse"), ("text: reading alone", "text: one-thread parse"),
                  ("npy: vorpel", "text: one-thread parse"), ("npy: reading alone", "text: one-thread parse")]

    print("load average before:", " ".join(f"{x:.2f}" for x in os.getloadavg()))
    times = {name: [] for name in runs}
    for _ in range(args.repeats):
        for name, (command, _) in runs.items():
            times[name].append(timed(command, build))
    print("load average after: ", " ".join(f"{x:.2f}" for x in os.getloadavg()))
    for name, values in times.items():
        print(f"{name:28s} median {1e3 * statistics.median(values):9.2f} ms   lowest {1e3 * min(values):9.2f}   "
              f"highest {1e3 * max(values):9.2f}")
    for name, base in pairs:
        print(f"{name} / {base}: {statistics.median(times[name]) / statistics.median(times[base]):.2f}")


if __name__ == "__main__":
    main()
