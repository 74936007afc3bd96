#!/usr/bin/python3
"""The same analysis of the bundled run in vorpel (the Python package) and in pymbar (Debian's
python3-pymbar 3.x), each in a child process of its own so that its peak memory is its own.

Both compute the free energies of the ten temperatures, the observable's expectation with its
uncertainty at the target beta, and the 36-bin potential of mean force with uncertainties. pymbar runs
twice: on every snapshot (as its documentation's examples do), and on each walker's series subsampled by
its energy's statistical inefficiency (pymbar.timeseries), the usual way to make MBAR's uncertainties
account for time correlation. The exact answers of the model (exact.json) score every result.

usage: python3 bench/python_side_by_side.py [DATA_DIR] [--repeat 5]   (run with a python that imports
vorpel, e.g. the venv of the README; pymbar comes from Debian's site packages)
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

TARGET_BETA = 1.6769721375692996
NBINS = 36


def vorpel_child(folder, repeat, threads):
    import vorpel

    start = time.perf_counter()
    run = vorpel.load(folder)
    load_s = time.perf_counter() - start
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = run.analyze(target_beta=TARGET_BETA, threads=threads)
        times.append(time.perf_counter() - start)
    t = result.targets[0]
    return dict(load_s=load_s, compute_s=min(times), f_l=result.f_l.tolist(), A=t.A, dA=t.dA,
                F_i=t.F_i.tolist(), dF_i=t.dF_i.tolist())


def pymbar_child(folder, repeat, subsample):
    import pymbar
    from pymbar import timeseries

    start = time.perf_counter()
    beta = np.loadtxt(f"{folder}/beta.dat")
    L = beta.size
    K = L

    def per_snapshot(name, dtype):
        return np.loadtxt(f"{folder}/{name}", dtype=dtype).reshape(-1, K).T  # [K, N]

    u = per_snapshot("energies.dat", float)
    l = per_snapshot("temp_index.dat", int) - 1
    psi = per_snapshot("psi_state.dat", int) - 1
    a = per_snapshot("end-to-end-dist.dat", float)
    load_s = time.perf_counter() - start

    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        if subsample:
            keep = [timeseries.subsampleCorrelatedData(u[k], g=timeseries.statisticalInefficiency(u[k]))
                    for k in range(K)]
            pick = lambda x: np.concatenate([x[k][keep[k]] for k in range(K)])
        else:
            pick = lambda x: x.ravel()
        u_n, l_n, psi_n, a_n = pick(u), pick(l), pick(psi), pick(a)
        N_k = np.bincount(l_n, minlength=L)
        order = np.argsort(l_n, kind="stable")  # MBAR takes the samples grouped by their state
        u_n, psi_n, a_n = u_n[order], psi_n[order], a_n[order]
        mbar = pymbar.MBAR(np.outer(beta, u_n), N_k)
        f = mbar.getFreeEnergyDifferences(return_theta=False)
        A, dA = mbar.computeExpectations(a_n, u_kn=TARGET_BETA * u_n)
        f_i, df_i = mbar.computePMF(TARGET_BETA * u_n, psi_n, NBINS, uncertainties="from-normalization")
        times.append(time.perf_counter() - start)
    f_i = (f_i - np.nanmin(f_i)) / TARGET_BETA  # energy units, lowest bin 0, as vorpel gives it
    return dict(load_s=load_s, compute_s=min(times), samples=int(u_n.size), f_l=f[0][0].tolist(),
                df_l=f[1][0].tolist(), A=float(np.ravel(A)[0]), dA=float(np.ravel(dA)[0]), F_i=f_i.tolist(),
                dF_i=(df_i / TARGET_BETA).tolist())


def child(kind, folder, repeat, option):
    result = vorpel_child(folder, repeat, option) if kind == "vorpel" else pymbar_child(folder, repeat, option)
    result["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps(result))


def run_child(kind, folder, repeat, option):
    code = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
            f"import python_side_by_side as s; s.child({kind!r}, {folder!r}, {repeat}, {option!r})")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data", nargs="?", default=os.path.join(root, "testdata", "by-replica"))
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    exact = json.load(open(os.path.join(args.data, "exact.json")))
    pmf_exact = np.array(exact["pmf_exact"])

    print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    rows = [("vorpel, 1 thread", run_child("vorpel", args.data, args.repeat, 1)),
            (f"vorpel, {os.cpu_count()} threads", run_child("vorpel", args.data, args.repeat, 0)),
            ("pymbar, every snapshot", run_child("pymbar", args.data, min(args.repeat, 3), False)),
            ("pymbar, subsampled", run_child("pymbar", args.data, min(args.repeat, 3), True))]
    print(f"exact: A = {exact['A_exact']:.4f}, f_L = {exact['f_l_exact'][-1]:.4f}")
    print("| | reading | analysis | peak memory | A ± dA | (A − exact)/dA | f_L − exact | PMF: max |F_i − exact| "
          "| PMF: rms z |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for name, r in rows:
        F, dF = np.array(r["F_i"]), np.array(r["dF_i"])
        z = (F - pmf_exact) / dF
        z_rms = float(np.sqrt(np.mean(z[1:] ** 2)))  # bin 1 is the reference (0 in both)
        print(f"| {name} | {r['load_s']:.3f} s | {r['compute_s']:.4f} s | {r['peak_mb']:.0f} MB "
              f"| {r['A']:.4f} ± {r['dA']:.4f} | {(r['A'] - exact['A_exact']) / r['dA']:+.2f} "
              f"| {r['f_l'][-1] - exact['f_l_exact'][-1]:+.4f} | {np.max(np.abs(F - pmf_exact)):.4f} | {z_rms:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
