#pragma once
// The potential of mean force over state bins at a target, with its uncertainty.

#include <cstdint>

#include "engine.hpp"

namespace vorpel::detail {

// f_i and df_i (nbins values each) at target_beta under the snapshot weights w_m by energy bin
// (bin_weights of the target), from the state bins psi_kn (at least K by N, values in 1..nbins, which
// is checked). Memory grows with the bins each replica visits, not with nbins.
// Refuses nbins < 1, psi_kn smaller than K by N, result arrays of another length than nbins, and a state
// bin outside 1..nbins (naming the first in storage order).
void check_pmf_arguments(Pool& pool, const State& s, View2<const std::int32_t> psi_kn, std::int32_t nbins,
                         View1<double> f_i, View1<double> df_i);

void pmf(Pool& pool, const Progress& progress, const State& s, const Array1<double>& w_m, double target_beta,
         View2<const std::int32_t> psi_kn, std::int32_t nbins, View1<double> f_i, View1<double> df_i);

}  // namespace vorpel::detail
