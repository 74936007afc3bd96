// libFuzzer target for the free-format reader. The first byte picks the entry (its low two bits) and,
// for the fixed-size reads, the array length (the next four bits); the second byte the chunk size of
// the parallel read (1 to 64 bytes) and whether it reads annotated text (the top bit); the rest is the
// file's text. Besides crashes and sanitizer reports it traps on three wrong answers:
//  - a real that read back from its shortest digits gives other bits (the reader must round correctly);
//  - a whole-text read and a fixed-size read of the same text disagree on a value;
//  - the parallel read, cut into chunks of that size on three threads, gives other elements or another
//    error than the sequential read (annotated: than the parallel read in one chunk).

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// The elements' bytes, or the error's message and path.
template <class T, class Read>
std::string outcome(std::size_t count, Read&& read) {
  std::vector<T> values(count, T(-7));
  try {
    read(std::span<T>(values));
  } catch (const textio::RunTimeError& error) {
    return "error " + error.path() + ": " + error.message();
  }
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

template <class T, class Read>
std::string whole_outcome(Read&& read) {
  try {
    const textio::Values<T> values = read();
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
  } catch (const textio::RunTimeError& error) {
    return "error " + error.path() + ": " + error.message();
  }
}

template <class T>
std::string sequential_whole(std::string_view text) {
  return whole_outcome<T>([&] {
    std::vector<T> values;
    if constexpr (std::is_same_v<T, double>)
      values = textio::read_all_reals(text, name);
    else
      values = textio::read_all_integers(text, name);
    textio::Values<T> out(values.size());
    std::copy(values.begin(), values.end(), out.data());
    return out;
  });
}

template <class T>
void check_parallel(std::string_view text, std::size_t length, unsigned chunking) {
  textio::ReadSettings parallel;
  parallel.threads = 3;
  parallel.chunk_bytes = (chunking & 63u) + 1;
  parallel.annotated = (chunking & 128u) != 0;
  textio::ReadSettings reference;
  reference.annotated = parallel.annotated;
  reference.chunk_bytes = text.size() + 1;
  const auto fixed = [&](const textio::ReadSettings* settings) {
    return outcome<T>(length, [&](std::span<T> values) {
      if (settings == nullptr)
        textio::read_list(text, name, values);
      else
        textio::read_list(text, name, values, *settings);
    });
  };
  const auto whole = [&](const textio::ReadSettings& settings) {
    return whole_outcome<T>([&] { return textio::read_all<T>(text, name, settings); });
  };
  if (parallel.annotated) {
    if (fixed(&parallel) != fixed(&reference)) __builtin_trap();
    if (!expands_too_far(text) && whole(parallel) != whole(reference)) __builtin_trap();
  } else {
    if (fixed(&parallel) != fixed(nullptr)) __builtin_trap();
    if (!expands_too_far(text) && whole(parallel) != sequential_whole<T>(text)) __builtin_trap();
  }
}

void check_message(const textio::RunTimeError& error) {
  // One report line: no empty message, no line feed inside it, the path carried through.
  if (error.message().empty() || error.message().find('\n') != std::string::npos) __builtin_trap();
  if (error.path() != name) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned selector = data[0];
  const unsigned chunking = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t length = ((selector >> 2) & 15u) + 1;
  if ((selector & 1u) == 0) {
    check_parallel<double>(text, length, chunking);
  } else {
    check_parallel<std::int32_t>(text, length, chunking);
  }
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
