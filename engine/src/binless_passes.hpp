#pragma once
// The passes of the binless estimator over every snapshot: blocks of snapshots computed apart and their
// partial sums combined in block order, so the results are the same bits for every thread count.

#include <cstdint>

#include "engine.hpp"

namespace vorpel::detail {

// Terms of a snapshot's denominator below this fraction of its largest are left out: they change no
// bit of the sum's leading 16 digits.
inline constexpr double smallest_log_term = -40.0;

// Snapshots a block of the passes holds (the same for every thread count).
std::int64_t pass_grain(std::int32_t sampled);

// W'_j = N_j exp(f'_j - beta_j x) / D of one snapshot with energy x, for the sampled temperatures j
// (0-based into e, those left out 0); returns ln D and sets first..last, the range of terms kept.
double snapshot_terms(const BinlessState& b, double x, double* e, std::int32_t& first, std::int32_t& last);

// The objective of the solve at b.log_c_s, sum over snapshots of ln D - sum over j of N_j f'_j, and
// its gradient and Hessian as G_j = sum of W'_j and Q_jm = sum of W'_j W'_m; ln D of every snapshot into
// b.log_d_kn.
struct Sums {
  double objective = 0.0;
  Array1<double> g_s;
  Array2<double> q_ss;
};
Sums objective_sums(Pool& pool, BinlessState& b);

// ln of the sum over snapshots of exp(-beta x - ln D), and its largest term's logarithm.
struct LogTotal {
  double log_max = 0.0;
  double log_total = 0.0;
};
LogTotal log_partition(Pool& pool, const BinlessState& b, double beta);

}  // namespace vorpel::detail
