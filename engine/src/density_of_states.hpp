#pragma once
// Log-sum-exp and the log density of states.

#include "engine.hpp"

namespace vorpel::detail {

// ln(sum of exp(a_i)), shifted by the maximum; -Inf for an empty vector.
double log_sum(View1<const double> a);

// s.log_omega_m from the effective counts and the current s.f_l.
void log_density_of_states(State& s);

}  // namespace vorpel::detail
