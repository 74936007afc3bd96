#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checks.hpp"
#include "expectation.hpp"
#include "lag_jobs.hpp"
#include "series_inefficiency.hpp"
#include "textio/error.hpp"
#include "weights.hpp"

namespace vorpel::detail {
namespace {

// One replica's contribution to the five accumulators.
struct ExpectationTerms {
  double xbar = 0.0;
  double ybar = 0.0;
  double s_xx = 0.0;  // g_xx * (var_x / N)
  double s_yy = 0.0;  // g_yy * (var_y / N)
  double s_xy = 0.0;  // g_xy * (cov / N), g_xy clamped
};

// The terms of one replica k from its N observable values a_kn(k, :) and its weights in snapshot order,
// into terms_k(k). A snapshot's weight is the weight of its energy bin m_kn(k, n), so the
// job reads it through the bin: the same double, from a byte. Depends on nothing but the replica's
// values, so replicas may be computed in any order and combined in replica order. The object and its
// series are reused for the next replica.
class ExpectationJob final : public LagJob {
 public:
  static constexpr std::int32_t bytes_per_value = 9;  // x_ and m_n_
  ExpectationJob(View2<const double> a_kn, std::optional<double> centre, double origin, View2<const std::uint8_t> m_kn,
                 const WeightTable& table, std::vector<ExpectationTerms>& terms_k)
      : a_kn_(a_kn),
        centre_(centre),
        origin_(origin),
        m_kn_(m_kn),
        table_(&table),
        terms_k_(&terms_k),
        x_(m_kn.extent(2)),
        m_n_(m_kn.extent(2)) {}

  void start(std::int32_t k) { k_ = k; }

  // The observable (or its squared deviation from the centre) and the energy bins, contiguous.
  void copy(std::int64_t first, std::int64_t last) override {
    const View1<const double> a = a_kn_.row(k_);  // a_kn may be wider than N
    const View1<const std::uint8_t> m = m_kn_.row(k_);
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      m_n_(n) = m(n);
    }
    if (centre_) {
      const double c = *centre_;
      for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) x_(n) = (a(n) - c) * (a(n) - c);
    } else {
      for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) x_(n) = a(n) - origin_;
    }
  }

  void prepare() override {
    const std::int32_t N = x_.extent();
    const double dN = static_cast<double>(N);
    const BinnedSeries y{m_n_.data(), table_->data()};  // y[n - 1] is y_n

    // 1. Series: numerator a * w (in place of the copied a) and denominator w.
    // 2. Means; every sum from 0.0 in increasing n (sums in one loop are still each in that order).
    double sum_x = 0.0;
    double sum_y = 0.0;
    for (std::int32_t n = 1; n <= N; ++n) {
      x_(n) = x_(n) * y[n - 1];
      sum_x = sum_x + x_(n);
      sum_y = sum_y + y[n - 1];
    }
    xbar_ = sum_x / dN;
    ybar_ = sum_y / dN;

    // 3. Sample moments with the exact double divisor N - 1.
    double sxx = 0.0;
    double sxy = 0.0;
    double syy = 0.0;
    for (std::int32_t n = 1; n <= N; ++n) {
      const double yn = y[n - 1];
      sxx = sxx + (x_(n) - xbar_) * (x_(n) - xbar_);
      sxy = sxy + (x_(n) - xbar_) * (yn - ybar_);
      syy = syy + (yn - ybar_) * (yn - ybar_);
    }
    const double divisor = dN - 1.0;
    var_x_ = sxx / divisor;
    cov_ = sxy / divisor;
    var_y_ = syy / divisor;

    // 4. Inefficiencies of (x, x), (x, y) and (y, y), computed side by side. Their means and covariance
    // sums are the sums above, formed in the same order.
    g_.start(x_.view(), y, {sum_x, sum_x, sxx}, {sum_x, sum_y, sxy}, {sum_y, sum_y, syy});
  }

  std::int32_t series_count() const override { return 1; }
  LagSeries& series(std::int32_t) override { return g_; }

  void finish() override {
    const double g_xx = g_.g_xx();
    double g_xy = g_.g_xy();
    const double g_yy = g_.g_yy();
    // 5.-6. The cross term may not exceed the geometric mean of the two variance terms, but the bound is
    // applied only above 1.0; NaN comparisons are false, so a NaN or infinite bound leaves g_xy as is.
    const double b = std::sqrt(g_xx * g_yy) * std::fabs(std::sqrt(var_x_ * var_y_) / cov_);
    if (g_xy > b && b > 1.0) g_xy = b;

    // 7. Variance terms multiplied by the reciprocal of N; the means above were divided by N.
    const double r = 1.0 / static_cast<double>(x_.extent());
    (*terms_k_)[static_cast<std::size_t>(k_ - 1)] = {xbar_, ybar_, g_xx * (var_x_ * r), g_yy * (var_y_ * r),
                                                     g_xy * (cov_ * r)};
  }

 private:
  View2<const double> a_kn_;
  std::optional<double> centre_;
  double origin_;
  View2<const std::uint8_t> m_kn_;
  const WeightTable* table_;
  std::vector<ExpectationTerms>* terms_k_;
  std::int32_t k_ = 0;
  Array1<double> x_;
  Array1<std::uint8_t> m_n_;
  double xbar_ = 0.0, ybar_ = 0.0, var_x_ = 0.0, cov_ = 0.0, var_y_ = 0.0;
  CrossInefficiencies g_;
};

}  // namespace

Estimate expectation(Pool& pool, const Progress& progress, const State& s, const Array1<double>& w_m,
                     View2<const double> a_kn, std::optional<double> centre, double origin) {
  const std::int32_t K = s.k;
  const std::int32_t N = s.n;
  detail::check_covers(a_kn, K, N, "a_kn");

  // 1. The weights, by energy bin.
  const WeightTable table = weight_table(w_m);

  // 2.-3. The replicas' terms are independent: computed as lag jobs, each into its own slot.
  std::vector<ExpectationTerms> terms_k(static_cast<std::size_t>(K));
  JobProgress done(progress, "expectation", K);
  run_lag_jobs(
      pool, K, N, [&] { return ExpectationJob(a_kn, centre, origin, s.m_kn.view(), table, terms_k); }, &done);
  done.end();

  // Accumulated over the replicas in increasing k: the printed digits depend on this order.
  double X = 0.0;
  double Y = 0.0;
  double S_xx = 0.0;
  double S_yy = 0.0;
  double S_xy = 0.0;
  for (std::int32_t k = 1; k <= K; ++k) {
    const ExpectationTerms& terms = terms_k[static_cast<std::size_t>(k - 1)];
    X = X + terms.xbar;
    Y = Y + terms.ybar;
    S_xx = S_xx + terms.s_xx;
    S_yy = S_yy + terms.s_yy;
    S_xy = S_xy + terms.s_xy;
  }

  // 4.-5. Ratio and its first-order uncertainty, with the two last terms added first.
  Estimate e;
  e.value = X / Y;
  e.error = std::sqrt((e.value * e.value) * (S_xx / (X * X) + (S_yy / (Y * Y) + (S_xy * (-2.0)) / (Y * X))));
  return e;
}

}  // namespace vorpel::detail
