#pragma once
// The binless multistate estimator: the free energies that make every snapshot's own energy
// consistent with every temperature (no energy bins), and the weights, expectations, potential of mean
// force and free energies at any target that follow from them. docs/binless.md derives the equations
// and the uncertainties.
//
// Every quantity is computed from the energies relative to the smallest one (x = U - origin), so a
// constant added to the energies changes only the origin: the reported f_l move by (beta_l - beta_1)
// times it and <U> by it, and nothing else moves beyond rounding.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine.hpp"
#include "vorpel/thermodynamics.hpp"

namespace vorpel::detail {

// Largest number of Newton iterations of the solve, and the step below which it has converged: the
// largest change of a dimensionless free energy the next Newton step would make.
inline constexpr std::int32_t binless_max_iterations = 100;
inline constexpr double binless_tolerance = 1.0e-12;

// Solves the binless equations for the live state s: keeps x_kn, l_kn, the sampled temperatures and
// the final pass's sums in s.binless, starting from the histogram solution in s.f_l (which must be that
// of the energies x_kn = u_kn - origin, as the pipeline computed it), and leaves the solution in s.f_l
// (on the energies as given, f_1 = 0) and the solve's outcome in s.convergence. Reports its lines.
void solve_binless(Pool& pool, State& s, const Progress& progress);

// The same with the free energies in s.f_l (of the energies x) taken as the solution, unsolved.
void provide_binless(Pool& pool, State& s);

// The normalised weights of every snapshot at a target, and ln of the sum they were normalised by
// (so f'(target) = -log_total on the energies x).
struct BinlessWeights {
  Array2<double> w_kn;
  double log_total = 0.0;
};
BinlessWeights binless_weights(Pool& pool, const State& s, double target_beta);

// The expectation of a_kn - origin (a_kn at least K by N), or of (a_kn - centre)^2, under the weights,
// with the uncertainty of the linearised series (a - A) w of every walker, each with its own
// inefficiency. An origin near the values keeps the digits of an observable far from 0 (a - 0 is a).
Estimate binless_expectation(Pool& pool, const Progress& progress, const State& s, const BinlessWeights& w,
                             View2<const double> a_kn, std::optional<double> centre = std::nullopt,
                             double origin = 0.0);

// The potential of mean force (as detail::pmf) under the weights.
void binless_pmf(Pool& pool, const Progress& progress, const State& s, const BinlessWeights& w, double target_beta,
                 View2<const std::int32_t> psi_kn, std::int32_t nbins, View1<double> f_i, View1<double> df_i);

// f(target) - f_1 on the energies as given, and its uncertainty from the influence series of every
// walker (the weights' own fluctuation and that of the solved free energies).
Estimate binless_free_energy(Pool& pool, const State& s, const BinlessWeights& w, double target_beta);
// binless_free_energy's value into `value`, and the whole estimate where it needs no series: NaN
// without a solution, 0 at temperature 1, the value alone when only values are asked for.
std::optional<Estimate> binless_free_energy_value(const State& s, const BinlessWeights& w, double target_beta,
                                                  double& value);

// Sums over every snapshot of w a and of w (a: (a - centre)^2 with a centre, else a - origin), in
// blocks combined in order.
std::pair<double, double> weighted_sums(Pool& pool, View2<const double> w_kn, View2<const double> a_kn,
                                        std::optional<double> centre, double origin = 0.0);

// The influence of the solved free energies on f(target), from v_j = sum over snapshots of w W'_j at
// the target: z = H^-1 v (z_1 = 0) and hbar_l, the mean of a snapshot's influence at temperature l
// (hbar_l[l], 1-based; 0 for a temperature without snapshots). False if H is singular.
bool binless_influence(const State& s, const Array1<double>& v_s, Array1<double>& z_s, std::vector<double>& hbar_l);

// The dimensionless free-energy errors of every temperature (df_l(1) = 0), each as binless_free_energy's
// error at beta_l, computed together: one pass over the snapshots for their node shares, and jobs that
// carry a walker's series at several temperatures in vector lanes.
void binless_free_energy_errors(Pool& pool, const State& s, View1<double> df_l, const Progress& progress);

// Forms values first..last of job `job`'s series into out (1-based, out[n - 1] is value n).
using SeriesFill = std::function<void(std::int32_t job, std::int64_t first, std::int64_t last, double* out)>;

// N var g of every job's series of N values (centred on its own mean, so the lag sums lose no digits
// to a large mean), g its statistical inefficiency: the walkers' terms of a variance.
std::vector<double> series_terms(Pool& pool, const Progress& progress, std::string_view stage, std::int32_t jobs,
                                 std::int32_t N, const SeriesFill& fill);

// <U>, C_v/k_B and f(target) - f_1 at a target.
Thermodynamics binless_thermodynamics(Pool& pool, const Progress& progress, const State& s, const BinlessWeights& w,
                                      double target_beta);

}  // namespace vorpel::detail
