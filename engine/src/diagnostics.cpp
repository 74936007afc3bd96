#include "vorpel/diagnostics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "lag_jobs.hpp"
#include "parallel.hpp"
#include "series_inefficiency.hpp"

namespace vorpel {
namespace {

constexpr std::int32_t most_overlap_bins = 100;
constexpr std::int32_t discard_candidates = 20;  // n0 = j N / 40 for j = 0..20: at most half the run

// The visits t = 64 q + r snapshots apart in a series of `words` words whose last is zero: bit i of
// the shifted word is x_(i + t), and x is zero past N, so no pair runs off the end.
[[gnu::always_inline]] inline std::int64_t pairs_apart(const std::uint64_t* x, std::size_t words, std::size_t q,
                                                       unsigned r) {
  std::int64_t pairs = 0;
  for (std::size_t w = 0; w + q + 1 < words; ++w) {
    const std::uint64_t shifted = r == 0 ? x[w + q] : (x[w + q] >> r) | (x[w + q + 1] << (64 - r));
    pairs += std::popcount(x[w] & shifted);
  }
  return pairs;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same loop with the popcnt instruction, which the x86-64 baseline lacks (without it a popcount is
// a library call per word); chosen at run time, and an exact count either way.
[[gnu::target("popcnt")]] std::int64_t pairs_apart_popcnt(const std::uint64_t* x, std::size_t words, std::size_t q,
                                                          unsigned r) {
  return pairs_apart(x, words, q, r);
}

std::int64_t count_pairs(const std::uint64_t* x, std::size_t words, std::size_t q, unsigned r) {
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  return popcnt ? pairs_apart_popcnt(x, words, q, r) : pairs_apart(x, words, q, r);
}
#else
std::int64_t count_pairs(const std::uint64_t* x, std::size_t words, std::size_t q, unsigned r) {
  return pairs_apart(x, words, q, r);
}
#endif

// Statistical inefficiency of a walker's indicator series x_n = 1 where row_n = bin, else 0,
// visited `count` times: the same bits as the inefficiency of that series of doubles. Its sums of x and
// its lag sums add only 0 and 2 (each term x_i x_t + x_i x_t), even integers far below 2^53, so every
// partial sum is exact whatever the order: a lag sum is twice the count of pairs visited t apart,
// counted a word of 64 snapshots at a time. Only the covariance sum rounds, and is formed in
// increasing n.
double indicator_inefficiency(const std::vector<std::int32_t>& row, std::int32_t bin, std::int32_t count) {
  const auto N = static_cast<std::int32_t>(row.size());
  const double dN = static_cast<double>(N);
  const auto words = static_cast<std::size_t>(N / 64 + 2);  // a zero word past the end
  std::vector<std::uint64_t> x(words, 0);
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == bin) x[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  detail::SeriesSums sums;
  sums.sum_a = static_cast<double>(count);
  sums.sum_b = sums.sum_a;
  const double mean = sums.sum_a / dN;
  const double in = (1.0 - mean) * (1.0 - mean);
  const double out = (0.0 - mean) * (0.0 - mean);
  for (const std::int32_t b : row) sums.sum_ab = sums.sum_ab + (b == bin ? in : out);

  detail::InefficiencyTerms terms;
  if (!terms.start(N, sums)) return terms.g();
  for (const detail::Lag lag : detail::sparse_lags(N)) {
    const auto q = static_cast<std::size_t>(lag.t / 64);
    const auto r = static_cast<unsigned>(lag.t % 64);
    if (!terms.add(lag, 2.0 * static_cast<double>(count_pairs(x.data(), words, q, r)))) break;
  }
  return terms.g();
}

}  // namespace

namespace {

// Energy histograms of every temperature on common bins, and the shared area of neighbours. Blocks
// of snapshots are scanned apart: the extremes do not depend on the order, and every count is an
// integer (the same as adding 1.0 that often), so the result is the same bits for every thread count.
Array1<double> neighbour_overlap(detail::Pool& pool, View2<const double> u_kn, View2<const std::int32_t> l_kn,
                                 std::int32_t L) {
  const std::int32_t K = l_kn.extent(1);
  const std::int32_t N = l_kn.extent(2);
  const std::int32_t pairs = std::max(L - 1, 0);
  constexpr std::int64_t grain = 8192;  // snapshots a block
  const auto blocks = static_cast<std::size_t>(detail::blocks(N, grain));
  const auto width_l = static_cast<std::size_t>(L) + 1;

  std::vector<double> lowest_b(blocks, std::numeric_limits<double>::infinity());
  std::vector<double> highest_b(blocks, -std::numeric_limits<double>::infinity());
  std::vector<std::int64_t> held_bl(blocks * width_l, 0);
  pool.parallel_blocks(N, grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    const auto b = static_cast<std::size_t>(block - 1);
    double lowest = lowest_b[b];
    double highest = highest_b[b];
    std::int64_t* held = held_bl.data() + b * width_l;
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) {
        lowest = std::min(lowest, u_kn(k, n));
        highest = std::max(highest, u_kn(k, n));
        ++held[static_cast<std::size_t>(l_kn(k, n))];
      }
    }
    lowest_b[b] = lowest;
    highest_b[b] = highest;
  });
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  std::vector<std::int64_t> held_l(width_l, 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    lowest = std::min(lowest, lowest_b[b]);
    highest = std::max(highest, highest_b[b]);
    for (std::size_t l = 0; l < width_l; ++l) held_l[l] += held_bl[b * width_l + l];
  }
  // Bins of the shared histogram: 100, or the square root of the fewest snapshots any temperature
  // holds if that is less, so that sparse histograms do not read as separate (two samples of the
  // same distribution in 100 bins share little, whatever the distribution).
  std::int64_t fewest = std::numeric_limits<std::int64_t>::max();
  for (std::int32_t l = 1; l <= L; ++l) {
    if (held_l[static_cast<std::size_t>(l)] > 0) fewest = std::min(fewest, held_l[static_cast<std::size_t>(l)]);
  }
  const std::int32_t overlap_bins = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::sqrt(static_cast<double>(fewest))), 1, most_overlap_bins));
  const double width = (highest - lowest) / overlap_bins;
  const auto cells = static_cast<std::size_t>(L) * static_cast<std::size_t>(overlap_bins);
  std::vector<std::int64_t> count_b(blocks * cells, 0);  // (l, m) of block b at b cells + (m-1) L + l-1
  pool.parallel_blocks(N, grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    std::int64_t* count = count_b.data() + static_cast<std::size_t>(block - 1) * cells;
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) {
        std::int32_t m = 1;
        if (width > 0.0) m = std::clamp(static_cast<std::int32_t>((u_kn(k, n) - lowest) / width) + 1, 1, overlap_bins);
        ++count[static_cast<std::size_t>(m - 1) * static_cast<std::size_t>(L) +
                static_cast<std::size_t>(l_kn(k, n) - 1)];
      }
    }
  });
  Array2<double> count_lm(L, overlap_bins);
  Array1<double> total_l(L);
  for (std::int32_t m = 1; m <= overlap_bins; ++m) {
    for (std::int32_t l = 1; l <= L; ++l) {
      std::int64_t count = 0;
      for (std::size_t b = 0; b < blocks; ++b) {
        count += count_b[b * cells + static_cast<std::size_t>(m - 1) * static_cast<std::size_t>(L) +
                         static_cast<std::size_t>(l - 1)];
      }
      count_lm(l, m) = static_cast<double>(count);
    }
  }
  for (std::int32_t l = 1; l <= L; ++l) total_l(l) = static_cast<double>(held_l[static_cast<std::size_t>(l)]);
  Array1<double> overlap(pairs);
  for (std::int32_t l = 1; l <= pairs; ++l) {
    double shared = 0.0;
    for (std::int32_t m = 1; m <= overlap_bins; ++m) {
      shared = shared + std::min(count_lm(l, m) / total_l(l), count_lm(l + 1, m) / total_l(l + 1));
    }
    overlap(l) = shared;  // an unvisited temperature gives NaN
  }
  return overlap;
}

}  // namespace

Array1<double> neighbour_overlap(View2<const double> u_kn, View2<const std::int32_t> l_kn, std::int32_t L,
                                 std::int32_t threads) {
  return neighbour_overlap(*detail::borrow_pool(threads), u_kn, l_kn, L);
}

RunHealth compute_run_health(View2<const double> u_kn, View2<const std::int32_t> l_kn, std::int32_t L,
                             std::int32_t threads) {
  const std::shared_ptr<detail::Pool> lease = detail::borrow_pool(threads);
  detail::Pool& pool = *lease;
  const std::int32_t K = l_kn.extent(1);
  const std::int32_t N = l_kn.extent(2);
  RunHealth h;
  const std::int32_t pairs = std::max(L - 1, 0);

  // 1. Moves, swaps and round trips, snapshot by snapshot over every walker (the storage order). A pair
  // of neighbours counts once per interval, however many walkers crossed between them in it: both
  // walkers of a swap move at once.
  h.transitions_ll = Array2<std::int32_t>(L, L);
  std::vector<std::int32_t> swaps_l(static_cast<std::size_t>(pairs) + 1, 0);
  std::vector<std::int32_t> counted_at_l(static_cast<std::size_t>(pairs) + 1, 0);  // interval last counted
  h.round_trips_k = Array1<std::int32_t>(K);
  std::vector<std::int32_t> last_at_1_k(static_cast<std::size_t>(K) + 1, 0);  // last snapshot at 1, 0 before any
  std::vector<std::uint8_t> reached_top_k(static_cast<std::size_t>(K) + 1, 0);
  std::int64_t trip_time = 0;
  std::int64_t trips = 0;
  for (std::int32_t n = 1; n <= N; ++n) {
    for (std::int32_t k = 1; k <= K; ++k) {
      const std::int32_t l = l_kn(k, n);
      if (n < N) {
        const std::int32_t next = l_kn(k, n + 1);
        h.transitions_ll(l, next) += 1;
        if (next == l + 1 || next == l - 1) {
          const auto pair = static_cast<std::size_t>(std::min(l, next));
          if (counted_at_l[pair] != n) {
            counted_at_l[pair] = n;
            ++swaps_l[pair];
          }
        }
      }
      if (L < 2) continue;
      const auto walker = static_cast<std::size_t>(k);
      if (l == L && last_at_1_k[walker] != 0) reached_top_k[walker] = 1;
      if (l == 1) {
        if (reached_top_k[walker] != 0) {
          h.round_trips_k(k) += 1;
          ++trips;
          trip_time += n - last_at_1_k[walker];
          reached_top_k[walker] = 0;
        }
        last_at_1_k[walker] = n;
      }
    }
  }
  h.mean_round_trip_time = trips == 0 ? std::numeric_limits<double>::quiet_NaN()
                                      : static_cast<double>(trip_time) / static_cast<double>(trips);
  h.swap_fraction = Array1<double>(pairs);
  for (std::int32_t l = 1; l <= pairs; ++l) {
    h.swap_fraction(l) =
        N > 1 ? static_cast<double>(swaps_l[static_cast<std::size_t>(l)]) / static_cast<double>(N - 1) : 0.0;
  }

  // 2. The overlap of neighbouring temperatures.
  h.overlap = neighbour_overlap(pool, u_kn, l_kn, L);

  // 3. Energy inefficiency of every walker for every candidate start, each task its own slot.
  const std::int32_t candidates = N >= 2 * discard_candidates ? discard_candidates + 1 : 1;
  std::vector<std::int32_t> start(static_cast<std::size_t>(candidates));
  for (std::int32_t j = 0; j < candidates; ++j) {
    start[static_cast<std::size_t>(j)] =
        static_cast<std::int32_t>(static_cast<std::int64_t>(j) * N / (2 * discard_candidates));
  }
  // A walker's row is read once into a contiguous copy; the series of every start is a suffix of it.
  std::vector<double> g(static_cast<std::size_t>(candidates) * static_cast<std::size_t>(K));
  std::vector<Array1<double>> row_slot(static_cast<std::size_t>(pool.worker_slots(K)));
  pool.parallel_for(K, [&](std::int32_t k) {
    Array1<double>& u_n = row_slot[static_cast<std::size_t>(detail::worker_slot() - 1)];
    if (u_n.extent() != N) u_n = Array1<double>(N);
    for (std::int32_t n = 1; n <= N; ++n) u_n(n) = u_kn(k, n);
    for (std::int32_t j = 0; j < candidates; ++j) {
      const std::int32_t first = start[static_cast<std::size_t>(j)];
      const View1<const double> suffix(u_n.data() + first, N - first);
      g[static_cast<std::size_t>(j) * static_cast<std::size_t>(K) + static_cast<std::size_t>(k - 1)] =
          detail::statistical_inefficiency(pool, suffix, suffix);
    }
  });
  h.energy_inefficiency_k = Array1<double>(K);
  for (std::int32_t k = 1; k <= K; ++k) h.energy_inefficiency_k(k) = g[static_cast<std::size_t>(k - 1)];
  // The first start with the largest effective count (sums in walker order).
  double best = -1.0;
  for (std::int32_t j = 0; j < candidates; ++j) {
    double effective = 0.0;
    const double remaining = static_cast<double>(N - start[static_cast<std::size_t>(j)]);
    for (std::int32_t k = 1; k <= K; ++k) {
      effective =
          effective +
          remaining / g[static_cast<std::size_t>(j) * static_cast<std::size_t>(K) + static_cast<std::size_t>(k - 1)];
    }
    if (j == 0) h.effective_samples_all = effective;
    if (effective > best) {
      best = effective;
      h.suggested_discard = start[static_cast<std::size_t>(j)];
      h.effective_samples = effective;
    }
  }
  return h;
}

std::vector<double> compute_bin_visits(View2<const std::int32_t> psi_kn, std::int32_t nbins, std::int32_t threads) {
  const std::int32_t K = psi_kn.extent(1);
  const std::int32_t N = psi_kn.extent(2);
  const std::shared_ptr<detail::Pool> lease = detail::borrow_pool(threads);
  detail::Pool& pool = *lease;
  // Per walker (each task into its own slot): its row, read once into a contiguous copy, the bins it
  // visits with their counts, and each visited bin's term.
  std::vector<std::vector<std::pair<std::int32_t, double>>> terms_k(static_cast<std::size_t>(K));
  std::vector<std::vector<std::int32_t>> row_slot(static_cast<std::size_t>(pool.worker_slots(K)));
  pool.parallel_for(K, [&](std::int32_t k) {
    std::vector<std::int32_t>& row = row_slot[static_cast<std::size_t>(detail::worker_slot() - 1)];
    row.resize(static_cast<std::size_t>(N));
    std::vector<std::int32_t> count(static_cast<std::size_t>(nbins) + 1, 0);
    for (std::int32_t n = 1; n <= N; ++n) {
      row[static_cast<std::size_t>(n - 1)] = psi_kn(k, n);
      ++count[static_cast<std::size_t>(psi_kn(k, n))];
    }
    for (std::int32_t i = 1; i <= nbins; ++i) {
      const std::int32_t c = count[static_cast<std::size_t>(i)];
      if (c > 0) {
        terms_k[static_cast<std::size_t>(k - 1)].push_back(
            {i, static_cast<double>(c) / indicator_inefficiency(row, i, c)});
      }
    }
  });
  // Summed per bin in walker order.
  std::vector<double> visits(static_cast<std::size_t>(nbins), 0.0);
  for (const std::vector<std::pair<std::int32_t, double>>& terms : terms_k) {
    for (const auto& [bin, term] : terms) {
      visits[static_cast<std::size_t>(bin - 1)] = visits[static_cast<std::size_t>(bin - 1)] + term;
    }
  }
  return visits;
}

}  // namespace vorpel
