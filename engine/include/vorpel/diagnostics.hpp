#pragma once
// The health of a parallel-tempering run, from its temperature indices and energies alone: how the
// walkers moved over the ladder, how correlated their energies are, how much neighbouring temperatures
// overlap, and how many initial snapshots to discard.

#include <cstdint>
#include <vector>

#include "vorpel/analysis.hpp"
#include "vorpel/array.hpp"
#include "vorpel/workers.hpp"

namespace vorpel {

// Neighbouring temperatures whose energy distributions share less than this are reported as poorly
// overlapping: exchanges between them are rare and their free-energy difference rests on few samples.
inline constexpr double poor_overlap = 0.25;

// What RunHealth::mean_round_trip_time measures, as the outputs state it.
inline constexpr const char* round_trip_definition =
    "snapshot intervals between the ends of consecutive round trips 1 -> L -> 1 of one walker (a trip ends at the "
    "first snapshot back at temperature 1 after reaching L), averaged over every walker's consecutive pairs";

struct RunHealth {
  // transitions_ll(i, j): snapshot pairs (n, n + 1) of one walker at temperature i, then j.
  Array2<std::int32_t> transitions_ll;
  // swap_fraction(l), l = 1..L-1: share of the N - 1 snapshot intervals at which some walker moved
  // between temperatures l and l + 1.
  Array1<double> swap_fraction;
  // round_trips_k(k): trips of walker k from temperature 1 to L and back to 1.
  Array1<std::int32_t> round_trips_k;
  // The round-trip time: the mean number of snapshot intervals between the ends of two consecutive
  // trips of one walker (a trip ends at the first snapshot back at 1 after reaching L), over every
  // walker's pairs of consecutive ends; NaN when no walker completed two trips.
  double mean_round_trip_time = 0.0;
  // Statistical inefficiency of every walker's energy series.
  Array1<double> energy_inefficiency_k;
  // overlap(l), l = 1..L-1: the area shared by the energy histograms of temperatures l and l + 1
  // (sum over equal bins of the smaller of the two normalised counts), in [0, 1]. 100 bins over the
  // whole energy range, fewer (the square root of the smallest number of snapshots of a temperature)
  // for short runs.
  Array1<double> overlap;
  // Per temperature l = 1..L: the mean and the sample variance (divisor count - 1) of the energies taken
  // there, NaN with too few to form them.
  Array1<double> energy_mean_l;
  Array1<double> energy_variance_l;
  // The number of initial snapshots of every walker whose removal maximises the effective number of
  // uncorrelated energy samples, sum over walkers of (N - n0) / g_k(n0), searched over n0 = 0, N/40,
  // ..., N/2, then around the best in ever finer steps down to one block of the walkers' correlation
  // time (the median of their energy inefficiencies): a contaminated start is cut to within a block.
  // And that number with the suggestion applied and with nothing discarded.
  std::int32_t suggested_discard = 0;
  double effective_samples = 0.0;
  double effective_samples_all = 0.0;
};

// u_kn and l_kn are K by N (u_kn may be wider; rows 1..K, columns 1..N of l_kn's shape are read),
// l_kn's values in 1..L (not checked here: the analysis checks them). Runs on `workers`; every
// walker's series is taken apart and the results combined in walker order, so they are the same bits
// for every thread count.
// Without `suggest_discard` the search is skipped (suggested_discard 0, effective_samples that of
// the whole run). progress.cancel is looked at between walkers (then Cancelled is thrown).
RunHealth compute_run_health(View2<const double> u_kn, View2<const std::int32_t> l_kn, std::int32_t L,
                             const Workers& workers = 1, bool suggest_discard = true,
                             const Progress& progress = Progress::none());

// Walker k's longest stretch of consecutive blocks of `block` snapshots (the last one shorter) whose
// energies lie on one side of the mean energy of the temperatures they were taken at, on average over
// each block: where a walker trapped in a state of its own sat. Blocks some correlation times long
// keep the noise of single snapshots from cutting the stretch.
struct Excursion {
  std::int32_t first = 0;  // snapshots first..last, 1-based (0, 0 for a walker of no snapshots)
  std::int32_t last = 0;
  double mean_deviation = 0.0;  // mean of u - <u>_l over them: positive above, negative below
};
// One Excursion per walker, in walker order; u_kn and l_kn as for compute_run_health.
std::vector<Excursion> longest_excursions(View2<const double> u_kn, View2<const std::int32_t> l_kn, std::int32_t L,
                                          std::int32_t block);

// RunHealth::overlap alone (two passes over the arrays); `workers` as for the run's health.
Array1<double> neighbour_overlap(View2<const double> u_kn, View2<const std::int32_t> l_kn, std::int32_t L,
                                 const Workers& workers = 1);

// State bins with fewer separate visits (compute_bin_entries) than this are flagged: with so few the
// bin's own spread, on which its dF_i rests, is itself uncertain by more than 20% (the relative error of
// a variance from n independent samples is about sqrt(2/n)), and a barrier bin crossed a handful of
// times typically has error bars several times too small.
inline constexpr double few_visits = 50.0;

// The effective number of independent visits of every state bin 1..nbins: the sum over walkers of
// h_ki / g_ki, h_ki the snapshots of walker k in bin i and g_ki the statistical inefficiency of its
// indicator series (1 in the bin, 0 elsewhere). psi_kn is K by N with values in 1..nbins (not checked
// here). Work grows with K * N times the bins each walker visits; `workers` as for the run's health,
// the same bits for every thread count.
std::vector<double> compute_bin_visits(View2<const std::int32_t> psi_kn, std::int32_t nbins,
                                       const Workers& workers = 1);

// Separate visits of every state bin 1..nbins: the entries into it (a walker's snapshot in the bin
// whose previous snapshot was in another, or its first snapshot), summed over walkers. Unlike
// snapshots over an inefficiency, a bin that walkers enter often is not reduced by how long each stay
// lasts, and a barrier bin crossed a handful of times shows as a handful. With `w_kn` (the snapshots'
// weights at a target, K by N like psi_kn) the effective number of them there: (sum W)^2 / sum W^2 over
// the visits, W the summed weight of a visit's snapshots (0 for a bin without visits). Sums in the order
// the visits end (by snapshot, then walker; the walkers' last visits at the end in walker order).
// Without weights, on `workers` (the same counts for every count of threads).
std::vector<double> compute_bin_entries(View2<const std::int32_t> psi_kn, std::int32_t nbins,
                                        View2<const double> w_kn = {}, const Workers& workers = 1);

// The standard deviation of ln w over the snapshots taken at each temperature 1..L (0 for fewer than
// two), w the weights at a target (K by N, l_kn as for the run): how much one snapshot's weight there
// varies with its energy, on a log scale. Snapshots of weight 0 are left out; runs of more than 2^18
// snapshots are read at a stride that keeps about that many. `workers` as for the run's health, the
// same bits for every count.
std::vector<double> compute_log_weight_spread(View2<const std::int32_t> l_kn, std::int32_t L, View2<const double> w_kn,
                                              const Workers& workers = 1);

// The least error of every state bin's F_i = -ln(P_i)/beta that its separate visits support at a target
// of inverse temperature beta, from the weights w_kn there (NaN for a bin without visits or weight).
// P_i is a sum over v independent visits (v from compute_bin_entries with the weights) of random
// weight: a compound Poisson sum, of relative variance R = (1 + c^2)/v with c the coefficient of
// variation of one visit's weight. c is taken as s, the weighted mean over the bin's snapshots of the
// log-weight spread of the temperature each was taken at (compute_log_weight_spread): from all of a
// temperature's snapshots, not from the bin's few, which miss the rare heavy weights that carry a sum
// of lognormal-like terms. The logarithm of such a sum also falls short of the log of its mean by R/2
// (second order of the delta method), so the floor is the rms error sqrt(R + R^2/4)/beta.
std::vector<double> compute_visit_floor(View2<const std::int32_t> psi_kn, View2<const std::int32_t> l_kn,
                                        std::int32_t L, std::int32_t nbins, View2<const double> w_kn, double beta,
                                        const Workers& workers = 1);
// The same under the analysis's weights at target_beta (L its temperatures), read where the analysis
// keeps them rather than copied out (binless).
std::vector<double> compute_visit_floor(const Analysis& analysis, View2<const std::int32_t> psi_kn,
                                        View2<const std::int32_t> l_kn, std::int32_t nbins, double target_beta,
                                        const Workers& workers = 1);

// The error of every state bin's F_i = -ln(P_i)/beta that the spread between the walkers shows, from
// the weights w_kn at a target of inverse temperature beta (NaN for a bin without weight, and for every
// bin with fewer than two walkers). Each walker's sums X_ki (its weight in bin i) and Y_k (its whole
// weight) are one independent draw, so Var(P_i) = K/(K - 1) sum_k (X_ki - P_i Y_k)^2 / Y^2. Unlike a lag
// sum, it sees correlation on any time scale: where the basins of the state coordinate are crossed a
// few times a run, each walker's share of a basin rests on its few crossings, and a lag sum of the
// weighted series, whose slow tail lies below its noise, closes long before it. K walkers fix it to a
// relative error of about 1/sqrt(2 (K - 1)).
std::vector<double> compute_walker_spread(View2<const std::int32_t> psi_kn, std::int32_t nbins,
                                          View2<const double> w_kn, double beta, const Workers& workers = 1);

// The least errors of every state bin under the analysis's weights at target_beta, read where the
// analysis keeps them: the visit floor, the visits' effective number at the target (compute_bin_entries
// under the weights) and the walkers' spread.
struct PmfLeastErrors {
  std::vector<double> floor;
  std::vector<double> effective_visits;
  std::vector<double> walkers;
};
PmfLeastErrors compute_least_pmf_errors(const Analysis& analysis, View2<const std::int32_t> psi_kn,
                                        View2<const std::int32_t> l_kn, std::int32_t nbins, double target_beta,
                                        const Workers& workers = 1);

}  // namespace vorpel

namespace vorpel {

// Energies farther than this many robust standard deviations from the median of their temperature,
// and of every other temperature of the run, are outliers: a bad thermo row, a restart's wrong frame. 20 lies far
// beyond any real fluctuation (a Gaussian reaches it once in 10^88 samples) and well below the damage one does to the
// 100 bins of the histogram estimator.
inline constexpr double outlier_deviations = 20.0;

struct EnergyOutlier {
  std::int32_t walker = 0;       // k
  std::int32_t snapshot = 0;     // n
  std::int64_t item = 0;         // 1-based position in storage order, (n - 1) K + k
  std::int32_t temperature = 0;  // l_kn(k, n)
  double energy = 0.0;
  double median = 0.0;      // of the temperature
  double deviations = 0.0;  // |energy - median| in robust standard deviations
};

// Every outlier of u_kn (K by N) in storage order. The median and the robust standard deviation
// (1.4826 times the median absolute deviation, or 1.2533 times the mean absolute deviation where that
// is 0) of every temperature come from an even subsample of every walker (about 4096 snapshots each),
// so they cost little beside a pass over the energies. An energy within that many robust standard
// deviations of another temperature's median is sampled there and is no outlier. The same bits for every thread count,
// and a constant added to every energy moves only the medians. A temperature whose energies do not vary has no
// outliers.
std::vector<EnergyOutlier> find_energy_outliers(View2<const double> u_kn, View2<const std::int32_t> l_kn,
                                                std::int32_t L, const Workers& workers = 1);

}  // namespace vorpel
