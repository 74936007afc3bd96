#pragma once
// Exact answers of the model for an analysis at a target inverse temperature: the bath is integrated
// analytically, psi by Gauss-Legendre quadrature on every 10-degree state bin.

#include <cstdint>
#include <vector>

#include "vorpel/array.hpp"

namespace vorpel::sim {

struct Answers {
  Array1<double> f_l;    // dimensionless free energies, f_l = -ln Z_l + ln Z_1 (f_1 = 0)
  double A = 0.0;        // <end-to-end distance> at the target
  Array1<double> p_i;    // probability of state bin i at the target
  Array1<double> pmf_i;  // -(1/beta) ln p_i, shifted so that the smallest value is 0
};

// The continuous model: what an analysis converges to with unlimited data and unlimited resolution.
// `panels` Gauss-Legendre panels of 20 points per state bin.
Answers exact_answers(const Array1<double>& beta_l, std::int32_t bath_dimension, double target,
                      std::int32_t panels);

// The limit of unlimited data for a weighted-histogram analysis that puts every snapshot at the centre
// of one of 100 equal energy bins spanning [min_u, max_u] exactly as the engine builds them (width
// ((max_u - min_u) + 0.001f) * 0.01), with every temperature sampled equally often. Its difference
// from exact_answers is the bias that the binning alone causes.
Answers binned_limit(const Array1<double>& beta_l, std::int32_t bath_dimension, double target,
                     double min_u, double max_u, std::int32_t panels);

// Largest change of any answer between `panels` and 2 * `panels` panels (free energies, A and
// pmf_i in their own units): the quadrature error bound that exact.json records.
double quadrature_change(const Array1<double>& beta_l, std::int32_t bath_dimension, double target,
                         std::int32_t panels);

}  // namespace vorpel::sim
