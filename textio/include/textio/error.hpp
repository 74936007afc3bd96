#pragma once
// The one error path of vorpel: library code throws RunTimeError; only a program's main turns it
// into the report on standard error and the exit status (see guarded_main).

#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace textio {

// A failure that ends the run with exit status 2: a failed open, a short or malformed input file, input
// outside an estimator's contract, a release with no set-up live. Carries the message text, the path of
// the file involved (empty when none) and the source place of the failing statement.
class RunTimeError : public std::runtime_error {
 public:
  explicit RunTimeError(const std::string& message, std::string path = {},
                        std::source_location where = std::source_location::current());

  const std::string& message() const { return message_; }
  const std::string& path() const { return path_; }
  const std::source_location& where() const { return where_; }

  // The report line written to standard error, ending in a line feed, e.g.
  // "driver/main.cpp:57: run-time error: ../testdata/by-replica/beta.dat: End of file".
  std::string report() const;

 private:
  std::string message_;
  std::string path_;
  std::source_location where_;
};

// A source file name relative to the project root (as error reports show it).
std::string relative_source_name(const char* file_name);

// Exit statuses of a run.
inline constexpr int exit_success = 0;
inline constexpr int exit_out_of_memory = 1;
inline constexpr int exit_runtime_error = 2;

// Runs body and maps its failure to the report and exit status: RunTimeError -> its report, status 2;
// std::bad_alloc -> "Operating system error: <description>" and "Memory allocation failed", status 1;
// a write to standard output that failed is a RunTimeError too, and a reader that went away
// (BrokenPipe) ends the run quietly with status 2. Standard output is flushed before anything is
// written to standard error.
int guarded_main(const std::function<void()>& body);

}  // namespace textio
