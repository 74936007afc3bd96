#!/usr/bin/python3
"""vorpel and the peer library's MBAR (Debian's python3-pymbar 3.1) on the same snapshots: the
bundled run and simulated runs of any shape. Both estimators are binless, so their free energies must
agree to the precision of the solves; their errors differ by design (MBAR's treat every snapshot as
independent, vorpel's carry each walker's statistical inefficiency), and the table shows by how much.

usage: /usr/bin/python3 tools/calibrate/pymbar_side_by_side.py BUILD [--estimator binless]
           [--case bundled] [--case wide-ladder:1] [--case default:1] ...

A case is "bundled" (testdata/by-replica) or SHAPE:SEED (a vorpel-simulate shape, or "default", and
a seed). Prints one markdown table, one line per case.
"""
import argparse
import json
import math
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import pymbar

ROOT = pathlib.Path(__file__).resolve().parents[2]
NBINS = 36


def read_values(path, dtype):
    with open(path) as f:
        return np.array(f.read().split(), dtype=dtype)


def normalised(f_i, beta):
    """-ln P_i / beta over the populated bins, P_i normalised to 1, from dimensionless bin free energies."""
    f = np.asarray(f_i, dtype=float)
    finite = np.isfinite(f)
    top = np.min(f[finite])
    log_total = np.log(np.sum(np.exp(-(f[finite] - top)))) - top
    return (f + log_total) / beta


def run_vorpel(build, folder, target, estimator):
    command = [str(build / "vorpel"), "--data", str(folder), "--state-bins", str(NBINS), "--format", "json", "-q",
               "--target-beta", repr(target)]
    if estimator:
        command += ["--estimator", estimator]
    result = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    free, t = result["free_energies"], result["targets"][0]
    F = [math.inf if f is None else f for f in t["pmf"]["F_i"]]
    return dict(f_l=np.array(free["f_l"]), df_l=np.array(free["df_l"]), A=t["expectation"]["A"],
                dA=t["expectation"]["dA"], U=t["energy"]["mean"], dU=t["energy"]["error"],
                F=normalised(np.array(F) * target, target), estimator=estimator)


def run_pymbar(folder, target):
    beta = read_values(folder / "beta.dat", float)
    u = read_values(folder / "energies.dat", float)
    l = read_values(folder / "temp_index.dat", int) - 1
    psi = read_values(folder / "psi_state.dat", int) - 1
    a = read_values(folder / "end-to-end-dist.dat", float)
    order = np.argsort(l, kind="stable")  # MBAR takes the samples grouped by the state they came from
    u, l, psi, a = u[order], l[order], psi[order], a[order]
    N_k = np.bincount(l, minlength=len(beta))
    # Reduced energies relative to each state's lowest one: the same equations, better conditioned.
    u_kn = np.outer(beta, u - u.min())
    mbar = pymbar.MBAR(u_kn, N_k, relative_tolerance=1e-14, solver_tolerance=1e-14, maximum_iterations=100000)
    f, df = mbar.getFreeEnergyDifferences(return_theta=False)[:2]
    f_l = f[0] + (beta - beta[0]) * u.min()  # back to the data's own origin
    A, dA = mbar.computeExpectations(a, u_kn=target * (u - u.min()))
    U, dU = mbar.computeExpectations(u - u.min(), u_kn=target * (u - u.min()))
    f_i, _ = mbar.computePMF(target * (u - u.min()), psi, NBINS, uncertainties="from-normalization")
    return dict(f_l=f_l, df_l=df[0], A=float(np.ravel(A)[0]), dA=float(np.ravel(dA)[0]),
                U=float(np.ravel(U)[0]) + u.min(), dU=float(np.ravel(dU)[0]), F=normalised(f_i, target))


def compare(build, folder, estimator):
    exact = json.loads((folder / "exact.json").read_text())
    target = exact["target_beta"]
    v, p = run_vorpel(build, folder, target, estimator), run_pymbar(folder, target)
    both = np.isfinite(v["F"]) & np.isfinite(p["F"])
    scale = np.abs(p["f_l"]).max()
    ratio = v["df_l"][1:] / p["df_l"][1:]
    return dict(estimator=v["estimator"], L=len(v["f_l"]), df=np.abs(v["f_l"] - p["f_l"]).max(), scale=scale,
                ratio_lo=ratio.min(), ratio_hi=ratio.max(), dA=abs(v["A"] - p["A"]), A_err=(v["dA"], p["dA"]),
                dU=abs(v["U"] - p["U"]), U_err=(v["dU"], p["dU"]), dF=np.abs(v["F"] - p["F"])[both].max(),
                bins=int(both.sum()), df_L=(v["df_l"][-1], p["df_l"][-1]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--estimator", default="binless")
    parser.add_argument("--case", action="append")
    options = parser.parse_args()
    cases = options.case or ["bundled", "wide-ladder:1"]
    print("| run | vorpel estimator | L | max abs(Δf_l) | largest abs(f_l) | df_L vorpel / MBAR | df_l ratio, l ≥ 2 | "
          "abs(ΔA) | dA vorpel / MBAR | abs(Δ⟨U⟩) | d⟨U⟩ vorpel / MBAR | max abs(ΔF_i), bins |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for case in cases:
        with tempfile.TemporaryDirectory(prefix="vorpel-pymbar-") as scratch:
            if case == "bundled":
                folder = ROOT / "testdata" / "by-replica"
            else:
                shape, seed = case.split(":")
                folder = pathlib.Path(scratch)
                shapes = [] if shape == "default" else ["--shape", shape]
                subprocess.run([str(options.build / "vorpel-simulate"), "--seed", seed, *shapes, "--out", scratch],
                               check=True, capture_output=True)
            r = compare(options.build, folder, options.estimator)
        print(f"| {case} | {r['estimator']} | {r['L']} | {r['df']:.1e} | {r['scale']:.3g} | "
              f"{r['df_L'][0]:.4g} / {r['df_L'][1]:.4g} | {r['ratio_lo']:.2f}-{r['ratio_hi']:.2f} | {r['dA']:.1e} | "
              f"{r['A_err'][0]:.4g} / {r['A_err'][1]:.4g} | {r['dU']:.1e} | {r['U_err'][0]:.4g} / {r['U_err'][1]:.4g} | "
              f"{r['dF']:.1e}, {r['bins']} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
