#include "thermodynamics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "binless.hpp"
#include "checks.hpp"
#include "density_of_states.hpp"
#include "engine.hpp"
#include "expectation.hpp"
#include "lag_jobs.hpp"
#include "series_inefficiency.hpp"
#include "textio/error.hpp"
#include "weights.hpp"

namespace vorpel {
namespace detail {

namespace {

// The influence of the free energies on f(beta) at one target: z over the bins and its mean zbar over
// each temperature's bins.
struct TargetInfluence {
  Array1<double> z_m;
  Array1<double> zbar_l;
};

// Job (k - 1) T + t: walker k's term N * var * g of the variance at target t, from its series
// s_n = z(m_kn) - zbar(l_kn), into term[job - 1]. The object and its series are reused for the next job.
class WalkerTermJob final : public LagJob {
 public:
  static constexpr std::int32_t bytes_per_value = 8;  // s_n_
  WalkerTermJob(View2<const std::uint8_t> m_kn, View2<const std::int32_t> l_kn,
                const std::vector<TargetInfluence>& targets, std::vector<double>& term)
      : m_kn_(m_kn), l_kn_(l_kn), targets_(&targets), term_(&term), s_n_(m_kn.extent(2)) {}

  void start(std::int32_t job) {
    const auto T = static_cast<std::int32_t>(targets_->size());
    job_ = job;
    k_ = (job - 1) / T + 1;
    at_ = &(*targets_)[static_cast<std::size_t>((job - 1) % T)];
  }

  // The series, formed while the walker's rows are read in blocks.
  void copy(std::int64_t first, std::int64_t last) override {
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      s_n_(n) = at_->z_m(m_kn_(k_, n)) - at_->zbar_l(l_kn_(k_, n));
    }
  }

  void prepare() override {
    const std::int32_t N = s_n_.extent();
    const double dN = static_cast<double>(N);
    double sum = 0.0;
    for (std::int32_t n = 1; n <= N; ++n) sum = sum + s_n_(n);
    const double mean = sum / dN;
    ss_ = 0.0;
    for (std::int32_t n = 1; n <= N; ++n) ss_ = ss_ + (s_n_(n) - mean) * (s_n_(n) - mean);
    // The inefficiency's mean and covariance sums are these, formed in the same order.
    g_.start(s_n_.view(), s_n_.view(), {sum, sum, ss_});
  }

  std::int32_t series_count() const override { return 1; }
  LagSeries& series(std::int32_t) override { return g_; }

  void finish() override {
    const double dN = static_cast<double>(s_n_.extent());
    (*term_)[static_cast<std::size_t>(job_ - 1)] = dN * ((ss_ / (dN - 1.0)) * g_.g());
  }

 private:
  View2<const std::uint8_t> m_kn_;
  View2<const std::int32_t> l_kn_;
  const std::vector<TargetInfluence>* targets_;
  std::vector<double>* term_;
  std::int32_t job_ = 0;
  std::int32_t k_ = 0;
  const TargetInfluence* at_ = nullptr;
  Array1<double> s_n_;
  double ss_ = 0.0;
  SeriesInefficiency g_;
};

}  // namespace

FreeEnergyCovariance::FreeEnergyCovariance(Pool& pool, View1<const double> beta_l, View1<const double> u_m,
                                           View1<const double> log_omega_m, View2<const std::uint8_t> m_kn,
                                           View2<const std::int32_t> l_kn)
    : pool_(&pool),
      beta_l_(beta_l),
      u_m_(u_m),
      log_omega_m_(log_omega_m),
      m_kn_(m_kn),
      l_kn_(l_kn),
      L_(beta_l.extent()),
      M_(u_m.extent()),
      p_lm_(beta_l.extent(), u_m.extent()),
      n_l_(beta_l.extent()),
      d_m_(u_m.extent()) {
  if (L_ == 0) return;
  logz_1_ = logpartition(beta_l_(1));

  // 1. Bin probabilities of every temperature, and its count of snapshots.
  Array1<double> p_m(M_);
  for (std::int32_t l = 1; l <= L_; ++l) {
    probabilities(beta_l_(l), p_m);
    for (std::int32_t m = 1; m <= M_; ++m) p_lm_(l, m) = p_m(m);
  }
  n_l_.fill(0.0);
  for (std::int32_t n = 1; n <= l_kn_.extent(2); ++n) {
    for (std::int32_t k = 1; k <= l_kn_.extent(1); ++k) n_l_(l_kn_(k, n)) += 1.0;
  }
  // 2. Expected count of every bin over the ladder, summed in increasing l.
  for (std::int32_t m = 1; m <= M_; ++m) {
    double d = 0.0;
    for (std::int32_t l = 1; l <= L_; ++l) d = d + n_l_(l) * p_lm_(l, m);
    d_m_(m) = d;
  }

  // 3. The information matrix D - P^T diag(n) P is singular along the log density of states shifted
  // by a constant; by the Woodbury identity its inverse needs B = diag(1/n_l) - P D^-1 P^T, singular
  // along (n_1, ..., n_L), the freedom to shift every f_l together. Fixing f_1 leaves the block of
  // temperatures 2..L, positive definite when the ladder's histograms overlap: factored once here
  // (Cholesky, B' = C C^T, C lower).
  const std::int32_t G = L_ - 1;
  chol_ = Array2<double>(G, G);
  for (std::int32_t i = 1; i <= G; ++i) {
    for (std::int32_t j = 1; j <= i; ++j) {
      double overlap = 0.0;
      for (std::int32_t m = 1; m <= M_; ++m) {
        if (d_m_(m) > 0.0) overlap = overlap + (p_lm_(i + 1, m) * p_lm_(j + 1, m)) / d_m_(m);
      }
      double sum = (i == j ? 1.0 / n_l_(i + 1) : 0.0) - overlap;
      for (std::int32_t q = 1; q < j; ++q) sum = sum - chol_(i, q) * chol_(j, q);
      if (i == j) {
        if (!(sum > 0.0) || !std::isfinite(sum)) {
          determined_ = false;
          return;
        }
        chol_(i, i) = std::sqrt(sum);
      } else {
        chol_(i, j) = sum / chol_(j, j);
      }
    }
  }
}

double FreeEnergyCovariance::logpartition(double beta) const {
  Array1<double> t_m(M_);
  for (std::int32_t m = 1; m <= M_; ++m) t_m(m) = log_omega_m_(m) - beta * u_m_(m);
  return log_sum(t_m);
}

void FreeEnergyCovariance::probabilities(double beta, View1<double> p_m) const {
  const double logz = logpartition(beta);
  for (std::int32_t m = 1; m <= M_; ++m) p_m(m) = std::exp((log_omega_m_(m) - beta * u_m_(m)) - logz);
}

bool FreeEnergyCovariance::influence(double beta, View1<double> z_m, double& f, bool& zero) const {
  // The solver's f_l is -logsum(t_l) shifted by -logsum(t_1): the same grouping gives its bits back.
  f = (-logpartition(beta)) - (-logz_1_);

  // Gradient of f(beta) - f_1 with respect to the log density of states: -(p(beta) - p_1); the sign
  // does not matter for the error.
  Array1<double> a_m(M_);
  probabilities(beta, a_m);
  zero = true;
  for (std::int32_t m = 1; m <= M_; ++m) {
    a_m(m) = a_m(m) - p_lm_(1, m);
    zero = zero && a_m(m) == 0.0;
  }
  if (zero || !determined_) return determined_;

  // z = D^-1 (a + P^T x) with B x = c = P D^-1 a, x_1 = 0: forward, then backward substitution.
  const std::int32_t G = L_ - 1;
  Array1<double> x(G);
  for (std::int32_t i = 1; i <= G; ++i) {
    double c = 0.0;
    for (std::int32_t m = 1; m <= M_; ++m) {
      if (d_m_(m) > 0.0) c = c + (p_lm_(i + 1, m) * a_m(m)) / d_m_(m);
    }
    for (std::int32_t q = 1; q < i; ++q) c = c - chol_(i, q) * x(q);
    x(i) = c / chol_(i, i);
  }
  for (std::int32_t i = G; i >= 1; --i) {
    double y = x(i);
    for (std::int32_t q = i + 1; q <= G; ++q) y = y - chol_(q, i) * x(q);
    x(i) = y / chol_(i, i);
  }
  for (std::int32_t m = 1; m <= M_; ++m) {
    double t = a_m(m);
    for (std::int32_t i = 1; i <= G; ++i) t = t + p_lm_(i + 1, m) * x(i);
    // A bin no sample is expected in: 0 unless the target needs it, then +Inf.
    z_m(m) = t == 0.0 ? 0.0 : t / d_m_(m);
  }
  return true;
}

double FreeEnergyCovariance::uncorrelated_error(double beta) const {
  if (L_ == 0) return std::numeric_limits<double>::quiet_NaN();
  Array1<double> z_m(M_);
  double f = 0.0;
  bool zero = false;
  if (!influence(beta, z_m, f, zero)) return std::numeric_limits<double>::infinity();
  if (zero) return 0.0;
  Array1<double> a_m(M_);
  probabilities(beta, a_m);
  double var = 0.0;
  for (std::int32_t m = 1; m <= M_; ++m) var = var + (a_m(m) - p_lm_(1, m)) * z_m(m);
  return std::sqrt(var);
}

Estimate FreeEnergyCovariance::relative(double beta) const { return relative(std::vector<double>{beta}).front(); }

std::vector<Estimate> FreeEnergyCovariance::relative(const std::vector<double>& betas) const {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Estimate> out(betas.size(), Estimate{nan, nan});
  if (L_ == 0) return out;
  // The targets whose error needs the walkers' series: z, and zbar_l, the mean of z over temperature
  // l's bins, so that s_kn = z(m_kn) - zbar(l_kn) has mean 0 under the model at every temperature.
  std::vector<TargetInfluence> targets;
  std::vector<std::size_t> target_of;
  for (std::size_t t = 0; t < betas.size(); ++t) {
    TargetInfluence i{Array1<double>(M_), Array1<double>(L_)};
    double f = 0.0;
    bool zero = false;
    const bool determined = influence(betas[t], i.z_m, f, zero);
    out[t] = {f, determined ? 0.0 : std::numeric_limits<double>::infinity()};
    if (!determined || zero) continue;
    for (std::int32_t l = 1; l <= L_; ++l) {
      double z = 0.0;
      for (std::int32_t m = 1; m <= M_; ++m) z = z + i.z_m(m) * p_lm_(l, m);
      i.zbar_l(l) = z;
    }
    targets.push_back(std::move(i));
    target_of.push_back(t);
  }
  if (targets.empty()) return out;
  // Var = sum over walkers of N * var_k * g_k: every walker's term at every target computed apart as
  // lag jobs (a walker's targets neighbours, so a gang copies one walker's rows), each into its own
  // slot, and summed in increasing k.
  const std::int32_t K = m_kn_.extent(1);
  const auto T = static_cast<std::int32_t>(targets.size());
  std::vector<double> term(static_cast<std::size_t>(K) * static_cast<std::size_t>(T));
  run_lag_jobs(*pool_, K * T, m_kn_.extent(2), [&] { return WalkerTermJob(m_kn_, l_kn_, targets, term); });
  for (std::int32_t t = 0; t < T; ++t) {
    double var = 0.0;
    for (std::int32_t k = 0; k < K; ++k) var = var + term[static_cast<std::size_t>(k * T + t)];
    out[target_of[static_cast<std::size_t>(t)]].error = std::sqrt(var);
  }
  return out;
}

namespace {

FreeEnergyCovariance covariance(const Analysis& analysis, View2<const std::int32_t> l_kn) {
  const State& s = state_of(analysis);
  const std::size_t snapshots = static_cast<std::size_t>(s.k) * static_cast<std::size_t>(s.n);
  if (l_kn.size() < snapshots) {
    throw textio::RunTimeError("l_kn holds " + std::to_string(l_kn.size()) +
                               " values, fewer than K*N = " + std::to_string(snapshots));
  }
  const View2<const std::int32_t> l_used(l_kn.data(), s.k, s.n);
  check_index_range(pool_of(analysis), l_used.flat(), 1, s.l, "Temperature index", "l_kn",
                    std::source_location::current());
  return FreeEnergyCovariance(pool_of(analysis), s.beta_l.view(), s.u_m.view(), s.log_omega_m.view(), s.m_kn.view(),
                              l_used);
}

}  // namespace
}  // namespace detail

Thermodynamics compute_thermodynamics(const Analysis& analysis, double target_beta, View2<const double> u_kn,
                                      View2<const std::int32_t> l_kn) {
  const detail::State& s = detail::state_of(analysis);
  const std::int32_t K = s.k;
  const std::int32_t N = s.n;
  detail::check_covers(u_kn, K, N, "u_kn");
  if (s.estimator == Estimator::binless) {
    detail::check_target_beta(target_beta, true);
    return detail::binless_thermodynamics(detail::pool_of(analysis), detail::progress_of(analysis), s,
                                          *detail::Engine::of(analysis).binless_weights_at(target_beta), target_beta);
  }
  detail::check_target_beta(target_beta, true);
  Thermodynamics t;
  // <U> from the energies less the lowest bin's centre, which moves with them: the histogram ratio's
  // error of U itself would change with the energies' origin (by 50 times for a shift of -1000 on a
  // wide ladder), since each of its three inefficiencies does.
  const double origin = s.u_m.extent() > 0 ? s.u_m(1) : 0.0;
  const Estimate energy =
      detail::expectation(detail::pool_of(analysis), detail::progress_of(analysis), s,
                          detail::Engine::of(analysis).weights_at(target_beta), u_kn, std::nullopt, origin);
  t.energy = {energy.value + origin, energy.error};

  // C_v/k_B = beta^2 <(U - Ubar)^2> with Ubar = <U> held fixed: the same value as beta^2 (<U^2> -
  // <U>^2) for this ratio estimator, without the cancellation, and since its derivative in Ubar
  // vanishes at Ubar = <U>, its first-order error is that of the expectation of (U - Ubar)^2.
  // The squared deviations are formed as the expectation copies each row, not stored K by N.
  const Estimate spread =
      detail::expectation(detail::pool_of(analysis), detail::progress_of(analysis), s,
                          detail::Engine::of(analysis).weights_at(target_beta), u_kn, t.energy.value);
  const double beta2 = target_beta * target_beta;
  t.heat_capacity = {beta2 * spread.value, beta2 * spread.error};
  t.free_energy = detail::covariance(analysis, l_kn).relative(target_beta);
  return t;
}

Estimate compute_relative_free_energy(const Analysis& analysis, double target_beta, View2<const std::int32_t> l_kn) {
  const detail::State& s = detail::state_of(analysis);
  if (s.estimator == Estimator::binless) {
    detail::check_target_beta(target_beta, true);
    return detail::binless_free_energy(detail::pool_of(analysis), s,
                                       *detail::Engine::of(analysis).binless_weights_at(target_beta), target_beta);
  }
  return detail::covariance(analysis, l_kn).relative(target_beta);
}

void compute_free_energy_errors(const Analysis& analysis, View2<const std::int32_t> l_kn, View1<double> df_l_out) {
  const detail::State& s = detail::state_of(analysis);
  if (df_l_out.extent() < s.l) {
    throw textio::RunTimeError("The free-energy error array holds " + std::to_string(df_l_out.extent()) +
                               " values, fewer than L = " + std::to_string(s.l));
  }
  if (s.estimator == Estimator::binless) {
    detail::binless_free_energy_errors(detail::pool_of(analysis), s, df_l_out, detail::progress_of(analysis));
    return;
  }
  const std::vector<Estimate> relative =
      detail::covariance(analysis, l_kn).relative(std::vector<double>(s.beta_l.data(), s.beta_l.data() + s.l));
  for (std::int32_t l = 1; l <= s.l; ++l) df_l_out(l) = relative[static_cast<std::size_t>(l - 1)].error;
}

Peak find_peak(std::span<const double> x, std::span<const double> y) {
  Peak p;
  const std::size_t n = std::min(x.size(), y.size());
  std::size_t top = n;
  for (std::size_t j = 0; j < n; ++j) {
    if (std::isfinite(y[j]) && (top == n || y[j] > y[top])) top = j;
  }
  if (top == n) return p;
  p.location = x[top];
  p.height = y[top];
  if (top > 0 && top + 1 < n && std::isfinite(y[top - 1]) && std::isfinite(y[top + 1])) {
    // Vertex of the parabola through three points (Newton's divided differences).
    const double x0 = x[top - 1], x1 = x[top], x2 = x[top + 1];
    const double d01 = (y[top] - y[top - 1]) / (x1 - x0);
    const double d12 = (y[top + 1] - y[top]) / (x2 - x1);
    const double curvature = (d12 - d01) / (x2 - x0);
    if (curvature < 0.0) {
      const double vertex = 0.5 * (x0 + x1) - d01 / (2.0 * curvature);
      p.location = vertex;
      p.height = y[top - 1] + d01 * (vertex - x0) + curvature * (vertex - x0) * (vertex - x1);
    }
    p.inside = true;
  }
  const double half = 0.5 * p.height;
  // The crossing between samples j and j + step, where y falls below half going away from the top.
  const auto crossing = [&](std::ptrdiff_t step) {
    for (auto j = static_cast<std::ptrdiff_t>(top); j + step >= 0 && j + step < static_cast<std::ptrdiff_t>(n);
         j += step) {
      const double a = y[static_cast<std::size_t>(j)];
      const double b = y[static_cast<std::size_t>(j + step)];
      if (b < half) {
        const double xa = x[static_cast<std::size_t>(j)];
        const double xb = x[static_cast<std::size_t>(j + step)];
        return xa + (half - a) * (xb - xa) / (b - a);
      }
    }
    return std::numeric_limits<double>::quiet_NaN();
  };
  p.fwhm = std::fabs(crossing(1) - crossing(-1));
  return p;
}

}  // namespace vorpel
