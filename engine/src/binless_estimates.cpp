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

}  // namespace

std::pair<double, double> weighted_sums(Pool& pool, View2<const double> w_kn, View2<const double> a_kn,
                                        std::optional<double> centre, double origin) {
  const std::int32_t K = w_kn.extent(1);
  const std::int64_t grain = pass_grain(1);
  const std::int32_t count = blocks(static_cast<std::int64_t>(w_kn.size()), grain);
  std::vector<std::pair<double, double>> partial(static_cast<std::size_t>(count));
  pool.parallel_blocks(
      static_cast<std::int64_t>(w_kn.size()), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
        double x = 0.0;
        double y = 0.0;
        for (std::int64_t j = first; j <= last; ++j) {
          const auto k = static_cast<std::int32_t>((j - 1) % K) + 1;
          const auto n = static_cast<std::int32_t>((j - 1) / K) + 1;
          const double a = centre ? (a_kn(k, n) - *centre) * (a_kn(k, n) - *centre) : a_kn(k, n) - origin;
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

Estimate binless_expectation(Pool& pool, const Progress& progress, const State& s, const BinlessWeights& w,
                             View2<const double> a_kn, std::optional<double> centre, double origin) {
  const std::int32_t K = s.k;
  const std::int32_t N = s.n;
  detail::check_covers(a_kn, K, N, "a_kn");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (K == 0 || N == 0) return {nan, nan};
  const View2<const double> w_kn = w.w_kn.view();
  const auto [X, Y] = weighted_sums(pool, w_kn, a_kn, centre, origin);
  const double A = X / Y;
  if (s.values_only) return {A, nan};
  const auto value = [&](std::int32_t k, std::int32_t n) {
    return centre ? (a_kn(k, n) - *centre) * (a_kn(k, n) - *centre) : a_kn(k, n) - origin;
  };
  // Influence of a snapshot on the ratio, times Y: the linearised series (a - A) w plus the part that
  // comes through the solved free energies, z . W'(x) with v_j = sum of (a - A) w W'_j, less its mean
  // under the snapshot's temperature, as for f(target). The free energies' equations act as control
  // variates: without that part the errors of <U> and C_v/k_B come out 1.2-1.5 times too large.
  const BinlessState& b = s.binless;
  Array1<double> z_s;
  std::vector<double> hbar_l;
  const NodeTerms nodes(pool, b);
  const std::vector<double> shares =
      node_shares(pool, b, nodes, [&](std::int32_t k, std::int32_t n) { return (value(k, n) - A) * w_kn(k, n); });
  if (!binless_influence(s, nodes.weighted_terms(shares, std::nullopt), z_s, hbar_l)) {
    return {A, std::numeric_limits<double>::infinity()};
  }
  const std::vector<double> g_m = nodes.influence_table(z_s, std::nullopt);
  const SeriesFill fill = [&](std::int32_t k, std::int64_t first, std::int64_t last, double* out) {
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      const double g = NodeTerms::at(nodes.place(b.x_kn(k, n)), g_m.data());
      out[n - 1] = ((value(k, n) - A) * w_kn(k, n) + g) - hbar_l[static_cast<std::size_t>(b.l_kn(k, n))];
    }
    zero_left_out(b, k, first, last, out);
  };
  const double var = walker_variance(pool, progress, "expectation", K, N, fill);
  return {A, std::sqrt(var) / Y};
}

std::optional<Estimate> binless_free_energy_value(const State& s, const BinlessWeights& w, double target_beta,
                                                  double& value) {
  const BinlessState& b = s.binless;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (s.l == 0 || b.sampled.empty()) return Estimate{nan, nan};
  if (target_beta == s.beta_l(1)) return Estimate{0.0, 0.0};  // f_1 - f_1 in every sample: no rounding noise
  const std::int32_t S = b.n_s.extent();
  // At a sampled temperature the solved f'_j itself; elsewhere -ln of the weights' total.
  double f_x = -w.log_total;
  for (std::int32_t j = 1; j <= S; ++j) {
    if (b.beta_s(j) == target_beta) f_x = b.log_c_s(j) - std::log(b.n_s(j));
  }
  value = (f_x - b.f_x_1) + (target_beta - s.beta_l(1)) * b.origin;
  if (s.values_only) return Estimate{value, nan};
  return std::nullopt;
}

Estimate binless_free_energy(Pool& pool, const State& s, const BinlessWeights& w, double target_beta) {
  double value = 0.0;
  if (const std::optional<Estimate> whole = binless_free_energy_value(s, w, target_beta, value)) return *whole;
  return {value, std::sqrt(binless_free_energy_variances(pool, s, {{target_beta, w.log_total}}).front())};
}

}  // namespace vorpel::detail
