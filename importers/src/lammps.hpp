#pragma once
// The log of one LAMMPS partition: the settings that give its numbers their meaning and the thermo
// tables of its temper runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lines.hpp"
#include "table.hpp"

namespace vorpel::import::detail {

struct TemperRun {
  std::size_t line = 0;              // 0-based line of the command as run (after substitution)
  std::optional<std::string> units;  // the `units` style in force, none before a units line
  std::optional<bool> norm;          // an explicit thermo_modify norm since the last thermo_style
  std::int64_t steps = 0;            // temper N M T ...: N steps,
  std::int64_t every = 0;            // an exchange attempt every M steps,
  double temperature = 0.0;          // at this partition's ladder temperature T
  std::optional<double> pressure;    // temper/npt: the target pressure of the exchanges' pV term
  std::int64_t atoms = 0;            // from the run's "Loop time ... with A atoms"
  Table thermo;                      // the rows between the command's thermo header and "Loop time"
};

struct TemperLog {
  std::vector<TemperRun> runs;  // in the order run
  bool restart = false;         // the log reads a restart file (which restores the units style)
};

// Throws textio::RunTimeError naming the file when there is no complete temper run in it, or when it
// is two logs concatenated.
// Only the `wanted` thermo columns keep their values.
TemperLog read_temper_log(const Lines& file, const Wanted& wanted = {});

// Whether a run's thermo output is divided by the atom count: an explicit thermo_modify norm, else
// LAMMPS's default for the units style (yes for lj only).
bool normalised(const TemperRun& run, const std::string& units);

// Whether LAMMPS divides a thermo column by the atom count under thermo_modify norm yes: true for the
// extensive energies, false for the intensive keywords and equal-style variables (v_), none for computes
// and fixes (c_, f_), which may be either.
std::optional<bool> extensive_column(const std::string& name);

// The thermo rows of every temper run of a log in one table (the runs' columns must agree). Under
// thermo_modify norm yes `per_atom` is the atom count. `units` is the style when the log has no units
// line (a run from read_restart); empty for none.
Table joined_thermo(const TemperLog& log, const std::string& units);

}  // namespace vorpel::import::detail
