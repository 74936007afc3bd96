"""Every warning of an analysis is issued through Python's warnings as a vorpel.VorpelWarning, at the
caller's line, once per analysis; -W error makes it an exception. Correct data give none."""
import json
import subprocess
import sys
import warnings

import numpy as np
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


# Mistakes named in Python's terms: keywords for the command line's options, indices from 0, [N, K] arrays.
PYTHON_TERMS = [
    ("temperatures-as-target", lambda r: dict(target_beta=300), "target_beta",
     "300 is the inverse temperature of T = 1.68 K: a temperature? give target_temperature=300; if it is an "
     "inverse temperature, give accept_betas=True"),
    ("temperatures-as-ladder", lambda r: dict(beta_l=[300.0 + 50 * l for l in range(10)], target_beta=1.6),
     "beta_l",
     "inverse temperature 300 of item [0] is that of T = 1.68 K: these look like temperatures, not inverse "
     "temperatures (mol/kcal). Give the temperatures with beta_l = 1 / (kb * T) of the temperatures T; if they "
     "are inverse temperatures, give accept_betas=True"),
    ("range-without-bins", lambda r: dict(state=r.state, state_range=(-180, 180), target_beta=1.6), "state_range",
     "needs nbins=NBINS, the number of bins the range was divided into (the largest state index present + 1, 36, "
     "need not be that number)"),
    ("indices-from-one", lambda r: dict(temp_index=r.temp_index + 1), "temp_index",
     "Temperature index 10 of item [0, 0] lies outside 0..9: indices count from 0 (these run from 1 to 10: if they "
     "count from 1, subtract 1 from every one)"),
    ("state-negative", lambda r: dict(state=r.state - 1), "state",
     "State index -1 of item [5, 0] is negative: indices count from 0"),
    # Checked by the compiled half, which counts items and indices from 1.
    ("observable-not-finite", lambda r: dict(observable=changed(r.observable, (0, 7), np.nan)), "observable",
     "Observable of item [0, 7] is not finite: nan"),
    ("stray-state-index", lambda r: dict(state=changed(r.state, (3, 2), 5000)), "state",
     "State index 5000 of item [3, 2] would make 5001 state bins (without nbins, the largest index + 1), far above "
     "the other indices (the next largest is 35): a stray value? nbins=NBINS sets the number of bins"),
    ("observable-transposed", lambda r: dict(observable=r.observable.T), "observable",
     "shape (10000, 10) differs from u_kn's (K, N) = (10, 10000) (transposed? give it as [K, N], e.g. observable.T)"),
    ("energies-transposed", lambda r: dict(u_kn=r.u_kn[:, :20].T.copy(), temp_index=r.temp_index[:, :20].T.copy()),
     "u_kn", "shape (20, 10) reads as K = 20 replicas of N = 10 snapshots for L = 10 temperatures: transposed? give "
     "[K, N] (replica, snapshot), e.g. u_kn.T"),
]


def changed(array, at, value):
    out = np.array(array)
    out[at] = value
    return out


@pytest.mark.parametrize("case, change, source, message", PYTHON_TERMS, ids=[c[0] for c in PYTHON_TERMS])
def test_mistakes_are_named_in_python_terms(bundled, case, change, source, message):
    arguments = dict(u_kn=bundled.u_kn, beta_l=bundled.beta_l, temp_index=bundled.temp_index)
    arguments.update(change(bundled))
    with pytest.raises(vorpel.InputError) as raised:
        vorpel.analyze(**arguments)
    assert (raised.value.source, raised.value.message) == (source, message)


# Warnings in Python's terms, alike from warnings.warn, result.warnings and to_dict(); to_json() keeps the
# command line's document, byte for byte. (case, change, the warning's end, the JSON's warnings)
PYTHON_WARNINGS = [
    ("energies-in-kj", lambda r: dict(u_kn=r.u_kn * 4.184),
     "the energies look to be in kJ/mol and the inverse temperatures in mol/kcal. Give the ladder in the energies' "
     'units (beta_l = 1 / (kB T) with kB in kJ/mol per kelvin, and units="kJ/mol", does it), or convert the energies',
     "(with --temperatures FILE, --units kJ/mol does it)"),
    ("states-from-one", lambda r: dict(state=r.state + 1),
     "state bin 0 is never entered (the lowest state index is 1): state indices count from 0; if these count from "
     "1, subtract 1 from every one (give nbins= if bin 0 is meant to stay empty)", None),
]


@pytest.mark.parametrize("case, change, ending, command_line", PYTHON_WARNINGS, ids=[c[0] for c in PYTHON_WARNINGS])
def test_warnings_are_given_in_python_terms_everywhere(bundled, case, change, ending, command_line):
    arguments = dict(u_kn=bundled.u_kn, beta_l=bundled.beta_l, temp_index=bundled.temp_index, target_beta=DRIVER_BETA)
    arguments.update(change(bundled))
    with pytest.warns(vorpel.VorpelWarning) as caught:
        result = vorpel.analyze(**arguments)
    assert [str(w.message) for w in caught] == result.warnings == result.to_dict()["warnings"]
    assert len(result.warnings) == 1 and result.warnings[0].endswith(ending)
    printed = json.loads(result.to_json())["warnings"]
    if command_line is None:  # a warning on arrays given here alone
        assert printed == []
    else:
        assert len(printed) == 1 and command_line in printed[0]


def test_a_warnings_walkers_snapshots_and_items_count_from_0(bundled):
    u_kn = changed(bundled.u_kn, (2, 500), 1000.0)
    with pytest.warns(vorpel.VorpelWarning) as caught:
        result = vorpel.analyze(u_kn, bundled.beta_l, bundled.temp_index, target_beta=DRIVER_BETA)
    l = bundled.temp_index[2, 500]
    here = f"energy 1000 of walker 2 at snapshot 500 (u_kn[2, 500]), "
    assert [str(w.message) for w in caught] == result.warnings == result.to_dict()["warnings"]
    assert here in result.warnings[0] and f" of temperature {l}. " in result.warnings[0]
    # The command line's document counts from 1, items in storage order.
    printed = json.loads(result.to_json())["warnings"][0]
    assert f"energy 1000 of walker 3 at snapshot 501 (item {500 * 10 + 3} of u_kn), " in printed
    assert f" of temperature {l + 1}. " in printed


# What became of an outlier, said alike in Python's warnings and the command line's document, which also
# counts those left out. (keywords, Python's words, the document's words, left out)
OUTLIER_USES = [
    ({}, "It is left out of the binless estimate (weight 0 in every result, counted at no temperature; run health "
     "takes it as its temperature's median, and keep_outliers=True keeps it). A bad value in u_kn (",
     "and --keep-outliers keeps it). A bad value in u_kn (", 1),
    (dict(keep_outliers=True), "It is kept (keep_outliers=True): the binless equations", "It is kept (--keep-outliers)",
     0),
    (dict(estimator="binned", allow_outliers=True), "It is kept (allow_outliers=True): the binned estimator",
     "It is kept (--allow-outliers)", 0),
]


@pytest.mark.parametrize("keywords, says, printed_says, left_out", OUTLIER_USES, ids=["default", "kept", "binned"])
def test_an_outlier_warning_says_what_became_of_it(bundled, keywords, says, printed_says, left_out):
    u_kn = changed(bundled.u_kn, (2, 500), -1000.0)
    with pytest.warns(vorpel.VorpelWarning) as caught:
        result = vorpel.analyze(u_kn, bundled.beta_l, bundled.temp_index, target_beta=DRIVER_BETA, **keywords)
    assert [str(w.message) for w in caught] == result.warnings
    assert says in result.warnings[0]  # the binned run also warns of its convergence test
    assert "energy file" not in result.warnings[0]
    document = json.loads(result.to_json())
    assert printed_says in document["warnings"][0]
    assert document["outliers"] == {"found": 1, "left_out": left_out}


def test_state_indices_with_an_empty_bin_0_are_taken_as_given(bundled):
    # Named bins: no hint, and bin 0 is the empty bin it was asked for.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = vorpel.analyze(bundled.u_kn, bundled.beta_l, bundled.temp_index, state=bundled.state + 1,
                                nbins=37, target_beta=DRIVER_BETA)
    assert result.nbins == 37 and result.targets[0].F_i[0] == np.inf


def test_accept_betas_takes_cold_inverse_temperatures(bundled):
    with pytest.warns(vorpel.VorpelWarning):  # far outside the ladder, and named so
        vorpel.analyze(bundled.u_kn, bundled.beta_l, bundled.temp_index, target_beta=300, accept_betas=True)
