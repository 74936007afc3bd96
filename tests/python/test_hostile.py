"""Input that changes under an analysis, or arguments out of every range: errors, never a crash or a
silent NaN."""
import threading

import numpy as np
import pytest

import vorpel
from conftest import DRIVER_BETA


@pytest.mark.filterwarnings("ignore")  # the energies far out make a walker look stuck
@pytest.mark.parametrize("estimator", ["binless", "binned"])
def test_arrays_changed_by_another_thread_during_analyses(bundled, estimator):
    # A Fortran-order float64 array is the caller's own storage, which the analysis reads in place: one
    # thread rewrites a stretch of it (and writes a NaN into the observable) while another analyses, a
    # hundred times over. A change seen by a check is refused by it, one seen later changes numbers (a
    # result that comes out NaN is refused, naming its stage), and an energy that moved outside the
    # range the analysis found is refused before it can place anything outside its bins.
    u = np.asfortranarray(bundled.u_kn.copy())
    a = np.asfortranarray(bundled.observable.copy())
    original_u = u[3, 5000:5100].copy()
    original_a = a[2, 10]
    stop = threading.Event()

    def mutate():
        turn = 0
        while not stop.is_set():
            turn += 1
            u[3, 5000:5100] = 1e12
            if turn % 64 == 0:
                a[2, 10] = np.nan
            u[3, 5000:5100] = original_u
            a[2, 10] = original_a

    thread = threading.Thread(target=mutate)
    thread.start()
    outcomes = set()
    try:
        for _ in range(100):
            try:
                result = vorpel.analyze(u, bundled.beta_l, bundled.temp_index, observable=a, state=bundled.state,
                                        target_beta=DRIVER_BETA, threads=2, estimator=estimator,
                                        allow_outliers=True)
            except vorpel.InputError as error:
                outcomes.add("stage" if "although every input is finite" in str(error) else error.source)
                continue
            assert np.isfinite(result.targets[0].A) and np.all(np.isfinite(result.f_l))
            outcomes.add("finite")
    finally:
        stop.set()
        thread.join()
    assert outcomes <= {"finite", "u_kn", "observable", "stage"}, outcomes
