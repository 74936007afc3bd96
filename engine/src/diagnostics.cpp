#include "vorpel/diagnostics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "engine.hpp"
#include "lag_jobs.hpp"
#include "parallel.hpp"
#include "series_inefficiency.hpp"

namespace vorpel {
namespace {

constexpr std::int32_t most_overlap_bins = 100;
// The relative uncertainty of an inefficiency estimated from E effective samples is about
// sqrt(10 / E) (twice the window of lags, some five correlation times, over the samples).
constexpr double tolerance_samples = 10.0;
// Nearby starts share nearly every snapshot: their windowed counts differ by about this share (the
// noise of a few blocks more or less), while one that keeps part of a contaminated beginning loses
// more. At most fine_starts of them a pass.
constexpr double fine_tolerance = 0.02;
constexpr std::int32_t fine_starts = 64;
constexpr std::int32_t discard_candidates = 20;
constexpr std::int64_t health_grain = 8192;  // snapshots a block of the run health's passes  // n0 = j N / 40 for j =
                                             // 0..20 at first: at most half the run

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

// The area shared by the energy histograms of neighbouring temperatures: count_b holds each block's
// counts of (l, m) at (m - 1) L + l - 1, held_l the snapshots of each temperature.
Array1<double> shared_areas(const std::vector<std::int64_t>& count_b, std::int32_t L, std::int32_t bins,
                            const std::vector<std::int64_t>& held_l) {
  const auto cells = static_cast<std::size_t>(L) * static_cast<std::size_t>(bins);
  const std::size_t blocks = count_b.size() / cells;
  Array2<double> count_lm(L, bins);
  for (std::size_t cell = 0; cell < cells; ++cell) {
    std::int64_t count = 0;
    for (std::size_t b = 0; b < blocks; ++b) count += count_b[b * cells + cell];
    count_lm.data()[cell] = static_cast<double>(count);
  }
  Array1<double> overlap(std::max(L - 1, 0));
  for (std::int32_t l = 1; l < L; ++l) {
    const auto total = static_cast<double>(held_l[static_cast<std::size_t>(l)]);
    const auto next_total = static_cast<double>(held_l[static_cast<std::size_t>(l) + 1]);
    double shared = 0.0;
    for (std::int32_t m = 1; m <= bins; ++m) {
      shared = shared + std::min(count_lm(l, m) / total, count_lm(l + 1, m) / next_total);
    }
    overlap(l) = shared;  // an unvisited temperature gives NaN
  }
  return overlap;
}

// The energies by temperature, in two passes over the arrays (with `also` run on each block of the
// first, for other counts over the same snapshots): the extremes, counts and sums of every
// temperature, then the squared deviations from each temperature's mean and the energy histograms of
// every temperature on common bins, whose shared area of neighbours is their overlap. Blocks of
// snapshots are scanned apart, each into its own extremes, integer counts and sums, and combined in
// block order, so the result is the same bits for every thread count.
struct EnergiesByTemperature {
  Array1<double> overlap;
  Array1<double> mean_l;
  Array1<double> variance_l;
};

EnergiesByTemperature energies_by_temperature(
    detail::Pool& pool, View2<const double> u_kn, View2<const std::int32_t> l_kn, std::int32_t L,
    const std::function<void(std::int32_t block, std::int64_t first, std::int64_t last)>& also = {}) {
  const std::int32_t K = l_kn.extent(1);
  const std::int32_t N = l_kn.extent(2);
  constexpr std::int64_t grain = health_grain;
  const auto blocks = static_cast<std::size_t>(detail::blocks(N, grain));
  const auto width_l = static_cast<std::size_t>(L) + 1;

  std::vector<double> lowest_b(blocks, std::numeric_limits<double>::infinity());
  std::vector<double> highest_b(blocks, -std::numeric_limits<double>::infinity());
  std::vector<std::int64_t> held_bl(blocks * width_l, 0);
  std::vector<double> sum_bl(blocks * width_l, 0.0);
  pool.parallel_blocks(N, grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    const auto b = static_cast<std::size_t>(block - 1);
    double lowest = lowest_b[b];
    double highest = highest_b[b];
    // Counted in the thread's own arrays and stored at the end: neighbouring blocks' counts share
    // cache lines, which every increment would otherwise pass between the threads.
    std::vector<std::int64_t> held(width_l, 0);
    std::vector<double> sum(width_l, 0.0);
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) {
        const double u = u_kn(k, n);
        const auto l = static_cast<std::size_t>(l_kn(k, n));
        lowest = std::min(lowest, u);
        highest = std::max(highest, u);
        ++held[l];
        sum[l] = sum[l] + u;
      }
    }
    lowest_b[b] = lowest;
    highest_b[b] = highest;
    std::copy(held.begin(), held.end(), held_bl.begin() + static_cast<std::ptrdiff_t>(b * width_l));
    std::copy(sum.begin(), sum.end(), sum_bl.begin() + static_cast<std::ptrdiff_t>(b * width_l));
    if (also) also(block, first, last);  // while the block's indices are in the cache
  });
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  std::vector<std::int64_t> held_l(width_l, 0);
  std::vector<double> sum_l(width_l, 0.0);
  for (std::size_t b = 0; b < blocks; ++b) {
    lowest = std::min(lowest, lowest_b[b]);
    highest = std::max(highest, highest_b[b]);
    for (std::size_t l = 0; l < width_l; ++l) {
      held_l[l] += held_bl[b * width_l + l];
      sum_l[l] = sum_l[l] + sum_bl[b * width_l + l];
    }
  }
  EnergiesByTemperature e;
  e.mean_l = Array1<double>(L);
  for (std::int32_t l = 1; l <= L; ++l) {
    const auto held = static_cast<double>(held_l[static_cast<std::size_t>(l)]);
    e.mean_l(l) = held > 0.0 ? sum_l[static_cast<std::size_t>(l)] / held : std::numeric_limits<double>::quiet_NaN();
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
  std::fill(sum_bl.begin(), sum_bl.end(), 0.0);          // now of the squared deviations
  pool.parallel_blocks(N, grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> count(cells, 0);  // the thread's own, as in the first pass
    std::vector<double> squares(width_l, 0.0);
    const double* mean = e.mean_l.data() - 1;  // mean[l], l = 1..L
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) {
        const double u = u_kn(k, n);
        const std::int32_t l = l_kn(k, n);
        const double d = u - mean[l];
        squares[static_cast<std::size_t>(l)] = squares[static_cast<std::size_t>(l)] + d * d;
        std::int32_t m = 1;
        if (width > 0.0) m = std::clamp(static_cast<std::int32_t>((u - lowest) / width) + 1, 1, overlap_bins);
        ++count[static_cast<std::size_t>(m - 1) * static_cast<std::size_t>(L) + static_cast<std::size_t>(l - 1)];
      }
    }
    const auto b = static_cast<std::size_t>(block - 1);
    std::copy(count.begin(), count.end(), count_b.begin() + static_cast<std::ptrdiff_t>(b * cells));
    std::copy(squares.begin(), squares.end(), sum_bl.begin() + static_cast<std::ptrdiff_t>(b * width_l));
  });
  e.variance_l = Array1<double>(L);
  for (std::int32_t l = 1; l <= L; ++l) {
    double squares = 0.0;
    for (std::size_t b = 0; b < blocks; ++b) squares = squares + sum_bl[b * width_l + static_cast<std::size_t>(l)];
    const auto held = static_cast<double>(held_l[static_cast<std::size_t>(l)]);
    e.variance_l(l) = held > 1.0 ? squares / (held - 1.0) : std::numeric_limits<double>::quiet_NaN();
  }
  e.overlap = shared_areas(count_b, L, overlap_bins, held_l);
  return e;
}

}  // namespace

Array1<double> neighbour_overlap(View2<const double> u_kn, View2<const std::int32_t> l_kn, std::int32_t L,
                                 const Workers& workers) {
  return energies_by_temperature(*detail::pool_of(workers), u_kn, l_kn, L).overlap;
}

namespace {

// A walker's round trips within one block of snapshots, so that blocks can be counted apart and joined
// in order. Until its first snapshot at temperature 1 in the block a walker's state is what the block
// before left; from there on it is known (at 1, not yet at L since).
struct TripPiece {
  std::int32_t first_at_1 = 0;  // snapshot, 0: never at 1 in the block
  bool top_before = false;      // at L before first_at_1 (anywhere in the block without one)
  bool top_after = false;       // from first_at_1 on: reached L since the last time at 1, at the block's end
  std::int32_t trips = 0;       // trips ending after first_at_1
  std::int32_t first_end = 0;   // their first and last ends (snapshots)
  std::int32_t last_end = 0;
};

// A walker's trips over every block so far.
struct Trips {
  bool left_1 = false;   // at 1 since the last trip's end
  bool reached = false;  // at L since then
  std::int32_t trips = 0;
  std::int32_t first_end = 0;
  std::int32_t last_end = 0;
  void end_at(std::int32_t n) {
    ++trips;
    if (first_end == 0) first_end = n;
    last_end = n;
  }
  void join(const TripPiece& p) {
    if (left_1 && p.top_before) reached = true;
    if (p.first_at_1 == 0) return;
    if (reached) end_at(p.first_at_1);
    left_1 = true;
    if (p.trips > 0) {
      trips += p.trips;
      if (first_end == 0) first_end = p.first_end;
      last_end = p.last_end;
    }
    reached = p.top_after;
  }
};

// Moves, swaps and round trips. A pair of neighbours counts once per interval, however many walkers
// crossed between them in it: both walkers of a swap move at once. A trip ends when a walker that was
// at 1 and then reached L is back at 1; the round-trip time is the time between one walker's
// consecutive ends of trips, so a walker's times add up to its last end less its first. Blocks of
// snapshots (those of energies_by_temperature's first pass, which reads them anyway) are counted apart
// in storage order, each worker into integer counts of its own (exact in any order), and the blocks'
// trips are joined in block order: the same numbers for every thread count.
class MoveCounter {
 public:
  MoveCounter(const detail::Pool& pool, View2<const std::int32_t> l_kn, std::int32_t L)
      : l_kn_(l_kn),
        L_(L),
        blocks_(detail::blocks(l_kn.extent(2), health_grain)),
        slot_(static_cast<std::size_t>(std::max(pool.worker_slots(blocks_), detail::worker_slot()))),
        piece_bk_(static_cast<std::size_t>(blocks_) * static_cast<std::size_t>(l_kn.extent(1))) {}

  void count(std::int32_t block, std::int64_t first, std::int64_t last) {
    const std::int32_t K = l_kn_.extent(1);
    const std::int32_t N = l_kn_.extent(2);
    const std::int32_t L = L_;
    const auto LL = static_cast<std::size_t>(L) * static_cast<std::size_t>(L);
    TripPiece* piece = piece_bk_.data() + static_cast<std::size_t>(block - 1) * static_cast<std::size_t>(K);
    // The block's counts in arrays of its own thread, added to the worker's at the end (the workers'
    // small arrays side by side would share cache lines), read through pointers (the counts' stores
    // could otherwise alias the view's fields for the compiler).
    std::vector<std::int64_t> block_transitions(LL, 0), block_swaps(static_cast<std::size_t>(L), 0);
    std::vector<std::uint64_t> block_crossed(static_cast<std::size_t>(L) / 64 + 1, 0);
    std::int64_t* const transitions = block_transitions.data();
    std::int64_t* const swaps = block_swaps.data();
    std::uint64_t* const crossed = block_crossed.data();  // a bit per pair crossed in the interval
    for (auto n = static_cast<std::int32_t>(first); n <= std::min<std::int64_t>(last, N - 1); ++n) {
      const std::int32_t* const now = &l_kn_(1, n);  // the K walkers of a snapshot are side by side
      const std::int32_t* const then = &l_kn_(1, n + 1);
      for (std::int32_t k = 0; k < K; ++k) {
        const std::int32_t l = now[k];
        const std::int32_t next = then[k];
        ++transitions[static_cast<std::size_t>(next - 1) * static_cast<std::size_t>(L) +
                      static_cast<std::size_t>(l - 1)];
        // Without a branch, which moves taken at random would mispredict: a walker that did not move to
        // a neighbour sets no bit.
        const bool moved = next - l == 1 || l - next == 1;
        const auto pair = static_cast<std::uint32_t>(std::min(l, next));
        crossed[pair / 64] |= static_cast<std::uint64_t>(moved) << (pair % 64);
      }
      for (std::size_t word = 0; word < block_crossed.size(); ++word) {
        for (std::uint64_t bits = crossed[word]; bits != 0; bits &= bits - 1) {
          ++swaps[word * 64 + static_cast<std::size_t>(std::countr_zero(bits))];
        }
        crossed[word] = 0;
      }
    }
    Counts& c = slot_[static_cast<std::size_t>(detail::worker_slot() - 1)];
    if (c.transitions.empty()) {
      c.transitions.assign(LL, 0);
      c.swaps.assign(static_cast<std::size_t>(L), 0);
    }
    for (std::size_t j = 0; j < LL; ++j) c.transitions[j] += transitions[j];
    for (std::size_t l = 0; l < c.swaps.size(); ++l) c.swaps[l] += swaps[l];
    if (L < 2) return;
    // Only the snapshots at the ladder's ends move a walker's trip on.
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      const std::int32_t* const now = &l_kn_(1, n);
      for (std::int32_t k = 0; k < K; ++k) {
        const std::int32_t l = now[k];
        if (l != 1 && l != L) continue;
        TripPiece& p = piece[k];
        if (p.first_at_1 == 0) {
          if (l == L) p.top_before = true;
          if (l == 1) p.first_at_1 = n;
        } else if (l == L) {
          p.top_after = true;
        } else if (p.top_after) {
          ++p.trips;
          if (p.first_end == 0) p.first_end = n;
          p.last_end = n;
          p.top_after = false;
        }
      }
    }
  }

  // After every block has been counted.
  void finish(RunHealth& h) const;

 private:
  struct Counts {
    std::vector<std::int64_t> transitions;  // (i, j) at (j - 1) L + i - 1
    std::vector<std::int64_t> swaps;        // pair l at l (0: no pair)
  };
  View2<const std::int32_t> l_kn_;
  std::int32_t L_;
  std::int32_t blocks_;
  std::vector<Counts> slot_;
  std::vector<TripPiece> piece_bk_;
};

void MoveCounter::finish(RunHealth& h) const {
  const std::int32_t K = l_kn_.extent(1);
  const std::int32_t N = l_kn_.extent(2);
  const std::int32_t L = L_;
  const auto LL = static_cast<std::size_t>(L) * static_cast<std::size_t>(L);
  std::vector<std::int64_t> transitions(LL, 0);
  std::vector<std::int64_t> swaps_l(static_cast<std::size_t>(L), 0);
  for (const Counts& c : slot_) {
    if (c.transitions.empty()) continue;
    for (std::size_t j = 0; j < LL; ++j) transitions[j] += c.transitions[j];
    for (std::size_t l = 0; l < swaps_l.size(); ++l) swaps_l[l] += c.swaps[l];
  }
  h.transitions_ll = Array2<std::int32_t>(L, L);
  for (std::size_t j = 0; j < LL; ++j) h.transitions_ll.data()[j] = static_cast<std::int32_t>(transitions[j]);
  h.round_trips_k = Array1<std::int32_t>(K);
  std::int64_t trip_time = 0;
  std::int64_t intervals = 0;
  for (std::int32_t k = 1; k <= K; ++k) {
    Trips t;
    for (std::int32_t b = 0; b < blocks_; ++b) {
      t.join(piece_bk_[static_cast<std::size_t>(b) * static_cast<std::size_t>(K) + static_cast<std::size_t>(k - 1)]);
    }
    h.round_trips_k(k) = t.trips;
    if (t.trips > 1) {
      trip_time += t.last_end - t.first_end;
      intervals += t.trips - 1;
    }
  }
  h.mean_round_trip_time = intervals == 0 ? std::numeric_limits<double>::quiet_NaN()
                                          : static_cast<double>(trip_time) / static_cast<double>(intervals);
  h.swap_fraction = Array1<double>(std::max(L - 1, 0));
  for (std::int32_t l = 1; l < L; ++l) {
    h.swap_fraction(l) =
        N > 1 ? static_cast<double>(swaps_l[static_cast<std::size_t>(l)]) / static_cast<double>(N - 1) : 0.0;
  }
}

// R(q) += x_i x_(i + t_q) + x_i x_(i + t_q) for i = hi down to lo and the first C lags: each lag's
// chain of additions from the end of the series back, the C chains side by side.
template <int C>
void backward_lag_sums(const double* x, std::int32_t hi, std::int32_t lo, const std::int32_t* t, double* r) {
  double r0 = r[0], r1 = C > 1 ? r[1] : 0.0, r2 = C > 2 ? r[2] : 0.0, r3 = C > 3 ? r[3] : 0.0;
  const std::int32_t t0 = t[0], t1 = C > 1 ? t[1] : 0, t2 = C > 2 ? t[2] : 0, t3 = C > 3 ? t[3] : 0;
  for (std::int32_t i = hi; i >= lo; --i) {
    const double xi = x[i];
    r0 = r0 + (xi * x[i + t0] + xi * x[i + t0]);
    if constexpr (C > 1) r1 = r1 + (xi * x[i + t1] + xi * x[i + t1]);
    if constexpr (C > 2) r2 = r2 + (xi * x[i + t2] + xi * x[i + t2]);
    if constexpr (C > 3) r3 = r3 + (xi * x[i + t3] + xi * x[i + t3]);
  }
  r[0] = r0;
  if constexpr (C > 1) r[1] = r1;
  if constexpr (C > 2) r[2] = r2;
  if constexpr (C > 3) r[3] = r3;
}

// The lag sums S_j(t_q) = sum over i = s_j..N - 1 - t_q of 2 x_i x_(i + t_q) of every suffix x[s_j..N)
// (starts increasing) for `count` <= lags_per_pass increasing lags, into out[q J + j]: from
// i = N - 1 - t_0 down to the first start, lag q joining at N - 1 - t_q, each lag's chain read at
// every start it has reached (0 for a start past its last pair).
void suffix_lag_sums(const double* x, std::int32_t N, const std::vector<std::int32_t>& starts, const std::int32_t* t,
                     std::int32_t count, double* out) {
  double r[detail::lags_per_pass] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t J = starts.size();
  auto j = static_cast<std::ptrdiff_t>(J) - 1;  // the next start to read, from the last back
  std::int32_t i = N - 1 - t[0];
  std::int32_t active = 1;
  while (active < count && N - 1 - t[active] >= i) ++active;
  while (i >= 0) {
    // Down to the next place where a lag joins or a start is read, and no further than the first start.
    while (j >= 0 && starts[static_cast<std::size_t>(j)] > i) --j;  // starts past every pair so far
    if (j < 0) break;
    std::int32_t lo = 0;
    if (active < count) lo = N - t[active];
    lo = std::max(lo, starts[static_cast<std::size_t>(j)]);
    switch (active) {
      case 1: backward_lag_sums<1>(x, i, lo, t, r); break;
      case 2: backward_lag_sums<2>(x, i, lo, t, r); break;
      case 3: backward_lag_sums<3>(x, i, lo, t, r); break;
      default: backward_lag_sums<4>(x, i, lo, t, r); break;
    }
    for (; j >= 0 && lo == starts[static_cast<std::size_t>(j)]; --j) {
      for (std::int32_t q = 0; q < count; ++q)
        out[static_cast<std::size_t>(q) * J + static_cast<std::size_t>(j)] = q < active ? r[q] : 0.0;
    }
    i = lo - 1;
    while (active < count && N - 1 - t[active] >= i) ++active;
  }
}

// Subtracts from a walker's row x[0..N) the mean of its second half, which every suffix the search
// tries (it starts no later than N / 2) contains. The suffixes' sums of squares and lag sums are then
// recentred on each suffix's own mean, which loses the digits of that mean's distance from the row's
// centre: a hot start far above the rest would take every later suffix's with them if the row were
// centred on its whole mean, while a suffix whose mean lies far from the second half's holds the values
// that put it there, and its spread is as large. The same centre for every list of starts, so the
// walkers' inefficiencies from the start are the same bits with and without the search.
void centre_on_second_half(double* x, std::int32_t N) {
  double sum = 0.0;
  for (std::int32_t i = N / 2; i < N; ++i) sum = sum + x[i];
  const double mean = sum / static_cast<double>(N - N / 2);
  for (std::int32_t i = 0; i < N; ++i) x[i] = x[i] - mean;
}

// The sums and sums of squares of every suffix x[s_j..N) (starts increasing), from the end back.
void suffix_moments(const double* x, std::int32_t N, const std::vector<std::int32_t>& starts, std::vector<double>& sum,
                    std::vector<double>& squares) {
  sum.assign(starts.size(), 0.0);
  squares.assign(starts.size(), 0.0);
  double s1 = 0.0, s2 = 0.0;
  std::int32_t i = N - 1;
  for (std::size_t j = starts.size(); j-- > 0;) {
    for (; i >= starts[j]; --i) {
      s1 = s1 + x[i];
      s2 = s2 + x[i] * x[i];
    }
    sum[j] = s1;
    squares[j] = s2;
  }
}

// The energy inefficiencies of one walker's series x (centred on its second half's mean) from every start s_j of an
// increasing list, each suffix x[s_j..N) a series of its own centred on its own mean m, as one lag
// series. The sums of a suffix run from the end of the series back, so every suffix's sum is the same
// chain read where it reaches the suffix's start, and one pass over the row gives every suffix its lag
// sums S = sum 2 x_i x_(i + t); centring them on m takes the suffix's sums without its last t values
// and without its first t: sum 2 (x_i - m)(x_(i + t) - m) = S - 2 m (A + B) + 2 (M - t) m^2. So a hot
// start inside the row, which moves the row's mean, changes no later suffix's inefficiency. Each
// suffix ends at its own lag, as on its own; the series runs until all have ended.
class SuffixSeries final : public detail::LagSeries {
 public:
  void start(const double* x, std::int32_t N, const std::vector<std::int32_t>& starts) {
    x_ = x;
    n_ = N;
    starts_ = &starts;
    const std::size_t J = starts.size();
    terms_.assign(J, {});
    running_.assign(J, 0);
    sum_.assign(J, 0.0);
    mean_.assign(J, 0.0);
    head_.assign(J, 0.0);
    tail_ = 0.0;
    reach_ = 0;
    lags_ = detail::sparse_lags(N);
    nlags_ = 0;
    std::vector<double> sum, squares;
    suffix_moments(x, N, starts, sum, squares);
    for (std::size_t j = 0; j < J; ++j) {
      const std::int32_t M = N - starts[j];
      sum_[j] = sum[j];
      mean_[j] = sum[j] / static_cast<double>(M);
      const detail::SeriesSums sums{0.0, 0.0, squares[j] - sum[j] * mean_[j]};  // of the centred suffix
      if (terms_[j].start(M, sums)) running_[j] = 1;
    }
    // The lags of the longest suffix still running bound the series.
    for (std::size_t j = 0; j < J; ++j) {
      if (running_[j] != 0) {
        nlags_ = static_cast<std::int32_t>(detail::sparse_lags(N - starts[j]).size());
        break;
      }
    }
    sums_.assign(static_cast<std::size_t>(nlags_) * J, 0.0);
  }
  double g(std::size_t j) const { return terms_[j].g(); }

  std::int32_t lags() const override { return nlags_; }
  std::int32_t grain() const override { return detail::lags_per_pass; }
  void compute(std::int32_t first, std::int32_t count) override;
  bool consume(std::int32_t lag, bool) override {
    const detail::Lag l = lags_[static_cast<std::size_t>(lag)];
    const std::size_t J = running_.size();
    const std::vector<std::int32_t>& starts = *starts_;
    // The last t values of the row, and the first t of every suffix still running, lag by lag.
    for (std::int32_t i = reach_; i < l.t; ++i) tail_ = tail_ + x_[n_ - 1 - i];
    bool any = false;
    for (std::size_t j = 0; j < J; ++j) {
      if (running_[j] == 0) continue;
      for (std::int32_t i = reach_; i < l.t; ++i) head_[j] = head_[j] + x_[starts[j] + i];
      // A suffix of M values has the lags below M - 1, as the schedule gives them.
      const std::int32_t M = n_ - starts[j];
      const double m = mean_[j];
      const double centred = sums_[static_cast<std::size_t>(lag) * J + j] -
                             2.0 * m * ((sum_[j] - tail_) + (sum_[j] - head_[j])) +
                             2.0 * static_cast<double>(M - l.t) * m * m;
      if (!(l.t < M - 1) || !terms_[j].add(l, centred)) {
        running_[j] = 0;
        continue;
      }
      any = true;
    }
    reach_ = l.t;
    return any;
  }

 private:
  const double* x_ = nullptr;
  std::int32_t n_ = 0;
  const std::vector<std::int32_t>* starts_ = nullptr;
  std::vector<detail::InefficiencyTerms> terms_;
  // Read and written by consume() alone: which suffixes run, their sums and means, the sums of their
  // first reach_ values and of the row's last reach_.
  std::vector<std::uint8_t> running_;
  std::vector<double> sum_, mean_, head_;
  double tail_ = 0.0;
  std::int32_t reach_ = 0;
  std::vector<detail::Lag> lags_;
  std::int32_t nlags_ = 0;
  std::vector<double> sums_;  // S_j(t) of lag q at q J + j
};

void SuffixSeries::compute(std::int32_t first, std::int32_t count) {
  std::int32_t t[detail::lags_per_pass];
  for (std::int32_t q = 0; q < count; ++q) t[q] = lags_[static_cast<std::size_t>(first + q)].t;
  suffix_lag_sums(x_, n_, *starts_, t, count, sums_.data() + static_cast<std::size_t>(first) * starts_->size());
}

// The energy inefficiencies of walker k for every start, from its row (centred on its second half's mean, so that the
// lag sums lose no digits to a large energy and no constant added to every energy changes them), into
// g at j K + k - 1 for the j-th start. The object and its row are reused.
class SuffixJob final : public detail::LagJob {
 public:
  static constexpr std::int32_t bytes_per_value = 8;  // u_n_
  SuffixJob(View2<const double> u_kn, const std::vector<std::int32_t>& starts, std::vector<double>& g)
      : u_kn_(u_kn), starts_(&starts), g_(&g), u_n_(u_kn.extent(2)) {}

  void start(std::int32_t k) { k_ = k; }
  void copy(std::int64_t first, std::int64_t last) override {
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) u_n_(n) = u_kn_(k_, n);
  }
  void prepare() override {
    const std::int32_t N = u_n_.extent();
    centre_on_second_half(u_n_.data(), N);
    series_.start(u_n_.data(), N, *starts_);
  }
  std::int32_t series_count() const override { return 1; }
  detail::LagSeries& series(std::int32_t) override { return series_; }
  void finish() override {
    const std::size_t K = static_cast<std::size_t>(u_kn_.extent(1));
    for (std::size_t j = 0; j < starts_->size(); ++j) (*g_)[j * K + static_cast<std::size_t>(k_ - 1)] = series_.g(j);
  }

 private:
  View2<const double> u_kn_;
  const std::vector<std::int32_t>* starts_;
  std::vector<double>* g_;
  std::int32_t k_ = 0;
  Array1<double> u_n_;
  SuffixSeries series_;
};

// The energy inefficiency g_k(n0) of every walker k for every start n0 of `starts` (the series from
// snapshot n0 + 1 on), at j K + k - 1 for the j-th start. Walkers are lag jobs, their rows copied in
// gangs, and the series of every start share the threads pass by pass.
std::vector<double> suffix_inefficiencies(detail::Pool& pool, View2<const double> u_kn,
                                          const std::vector<std::int32_t>& starts, const Progress& progress) {
  const std::int32_t K = u_kn.extent(1);
  std::vector<double> g(starts.size() * static_cast<std::size_t>(K));
  detail::JobProgress done(progress, "run health", K);  // a cancellation is honoured after every walker
  detail::run_lag_jobs(
      pool, K, u_kn.extent(2), [&] { return SuffixJob(u_kn, starts, g); }, &done);
  return g;
}

// Sum over walkers of (N - n0) / g_k(n0) for the j-th start (walker order).
double effective_count(const std::vector<double>& g, std::size_t j, std::int32_t K, std::int32_t remaining) {
  double effective = 0.0;
  for (std::int32_t k = 1; k <= K; ++k) {
    effective = effective +
                static_cast<double>(remaining) / g[j * static_cast<std::size_t>(K) + static_cast<std::size_t>(k - 1)];
  }
  return effective;
}

// The median of the walkers' energy inefficiencies g_k(n0) of the j-th start, rounded up: one block of
// their correlation time.
std::int32_t correlation_block(const std::vector<double>& g_jk, std::size_t j, std::int32_t K) {
  std::vector<double> g(g_jk.begin() + static_cast<std::ptrdiff_t>(j) * K,
                        g_jk.begin() + static_cast<std::ptrdiff_t>(j + 1) * K);
  std::sort(g.begin(), g.end());
  const double median = g.empty() ? 1.0 : g[(g.size() - 1) / 2];
  return std::isfinite(median) ? static_cast<std::int32_t>(std::clamp(std::ceil(median), 1.0, 1e9)) : 1;
}

// The inefficiency of every suffix x[s_j..N) of a walker's row x (centred on its second half's mean; starts
// increasing), each centred on its own mean, with every lag of the schedule up to `window` and no
// stopping rule: unlike the adaptive estimate, whose stopping lag jumps with the data, it changes
// little from one start to the next, so the counts of nearby starts can be compared. The lag sums of
// every suffix come from one pass per lags_per_pass lags (suffix_lag_sums), centred as SuffixSeries
// centres them.
std::vector<double> windowed_inefficiencies(const double* x, std::int32_t N, const std::vector<std::int32_t>& starts,
                                            std::int32_t window) {
  const std::size_t J = starts.size();
  std::vector<double> sum, squares;
  suffix_moments(x, N, starts, sum, squares);
  std::vector<double> g(J, 1.0), mean(J), variance(J), head(J, 0.0);
  for (std::size_t j = 0; j < J; ++j) {
    const auto M = static_cast<double>(N - starts[j]);
    mean[j] = sum[j] / M;
    variance[j] = (squares[j] - sum[j] * mean[j]) / M;
  }
  std::vector<detail::Lag> lags = detail::sparse_lags(N - starts.front());
  lags.erase(std::find_if(lags.begin(), lags.end(), [&](const detail::Lag& lag) { return lag.t > window; }),
             lags.end());
  std::vector<double> out(static_cast<std::size_t>(detail::lags_per_pass) * J);
  double tail = 0.0;
  std::int32_t reach = 0;  // head and tail hold the first and last `reach` values
  for (std::size_t first = 0; first < lags.size(); first += detail::lags_per_pass) {
    const auto count = static_cast<std::int32_t>(std::min<std::size_t>(detail::lags_per_pass, lags.size() - first));
    std::int32_t t[detail::lags_per_pass];
    for (std::int32_t q = 0; q < count; ++q) t[q] = lags[first + static_cast<std::size_t>(q)].t;
    suffix_lag_sums(x, N, starts, t, count, out.data());
    for (std::int32_t q = 0; q < count; ++q) {
      const detail::Lag lag = lags[first + static_cast<std::size_t>(q)];
      for (std::int32_t i = reach; i < lag.t; ++i) tail = tail + x[N - 1 - i];
      for (std::size_t j = 0; j < J; ++j) {
        const std::int32_t M = N - starts[j];
        if (lag.t >= M - 1) continue;
        for (std::int32_t i = reach; i < lag.t; ++i) head[j] = head[j] + x[starts[j] + i];
        if (!(variance[j] > 0.0)) continue;
        const double m = mean[j];
        const double c = 0.5 * out[static_cast<std::size_t>(q) * J + j] - m * ((sum[j] - tail) + (sum[j] - head[j])) +
                         static_cast<double>(M - lag.t) * m * m;
        const double r = c / static_cast<double>(M - lag.t) / variance[j];
        g[j] =
            g[j] + 2.0 * r * (1.0 - static_cast<double>(lag.t) / static_cast<double>(M)) * static_cast<double>(lag.dt);
      }
      reach = lag.t;
    }
  }
  for (double& gj : g) gj = std::max(gj, 1.0);
  return g;
}

// Sum over walkers of (N - n0) / g_k(n0) with windowed inefficiencies, for each start (increasing): one
// task per walker (its row copied and centred once for every start), the walkers' terms added in walker
// order.
std::vector<double> windowed_counts(detail::Pool& pool, View2<const double> u_kn,
                                    const std::vector<std::int32_t>& starts, const std::vector<std::int32_t>& window_k,
                                    const Progress& progress) {
  const std::int32_t K = u_kn.extent(1);
  const std::int32_t N = u_kn.extent(2);
  const std::size_t S = starts.size();
  std::vector<double> term(S * static_cast<std::size_t>(K));
  std::vector<std::vector<double>> row_slot(
      static_cast<std::size_t>(std::max(pool.worker_slots(K), detail::worker_slot())));
  pool.parallel_for(K, [&](std::int32_t k) {
    detail::check_cancelled(progress);
    std::vector<double>& row = row_slot[static_cast<std::size_t>(detail::worker_slot() - 1)];
    row.resize(static_cast<std::size_t>(N));
    for (std::int32_t n = 1; n <= N; ++n) row[static_cast<std::size_t>(n - 1)] = u_kn(k, n);
    centre_on_second_half(row.data(), N);
    const std::vector<double> g =
        windowed_inefficiencies(row.data(), N, starts, window_k[static_cast<std::size_t>(k - 1)]);
    for (std::size_t j = 0; j < S; ++j) {
      term[j * static_cast<std::size_t>(K) + static_cast<std::size_t>(k - 1)] =
          static_cast<double>(N - starts[j]) / g[j];
    }
  });
  std::vector<double> counts(S, 0.0);
  for (std::size_t j = 0; j < S; ++j) {
    double effective = 0.0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(K); ++k) {
      effective = effective + term[j * static_cast<std::size_t>(K) + k];
    }
    counts[j] = effective;
  }
  return counts;
}

// The discard. Counts of far-apart starts differ by noise: a count's relative uncertainty is about
// that of an inefficiency estimated from E effective samples, sqrt(tolerance_samples / E). So over
// n0 = j N / 40 (j = 0..20, at most half the run) the earliest start within that of the largest count
// is taken: a later one gains less than the noise, while one that leaves part of a contaminated
// beginning loses more. From the last coarse start clearly worse (by three times the noise) to the one
// after the accepted start, counts with each walker's lag window held fixed (three of its
// inefficiencies from the accepted start) are compared on a grid of at most fine_starts starts, then
// one block of the walkers' correlation time apart (the median of their inefficiencies): the earliest
// within fine_tolerance of the largest is taken, and one block more.
void search_discard(detail::Pool& pool, RunHealth& h, View2<const double> u_kn, const Progress& progress) {
  const std::int32_t K = u_kn.extent(1);
  const std::int32_t N = u_kn.extent(2);
  const std::int32_t candidates = N >= 2 * discard_candidates ? discard_candidates + 1 : 1;
  std::vector<std::int32_t> starts(static_cast<std::size_t>(candidates));
  for (std::int32_t j = 0; j < candidates; ++j) {
    starts[static_cast<std::size_t>(j)] =
        static_cast<std::int32_t>(static_cast<std::int64_t>(j) * N / (2 * discard_candidates));
  }
  const std::vector<double> g = suffix_inefficiencies(pool, u_kn, starts, progress);
  h.energy_inefficiency_k = Array1<double>(K);
  for (std::int32_t k = 1; k <= K; ++k) h.energy_inefficiency_k(k) = g[static_cast<std::size_t>(k - 1)];
  std::vector<double> effective(starts.size());
  for (std::size_t j = 0; j < starts.size(); ++j) effective[j] = effective_count(g, j, K, N - starts[j]);
  h.effective_samples_all = effective[0];
  const double best = *std::max_element(effective.begin(), effective.end());
  const double accept = best * (1.0 - std::sqrt(tolerance_samples / best));
  std::size_t chosen = 0;
  while (chosen + 1 < starts.size() && !(effective[chosen] >= accept)) ++chosen;
  h.suggested_discard = starts[chosen];
  h.effective_samples = effective[chosen];
  if (starts.size() < 2) return;

  const std::int32_t block = correlation_block(g, chosen, K);
  std::vector<std::int32_t> window_k(static_cast<std::size_t>(K));
  for (std::int32_t k = 1; k <= K; ++k) {
    const double g_k = g[chosen * static_cast<std::size_t>(K) + static_cast<std::size_t>(k - 1)];
    window_k[static_cast<std::size_t>(k - 1)] = static_cast<std::int32_t>(std::clamp(std::ceil(3.0 * g_k), 1.0, 1e9));
  }
  // The fine search starts after the last coarse start that is clearly worse (three times the noise):
  // the coarse counts are noisy, and the one before the accepted start may be so only by chance.
  std::size_t clearly_worse = chosen;
  while (clearly_worse > 0 && !(effective[clearly_worse] < best * (1.0 - 3.0 * std::sqrt(tolerance_samples / best)))) {
    --clearly_worse;
  }
  const std::int32_t lo = starts[clearly_worse];
  const std::int32_t hi = chosen + 1 < starts.size() ? starts[chosen + 1] : starts[chosen];
  // Every start tried, with its windowed count, in increasing start; the earliest within
  // fine_tolerance of the largest is taken.
  std::vector<std::pair<std::int32_t, double>> tried;
  const auto try_starts = [&](std::int32_t from, std::int32_t to, std::int32_t step) {
    starts.clear();
    for (std::int32_t n0 = from; n0 <= to; n0 += step) starts.push_back(n0);
    const std::vector<double> counts = windowed_counts(pool, u_kn, starts, window_k, progress);
    for (std::size_t j = 0; j < starts.size(); ++j) tried.emplace_back(starts[j], counts[j]);
    std::sort(tried.begin(), tried.end());
    double most = 0.0;
    for (const auto& [start, count] : tried) most = std::max(most, count);
    for (std::size_t j = 0; j < tried.size(); ++j) {
      if (tried[j].second >= most * (1.0 - fine_tolerance)) return j;
    }
    return tried.size() - 1;
  };
  const std::int32_t coarse = std::max(block, (hi - lo + fine_starts - 1) / fine_starts);
  std::size_t j = try_starts(lo, hi, coarse);

  std::int32_t at = tried[j].first;
  if (coarse > block && at > lo) at = tried[try_starts(std::max(lo, at - coarse + block), at - block, block)].first;
  // The best start is known to a step of one block: one block more cuts the whole beginning it ends.
  if (at > 0) at = std::min(at + block, N / 2);
  if (at == h.suggested_discard) return;
  h.suggested_discard = at;
  h.effective_samples = effective_count(suffix_inefficiencies(pool, u_kn, {at}, progress), 0, K, N - at);
}

}  // namespace

RunHealth compute_run_health(View2<const double> u_kn, View2<const std::int32_t> l_kn, std::int32_t L,
                             const Workers& workers, bool suggest_discard, const Progress& progress) {
  detail::Pool& pool = *detail::pool_of(workers);
  RunHealth h;
  MoveCounter moves(pool, l_kn, L);
  EnergiesByTemperature e = energies_by_temperature(
      pool, u_kn, l_kn, L,
      [&moves](std::int32_t block, std::int64_t first, std::int64_t last) { moves.count(block, first, last); });
  moves.finish(h);
  h.overlap = std::move(e.overlap);
  h.energy_mean_l = std::move(e.mean_l);
  h.energy_variance_l = std::move(e.variance_l);
  detail::check_cancelled(progress);
  if (suggest_discard) {
    search_discard(pool, h, u_kn, progress);
  } else {
    const std::vector<double> g = suffix_inefficiencies(pool, u_kn, {0}, progress);
    h.energy_inefficiency_k = Array1<double>(u_kn.extent(1));
    for (std::int32_t k = 1; k <= u_kn.extent(1); ++k) h.energy_inefficiency_k(k) = g[static_cast<std::size_t>(k - 1)];
    h.effective_samples_all = h.effective_samples = effective_count(g, 0, u_kn.extent(1), u_kn.extent(2));
  }
  return h;
}

std::vector<Excursion> longest_excursions(View2<const double> u_kn, View2<const std::int32_t> l_kn, std::int32_t L,
                                          std::int32_t block) {
  const std::int32_t K = l_kn.extent(1);
  const std::int32_t N = l_kn.extent(2);
  // The mean energy of every temperature, summed in storage order.
  std::vector<double> sum_l(static_cast<std::size_t>(L) + 1, 0.0);
  std::vector<std::int64_t> count_l(static_cast<std::size_t>(L) + 1, 0);
  for (std::int32_t n = 1; n <= N; ++n) {
    for (std::int32_t k = 1; k <= K; ++k) {
      const auto l = static_cast<std::size_t>(l_kn(k, n));
      sum_l[l] = sum_l[l] + u_kn(k, n);
      ++count_l[l];
    }
  }
  for (std::size_t l = 1; l < sum_l.size(); ++l) {
    if (count_l[l] > 0) sum_l[l] = sum_l[l] / static_cast<double>(count_l[l]);
  }
  std::vector<Excursion> out(static_cast<std::size_t>(K));
  const std::int32_t b = std::max(block, 1);
  for (std::int32_t k = 1; k <= K; ++k) {
    Excursion& longest = out[static_cast<std::size_t>(k - 1)];
    std::int32_t first = 1;  // the first snapshot of the current stretch of blocks
    int side = 0;
    double sum = 0.0;  // of the deviations over the stretch
    const auto close = [&](std::int32_t last) {
      const std::int32_t length = last - first + 1;
      if (side != 0 && length > (longest.last == 0 ? 0 : longest.last - longest.first + 1)) {
        longest = {first, last, sum / static_cast<double>(length)};
      }
    };
    for (std::int32_t from = 1; from <= N; from += b) {
      const std::int32_t to = std::min(N, from + b - 1);
      double block_sum = 0.0;
      for (std::int32_t n = from; n <= to; ++n) {
        block_sum = block_sum + (u_kn(k, n) - sum_l[static_cast<std::size_t>(l_kn(k, n))]);
      }
      const int here = block_sum > 0.0 ? 1 : -1;
      if (here != side) {
        close(from - 1);
        first = from;
        side = here;
        sum = 0.0;
      }
      sum = sum + block_sum;
    }
    close(N);
  }
  return out;
}

std::vector<double> compute_bin_visits(View2<const std::int32_t> psi_kn, std::int32_t nbins, const Workers& workers) {
  const std::int32_t K = psi_kn.extent(1);
  const std::int32_t N = psi_kn.extent(2);
  detail::Pool& pool = *detail::pool_of(workers);
  // Per walker (each task into its own slot): its row, read once into a contiguous copy, the bins it
  // visits with their counts, and each visited bin's term.
  std::vector<std::vector<std::pair<std::int32_t, double>>> terms_k(static_cast<std::size_t>(K));
  std::vector<std::vector<std::int32_t>> row_slot(
      static_cast<std::size_t>(std::max(pool.worker_slots(K), detail::worker_slot())));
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

namespace {

// The entries alone are integer counts, exact in any order: blocks of snapshots counted into their
// worker's own counts (one array per thread, not per block: a surface has many bins), each snapshot
// against the one before it, without a branch on the bins (a walker's bin changes at random).
std::vector<double> count_bin_entries(View2<const std::int32_t> psi_kn, std::int32_t nbins, const Workers& workers) {
  const std::int32_t K = psi_kn.extent(1);
  const std::int32_t N = psi_kn.extent(2);
  const auto width = static_cast<std::size_t>(nbins) + 1;
  detail::Pool& pool = *detail::pool_of(workers);
  std::vector<std::vector<std::int64_t>> entries_slot(
      static_cast<std::size_t>(std::max(pool.worker_slots(detail::blocks(N, health_grain)), detail::worker_slot())));
  pool.parallel_blocks(N, health_grain, [&](std::int32_t, std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t>& entries = entries_slot[static_cast<std::size_t>(detail::worker_slot() - 1)];
    entries.resize(width, 0);
    const auto from = static_cast<std::int32_t>(first);
    if (from == 1) {
      for (std::int32_t k = 1; k <= K; ++k) ++entries[static_cast<std::size_t>(psi_kn(k, 1))];
    }
    for (std::int32_t n = std::max(from, 2); n <= last; ++n) {
      const std::int32_t* const now = &psi_kn(1, n);
      const std::int32_t* const before = &psi_kn(1, n - 1);
      for (std::int32_t k = 0; k < K; ++k) entries[static_cast<std::size_t>(now[k])] += now[k] != before[k] ? 1 : 0;
    }
  });
  std::vector<double> out(static_cast<std::size_t>(nbins), 0.0);
  for (std::size_t i = 1; i < width; ++i) {
    std::int64_t count = 0;
    for (const std::vector<std::int64_t>& entries : entries_slot) count += entries.empty() ? 0 : entries[i];
    out[i - 1] = static_cast<double>(count);
  }
  return out;
}

}  // namespace

std::vector<double> compute_bin_entries(View2<const std::int32_t> psi_kn, std::int32_t nbins, View2<const double> w_kn,
                                        const Workers& workers) {
  const std::int32_t K = psi_kn.extent(1);
  const std::int32_t N = psi_kn.extent(2);
  if (w_kn.size() == 0) return count_bin_entries(psi_kn, nbins, workers);
  std::vector<double> sum(static_cast<std::size_t>(nbins) + 1, 0.0);
  std::vector<double> squares(sum);
  // Read in storage order (the walkers of a snapshot side by side), each walker's visit under way kept
  // apart: its bin (0 before its first snapshot) and summed weight.
  std::vector<std::int32_t> bin_k(static_cast<std::size_t>(K), 0);
  std::vector<double> visit_k(static_cast<std::size_t>(K), 0.0);
  const auto close = [&](std::size_t k) {
    const auto bin = static_cast<std::size_t>(bin_k[k]);
    if (bin == 0) return;
    sum[bin] = sum[bin] + visit_k[k];
    squares[bin] = squares[bin] + visit_k[k] * visit_k[k];
  };
  for (std::int32_t n = 1; n <= N; ++n) {
    for (std::int32_t k = 1; k <= K; ++k) {
      const auto j = static_cast<std::size_t>(k - 1);
      if (psi_kn(k, n) != bin_k[j]) {
        close(j);
        bin_k[j] = psi_kn(k, n);
        visit_k[j] = 0.0;
      }
      visit_k[j] = visit_k[j] + w_kn(k, n);
    }
  }
  for (std::size_t k = 0; k < bin_k.size(); ++k) close(k);
  std::vector<double> out(static_cast<std::size_t>(nbins), 0.0);
  for (std::int32_t i = 1; i <= nbins; ++i) {
    const auto b = static_cast<std::size_t>(i);
    if (squares[b] > 0.0) out[b - 1] = sum[b] * sum[b] / squares[b];
  }
  return out;
}

}  // namespace vorpel
