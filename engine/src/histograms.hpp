#pragma once
// Energy binning and the histograms of index series.

#include <cstdint>

#include "engine.hpp"

namespace vorpel::detail {

// Width of each of the M energy bins over the energies min_u..max_u. The margin is the single-precision
// 0.001 widened to double (0.0010000000474974513), and the width a multiplication by the double nearest
// 0.01, not a division by 100: both choices show in every bin index and centre.
inline double energy_bin_width(double min_u, double max_u) {
  return ((max_u - min_u) + static_cast<double>(0.001F)) * 0.01;
}

// The histogram of every row of idx_kn (K by bin_count): element (k, b) is the number of n with
// idx_kn(k, n) == b. The caller guarantees 1 <= idx_kn(k, n) <= bin_count.
Array2<std::int32_t> row_histograms(Pool& pool, View2<const std::int32_t> idx_kn, std::int32_t bin_count);
Array2<std::int32_t> row_histograms(Pool& pool, View2<const std::uint8_t> idx_kn, std::int32_t bin_count);

// Bins all energies into M bins: fills s.u_m, s.m_kn and s.h_km (acquired by the caller, K by N as
// u_kn). The energies must be finite, their range narrow enough for M bins (check_energies).
void construct_histograms(Pool& pool, View2<const double> u_kn, State& s);

}  // namespace vorpel::detail
