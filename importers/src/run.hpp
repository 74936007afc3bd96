#pragma once
// What both engines' readers share: physical constants, and the per-replica series of observables and
// state coordinates gathered into walkers.

#include <cstdint>

#include "vorpel/array.hpp"
#include "vorpel/import/import.hpp"

namespace vorpel::import::detail {

// Boltzmann's constant from the exact SI values: R = k_B N_A in J/(mol K), the thermochemical calorie.
inline constexpr double gas_constant = 1.380649e-23 * 6.02214076e23;
inline constexpr double kb_kj_per_mol = gas_constant / 1000.0;
inline constexpr double kb_kcal_per_mol = gas_constant / 4184.0;
inline constexpr double kb_ev = 1.380649e-23 / 1.602176634e-19;

// Reads the request's observable and state series: source_kn(k, n) is the 0-based replica (file) that
// holds walker k at snapshot n, whose row at run.time_n[n - 1] (within `tolerance`) is taken.
void add_series(Run& run, const Request& request, const Array2<std::int32_t>& source_kn, double tolerance);

}  // namespace vorpel::import::detail
