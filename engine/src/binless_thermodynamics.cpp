// <U>, C_v/k_B and f(target) - f_1 at one target with the binless estimator, their errors from one
// lane job per walker: the series of the energy's influence, the squared deviation's and the free
// energy's side by side, formed from one reading of the walker's snapshots and one table of nodes.
// Each lane's sums are those of binless_expectation's and binless_free_energy's series on their own.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "binless.hpp"
#include "binless_lanes.hpp"
#include "binless_passes.hpp"
#include "series_lanes.hpp"

namespace vorpel::detail {
namespace {

constexpr std::int32_t lanes = 4;
constexpr std::int32_t energy_lane = 0;
constexpr std::int32_t spread_lane = 1;
constexpr std::int32_t free_energy_lane = 2;

// An expectation's ratio A = X / Y, and whether the free energies' part of its error is determined.
struct Moment {
  double A = 0.0;
  double Y = 0.0;
  bool determined = false;
};

// Sets lane `lane`'s table from the shares of the factor (a - A) w; false if the Hessian is singular.
bool set_moment_lane(Pool& pool, const State& s, const NodeTerms& nodes, const SnapshotFactor& factor,
                     std::int32_t lane, LaneTables& tab) {
  Array1<double> z_s;
  std::vector<double> hbar_l;
  const std::vector<double> shares = node_shares(pool, s.binless, nodes, factor);
  if (!binless_influence(s, nodes.weighted_terms(shares, std::nullopt), z_s, hbar_l)) return false;
  tab.set(lane, nodes.influence_table(z_s, std::nullopt), hbar_l);
  return true;
}

}  // namespace

Thermodynamics binless_thermodynamics(Pool& pool, const Progress& progress, const State& s, const BinlessWeights& w,
                                      double target_beta) {
  const BinlessState& b = s.binless;
  const View2<const double> x_kn = b.x_kn.view();
  const double beta2 = target_beta * target_beta;
  Thermodynamics t;
  double f_value = 0.0;
  const std::optional<Estimate> f_whole = binless_free_energy_value(s, w, target_beta, f_value);
  if (s.k == 0 || s.n == 0 || s.values_only) {
    // No series: the estimates one at a time cost no more.
    const Estimate energy = binless_expectation(pool, progress, s, w, x_kn);
    t.energy = {energy.value + b.origin, energy.error};
    const Estimate spread = binless_expectation(pool, progress, s, w, x_kn, energy.value);
    t.heat_capacity = {beta2 * spread.value, beta2 * spread.error};
    t.free_energy = binless_free_energy(pool, s, w, target_beta);
    return t;
  }
  // On the energies x: <U> = <x> + origin, and the spread about <x> is that about <U>.
  const View2<const double> w_kn = w.w_kn.view();
  Moment energy;
  Moment spread;
  std::tie(energy.A, energy.Y) = weighted_sums(pool, w_kn, x_kn, std::nullopt);
  energy.A = energy.A / energy.Y;
  const double centre = energy.A;
  std::tie(spread.A, spread.Y) = weighted_sums(pool, w_kn, x_kn, centre);
  spread.A = spread.A / spread.Y;
  const auto deviation2 = [&](std::int32_t k, std::int32_t n) { return (x_kn(k, n) - centre) * (x_kn(k, n) - centre); };

  const NodeTerms nodes(pool, b);
  LaneTables tab(lanes, nodes, s.l);
  energy.determined = set_moment_lane(
      pool, s, nodes, [&](std::int32_t k, std::int32_t n) { return (x_kn(k, n) - energy.A) * w_kn(k, n); }, energy_lane,
      tab);
  spread.determined = set_moment_lane(
      pool, s, nodes, [&](std::int32_t k, std::int32_t n) { return (deviation2(k, n) - spread.A) * w_kn(k, n); },
      spread_lane, tab);
  bool f_determined = false;
  if (!f_whole) {
    const NodeTerms::Weight u{target_beta, w.log_total};
    Array1<double> z_s;
    std::vector<double> hbar_l;
    const std::vector<double> shares = node_shares(pool, b, nodes);
    f_determined = binless_influence(s, nodes.weighted_terms(shares, u), z_s, hbar_l);
    if (f_determined) tab.set(free_energy_lane, nodes.influence_table(z_s, u), hbar_l);
  }
  check_cancelled(progress);

  const LaneFill fill = [&](std::int32_t k, std::int64_t first, std::int64_t last, double* out) {
    for (std::int64_t n = first; n <= last; ++n) {
      const auto i = static_cast<std::int32_t>(n);
      double* row = out + (n - first) * lanes;
      row[energy_lane] = (x_kn(k, i) - energy.A) * w_kn(k, i);
      row[spread_lane] = (deviation2(k, i) - spread.A) * w_kn(k, i);
      row[free_energy_lane] = 0.0;
      row[3] = 0.0;
    }
    lane_rows(b, nodes, tab, k, first, last, true, out);
  };
  const std::vector<double> term = lane_series_terms(pool, progress, "thermodynamics", s.k, lanes, s.n, fill);
  // Sum over walkers, in increasing k, of each lane's term.
  const auto variance = [&](std::int32_t lane) {
    double var = 0.0;
    for (std::int32_t k = 0; k < s.k; ++k) var = var + term[static_cast<std::size_t>(k * lanes + lane)];
    return var;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double energy_error = energy.determined ? std::sqrt(variance(energy_lane)) / energy.Y : inf;
  const double spread_error = spread.determined ? std::sqrt(variance(spread_lane)) / spread.Y : inf;
  t.energy = {energy.A + b.origin, energy_error};
  t.heat_capacity = {beta2 * spread.A, beta2 * spread_error};
  if (f_whole) {
    t.free_energy = *f_whole;
  } else {
    t.free_energy = {f_value, f_determined ? std::sqrt(variance(free_energy_lane)) : inf};
  }
  return t;
}

}  // namespace vorpel::detail
