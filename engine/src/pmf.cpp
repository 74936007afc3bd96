#include "pmf.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "checks.hpp"
#include "kernel_choice.hpp"
#include "lag_jobs.hpp"
#include "pair_sums.hpp"
#include "series_inefficiency.hpp"
#include "textio/error.hpp"
#include "weights.hpp"

namespace vorpel::detail {
namespace {

// One replica's terms: the values that are one for all bins, those of every state bin it visits (in
// increasing bin order), and the value every other bin takes, which is the same for all of them (a bin
// without snapshots has no sums, its correlations are 0 and close at the first lag, and its cap cannot
// apply). Kept so, the memory grows with the visited bins, not with nbins.
struct PmfTerms {
  double ybar = 0.0;
  double s_yy = 0.0;               // g_yy * (var_y / N)
  std::vector<std::int32_t> bins;  // visited state bins, increasing
  std::vector<double> xbar;        // per visited bin
  std::vector<double> s_xx;        // (var_x / N) * g_xx
  std::vector<double> s_xy;        // (cov / N) * g_xy, g_xy capped
  double xbar_unvisited = 0.0;
  double s_xx_unvisited = 0.0;
  double s_xy_unvisited = 0.0;
};

// State bins up to this many are renumbered through a table; beyond it, through a sorted list.
constexpr std::int32_t table_bins = 1 << 16;

template <class T>
void resize(Array1<T>& a, std::int32_t extent) {
  if (a.extent() != extent) a = Array1<T>(extent);
}

// The terms of one replica k from its weights and state bins psi_kn(k, :) (N values each, bins in
// 1..nbins), into terms_k(k). A snapshot's weight is the weight of its energy bin m_kn(k, n), so the job
// reads it through the bin: the same double, from a byte. The bins the replica visits are renumbered
// 1..V in increasing order, and every per-bin array has V elements. Reads nothing else, so replicas may
// be computed in any order. Its lag series are the inefficiency of the weights and the joint lag loop
// of every bin's series and cross term; the object is reused for the next replica.
class PmfJob final : public LagJob, public LagSeries {
 public:
  static constexpr std::int32_t bytes_per_value = 6;  // at most: m_n_, psi8_n_ and psi_n_
  PmfJob(View2<const std::uint8_t> m_kn, const WeightTable& table, View2<const std::int32_t> psi_kn, std::int32_t nbins,
         std::vector<PmfTerms>& terms_k)
      : m_kn_(m_kn),
        table_(&table),
        psi_kn_(psi_kn),
        nbins_(nbins),
        terms_k_(&terms_k),
        m_n_(m_kn.extent(2)),
        psi_n_(nbins > 255 || !kernel_choice().byte_state_bins ? m_kn.extent(2) : 0),
        psi8_n_(m_kn.extent(2)) {}

  void start(std::int32_t k) { k_ = k; }

  // The replica's energy bins and state bins, contiguous.
  void copy(std::int64_t first, std::int64_t last) override {
    const View1<const std::uint8_t> m = m_kn_.row(k_);
    const View1<const std::int32_t> psi = psi_kn_.row(k_);  // psi_kn may be wider than N
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) m_n_(n) = m(n);
    if (psi_n_.extent() != 0) {
      for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) psi_n_(n) = psi(n);
    } else {
      for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
        psi8_n_(n) = static_cast<std::uint8_t>(psi(n));  // nbins <= 255, byte state bins chosen
      }
    }
  }

  void prepare() override {
    const std::int32_t N = m_n_.extent();
    renumber();
    const std::int32_t V = static_cast<std::int32_t>(bins_.size());
    resize(sum_i_, V);
    resize(sumsq_i_, V);
    resize(xbar_i_, V);
    resize(var_x_i_, V);
    resize(cov_i_, V);
    resize(g_xx_i_, V);
    resize(g_xy_i_, V);
    resize(xx_closed_i_, V);
    resize(xy_closed_i_, V);

    const BinnedSeries w = weights();  // w[n - 1] is w_n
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
    for (std::int32_t i = 1; i <= V; ++i) {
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
    lags_ = sparse_lags(N);
    const std::size_t size = lags_.size() * 2 * static_cast<std::size_t>(V);
    if (c_.size() < size) c_.resize(size);
  }

  std::int32_t series_count() const override { return 2; }
  LagSeries& series(std::int32_t s) override {
    if (s == 1) return g_yy_;
    return *this;
  }

  void finish() override {
    const std::int32_t N = m_n_.extent();
    const std::int32_t V = static_cast<std::int32_t>(bins_.size());
    const double dN = static_cast<double>(N);
    const double rN = 1.0 / dN;
    const double g_yy = g_yy_.g();
    PmfTerms& out = (*terms_k_)[static_cast<std::size_t>(k_ - 1)];
    out.ybar = ybar_;
    out.s_yy = g_yy * (var_y_ / dN);
    out.bins = bins_;
    out.xbar.resize(static_cast<std::size_t>(V));
    out.s_xx.resize(static_cast<std::size_t>(V));
    out.s_xy.resize(static_cast<std::size_t>(V));
    // 6.-7. Cap the cross inefficiency at the geometric-mean bound where that bound exceeds 1.0 (NaN and
    // infinite bounds never cap), then form the replica's per-bin terms.
    for (std::int32_t i = 1; i <= V; ++i) {
      const double b = std::sqrt(g_yy * g_xx_i_(i)) * std::fabs(std::sqrt(var_y_ * var_x_i_(i)) / cov_i_(i));
      if (g_xy_i_(i) > b && b > 1.0) g_xy_i_(i) = b;
      const auto j = static_cast<std::size_t>(i - 1);
      out.xbar[j] = xbar_i_(i);
      out.s_xx[j] = (var_x_i_(i) * rN) * g_xx_i_(i);
      out.s_xy[j] = (cov_i_(i) * rN) * g_xy_i_(i);
    }
    // A bin without snapshots: sums of 0, both inefficiencies 1 (its correlations are 0 at the first
    // lag, or there is no lag), and a cap that cannot lower 1.
    const double xbar = 0.0 * rN;
    const double var_x = 0.0 * rN - xbar * xbar;
    const double cov = 0.0 * rN - ybar_ * xbar;
    out.xbar_unvisited = xbar;
    out.s_xx_unvisited = (var_x * rN) * 1.0;
    out.s_xy_unvisited = (cov * rN) * 1.0;
  }

  // The joint lag loop of the bins.
  std::int32_t lags() const override { return static_cast<std::int32_t>(lags_.size()); }
  std::int32_t grain() const override { return lags_per_pass; }

  // The sums of lags first..first + count - 1 from one pass over the replica's values.
  void compute(std::int32_t first, std::int32_t count) override {
    const std::int32_t N = m_n_.extent();
    const std::size_t V = bins_.size();
    double* c = c_.data() + static_cast<std::size_t>(first) * 2 * V;
    std::fill(c, c + static_cast<std::size_t>(count) * 2 * V, 0.0);
    std::int32_t t[lags_per_pass];
    std::int32_t last[lags_per_pass];
    for (std::int32_t j = 0; j < count; ++j) {
      t[j] = lags_[static_cast<std::size_t>(first + j)].t;
      last[j] = N - t[j];
    }
    if (narrow_) {
      add_pairs(psi8_n_.data(), t, last, count, c);
    } else {
      add_pairs(psi_n_.data(), t, last, count, c);
    }
  }

  bool consume(std::int32_t lag, bool) override {
    const std::int32_t N = m_n_.extent();
    const auto V = static_cast<std::int32_t>(bins_.size());
    const Lag l = lags_[static_cast<std::size_t>(lag)];
    const double* c_xx_i = c_.data() + static_cast<std::size_t>(lag) * 2 * static_cast<std::size_t>(V);
    const double* c_xy_i = c_xx_i + V;
    const double rt = 1.0 / static_cast<double>(N - l.t);
    const double decay = 1.0 - static_cast<double>(l.t) / static_cast<double>(N);
    const double gap = static_cast<double>(l.dt);
    bool all_closed = true;
    for (std::int32_t i = 1; i <= V; ++i) {
      double c_xx = c_xx_i[i - 1] * rt;
      double c_xy = c_xy_i[i - 1] * rt;
      // Normalised only where the divisor is non-zero; elsewhere the raw mean stays.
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
  // bins_ = the state bins the replica visits, increasing; psi8_n_ (when every local index fits a
  // byte and byte state bins are chosen) or psi_n_ = each snapshot's index among them. With nbins <=
  // 255 and byte state bins the state bins were copied as bytes and psi_n_ is never filled.
  void renumber() {
    bins_.clear();
    if (psi_n_.extent() == 0) {
      renumber_by_table(psi8_n_);
      narrow_ = true;
      return;
    }
    const std::int32_t N = psi_n_.extent();
    if (nbins_ <= table_bins) {
      renumber_by_table(psi_n_);
    } else {
      bins_.assign(psi_n_.data(), psi_n_.data() + N);
      std::sort(bins_.begin(), bins_.end());
      bins_.erase(std::unique(bins_.begin(), bins_.end()), bins_.end());
      for (std::int32_t n = 1; n <= N; ++n) {
        psi_n_(n) =
            static_cast<std::int32_t>(std::lower_bound(bins_.begin(), bins_.end(), psi_n_(n)) - bins_.begin()) + 1;
      }
    }
    narrow_ = bins_.size() <= 255 && kernel_choice().byte_state_bins;
    if (narrow_) {
      for (std::int32_t n = 1; n <= N; ++n) psi8_n_(n) = static_cast<std::uint8_t>(psi_n_(n));
    }
  }

  // Renumbers the state bins in psi (up to table_bins) through the table local_, in place.
  template <class Index>
  void renumber_by_table(Array1<Index>& psi) {
    const std::int32_t N = psi.extent();
    if (local_.size() < static_cast<std::size_t>(nbins_) + 1) local_.assign(static_cast<std::size_t>(nbins_) + 1, 0);
    for (std::int32_t n = 1; n <= N; ++n) local_[static_cast<std::size_t>(psi(n))] = 1;
    for (std::int32_t i = 1; i <= nbins_; ++i) {
      if (local_[static_cast<std::size_t>(i)] != 0) {
        bins_.push_back(i);
        local_[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(bins_.size());
      }
    }
    for (std::int32_t n = 1; n <= N; ++n) psi(n) = static_cast<Index>(local_[static_cast<std::size_t>(psi(n))]);
    for (const std::int32_t i : bins_) local_[static_cast<std::size_t>(i)] = 0;
  }

  // add_bin_pairs with the weights read through the energy bins.
  template <class Index>
  void add_pairs(const Index* psi, const std::int32_t* t, const std::int32_t* last, std::int32_t count,
                 double* c) const {
    const std::uint8_t* m = m_n_.data();
    const double* table = table_->data();
    add_bin_pairs(
        psi, [m, table](std::ptrdiff_t q) { return table[m[q]]; }, static_cast<std::ptrdiff_t>(bins_.size()), t, last,
        count, c);
  }

  BinnedSeries weights() const { return {m_n_.data(), table_->data()}; }
  std::int32_t bin(std::int32_t n) const { return narrow_ ? psi8_n_(n) : psi_n_(n); }

  View2<const std::uint8_t> m_kn_;
  const WeightTable* table_;  // the weights by energy bin
  View2<const std::int32_t> psi_kn_;
  std::int32_t nbins_;
  std::vector<PmfTerms>* terms_k_;
  std::int32_t k_ = 0;
  Array1<std::uint8_t> m_n_;  // the replica's energy bins, contiguous
  // The replica's local state bins, contiguous: as bytes when they fit one (a quarter of the memory
  // each lag pass reads for them, and of the copy), else as integers (psi_n_ is empty when the copy is
  // made as bytes).
  Array1<std::int32_t> psi_n_;
  Array1<std::uint8_t> psi8_n_;
  bool narrow_ = true;
  std::vector<std::int32_t> bins_;   // state bin of each local bin
  std::vector<std::int32_t> local_;  // (up to table_bins) local bin of each state bin, 0 between replicas
  Array1<double> sum_i_, sumsq_i_, xbar_i_, var_x_i_, cov_i_;
  Array1<double> g_xx_i_, g_xy_i_;
  Array1<std::uint8_t> xx_closed_i_, xy_closed_i_;
  double ybar_ = 0.0;
  double var_y_ = 0.0;
  SeriesInefficiency g_yy_;
  std::vector<Lag> lags_;
  std::vector<double> c_;  // c_xx and c_xy of each lag, 2 V per lag
};

}  // namespace

void check_pmf_arguments(Pool& pool, const State& s, View2<const std::int32_t> psi_kn, std::int32_t nbins,
                         View1<double> f_i, View1<double> df_i) {
  const std::int32_t K = s.k;
  const std::int32_t N = s.n;
  if (nbins < 1) {
    throw textio::RunTimeError("nbins is " + std::to_string(nbins) + ", fewer than 1 state bin");
  }
  detail::check_covers(psi_kn, K, N, "psi_kn");
  if (f_i.extent() != nbins) {
    throw textio::RunTimeError("f_i holds " + std::to_string(f_i.extent()) +
                               " values, not nbins = " + std::to_string(nbins));
  }
  if (df_i.extent() != nbins) {
    throw textio::RunTimeError("df_i holds " + std::to_string(df_i.extent()) +
                               " values, not nbins = " + std::to_string(nbins));
  }
  // Every state bin is used directly as a position in the per-bin arrays. The first offending item in
  // storage order is in the first snapshot that holds one; the item is the position in the caller's
  // array, whose first extent may exceed K.
  constexpr std::int64_t snapshot_grain = 1 << 14;
  const auto bad = [&](std::int32_t k, std::int32_t n) { return psi_kn(k, n) < 1 || psi_kn(k, n) > nbins; };
  const auto n = static_cast<std::int32_t>(pool.first_where(N, snapshot_grain, [&](std::int64_t j) {
    for (std::int32_t k = 1; k <= K; ++k) {
      if (bad(k, static_cast<std::int32_t>(j))) return true;
    }
    return false;
  }));
  if (n == 0) return;
  std::int32_t k = 1;
  while (k < K && !bad(k, n)) ++k;  // bounded: another thread may have changed the value since
  const std::int64_t item = static_cast<std::int64_t>(k) + static_cast<std::int64_t>(n - 1) * psi_kn.extent(1);
  throw textio::RunTimeError("State index " + std::to_string(psi_kn(k, n)) + " of item " + std::to_string(item) +
                                 " lies outside 1.." + std::to_string(nbins),
                             "psi_kn");
}

void pmf(Pool& pool, const Progress& progress, const State& s, const Array1<double>& w_m, double target_beta,
         View2<const std::int32_t> psi_kn, std::int32_t nbins, View1<double> f_i, View1<double> df_i) {
  check_pmf_arguments(pool, s, psi_kn, nbins, f_i, df_i);
  const std::int32_t K = s.k;

  // 1. The weights, by energy bin.
  const WeightTable table = weight_table(w_m);

  // 2.-3. The replicas' terms are independent: computed as lag jobs, each into its own slot.
  std::vector<PmfTerms> terms_k(static_cast<std::size_t>(K));
  JobProgress done(progress, "potential of mean force", K);
  run_lag_jobs(
      pool, K, s.n, [&] { return PmfJob(s.m_kn.view(), table, psi_kn, nbins, terms_k); }, &done);
  done.end();

  // Accumulated over the replicas in increasing k, one term per bin and replica: the printed digits
  // depend on this order.
  Array1<double> X_i(nbins);
  Array1<double> S_xx_i(nbins);
  Array1<double> S_xy_i(nbins);
  double Y = 0.0;
  double S_yy = 0.0;
  for (const PmfTerms& terms : terms_k) {
    std::size_t j = 0;  // the next visited bin
    for (std::int32_t i = 1; i <= nbins; ++i) {
      const bool visited = j < terms.bins.size() && terms.bins[j] == i;
      X_i(i) = X_i(i) + (visited ? terms.xbar[j] : terms.xbar_unvisited);
      S_xx_i(i) = S_xx_i(i) + (visited ? terms.s_xx[j] : terms.s_xx_unvisited);
      S_xy_i(i) = S_xy_i(i) + (visited ? terms.s_xy[j] : terms.s_xy_unvisited);
      if (visited) ++j;
    }
    Y = Y + terms.ybar;
    S_yy = S_yy + terms.s_yy;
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
  double r = most_positive;
  for (std::int32_t i = 1; i <= nbins; ++i) {
    if (!((f_i(i) - r) >= 0)) r = f_i(i);
  }
  for (std::int32_t i = 1; i <= nbins; ++i) f_i(i) = f_i(i) - r;
}

}  // namespace vorpel::detail
