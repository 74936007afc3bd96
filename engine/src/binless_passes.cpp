#include "binless_passes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "kernel_choice.hpp"
#include "outliers.hpp"
#include "vorpel/diagnostics.hpp"

namespace vorpel::detail {

std::int64_t pass_grain(std::int32_t sampled) {
  // Per-block sums of the Hessian are sampled^2 doubles: blocks grow with it to keep them to about 2^24.
  const std::int64_t grain = std::int64_t{1} << 14;
  const std::int64_t per_block = std::max<std::int64_t>(1, static_cast<std::int64_t>(sampled) * sampled);
  return std::max(grain, per_block * 64);
}

namespace {

// Terms of a snapshot below this share of its denominator are left out of the Hessian: it only steers
// the Newton steps (whose convergence the gradient decides) and scales the uncertainties, and its
// entries change by less than 10^-10 relative without them.
constexpr double hessian_term = 1e-12;

// exp_term from plain double operations in a fixed order, so that the vector lanes below and the
// scalar loop give the same bits: d = n ln 2 + r with |r| <= ln 2 / 2 (n rounded to nearest by the
// 1.5 * 2^52 shift, ln 2 split so that n ln2_hi is exact), exp(r) by its Taylor series to r^13
// (truncation below 5e-18 relative; Estrin's grouping), times 2^n built in the exponent bits (n >= -58:
// no subnormal).
constexpr double round_shift = 6755399441055744.0;  // 1.5 * 2^52
constexpr double log2e = 1.4426950408889634;
constexpr double ln2_hi = 0.6931471803691238;  // 0x3FE62E42FEE00000
constexpr double ln2_lo = 1.9082149292705877e-10;
constexpr double taylor[14] = {
    1.0,        1.0,         1.0 / 2,      1.0 / 6,       1.0 / 24,       1.0 / 120,       1.0 / 720,
    1.0 / 5040, 1.0 / 40320, 1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600, 1.0 / 6227020800};

}  // namespace

double exp_term(double d) {
  if (!(d >= smallest_log_term)) return 0.0;
  const double t = d * log2e + round_shift;
  const double n = t - round_shift;
  const double r = (d - n * ln2_hi) - n * ln2_lo;
  // Estrin's scheme: pairs, then pairs of pairs, so that the chain of dependent operations is short.
  const double r2 = r * r;
  const double r4 = r2 * r2;
  const double r8 = r4 * r4;
  const double q0 = (taylor[0] + taylor[1] * r) + (taylor[2] + taylor[3] * r) * r2;
  const double q1 = (taylor[4] + taylor[5] * r) + (taylor[6] + taylor[7] * r) * r2;
  const double q2 = (taylor[8] + taylor[9] * r) + (taylor[10] + taylor[11] * r) * r2;
  const double q3 = taylor[12] + taylor[13] * r;
  const double p = (q0 + q1 * r4) + (q2 + q3 * r4) * r8;
  const std::uint64_t shift_bits = std::bit_cast<std::uint64_t>(round_shift);
  const std::uint64_t scale = (std::bit_cast<std::uint64_t>(t) - shift_bits + 1023) << 52;
  return p * std::bit_cast<double>(scale);
}

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// q[m] += a * e[m] for m = 0..count - 1, four lanes at a time.
[[gnu::target("avx2")]] void add_products_avx2(double* q, double a, const double* e, std::int32_t count) {
  const __m256d va = _mm256_set1_pd(a);
  std::int32_t m = 0;
  for (; m + 4 <= count; m += 4) {
    _mm256_storeu_pd(q + m, _mm256_add_pd(_mm256_loadu_pd(q + m), _mm256_mul_pd(va, _mm256_loadu_pd(e + m))));
  }
  for (; m < count; ++m) q[m] = q[m] + a * e[m];
}

// exp_term of four lanes, each by the same operations.
[[gnu::target("avx2")]] inline __m256d exp_terms_avx2(__m256d d) {
  const __m256d shift = _mm256_set1_pd(round_shift);
  const __m256d t = _mm256_add_pd(_mm256_mul_pd(d, _mm256_set1_pd(log2e)), shift);
  const __m256d n = _mm256_sub_pd(t, shift);
  const __m256d r = _mm256_sub_pd(_mm256_sub_pd(d, _mm256_mul_pd(n, _mm256_set1_pd(ln2_hi))),
                                  _mm256_mul_pd(n, _mm256_set1_pd(ln2_lo)));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  const __m256d r8 = _mm256_mul_pd(r4, r4);
  __m256d pairs[7];
  for (std::int32_t i = 0; i < 7; ++i) {
    pairs[i] = _mm256_add_pd(_mm256_set1_pd(taylor[2 * i]), _mm256_mul_pd(_mm256_set1_pd(taylor[2 * i + 1]), r));
  }
  const __m256d q0 = _mm256_add_pd(pairs[0], _mm256_mul_pd(pairs[1], r2));
  const __m256d q1 = _mm256_add_pd(pairs[2], _mm256_mul_pd(pairs[3], r2));
  const __m256d q2 = _mm256_add_pd(pairs[4], _mm256_mul_pd(pairs[5], r2));
  const __m256d q3 = pairs[6];
  const __m256d p = _mm256_add_pd(_mm256_add_pd(q0, _mm256_mul_pd(q1, r4)),
                                  _mm256_mul_pd(_mm256_add_pd(q2, _mm256_mul_pd(q3, r4)), r8));
  const __m256i exponent =
      _mm256_add_epi64(_mm256_sub_epi64(_mm256_castpd_si256(t), _mm256_castpd_si256(shift)), _mm256_set1_epi64x(1023));
  const __m256d value = _mm256_mul_pd(p, _mm256_castsi256_pd(_mm256_slli_epi64(exponent, 52)));
  return _mm256_and_pd(value, _mm256_cmp_pd(d, _mm256_set1_pd(smallest_log_term), _CMP_GE_OQ));
}

// The unnormalised terms of energy x into e (lane i of four the terms j = i mod 4, the operations of
// terms_scalar in its order), and their largest exponent and sum.
struct Unnormalised {
  double top = 0.0;
  double sum = 0.0;
};
[[gnu::target("avx2")]] inline Unnormalised unnormalised_avx2(const double* log_c, const double* beta, std::int32_t S4,
                                                              double x, double* e) {
  const __m256d vx = _mm256_set1_pd(x);
  __m256d top4 = _mm256_set1_pd(most_negative);
  for (std::int32_t j = 0; j < S4; j += 4) {
    const __m256d a = _mm256_sub_pd(_mm256_loadu_pd(log_c + j), _mm256_mul_pd(_mm256_loadu_pd(beta + j), vx));
    _mm256_storeu_pd(e + j, a);
    top4 = _mm256_max_pd(top4, a);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, top4);
  const double top = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  const __m256d vtop = _mm256_set1_pd(top);
  __m256d sum4 = _mm256_setzero_pd();
  const __m256d cut = _mm256_set1_pd(smallest_log_term);
  for (std::int32_t j = 0; j < S4; j += 4) {
    const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(e + j), vtop);
    // Four terms that are all 0 need no exponential (adding +0.0 changes no sum).
    if (_mm256_movemask_pd(_mm256_cmp_pd(d, cut, _CMP_GE_OQ)) == 0) {
      _mm256_storeu_pd(e + j, _mm256_setzero_pd());
      continue;
    }
    const __m256d v = exp_terms_avx2(d);
    _mm256_storeu_pd(e + j, v);
    sum4 = _mm256_add_pd(sum4, v);
  }
  _mm256_store_pd(lanes, sum4);
  return {top, (lanes[0] + lanes[1]) + (lanes[2] + lanes[3])};
}

// terms_scalar four lanes at a time.
[[gnu::target("avx2")]] double terms_avx2(const double* log_c, const double* beta, std::int32_t S4, double x,
                                          double* e) {
  const Unnormalised u = unnormalised_avx2(log_c, beta, S4, x, e);
  const __m256d r = _mm256_set1_pd(1.0 / u.sum);
  for (std::int32_t j = 0; j < S4; j += 4) _mm256_storeu_pd(e + j, _mm256_mul_pd(_mm256_loadu_pd(e + j), r));
  return u.top + std::log(u.sum);
}

// GCC 12's AVX-512 intrinsics start some results from a self-initialised "undefined" vector, which
// its own uninitialised-use warnings then report in every function they are inlined into.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// exp_term of eight lanes, each by the same operations.
[[gnu::target("avx512f")]] inline __m512d exp_terms_avx512(__m512d d) {
  const __m512d shift = _mm512_set1_pd(round_shift);
  const __m512d t = _mm512_add_pd(_mm512_mul_pd(d, _mm512_set1_pd(log2e)), shift);
  const __m512d n = _mm512_sub_pd(t, shift);
  const __m512d r = _mm512_sub_pd(_mm512_sub_pd(d, _mm512_mul_pd(n, _mm512_set1_pd(ln2_hi))),
                                  _mm512_mul_pd(n, _mm512_set1_pd(ln2_lo)));
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d r4 = _mm512_mul_pd(r2, r2);
  const __m512d r8 = _mm512_mul_pd(r4, r4);
  __m512d pairs[7];
  for (std::int32_t i = 0; i < 7; ++i) {
    pairs[i] = _mm512_add_pd(_mm512_set1_pd(taylor[2 * i]), _mm512_mul_pd(_mm512_set1_pd(taylor[2 * i + 1]), r));
  }
  const __m512d q0 = _mm512_add_pd(pairs[0], _mm512_mul_pd(pairs[1], r2));
  const __m512d q1 = _mm512_add_pd(pairs[2], _mm512_mul_pd(pairs[3], r2));
  const __m512d q2 = _mm512_add_pd(pairs[4], _mm512_mul_pd(pairs[5], r2));
  const __m512d q3 = pairs[6];
  const __m512d p = _mm512_add_pd(_mm512_add_pd(q0, _mm512_mul_pd(q1, r4)),
                                  _mm512_mul_pd(_mm512_add_pd(q2, _mm512_mul_pd(q3, r4)), r8));
  const __m512i exponent =
      _mm512_add_epi64(_mm512_sub_epi64(_mm512_castpd_si512(t), _mm512_castpd_si512(shift)), _mm512_set1_epi64(1023));
  const __m512d value = _mm512_mul_pd(p, _mm512_castsi512_pd(_mm512_slli_epi64(exponent, 52)));
  return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(d, _mm512_set1_pd(smallest_log_term), _CMP_GE_OQ), value);
}

// unnormalised_avx2 eight lanes at a time (S8 a multiple of 8): the sum still in four lanes, each
// vector's low half added before its high half, as terms j = i mod 4 in increasing j.
[[gnu::target("avx512f")]] inline Unnormalised unnormalised_avx512(const double* log_c, const double* beta,
                                                                   std::int32_t S8, double x, double* e) {
  const __m512d vx = _mm512_set1_pd(x);
  __m512d top8 = _mm512_set1_pd(most_negative);
  for (std::int32_t j = 0; j < S8; j += 8) {
    const __m512d a = _mm512_sub_pd(_mm512_loadu_pd(log_c + j), _mm512_mul_pd(_mm512_loadu_pd(beta + j), vx));
    _mm512_storeu_pd(e + j, a);
    top8 = _mm512_max_pd(top8, a);
  }
  const double top = _mm512_reduce_max_pd(top8);
  const __m512d vtop = _mm512_set1_pd(top);
  __m256d sum4 = _mm256_setzero_pd();
  for (std::int32_t j = 0; j < S8; j += 8) {
    const __m512d v = exp_terms_avx512(_mm512_sub_pd(_mm512_loadu_pd(e + j), vtop));
    _mm512_storeu_pd(e + j, v);
    sum4 = _mm256_add_pd(sum4, _mm512_castpd512_pd256(v));
    sum4 = _mm256_add_pd(sum4, _mm512_extractf64x4_pd(v, 1));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, sum4);
  return {top, (lanes[0] + lanes[1]) + (lanes[2] + lanes[3])};
}

[[gnu::target("avx512f")]] double terms_avx512(const double* log_c, const double* beta, std::int32_t S8, double x,
                                               double* e) {
  const Unnormalised u = unnormalised_avx512(log_c, beta, S8, x, e);
  const __m512d r = _mm512_set1_pd(1.0 / u.sum);
  for (std::int32_t j = 0; j < S8; j += 8) _mm512_storeu_pd(e + j, _mm512_mul_pd(_mm512_loadu_pd(e + j), r));
  return u.top + std::log(u.sum);
}

// SnapshotTerms::add in AVX-512 vectors.
[[gnu::target("avx512f")]] double add_avx512(const double* log_c, const double* beta, std::int32_t S8,
                                             const SnapshotBlock& block, double* e, double* g) {
  double objective = 0.0;
  for (std::int64_t i = 0; i < block.count; ++i) {
    const double c = block.c == nullptr ? 1.0 : static_cast<double>(block.c[i]);
    if (c == 0.0) continue;
    const Unnormalised u = unnormalised_avx512(log_c, beta, S8, block.x[i], e);
    const __m512d r = _mm512_set1_pd(1.0 / u.sum);
    const __m512d vc = _mm512_set1_pd(c);
    for (std::int32_t j = 0; j < S8; j += 8) {
      const __m512d term = _mm512_mul_pd(_mm512_loadu_pd(e + j), r);
      _mm512_storeu_pd(g + j, _mm512_add_pd(_mm512_loadu_pd(g + j), _mm512_mul_pd(vc, term)));
    }
    const double log_d = u.top + std::log(u.sum);
    block.log_d[i] = log_d;
    objective = objective + c * log_d;
  }
  return objective;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// SnapshotTerms::add in AVX2 vectors.
[[gnu::target("avx2")]] double add_avx2(const double* log_c, const double* beta, std::int32_t S4,
                                        const SnapshotBlock& block, double* e, double* g) {
  double objective = 0.0;
  for (std::int64_t i = 0; i < block.count; ++i) {
    const double c = block.c == nullptr ? 1.0 : static_cast<double>(block.c[i]);
    if (c == 0.0) continue;
    const Unnormalised u = unnormalised_avx2(log_c, beta, S4, block.x[i], e);
    const __m256d r = _mm256_set1_pd(1.0 / u.sum);
    const __m256d vc = _mm256_set1_pd(c);
    for (std::int32_t j = 0; j < S4; j += 4) {
      const __m256d term = _mm256_mul_pd(_mm256_loadu_pd(e + j), r);
      _mm256_storeu_pd(g + j, _mm256_add_pd(_mm256_loadu_pd(g + j), _mm256_mul_pd(vc, term)));
    }
    const double log_d = u.top + std::log(u.sum);
    block.log_d[i] = log_d;
    objective = objective + c * log_d;
  }
  return objective;
}
#endif

// The terms of a snapshot with energy x over S4 (a multiple of 4) padded temperatures: a_j = ln c_j -
// beta_j x, their largest, the exponentials relative to it summed in four interleaved partial sums,
// normalised; returns ln D.
double terms_scalar(const double* log_c, const double* beta, std::int32_t S4, double x, double* e) {
  double top[4] = {most_negative, most_negative, most_negative, most_negative};
  for (std::int32_t j = 0; j < S4; ++j) {
    e[j] = log_c[j] - beta[j] * x;
    top[j % 4] = std::max(top[j % 4], e[j]);
  }
  const double largest = std::max(std::max(top[0], top[1]), std::max(top[2], top[3]));
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::int32_t j = 0; j < S4; ++j) {
    e[j] = exp_term(e[j] - largest);
    sum[j % 4] = sum[j % 4] + e[j];
  }
  const double total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
  const double r = 1.0 / total;
  for (std::int32_t j = 0; j < S4; ++j) e[j] = e[j] * r;
  return largest + std::log(total);
}

void add_products(double* q, double a, const double* e, std::int32_t count) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (kernel_choice().avx2) {
    add_products_avx2(q, a, e, count);
    return;
  }
#endif
  for (std::int32_t m = 0; m < count; ++m) q[m] = q[m] + a * e[m];
}

}  // namespace

SnapshotTerms::SnapshotTerms(const BinlessState& b)
    : S_(b.n_s.extent()),
      padded_((b.n_s.extent() + 7) / 8 * 8),
      log_c_(static_cast<std::size_t>(padded_), most_negative),
      beta_(static_cast<std::size_t>(padded_), 0.0),
      e_(static_cast<std::size_t>(padded_), 0.0) {
  for (std::int32_t j = 0; j < S_; ++j) {
    log_c_[static_cast<std::size_t>(j)] = b.log_c_s(j + 1);
    beta_[static_cast<std::size_t>(j)] = b.beta_s(j + 1);
  }
}

double SnapshotTerms::at(double x) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  const KernelChoice& choice = kernel_choice();
  const double log_d = choice.avx512 ? terms_avx512(log_c_.data(), beta_.data(), padded_, x, e_.data())
                       : choice.avx2 ? terms_avx2(log_c_.data(), beta_.data(), padded_, x, e_.data())
                                     : terms_scalar(log_c_.data(), beta_.data(), padded_, x, e_.data());
#else
  const double log_d = terms_scalar(log_c_.data(), beta_.data(), padded_, x, e_.data());
#endif
  first_ = 0;
  while (first_ < S_ - 1 && e_[static_cast<std::size_t>(first_)] == 0.0) ++first_;
  last_ = S_ - 1;
  while (last_ > first_ && e_[static_cast<std::size_t>(last_)] == 0.0) --last_;
  return log_d;
}

double SnapshotTerms::add(const SnapshotBlock& block, double* g) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  const KernelChoice& choice = kernel_choice();
  if (choice.avx512) return add_avx512(log_c_.data(), beta_.data(), padded_, block, e_.data(), g);
  if (choice.avx2) return add_avx2(log_c_.data(), beta_.data(), padded_, block, e_.data(), g);
#endif
  double objective = 0.0;
  for (std::int64_t i = 0; i < block.count; ++i) {
    const double c = block.c == nullptr ? 1.0 : static_cast<double>(block.c[i]);
    if (c == 0.0) continue;
    const double log_d = terms_scalar(log_c_.data(), beta_.data(), padded_, block.x[i], e_.data());
    for (std::int32_t j = 0; j < padded_; ++j) g[j] = g[j] + c * e_[static_cast<std::size_t>(j)];
    block.log_d[i] = log_d;
    objective = objective + c * log_d;
  }
  return objective;
}

namespace {

// The Hessian's terms of one point with terms e (weight 1, or its count), into q (S by S, lower).
void add_hessian_terms(const double* e, std::int32_t lo, std::int32_t hi, double weight, std::int32_t S, double* q) {
  while (e[lo] < hessian_term) ++lo;
  while (e[hi] < hessian_term) --hi;
  for (std::int32_t j = lo; j <= hi; ++j) {
    add_products(q + static_cast<std::ptrdiff_t>(j) * S + lo, e[j] * weight, e + lo, j - lo + 1);
  }
}

// Sums in blocks (objective, gradient and, with `hessian`, the Hessian's lower triangle row by row)
// combined in block order.
Sums combine(const BinlessState& b, const std::vector<double>& partial, std::int32_t count, bool hessian) {
  const std::int32_t S = b.n_s.extent();
  const auto width = static_cast<std::size_t>(1 + S + (hessian ? S * S : 0));
  Sums sums{0.0, Array1<double>(S), Array2<double>(hessian ? S : 0, hessian ? S : 0)};
  sums.g_s.fill(0.0);
  sums.q_ss.fill(0.0);
  for (std::int32_t block = 1; block <= count; ++block) {
    const double* in = partial.data() + width * static_cast<std::size_t>(block - 1);
    sums.objective = sums.objective + in[0];
    for (std::int32_t j = 1; j <= S; ++j) sums.g_s(j) = sums.g_s(j) + in[j];
    for (std::int32_t j = 1; hessian && j <= S; ++j) {
      for (std::int32_t m = 1; m <= j; ++m) {
        sums.q_ss(j, m) = sums.q_ss(j, m) + in[1 + S + static_cast<std::ptrdiff_t>(j - 1) * S + (m - 1)];
      }
    }
  }
  for (std::int32_t j = 1; j <= S; ++j) {
    for (std::int32_t m = 1; hessian && m < j; ++m) sums.q_ss(m, j) = sums.q_ss(j, m);
    sums.objective = sums.objective - b.n_s(j) * (b.log_c_s(j) - std::log(b.n_s(j)));
  }
  return sums;
}

// Fine bins of the energies x over the bulk's span; their width leaves the collapse's error far below
// the free energies' own.
constexpr std::int32_t fine_bins = 16384;

// Blocks of the passes that look at every energy.
constexpr std::int64_t energy_grain = std::int64_t{1} << 18;

}  // namespace

Span bulk_span(Pool& pool, const BinlessState& b) {
  const std::vector<std::pair<double, double>> centre_l = energy_centres(b.x_kn.view(), b.l_kn.view(), 0);
  double lo_fence = most_positive;
  double hi_fence = most_negative;
  for (std::size_t l = 1; l < centre_l.size(); ++l) {
    const auto [median, spread] = centre_l[l];
    if (!std::isfinite(median)) continue;  // no snapshot in the subsample
    lo_fence = std::min(lo_fence, median - outlier_deviations * spread);
    hi_fence = std::max(hi_fence, median + outlier_deviations * spread);
  }
  if (!(lo_fence <= hi_fence)) return {};
  const View1<const double> x = b.x_kn.view().flat();
  const std::int32_t count = blocks(x.extent(), energy_grain);
  std::vector<Span> partial(static_cast<std::size_t>(count), Span{most_positive, most_negative});
  pool.parallel_blocks(x.extent(), energy_grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    Span& in = partial[static_cast<std::size_t>(block - 1)];
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      if (!(x(n) >= lo_fence && x(n) <= hi_fence)) continue;
      in.lo = std::min(in.lo, x(n));
      in.hi = std::max(in.hi, x(n));
    }
  });
  Span span{most_positive, most_negative};
  for (const Span& in : partial) {
    span.lo = std::min(span.lo, in.lo);
    span.hi = std::max(span.hi, in.hi);
  }
  return span.lo <= span.hi ? span : Span{lo_fence, lo_fence};
}

Span kept_span(Pool& pool, const BinlessState& b) {
  return b.bulk ? Span{b.bulk->first, b.bulk->second} : bulk_span(pool, b);
}

std::vector<std::pair<double, double>> far_energies(Pool& pool, const BinlessState& b, const Span& span) {
  const View1<const double> x = b.x_kn.view().flat();
  std::vector<std::vector<std::pair<double, double>>> found(static_cast<std::size_t>(blocks(x.extent(), energy_grain)));
  pool.parallel_blocks(x.extent(), energy_grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      if (!span.holds(x(n))) found[static_cast<std::size_t>(block - 1)].emplace_back(x(n), b.count(n));
    }
  });
  std::vector<std::pair<double, double>> all;
  for (const auto& in_block : found) all.insert(all.end(), in_block.begin(), in_block.end());
  std::sort(all.begin(), all.end());
  // One entry per energy, its counts summed (whole numbers: exact in any order).
  std::vector<std::pair<double, double>> distinct;
  for (const auto& [energy, c] : all) {
    if (!distinct.empty() && distinct.back().first == energy) {
      distinct.back().second += c;
    } else {
      distinct.emplace_back(energy, c);
    }
  }
  return distinct;
}

namespace {

// The far energies' points (those with snapshots) of one side of the span into p.
std::size_t add_far_points(FinePoints& p, const std::vector<std::pair<double, double>>& far, bool below,
                           const Span& span) {
  std::size_t added = 0;
  for (const auto& [energy, c] : far) {
    if ((energy < span.lo) != below || c == 0.0) continue;
    p.x.push_back(energy);
    p.spread.push_back(0.0);
    p.count.push_back(c);
    ++added;
  }
  return added;
}

}  // namespace

FinePoints fine_points(Pool& pool, const BinlessState& b) {
  const View1<const double> x = b.x_kn.view().flat();
  const Span span = kept_span(pool, b);
  const std::vector<std::pair<double, double>> far = far_energies(pool, b, span);
  const std::int32_t count = blocks(x.extent(), energy_grain);
  const double scale = span.hi > span.lo ? fine_bins / (span.hi - span.lo) : 0.0;
  const auto edge = [&](std::int32_t m) { return scale > 0.0 ? span.lo + static_cast<double>(m) / scale : span.lo; };
  // Per bin: the count, and the sums of d and d^2 with d the energy less the bin's lower edge (small,
  // so the variance keeps its digits).
  std::vector<double> partial(static_cast<std::size_t>(count) * 3 * fine_bins, 0.0);
  pool.parallel_blocks(x.extent(), energy_grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    double* sum = partial.data() + static_cast<std::size_t>(block - 1) * 3 * fine_bins;
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      const double c = b.count(n);
      if (c == 0.0 || !span.holds(x(n))) continue;
      const auto m = std::min(static_cast<std::int32_t>((x(n) - span.lo) * scale), fine_bins - 1);
      const double d = x(n) - edge(m);
      sum[3 * m] = sum[3 * m] + c;
      sum[3 * m + 1] = sum[3 * m + 1] + c * d;
      sum[3 * m + 2] = sum[3 * m + 2] + c * (d * d);
    }
  });
  FinePoints p;
  p.below = add_far_points(p, far, true, span);
  for (std::int32_t m = 0; m < fine_bins; ++m) {
    double total[3] = {0.0, 0.0, 0.0};
    for (std::int32_t block = 0; block < count; ++block) {
      const double* sum =
          partial.data() + (static_cast<std::size_t>(block) * fine_bins + static_cast<std::size_t>(m)) * 3;
      for (std::int32_t i = 0; i < 3; ++i) total[i] = total[i] + sum[i];
    }
    const double c = total[0];
    if (c == 0.0) continue;
    const double mean = total[1] / c;
    p.count.push_back(c);
    p.x.push_back(edge(m) + mean);
    p.spread.push_back(std::max(0.0, total[2] / c - mean * mean));
  }
  p.above = add_far_points(p, far, false, span);
  return p;
}

Sums point_sums(Pool& pool, const BinlessState& b, const FinePoints& points) {
  const std::int32_t S = b.n_s.extent();
  const auto width = static_cast<std::size_t>(1 + S + S * S);
  constexpr std::int64_t grain = 512;
  const auto size = static_cast<std::int64_t>(points.x.size());
  const std::int32_t count = blocks(size, grain);
  std::vector<double> partial(width * static_cast<std::size_t>(count), 0.0);
  pool.parallel_blocks(size, grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    double* out = partial.data() + width * static_cast<std::size_t>(block - 1);
    SnapshotTerms terms(b);
    for (auto p = static_cast<std::size_t>(first - 1); p < static_cast<std::size_t>(last); ++p) {
      const double c = points.count[p];
      const double log_d = terms.at(points.x[p]);
      const double* e = terms.e();
      // Second-order terms in the energies' spread v about x: (ln D)'' = var(beta), W'_j'' = W'_j
      // ((beta_j - mean beta)^2 - var(beta)), the mean and variance of beta under the terms W'.
      double mean_beta = 0.0;
      for (std::int32_t j = terms.first(); j <= terms.last(); ++j) mean_beta = mean_beta + e[j] * b.beta_s(j + 1);
      double var_beta = 0.0;
      for (std::int32_t j = terms.first(); j <= terms.last(); ++j) {
        const double d = b.beta_s(j + 1) - mean_beta;
        var_beta = var_beta + e[j] * (d * d);
      }
      const double half_v = 0.5 * points.spread[p];
      out[0] = out[0] + c * (log_d + half_v * var_beta);
      for (std::int32_t j = terms.first(); j <= terms.last(); ++j) {
        const double d = b.beta_s(j + 1) - mean_beta;
        out[1 + j] = out[1 + j] + c * (e[j] * (1.0 + half_v * (d * d - var_beta)));
      }
      add_hessian_terms(e, terms.first(), terms.last(), c, S, out + 1 + S);
    }
  });
  return combine(b, partial, count, true);
}

FinePoints coarsened(const FinePoints& fine, std::int32_t factor) {
  FinePoints coarse;
  const auto keep = [&](std::size_t p) {
    coarse.x.push_back(fine.x[p]);
    coarse.spread.push_back(fine.spread[p]);
    coarse.count.push_back(fine.count[p]);
  };
  for (std::size_t p = 0; p < fine.below; ++p) keep(p);
  const std::size_t bins_end = fine.x.size() - fine.above;
  for (std::size_t p = fine.below; p < bins_end; p += static_cast<std::size_t>(factor)) {
    const std::size_t end = std::min(bins_end, p + static_cast<std::size_t>(factor));
    double c = 0.0;
    double total = 0.0;
    for (std::size_t q = p; q < end; ++q) {
      c = c + fine.count[q];
      total = total + fine.count[q] * fine.x[q];
    }
    const double mean = total / c;
    double spread = 0.0;
    for (std::size_t q = p; q < end; ++q) {
      const double d = fine.x[q] - mean;
      spread = spread + fine.count[q] * (fine.spread[q] + d * d);
    }
    coarse.count.push_back(c);
    coarse.x.push_back(mean);
    coarse.spread.push_back(spread / c);
  }
  for (std::size_t p = bins_end; p < fine.x.size(); ++p) keep(p);
  coarse.below = fine.below;
  coarse.above = fine.above;
  return coarse;
}

Sums objective_sums(Pool& pool, BinlessState& b, const Progress& progress) {
  const std::int32_t S = b.n_s.extent();
  const View1<const double> x = b.x_kn.view().flat();
  const View1<double> log_d = b.log_d_kn.view().flat();
  const std::int64_t grain = pass_grain(S);
  const std::int32_t count = blocks(x.extent(), grain);
  const auto width = static_cast<std::size_t>(1 + S);
  std::vector<double> partial(width * static_cast<std::size_t>(count), 0.0);
  pool.parallel_blocks(x.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    check_cancelled(progress);  // the longest pass of the solve: a cancellation is honoured every block
    SnapshotTerms terms(b);
    // Summed in the thread's own array: blocks' partial sums side by side share cache lines.
    std::vector<double> g(static_cast<std::size_t>(terms.padded()), 0.0);
    const std::int64_t offset = first - 1;
    const SnapshotBlock snapshots{x.data() + offset, b.c_kn.size() == 0 ? nullptr : b.c_kn.data() + offset,
                                  last - first + 1, log_d.data() + offset};
    const double objective = terms.add(snapshots, g.data());
    double* out = partial.data() + width * static_cast<std::size_t>(block - 1);
    out[0] = objective;
    std::copy(g.begin(), g.begin() + S, out + 1);
  });
  return combine(b, partial, count, false);
}

LogTotal log_partition(Pool& pool, const BinlessState& b, double beta) {
  const View1<const double> x = b.x_kn.view().flat();
  const View1<const double> log_d = b.log_d_kn.view().flat();
  const std::int64_t grain = pass_grain(1);
  const std::int32_t count = blocks(x.extent(), grain);
  std::vector<LogTotal> partial(static_cast<std::size_t>(count));
  pool.parallel_blocks(x.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    double top = most_negative;
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      if (b.count(n) != 0.0) top = std::max(top, -beta * x(n) - log_d(n));
    }
    double sum = 0.0;
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      const double c = b.count(n);
      if (c != 0.0) sum = sum + c * std::exp((-beta * x(n) - log_d(n)) - top);
    }
    partial[static_cast<std::size_t>(block - 1)] = {top, sum};
  });
  LogTotal t{most_negative, 0.0};
  for (const LogTotal& p : partial) t.log_max = std::max(t.log_max, p.log_max);
  double sum = 0.0;
  for (const LogTotal& p : partial) sum = sum + p.log_total * std::exp(p.log_max - t.log_max);
  t.log_total = t.log_max + std::log(sum);
  return t;
}

}  // namespace vorpel::detail
