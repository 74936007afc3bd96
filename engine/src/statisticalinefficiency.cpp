#include <string>

#include "seriesinefficiency.hpp"
#include "state.hpp"
#include "textio/error.hpp"

namespace vorpel::detail {
namespace {

// Lags whose sums one pass computes side by side.
constexpr std::int32_t lags_per_pass = 4;

// S(t) = sum over i = 1..N - t of (b(i) a(i + t) + a(i) b(i + t)) for up to lags_per_pass increasing
// lags in one pass. Each lag keeps its own accumulator, added to in increasing i from 0.0 exactly as a
// loop over that lag alone would: interleaving independent sums changes no bit, but hides the latency
// of each sum's chain of additions. a and b are contiguous (raw pointers: this is the hot loop of every
// series inefficiency; a[i - 1] is element i).
void lagsums(const double* a, const double* b, std::int32_t N, const Lag* lags, std::int32_t count,
             double* sums) {
  std::int32_t i = 0;  // 0-based: element i + 1
  double s[lags_per_pass] = {0.0, 0.0, 0.0, 0.0};
  if (count == lags_per_pass) {
    const std::int32_t t0 = lags[0].t;
    const std::int32_t t1 = lags[1].t;
    const std::int32_t t2 = lags[2].t;
    const std::int32_t t3 = lags[3].t;
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    double s3 = 0.0;
    // Lags increase, so i <= N - t3 is in range for all four.
    for (; i < N - t3; ++i) {
      s0 = s0 + (b[i] * a[i + t0] + a[i] * b[i + t0]);
      s1 = s1 + (b[i] * a[i + t1] + a[i] * b[i + t1]);
      s2 = s2 + (b[i] * a[i + t2] + a[i] * b[i + t2]);
      s3 = s3 + (b[i] * a[i + t3] + a[i] * b[i + t3]);
    }
    s[0] = s0;
    s[1] = s1;
    s[2] = s2;
    s[3] = s3;
  }
  // Each lag goes on alone from where the common range ended.
  for (std::int32_t j = 0; j < count; ++j) {
    const std::int32_t t = lags[j].t;
    double sj = s[j];
    for (std::int32_t k = i; k < N - t; ++k) sj = sj + (b[k] * a[k + t] + a[k] * b[k + t]);
    sums[j] = sj;
  }
}

// Every lag reads both series up to element N; a shorter B would be read past its end.
std::int32_t checkedlength(View1<const double> a, View1<const double> b) {
  if (b.extent() != a.extent()) {
    throw textio::RunTimeError("statisticalinefficiency: series of " + std::to_string(a.extent()) + " and " +
                               std::to_string(b.extent()) + " values differ in length");
  }
  return a.extent();
}

}  // namespace

void SeriesInefficiency::start(View1<const double> a, View1<const double> b) {
  const std::int32_t N = checkedlength(a, b);
  const double dN = static_cast<double>(N);
  SeriesSums sums;
  // 1. Means, both divided by the same N; sums from 0.0 in increasing index order.
  for (std::int32_t i = 1; i <= N; ++i) sums.sum_a = sums.sum_a + a(i);
  for (std::int32_t i = 1; i <= N; ++i) sums.sum_b = sums.sum_b + b(i);
  const double mean_a = sums.sum_a / dN;
  const double mean_b = sums.sum_b / dN;
  // 2. Covariance sum.
  for (std::int32_t i = 1; i <= N; ++i) sums.sum_ab = sums.sum_ab + (a(i) - mean_a) * (b(i) - mean_b);
  start(a, b, sums);
}

void SeriesInefficiency::start(View1<const double> a, View1<const double> b, const SeriesSums& sums) {
  const std::int32_t N = checkedlength(a, b);
  n_ = N;
  g_ = 1.0;
  nlags_ = 0;
  const double dN = static_cast<double>(N);
  mean_product_ = (sums.sum_a / dN) * (sums.sum_b / dN);
  // The divisor N - 1 of the covariance is formed in single precision (exact up to 2^24).
  sigma2_ = sums.sum_ab / static_cast<double>(static_cast<float>(N) - 1.0f);

  // 3. No fluctuation, or too short a series for any lag: g stays 1.
  if (sigma2_ == 0.0 || N - 1 <= 1) return;

  // The lag sums read contiguous series; strided views are copied once.
  a_ = a.data();
  b_ = b.data();
  if (!a.contiguous()) {
    a_copy_.resize(static_cast<std::size_t>(N));
    for (std::int32_t i = 1; i <= N; ++i) a_copy_[static_cast<std::size_t>(i - 1)] = a(i);
    a_ = a_copy_.data();
  }
  if (!b.contiguous()) {
    b_copy_.resize(static_cast<std::size_t>(N));
    for (std::int32_t i = 1; i <= N; ++i) b_copy_[static_cast<std::size_t>(i - 1)] = b(i);
    b_ = b_copy_.data();
  }

  // 4. The sparse lags t = 1, 2, 4, 7, ... below N - 1.
  lags_ = sparselags(N);
  nlags_ = static_cast<std::int32_t>(lags_.size());
  if (sums_.size() < lags_.size()) sums_.resize(lags_.size());
}

std::int32_t SeriesInefficiency::grain() const { return lags_per_pass; }

void SeriesInefficiency::compute(std::int32_t first, std::int32_t count) {
  lagsums(a_, b_, n_, lags_.data() + first, count, sums_.data() + first);
}

bool SeriesInefficiency::consume(std::int32_t lag, bool) {
  // 5.-9. Each term is weighted by the gap dt to the next lag; the divisor 2 (N - t) is formed in single
  // precision as well. A non-positive or NaN correlation ends the sum, unadded.
  const Lag l = lags_[static_cast<std::size_t>(lag)];
  const double dN = static_cast<double>(n_);
  const double s = sums_[static_cast<std::size_t>(lag)];
  const double c = (s / static_cast<double>(static_cast<float>(n_ - l.t) * 2.0f) - mean_product_) / sigma2_;
  if (!(c > 0.0)) return false;
  g_ = g_ + (2.0 * static_cast<double>(l.dt)) * (c * (1.0 - static_cast<double>(l.t) / dN));
  return true;
}

double statisticalinefficiency(View1<const double> a, View1<const double> b) {
  SeriesInefficiency series;
  series.start(a, b);
  // One job of one series, its lags spread over the threads.
  struct One final : LagJob {
    SeriesInefficiency* lags = nullptr;
    void prepare() override {}
    std::int32_t seriescount() const override { return 1; }
    LagSeries& series(std::int32_t) override { return *lags; }
    void finish() override {}
  } job;
  job.lags = &series;
  schedulelagjobs(1, series.lags() > 0 ? a.extent() : 0, [&](std::int32_t, std::int32_t) -> LagJob& { return job; });
  return series.g();
}

}  // namespace vorpel::detail
