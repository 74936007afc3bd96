#pragma once
// A continuous coordinate (a distance, an angle) binned into the state indices of a potential of mean
// force: equal-width bins over [lo, hi], numbered 1..bins.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorpel {

struct CoordinateBins {
  double lo = 0.0;
  double hi = 0.0;
  std::int32_t bins = 0;
  bool periodic = false;  // an angle: values are wrapped into [lo, hi) first
  bool operator==(const CoordinateBins&) const = default;
};

// The 1-based bin of x: floor((x - lo) / (hi - lo) * bins) + 1, x = hi in the last bin; 0 when x lies
// outside a range that is not periodic, or is not finite.
std::int32_t coordinate_bin(const CoordinateBins& bins, double x);

// The bins of every value into bin_n (same length); returns the index of the first value outside
// (coordinate_bin 0), or x_n.size() when every value has a bin.
std::size_t bin_coordinates(const CoordinateBins& bins, std::span<const double> x_n, std::span<std::int32_t> bin_n);

}  // namespace vorpel
