#pragma once
// The run's own problems, each as a warning that names what to do: a free-energy solve that did not
// converge, and walkers that look stuck.

#include <cstdint>
#include <string>
#include <vector>

#include "vorpel/analysis.hpp"
#include "vorpel/array.hpp"
#include "vorpel/diagnostics.hpp"

namespace vorpel::study::detail {

// A walker is named as stuck when the inefficiency of its energy exceeds stuck_inefficiency_factor
// times the walkers' median, or when its round trips fall more than stuck_trip_deviations times the
// Poisson spread sqrt(m) below their median m (a count of rare, nearly independent events spreads
// about that much, and round trips are more regular still). Only runs whose walkers hold
// stuck_peer_samples independent samples each (N over the median inefficiency) are judged: with fewer,
// an inefficiency is uncertain by more than a fifth (sqrt(10 / samples)) and a start's transient
// dominates it. Where the walker sat is its longest excursion in blocks of stuck_excursion_blocks
// median inefficiencies.
inline constexpr double stuck_inefficiency_factor = 5.0;
inline constexpr double stuck_trip_deviations = 5.0;
inline constexpr double stuck_peer_samples = 200.0;
inline constexpr double stuck_excursion_blocks = 10.0;

// The warning of a solve that stopped at its iteration limit; empty when it converged. A histogram
// iteration whose relative test passed with an f_l still moving by more than binned_still_moving per
// iteration (an f_l near 10^5, from energies far from 0) is warned of too.
inline constexpr double binned_still_moving = 1e-6;
std::string convergence_warning(const Convergence& convergence, Estimator estimator);

// Where the energies have outliers (find_energy_outliers): the warning naming them (walker, snapshot and
// item of `source`; the first few and how many) and saying what the estimate did with them, and the
// refusal of the histogram estimator, whose 100 bins they would squeeze the rest of the data into.
enum class OutliersAre { left_out, kept, kept_binned };
std::string outlier_warning(const std::vector<EnergyOutlier>& outliers, const std::string& source, OutliersAre use);
std::string outlier_refusal(const std::vector<EnergyOutlier>& outliers);

// One warning for every walker that looks stuck, naming it, its inefficiency and round trips against
// the others', and where its energy sat away from its temperatures' mean (`units` of the energies).
// `health` must hold round_trips_k and energy_inefficiency_k of the run u_kn, l_kn.
std::vector<std::string> stuck_walker_warnings(const RunHealth& health, View2<const double> u_kn,
                                               View2<const std::int32_t> l_kn, std::int32_t L,
                                               const std::string& units);

// The warning naming the visited state bins with fewer than few_visits separate visits (`entries`, bin
// i at i - 1), with their counts and what to do; empty when there are none (an empty bin claims no
// error: F_i = +Inf, dF_i = NaN). The bins of a surface with surface_x_bins > 0 bins along x are named
// (x, y), x fastest.
std::string few_visits_warning(const std::vector<double>& entries, std::int32_t surface_x_bins = 0);

// The warning naming the state bins (not `flagged`) at a target, described by `target`, whose walkers'
// spread df_i_walkers exceeds the binned estimator's df_i by more than K walkers give by chance once in
// 10^4 (compute_walker_spread); empty when there are none. Bins are named as few_visits_warning names them.
std::string slow_crossings_warning(const std::vector<double>& df_i, const std::vector<double>& df_i_walkers,
                                   const std::vector<bool>& flagged, std::int32_t K, const std::string& target,
                                   std::int32_t surface_x_bins = 0);

}  // namespace vorpel::study::detail
