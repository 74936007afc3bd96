#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "steps.hpp"

namespace vorpel::study::detail {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The indices in Results::targets of the targets of range `range` (1-based), in order.
std::vector<std::size_t> members_of(const Results& result, std::int32_t range) {
  std::vector<std::size_t> members;
  for (std::size_t t = 0; t < result.targets.size(); ++t) {
    if (result.targets[t].target.range == range) members.push_back(t);
  }
  return members;
}

double spread_of(const Bootstrap& b, const std::vector<Peak>& peaks, double Peak::*field, bool uncertain) {
  const auto count = static_cast<double>(peaks.size());
  double sum = 0.0;
  for (const Peak& p : peaks) sum = sum + p.*field;
  const double mean = sum / count;
  double ss = 0.0;
  for (const Peak& p : peaks) ss = ss + (p.*field - mean) * (p.*field - mean);
  return uncertain ? nan : b.spread_scale * std::sqrt(ss / (count - 1.0));
}

// The heat-capacity peak of every replicate's range, for its errors.
void peak_errors(const Bootstrap& b, bool uncertain, Results& result) {
  for (std::int32_t range = 1;; ++range) {
    const std::vector<std::size_t> members = members_of(result, range);
    if (members.empty()) break;
    std::vector<Peak> peaks;
    for (const BootstrapReplicate& r : b.replicates) {
      std::vector<double> x, y;
      for (const std::size_t t : members) {
        const Target& target = result.targets[t].target;
        x.push_back(target.temperature ? *target.temperature : target.beta);
        y.push_back(r.targets[t].heat_capacity);
      }
      peaks.push_back(find_peak(x, y));
    }
    Peak spread;
    spread.location = spread_of(b, peaks, &Peak::location, uncertain);
    spread.height = spread_of(b, peaks, &Peak::height, uncertain);
    spread.fwhm = spread_of(b, peaks, &Peak::fwhm, uncertain);
    result.ranges.push_back({range, members.front(), members.size(), false, {}, spread});
  }
}

// The spread of a bin's value over the replicates that visit it, times the centring correction. A
// replicate that leaves the bin empty puts it infinitely high, which no standard deviation holds; the
// spread of the others is then a lower bound of the error (`lower`), not NaN. NaN with fewer than two
// visiting replicates.
template <class Value>
double visited_spread(const Bootstrap& b, const Value& value, bool& lower) {
  double sum = 0.0;
  double count = 0.0;
  for (const BootstrapReplicate& r : b.replicates) {
    if (!std::isfinite(value(r))) continue;
    sum = sum + value(r);
    count = count + 1.0;
  }
  lower = count < static_cast<double>(b.replicates.size());
  if (count < 2.0) return nan;
  const double mean = sum / count;
  double ss = 0.0;
  for (const BootstrapReplicate& r : b.replicates) {
    if (std::isfinite(value(r))) ss = ss + (value(r) - mean) * (value(r) - mean);
  }
  return b.spread_scale * std::sqrt(ss / (count - 1.0));
}

}  // namespace

void bootstrap_results(const Settings& settings, BootstrapInput input, bool uncertain, const Progress& progress,
                       const Workers& workers, Results& result) {
  for (const TargetResult& t : result.targets) input.target_beta.push_back(t.target.beta);
  if (progress.stage) progress.stage("bootstrap: " + std::to_string(*settings.bootstrap) + " replicates");
  std::function<void(double)> done;
  if (progress.fraction) done = [&progress](double fraction) { progress.fraction(fraction, {}); };
  const bool observable = input.a_kn.has_value();
  const bool states = input.psi_kn.has_value();
  const Bootstrap b = run_bootstrap(std::move(input), *settings.bootstrap, settings.seed, workers, done);
  const auto error = [&](const auto& value) { return uncertain ? nan : bootstrap_error(b, value); };

  BootstrapSettings& bootstrap = result.bootstrap.emplace();
  bootstrap.replicates = *settings.bootstrap;
  bootstrap.seed = settings.seed;
  bootstrap.block_k = b.block_k;
  for (std::size_t l = 0; l < result.f_l.size(); ++l) {
    // f_1 is 0 in every replicate, so its error is 0 whatever else is uncertain.
    bootstrap.df_l.push_back(l == 0 ? 0.0 : error([l](const BootstrapReplicate& r) { return r.f_l[l]; }));
  }
  for (std::size_t t = 0; t < result.targets.size(); ++t) {
    TargetResult& at = result.targets[t];
    TargetBootstrap& e = at.bootstrap.emplace();
    e.expectation = observable ? error([t](const BootstrapReplicate& r) { return r.targets[t].A; }) : nan;
    e.energy = error([t](const BootstrapReplicate& r) { return r.targets[t].energy; });
    e.heat_capacity = error([t](const BootstrapReplicate& r) { return r.targets[t].heat_capacity; });
    e.free_energy = error([t](const BootstrapReplicate& r) { return r.targets[t].free_energy; });
    const std::size_t low = lowest_bin(at.f_i);
    for (std::int32_t i = 0; states && i < result.nbins; ++i) {
      const auto j = static_cast<std::size_t>(i);
      // A bin the analysis itself never visited stays NaN: there is no error to bound.
      bool lower = false;
      const double spread = visited_spread(
          b, [t, j](const BootstrapReplicate& r) { return r.targets[t].f_i[j]; }, lower);
      const bool visited = std::isfinite(at.f_i[j]);
      e.df_i.push_back(uncertain || !visited ? nan : spread);
      e.df_i_lower_bound.push_back(visited && !uncertain && lower);
      // F_lowest - F_lowest is 0 in every replicate, so its spread is 0 however uncertain the rest is.
      e.df_i_lowest.push_back(
          j == low ? 0.0
          : low == at.f_i.size() || uncertain || !visited
              ? nan
              : visited_spread(
                    b, [t, j, low](const BootstrapReplicate& r) { return r.targets[t].f_i[j] - r.targets[t].f_i[low]; },
                    lower));
    }
  }
  peak_errors(b, uncertain, result);
}

void heat_capacity_peaks(Results& result) {
  for (std::int32_t range = 1;; ++range) {
    const std::vector<std::size_t> members = members_of(result, range);
    if (members.empty()) break;
    std::vector<double> x, y;
    const bool temperature = result.targets[members.back()].target.temperature.has_value();
    for (const std::size_t t : members) {
      const Target& target = result.targets[t].target;
      x.push_back(target.temperature ? *target.temperature : target.beta);
      y.push_back(result.targets[t].thermo.heat_capacity.value);
    }
    RangeResult* r = nullptr;
    for (RangeResult& existing : result.ranges) {
      if (existing.range == range) r = &existing;
    }
    if (r == nullptr)
      r = &result.ranges.emplace_back(RangeResult{range, members.front(), x.size(), temperature, {}, {}});
    r->temperature = temperature;
    r->peak = find_peak(x, y);
    // A largest value at an end of the range sits there in every replicate that agrees: its location's
    // spread measures nothing, and it has no width.
    if (!r->peak.inside && r->peak_error) r->peak_error->location = r->peak_error->fwhm = nan;
  }
}

}  // namespace vorpel::study::detail
