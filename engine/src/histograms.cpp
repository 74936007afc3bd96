#include <algorithm>
#include <cmath>
#include <vector>

#include "histograms.hpp"
#include "textio/error.hpp"

namespace vorpel::detail {
namespace {

// Snapshots per block of the element-wise passes.
constexpr std::int64_t snapshot_grain = 1 << 14;

template <class Index>
Array2<std::int32_t> histograms_of_rows(Pool& pool, View2<const Index> idx_kn, std::int32_t bin_count) {
  const std::int32_t K = idx_kn.extent(1);
  const std::int64_t N = idx_kn.extent(2);
  // A row is strided (the replicas of a snapshot lie side by side), so counting row by row would read
  // the whole array once per row. Blocks of snapshots are counted in storage order instead, each worker
  // into its own counts; integer counts add up to the same totals in any order. (Called from inside a
  // task, the blocks run inline under that task's slot.)
  const std::int32_t slots = std::max(pool.worker_slots(blocks(N, snapshot_grain)), worker_slot());
  std::vector<Array2<std::int32_t>> slot_counts(static_cast<std::size_t>(slots));
  pool.parallel_blocks(N, snapshot_grain, [&](std::int32_t, std::int64_t first, std::int64_t last) {
    Array2<std::int32_t>& counts = slot_counts[static_cast<std::size_t>(worker_slot() - 1)];
    if (counts.size() == 0) counts = Array2<std::int32_t>(K, bin_count);
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) counts(k, idx_kn(k, n)) += 1;
    }
  });
  Array2<std::int32_t> counts(K, bin_count);
  for (const Array2<std::int32_t>& partial : slot_counts) {
    if (partial.size() == 0) continue;
    for (std::size_t j = 0; j < counts.size(); ++j) counts.elements()[j] += partial.elements()[j];
  }
  return counts;
}

}  // namespace

Array2<std::int32_t> row_histograms(Pool& pool, View2<const std::int32_t> idx_kn, std::int32_t bin_count) {
  return histograms_of_rows(pool, idx_kn, bin_count);
}

Array2<std::int32_t> row_histograms(Pool& pool, View2<const std::uint8_t> idx_kn, std::int32_t bin_count) {
  return histograms_of_rows(pool, idx_kn, bin_count);
}

void construct_histograms(Pool& pool, View2<const double> u_kn, State& s) {
  const std::int32_t K = u_kn.extent(1);
  const std::int32_t N = u_kn.extent(2);

  // 1. Extremes over all K*N energies; an empty array leaves them at the largest finite doubles. The
  // energies have been checked to be finite, so the extremes do not depend on the order of the scan:
  // blocks of snapshots are scanned apart and combined.
  std::vector<double> block_min(static_cast<std::size_t>(blocks(N, snapshot_grain)), most_positive);
  std::vector<double> block_max(block_min.size(), most_negative);
  pool.parallel_blocks(N, snapshot_grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    double lo = most_positive;
    double hi = most_negative;
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) {
        const double u = u_kn(k, n);
        if (u < lo) lo = u;
        if (u > hi) hi = u;
      }
    }
    block_min[static_cast<std::size_t>(block - 1)] = lo;
    block_max[static_cast<std::size_t>(block - 1)] = hi;
  });
  double min_u = most_positive;
  double max_u = most_negative;
  for (std::size_t b = 0; b < block_min.size(); ++b) {
    if (block_min[b] < min_u) min_u = block_min[b];
    if (block_max[b] > max_u) max_u = block_max[b];
  }

  // 2. Bin width.
  const double w = energy_bin_width(min_u, max_u);

  // 3. Bin centres.
  for (std::int32_t m = 1; m <= M; ++m) s.u_m(m) = min_u + w * (static_cast<double>(m) - 0.5);

  // 4. Bin indices, by a true division by w; each one on its own, so blocks of snapshots run apart.
  // The validated energy range keeps every index in 1..M, so a byte holds it.
  static_assert(M <= 255, "energy bins are kept as bytes");
  // An energy that another thread changed after the range was found (a caller's array read in place)
  // would fall outside it: it is refused, never binned outside 1..M.
  std::vector<std::uint8_t> outside(static_cast<std::size_t>(blocks(N, snapshot_grain)), 0);
  pool.parallel_blocks(N, snapshot_grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    // Local copies: a byte store may alias anything the lambda reaches by reference, which would make
    // every operand a load again after each store.
    const View2<const double> u = u_kn;
    const View2<std::uint8_t> m = s.m_kn.view();
    const double lowest = min_u;
    const double width = w;
    bool out = false;
    for (auto n = static_cast<std::int32_t>(first); n <= last; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) {
        const double t = std::floor((u(k, n) - lowest) / width);
        out = out || !(t >= 0.0 && t < M);
        m(k, n) = out ? std::uint8_t{1} : static_cast<std::uint8_t>(static_cast<std::int32_t>(t) + 1);
      }
    }
    outside[static_cast<std::size_t>(block - 1)] = out ? 1 : 0;
  });
  if (std::find(outside.begin(), outside.end(), 1) != outside.end()) {
    throw textio::RunTimeError("an energy changed while the analysis read it (outside the range found)", "u_kn");
  }

  // 5. Per-replica histograms, held as doubles.
  const Array2<std::int32_t> counts = row_histograms(pool, s.m_kn.view(), M);
  for (std::int32_t m = 1; m <= M; ++m) {
    for (std::int32_t k = 1; k <= K; ++k) s.h_km(k, m) = static_cast<double>(counts(k, m));
  }
}

}  // namespace vorpel::detail
