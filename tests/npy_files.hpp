#pragma once
// .npy and gzip fixtures written by the tests themselves, in the layouts NumPy writes.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace vorpel_test {

// The bytes of a .npy file (format version 1, or 2 with a four-byte header length): the magic string,
// the version, the header dictionary padded with blanks to a multiple of 64 bytes and ended by a line
// feed, then the data.
inline std::string npy_bytes(const std::string& descr, bool fortran_order, const std::vector<std::size_t>& shape,
                             const void* data, std::size_t bytes, int version = 1) {
  std::string dict =
      "{'descr': '" + descr + "', 'fortran_order': " + (fortran_order ? "True" : "False") + ", 'shape': (";
  for (std::size_t d = 0; d < shape.size(); ++d)
    dict += std::to_string(shape[d]) + (shape.size() == 1 ? "," : d + 1 < shape.size() ? ", " : "");
  dict += "), }";
  const std::size_t prefix = version == 1 ? 10 : 12;
  while ((prefix + dict.size() + 1) % 64 != 0) dict += ' ';
  dict += '\n';
  std::string out("\x93NUMPY", 6);
  out += static_cast<char>(version);
  out += '\0';
  const std::size_t n = dict.size();
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  if (version != 1) {
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 24) & 0xff);
  }
  out += dict;
  out.append(static_cast<const char*>(data), bytes);
  return out;
}

// A [K, N] array given in storage order (replica fastest) as a .npy file of element type E, in C or
// Fortran order.
template <class E, class T>
std::string npy_matrix(const std::string& descr, bool fortran_order, std::size_t K, std::size_t N,
                       const std::vector<T>& storage, int version = 1) {
  std::vector<E> data(K * N);
  for (std::size_t n = 0; n < N; ++n) {
    for (std::size_t k = 0; k < K; ++k) {
      const auto value = static_cast<E>(storage[n * K + k]);
      data[fortran_order ? n * K + k : k * N + n] = value;
    }
  }
  return npy_bytes(descr, fortran_order, {K, N}, data.data(), data.size() * sizeof(E), version);
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// `text` gzip-compressed into `path`, in two members when `split` (as concatenated .gz files are).
inline void write_gzip(const std::filesystem::path& path, const std::string& text, bool split = false) {
  std::filesystem::remove(path);
  const std::size_t half = split ? text.size() / 2 : text.size();
  for (const auto& [first, last] : {std::pair{std::size_t{0}, half}, std::pair{half, text.size()}}) {
    if (first == last && first != 0) continue;
    gzFile file = gzopen(path.c_str(), "ab");
    gzwrite(file, text.data() + first, static_cast<unsigned>(last - first));
    gzclose(file);
  }
}

}  // namespace vorpel_test
