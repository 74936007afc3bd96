/*
 * Turns the words after `vorpel import` into a checked request, runs the LAMMPS or GROMACS
 * importer on it and writes the result as a data folder. Options are first collected as plain
 * text, then converted and checked against each other, so a bad command line fails before a log is
 * read. All files are rendered in memory and compared with the inputs before the output folder is
 * touched, and folders made for a failed write are removed again. The other entry point works in
 * the opposite direction: it reads the run.json of a data folder and fills in the units, kB and
 * state bins that the command line left open. Errors are thrown as RunTimeError with the option
 * they concern.
 */
#include "vorpel/cli/import.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "textio/error.hpp"
#include "textio/output.hpp"
#include "textio/reader.hpp"
#include "vorpel/checks.hpp"
#include "vorpel/cli/files.hpp"
#include "vorpel/cli/help.hpp"
#include "vorpel/import/import.hpp"
#include "vorpel/import/record.hpp"

namespace vorpel::cli {
namespace {

namespace fs = std::filesystem;
using textio::RunTimeError;

// The comparison is exact on purpose: adopt_run_record tests a record's kB against the program's
// with !=, so constants differing in the last digit would look like a kB of the run's own.
static_assert(import::kb_kj_per_mol == kb_kj_per_mol && import::kb_kcal_per_mol == kb_kcal_per_mol,
              "the importer's Boltzmann constants are the program's");

// The command line as typed, before conversion. An empty vector or optional means "not given",
// which is also how set_import_option notices a repeated option.
struct ImportOptions {
  std::string engine;
  std::vector<std::string> log;
  std::optional<std::string> out;
  std::vector<std::string> energies;
  std::vector<std::string> tpr;
  std::optional<std::string> energy_column;
  std::vector<std::string> observable;
  std::vector<std::string> state;
  std::optional<std::string> state_range;
  std::optional<std::string> state_bins;
  std::optional<std::string> temperatures;
  std::optional<std::string> from;
  std::vector<std::string> partition_logs;
  std::optional<std::string> units;
  std::optional<std::string> format;
  bool periodic = false;
  bool help = false;
};

// Accepts the text only if all of it is one finite number. "1e3" gives 1000, while "300K", " 300",
// "+5", "inf" and the empty text give nullopt, as from_chars skips no blanks and takes no plus
// sign.
std::optional<double> real(std::string_view text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Sets the option `name` to its values (one, or a list for the per-replica files), once.
void set_import_option(ImportOptions& options, std::string_view name, const std::vector<std::string>& values) {
  const std::string option(name);
  const auto once = [&](std::optional<std::string>& slot) {
    if (slot) throw RunTimeError("given more than once", option);
    slot = values.front();
  };
  // A non-empty slot can stand for "already given" because parse refuses an option without values
  // before it gets here.
  const auto list = [&](std::vector<std::string>& slot) {
    if (!slot.empty()) throw RunTimeError("given more than once", option);
    slot = values;
  };
  if (name == "--log") {
    list(options.log);
  } else if (name == "--out") {
    once(options.out);
  } else if (name == "--energy-column") {
    once(options.energy_column);
  } else if (name == "--state-range") {
    once(options.state_range);
  } else if (name == "--state-bins") {
    once(options.state_bins);
  } else if (name == "--format") {
    once(options.format);
  } else if (name == "--from") {
    once(options.from);
  } else if (name == "--observable") {
    list(options.observable);
  } else if (name == "--state") {
    list(options.state);
  } else if (name == "--energies" && options.engine == "gromacs") {
    // An option of one engine is tested together with the engine's name, so --energies after
    // lammps falls through to the unknown-option error instead of being silently ignored.
    list(options.energies);
  } else if (name == "--partition-logs" && options.engine == "lammps") {
    list(options.partition_logs);
  } else if (name == "--units" && options.engine == "lammps") {
    once(options.units);
  } else if (name == "--tpr" && options.engine == "gromacs") {
    list(options.tpr);
  } else if (name == "--temperatures" && options.engine == "gromacs") {
    once(options.temperatures);
  } else {
    // A suggestion equal to what was typed is dropped: it would be no help for an option that
    // exists but belongs to the other engine.
    const std::optional<std::string> meant = closest_import_option(option);
    throw RunTimeError("unknown option of vorpel import " + options.engine +
                           (meant && *meant != option ? "; did you mean " + *meant + "?" : "") +
                           " (see vorpel import --help)",
                       option);
  }
}

// Reads the engine first, since it decides which options are valid, then each option with its
// values. Only the form is checked here; request_of judges the values and what is missing.
ImportOptions parse(std::span<const std::string_view> args) {
  ImportOptions options;
  // -h as the program itself takes it.
  const auto is_help = [](std::string_view arg) { return arg == "--help" || arg == "-h"; };
  if (args.empty() || is_help(args[0])) {
    options.help = true;
    return options;
  }
  options.engine = std::string(args[0]);
  // Later code tests for one engine and takes the other for granted, so no third name may pass
  // here.
  if (options.engine != "lammps" && options.engine != "gromacs") {
    throw RunTimeError("\"" + options.engine + "\" is not an engine vorpel imports (lammps, gromacs)", "import");
  }
  for (std::size_t a = 1; a < args.size(); ++a) {
    std::string_view name = args[a];
    if (name == "-h") name = "--help";
    std::optional<std::string_view> inline_value;
    // Only the first '=' splits, so a value may contain more of them: --state=a=b.xvg gives the
    // value a=b.xvg.
    if (const std::size_t eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (!name.starts_with("--")) {
      throw RunTimeError("unexpected argument (see vorpel import --help)", std::string(name));
    }
    const std::string option(name);
    if (name == "--help" || name == "--periodic") {
      // --help does not end the loop: the words after it are still checked, and a wrong one is
      // reported instead of the help.
      if (inline_value) throw RunTimeError("takes no value", option);
      (name == "--help" ? options.help : options.periodic) = true;
      continue;
    }
    // Every value up to the next option (the per-replica file lists), or the one inline value.
    std::vector<std::string> values;
    // Only a word starting with "--" ends the values, so a negative one passes: --state-range
    // -180:180 works without '='. An inline value stands alone; in --log=a.log b.log the second
    // name is an unexpected argument.
    if (inline_value) values.emplace_back(*inline_value);
    while (!inline_value && a + 1 < args.size() && !args[a + 1].starts_with("--")) values.emplace_back(args[++a]);
    if (values.empty() || values.front().empty()) throw RunTimeError("missing value", option);
    // These names must match the ones set_import_option stores with `list`: a list option left out
    // here could take only one value, and a single one added here would silently lose all but its
    // first.
    const bool lists = name == "--energies" || name == "--observable" || name == "--state" || name == "--log" ||
                       name == "--partition-logs" || name == "--tpr";
    if (!lists && values.size() > 1) throw RunTimeError("takes one value, not \"" + values[1] + "\"", option);
    set_import_option(options, name, values);
  }
  return options;
}

import::Request request_of(const ImportOptions& options) {
  // What cannot be done without is checked first; after this, execute_import may dereference `out`
  // without a test.
  if (options.log.empty()) throw RunTimeError("no log given", "--log");
  if (!options.out) throw RunTimeError("no output folder given", "--out");
  if (options.engine == "gromacs" && options.energies.empty()) {
    throw RunTimeError("no energy files given (the gmx energy .xvg of every replica)", "--energies");
  }
  // execute_import writes text for everything but "npy", so a misspelt format has to be stopped
  // here.
  if (options.format && *options.format != "text" && *options.format != "npy") {
    throw RunTimeError("\"" + *options.format + "\" is not text or npy", "--format");
  }
  if (options.units && *options.units != "lj" && *options.units != "real" && *options.units != "metal") {
    throw RunTimeError("\"" + *options.units + "\" is not a units style vorpel reads (lj, real, metal)", "--units");
  }
  import::Request request;
  request.threads = threads_from_environment();
  request.logs = options.log;
  request.partition_logs = options.partition_logs;
  request.units = options.units.value_or("");
  request.energies = options.energies;
  request.tprs = options.tpr;
  request.energy_column = options.energy_column.value_or("");
  if (options.temperatures) {
    std::string_view rest = *options.temperatures;
    // Takes one number per round. "300,310.5" gives 300, then 310.5, where no comma is left and
    // the loop ends. A trailing or doubled comma leaves an empty piece, which `real` refuses.
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::optional<double> t = real(rest.substr(0, comma));
      // Zero and negative temperatures are refused along with text that is no number.
      if (!t || !(*t > 0.0)) {
        throw RunTimeError("\"" + *options.temperatures + "\" is not a list of temperatures", "--temperatures");
      }
      request.temperatures.push_back(*t);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (options.from) {
    request.from = real(*options.from);
    if (!request.from) throw RunTimeError("\"" + *options.from + "\" is not a number", "--from");
  }
  if (!options.observable.empty()) request.observable = import::parse_series_source(options.observable, "--observable");
  const bool binning = options.state_range || options.state_bins || options.periodic;
  if (options.state.empty()) {
    // Without a series to bin, these options would have no effect, so they are an error rather
    // than ignored.
    if (binning) throw RunTimeError("--state-range, --state-bins and --periodic bin a --state series", "--state");
    return request;
  }
  request.state = import::parse_series_source(options.state, "--state");
  if (!options.state_range) throw RunTimeError("needed with --state (LO:HI)", "--state-range");
  if (!options.state_bins) throw RunTimeError("needed with --state", "--state-bins");
  import::StateBinning bins;
  const std::string& range = *options.state_range;
  // "-180:180" gives -180 and 180. Without a colon `hi` stays empty, and in "0:10:20" the upper
  // part "10:20" is no number; both end in the error below.
  const std::size_t colon = range.find(':');
  const std::optional<double> lo = real(std::string_view(range).substr(0, colon));
  const std::optional<double> hi =
      colon == std::string::npos ? std::nullopt : real(std::string_view(range).substr(colon + 1));
  // Equal bounds are refused too, as they would leave bins of zero width.
  if (!lo || !hi || !(*lo < *hi)) throw RunTimeError("\"" + range + "\" is not LO:HI with LO < HI", "--state-range");
  const std::string& count = *options.state_bins;
  std::int32_t value = 0;
  // The whole text must be an integer that fits 32 bits: "36" passes, while "3.5" stops at the
  // point and "3000000000" is out of range.
  const auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
  if (ec != std::errc() || ptr != count.data() + count.size() || value < 1) {
    throw RunTimeError("\"" + count + "\" is not a positive integer", "--state-bins");
  }
  bins.lo = *lo;
  bins.hi = *hi;
  bins.bins = value;
  bins.periodic = options.periodic;
  request.binning = bins;
  return request;
}

// The folder takes the new files when it is new, empty or an earlier import (it holds run.json):
// anything else may be someone's data. Returns the folders it created, the innermost last, which a
// failed write removes again.
std::vector<std::string> prepare_folder(const std::string& out) {
  // The non-throwing overload is used so that a folder not there yet is an ordinary case, not an
  // exception.
  std::error_code error;
  const fs::file_status status = fs::status(out, error);
  if (!fs::exists(status)) {
    std::vector<std::string> created;
    for (fs::path folder = fs::path(out).lexically_normal(); !folder.empty() && !fs::exists(folder, error);
         folder = folder.parent_path()) {
      // The walk goes upwards and inserts at the front, so parents come before children: for a/b/c
      // with only `a` present the list is a/b, a/b/c.
      created.insert(created.begin(), folder.string());
      // The root is its own parent, so the walk would never end there without this test.
      if (folder == folder.parent_path()) break;
    }
    for (const std::string& folder : created) {
      // EEXIST is no failure: another process may have made the folder meanwhile, and a path given
      // with a trailing slash is listed twice, as "new" and "new/".
      if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        // Saved at once, because the rmdir calls below may overwrite errno before the message is
        // built.
        const int cause = errno;
        // Innermost first, since rmdir removes only empty folders. Entries not made yet just fail,
        // and the result is ignored.
        for (auto made = created.rbegin(); made != created.rend(); ++made) ::rmdir(made->c_str());
        throw RunTimeError("cannot create \"" + folder + "\": " + std::strerror(cause), "--out");
      }
    }
    return created;
  }
  if (!fs::is_directory(status)) throw RunTimeError("\"" + out + "\" is not a folder", "--out");
  if (!fs::is_empty(out, error) && !fs::exists(fs::path(out) / "run.json", error)) {
    throw RunTimeError("\"" + out + "\" is neither empty nor an earlier import (no run.json): choose a new folder",
                       "--out");
  }
  // Nothing was created, so a failed write has no folder to remove and an existing one stays.
  return {};
}

}  // namespace

// The order matters: parse, import, render and compare with the inputs first, then create the
// folder, write, and only then delete stale files. A failure in the early steps leaves the disk as
// it was.
void execute_import(std::span<const std::string_view> args) {
  const ImportOptions options = parse(args);
  if (options.help) {
    textio::emit(import_help_text());
    return;
  }
  const import::Request request = request_of(options);
  const import::Run run = options.engine == "lammps" ? import::import_lammps(request) : import::import_gromacs(request);

  const std::string& out = *options.out;
  std::vector<OutputFile> files;
  // An optional that is not set compares unequal to "npy", so text is the default.
  const import::FileFormat format = options.format == "npy" ? import::FileFormat::npy : import::FileFormat::text;
  for (auto& [name, content] : import::render_files(run, format, request.threads)) {
    const std::string path = (fs::path(out) / name).string();
    for (const auto& [role, source] : run.sources) {
      // Checked for every file before the first is written, so that an output folder holding the
      // run's own logs or series cannot cost the user an input.
      if (same_file(path, source)) {
        throw RunTimeError("\"" + path + "\" would replace an input (" + role + "); choose another folder", "--out");
      }
    }
    files.push_back({path, "--out", std::move(content)});
  }
  // Created only now, when nothing but the writing itself can fail.
  const std::vector<std::string> created = prepare_folder(out);
  try {
    write_outputs(files);
  } catch (...) {
    // Only folders made by this run are listed, and rmdir leaves one that still holds files. The
    // original exception is passed on unchanged.
    for (auto folder = created.rbegin(); folder != created.rend(); ++folder) ::rmdir(folder->c_str());
    throw;
  }
  // An earlier import's files that this one does not write would be read with the new ones.
  for (const std::string& name : import::layout_names()) {
    // Reached only after a successful write, so a failed import does not get this far and deletes
    // none of these files. A name that is not in the folder makes unlink fail, which is the usual
    // case and ignored.
    bool written = false;
    for (const OutputFile& file : files) written = written || fs::path(file.path).filename() == name;
    if (!written) ::unlink((fs::path(out) / name).c_str());
  }
  std::string text = import::summary(run);
  text += "wrote";
  for (const OutputFile& file : files) text += " " + file.path;
  text += "\n";
  textio::emit(text);
}

// Does nothing without --data or without a run.json in that folder. Otherwise it fills the options
// still unset and notes the record's path beside adopted units or kB, which settings_of hands on.
void adopt_run_record(Options& options) {
  if (!options.data_dir) return;
  const std::string path = (fs::path(*options.data_dir) / "run.json").string();
  std::error_code error;
  // symlink_status does not follow a link, so a run.json linking to a missing file still goes to
  // read_record instead of passing for a folder without a record.
  if (!fs::exists(fs::symlink_status(path, error))) return;
  const import::RunRecord record = import::read_record(path);

  // Field by field: what the command line names wins; the record's kB goes with the record's units.
  Units units = Units::kcal_per_mol;
  for (const Units u : {Units::kcal_per_mol, Units::kj_per_mol, Units::kT}) {
    if (record.units == units_name(u)) units = u;
  }
  // Remembered before options.units is filled in, because the decision on the targets below still
  // needs to know where the units came from.
  const bool take_units = !options.units;
  if (take_units) {
    options.units = units;
    options.units_record = path;
  }
  // A kB is only meaningful in its own units: with a record in kJ/mol and kcal/mol on the command
  // line, the record's value is not used. One equal to the program's constant is not adopted
  // either, so kb_record marks a real difference.
  if (!options.kb && *options.units == units && record.kb != boltzmann(units)) {
    options.kb = record.kb;
    options.kb_record = path;
  }
  // The targets have to be resolved again once units or kB have changed; with neither taken from
  // the record there is nothing to redo.
  if (take_units || options.kb_record) resolve_targets(options);

  // The bins the import made, for the state-index file it wrote (not for one the user names).
  if (options.state_index_file || options.no_state_index || options.coordinate_file) return;
  // Count and range are taken separately, so the command line can override one and keep the other
  // from the record.
  if (record.state_bins && !options.state_bins) options.state_bins = record.state_bins;
  if (record.state_range && !options.state_range) {
    options.state_range = StateRange{record.state_range->first, record.state_range->second};
  }
  // Kept apart from the user's own `periodic`: settings_of uses this one only when no coordinate
  // file is given.
  options.state_periodic_record = record.state_periodic.value_or(false);
  if (record.state_column && !options.state_label) options.state_label = record.state_column;
}

// A raw string, printed as it stands, line breaks included. Nothing ties it to the parser, so a
// change to the options in set_import_option or to their defaults has to be repeated here by hand.
std::string import_help_text() {
  return R"(Usage: vorpel import lammps --log LOG [LOG2 ...] --out DIR [options]
       vorpel import gromacs --log md.log ... --energies R0.xvg R1.xvg ... --out DIR [options]

Writes a replica-exchange run as a vorpel data folder: beta.dat, energies.dat and temp_index.dat (one
series per walker, the walkers of snapshot 1 first, temperature indices 1-based), the observable
(end-to-end-dist.dat), the state coordinate as read (state.dat) and its bins (psi_state.dat) when
asked for (or the same as .npy arrays with --format npy), and run.json (temperatures, kB, units,
the state's bins and column, sources, what was undone). Then:
vorpel --data DIR --target-temperature T.

One snapshot per exchange interval: the output at each exchange step, which the engine writes before
that step's swap, belongs to the temperature held since the previous exchange.

LAMMPS (temper or temper/npt over -partition): LOG is the master log (log.lammps), beside the
partitions' logs LOG.0, LOG.1, ...; the ladder comes from their temper commands, the units from
their units style (lj: reduced, kB = 1; real: kcal/mol; metal: eV, written in kJ/mol), or from
--units for a log without a units line (a run from read_restart). Per-atom thermo output
(thermo_modify norm yes, the lj default) is multiplied back by the atom count, the energies and the
extensive observables alike. A restart chain (several master logs in order, or several temper runs
in one log) is joined into one run when its parts share the ladder and continue each other;
temper's index argument (${idx}) gives each part's starting temperatures. temper/npt energies are
U + PV with its target pressure and the Volume column.
GROMACS (mdrun -multidir -replex): md.log of any replica gives the ladder and every exchange (also
-nex), the md.log of every replica (r%p/md.log) the exact ladder from their ref-t. Continuations are
joined: appended to md.log (-cpi), or in part files (-noappend: --log r%p/md.log r%p/md.part0002.log
and their energies the same way). The energies are gmx energy output of every replica, in -multidir
order (or names with %p for the replica number, one per part), in kJ/mol; under pressure coupling
they are U + pV with ref-p and the Volume column.

Options:
  --energy-column NAME|N    the potential energy's column (PotEng; GROMACS: Potential)
  --observable FILE[:COLUMN] ...
                            the observable: one series file per replica (.xvg, a LAMMPS log, plain
                            columns with the step or time first), or names with %p for the replica
                            number, one per part; COLUMN a name or a 1-based number (default 2)
  --state FILE[:COLUMN] ... a coordinate to bin into states, with
  --state-range LO:HI       the range of the bins,
  --state-bins N            their number,
  --periodic                and wrapping into the range (angles)
  --format text|npy         the data files as free-format text (NAME.dat, the default) or NumPy
                            arrays (NAME.npy: float64 and int32, [K, N])
  --from T                  leave out the snapshots before step (LAMMPS) or time in ps (GROMACS)
                            T, the equilibration; the accepted swaps still count the whole run
  --partition-logs NAME%p ...
                            (LAMMPS) the partitions' logs of each LOG, if not LOG.0, LOG.1, ...
                            (-plog)
  --units lj|real|metal     (LAMMPS) the units style of logs without a units line
  --tpr R0.tpr ...          (GROMACS) every replica's run input (or one name with %p): the exact
                            ladder from their ref-t (gmx dump), when not every md.log is given
  --temperatures T1,T2,...  (GROMACS) the exact ladder, which md.log's ladder line rounds to 0.1 K
  -h, --help                this text

The replicas' files are read on every core (VORPEL_THREADS=N: on N threads); the files written are the
same for every count.
)";
}

}  // namespace vorpel::cli
