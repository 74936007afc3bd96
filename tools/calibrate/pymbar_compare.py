#!/usr/bin/env python3
"""MBAR (Debian's python3-pymbar, 3.x) on the same simulated data sets, every correlated snapshot used,
written in vorpel-calibrate's table format so that summarize.py can set it beside vorpel's results.

usage: /usr/bin/python3 pymbar_compare.py SIMULATOR FIRST_SEED COUNT OUT.tsv
"""
import math
import subprocess
import sys
import tempfile
import json

import numpy as np
import pymbar

simulator, first, count, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open(out, "w") as table:
    table.write("seed\tquantity\tindex\tvalue\tuncertainty\texact\tbinned\n")
    for seed in range(first, first + count):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([simulator, "--seed", str(seed), "--out", d], check=True, stdout=subprocess.DEVNULL)
            beta = np.loadtxt(f"{d}/beta.dat")
            u = np.loadtxt(f"{d}/energies.dat").ravel()
            l = np.loadtxt(f"{d}/temp_index.dat", dtype=int).ravel() - 1
            psi = np.loadtxt(f"{d}/psi_state.dat", dtype=int).ravel() - 1
            a = np.loadtxt(f"{d}/end-to-end-dist.dat").ravel()
            exact = json.load(open(f"{d}/exact.json"))
        L = len(beta)
        order = np.argsort(l, kind="stable")  # MBAR wants the samples grouped by their state
        u, l, psi, a = u[order], l[order], psi[order], a[order]
        N_k = np.bincount(l, minlength=L)
        u_kn = np.outer(beta, u)  # reduced energy of every sample in every state
        mbar = pymbar.MBAR(u_kn, N_k)
        A, dA = mbar.computeExpectations(a)
        f = mbar.getFreeEnergyDifferences(return_theta=False)[0][0]
        target = exact["target_beta"]
        f_i, df_i = mbar.computePMF(target * u, psi, 36, uncertainties="from-normalization")
        nan = float("nan")
        table.write(f"{seed}\tA\t0\t{A[0]!r}\t{dA[0]!r}\t{exact['A_exact']!r}\t{exact['A_binned']!r}\n")
        for i in range(L):
            table.write(f"{seed}\tf\t{i + 1}\t{f[i]!r}\t{nan}\t{exact['f_l_exact'][i]!r}\t{exact['f_l_binned'][i]!r}\n")
        p = np.exp(-f_i)
        shift = math.log(p.sum())  # normalise the bins' probabilities to 1, as in vorpel-calibrate
        for i in range(36):
            F = (f_i[i] + shift) / target
            Fx = -math.log(exact["p_i_exact"][i]) / target
            Fb = -math.log(exact["p_i_binned"][i]) / target
            table.write(f"{seed}\tF\t{i + 1}\t{F!r}\t{df_i[i] / target!r}\t{Fx!r}\t{Fb!r}\n")
        print(f"seed {seed}: A = {A[0]:.5f} +- {dA[0]:.5f}", flush=True)
