"""A continuous coordinate binned into the state bins (coordinate=, periodic=), as --coordinate does."""

import numpy as np
import pytest

import vorpel
from conftest import BUNDLED


@pytest.fixture(scope="module")
def run():
    return vorpel.load(BUNDLED)


def test_a_coordinate_is_the_state_bins_it_falls_in(run):
    x = run.observable  # the end-to-end distance, 2.63 to 3.88
    lo, hi, bins = 2.6, 3.9, 13
    psi = np.minimum(np.floor((x - lo) / (hi - lo) * bins), bins - 1).astype(np.int32)
    common = dict(target_beta=1.0, state_range=(lo, hi), nbins=bins, threads=2)
    binned = vorpel.analyze(run.u_kn, run.beta_l, run.temp_index, coordinate=x, **common)
    given = vorpel.analyze(run.u_kn, run.beta_l, run.temp_index, state=psi, **common)
    assert binned.targets[0].F_i.tobytes() == given.targets[0].F_i.tobytes()
    assert binned.targets[0].dF_i.tobytes() == given.targets[0].dF_i.tobytes()
    # The document records the bins, and that they were made from a coordinate (and whether it wraps).
    bins = binned.to_dict()["pmf_bins"]
    assert (bins["bins"], bins["range"], bins["coordinate"], bins["periodic"]) == (13, [lo, hi], True, False)
    assert bins["centres"][0] == pytest.approx(lo + 0.05) and len(bins["centres"]) == 13
    assert given.to_dict()["pmf_bins"]["coordinate"] is False

    # An angle: shifted by whole periods it falls in the same bins when periodic, and is refused when not.
    shifted = x + 2 * (hi - lo)
    wrapped = vorpel.analyze(run.u_kn, run.beta_l, run.temp_index, coordinate=shifted, periodic=True, **common)
    assert wrapped.targets[0].F_i.tobytes() == given.targets[0].F_i.tobytes()
    assert wrapped.to_dict()["pmf_bins"]["periodic"] is True
    with pytest.raises(vorpel.InputError, match=r"coordinate: value .* of item \[0, 0\] lies outside the state range "
                                                r"2.6:3.9 \(widen state_range, or periodic=True"):
        vorpel.analyze(run.u_kn, run.beta_l, run.temp_index, coordinate=shifted, **common)


@pytest.mark.parametrize("arguments, message", [
    (dict(nbins=4), "coordinate: needs state_range=(lo, hi) and nbins"),
    (dict(state_range=(0, 5)), "coordinate: needs state_range=(lo, hi) and nbins"),
    (dict(state_range=(0, 5), nbins=4, state="psi"), "coordinate: given with state"),
    (dict(state_range=(5, 0), nbins=4), "state_range: expected finite lo < hi"),
])
def test_a_coordinate_needs_its_bins_alone(run, arguments, message):
    if arguments.get("state") == "psi":
        arguments["state"] = run.state
    with pytest.raises(vorpel.InputError) as error:
        vorpel.analyze(run.u_kn, run.beta_l, run.temp_index, coordinate=run.observable, target_beta=1.0, **arguments)
    assert message in str(error.value)


def test_periodic_needs_a_coordinate(run):
    with pytest.raises(vorpel.InputError, match="periodic: wraps a coordinate"):
        vorpel.analyze(run.u_kn, run.beta_l, run.temp_index, periodic=True, target_beta=1.0)


def test_a_loaded_run_bins_a_coordinate_instead_of_its_state_file(run):
    result = run.analyze(coordinate=run.observable, state_range=(2.6, 3.9), nbins=13, target_beta=1.0)
    assert len(result.targets[0].F_i) == 13
