#pragma once
// NumPy's .npy format as whole-array input, beside the free-format text: the same values, without
// parsing.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

#include "textio/reader.hpp"

namespace textio {

// Whether a regular file starts with the .npy magic string "\x93NUMPY" (false for anything else,
// including files that cannot be opened: reading them reports why).
bool is_npy_file(const std::string& path);

template <class T>
struct NpyArray {
  Values<T> values;                  // in storage order (see read_npy_file)
  std::optional<std::int32_t> rows;  // K of a two-dimensional array; none for a one-dimensional one
};

// Reads a .npy array (format versions 1 to 3) of float64, float32, int32 or int64, little-endian, in C
// or Fortran order, into T (double or std::int32_t). A two-dimensional array is [K, N] (replica,
// snapshot), stored with the replica index fastest: a Fortran-order array is already in that order,
// a C-order one is transposed on the way in. A one-dimensional array is taken in order, as a text
// file would be. Every value must convert exactly: into double, float32 and integers of magnitude up
// to 2^53; into std::int32_t, integers in its range and reals that equal one. Anything else (another
// dtype, big-endian, object or structured arrays, more dimensions, a file shorter or longer than its
// header says) throws textio::RunTimeError naming the file; a value that does not convert names its
// 1-based item in storage order. Parsed on settings.threads threads.
template <class T>
NpyArray<T> read_npy_file(const std::string& path, const ReadSettings& settings = {},
                          std::source_location where = std::source_location::current());

}  // namespace textio
