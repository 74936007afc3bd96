#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "checks.hpp"
#include "engine.hpp"
#include "histograms.hpp"
#include "parallel.hpp"
#include "textio/error.hpp"
#include "textio/render.hpp"
#include "vorpel/checks.hpp"

namespace vorpel::detail {
namespace {

// Values per block of the parallel scans (a smaller array is scanned inline: waking the pool costs more
// than the scan); the first offending item is the lowest over all blocks.
constexpr std::int64_t scan_grain = 1 << 18;

// Whether any of values[0..n) lies outside lowest..highest: four at a time where SSE2 is there, without
// a branch per value (the exact item is then looked for one by one).
bool any_outside(const std::int32_t* values, std::int64_t n, std::int32_t lowest, std::int32_t highest) {
  std::int64_t i = 0;
  bool outside = false;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi32(lowest);
  const __m128i above = _mm_set1_epi32(highest);
  __m128i any = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    any = _mm_or_si128(any, _mm_or_si128(_mm_cmplt_epi32(v, below), _mm_cmpgt_epi32(v, above)));
  }
  outside = _mm_movemask_epi8(any) != 0;
#endif
  for (; i < n; ++i) outside |= values[i] < lowest || values[i] > highest;
  return outside;
}

// Whether every one of values[0..n) is finite: two at a time where SSE2 is there. A value times zero
// is a zero when it is finite and NaN when not, so the OR of those products has its exponent bits all
// set exactly when some value is not finite.
bool all_finite(const double* values, std::int64_t n) {
  std::int64_t i = 0;
  bool finite = true;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  __m128d faults = zero;
  for (; i + 2 <= n; i += 2) faults = _mm_or_pd(faults, _mm_mul_pd(_mm_loadu_pd(values + i), zero));
  alignas(16) double products[2];
  _mm_store_pd(products, faults);
  finite = std::isfinite(products[0]) && std::isfinite(products[1]);
#endif
  for (; i < n; ++i) finite = finite && std::isfinite(values[i]);
  return finite;
}

struct Extremes {
  double lowest;
  double highest;
};

// The lowest and highest of values[0..n) (n >= 1) if every one is finite, else nullopt: two at a time
// where SSE2 is there, with the finiteness test of all_finite in the same pass.
std::optional<Extremes> finite_extremes(const double* values, std::int64_t n) {
#if defined(__SSE2__)
  if (n < 2) return std::nullopt;
  const __m128d zero = _mm_setzero_pd();
  __m128d low = _mm_loadu_pd(values);
  __m128d high = low;
  __m128d faults = _mm_mul_pd(low, zero);
  std::int64_t i = 2;
  for (; i + 2 <= n; i += 2) {
    const __m128d v = _mm_loadu_pd(values + i);
    low = _mm_min_pd(low, v);
    high = _mm_max_pd(high, v);
    faults = _mm_or_pd(faults, _mm_mul_pd(v, zero));
  }
  alignas(16) double lows[2];
  alignas(16) double highs[2];
  alignas(16) double products[2];
  _mm_store_pd(lows, low);
  _mm_store_pd(highs, high);
  _mm_store_pd(products, faults);
  Extremes extremes{std::min(lows[0], lows[1]), std::max(highs[0], highs[1])};
  bool finite = std::isfinite(products[0]) && std::isfinite(products[1]);
  for (; i < n; ++i) {
    finite = finite && std::isfinite(values[i]);
    extremes.lowest = std::min(extremes.lowest, values[i]);
    extremes.highest = std::max(extremes.highest, values[i]);
  }
  if (!finite) return std::nullopt;
  return extremes;
#else
  (void)values;
  (void)n;
  return std::nullopt;  // the loop of check_energies decides
#endif
}

// Values per piece of a block that a bulk test looks at before the piece is searched one by one.
constexpr std::int64_t scan_piece = 4096;

// The first j in 1..values.extent() with found(j), or 0. Contiguous values are searched by pieces of
// scan_piece, each skipped when clear(data, n) tells that none of its n values from data on is one to
// find; strided ones one by one.
template <class T, class Clear, class Found>
std::int64_t first_in_pieces(Pool& pool, View1<const T> values, const Clear& clear, const Found& found) {
  const std::int64_t count = values.extent();
  if (values.stride() != 1) return pool.first_where(count, scan_grain, found);
  const auto piece_first = [](std::int64_t piece) { return (piece - 1) * scan_piece + 1; };
  const auto piece_last = [&](std::int64_t piece) { return std::min(count, piece * scan_piece); };
  const auto holds = [&](std::int64_t piece) {
    const std::int64_t first = piece_first(piece);
    if (clear(&values(static_cast<std::int32_t>(first)), piece_last(piece) - first + 1)) return false;
    for (std::int64_t j = first; j <= piece_last(piece); ++j) {
      if (found(j)) return true;
    }
    return false;
  };
  const std::int64_t piece = pool.first_where(blocks(count, scan_piece), scan_grain / scan_piece, holds);
  if (piece == 0) return 0;
  // Bounded by the array, not by what the piece held a moment ago: values another thread changes in
  // between must not send the search past the end.
  for (std::int64_t j = piece_first(piece); j <= count; ++j) {
    if (found(j)) return j;
  }
  return 0;
}

}  // namespace

void check_index_range(Pool& pool, View1<const std::int32_t> indices, std::int32_t lowest, std::int32_t highest,
                       std::string_view what, std::string_view source, std::source_location where) {
  const auto outside = [&](std::int64_t i) {
    const std::int32_t value = indices(static_cast<std::int32_t>(i));
    return value < lowest || value > highest;
  };
  const auto j = static_cast<std::int32_t>(first_in_pieces(
      pool, indices, [&](const std::int32_t* data, std::int64_t n) { return !any_outside(data, n, lowest, highest); },
      outside));
  if (j == 0) return;
  throw textio::RunTimeError(std::string(what) + " " + std::to_string(indices(j)) + " of item " + std::to_string(j) +
                                 " lies outside " + std::to_string(lowest) + ".." + std::to_string(highest),
                             std::string(source), where);
}

void check_energies(Pool& pool, View2<const double> u_kn, std::string_view source, std::source_location where) {
  const View1<const double> u = u_kn.flat();
  const std::int64_t count = u.extent();
  if (count == 0) return;

  // Per block: the first non-finite item, and the first items of the lowest and the highest energy.
  struct Scan {
    std::int32_t not_finite = 0;
    std::int32_t lowest = 0;
    std::int32_t highest = 0;
  };
  std::vector<Scan> scans(static_cast<std::size_t>(blocks(count, scan_grain)));
  pool.parallel_blocks(count, scan_grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    Scan& scan = scans[static_cast<std::size_t>(block - 1)];
    scan.lowest = scan.highest = static_cast<std::int32_t>(first);
    if (const std::optional<Extremes> extremes =
            finite_extremes(&u(static_cast<std::int32_t>(first)), last - first + 1)) {
      // Every value is finite: the first items equal to the extremes are those the strict comparisons
      // of the loop below keep. Values changed since the first pass (by another thread) may hold
      // neither: the loop below then decides alone.
      bool low_found = false;
      bool high_found = false;
      for (auto j = static_cast<std::int32_t>(first); j <= last && !(low_found && high_found); ++j) {
        if (!low_found && u(j) == extremes->lowest) {
          scan.lowest = j;
          low_found = true;
        }
        if (!high_found && u(j) == extremes->highest) {
          scan.highest = j;
          high_found = true;
        }
      }
      if (low_found && high_found) return;
      scan.lowest = scan.highest = static_cast<std::int32_t>(first);
    }
    for (auto j = static_cast<std::int32_t>(first); j <= last; ++j) {
      if (!std::isfinite(u(j))) {
        scan.not_finite = j;
        return;
      }
      if (u(j) < u(scan.lowest)) scan.lowest = j;
      if (u(j) > u(scan.highest)) scan.highest = j;
    }
  });
  std::int32_t lowest = scans.front().lowest;
  std::int32_t highest = scans.front().highest;
  for (const Scan& scan : scans) {
    if (scan.not_finite != 0) {
      throw textio::RunTimeError("Energy of item " + std::to_string(scan.not_finite) +
                                     " is not finite: " + textio::free_real(u(scan.not_finite)),
                                 std::string(source), where);
    }
    // Blocks in order with strict comparisons: the first item of each extreme wins.
    if (u(scan.lowest) < u(lowest)) lowest = scan.lowest;
    if (u(scan.highest) > u(highest)) highest = scan.highest;
  }

  // The binning gives the highest energy the largest bin index; it must stay within the M bins. For a
  // range near 1e14 and above the margin added to the bin width vanishes in rounding.
  const double min_u = u(lowest);
  const double max_u = u(highest);
  const double w = energy_bin_width(min_u, max_u);
  const double top = std::floor((max_u - min_u) / w) + 1.0;
  if (!(top <= M)) {
    throw textio::RunTimeError("Energy range " + textio::free_real(min_u) + " to " + textio::free_real(max_u) +
                                   " is too wide for " + std::to_string(M) + " energy bins (highest energy at item " +
                                   std::to_string(highest) + ")",
                               std::string(source), where);
  }
}

}  // namespace vorpel::detail

namespace vorpel {

void check_index_range(View1<const std::int32_t> indices, std::int32_t lowest, std::int32_t highest,
                       std::string_view what, std::string_view source, const Workers& workers,
                       std::source_location where) {
  detail::check_index_range(*detail::pool_of(workers), indices, lowest, highest, what, source, where);
}

void check_energies(View2<const double> u_kn, std::string_view source, const Workers& workers,
                    std::source_location where) {
  detail::check_energies(*detail::pool_of(workers), u_kn, source, where);
}

void check_finite(View1<const double> values, std::string_view what, std::string_view source, const Workers& workers,
                  std::source_location where) {
  const auto not_finite = [&](std::int64_t i) { return !std::isfinite(values(static_cast<std::int32_t>(i))); };
  const auto j = static_cast<std::int32_t>(
      detail::first_in_pieces(*detail::pool_of(workers), values, detail::all_finite, not_finite));
  if (j == 0) return;
  throw textio::RunTimeError(
      std::string(what) + " of item " + std::to_string(j) + " is not finite: " + textio::free_real(values(j)),
      std::string(source), where);
}

std::int32_t scan_blocks(std::int64_t count, std::int64_t grain,
                         const std::function<void(std::int32_t block, std::int64_t first, std::int64_t last)>& scan,
                         const Workers& workers) {
  detail::pool_of(workers)->parallel_blocks(count, grain, scan);
  return detail::blocks(count, grain);
}

textio::ReadSettings read_settings(std::int32_t threads) {
  textio::ReadSettings settings;
  settings.threads = detail::resolved_threads(detail::checked_threads(threads));
  settings.runner = [threads = settings.threads](std::size_t tasks, const textio::ReadSettings::Task& task) {
    // The pool the next set-up or check borrows: the last one given back.
    const std::shared_ptr<detail::Pool> lease = detail::borrow_pool(threads);
    lease->parallel_for(static_cast<std::int32_t>(tasks), [&](std::int32_t index) {
      task(detail::worker_slot() - 1, static_cast<std::size_t>(index - 1));
    });
  };
  return settings;
}

std::int32_t threads_from_environment(std::source_location where) {
  const char* value = std::getenv("VORPEL_THREADS");
  const std::string_view text = value == nullptr ? std::string_view() : std::string_view(value);
  if (text.empty()) return 0;
  std::int32_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || count < 0) {
    throw textio::RunTimeError(
        "VORPEL_THREADS is '" + std::string(text) + "': expected 0 (every core) or a positive number of threads", {},
        where);
  }
  return count;
}

}  // namespace vorpel
