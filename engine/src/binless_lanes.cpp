/*
 * Evaluates G tabulated functions of a snapshot's energy at once, so that several error series
 * come out of one pass over a walker's snapshots. LaneTables::set interleaves each series' table
 * into its lane, and lane_rows then reads the filled tables, finding a snapshot's place between
 * the nodes once and using it for all G lanes. lane_rows picks the AVX2 or the plain kernel at run
 * time, then clears the rows of snapshots counted 0. The tables are only read while rows are
 * formed.
 */
#include "binless_lanes.hpp"

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "kernel_choice.hpp"

namespace vorpel::detail {
namespace {

// The rows of walker k's series from `first` to `last`: value n of lane g is target g's influence of
// the snapshot less its temperature's mean, as NodeTerms::at forms it.
void lane_values(const BinlessState& b, const NodeTerms& nodes, const LaneTables& tab, std::int32_t k,
                 std::int64_t first, std::int64_t last, bool add, double* out) {
  const std::int32_t G = tab.G;
  for (std::int64_t n = first; n <= last; ++n) {
    const NodeTerms::Place p = nodes.place(b.x_kn(k, static_cast<std::int32_t>(n)));
    // Each node holds two rows, so the four rows read are the pairs of nodes m and m + 1: with G =
    // 8 and m = 3 they start at 48, 56, 64 and 72.
    const double* t = tab.h.data() + 2 * static_cast<std::ptrdiff_t>(p.m) * G;
    const double* hbar = tab.hbar.data() + static_cast<std::ptrdiff_t>(b.l_kn(k, static_cast<std::int32_t>(n))) * G;
    double* row = out + (n - first) * G;
    for (std::int32_t g = 0; g < G; ++g) {
      const double f = ((p.w[0] * t[g] + p.w[1] * t[G + g]) + p.w[2] * t[2 * G + g]) + p.w[3] * t[3 * G + g];
      row[g] = (add ? row[g] + f : f) - hbar[g];
    }
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same, four lanes to an AVX2 vector, each lane with the plain loop's operations. The places of a
// stretch of snapshots come first, with their energies fetched ahead (walker k's are K values apart),
// and each snapshot's table rows are fetched a few snapshots ahead of their use.
[[gnu::target("avx2")]] void lane_values_avx2(const BinlessState& b, const NodeTerms& nodes, const LaneTables& tab,
                                              std::int32_t k, std::int64_t first, std::int64_t last, bool add,
                                              double* out) {
  // Bounds the two stack arrays below; a longer range is worked through in pieces of 256
  // snapshots.
  constexpr std::int64_t stretch = 256;
  constexpr std::int64_t ahead = 8;
  const std::int32_t G = tab.G;
  const double* h = tab.h.data();
  const double* hbar_l = tab.hbar.data();
  const std::int64_t K = b.x_kn.extent(1);
  const double* x = &b.x_kn(k, 1);  // x[(n - 1) K] and l[(n - 1) K] are snapshot n's
  const std::int32_t* l = &b.l_kn(k, 1);
  NodeTerms::Place place[stretch];
  const double* hbar_at[stretch];
  for (std::int64_t from = first; from <= last; from += stretch) {
    const std::int64_t count = std::min(stretch, last - from + 1);
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t n = from + i;
      // Energies are fetched 32 snapshots ahead, which may reach into the next stretch but not
      // past the last row asked for.
      if (n + 4 * ahead <= last) {
        _mm_prefetch(reinterpret_cast<const char*>(x + (n - 1 + 4 * ahead) * K), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(l + (n - 1 + 4 * ahead) * K), _MM_HINT_T0);
      }
      place[i] = nodes.place(x[(n - 1) * K]);
      // Temperatures are 1-based and hbar keeps an unused row 0, so l needs no - 1 here.
      hbar_at[i] = hbar_l + static_cast<std::ptrdiff_t>(l[(n - 1) * K]) * G;
    }
    for (std::int64_t i = 0; i < count; ++i) {
      // Only places already found in this stretch can be looked up, so the fetch stops 8 short of
      // its end.
      if (i + ahead < count) {
        const char* r = reinterpret_cast<const char*>(h + 2 * static_cast<std::ptrdiff_t>(place[i + ahead].m) * G);
        // Four rows of G doubles in steps of a 64-byte cache line: 256 bytes, or 4 fetches, for G
        // = 8.
        for (std::int32_t line = 0; line < 4 * G * 8; line += 64) _mm_prefetch(r + line, _MM_HINT_T0);
      }
      const NodeTerms::Place& p = place[i];
      const std::int64_t n = from + i;
      const double* t = h + 2 * static_cast<std::ptrdiff_t>(p.m) * G;
      const double* hbar = hbar_at[i];
      double* row = out + (n - first) * G;
      const __m256d w0 = _mm256_set1_pd(p.w[0]);
      const __m256d w1 = _mm256_set1_pd(p.w[1]);
      const __m256d w2 = _mm256_set1_pd(p.w[2]);
      const __m256d w3 = _mm256_set1_pd(p.w[3]);
      // G must be a multiple of 4: there is no scalar tail, and a partial vector would run into
      // the next row.
      for (std::int32_t g = 0; g < G; g += 4) {
        const double* tv = t + g;
        // Products and sums stay separate and grouped as in lane_values, so that both kernels
        // round alike.
        const __m256d f01 =
            _mm256_add_pd(_mm256_mul_pd(w0, _mm256_loadu_pd(tv)), _mm256_mul_pd(w1, _mm256_loadu_pd(tv + G)));
        const __m256d f = _mm256_add_pd(_mm256_add_pd(f01, _mm256_mul_pd(w2, _mm256_loadu_pd(tv + 2 * G))),
                                        _mm256_mul_pd(w3, _mm256_loadu_pd(tv + 3 * G)));
        const __m256d sum = add ? _mm256_add_pd(_mm256_loadu_pd(row + g), f) : f;
        _mm256_storeu_pd(row + g, _mm256_sub_pd(sum, _mm256_loadu_pd(hbar + g)));
      }
    }
  }
}
#define VORPEL_LANE_VALUES_AVX2 1
#endif

}  // namespace

LaneTables::LaneTables(std::int32_t lanes, const NodeTerms& nodes, std::int32_t L)
    : G(lanes),
      h(2 * static_cast<std::size_t>(nodes.count()) * static_cast<std::size_t>(lanes), 0.0),
      hbar((static_cast<std::size_t>(L) + 1) * static_cast<std::size_t>(lanes), 0.0) {}

// Lane g must lie in 0..G - 1. With G = 4, row 3 of lane 2 goes to index 14. A table shorter than
// the lane leaves the remaining rows as they were, and a longer one is cut off.
void LaneTables::set(std::int32_t g, const std::vector<double>& table, const std::vector<double>& hbar_l) {
  const auto width = static_cast<std::size_t>(G);
  const auto lane = static_cast<std::size_t>(g);
  for (std::size_t r = 0; r < table.size() && r * width < h.size(); ++r) h[r * width + lane] = table[r];
  for (std::size_t r = 0; r < hbar_l.size() && r * width < hbar.size(); ++r) hbar[r * width + lane] = hbar_l[r];
}

void lane_rows(const BinlessState& b, const NodeTerms& nodes, const LaneTables& tab, std::int32_t k, std::int64_t first,
               std::int64_t last, bool add, double* out) {
#if defined(VORPEL_LANE_VALUES_AVX2)
  if (kernel_choice().avx2) {
    lane_values_avx2(b, nodes, tab, k, first, last, add, out);
  } else {
    lane_values(b, nodes, tab, k, first, last, add, out);
  }
#else
  lane_values(b, nodes, tab, k, first, last, add, out);
#endif
  // An empty c_kn means that no snapshot is left out.
  if (b.c_kn.size() == 0) return;
  for (std::int64_t n = first; n <= last; ++n) {
    // Runs after the kernel, so with add it also wipes what the row held before; a nonzero count
    // does not scale the row.
    if (b.c_kn(k, static_cast<std::int32_t>(n)) == 0) std::fill_n(out + (n - first) * tab.G, tab.G, 0.0);
  }
}

}  // namespace vorpel::detail
