/*
 * Turns coordinate values or given state indices into one 1-based state index per snapshot, and
 * gives the bin centres of an axis. The surface functions share one template, which picks the
 * binning or the index check by the value type and folds the two bins into a single number. A
 * value that fits no bin throws with its source and 1-based item, so no partial index array is
 * returned.
 */
#include "surface.hpp"

#include <cmath>
#include <memory>

#include "textio/error.hpp"
#include "textio/reader.hpp"
#include "textio/render.hpp"
#include "vorpel/coordinate.hpp"

namespace vorpel::study {
namespace {

using textio::RunTimeError;

using textio::shortest;

std::string range_text(const StateRange& range) { return shortest(range.lo) + ":" + shortest(range.hi); }

// Reads axis.range without testing it, so an axis of real-valued coordinates must have its range
// set.
std::int32_t bin_of(const SurfaceAxis& axis, bool periodic, double value, const std::string& source, std::size_t item) {
  const std::int32_t bin = coordinate_bin({axis.range->lo, axis.range->hi, axis.bins, periodic}, value);
  // Bins count from 1, which leaves 0 free to mean that the value has no bin.
  if (bin == 0) {
    throw RunTimeError("value " + shortest(value) + " of item " + std::to_string(item + 1) +
                           (std::isfinite(value) ? " lies outside the range " + range_text(*axis.range) +
                                                       " (give a wider range, or --periodic for an angle)"
                                                 : " is not a finite number"),
                       source);
  }
  return bin;
}

// The unnamed flag keeps both overloads callable in the same way from the template; an index is
// never wrapped.
std::int32_t bin_of(const SurfaceAxis& axis, bool, std::int32_t index, const std::string& source, std::size_t item) {
  if (index < 1 || index > axis.bins) {
    throw RunTimeError("State index " + std::to_string(index) + " of item " + std::to_string(item + 1) +
                           " lies outside 1.." + std::to_string(axis.bins),
                       source);
  }
  return index;
}

template <class T>
InputArray<std::int32_t> combined(const SurfaceGrid& grid, const InputArray<T>& x, const InputArray<T>& y) {
  // The loop below indexes y by the length of x, so unequal lengths must stop here.
  if (x.values.size() != y.values.size()) {
    throw RunTimeError("holds " + std::to_string(y.values.size()) + " values, and " + x.source + " holds " +
                           std::to_string(x.values.size()) + ": both coordinates have one value per snapshot",
                       y.source);
  }
  auto bins = std::make_shared<textio::Values<std::int32_t>>(x.values.size());
  std::int32_t* out = bins->data();
  for (std::size_t j = 0; j < x.values.size(); ++j) {
    const std::int32_t ix = bin_of(grid.x, grid.periodic, x.values[j], x.source, j);
    const std::int32_t iy = bin_of(grid.y, grid.periodic, y.values[j], y.source, j);
    // x runs fastest: with 36 bins in x, ix = 3 and iy = 2 give 3 + 36 * 1 = 39.
    out[j] = ix + grid.x.bins * (iy - 1);
  }
  // The span only views the storage; passing the shared pointer along keeps it alive for as long
  // as the result.
  return {bins->span(), x.source, bins, x.rows};
}

}  // namespace

namespace detail {

InputArray<std::int32_t> surface_state_index(const SurfaceGrid& grid, const InputArray<double>& x,
                                             const InputArray<double>& y) {
  return combined(grid, x, y);
}

InputArray<std::int32_t> surface_state_index(const SurfaceGrid& grid, const InputArray<std::int32_t>& x,
                                             const InputArray<std::int32_t>& y) {
  return combined(grid, x, y);
}

InputArray<std::int32_t> coordinate_state_index(const CoordinateBins& bins, const InputArray<double>& x) {
  const SurfaceAxis axis{bins.bins, StateRange{bins.lo, bins.hi}, ""};
  auto psi = std::make_shared<textio::Values<std::int32_t>>(x.values.size());
  std::int32_t* out = psi->data();
  for (std::size_t j = 0; j < x.values.size(); ++j) out[j] = bin_of(axis, bins.periodic, x.values[j], x.source, j);
  return {psi->span(), x.source, psi, x.rows};
}

}  // namespace detail

std::vector<double> axis_centres(const SurfaceAxis& axis) {
  std::vector<double> centres;
  for (std::int32_t i = 1; i <= axis.bins; ++i) {
    // The half step lands mid-bin: 36 bins over -180 to 180 start at -180 + 0.5 * 360 / 36 = -175.
    // Without a range, the centre is the state index itself.
    centres.push_back(axis.range ? axis.range->lo + (i - 0.5) * (axis.range->hi - axis.range->lo) / axis.bins
                                 : static_cast<double>(i));
  }
  return centres;
}

}  // namespace vorpel::study
