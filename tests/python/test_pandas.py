"""Result.to_pandas(): the free energies, the per-target scalars and the potential of mean force as
DataFrames holding the result's own numbers."""
import numpy as np
import pytest

pd = pytest.importorskip("pandas")


def test_frames_hold_the_results_numbers(bundled):
    result = bundled.analyze(target_beta=1.0, target_temperature=[320, 500], nbins=40)
    frames = result.to_pandas()
    free, targets, pmf = frames["free_energies"], frames["targets"], frames["pmf"]
    assert list(free.index) == list(range(1, result.L + 1))
    assert np.array_equal(free["f_l"].to_numpy(), result.f_l) and np.array_equal(free["df_l"], result.df_l)
    assert np.allclose(free["temperature"], 1.0 / (result.kb * result.beta_l), rtol=0, atol=0)

    assert list(targets.index) == [1, 2, 3]
    # A beta target's temperature is 1/(kB beta); a temperature target's the one given.
    assert list(targets["temperature"]) == [1.0 / (result.kb * 1.0), 320.0, 500.0]
    for j, t in enumerate(result.targets, start=1):
        row = targets.loc[j]
        assert (row["A"], row["dA"], row["target_beta"]) == (t.A, t.dA, t.target_beta)
        assert (row["heat_capacity"], row["heat_capacity_error"]) == tuple(t.heat_capacity)
        rows = pmf[pmf["target"] == j]
        assert list(rows["bin"]) == list(range(1, 41))
        # Empty bins stay +inf and NaN, as in the arrays.
        assert np.array_equal(rows["F_i"].to_numpy(), t.F_i) and np.array_equal(rows["dF_i"], t.dF_i, equal_nan=True)


def test_without_state_indices_or_observable_the_frames_say_so(bundled):
    result = bundled.analyze(target_beta=1.0, state=None, observable=None)
    frames = result.to_pandas()
    assert frames["pmf"].empty and list(frames["pmf"].columns) == ["target", "target_beta", "temperature", "bin",
                                                                   "F_i", "dF_i"]
    assert np.isnan(frames["targets"].loc[1, "A"])
