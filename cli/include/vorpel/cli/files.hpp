#pragma once
// Output files that appear whole or not at all.

#include <string>
#include <vector>

namespace vorpel::cli {

struct OutputFile {
  std::string path;
  std::string option;  // the option that named it, for error reports
  std::string content;
};

// Writes each content to a temporary file in its destination's folder, then renames all of them into
// place, so a failure never leaves a partial file (and a failure before the renames leaves none of the
// new files). Failures throw textio::RunTimeError naming the option.
void write_atomically(const std::vector<OutputFile>& files);

// True when `a` and `b` name the same existing file (through links or different spellings).
bool same_file(const std::string& a, const std::string& b);

}  // namespace vorpel::cli
