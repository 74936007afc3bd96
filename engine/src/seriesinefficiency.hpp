#pragma once
// The statistical inefficiency of a pair of equal-length series as a lag series, for the jobs of the
// expectation and the PMF.

#include <cstdint>
#include <vector>

#include "lagjobs.hpp"
#include "vorpel/array.hpp"

namespace vorpel::detail {

// The sums the inefficiency starts from: of a(i) and of b(i), and of (a(i) - mean_a) (b(i) - mean_b)
// with the means sum_a / N and sum_b / N, each from 0.0 in increasing i.
struct SeriesSums {
  double sum_a = 0.0;
  double sum_b = 0.0;
  double sum_ab = 0.0;
};

class SeriesInefficiency final : public LagSeries {
 public:
  // Means and covariance of a and b (A = B: of a single series). The series must stay alive and
  // unchanged until the last lag has been consumed; strided series are copied.
  void start(View1<const double> a, View1<const double> b);
  // The same from sums the caller has formed already, in the same order (they are the same bits).
  void start(View1<const double> a, View1<const double> b, const SeriesSums& sums);
  // The inefficiency, once the lags have run.
  double g() const { return g_; }

  std::int32_t lags() const override { return nlags_; }
  std::int32_t grain() const override;
  void compute(std::int32_t first, std::int32_t count) override;
  bool consume(std::int32_t lag, bool exclusive) override;

 private:
  std::vector<double> a_copy_;
  std::vector<double> b_copy_;
  const double* a_ = nullptr;
  const double* b_ = nullptr;
  std::int32_t n_ = 0;
  double mean_product_ = 0.0;
  double sigma2_ = 0.0;
  double g_ = 1.0;
  std::vector<Lag> lags_;
  std::int32_t nlags_ = 0;
  std::vector<double> sums_;  // S(t) of each lag
};

}  // namespace vorpel::detail
