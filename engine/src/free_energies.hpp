#pragma once
// The free-energy iteration.

#include "engine.hpp"

namespace vorpel::detail {

// Solves s.f_l by fixed-point iteration from zeros (leaving s.log_omega_m of the last iteration's start
// and s.convergence); reports its progress and the free energies.
void solve_free_energies(State& s, const Progress& progress);

}  // namespace vorpel::detail
