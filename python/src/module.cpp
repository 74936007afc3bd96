// vorpel._vorpel: the command line's reading and analysing halves over NumPy arrays. The pure-Python
// layer (vorpel/__init__.py) shapes the arguments; this module adds no arithmetic of its own, so every
// result is the bits `vorpel` prints for the same data.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "document.hpp"
#include "textio/error.hpp"
#include "textio/reader.hpp"
#include "vorpel/cli/import.hpp"
#include "vorpel/cli/inputs.hpp"
#include "vorpel/cli/options.hpp"
#include "vorpel/cli/program.hpp"
#include "vorpel/coordinate.hpp"
#include "vorpel/import/record.hpp"
#include "vorpel/report.hpp"
#include "vorpel/study.hpp"

namespace py = pybind11;

namespace {

using vorpel::study::InputArray;
using vorpel::study::Results;
using vorpel::study::RunData;

// A read-only NumPy view of values kept alive by `owner`.
template <class T>
py::array_t<T> view_of(std::span<const T> values, std::shared_ptr<const void> owner) {
  auto* keep = new std::shared_ptr<const void>(std::move(owner));
  py::capsule release(keep, [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
  py::array_t<T> array({static_cast<py::ssize_t>(values.size())}, {static_cast<py::ssize_t>(sizeof(T))}, values.data(),
                       release);
  array.attr("flags").attr("writeable") = false;
  return array;
}

template <class T>
py::object maybe_view(const std::optional<InputArray<T>>& input) {
  if (!input) return py::none();
  return view_of(input->values, input->owner);
}

template <class T>
py::array_t<T> copy_of(const std::vector<T>& values) {
  return py::array_t<T>(static_cast<py::ssize_t>(values.size()), values.data());
}

// A small input array copied from NumPy while the GIL is held: the inverse temperatures and free
// energies are read again after their checks, and copying them costs nothing.
template <class T>
InputArray<T> copy_in(const py::array_t<T, py::array::c_style>& array, std::string source) {
  auto values = std::make_shared<textio::Values<T>>(static_cast<std::size_t>(array.size()));
  std::copy_n(array.data(), array.size(), values->data());
  return {values->span(), std::move(source), values, std::nullopt};
}

template <class T>
std::optional<InputArray<T>> copy_in(const std::optional<py::array_t<T, py::array::c_style>>& array,
                                     std::string source) {
  if (!array) return std::nullopt;
  return copy_in(*array, std::move(source));
}

// A per-snapshot array read where it lies, kept alive (and let go under the GIL, from any thread) for
// as long as the run's data refer to it. The index arrays are the package's own conversions, which no
// caller holds; the reals may be the caller's own storage, which another thread may change while the
// analysis runs: that changes numbers, not where anything is read or written (every index the analysis
// derives from an energy is made once, into its own arrays, and checked), and a number made
// non-finite comes out as an error.
template <class T>
InputArray<T> borrow(const py::array_t<T, py::array::c_style>& array, std::string source) {
  auto* held = new py::object(array);
  const std::shared_ptr<const void> owner(held, [](const void* p) {
    const py::gil_scoped_acquire gil;
    delete static_cast<const py::object*>(p);
  });
  return {std::span<const T>(array.data(), static_cast<std::size_t>(array.size())), std::move(source), owner,
          std::nullopt};
}

template <class T>
std::optional<InputArray<T>> borrow(const std::optional<py::array_t<T, py::array::c_style>>& array,
                                    std::string source) {
  if (!array) return std::nullopt;
  return borrow(*array, std::move(source));
}

// The files `vorpel --data DIR` reads, each as a flat array in file order with its path.
py::dict read_directory(const std::string& directory, std::int32_t threads) {
  vorpel::cli::Options options;
  options.data_dir = directory;
  RunData data;
  {
    py::gil_scoped_release unlocked;
    data = vorpel::study::read_run_data(vorpel::cli::resolve_inputs(options), threads);
  }
  py::dict paths;
  paths["beta_l"] = data.beta_l.source;
  paths["u_kn"] = data.u_kn.source;
  paths["temp_index"] = data.l_kn.source;
  paths["state"] = data.psi_kn ? py::cast(data.psi_kn->source) : py::none();
  paths["observable"] = data.a_kn ? py::cast(data.a_kn->source) : py::none();
  // The row count of an input stored as a [K, N] array (.npy), None for a list of values.
  const auto rows = [](const auto& input) { return input.rows ? py::cast(*input.rows) : py::none(); };
  py::dict shape;
  shape["beta_l"] = rows(data.beta_l);
  shape["u_kn"] = rows(data.u_kn);
  shape["temp_index"] = rows(data.l_kn);
  shape["state"] = data.psi_kn ? rows(*data.psi_kn) : py::none();
  shape["observable"] = data.a_kn ? rows(*data.a_kn) : py::none();
  py::dict out;
  out["rows"] = shape;
  out["beta_l"] = view_of(data.beta_l.values, data.beta_l.owner);
  out["u_kn"] = view_of(data.u_kn.values, data.u_kn.owner);
  out["temp_index"] = view_of(data.l_kn.values, data.l_kn.owner);
  out["state"] = maybe_view(data.psi_kn);
  out["observable"] = maybe_view(data.a_kn);
  out["paths"] = paths;
  return out;
}

// An analysis's results, with their text report once asked for.
struct Held {
  Results analysis;
  std::string report() const { return vorpel::report::write_text(analysis); }
};

struct Sources {
  std::string beta_l, u_kn, temp_index, state, observable, free_energies;
};

// The arrays of one run, flat in storage order (replica fastest, indices 1-based), with their sources.
// energies_disposable: u_kn is the package's own conversion, which the analysis may reuse.
RunData run_data(const py::array_t<double, py::array::c_style>& beta_l,
                 const py::array_t<double, py::array::c_style>& u_kn,
                 const py::array_t<std::int32_t, py::array::c_style>& l_kn,
                 const std::optional<py::array_t<std::int32_t, py::array::c_style>>& psi_kn,
                 const std::optional<py::array_t<double, py::array::c_style>>& a_kn,
                 const std::optional<py::array_t<double, py::array::c_style>>& f_l, const Sources& sources,
                 bool energies_disposable) {
  RunData data;
  data.energies_disposable = energies_disposable;
  data.beta_l = copy_in(beta_l, sources.beta_l);
  data.u_kn = borrow(u_kn, sources.u_kn);
  data.l_kn = borrow(l_kn, sources.temp_index);
  data.psi_kn = borrow(psi_kn, sources.state);
  data.a_kn = borrow(a_kn, sources.observable);
  data.f_l = copy_in(f_l, sources.free_energies);
  return data;
}

// Python's keywords as the command line's settings, checked by the same rules (and, for arrays loaded
// from a folder, with its run.json's units, kB and state bins, as for `vorpel --data DIR`). Targets,
// kB and the state range come as the texts of their values (the command line's syntax: "300",
// "300,350", "300:600:25"), so that a message quotes the value given.
struct Keywords {
  std::optional<std::string> target_beta, target_temperature, kb, units, state_range, directory, estimator;
  std::optional<std::int32_t> replicas, walkers_per_temperature, state_bins, discard, bootstrap, threads;
  std::optional<std::uint64_t> seed;
  bool discard_auto = false;
  bool replica_exchange = true;
  bool periodic = false;  // of the surface's coordinates
  bool allow_outliers = false;
  bool keep_outliers = false;
  bool coordinate_periodic = false;  // the state bins came from a coordinate binned in Python
  bool coordinate = false;
  bool accept_betas = false;
  std::optional<vorpel::cli::SurfaceOptions> surface;

  // A surface over two coordinates named x and y, with NX by NY bins over the ranges "LO:HI".
  void set_surface(const std::string& x, const std::string& y, std::int32_t nx, std::int32_t ny,
                   const std::string& range_x, const std::string& range_y, const std::string& label_x,
                   const std::string& label_y) {
    surface = vorpel::cli::SurfaceOptions{{x, nx, vorpel::cli::parse_state_range("--range-x", range_x), label_x},
                                          {y, ny, vorpel::cli::parse_state_range("--range-y", range_y), label_y},
                                          true};
  }
};

vorpel::study::Settings settings_of(const Keywords& k) {
  namespace cli = vorpel::cli;
  cli::Options options;
  std::int32_t ranges = 0;
  for (const auto& [option, text] :
       {std::pair{"--target-beta", k.target_beta}, {"--target-temperature", k.target_temperature}}) {
    if (!text) continue;
    const std::vector<vorpel::study::Target> targets = cli::parse_targets(option, *text, ranges);
    options.targets.insert(options.targets.end(), targets.begin(), targets.end());
  }
  if (k.kb) options.kb = cli::positive_real("--kb", *k.kb);
  if (k.units) options.units = cli::parse_units("--units", *k.units);
  if (k.state_range) options.state_range = cli::parse_state_range("--state-range", *k.state_range);
  options.replicas = k.replicas;
  options.walkers_per_temperature = k.walkers_per_temperature;
  options.not_replica_exchange = !k.replica_exchange;
  options.state_bins = k.state_bins;
  if (k.discard_auto || k.discard) options.discard = vorpel::study::Discard{k.discard_auto, k.discard.value_or(0)};
  options.bootstrap = k.bootstrap;
  options.seed = k.seed;
  options.threads = k.threads;
  options.periodic = k.periodic;
  if (k.estimator) options.estimator = cli::parse_estimator("--estimator", *k.estimator);
  options.allow_outliers = k.allow_outliers;
  options.keep_outliers = k.keep_outliers;
  options.accept_betas = k.accept_betas;
  options.surface = k.surface;
  cli::check_options(options);
  if (k.directory) {
    options.data_dir = k.directory;
    cli::adopt_run_record(options);
  }
  vorpel::study::Settings settings = cli::settings_of(options);
  settings.state_coordinate = k.coordinate;
  settings.state_periodic = k.coordinate ? k.coordinate_periodic : options.state_periodic_record;
  if (k.coordinate) settings.state_label.reset();  // the caller's coordinate, not the import's column
  settings.energy_histograms = true;               // result.plot() and the HTML report may draw them after the analysis
  return settings;
}

// The report's lines for a progress callback while the analysis runs: the head and the engine's lines
// as they come, each handed from the analysis's thread to the caller's (which holds the GIL) before
// the analysis goes on, then the rest of the finished report.
class LiveLines {
 public:
  explicit LiveLines(py::object progress) : progress_(std::move(progress)) {}

  void connect(vorpel::study::Progress& p) {
    p.set_up = [this](const Results& so_far) { queue(vorpel::report::write_text_head(so_far)); };
    p.line = [this](std::string_view line) { queue(std::string(line)); };
  }

  // Called when lines are queued; the analysis then waits until they are delivered (or released).
  void connect_wake(std::function<void()> wake) { wake_ = std::move(wake); }

  bool pending() const { return pending_.load(); }

  // The lines queued so far, one call each (on the caller's thread, with the GIL).
  void deliver() {
    std::vector<std::string> lines;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      lines.swap(queued_);
      pending_.store(false);
    }
    try {
      for (const std::string& text : lines) {
        for (std::size_t at = 0; at < text.size();) {
          const std::size_t end = text.find('\n', at) + 1;
          sent_.append(text, at, end - at);
          progress_(py::str(text.data() + at, end - at));
          at = end;
        }
      }
    } catch (...) {
      release();
      throw;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    delivered_ += lines.size();
    handed_.notify_all();
  }

  // The analysis goes on without waiting for its lines (the caller stopped looking).
  void release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    handed_.notify_all();
  }

  // The rest of the finished report, after the lines sent (its first ones; were they not, after the
  // lines the two share).
  void finish(const std::string& report) {
    deliver();
    const auto differ = std::mismatch(sent_.begin(), sent_.end(), report.begin(), report.end());
    auto at = static_cast<std::size_t>(differ.second - report.begin());
    if (differ.first != sent_.end()) at = at == 0 ? 0 : report.rfind('\n', at - 1) + 1;
    queue(report.substr(at));
    deliver();
  }

 private:
  void queue(std::string text) {
    std::unique_lock<std::mutex> lock(mutex_);
    queued_.push_back(std::move(text));
    const std::size_t mine = delivered_ + queued_.size();
    pending_.store(true);
    if (!wake_ || released_) return;
    lock.unlock();
    wake_();
    lock.lock();
    handed_.wait(lock, [&] { return delivered_ >= mine || released_; });
  }

  py::object progress_;
  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable handed_;
  std::vector<std::string> queued_;
  std::atomic<bool> pending_{false};
  std::size_t delivered_ = 0;
  bool released_ = false;
  std::string sent_;
};

// Runs `work` on a thread of its own while the calling thread, between looks, holds no GIL: every
// 50 ms, and whenever `lines` has some, it runs Python's signal handlers and delivers them, and an
// exception either raises (KeyboardInterrupt for Ctrl-C, a failing progress callback) sets `cancel`,
// waits for the work to stop at its next piece and is raised. Other failures of the work are
// rethrown as they are.
void interruptible(const std::function<void()>& work, const std::shared_ptr<std::atomic<bool>>& cancel,
                   LiveLines* lines) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::exception_ptr failure;
  const auto wake = [&] {
    const std::lock_guard<std::mutex> lock(mutex);
    ended.notify_all();
  };
  if (lines) lines->connect_wake(wake);
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
    ended.notify_all();
  });
  std::optional<py::error_already_set> interrupted;
  {
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> lock(mutex);
    const auto due = [&] { return done || (!interrupted && lines && lines->pending()); };
    while (!done) {
      ended.wait_for(lock, std::chrono::milliseconds(50), due);
      if (done || interrupted) continue;
      lock.unlock();
      {
        const py::gil_scoped_acquire held;
        try {
          if (PyErr_CheckSignals() != 0) throw py::error_already_set();
          if (lines) lines->deliver();
        } catch (py::error_already_set& raised) {
          interrupted.emplace(std::move(raised));
        }
      }
      if (interrupted) {
        cancel->store(true);
        if (lines) lines->release();
      }
      lock.lock();
    }
  }
  worker.join();
  if (lines) lines->connect_wake({});  // `wake` ends here; the rest of the lines come without waiting
  if (interrupted) throw *interrupted;
  if (failure) std::rethrow_exception(failure);
}

// One analysis, off the GIL and interruptible; the report's lines go to `progress`, one call each,
// as they come (a failing callback is not called again: its exception is raised and the analysis
// stopped).
std::shared_ptr<Held> analyse(const vorpel::study::Settings& settings, const RunData& data,
                              const py::object& progress) {
  auto held = std::make_shared<Held>();
  vorpel::study::Progress stop;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  stop.cancel = cancel;
  std::optional<LiveLines> lines;
  if (!progress.is_none()) lines.emplace(progress).connect(stop);
  interruptible([&] { held->analysis = vorpel::study::analyse(settings, data, stop); }, cancel,
                lines ? &*lines : nullptr);
  if (lines) lines->finish(held->report());
  return held;
}

// (value, error): the Python layer makes it a vorpel.Value.
py::tuple pair(const vorpel::Estimate& e) { return py::make_tuple(e.value, e.error); }

py::dict target_results(const vorpel::study::TargetResult& target, bool has_pmf) {
  py::dict out;
  out["target_beta"] = target.target.beta;
  out["temperature"] = target.target.temperature ? py::cast(*target.target.temperature) : py::none();
  out["expectation"] = target.expectation ? py::object(pair(*target.expectation)) : py::none();
  out["F_i"] = has_pmf ? py::object(copy_of(target.f_i)) : py::none();
  out["dF_i"] = has_pmf ? py::object(copy_of(target.df_i)) : py::none();
  // Infinities and NaN kept.
  out["energy"] = pair(target.thermo.energy);
  out["heat_capacity"] = pair(target.thermo.heat_capacity);
  out["free_energy"] = pair(target.thermo.free_energy);
  return out;
}

// Failures become vorpel.InputError (a ValueError) with the command line's message and what it is
// about: a file, an array (u_kn, ...) or an argument, named as the Python keyword, not the option.
void translate_errors() {
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const textio::RunTimeError& e) {
      std::string about = e.path();
      if (about.starts_with("--")) {
        about.erase(0, 2);
        for (char& c : about) c = c == '-' ? '_' : c;
      }
      const py::object type = py::module_::import("vorpel").attr("InputError");
      PyErr_SetObject(type.ptr(), type(about, e.message()).ptr());
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "Memory allocation failed");
    }
  });
}

// An analysis's results, and its documents.
void bind_results(py::module_& m) {
  py::class_<Held, std::shared_ptr<Held>>(m, "Results")
      .def_property_readonly("K", [](const Held& h) { return h.analysis.k; })
      .def_property_readonly("N", [](const Held& h) { return h.analysis.n; })
      .def_property_readonly("L", [](const Held& h) { return h.analysis.l; })
      .def_property_readonly("nbins", [](const Held& h) { return h.analysis.nbins; })
      .def_property_readonly("beta_l", [](const Held& h) { return copy_of(h.analysis.beta_l); })
      .def_property_readonly("f_l", [](const Held& h) { return copy_of(h.analysis.f_l); })
      .def_property_readonly("df_l", [](const Held& h) { return copy_of(h.analysis.df_l); })
      .def_property_readonly("provided_f_l", [](const Held& h) { return h.analysis.provided_f_l; })
      .def_property_readonly("converged", [](const Held& h) { return h.analysis.convergence.converged; })
      .def_property_readonly("iterations", [](const Held& h) { return h.analysis.convergence.iterations; })
      .def_property_readonly("max_delta", [](const Held& h) { return h.analysis.convergence.max_delta; })
      .def_property_readonly("targets",
                             [](const Held& h) {
                               py::list out;
                               for (const auto& t : h.analysis.targets)
                                 out.append(target_results(t, h.analysis.nbins > 0));
                               return out;
                             })
      .def_property_readonly("skipped", [](const Held& h) { return h.analysis.skipped; })
      .def_property_readonly("units",
                             [](const Held& h) -> std::optional<std::string> {
                               if (!h.analysis.settings.units_named) return std::nullopt;
                               return vorpel::study::units_name(h.analysis.units);
                             })
      .def_property_readonly("kb", [](const Held& h) { return h.analysis.kb; })
      // (NX, NY) of a free-energy surface, else None.
      .def_property_readonly(
          "surface_bins",
          [](const Held& h) -> std::optional<std::pair<std::int32_t, std::int32_t>> {
            if (!h.analysis.settings.surface) return std::nullopt;
            return std::pair{h.analysis.settings.surface->x.bins, h.analysis.settings.surface->y.bins};
          })
      .def_property_readonly("report", &Held::report)
      .def("json", [](const Held& h) { return vorpel::report::write_json(h.analysis); })
      .def("document", [](const Held& h) { return vorpel::python::document(h.analysis); })
      .def("svg", [](const Held& h) { return vorpel::report::write_svg(h.analysis); })
      .def("image",
           [](const Held& h, const std::string& format) {
             const auto kind = format == "png" ? vorpel::report::PlotFormat::png : vorpel::report::PlotFormat::pdf;
             return py::bytes(vorpel::report::render_image(vorpel::report::write_svg(h.analysis), kind));
           })
      .def("csv_tables", [](const Held& h) {
        py::dict out;
        for (const auto& table : vorpel::report::csv_tables(h.analysis)) out[py::str(table.name)] = table.content;
        return out;
      });
}

// What an analysis is given: the files of a folder, the arrays with their sources, the keywords.
void bind_inputs(py::module_& m) {
  py::class_<Sources>(m, "Sources")
      .def(py::init<>())
      .def_readwrite("beta_l", &Sources::beta_l)
      .def_readwrite("u_kn", &Sources::u_kn)
      .def_readwrite("temp_index", &Sources::temp_index)
      .def_readwrite("state", &Sources::state)
      .def_readwrite("observable", &Sources::observable)
      .def_readwrite("free_energies", &Sources::free_energies);

  m.def("read_directory", &read_directory, py::arg("directory"), py::arg("threads"));
  // run.json's text once it is checked as the command line checks it (vorpel.InputError otherwise).
  m.def(
      "read_record",
      [](const std::string& path) {
        std::string text = vorpel::import::read_record_text(path);
        vorpel::import::parse_record(text, path);
        return text;
      },
      py::arg("path"));
  // A coordinate's 1-based state bins (the command line's --coordinate binning) and the index of the
  // first value outside them (the size when there is none).
  m.def(
      "bin_coordinate",
      [](const py::array_t<double, py::array::c_style>& x, double lo, double hi, std::int32_t bins, bool periodic) {
        py::array_t<std::int32_t> psi(x.size());
        const std::size_t outside =
            vorpel::bin_coordinates({lo, hi, bins, periodic}, {x.data(), static_cast<std::size_t>(x.size())},
                                    {psi.mutable_data(), static_cast<std::size_t>(psi.size())});
        return py::make_tuple(psi, outside);
      },
      py::arg("x"), py::arg("lo"), py::arg("hi"), py::arg("bins"), py::arg("periodic"));
  py::class_<vorpel::study::Settings>(m, "Settings")
      .def_property_readonly("units",
                             [](const vorpel::study::Settings& s) { return vorpel::study::units_name(s.units); })
      .def_property_readonly("kb", &vorpel::study::Settings::boltzmann_constant)
      .def_readonly("threads", &vorpel::study::Settings::threads);
  py::class_<RunData>(m, "RunData");
  py::class_<Keywords>(m, "Keywords")
      .def(py::init<>())
      .def_readwrite("target_beta", &Keywords::target_beta)
      .def_readwrite("target_temperature", &Keywords::target_temperature)
      .def_readwrite("kb", &Keywords::kb)
      .def_readwrite("units", &Keywords::units)
      .def_readwrite("state_range", &Keywords::state_range)
      .def_readwrite("directory", &Keywords::directory)
      .def_readwrite("replicas", &Keywords::replicas)
      .def_readwrite("walkers_per_temperature", &Keywords::walkers_per_temperature)
      .def_readwrite("state_bins", &Keywords::state_bins)
      .def_readwrite("discard", &Keywords::discard)
      .def_readwrite("discard_auto", &Keywords::discard_auto)
      .def_readwrite("bootstrap", &Keywords::bootstrap)
      .def_readwrite("seed", &Keywords::seed)
      .def_readwrite("threads", &Keywords::threads)
      .def_readwrite("replica_exchange", &Keywords::replica_exchange)
      .def_readwrite("periodic", &Keywords::periodic)
      .def_readwrite("coordinate", &Keywords::coordinate)
      .def_readwrite("coordinate_periodic", &Keywords::coordinate_periodic)
      .def_readwrite("estimator", &Keywords::estimator)
      .def_readwrite("allow_outliers", &Keywords::allow_outliers)
      .def_readwrite("keep_outliers", &Keywords::keep_outliers)
      .def_readwrite("accept_betas", &Keywords::accept_betas)
      .def("set_surface", &Keywords::set_surface);
}

// Running an analysis, or the command itself.
void bind_runs(py::module_& m) {
  m.def("settings", &settings_of, py::arg("keywords"));
  m.def("run_data", &run_data, py::arg("beta_l"), py::arg("u_kn"), py::arg("l_kn"), py::arg("psi_kn"), py::arg("a_kn"),
        py::arg("f_l"), py::arg("sources"), py::arg("energies_disposable"));
  m.def("analyze", &analyse, py::arg("settings"), py::arg("data"), py::arg("progress"));
  // The `vorpel` command itself: its arguments in, its exit status out, its output on the process's
  // standard output and error as the program writes them.
  m.def(
      "main",
      [](const std::vector<std::string>& arguments) {
        const std::vector<std::string_view> args(arguments.begin(), arguments.end());
        const py::gil_scoped_release released;
        return vorpel::cli::run_command_line(args);
      },
      py::arg("arguments"));
}

}  // namespace

PYBIND11_MODULE(_vorpel, m) {
  m.doc() = "The compiled half of vorpel; use the functions of the vorpel package.";
  translate_errors();
  bind_results(m);
  bind_inputs(m);
  bind_runs(m);
}
