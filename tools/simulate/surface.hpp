#pragma once
// The exact free-energy surface of psi and the first bath coordinate x_1 at the target. The two are
// independent in the model, so the probability of the bin (i, j) is p_i q_j: p_i of psi's 10-degree
// bin i by quadrature (exact_answers), q_j of x_1's bin j from its normal distribution of variance
// 1 / (beta kappa) in closed form.

#include <cstdint>

#include "exact.hpp"
#include "exchange.hpp"
#include "vorpel/array.hpp"

namespace vorpel::sim {

struct Surface {
  std::int32_t bins_y = 0;  // bins of x_1 over [-half_range, half_range]; psi has state_bins over [-180, 180]
  double half_range = 0.0;  // the smallest whole number at least as large as every stored |x_1|
  Array2<double> F;         // F(i, j) = -(1/beta) ln(p_i q_j), kcal/mol, its smallest value 0
};

// The surface of the stored run's x_1 range on settings.surface_bins bins, from the exact answers at
// the target.
Surface exact_surface(const Run& run, const Answers& exact, double target, std::int32_t bins);

}  // namespace vorpel::sim
