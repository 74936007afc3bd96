#pragma once
// `vorpel import lammps|gromacs ...`: an engine's replica-exchange output written as a vorpel data
// folder (the files `vorpel --data DIR` reads, and run.json).

#include <span>
#include <string>
#include <string_view>

#include "vorpel/cli/options.hpp"

namespace vorpel::cli {

// The arguments after "import". Reads everything first; writes the folder only when every input was
// read and checked, each file whole (temporary file, then rename), and never over an input. Prints a
// summary of the run on standard output. Failures throw textio::RunTimeError.
void execute_import(std::span<const std::string_view> args);

std::string import_help_text();

// With --data DIR holding an import's run.json and neither --units nor --kb given, takes the run's
// units (and its kB when it is not theirs) and resolves the temperature targets with them; the state
// bins and range of its psi_state.dat too, unless given. An unknown unit in run.json throws
// textio::RunTimeError naming the file.
void adopt_run_record(Options& options);

}  // namespace vorpel::cli
