#!/usr/bin/python3
"""Peak memory of vorpel.analyze on [K, N] arrays held by the caller, in bytes per replica-snapshot.

Each case runs in a child process of its own: the arrays are loaded from DIR's .npy files (integers
as stored), laid out as the case says, and analysed once; the child reports its resident set before
the analysis (the caller's arrays and the interpreter) and its peak during it. The difference is what the
analysis adds to the caller's arrays: copies of them, the engine's own state and its working memory.

Energies in C order (or of another type) are converted by the package, and the analysis keeps its
working energies in that conversion's place, so they cost what Fortran-order ones do; a C-order
observable is still made Fortran-order once (8 bytes a replica-snapshot).

usage: python3 bench/python_memory.py DIR [--target-beta B] [--threads T] [--estimator binless|binned]
       (run with a python that imports vorpel, e.g. the venv of the README)
"""
import argparse
import os
import subprocess
import sys

import numpy as np

CASES = ["fortran", "c"]


def status(field):
    """VmRSS or VmHWM of this process, in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def child(folder, layout, target_beta, threads, estimator):
    import vorpel

    def load(name):
        array = np.load(os.path.join(folder, name))  # [K, N] as written
        return np.asfortranarray(array) if layout == "fortran" else np.ascontiguousarray(array)

    beta = np.load(os.path.join(folder, "beta.npy"))
    u, a = load("energies.npy"), load("end-to-end-dist.npy")
    l_kn, psi = load("temp_index.npy") - 1, load("psi_state.npy") - 1
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from the resident set: the loading's own copies are gone
    before = status("VmRSS")
    vorpel.analyze(u, beta, l_kn, observable=a, state=psi, target_beta=target_beta, threads=threads,
                   estimator=estimator)
    print(u.size, before, status("VmHWM"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--target-beta", type=float, default=1.6769721375692996)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--estimator", default="binless")
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        child(args.folder, args.child, args.target_beta, args.threads, args.estimator)
        return
    print("load average before:", " ".join(f"{x:.2f}" for x in os.getloadavg()))
    for layout in CASES:
        out = subprocess.run([sys.executable, __file__, args.folder, "--child", layout, "--target-beta",
                              repr(args.target_beta), "--threads", str(args.threads), "--estimator",
                              args.estimator],
                             check=True, capture_output=True, text=True).stdout.split()
        snapshots, before, after = (int(x) for x in out[-3:])
        print(f"{layout:8s} before {before / snapshots:6.1f} B a replica-snapshot, peak {after / snapshots:6.1f}, "
              f"added by the analysis {(after - before) / snapshots:6.1f}")
    print("load average after: ", " ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
