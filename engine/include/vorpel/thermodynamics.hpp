#pragma once
// Thermodynamics of a live set-up at any inverse temperature, each result with a first-order
// uncertainty (one standard error). docs/thermodynamics.md derives every formula.

#include <cstdint>
#include <limits>
#include <span>

#include "vorpel/analysis.hpp"
#include "vorpel/array.hpp"

namespace vorpel {

struct Thermodynamics {
  Estimate energy;         // <U>, in energy units
  Estimate heat_capacity;  // C_v/k_B = beta^2 (<U^2> - <U>^2), dimensionless
  Estimate free_energy;    // f(target) - f_1, dimensionless
};

// Every entry needs an analysis and the arrays it was made from: u_kn, the energies (at least K by N;
// rows 1..K, columns 1..N are read), and l_kn, the temperature indices (at least K*N values in storage
// order, each in 1..L, checked). Failures throw textio::RunTimeError. (vorpel/vorpel.hpp has entries
// without an analysis, on the default one of the vorpel_* entries.)

// <U>, C_v/k_B and f(target) - f_1 at target_beta. <U> and <(U - Ubar)^2> (Ubar = <U>, held fixed)
// are expectations with the observable's correlated error; the free energy's error comes from the
// asymptotic covariance of the weighted-histogram solution, each walker's contribution inflated by
// its statistical inefficiency.
Thermodynamics compute_thermodynamics(const Analysis& analysis, double target_beta, View2<const double> u_kn,
                                      View2<const std::int32_t> l_kn);

// f(target) - f_1 from the density of states of the set-up and its uncertainty. At a ladder
// temperature beta_l the value is f_l, bit for bit (the solver's last iterate). An error of +Inf
// means the ladder does not determine the value (no overlap, or a target far outside the ladder).
Estimate compute_relative_free_energy(const Analysis& analysis, double target_beta, View2<const std::int32_t> l_kn);

// The uncertainty of f_l - f_1 for l = 1..L into df_l_out (at least L values); df_l_out(1) = 0.
void compute_free_energy_errors(const Analysis& analysis, View2<const std::int32_t> l_kn, View1<double> df_l_out);

// The maximum of a curve sampled at x (monotonic, increasing or decreasing): the first largest y and,
// when it lies inside (not at an end), the vertex of the parabola through it and its two neighbours;
// the full width at half that height, between the half-height crossings found by linear
// interpolation on each side (NaN where the curve stays above half on a side: the peak is wider than
// the sampled range). Non-finite y never wins; all NaN for an empty or all-NaN curve.
struct Peak {
  double location = std::numeric_limits<double>::quiet_NaN();
  double height = std::numeric_limits<double>::quiet_NaN();
  double fwhm = std::numeric_limits<double>::quiet_NaN();
  bool inside = false;
};
Peak find_peak(std::span<const double> x, std::span<const double> y);

}  // namespace vorpel
