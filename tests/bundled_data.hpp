/*
 * Loads five data files into arrays of fixed dimensions, so that one read_bundled_data call gives
 * a test the whole set.
 */
#pragma once
// The bundled data set (testdata/by-replica), read with the project's reader.

#include <cstdint>
#include <string>

#include "textio/reader.hpp"
#include "vorpel/array.hpp"

namespace vorpel_test {

struct BundledData {
  static constexpr std::int32_t K = 10;
  static constexpr std::int32_t N = 10000;
  static constexpr std::int32_t L = 10;
  vorpel::Array1<double> beta{L};
  vorpel::Array2<double> u_kn{K, N};
  vorpel::Array2<std::int32_t> l_kn{K, N};
  vorpel::Array2<std::int32_t> psi_kn{K, N};
  vorpel::Array2<double> a_kn{K, N};
};

// The macro must expand to a string literal, since it is joined to the next one at compile time.
inline const std::string bundled_dir = VORPEL_TESTDATA_DIR "/by-replica/";

inline BundledData read_bundled_data() {
  BundledData d;
  // The arrays already have their sizes, 10 values here and 10 x 10000 = 100000 in each one below,
  // so K, N and L must agree with the files.
  textio::read_file(bundled_dir + "beta.dat", d.beta.elements());
  textio::read_file(bundled_dir + "energies.dat", d.u_kn.elements());
  textio::read_file(bundled_dir + "temp_index.dat", d.l_kn.elements());
  textio::read_file(bundled_dir + "psi_state.dat", d.psi_kn.elements());
  textio::read_file(bundled_dir + "end-to-end-dist.dat", d.a_kn.elements());
  return d;
}

}  // namespace vorpel_test
