/*
 * Turns figures already measured on a run into sentences for its user: how the free-energy solve
 * ended, energies far from their temperature's others, walkers that lag behind their peers, and
 * state bins whose error estimates rest on too little. The warning functions return an empty
 * string or list when there is nothing to report, so a caller tests the result for emptiness. They
 * share no state and can be called in any order. What they have in common are the helpers: one
 * rounds the numbers, others cut long lists of outliers or bins to a readable length and count the
 * rest.
 */
#include "run_problems.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "textio/render.hpp"

namespace vorpel::study::detail {
namespace {

// Three significant digits (whole numbers from 100 on): what a message needs of a measured figure.
std::string figure(double value) {
  // The fixed format keeps 1234.6 as "1235", where three significant digits would give "1.23e+03";
  // 0.01234 becomes "0.0123", and from 10^6 on the exponent form returns. A NaN fails both
  // comparisons and prints through the second format.
  char buffer[32];
  const double size = std::fabs(value);
  std::snprintf(buffer, sizeof buffer, size >= 100.0 && size < 1e6 ? "%.0f" : "%.3g", value);
  return buffer;
}

// Middle value of a view, as a double also for integer counts. An even number of values gives the
// mean of the two middle ones, so 1, 3, 7, 9 gives 5; an empty view gives 0.
template <class T>
double median(View1<const T> values) {
  // Sorts a copy: the view is read-only, and its order is the walkers' numbering.
  std::vector<double> sorted(values.data(), values.data() + values.extent());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
}

}  // namespace

// The binless solve is judged by its converged flag alone, while the binned iteration can pass its
// own test and still earn a warning, so that branch looks at max_change as well.
std::string convergence_warning(const Convergence& convergence, Estimator estimator) {
  if (estimator == Estimator::binless) {
    if (convergence.converged) return {};
    return "the binless free energies did not converge: after " + std::to_string(convergence.iterations) +
           " Newton iterations the next step would still change an f_l by " + figure(convergence.max_delta) +
           " (converged is below 1e-12), so f_l and every result from them may be off. Temperatures that share "
           "no energies with the others cause this (see the overlap of neighbouring temperatures); add "
           "temperatures between them, or give converged free energies with --free-energies FILE";
  }
  // Has to come before the plain converged return, which would otherwise swallow this case. An f_l
  // of 10^5 passes a relative test of 1e-5 with a change of nearly 1 per iteration, about a
  // million times binned_still_moving.
  if (convergence.converged && convergence.max_change > binned_still_moving) {
    return "the histogram iteration stopped on its relative test with an f_l still moving by " +
           figure(convergence.max_change) +
           " per iteration, so the binned f_l are converged only to about that (its test is relative: a change "
           "below 1e-5 of an f_l's own size passes, so the larger the f_l, the more they may still move); the "
           "binless estimator (the default) converges to 1e-12";
  }
  if (convergence.converged) return {};
  return "the free energies did not converge: the iteration stopped after " + std::to_string(convergence.iterations) +
         " iterations with a last change of " + figure(convergence.max_delta) +
         ", so f_l and every result from them may be off. Poorly overlapping or unvisited temperatures usually "
         "cause this (see the overlap of neighbouring temperatures); add temperatures between them, or give "
         "converged free energies with --free-energies FILE";
}

namespace {

// Joins the first five outliers with semicolons and counts the others, so seven outliers end in ";
// and 2 more". They appear in the order given, not by size. An empty source drops the "of ..."
// after the item number, for messages that name the file elsewhere.
std::string outlier_list(const std::vector<EnergyOutlier>& outliers, const std::string& source) {
  constexpr std::size_t shown = 5;
  std::string list;
  for (std::size_t j = 0; j < std::min(shown, outliers.size()); ++j) {
    const EnergyOutlier& o = outliers[j];
    list += std::string(j == 0 ? "" : "; ") + "energy " + textio::shortest(o.energy) + " of walker " +
            std::to_string(o.walker) + " at snapshot " + std::to_string(o.snapshot) + " (item " +
            std::to_string(o.item) + (source.empty() ? "" : " of " + source) + "), " + figure(o.deviations) +
            " robust standard deviations from the median " + figure(o.median) + " of temperature " +
            std::to_string(o.temperature);
  }
  if (outliers.size() > shown) list += "; and " + std::to_string(outliers.size() - shown) + " more";
  return list;
}

}  // namespace

// Builds the message from three parts: how many outliers and how far out, the list of them, and
// what the estimate did with them. Only the last depends on `use`; the singular and plural forms
// follow the count throughout.
std::string outlier_warning(const std::vector<EnergyOutlier>& outliers, const std::string& source, OutliersAre use) {
  if (outliers.empty()) return {};
  const bool one = outliers.size() == 1;
  const std::string it = one ? "it" : "them";
  std::string what;
  if (use == OutliersAre::left_out) {
    what = std::string(one ? "It is" : "They are") +
           " left out of the binless estimate (weight 0 in every result, counted at no temperature; run health "
           "takes " +
           (one ? "it" : "each") + " as its temperature's median, and --keep-outliers keeps " + it + ")";
  } else if (use == OutliersAre::kept) {
    what = std::string(one ? "It is" : "They are") +
           " kept (--keep-outliers): the binless equations give an energy below every other, whatever its size, "
           "the weight of one of the coldest temperature's snapshots there (one above every other, at the "
           "hottest), so results at the ends of the ladder may be far off";
  } else {
    // The remaining case, kept_binned: the option and the harm differ from the binless case, since
    // here one far energy stretches the range that the bins divide.
    what = std::string(one ? "It is" : "They are") +
           " kept (--allow-outliers): the binned estimator squeezes the rest of the data into a few of its 100 "
           "bins; the binless one (the default) leaves outliers out";
  }
  return std::to_string(outliers.size()) + (one ? " energy lies" : " energies lie") +
         " far outside the distribution of its temperature and of every other (more than " +
         figure(outlier_deviations) +
         " robust standard deviations from each one's median): " + outlier_list(outliers, source) + ". " + what +
         ". A bad value in " + source + " (a corrupted row, a frame of another run)? Check and remove " + it;
}

// The text begins with its verb, so the caller must put the subject, such as the file's path, in
// front. Unlike the warning it does not test for an empty list, which would read "has 0 energies",
// so it is to be called only when there are outliers.
std::string outlier_refusal(const std::vector<EnergyOutlier>& outliers) {
  return "has " + std::to_string(outliers.size()) + (outliers.size() == 1 ? " energy" : " energies") +
         " far outside the distribution of its temperature: " + outlier_list(outliers, {}) +
         ". With them the 100 energy bins of --estimator binned would hold the rest of the data in a handful of "
         "bins: remove them, use the binless estimator (the default, which leaves them out), or give "
         "--allow-outliers";
}

// Compares every walker with the medians over all walkers, so a run whose walkers are all equally
// slow yields no warning here. A walker is named when either test fails, and its message gives
// both figures whichever one it was.
std::vector<std::string> stuck_walker_warnings(const RunHealth& health, View2<const double> u_kn,
                                               View2<const std::int32_t> l_kn, std::int32_t L,
                                               const std::string& units) {
  std::vector<std::string> out;
  const std::int32_t K = health.energy_inefficiency_k.extent();
  const double N = u_kn.extent(2);
  if (K < 3 || health.round_trips_k.extent() != K) return out;  // no majority to compare a walker with
  // The median, unlike a mean, is hardly moved by the stuck walkers it is meant to expose. With a
  // median of 50, the test below asks for at least 200 * 50 = 10000 snapshots per walker; its
  // negated form also returns when the median is NaN.
  const double g_median = median<double>(health.energy_inefficiency_k);
  // A walker is judged by its peers only when they hold enough independent samples to be a measure.
  if (!(N >= stuck_peer_samples * g_median)) return out;
  const double trips_median = median<std::int32_t>(health.round_trips_k);
  std::vector<Excursion> excursions;
  for (std::int32_t k = 1; k <= K; ++k) {
    const double g = health.energy_inefficiency_k(k);
    const double trips = health.round_trips_k(k);
    const bool correlated = g > stuck_inefficiency_factor * g_median;
    // For a median of 100 round trips the limit is 100 - 5 * 10 = 50. At a median of 25 or less
    // the limit is zero or negative, which no count can fall below, so there only the inefficiency
    // can name a walker.
    const bool slow = trips < trips_median - stuck_trip_deviations * std::sqrt(trips_median);
    if (!correlated && !slow) continue;
    // The search for excursions covers all walkers at once, so it waits for the first suspect and
    // its result serves the later ones; a run without suspects never pays for it.
    if (excursions.empty()) {
      // Blocks are whole snapshots: a median inefficiency of 7.3 gives 73. The cap at N is taken
      // while both are doubles, so the value fits when it is cast to 32 bits.
      const double block = std::ceil(stuck_excursion_blocks * g_median);
      excursions = longest_excursions(u_kn, l_kn, L, static_cast<std::int32_t>(std::min(block, N)));
    }
    // Walkers count from 1, the vector from 0.
    const Excursion& e = excursions[static_cast<std::size_t>(k - 1)];
    out.push_back(
        "walker " + std::to_string(k) + " looks stuck: the statistical inefficiency of its energy is " + figure(g) +
        " (median over the walkers " + figure(g_median) + ") and it made " + std::to_string(health.round_trips_k(k)) +
        " round trips (median " + figure(trips_median) + "); from snapshot " + std::to_string(e.first) + " to " +
        std::to_string(e.last) + " its energy stayed " + (e.mean_deviation > 0.0 ? "above" : "below") +
        " the mean energy of the temperature it was at, by " + figure(std::fabs(e.mean_deviation)) + " " + units +
        " on average. A trapped walker carries few independent samples and can bias every result: look "
        "at its configurations there (a state it cannot leave, a bad start), discard a bad start with "
        "--discard, or rerun with more temperatures or longer");
  }
  return out;
}

namespace {

// The bins `chosen` (i at i - 1, increasing) as a warning names them, a surface's as (x, y) on its grid,
// and each one's `value` beside; past a screenful, the rest are counted, with the CSV column `column`
// that marks every one.
struct NamedBins {
  std::string bins, values;
};
// `value` holds an entry for every bin and is indexed by bin number, not by position in `chosen`,
// so both lists in the result stay in step.
NamedBins named_bins(const std::vector<std::size_t>& chosen, const std::vector<double>& value,
                     std::int32_t surface_x_bins, const std::string& column) {
  constexpr std::size_t shown = 12;
  // At least 1, so that the division and remainder below are defined when there is no surface.
  const auto nx = static_cast<std::size_t>(std::max(surface_x_bins, 1));
  NamedBins out;
  for (std::size_t j = 0; j < chosen.size() && j < shown; ++j) {
    const std::size_t i = chosen[j];
    // With 10 bins along x, i = 23 is named (4, 3): 23 % 10 + 1 and 23 / 10 + 1. Without a surface
    // it is bin 24.
    out.bins += (out.bins.empty() ? "" : " ") +
                (surface_x_bins > 0 ? "(" + std::to_string(i % nx + 1) + ", " + std::to_string(i / nx + 1) + ")"
                                    : std::to_string(i + 1));
    out.values += (out.values.empty() ? "" : " ") + figure(value[i]);
  }
  if (chosen.size() > shown) {
    out.bins += " and " + std::to_string(chosen.size() - shown) + " more (the " + column + " column of " +
                (surface_x_bins > 0 ? "surface.csv" : "pmf.csv") + ", written by --csv-dir DIR, marks every one)";
    out.values += " ...";
  }
  out.bins = (surface_x_bins > 0 ? "surface bins (x, y) " : "state bins ") + out.bins;
  return out;
}

// The factor on a bin's error beyond which K walkers' spread of it exceeds it by chance once in 10^4: the
// square root of the upper 10^-4 point of chi-squared over its K - 1 degrees of freedom, by the
// Wilson-Hilferty cube (1.95 for 10 walkers, 2.7 for 4, 1.5 for 32).
double chance_factor(std::int32_t K) {
  // K must be at least 2, or the divisions by nu below have a zero divisor; slow_crossings_warning
  // returns before that.
  const double nu = static_cast<double>(K - 1);
  // For K = 10, nu is 9 and c = 1 - 0.0247 + 3.719 * 0.157 = 1.56; its cube is 3.79, whose root is
  // 1.95. The root is needed because chi-squared measures a variance and the caller compares
  // errors.
  const double c = 1.0 - 2.0 / (9.0 * nu) + 3.719 * std::sqrt(2.0 / (9.0 * nu));
  return std::sqrt(c * c * c);
}

}  // namespace

std::string few_visits_warning(const std::vector<double>& entries, std::int32_t surface_x_bins) {
  std::vector<std::size_t> flagged;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] < few_visits && entries[i] != 0.0) flagged.push_back(i);  // an empty bin claims no error
  }
  if (flagged.empty()) return {};
  const NamedBins named = named_bins(flagged, entries, surface_x_bins, "few_visits");
  return named.bins + " were entered fewer than " + figure(few_visits) +
         " times over all walkers (separate visits: " + named.values +
         "): the estimator's own dF_i rest on a handful of crossings and may be several times too small, so each is "
         "raised to the least error its visits support, from their number and the spread of their weights at the "
         "target (the driver's report prints the estimator's own). Sample them more: a longer run, or temperatures "
         "at which walkers cross them more often";
}

std::string slow_crossings_warning(const std::vector<double>& df_i, const std::vector<double>& df_i_walkers,
                                   const std::vector<bool>& flagged, std::int32_t K, const std::string& target,
                                   std::int32_t surface_x_bins) {
  // A single walker has no spread to compare.
  if (K < 2) return {};
  const double factor = chance_factor(K);
  std::vector<std::size_t> chosen;
  // Sized for every bin, as named_bins looks ratios up by bin number; bins past the end of a
  // shorter df_i_walkers keep 0 and are never chosen. `flagged` must reach as far as the shorter
  // of the two.
  std::vector<double> ratio(df_i.size(), 0.0);
  for (std::size_t i = 0; i < df_i.size() && i < df_i_walkers.size(); ++i) {
    // An empty bin's NaN error makes the ratio NaN, which fails the comparison below and leaves
    // the bin out.
    ratio[i] = df_i_walkers[i] / df_i[i];
    if (!flagged[i] && ratio[i] > factor) chosen.push_back(i);  // a flagged bin has its own warning
  }
  if (chosen.empty()) return {};
  const NamedBins named = named_bins(chosen, ratio, surface_x_bins, "dF_i_walkers");
  return "at " + target + ", the " + std::to_string(K) + " walkers disagree on the weight of " + named.bins +
         " beyond the binned estimator's dF_i (the walkers' spread over dF_i: " + named.values +
         ", where chance exceeds " + figure(factor) +
         " once in 10^4): the basins of the state coordinate are crossed too seldom for the lag sums to see, and "
         "these dF_i are too small (other bins' may be too). The binless estimator (the default) raises each bin's "
         "dF_i to the walkers' spread (dF_i_walkers in the JSON); or sample longer, with temperatures at which "
         "walkers cross the barriers";
}

}  // namespace vorpel::study::detail
