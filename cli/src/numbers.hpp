#pragma once
// Number texts of the machine-readable outputs (JSON, CSV, messages): the shortest digits that read
// back to the same double, as std::to_chars gives them.

#include <charconv>
#include <string>

namespace vorpel::cli::detail {

inline std::string shortest(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace vorpel::cli::detail
