#pragma once
// Text files as lines and blank-separated tokens, and the number syntax of engines' logs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorpel::import::detail {

struct Lines {
  std::string path;
  std::string text;
  std::vector<std::string_view> lines;  // without line ends (LF or CR LF)
  bool complete = true;                 // false when the last line has no line end (a cut file)
};

// Reads a whole existing file (textio::RunTimeError naming it when it cannot be read).
Lines read_lines(const std::string& path);

// The blank- or tab-separated words of a line. The second form refills `words`, so that a loop over
// many lines reuses one vector.
std::vector<std::string_view> tokens(std::string_view line);
void tokens(std::string_view line, std::vector<std::string_view>& words);

// Whole-token numbers: false unless the token is exactly one number.
bool parse_real(std::string_view token, double& value);
bool parse_integer(std::string_view token, std::int64_t& value);

// "line 12" for the 0-based index 11.
std::string line_text(std::size_t i);

// The shortest digits that read back to the same double (std::to_chars).
std::string shortest(double value);

}  // namespace vorpel::import::detail
