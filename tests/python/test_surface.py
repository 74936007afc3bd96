"""Free-energy surfaces from Python: coordinates=(x, y) give F_xy and dF_xy as [NX, NY] arrays, the
same bits as `vorpel --coordinates` on the same numbers, and the exact surface of a separable model."""
import json
import subprocess

import numpy as np
import pytest

import vorpel
from conftest import assert_same_document

E_X = np.array([0.0, 0.5, 1.2, 0.3, 2.0, 0.8])
E_Y = np.array([0.0, 1.0, 0.4, 1.5, 0.7])
BETA = np.array([1.0, 0.8, 0.6, 0.45])


@pytest.fixture(scope="module")
def separable():
    """Two independent discrete coordinates (energy e_x + e_y, in kT), drawn at 4 temperatures, one
    walker each, each value its state's centre plus a jitter inside the state."""
    rng = np.random.default_rng(5)
    K, N = 4, 20000
    x, y, u = (np.empty((K, N)) for _ in range(3))
    for k, beta in enumerate(BETA):
        ix = rng.choice(6, N, p=np.exp(-beta * E_X) / np.exp(-beta * E_X).sum())
        iy = rng.choice(5, N, p=np.exp(-beta * E_Y) / np.exp(-beta * E_Y).sum())
        x[k] = ix + 0.5 + rng.uniform(-0.45, 0.45, N)
        y[k] = iy + 0.5 + rng.uniform(-0.45, 0.45, N)
        u[k] = E_X[ix] + E_Y[iy]
    l_kn = np.repeat(np.arange(K)[:, None], N, axis=1)
    return u, l_kn, x, y


def test_few_visit_bins_of_a_surface_are_named_on_its_grid(separable):
    # 200 snapshots a walker: every bin is entered a handful of times, so all 30 are flagged.
    u, l_kn, x, y = (a[:, :200] for a in separable)
    with pytest.warns(vorpel.VorpelWarning) as caught:
        result = vorpel.analyze(u, BETA, l_kn, coordinates=(x, y), bins=(6, 5), ranges=((0, 6), (0, 5)), units="kT",
                                target_beta=1.0, replica_exchange=False)
    few = [str(w.message) for w in caught if "fewer than 50 times" in str(w.message)]
    assert len(few) == 1 and few == [m for m in result.warnings if "fewer than 50" in m]
    # The first 12 of the flagged bins (the document's, 1-based ix + 6 (iy - 1)) on the grid, counted from 0
    # as F_xy[ix, iy] in Python and from 1 on the command line, where a table marks the rest.
    flagged = result.to_dict()["pmf_bins"]["flagged"]
    assert len(flagged) > 12
    grid = [((b - 1) % 6, (b - 1) // 6) for b in flagged[:12]]
    more = f"and {len(flagged) - 12} more"
    assert few[0].startswith("surface bins (x, y) " + " ".join(f"({ix}, {iy})" for ix, iy in grid) + f" {more} (the "
                             'few_visits column of result.tables()["surface.csv"] marks every one) were entered fewer')
    assert all(np.isfinite(result.targets[0].F_xy[ix, iy]) for ix, iy in grid)
    printed = [m for m in json.loads(result.to_json())["warnings"] if "fewer than 50" in m]
    assert printed[0].startswith("surface bins (x, y) " + " ".join(f"({ix + 1}, {iy + 1})" for ix, iy in grid) +
                                 f" {more} (the few_visits column of surface.csv, written by --csv-dir DIR, marks")
    assert "few_visits" in result.tables()["surface.csv"].splitlines()[0]


def test_surface_arrays_are_the_command_lines_and_the_exact_surface(separable, cli, tmp_path):
    u, l_kn, x, y = separable
    common = dict(units="kT", target_beta=1.0, replica_exchange=False)
    result = vorpel.analyze(u, BETA, l_kn, coordinates=(x, y), bins=(6, 5), ranges=((0, 6), (0, 5)),
                            labels=("phi", "psi"), **common)
    target = result.targets[0]
    assert target.F_xy.shape == (6, 5) and target.dF_xy.shape == (6, 5)
    assert not target.F_xy.flags.writeable
    exact = E_X[:, None] + E_Y[None, :]
    assert np.all(np.abs(target.F_xy - exact) < 4 * target.dF_xy)
    assert result.surface["x"]["label"] == "phi" and result.surface["y"]["centres"] == [0.5, 1.5, 2.5, 3.5, 4.5]
    assert_same_document(result.to_dict(), json.loads(result.to_json()))  # the text's, made without the text

    # The same numbers through files and the program: the same bits.
    for name, values in (("energies", u), ("x", x), ("y", y)):
        np.savetxt(tmp_path / f"{name}.dat", values.T)
    np.savetxt(tmp_path / "temp_index.dat", l_kn.T + 1, fmt="%d")
    np.savetxt(tmp_path / "beta.dat", BETA)
    run = subprocess.run([cli, "--beta", str(tmp_path / "beta.dat"), "--energies", str(tmp_path / "energies.dat"),
                          "--temp-index", str(tmp_path / "temp_index.dat"), "--units", "kT", "--target-beta", "1",
                          "--not-replica-exchange", "--coordinates", f"{tmp_path / 'x.dat'},{tmp_path / 'y.dat'}",
                          "--bins-x", "6", "--bins-y", "5", "--range-x", "0:6", "--range-y", "0:5",
                          "--format", "json"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    program = json.loads(run.stdout)["targets"][0]["surface"]
    # savetxt keeps 18 digits, enough to give back every double.
    assert np.array(program["F"], dtype=float).tobytes() == target.F_xy.tobytes()


def test_bad_surface_arguments_name_the_argument(separable):
    u, l_kn, x, y = separable
    common = dict(units="kT", target_beta=1.0, replica_exchange=False)
    with pytest.raises(vorpel.InputError, match=r"coordinates: needs coordinates=\(x, y\), bins="):
        vorpel.analyze(u, BETA, l_kn, coordinates=(x, y), **common)
    with pytest.raises(vorpel.InputError, match=r"coordinates\[1\]: value .* lies outside ranges\[1\] 0.0:4.0 "
                                                r"\(widen ranges\[1\], or periodic=True"):
        vorpel.analyze(u, BETA, l_kn, coordinates=(x, y), bins=(6, 5), ranges=((0, 6), (0, 4)), **common)
