// Writes the inputs of a data folder as .npy files beside them, for the .npy reading figures:
//
//   vorpel-text-to-npy DIR K
//
// beta.dat becomes a one-dimensional float64 array; energies.dat and end-to-end-dist.dat [K, N] float64
// arrays and temp_index.dat and psi_state.dat [K, N] int32 arrays, all in C order (NumPy's default, so
// the reader transposes them on the way in).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "textio/error.hpp"
#include "textio/reader.hpp"

namespace {

void write_npy(const std::string& path, const char* descr, const std::vector<std::size_t>& shape, const char* data,
               std::size_t bytes) {
  std::string dict = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (";
  for (std::size_t d = 0; d < shape.size(); ++d)
    dict += std::to_string(shape[d]) + (shape.size() == 1 ? "," : d + 1 < shape.size() ? ", " : "");
  dict += "), }";
  while ((10 + dict.size() + 1) % 64 != 0) dict += ' ';
  dict += '\n';
  std::ofstream out(path, std::ios::binary);
  out.write("\x93NUMPY\x01\x00", 8);
  const char size[2] = {static_cast<char>(dict.size() & 0xff), static_cast<char>(dict.size() >> 8)};
  out.write(size, 2);
  out << dict;
  out.write(data, static_cast<std::streamsize>(bytes));
}

// Storage order (replica fastest) to C order [K, N].
template <class T>
std::vector<T> to_c_order(const textio::Values<T>& values, std::size_t K) {
  const std::size_t N = values.size() / K;
  std::vector<T> out(values.size());
  for (std::size_t n = 0; n < N; ++n) {
    for (std::size_t k = 0; k < K; ++k) out[k * N + n] = values.data()[n * K + k];
  }
  return out;
}

template <class T>
void convert(const std::string& dir, const char* name, const char* descr, std::size_t K) {
  textio::ReadSettings settings;
  settings.threads = 8;
  const textio::Values<T> values = textio::read_all_file<T>(dir + "/" + name + ".dat", settings);
  const std::vector<T> c = to_c_order(values, K);
  write_npy(dir + "/" + name + ".npy", descr, {K, values.size() / K}, reinterpret_cast<const char*>(c.data()),
            c.size() * sizeof(T));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorpel-text-to-npy DIR K\n");
    return 2;
  }
  return textio::guarded_main([&] {
    const std::string dir = argv[1];
    const auto K = static_cast<std::size_t>(std::atoi(argv[2]));
    const textio::Values<double> beta = textio::read_all_file<double>(dir + "/beta.dat");
    write_npy(dir + "/beta.npy", "<f8", {beta.size()}, reinterpret_cast<const char*>(beta.data()), beta.size() * 8);
    convert<double>(dir, "energies", "<f8", K);
    convert<std::int32_t>(dir, "temp_index", "<i4", K);
    convert<std::int32_t>(dir, "psi_state", "<i4", K);
    convert<double>(dir, "end-to-end-dist", "<f8", K);
  });
}
