"""Every warning of an analysis is issued through Python's warnings as a vorpel.VorpelWarning, at the
caller's line, once per analysis; -W error makes it an exception. Correct data give none."""
import subprocess
import sys
import warnings

import pytest

import vorpel
from conftest import BUNDLED, DRIVER_BETA, ROOT


def test_the_bundled_run_gives_no_warning(bundled):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = bundled.analyze(target_beta=DRIVER_BETA)
    assert result.warnings == []


def test_a_doubtful_result_warns_with_the_reports_message(bundled):
    with pytest.warns(vorpel.VorpelWarning) as caught:
        result = bundled.analyze(target_beta=[DRIVER_BETA, 2.5])
    assert [str(w.message) for w in caught] == result.warnings
    assert result.warnings == ["target beta = 2.5 lies outside the sampled inverse temperatures 0.6288645515884874 "
                               "to 1.6769721375692996: its results are extrapolated and may be far off (add a "
                               "temperature near it to the run, or choose a target inside the range)"]
    assert caught[0].filename == __file__  # points at the caller's line
    assert issubclass(vorpel.VorpelWarning, UserWarning)
    with pytest.warns(vorpel.VorpelWarning):
        vorpel.analyze(bundled.u_kn, bundled.beta_l, bundled.temp_index, target_beta=2.5)


def test_minus_w_error_turns_a_warning_into_an_exception():
    script = ("import vorpel\n"
              f"vorpel.load({str(BUNDLED)!r}).analyze(target_beta=2.5)\n")
    run = subprocess.run([sys.executable, "-W", "error", "-c", script], capture_output=True,
                         text=True, cwd=ROOT)
    assert run.returncode == 1
    assert "vorpel.VorpelWarning: target beta = 2.5 lies outside" in run.stderr
