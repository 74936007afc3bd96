#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "parallel.hpp"
#include "state.hpp"
#include "textio/error.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel {
namespace {

// Snapshots per block of the element-wise passes (fewer run inline: waking the pool costs more).
constexpr std::int64_t element_grain = 1 << 18;

// The normalised weight of a snapshot in each energy bin at target_beta: snapshot (k, n) has the weight
// of its bin m_kn(k, n).
Array1<double> binweights(const detail::State& s, double target_beta) {
  const std::int32_t K = s.k;
  constexpr std::int32_t M = detail::M;

  // A snapshot's log weight depends on its energy bin alone, so the logarithm and the exponential are
  // taken once per bin: the same operations on the same operands give the same bits as per snapshot.
  // Raw count of every bin over all replicas, summed in increasing k from 0.0.
  Array1<double> h_m(M);
  Array1<double> log_w_m(M);
  for (std::int32_t m = 1; m <= M; ++m) {
    for (std::int32_t k = 1; k <= K; ++k) h_m(m) = h_m(m) + s.h_km(k, m);
    // 1. The bin's share of the target ensemble: the product subtracted first, the logarithm second.
    // (An empty bin gives -Inf or NaN here, but no snapshot looks it up.)
    log_w_m(m) = (s.log_omega_m(m) - target_beta * s.u_m(m)) - std::log(h_m(m));
  }

  // 2. Maximum over all K*N log weights in storage order (replica fastest), as a running value that
  // stays while (running - w) >= 0. Without a NaN among them that running value is the largest of the
  // values taken, whatever their order and repetitions (only the sign of a zero maximum could differ,
  // and w - w_max below does not depend on it), so the occupied bins' values suffice; a NaN makes the
  // order matter, and then every element is visited in storage order.
  const View1<const std::int32_t> m_flat = s.m_kn.view().flat();
  bool nan_taken = false;
  for (std::int32_t m = 1; m <= M; ++m) nan_taken = nan_taken || (h_m(m) > 0.0 && std::isnan(log_w_m(m)));
  double w_max = detail::most_negative;
  if (!nan_taken) {
    for (std::int32_t m = 1; m <= M; ++m) {
      if (h_m(m) > 0.0 && !((w_max - log_w_m(m)) >= 0)) w_max = log_w_m(m);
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

// Snapshot weights first..last (in storage order) from the bins' weights.
void fillweights(const detail::State& s, const Array1<double>& w_m, View1<double> flat, std::int64_t first,
                 std::int64_t last) {
  const View1<const std::int32_t> m_flat = s.m_kn.view().flat();
  for (auto j = static_cast<std::int32_t>(first); j <= last; ++j) flat(j) = w_m(m_flat(j));
}

}  // namespace

void vorpel_computeweights(double target_beta, View2<double> w) {
  const detail::State& s = detail::live_state();
  if (w.extent(1) != s.k || w.extent(2) != s.n) {
    throw textio::RunTimeError("w is " + std::to_string(w.extent(1)) + " by " + std::to_string(w.extent(2)) +
                               ", not K by N = " + std::to_string(s.k) + " by " + std::to_string(s.n));
  }
  const Array1<double> w_m = binweights(s, target_beta);
  detail::parallelblocks(w.size(), element_grain, [&](std::int32_t, std::int64_t first, std::int64_t last) {
    fillweights(s, w_m, w.flat(), first, last);
  });
}

namespace detail {

TargetWeights::TargetWeights(State& s, double target_beta) : s_(s), target_beta_(target_beta) {
  static_assert(M <= 255, "energy bins are stored as bytes");
  if (s.weights_valid && s.weights_beta == std::bit_cast<std::uint64_t>(target_beta)) {
    filltable();
    return;
  }
  s.weights_valid = false;  // stays so if the computation fails
  work_.first = [this] {
    s_.w_m = binweights(s_, target_beta_);
    filltable();
  };
  const View1<double> flat = s.w_kn.view().flat();
  work_.blocks = blocks(flat.extent(), element_grain);
  work_.block = [this, flat](std::int64_t block) {
    const std::int64_t first = (block - 1) * element_grain + 1;
    fillweights(s_, s_.w_m, flat, first, std::min<std::int64_t>(flat.extent(), block * element_grain));
  };
}

void TargetWeights::filltable() {
  for (std::int32_t m = 1; m <= M; ++m) table_[static_cast<std::size_t>(m)] = s_.w_m(m);
}

void TargetWeights::held() {
  s_.weights_valid = true;
  s_.weights_beta = std::bit_cast<std::uint64_t>(target_beta_);
}

}  // namespace detail
}  // namespace vorpel
