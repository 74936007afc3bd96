#pragma once
// Exact answers of the model for an analysis at a target inverse temperature: the bath is integrated
// analytically, psi by Gauss-Legendre quadrature on every 10-degree state bin.

#include <cstdint>
#include <vector>

#include "model.hpp"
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
Answers exact_answers(const Array1<double>& beta_l, const Model& model, double target, std::int32_t panels);

// The limit of unlimited data for a weighted-histogram analysis that puts every snapshot at the centre
// of one of 100 equal energy bins spanning [min_u, max_u] exactly as the engine builds them (width
// ((max_u - min_u) + 0.001f) * 0.01), with every temperature sampled equally often. Its difference
// from exact_answers is the bias that the binning alone causes.
Answers binned_limit(const Array1<double>& beta_l, const Model& model, double target, double min_u, double max_u,
                     std::int32_t panels);

// Thermodynamics at every inverse temperature of a grid: <U> (kcal/mol), C_v/k_B = beta^2 Var(U) and
// f(beta) - f_1 = -ln Z(beta) + ln Z(beta_1).
struct Thermodynamics {
  Array1<double> energy;
  Array1<double> heat_capacity;
  Array1<double> free_energy;
};

// The continuous model: the bath contributes d/(2 beta) to <U> and d/2 to C_v/k_B, psi by quadrature.
Thermodynamics exact_thermodynamics(const Array1<double>& grid_beta, double beta_1, const Model& model,
                                    std::int32_t panels);

// Largest deviation of the exact results from their own derivatives, by central differences in beta
// with the step h = 1e-4 beta: |d f/d beta - <U>| and |-beta^2 d<U>/d beta - C_v/k_B|, each over the
// grid, the larger of the two.
double thermodynamics_difference_check(const Array1<double>& grid_beta, double beta_1, const Model& model,
                                       std::int32_t panels);

// The limit of unlimited data of the engine's estimates on 100 energy bins, as binned_limit: <U> and
// <U^2> are pooled over the snapshots of each energy bin (their own energies, not the bin's centre).
Thermodynamics binned_thermodynamics(const Array1<double>& beta_l, const Model& model, const Array1<double>& grid_beta,
                                     double min_u, double max_u, std::int32_t panels);

// Largest change of any answer between `panels` and 2 * `panels` panels (free energies, A and
// pmf_i in their own units): the quadrature error bound that exact.json records.
double quadrature_change(const Array1<double>& beta_l, const Model& model, double target, std::int32_t panels);

}  // namespace vorpel::sim
