#pragma once
// For fuzz targets whose entry reads files: the input written as files in a folder of the process's
// own, split into several files at a separator line.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "textio/error.hpp"

namespace vorpel_fuzz {

inline const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path d =
        std::filesystem::temp_directory_path() / ("vorpel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The input's files: the text between lines "~~~file~~~" (the first before the first such line).
inline std::vector<std::string_view> parts(std::string_view text) {
  constexpr std::string_view separator = "\n~~~file~~~\n";
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + separator.size());
  }
}

inline std::string write(const std::string& name, std::string_view content) {
  const std::filesystem::path path = folder() / name;
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  return path.string();
}

// Every folder's file removed, so that the next input sees only its own.
inline void clear() {
  for (const auto& entry : std::filesystem::directory_iterator(folder())) std::filesystem::remove_all(entry.path());
}

// An error report is one line with something to say, and names what it is about.
inline void check_message(const textio::RunTimeError& error) {
  if (error.message().empty() || error.message().find('\n') != std::string::npos) __builtin_trap();
  if (error.path().empty()) __builtin_trap();
}

}  // namespace vorpel_fuzz
