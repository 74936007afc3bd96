#include <algorithm>
#include <string>
#include <vector>

#include "parallel.hpp"
#include "state.hpp"
#include "textio/error.hpp"

namespace vorpel::detail {
namespace {

// Lags whose sums one pass computes side by side.
constexpr std::int32_t lags_per_pass = 4;

// Series at least this long have their lags spread over the worker threads when the caller is not
// already running in parallel: a lag then costs far more than waking the workers.
constexpr std::int32_t parallel_lag_length = 100000;

struct Lag {
  std::int32_t t;
  std::int32_t dt;
};

// S(t) = sum over i = 1..N - t of (b(i) a(i + t) + a(i) b(i + t)) for up to lags_per_pass lags in one
// pass. Each lag keeps its own accumulator, added to in increasing i from 0.0 exactly as a loop over
// that lag alone would: interleaving independent sums changes no bit, but hides the latency of each
// sum's chain of additions. a and b are contiguous (raw pointers: this is the hot loop of every
// series inefficiency; a[i - 1] is element i).
void lagsums(const double* a, const double* b, std::int32_t N, const Lag* lags, std::int32_t count,
             double* sums) {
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
    const std::int32_t common = N - t3;
    std::int32_t i = 0;  // 0-based: element i + 1
    for (; i < common; ++i) {
      s0 = s0 + (b[i] * a[i + t0] + a[i] * b[i + t0]);
      s1 = s1 + (b[i] * a[i + t1] + a[i] * b[i + t1]);
      s2 = s2 + (b[i] * a[i + t2] + a[i] * b[i + t2]);
      s3 = s3 + (b[i] * a[i + t3] + a[i] * b[i + t3]);
    }
    // Each shorter lag goes on alone from where the common range ended.
    for (std::int32_t j = i; j < N - t0; ++j) s0 = s0 + (b[j] * a[j + t0] + a[j] * b[j + t0]);
    for (std::int32_t j = i; j < N - t1; ++j) s1 = s1 + (b[j] * a[j + t1] + a[j] * b[j + t1]);
    for (std::int32_t j = i; j < N - t2; ++j) s2 = s2 + (b[j] * a[j + t2] + a[j] * b[j + t2]);
    sums[0] = s0;
    sums[1] = s1;
    sums[2] = s2;
    sums[3] = s3;
    return;
  }
  for (std::int32_t j = 0; j < count; ++j) {
    const std::int32_t t = lags[j].t;
    double s = 0.0;
    for (std::int32_t i = 0; i < N - t; ++i) s = s + (b[i] * a[i + t] + a[i] * b[i + t]);
    sums[j] = s;
  }
}

}  // namespace

double statisticalinefficiency(View1<const double> a, View1<const double> b) {
  const std::int32_t N = a.extent();
  if (b.extent() != N) {
    // Every lag reads both series up to element N; a shorter B would be read past its end.
    throw textio::RunTimeError("statisticalinefficiency: series of " + std::to_string(N) + " and " +
                               std::to_string(b.extent()) + " values differ in length");
  }
  const double dN = static_cast<double>(N);

  // 1. Means, both divided by the same N; sums from 0.0 in increasing index order.
  double sum_a = 0.0;
  double sum_b = 0.0;
  for (std::int32_t i = 1; i <= N; ++i) sum_a = sum_a + a(i);
  for (std::int32_t i = 1; i <= N; ++i) sum_b = sum_b + b(i);
  const double mean_a = sum_a / dN;
  const double mean_b = sum_b / dN;

  // 2. Covariance. The divisor N - 1 is formed in single precision (exact up to 2^24).
  double sum_ab = 0.0;
  for (std::int32_t i = 1; i <= N; ++i) sum_ab = sum_ab + (a(i) - mean_a) * (b(i) - mean_b);
  const double sigma2 = sum_ab / static_cast<double>(static_cast<float>(N) - 1.0f);

  // 3. No fluctuation, or too short a series for any lag.
  if (sigma2 == 0.0) return 1.0;
  if (N - 1 <= 1) return 1.0;

  // The lag sums read contiguous series; strided views are copied once.
  std::vector<double> a_copy;
  std::vector<double> b_copy;
  const double* pa = a.data();
  const double* pb = b.data();
  if (!a.contiguous()) {
    a_copy.resize(static_cast<std::size_t>(N));
    for (std::int32_t i = 1; i <= N; ++i) a_copy[static_cast<std::size_t>(i - 1)] = a(i);
    pa = a_copy.data();
  }
  if (!b.contiguous()) {
    b_copy.resize(static_cast<std::size_t>(N));
    for (std::int32_t i = 1; i <= N; ++i) b_copy[static_cast<std::size_t>(i - 1)] = b(i);
    pb = b_copy.data();
  }

  // 4. The sparse lags t = 1, 2, 4, 7, ... below N - 1; each term is weighted by the gap dt to the
  // next lag.
  std::vector<Lag> lags;
  for (std::int32_t t = 1, dt = 1; t < N - 1; t = t + dt, dt = dt + 1) lags.push_back({t, dt});
  const auto nlags = static_cast<std::int32_t>(lags.size());

  // 5.-9. Lag sums are computed ahead in batches (spread over the threads for long series) and then
  // consumed strictly in lag order, stopping at the first correlation that is not positive; the sums
  // computed beyond it are discarded. Each sum is the same ordered sum whoever computes it.
  const bool spread = N >= parallel_lag_length && threadcount() > 1 && !inparallel();
  const std::int32_t batch = spread ? lags_per_pass * threadcount() : lags_per_pass;
  std::vector<double> sums(static_cast<std::size_t>(batch));
  double g = 1.0;
  const double product = mean_a * mean_b;
  for (std::int32_t first = 0; first < nlags; first += batch) {
    const std::int32_t count = std::min(batch, nlags - first);
    const std::int32_t passes = (count + lags_per_pass - 1) / lags_per_pass;
    const auto pass = [&](std::int32_t p) {
      const std::int32_t offset = (p - 1) * lags_per_pass;
      lagsums(pa, pb, N, lags.data() + first + offset, std::min(lags_per_pass, count - offset),
              sums.data() + offset);
    };
    if (spread) {
      parallelfor(passes, pass);
    } else {
      for (std::int32_t p = 1; p <= passes; ++p) pass(p);
    }
    for (std::int32_t j = 0; j < count; ++j) {
      const Lag lag = lags[static_cast<std::size_t>(first + j)];
      // The divisor 2 (N - t) is formed in single precision as well.
      const double s = sums[static_cast<std::size_t>(j)];
      const double c = (s / static_cast<double>(static_cast<float>(N - lag.t) * 2.0f) - product) / sigma2;
      if (!(c > 0.0)) return g;  // a non-positive or NaN correlation ends the sum, unadded
      g = g + (2.0 * static_cast<double>(lag.dt)) * (c * (1.0 - static_cast<double>(lag.t) / dN));
    }
  }
  return g;
}

}  // namespace vorpel::detail
