// libFuzzer target for the .npy reader. The first byte picks the element type (its low bit: double or
// 32-bit integer); the rest is the file. Besides crashes and sanitizer reports it traps on an error
// report that is not one line naming the file, and on a read on three threads that gives other values
// or another error than the read on one.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_files.hpp"
#include "textio/error.hpp"
#include "textio/npy.hpp"

namespace {

// The values' bytes and rows, or the error's message.
template <class T>
std::string outcome(const std::string& path, std::int32_t threads) {
  textio::ReadSettings settings;
  settings.threads = threads;
  try {
    const textio::NpyArray<T> array = textio::read_npy_file<T>(path, settings);
    return std::to_string(array.rows.value_or(-1)) + ":" +
           std::string(reinterpret_cast<const char*>(array.values.data()), array.values.size() * sizeof(T));
  } catch (const textio::RunTimeError& error) {
    vorpel_fuzz::check_message(error);
    if (error.path() != path) __builtin_trap();
    return "error " + error.message();
  }
}

template <class T>
void check(const std::string& path) {
  if (outcome<T>(path, 1) != outcome<T>(path, 3)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string path =
      vorpel_fuzz::write("array.npy", std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if ((data[0] & 1u) == 0) {
    check<double>(path);
  } else {
    check<std::int32_t>(path);
  }
  return 0;
}
