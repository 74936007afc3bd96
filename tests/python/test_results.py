"""The package's numbers are the command line's bits: on the bundled run, on arrays in any layout and dtype,
for every thread count and from two Python threads at once."""
import json
import math
import os
import pickle
import subprocess
import threading
import warnings

import numpy as np
import pytest

import vorpel
from conftest import BUNDLED, DRIVER_BETA, ROOT, assert_same_document


def same_bits(a, b):
    """Equal doubles, NaN equal to NaN, -0.0 apart from 0.0."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and a.view(np.uint64).tolist() == b.view(np.uint64).tolist()


def golden_full_precision():
    lines = (ROOT / "testdata" / "golden" / "bundled-full-precision.txt").read_text().splitlines()
    f_l = [float(x) for x in lines[0].split("=")[1].split()]
    words = lines[1].split()  # A = <A> dA = <dA>
    A, dA = float(words[2]), float(words[5])
    bins = [line.split() for line in lines[2:] if line.startswith(" bin ")]
    return f_l, A, dA, [float(b[2]) for b in bins], [float(b[3]) for b in bins]


@pytest.mark.parametrize("kwargs", [dict(target_temperature="280:400:40", bootstrap=10, seed=3),
                                    dict(target_beta=DRIVER_BETA, estimator="binned", discard="auto")])
def test_document_is_the_json_texts_without_the_text(bundled, kwargs):
    # to_dict() and the attributes named after it come from the results, not from parsing to_json().
    result = bundled.analyze(**kwargs)
    parsed = json.loads(result.to_json())
    assert_same_document(result.to_dict(), parsed)
    assert type(result.to_dict()["free_energies"]["f_l"][0]) is float  # a double stays a float, also 0.0
    assert result.diagnostics == parsed["diagnostics"] and result.targets[0].pmf == parsed["targets"][0]["pmf"]


def test_bundled_run_gives_the_drivers_doubles(bundled):
    f_l, A, dA, F_i, dF_i = golden_full_precision()
    result = bundled.analyze(target_beta=DRIVER_BETA, nbins=36, estimator="binned")
    target = result.targets[0]
    assert same_bits(result.f_l, f_l)
    assert same_bits([target.A, target.dA], [A, dA])
    assert same_bits(target.F_i, F_i) and same_bits(target.dF_i, dF_i)
    assert result.convergence == vorpel.Convergence(False, True, 17, result.convergence.max_delta)


def test_report_is_the_drivers_report_for_the_drivers_paths(monkeypatch):
    # From a folder one level below the project, "../testdata/by-replica" is the driver's own path.
    monkeypatch.chdir(ROOT / "testdata")
    result = vorpel.load("../testdata/by-replica").analyze(target_beta=DRIVER_BETA, estimator="binned")
    assert result.report == (ROOT / "testdata" / "golden" / "vorpel-driver.stdout").read_text()


KEYWORDS = {"--target-beta": "target_beta", "--target-temperature": "target_temperature", "--kb": "kb",
            "--state-bins": "nbins", "--units": "units", "--replicas": "replicas",
            "--walkers-per-temperature": "walkers_per_temperature", "--discard": "discard",
            "--bootstrap": "bootstrap", "--seed": "seed", "--estimator": "estimator"}


@pytest.mark.parametrize("options", [
    ["--target-beta", repr(DRIVER_BETA)],
    ["--target-temperature", "300,450.5,800", "--kb", "0.0019872"],
    ["--target-beta", "1.2", "--target-temperature", "350", "--state-bins", "40", "--units", "kJ/mol"],
    ["--target-temperature", "400", "--replicas", "20", "--walkers-per-temperature", "2"],
    ["--target-temperature", "300:400:50", "--discard", "auto", "--bootstrap", "8", "--seed", "5"],
    ["--target-temperature", "300:400:50", "--estimator", "binned"],
    [],
], ids=["driver", "temperatures-kb", "mixed-40-bins-kj", "20-replicas", "range-discard-bootstrap", "binned",
        "no-target"])
def test_json_equals_the_command_lines(cli, options):
    out = subprocess.run([cli, "--data", str(BUNDLED), "--format", "json", *options], check=True,
                         capture_output=True, text=True).stdout
    kwargs = {}
    for name, value in zip(options[::2], options[1::2]):
        key = KEYWORDS[name]
        kwargs[key] = {"nbins": int, "replicas": int, "kb": float, "walkers_per_temperature": int, "bootstrap": int,
                       "seed": int}.get(key, str)(value)
    run = vorpel.load(BUNDLED, replicas=kwargs.pop("replicas", None))
    assert run.analyze(**kwargs).to_json() == out

    # Plain arrays: the same document apart from the names of the inputs.
    expected = json.loads(out)
    expected.pop("inputs")
    got = vorpel.analyze(run.u_kn, run.beta_l, run.temp_index, observable=run.observable, state=run.state,
                         **kwargs).to_dict()
    assert got.pop("inputs") == {"beta": "beta_l", "energies": "u_kn", "temp_index": "temp_index",
                                 "state_index": "state", "observable": "observable", "free_energies": None}
    assert got == expected


def test_an_imported_folder_keeps_its_wrapped_state_bins_as_the_command_line_does(cli, tmp_path):
    folder = tmp_path / "wrapped"
    subprocess.run([cli, "import", "lammps", "--log", str(ROOT / "testdata" / "lammps" / "log.lammps"), "--out",
                    str(folder), "--state", str(ROOT / "testdata" / "lammps" / "log.lammps.%p") + ":Press",
                    "--state-range", "-3:7", "--state-bins", "10", "--periodic"], check=True, capture_output=True)
    out = subprocess.run([cli, "--data", str(folder), "--target-temperature", "0.8", "--format", "json"],
                         check=True, capture_output=True, text=True).stdout
    assert json.loads(out)["pmf_bins"]["periodic"] is True
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vorpel.VorpelWarning)  # few-visit bins, as the program warns
        result = vorpel.load(folder).analyze(target_temperature=0.8)
        assert result.to_json() == out
        # The column the import binned names the plot's state axis, as on the command line.
        assert 'class="axis-x" ' in result.plot() and '>Press</text>' in result.plot()
        coordinate = np.loadtxt(folder / "state.dat").reshape(-1, 4).T
        assert '>Press</text>' not in vorpel.load(folder).analyze(
            target_temperature=0.8, coordinate=coordinate, state_range=(-3, 7), nbins=10).plot()


def test_an_imported_folder_keeps_its_units_as_the_command_line_does(cli, tmp_path):
    # A LAMMPS run in reduced units (kB = 1): a temperature of 0.86 is beta = 1/0.86, not kcal/mol's.
    folder = tmp_path / "imported"
    subprocess.run([cli, "import", "lammps", "--log", str(ROOT / "testdata" / "lammps" / "log.lammps"), "--out",
                    str(folder)], check=True, capture_output=True)
    out = subprocess.run([cli, "--data", str(folder), "--target-temperature", "0.86", "--format", "json"],
                         check=True, capture_output=True, text=True).stdout
    run = vorpel.load(folder)
    assert run.record["units"] == "kT" and run.state is None
    result = run.analyze(target_temperature=0.86)
    assert result.to_json() == out
    assert result.targets[0].target_beta == 1 / 0.86 and result.units == "kT"


def test_plot_and_tables_are_the_command_lines_files(cli, bundled, tmp_path):
    options = ["--target-temperature", "300,500", "--state-range", "-180:180", "--state-bins", "36"]
    subprocess.run([cli, "--data", str(BUNDLED), *options, "--plot", str(tmp_path / "cli.svg"), "--csv-dir",
                    str(tmp_path / "tables"), "--output", str(tmp_path / "report.txt")], check=True)
    result = bundled.analyze(target_temperature=[300, 500], state_range=(-180, 180), nbins=36)
    assert result.plot() == (tmp_path / "cli.svg").read_text()
    result.plot(tmp_path / "python.svg")
    assert (tmp_path / "python.svg").read_bytes() == (tmp_path / "cli.svg").read_bytes()
    tables = result.tables()
    assert sorted(tables) == sorted(p.name for p in (tmp_path / "tables").iterdir())
    for name, text in tables.items():
        assert text == (tmp_path / "tables" / name).read_text(), name
    with pytest.raises(vorpel.InputError, match="extension names the format"):
        result.plot(tmp_path / "plot.gif")


def test_attributes_hold_the_dicts_numbers_with_inf_and_nan(bundled):
    # Only 36 bins are visited: 40 bins leave four empty ones, +inf and NaN (null in the JSON).
    result = bundled.analyze(target_temperature=[300, 600], nbins=40)
    document = result.to_dict()
    assert [t.temperature for t in result.targets] == [300.0, 600.0]
    for target, entry in zip(result.targets, document["targets"]):
        assert entry["target_beta"] == target.target_beta
        assert np.isposinf(target.F_i[36:]).all() and np.isnan(target.dF_i[36:]).all()
        assert entry["pmf"]["F_i"] == [x if math.isfinite(x) else None for x in target.F_i.tolist()]
        assert entry["pmf"]["dF_i"] == [x if math.isfinite(x) else None for x in target.dF_i.tolist()]
        # Each Value holds the numbers the document stores under that result's own keys.
        for name, (key, error_key) in OLD_KEYS.items():
            assert tuple(getattr(target, name)) == (entry[name][key], entry[name][error_key])
    assert document["free_energies"]["f_l"] == result.f_l.tolist()
    assert document["free_energies"]["df_l"] == result.df_l.tolist() and result.df_l[0] == 0
    assert (result.units, result.kb) == (document["units"], document["kb"]) == ("kcal/mol", 0.0019872042586408316)
    # Every other entry of the document, by its name.
    assert result.sizes == document["sizes"] and result.targets[1].extrapolated == document["targets"][1]["extrapolated"]
    with pytest.raises(AttributeError):
        result.targets[0].no_such_result


# The JSON document's keys of every value-and-error result of a target.
OLD_KEYS = {"expectation": ("A", "dA"), "energy": ("mean", "error"), "heat_capacity": ("value", "error"),
            "free_energy": ("f", "error")}


def test_results_are_values_and_their_old_keys_answer_with_a_warning(bundled):
    target = bundled.analyze(target_temperature=300).targets[0]
    assert (target.A, target.dA) == target.expectation
    for name, (key, error_key) in OLD_KEYS.items():
        result = getattr(target, name)
        assert isinstance(result, vorpel.Value) and repr(result).startswith("Value(value=")
        value, error = result
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # the tuple's own use warns of nothing
            assert (result.value, result.error) == (value, error) == (result[0], result[-1])
            assert len(result) == 2 and value in result
            assert pickle.loads(pickle.dumps(result)) == result
        with pytest.warns(DeprecationWarning, match="use .value and .error"):
            assert (result[key], result[error_key]) == (value, error)
        with pytest.warns(DeprecationWarning):
            assert dict(result) == {key: value, error_key: error} and key in result and "A_exact" not in result
        with pytest.warns(DeprecationWarning), pytest.raises(KeyError):
            result["no_such_key"]
    assert vorpel.Value(1.0, 2.0) == (1.0, 2.0)


def test_missing_inputs_give_none_and_say_what_was_skipped(bundled):
    result = vorpel.analyze(bundled.u_kn, bundled.beta_l, bundled.temp_index, target_beta=1.0)
    target = result.targets[0]
    assert (target.A, target.dA, target.F_i, target.dF_i) == (None, None, None, None)
    assert result.nbins is None
    assert [s.split(":")[0] for s in result.skipped] == ["the potential of mean force", "the expectation"]
    assert vorpel.analyze(bundled.u_kn, bundled.beta_l, bundled.temp_index).targets == []


def test_provided_free_energies_as_the_command_line_uses_them(cli, bundled, tmp_path):
    f_l = bundled.analyze().f_l + 0.001  # not the solver's own values
    (tmp_path / "f_l.dat").write_text(" ".join(repr(x) for x in f_l.tolist()))
    out = subprocess.run([cli, "--data", str(BUNDLED), "--free-energies", str(tmp_path / "f_l.dat"), "--format",
                          "json", "--target-beta", "1.5"], check=True, capture_output=True, text=True).stdout
    expected = json.loads(out)
    result = bundled.analyze(target_beta=1.5, free_energies=f_l)
    got = result.to_dict()
    assert got.pop("inputs")["free_energies"] == "free_energies"
    expected.pop("inputs")
    assert got == expected
    assert result.convergence == vorpel.Convergence(True, None, 0, None)
    assert same_bits(result.f_l, f_l)


def layouts(run):
    """The bundled arrays in other memory orders and dtypes that hold the same values."""
    u, l, s, a = run.u_kn, run.temp_index, run.state, run.observable
    return {
        "fortran-float64-int32": (u, l, s, a),
        "c-order": (np.ascontiguousarray(u), np.ascontiguousarray(l), np.ascontiguousarray(s),
                    np.ascontiguousarray(a)),
        "int64-uint8-indices": (u, l.astype(np.int64), s.astype(np.uint8), a),
        "float-indices-lists": (u.tolist(), l.astype(float), s.tolist(), a.tolist()),
        "strided-views": (np.repeat(u, 2, axis=1)[:, ::2], np.repeat(l, 2, axis=0)[::2],
                          np.repeat(s, 2, axis=1)[:, ::2], np.repeat(a, 2, axis=0)[::2]),
        "longdouble-energies": (u.astype(np.longdouble), l, s, a.astype(np.longdouble)),
    }


def test_every_layout_and_dtype_gives_the_same_bits(bundled):
    results = {}
    loaded = bundled.u_kn.copy()
    for name, (u, l, s, a) in layouts(bundled).items():
        given = np.array(u, copy=True)
        result = vorpel.analyze(u, bundled.beta_l, l, observable=a, state=s, target_beta=DRIVER_BETA)
        results[name] = result.to_dict()
        # The analysis works in the energies only where they are the package's own conversion.
        assert np.array_equal(np.asarray(u), given), name
    reference = results.pop("fortran-float64-int32")
    for name, document in results.items():
        assert document == reference, name
    loaded_document = bundled.analyze(target_beta=DRIVER_BETA).to_dict()
    assert loaded_document.pop("inputs") != reference.pop("inputs")  # the files' paths
    assert loaded_document == reference
    assert np.array_equal(bundled.u_kn, loaded)


def test_fortran_float64_inputs_are_not_copied(bundled):
    u = bundled.u_kn
    assert u.flags.f_contiguous and u.dtype == np.float64
    assert vorpel._reals_kn(u, "u_kn") is u
    assert np.shares_memory(vorpel._flat(u), u)  # what the engine is handed
    c_order = np.ascontiguousarray(u)
    assert not np.shares_memory(vorpel._reals_kn(c_order, "u_kn"), c_order)


def test_npy_and_gzip_files_give_the_text_files_bits(cli, bundled, data_copy):
    import gzip

    # Energies as a C-order [K, N] .npy, indices as an int64 Fortran-order one, the observable gzipped.
    for name in ("energies", "temp_index", "end-to-end-dist"):
        (data_copy / f"{name}.dat").unlink()
    np.save(data_copy / "energies.npy", np.ascontiguousarray(bundled.u_kn))
    np.save(data_copy / "temp_index.npy", np.asfortranarray(bundled.temp_index + 1, dtype=np.int64))
    with gzip.open(data_copy / "end-to-end-dist.dat.gz", "wt") as f:
        f.write((BUNDLED / "end-to-end-dist.dat").read_text())
    run = vorpel.load(data_copy)
    for name in ("beta_l", "u_kn", "temp_index", "state", "observable"):
        assert getattr(run, name).tobytes(order="F") == getattr(bundled, name).tobytes(order="F"), name
    out = subprocess.run([cli, "--data", str(data_copy), "--target-beta", "1.5", "--format", "json"], check=True,
                         capture_output=True, text=True).stdout
    assert run.analyze(target_beta=1.5).to_json() == out


def test_reading_threads_change_no_value():
    one, many = vorpel.load(BUNDLED, threads=1), vorpel.load(BUNDLED, threads=5)
    for name in ("beta_l", "u_kn", "temp_index", "state", "observable"):
        assert getattr(one, name).tobytes() == getattr(many, name).tobytes(), name


@pytest.mark.parametrize("threads", [1, 2, 7])
def test_thread_counts_give_the_same_bits(bundled, threads):
    reference = bundled.analyze(target_temperature=[300, 500], threads=1).to_json()
    assert bundled.analyze(target_temperature=[300, 500], threads=threads).to_json() == reference


def test_two_analyses_in_two_python_threads(bundled):
    # Different data in each thread: the bundled run, and its first half of the snapshots.
    half = vorpel.Run(bundled.beta_l, bundled.u_kn[:, :5000], bundled.temp_index[:, :5000],
                      bundled.state[:, :5000], bundled.observable[:, :5000])
    jobs = {"whole": (bundled, DRIVER_BETA), "half": (half, 1.2)}
    expected = {name: run.analyze(target_beta=beta, threads=1).to_dict() for name, (run, beta) in jobs.items()}
    got, failures = {}, []

    def work(name):
        run, beta = jobs[name]
        try:
            for _ in range(3):
                document = run.analyze(target_beta=beta, threads=3).to_dict()
                assert document == expected[name]
            got[name] = document
        except Exception as error:  # reported by the main thread
            failures.append((name, error))

    workers = [threading.Thread(target=work, args=(name,)) for name in jobs]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert failures == []
    assert got.keys() == expected.keys()
    assert expected["whole"] != expected["half"]


def test_nothing_is_printed_unless_asked(bundled, capfd):
    bundled.analyze(target_beta=DRIVER_BETA)
    assert capfd.readouterr() == ("", "")
    result = bundled.analyze(target_beta=DRIVER_BETA, progress=True)
    out, err = capfd.readouterr()
    assert out == result.report and err == ""


def test_progress_callable_sees_each_line_and_its_failure_is_raised(bundled):
    lines = []
    result = bundled.analyze(target_beta=DRIVER_BETA, progress=lines.append)
    assert "".join(lines) == result.report
    assert all(line.count("\n") == 1 and line.endswith("\n") for line in lines)

    calls = []

    def fails(line):
        calls.append(line)
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        bundled.analyze(target_beta=DRIVER_BETA, progress=fails)
    assert calls == lines[:1]  # not called again after it failed
    assert bundled.analyze(target_beta=DRIVER_BETA).to_json() == result.to_json()


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts the process's threads in /proc")
@pytest.mark.parametrize("kwargs", [dict(target_beta=DRIVER_BETA), dict(target_temperature="150:180:15", nbins=40),
                                    dict(target_beta=DRIVER_BETA, estimator="binned", discard="auto")])
def test_progress_lines_arrive_while_the_analysis_runs(bundled, kwargs):
    # The head of the report and the engine's lines come while the analysis's own thread still runs
    # (one thread more than before the call), the rest once it has ended; together, the report.
    bundled.analyze(threads=1, **kwargs)  # any pool an analysis keeps idle afterwards exists already
    threads = lambda: len(os.listdir("/proc/self/task"))
    before, seen = threads(), []
    result = bundled.analyze(threads=1, progress=lambda line: seen.append((threads(), line)), **kwargs)
    assert "".join(line for _, line in seen) == result.report
    live = [line for count, line in seen if count == before + 1]
    assert live and all(count == before for count, _ in seen[len(live):])
    assert "".join(live) == result.report[:len("".join(live))]
    assert any(line.startswith((" Solving", " Computing energy bin")) for line in live), live
