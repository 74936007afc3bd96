// The binless free-energy errors: of f(target) at one target, and of every ladder temperature at once.
// A snapshot's influence on f'(target) is a function of its energy alone, h(x) = u(x) + z . W'(x), with
// u the target's normalised weight, less its mean under the snapshot's temperature (docs/binless.md).
// It is tabulated at the nodes of NodeTerms, so forming a walker's series takes no exponential, and
// v_j = sum over snapshots of u W'_j comes from the snapshots' node shares, formed once for every
// target. At a sampled temperature j the weight's total is N_j exp(f'_j) (the gradient's equation at
// the solution), so u = W'_j / N_j needs no pass of its own.
// A job carries one walker's series at several targets side by side, so its snapshots are read and
// placed once for all of them; each series is taken less its mean from the walker's node shares,
// which saves a pass over the tables.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "binless.hpp"
#include "binless_lanes.hpp"
#include "binless_passes.hpp"
#include "series_lanes.hpp"

namespace vorpel::detail {
namespace {

// Sets centre[g] of walker k's lanes to the mean of its series without forming them: the sum over
// snapshots of f at their places is the sum over table rows r of share_r f_r, with share_r the sum of
// the places' weights of row r (and the means hbar are taken as often as the walker visits each
// temperature).
void lane_centres(const BinlessState& b, const NodeTerms& nodes, const LaneTables& tab, std::int32_t k,
                  double* centre) {
  const std::int32_t G = tab.G;
  const std::size_t rows = tab.h.size() / static_cast<std::size_t>(G);
  std::vector<double> share(rows, 0.0);
  std::vector<double> visits(tab.hbar.size() / static_cast<std::size_t>(G), 0.0);
  const std::int32_t N = b.x_kn.extent(2);
  for (std::int32_t n = 1; n <= N; ++n) {
    if (n + 32 <= N) {
      __builtin_prefetch(&b.x_kn(k, n + 32));
      __builtin_prefetch(&b.l_kn(k, n + 32));
    }
    if (b.c_kn.size() != 0 && b.c_kn(k, n) == 0) continue;  // its value is 0
    const NodeTerms::Place p = nodes.place(b.x_kn(k, n));
    double* s = share.data() + 2 * static_cast<std::ptrdiff_t>(p.m);
    for (std::int32_t i = 0; i < 4; ++i) s[i] = s[i] + p.w[i];
    visits[static_cast<std::size_t>(b.l_kn(k, n))] += 1.0;
  }
  std::vector<double> sum(static_cast<std::size_t>(G), 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    if (share[r] == 0.0) continue;
    const double* h = tab.h.data() + r * static_cast<std::size_t>(G);
    for (std::int32_t g = 0; g < G; ++g) sum[static_cast<std::size_t>(g)] += share[r] * h[g];
  }
  for (std::size_t l = 0; l < visits.size(); ++l) {
    if (visits[l] == 0.0) continue;
    const double* hbar = tab.hbar.data() + l * static_cast<std::size_t>(G);
    for (std::int32_t g = 0; g < G; ++g) sum[static_cast<std::size_t>(g)] -= visits[l] * hbar[g];
  }
  for (std::int32_t g = 0; g < G; ++g) centre[g] = sum[static_cast<std::size_t>(g)] / static_cast<double>(N);
}

// Targets a job carries: as many as keep every thread busy to the end (at least three jobs a
// thread), in whole vectors of 8 (of 4 with few targets). A walker's series at its targets are then
// formed from one reading of its snapshots; how they are split changes no bit.
std::int32_t lanes_per_job(const Pool& pool, std::int32_t K, std::int32_t T) {
  const std::int32_t unit = T <= 4 ? 4 : 8;
  const std::int32_t units = blocks(T, unit);
  std::int32_t per_job = units;
  while (per_job > 1 && K * blocks(units, per_job) < 3 * pool.threads()) per_job = blocks(per_job, 2);
  return per_job * unit;
}

}  // namespace

std::vector<double> binless_free_energy_variances(Pool& pool, const State& s,
                                                  const std::vector<NodeTerms::Weight>& targets,
                                                  const Progress& progress) {
  const BinlessState& b = s.binless;
  std::vector<double> var(targets.size(), std::numeric_limits<double>::infinity());
  if (targets.empty()) return var;
  const NodeTerms nodes(pool, b);
  const std::vector<double> shares = node_shares(pool, b, nodes);
  check_cancelled(progress);
  // Job (k - 1) parts + q carries walker k's series at the determined targets q G + 1.. in its lanes.
  const std::int32_t G = lanes_per_job(pool, s.k, static_cast<std::int32_t>(targets.size()));
  std::vector<LaneTables> tables;
  std::vector<std::size_t> target_of;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    Array1<double> z_s;
    std::vector<double> hbar_l;
    if (!binless_influence(s, nodes.weighted_terms(shares, targets[t]), z_s, hbar_l)) continue;
    const auto lane = static_cast<std::int32_t>(target_of.size() % static_cast<std::size_t>(G));
    if (lane == 0) tables.emplace_back(G, nodes, s.l);
    tables.back().set(lane, nodes.influence_table(z_s, targets[t]), hbar_l);
    target_of.push_back(t);
  }
  if (target_of.empty()) return var;
  const auto T = static_cast<std::int32_t>(target_of.size());
  const auto parts = static_cast<std::int32_t>(tables.size());
  const auto lane = [&](std::int32_t t) { return static_cast<std::size_t>(t % G); };
  const LaneFill fill = [&](std::int32_t job, std::int64_t first, std::int64_t last, double* out) {
    lane_rows(b, nodes, tables[static_cast<std::size_t>((job - 1) % parts)], (job - 1) / parts + 1, first, last, false,
              out);
  };
  const LaneCentre centre = [&](std::int32_t job, double* out) {
    lane_centres(b, nodes, tables[static_cast<std::size_t>((job - 1) % parts)], (job - 1) / parts + 1, out);
  };
  Progress stop;  // a cancellation is honoured between jobs; nothing is displayed
  stop.cancel = progress.cancel;
  const std::vector<double> term = lane_series_terms(pool, stop, "free energy", s.k * parts, G, s.n, fill, centre);
  for (std::int32_t t = 0; t < T; ++t) {
    double v = 0.0;
    for (std::int32_t k = 0; k < s.k; ++k) {
      v = v + term[static_cast<std::size_t>((k * parts + t / G) * G) + lane(t)];
    }
    var[target_of[static_cast<std::size_t>(t)]] = v;
  }
  return var;
}

void binless_free_energy_errors(Pool& pool, const State& s, View1<double> df_l, const Progress& progress) {
  const BinlessState& b = s.binless;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (s.l == 0) return;
  df_l(1) = 0.0;
  if (s.l == 1) return;
  if (b.sampled.empty()) {
    for (std::int32_t l = 2; l <= s.l; ++l) df_l(l) = nan;
    return;
  }
  std::vector<NodeTerms::Weight> targets;
  for (std::int32_t l = 2; l <= s.l; ++l) {
    const double beta = s.beta_l(l);
    const auto at = std::find(b.sampled.begin(), b.sampled.end(), l);
    if (at == b.sampled.end()) {
      targets.push_back({beta, log_partition(pool, b, beta).log_total});
      continue;
    }
    const auto j = static_cast<std::int32_t>(at - b.sampled.begin()) + 1;
    targets.push_back({beta, -(b.log_c_s(j) - std::log(b.n_s(j)))});
  }
  const std::vector<double> var = binless_free_energy_variances(pool, s, targets, progress);
  for (std::int32_t l = 2; l <= s.l; ++l) df_l(l) = std::sqrt(var[static_cast<std::size_t>(l - 2)]);
}

}  // namespace vorpel::detail
