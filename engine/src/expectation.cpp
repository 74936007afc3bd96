#include <cmath>
#include <string>
#include <vector>

#include "parallel.hpp"
#include "state.hpp"
#include "textio/error.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel {
namespace {

// Working series of one replica, acquired once per call and worker and reused for every replica the
// worker computes.
struct ExpectationWorkspace {
  Array1<double> x;  // numerator series a * w
  Array1<double> y;  // denominator series w
  explicit ExpectationWorkspace(std::int32_t n) : x(n), y(n) {}
};

// One replica's contribution to the five accumulators.
struct ReplicaTerms {
  double xbar = 0.0;
  double ybar = 0.0;
  double s_xx = 0.0;  // g_xx * (var_x / N)
  double s_yy = 0.0;  // g_yy * (var_y / N)
  double s_xy = 0.0;  // g_xy * (cov / N), g_xy clamped
};

// Terms of one replica: a and w are its N observable values and weights in snapshot order. Depends on
// nothing but its arguments, so replicas may be computed in any order and combined in replica order.
ReplicaTerms replicaterms(View1<const double> a, View1<const double> w, ExpectationWorkspace& ws) {
  const std::int32_t N = w.extent();
  const double dN = static_cast<double>(N);

  // 1. Series.
  for (std::int32_t n = 1; n <= N; ++n) {
    ws.x(n) = a(n) * w(n);
    ws.y(n) = w(n);
  }

  // 2. Means; every sum from 0.0 in increasing n.
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (std::int32_t n = 1; n <= N; ++n) sum_x = sum_x + ws.x(n);
  for (std::int32_t n = 1; n <= N; ++n) sum_y = sum_y + ws.y(n);
  const double xbar = sum_x / dN;
  const double ybar = sum_y / dN;

  // 3. Sample moments with the exact double divisor N - 1.
  double sxx = 0.0;
  double sxy = 0.0;
  double syy = 0.0;
  for (std::int32_t n = 1; n <= N; ++n) sxx = sxx + (ws.x(n) - xbar) * (ws.x(n) - xbar);
  for (std::int32_t n = 1; n <= N; ++n) sxy = sxy + (ws.x(n) - xbar) * (ws.y(n) - ybar);
  for (std::int32_t n = 1; n <= N; ++n) syy = syy + (ws.y(n) - ybar) * (ws.y(n) - ybar);
  const double divisor = dN - 1.0;
  const double var_x = sxx / divisor;
  const double cov = sxy / divisor;
  const double var_y = syy / divisor;

  // 4. Inefficiencies, in the order (x, x), (x, y), (y, y).
  const View1<const double> x = ws.x.view();
  const View1<const double> y = ws.y.view();
  const double g_xx = detail::statisticalinefficiency(x, x);
  double g_xy = detail::statisticalinefficiency(x, y);
  const double g_yy = detail::statisticalinefficiency(y, y);

  // 5.-6. The cross term may not exceed the geometric mean of the two variance terms, but the bound is
  // applied only above 1.0; NaN comparisons are false, so a NaN or infinite bound leaves g_xy as is.
  const double b = std::sqrt(g_xx * g_yy) * std::fabs(std::sqrt(var_x * var_y) / cov);
  if (g_xy > b && b > 1.0) g_xy = b;

  // 7. Variance terms multiplied by the reciprocal of N; the means above were divided by N.
  const double r = 1.0 / dN;
  return {xbar, ybar, g_xx * (var_x * r), g_yy * (var_y * r), g_xy * (cov * r)};
}

}  // namespace

void vorpel_computeexpectation(double target_beta, View2<const double> a_kn, double& A, double& dA) {
  detail::State& s = detail::live_state();
  const std::int32_t K = s.k;
  const std::int32_t N = s.n;
  if (a_kn.extent(1) < K || a_kn.extent(2) < N) {
    throw textio::RunTimeError("a_kn is " + std::to_string(a_kn.extent(1)) + " by " +
                               std::to_string(a_kn.extent(2)) + ", smaller than K by N = " + std::to_string(K) +
                               " by " + std::to_string(N));
  }

  // 1. Weights at the target.
  vorpel_computeweights(target_beta, s.w_kn.view());

  // 2.-3. The replicas' terms are independent: computed on the worker threads, one workspace per
  // worker, each into its own slot.
  std::vector<ReplicaTerms> terms_k(static_cast<std::size_t>(K));
  {
    detail::PerWorker workspaces(K, [&] { return ExpectationWorkspace(N); });
    detail::parallelfor(K, [&](std::int32_t k) {
      const View1<const double> a = a_kn.row(k);
      terms_k[static_cast<std::size_t>(k - 1)] =
          replicaterms(View1<const double>(a.data(), N, a.stride()), s.w_kn.row(k), workspaces.local());
    });
  }

  // Accumulated over the replicas in increasing k: the printed digits depend on this order.
  double X = 0.0;
  double Y = 0.0;
  double S_xx = 0.0;
  double S_yy = 0.0;
  double S_xy = 0.0;
  for (std::int32_t k = 1; k <= K; ++k) {
    const ReplicaTerms& terms = terms_k[static_cast<std::size_t>(k - 1)];
    X = X + terms.xbar;
    Y = Y + terms.ybar;
    S_xx = S_xx + terms.s_xx;
    S_yy = S_yy + terms.s_yy;
    S_xy = S_xy + terms.s_xy;
  }

  // 4.-5. Ratio and its first-order uncertainty, with the two last terms added first.
  A = X / Y;
  dA = std::sqrt((A * A) * (S_xx / (X * X) + (S_yy / (Y * Y) + (S_xy * (-2.0)) / (Y * X))));
}

}  // namespace vorpel
