#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "lagjobs.hpp"
#include "parallel.hpp"
#include "seriesinefficiency.hpp"
#include "state.hpp"
#include "textio/error.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel {
namespace {

// The replica's terms that are one value for all bins.
struct ReplicaTerms {
  double ybar = 0.0;
  double s_yy = 0.0;  // g_yy * (var_y / N)
};

// The per-bin results of every replica: column k is replica k's.
struct PerBinTerms {
  PerBinTerms(std::int32_t nbins, std::int32_t K) : xbar_ik(nbins, K), s_xx_ik(nbins, K), s_xy_ik(nbins, K) {}
  Array2<double> xbar_ik;
  Array2<double> s_xx_ik;  // (var_x / N) * g_xx
  Array2<double> s_xy_ik;  // (cov / N) * g_xy, g_xy capped
  std::vector<ReplicaTerms> terms_k;
};

// Lags whose sums one pass over a replica's values computes side by side.
constexpr std::int32_t lags_per_loop = 4;

// The terms of one replica k from its weights w_kn(k, :) and state bins psi_kn(k, :) (N values each,
// bins in 1..nbins), into column k of the per-bin terms and into terms_k(k). A snapshot's weight is the
// weight of its energy bin m_kn(k, n), so the job reads it through the bin: the same double, from a
// byte. Reads nothing else, so replicas may be computed in any order. Its lag series are the
// inefficiency of the weights and the joint lag loop of every bin's series and cross term; the object
// is reused for the next replica.
class ReplicaJob final : public detail::LagJob, public detail::LagSeries {
 public:
  ReplicaJob(View2<const std::int32_t> m_kn, const std::array<double, 256>& table,
             View2<const std::int32_t> psi_kn, PerBinTerms& out)
      : m_kn_(m_kn), table_(&table), psi_kn_(psi_kn), out_(&out), m_n_(m_kn.extent(2)),
        narrow_(out.xbar_ik.extent(1) <= 255), psi_n_(narrow_ ? 0 : m_kn.extent(2)),
        psi8_n_(narrow_ ? m_kn.extent(2) : 0),
        sum_i_(out.xbar_ik.extent(1)), sumsq_i_(sum_i_.extent()), xbar_i_(sum_i_.extent()),
        var_x_i_(sum_i_.extent()), cov_i_(sum_i_.extent()), g_xx_i_(sum_i_.extent()), g_xy_i_(sum_i_.extent()),
        xx_closed_i_(sum_i_.extent()), xy_closed_i_(sum_i_.extent()) {}

  void start(std::int32_t k) { k_ = k; }

  // The replica's energy bins and state bins, contiguous.
  void copy(std::int64_t first, std::int64_t last) override {
    const View1<const std::int32_t> m = m_kn_.row(k_);
    const View1<const std::int32_t> psi = psi_kn_.row(k_);  // psi_kn may be wider than N
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      m_n_(n) = static_cast<std::uint8_t>(m(n));
      if (narrow_) {
        psi8_n_(n) = static_cast<std::uint8_t>(psi(n));
      } else {
        psi_n_(n) = psi(n);
      }
    }
  }

  void prepare() override {
    const std::int32_t N = m_n_.extent();
    const detail::BinnedSeries w = weights();  // w[n - 1] is w_n
    const std::int32_t nbins = sum_i_.extent();
    const double dN = static_cast<double>(N);
    // Per-bin divisions by N are multiplications by this reciprocal; ybar and var_y are true quotients.
    const double rN = 1.0 / dN;
    // 1.-2. Weight moments (divisor N) and the moments of every bin's weighted indicator series, from
    // one pass over the snapshots; every sum from 0.0 in increasing n.
    double sum_w = 0.0;
    double sumsq_w = 0.0;
    sum_i_.fill(0.0);
    sumsq_i_.fill(0.0);
    for (std::int32_t n = 1; n <= N; ++n) {
      const double wn = w[n - 1];
      sum_w = sum_w + wn;
      sumsq_w = sumsq_w + wn * wn;
      const std::int32_t i = bin(n);
      sum_i_(i) = sum_i_(i) + wn;
      sumsq_i_(i) = sumsq_i_(i) + wn * wn;
    }
    ybar_ = sum_w / dN;
    var_y_ = sumsq_w / dN - ybar_ * ybar_;
    for (std::int32_t i = 1; i <= nbins; ++i) {
      xbar_i_(i) = sum_i_(i) * rN;
      var_x_i_(i) = sumsq_i_(i) * rN - xbar_i_(i) * xbar_i_(i);
      cov_i_(i) = sumsq_i_(i) * rN - ybar_ * xbar_i_(i);
    }

    // 3. Inefficiency of the weight series itself: the first lag series. Its mean is the sum above.
    double sum_dd = 0.0;
    for (std::int32_t n = 1; n <= N; ++n) sum_dd = sum_dd + (w[n - 1] - ybar_) * (w[n - 1] - ybar_);
    g_yy_.start(w, N, {sum_w, sum_w, sum_dd});

    // 4.-5. Inefficiencies of every bin's series and of its cross term with the weights, over the lags
    // t = 1, 2, 4, 7, ... below N - 1: the second lag series, one pass over the N - t pairs of a lag
    // serving all bins.
    g_xx_i_.fill(1.0);
    g_xy_i_.fill(1.0);
    xx_closed_i_.fill(0);
    xy_closed_i_.fill(0);
    lags_ = detail::sparselags(N);
    const std::size_t size = lags_.size() * 2 * static_cast<std::size_t>(nbins);
    if (c_.size() < size) c_.resize(size);
  }

  std::int32_t seriescount() const override { return 2; }
  detail::LagSeries& series(std::int32_t s) override {
    if (s == 1) return g_yy_;
    return *this;
  }

  void finish() override {
    const std::int32_t N = m_n_.extent();
    const std::int32_t nbins = sum_i_.extent();
    const double dN = static_cast<double>(N);
    const double rN = 1.0 / dN;
    const double g_yy = g_yy_.g();
    // 6.-7. Cap the cross inefficiency at the geometric-mean bound where that bound exceeds 1.0 (NaN and
    // infinite bounds never cap), then form the replica's per-bin terms.
    for (std::int32_t i = 1; i <= nbins; ++i) {
      const double b = std::sqrt(g_yy * g_xx_i_(i)) * std::fabs(std::sqrt(var_y_ * var_x_i_(i)) / cov_i_(i));
      if (g_xy_i_(i) > b && b > 1.0) g_xy_i_(i) = b;
      out_->xbar_ik(i, k_) = xbar_i_(i);
      out_->s_xx_ik(i, k_) = (var_x_i_(i) * rN) * g_xx_i_(i);
      out_->s_xy_ik(i, k_) = (cov_i_(i) * rN) * g_xy_i_(i);
    }
    out_->terms_k[static_cast<std::size_t>(k_ - 1)] = {ybar_, g_yy * (var_y_ / dN)};
  }

  // The joint lag loop of the bins.
  std::int32_t lags() const override { return static_cast<std::int32_t>(lags_.size()); }
  std::int32_t grain() const override { return lags_per_loop; }

  // The sums of lags first..first + count - 1 from one pass over the replica's values.
  void compute(std::int32_t first, std::int32_t count) override {
    const std::int32_t N = m_n_.extent();
    const std::size_t nbins = static_cast<std::size_t>(sum_i_.extent());
    double* c = c_.data() + static_cast<std::size_t>(first) * 2 * nbins;
    std::fill(c, c + static_cast<std::size_t>(count) * 2 * nbins, 0.0);
    std::int32_t t[lags_per_loop];
    std::int32_t last[lags_per_loop];
    for (std::int32_t j = 0; j < count; ++j) {
      t[j] = lags_[static_cast<std::size_t>(first + j)].t;
      last[j] = N - t[j];
    }
    if (narrow_) {
      addpairs(psi8_n_.data(), t, last, count, c, 1, last[0]);
    } else {
      addpairs(psi_n_.data(), t, last, count, c, 1, last[0]);
    }
  }

  bool consume(std::int32_t lag, bool) override {
    const std::int32_t N = m_n_.extent();
    const std::int32_t nbins = sum_i_.extent();
    const detail::Lag l = lags_[static_cast<std::size_t>(lag)];
    const double* c_xx_i = c_.data() + static_cast<std::size_t>(lag) * 2 * static_cast<std::size_t>(nbins);
    const double* c_xy_i = c_xx_i + nbins;
    const double rt = 1.0 / static_cast<double>(N - l.t);
    const double decay = 1.0 - static_cast<double>(l.t) / static_cast<double>(N);
    const double gap = static_cast<double>(l.dt);
    bool all_closed = true;
    for (std::int32_t i = 1; i <= nbins; ++i) {
      double c_xx = c_xx_i[i - 1] * rt;
      double c_xy = c_xy_i[i - 1] * rt;
      // Normalised only where the divisor is non-zero; elsewhere the raw mean stays (0 if unvisited).
      if (var_x_i_(i) != 0.0) c_xx = (c_xx - xbar_i_(i) * xbar_i_(i)) / var_x_i_(i);
      if (cov_i_(i) != 0.0) c_xy = (c_xy - ybar_ * xbar_i_(i)) / cov_i_(i);
      // A non-positive or NaN correlation closes the sum for the rest of the replica, unadded.
      if (!(c_xx > 0.0)) xx_closed_i_(i) = 1;
      if (!(c_xy > 0.0)) xy_closed_i_(i) = 1;
      if (xx_closed_i_(i) == 0) g_xx_i_(i) = g_xx_i_(i) + ((c_xx * decay) * 2.0) * gap;
      if (xy_closed_i_(i) == 0) g_xy_i_(i) = g_xy_i_(i) + ((c_xy * decay) * 2.0) * gap;
      all_closed = all_closed && xx_closed_i_(i) != 0 && xy_closed_i_(i) != 0;
    }
    return !all_closed;
  }

 private:
  // Adds the pairs n = from..to (at most last[j] for lag j) of up to lags_per_loop lags t[j] to their
  // sums: lag j's c_xx of bin i is c[j 2 nbins + i - 1], its c_xy follows them. Each lag's sums are
  // added to in increasing n, exactly as a loop over that lag alone would: the lags' updates go to
  // different sums, so interleaving them changes no bit but hides the latency of each chain.
  template <class Index>
  void addpairs(const Index* psi, const std::int32_t* t, const std::int32_t* last, std::int32_t count, double* c,
                std::int32_t from, std::int32_t to) const {
    const std::int32_t nbins = sum_i_.extent();
    const detail::BinnedSeries w = weights();  // w[n - 1] is w_n; psi[n - 1] is the state bin of snapshot n
    // Half the product to each of the pair's bins, i1 first: the bits depend on this order.
    const auto add = [&](std::int32_t j, std::int32_t n) {
      double* c_xx = c + static_cast<std::ptrdiff_t>(j) * 2 * nbins;
      double* c_xy = c_xx + nbins;
      const std::int32_t i1 = psi[n - 1];
      const std::int32_t i2 = psi[n - 1 + t[j]];
      const double p = w[n - 1] * w[n - 1 + t[j]];
      if (i1 == i2) c_xx[i2 - 1] = c_xx[i2 - 1] + p;
      const double h = p * 0.5;
      c_xy[i1 - 1] = c_xy[i1 - 1] + h;
      c_xy[i2 - 1] = c_xy[i2 - 1] + h;
    };
    std::int32_t n = from;
    if (count == lags_per_loop) {
      // Lags increase, so the last lag's range is the shortest.
      const std::int32_t common = std::min(to, last[3]);
      for (; n <= common; ++n) {
        add(0, n);
        add(1, n);
        add(2, n);
        add(3, n);
      }
    }
    for (std::int32_t j = 0; j < count; ++j) {
      for (std::int32_t m = n; m <= std::min(to, last[j]); ++m) add(j, m);
    }
  }

  detail::BinnedSeries weights() const { return {m_n_.data(), table_->data()}; }

  View2<const std::int32_t> m_kn_;
  const std::array<double, 256>* table_;  // the weights by energy bin
  View2<const std::int32_t> psi_kn_;
  PerBinTerms* out_;
  std::int32_t k_ = 0;
  Array1<std::uint8_t> m_n_;  // the replica's energy bins, contiguous
  // The replica's state bins, contiguous: as bytes when every bin fits one (a quarter of the memory
  // each lag pass reads for them).
  bool narrow_;
  Array1<std::int32_t> psi_n_;
  Array1<std::uint8_t> psi8_n_;
  std::int32_t bin(std::int32_t n) const { return narrow_ ? psi8_n_(n) : psi_n_(n); }
  Array1<double> sum_i_, sumsq_i_, xbar_i_, var_x_i_, cov_i_;
  Array1<double> g_xx_i_, g_xy_i_;
  Array1<std::uint8_t> xx_closed_i_, xy_closed_i_;
  double ybar_ = 0.0;
  double var_y_ = 0.0;
  detail::SeriesInefficiency g_yy_;
  std::vector<detail::Lag> lags_;
  std::vector<double> c_;  // c_xx and c_xy of each lag, 2 nbins per lag
};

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
  // Every state bin is used directly as a position in the per-bin arrays. The first offending item in
  // storage order is in the first snapshot that holds one; the item is the position in the caller's
  // array, whose first extent may exceed K.
  constexpr std::int64_t snapshot_grain = 1 << 14;
  const auto bad = [&](std::int32_t k, std::int32_t n) { return psi_kn(k, n) < 1 || psi_kn(k, n) > nbins; };
  const auto n = static_cast<std::int32_t>(detail::firstwhere(N, snapshot_grain, [&](std::int64_t j) {
    for (std::int32_t k = 1; k <= K; ++k) {
      if (bad(k, static_cast<std::int32_t>(j))) return true;
    }
    return false;
  }));
  if (n == 0) return;
  std::int32_t k = 1;
  while (!bad(k, n)) ++k;
  const std::int64_t item = static_cast<std::int64_t>(k) + static_cast<std::int64_t>(n - 1) * psi_kn.extent(1);
  throw textio::RunTimeError("State index " + std::to_string(psi_kn(k, n)) + " of item " + std::to_string(item) +
                                 " lies outside 1.." + std::to_string(nbins),
                             "psi_kn");
}

}  // namespace

void vorpel_computepmf(double target_beta, View2<const std::int32_t> psi_kn, std::int32_t nbins,
                       View1<double> f_i, View1<double> df_i) {
  detail::State& s = detail::live_state();
  check_pmf_arguments(s, psi_kn, nbins, f_i, df_i);
  const std::int32_t K = s.k;

  // 1. Weights at the target, computed beside the jobs' copying; w_kn is written beside their lags.
  detail::TargetWeights weights(s, target_beta);

  // 2.-3. The replicas' terms are independent: computed as lag jobs, each replica's per-bin terms into
  // its own column.
  PerBinTerms out(nbins, K);
  out.terms_k.resize(static_cast<std::size_t>(K));
  detail::runlagjobs(K, s.n, [&] { return ReplicaJob(s.m_kn.view(), weights.table(), psi_kn, out); },
                     weights.work());
  weights.held();
  const Array2<double>& xbar_ik = out.xbar_ik;
  const Array2<double>& s_xx_ik = out.s_xx_ik;
  const Array2<double>& s_xy_ik = out.s_xy_ik;
  const std::vector<ReplicaTerms>& terms_k = out.terms_k;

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
