// libFuzzer target for the free-format reader. The first byte picks the entry (its low two bits) and,
// for the fixed-size reads, the array length (the next four bits); the rest is the file's text.
// Besides crashes and sanitizer reports it traps on two wrong answers:
//  - a real that read back from its shortest digits gives other bits (the reader must round correctly);
//  - a whole-text read and a fixed-size read of the same text disagree on a value.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "textio/error.hpp"
#include "textio/reader.hpp"

namespace {

constexpr std::string_view name = "fuzz-input";

// Repeat counts up to 200000000 are valid, but a whole-text read would then hold that many values:
// such inputs test the allocator, not the reader.
bool expands_too_far(std::string_view text) {
  std::uint64_t run = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      run = run > 100000 ? run : run * 10 + static_cast<std::uint64_t>(c - '0');
    } else {
      if (c == '*' && run > 100000) return true;
      run = 0;
    }
  }
  return false;
}

std::uint64_t bits_of(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

void check_shortest_round_trip(const std::vector<double>& values) {
  for (const double value : values) {
    if (value != value || value - value != 0.0) continue;  // NaN and infinities have no digits
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    double back = 0.0;
    textio::read_list(std::string_view(buffer, static_cast<std::size_t>(end - buffer)), name, {&back, 1});
    if (bits_of(back) != bits_of(value)) __builtin_trap();
  }
}

template <class T>
void check_same_as_fixed_read(std::string_view text, const std::vector<T>& values) {
  if (values.empty()) return;
  std::vector<T> fixed(values.size());
  textio::read_list(text, name, std::span<T>(fixed));
  if (std::memcmp(fixed.data(), values.data(), values.size() * sizeof(T)) != 0) __builtin_trap();
}

void check_message(const textio::RunTimeError& error) {
  // One report line: no empty message, no line feed inside it, the path carried through.
  if (error.message().empty() || error.message().find('\n') != std::string::npos) __builtin_trap();
  if (error.path() != name) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned selector = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t length = ((selector >> 2) & 15u) + 1;
  try {
    switch (selector & 3u) {
      case 0: {
        if (expands_too_far(text)) return 0;
        const std::vector<double> values = textio::read_all_reals(text, name);
        check_shortest_round_trip(values);
        check_same_as_fixed_read(text, values);
        break;
      }
      case 1: {
        if (expands_too_far(text)) return 0;
        const std::vector<std::int32_t> values = textio::read_all_integers(text, name);
        check_same_as_fixed_read(text, values);
        break;
      }
      case 2: {
        std::vector<double> values(length, 0.0);
        textio::read_list(text, name, std::span<double>(values));
        check_shortest_round_trip(values);
        break;
      }
      default: {
        std::vector<std::int32_t> values(length, 0);
        textio::read_list(text, name, std::span<std::int32_t>(values));
        break;
      }
    }
  } catch (const textio::RunTimeError& error) {
    check_message(error);
  }
  return 0;
}
