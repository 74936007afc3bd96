#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "ladder.hpp"
#include "layout.hpp"
#include "run_problems.hpp"
#include "sizes.hpp"
#include "steps.hpp"
#include "textio/render.hpp"
#include "vorpel/checks.hpp"
#include "vorpel/study.hpp"

namespace vorpel::study {
namespace detail {

// The first bin with the smallest finite F_i (F_i is shifted so that it is 0), or nbins if none.
std::size_t lowest_bin(const std::vector<double>& f_i) {
  std::size_t lowest = f_i.size();
  for (std::size_t i = 0; i < f_i.size(); ++i) {
    if (std::isfinite(f_i[i]) && (lowest == f_i.size() || f_i[i] < f_i[lowest])) lowest = i;
  }
  return lowest;
}

namespace {

// The plot's energy bins: Rice's rule on every snapshot, 2 (K N)^(1/3), within 10..60, so that a short
// run's panel shows its distributions rather than spikes of a few counts.
std::int32_t plot_energy_bins(std::int64_t snapshots) {
  const double rice = std::ceil(2.0 * std::cbrt(static_cast<double>(snapshots)));
  return static_cast<std::int32_t>(std::clamp(rice, 10.0, 60.0));
}
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

const char* const skip_pmf =
    "the potential of mean force: no state-index file (--state-index FILE, or psi_state.dat in --data DIR)";
const char* const skip_expectation =
    "the expectation: no observable file (--observable FILE, or end-to-end-dist.dat in --data DIR)";
const char* const skip_pmf_asked = "the potential of mean force: --no-state-index";
const char* const skip_expectation_asked = "the expectation: --no-observable";
const char* const skip_targets =
    "the expectation and the potential of mean force: no target (--target-beta or --target-temperature)";

// Blocks of snapshots in storage order, each with its own range and then its own integer counts, added
// in block order: exact, so the same for every thread count.
EnergyHistograms energy_histograms(View2<const double> u_kn, View2<const std::int32_t> l_kn, std::int32_t L,
                                   const Workers& workers) {
  EnergyHistograms h;
  const auto count = static_cast<std::int64_t>(u_kn.size());
  const std::int32_t bins = plot_energy_bins(count);
  h.count_lm = Array2<double>(L, bins);
  if (count == 0) return h;
  constexpr std::int64_t grain = 1 << 18;
  const std::size_t block_count = static_cast<std::size_t>((count + grain - 1) / grain);
  std::vector<std::pair<double, double>> range_b(block_count);
  scan_blocks(
      count, grain,
      [&](std::int32_t block, std::int64_t first, std::int64_t last) {
        const auto [lo, hi] = std::minmax_element(u_kn.data() + first - 1, u_kn.data() + last);
        range_b[static_cast<std::size_t>(block - 1)] = {*lo, *hi};
      },
      workers);
  double highest = range_b[0].second;
  h.lowest = range_b[0].first;
  for (const auto& [lo, hi] : range_b) {
    h.lowest = std::min(h.lowest, lo);
    highest = std::max(highest, hi);
  }
  h.width = (highest - h.lowest) / bins;
  const auto cells = static_cast<std::size_t>(L) * bins;
  std::vector<std::int64_t> count_b(block_count * cells, 0);
  scan_blocks(
      count, grain,
      [&](std::int32_t block, std::int64_t first, std::int64_t last) {
        std::int64_t* c = count_b.data() + static_cast<std::size_t>(block - 1) * cells;
        for (std::int64_t j = first - 1; j < last; ++j) {
          std::int32_t m = 1;
          if (h.width > 0.0) {
            // Clamped before the conversion: an energy changed since the range pass (a caller's array
            // read in place) may lie anywhere, or be no number at all.
            const double t = (u_kn.data()[j] - h.lowest) / h.width;
            m = t >= 0.0 ? static_cast<std::int32_t>(std::min(t, static_cast<double>(bins - 1))) + 1 : 1;
          }
          ++c[static_cast<std::size_t>(m - 1) * static_cast<std::size_t>(L) +
              static_cast<std::size_t>(l_kn.data()[j] - 1)];
        }
      },
      workers);
  for (std::size_t cell = 0; cell < cells; ++cell) {
    std::int64_t total = 0;
    for (std::size_t block = 0; block < block_count; ++block) total += count_b[block * cells + cell];
    h.count_lm.data()[cell] = static_cast<double>(total);
  }
  return h;
}

// The inverse temperatures: one positive finite value per temperature, given as such (and not
// temperatures written in their place) or made from the temperatures into `converted`.
View1<const double> checked_beta(const Settings& settings, const InputArray<double>& input,
                                 std::vector<double>& converted) {
  expect_one_dimensional(input);
  const bool temperatures = settings.temperatures_given;
  if (temperatures) converted = betas_of_temperatures(input.values, settings.boltzmann_constant(), input.source);
  const std::span<const double> values = temperatures ? std::span<const double>(converted) : input.values;
  if (values.empty()) {
    throw RunTimeError(temperatures ? "holds no temperatures" : "holds no inverse temperatures", input.source);
  }
  for (std::size_t j = 0; j < values.size(); ++j) {
    if (!std::isfinite(values[j]) || !(values[j] > 0.0)) {
      throw RunTimeError("inverse temperature of item " + std::to_string(j + 1) +
                             " is not a positive finite number: " + textio::free_real(values[j]),
                         input.source);
    }
  }
  if (!temperatures) check_betas_are_not_temperatures(values, settings, input.source);
  return View1<const double>(values.data(), count_of(input));
}

// The energies: a whole number of snapshots of K replicas, every one finite.
View2<const double> checked_energies(const InputArray<double>& input, std::int32_t K, const Workers& workers) {
  const std::int32_t count = count_of(input);
  if (count == 0) throw RunTimeError("holds no energies", input.source);
  expect_rows(input, K);
  if (count % K != 0) {
    throw RunTimeError("holds " + std::to_string(count) +
                           " values, not a whole number of snapshots of K = " + std::to_string(K) + " replicas",
                       input.source);
  }
  const View2<const double> u_kn = as_kn(input, K, count / K);
  check_energies(u_kn, input.source, workers);
  return u_kn;
}

// The temperature indices: 1..L, laid out as the run's kind of simulation writes them.
View2<const std::int32_t> checked_temperatures(const Settings& settings, const InputArray<std::int32_t>& input,
                                               std::int32_t K, std::int32_t N, std::int32_t L, const Workers& workers,
                                               Results& result) {
  const View2<const std::int32_t> l_kn = as_kn(input, K, N);
  check_counted_from_one(l_kn.flat(), L, L, "Temperature index", input.source, workers);
  if (settings.not_replica_exchange) return l_kn;
  check_replica_exchange(l_kn, L, settings.walkers_per_temperature, workers, input.source);
  if (L >= 2 && temperature_sorted(l_kn)) {
    result.warnings.emplace_back(
        input.source +
        ": every replica keeps one temperature for the whole run, as in temperature-sorted series (one per "
        "temperature, as exchange runs that swap coordinates store them). The time correlation of such a "
        "series is not that of a walker, so the uncertainties are wrong unless these are independent runs at "
        "fixed temperatures (then say so with --not-replica-exchange). For a replica-exchange run give each "
        "walker's own series: its energies, observable and state indices, and the index of the temperature it "
        "had at every snapshot");
  }
  return l_kn;
}

std::optional<View1<const double>> checked_free_energies(const std::optional<InputArray<double>>& input, std::int32_t L,
                                                         const Workers& workers) {
  if (!input) return std::nullopt;
  expect_one_dimensional(*input);
  if (input->values.size() != static_cast<std::size_t>(L)) {
    throw RunTimeError("holds " + std::to_string(input->values.size()) + " values, expected L = " + std::to_string(L),
                       input->source);
  }
  check_finite(*input, "Free energy", workers);
  return View1<const double>(input->values.data(), L);
}

// The views the analysis works on, checked; the state indices and the observable may come later
// (ReportInputs), and the discard drops the first snapshots of every walker.
struct Views {
  std::int32_t K = 0;
  std::int32_t N = 0;  // before the discard
  std::int32_t L = 0;
  View1<const double> beta;
  std::vector<double> converted;  // the inverse temperatures of a ladder given as temperatures
  View2<const double> u_kn;
  View2<const std::int32_t> l_kn;
  bool has_psi = false;
  bool has_a = false;
  View2<const std::int32_t> psi_kn;
  View2<const double> a_kn;
  std::optional<View1<const double>> provided_f_l;
  // The energies' and temperature indices' storage, when the analysis may have it (hands_over): it
  // keeps its working energies in place of u_kn's, which nothing reads after the set-up.
  std::shared_ptr<void> storage;
};

// Every array is checked before the engine starts, so bad data cost no engine time; the failures come
// in the driver's order of reading (the observable's after the state indices and free energies).
Views checked_views(const Settings& settings, const RunData& data, ReportInputs* late, const Workers& workers,
                    Results& result) {
  Views v;
  v.has_psi = late ? late->state_index().has_value() : data.psi_kn.has_value();
  v.has_a = late ? late->observable().has_value() : data.a_kn.has_value();
  check_targets_are_not_temperatures(settings);
  v.beta = checked_beta(settings, data.beta_l, v.converted);
  v.L = v.beta.extent();
  v.K = replicas_of(settings, v.L);
  if (v.K < 1) throw RunTimeError("\"" + std::to_string(v.K) + "\" is not a positive integer", "--replicas");
  v.u_kn = checked_energies(data.u_kn, v.K, workers);
  v.N = v.u_kn.extent(2);
  // The default bins (the largest index) are bounded by the indices' own check.
  check_sizes(settings, v.K, v.N, v.L,
              v.has_psi && settings.state_bins ? std::optional<std::int64_t>(*settings.state_bins) : std::nullopt);
  v.l_kn = checked_temperatures(settings, data.l_kn, v.K, v.N, v.L, workers, result);
  if (std::string warning = row_layout_warning(v.u_kn, data.u_kn.source, v.l_kn, v.L); !warning.empty()) {
    result.warnings.push_back(std::move(warning));
  }
  if (v.has_psi && !late) {
    v.psi_kn = as_kn(*data.psi_kn, v.K, v.N);
    result.nbins = check_state_indices(*data.psi_kn, v.psi_kn, settings, workers);
    check_sizes(settings, v.K, v.N, v.L, result.nbins);
  } else if (!v.has_psi) {
    result.skipped.emplace_back(settings.no_state_index ? skip_pmf_asked : skip_pmf);
  }
  if (late) late->checks_due(v.K, v.N);
  v.provided_f_l = checked_free_energies(data.f_l, v.L, workers);
  if (v.has_a && !late) v.a_kn = check_observable(*data.a_kn, v.K, v.N, workers);
  return v;
}

// The outliers of the run: refused by the binned estimator unless allowed, warned of, and left out of
// the binless estimate unless kept. Left out, every stage but the engine (which gives them weight 0)
// sees each at its temperature's median, in a copy of the energies (medians_kn), or in their own
// storage where the analysis takes it (in_place): one bad row would otherwise spoil its walker's energy
// inefficiency, and so the run health, the suggested discard and the bootstrap's blocks, and stretch
// the energy histograms over every bin.
void outliers_found(const Settings& settings, const std::vector<EnergyOutlier>& outliers, bool in_place, Views& v,
                    std::vector<double>& medians_kn, Results& result) {
  const bool binned = settings.estimator == Estimator::binned;
  if (binned && !settings.allow_outliers) throw RunTimeError(outlier_refusal(outliers), result.sources.u_kn);
  const bool left_out = !binned && !settings.keep_outliers;
  const OutliersAre use = left_out ? OutliersAre::left_out : binned ? OutliersAre::kept_binned : OutliersAre::kept;
  result.warnings.push_back(outlier_warning(outliers, result.sources.u_kn, use));
  result.outliers_found = static_cast<std::int32_t>(outliers.size());
  if (!left_out) return;
  result.outliers_left_out = result.outliers_found;
  if (in_place) {
    double* const u = const_cast<double*>(v.u_kn.data());  // NOLINT: disposable, the analysis's to overwrite
    for (const EnergyOutlier& o : outliers) u[o.item - 1] = o.median;
    return;
  }
  medians_kn.assign(v.u_kn.data(), v.u_kn.data() + v.u_kn.size());
  for (const EnergyOutlier& o : outliers) medians_kn[static_cast<std::size_t>(o.item - 1)] = o.median;
  v.u_kn = View2<const double>(medians_kn.data(), v.K, v.N);
}

// The items of the outliers the engine leaves out, in the arrays after the discard (those discarded are
// gone already).
std::vector<std::int64_t> items_after_discard(const std::vector<EnergyOutlier>& outliers, std::int32_t K,
                                              const Results& result) {
  std::vector<std::int64_t> items;
  const std::int64_t dropped = static_cast<std::int64_t>(K) * result.discarded;
  for (const EnergyOutlier& o : outliers) {
    if (o.snapshot > result.discarded) items.push_back(o.item - dropped);
  }
  return items;
}

// The run's health, of the whole run as given (an outlier left out at its temperature's median); then the discard of
// the first snapshots of every walker (the first K values of each array per snapshot, in storage order).
void health_and_discard(const Settings& settings, bool everything, const Workers& workers,
                        const study::Progress& progress, Views& v, Results& result) {
  vorpel::Progress stop;
  stop.cancel = progress.cancel;
  // The report alone needs no discard search, only what its warnings come from.
  result.health = compute_run_health(v.u_kn, v.l_kn, v.L, workers, everything, stop);
  for (std::int32_t l = 1; l <= result.health.overlap.extent(); ++l) {
    if (result.health.overlap(l) >= poor_overlap) continue;  // NaN (an unvisited temperature) warns too
    result.warnings.push_back("the energy distributions of temperatures " + std::to_string(l) + " and " +
                              std::to_string(l + 1) + " overlap by " + textio::shortest(result.health.overlap(l)) +
                              ", below " + textio::shortest(poor_overlap) +
                              ": exchanges between them are rare and their free-energy difference rests on few "
                              "samples (a temperature between them would help)");
  }
  if (std::string warning = ladder_units_warning(result.health, v.beta, settings); !warning.empty()) {
    result.warnings.push_back(std::move(warning));
  }
  for (std::string& warning : stuck_walker_warnings(result.health, v.u_kn, v.l_kn, v.L, energy_units(settings))) {
    result.warnings.push_back(std::move(warning));
  }
  if (settings.discard) {
    result.discarded = settings.discard->automatic ? result.health.suggested_discard : settings.discard->snapshots;
    if (result.discarded >= v.N) {
      throw RunTimeError("discards " + std::to_string(result.discarded) +
                             " snapshots of every walker, leaving none of N = " + std::to_string(v.N),
                         "--discard");
    }
  }
  const std::int32_t drop = result.discarded;
  if (drop == 0) return;
  const auto tail = [&](auto view) {
    return decltype(view)(view.data() + static_cast<std::ptrdiff_t>(v.K) * drop, v.K, v.N - drop);
  };
  v.u_kn = tail(v.u_kn);
  v.l_kn = tail(v.l_kn);
  if (v.has_psi) v.psi_kn = tail(v.psi_kn);
  if (v.has_a) v.a_kn = tail(v.a_kn);
}

// Once the state indices and the observable are read (on either path), while the temperature indices
// are still at hand: the two files' layouts, and the bins that walkers entered a handful of times.
void check_state_and_observable(const Views& v, const Workers& workers, Results& result) {
  // Two serial measures of their own: side by side, their warnings in file order.
  std::string layout[2];
  workers.parallel_for(2, [&](std::int32_t file) {
    if (file == 1 && v.has_psi) {
      layout[0] = row_layout_warning(v.psi_kn, *result.sources.psi_kn, v.l_kn, v.L, result.nbins);
    }
    if (file == 2 && v.has_a) layout[1] = row_layout_warning(v.a_kn, *result.sources.a_kn, v.l_kn, v.L);
  });
  for (std::string& warning : layout) {
    if (!warning.empty()) result.warnings.push_back(std::move(warning));
  }
  if (!v.has_psi) return;
  if (result.bin_entries.empty()) result.bin_entries = compute_bin_entries(v.psi_kn, result.nbins, {}, workers);
  const std::int32_t surface_x = result.settings.surface ? result.settings.surface->x.bins : 0;
  if (std::string warning = few_visits_warning(result.bin_entries, surface_x); !warning.empty()) {
    result.warnings.push_back(std::move(warning));
  }
}

// A result that is finite whenever its inputs are (and every input was checked finite): anything else is
// a failure of the stage that computed it, an error rather than a number to print.
void expect_finite(double value, const std::string& what, const std::string& stage) {
  if (std::isfinite(value)) return;
  throw RunTimeError(what + " came out " + textio::free_real(value) + " although every input is finite", stage);
}

// The engine's set-up, its report lines collected in the results. A single temperature, whose f_1 = 0
// needs no iteration (the iteration would run to its limit and report that it did not converge), is
// set up with f_1 = 0 given, and its lines say so.
Analysis set_up(const Settings& settings, const Progress& progress, const Views& v, const Workers& workers,
                Results& result, std::vector<std::int64_t> outlier_items) {
  vorpel::Options options;
  options.workers = workers;
  options.estimator = settings.estimator;
  options.keep_outliers = settings.keep_outliers;
  options.outlier_items = std::move(outlier_items);
  options.progress.cancel = progress.cancel;
  // A single temperature's lines are rewritten below: they reach `progress` once they are.
  const bool one = v.L == 1 && !v.provided_f_l && settings.estimator == Estimator::binned;
  options.progress.line = [&result, &progress, one](std::string_view line) {
    result.engine_lines.emplace_back(line);
    if (progress.line && !one) progress.line(line);
  };
  if (progress.fraction) {
    options.progress.fraction = [fraction = progress.fraction](std::string_view part, double done) {
      fraction(done, part);
    };
  }
  const double zero = 0.0;
  // (The binless solve needs no iteration for it.)
  options.storage = v.storage;
  Analysis analysis(v.u_kn, v.beta, v.l_kn, one ? std::optional(View1<const double>(&zero, 1)) : v.provided_f_l,
                    options);
  std::vector<std::string>& lines = result.engine_lines;
  const auto bypass = std::find(lines.begin(), lines.end(),
                                " Bypassing computation of dimensionless free energies to use provided f_l.\n");
  if (one && bypass != lines.end() && bypass + 1 != lines.end() && bypass[1] == " 0.\n") {
    const auto at = lines.erase(bypass, bypass + 2);
    lines.insert(at, {" Computing dimensionless free energies...\n",
                      " Converged: a single temperature has f_1 = 0 exactly.\n", " f_l = \n", " 0.\n"});
  }
  if (one && progress.line) {
    for (const std::string& line : lines) progress.line(line);
  }
  options.progress.line = {};
  analysis.set_progress(options.progress);  // the lines of later calls are no part of the report
  result.provided_f_l = v.provided_f_l.has_value();
  result.convergence = one ? Convergence{true, 0, 0.0} : analysis.convergence();
  if (!v.provided_f_l) {
    if (std::string warning = convergence_warning(result.convergence, settings.estimator); !warning.empty()) {
      result.warnings.push_back(std::move(warning));
    }
  }
  const Array1<double>& f_l = analysis.free_energies();
  result.f_l.assign(f_l.data(), f_l.data() + f_l.extent());
  for (std::size_t l = 0; l < result.f_l.size(); ++l) {
    expect_finite(result.f_l[l], "f_l of temperature " + std::to_string(l + 1), "the free energies");
  }
  return analysis;
}

// The uncertainty of F_i - F_lowest to first order, the two bins' errors taken as independent:
// sqrt(dF_i^2 + dF_lowest^2), 0 for the lowest bin. (The normalised probabilities of two bins are
// slightly anticorrelated, so this is a slight underestimate; the bootstrap gives the full spread.)
std::vector<double> relative_to_lowest(const std::vector<double>& f_i, const std::vector<double>& df_i) {
  const std::size_t low = lowest_bin(f_i);
  std::vector<double> out(f_i.size(), nan);
  if (low == f_i.size()) return out;
  for (std::size_t i = 0; i < f_i.size(); ++i) {
    out[i] = i == low ? 0.0 : std::sqrt(df_i[i] * df_i[i] + df_i[low] * df_i[low]);
  }
  return out;
}

std::string extrapolation_warning(const Target& target, double lowest_beta, double highest_beta, const Results& r) {
  std::string what = "target beta = " + textio::shortest(target.beta);
  std::string range = textio::shortest(lowest_beta) + " to " + textio::shortest(highest_beta);
  if (target.temperature) {
    const char* kelvin = r.units == Units::kT ? "" : " K";
    what = "target temperature " + textio::shortest(*target.temperature) + kelvin +
           " (beta = " + textio::shortest(target.beta) + ")";
    // Temperatures made from the betas, to 10 digits: 330 K, not the 330.00000000000006 of 1/(kB beta).
    const auto made = [&](double beta) {
      char text[32];
      std::snprintf(text, sizeof text, "%.10g", 1.0 / (r.kb * beta));
      return std::string(text);
    };
    range = "temperatures " + made(highest_beta) + " to " + made(lowest_beta) + kelvin + " (betas " + range + ")";
  } else {
    range = "inverse temperatures " + range;
  }
  return what + " lies outside the sampled " + range +
         ": its results are extrapolated and may be far off (add a temperature near it to the run, or choose a "
         "target inside the range)" +
         units_hint(target, lowest_beta, highest_beta, r.settings);
}

// Whether a target outside the ladder lies farther beyond its nearer end than a tenth of the spacing
// there. Reweighting that little past an end is as sound as between two temperatures (300 K on a
// ladder from 300.076 K is no extrapolation to fear); with one temperature any other target is beyond.
bool beyond_edge_margin(std::vector<double> beta_l, double beta) {
  std::sort(beta_l.begin(), beta_l.end());
  const std::size_t L = beta_l.size();
  if (L < 2) return beta != beta_l.front();
  if (beta < beta_l.front()) return beta_l.front() - beta > 0.1 * (beta_l[1] - beta_l[0]);
  return beta - beta_l.back() > 0.1 * (beta_l[L - 1] - beta_l[L - 2]);
}

// The lag sums of a time correlation need N >= 3; with fewer snapshots an uncertainty would claim
// uncorrelated samples (or none at all), so none is given (`uncertain`).
struct Run {
  const Analysis& analysis;
  const Views& v;
  const Workers& workers;
  bool everything = false;
  bool uncertain = false;
};

// A bin entered a handful of times (flagged: fewer than few_visits separate visits) rests on those
// visits, and its error on how their number and weights at the target fluctuate: the estimator's own
// spread, taken from the few weights it has, misses the heavy ones they did not reach, and its lag sum
// the bursts in which a walker re-enters a barrier bin. Such a bin's dF_i is raised to the floor of
// compute_visit_floor. A bin entered more often has its error measured by its own fluctuations: its
// floor is given, not applied.
bool any_flagged_bin(const Results& result) {
  for (std::size_t i = 0; i < result.bin_entries.size(); ++i) {
    if (result.flagged_bin(i)) return true;
  }
  return false;
}

// A bin entered often can still weigh at the target as a handful of visits, when nearly all were made
// at far temperatures: its weight there rests on the few heaviest, as a flagged bin's does, and its
// dF_i is raised to the same floor. On the simulator's high-barrier shape such bins (50-149 separate
// visits, effective 3-10 at 300 K) had errors 1.3-1.8 times too small; on its ordinary shape no bin
// weighs as fewer than 14.
constexpr double few_effective_visits = 10.0;

bool raised_to_floor(const Results& result, const TargetResult& at, std::size_t i) {
  return result.flagged_bin(i) || (i < at.effective_visits.size() && at.effective_visits[i] > 0.0 &&
                                   at.effective_visits[i] < few_effective_visits);
}

// The binless estimator's dF_i is also raised to what the walkers' spread shows: where basins are
// crossed a few times a run, the lag sums close before the slow crossings and give errors 1.6-1.9 times
// too small, and the walkers' disagreement is the one measure that sees them. Where the lag sums are
// right the two agree within the noise of K walkers, so the raise costs an honest error little. The
// binned estimator keeps its own arithmetic; where the walkers' spread shows its errors too small, a
// warning names the bins (slow_crossings_warning).
bool raises_to_walkers(const Results& result) { return result.settings.estimator == Estimator::binless; }

void raise_to_least_errors(const Run& run, const Target& target, TargetResult& at, const Results& result) {
  PmfLeastErrors least =
      compute_least_pmf_errors(run.analysis, run.v.psi_kn, run.v.l_kn, result.nbins, target.beta, run.workers);
  at.df_i_floor = std::move(least.floor);
  at.effective_visits = std::move(least.effective_visits);
  at.df_i_walkers = std::move(least.walkers);
  for (std::size_t i = 0; i < at.df_i.size(); ++i) {
    if (raised_to_floor(result, at, i) && at.df_i[i] < at.df_i_floor[i]) at.df_i[i] = at.df_i_floor[i];
    if (raises_to_walkers(result) && at.df_i[i] < at.df_i_walkers[i]) at.df_i[i] = at.df_i_walkers[i];
  }
}

// The binned estimator's warning of bins whose walkers disagree beyond its errors (empty for binless,
// whose errors take that spread in).
std::string slow_crossings(const Run& run, const TargetResult& at, const Results& result) {
  if (raises_to_walkers(result) || at.df_i_walkers.empty()) return {};
  std::vector<bool> flagged(at.df_i.size());
  for (std::size_t i = 0; i < flagged.size(); ++i) flagged[i] = raised_to_floor(result, at, i);
  const Target& t = at.target;
  const std::string target = t.temperature
                                 ? "T = " + textio::shortest(*t.temperature) + (result.units == Units::kT ? "" : " K")
                                 : "beta = " + textio::shortest(t.beta);
  return slow_crossings_warning(at.df_i, at.df_i_walkers, flagged, run.v.psi_kn.extent(1), target,
                                result.settings.surface ? result.settings.surface->x.bins : 0);
}

// Replicates redraw the same few visits of a bin raised to its floor, so their spread misses what the
// analytic error misses (and is a lower bound where some leave the bin empty): it is raised to the same
// floor, for the bin and for its difference from the lowest bin (whose own error is small beside it).
// Blocks resampled within each walker miss the slow crossings as the lag sums do: with the binless
// estimator every bin's spread is raised to the walkers' too.
void raise_bootstrap_to_least_errors(Results& result) {
  for (TargetResult& at : result.targets) {
    if (!at.bootstrap) continue;
    TargetBootstrap& e = *at.bootstrap;
    for (std::size_t i = 0; i < at.df_i_floor.size() && i < e.df_i.size(); ++i) {
      double least = raises_to_walkers(result) ? at.df_i_walkers[i] : 0.0;
      if (raised_to_floor(result, at, i) && !(least >= at.df_i_floor[i])) least = at.df_i_floor[i];
      if (!(least > 0.0)) continue;
      if (!(e.df_i[i] >= least)) e.df_i[i] = least;
      if (e.df_i_lowest[i] != 0.0 && !(e.df_i_lowest[i] >= least)) e.df_i_lowest[i] = least;  // not the lowest bin
    }
  }
}

void compute_target(const Run& run, const Target& target, TargetResult& at, Results& result) {
  const Views& v = run.v;
  at.target = target;
  const auto [lowest, highest] = std::minmax_element(result.beta_l.begin(), result.beta_l.end());
  at.extrapolated = target.beta < *lowest || target.beta > *highest;
  if (at.extrapolated && beyond_edge_margin(result.beta_l, target.beta)) {
    result.warnings.push_back(extrapolation_warning(target, *lowest, *highest, result));
  }
  if (v.has_a) {
    Estimate e = run.analysis.compute_expectation(target.beta, v.a_kn);
    expect_finite(e.value, "A", "the expectation at beta = " + textio::shortest(target.beta));
    if (run.uncertain) e.error = nan;
    at.expectation = e;
  }
  if (v.has_psi) {
    const Pmf pmf = run.analysis.compute_pmf(target.beta, v.psi_kn, result.nbins);
    at.f_i.assign(pmf.f_i.data(), pmf.f_i.data() + result.nbins);
    at.df_i.assign(pmf.df_i.data(), pmf.df_i.data() + result.nbins);
    if (run.uncertain) std::fill(at.df_i.begin(), at.df_i.end(), nan);
    at.df_i_estimated = at.df_i;
    // A driver-like report prints the estimator's own errors, so it needs the least errors only where
    // the floor changes a flagged bin (this saves a weights pass and a count per target).
    if (!run.uncertain && (run.everything || any_flagged_bin(result))) raise_to_least_errors(run, target, at, result);
    if (std::string warning = slow_crossings(run, at, result); !warning.empty()) {
      result.warnings.push_back(std::move(warning));
    }
    at.df_i_lowest = relative_to_lowest(at.f_i, at.df_i);
  }
  if (!run.everything) return;
  at.thermo = compute_thermodynamics(run.analysis, target.beta, v.u_kn, v.l_kn);
  const std::string stage = "the thermodynamics at beta = " + textio::shortest(target.beta);
  expect_finite(at.thermo.energy.value, "<U>", stage);
  expect_finite(at.thermo.heat_capacity.value, "Cv/kB", stage);
  expect_finite(at.thermo.free_energy.value, "f - f_1", stage);
  if (run.uncertain) at.thermo.energy.error = at.thermo.heat_capacity.error = at.thermo.free_energy.error = nan;
}

std::string target_stage(const Target& target, std::size_t index, std::size_t count, Units units) {
  return "target " + std::to_string(index) + " of " + std::to_string(count) +
         (target.temperature ? ": T = " + textio::shortest(*target.temperature) + (units == Units::kT ? "" : " K")
                             : ": beta = " + textio::shortest(target.beta));
}

Sources sources_of(const RunData& data, const ReportInputs* late) {
  Sources s{data.beta_l.source, data.u_kn.source, data.l_kn.source, {}, {}, {}};
  if (late) {
    if (late->state_index()) s.psi_kn = late->state_index()->path;
    if (late->observable()) s.a_kn = late->observable()->path;
  } else {
    if (data.psi_kn) s.psi_kn = data.psi_kn->source;
    if (data.a_kn) s.a_kn = data.a_kn->source;
  }
  if (data.f_l) s.f_l = data.f_l->source;
  return s;
}

// Only the driver's report prints so little; a range also prints its heat-capacity peak.
bool computes_everything(const Settings& settings) {
  return settings.extent == Extent::everything || !settings.driver_report ||
         std::any_of(settings.targets.begin(), settings.targets.end(),
                     [](const Target& target) { return target.range != 0; });
}

// Every target: the work after the set-up.
void reweight(const Settings& settings, const Progress& progress, const Run& run, ReportInputs* late, Views& v,
              Results& result) {
  for (const Target& target : settings.targets) {
    if (progress.cancel && progress.cancel->load()) throw Cancelled();
    if (progress.stage)
      progress.stage(target_stage(target, result.targets.size() + 1, settings.targets.size(), result.units));
    compute_target(run, target, result.targets.emplace_back(), result);
    if (late && &target == &settings.targets.back()) {
      late->release_observable();
      v.a_kn = {};
    }
  }
}

// The bootstrap of every result, to which the run's analysis is handed over (its per-snapshot arrays
// are shared by the replicates or freed).
void bootstrap(const Settings& settings, const Progress& progress, Analysis&& analysis, const Run& run, const Views& v,
               const std::vector<EnergyOutlier>& outliers, Results& result) {
  BootstrapInput input{v.u_kn,
                       v.beta,
                       v.l_kn,
                       v.provided_f_l,
                       v.has_psi ? std::optional(v.psi_kn) : std::nullopt,
                       result.nbins,
                       v.has_a ? std::optional(v.a_kn) : std::nullopt,
                       {},
                       settings.estimator,
                       progress.cancel,
                       std::move(analysis),
                       settings.keep_outliers,
                       items_after_discard(outliers, v.K, result)};
  bootstrap_results(settings, std::move(input), run.uncertain, progress, run.workers, result);
  raise_bootstrap_to_least_errors(result);
}

// Whether the analysis takes the energies' storage: disposable ones, when nothing reads the energies
// after the set-up (a bootstrap draws its blocks from them).
bool hands_over(const Settings& settings, const RunData& data) {
  return data.energies_disposable && settings.estimator == Estimator::binless && !settings.bootstrap &&
         data.u_kn.owner && data.l_kn.owner;
}

// analyse, with the state indices and the observable from `late` when given (their reads still running),
// every stage on `workers`.
Results analyse_run(const Settings& settings, const RunData& data, ReportInputs* late, const Progress& progress,
                    const Workers& workers) {
  const auto at_stage = [&progress](const std::string& name) {
    if (progress.stage) progress.stage(name);
  };
  at_stage("checking the inputs");
  Results result;
  result.settings = settings;
  result.settings.extent = computes_everything(settings) ? Extent::everything : Extent::report;
  const bool everything = result.settings.extent == Extent::everything;
  result.sources = sources_of(data, late);
  result.units = settings.units;
  result.kb = settings.boltzmann_constant();

  Views v = checked_views(settings, data, late, workers, result);
  // Outliers of the run as given (the items are those of its files), before any discard.
  const std::vector<EnergyOutlier> outliers = find_energy_outliers(v.u_kn, v.l_kn, v.L, workers);
  std::vector<double> medians_kn;
  if (!outliers.empty()) outliers_found(settings, outliers, hands_over(settings, data), v, medians_kn, result);
  health_and_discard(settings, everything, workers, progress, v, result);
  if (v.has_psi && everything) result.bin_visits = compute_bin_visits(v.psi_kn, result.nbins, workers);
  if (settings.energy_histograms) result.histograms = energy_histograms(v.u_kn, v.l_kn, v.L, workers);
  result.k = v.K;
  result.n = v.N - result.discarded;
  result.l = v.L;
  result.beta_l.assign(v.beta.data(), v.beta.data() + v.L);

  at_stage("solving the free energies (K = " + std::to_string(v.K) + ", N = " + std::to_string(v.N) +
           ", L = " + std::to_string(v.L) + ")");
  // The report's head prints the bins' separate visits: counted before the set-up when the state
  // indices are at hand (their warnings stay in their place after it).
  if (!late && v.has_psi) result.bin_entries = compute_bin_entries(v.psi_kn, result.nbins, {}, workers);
  if (progress.set_up) progress.set_up(result);
  // (Energies with outliers at their medians in a copy of their own are not the study's to hand over.)
  if (hands_over(settings, data) && medians_kn.empty()) {
    v.storage = std::make_shared<std::pair<std::shared_ptr<const void>, std::shared_ptr<const void>>>(data.u_kn.owner,
                                                                                                      data.l_kn.owner);
  }
  Analysis analysis = set_up(settings, progress, v, workers, result, items_after_discard(outliers, v.K, result));
  if (v.storage) v.u_kn = View2<const double>(nullptr, v.u_kn.extent(1), v.u_kn.extent(2));  // the analysis's now
  if (late) {
    const ReportInputs::Checked checked = late->check(settings);
    v.psi_kn = checked.psi_kn;
    result.nbins = checked.nbins;
    v.a_kn = checked.a_kn;
    check_state_and_observable(v, workers, result);
    // The engine holds their bins; the report computes nothing else from them but a flagged bin's floor.
    if (!any_flagged_bin(result)) {
      late->release_energies();
      v.u_kn = {};
      v.l_kn = {};
    }
  } else {
    check_state_and_observable(v, workers, result);
  }
  const Run run{analysis, v, workers, everything, result.n <= 2};
  if (everything) {
    result.df_l.assign(static_cast<std::size_t>(v.L), 0.0);
    compute_free_energy_errors(analysis, v.l_kn, View1<double>(result.df_l.data(), v.L));
  }
  if (run.uncertain) {
    result.warnings.emplace_back("N = " + std::to_string(result.n) +
                                 " snapshots per replica are too few to estimate a time correlation (that needs "
                                 "N >= 3): the uncertainties are NaN");
    if (everything) std::fill(result.df_l.begin() + 1, result.df_l.end(), nan);  // f_1 = 0 by definition
  }
  if (!v.has_a) result.skipped.emplace_back(settings.no_observable ? skip_expectation_asked : skip_expectation);
  if (settings.targets.empty()) result.skipped.emplace_back(skip_targets);

  reweight(settings, progress, run, late, v, result);
  if (settings.bootstrap) bootstrap(settings, progress, std::move(analysis), run, v, outliers, result);
  if (everything) heat_capacity_peaks(result);
  return result;
}

}  // namespace
}  // namespace detail

Results analyse(const Settings& settings, const RunData& data, const Progress& progress) {
  return detail::analyse_run(settings, data, nullptr, progress, Workers(settings.threads));
}

Results analyse_files(const Settings& settings, const Inputs& inputs, const Progress& progress, RunData* read) {
  RunData data;
  Results result;
  // Where nothing before the set-up needs the state indices or the observable (the driver's report,
  // without a display of the stages; a driver-like run has no --free-energies, --discard or bootstrap),
  // they are read while the engine sets up, with the outcome, failures included, of reading them first;
  // and the arrays nothing needs any more are freed on the way.
  if (!progress.stage && !detail::computes_everything(settings) && (inputs.state_index || inputs.observable) &&
      !inputs.coordinate) {
    Inputs first = inputs;
    first.state_index.reset();
    first.observable.reset();
    data = read_run_data(first, settings.threads);
    data.energies_disposable = true;
    const Workers workers(settings.threads);  // after the read, so on the pool it gave back
    detail::ReportInputs late(inputs, workers, data);
    try {
      result = detail::analyse_run(settings, data, &late, progress, workers);
    } catch (...) {
      late.settle(settings);
      throw;
    }
    data.psi_kn = std::move(late.psi_kn);
    data.a_kn = std::move(late.a_kn);
  } else {
    data = read_run_data(inputs, settings.threads, progress);
    data.energies_disposable = true;
    result = detail::analyse_run(settings, data, nullptr, progress, Workers(settings.threads));
  }
  // The analysis kept its own energies in their place.
  if (detail::hands_over(settings, data)) data.u_kn.values = {};
  if (read) *read = std::move(data);
  return result;
}

}  // namespace vorpel::study
