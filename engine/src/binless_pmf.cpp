#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "binless.hpp"
#include "binless_passes.hpp"
#include "lag_jobs.hpp"
#include "pair_sums.hpp"
#include "pmf.hpp"

namespace vorpel::detail {
namespace {

// One walker's terms N var g of every state bin's linearised series (1_i - P_i) w, for the bins it
// visits (increasing), and the same term of its weight series w alone: a bin it never visits has the
// series -P_i w, whose term is P_i^2 times that.
struct BinlessPmfTerms {
  std::vector<std::int32_t> bins;
  std::vector<double> term;
  double weight_term = 0.0;
};

// State bins up to this many are renumbered through a table; beyond it, through a sorted list.
constexpr std::int32_t table_bins = 1 << 16;

// The terms of walker k from its weights and state bins. Its lag series is the joint lag loop of every
// visited bin: one pass over the N - t pairs of a lag gives each bin's sum of same-bin products and
// its half of every pair's product, from which the lagged sum of its linearised series follows
// (docs/binless.md); the weight series' own lag sum is the total of the halves.
class BinlessPmfJob final : public LagJob, public LagSeries {
 public:
  static constexpr std::int32_t bytes_per_value = 12;  // w_n_ and psi_n_
  BinlessPmfJob(View2<const double> w_kn, View2<const std::int32_t> psi_kn, std::int32_t nbins,
                const std::vector<double>& p_i, std::vector<BinlessPmfTerms>& terms_k)
      : w_kn_(w_kn),
        psi_kn_(psi_kn),
        nbins_(nbins),
        p_i_(&p_i),
        terms_k_(&terms_k),
        w_n_(w_kn.extent(2)),
        psi_n_(w_kn.extent(2)) {}

  void start(std::int32_t k) { k_ = k; }

  void copy(std::int64_t first, std::int64_t last) override {
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      w_n_(n) = w_kn_(k_, n);
      psi_n_(n) = psi_kn_(k_, n);
    }
  }

  void prepare() override {
    renumber();
    const std::int32_t N = w_n_.extent();
    const auto V = static_cast<std::int32_t>(bins_.size());
    std::vector<double> sum_i(static_cast<std::size_t>(V), 0.0);
    std::vector<double> sumsq_i(static_cast<std::size_t>(V), 0.0);
    double sum_w = 0.0;
    double sumsq_w = 0.0;
    for (std::int32_t n = 1; n <= N; ++n) {
      const double w = w_n_(n);
      const auto i = static_cast<std::size_t>(psi_n_(n) - 1);
      sum_w = sum_w + w;
      sumsq_w = sumsq_w + w * w;
      sum_i[i] = sum_i[i] + w;
      sumsq_i[i] = sumsq_i[i] + w * w;
    }
    const double dN = static_cast<double>(N);
    // Bin 0 is the weight series itself; bin i its linearised series of local bin i.
    mean_.assign(static_cast<std::size_t>(V) + 1, sum_w / dN);
    ss_.assign(static_cast<std::size_t>(V) + 1, sumsq_w - dN * (sum_w / dN) * (sum_w / dN));
    p_.assign(static_cast<std::size_t>(V) + 1, 0.0);
    for (std::int32_t i = 1; i <= V; ++i) {
      const auto j = static_cast<std::size_t>(i);
      const double P = (*p_i_)[static_cast<std::size_t>(bins_[j - 1] - 1)];
      p_[j] = P;
      mean_[j] = (sum_i[j - 1] - P * sum_w) / dN;
      ss_[j] = (sumsq_i[j - 1] * (1.0 - 2.0 * P) + P * P * sumsq_w) - dN * mean_[j] * mean_[j];
    }
    g_.assign(static_cast<std::size_t>(V) + 1, 1.0);
    closed_.assign(static_cast<std::size_t>(V) + 1, 0);
    for (std::size_t j = 0; j <= static_cast<std::size_t>(V); ++j) closed_[j] = ss_[j] > 0.0 ? 0 : 1;
    lags_ = sparse_lags(N);
    c_.assign(lags_.size() * 2 * static_cast<std::size_t>(V), 0.0);
  }

  std::int32_t series_count() const override { return 1; }
  LagSeries& series(std::int32_t) override { return *this; }

  void finish() override {
    const double dN = static_cast<double>(w_n_.extent());
    BinlessPmfTerms& out = (*terms_k_)[static_cast<std::size_t>(k_ - 1)];
    out.bins = bins_;
    out.term.resize(bins_.size());
    const auto term = [&](std::size_t j) { return dN * ((std::max(ss_[j], 0.0) / (dN - 1.0)) * g_[j]); };
    out.weight_term = term(0);
    for (std::size_t j = 1; j <= bins_.size(); ++j) out.term[j - 1] = term(j);
  }

  std::int32_t lags() const override { return static_cast<std::int32_t>(lags_.size()); }
  std::int32_t grain() const override { return lags_per_pass; }

  // The sums of lags first..first + count - 1 from one pass over the walker's values.
  void compute(std::int32_t first, std::int32_t count) override {
    const auto V = static_cast<std::ptrdiff_t>(bins_.size());
    std::int32_t t[lags_per_pass];
    std::int32_t last[lags_per_pass];
    for (std::int32_t j = 0; j < count; ++j) {
      t[j] = lags_[static_cast<std::size_t>(first + j)].t;
      last[j] = w_n_.extent() - t[j];
    }
    const double* w = w_n_.data();
    add_bin_pairs(
        psi_n_.data(), [w](std::ptrdiff_t q) { return w[q]; }, V, t, last, count,
        c_.data() + static_cast<std::size_t>(first) * 2 * static_cast<std::size_t>(V));
  }

  bool consume(std::int32_t lag, bool) override {
    const std::int32_t N = w_n_.extent();
    const auto V = static_cast<std::int32_t>(bins_.size());
    const Lag l = lags_[static_cast<std::size_t>(lag)];
    const double* c_xx = c_.data() + static_cast<std::size_t>(lag) * 2 * static_cast<std::size_t>(V);
    const double* c_xy = c_xx + V;
    double c_yy = 0.0;
    for (std::int32_t i = 0; i < V; ++i) c_yy = c_yy + c_xy[i];
    const double pairs = static_cast<double>(N - l.t);
    const double decay = 1.0 - static_cast<double>(l.t) / static_cast<double>(N);
    bool all_closed = true;
    for (std::int32_t i = 0; i <= V; ++i) {
      const auto j = static_cast<std::size_t>(i);
      if (closed_[j] != 0) continue;
      const double lagged = i == 0 ? c_yy : c_xx[i - 1] - 2.0 * p_[j] * c_xy[i - 1] + p_[j] * p_[j] * c_yy;
      const double rho = (lagged / pairs - mean_[j] * mean_[j]) / (ss_[j] / static_cast<double>(N - 1));
      if (!(rho > 0.0)) {
        closed_[j] = 1;
        continue;
      }
      g_[j] = g_[j] + (2.0 * static_cast<double>(l.dt)) * (rho * decay);
      all_closed = false;
    }
    return !all_closed;
  }

 private:
  // bins_ = the state bins the walker visits, increasing; psi_n_ = each snapshot's index among them.
  void renumber() {
    const std::int32_t N = psi_n_.extent();
    bins_.clear();
    if (nbins_ <= table_bins) {
      local_.assign(static_cast<std::size_t>(nbins_) + 1, 0);
      for (std::int32_t n = 1; n <= N; ++n) local_[static_cast<std::size_t>(psi_n_(n))] = 1;
      for (std::int32_t i = 1; i <= nbins_; ++i) {
        if (local_[static_cast<std::size_t>(i)] == 0) continue;
        bins_.push_back(i);
        local_[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(bins_.size());
      }
      for (std::int32_t n = 1; n <= N; ++n) psi_n_(n) = local_[static_cast<std::size_t>(psi_n_(n))];
      return;
    }
    bins_.assign(psi_n_.data(), psi_n_.data() + N);
    std::sort(bins_.begin(), bins_.end());
    bins_.erase(std::unique(bins_.begin(), bins_.end()), bins_.end());
    for (std::int32_t n = 1; n <= N; ++n) {
      psi_n_(n) =
          static_cast<std::int32_t>(std::lower_bound(bins_.begin(), bins_.end(), psi_n_(n)) - bins_.begin()) + 1;
    }
  }

  View2<const double> w_kn_;
  View2<const std::int32_t> psi_kn_;
  std::int32_t nbins_;
  const std::vector<double>* p_i_;
  std::vector<BinlessPmfTerms>* terms_k_;
  std::int32_t k_ = 0;
  Array1<double> w_n_;
  Array1<std::int32_t> psi_n_;
  std::vector<std::int32_t> bins_;
  std::vector<std::int32_t> local_;
  std::vector<double> mean_, ss_, p_, g_;
  std::vector<std::uint8_t> closed_;
  std::vector<Lag> lags_;
  std::vector<double> c_;
};

// The weight in every state bin and the total weight, summed in blocks combined in order (serially
// where per-block arrays of every bin would be large).
std::vector<double> bin_sums(Pool& pool, View2<const double> w_kn, View2<const std::int32_t> psi_kn, std::int32_t nbins,
                             double& total) {
  const std::int32_t K = w_kn.extent(1);
  const auto snapshots = static_cast<std::int64_t>(w_kn.size());
  std::int64_t grain = pass_grain(1);
  if (static_cast<std::int64_t>(blocks(snapshots, grain)) * nbins > (std::int64_t{1} << 24)) grain = snapshots;
  const std::int32_t count = blocks(snapshots, grain);
  const auto width = static_cast<std::size_t>(nbins) + 1;
  std::vector<double> partial(width * static_cast<std::size_t>(count), 0.0);
  pool.parallel_blocks(snapshots, grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    std::vector<double> x(width, 0.0);  // the thread's own: blocks' sums side by side share cache lines
    for (std::int64_t j = first; j <= last; ++j) {
      const auto k = static_cast<std::int32_t>((j - 1) % K) + 1;
      const auto n = static_cast<std::int32_t>((j - 1) / K) + 1;
      const double w = w_kn.data()[j - 1];
      x[static_cast<std::size_t>(psi_kn(k, n))] = x[static_cast<std::size_t>(psi_kn(k, n))] + w;
      x[0] = x[0] + w;
    }
    std::copy(x.begin(), x.end(), partial.begin() + static_cast<std::ptrdiff_t>(width) * (block - 1));
  });
  std::vector<double> x_i(static_cast<std::size_t>(nbins), 0.0);
  total = 0.0;
  for (std::int32_t block = 0; block < count; ++block) {
    const double* x = partial.data() + width * static_cast<std::size_t>(block);
    total = total + x[0];
    for (std::size_t i = 1; i < width; ++i) x_i[i - 1] = x_i[i - 1] + x[i];
  }
  return x_i;
}

}  // namespace

void binless_pmf(Pool& pool, const Progress& progress, const State& s, const BinlessWeights& w, double target_beta,
                 View2<const std::int32_t> psi_kn, std::int32_t nbins, View1<double> f_i, View1<double> df_i) {
  check_pmf_arguments(pool, s, psi_kn, nbins, f_i, df_i);
  const View2<const double> w_kn = w.w_kn.view();
  double Y = 0.0;
  std::vector<double> p_i = bin_sums(pool, w_kn, psi_kn, nbins, Y);
  for (double& p : p_i) p = p / Y;

  std::vector<BinlessPmfTerms> terms_k(static_cast<std::size_t>(s.values_only ? 0 : s.k));
  JobProgress done(progress, "potential of mean force", s.k);
  if (!s.values_only) {
    run_lag_jobs(
        pool, s.k, s.n, [&] { return BinlessPmfJob(w_kn, psi_kn, nbins, p_i, terms_k); }, &done);
  }
  done.end();

  // Var(P_i) Y^2 = sum over walkers of their terms, in increasing k.
  std::vector<double> var_i(static_cast<std::size_t>(nbins), 0.0);
  for (const BinlessPmfTerms& t : terms_k) {
    std::size_t j = 0;
    for (std::int32_t i = 1; i <= nbins; ++i) {
      const auto b = static_cast<std::size_t>(i - 1);
      const bool visited = j < t.bins.size() && t.bins[j] == i;
      var_i[b] = var_i[b] + (visited ? t.term[j] : p_i[b] * p_i[b] * t.weight_term);
      if (visited) ++j;
    }
  }
  double r = most_positive;
  for (std::int32_t i = 1; i <= nbins; ++i) {
    const auto b = static_cast<std::size_t>(i - 1);
    const double P = p_i[b];
    f_i(i) = (-1.0 / target_beta) * std::log(P);
    df_i(i) = s.values_only ? std::numeric_limits<double>::quiet_NaN() : ((std::sqrt(var_i[b]) / Y) / P) / target_beta;
    if (!((f_i(i) - r) >= 0)) r = f_i(i);
  }
  for (std::int32_t i = 1; i <= nbins; ++i) f_i(i) = f_i(i) - r;
}

}  // namespace vorpel::detail
