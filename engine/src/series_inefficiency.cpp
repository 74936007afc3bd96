#include <string>

// The vector kernels: SSE2 is part of every x86-64 processor, AVX2 is chosen at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VORPEL_X86_KERNELS 1
#include <immintrin.h>
#endif

#include "kernel_choice.hpp"
#include "series_inefficiency.hpp"
#include "textio/error.hpp"

namespace vorpel::detail {
namespace {

// The term of pair element i (0-based) at lag t, b(i) a(i + t) + a(i) b(i + t), for series read as
// contiguous doubles or as binned values.
template <class A, class B>
struct PairTerm {
  A a;
  B b;
  double operator()(std::int32_t i, std::int32_t t) const { return b[i] * a[i + t] + a[i] * b[i + t]; }
};

// The same term of a series with itself, a(i) a(i + t) + a(i) a(i + t): each value is read once.
template <class A>
struct SelfTerm {
  A a;
  double operator()(std::int32_t i, std::int32_t t) const {
    const double ai = a[i];
    const double at = a[i + t];
    return ai * at + ai * at;
  }
};

// S(t) = sum over i = 1..N - t of term(i - 1, t) for up to lags_per_pass increasing lags in one pass,
// each from 0.0 in increasing i. The four-lag interleave is written out on purpose, here, in cross_sums
// and in the PMF's pair sums: the accumulators are named variables, because through one helper whose
// visitor indexed them by lag the expectation took 1.25 to 1.6 times as long on one thread (K = 8,
// N = 10^6, alternating runs).
template <class Term>
void lag_sums(const Term& term, std::int32_t N, const Lag* lags, std::int32_t count, double* sums) {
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
    // Lags increase, so i < N - t3 is in range for all four.
    for (; i < N - t3; ++i) {
      s0 = s0 + term(i, t0);
      s1 = s1 + term(i, t1);
      s2 = s2 + term(i, t2);
      s3 = s3 + term(i, t3);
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
    for (std::int32_t k = i; k < N - t; ++k) sj = sj + term(k, t);
    sums[j] = sj;
  }
}

#if defined(VORPEL_X86_KERNELS)
// The common range of cross_sums' four lags, two lags to a vector: each lane holds one lag's sum and
// takes the products and additions of the scalar loop in the same order, so the bits are the same.
// Returns the first i not yet added.
template <class Y>
std::int32_t cross_sums_sse2(const double* x, const Y& y, std::int32_t N, const Lag* lags, double* xx, double* xy,
                             double* yy) {
  const std::int32_t t0 = lags[0].t;
  const std::int32_t t1 = lags[1].t;
  const std::int32_t t2 = lags[2].t;
  const std::int32_t t3 = lags[3].t;
  __m128d xx01 = _mm_setzero_pd(), xx23 = _mm_setzero_pd();
  __m128d xy01 = _mm_setzero_pd(), xy23 = _mm_setzero_pd();
  __m128d yy01 = _mm_setzero_pd(), yy23 = _mm_setzero_pd();
  // One vector's three terms from the values at i (both lanes) and at i + t (one lag per lane).
  const auto add = [](__m128d xi, __m128d yi, __m128d xt, __m128d yt, __m128d& sxx, __m128d& sxy, __m128d& syy) {
    sxx = _mm_add_pd(sxx, _mm_add_pd(_mm_mul_pd(xi, xt), _mm_mul_pd(xi, xt)));
    sxy = _mm_add_pd(sxy, _mm_add_pd(_mm_mul_pd(yi, xt), _mm_mul_pd(xi, yt)));
    syy = _mm_add_pd(syy, _mm_add_pd(_mm_mul_pd(yi, yt), _mm_mul_pd(yi, yt)));
  };
  std::int32_t i = 0;
  for (; i < N - t3; ++i) {
    const __m128d xi = _mm_set1_pd(x[i]);
    const __m128d yi = _mm_set1_pd(y[i]);
    add(xi, yi, _mm_setr_pd(x[i + t0], x[i + t1]), _mm_setr_pd(y[i + t0], y[i + t1]), xx01, xy01, yy01);
    add(xi, yi, _mm_setr_pd(x[i + t2], x[i + t3]), _mm_setr_pd(y[i + t2], y[i + t3]), xx23, xy23, yy23);
  }
  _mm_storeu_pd(xx, xx01), _mm_storeu_pd(xx + 2, xx23);
  _mm_storeu_pd(xy, xy01), _mm_storeu_pd(xy + 2, xy23);
  _mm_storeu_pd(yy, yy01), _mm_storeu_pd(yy + 2, yy23);
  return i;
}

// The same with AVX2, four lags to a vector.
template <class Y>
[[gnu::target("avx2")]] std::int32_t cross_sums_avx2(const double* x, const Y& y, std::int32_t N, const Lag* lags,
                                                     double* xx, double* xy, double* yy) {
  const std::int32_t t0 = lags[0].t;
  const std::int32_t t1 = lags[1].t;
  const std::int32_t t2 = lags[2].t;
  const std::int32_t t3 = lags[3].t;
  __m256d sxx = _mm256_setzero_pd();
  __m256d sxy = _mm256_setzero_pd();
  __m256d syy = _mm256_setzero_pd();
  std::int32_t i = 0;
  for (; i < N - t3; ++i) {
    const __m256d xi = _mm256_set1_pd(x[i]);
    const __m256d yi = _mm256_set1_pd(y[i]);
    const __m256d xt = _mm256_setr_pd(x[i + t0], x[i + t1], x[i + t2], x[i + t3]);
    const __m256d yt = _mm256_setr_pd(y[i + t0], y[i + t1], y[i + t2], y[i + t3]);
    sxx = _mm256_add_pd(sxx, _mm256_add_pd(_mm256_mul_pd(xi, xt), _mm256_mul_pd(xi, xt)));
    sxy = _mm256_add_pd(sxy, _mm256_add_pd(_mm256_mul_pd(yi, xt), _mm256_mul_pd(xi, yt)));
    syy = _mm256_add_pd(syy, _mm256_add_pd(_mm256_mul_pd(yi, yt), _mm256_mul_pd(yi, yt)));
  }
  _mm256_storeu_pd(xx, sxx);
  _mm256_storeu_pd(xy, sxy);
  _mm256_storeu_pd(yy, syy);
  return i;
}
#endif

// The lag sums of (x, x), (x, y) and (y, y) in one pass: each accumulator is the one lag_sums would
// form for its pair, in the same order, so the bits are the same; x and y are read once for all three.
template <class Y>
void cross_sums(const double* x, const Y& y, std::int32_t N, const Lag* lags, std::int32_t count, double* sums_xx,
                double* sums_xy, double* sums_yy) {
  std::int32_t i = 0;
  double xx[lags_per_pass] = {0.0, 0.0, 0.0, 0.0};
  double xy[lags_per_pass] = {0.0, 0.0, 0.0, 0.0};
  double yy[lags_per_pass] = {0.0, 0.0, 0.0, 0.0};
  if (count == lags_per_pass) {
#if defined(VORPEL_X86_KERNELS)
    if (kernel_choice().avx2) {
      i = cross_sums_avx2(x, y, N, lags, xx, xy, yy);
    } else {
      i = cross_sums_sse2(x, y, N, lags, xx, xy, yy);
    }
#else
    const std::int32_t t0 = lags[0].t;
    const std::int32_t t1 = lags[1].t;
    const std::int32_t t2 = lags[2].t;
    const std::int32_t t3 = lags[3].t;
    double xx0 = 0.0, xx1 = 0.0, xx2 = 0.0, xx3 = 0.0;
    double xy0 = 0.0, xy1 = 0.0, xy2 = 0.0, xy3 = 0.0;
    double yy0 = 0.0, yy1 = 0.0, yy2 = 0.0, yy3 = 0.0;
    // One lag's three terms from the values at i and i + t.
    const auto add = [](double xi, double yi, double xt, double yt, double& sxx, double& sxy, double& syy) {
      sxx = sxx + (xi * xt + xi * xt);
      sxy = sxy + (yi * xt + xi * yt);
      syy = syy + (yi * yt + yi * yt);
    };
    // Lags increase, so i < N - t3 is in range for all four.
    for (; i < N - t3; ++i) {
      const double xi = x[i];
      const double yi = y[i];
      add(xi, yi, x[i + t0], y[i + t0], xx0, xy0, yy0);
      add(xi, yi, x[i + t1], y[i + t1], xx1, xy1, yy1);
      add(xi, yi, x[i + t2], y[i + t2], xx2, xy2, yy2);
      add(xi, yi, x[i + t3], y[i + t3], xx3, xy3, yy3);
    }
    xx[0] = xx0, xx[1] = xx1, xx[2] = xx2, xx[3] = xx3;
    xy[0] = xy0, xy[1] = xy1, xy[2] = xy2, xy[3] = xy3;
    yy[0] = yy0, yy[1] = yy1, yy[2] = yy2, yy[3] = yy3;
#endif
  }
  // Each lag goes on alone from where the common range ended.
  for (std::int32_t j = 0; j < count; ++j) {
    const std::int32_t t = lags[j].t;
    double sxx = xx[j];
    double sxy = xy[j];
    double syy = yy[j];
    for (std::int32_t k = i; k < N - t; ++k) {
      const double xk = x[k];
      const double yk = y[k];
      const double xt = x[k + t];
      const double yt = y[k + t];
      sxx = sxx + (xk * xt + xk * xt);
      sxy = sxy + (yk * xt + xk * yt);
      syy = syy + (yk * yt + yk * yt);
    }
    sums_xx[j] = sxx;
    sums_xy[j] = sxy;
    sums_yy[j] = syy;
  }
}

// Every lag reads both series up to element N; a shorter B would be read past its end.
std::int32_t checked_length(View1<const double> a, View1<const double> b) {
  if (b.extent() != a.extent()) {
    throw textio::RunTimeError("statistical_inefficiency: series of " + std::to_string(a.extent()) + " and " +
                               std::to_string(b.extent()) + " values differ in length");
  }
  return a.extent();
}

}  // namespace

void SeriesInefficiency::start(View1<const double> a, View1<const double> b) {
  const std::int32_t N = checked_length(a, b);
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

bool InefficiencyTerms::start(std::int32_t N, const SeriesSums& sums) {
  n_ = N;
  g_ = 1.0;
  const double dN = static_cast<double>(N);
  mean_product_ = (sums.sum_a / dN) * (sums.sum_b / dN);
  // The divisor N - 1 of the covariance is formed in single precision (exact up to 2^24).
  sigma2_ = sums.sum_ab / static_cast<double>(static_cast<float>(N) - 1.0f);
  // 3. No fluctuation, or too short a series for any lag: g stays 1.
  return !(sigma2_ == 0.0 || N - 1 <= 1);
}

bool InefficiencyTerms::add(Lag l, double s) {
  // 5.-9. Each term is weighted by the gap dt to the next lag; the divisor 2 (N - t) is formed in single
  // precision as well. A non-positive or NaN correlation ends the sum, unadded.
  const double dN = static_cast<double>(n_);
  const double c = (s / static_cast<double>(static_cast<float>(n_ - l.t) * 2.0f) - mean_product_) / sigma2_;
  if (!(c > 0.0)) return false;
  g_ = g_ + (2.0 * static_cast<double>(l.dt)) * (c * (1.0 - static_cast<double>(l.t) / dN));
  return true;
}

void SeriesInefficiency::start(View1<const double> a, View1<const double> b, const SeriesSums& sums) {
  const std::int32_t N = checked_length(a, b);
  n_ = N;
  nlags_ = 0;
  binned_ = {};
  if (!terms_.start(N, sums)) return;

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

  start_lags(N);
}

void SeriesInefficiency::start(BinnedSeries a, std::int32_t N, const SeriesSums& sums) {
  n_ = N;
  nlags_ = 0;
  binned_ = {};
  if (!terms_.start(N, sums)) return;
  binned_ = a;
  start_lags(N);
}

void SeriesInefficiency::start_lags(std::int32_t N) {
  // 4. The sparse lags t = 1, 2, 4, 7, ... below N - 1.
  lags_ = sparse_lags(N);
  nlags_ = static_cast<std::int32_t>(lags_.size());
  if (sums_.size() < lags_.size()) sums_.resize(lags_.size());
}

std::int32_t SeriesInefficiency::grain() const { return lags_per_pass; }

void SeriesInefficiency::compute(std::int32_t first, std::int32_t count) {
  const Lag* lags = lags_.data() + first;
  double* sums = sums_.data() + first;
  if (binned_.bins != nullptr) {
    lag_sums(SelfTerm<BinnedSeries>{binned_}, n_, lags, count, sums);
  } else if (a_ == b_) {
    lag_sums(SelfTerm<const double*>{a_}, n_, lags, count, sums);
  } else {
    lag_sums(PairTerm<const double*, const double*>{a_, b_}, n_, lags, count, sums);
  }
}

bool SeriesInefficiency::consume(std::int32_t lag, bool) {
  return terms_.add(lags_[static_cast<std::size_t>(lag)], sums_[static_cast<std::size_t>(lag)]);
}

void CrossInefficiencies::start(View1<const double> x, BinnedSeries y, const SeriesSums& xx, const SeriesSums& xy,
                                const SeriesSums& yy) {
  const std::int32_t N = x.extent();
  if (!x.contiguous()) throw textio::RunTimeError("CrossInefficiencies: strided series");
  x_ = x.data();
  y_ = y;
  n_ = N;
  nlags_ = 0;
  unsigned running = 0;
  if (terms_[0].start(N, xx)) running |= 1u;
  if (terms_[1].start(N, xy)) running |= 2u;
  if (terms_[2].start(N, yy)) running |= 4u;
  running_.store(running, std::memory_order_relaxed);
  if (running == 0) return;
  lags_ = sparse_lags(N);
  nlags_ = static_cast<std::int32_t>(lags_.size());
  for (std::vector<double>& sums : sums_) {
    if (sums.size() < lags_.size()) sums.resize(lags_.size());
  }
}

std::int32_t CrossInefficiencies::grain() const { return lags_per_pass; }

void CrossInefficiencies::compute(std::int32_t first, std::int32_t count) {
  const Lag* lags = lags_.data() + first;
  const unsigned running = running_.load(std::memory_order_relaxed);
  if (running == 7u) {
    cross_sums(x_, y_, n_, lags, count, sums_[0].data() + first, sums_[1].data() + first, sums_[2].data() + first);
    return;
  }
  if ((running & 1u) != 0) lag_sums(SelfTerm<const double*>{x_}, n_, lags, count, sums_[0].data() + first);
  if ((running & 2u) != 0) {
    lag_sums(PairTerm<const double*, BinnedSeries>{x_, y_}, n_, lags, count, sums_[1].data() + first);
  }
  if ((running & 4u) != 0) lag_sums(SelfTerm<BinnedSeries>{y_}, n_, lags, count, sums_[2].data() + first);
}

bool CrossInefficiencies::consume(std::int32_t lag, bool) {
  const Lag l = lags_[static_cast<std::size_t>(lag)];
  unsigned running = running_.load(std::memory_order_relaxed);
  for (unsigned p = 0; p < 3; ++p) {
    const unsigned bit = 1u << p;
    if ((running & bit) != 0 && !terms_[p].add(l, sums_[p][static_cast<std::size_t>(lag)])) running &= ~bit;
  }
  running_.store(running, std::memory_order_relaxed);
  return running != 0;
}

double statistical_inefficiency(Pool& pool, View1<const double> a, View1<const double> b) {
  SeriesInefficiency series;
  series.start(a, b);
  // One job of one series, its lags spread over the threads.
  struct One final : LagJob {
    SeriesInefficiency* lags = nullptr;
    void prepare() override {}
    std::int32_t series_count() const override { return 1; }
    LagSeries& series(std::int32_t) override { return *lags; }
    void finish() override {}
  } job;
  job.lags = &series;
  schedule_lag_jobs(pool, 1, series.lags() > 0 ? a.extent() : 0,
                    [&](std::int32_t, std::int32_t) -> LagJob& { return job; });
  return series.g();
}

}  // namespace vorpel::detail
