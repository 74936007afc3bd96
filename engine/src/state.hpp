#pragma once
// Engine internals: the process-wide state record and the pipeline procedures. Not installed; the
// white-box tests include it.

#include <array>
#include <cstdint>

#include "lagjobs.hpp"
#include "vorpel/array.hpp"

namespace vorpel::detail {

// Number of energy bins: a fixed literal of the engine, never derived from the data.
inline constexpr std::int32_t M = 100;

// Running extremes start at the largest finite doubles.
inline constexpr double most_negative = -1.7976931348623157e+308;
inline constexpr double most_positive = 1.7976931348623157e+308;

// Width of each of the M energy bins over the energies min_u..max_u. The margin is the single-precision
// 0.001 widened to double (0.0010000000474974513), and the width a multiplication by the double nearest
// 0.01, not a division by 100: both choices show in every bin index and centre.
inline double energybinwidth(double min_u, double max_u) {
  return ((max_u - min_u) + static_cast<double>(0.001F)) * 0.01;
}

struct State {
  std::int32_t k = 0;  // K, replicas
  std::int32_t n = 0;  // N, snapshots per replica
  std::int32_t l = 0;  // L, temperatures
  bool live = false;
  // How computefreeenergies ended; reset by every set-up.
  bool converged = false;
  std::int32_t iterations = 0;
  double max_delta = 0.0;

  // The eleven engine arrays, in the order in which they are acquired and released.
  Array1<double> beta_l;            // (1:L) inverse temperatures
  Array1<double> u_m;               // (1:M) energy at the centre of bin m
  Array2<std::int32_t> m_kn;        // (1:K, 1:N) energy bin of each snapshot
  Array2<double> h_km;              // (1:K, 1:M) histogram count of replica k in bin m
  Array2<double> g_km;              // (1:K, 1:M) statistical inefficiency of bin m's indicator series
  Array2<std::int32_t> n_kl;        // (1:K, 1:L) snapshots of replica k at temperature l
  Array1<double> log_heff_m;        // (1:M) log effective histogram count
  Array2<double> log_neff_lm;       // (1:L, 1:M) log effective samples at temperature l in bin m
  Array1<double> log_omega_m;       // (1:M) log density of states
  Array1<double> f_l;               // (1:L) dimensionless free energies
  Array2<double> w_kn;              // (1:K, 1:N) snapshot weights at the latest target
  // The weights in w_kn are those of the target with these bits (nothing they depend on changes
  // between set-ups). w_m holds them per energy bin: w_kn(k, n) is w_m(m_kn(k, n)), the same double,
  // so the estimators may read a snapshot's weight through its bin.
  bool weights_valid = false;
  Array1<double> w_m;
  std::uint64_t weights_beta = 0;
};

State& state();

// The state of a live set-up; the entries that need one fail with a run-time error otherwise.
State& live_state();

// The histogram of every row of idx_kn (K by bin_count), counted on the pool: element (k, b) is the
// number of n with idx_kn(k, n) == b. The caller guarantees 1 <= idx_kn(k, n) <= bin_count.
Array2<std::int32_t> rowhistograms(View2<const std::int32_t> idx_kn, std::int32_t bin_count);

// Bins all energies into M bins; fills u_m, m_kn and h_km.
void constructhistograms(View2<const double> u_kn);

// Statistical inefficiency g(k, m) of every replica's indicator series of every bin.
void computebinstatinefficiencies(View2<const std::int32_t> m_kn, std::int32_t bin_count,
                                  View2<double> g_km);

// Fills n_kl, log_heff_m and log_neff_lm; l_kn is K by N in storage order.
void computeeffectivecounts(View2<const std::int32_t> l_kn);

// ln(sum of exp(a_i)), shifted by the maximum.
double logsum(View1<const double> a);

// log_omega_m from the effective counts and the current f_l.
void computelogdensityofstates();

// Solves f_l by fixed-point iteration; prints its progress and the free energies.
void computefreeenergies();

// The weights at target_beta for the run of lag jobs of the expectation or the PMF (both need the
// same weights at one target). Unless s holds them already, work() computes them: s.w_m first, then
// s.w_kn in blocks beside the jobs, which read a snapshot's weight through its energy bin in table().
// Call held() once that run has returned.
class TargetWeights {
 public:
  TargetWeights(State& s, double target_beta);
  TargetWeights(const TargetWeights&) = delete;  // its work refers to it
  TargetWeights& operator=(const TargetWeights&) = delete;
  // The weights by energy bin, as the 256-entry table of a BinnedSeries over a replica's energy bins
  // as bytes: entry m is w_m(m); the entries outside 1..M are never read. Filled before any prepare().
  const std::array<double, 256>& table() const { return table_; }
  const SideWork& work() const { return work_; }
  void held();

 private:
  void filltable();

  State& s_;
  double target_beta_;
  std::array<double, 256> table_{};
  SideWork work_;
};

// Statistical inefficiency of a pair of equal-length series (A = B: of a single series).
double statisticalinefficiency(View1<const double> a, View1<const double> b);

}  // namespace vorpel::detail
