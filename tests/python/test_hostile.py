"""Input that changes under an analysis, or arguments out of every range: errors, never a crash or a
silent NaN."""
import threading

import numpy as np
import pytest

import vorpel
from conftest import DRIVER_BETA


@pytest.mark.filterwarnings("ignore")  # the energies far out make a walker look stuck
def test_arrays_changed_by_another_thread_during_analyses(bundled):
    # A Fortran-order float64 array is the caller's own storage: one thread rewrites a stretch of it
    # (and writes a NaN into the observable) while another analyses, a hundred times over.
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
                                        target_beta=DRIVER_BETA, threads=2)
            except vorpel.InputError as error:
                outcomes.add(error.source)  # the copy held a NaN or an energy far out
                continue
            assert np.isfinite(result.targets[0].A) and np.all(np.isfinite(result.f_l))
            outcomes.add("finite")
    finally:
        stop.set()
        thread.join()
    assert outcomes <= {"finite", "u_kn", "observable"}, outcomes
