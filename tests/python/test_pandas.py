"""Result.to_pandas(): the free energies, the per-target scalars and the potential of mean force as
DataFrames holding the result's own numbers."""
import io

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
                                                                   "F_i", "dF_i", "dF_i_bootstrap",
                                                                   "dF_i_lowest_bootstrap"]
    assert np.isnan(frames["targets"].loc[1, "A"])


BOOTSTRAP_COLUMNS = {"free_energies": ["df_l_bootstrap"],
                     "targets": ["dA_bootstrap", "energy_error_bootstrap", "heat_capacity_error_bootstrap",
                                 "free_energy_error_bootstrap"],
                     "pmf": ["dF_i_bootstrap", "dF_i_lowest_bootstrap"]}


@pytest.mark.parametrize("bootstrap", [None, 4])
def test_bootstrap_columns_are_the_csv_tables(bundled, bootstrap):
    # Without a bootstrap the columns are there, all NaN, as the CSV's empty cells read.
    result = bundled.analyze(target_temperature=[150, 180], nbins=40, **({"bootstrap": bootstrap} if bootstrap else {}))
    frames, tables = result.to_pandas(), result.tables()
    for name, columns in BOOTSTRAP_COLUMNS.items():
        table = pd.read_csv(io.StringIO(tables[f"{name}.csv"]), float_precision="round_trip")
        for column in columns:
            mine, csv = frames[name][column].to_numpy(dtype=float), table[column].to_numpy(dtype=float)
            assert np.array_equal(mine, csv, equal_nan=True), (name, column)
            assert np.isnan(mine).all() == (bootstrap is None), (name, column)
