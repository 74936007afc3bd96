#include "vorpel/coordinate.hpp"

#include <cmath>

namespace vorpel {

std::int32_t coordinate_bin(const CoordinateBins& bins, double x) {
  if (!std::isfinite(x)) return 0;
  const double width = bins.hi - bins.lo;
  if (bins.periodic) {
    x = std::fmod(x - bins.lo, width);
    if (x < 0.0) x += width;
    x += bins.lo;
    // fmod is exact, the shifts are not: a value just below lo (that is, just below hi) can round up
    // to hi.
    if (x >= bins.hi) return bins.bins;
  } else if (x < bins.lo || x > bins.hi) {
    return 0;
  }
  const double position = (x - bins.lo) / width * static_cast<double>(bins.bins);
  const auto bin = static_cast<std::int32_t>(std::floor(position)) + 1;
  return bin > bins.bins ? bins.bins : bin;  // x = hi falls in the last bin
}

std::size_t bin_coordinates(const CoordinateBins& bins, std::span<const double> x_n, std::span<std::int32_t> bin_n) {
  std::size_t outside = x_n.size();
  for (std::size_t i = 0; i < x_n.size(); ++i) {
    bin_n[i] = coordinate_bin(bins, x_n[i]);
    if (bin_n[i] == 0 && outside == x_n.size()) outside = i;
  }
  return outside;
}

}  // namespace vorpel
