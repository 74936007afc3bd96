#pragma once
// Snapshot weights at a target inverse temperature. A snapshot's weight depends on its energy bin
// alone, so the weights are kept per bin: snapshot (k, n) has the weight of bin m_kn(k, n).

#include <array>
#include <cstdint>

#include "engine.hpp"

namespace vorpel::detail {

// The log weight of a snapshot in energy bin m at target_beta, before normalisation:
// (log_omega_m(m) - target_beta u_m(m)) - ln H_m, H_m the count of bin m over all replicas. An empty
// bin gives -Inf or NaN; no snapshot looks it up.
Array1<double> log_bin_weights(const State& s, double target_beta);

// The normalised weight of a snapshot in each energy bin: the weights of all K*N snapshots sum to 1.
Array1<double> bin_weights(const State& s, double target_beta);

// The bin weights as a table over a snapshot's energy bin held as a byte: entry m is w_m(m) for
// m = 1..M, the other entries are never read.
using WeightTable = std::array<double, 256>;
WeightTable weight_table(const Array1<double>& w_m);

// w(k, n) = w_m(m_kn(k, n)) for every snapshot; w is K by N.
void fill_weights(Pool& pool, const State& s, const Array1<double>& w_m, View2<double> w);

// Refuses a target inverse temperature that is not finite, or negative (or, unless zero_allowed, zero).
void check_target_beta(double target_beta, bool zero_allowed);

}  // namespace vorpel::detail
