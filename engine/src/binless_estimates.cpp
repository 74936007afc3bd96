#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "binless.hpp"
#include "binless_passes.hpp"
#include "checks.hpp"
#include "lag_jobs.hpp"
#include "series_inefficiency.hpp"
#include "textio/error.hpp"

namespace vorpel::detail {
namespace {

// Walker k's term N var_k g_k of a variance, from its series centred on its own mean (so the lag sums
// lose no digits to a large mean), into term_k(k). The object and its series are reused.
class WalkerVarianceJob final : public LagJob {
 public:
  static constexpr std::int32_t bytes_per_value = 8;
  WalkerVarianceJob(std::int32_t N, const SeriesFill& fill, std::vector<double>& term_k)
      : fill_(&fill), term_k_(&term_k), s_n_(N) {}

  void start(std::int32_t k) { k_ = k; }
  void copy(std::int64_t first, std::int64_t last) override { (*fill_)(k_, first, last, s_n_.data()); }

  void prepare() override {
    const std::int32_t N = s_n_.extent();
    double sum = 0.0;
    for (std::int32_t n = 1; n <= N; ++n) sum = sum + s_n_(n);
    const double mean = sum / static_cast<double>(N);
    double centred = 0.0;
    ss_ = 0.0;
    for (std::int32_t n = 1; n <= N; ++n) {
      s_n_(n) = s_n_(n) - mean;
      centred = centred + s_n_(n);
      ss_ = ss_ + s_n_(n) * s_n_(n);
    }
    g_.start(s_n_.view(), s_n_.view(), {centred, centred, ss_});
  }

  std::int32_t series_count() const override { return 1; }
  LagSeries& series(std::int32_t) override { return g_; }

  void finish() override {
    const double dN = static_cast<double>(s_n_.extent());
    (*term_k_)[static_cast<std::size_t>(k_ - 1)] = dN * ((ss_ / (dN - 1.0)) * g_.g());
  }

 private:
  const SeriesFill* fill_;
  std::vector<double>* term_k_;
  std::int32_t k_ = 0;
  Array1<double> s_n_;
  double ss_ = 0.0;
  SeriesInefficiency g_;
};

}  // namespace

std::vector<double> series_terms(Pool& pool, const Progress& progress, std::string_view stage, std::int32_t jobs,
                                 std::int32_t N, const SeriesFill& fill) {
  std::vector<double> term(static_cast<std::size_t>(jobs));
  JobProgress done(progress, stage, jobs);
  run_lag_jobs(
      pool, jobs, N, [&] { return WalkerVarianceJob(N, fill, term); }, &done);
  done.end();
  return term;
}

namespace {

// Sum over walkers (in increasing k) of N var_k g_k of the series that fill forms.
double walker_variance(Pool& pool, const Progress& progress, std::string_view stage, std::int32_t K, std::int32_t N,
                       const SeriesFill& fill) {
  double var = 0.0;
  for (const double t : series_terms(pool, progress, stage, K, N, fill)) var = var + t;
  return var;
}

// Sums over every snapshot of w_n a_n and of w_n, in blocks combined in order.
std::pair<double, double> weighted_sums(Pool& pool, View2<const double> w_kn, View2<const double> a_kn,
                                        std::optional<double> centre) {
  const std::int32_t K = w_kn.extent(1);
  const std::int64_t grain = pass_grain(1);
  const std::int32_t count = blocks(static_cast<std::int64_t>(w_kn.size()), grain);
  std::vector<std::pair<double, double>> partial(static_cast<std::size_t>(count));
  pool.parallel_blocks(static_cast<std::int64_t>(w_kn.size()), grain,
                       [&](std::int32_t block, std::int64_t first, std::int64_t last) {
                         double x = 0.0;
                         double y = 0.0;
                         for (std::int64_t j = first; j <= last; ++j) {
                           const auto k = static_cast<std::int32_t>((j - 1) % K) + 1;
                           const auto n = static_cast<std::int32_t>((j - 1) / K) + 1;
                           const double a = centre ? (a_kn(k, n) - *centre) * (a_kn(k, n) - *centre) : a_kn(k, n);
                           const double w = w_kn.data()[j - 1];
                           x = x + w * a;
                           y = y + w;
                         }
                         partial[static_cast<std::size_t>(block - 1)] = {x, y};
                       });
  double X = 0.0;
  double Y = 0.0;
  for (const auto& [x, y] : partial) {
    X = X + x;
    Y = Y + y;
  }
  return {X, Y};
}

}  // namespace

BinlessWeights binless_weights(Pool& pool, const State& s, double target_beta) {
  const BinlessState& b = s.binless;
  BinlessWeights w{Array2<double>(s.k, s.n), log_partition(pool, b, target_beta).log_total};
  const View1<const double> x = b.x_kn.view().flat();
  const View1<const double> log_d = b.log_d_kn.view().flat();
  const View1<double> out = w.w_kn.view().flat();
  pool.parallel_blocks(x.extent(), pass_grain(1), [&](std::int32_t, std::int64_t first, std::int64_t last) {
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      const double c = b.count(n);
      out(n) = c == 0.0 ? 0.0 : c * std::exp((-target_beta * x(n) - log_d(n)) - w.log_total);
    }
  });
  return w;
}

}  // namespace vorpel::detail

namespace vorpel::detail {
namespace {

// Snapshot n of walker k's factor on its weight.
using SnapshotFactor = std::function<double(std::int32_t k, std::int32_t n)>;

// v_j = sum over snapshots of w_n W'_jn (times factor(k, n) when given), in blocks combined in order.
Array1<double> weighted_terms(Pool& pool, const BinlessState& b, const BinlessWeights& w,
                              const SnapshotFactor& factor = {}) {
  const std::int32_t S = b.n_s.extent();
  const View1<const double> x = b.x_kn.view().flat();
  const View1<const double> w_flat = w.w_kn.view().flat();
  const std::int64_t grain = pass_grain(S);
  const std::int32_t count = blocks(x.extent(), grain);
  std::vector<double> partial(static_cast<std::size_t>(count) * static_cast<std::size_t>(S), 0.0);
  pool.parallel_blocks(x.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    std::vector<double> v(static_cast<std::size_t>(S), 0.0);  // the thread's own: blocks' sums share lines
    SnapshotTerms terms(b);
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      terms.at(x(n));
      const double* e = terms.e();
      const double wn =
          factor ? w_flat(n) * factor((n - 1) % b.x_kn.extent(1) + 1, (n - 1) / b.x_kn.extent(1) + 1) : w_flat(n);
      for (std::int32_t j = terms.first(); j <= terms.last(); ++j) v[j] = v[j] + wn * e[j];
    }
    std::copy(v.begin(), v.end(), partial.begin() + static_cast<std::ptrdiff_t>(block - 1) * S);
  });
  Array1<double> v_s(S);
  v_s.fill(0.0);
  for (std::int32_t block = 0; block < count; ++block) {
    for (std::int32_t j = 1; j <= S; ++j) {
      v_s(j) = v_s(j) + partial[static_cast<std::size_t>(block) * static_cast<std::size_t>(S) + (j - 1)];
    }
  }
  return v_s;
}

// z = H^-1 v over the sampled temperatures but the first (z_1 = 0); false if H is singular.
bool influence_weights(const BinlessState& b, const Array1<double>& v_s, Array1<double>& z_s) {
  const std::int32_t S = v_s.extent();
  z_s = Array1<double>(S);
  z_s.fill(0.0);
  for (std::int32_t i = 2; i <= S; ++i) {
    double t = 0.0;
    for (std::int32_t j = 2; j <= S; ++j) t = t + b.hinv_ss(i - 1, j - 1) * v_s(j);
    if (!std::isfinite(t)) return false;
    z_s(i) = t;
  }
  return true;
}

}  // namespace

bool binless_influence(const State& s, const Array1<double>& v_s, Array1<double>& z_s, std::vector<double>& hbar_l) {
  const BinlessState& b = s.binless;
  if (!influence_weights(b, v_s, z_s)) return false;
  const std::int32_t S = b.n_s.extent();
  hbar_l.assign(static_cast<std::size_t>(s.l) + 1, 0.0);
  for (std::int32_t j = 1; j <= S; ++j) {
    double qz = 0.0;
    for (std::int32_t m = 1; m <= S; ++m) qz = qz + b.q_ss(j, m) * z_s(m);
    hbar_l[static_cast<std::size_t>(b.sampled[static_cast<std::size_t>(j - 1)])] = (v_s(j) + qz) / b.n_s(j);
  }
  return true;
}

namespace {

// W'_j at B + 1 equally spaced energies x_m = m h over [0, largest x]. The expectations' free-energy
// part interpolates W' linearly between them: it is smooth on the scale of an energy distribution's
// width, far above h, so the interpolation is within about 10^-6 of it, and it costs no exponential
// per snapshot. (That part of the influence only scales the error.)
class NodeTerms {
 public:
  static constexpr std::int32_t nodes = 16384;

  NodeTerms(Pool& pool, const BinlessState& b) : S_(b.n_s.extent()), e_((nodes + 1) * static_cast<std::size_t>(S_)) {
    const View1<const double> x = b.x_kn.view().flat();
    constexpr std::int64_t grain = std::int64_t{1} << 18;
    std::vector<double> largest(static_cast<std::size_t>(blocks(x.extent(), grain)), 0.0);
    pool.parallel_blocks(x.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
      double m = 0.0;
      for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) m = std::max(m, x(n));
      largest[static_cast<std::size_t>(block - 1)] = m;
    });
    const double top = largest.empty() ? 0.0 : *std::max_element(largest.begin(), largest.end());
    scale_ = top > 0.0 ? nodes / top : 0.0;
    SnapshotTerms terms(b);
    for (std::int32_t m = 0; m <= nodes; ++m) {
      terms.at(top > 0.0 ? static_cast<double>(m) / scale_ : 0.0);
      std::copy(terms.e(), terms.e() + S_, e_.begin() + static_cast<std::ptrdiff_t>(m) * S_);
    }
  }

  // The node below x and x's fraction of the way to the next.
  std::pair<std::int32_t, double> place(double x) const {
    const double t = x * scale_;
    const std::int32_t m = std::min(static_cast<std::int32_t>(t), nodes - 1);
    return {m, t - static_cast<double>(m)};
  }
  const double* e(std::int32_t m) const { return e_.data() + static_cast<std::ptrdiff_t>(m) * S_; }

 private:
  std::int32_t S_;
  double scale_ = 0.0;
  std::vector<double> e_;
};

// c_j = sum over snapshots of factor(k, n) w_n W'_j(x_n) with W' interpolated between the nodes: each
// snapshot's share goes to its two nodes, summed in blocks combined in order.
Array1<double> node_weighted_terms(Pool& pool, const BinlessState& b, const BinlessWeights& w, const NodeTerms& t,
                                   const SnapshotFactor& factor) {
  const std::int32_t S = b.n_s.extent();
  const View1<const double> x = b.x_kn.view().flat();
  const View1<const double> w_flat = w.w_kn.view().flat();
  const std::int32_t K = b.x_kn.extent(1);
  constexpr std::int64_t grain = std::int64_t{1} << 18;
  const std::int32_t count = blocks(x.extent(), grain);
  const auto width = static_cast<std::size_t>(NodeTerms::nodes) + 1;
  std::vector<double> partial(width * static_cast<std::size_t>(count), 0.0);
  pool.parallel_blocks(x.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    double* share = partial.data() + width * static_cast<std::size_t>(block - 1);
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      const double s = w_flat(n) * factor((n - 1) % K + 1, (n - 1) / K + 1);
      const auto [m, f] = t.place(x(n));
      share[m] = share[m] + s * (1.0 - f);
      share[m + 1] = share[m + 1] + s * f;
    }
  });
  Array1<double> c_s(S);
  c_s.fill(0.0);
  for (std::size_t m = 0; m < width; ++m) {
    double total = 0.0;
    for (std::int32_t block = 0; block < count; ++block)
      total = total + partial[width * static_cast<std::size_t>(block) + m];
    const double* e = t.e(static_cast<std::int32_t>(m));
    for (std::int32_t j = 1; j <= S; ++j) c_s(j) = c_s(j) + total * e[j - 1];
  }
  return c_s;
}

}  // namespace

Estimate binless_expectation(Pool& pool, const Progress& progress, const State& s, const BinlessWeights& w,
                             View2<const double> a_kn, std::optional<double> centre) {
  const std::int32_t K = s.k;
  const std::int32_t N = s.n;
  detail::check_covers(a_kn, K, N, "a_kn");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (K == 0 || N == 0) return {nan, nan};
  const View2<const double> w_kn = w.w_kn.view();
  const auto [X, Y] = weighted_sums(pool, w_kn, a_kn, centre);
  const double A = X / Y;
  if (s.values_only) return {A, nan};
  const auto value = [&](std::int32_t k, std::int32_t n) {
    return centre ? (a_kn(k, n) - *centre) * (a_kn(k, n) - *centre) : a_kn(k, n);
  };
  // Influence of a snapshot on the ratio, times Y: the linearised series (a - A) w plus the part that
  // comes through the solved free energies, z . W'(x) with v_j = sum of (a - A) w W'_j, less its mean
  // under the snapshot's temperature, as for f(target). The free energies' equations act as control
  // variates: without that part the errors of <U> and C_v/k_B come out 1.2-1.5 times too large.
  const BinlessState& b = s.binless;
  Array1<double> z_s;
  std::vector<double> hbar_l;
  const NodeTerms nodes(pool, b);
  const Array1<double> v_s =
      node_weighted_terms(pool, b, w, nodes, [&](std::int32_t k, std::int32_t n) { return value(k, n) - A; });
  if (!binless_influence(s, v_s, z_s, hbar_l)) return {A, std::numeric_limits<double>::infinity()};
  // z . W' at every node, interpolated for each snapshot.
  std::vector<double> g_m(static_cast<std::size_t>(NodeTerms::nodes) + 1, 0.0);
  for (std::int32_t m = 0; m <= NodeTerms::nodes; ++m) {
    double g = 0.0;
    for (std::int32_t j = 1; j <= z_s.extent(); ++j) g = g + z_s(j) * nodes.e(m)[j - 1];
    g_m[static_cast<std::size_t>(m)] = g;
  }
  const SeriesFill fill = [&](std::int32_t k, std::int64_t first, std::int64_t last, double* out) {
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      const auto [m, f] = nodes.place(b.x_kn(k, n));
      const double g = g_m[static_cast<std::size_t>(m)] * (1.0 - f) + g_m[static_cast<std::size_t>(m) + 1] * f;
      out[n - 1] = ((value(k, n) - A) * w_kn(k, n) + g) - hbar_l[static_cast<std::size_t>(b.l_kn(k, n))];
    }
  };
  const double var = walker_variance(pool, progress, "expectation", K, N, fill);
  return {A, std::sqrt(var) / Y};
}

Estimate binless_free_energy(Pool& pool, const State& s, const BinlessWeights& w, double target_beta) {
  const BinlessState& b = s.binless;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (s.l == 0 || b.sampled.empty()) return {nan, nan};
  if (target_beta == s.beta_l(1)) return {0.0, 0.0};  // f_1 - f_1 in every sample: no rounding noise as error
  const std::int32_t S = b.n_s.extent();
  // At a sampled temperature the solved f'_j itself; elsewhere -ln of the weights' total.
  double f_x = -w.log_total;
  for (std::int32_t j = 1; j <= S; ++j) {
    if (b.beta_s(j) == target_beta) f_x = b.log_c_s(j) - std::log(b.n_s(j));
  }
  const double value = (f_x - b.f_x_1) + (target_beta - s.beta_l(1)) * b.origin;
  if (s.values_only) return {value, nan};

  // Influence of a snapshot: h(x) = w(x) + z . W'(x), less its mean under the snapshot's temperature,
  // hbar_j = (v_j + (Q z)_j) / N_j (docs/binless.md).
  Array1<double> z_s;
  std::vector<double> hbar_l;
  if (!binless_influence(s, weighted_terms(pool, b, w), z_s, hbar_l)) {
    return {value, std::numeric_limits<double>::infinity()};
  }
  const SeriesFill fill = [&](std::int32_t k, std::int64_t first, std::int64_t last, double* out) {
    SnapshotTerms terms(b);
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      terms.at(b.x_kn(k, n));
      const double* e = terms.e();
      double h = w.w_kn(k, n);
      for (std::int32_t j = terms.first(); j <= terms.last(); ++j) h = h + z_s(j + 1) * e[j];
      out[n - 1] = h - hbar_l[static_cast<std::size_t>(b.l_kn(k, n))];
    }
  };
  const double var = walker_variance(pool, Progress::none(), "free energy", s.k, s.n, fill);
  return {value, std::sqrt(var)};
}

Thermodynamics binless_thermodynamics(Pool& pool, const Progress& progress, const State& s, const BinlessWeights& w,
                                      double target_beta) {
  const BinlessState& b = s.binless;
  Thermodynamics t;
  // On the energies x: <U> = <x> + origin, and the spread about <x> is that about <U>.
  const Estimate energy = binless_expectation(pool, progress, s, w, b.x_kn.view());
  t.energy = {energy.value + b.origin, energy.error};
  const Estimate spread = binless_expectation(pool, progress, s, w, b.x_kn.view(), energy.value);
  const double beta2 = target_beta * target_beta;
  t.heat_capacity = {beta2 * spread.value, beta2 * spread.error};
  t.free_energy = binless_free_energy(pool, s, w, target_beta);
  return t;
}

}  // namespace vorpel::detail
