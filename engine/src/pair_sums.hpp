#pragma once
// The joint lag loop of the potential of mean force over a replica's state bins, shared by the binned
// and the binless estimators: one pass over the pairs of a lag gives every local bin's sum of same-bin
// products (c_xx) and its half of every pair's product (c_xy).

#include <bit>
#include <cstddef>
#include <cstdint>

#include "lag_jobs.hpp"

namespace vorpel::detail {

// One pair of snapshots in local bins i1 and i2 with product p, into the sums c of its lag: p to c_xx
// of the bin when both are in it, half of it to c_xy of each bin in turn. A pair in two bins adds +0.0
// to c_xx of i1 instead of branching on the match (which does not predict): that changes no sum, as
// they start at +0.0 and add products of weights, so none is ever -0.0.
inline void add_bin_pair(double* c, std::ptrdiff_t V, std::ptrdiff_t i1, std::ptrdiff_t i2, double p) {
  const std::uint64_t both = std::uint64_t{0} - static_cast<std::uint64_t>(i1 == i2);
  double* c_xx = c + (i1 - 1);
  c_xx[0] = c_xx[0] + std::bit_cast<double>(std::bit_cast<std::uint64_t>(p) & both);
  const double h = p * 0.5;
  double* c_xy = c + V;
  c_xy[i1 - 1] = c_xy[i1 - 1] + h;
  c_xy[i2 - 1] = c_xy[i2 - 1] + h;
}

// Adds the pairs n = 1..last[j] of up to lags_per_pass lags t[j] to their sums: lag j's c_xx of local
// bin i (1..V) is c[j 2 V + i - 1], its c_xy follows them; psi[q] is the local bin of snapshot q + 1
// and weight(q) its weight. Each lag's sums are added to in increasing n; the lags are interleaved at
// each n while all of them are in range (the last lag ends first), which changes no sum and hides the
// latency of each. The series sums keep their own loops (series_inefficiency.cpp says why).
template <class Index, class Weight>
void add_bin_pairs(const Index* psi, const Weight& weight, std::ptrdiff_t V, const std::int32_t* t,
                   const std::int32_t* last, std::int32_t count, double* c) {
  std::int32_t q = 0;
  if (count == lags_per_pass) {
    const std::ptrdiff_t t0 = t[0], t1 = t[1], t2 = t[2], t3 = t[3];
    double* c0 = c;
    double* c1 = c0 + 2 * V;
    double* c2 = c1 + 2 * V;
    double* c3 = c2 + 2 * V;
    // Snapshot q and its four partners are read before any sum is written: the series may be bytes,
    // so the compiler would have to read them again after every write to a sum.
    for (; q < last[lags_per_pass - 1]; ++q) {
      const std::ptrdiff_t i = psi[q];
      const double w = weight(q);
      const std::ptrdiff_t i0 = psi[q + t0], i1 = psi[q + t1], i2 = psi[q + t2], i3 = psi[q + t3];
      const double p0 = w * weight(q + t0);
      const double p1 = w * weight(q + t1);
      const double p2 = w * weight(q + t2);
      const double p3 = w * weight(q + t3);
      add_bin_pair(c0, V, i, i0, p0);
      add_bin_pair(c1, V, i, i1, p1);
      add_bin_pair(c2, V, i, i2, p2);
      add_bin_pair(c3, V, i, i3, p3);
    }
  }
  for (std::int32_t j = 0; j < count; ++j) {
    double* cj = c + static_cast<std::ptrdiff_t>(j) * 2 * V;
    const std::ptrdiff_t tj = t[j];
    for (std::int32_t k = q; k < last[j]; ++k) add_bin_pair(cj, V, psi[k], psi[k + tj], weight(k) * weight(k + tj));
  }
}

}  // namespace vorpel::detail
