/*
 * Turns the logs of a LAMMPS temper run into a Run. The master log tells which temperature index
 * each partition held after every exchange attempt, and the partition logs give the energies.
 * Temperatures move while configurations stay, so each partition is a walker. The master table is
 * read first because its width sets how many partition logs to open. The logs must agree with each
 * other and with the number of table rows before the energies are sampled, converted and passed on
 * to finish_run.
 */
#include "lammps.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "run.hpp"
#include "textio/error.hpp"
#include "vorpel/import/import.hpp"

namespace vorpel::import {
namespace detail {
namespace {

using textio::RunTimeError;

// True for an empty list too, as no word fails. The parsed values are discarded.
bool all_numbers(const std::vector<std::string_view>& words) {
  double value = 0.0;
  return std::all_of(words.begin(), words.end(), [&](std::string_view w) { return parse_real(w, value); });
}

// The thermo keywords LAMMPS divides by the atom count under `thermo_modify norm yes`: the extensive
// energies. Other columns cannot be told apart (a compute may or may not be extensive).
bool extensive_energy(const std::string& name) {
  // The match is exact, case included. import_lammps accepts a column from normalized output only
  // if it is listed here, since only then is multiplying by the atom count known to be right.
  static const char* const names[] = {"PotEng", "KinEng",  "TotEng",  "Enthalpy", "E_vdwl", "E_coul", "E_pair",
                                      "E_bond", "E_angle", "E_dihed", "E_impro",  "E_mol",  "E_long", "E_tail"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

// Works in three stages: a scan of the whole file for settings and the temper command, a search
// for the thermo header after that command, and the rows up to "Loop time". The first scan does
// not stop at the temper command, so a second temper run is noticed.
TemperLog read_temper_log(const Lines& file) {
  TemperLog log;
  // Three states are needed because the default depends on the units, so it is settled only after
  // the scan.
  int norm = -1;  // an explicit thermo_modify norm (0 or 1) since the last thermo_style, else -1
  std::optional<std::size_t> temper;
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    const std::vector<std::string_view> words = tokens(file.lines[i]);
    if (words.empty()) continue;
    if (words[0] == "units" && words.size() >= 2) log.units = std::string(words[1]);
    if (words[0] == "thermo_style") {
      // A new thermo_style discards earlier thermo_modify settings, so a norm given before it no
      // longer counts.
      norm = -1;
      if (words.size() >= 2 && (words[1] == "multi" || words[1] == "yaml")) {
        throw RunTimeError("thermo_style " + std::string(words[1]) +
                               " is not read (use thermo_style one or custom: one row per output step)",
                           file.path);
      }
    }
    if (words[0] == "thermo_modify") {
      // The keyword can stand anywhere in the list, as in "thermo_modify flush yes norm no". The
      // loop stops one word short so that words[w + 1] exists, and the last norm wins.
      for (std::size_t w = 1; w + 1 < words.size(); ++w) {
        if (words[w] == "norm") norm = words[w + 1] == "yes" ? 1 : 0;
      }
    }
    // The command as run (after variable substitution): the echo with "${t}" does not parse.
    std::int64_t steps = 0, every = 0;
    double temperature = 0.0;
    if (words[0] == "temper" && words.size() >= 7 && parse_integer(words[1], steps) && parse_integer(words[2], every) &&
        parse_real(words[3], temperature)) {
      if (temper) throw RunTimeError("holds more than one temper run; give the log of one run", file.path);
      // The signs are tested before the remainder, which would otherwise divide by zero for every
      // = 0. With 1000 steps and an interval of 300, 100 steps are left over and the command is
      // refused. import_lammps later relies on this exact division.
      if (steps <= 0 || every <= 0 || steps % every != 0) {
        throw RunTimeError(line_text(i) + ": temper needs an exchange interval that divides its steps", file.path);
      }
      temper = i;
      log.steps = steps;
      log.every = every;
      log.temperature = temperature;
    }
  }
  if (!temper) throw RunTimeError("has no temper command: is it a partition log of a temper run?", file.path);
  // Without an explicit setting LAMMPS normalizes thermo output for lj units only.
  log.norm = norm < 0 ? log.units == "lj" : norm == 1;

  // The thermo header is the first line after the command naming the Step column, followed by rows.
  std::size_t i = *temper + 1;
  for (; i < file.lines.size(); ++i) {
    const std::vector<std::string_view> words = tokens(file.lines[i]);
    if (std::find(words.begin(), words.end(), "Step") != words.end() && !all_numbers(words)) break;
  }
  if (i == file.lines.size()) {
    throw RunTimeError("has no thermo output after the temper command: is the log truncated?", file.path);
  }
  log.thermo.path = file.path;
  for (std::string_view name : tokens(file.lines[i])) log.thermo.names.emplace_back(name);
  // The search above accepts Step anywhere in the line, so a header with its columns in another
  // order gets this message instead of the one about missing output.
  if (log.thermo.names.front() != "Step") {
    throw RunTimeError(
        line_text(i) + ": the thermo output must start with the Step column (thermo_style custom step ...)", file.path);
  }
  bool finished = false;
  // Rows are taken until the "Loop time" line, which both proves that the run ended and supplies
  // the atom count needed to undo the normalization.
  for (++i; i < file.lines.size(); ++i) {
    const std::string_view line = file.lines[i];
    if (line.starts_with("Loop time of")) {
      const std::vector<std::string_view> words = tokens(line);
      // The line ends in, for example, "with 4000 atoms", so the count is the word before the
      // last.
      if (words.size() < 2 || words.back() != "atoms" || !parse_integer(words[words.size() - 2], log.atoms) ||
          log.atoms <= 0) {
        throw RunTimeError(line_text(i) + ": no atom count in \"Loop time of ...\"", file.path);
      }
      finished = true;
      break;
    }
    const std::vector<std::string_view> words = tokens(line);
    // Warnings can be printed between rows and are not part of the table.
    if (words.empty() || line.starts_with("WARNING")) continue;
    // A last line without a line end may hold a shortened number. Leaving the loop keeps finished
    // false, so the log is reported as truncated and not as having a malformed row.
    if (i + 1 == file.lines.size() && !file.complete) break;
    if (!add_row(log.thermo, words, i + 1)) {
      throw RunTimeError(
          line_text(i) + " is not a row of the thermo output (" + std::to_string(log.thermo.names.size()) + " numbers)",
          file.path);
    }
  }
  if (!finished) {
    throw RunTimeError(
        "the temper run's thermo output has no \"Loop time\" line after it: is the log truncated, "
        "or the run unfinished?",
        file.path);
  }
  if (log.thermo.rows() == 0) throw RunTimeError("the temper run has no thermo rows", file.path);
  return log;
}

namespace {

// kb is expressed in the unit `name`, that is, for energies after scaling and not as the log
// prints them. Changing one of the three values means changing the others.
struct Units {
  std::string name;
  double kb;
  double scale;  // to the energy unit `name` from the engine's
};

// In lj units kb is 1, so a temperature of 2 gives an inverse temperature of 0.5 and energies need
// no conversion. Metal logs are in eV and are scaled to kJ/mol, so kb is the one for kJ/mol. Other
// styles are refused, because a wrong kb would spoil every later weight.
Units energy_units(const std::string& style, const std::string& path) {
  if (style == "lj") return {"kT", 1.0, 1.0};
  if (style == "real") return {"kcal/mol", kb_kcal_per_mol, 1.0};
  if (style == "metal") return {"kJ/mol", kb_kj_per_mol, kj_per_mol_per_ev};
  throw RunTimeError("units " + style + " are not read (lj, real or metal)", path);
}

// rows and steps run in parallel: rows[j][p] is the index partition p holds from steps[j] on. Each
// row is a permutation of 0..K-1.
struct TemperatureTable {
  std::int64_t first_step = 0;
  std::vector<std::vector<std::int32_t>> rows;  // 0-based temperature index of every partition
  std::vector<std::int64_t> steps;
};

// "Step T0 T1 ... T(K-1)", then one row per exchange attempt (the first one before any).
TemperatureTable read_master_table(const Lines& file) {
  std::size_t i = 0;
  std::size_t k = 0;
  for (; i < file.lines.size(); ++i) {
    const std::vector<std::string_view> words = tokens(file.lines[i]);
    // Three words are the least a table can have, Step and two temperatures, so k is at least 2
    // once a header is found and 0 can mean "none".
    if (words.size() < 3 || words[0] != "Step") continue;
    bool table = true;
    // Every word is compared with its expected name, so that an ordinary thermo header, which may
    // also begin with Step, is not taken for this table.
    for (std::size_t c = 1; c < words.size(); ++c) table = table && words[c] == "T" + std::to_string(c - 1);
    if (table) {
      k = words.size() - 1;
      break;
    }
  }
  if (k == 0) {
    throw RunTimeError(
        "has no temperature table (\"Step T0 T1 ...\"): give the master log of a temper run "
        "(log.lammps, not a partition's log.lammps.P)",
        file.path);
  }
  TemperatureTable table;
  for (++i; i < file.lines.size(); ++i) {
    const std::vector<std::string_view> words = tokens(file.lines[i]);
    std::int64_t step = 0;
    // The first blank line or line without a leading integer ends the table; text after it is
    // ignored.
    if (words.empty() || !parse_integer(words[0], step)) break;
    // An index 12 cut to 1 would still parse, so an unfinished last line is refused before its
    // values are looked at.
    if (i + 1 == file.lines.size() && !file.complete) {
      throw RunTimeError(line_text(i) + " is incomplete: is the log truncated?", file.path);
    }
    if (words.size() != k + 1) {
      throw RunTimeError(
          line_text(i) + " has " + std::to_string(words.size() - 1) + " temperature indices, not " + std::to_string(k),
          file.path);
    }
    std::vector<std::int32_t> row(k);
    // With k = 3, the row "0 2 1" passes and "0 2 2" fails at the second 2. k different values
    // within 0..k-1 must form a permutation, so nothing more needs checking after the loop.
    std::vector<bool> seen(k, false);
    for (std::size_t p = 0; p < k; ++p) {
      std::int64_t index = -1;
      // The range tests come before seen is indexed, and the order of the conditions keeps that
      // access in bounds.
      if (!parse_integer(words[p + 1], index) || index < 0 || index >= static_cast<std::int64_t>(k) ||
          seen[static_cast<std::size_t>(index)]) {
        throw RunTimeError(line_text(i) + " (step " + std::to_string(step) + ") is not a permutation of 0.." +
                               std::to_string(k - 1) + ": every partition must hold a different temperature",
                           file.path);
      }
      seen[static_cast<std::size_t>(index)] = true;
      row[p] = static_cast<std::int32_t>(index);
    }
    table.rows.push_back(std::move(row));
    table.steps.push_back(step);
  }
  if (table.rows.empty()) throw RunTimeError("the temperature table has no rows: is the log truncated?", file.path);
  return table;
}

}  // namespace
}  // namespace detail

Run import_lammps(const Request& request) {
  using namespace detail;
  using textio::RunTimeError;
  const Lines master = read_lines(request.log);
  const TemperatureTable table = read_master_table(master);
  // The front row exists, as read_master_table throws when there are none.
  const std::size_t k = table.rows.front().size();

  std::vector<TemperLog> logs;
  Run run;
  run.engine = "lammps";
  run.time_unit = "step";
  run.sources.push_back({"log", request.log});
  // Without --partition-logs the names follow from the master log: log.lammps gives log.lammps.0,
  // log.lammps.1 and so on.
  const std::vector<std::string> paths = replica_files(
      {request.partition_logs.empty() ? request.log + ".%p" : request.partition_logs}, k, "--partition-logs");
  for (std::size_t p = 0; p < k; ++p) {
    const std::string& path = paths[p];
    std::error_code error;
    // Checked before reading so that the message can explain how partition logs are named. With
    // the error_code overload a failed lookup counts as missing and does not throw.
    if (!std::filesystem::exists(path, error)) {
      throw RunTimeError("the log of partition " + std::to_string(p) + " is missing (the temperature table has " +
                             std::to_string(k) + " partitions; LAMMPS writes LOG.0 .. LOG." + std::to_string(k - 1) +
                             ", or the -plog name; --partition-logs NAME%p names them)",
                         path);
    }
    logs.push_back(read_temper_log(read_lines(path)));
    run.sources.push_back({"partition " + std::to_string(p), path});
    // Both references are taken anew in each turn, after push_back, which may move the logs and
    // leave older references dangling.
    const TemperLog& log = logs.back();
    const TemperLog& first = logs.front();
    if (log.steps != first.steps || log.every != first.every || log.units != first.units) {
      throw RunTimeError("its temper run (" + std::to_string(log.steps) + " steps, exchanges every " +
                             std::to_string(log.every) + ", units " + log.units + ") differs from partition 0's",
                         path);
    }
    // Entry p is the temperature of partition p's own temper command, and the indices in the
    // master table refer to this order.
    run.temperatures.push_back(log.temperature);
  }

  // One table row before the first exchange, then one per exchange attempt.
  const TemperLog& first = logs.front();
  // 1000 steps with an exchange every 100 make 10 attempts and 11 rows.
  const std::size_t expected = static_cast<std::size_t>(first.steps / first.every) + 1;
  if (table.rows.size() < expected) {
    throw RunTimeError("the temperature table holds " + std::to_string(table.rows.size() - 1) + " of the " +
                           std::to_string(expected - 1) + " exchange attempts of the temper run: is it truncated?",
                       request.log);
  }
  if (table.rows.size() > expected) {
    throw RunTimeError("the temperature table holds more rows than the temper run's " + std::to_string(expected - 1) +
                           " exchange attempts: is it the log of another run?",
                       request.log);
  }
  // The steps need not start at 0, only be evenly spaced: after a first row at 5000, with an
  // interval of 100, row 3 must be at 5300.
  for (std::size_t j = 1; j < table.steps.size(); ++j) {
    if (table.steps[j] != table.steps[0] + static_cast<std::int64_t>(j) * first.every) {
      throw RunTimeError("the temperature table's row for step " + std::to_string(table.steps[j]) +
                             " is not one exchange interval (" + std::to_string(first.every) + ") after the last",
                         request.log);
    }
  }

  const Units units = energy_units(first.units, logs.front().thermo.path);
  run.units = units.name;
  run.kb = units.kb;
  const std::int32_t n = static_cast<std::int32_t>(expected - 1);
  if (n < 1) throw RunTimeError("the temper run has no exchange attempt", request.log);
  // Row 0 precedes every exchange and gives no snapshot, so snapshot s has the step of row s.
  for (std::int32_t s = 1; s <= n; ++s)
    run.time_n.push_back(static_cast<double>(table.steps[static_cast<std::size_t>(s)]));

  // Snapshot n is the thermo row at the n-th exchange step: printed before that step's swap, it is a
  // sample of the temperature the partition held since the previous row of the table.
  const std::int32_t kk = static_cast<std::int32_t>(k);
  run.u_kn = Array2<double>(kk, n);
  run.l_kn = Array2<std::int32_t>(kk, n);
  const std::string column = request.energy_column.empty() ? "PotEng" : request.energy_column;
  for (std::int32_t w = 1; w <= kk; ++w) {
    const TemperLog& log = logs[static_cast<std::size_t>(w - 1)];
    const std::size_t c = find_column(log.thermo, column, "--energy-column");
    const std::string& name = log.thermo.names[c];
    // Steps are whole numbers, so a tolerance of half a step keeps neighbouring steps out.
    const std::vector<double> energy = sample(log.thermo, c, run.time_n, 0.5, "step");
    if (log.norm && !extensive_energy(name)) {
      throw RunTimeError("thermo output is divided by the atom count (thermo_modify norm yes) and column \"" + name +
                             "\" may or may not be: rerun with thermo_modify norm no, or choose PotEng",
                         log.thermo.path);
    }
    const double atoms = static_cast<double>(log.atoms);
    for (std::int32_t s = 1; s <= n; ++s) {
      const double value = energy[static_cast<std::size_t>(s - 1)];
      // A normalized -3.5 for 4000 atoms becomes a total of -14000. The weights need the energy of
      // the whole system, not the energy per atom.
      const double total = log.norm ? value * atoms : value;
      run.u_kn(w, s) = units.scale == 1.0 ? total : total * units.scale;
      // Row s - 1 and not s: the thermo row was printed before the s-th swap, so it belongs to the
      // temperature set by the attempt before. Row s would pair the energy with the temperature
      // held afterwards.
      run.l_kn(w, s) = table.rows[static_cast<std::size_t>(s - 1)][static_cast<std::size_t>(w - 1)] + 1;
    }
  }
  if (first.norm) {
    run.undone.push_back("thermo_modify norm yes: energies multiplied by the atom count (" +
                         std::to_string(first.atoms) + ")");
  }
  if (units.scale != 1.0) {
    run.undone.push_back("units metal: energies in eV multiplied by " + shortest(units.scale) + " to kJ/mol");
  }
  run.snapshot =
      "the thermo row at each exchange step, printed before that step's swap: a sample of the "
      "temperature the partition held since the previous exchange";
  run.attempts = n;
  run.accepted_l.assign(k - 1, 0);
  // A swap moves one partition from a to a + 1 and another back down. Only the upward move is
  // counted, so each swap counts once: (0, 1, 2) followed by (1, 0, 2) adds one to pair 0. No row
  // contains k, so a = k - 1 never counts and the index stays in range.
  for (std::size_t j = 1; j < table.rows.size(); ++j) {
    for (std::size_t p = 0; p < k; ++p) {
      const std::int32_t a = table.rows[j - 1][p];
      if (table.rows[j][p] == a + 1) ++run.accepted_l[static_cast<std::size_t>(a)];
    }
  }

  // Each partition is a walker: its series files need no demultiplexing.
  Array2<std::int32_t> source_kn(kk, n);
  for (std::int32_t w = 1; w <= kk; ++w) {
    for (std::int32_t s = 1; s <= n; ++s) source_kn(w, s) = w - 1;
  }
  finish_run(run, request, std::move(source_kn), 0.5);
  return run;
}

}  // namespace vorpel::import
