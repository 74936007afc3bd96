#pragma once
// The statistical inefficiency of a pair of equal-length series as a lag series, for the jobs of the
// expectation and the PMF.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lag_jobs.hpp"
#include "vorpel/array.hpp"

namespace vorpel::detail {

// The sums the inefficiency starts from: of a(i) and of b(i), and of (a(i) - mean_a) (b(i) - mean_b)
// with the means sum_a / N and sum_b / N, each from 0.0 in increasing i.
struct SeriesSums {
  double sum_a = 0.0;
  double sum_b = 0.0;
  double sum_ab = 0.0;
};

// A series of N values read through bytes: value i (0-based) is table[bins[i]]. The estimators' weight
// series are so (a snapshot's weight is its energy bin's), and a lag pass then reads one byte per value
// instead of eight.
struct BinnedSeries {
  const std::uint8_t* bins = nullptr;
  const double* table = nullptr;  // 256 entries
  double operator[](std::ptrdiff_t i) const { return table[bins[i]]; }
};

// Turns the lag sums S(t) of one pair into its inefficiency g, lag by lag.
class InefficiencyTerms {
 public:
  // False when g stays 1 without any lag: no fluctuation, or too short a series.
  bool start(std::int32_t N, const SeriesSums& sums);
  // Adds lag l with sum s; false when its correlation is not positive (the sum ends there, unadded).
  bool add(Lag l, double s);
  double g() const { return g_; }

 private:
  std::int32_t n_ = 0;
  double mean_product_ = 0.0;
  double sigma2_ = 0.0;
  double g_ = 1.0;
};

class SeriesInefficiency final : public LagSeries {
 public:
  // Means and covariance of a and b (A = B: of a single series). The series must stay alive and
  // unchanged until the last lag has been consumed; strided series are copied.
  void start(View1<const double> a, View1<const double> b);
  // The same from sums the caller has formed already, in the same order (they are the same bits).
  void start(View1<const double> a, View1<const double> b, const SeriesSums& sums);
  // The inefficiency of a binned series of N values with itself, from the caller's sums.
  void start(BinnedSeries a, std::int32_t N, const SeriesSums& sums);
  // The inefficiency, once the lags have run.
  double g() const { return terms_.g(); }

  std::int32_t lags() const override { return nlags_; }
  std::int32_t grain() const override;
  void compute(std::int32_t first, std::int32_t count) override;
  bool consume(std::int32_t lag, bool exclusive) override;

 private:
  void start_lags(std::int32_t N);

  std::vector<double> a_copy_;
  std::vector<double> b_copy_;
  const double* a_ = nullptr;
  const double* b_ = nullptr;
  BinnedSeries binned_;  // in place of a_ and b_ when its bins are set
  std::int32_t n_ = 0;
  InefficiencyTerms terms_;
  std::vector<Lag> lags_;
  std::int32_t nlags_ = 0;
  std::vector<double> sums_;  // S(t) of each lag
};

// The inefficiencies of (x, x), (x, y) and (y, y) as one lag series: a pass reads x and y once for all
// three. Each pair ends at its own lag, exactly as it would on its own; the series runs until all
// three have ended.
class CrossInefficiencies final : public LagSeries {
 public:
  // x (contiguous) and y hold N values each and stay alive and unchanged until the last lag has been
  // consumed; the sums of each pair are the caller's, formed as SeriesSums describes.
  void start(View1<const double> x, BinnedSeries y, const SeriesSums& xx, const SeriesSums& xy, const SeriesSums& yy);
  double g_xx() const { return terms_[0].g(); }
  double g_xy() const { return terms_[1].g(); }
  double g_yy() const { return terms_[2].g(); }

  std::int32_t lags() const override { return nlags_; }
  std::int32_t grain() const override;
  void compute(std::int32_t first, std::int32_t count) override;
  bool consume(std::int32_t lag, bool exclusive) override;

 private:
  const double* x_ = nullptr;
  BinnedSeries y_;
  std::int32_t n_ = 0;
  InefficiencyTerms terms_[3];  // (x, x), (x, y), (y, y)
  // Bit p is set while pair p has not ended. Passes read it only to skip the sums of pairs that have
  // ended; a pair ends while its last lag is consumed, after every lag it uses has been computed.
  std::atomic<unsigned> running_{0};
  std::vector<Lag> lags_;
  std::int32_t nlags_ = 0;
  std::vector<double> sums_[3];  // S(t) of each lag, per pair
};

// Statistical inefficiency of a pair of equal-length series (A = B: of a single series), its lags
// spread over the pool.
double statistical_inefficiency(Pool& pool, View1<const double> a, View1<const double> b);

}  // namespace vorpel::detail
