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

// With --data DIR holding an import's run.json: its units unless --units names them, its kB unless
// --kb names one (and only with its own units), the temperature targets resolved with them; the state
// bins and range of its psi_state.dat too, unless given. Records where they came from (units_record,
// kb_record). A run.json that is no regular file or no valid record throws textio::RunTimeError
// naming the file.
void adopt_run_record(Options& options);

}  // namespace vorpel::cli
