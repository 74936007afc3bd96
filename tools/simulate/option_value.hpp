#pragma once
// The value of a command-line option of the project's tools, read whole or refused.

#include <charconv>
#include <string>
#include <string_view>

#include "textio/error.hpp"

namespace vorpel::sim {

template <class T>
T parse(std::string_view name, std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw textio::RunTimeError("bad value '" + std::string(text) + "' for " + std::string(name));
  return value;
}

}  // namespace vorpel::sim
