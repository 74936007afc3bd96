/*
 * Turns the logs of LAMMPS replica exchange runs into energies and temperature indices for each
 * partition and snapshot. A master log supplies the temperature tables, and each partition's log
 * supplies its temper commands and thermo rows. read_chain pairs the two as parts, one for each
 * temper run, which point into vectors that the Chain owns, so the Chain must outlive their use.
 * import_lammps then settles the units, checks each part and its join to the part before, and
 * samples the energies at the exchange steps. Input that breaks a rule is refused with a
 * RunTimeError naming the file and, where there is one, the line. Logs must be given in run order,
 * since parts are appended as they come.
 */
#include "lammps.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "run.hpp"
#include "tasks.hpp"
#include "textio/error.hpp"
#include "vorpel/import/import.hpp"

namespace vorpel::import {
namespace detail {
namespace {

using textio::RunTimeError;

// An empty list counts as all numbers, because std::all_of is true over no elements. `value` is
// scratch that parse_real needs and nobody reads.
bool all_numbers(const std::vector<std::string_view>& words) {
  double value = 0.0;
  return std::all_of(words.begin(), words.end(), [&](std::string_view w) { return parse_real(w, value); });
}

// Builds the error and leaves the throw to the caller, so that the end of control flow is visible
// at each place that detects a second header.
RunTimeError concatenated(std::size_t i, const std::string& path) {
  return RunTimeError(line_text(i) +
                          ": a second \"LAMMPS (\" header: is it two logs concatenated? (give the logs of a restart "
                          "chain one by one, in order)",
                      path);
}

// `temper N M T fix seed1 seed2 [index]` or `temper/npt N M T fix seed1 seed2 P [index]`.
TemperRun read_command(const std::vector<std::string_view>& words, std::size_t i, const std::string& path) {
  TemperRun run;
  // The 0-based line of the command is kept for the messages of later checks, which run long after
  // the log was scanned.
  run.line = i;
  const bool npt = words[0] == "temper/npt";
  // Counts the required words after the command itself; one optional index may follow. So temper
  // takes 7 or 8 words in all and temper/npt 8 or 9.
  const std::size_t arguments = npt ? 7 : 6;
  double pressure = 0.0;
  // The size test has to come first: the short circuit is what makes words[1] to words[3], and
  // words[7] under npt, exist when they are parsed.
  if (words.size() < arguments + 1 || words.size() > arguments + 2 || !parse_integer(words[1], run.steps) ||
      !parse_integer(words[2], run.every) || !parse_real(words[3], run.temperature) ||
      (npt && !parse_real(words[7], pressure))) {
    throw RunTimeError(line_text(i) + ": not \"" + std::string(words[0]) + " N M T fix-ID seed1 seed2" +
                           (npt ? " P" : "") + " [index]\"",
                       path);
  }
  // Testing `every` for zero before the remainder avoids a division by zero. The exact division is
  // relied on in check_part: 1000 steps with an exchange every 100 must give 10 attempts, with no
  // part interval left over.
  if (run.steps <= 0 || run.every <= 0 || run.steps % run.every != 0) {
    throw RunTimeError(line_text(i) + ": temper needs an exchange interval that divides its steps", path);
  }
  if (!std::isfinite(run.temperature) || !(run.temperature > 0.0) || (npt && !std::isfinite(pressure))) {
    throw RunTimeError(line_text(i) + ": not a finite positive temperature" + (npt ? " and a finite pressure" : ""),
                       path);
  }
  // Whether the optional is set is what marks the run as temper/npt from here on: part_energies
  // adds P V only then, and check_part compares it between runs.
  if (npt) run.pressure = pressure;
  return run;
}

// The thermo table of the temper run commanded at line i: the first line after the command naming
// the Step column, then rows up to "Loop time". Returns the line of "Loop time".
std::size_t read_thermo(const Lines& file, std::size_t i, TemperRun& run, const Wanted& wanted) {
  std::vector<std::string_view> words;
  // Starts on the line after the command and leaves i on the header. A line qualifies with the
  // word Step anywhere in it, so that a header with Step in the wrong place gets its own message
  // below rather than being passed over.
  for (++i; i < file.lines.size(); ++i) {
    if (file.lines[i].starts_with("LAMMPS (")) throw concatenated(i, file.path);
    tokens(file.lines[i], words);
    if (std::find(words.begin(), words.end(), "Step") != words.end() && !all_numbers(words)) break;
  }
  // Reached without a break, this means no header was found; the test must come before lines[i] is
  // used below.
  if (i == file.lines.size()) {
    throw RunTimeError(line_text(run.line) + ": the temper run has no thermo output after it: is the log truncated?",
                       file.path);
  }
  run.thermo.path = file.path;
  for (std::string_view name : tokens(file.lines[i])) run.thermo.names.emplace_back(name);
  // Step has to be column 0 because thermo_at takes the first column as the step numbers without
  // looking up its name.
  if (run.thermo.names.front() != "Step") {
    throw RunTimeError(
        line_text(i) + ": the thermo output must start with the Step column (thermo_style custom step ...)", file.path);
  }
  const std::size_t header = i;
  for (++i; i < file.lines.size(); ++i) {
    const std::string_view line = file.lines[i];
    // The summary line closes the table and carries the atom count as its last two words: "Loop
    // time of 2.5 on 4 procs for 1000 steps with 500 atoms" gives 500. The count must be positive,
    // as it later multiplies energies printed per atom.
    if (line.starts_with("Loop time of")) {
      tokens(line, words);
      if (words.size() < 2 || words.back() != "atoms" || !parse_integer(words[words.size() - 2], run.atoms) ||
          run.atoms <= 0) {
        throw RunTimeError(line_text(i) + ": no atom count in \"Loop time of ...\"", file.path);
      }
      // Refusing a run without rows also guarantees that the columns have been started, which
      // joined_thermo uses to tell its first run from later ones.
      if (run.thermo.rows() == 0)
        throw RunTimeError(line_text(run.line) + ": the temper run has no thermo rows", file.path);
      return i;
    }
    if (line.starts_with("LAMMPS (")) throw concatenated(i, file.path);
    // Blank lines and warnings can fall between rows, so they are skipped rather than taken for
    // the end of the table or for a bad row.
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.starts_with("WARNING")) continue;
    // A last line that is not complete may stop in the middle of a number and still parse, so it
    // is never read as a row. Leaving the loop leads to the refusal for a log with no "Loop time"
    // line.
    if (i + 1 == file.lines.size() && !file.complete) break;
    const bool first = run.thermo.columns.empty();
    // The columns are set up from the first row, not from the header, so the number of values in
    // that row is known at that point.
    if (first) start_columns(run.thermo, tokens(line).size(), wanted);
    if (!add_row(run.thermo, line, i + 1)) {
      throw RunTimeError(
          line_text(i) + " is not a row of the thermo output (" + std::to_string(run.thermo.names.size()) + " numbers)",
          file.path);
    }
    // The lines left after the header are an upper bound on the rows, so one reservation after the
    // first row spares the columns from growing again and again.
    if (first) reserve_rows(run.thermo, file.lines.size() - header);
  }
  throw RunTimeError(line_text(run.line) +
                         ": the temper run's thermo output has no \"Loop time\" line after it: is the log truncated, "
                         "or the run unfinished?",
                     file.path);
}

}  // namespace

// Walks the log as a script being replayed: units and norm hold the settings in force at the
// current line, and each temper command takes a copy of them. A second temper run therefore
// inherits the units line of the first. At least one run is guaranteed on return.
TemperLog read_temper_log(const Lines& file, const Wanted& wanted) {
  TemperLog log;
  std::optional<std::string> units;
  std::optional<bool> norm;  // an explicit thermo_modify norm since the last thermo_style
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    const std::string_view line = file.lines[i];
    if (i > 0 && line.starts_with("LAMMPS (")) throw concatenated(i, file.path);
    // LAMMPS echoes a command once more after each variable it substitutes: the echo without a "$"
    // is the command as run.
    if (line.find('$') != std::string_view::npos) continue;
    tokens(line, words);
    if (words.empty()) continue;
    if (words[0] == "units" && words.size() >= 2) units = std::string(words[1]);
    if (words[0] == "read_restart") {
      units.reset();  // the restart file's units style replaces the one before
      // Recorded for the caller, since a run from a restart file may have no units line of its own
      // in the log.
      log.restart = true;
    }
    if (words[0] == "thermo_style") {
      // A new thermo_style puts the thermo_modify settings back to their defaults, so an earlier
      // norm must not carry over to the runs that follow.
      norm.reset();
      if (words.size() >= 2 && (words[1] == "multi" || words[1] == "yaml")) {
        throw RunTimeError(line_text(i) + ": thermo_style " + std::string(words[1]) +
                               " is not read (use thermo_style one or custom: one row per output step)",
                           file.path);
      }
    }
    if (words[0] == "thermo_modify") {
      // Looks for the keyword at any position, as one thermo_modify line can set several options.
      // Stopping one word early keeps words[w + 1] in range, and a later norm on the same line
      // wins.
      for (std::size_t w = 1; w + 1 < words.size(); ++w) {
        if (words[w] == "norm") norm = words[w + 1] == "yes";
      }
    }
    // Other temper styles are refused outright; passing over them would leave their exchanges out
    // of the result without a word.
    if (words[0].starts_with("temper/") && words[0] != "temper/npt") {
      throw RunTimeError(line_text(i) + ": " + std::string(words[0]) + " is not read (temper and temper/npt are)",
                         file.path);
    }
    if (words[0] == "temper" || words[0] == "temper/npt") {
      TemperRun run = read_command(words, i, file.path);
      run.units = units;
      run.norm = norm;
      // Moves i on to the "Loop time" line, so that thermo rows are not scanned as commands and
      // the loop goes on with the line after them.
      i = read_thermo(file, i, run, wanted);
      log.runs.push_back(std::move(run));
    }
  }
  if (log.runs.empty()) {
    throw RunTimeError("has no temper command: is it a partition log of a temper run?", file.path);
  }
  return log;
}

// Gives three answers: true for a quantity that thermo divides by the atom count under norm, false
// for one it leaves alone, and nullopt for a name on neither list, such as a compute's or fix's
// column. Callers must not treat nullopt as false where a wrong scale would matter.
std::optional<bool> extensive_column(const std::string& name) {
  static const char* const extensive[] = {"PotEng", "KinEng", "TotEng",  "Enthalpy", "E_vdwl",  "E_coul",
                                          "E_pair", "E_bond", "E_angle", "E_dihed",  "E_impro", "E_mol",
                                          "E_long", "E_tail", "Ecouple", "Econserve"};
  static const char* const intensive[] = {
      "Step",  "Elapsed",     "Elaplong", "Dt",        "Time",     "CPU",      "TPCPU",   "SPCPU",  "CPULeft",
      "Part",  "TimeoutLeft", "Atoms",    "Temp",      "Press",    "Volume",   "Density", "Lx",     "Ly",
      "Lz",    "Xlo",         "Xhi",      "Ylo",       "Yhi",      "Zlo",      "Zhi",     "Xy",     "Xz",
      "Yz",    "Xlat",        "Ylat",     "Zlat",      "Bonds",    "Angles",   "Diheds",  "Impros", "Pxx",
      "Pyy",   "Pzz",         "Pxy",      "Pxz",       "Pyz",      "Fmax",     "Fnorm",   "Nbuild", "Ndanger",
      "Cella", "Cellb",       "Cellc",    "CellAlpha", "CellBeta", "CellGamma"};
  const auto holds = [&](const auto& list) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
  };
  if (holds(extensive)) return true;
  if (holds(intensive) || name.starts_with("v_")) return false;  // equal-style variables are never divided
  return std::nullopt;
}

// An explicit thermo_modify norm decides; without one the default follows the units, and lj is the
// style that prints per atom. So lj with norm no is not normalised, and real with norm yes is.
bool normalised(const TemperRun& run, const std::string& units) { return run.norm.value_or(units == "lj"); }

namespace {

std::string units_of(const TemperRun& run, const std::string& given) {
  // The log's own units line wins over the given one without comparing them; chain_units is where
  // a disagreement between the two is refused.
  if (run.units) return *run.units;
  if (given.empty()) {
    throw RunTimeError(line_text(run.line) +
                           ": no units line before the temper run (a run from read_restart takes the restart "
                           "file's): give --units lj, real or metal",
                       run.thermo.path);
  }
  return given;
}

}  // namespace

// Appends the thermo rows of every run to those of the first, in log order. Rows are not merged: a
// step printed at the end of one run and again at the start of the next stays in the table twice.
Table joined_thermo(const TemperLog& log, const std::string& units) {
  Table table;
  for (const TemperRun& run : log.runs) {
    // Zero stands for values that are not divided. The atom count thus matters only when it scales
    // something: runs of 500 and 600 atoms join if neither is normalised, and are refused if both
    // are.
    const std::int64_t per_atom = normalised(run, units_of(run, units)) ? run.atoms : 0;
    if (table.columns.empty()) {
      table = run.thermo;
      table.per_atom = per_atom;
      continue;
    }
    // The table has one list of names and one per_atom for all its rows, so a run that differs in
    // either could not be described by it. Equal names also make column c mean the same quantity
    // in both tables.
    if (run.thermo.names != table.names || per_atom != table.per_atom) {
      throw RunTimeError(line_text(run.line) +
                             ": this temper run's thermo output differs from the first's in its columns, its "
                             "normalisation or its atom count; read its values from a file of their own",
                         run.thermo.path);
    }
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      table.columns[c].insert(table.columns[c].end(), run.thermo.columns[c].begin(), run.thermo.columns[c].end());
    }
    table.line_of_row.insert(table.line_of_row.end(), run.thermo.line_of_row.begin(), run.thermo.line_of_row.end());
  }
  return table;
}

namespace {

// Comparing the optional with true makes an unknown column count as no, so part_energies refuses
// it instead of guessing.
bool extensive_energy(const std::string& name) { return extensive_column(name) == true; }

// The conversion factors of one units style. `scale` applies to energies from the log, while `pv`
// already leads to the unit in `name`, so a P V term must not be multiplied by `scale` as well.
struct Units {
  std::string name;
  // Boltzmann's constant in the energy unit `name` per unit of temperature, hence 1 in reduced
  // units.
  double kb;
  double scale;          // to the energy unit `name` from the engine's
  double pv;             // the energy of pressure times volume in `name`
  std::string pressure;  // the style's pressure unit
};

// Pressure times volume from the exact SI values: atm Å^3 (real) in kcal/mol, bar Å^3 (metal) in kJ/mol.
constexpr double avogadro = 6.02214076e23;

// The volume factor is the pressure unit in Pa, times 1e-30 m^3 per cubic ångström, times
// Avogadro's number, over the joules in the energy unit. For real that is about 1.458e-5, so 1 atm
// on 50000 Å^3 is about 0.73 kcal/mol; for metal it is about 6.022e-5 kJ/mol for each bar Å^3.
Units energy_units(const std::string& style, const std::string& path) {
  if (style == "lj") return {"kT", 1.0, 1.0, 1.0, "reduced"};
  if (style == "real") return {"kcal/mol", kb_kcal_per_mol, 1.0, 101325.0 * 1e-30 * avogadro / 4184.0, "atm"};
  if (style == "metal") return {"kJ/mol", kb_kj_per_mol, kj_per_mol_per_ev, 1e5 * 1e-30 * avogadro / 1000.0, "bar"};
  throw RunTimeError("units " + style + " are not read (lj, real or metal)", path);
}

// One temperature table of a master log. `rows`, `steps` and `lines` run in parallel, so they must
// grow together: entry j of each describes the same row.
struct TemperatureTable {
  std::size_t line = 0;                         // 0-based line of its "Step T0 T1 ..." header
  std::vector<std::vector<std::int32_t>> rows;  // 0-based temperature index of every partition
  std::vector<std::int64_t> steps;
  std::vector<std::size_t> lines;  // 0-based line of every row
};

// One row of the table: the temperature index of every partition, a permutation of 0..k-1.
// `seen` is the caller's scratch of k flags.
std::vector<std::int32_t> read_table_row(const Lines& file, std::size_t i, const std::vector<std::string_view>& words,
                                         std::size_t k, std::int64_t step, std::vector<char>& seen) {
  // A last line that was cut may end within a number or lack some indices, so it is reported as
  // truncation before its words are judged.
  if (i + 1 == file.lines.size() && !file.complete) {
    throw RunTimeError(line_text(i) + " is incomplete: is the log truncated?", file.path);
  }
  // The first word is the step, so a row for k partitions has k + 1 words.
  if (words.size() != k + 1) {
    throw RunTimeError(
        line_text(i) + " has " + std::to_string(words.size() - 1) + " temperature indices, not " + std::to_string(k),
        file.path);
  }
  std::vector<std::int32_t> row(k);
  // Clears the flags left by the previous row; without this every index would look like a repeat
  // from the second row on.
  seen.assign(k, 0);
  for (std::size_t p = 0; p < k; ++p) {
    std::int64_t index = -1;
    // The range is tested before the index is used on `seen`. Since k values in 0..k-1 without a
    // repeat must be a permutation, no further test is needed. With k = 3, "1000 2 0 1" puts
    // partition 0 at index 2, and "1000 2 0 2" is refused at its last word.
    if (!parse_integer(words[p + 1], index) || index < 0 || index >= static_cast<std::int64_t>(k) ||
        seen[static_cast<std::size_t>(index)]) {
      throw RunTimeError(line_text(i) + " (step " + std::to_string(step) + ") is not a permutation of 0.." +
                             std::to_string(k - 1) + ": every partition must hold a different temperature",
                         file.path);
    }
    seen[static_cast<std::size_t>(index)] = 1;
    row[p] = static_cast<std::int32_t>(index);
  }
  return row;
}

// Demanding T0, T1 and so on in order keeps a thermo header such as "Step Temp PotEng" from being
// taken for a temperature table. The minimum of three words means at least two temperatures, which
// import_lammps needs for its k - 1 neighbouring pairs.
bool table_header(const std::vector<std::string_view>& words) {
  if (words.size() < 3 || words[0] != "Step") return false;
  for (std::size_t c = 1; c < words.size(); ++c) {
    if (words[c] != "T" + std::to_string(c - 1)) return false;
  }
  return true;
}

// Every "Step T0 T1 ... T(K-1)" table, each one row per exchange attempt after the one before any.
std::vector<TemperatureTable> read_master_tables(const Lines& file) {
  std::vector<TemperatureTable> tables;
  std::vector<std::string_view> header, words;
  std::vector<char> seen;
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    if (i > 0 && file.lines[i].starts_with("LAMMPS (")) throw concatenated(i, file.path);
    tokens(file.lines[i], header);
    if (!table_header(header)) continue;
    TemperatureTable table;
    table.line = i;
    for (++i; i < file.lines.size(); ++i) {
      tokens(file.lines[i], words);
      std::int64_t step = 0;
      // A table has no closing mark: the first line that is blank or does not start with an
      // integer ends it.
      if (words.empty() || !parse_integer(words[0], step)) break;
      table.rows.push_back(read_table_row(file, i, words, header.size() - 1, step, seen));
      table.steps.push_back(step);
      table.lines.push_back(i);
    }
    if (table.rows.empty()) {
      throw RunTimeError(line_text(table.line) + ": the temperature table has no rows: is the log truncated?",
                         file.path);
    }
    // Only the first row needs comparing, as read_table_row has held the others to the width of
    // this table's header.
    if (!tables.empty() && table.rows[0].size() != tables[0].rows[0].size()) {
      throw RunTimeError(line_text(table.line) + ": this temperature table has " +
                             std::to_string(table.rows[0].size()) + " partitions, the first " +
                             std::to_string(tables[0].rows[0].size()),
                         file.path);
    }
    tables.push_back(std::move(table));
    // The inner loop stopped on a line that is not part of the table. Stepping back lets the outer
    // loop look at it again, as it may be the next table's header or a second "LAMMPS (" line.
    --i;
  }
  if (tables.empty()) {
    throw RunTimeError(
        "has no temperature table (\"Step T0 T1 ...\"): give the master log of a temper run "
        "(log.lammps, not a partition's log.lammps.P)",
        file.path);
  }
  return tables;
}

// One temper run of the chain: its master log's table and every partition's run of it.
struct Part {
  std::string master;
  // Points into Chain::tables and does not own the table, as `runs` points into Chain::logs.
  const TemperatureTable* table = nullptr;
  std::vector<const TemperRun*> runs;  // by partition
};

// Owns what was read and the parts that point into it: tables[m][j] goes with logs[m][p].runs[j]
// for each partition p. Moving a Chain keeps the vectors' storage and so the pointers, but a
// copy's parts would still point into the original.
struct Chain {
  std::vector<std::vector<TemperatureTable>> tables;  // by master log
  std::vector<std::vector<TemperLog>> logs;           // by master log, then partition
  std::vector<Part> parts;
};

// The partitions that a master log's first temperature table names ("Step T0 ... T(K-1)"), found
// before the table is read; 0 when there is no such header before a second "LAMMPS (" line.
std::size_t partitions_named(const Lines& file) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    // Gives up without an error, because read_master_tables meets the same line and reports it.
    if (i > 0 && file.lines[i].starts_with("LAMMPS (")) return 0;
    tokens(file.lines[i], words);
    if (table_header(words)) return words.size() - 1;
  }
  return 0;
}

// Master log m of the chain and its partitions' logs. The master's tables and the partitions' logs
// are read on the threads at once (the partitions' names come from the table's header), each refusal
// kept and reported in the order that reading them one after another meets: the master's first,
// then partition by partition.
void read_master(const Request& request, std::size_t m, const Wanted& wanted, Chain& chain, Run& run) {
  const std::string& master = request.logs[m];
  const Lines lines = read_lines(master);
  const auto partition_paths = [&](std::size_t k) {
    return replica_files({request.partition_logs.empty() ? master + ".%p" : request.partition_logs[m]}, k,
                         "--partition-logs");
  };
  std::vector<std::string> paths;
  // Knowing the number of partitions from the header alone lets their logs be read while the
  // master's rows are still being parsed.
  if (const std::size_t named = partitions_named(lines); named > 0) {
    try {
      paths = partition_paths(named);
    } catch (const RunTimeError&) {
      // With no paths, the first pass reads just the master. If that succeeds, the size test
      // further down asks for the names again and the same error then reaches the caller, after
      // any fault in the master itself.
      paths.clear();  // refused again, in its turn, below
    }
  }
  std::vector<TemperLog> logs;
  std::vector<std::exception_ptr> faults;
  const auto read_partitions = [&](bool with_master) {
    // Both vectors are sized before the threads start, and each task writes only its own slot, so
    // no lock is needed. Assigning also clears what an earlier pass left behind.
    logs.assign(paths.size(), {});
    faults.assign(paths.size() + 1, nullptr);
    const std::size_t tasks = paths.size() + (with_master ? 1 : 0);
    for_each_index(tasks, request.threads, [&](std::size_t i) {
      const std::size_t slot = with_master ? i : i + 1;  // faults[0] is the master's
      try {
        if (slot == 0) {
          // At most one task takes this branch and the others do not touch `chain`, so growing the
          // vector here is not a race.
          chain.tables.push_back(read_master_tables(lines));
          return;
        }
        const std::size_t p = slot - 1;
        std::error_code error;
        if (!std::filesystem::exists(paths[p], error)) {
          throw RunTimeError("the log of partition " + std::to_string(p) + " is missing (the temperature table has " +
                                 std::to_string(paths.size()) + " partitions; LAMMPS writes LOG.0 .. LOG." +
                                 std::to_string(paths.size() - 1) +
                                 ", or the -plog name; --partition-logs NAME%p names them)",
                             paths[p]);
        }
        logs[p] = read_temper_log(read_lines(paths[p]), wanted);
      } catch (...) {
        // The exception is kept in its slot instead of leaving the task, so which one is reported
        // does not depend on which thread fails first.
        faults[slot] = std::current_exception();
      }
    });
  };
  read_partitions(true);
  // Must come before chain.tables[m] is used: if reading the master failed, nothing was added for
  // it.
  if (faults[0]) std::rethrow_exception(faults[0]);
  run.sources.push_back({"log", master});
  // Masters are read in order and each adds one entry, so index m is this one. Its first table has
  // at least one row, whose width is the number of partitions.
  const std::size_t k = chain.tables[m][0].rows[0].size();
  if (k != chain.tables[0][0].rows[0].size()) {
    throw RunTimeError("has " + std::to_string(k) + " partitions, " + request.logs[0] + " " +
                           std::to_string(chain.tables[0][0].rows[0].size()) + ": a chain runs on one ladder",
                       master);
  }
  // The sizes differ when the paths were cleared above. The second pass leaves the master out,
  // since reading it again would add its tables to the chain twice.
  if (paths.size() != k) {
    paths = partition_paths(k);
    read_partitions(false);
  }
  for (std::size_t p = 0; p < k; ++p) {
    if (faults[p + 1]) std::rethrow_exception(faults[p + 1]);
    // Runs and tables are paired by position, the j-th with the j-th, so their numbers must agree
    // before read_chain indexes one by the other.
    if (logs[p].runs.size() != chain.tables[m].size()) {
      throw RunTimeError("holds " + std::to_string(logs[p].runs.size()) + " temper runs, its master log " + master +
                             " " + std::to_string(chain.tables[m].size()) + " temperature tables",
                         paths[p]);
    }
  }
  chain.logs.push_back(std::move(logs));
  for (std::size_t p = 0; p < k; ++p) run.sources.push_back({"partition " + std::to_string(p), paths[p]});
}

Chain read_chain(const Request& request, Run& run) {
  if (!request.partition_logs.empty() && request.partition_logs.size() != request.logs.size()) {
    throw RunTimeError("gives " + std::to_string(request.partition_logs.size()) + " names for " +
                           std::to_string(request.logs.size()) + " master logs (one NAME%p each)",
                       "--partition-logs");
  }
  Chain chain;
  // The default name must match the one in import_lammps, which later looks up the same column in
  // these tables. Volume is asked for in any case because the ensemble is not known until the logs
  // are read.
  const Wanted wanted = {request.energy_column.empty() ? "PotEng" : request.energy_column, "Volume"};
  for (std::size_t m = 0; m < request.logs.size(); ++m) read_master(request, m, wanted, chain, run);
  // The pointers are taken once every log has been read, when tables and logs no longer grow. Two
  // master logs with one and two tables give three parts, in that order.
  for (std::size_t m = 0; m < chain.tables.size(); ++m) {
    for (std::size_t j = 0; j < chain.tables[m].size(); ++j) {
      Part part{request.logs[m], &chain.tables[m][j], {}};
      for (const TemperLog& log : chain.logs[m]) part.runs.push_back(&log.runs[j]);
      chain.parts.push_back(std::move(part));
    }
  }
  return chain;
}

// The units style of every run: its log's units line or --units, which must agree.
std::string chain_units(const Chain& chain, const std::string& given) {
  std::optional<std::string> style;
  for (const Part& part : chain.parts) {
    for (const TemperRun* run : part.runs) {
      // Goes through each run rather than each log, because a units line or a read_restart between
      // two runs of one log can change the answer.
      const std::string units = units_of(*run, given);
      if (!given.empty() && units != given) {
        throw RunTimeError(line_text(run->line) + ": the temper run is in units " + units + ", not --units " + given,
                           run->thermo.path);
      }
      if (style && units != *style) {
        throw RunTimeError(line_text(run->line) + ": the temper run is in units " + units + ", the first in " + *style,
                           run->thermo.path);
      }
      style = units;
    }
  }
  // Each master log has at least one table and each table at least two partitions, so one master
  // log is enough for a style to be set here.
  return *style;
}

// The partitions agree on the run, and the table holds one row before the first exchange and one per
// attempt, an exchange interval apart. The ladder (each partition's temperature) and the ensemble are
// the first part's.
void check_part(const Part& part, const Part& first) {
  const TemperRun& lead = *part.runs[0];
  for (std::size_t p = 0; p < part.runs.size(); ++p) {
    const TemperRun& run = *part.runs[p];
    // The pressures are optionals, so this also refuses a part in which one partition ran temper
    // and another temper/npt.
    if (run.steps != lead.steps || run.every != lead.every || run.pressure != lead.pressure) {
      throw RunTimeError(line_text(run.line) + ": this temper run (" + std::to_string(run.steps) +
                             " steps, exchanges every " + std::to_string(run.every) + ") differs from partition 0's",
                         run.thermo.path);
    }
    // Temperatures are compared by partition and exactly: they are parsed from the commands, so
    // "300" and "300.0" agree while any real difference in the ladder does not.
    if (run.temperature != first.runs[p]->temperature || run.pressure != first.runs[0]->pressure) {
      throw RunTimeError(line_text(run.line) + ": this temper run gives partition " + std::to_string(p) + " T = " +
                             shortest(run.temperature) + (run.pressure ? " at P = " + shortest(*run.pressure) : "") +
                             ", the chain's first run T = " + shortest(first.runs[p]->temperature) +
                             (first.runs[0]->pressure ? " at P = " + shortest(*first.runs[0]->pressure) : "") +
                             ": the runs of a chain share one ladder and ensemble",
                         run.thermo.path);
    }
  }
  const TemperatureTable& table = *part.table;
  // One row stands before the first attempt, so 1000 steps with an exchange every 100 need 11
  // rows. read_command has made sure that the division is exact and its divisor positive.
  const auto expected = static_cast<std::size_t>(lead.steps / lead.every) + 1;
  const std::string where = line_text(table.line) + ": the temperature table";
  if (table.rows.size() < expected) {
    throw RunTimeError(where + " holds " + std::to_string(table.rows.size() - 1) + " of the " +
                           std::to_string(expected - 1) + " exchange attempts of the temper run: is it truncated?",
                       part.master);
  }
  if (table.rows.size() > expected) {
    throw RunTimeError(where + " holds more rows than the temper run's " + std::to_string(expected - 1) +
                           " exchange attempts: is it the log of another run?",
                       part.master);
  }
  // Steps are measured from the table's first row, since a continued run need not start at 0: from
  // 5000 with an interval of 100, row 3 must be step 5300.
  for (std::size_t j = 1; j < table.steps.size(); ++j) {
    if (table.steps[j] != table.steps[0] + static_cast<std::int64_t>(j) * lead.every) {
      throw RunTimeError(line_text(table.lines[j]) + ": the temperature table's row for step " +
                             std::to_string(table.steps[j]) + " is not one exchange interval (" +
                             std::to_string(lead.every) + ") after the last",
                         part.master);
    }
  }
}

// The value of thermo column `name` at `step`, if the run printed one.
std::optional<double> thermo_at(const TemperRun& run, const std::string& name, std::int64_t step) {
  const auto c = std::find(run.thermo.names.begin(), run.thermo.names.end(), name);
  // A column or step that was not printed is not an error here; check_join just leaves out the
  // comparison that needs it.
  if (c == run.thermo.names.end()) return std::nullopt;
  const std::vector<double>& steps = run.thermo.columns[0];
  const auto at = std::find(steps.begin(), steps.end(), static_cast<double>(step));
  if (at == steps.end()) return std::nullopt;
  return run.thermo
      .columns[static_cast<std::size_t>(c - run.thermo.names.begin())][static_cast<std::size_t>(at - steps.begin())];
}

// A part continues the one before: it starts where that one ended (in one log a plain run between two
// temper runs may come between, noted), every partition with the configuration it ended with (the
// energy at the shared step agrees), and from the assignment of temperatures it ended with (temper's
// index argument, ${idx}) or else noted.
void check_join(const Part& before, const Part& part, const std::string& column, Run& run) {
  // Both tables have at least one row. The last row of one and the first of the next describe the
  // same moment when a run is continued directly.
  const std::int64_t end = before.table->steps.back();
  const std::int64_t start = part.table->steps.front();
  if (start < end) {
    throw RunTimeError(line_text(part.table->line) + ": the temperature table starts at step " + std::to_string(start) +
                           ", before the one before it ends (step " + std::to_string(end) +
                           "): is the log concatenated twice, or are the logs out of order?",
                       part.master);
  }
  if (start > end && part.master != before.master) {
    // read_restart continues at the step the restart was written: a later start is a part not given.
    throw RunTimeError(line_text(part.table->line) + ": the temperature table starts at step " + std::to_string(start) +
                           ", after the log before it ends (step " + std::to_string(end) +
                           "): is a part of the restart chain missing?",
                       part.master);
  }
  if (start > end) {
    // Within one log a gap is a plain run, which has moved the configurations on, so the energies
    // and assignments on its two sides are not compared.
    run.undone.push_back("steps " + std::to_string(end) + " to " + std::to_string(start) +
                         " between two temper runs made no exchanges and are left out");
    return;
  }
  for (std::size_t p = 0; p < part.runs.size(); ++p) {
    const std::optional<double> ended = thermo_at(*before.runs[p], column, end);
    const std::optional<double> started = thermo_at(*part.runs[p], column, start);
    // The tolerance is relative, to allow for printed digits, with a tiny constant for energies at
    // zero. An end at -4500 allows 4.5e-4: a start at -4500.0003 passes and one at -4500.001 is
    // refused.
    if (ended && started && std::fabs(*started - *ended) > 1e-7 * std::fabs(*ended) + 1e-12) {
      throw RunTimeError(line_text(part.runs[p]->line) + ": partition " + std::to_string(p) +
                             "'s temper run starts at step " + std::to_string(start) + " with " + column + " " +
                             shortest(*started) + ", where its run before ended with " + shortest(*ended) +
                             ": did the partitions read each other's restart files?",
                         part.runs[p]->thermo.path);
    }
  }
  // Noted but not refused, since each part's samples are labelled from its own table and no label
  // crosses the join.
  if (part.table->rows.front() != before.table->rows.back()) {
    run.undone.push_back("the temper run from step " + std::to_string(start) +
                         " starts the partitions at other temperatures than the run before ended with (no index "
                         "argument to temper, such as ${idx})");
  }
}

}  // namespace
}  // namespace detail

namespace {

using namespace detail;
using textio::RunTimeError;

// The energies of partition `run` at `times`: the energy column, made total when printed per atom, in
// the run's energy unit, plus P V under temper/npt (the reduced potential of its exchanges).
std::vector<double> part_energies(const TemperRun& run, const std::string& column, const std::vector<double>& times,
                                  const std::string& style, const Units& units) {
  const std::size_t c = find_column(run.thermo, column, "--energy-column");
  const std::string& name = run.thermo.names[c];
  const bool norm = normalised(run, style);
  // Undoing the division needs certainty that it took place, so both an intensive column and an
  // unknown one are refused.
  if (norm && !extensive_energy(name)) {
    throw RunTimeError("thermo output is divided by the atom count (thermo_modify norm yes) and column \"" + name +
                           "\" may or may not be: rerun with thermo_modify norm no, or choose PotEng",
                       run.thermo.path);
  }
  std::vector<double> u = sample(run.thermo, c, times, 0.5, "step");
  std::vector<double> volume;
  if (run.pressure) {
    const auto v = std::find(run.thermo.names.begin(), run.thermo.names.end(), "Volume");
    if (v == run.thermo.names.end()) {
      throw RunTimeError(line_text(run.line) +
                             ": temper/npt exchanges by the enthalpy U + P V, and the thermo output has no Volume "
                             "column (add vol to thermo_style custom)",
                         run.thermo.path);
    }
    volume = sample(run.thermo, static_cast<std::size_t>(v - run.thermo.names.begin()), times, 0.5, "step");
  }
  const double atoms = static_cast<double>(run.atoms);
  for (std::size_t i = 0; i < u.size(); ++i) {
    // The per-atom value is made total first and then converted: under metal units, -0.01 eV per
    // atom for 500 atoms is -5 eV, or about -482.4 kJ/mol.
    u[i] = (norm ? u[i] * atoms : u[i]) * units.scale;
    // Volume is a column that norm does not divide, so it is not multiplied by the atom count. The
    // term is added after scaling because `pv` already gives the run's energy unit.
    if (run.pressure) u[i] += *run.pressure * volume[i] * units.pv;
  }
  return u;
}

// Records, for the reader of the result, which conversions part_energies applies. The wording
// comes from partition 0 of the first part; the pressure is the same throughout, as check_part has
// ensured. It changes no energy itself.
void note_conversions(const Part& first, const std::string& style, const Units& units, Run& run) {
  const TemperRun& lead = *first.runs[0];
  run.atoms = lead.atoms;
  if (normalised(lead, style)) {
    run.undone.push_back("thermo_modify norm yes: energies multiplied by the atom count (" +
                         std::to_string(lead.atoms) + ")");
    run.per_atom_scaled.push_back("energies");
  }
  // Among the styles accepted by energy_units, metal is the one with a scale other than 1, so the
  // text can name it.
  if (units.scale != 1.0) {
    run.undone.push_back("units metal: energies in eV multiplied by " + shortest(units.scale) + " to kJ/mol");
  }
  if (lead.pressure) {
    run.pressure = lead.pressure;
    run.pressure_unit = units.pressure;
    run.undone.push_back("temper/npt: energies are U + P V, the target pressure P = " + shortest(*lead.pressure) +
                         " (" + units.pressure + ") times the Volume column" +
                         (units.pv != 1.0 ? " times " + shortest(units.pv) : "") + ", as in the exchanges");
  }
}

}  // namespace

// Checks the whole chain before any energy is sampled, so the loops that fill the arrays can rely
// on equal partition counts, one ladder and evenly spaced rows. finish_run comes last, when the
// arrays and notes are complete.
Run import_lammps(const Request& request) {
  Run run;
  run.engine = "lammps";
  run.time_unit = "step";
  const Chain chain = read_chain(request, run);
  const Part& first = chain.parts.front();
  const std::string style = chain_units(chain, request.units);
  const Units units = energy_units(style, first.runs[0]->thermo.path);
  run.units = units.name;
  run.kb = units.kb;
  // Temperature index t means the T on partition t's command line, whichever partition holds that
  // index at a given step.
  for (const TemperRun* partition : first.runs) run.temperatures.push_back(partition->temperature);
  const std::string column = request.energy_column.empty() ? "PotEng" : request.energy_column;
  for (std::size_t j = 0; j < chain.parts.size(); ++j) {
    // Each part is checked by itself before its join, so check_join compares runs already known to
    // fit their tables.
    check_part(chain.parts[j], first);
    if (j > 0) check_join(chain.parts[j - 1], chain.parts[j], column, run);
  }
  note_conversions(first, style, units, run);

  // Snapshot n is the thermo row at the n-th exchange step: printed before that step's swap, it is a
  // sample of the temperature the partition held since the previous row of the table.
  const std::size_t k = first.runs.size();
  std::vector<std::vector<double>> u_p(k);
  std::vector<std::vector<std::int32_t>> l_p(k);
  // One counter for each pair of neighbouring temperatures; entry a counts the swaps between
  // indices a and a + 1.
  run.accepted_l.assign(k - 1, 0);
  for (const Part& part : chain.parts) {
    const TemperatureTable& table = *part.table;
    // The first row precedes any attempt and gives no snapshot, so a table of 11 rows yields 10.
    const std::vector<double> times(table.steps.begin() + 1, table.steps.end());
    run.time_n.insert(run.time_n.end(), times.begin(), times.end());
    std::vector<std::vector<double>> u_of(k);
    // Each partition fills its own entry on the threads; the appending below is serial, so the
    // snapshots stay in chain order.
    for_each_index(k, request.threads,
                   [&](std::size_t p) { u_of[p] = part_energies(*part.runs[p], column, times, style, units); });
    for (std::size_t p = 0; p < k; ++p) {
      u_p[p].insert(u_p[p].end(), u_of[p].begin(), u_of[p].end());
      for (std::size_t j = 1; j < table.rows.size(); ++j) {
        // The label comes from the row before, the temperature held up to this exchange, and is
        // stored 1-based. If partitions 0 and 1 go from indices 0 and 1 to 1 and 0, their labels
        // are 1 and 2.
        const std::int32_t a = table.rows[j - 1][p];
        l_p[p].push_back(a + 1);
        // Counts just the partition that moves up, so a swap of two partitions is counted once.
        // Having moved up, it was at most at index k - 2, which keeps `a` inside the k - 1
        // counters.
        if (table.rows[j][p] == a + 1) ++run.accepted_l[static_cast<std::size_t>(a)];
      }
    }
  }
  const auto n = static_cast<std::int32_t>(run.time_n.size());
  if (n < 1) throw RunTimeError("the temper run has no exchange attempt", request.logs.front());
  const auto kk = static_cast<std::int32_t>(k);
  run.u_kn = Array2<double>(kk, n);
  run.l_kn = Array2<std::int32_t>(kk, n);
  Array2<std::int32_t> source_kn(kk, n);  // each partition is a walker: no demultiplexing
  // Copies only: blocks of snapshots on the threads, each writing its own columns.
  constexpr std::int32_t block_snapshots = 64;
  const auto gather = [&](std::size_t block) {
    // Snapshots are numbered from 1 here: block 0 covers 1 to 64 and block 1 starts at 65. With n
    // = 100 the min below ends block 1 at 100.
    const auto from = static_cast<std::int32_t>(block) * block_snapshots + 1;
    for (std::int32_t s = from; s <= std::min(n, from + block_snapshots - 1); ++s) {
      for (std::int32_t w = 1; w <= kk; ++w) {
        run.u_kn(w, s) = u_p[static_cast<std::size_t>(w - 1)][static_cast<std::size_t>(s - 1)];
        run.l_kn(w, s) = l_p[static_cast<std::size_t>(w - 1)][static_cast<std::size_t>(s - 1)];
        // The source is the 0-based partition, unlike the 1-based w and the 1-based labels in
        // l_kn.
        source_kn(w, s) = w - 1;
      }
    }
  };
  // Rounds the number of blocks up so that a short last one is not lost: 100 snapshots give (100 +
  // 63) / 64 = 2 blocks.
  for_each_index(static_cast<std::size_t>((n + block_snapshots - 1) / block_snapshots), request.threads, gather);
  run.snapshot =
      "the thermo row at each exchange step, printed before that step's swap: a sample of the "
      "temperature the partition held since the previous exchange";
  // Each attempt gives one snapshot, as the row before the first attempt was left out of every
  // part.
  run.attempts = n;
  finish_run(run, request, std::move(source_kn), 0.5);
  return run;
}

}  // namespace vorpel::import
