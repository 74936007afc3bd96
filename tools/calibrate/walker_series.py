#!/usr/bin/env python3
"""How long each walker's series stay correlated, for choosing the bootstrap's blocks: the statistical
inefficiency g (the lag schedule and stopping rule of the engine's series inefficiency, on the series
less its mean) of every walker's energy, temperature index and observable, and the walkers' round trips
from the coldest temperature to the hottest and back.

usage: tools/calibrate/walker_series.py FOLDER [FOLDER...]

FOLDER holds a run as vorpel-simulate writes it (beta.dat, energies.dat, temp_index.dat,
end-to-end-dist.dat; one line per snapshot, one column per replica). Needs NumPy (/usr/bin/python3).
"""
import pathlib
import sys

import numpy as np


def inefficiency(x):
    """1 + sum over the lags t = 1, 2, 4, 7, 11, ... of 2 C(t) (1 - t/N) dt, until C(t) <= 0."""
    x = np.asarray(x, float) - np.mean(x)
    n = len(x)
    variance = np.dot(x, x) / n
    if variance == 0.0:
        return 1.0
    spectrum = np.fft.rfft(x, 2 * n)
    c = np.fft.irfft(spectrum * np.conj(spectrum))[:n] / (n - np.arange(n)) / variance
    g, t, dt = 1.0, 1, 1
    while t < n - 1 and c[t] > 0.0:
        g += 2.0 * c[t] * (1.0 - t / n) * dt
        t += dt
        dt += 1
    return g


def round_trips(l_n, top):
    trips, going_up = 0, None
    for l in l_n:
        if l == 1:
            trips += going_up is False
            going_up = True
        elif l == top and going_up:
            going_up = False
    return trips


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for folder in map(pathlib.Path, sys.argv[1:]):
        K = len(np.loadtxt(folder / "beta.dat"))
        series = {name: np.loadtxt(folder / f"{file}.dat").reshape(-1, K).T
                  for name, file in (("energy", "energies"), ("temperature index", "temp_index"),
                                     ("observable", "end-to-end-dist"))}
        K, N = series["energy"].shape
        print(f"{folder}: K = {K}, N = {N}")
        for name, x_kn in series.items():
            g = [inefficiency(x) for x in x_kn]
            print(f"  g of the {name}: median {np.median(g):.1f}, {min(g):.1f} to {max(g):.1f}")
        trips = sum(round_trips(l_n, K) for l_n in series["temperature index"].astype(int))
        print(f"  round trips {trips}, one per {K * N / max(trips, 1):.0f} snapshots of a walker")
    return 0


if __name__ == "__main__":
    sys.exit(main())
