#pragma once
// Internals of the thermodynamic estimators, for white-box tests.

#include <cstdint>
#include <vector>

#include "parallel.hpp"
#include "vorpel/array.hpp"
#include "vorpel/thermodynamics.hpp"

namespace vorpel::detail {

// Uncertainty of free energies relative to temperature 1 from the weighted-histogram solution: beta_l
// (1:L), the bin energies u_m (1:M), the log density of states log_omega_m (1:M), the energy bin
// m_kn and temperature index l_kn of every snapshot (K by N). The solution solves sum over snapshots of
// [1(m_kn = m) - p_m(beta_{l_kn})] = 0, so its first-order error is that of a sum of one series per
// walker, s_kn = z(m_kn) - zbar(l_kn), with z = I^+ a from the information matrix I of the raw
// counts and a the gradient of the free energy; each walker's series is correlated in time, so its
// variance is inflated by its statistical inefficiency, as for the expectation. The views and the pool
// (which computes those inefficiencies) must outlive the object.
class FreeEnergyCovariance {
 public:
  FreeEnergyCovariance(Pool& pool, View1<const double> beta_l, View1<const double> u_m, View1<const double> log_omega_m,
                       View2<const std::uint8_t> m_kn, View2<const std::int32_t> l_kn);

  // f(beta) - f_1 with its first-order standard error; +Inf error where the ladder does not determine
  // it (histograms that do not overlap, or bins the target needs that no sample reaches).
  Estimate relative(double beta) const;
  // relative() at every beta, the same bits, the walkers' series of every beta run as one set of jobs.
  std::vector<Estimate> relative(const std::vector<double>& betas) const;

  // The same error for independent snapshots (every inefficiency 1): the asymptotic error of the
  // maximum-likelihood (MBAR-on-bins) estimate, sqrt(a^T I^+ a).
  double uncorrelated_error(double beta) const;

 private:
  double logpartition(double beta) const;
  void probabilities(double beta, View1<double> p_m) const;
  // z = I^+ a for the gradient a of f(beta) - f_1, into z_m; false if undetermined.
  bool influence(double beta, View1<double> z_m, double& f, bool& zero) const;

  Pool* pool_;
  View1<const double> beta_l_;
  View1<const double> u_m_;
  View1<const double> log_omega_m_;
  View2<const std::uint8_t> m_kn_;
  View2<const std::int32_t> l_kn_;
  std::int32_t L_ = 0;
  std::int32_t M_ = 0;
  double logz_1_ = 0.0;
  Array2<double> p_lm_;  // bin probabilities of every ladder temperature
  Array1<double> n_l_;   // snapshots taken at every temperature
  Array1<double> d_m_;   // expected count of every bin, sum over l of n_l p_lm
  Array2<double> chol_;  // Cholesky factor of the gauge-fixed (temperatures 2..L) block of B
  bool determined_ = true;
};

}  // namespace vorpel::detail
