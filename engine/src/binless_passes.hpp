#pragma once
// The passes of the binless estimator over every snapshot: blocks of snapshots computed apart and their
// partial sums combined in block order, so the results are the same bits for every thread count.

#include <cstdint>
#include <vector>

#include "engine.hpp"

namespace vorpel::detail {

// Terms of a snapshot's denominator below this fraction of its largest are left out: they change no
// bit of the sum's leading 16 digits.
inline constexpr double smallest_log_term = -40.0;

// Snapshots a block of the passes holds (the same for every thread count).
std::int64_t pass_grain(std::int32_t sampled);

// W'_j = N_j exp(f'_j - beta_j x) / D of a snapshot with energy x for the sampled temperatures j at
// b.log_c_s (0-based; those left out 0), and ln D: the same bits on every processor (the exponentials
// are the project's own, vector lanes and scalar loop alike). One object per thread.
class SnapshotTerms {
 public:
  explicit SnapshotTerms(const BinlessState& b);
  // ln D of energy x; e() then holds its terms, zero outside first()..last().
  double at(double x);
  const double* e() const { return e_.data(); }
  std::int32_t first() const { return first_; }
  std::int32_t last() const { return last_; }

 private:
  std::int32_t S_;
  std::int32_t S4_;  // S padded to a multiple of 4 with terms that are 0
  std::vector<double> log_c_;
  std::vector<double> beta_;
  std::vector<double> e_;
  std::int32_t first_ = 0;
  std::int32_t last_ = 0;
};

// The objective of the solve at b.log_c_s, sum over snapshots (or points, each counted by its count)
// of ln D - sum over j of N_j f'_j, and its gradient and Hessian as G_j = sum of W'_j and Q_jm = sum
// of W'_j W'_m (over points only; empty for the snapshots); ln D of every snapshot into b.log_d_kn.
struct Sums {
  double objective = 0.0;
  Array1<double> g_s;
  Array2<double> q_ss;
};
Sums objective_sums(Pool& pool, BinlessState& b);

// The snapshots collapsed onto fine energy bins: the mean energy x, the variance of the energies about
// it and the number of snapshots of every occupied bin. Their objective and gradient, each snapshot's
// term expanded to second order about its bin's mean, approximate the snapshots' to the fourth power of
// the bin width (a start the snapshots' first pass usually confirms, and a Hessian for the solve), at a
// cost that does not grow with the snapshots.
struct FinePoints {
  std::vector<double> x;
  std::vector<double> spread;
  std::vector<double> count;
};
FinePoints fine_points(Pool& pool, const BinlessState& b);
Sums point_sums(Pool& pool, const BinlessState& b, const FinePoints& points);
// Points of `factor` neighbouring fine points each, merged.
FinePoints coarsened(const FinePoints& fine, std::int32_t factor);

// ln of the sum over snapshots of exp(-beta x - ln D), and its largest term's logarithm.
struct LogTotal {
  double log_max = 0.0;
  double log_total = 0.0;
};
LogTotal log_partition(Pool& pool, const BinlessState& b, double beta);

}  // namespace vorpel::detail
