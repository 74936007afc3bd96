#pragma once
// The whole `vorpel` program below main: options in, documents out.

#include <span>
#include <string>
#include <string_view>

#include "textio/error.hpp"

namespace vorpel::cli {

// Parses the arguments, answers --help and --version, or runs the analysis and writes its outputs
// (the document to --output, else standard output; the plot to --plot) all or nothing (write_outputs).
// Every failure throws textio::RunTimeError with no output replaced; the caller maps it to the one-line
// report (error_line) and exit status 2, and ends with textio::finish_standard_output.
void execute(std::span<const std::string_view> args);

// The whole program after its name: execute, with every failure turned into its report on standard
// error; returns the exit status (0, 2, or 1 after memory exhaustion). vorpel's main and the Python
// package's `vorpel` command.
int run_command_line(std::span<const std::string_view> args);

// "vorpel: <option or file>: <message>\n", or "vorpel: <message>\n" when the error names neither.
std::string error_line(const textio::RunTimeError& error);

}  // namespace vorpel::cli
