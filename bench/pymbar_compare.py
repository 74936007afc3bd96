#!/usr/bin/python3
"""vorpel and MBAR (Debian's python3-pymbar 3.x, an independent method) side by side on the same data.

For every size K:N the simulator writes one data set; vorpel-scale analyses it through the library API
and pymbar computes the same three results from every snapshot: the temperatures' dimensionless free
energies, the expectation of the observable with its uncertainty at the target beta, and the PMF over
the 36 state bins. Both are timed in this one run; the ratio of the compute times is the figure.

usage: /usr/bin/python3 bench/pymbar_compare.py BUILD_DIR [--sizes 10:10000,32:10000] [--threads 15]
                                                [--pymbar-max-samples 1000000] [--seed 1]

pymbar is skipped (and the row says so) for data sets of more than --pymbar-max-samples snapshots in
total: its K*N by L matrices and its solver make the larger sizes cost minutes and gigabytes.
"""
import argparse
import json
import math
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import pymbar

TARGET_BETA = 1.6769721375692996
NBINS = 36


def read_values(path, dtype):
    with open(path) as f:
        return np.array(f.read().split(), dtype=dtype)


def run_vorpel(build, folder, K, N, threads):
    start = time.perf_counter()
    out = subprocess.run([os.path.join(build, "vorpel-scale"), "--data", folder, "--replicas", str(K),
                          "--snapshots", str(N), "--threads", str(threads), "--results"],
                         check=True, capture_output=True, text=True).stdout
    wall = time.perf_counter() - start
    head, result = [json.loads(line) for line in out.splitlines()]
    return head, result, wall


def run_pymbar(folder, K, N):
    start = time.perf_counter()
    beta = read_values(f"{folder}/beta.dat", float)
    u = read_values(f"{folder}/energies.dat", float)[:K * N]
    l = read_values(f"{folder}/temp_index.dat", int)[:K * N] - 1
    psi = read_values(f"{folder}/psi_state.dat", int)[:K * N] - 1
    a = read_values(f"{folder}/end-to-end-dist.dat", float)[:K * N]
    load = time.perf_counter() - start

    start = time.perf_counter()
    L = len(beta)
    order = np.argsort(l, kind="stable")  # MBAR takes the samples grouped by the state they came from
    u, l, psi, a = u[order], l[order], psi[order], a[order]
    N_k = np.bincount(l, minlength=L)
    mbar = pymbar.MBAR(np.outer(beta, u), N_k)  # reduced energy of every sample in every state
    f_l = mbar.getFreeEnergyDifferences(compute_uncertainty=False, return_theta=False)[0][0]
    A, dA = mbar.computeExpectations(a, u_kn=TARGET_BETA * u)
    f_i, df_i = mbar.computePMF(TARGET_BETA * u, psi, NBINS, uncertainties="from-normalization")
    compute = time.perf_counter() - start
    f_i = (f_i - np.nanmin(f_i)) / TARGET_BETA  # energy units, lowest bin 0, as vorpel prints it
    df_i = df_i / TARGET_BETA
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    return dict(load_s=load, compute_s=compute, f_l=list(f_l), A=float(np.ravel(A)[0]),
                dA=float(np.ravel(dA)[0]), f_i=list(f_i), df_i=list(df_i), peak_mb=peak_mb)


def number(v):
    return float("inf") if v == "+Inf" else float("-inf") if v == "-Inf" else float("nan") if v == "NaN" else v


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--sizes", default="10:10000,32:10000,10:100000")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--pymbar-max-samples", type=int, default=1000000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rows = []
    for size in args.sizes.split(","):
        K, N = (int(x) for x in size.split(":"))
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([os.path.join(args.build, "vorpel-simulate"), "--seed", str(args.seed), "--replicas",
                            str(K), "--snapshots", str(N), "--sweeps", "1", "--out", d],
                           check=True, stdout=subprocess.DEVNULL)
            head, v, v_wall = run_vorpel(args.build, d, K, N, args.threads)
            p = None
            if K * N <= args.pymbar_max_samples:
                # A child process, so that its peak memory is its own.
                code = ("import json, sys; sys.path.insert(0, %r); import pymbar_compare as c; "
                        "print(json.dumps(c.run_pymbar(%r, %d, %d)))" % (os.path.dirname(os.path.abspath(__file__)), d, K, N))
                p = json.loads(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                                              text=True).stdout)
        rows.append((K, N, head, v, v_wall, p))
        vf = [number(x) for x in v["f_i"]]
        line = (f"K = {K:3d}, N = {N:8d}: vorpel engine {v['engine_s']:.4f} s ({v['threads']} threads), "
                f"reading {head['load_s']:.3f} s, whole process {v_wall:.3f} s, peak {v['peak_rss_mb']:.0f} MB")
        if p is None:
            line += f"; pymbar skipped (K*N = {K * N} > {args.pymbar_max_samples})"
        else:
            line += (f"; pymbar compute {p['compute_s']:.2f} s, loading {p['load_s']:.2f} s, peak {p['peak_mb']:.0f} MB"
                     f"; ratio {p['compute_s'] / v['engine_s']:.0f}x")
        print(line, flush=True)
        if p is not None:
            print(f"    A: vorpel {v['A']:.6f} +- {number(v['dA']):.6f}, pymbar {p['A']:.6f} +- {p['dA']:.6f}")
            df = max(abs(a - b) for a, b in zip(v["f_l"], p["f_l"]))
            print(f"    f_l: largest difference {df:.4f} (vorpel f_L = {v['f_l'][-1]:.4f}, pymbar {p['f_l'][-1]:.4f})")
            both = [(a, b) for a, b in zip(vf, p["f_i"]) if math.isfinite(a) and math.isfinite(b)]
            dpmf = max(abs(a - b) for a, b in both) if both else float("nan")
            print(f"    PMF: largest difference over {len(both)} finite bins {dpmf:.4f} (energy units)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
