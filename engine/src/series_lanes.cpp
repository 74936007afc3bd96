#include "series_lanes.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VORPEL_X86_KERNELS 1
#include <immintrin.h>
#endif

#include "engine.hpp"
#include "kernel_choice.hpp"
#include "lag_jobs.hpp"
#include "series_inefficiency.hpp"

namespace vorpel::detail {
namespace {

// Rows formed at a time: with the history a pass looks back over, they stay in the core's cache.
constexpr std::int64_t chunk_rows = 1024;

// The longest look-back kept as history behind the chunk. Longer lags (a series correlated over much of
// its length) have the rows they look back to formed apart, so a job's buffers do not grow with N.
constexpr std::int64_t far_history = 4 * chunk_rows;

// Lags one pass computes. Most series end within 16 (a correlation time of tens of snapshots); the
// rest take further passes of as many.
constexpr std::int32_t lags_per_batch = 16;

// A chunk's rows and those its lags look back to: lane g of row j of the chunk at cur[j * stride + g],
// of row j - t at past[(shift + j - t) * stride + g]. The past rows are the chunk's own buffer, whose
// rows before the first hold the previous chunk's last ones, or rows formed apart for long lags.
struct ChunkRows {
  const double* cur;
  const double* past;
  std::int64_t shift;
  std::int64_t stride;
};

// P(t) = sum of c(j) c(j - t) over rows from..to - 1 of each of Q lags t[b], for G lanes, added to
// acc[b * G + g] in increasing j. The lag sum S(t) is 2 P(t): doubling each product, as the
// inefficiency's term c(i) c(i + t) + c(i) c(i + t) does, doubles every partial sum exactly.
template <std::int32_t G, std::int32_t Q>
void lag_products_plain(const ChunkRows& rows, std::int64_t from, std::int64_t to, const std::int32_t* t, double* acc) {
  std::array<double, static_cast<std::size_t>(G * Q)> a;
  std::copy(acc, acc + G * Q, a.begin());
  for (std::int64_t j = from; j < to; ++j) {
    const double* c = rows.cur + j * rows.stride;
    for (std::int32_t b = 0; b < Q; ++b) {
      const double* d = rows.past + (rows.shift + j - t[b]) * rows.stride;
      for (std::int32_t g = 0; g < G; ++g) a[static_cast<std::size_t>(b * G + g)] += c[g] * d[g];
    }
  }
  std::copy(a.begin(), a.end(), acc);
}

#if defined(VORPEL_X86_KERNELS)
// The same, four lanes to an AVX2 vector (V vectors a row); each lane takes the plain loop's products
// and additions in the same order.
template <std::int32_t V, std::int32_t Q>
[[gnu::target("avx2")]] void lag_products_avx2(const ChunkRows& rows, std::int64_t from, std::int64_t to,
                                               const std::int32_t* t, double* acc) {
  constexpr std::int32_t G = 4 * V;
  __m256d a[Q][V];
#pragma GCC unroll 4
  for (std::int32_t b = 0; b < Q; ++b) {
#pragma GCC unroll 2
    for (std::int32_t v = 0; v < V; ++v) a[b][v] = _mm256_loadu_pd(acc + b * G + 4 * v);
  }
  for (std::int64_t j = from; j < to; ++j) {
    const double* c = rows.cur + j * rows.stride;
    __m256d cv[V];
#pragma GCC unroll 2
    for (std::int32_t v = 0; v < V; ++v) cv[v] = _mm256_loadu_pd(c + 4 * v);
#pragma GCC unroll 4
    for (std::int32_t b = 0; b < Q; ++b) {
      const double* d = rows.past + (rows.shift + j - t[b]) * rows.stride;
#pragma GCC unroll 2
      for (std::int32_t v = 0; v < V; ++v)
        a[b][v] = _mm256_add_pd(a[b][v], _mm256_mul_pd(cv[v], _mm256_loadu_pd(d + 4 * v)));
    }
  }
#pragma GCC unroll 4
  for (std::int32_t b = 0; b < Q; ++b) {
#pragma GCC unroll 2
    for (std::int32_t v = 0; v < V; ++v) _mm256_storeu_pd(acc + b * G + 4 * v, a[b][v]);
  }
}
#endif

template <std::int32_t G, std::int32_t Q>
void lag_products(const ChunkRows& rows, std::int64_t from, std::int64_t to, const std::int32_t* t, double* acc) {
  if (from >= to) return;
#if defined(VORPEL_X86_KERNELS)
  if (kernel_choice().avx2) {
    lag_products_avx2<G / 4, Q>(rows, from, to, t, acc);
    return;
  }
#endif
  lag_products_plain<G, Q>(rows, from, to, t, acc);
}

// Row sums and centring of w lanes (a multiple of 4) over rows 0..len - 1, each lane's sums in
// increasing row: sum[g] += r(j, g); or r(j, g) -= mean[g], and with stats centred[g] += r(j, g),
// ss[g] += r(j, g)^2.
void sum_rows_plain(const double* r, std::int64_t len, std::int32_t w, double* sum) {
  for (std::int64_t j = 0; j < len; ++j) {
    for (std::int32_t g = 0; g < w; ++g) sum[g] += r[j * w + g];
  }
}

void centre_rows_plain(double* r, std::int64_t len, std::int32_t w, const double* mean, double* centred, double* ss,
                       bool stats) {
  for (std::int64_t j = 0; j < len; ++j) {
    for (std::int32_t g = 0; g < w; ++g) {
      const double c = r[j * w + g] - mean[g];
      r[j * w + g] = c;
      if (stats) {
        centred[g] = centred[g] + c;
        ss[g] = ss[g] + c * c;
      }
    }
  }
}

#if defined(VORPEL_X86_KERNELS)
[[gnu::target("avx2")]] void sum_rows_avx2(const double* r, std::int64_t len, std::int32_t w, double* sum) {
  for (std::int32_t g = 0; g < w; g += 4) {
    __m256d s = _mm256_loadu_pd(sum + g);
    for (std::int64_t j = 0; j < len; ++j) s = _mm256_add_pd(s, _mm256_loadu_pd(r + j * w + g));
    _mm256_storeu_pd(sum + g, s);
  }
}

[[gnu::target("avx2")]] void centre_rows_avx2(double* r, std::int64_t len, std::int32_t w, const double* mean,
                                              double* centred, double* ss, bool stats) {
  for (std::int32_t g = 0; g < w; g += 4) {
    const __m256d m = _mm256_loadu_pd(mean + g);
    __m256d cs = _mm256_loadu_pd(centred + g);
    __m256d s = _mm256_loadu_pd(ss + g);
    for (std::int64_t j = 0; j < len; ++j) {
      const __m256d c = _mm256_sub_pd(_mm256_loadu_pd(r + j * w + g), m);
      _mm256_storeu_pd(r + j * w + g, c);
      if (stats) {
        cs = _mm256_add_pd(cs, c);
        s = _mm256_add_pd(s, _mm256_mul_pd(c, c));
      }
    }
    _mm256_storeu_pd(centred + g, cs);
    _mm256_storeu_pd(ss + g, s);
  }
}
#endif

void sum_rows(const double* r, std::int64_t len, std::int32_t w, double* sum) {
#if defined(VORPEL_X86_KERNELS)
  if (kernel_choice().avx2) return sum_rows_avx2(r, len, w, sum);
#endif
  sum_rows_plain(r, len, w, sum);
}

void centre_rows(double* r, std::int64_t len, std::int32_t w, const double* mean, double* centred, double* ss,
                 bool stats) {
#if defined(VORPEL_X86_KERNELS)
  if (kernel_choice().avx2) return centre_rows_avx2(r, len, w, mean, centred, ss, stats);
#endif
  centre_rows_plain(r, len, w, mean, centred, ss, stats);
}

// One job's lanes through every pass: the means, then the centred values' sums and a batch of lags,
// then further batches while some lane's correlation stays positive. The lag sums run over blocks of
// B lanes of each row, and skip a block whose lanes have all ended.
template <std::int32_t B>
class LaneJob {
 public:
  LaneJob(const LaneFill& fill, const LaneCentre& centre, std::int32_t N, std::int32_t lanes, std::vector<double>& rows)
      : fill_(fill),
        centre_(centre),
        n_(N),
        w_(lanes),
        rows_(rows),
        mean_(static_cast<std::size_t>(lanes)),
        centred_(static_cast<std::size_t>(lanes)),
        ss_(static_cast<std::size_t>(lanes)),
        live_(static_cast<std::size_t>(lanes)),
        terms_(static_cast<std::size_t>(lanes)) {}

  void run(std::int32_t job, double* term) {
    job_ = job;
    const double dN = static_cast<double>(n_);
    std::fill(live_.begin(), live_.end(), 0);  // until the first batch's pass has formed the sums
    if (centre_) {
      centre_(job, mean_.data());
    } else {
      std::fill(mean_.begin(), mean_.end(), 0.0);
      pass(0, {});
      for (double& m : mean_) m = m / dN;
    }
    std::fill(centred_.begin(), centred_.end(), 0.0);
    std::fill(ss_.begin(), ss_.end(), 0.0);
    const std::vector<Lag> lags = sparse_lags(n_);
    const auto total = static_cast<std::int32_t>(lags.size());
    bool alive = false;
    std::int32_t first = 0;
    bool stats = true;
    do {
      const std::int32_t count = std::min(lags_per_batch, total - first);
      const std::vector<Lag> batch(lags.begin() + first, lags.begin() + first + std::max(0, count));
      pass(stats ? 1 : 2, batch);
      if (stats) {
        for (std::size_t g = 0; g < live_.size(); ++g) {
          live_[g] = terms_[g].start(n_, {centred_[g], centred_[g], ss_[g]}) ? 1 : 0;
        }
        stats = false;
      }
      alive = consume(batch);
      first += count;
    } while (alive && first < total);
    for (std::size_t g = 0; g < live_.size(); ++g) term[g] = dN * ((ss_[g] / (dN - 1.0)) * terms_[g].g());
  }

 private:
  // kind 0: the lanes' sums; 1: the centred values' sums and the batch's lag sums; 2: the lag sums.
  void pass(int kind, const std::vector<Lag>& batch) {
    t_.resize(batch.size());
    for (std::size_t b = 0; b < batch.size(); ++b) t_[b] = batch[b].t;
    acc_.assign(t_.size() * static_cast<std::size_t>(w_), 0.0);
    running_.clear();
    for (std::int32_t first = 0; first < w_; first += B) {
      if (std::any_of(live_.begin() + first, live_.begin() + first + B, [](char l) { return l != 0; }) || kind == 1) {
        running_.push_back(first);
      }
    }
    const std::int64_t history = t_.empty() ? 0 : t_.back();
    if (history > far_history) return far_pass(kind);
    // The look-back is copied once a chunk, from the chunk's end to the buffer's start.
    rows_.assign(static_cast<std::size_t>((history + chunk_rows) * w_), 0.0);
    double* here = rows_.data() + history * w_;
    for (std::int64_t j0 = 0; j0 < n_; j0 += chunk_rows) {
      const std::int64_t len = std::min<std::int64_t>(chunk_rows, n_ - j0);
      fill_(job_, j0 + 1, j0 + len, here);
      if (kind == 0) {
        sum_rows(here, len, w_, mean_.data());
        continue;
      }
      centre_rows(here, len, w_, mean_.data(), centred_.data(), ss_.data(), kind == 1);
      lag_chunks({here, here, 0, w_}, j0, len);
      if (history > 0) {
        std::memmove(rows_.data(), rows_.data() + len * w_, static_cast<std::size_t>(history * w_) * sizeof(double));
      }
    }
  }

  // A batch of long lags: the rows they look back to are formed apart for each chunk, from the
  // earliest pair of its first lag to the latest of its last, so the buffers hold the chunk and the
  // batch's spread of lags rather than its longest lag (which may reach N).
  void far_pass(int kind) {
    const std::int64_t spread = t_.back() - t_.front();
    const std::int64_t chunk = std::max(chunk_rows, spread);
    rows_.assign(static_cast<std::size_t>((2 * chunk + spread) * w_), 0.0);
    double* cur = rows_.data();
    double* past = cur + chunk * w_;
    for (std::int64_t j0 = 0; j0 < n_; j0 += chunk) {
      const std::int64_t len = std::min<std::int64_t>(chunk, n_ - j0);
      fill_(job_, j0 + 1, j0 + len, cur);
      centre_rows(cur, len, w_, mean_.data(), centred_.data(), ss_.data(), kind == 1);
      const std::int64_t p0 = std::max<std::int64_t>(0, j0 - t_.back());
      const std::int64_t p1 = std::max<std::int64_t>(0, j0 + len - t_.front());
      if (p1 <= p0) continue;  // no lag of the batch has a pair ending here yet
      fill_(job_, p0 + 1, p1, past);
      centre_rows(past, p1 - p0, w_, mean_.data(), centred_.data(), ss_.data(), false);
      lag_chunks({cur, past, j0 - p0, w_}, j0, len);
    }
  }

  void lag_chunks(const ChunkRows& rows, std::int64_t j0, std::int64_t len) {
    for (const std::int32_t lane : running_) {
      lag_chunk({rows.cur + lane, rows.past + lane, rows.shift, rows.stride}, j0, len,
                acc_.data() + static_cast<std::size_t>(lane) * t_.size());
    }
  }

  // The batch's products of one block of lanes over the chunk of rows j0..j0 + len - 1 (0-based) into
  // acc (lag b, lane g at b * B + g), four lags to a loop. A lag takes pairs from its own first row t
  // on; while a later lag of the four has none yet, the earlier ones run alone, so each lag's sum
  // still runs in increasing j.
  void lag_chunk(const ChunkRows& rows, std::int64_t j0, std::int64_t len, double* acc) {
    const auto count = static_cast<std::int32_t>(t_.size());
    const auto start = [&](std::int32_t b) {
      return std::clamp<std::int64_t>(t_[static_cast<std::size_t>(b)] - j0, 0, len);
    };
    const auto lag = [&](std::int32_t b) { return &t_[static_cast<std::size_t>(b)]; };
    const auto sums = [&](std::int32_t b) { return acc + b * B; };
    std::int32_t b = 0;
    for (; b + 4 <= count; b += 4) {
      const std::int64_t common = start(b + 3);
      for (std::int32_t q = b; q < b + 3; ++q) lag_products<B, 1>(rows, start(q), common, lag(q), sums(q));
      lag_products<B, 4>(rows, common, len, lag(b), sums(b));
    }
    for (; b < count; ++b) lag_products<B, 1>(rows, start(b), len, lag(b), sums(b));
  }

  // The batch's lags taken in order by every lane still running; whether any lane runs on.
  bool consume(const std::vector<Lag>& batch) {
    bool alive = false;
    for (std::size_t g = 0; g < live_.size(); ++g) {
      const std::size_t block = g / B * B;
      const double* acc = acc_.data() + block * batch.size() + g % B;
      for (std::size_t b = 0; b < batch.size() && live_[g] != 0; ++b) {
        const double p = acc[b * B];
        live_[g] = terms_[g].add(batch[b], p + p) ? 1 : 0;
      }
      alive = alive || live_[g] != 0;
    }
    return alive;
  }

  const LaneFill& fill_;
  const LaneCentre& centre_;
  const std::int32_t n_;
  const std::int32_t w_;
  std::vector<double>& rows_;
  std::int32_t job_ = 0;
  std::vector<std::int32_t> t_;
  std::vector<std::int32_t> running_;  // the first lane of each block with a lane running
  std::vector<double> acc_;            // block by block: lag b, lane g of the block at b * B + g
  std::vector<double> mean_;
  std::vector<double> centred_;
  std::vector<double> ss_;
  std::vector<char> live_;
  std::vector<InefficiencyTerms> terms_;
};

template <std::int32_t B>
void run_jobs(Pool& pool, const Progress& progress, std::string_view stage, std::int32_t jobs, std::int32_t lanes,
              std::int32_t N, const LaneFill& fill, const LaneCentre& centre, std::vector<double>& term) {
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(std::max(pool.worker_slots(jobs), worker_slot())));
  JobProgress done(progress, stage, jobs);
  pool.parallel_for(jobs, [&](std::int32_t job) {
    check_cancelled(progress);
    LaneJob<B> series(fill, centre, N, lanes, rows[static_cast<std::size_t>(worker_slot() - 1)]);
    series.run(job, term.data() + static_cast<std::ptrdiff_t>(job - 1) * lanes);
    done.finished();
  });
  done.end();
}

}  // namespace

std::vector<double> lane_series_terms(Pool& pool, const Progress& progress, std::string_view stage, std::int32_t jobs,
                                      std::int32_t lanes, std::int32_t N, const LaneFill& fill,
                                      const LaneCentre& centre) {
  std::vector<double> term(static_cast<std::size_t>(std::max(0, jobs)) * static_cast<std::size_t>(lanes), 0.0);
  if (lanes % 8 == 0) {
    run_jobs<8>(pool, progress, stage, jobs, lanes, N, fill, centre, term);
  } else {
    run_jobs<4>(pool, progress, stage, jobs, lanes, N, fill, centre, term);
  }
  return term;
}

}  // namespace vorpel::detail
