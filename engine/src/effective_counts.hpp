#pragma once
// Effective (correlation-corrected) counts.

#include <cstdint>

#include "engine.hpp"

namespace vorpel::detail {

// Fills s.n_kl, s.log_heff_m and s.log_neff_lm from the temperature indices l_kn (K by N in storage
// order, every value in 1..L) and s.h_km, s.g_km.
void effective_counts(Pool& pool, View2<const std::int32_t> l_kn, State& s);

}  // namespace vorpel::detail
