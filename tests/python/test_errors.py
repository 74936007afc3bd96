"""Input the analysis refuses raises InputError (a ValueError) naming the argument or file and the item;
memory exhaustion raises MemoryError; nothing is left half done for the next analysis."""
import subprocess
import sys

import numpy as np
import pytest

import vorpel
from conftest import BUNDLED, DRIVER_BETA


def changed(array, at, value):
    out = np.array(array)
    out[at] = value
    return out


def arrays(run):
    return dict(u_kn=run.u_kn, beta_l=run.beta_l, temp_index=run.temp_index)


# (case, change to the bundled arguments, source, message). Items are [k, n] positions, 0-based.
REFUSED = [
    ("energies-1d", lambda r: dict(u_kn=r.u_kn.ravel()), "u_kn",
     "expected a 2-D array [K, N] (replicas, snapshots), got shape (100000,)"),
    ("index-shape", lambda r: dict(temp_index=r.temp_index[:, :10]), "temp_index",
     "shape (10, 10) differs from u_kn's (K, N) = (10, 10000)"),
    ("temperature-index-L", lambda r: dict(temp_index=changed(r.temp_index, (3, 7), 10)), "temp_index",
     "Temperature index 10 of item [3, 7] lies outside 0..9"),
    ("temperature-index-negative", lambda r: dict(temp_index=changed(r.temp_index, (0, 2), -1)), "temp_index",
     "Temperature index -1 of item [0, 2] lies outside 0..9"),
    ("first-offender-in-snapshot-order", lambda r: dict(temp_index=changed(changed(r.temp_index, (9, 4), 99),
                                                                          (0, 5), 99)),
     "temp_index", "Temperature index 99 of item [9, 4] lies outside 0..9"),
    ("index-not-integral", lambda r: dict(state=changed(r.state.astype(float), (1, 1), 2.5)), "state",
     "State index 2.5 of item [1, 1] is not an integer"),
    ("state-beyond-nbins", lambda r: dict(state=r.state, nbins=30), "state",
     "State index 34 of item [1, 0] lies outside 0..29"),
    ("nbins-without-state", lambda r: dict(nbins=30), "nbins", "given without state indices (state=...)"),
    ("nbins-zero", lambda r: dict(state=r.state, nbins=0), "nbins", "expected at least 1 state bin, got 0"),
    ("energy-nan", lambda r: dict(u_kn=changed(r.u_kn, (2, 5), np.nan)), "u_kn",
     "Energy of item [2, 5] is not finite: nan"),
    ("energy-inf", lambda r: dict(u_kn=changed(r.u_kn, (0, 0), -np.inf)), "u_kn",
     "Energy of item [0, 0] is not finite: -inf"),
    ("beta-negative", lambda r: dict(beta_l=changed(r.beta_l, 4, -1.0)), "beta_l",
     "inverse temperature of item [4] is not a positive finite number: -1.0"),
    ("beta-2d", lambda r: dict(beta_l=r.beta_l[None]), "beta_l", "expected a 1-D array, got shape (1, 10)"),
    ("boolean-energies", lambda r: dict(u_kn=r.u_kn > 5), "u_kn", "expected an array of real numbers, got dtype bool"),
    ("complex-energies", lambda r: dict(u_kn=r.u_kn.astype(complex)), "u_kn",
     "expected an array of real numbers, got dtype complex128"),
    ("text-indices", lambda r: dict(temp_index=r.temp_index.astype(str)), "temp_index",
     "expected an array of real numbers, got dtype <U11"),
    ("int64-beyond-2**53", lambda r: dict(observable=np.full(r.u_kn.shape, 2**60 + 1)), "observable",
     "int64 value 1152921504606846977 does not convert exactly to float64"),
    ("no-snapshots", lambda r: dict(u_kn=r.u_kn[:, :0], temp_index=r.temp_index[:, :0]), "u_kn",
     "holds no energies"),
    ("free-energies-length", lambda r: dict(free_energies=[0.0, 1.0]), "free_energies",
     "holds 2 values, expected L = 10"),
    ("target-text", lambda r: dict(target_temperature="abc"), "target_temperature",
     '"abc" is not a positive finite number'),
    ("target-negative", lambda r: dict(target_beta=[1.0, -1]), "target_beta", '"-1.0" is not a positive finite number'),
    ("target-empty-list", lambda r: dict(target_beta=[]), "target_beta",
     "expected a number or a non-empty list of numbers, got []"),
    ("kb-zero", lambda r: dict(kb=0.0, target_temperature=300), "kb", '"0.0" is not a positive finite number'),
    ("threads-negative", lambda r: dict(threads=-1), "threads", "expected a count (an integer >= 0), got -1"),
    ("threads-beyond-32-bits", lambda r: dict(threads=2**40), "threads",
     "expected a count of at most 2147483647, got 1099511627776"),
    ("nbins-beyond-32-bits", lambda r: dict(state=r.state, nbins=2**31), "nbins",
     "expected a count of at most 2147483647, got 2147483648"),
    ("nbins-beyond-the-snapshots", lambda r: dict(state=r.state, nbins=2**31 - 1), "nbins",
     "2147483647 state bins are more than the K*N = 100000 snapshots can fill: every bin beyond them stays empty"),
    ("beta-empty", lambda r: dict(beta_l=r.beta_l[:0]), "beta_l", "holds no inverse temperatures"),
    ("progress-a-number", lambda r: dict(progress=5), "progress", "expected True, False or a callable, got 5"),
    ("walkers-times-L-beyond-32-bits", lambda r: dict(walkers_per_temperature=2**31 - 1), "walkers_per_temperature",
     "2147483647 walkers at each of the L = 10 temperatures make K = 21474836470 replicas, more than 2147483647"),
]


@pytest.mark.parametrize("change, source, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_input_names_the_argument_and_item(bundled, change, source, message):
    kwargs = arrays(bundled)
    kwargs.update(change(bundled))
    with pytest.raises(vorpel.InputError) as caught:
        vorpel.analyze(kwargs.pop("u_kn"), kwargs.pop("beta_l"), kwargs.pop("temp_index"), **kwargs)
    assert (caught.value.source, caught.value.message) == (source, message)
    assert isinstance(caught.value, ValueError) and str(caught.value) == f"{source}: {message}"


def test_a_refused_analysis_leaves_the_next_one_intact(bundled):
    expected = bundled.analyze(target_beta=DRIVER_BETA).to_json()
    with pytest.raises(ValueError):
        # Refused inside the engine layer, after the arrays were handed over.
        bundled.analyze(target_beta=DRIVER_BETA, free_energies=[0.0])
    assert bundled.analyze(target_beta=DRIVER_BETA).to_json() == expected


def test_load_errors_name_the_file(data_copy):
    with pytest.raises(FileNotFoundError) as caught:
        vorpel.load(data_copy / "absent")
    assert caught.value.filename == str(data_copy / "absent")

    (data_copy / "temp_index.dat").unlink()
    with pytest.raises(FileNotFoundError) as caught:
        vorpel.load(data_copy)
    assert caught.value.filename == str(data_copy / "temp_index.dat")

    (data_copy / "temp_index.dat").write_text("1 2 x 4\n")
    with pytest.raises(vorpel.InputError) as caught:
        vorpel.load(data_copy)
    assert str(caught.value).startswith(str(data_copy / "temp_index.dat"))
    assert "item 3" in str(caught.value) and "Bad integer" in caught.value.message

    with pytest.raises(vorpel.InputError) as caught:
        vorpel.load(BUNDLED, replicas=3)
    assert str(caught.value) == (f"{BUNDLED / 'energies.dat'}: holds 100000 values, not a whole number of "
                                 "snapshots of K = 3 replicas")


def test_load_refuses_an_array_file_of_other_rows(data_copy):
    run = vorpel.load(data_copy)
    (data_copy / "temp_index.dat").unlink()
    np.save(data_copy / "temp_index.npy", (run.temp_index + 1).reshape(5, 20000))
    with pytest.raises(vorpel.InputError) as caught:
        vorpel.load(data_copy)
    assert str(caught.value) == (f"{data_copy / 'temp_index.npy'}: is a [5, 20000] array (replica, snapshot), "
                                 "but the run has K = 10 replicas")

    # Saved snapshot-major, as the text files are laid out: the message says to transpose.
    np.save(data_copy / "temp_index.npy", (run.temp_index + 1).T)
    with pytest.raises(vorpel.InputError) as caught:
        vorpel.load(data_copy)
    assert str(caught.value) == (f"{data_copy / 'temp_index.npy'}: is a [10000, 10] array (replica, snapshot), "
                                 "but the run has K = 10 replicas (transposed? save it as [K, N])")


def test_load_without_the_optional_files(data_copy):
    (data_copy / "psi_state.dat").unlink()
    (data_copy / "end-to-end-dist.dat").unlink()
    run = vorpel.load(data_copy)
    assert run.state is None and run.observable is None
    assert run.u_kn.shape == (10, 10000) and run.temp_index.min() == 0 and run.temp_index.max() == 9


def test_memory_exhaustion_raises_memory_error():
    # A child process with its address space capped: the potentials of mean force of 201 targets over
    # 100000 state bins (as many as K*N, so not refused beforehand) need gigabytes.
    code = f"""
import resource, vorpel
run = vorpel.load({str(BUNDLED)!r})
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.RLIM_INFINITY))
try:
    run.analyze(target_beta="1:2:0.005", nbins=100000, threads=1)
except MemoryError as error:
    print("MemoryError:", error)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    # The engine's "Memory allocation failed", or NumPy's when the results' arrays are what does not fit.
    assert out.stdout.startswith("MemoryError: ") and len(out.stdout) > len("MemoryError: \n"), out.stderr


def test_arrays_are_checked_as_a_replica_exchange_layout(bundled):
    # A repeated temperature in one snapshot, as a transposed array or a wrong replica count gives.
    temp_index = changed(bundled.temp_index, (1, 0), bundled.temp_index[0, 0])
    with pytest.raises(vorpel.InputError) as caught:
        vorpel.analyze(bundled.u_kn, bundled.beta_l, temp_index)
    assert caught.value.source == "temp_index"
    # Counted from 0, as the arrays are, and without the text files' hints.
    assert caught.value.message.startswith(f"snapshot 0 holds temperature index {bundled.temp_index[0, 0]} "
                                           "twice, at replica 0 and at replica 1 (item [1, 0]): a replica-exchange "
                                           "run has one walker at each temperature, so every snapshot is a "
                                           "permutation of 0..9. Arrays reshaped")
    assert caught.value.message.endswith("give replica_exchange=False")  # the keyword, not the option
    # Runs that are not replica exchange are taken as they are.
    assert vorpel.analyze(bundled.u_kn, bundled.beta_l, temp_index, replica_exchange=False).f_l.shape == (10,)


@pytest.mark.parametrize("text, message", [
    ('{"units": "kJ/mol", "kb": 0.008314, "state_bins": 12.7}',
     '"state_bins" is 12.7, not an integer from 1 to 2147483647'),
    ('{"units": "kJ/mol", "kb": "0.008314"}', '"kb" is "0.008314", not a positive number'),
    ('{"version": 3, "units": "kJ/mol", "kb": 0.008314}',
     "is a run record of version 3; this vorpel reads version 1 (import the run again, or use the vorpel that "
     "wrote it)"),
    ('{"units": "kT", "kb": 1}\x00\x01', "holds a NUL byte at offset 24: binary data, not JSON text"),
    ('{"units": "kT", "kb": 1} {}', "is not a JSON document: parse error at line 1, column 26: syntax error while "
                                     "parsing value - unexpected '{'; expected end of input"),
])
def test_load_checks_run_json(data_copy, text, message):
    (data_copy / "run.json").write_text(text)
    with pytest.raises(vorpel.InputError) as caught:
        vorpel.load(data_copy)
    assert (caught.value.source, caught.value.message) == (str(data_copy / "run.json"), message)


def test_load_reads_run_json_with_crlf_and_refuses_a_folder(data_copy):
    (data_copy / "run.json").write_bytes(b'{\r\n  "kb": 1,\r\n  "units": "kT"\r\n}\r\n')
    assert vorpel.load(data_copy).record == {"kb": 1, "units": "kT"}
    (data_copy / "run.json").unlink()
    (data_copy / "run.json").mkdir()
    with pytest.raises(vorpel.InputError) as caught:
        vorpel.load(data_copy)
    assert caught.value.message == "is a folder, not a run record (from vorpel import)"
