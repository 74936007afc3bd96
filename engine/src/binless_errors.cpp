// The binless free-energy errors: of f(target) at one target, and of every ladder temperature at once.
// A snapshot's influence on f'(target) is a function of its energy alone, h(x) = u(x) + z . W'(x), with
// u the target's normalised weight, less its mean under the snapshot's temperature (docs/binless.md).
// It is tabulated at the nodes of NodeTerms, so forming a walker's series takes no exponential, and
// v_j = sum over snapshots of u W'_j comes from the snapshots' node shares, formed once for every
// target. At a sampled temperature j the weight's total is N_j exp(f'_j) (the gradient's equation at
// the solution), so u = W'_j / N_j needs no pass of its own.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "binless.hpp"
#include "binless_passes.hpp"

namespace vorpel::detail {
namespace {

// A target's influence table (h_m, h'_m) and the means hbar_l its series are taken less.
struct Influence {
  std::vector<double> h_m;
  std::vector<double> hbar_l;
};

// The places and temperature indices of one block of one walker's snapshots, kept for the next job
// that copies the same block (the jobs of a gang copy each block in turn on one thread).
struct BlockPlaces {
  std::int32_t k = 0;
  std::int64_t first = 0;
  std::int64_t last = -1;
  std::vector<NodeTerms::Place> place;
  std::vector<std::int32_t> l;

  void form(const BinlessState& b, const NodeTerms& nodes, std::int32_t walker, std::int64_t from, std::int64_t to) {
    const auto count = static_cast<std::size_t>(to - from + 1);
    place.resize(count);
    l.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto n = static_cast<std::int32_t>(from) + static_cast<std::int32_t>(i);
      place[i] = nodes.place(b.x_kn(walker, n));
      l[i] = b.l_kn(walker, n);
    }
    k = walker;
    first = from;
    last = to;
  }
};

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
  std::vector<Influence> influences;
  std::vector<std::size_t> target_of;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    Array1<double> z_s;
    Influence i;
    if (!binless_influence(s, nodes.weighted_terms(shares, targets[t]), z_s, i.hbar_l)) continue;
    i.h_m = nodes.influence_table(z_s, targets[t]);
    influences.push_back(std::move(i));
    target_of.push_back(t);
  }
  if (influences.empty()) return var;

  // Job (k - 1) T + t is walker k's series at target t, so the jobs of a gang are mostly one walker's.
  const auto T = static_cast<std::int32_t>(influences.size());
  std::vector<BlockPlaces> cache(static_cast<std::size_t>(std::max(pool.threads(), worker_slot())));
  const SeriesFill fill = [&](std::int32_t job, std::int64_t first, std::int64_t last, double* out) {
    const std::int32_t k = (job - 1) / T + 1;
    const Influence& at = influences[static_cast<std::size_t>((job - 1) % T)];
    BlockPlaces& block = cache[static_cast<std::size_t>(worker_slot() - 1)];
    if (block.k != k || block.first != first || block.last != last) block.form(b, nodes, k, first, last);
    for (std::int64_t n = first; n <= last; ++n) {
      const auto i = static_cast<std::size_t>(n - first);
      out[n - 1] = NodeTerms::at(block.place[i], at.h_m.data()) - at.hbar_l[static_cast<std::size_t>(block.l[i])];
    }
    zero_left_out(b, k, first, last, out);
  };
  Progress stop;  // a cancellation is honoured after every walker's series; nothing is displayed
  stop.cancel = progress.cancel;
  const std::vector<double> term = series_terms(pool, stop, "free energy", s.k * T, s.n, fill);
  for (std::int32_t t = 0; t < T; ++t) {
    double v = 0.0;
    for (std::int32_t k = 0; k < s.k; ++k) v = v + term[static_cast<std::size_t>(k * T + t)];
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
