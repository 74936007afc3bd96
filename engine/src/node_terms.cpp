// The errors' tables of functions of a snapshot's energy: where their nodes go, and sums over them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "binless_passes.hpp"

namespace vorpel::detail {
namespace {

constexpr std::int64_t snapshot_grain = std::int64_t{1} << 18;
constexpr std::int64_t node_grain = 4096;
// Nodes a block of a table's loop takes: an ordinary run's table is one block, on the calling thread
// (each target's loop is too short to share).
constexpr std::int64_t table_grain = std::int64_t{1} << 15;

// The largest value on [0, w] of a concave function with values la, lb and slopes da >= db at the ends:
// below both tangents.
double concave_peak(double la, double lb, double da, double db, double w) {
  if (da <= 0.0) return la;
  if (db >= 0.0) return lb;
  const double t = std::clamp((lb - la - db * w) / (da - db), 0.0, w);
  return std::max(la + da * t, std::max(la, lb));
}

// A target's weight enters its error less the part the solved free energies explain, so the error
// is more sensitive to it than to the terms: its rate counts twice (a bound 16 times smaller), which
// takes the errors at targets between or beyond the temperatures from 3e-12 to 2e-13 relative.
constexpr double target_weight = 2.0;

// A function of the bound's: ln of its weight is a phi_i + (1 - a) phi_k, so its inverse temperature is
// a beta_i + (1 - a) beta_k. a = 1: a term; 1/2: a target between neighbours; 2: one beyond an end.
struct Mix {
  std::int32_t i = 0;
  std::int32_t k = 0;
  double a = 1.0;
};

std::vector<Mix> bound_functions(const std::vector<double>& beta) {
  const auto S = static_cast<std::int32_t>(beta.size());
  std::vector<std::int32_t> order(beta.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::int32_t p, std::int32_t q) {
    return beta[static_cast<std::size_t>(p)] < beta[static_cast<std::size_t>(q)];
  });
  std::vector<Mix> mixes;
  for (std::int32_t j = 0; j < S; ++j) mixes.push_back({j, j, 1.0});
  for (std::int32_t q = 0; q + 1 < S; ++q) {
    mixes.push_back({order[static_cast<std::size_t>(q)], order[static_cast<std::size_t>(q + 1)], 0.5});
  }
  if (S >= 2) {
    mixes.push_back({order[0], order[1], 2.0});
    mixes.push_back({order[static_cast<std::size_t>(S - 1)], order[static_cast<std::size_t>(S - 2)], 2.0});
  }
  return mixes;
}

}  // namespace

NodeTerms::NodeTerms(Pool& pool, const BinlessState& b)
    : pool_(&pool),
      S_(b.n_s.extent()),
      beta_(b.beta_s.data(), b.beta_s.data() + b.beta_s.extent()),
      span_(kept_span(pool, b)) {
  const std::int32_t G = span_.hi > span_.lo ? segments : 1;
  width_ = (span_.hi - span_.lo) / G;
  segment_scale_ = span_.hi > span_.lo ? G / (span_.hi - span_.lo) : 0.0;
  segments_.resize(static_cast<std::size_t>(G));
  lay_nodes(pool, b);
  const std::size_t count = x_.size();
  e_.assign(count * static_cast<std::size_t>(S_), 0.0);
  log_d_.resize(count);
  mean_beta_.resize(count);
  active_.resize(count);
  // Each node on its own: the same bits for every thread count.
  const auto evaluate = [&](std::int32_t, std::int64_t first, std::int64_t last) {
    SnapshotTerms terms(b);
    for (auto i = static_cast<std::size_t>(first - 1); i < static_cast<std::size_t>(last); ++i) {
      log_d_[i] = terms.at(x_[i]);
      double mean = 0.0;
      for (std::int32_t j = terms.first(); j <= terms.last(); ++j) mean = mean + terms.e()[j] * b.beta_s(j + 1);
      mean_beta_[i] = mean;
      active_[i] = {terms.first(), terms.last()};
      std::copy(terms.e(), terms.e() + S_, e_.begin() + static_cast<std::ptrdiff_t>(i) * S_);
    }
  };
  pool.parallel_blocks(static_cast<std::int64_t>(count), node_grain, evaluate);
}

std::vector<std::int32_t> NodeTerms::steps_by_bound(const BinlessState& b) const {
  const std::size_t G = segments_.size();
  const auto S = static_cast<std::size_t>(S_);
  // ln of every term and the mean of beta at the segments' ends.
  std::vector<double> phi((G + 1) * S);
  std::vector<double> mean(G + 1);
  SnapshotTerms terms(b);
  for (std::size_t g = 0; g <= G; ++g) {
    const double x = span_.lo + static_cast<double>(g) * width_;
    const double log_d = terms.at(x);
    double m = 0.0;
    for (std::int32_t j = terms.first(); j <= terms.last(); ++j) m = m + terms.e()[j] * b.beta_s(j + 1);
    mean[g] = m;
    for (std::size_t j = 0; j < S; ++j)
      phi[g * S + j] = (b.log_c_s(static_cast<std::int32_t>(j) + 1) - beta_[j] * x) - log_d;
  }
  const std::vector<Mix> mixes = bound_functions(beta_);
  const auto log_weight = [&](const Mix& f, std::size_t g) {
    return f.a * phi[g * S + static_cast<std::size_t>(f.i)] + (1.0 - f.a) * phi[g * S + static_cast<std::size_t>(f.k)];
  };
  // A target beyond an end is weighed relative to its largest weight over the span.
  std::vector<double> top(mixes.size(), 0.0);
  for (std::size_t f = 0; f < mixes.size(); ++f) {
    if (mixes[f].a != 2.0) continue;
    top[f] = most_negative;
    for (std::size_t g = 0; g <= G; ++g) top[f] = std::max(top[f], log_weight(mixes[f], g));
  }
  std::vector<std::int32_t> steps(G, 1);
  for (std::size_t s = 0; s < G; ++s) {
    double rate = 0.0;
    for (std::size_t f = 0; f < mixes.size(); ++f) {
      const Mix& mix = mixes[f];
      const double beta =
          mix.a * beta_[static_cast<std::size_t>(mix.i)] + (1.0 - mix.a) * beta_[static_cast<std::size_t>(mix.k)];
      const double da = mean[s] - beta;
      const double db = mean[s + 1] - beta;
      const double peak = concave_peak(log_weight(mix, s) - top[f], log_weight(mix, s + 1) - top[f], da, db, width_);
      if (peak < 4.0 * smallest_log_term) continue;  // w^(1/4) below 4e-18: no digit of the sums
      const double r = std::exp(0.25 * std::min(peak, 0.0)) * std::max(std::abs(da), std::abs(db));
      rate = std::max(rate, mix.a == 1.0 ? r : target_weight * r);
    }
    // More steps than snapshots are never laid (the segment's energies are then its nodes).
    const double want = std::ceil(width_ * rate / rate_step);
    steps[s] = !(want < 2147483646.0) ? 2147483646 : std::max(1, static_cast<std::int32_t>(want));
  }
  return steps;
}

std::vector<double> NodeTerms::own_energies(Pool& pool, const BinlessState& b, std::vector<char>& exact) const {
  const View1<const double> x = b.x_kn.view().flat();
  const std::size_t G = segments_.size();
  const auto blocks_of = static_cast<std::size_t>(blocks(x.extent(), snapshot_grain));
  // The far energies, and with more than one segment its snapshots per segment.
  const bool count = G > 1;
  std::vector<std::int64_t> per_block(count ? blocks_of * G : 0, 0);
  std::vector<std::vector<double>> own(blocks_of);
  // Every snapshot's energy, those counted 0 too: a place is asked of every one.
  pool.parallel_blocks(x.extent(), snapshot_grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    std::vector<double>& far = own[static_cast<std::size_t>(block - 1)];
    if (!count) {
      for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
        if (!span_.holds(x(n))) far.push_back(x(n));
      }
      return;
    }
    std::int64_t* in = per_block.data() + static_cast<std::size_t>(block - 1) * G;
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      if (span_.holds(x(n))) {
        ++in[static_cast<std::size_t>(segment_of(x(n)))];
      } else {
        far.push_back(x(n));
      }
    }
  });
  std::vector<std::int64_t> in_segment(G, 0);
  for (std::size_t i = 0; i < per_block.size(); ++i) in_segment[i % G] += per_block[i];
  bool any = false;
  for (std::size_t s = 0; s < G; ++s) {
    exact[s] = exact[s] != 0 || (count && segments_[s].steps + std::int64_t{1} > in_segment[s]) ? 1 : 0;
    any = any || exact[s] != 0;
  }
  if (any) {
    pool.parallel_blocks(x.extent(), snapshot_grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
      for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
        if (span_.holds(x(n)) && exact[static_cast<std::size_t>(segment_of(x(n)))] != 0) {
          own[static_cast<std::size_t>(block - 1)].push_back(x(n));
        }
      }
    });
  }
  // Distinct and increasing: the same whatever the blocks' order.
  std::vector<double> energies;
  for (const auto& in_block : own) energies.insert(energies.end(), in_block.begin(), in_block.end());
  std::sort(energies.begin(), energies.end());
  energies.erase(std::unique(energies.begin(), energies.end()), energies.end());
  return energies;
}

void NodeTerms::lay_nodes(Pool& pool, const BinlessState& b) {
  std::size_t G = segments_.size();
  std::vector<std::int32_t> steps = b.exact_terms ? std::vector<std::int32_t>(G, 0) : steps_by_bound(b);
  // Where one spacing for the whole span takes few nodes, it is laid instead: no segment to look up.
  const std::int64_t most = *std::max_element(steps.begin(), steps.end());
  if (!b.exact_terms &&
      most * static_cast<std::int64_t>(G) <= std::min<std::int64_t>(uniform_nodes, b.x_kn.view().flat().extent())) {
    steps.assign(1, static_cast<std::int32_t>(most * static_cast<std::int64_t>(G)));
    G = 1;
    width_ = span_.hi - span_.lo;
    segment_scale_ = 0.0;
    segments_.resize(1);
  }
  for (std::size_t s = 0; s < G; ++s) segments_[s].steps = steps[s];
  std::vector<char> exact(G, b.exact_terms ? 1 : 0);
  const std::vector<double> energies = own_energies(pool, b, exact);
  exact_ = static_cast<std::int32_t>(energies.size());

  auto next = energies.begin();
  const auto take = [&](Segment& seg, const auto& belongs) {
    seg = Segment{static_cast<std::int32_t>(x_.size()), 0, 0, 0.0, 0.0, 0.0};
    while (next != energies.end() && belongs(*next)) x_.push_back(*next++);
    seg.size = static_cast<std::int32_t>(x_.size()) - seg.first;
  };
  take(below_, [&](double e) { return e < span_.lo; });
  for (std::size_t s = 0; s < G; ++s) {
    Segment& seg = segments_[s];
    if (exact[s] != 0) {
      take(seg, [&](double e) { return e <= span_.hi && static_cast<std::size_t>(segment_of(e)) == s; });
      continue;
    }
    seg.first = static_cast<std::int32_t>(x_.size());
    seg.size = steps[s] + 1;
    seg.lo = span_.lo + static_cast<double>(s) * width_;
    seg.h = width_ / steps[s];
    seg.scale = width_ > 0.0 ? steps[s] / width_ : 0.0;
    for (std::int32_t i = 0; i <= steps[s]; ++i) x_.push_back(seg.lo + static_cast<double>(i) * seg.h);
  }
  take(above_, [](double) { return true; });
  if (x_.empty()) x_.push_back(span_.lo);
  x_.push_back(x_.back());
}

NodeTerms::Place NodeTerms::own_place(const Segment& seg, double x) const {
  Place p;
  const auto begin = x_.begin() + seg.first;
  const auto at = std::lower_bound(begin, begin + std::max(seg.size - 1, 0), x);
  p.m = std::min(static_cast<std::int32_t>(at - x_.begin()), count() - 2);
  p.w[0] = 1.0;
  return p;
}

std::pair<double, double> NodeTerms::weight(std::int32_t m, const std::optional<Weight>& u) const {
  if (!u) return {1.0, 0.0};
  return {std::exp((-u->beta * x(m) - log_d(m)) - u->log_total), mean_beta(m) - u->beta};
}

Array1<double> NodeTerms::weighted_terms(const std::vector<double>& shares, const std::optional<Weight>& u) const {
  // (u W'_j)' = u W'_j ((ln u)' + mean beta - beta_j). Blocks of nodes summed apart, combined in order.
  const auto S = static_cast<std::size_t>(S_);
  const std::int32_t count_of = blocks(count(), table_grain);
  std::vector<double> partial(S * static_cast<std::size_t>(count_of), 0.0);
  pool_->parallel_blocks(count(), table_grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    double* v = partial.data() + S * static_cast<std::size_t>(block - 1);
    for (auto m = static_cast<std::int32_t>(first - 1); m < last; ++m) {
      const double s0 = shares[2 * static_cast<std::size_t>(m)];
      const double s1 = shares[2 * static_cast<std::size_t>(m) + 1];
      if (s0 == 0.0 && s1 == 0.0) continue;
      const auto [value, rate] = weight(m, u);
      const double* t = e(m);
      // Terms outside the node's nonzero ones would add only zeros.
      const auto [lo, hi] = active_[static_cast<std::size_t>(m)];
      for (auto j = static_cast<std::size_t>(lo); j <= static_cast<std::size_t>(hi); ++j) {
        const double p = value * t[j];
        v[j] = v[j] + (s0 * p + s1 * (p * (rate + (mean_beta(m) - beta_[j]))));
      }
    }
  });
  Array1<double> v_s(S_);
  v_s.fill(0.0);
  for (std::int32_t block = 0; block < count_of; ++block) {
    const double* v = partial.data() + S * static_cast<std::size_t>(block);
    for (std::int32_t j = 1; j <= S_; ++j) v_s(j) = v_s(j) + v[j - 1];
  }
  return v_s;
}

std::vector<double> NodeTerms::influence_table(const Array1<double>& z_s, const std::optional<Weight>& u) const {
  std::vector<double> table(2 * static_cast<std::size_t>(count()));
  pool_->parallel_blocks(count(), table_grain, [&](std::int32_t, std::int64_t first, std::int64_t last) {
    for (auto m = static_cast<std::int32_t>(first - 1); m < last; ++m) {
      const auto [value, rate] = u ? weight(m, u) : std::pair<double, double>{0.0, 0.0};
      const double* t = e(m);
      double f = value;
      double d = value * rate;
      const auto [lo, hi] = active_[static_cast<std::size_t>(m)];
      for (std::int32_t j = lo; j <= hi; ++j) {
        const double g = z_s(j + 1) * t[j];
        f = f + g;
        d = d + g * (mean_beta(m) - beta_[static_cast<std::size_t>(j)]);
      }
      table[2 * static_cast<std::size_t>(m)] = f;
      table[2 * static_cast<std::size_t>(m) + 1] = d;
    }
  });
  return table;
}

std::vector<double> node_shares(Pool& pool, const BinlessState& b, const NodeTerms& nodes,
                                const SnapshotFactor& factor) {
  const View1<const double> x = b.x_kn.view().flat();
  const std::int32_t K = b.x_kn.extent(1);
  constexpr std::int64_t grain = std::int64_t{1} << 18;
  const std::int32_t count = blocks(x.extent(), grain);
  const auto width = 2 * static_cast<std::size_t>(nodes.count());
  std::vector<double> partial(width * static_cast<std::size_t>(count), 0.0);
  pool.parallel_blocks(x.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    double* share = partial.data() + width * static_cast<std::size_t>(block - 1);
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      if (b.count(n) == 0.0) continue;  // left out
      const double f = factor ? factor((n - 1) % K + 1, (n - 1) / K + 1) : 1.0;
      const NodeTerms::Place p = nodes.place(x(n));
      double* at = share + 2 * static_cast<std::ptrdiff_t>(p.m);
      for (std::int32_t i = 0; i < 4; ++i) at[i] = at[i] + f * p.w[i];
    }
  });
  std::vector<double> shares(width, 0.0);
  for (std::int32_t block = 0; block < count; ++block) {
    const double* share = partial.data() + width * static_cast<std::size_t>(block);
    for (std::size_t i = 0; i < width; ++i) shares[i] = shares[i] + share[i];
  }
  return shares;
}

}  // namespace vorpel::detail
