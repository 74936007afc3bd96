#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "textio/error.hpp"
#include "vorpel/checks.hpp"
#include "vorpel/cli/inputs.hpp"

namespace vorpel::cli {
namespace {

using textio::RunTimeError;

// "DIR/name", without doubling a slash the user already wrote: the paths appear in the report, and
// "--data ../testdata/by-replica" must give the driver's texts.
std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The forms in which --data DIR may hold an input "NAME.dat": text, gzip-compressed text, or NumPy's
// .npy. At most one may be present: two would leave it to a rule which one is the data.
std::optional<std::string> conventional(const std::string& dir, const char* name, const char* option) {
  const std::string stem(name, std::string_view(name).size() - 4);  // without ".dat"
  std::vector<std::string> present;
  for (const std::string& form : {stem + ".dat", stem + ".dat.gz", stem + ".npy"}) {
    std::string path = join(dir, form.c_str());
    std::error_code error;
    if (std::filesystem::exists(path, error)) present.push_back(std::move(path));
  }
  if (present.size() > 1) {
    std::string list;
    for (const std::string& path : present) list += (list.empty() ? "\"" : ", \"") + path + "\"";
    throw RunTimeError("holds " + list + ": one of them is the data; name it with " + option + " FILE", "--data");
  }
  if (present.empty()) return std::nullopt;
  return present.front();
}

InputFile required(const std::optional<std::string>& file, const char* option, const std::optional<std::string>& dir,
                   const char* name) {
  if (file) return {*file, option};
  // Without any form, the text file's name: reading it then reports that it is missing.
  if (dir) return {conventional(*dir, name, option).value_or(join(*dir, name)), "--data"};
  throw RunTimeError(std::string("no file given (use --data DIR or ") + option + " FILE)", option);
}

// `ignored`: the user asked not to use the file (--no-state-index, --no-observable).
std::optional<InputFile> optional(const std::optional<std::string>& file, const char* option,
                                  const std::optional<std::string>& dir, const char* name, bool ignored) {
  if (file) return InputFile{*file, option};
  if (!dir || ignored) return std::nullopt;
  std::optional<std::string> path = conventional(*dir, name, option);
  if (!path) return std::nullopt;
  return InputFile{std::move(*path), "--data"};
}

// A folder of an engine's own output instead of a data folder: say how to make one, rather than only
// that beta.dat is missing.
void expect_no_engine_run(const std::string& dir) {
  std::error_code error;
  const auto has = [&](const std::filesystem::path& path) { return std::filesystem::exists(path, error); };
  std::string found, command;
  if (has(join(dir, "log.lammps"))) {
    found = "a LAMMPS log (log.lammps)";
    command = "vorpel import lammps --log " + join(dir, "log.lammps");
  } else {
    std::filesystem::path log = std::filesystem::path(dir) / "md.log";
    if (!has(log)) {  // the folder holding -multidir's replicas: the first by name, as the listing has no order
      std::optional<std::filesystem::path> first;
      std::error_code listing;
      for (std::filesystem::directory_iterator entry(dir, listing), end; !listing && entry != end;
           entry.increment(listing)) {
        if (has(entry->path() / "md.log") && (!first || entry->path() < *first)) first = entry->path();
      }
      if (!first) return;
      log = *first / "md.log";
    }
    found = "a GROMACS log (" + log.lexically_relative(dir).string() + ")";
    command = "vorpel import gromacs --log " + log.string() + " --energies ...";
  }
  throw RunTimeError("\"" + dir + "\" holds no beta.dat but " + found + ": make a data folder of the run with " +
                         command + " --out NEWDIR (see vorpel import --help), then give --data NEWDIR",
                     "--data");
}

}  // namespace

Inputs resolve_inputs(const Options& options) {
  const std::optional<std::string>& dir = options.data_dir;
  if (dir) {
    std::error_code error;
    if (!std::filesystem::is_directory(*dir, error)) throw RunTimeError("\"" + *dir + "\" is not a folder", "--data");
    if (!options.beta_file && !options.temperature_file && !conventional(*dir, "beta.dat", "--beta")) {
      expect_no_engine_run(*dir);
    }
  }
  Inputs inputs{
      options.temperature_file ? InputFile{*options.temperature_file, "--temperatures"}
                               : required(options.beta_file, "--beta", dir, "beta.dat"),
      required(options.energy_file, "--energies", dir, "energies.dat"),
      required(options.temp_index_file, "--temp-index", dir, "temp_index.dat"),
      optional(options.state_index_file, "--state-index", dir, "psi_state.dat", options.no_state_index),
      optional(options.observable_file, "--observable", dir, "end-to-end-dist.dat", options.no_observable),
      std::nullopt,
      std::nullopt,
      std::nullopt,
      std::nullopt,
  };
  if (options.free_energy_file) inputs.free_energies = InputFile{*options.free_energy_file, "--free-energies"};
  if (options.coordinate_file) {
    inputs.state_index = InputFile{*options.coordinate_file, "--coordinate"};
    inputs.coordinate =
        CoordinateBins{options.state_range->lo, options.state_range->hi, *options.state_bins, options.periodic};
  }
  if (options.surface) {
    const char* option = options.surface->coordinates ? "--coordinates" : "--state-indices";
    inputs.state_index = InputFile{options.surface->x.file, option};
    inputs.surface_y = InputFile{options.surface->y.file, option};
    inputs.surface = surface_grid(options);
  }
  return inputs;
}

std::optional<study::SurfaceGrid> surface_grid(const Options& options) {
  if (!options.surface) return std::nullopt;
  // An axis is named by --label-x, else by its file: phi for phi.dat.gz.
  const auto axis = [](const SurfaceAxisOptions& given) {
    std::filesystem::path name = std::filesystem::path(given.file).filename();
    while (name.has_extension()) name = name.stem();
    return study::SurfaceAxis{given.bins, given.range, given.label.value_or(name.string())};
  };
  return study::SurfaceGrid{axis(options.surface->x), axis(options.surface->y), options.surface->coordinates,
                            options.periodic};
}

study::Settings settings_of(const Options& options, study::Extent extent) {
  study::Settings s;
  s.targets = options.targets;
  s.units = units_of(options);
  s.kb = options.kb;
  s.units_named = options.units || !options.kb;
  s.units_record = options.units_record.value_or("");
  s.kb_record = options.kb_record.value_or("");
  s.replicas = options.replicas;
  s.walkers_per_temperature = options.walkers_per_temperature;
  s.not_replica_exchange = options.not_replica_exchange;
  s.state_bins = options.state_bins;
  s.state_range = options.state_range;
  s.state_coordinate = options.coordinate_file.has_value();
  s.state_periodic = s.state_coordinate ? options.periodic : options.state_periodic_record;
  s.state_label = options.state_label;
  s.surface = surface_grid(options);
  s.discard = options.discard;
  s.bootstrap = options.bootstrap;
  s.seed = options.seed.value_or(1);
  s.threads = options.threads ? *options.threads : threads_from_environment();
  s.temperatures_given = options.temperature_file.has_value();
  s.accept_betas = options.accept_betas;
  s.estimator = options.estimator;
  s.allow_outliers = options.allow_outliers;
  s.keep_outliers = options.keep_outliers;
  s.no_state_index = options.no_state_index;
  s.no_observable = options.no_observable;
  s.driver_report = driver_invocation(options);
  s.extent = extent;
  s.energy_histograms = options.plot || options.html_report;  // the plots draw them
  return s;
}

report::PlotOptions plot_options_of(const Options& options) {
  return {options.plot_temperatures, options.plot_every_target, options.state_label};
}

}  // namespace vorpel::cli
