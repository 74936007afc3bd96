#pragma once
// Whole-file helpers shared by the tests that run programs or compare golden files.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vorpel_test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace vorpel_test
