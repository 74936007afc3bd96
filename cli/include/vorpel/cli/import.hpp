#pragma once
// `vorpel import lammps|gromacs ...`: an engine's replica-exchange output written as a vorpel data
// folder (the files `vorpel --data DIR` reads, and run.json).

#include <span>
#include <string>
#include <string_view>

namespace vorpel::cli {

// The arguments after "import". Reads everything first; writes the folder only when every input was
// read and checked, each file whole (temporary file, then rename), and never over an input. Prints a
// summary of the run on standard output. Failures throw textio::RunTimeError.
void execute_import(std::span<const std::string_view> args);

std::string import_help_text();

}  // namespace vorpel::cli
