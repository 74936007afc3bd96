"""vorpel: weighted-histogram analysis of parallel-tempering runs, corrected for time correlation.

    import vorpel
    run = vorpel.load("testdata/by-replica")
    result = run.analyze(target_temperature=300)
    result.f_l, result.targets[0].A, result.targets[0].dA, result.targets[0].F_i

Arrays follow NumPy's (and pymbar's) conventions: per-snapshot arrays are [K, N] (replica, snapshot),
and temperature and state indices count from 0. The numbers are the bits the `vorpel` program prints
for the same data, for every thread count.
"""
from __future__ import annotations

import errno
import functools
import json
import os
import re
import sys
import warnings as _warnings
from dataclasses import dataclass, field
from typing import Callable, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _vorpel

__all__ = ["load", "analyze", "Run", "Result", "Target", "Value", "Convergence", "InputError", "VorpelWarning"]

try:
    from importlib.metadata import version as _version

    __version__ = _version("vorpel")
except Exception:  # run from a source tree without installed metadata
    __version__ = "unknown"

ArrayLike = Union[np.ndarray, Sequence]


class InputError(ValueError):
    """Input the analysis refuses. `source` names what is wrong (a file, an array such as "u_kn", or an
    argument such as "target_temperature"); `message` says what, in the command line's words."""

    def __init__(self, source: str, message: str):
        super().__init__(f"{source}: {message}" if source else message)
        self.source = source
        self.message = message


class VorpelWarning(UserWarning):
    """What makes an analysis's results doubtful (a target outside the sampled temperatures, a walker
    that looks stuck, poor overlap, a solve that did not converge, ...). Every warning of the command
    line's report is issued as one, once per analysis, and stays in `Result.warnings`;
    `warnings.simplefilter("error", vorpel.VorpelWarning)` (or python -W error) makes them exceptions."""


Targets = Union[None, float, str, Sequence[float]]


class Value(NamedTuple):
    """A result and its uncertainty (one standard error): `value`, `error`. A tuple, so
    `value, error = target.energy` unpacks it."""

    value: float
    error: float

    def __repr__(self):
        return f"Value(value={self.value!r}, error={self.error!r})"


class _Keyed(Value):
    """A Value that still answers the dictionary keys of earlier versions (expectation["A"], ["dA"];
    energy["mean"], heat_capacity["value"], free_energy["f"], and their ["error"]), each time with a
    DeprecationWarning. The JSON document keeps those keys."""

    __slots__ = ()
    _keys = ("value", "error")

    def _dict(self):
        _warnings.warn(f"this result is a vorpel.Value: use .value and .error, not the keys {self._keys}",
                       DeprecationWarning, stacklevel=3)
        return dict(zip(self._keys, self))

    def __getitem__(self, index):
        return tuple.__getitem__(self, index) if not isinstance(index, str) else self._dict()[index]

    def __contains__(self, item):
        return tuple.__contains__(self, item) if not isinstance(item, str) else item in self._dict()

    def get(self, key, default=None):
        return self._dict().get(key, default)

    def keys(self):
        return self._dict().keys()

    def values(self):
        return self._dict().values()

    def items(self):
        return self._dict().items()


class _Expectation(_Keyed):
    __slots__ = ()
    _keys = ("A", "dA")


class _Energy(_Keyed):
    __slots__ = ()
    _keys = ("mean", "error")


class _HeatCapacity(_Keyed):
    __slots__ = ()
    _keys = ("value", "error")


class _FreeEnergy(_Keyed):
    __slots__ = ()
    _keys = ("f", "error")


@dataclass(frozen=True, eq=False)  # arrays have no single truth value
class Target:
    """The results at one target inverse temperature.

    F_i and dF_i (NumPy arrays, one value per state bin) are the potential of mean force in energy units
    with its lowest bin at 0, and its uncertainty; a bin no snapshot visits has F_i = +inf and
    dF_i = NaN. expectation is the observable's expectation and uncertainty as a Value (.value, .error),
    also as the numbers A and dA. Results without their input (no observable, no state indices) are
    None. From the energies alone, each a Value: energy, the mean potential energy <U>; heat_capacity,
    C_v/k_B = beta^2 (<U^2> - <U>^2); and free_energy, the dimensionless f(target) - f_1. Every further
    result the command line gives for a target is an attribute by its JSON name, as in to_dict().
    """

    target_beta: float
    temperature: Optional[float]
    expectation: Optional[Value]
    F_i: Optional[np.ndarray]
    dF_i: Optional[np.ndarray]
    energy: Value
    heat_capacity: Value
    free_energy: Value
    _grids: dict = field(default_factory=dict, repr=False, compare=False)  # F_xy, dF_xy of a surface
    _entry: Callable[[], dict] = field(default=dict, repr=False, compare=False)  # its document entry, on demand

    @property
    def A(self) -> Optional[float]:
        return None if self.expectation is None else self.expectation.value

    @property
    def dA(self) -> Optional[float]:
        return None if self.expectation is None else self.expectation.error

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        grids = self.__dict__.get("_grids", {})
        if name in grids:
            return grids[name]
        entry = self.__dict__.get("_entry", dict)()
        if name in entry:
            return entry[name]
        raise AttributeError(f"'Target' object has no attribute {name!r}")


@dataclass(frozen=True)
class Convergence:
    """How the free energies were obtained: the solver's iterations and its last change, or provided."""

    provided: bool
    converged: Optional[bool]
    iterations: int
    max_delta: Optional[float]


class Result:
    """Everything one analysis computed. `to_dict()` is the JSON document of `vorpel --format json`; its
    entries beyond the attributes set here are attributes too, by their JSON names."""

    def __init__(self, analysis, hints=()):
        self._analysis = analysis
        self._hints = list(hints)  # warnings only a call here can earn, before the command line's
        self.K, self.N, self.L = analysis.K, analysis.N, analysis.L
        self.nbins = analysis.nbins if analysis.nbins > 0 else None
        self.beta_l = _readonly(analysis.beta_l)
        self.f_l = _readonly(analysis.f_l)
        self.df_l = _readonly(analysis.df_l)  # uncertainty of f_l - f_1 (df_l[0] = 0)
        provided = analysis.provided_f_l
        self.convergence = Convergence(provided, None if provided else analysis.converged, analysis.iterations,
                                       None if provided else analysis.max_delta)
        self._document = None  # the JSON document's structure, made when an attribute of it is asked for
        targets = [_target_fields(t) for t in analysis.targets]
        grids = [{} for _ in targets]
        if analysis.surface_bins is not None:
            # A surface's F and dF as [NX, NY] arrays, F_xy[ix, iy], infinities and NaN kept.
            shape = analysis.surface_bins[::-1]
            for t, grid in zip(targets, grids):
                grid["F_xy"] = _readonly(t["F_i"].reshape(shape).T)
                grid["dF_xy"] = _readonly(t["dF_i"].reshape(shape).T)
        self.targets = [Target(**t, _grids=grid, _entry=functools.partial(self._target_entry, j))
                        for j, (t, grid) in enumerate(zip(targets, grids))]
        self.units = analysis.units  # of the energies, e.g. "kcal/mol"
        self.kb = analysis.kb  # Boltzmann's constant in them (temperatures -> betas)
        self.skipped = [_python_terms(reason) for reason in analysis.skipped]
        self.report = analysis.report

    def __getattr__(self, name):
        # Every further result of the JSON document by its name (e.g. result.free_energies).
        document = self._whole_document() if "_analysis" in self.__dict__ and not name.startswith("__") else {}
        if name in document:
            return document[name]
        raise AttributeError(f"'Result' object has no attribute {name!r}")

    def _whole_document(self):
        if self._document is None:
            self._document = self.to_dict()
        return self._document

    def _target_entry(self, j):
        return self._whole_document()["targets"][j]

    def to_dict(self) -> dict:
        """The command line's JSON structure; non-finite numbers are None, as JSON's null. Made from the
        results themselves (no JSON text): json.loads(to_json()) is the same, but for "warnings", which
        are in this package's terms (keywords for options), as warnings.warn gives them."""
        document = self._analysis.document()
        document["warnings"] = self._hints + [_python_terms(_python_places(_python_bins(message), self.K))
                                              for message in document["warnings"]]
        return document

    def to_json(self) -> str:
        """The document `vorpel --format json` writes, byte for byte."""
        return self._analysis.json()

    def to_pandas(self) -> dict:
        """The results as pandas DataFrames (pandas is needed only here), by name:
        "free_energies" (index l = 1..L: beta, temperature, f_l, df_l, df_l_bootstrap), "targets" (index
        target = 1..: target_beta, temperature, A, dA, and energy, heat_capacity, free_energy with their
        *_error, then dA_bootstrap and the *_error_bootstrap of the three) and "pmf" (one row per target
        and state bin: target, target_beta, temperature, bin, F_i, dF_i, dF_i_bootstrap,
        dF_i_lowest_bootstrap; no rows without state indices). The columns are those of the CSV tables;
        the bootstrap's are NaN without one. Temperatures of beta targets are 1/(kb beta); infinities and
        NaN are kept."""
        import pandas as pd

        document = self._whole_document()
        boot = document["free_energies"]["bootstrap"]
        free = pd.DataFrame({"beta": self.beta_l, "temperature": 1.0 / (self.kb * self.beta_l), "f_l": self.f_l,
                             "df_l": self.df_l, "df_l_bootstrap": _reals(boot and boot["df_l"], self.L)},
                            index=pd.RangeIndex(1, self.L + 1, name="l"))
        rows, pmf = [], []
        for j, (t, entry) in enumerate(zip(self.targets, document["targets"]), start=1):
            temperature = t.temperature if t.temperature is not None else 1.0 / (self.kb * t.target_beta)
            boot = entry["bootstrap"] or {}
            row = {"target": j, "target_beta": t.target_beta, "temperature": temperature,
                   "A": np.nan if t.A is None else t.A, "dA": np.nan if t.dA is None else t.dA}
            for name in ("energy", "heat_capacity", "free_energy"):
                row[name], row[name + "_error"] = getattr(t, name)
            row["dA_bootstrap"] = _reals([(boot.get("expectation") or {}).get("dA")], 1)[0]
            for name in ("energy", "heat_capacity", "free_energy"):
                row[name + "_error_bootstrap"] = _reals([boot[name]["error"] if boot else None], 1)[0]
            rows.append(row)
            if t.F_i is not None:
                bins = boot.get("pmf") or {}
                pmf.append(pd.DataFrame({"target": j, "target_beta": t.target_beta, "temperature": temperature,
                                         "bin": np.arange(1, t.F_i.size + 1), "F_i": t.F_i, "dF_i": t.dF_i,
                                         "dF_i_bootstrap": _reals(bins.get("dF_i"), t.F_i.size),
                                         "dF_i_lowest_bootstrap": _reals(bins.get("dF_i_lowest"), t.F_i.size)}))
        columns = ["target", "target_beta", "temperature", "bin", "F_i", "dF_i", "dF_i_bootstrap",
                   "dF_i_lowest_bootstrap"]
        targets = pd.DataFrame(rows, columns=_TARGET_COLUMNS).set_index("target")
        return {"free_energies": free, "targets": targets,
                "pmf": pd.concat(pmf, ignore_index=True) if pmf else pd.DataFrame(columns=columns)}

    def tables(self) -> dict:
        """The CSV tables `vorpel --csv-dir DIR` writes, by file name: free_energies.csv, targets.csv and
        pmf.csv (pandas.read_csv(io.StringIO(text)) reads each)."""
        return dict(self._analysis.csv_tables())

    def plot(self, path: Union[None, str, os.PathLike] = None) -> Optional[str]:
        """The plot of `vorpel --plot`: the potential of mean force of every target with its error bars
        (against state_range's coordinate when given), and the energy histograms of the temperatures.
        Without a path, the SVG text (IPython.display.SVG shows it); with one, the file, in the format
        its extension names: .svg, .png or .pdf."""
        if path is None:
            return self._analysis.svg()
        path = os.fspath(path)
        extension = os.path.splitext(path)[1].lower()
        if extension == ".svg":
            content = self._analysis.svg().encode()
        elif extension in (".png", ".pdf"):
            content = self._analysis.image(extension[1:])
        else:
            raise InputError("path", f"{path!r}: the extension names the format, .svg, .png or .pdf")
        with open(path, "wb") as f:
            f.write(content)
        return None

    def __repr__(self):
        return (f"<vorpel.Result K={self.K} N={self.N} L={self.L} targets={len(self.targets)}"
                f" iterations={self.convergence.iterations}>")


@dataclass(frozen=True, eq=False)
class Run:
    """The arrays of one run as `load` reads them, with the files they came from and, for a folder
    written by `vorpel import`, its run.json as `record`."""

    beta_l: np.ndarray
    u_kn: np.ndarray
    temp_index: np.ndarray
    state: Optional[np.ndarray]
    observable: Optional[np.ndarray]
    paths: dict = field(default_factory=dict, repr=False)
    record: Optional[dict] = field(default=None, repr=False)
    directory: Optional[str] = field(default=None, repr=False)

    def analyze(self, **options) -> Result:
        """`analyze` on these arrays, as `vorpel --data DIRECTORY` would: errors name the files, and
        run.json's units, kB and state bins apply unless given."""
        return _analyze(self.u_kn, self.beta_l, self.temp_index, options.pop("observable", self.observable),
                        options.pop("state", None if "coordinate" in options else self.state), sources=self.paths,
                        directory=self.directory,
                        **options)


def load(directory: Union[str, os.PathLike], *, replicas: Optional[int] = None, threads: int = 0) -> Run:
    """Reads a run stored as `vorpel --data DIRECTORY` reads it.

    beta.dat (L inverse temperatures), energies.dat, temp_index.dat and, when present, psi_state.dat and
    end-to-end-dist.dat (K*N values each, the K replicas of snapshot 1 first); each may instead be
    NAME.dat.gz or NAME.npy (a [K, N] array, or 1-D in the text's order), as for the command line.
    Returns beta_l (L,), u_kn (K, N), temp_index (K, N), state (K, N) or None and observable (K, N) or
    None, indices counted from 0. K is `replicas`, else the rows of energies stored as a [K, N] array,
    else L (one replica per temperature). A folder written by `vorpel import` holds run.json as well:
    it is `record`, and run.analyze() takes its units, kB and state bins as the command line does.
    threads: the files are parsed on this many threads, 0 for every core (or VORPEL_THREADS when set);
    the values do not depend on it. A missing folder or required file raises FileNotFoundError; a
    malformed file, or sizes that do not fit, InputError (a ValueError) naming the file.
    """
    directory = os.fspath(directory)
    if not os.path.isdir(directory):
        raise FileNotFoundError(errno.ENOENT, "No such folder", directory)
    try:
        raw = _vorpel.read_directory(directory, _count(threads, "threads") or _default_threads())
    except InputError as error:
        if error.message == os.strerror(errno.ENOENT):
            raise FileNotFoundError(errno.ENOENT, error.message, error.source) from None
        raise
    paths, rows = raw["paths"], raw["rows"]
    beta_l = raw["beta_l"]
    if rows["beta_l"] is not None:
        raise InputError(paths["beta_l"], f"is a two-dimensional array with {rows['beta_l']} rows: give one value "
                                          "per temperature as a one-dimensional array")
    # K: as given, else the rows of energies stored as a [K, N] array, else one replica per temperature.
    if replicas is not None:
        K = _count(replicas, "replicas")
    else:
        K = rows["u_kn"] if rows["u_kn"] is not None else len(beta_l)
    count = raw["u_kn"].size
    if K == 0 or count == 0 or count % K != 0:
        what = "holds no energies" if count == 0 else (
            f"holds {count} values, not a whole number of snapshots of K = {K} replicas")
        raise InputError(paths["u_kn"], what)
    N = count // K

    def per_snapshot(name):
        values = raw[name]
        if values is None:
            return None
        if rows[name] is not None and rows[name] != K:
            columns = values.size // max(rows[name], 1)
            hint = " (transposed? save it as [K, N])" if columns == K else ""
            raise InputError(paths[name], f"is a [{rows[name]}, {columns}] array (replica, "
                                          f"snapshot), but the run has K = {K} replicas{hint}")
        if values.size != K * N:
            raise InputError(paths[name], f"holds {values.size} values, expected K*N = {K * N} "
                                          f"(K = {K}, N = {N} from the energies)")
        return values.reshape((K, N), order="F")  # file order is replica fastest: a view, no copy

    u_kn = per_snapshot("u_kn")
    temp_index = per_snapshot("temp_index") - 1
    state = per_snapshot("state")
    if state is not None:
        state = state - 1
    record = None
    record_path = os.path.join(directory, "run.json")
    if os.path.lexists(record_path):
        record = json.loads(_vorpel.read_record(record_path))
    return Run(beta_l, u_kn, temp_index, state, per_snapshot("observable"), dict(paths), record, directory)


def analyze(u_kn: ArrayLike, beta_l: ArrayLike, temp_index: ArrayLike, *, observable: Optional[ArrayLike] = None,
            state: Optional[ArrayLike] = None, nbins: Optional[int] = None, coordinate: Optional[ArrayLike] = None,
            periodic: bool = False, coordinates: Optional[Tuple[ArrayLike, ArrayLike]] = None,
            bins: Optional[Tuple[int, int]] = None,
            ranges: Optional[Tuple[Tuple[float, float], Tuple[float, float]]] = None,
            labels: Optional[Tuple[str, str]] = None, target_beta: Targets = None,
            target_temperature: Targets = None, kb: Optional[float] = None, units: Optional[str] = None,
            free_energies: Optional[ArrayLike] = None, walkers_per_temperature: Optional[int] = None,
            replica_exchange: bool = True, state_range: Optional[Tuple[float, float]] = None,
            discard: Union[None, int, str] = None, bootstrap: Optional[int] = None,
            seed: Optional[int] = None, threads: int = 0,
            progress: Union[bool, Callable[[str], object]] = False, estimator: Optional[str] = None,
            allow_outliers: bool = False, keep_outliers: bool = False, accept_betas: bool = False) -> Result:
    """Free energies of every temperature and, at every target, the observable's expectation and the
    potential of mean force, each with its uncertainty corrected for time correlation.

    u_kn, temp_index, observable, state: [K, N] arrays (replica, snapshot), any memory order; reals of
    any dtype that converts exactly to float64, indices of any integer dtype (or integral floats), each
    copied once when the call starts (another thread may change its arrays meanwhile), counted from 0: temp_index in 0..L-1, state in
    0..nbins-1. beta_l: the L inverse temperatures. nbins: number of state bins, by default the largest
    state index + 1. coordinate: a continuous coordinate of every snapshot ([K, N] reals) instead of
    state, binned into nbins equal bins over state_range (both needed), as the command line's
    --coordinate; periodic: it is an angle, wrapped into [lo, hi) first (--periodic). target_beta, target_temperature: a number, a sequence, or the command line's text
    ("300,350", "300:600:25"); beta = 1/(kb*T). kb, units: as the command line's --kb and --units
    ("kcal/mol", "kJ/mol", "kT"), which set Boltzmann's constant in the energies' units.
    free_energies: L dimensionless free energies to use instead of solving for them.
    walkers_per_temperature, replica_exchange: the layout the temperature indices are checked against,
    as the command line's --walkers-per-temperature W (K = W*L, each temperature W times in every
    snapshot) and --not-replica-exchange (replica_exchange=False: independent runs or simulated
    tempering, no check); by default no temperature repeats within a snapshot. state_range: (lo, hi),
    the coordinate range the state bins divide into equal parts, for the plot and the tables (as
    --state-range LO:HI). discard: drop the first N snapshots of every walker, or "auto" for the number
    the run's health suggests. bootstrap, seed: also estimate every error by a seeded bootstrap of that
    many replicates (moving blocks of each walker's series). threads: 0 (every core, or VORPEL_THREADS
    when set) or a count. Every result is the same bits for every thread count. progress: True prints
    the run's report lines to standard output as they come (the inputs, the run's health and the
    engine's lines while the analysis runs, the rest when it is done); a callable is called with each
    line instead, on the calling thread. estimator: "binless" (the default: every snapshot's own energy, solved to full precision)
    or "binned" (the driver's 100-bin weighted histogram, its bits), as --estimator; allow_outliers: let
    the binned estimator run on energies with outliers (--allow-outliers), which it keeps. keep_outliers:
    keep them in the binless estimate, which by default leaves every energy the outlier warning names out
    of every result (--keep-outliers). accept_betas: take inverse
    temperatures colder than 25 K (reduced: above 20), in beta_l or target_beta, as meant; without it they
    are refused as temperatures given in their place (--accept-betas).

    Raises InputError, a ValueError (wrong shape or dtype, an index out of range, a non-finite energy,
    ...), with the command line's message in this package's terms (keywords for its options, indices
    from 0) led by the argument's name, or MemoryError. Every warning is issued as a VorpelWarning.
    """
    return _analyze(u_kn, beta_l, temp_index, observable, state, nbins=nbins, coordinate=coordinate,
                    periodic=periodic, coordinates=coordinates, bins=bins, ranges=ranges, labels=labels,
                    target_beta=target_beta,
                    target_temperature=target_temperature, kb=kb, units=units, free_energies=free_energies,
                    walkers_per_temperature=walkers_per_temperature, replica_exchange=replica_exchange,
                    state_range=state_range, discard=discard, bootstrap=bootstrap, seed=seed, threads=threads,
                    progress=progress, estimator=estimator, allow_outliers=allow_outliers, keep_outliers=keep_outliers,
                    accept_betas=accept_betas)


def _analyze(u_kn, beta_l, temp_index, observable, state, *, nbins=None, coordinate=None, periodic=False,
             coordinates=None, bins=None, ranges=None, labels=None, target_beta=None,
             target_temperature=None, kb=None, units=None, free_energies=None, walkers_per_temperature=None,
             replica_exchange=True, state_range=None, discard=None, bootstrap=None, seed=None, threads=0,
             progress=False, estimator=None, allow_outliers=False, keep_outliers=False, accept_betas=False,
             sources=None, directory=None):
    names = _source_names(sources or {}, coordinate)
    u, beta, l_kn, psi_kn, a_kn, f_l, nbins, surface = _checked_arrays(
        u_kn, beta_l, temp_index, observable, state, free_energies, nbins, coordinate, periodic, coordinates, bins,
        ranges, labels, state_range, walkers_per_temperature)
    keywords = _keywords(target_beta=target_beta, target_temperature=target_temperature, kb=kb, units=units,
                         walkers_per_temperature=walkers_per_temperature, replica_exchange=replica_exchange,
                         state_range=state_range, discard=discard, bootstrap=bootstrap, seed=seed, surface=surface,
                         periodic=periodic, estimator=estimator, allow_outliers=allow_outliers,
                         keep_outliers=keep_outliers, coordinate=coordinate,
                         accept_betas=accept_betas, threads=threads)
    K, L = u.shape[0], beta.size
    keywords.replicas = K if K != L else None  # as the command line sees it: only where K differs from L
    keywords.state_bins = nbins if surface is None else None
    keywords.directory = directory
    echo = _echo(progress)
    try:
        settings = _vorpel.settings(keywords)
        # Energies converted here (from C order, another type, a list) are the package's own: the
        # analysis keeps its working energies in their place instead of a copy beside them. (A list's
        # values are always copied; asked of one, may_share_memory would convert it all over again.)
        disposable = isinstance(u_kn, (list, tuple)) or not np.may_share_memory(u, u_kn)
        data = _vorpel.run_data(beta, _flat(u), _flat(l_kn), _flat(psi_kn), _flat(a_kn), f_l, names, disposable)
        analysis = _vorpel.analyze(settings, data, echo)
    except InputError as error:
        # The compiled half names an option without its dashes (state_bins for --state-bins).
        option = "--" + error.source.replace("_", "-")
        keyword = _OPTION_KEYWORDS.get(error.source, _OPTION_KEYWORDS.get(option, error.source))
        raise InputError(keyword, _python_items(_python_terms(error.message), error.source, K)) from None
    result = Result(analysis, _state_hints(psi_kn, nbins, names.state))
    for message in result.warnings:  # at the caller's line: analyze() or Run.analyze() called _analyze
        _warnings.warn(message, VorpelWarning, stacklevel=3)
    return result


def _state_hints(psi_kn, nbins, source):
    """Warnings on state indices that only arrays given here can earn: counted from 1, bin 0 stays empty."""
    if psi_kn is None or nbins is not None or source != "state" or psi_kn.min() < 2:
        return []
    return [f"state bin 0 is never entered (the lowest state index is {psi_kn.min() - 1}): state indices count "
            "from 0; if these count from 1, subtract 1 from every one (give nbins= if bin 0 is meant to stay empty)"]


def _source_names(sources, coordinate):
    """What errors name each array: its file when loaded from one, else its argument."""
    names = _vorpel.Sources()
    names.beta_l = sources.get("beta_l", "beta_l")
    names.u_kn = sources.get("u_kn", "u_kn")
    names.temp_index = sources.get("temp_index", "temp_index")
    names.state = "coordinate" if coordinate is not None else (sources.get("state") or "state")
    names.observable = sources.get("observable") or "observable"
    names.free_energies = "free_energies"
    return names


def _checked_arrays(u_kn, beta_l, temp_index, observable, state, free_energies, nbins, coordinate, periodic,
                    coordinates, bins, ranges, labels, state_range, walkers_per_temperature):
    """The arrays in the engine's types and order, each checked as the command line checks its file; the
    state bins of a coordinate or a surface binned here; nbins and the surface's grid (or None)."""
    u = _finite(_reals_kn(u_kn, "u_kn"), "u_kn", "Energy")
    K, N = u.shape
    beta = _reals_1d(beta_l, "beta_l")
    L = beta.size
    if L == 0:
        raise InputError("beta_l", "holds no inverse temperatures")
    usable = np.isfinite(beta) & (beta > 0)
    if not usable.all():
        j = int(np.flatnonzero(~usable)[0])
        raise InputError("beta_l", f"inverse temperature of item [{j}] is not a positive finite number: {beta[j]!r}")
    if walkers_per_temperature is None and K != L and N == L:
        raise InputError("u_kn", f"shape {u.shape} reads as K = {K} replicas of N = {N} snapshots for L = {L} "
                                 f"temperatures: transposed? give [K, N] (replica, snapshot), e.g. u_kn.T")
    l_kn = _indices_kn(temp_index, "temp_index", (K, N), "Temperature index", L)
    surface = None
    if coordinates is not None:
        if coordinate is not None or nbins is not None:
            raise InputError("coordinates", "given with coordinate or nbins (bins=(NX, NY) gives the surface's bins)")
        state, nbins, surface = _surface_bins(coordinates, (K, N), bins, ranges, labels, periodic, state)
    elif coordinate is not None:
        state = _coordinate_bins(coordinate, (K, N), nbins, state, state_range, periodic)
    elif periodic:
        raise InputError("periodic", "wraps a coordinate, and none is given (coordinate=...)")
    psi_kn = None
    if state is not None:
        if nbins is not None and _count(nbins, "nbins") == 0:
            raise InputError("nbins", "expected at least 1 state bin, got 0")
        psi_kn = _indices_kn(state, "state", (K, N), "State index", nbins)
    elif nbins is not None:
        raise InputError("nbins", "given without state indices (state=...)")
    a_kn = None if observable is None else _finite(_reals_kn(observable, "observable", (K, N)), "observable",
                                                   "Observable")
    f_l = None if free_energies is None else _reals_1d(free_energies, "free_energies")
    return u, beta, l_kn, psi_kn, a_kn, f_l, nbins, surface


def _keywords(*, target_beta, target_temperature, kb, units, walkers_per_temperature, replica_exchange, state_range,
              discard, bootstrap, seed, surface, periodic, estimator, allow_outliers, keep_outliers, coordinate,
              accept_betas, threads):
    """The keywords for the compiled half, each value checked and as the command line's text where it
    parses one."""
    keywords = _vorpel.Keywords()
    for name, value in (("target_beta", target_beta), ("target_temperature", target_temperature)):
        if value is not None:
            setattr(keywords, name, _targets_text(value, name))
    if kb is not None:
        keywords.kb = _real_text(kb, "kb")
    if units is not None:
        keywords.units = str(units)
    if walkers_per_temperature is not None:
        keywords.walkers_per_temperature = _count(walkers_per_temperature, "walkers_per_temperature")
    keywords.replica_exchange = bool(replica_exchange)
    if state_range is not None:
        try:
            lo, hi = state_range
        except (TypeError, ValueError):
            raise InputError("state_range", f"expected (lo, hi), got {state_range!r}") from None
        keywords.state_range = f"{_real_text(lo, 'state_range')}:{_real_text(hi, 'state_range')}"
    if discard == "auto":
        keywords.discard_auto = True
    elif discard is not None:
        keywords.discard = _count(discard, "discard")
    if bootstrap is not None:
        keywords.bootstrap = _count(bootstrap, "bootstrap")
    if seed is not None:
        keywords.seed = _count(seed, "seed")
    if surface is not None:  # its bins are the state bins; a single coordinate was binned here already
        keywords.set_surface(*surface)
        keywords.periodic = bool(periodic)
    if estimator is not None:
        if estimator not in ("binless", "binned"):
            raise InputError("estimator", f"expected 'binless' or 'binned', got {estimator!r}")
        keywords.estimator = estimator
    keywords.allow_outliers = bool(allow_outliers)
    keywords.keep_outliers = bool(keep_outliers)
    keywords.coordinate = coordinate is not None
    keywords.coordinate_periodic = coordinate is not None and bool(periodic)
    keywords.accept_betas = bool(accept_betas)
    threads = _count(threads, "threads")
    keywords.threads = threads if threads > 0 else None
    return keywords


def _echo(progress):
    """Where the report's lines go: a callable, print (True) or nowhere (False)."""
    if callable(progress):
        return progress
    if isinstance(progress, (bool, np.bool_)):
        return _print_line if progress else None
    raise InputError("progress", f"expected True, False or a callable, got {progress!r}")


# The command line's options by the keywords that give them here.
_OPTION_KEYWORDS = {
    "--target-beta": "target_beta", "--target-temperature": "target_temperature", "--kb": "kb", "--units": "units",
    "--state-bins": "nbins", "--state-range": "state_range", "--walkers-per-temperature": "walkers_per_temperature",
    "--discard": "discard", "--bootstrap": "bootstrap", "--seed": "seed", "--free-energies": "free_energies",
    "--threads": "threads", "--estimator": "estimator", "--allow-outliers": "allow_outliers",
    "--keep-outliers": "keep_outliers",
    "--accept-betas": "accept_betas", "--not-replica-exchange": "replica_exchange", "--state-index": "state",
    "--observable": "observable", "--replicas": "replicas",
}
_NUMBER = r"(-?\d(?:[\d.eE+-]*\d)?)"
# Phrases of the command line's messages in the words of a call here, in order: each before the
# shorter phrases inside it, and every option with a value before the bare option names.
_PYTHON_PHRASES = [(re.compile(pattern), words) for pattern, words in [
    (r"--temperatures FILE \(each beta = 1/\(kB T\)\)", "beta_l = 1 / (kb * T) of the temperatures T"),
    (r"\(with --temperatures FILE, --units (\S+) does it\)",
     r'(beta_l = 1 / (kB T) with kB in \1 per kelvin, and units="\1", does it)'),
    # The number of bins is the largest index + 1 where indices count from 0.
    (r"\(without --state-bins, the largest index\)", "(without nbins, the largest index + 1)"),
    (r"\(the largest state index present, (\d+),", r"(the largest state index present + 1, \1,"),
    (r"no state-index file \(--state-index FILE, or psi_state\.dat in --data DIR\)", "no state indices (state=...)"),
    (r"no observable file \(--observable FILE, or end-to-end-dist\.dat in --data DIR\)",
     "no observable (observable=...)"),
    (r"--free-energies FILE", "free_energies=f_l"),
    (r"--state-bins NBINS", "nbins=NBINS"),
    (r"--walkers-per-temperature W", "walkers_per_temperature=W"),
    (r"--not-replica-exchange", "replica_exchange=False"),
    (r"--(accept-betas|allow-outliers|keep-outliers|periodic)\b", lambda m: m[1].replace("-", "_") + "=True"),
    (r"--(units|estimator) (kJ/mol|kcal/mol|kT|binless|binned)\b", r'\1="\2"'),
    (r"--(target-temperature|target-beta|replicas|discard|bootstrap|state-bins) " + _NUMBER,
     lambda m: _OPTION_KEYWORDS["--" + m[1]] + "=" + m[2]),
    (r"--discard\b", "discard=N"),
    (r"\. A file with one row per replica \(as numpy\.savetxt writes a \[K, N\] array; the K replicas of snapshot 1 "
     r"come first\), a wrong --replicas, or files from different runs give this",
     ". Arrays reshaped in the wrong order (u_kn[k, n] is replica k's energy at snapshot n), or from different "
     "runs, give this"),
    (r"the few_visits column of (\w+\.csv), written by --csv-dir DIR,", r'the few_visits column of result.tables()["\1"]'),
    (r"numpy\.savetxt\(name, a\.T\)", "numpy.savetxt(name, a.T) (or pass the [K, N] array itself)"),
]] + [(re.compile(re.escape(option) + r"\b"), keyword)
      for option, keyword in sorted(_OPTION_KEYWORDS.items(), key=lambda item: -len(item[0]))]


def _python_terms(text):
    """A message of the command line in the terms of this package: keywords for its options."""
    for pattern, words in _PYTHON_PHRASES:
        text = pattern.sub(words, text)
    return text


def _python_bins(message):
    """The state or surface bins a warning names, counted from 0 as F_i and F_xy index them."""
    def shift(match):
        return match[1] + re.sub(r"\d+", lambda number: _from_0(number[0]), match[2])

    return re.sub(r"\b(state bins |surface bins \(x, y\) )((?:\(\d+, \d+\)|\d+)(?: (?:\(\d+, \d+\)|\d+))*)", shift,
                  message)


def _python_places(message, K):
    """The walkers, snapshots and temperatures a warning names, counted from 0 as u_kn[k, n] and beta_l[l]
    index them; an item of an array given here as its [k, n] (an item of a file stays the file's)."""
    message = re.sub(r"\b(walker|snapshot) (\d+)(?: to (\d+))?",
                     lambda m: f"{m[1]} {_from_0(m[2])}" + (f" to {_from_0(m[3])}" if m[3] else ""), message)
    message = re.sub(r"\bof temperature (\d+)\b(?! K)", lambda m: f"of temperature {_from_0(m[1])}", message)
    return re.sub(r"\bitem (\d+) of (" + "|".join(_PER_SNAPSHOT) + r")\b", lambda m: f"{m[2]}[{_k_n(m[1], K)}]",
                  message)


def _from_0(number):
    """A number the compiled half counts from 1, counted from 0."""
    return str(int(number) - 1)


def _k_n(item, K):
    """The 0-based "k, n" of the compiled half's 1-based item of a [K, N] array in storage order."""
    return f"{(int(item) - 1) % K}, {(int(item) - 1) // K}"


# Arrays given here, whose items the compiled half counts from 1 in storage order (replica fastest).
_PER_SNAPSHOT = ("u_kn", "temp_index", "state", "observable", "coordinate")
_PER_TEMPERATURE = ("beta_l", "free_energies")


def _python_items(message, source, K):
    """The compiled half's item numbers (and the 1-based indices it names) as this package gives them:
    [k, n] of a [K, N] array, [j] of a 1-D one, indices from 0."""
    if source in _PER_SNAPSHOT:
        message = re.sub(r"\b((?:[Ss]tate|[Tt]emperature) index|snapshot|replica|walker|next largest is) (\d+)",
                         lambda m: f"{m[1]} {_from_0(m[2])}", message)
        message = re.sub(r"\b(\d+)\.\.(\d+)\b", lambda m: f"{_from_0(m[1])}..{_from_0(m[2])}", message)
        return re.sub(r"\bitem (\d+)\b", lambda m: f"item [{_k_n(m[1], K)}]", message)
    if source in _PER_TEMPERATURE:
        message = message.replace(", or write 1/(kB T) into this file", "")  # not a file
        return re.sub(r"\bitem (\d+)\b", lambda m: f"item [{_from_0(m[1])}]", message)
    return message


def _surface_bins(coordinates, shape, bins, ranges, labels, periodic, state):
    """The 0-based bins ix + NX * iy of a free-energy surface over two coordinates (the command line's
    --coordinates), the number of them, and the grid: the axes' names, bins, ranges and labels."""
    if state is not None:
        raise InputError("coordinates", "given with state (both give the state bins)")
    try:
        (x, y), (nx, ny), (range_x, range_y) = coordinates, bins, ranges
    except (TypeError, ValueError):
        raise InputError("coordinates", "needs coordinates=(x, y), bins=(NX, NY) and ranges=((lo, hi), (lo, hi))") from None
    ix = _coordinate_bins(x, shape, nx, None, range_x, periodic, "coordinates[0]", "ranges[0]", "bins[0]")
    iy = _coordinate_bins(y, shape, ny, None, range_y, periodic, "coordinates[1]", "ranges[1]", "bins[1]")
    label_x, label_y = labels if labels is not None else ("x", "y")
    grid = ("coordinates[0]", "coordinates[1]", int(nx), int(ny),
            f"{float(range_x[0])!r}:{float(range_x[1])!r}", f"{float(range_y[0])!r}:{float(range_y[1])!r}",
            str(label_x), str(label_y))
    return ix + int(nx) * iy, int(nx) * int(ny), grid


def _coordinate_bins(coordinate, shape, nbins, state, state_range, periodic, name="coordinate",
                     range_name="state_range", bins_name="nbins"):
    """The 0-based state bins of a coordinate, binned as the command line's --coordinate bins it."""
    if state is not None:
        raise InputError(name, "given with state (both give the state bins)")
    if state_range is None or nbins is None:
        raise InputError(name, f"needs {range_name}=(lo, hi) and {bins_name}, the bins it is binned into")
    try:
        lo, hi = (float(v) for v in state_range)
    except (TypeError, ValueError):
        raise InputError(range_name, f"expected (lo, hi), got {state_range!r}") from None
    if not (np.isfinite(lo) and np.isfinite(hi) and lo < hi):
        raise InputError(range_name, f"expected finite lo < hi, got {state_range!r}")
    bins = _count(nbins, bins_name)
    if bins == 0:
        raise InputError(bins_name, "expected at least 1 state bin, got 0")
    x = _reals_kn(coordinate, name, tuple(shape))
    psi, outside = _vorpel.bin_coordinate(np.ascontiguousarray(_flat(x)), lo, hi, bins, bool(periodic))
    if outside < psi.size:
        k, n = outside % x.shape[0], outside // x.shape[0]
        hint = f" (widen {range_name}, or periodic=True for an angle)" if np.isfinite(x[k, n]) else ""
        where = "the state range" if range_name == "state_range" else range_name
        raise InputError(name, f"value {x[k, n]!r} of item [{k}, {n}] lies outside {where} {lo!r}:{hi!r}{hint}")
    return psi.reshape(x.shape, order="F") - 1


def _print_line(line):
    sys.stdout.write(line)
    sys.stdout.flush()


def _default_threads():
    """VORPEL_THREADS when it is a positive count, else every core (as the command line reads)."""
    text = os.environ.get("VORPEL_THREADS", "").strip()
    return int(text) if text.isdigit() and int(text) > 0 else (os.cpu_count() or 1)


def _flat(array):
    """Storage order of the engine (replica fastest): a view of a Fortran-order [K, N] array."""
    return None if array is None else array.ravel(order="F")


# The columns of to_pandas()'s "targets", as targets.csv names them.
_TARGET_COLUMNS = ["target", "target_beta", "temperature", "A", "dA", "energy", "energy_error", "heat_capacity",
                   "heat_capacity_error", "free_energy", "free_energy_error", "dA_bootstrap", "energy_error_bootstrap",
                   "heat_capacity_error_bootstrap", "free_energy_error_bootstrap"]


def _reals(values, size):
    """A document's list of reals (None for a non-finite value) as floats, NaN for each None; all NaN
    when the list is absent."""
    if values is None:
        return np.full(size, np.nan)
    return np.array([np.nan if v is None else v for v in values], dtype=float)


def _readonly(array):
    array.flags.writeable = False
    return array


def _target_fields(target):
    """A target's results from the compiled half: arrays read-only, (value, error) pairs as Values."""
    fields = {k: _readonly(v) if isinstance(v, np.ndarray) else v for k, v in target.items()}
    for name, kind in (("expectation", _Expectation), ("energy", _Energy), ("heat_capacity", _HeatCapacity),
                       ("free_energy", _FreeEnergy)):
        if fields[name] is not None:
            fields[name] = kind(*fields[name])
    return fields


def _count(value, name):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) or value < 0:
        raise InputError(name, f"expected a count (an integer >= 0), got {value!r}")
    if value > 2147483647:  # the program's counts are 32-bit
        raise InputError(name, f"expected a count of at most 2147483647, got {value!r}")
    return int(value)


def _real_text(value, name):
    """Shortest text that reads back to the same double (the command line parses it exactly)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise InputError(name, f"expected a number, got {value!r}")
    as_float = float(value)
    if as_float != value:
        raise InputError(name, f"{value!r} is not exactly a double")
    return repr(as_float)


def _targets_text(value, name):
    if isinstance(value, str):
        return value  # the command line's own syntax
    values = np.atleast_1d(np.asarray(value, dtype=object) if not isinstance(value, np.ndarray) else value)
    if values.ndim != 1 or values.size == 0:
        raise InputError(name, f"expected a number or a non-empty list of numbers, got {value!r}")
    return ",".join(_real_text(v.item() if isinstance(v, np.generic) else v, name) for v in values)


def _exact(array, dtype, name):
    """array as dtype, refusing values that would change (int64 beyond 2**53, long double digits)."""
    converted = array.astype(dtype, order="K", copy=False)
    if converted is not array and array.dtype.kind in "iuf" and array.dtype.itemsize >= np.dtype(dtype).itemsize:
        changed = converted.astype(array.dtype) != array
        if array.dtype.kind == "f":
            changed &= ~np.isnan(array)
        if np.any(changed):
            value = array.ravel(order="F")[_first(changed)]
            raise InputError(name, f"{array.dtype} value {value!r} does not convert exactly to {np.dtype(dtype)}")
    return converted


def _as_array(value, name, kinds="iuf"):
    array = np.asarray(value)
    if array.dtype.kind not in kinds:
        raise InputError(name, f"expected an array of real numbers, got dtype {array.dtype}")
    return array


def _reals_1d(value, name):
    array = _as_array(value, name)
    if array.ndim != 1:
        raise InputError(name, f"expected a 1-D array, got shape {array.shape}")
    return np.ascontiguousarray(_exact(array, np.float64, name))


def _reals_kn(value, name, shape=None):
    array = _as_array(value, name)
    _check_kn(array, name, shape)
    return np.asfortranarray(_exact(array, np.float64, name))


def _check_kn(array, name, shape):
    if array.ndim != 2:
        raise InputError(name, f"expected a 2-D array [K, N] (replicas, snapshots), got shape {array.shape}")
    if shape is not None and array.shape != shape:
        hint = f" (transposed? give it as [K, N], e.g. {name}.T)" if array.shape == shape[::-1] else ""
        raise InputError(name, f"shape {array.shape} differs from u_kn's (K, N) = {shape}{hint}")


def _finite(array, name, what):
    """array, refused at its first non-finite value here, where the item can be named [k, n]."""
    finite = np.isfinite(array)
    if not finite.all():
        k, n = _kn(~finite, array.shape)
        raise InputError(name, f"{what} of item [{k}, {n}] is not finite: {array[k, n]!r}")
    return array


def _first(mask):
    """The first True in the engine's storage order (replica fastest), as a flat index of that order."""
    return int(np.flatnonzero(mask.ravel(order="F"))[0])


def _indices_kn(value, name, shape, what, count):
    """0-based indices -> the engine's 1-based int32 in storage order; count is the number of values
    (None: no upper bound besides int32)."""
    array = _as_array(value, name, "biuf")  # a boolean array is a two-state indicator
    _check_kn(array, name, shape)
    if array.dtype.kind == "f":
        integral = np.isfinite(array) & (array == np.floor(array))
        if not np.all(integral):
            k, n = _kn(~integral, shape)
            raise InputError(name, f"{what} {array[k, n]!r} of item [{k}, {n}] is not an integer")
    highest = (count - 1) if count is not None else np.iinfo(np.int32).max - 1
    bad = (array < 0) | (array > highest)
    if np.any(bad):
        k, n = _kn(bad, shape)
        value = array[k, n].item()
        if count is None and value < 0:
            raise InputError(name, f"{what} {value!r} of item [{k}, {n}] is negative: indices count from 0")
        hint = ""
        if count is not None and array.min() == 1 and array.max() == count:  # as the command line's files count
            hint = f": indices count from 0 (these run from 1 to {count}: if they count from 1, subtract 1 from every one)"
        raise InputError(name, f"{what} {value!r} of item [{k}, {n}] lies outside 0..{highest}{hint}")
    out = np.empty(shape, dtype=np.int32, order="F")
    np.add(array, 1, out=out, casting="unsafe")
    return out


def _kn(mask, shape):
    j = _first(mask)
    return j % shape[0], j // shape[0]
