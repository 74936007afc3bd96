#include "surface.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "model.hpp"

namespace vorpel::sim {
namespace {

// P(a < x < b) for x normal with mean 0 and standard deviation sd, by the complementary error
// function on the side of the bin away from 0, so that a far tail keeps its relative precision.
double normal_bin(double a, double b, double sd) {
  const double s = sd * std::numbers::sqrt2;
  if (a >= 0.0) return 0.5 * (std::erfc(a / s) - std::erfc(b / s));
  if (b <= 0.0) return 0.5 * (std::erfc(-b / s) - std::erfc(-a / s));
  return 1.0 - 0.5 * (std::erfc(-a / s) + std::erfc(b / s));
}

}  // namespace

Surface exact_surface(const Run& run, const Answers& exact, double target, std::int32_t bins) {
  Surface surface;
  surface.bins_y = bins;
  double largest = 0.0;
  for (std::size_t j = 0; j < run.bath_kn.size(); ++j) largest = std::max(largest, std::fabs(run.bath_kn.data()[j]));
  surface.half_range = std::max(1.0, std::ceil(largest));
  const double sd = 1.0 / std::sqrt(target * kappa);
  const double width = 2.0 * surface.half_range / bins;
  surface.F = Array2<double>(state_bins, bins);
  double lowest = std::numeric_limits<double>::infinity();
  for (std::int32_t j = 1; j <= bins; ++j) {
    const double a = -surface.half_range + width * (j - 1);
    const double b = j == bins ? surface.half_range : a + width;
    const double q = normal_bin(a, b, sd);
    for (std::int32_t i = 1; i <= state_bins; ++i) {
      surface.F(i, j) = -std::log(exact.p_i(i) * q) / target;
      lowest = std::min(lowest, surface.F(i, j));
    }
  }
  for (std::size_t j = 0; j < surface.F.size(); ++j) surface.F.data()[j] -= lowest;
  return surface;
}

}  // namespace vorpel::sim
