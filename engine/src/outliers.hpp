#pragma once
// The robust centre of every temperature's energies, shared by the outlier check and the binless
// estimator's energy span, and the check itself on the analysis's pool.

#include <cstdint>
#include <utility>
#include <vector>

#include "parallel.hpp"
#include "vorpel/array.hpp"
#include "vorpel/diagnostics.hpp"

namespace vorpel::detail {

// The median and robust standard deviation of every temperature's energies (index l; a temperature
// without snapshots in the subsample has {NaN, 0}), from an even subsample of every walker (about 4096 snapshots each).
// At least L + 1 entries, more if l_kn holds a larger index.
std::vector<std::pair<double, double>> energy_centres(View2<const double> u_kn, View2<const std::int32_t> l_kn,
                                                      std::int32_t L);

// find_energy_outliers on a pool.
std::vector<EnergyOutlier> energy_outliers(Pool& pool, View2<const double> u_kn, View2<const std::int32_t> l_kn,
                                           std::int32_t L);

}  // namespace vorpel::detail
