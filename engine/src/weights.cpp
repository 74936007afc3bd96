#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "textio/error.hpp"
#include "textio/render.hpp"
#include "weights.hpp"

namespace vorpel::detail {
namespace {

// Snapshots per block of the element-wise passes (fewer run inline: waking the pool costs more).
constexpr std::int64_t element_grain = 1 << 18;

}  // namespace

Array1<double> log_bin_weights(const State& s, double target_beta) {
  const std::int32_t K = s.k;
  // A snapshot's log weight depends on its energy bin alone, so the logarithm is taken once per bin:
  // the same operations on the same operands give the same bits as per snapshot. Raw count of every
  // bin over all replicas, summed in increasing k from 0.0.
  Array1<double> log_w_m(M);
  for (std::int32_t m = 1; m <= M; ++m) {
    double h_m = 0.0;
    for (std::int32_t k = 1; k <= K; ++k) h_m = h_m + s.h_km(k, m);
    // The bin's share of the target ensemble: the product subtracted first, the logarithm second.
    log_w_m(m) = (s.log_omega_m(m) - target_beta * s.u_m(m)) - std::log(h_m);
  }
  return log_w_m;
}

Array1<double> bin_weights(const State& s, double target_beta) {
  // 1. Log weights.
  const Array1<double> log_w_m = log_bin_weights(s, target_beta);

  // 2. Maximum over all K*N log weights in storage order (replica fastest), as a running value that
  // stays while (running - w) >= 0. Without a NaN among them that running value is the largest of the
  // values taken, whatever their order and repetitions (only the sign of a zero maximum could differ,
  // and w - w_max below does not depend on it), so the occupied bins' values suffice; a NaN makes the
  // order matter, and then every element is visited in storage order.
  const View1<const std::uint8_t> m_flat = s.m_kn.view().flat();
  Array1<bool> occupied(M);
  for (std::int32_t m = 1; m <= M; ++m) {
    for (std::int32_t k = 1; k <= s.k && !occupied(m); ++k) occupied(m) = s.h_km(k, m) > 0.0;
  }
  bool nan_taken = false;
  for (std::int32_t m = 1; m <= M; ++m) nan_taken = nan_taken || (occupied(m) && std::isnan(log_w_m(m)));
  double w_max = most_negative;
  if (!nan_taken) {
    for (std::int32_t m = 1; m <= M; ++m) {
      if (occupied(m) && !((w_max - log_w_m(m)) >= 0)) w_max = log_w_m(m);
    }
  } else {
    for (std::int32_t j = 1; j <= m_flat.extent(); ++j) {
      const double log_w = log_w_m(m_flat(j));
      if (!((w_max - log_w) >= 0)) w_max = log_w;
    }
  }

  // 3.-4. Exponentials (once per bin), and their total over all elements in storage order. Each
  // element's value is its bin's, so the ordered sum reads the bin indices rather than the weights.
  Array1<double> e_m(M);
  for (std::int32_t m = 1; m <= M; ++m) e_m(m) = std::exp(log_w_m(m) - w_max);
  double total = 0.0;
  for (std::int32_t j = 1; j <= m_flat.extent(); ++j) total = total + e_m(m_flat(j));

  // 5. One normalisation over all snapshots, by multiplication with the reciprocal: element j becomes
  // e_m(m) * r, formed once per bin.
  const double r = 1.0 / total;
  Array1<double> w_m(M);
  for (std::int32_t m = 1; m <= M; ++m) w_m(m) = e_m(m) * r;
  return w_m;
}

WeightTable weight_table(const Array1<double>& w_m) {
  static_assert(M <= 255, "energy bins are read as bytes");
  WeightTable table{};
  for (std::int32_t m = 1; m <= M; ++m) table[static_cast<std::size_t>(m)] = w_m(m);
  return table;
}

void fill_weights(Pool& pool, const State& s, const Array1<double>& w_m, View2<double> w) {
  const View1<const std::uint8_t> m_flat = s.m_kn.view().flat();
  const View1<double> flat = w.flat();
  pool.parallel_blocks(flat.extent(), element_grain, [&](std::int32_t, std::int64_t first, std::int64_t last) {
    for (auto j = static_cast<std::int32_t>(first); j <= last; ++j) flat(j) = w_m(m_flat(j));
  });
}

void check_target_beta(double target_beta, bool zero_allowed) {
  if (std::isfinite(target_beta) && (target_beta > 0.0 || (zero_allowed && target_beta == 0.0))) return;
  throw textio::RunTimeError("Target inverse temperature " + textio::free_real(target_beta) +
                             (zero_allowed ? " must be finite and not negative"
                                           : " must be finite and positive for a potential of mean force"));
}

}  // namespace vorpel::detail
