#pragma once
// The log of one LAMMPS partition: the settings that give its numbers their meaning and the thermo
// table of its temper run.

#include <cstdint>
#include <string>

#include "lines.hpp"
#include "table.hpp"

namespace vorpel::import::detail {

struct TemperLog {
  std::string units = "lj";  // the `units` style in force (LAMMPS's default is lj)
  bool norm = true;          // thermo output divided by the atom count
  std::int64_t steps = 0;    // temper N M T ...: N steps,
  std::int64_t every = 0;    // an exchange attempt every M steps,
  double temperature = 0.0;  // at this partition's ladder temperature T
  std::int64_t atoms = 0;    // from the run's "Loop time ... with A atoms"
  Table thermo;              // the rows between the temper command's thermo header and "Loop time"
};

// Throws textio::RunTimeError naming the file when there is no complete temper run in it.
TemperLog read_temper_log(const Lines& file);

}  // namespace vorpel::import::detail
