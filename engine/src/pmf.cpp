#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "parallel.hpp"
#include "state.hpp"
#include "textio/error.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel {
namespace {

// Per-bin and per-snapshot working arrays of one replica, acquired once per call and worker and reused
// for every replica and lag the worker computes. After replicaterms the
// per-bin terms of the replica are left in xbar_i, s_xx_i and s_xy_i.
struct PmfWorkspace {
  Array1<double> w_n;          // the replica's weights, contiguous
  Array1<std::int32_t> psi_n;  // the replica's state bins, contiguous
  Array1<double> sum_i, sumsq_i, xbar_i, var_x_i, cov_i;
  Array1<double> g_xx_i, g_xy_i, c_xx_i, c_xy_i;
  Array1<std::uint8_t> xx_closed_i, xy_closed_i;
  Array1<double> s_xx_i;  // (var_x_i / N) * g_xx_i
  Array1<double> s_xy_i;  // (cov_i / N) * g_xy_i, g_xy_i capped
  PmfWorkspace(std::int32_t n, std::int32_t nbins)
      : w_n(n), psi_n(n), sum_i(nbins), sumsq_i(nbins), xbar_i(nbins), var_x_i(nbins), cov_i(nbins),
        g_xx_i(nbins), g_xy_i(nbins), c_xx_i(nbins), c_xy_i(nbins), xx_closed_i(nbins), xy_closed_i(nbins),
        s_xx_i(nbins), s_xy_i(nbins) {}
};

// The replica's terms that are one value for all bins.
struct ReplicaTerms {
  double ybar = 0.0;
  double s_yy = 0.0;  // g_yy * (var_y / N)
};

// Computes one replica's terms from its weights w and state bins psi (N values each, bins in 1..nbins)
// into ws and the result. Reads nothing else, so replicas may be computed in any order.
ReplicaTerms replicaterms(View1<const double> w, View1<const std::int32_t> psi, PmfWorkspace& ws) {
  const std::int32_t N = w.extent();
  const std::int32_t nbins = ws.sum_i.extent();
  const double dN = static_cast<double>(N);
  // Per-bin divisions by N are multiplications by this reciprocal; ybar and var_y are true quotients.
  const double rN = 1.0 / dN;
  for (std::int32_t n = 1; n <= N; ++n) {
    ws.w_n(n) = w(n);
    ws.psi_n(n) = psi(n);
  }

  // 1. Weight moments, divisor N; sums from 0.0 in increasing n.
  double sum_w = 0.0;
  double sumsq_w = 0.0;
  for (std::int32_t n = 1; n <= N; ++n) sum_w = sum_w + ws.w_n(n);
  for (std::int32_t n = 1; n <= N; ++n) sumsq_w = sumsq_w + ws.w_n(n) * ws.w_n(n);
  const double ybar = sum_w / dN;
  const double var_y = sumsq_w / dN - ybar * ybar;

  // 2. Moments of every bin's weighted indicator series from one pass over the snapshots.
  ws.sum_i.fill(0.0);
  ws.sumsq_i.fill(0.0);
  for (std::int32_t n = 1; n <= N; ++n) {
    const std::int32_t i = ws.psi_n(n);
    ws.sum_i(i) = ws.sum_i(i) + ws.w_n(n);
    ws.sumsq_i(i) = ws.sumsq_i(i) + ws.w_n(n) * ws.w_n(n);
  }
  for (std::int32_t i = 1; i <= nbins; ++i) {
    ws.xbar_i(i) = ws.sum_i(i) * rN;
    ws.var_x_i(i) = ws.sumsq_i(i) * rN - ws.xbar_i(i) * ws.xbar_i(i);
    ws.cov_i(i) = ws.sumsq_i(i) * rN - ybar * ws.xbar_i(i);
  }

  // 3. Inefficiency of the weight series itself.
  const View1<const double> w_view = ws.w_n.view();
  const double g_yy = detail::statisticalinefficiency(w_view, w_view);

  // 4.-5. Inefficiencies of every bin's series and of its cross term with the weights, over the lags
  // t = 1, 2, 4, 7, ... below N - 1. One pass over the N - t pairs of a lag serves all bins.
  ws.g_xx_i.fill(1.0);
  ws.g_xy_i.fill(1.0);
  ws.xx_closed_i.fill(0);
  ws.xy_closed_i.fill(0);
  std::int32_t t = 1;
  std::int32_t dt = 1;
  while (t < N - 1) {
    ws.c_xx_i.fill(0.0);
    ws.c_xy_i.fill(0.0);
    for (std::int32_t n = 1; n <= N - t; ++n) {
      const std::int32_t i1 = ws.psi_n(n);
      const std::int32_t i2 = ws.psi_n(n + t);
      const double p = ws.w_n(n) * ws.w_n(n + t);
      if (i1 == i2) ws.c_xx_i(i2) = ws.c_xx_i(i2) + p;
      // Half the product to each of the pair's bins, i1 first: the bits depend on this order.
      const double h = p * 0.5;
      ws.c_xy_i(i1) = ws.c_xy_i(i1) + h;
      ws.c_xy_i(i2) = ws.c_xy_i(i2) + h;
    }
    const double rt = 1.0 / static_cast<double>(N - t);
    const double decay = 1.0 - static_cast<double>(t) / dN;
    const double gap = static_cast<double>(dt);
    bool all_closed = true;
    for (std::int32_t i = 1; i <= nbins; ++i) {
      double c_xx = ws.c_xx_i(i) * rt;
      double c_xy = ws.c_xy_i(i) * rt;
      // Normalised only where the divisor is non-zero; elsewhere the raw mean stays (0 if unvisited).
      if (ws.var_x_i(i) != 0.0) c_xx = (c_xx - ws.xbar_i(i) * ws.xbar_i(i)) / ws.var_x_i(i);
      if (ws.cov_i(i) != 0.0) c_xy = (c_xy - ybar * ws.xbar_i(i)) / ws.cov_i(i);
      // A non-positive or NaN correlation closes the sum for the rest of the replica, unadded.
      if (!(c_xx > 0.0)) ws.xx_closed_i(i) = 1;
      if (!(c_xy > 0.0)) ws.xy_closed_i(i) = 1;
      if (ws.xx_closed_i(i) == 0) ws.g_xx_i(i) = ws.g_xx_i(i) + ((c_xx * decay) * 2.0) * gap;
      if (ws.xy_closed_i(i) == 0) ws.g_xy_i(i) = ws.g_xy_i(i) + ((c_xy * decay) * 2.0) * gap;
      all_closed = all_closed && ws.xx_closed_i(i) != 0 && ws.xy_closed_i(i) != 0;
    }
    if (all_closed) break;
    t = t + dt;
    dt = dt + 1;
  }

  // 6.-7. Cap the cross inefficiency at the geometric-mean bound where that bound exceeds 1.0 (NaN and
  // infinite bounds never cap), then form the replica's per-bin terms.
  for (std::int32_t i = 1; i <= nbins; ++i) {
    const double b = std::sqrt(g_yy * ws.g_xx_i(i)) * std::fabs(std::sqrt(var_y * ws.var_x_i(i)) / ws.cov_i(i));
    if (ws.g_xy_i(i) > b && b > 1.0) ws.g_xy_i(i) = b;
    ws.s_xx_i(i) = (ws.var_x_i(i) * rN) * ws.g_xx_i(i);
    ws.s_xy_i(i) = (ws.cov_i(i) * rN) * ws.g_xy_i(i);
  }
  return {ybar, g_yy * (var_y / dN)};
}

void check_pmf_arguments(const detail::State& s, View2<const std::int32_t> psi_kn, std::int32_t nbins,
                         View1<double> f_i, View1<double> df_i) {
  const std::int32_t K = s.k;
  const std::int32_t N = s.n;
  if (nbins < 1) {
    throw textio::RunTimeError("nbins is " + std::to_string(nbins) + ", fewer than 1 state bin");
  }
  if (psi_kn.extent(1) < K || psi_kn.extent(2) < N) {
    throw textio::RunTimeError("psi_kn is " + std::to_string(psi_kn.extent(1)) + " by " +
                               std::to_string(psi_kn.extent(2)) + ", smaller than K by N = " + std::to_string(K) +
                               " by " + std::to_string(N));
  }
  if (f_i.extent() != nbins) {
    throw textio::RunTimeError("f_i holds " + std::to_string(f_i.extent()) + " values, not nbins = " +
                               std::to_string(nbins));
  }
  if (df_i.extent() != nbins) {
    throw textio::RunTimeError("df_i holds " + std::to_string(df_i.extent()) + " values, not nbins = " +
                               std::to_string(nbins));
  }
  // Every state bin is used directly as a position in the per-bin arrays. Scanned in storage order;
  // the item is the position in the caller's array, whose first extent may exceed K.
  for (std::int32_t n = 1; n <= N; ++n) {
    for (std::int32_t k = 1; k <= K; ++k) {
      const std::int32_t value = psi_kn(k, n);
      if (value < 1 || value > nbins) {
        const std::int64_t item =
            static_cast<std::int64_t>(k) + static_cast<std::int64_t>(n - 1) * psi_kn.extent(1);
        throw textio::RunTimeError("State index " + std::to_string(value) + " of item " + std::to_string(item) +
                                       " lies outside 1.." + std::to_string(nbins),
                                   "psi_kn");
      }
    }
  }
}

}  // namespace

void vorpel_computepmf(double target_beta, View2<const std::int32_t> psi_kn, std::int32_t nbins,
                       View1<double> f_i, View1<double> df_i) {
  detail::State& s = detail::live_state();
  check_pmf_arguments(s, psi_kn, nbins, f_i, df_i);
  const std::int32_t K = s.k;
  const std::int32_t N = s.n;

  // 1. Weights at the target.
  vorpel_computeweights(target_beta, s.w_kn.view());

  // 2.-3. The replicas' terms are independent: computed on the worker threads, one workspace per
  // worker, each replica's per-bin terms into its own column.
  std::vector<ReplicaTerms> terms_k(static_cast<std::size_t>(K));
  Array2<double> xbar_ik(nbins, K);
  Array2<double> s_xx_ik(nbins, K);
  Array2<double> s_xy_ik(nbins, K);
  {
    detail::PerWorker workspaces(K, [&] { return PmfWorkspace(N, nbins); });
    detail::parallelfor(K, [&](std::int32_t k) {
      PmfWorkspace& ws = workspaces.local();
      const View1<const std::int32_t> psi = psi_kn.row(k);
      terms_k[static_cast<std::size_t>(k - 1)] =
          replicaterms(s.w_kn.row(k), View1<const std::int32_t>(psi.data(), N, psi.stride()), ws);
      for (std::int32_t i = 1; i <= nbins; ++i) {
        xbar_ik(i, k) = ws.xbar_i(i);
        s_xx_ik(i, k) = ws.s_xx_i(i);
        s_xy_ik(i, k) = ws.s_xy_i(i);
      }
    });
  }

  // Accumulated over the replicas in increasing k: the printed digits depend on this order.
  Array1<double> X_i(nbins);
  Array1<double> S_xx_i(nbins);
  Array1<double> S_xy_i(nbins);
  double Y = 0.0;
  double S_yy = 0.0;
  for (std::int32_t k = 1; k <= K; ++k) {
    for (std::int32_t i = 1; i <= nbins; ++i) {
      X_i(i) = X_i(i) + xbar_ik(i, k);
      S_xx_i(i) = S_xx_i(i) + s_xx_ik(i, k);
      S_xy_i(i) = S_xy_i(i) + s_xy_ik(i, k);
    }
    Y = Y + terms_k[static_cast<std::size_t>(k - 1)].ybar;
    S_yy = S_yy + terms_k[static_cast<std::size_t>(k - 1)].s_yy;
  }

  // 4.-5. Probability, its first-order uncertainty (the last two terms added first), free energy.
  for (std::int32_t i = 1; i <= nbins; ++i) {
    const double P = X_i(i) / Y;
    const double dP =
        std::sqrt(P * P * (S_xx_i(i) / (X_i(i) * X_i(i)) + (S_yy / (Y * Y) + (-2.0 * S_xy_i(i)) / (X_i(i) * Y))));
    f_i(i) = (-1.0 / target_beta) * std::log(P);
    df_i(i) = (dP / P) / target_beta;
  }

  // 6. Shift by the running minimum; +Inf never becomes the reference. df_i keeps its scale.
  double r = detail::most_positive;
  for (std::int32_t i = 1; i <= nbins; ++i) {
    if (!((f_i(i) - r) >= 0)) r = f_i(i);
  }
  for (std::int32_t i = 1; i <= nbins; ++i) f_i(i) = f_i(i) - r;
}

}  // namespace vorpel
