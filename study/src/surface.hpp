#pragma once
// The combined state index of a free-energy surface over two coordinates.

#include <cstdint>

#include "vorpel/study.hpp"

namespace vorpel::study::detail {

// The state index of every snapshot over the grid's bins: bin ix of x and iy of y give
// ix + bins_x * (iy - 1). Coordinates are binned over their ranges (wrapped into them when periodic);
// state indices must lie in 1..bins. The two inputs must hold as many values as each other. A value
// outside its range, not finite, or an index outside its bins throws textio::RunTimeError naming the
// source and the 1-based item.
InputArray<std::int32_t> surface_state_index(const SurfaceGrid& grid, const InputArray<double>& x,
                                             const InputArray<double>& y);
InputArray<std::int32_t> surface_state_index(const SurfaceGrid& grid, const InputArray<std::int32_t>& x,
                                             const InputArray<std::int32_t>& y);

// The state index of every snapshot from one coordinate, binned as an axis of a surface is.
InputArray<std::int32_t> coordinate_state_index(const CoordinateBins& bins, const InputArray<double>& x);

}  // namespace vorpel::study::detail
