#include "exact.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "model.hpp"
#include "textio/error.hpp"

namespace vorpel::sim {
namespace {

constexpr std::int32_t gauss_points = 20;
constexpr std::int32_t energy_bins = 100;

struct Rule {
  std::vector<double> x, w;  // nodes and weights on [-1, 1]
};

// Gauss-Legendre nodes by Newton's method on P_n, from the usual cosine guesses.
Rule gauss_legendre(std::int32_t n) {
  Rule rule;
  rule.x.resize(static_cast<std::size_t>(n));
  rule.w.resize(static_cast<std::size_t>(n));
  for (std::int32_t i = 1; i <= n; ++i) {
    double z = std::cos(std::numbers::pi * (i - 0.25) / (n + 0.5));
    double dp = 0.0;
    for (int iteration = 0; iteration < 100; ++iteration) {
      double p0 = 1.0;
      double p1 = z;
      for (std::int32_t j = 2; j <= n; ++j) {
        const double p2 = ((2.0 * j - 1.0) * z * p1 - (j - 1.0) * p0) / j;
        p0 = p1;
        p1 = p2;
      }
      dp = n * (z * p1 - p0) / (z * z - 1.0);
      const double step = p1 / dp;
      z -= step;
      if (std::fabs(step) < 1e-16) break;
    }
    rule.x[static_cast<std::size_t>(i - 1)] = z;
    rule.w[static_cast<std::size_t>(i - 1)] = 2.0 / ((1.0 - z * z) * dp * dp);
  }
  return rule;
}

// One quadrature node on the psi circle: its angle, weight and state bin.
struct Node {
  double psi, weight;
  std::int32_t bin;
};

std::vector<Node> psi_nodes(std::int32_t panels) {
  const Rule rule = gauss_legendre(gauss_points);
  std::vector<Node> nodes;
  const double h = state_bin_width / panels;
  for (std::int32_t i = 1; i <= state_bins; ++i) {
    for (std::int32_t p = 0; p < panels; ++p) {
      const double lo = -std::numbers::pi + (i - 1) * state_bin_width + p * h;
      for (std::size_t q = 0; q < rule.x.size(); ++q)
        nodes.push_back({lo + 0.5 * h * (rule.x[q] + 1.0), 0.5 * h * rule.w[q], i});
    }
  }
  return nodes;
}

// The regularised upper incomplete gamma function Q(s, x) for integer s (the probability that the
// bath energy times beta exceeds x, the bath energy being Gamma(d/2) distributed).
double upper_gamma(std::int32_t s, double x) {
  if (x <= 0.0) return 1.0;
  double term = 1.0;
  double sum = 1.0;
  for (std::int32_t j = 1; j < s; ++j) {
    term *= x / j;
    sum += term;
  }
  return std::exp(-x) * sum;
}

double logsumexp(const std::vector<double>& a) {
  double top = -std::numeric_limits<double>::infinity();
  for (double v : a) top = std::max(top, v);
  double s = 0.0;
  for (double v : a) s += std::exp(v - top);
  return std::log(s) + top;
}

void finish_pmf(Answers& answers, double target) {
  answers.pmf_i = Array1<double>(state_bins);
  double lowest = std::numeric_limits<double>::infinity();
  for (std::int32_t i = 1; i <= state_bins; ++i) {
    answers.pmf_i(i) = -std::log(answers.p_i(i)) / target;
    lowest = std::min(lowest, answers.pmf_i(i));
  }
  for (std::int32_t i = 1; i <= state_bins; ++i) answers.pmf_i(i) -= lowest;
}

// The origin of the written energies: every Z(beta) gains the factor exp(-beta c), so f(beta) - f_1
// gains (beta - beta_1) c and <U> gains c. Nothing changes when c is 0 (not even the sign of a zero).
void shift_origin(const Model& model, const Array1<double>& beta, double beta_1, Array1<double>& f,
                  Array1<double>* energy = nullptr) {
  const double c = model.energy_offset;
  if (c == 0.0) return;
  for (std::int32_t g = 1; g <= beta.extent(); ++g) {
    f(g) += (beta(g) - beta_1) * c;
    if (energy != nullptr) (*energy)(g) += c;
  }
}

Model without_offset(Model model) {
  model.energy_offset = 0.0;
  return model;
}

}  // namespace

Answers exact_answers(const Array1<double>& beta_l, const Model& model, double target, std::int32_t panels) {
  const std::vector<Node> nodes = psi_nodes(panels);
  auto z_psi = [&](double beta) {
    double z = 0.0;
    for (const Node& node : nodes) z += node.weight * std::exp(-beta * model.potential(node.psi));
    return z;
  };
  Answers answers;
  const std::int32_t L = beta_l.extent();
  answers.f_l = Array1<double>(L);
  // f_l = -ln Z_l with Z_l = Z_psi(beta_l) (2 pi / (beta_l kappa))^(d/2); constants cancel against f_1.
  const double log_z1 = std::log(z_psi(beta_l(1)));
  for (std::int32_t l = 1; l <= L; ++l) {
    answers.f_l(l) =
        -(std::log(z_psi(beta_l(l))) - log_z1) + 0.5 * model.bath_dimension * std::log(beta_l(l) / beta_l(1));
  }
  shift_origin(model, beta_l, beta_l(1), answers.f_l);
  answers.p_i = Array1<double>(state_bins);
  double z = 0.0;
  double za = 0.0;
  for (const Node& node : nodes) {
    const double boltzmann_weight = node.weight * std::exp(-target * model.potential(node.psi));
    z += boltzmann_weight;
    za += boltzmann_weight * end_to_end_distance(node.psi);
    answers.p_i(node.bin) += boltzmann_weight;
  }
  answers.A = za / z;
  for (std::int32_t i = 1; i <= state_bins; ++i) answers.p_i(i) /= z;
  finish_pmf(answers, target);
  return answers;
}

namespace {

// The weighted-histogram limit on expected counts: the bin centres, the log density of states, the
// free energies, and per temperature and bin the expected share of samples (p_lm) and the same
// weighted by the observable (pa_lm), restricted to each state bin (pi_lm), weighted by U and U^2
// (pu_lm, puu_lm).
struct BinnedSolution {
  Array1<double> u_m, log_omega_m, f_l;
  Array2<double> p_lm, pa_lm, pu_lm, puu_lm;
  std::vector<Array2<double>> pi_lm;
};

// Shares of temperature l's samples over the energy bins whose lower edge is `lower`, with the bath:
// the bath energy above V(psi) is Gamma(d/2, 1/beta), so the energy-bin probability at fixed psi is a
// difference of Q values; its first and second moments over a bin are differences of Q(d/2 + 1) and
// Q(d/2 + 2).
void add_bath_shares(BinnedSolution& s, const Model& model, std::int32_t l, double beta, double lower, double width,
                     std::int32_t panels) {
  const std::int32_t shape = model.bath_dimension / 2;
  std::vector<double> q(static_cast<std::size_t>(energy_bins) + 1);
  std::vector<double> q1(static_cast<std::size_t>(energy_bins) + 1);
  std::vector<double> q2(static_cast<std::size_t>(energy_bins) + 1);
  for (const Node& node : psi_nodes(panels)) {
    const double v = model.potential(node.psi);
    const double boltzmann_weight = node.weight * std::exp(-beta * v);
    const double a = end_to_end_distance(node.psi);
    for (std::int32_t e = 0; e <= energy_bins; ++e) {
      const double x = beta * ((lower + width * e) - v);
      q[static_cast<std::size_t>(e)] = upper_gamma(shape, x);
      q1[static_cast<std::size_t>(e)] = upper_gamma(shape + 1, x);
      q2[static_cast<std::size_t>(e)] = upper_gamma(shape + 2, x);
    }
    for (std::int32_t m = 1; m <= energy_bins; ++m) {
      const auto lo = static_cast<std::size_t>(m - 1);
      const auto hi = static_cast<std::size_t>(m);
      const double share = boltzmann_weight * (q[lo] - q[hi]);
      s.p_lm(l, m) += share;
      s.pa_lm(l, m) += share * a;
      s.pi_lm[static_cast<std::size_t>(node.bin - 1)](l, m) += share;
      // Bath energy X = U - v: E[X 1] = (s/beta) dQ(s+1), E[X^2 1] = (s(s+1)/beta^2) dQ(s+2).
      const double x1 = boltzmann_weight * (shape / beta) * (q1[lo] - q1[hi]);
      const double x2 = boltzmann_weight * (shape * (shape + 1.0) / (beta * beta)) * (q2[lo] - q2[hi]);
      s.pu_lm(l, m) += v * share + x1;
      s.puu_lm(l, m) += v * v * share + 2.0 * v * x1 + x2;
    }
  }
}

// The same without a bath, where U = V(psi) exactly: psi is cut into short segments, each carrying
// h exp(-beta V(midpoint)), and V is taken as linear along a segment, so that the segment's weight
// splits over the energy bins its V range crosses in proportion to the length inside each (errors
// of order h^2; 100 segments per 20 Gauss points of the quadrature with a bath).
void add_torsion_shares(BinnedSolution& s, const Model& model, std::int32_t l, double beta, double lower, double width,
                        std::int32_t panels) {
  const std::int32_t segments = 100 * panels;
  const double h = state_bin_width / segments;
  for (std::int32_t i = 1; i <= state_bins; ++i) {
    for (std::int32_t j = 0; j < segments; ++j) {
      const double start = -std::numbers::pi + (i - 1) * state_bin_width + j * h;
      const double mid = start + 0.5 * h;
      const double weight = h * std::exp(-beta * model.potential(mid));
      const double a = end_to_end_distance(mid);
      const double va = model.potential(start);
      const double vb = model.potential(start + h);
      const double lo = std::min(va, vb);
      const double hi = std::max(va, vb);
      const auto first = static_cast<std::int32_t>(std::floor((lo - lower) / width)) + 1;
      const auto last = static_cast<std::int32_t>(std::floor((hi - lower) / width)) + 1;
      for (std::int32_t m = std::max(first, 1); m <= std::min(last, energy_bins); ++m) {
        const double from = std::max(lo, lower + width * (m - 1));
        const double to = std::min(hi, lower + width * m);
        const double length = to - from;
        const double share = hi > lo ? weight * (length / (hi - lo)) : weight;
        const double u = hi > lo ? 0.5 * (from + to) : lo;
        s.p_lm(l, m) += share;
        s.pa_lm(l, m) += share * a;
        s.pi_lm[static_cast<std::size_t>(i - 1)](l, m) += share;
        s.pu_lm(l, m) += share * u;
        s.puu_lm(l, m) += share * (u * u + length * length / 12.0);
      }
    }
  }
}

// min_u and max_u are the data's, energy_offset included; the bins are placed in the model's own
// origin.
BinnedSolution solve_binned(const Array1<double>& beta_l, const Model& model, double min_u, double max_u,
                            std::int32_t panels) {
  const std::int32_t L = beta_l.extent();
  const double width = ((max_u - min_u) + static_cast<double>(0.001f)) * 0.01;
  const double lower = model.energy_offset != 0.0 ? min_u - model.energy_offset : min_u;
  BinnedSolution s;
  s.u_m = Array1<double>(energy_bins);
  Array1<double>& u_m = s.u_m;
  for (std::int32_t m = 1; m <= energy_bins; ++m) u_m(m) = lower + width * (m - 0.5);

  // 1. Expected share of temperature l's samples in energy bin m (p_lm), and the same weighted by the
  //    observable (pa_lm) and restricted to state bin i (pi_lm).
  s.p_lm = Array2<double>(L, energy_bins);
  s.pa_lm = Array2<double>(L, energy_bins);
  s.pu_lm = Array2<double>(L, energy_bins);
  s.puu_lm = Array2<double>(L, energy_bins);
  Array2<double>& p_lm = s.p_lm;
  Array2<double>& pa_lm = s.pa_lm;
  s.pi_lm.assign(static_cast<std::size_t>(state_bins), Array2<double>(L, energy_bins));
  std::vector<Array2<double>>& pi_lm = s.pi_lm;
  for (std::int32_t l = 1; l <= L; ++l) {
    const double beta = beta_l(l);
    if (model.bath_dimension > 0)
      add_bath_shares(s, model, l, beta, lower, width, panels);
    else
      add_torsion_shares(s, model, l, beta, lower, width, panels);
    // Every temperature holds the same number of snapshots, all inside [min_u, top edge].
    double total = 0.0;
    for (std::int32_t m = 1; m <= energy_bins; ++m) total += p_lm(l, m);
    for (std::int32_t m = 1; m <= energy_bins; ++m) {
      p_lm(l, m) /= total;
      pa_lm(l, m) /= total;
      s.pu_lm(l, m) /= total;
      s.puu_lm(l, m) /= total;
      for (auto& pi : pi_lm) pi(l, m) /= total;
    }
  }

  // 2. The weighted-histogram fixed point on these expected counts (equal sample numbers per
  //    temperature cancel): ln Omega_m = ln sum_l p_lm - ln sum_l exp(f_l - beta_l u_m),
  //    f_l = -ln sum_m Omega_m exp(-beta_l u_m), f_1 pinned at 0.
  Array1<double> log_h_m(energy_bins);
  for (std::int32_t m = 1; m <= energy_bins; ++m) {
    double h = 0.0;
    for (std::int32_t l = 1; l <= L; ++l) h += p_lm(l, m);
    log_h_m(m) = std::log(h);
  }
  s.f_l = Array1<double>(L);
  s.log_omega_m = Array1<double>(energy_bins);
  Array1<double>& log_omega_m = s.log_omega_m;
  std::vector<double> t;
  bool converged = false;
  for (int iteration = 0; iteration < 1000000 && !converged; ++iteration) {
    for (std::int32_t m = 1; m <= energy_bins; ++m) {
      t.clear();
      for (std::int32_t l = 1; l <= L; ++l) t.push_back(s.f_l(l) - beta_l(l) * u_m(m));
      log_omega_m(m) = log_h_m(m) - logsumexp(t);
    }
    Array1<double> f_new(L);
    for (std::int32_t l = 1; l <= L; ++l) {
      t.clear();
      for (std::int32_t m = 1; m <= energy_bins; ++m) t.push_back(log_omega_m(m) - beta_l(l) * u_m(m));
      f_new(l) = -logsumexp(t);
    }
    const double shift = f_new(1);
    double change = 0.0;
    for (std::int32_t l = 1; l <= L; ++l) {
      f_new(l) -= shift;
      change = std::max(change, std::fabs(f_new(l) - s.f_l(l)));
    }
    s.f_l = f_new;
    converged = change < 1e-14;
  }
  if (!converged) throw textio::RunTimeError("the binned weighted-histogram limit did not converge");
  return s;
}

// Bin m's share of the target ensemble: Omega_m exp(-beta u_m), normalised.
std::vector<double> bin_weights(const BinnedSolution& s, double beta) {
  std::vector<double> log_w(static_cast<std::size_t>(energy_bins));
  for (std::int32_t m = 1; m <= energy_bins; ++m)
    log_w[static_cast<std::size_t>(m - 1)] = s.log_omega_m(m) - beta * s.u_m(m);
  const double log_total = logsumexp(log_w);
  for (double& w : log_w) w = std::exp(w - log_total);
  return log_w;
}

}  // namespace

Answers binned_limit(const Array1<double>& beta_l, const Model& model, double target, double min_u, double max_u,
                     std::int32_t panels) {
  const BinnedSolution s = solve_binned(beta_l, model, min_u, max_u, panels);
  const std::int32_t L = beta_l.extent();
  Answers answers;
  answers.f_l = s.f_l;
  shift_origin(model, beta_l, beta_l(1), answers.f_l);

  // 3. Reweight to the target: bin m carries Omega_m exp(-target u_m), shared by its snapshots, whose
  //    mean observable and state-bin fractions are the sample-pooled ones of step 1.
  const std::vector<double> w_m = bin_weights(s, target);
  answers.p_i = Array1<double>(state_bins);
  for (std::int32_t m = 1; m <= energy_bins; ++m) {
    const double w = w_m[static_cast<std::size_t>(m - 1)];
    double pooled = 0.0;
    double pooled_a = 0.0;
    for (std::int32_t l = 1; l <= L; ++l) {
      pooled += s.p_lm(l, m);
      pooled_a += s.pa_lm(l, m);
    }
    answers.A += w * (pooled_a / pooled);
    for (std::int32_t i = 1; i <= state_bins; ++i) {
      double pooled_i = 0.0;
      for (std::int32_t l = 1; l <= L; ++l) pooled_i += s.pi_lm[static_cast<std::size_t>(i - 1)](l, m);
      answers.p_i(i) += w * (pooled_i / pooled);
    }
  }
  finish_pmf(answers, target);
  return answers;
}

Thermodynamics binned_thermodynamics(const Array1<double>& beta_l, const Model& model, const Array1<double>& grid_beta,
                                     double min_u, double max_u, std::int32_t panels) {
  const BinnedSolution s = solve_binned(beta_l, model, min_u, max_u, panels);
  const std::int32_t L = beta_l.extent();
  const std::int32_t G = grid_beta.extent();
  Thermodynamics t{Array1<double>(G), Array1<double>(G), Array1<double>(G)};
  std::vector<double> log_z(static_cast<std::size_t>(energy_bins));
  const auto log_partition = [&](double beta) {
    for (std::int32_t m = 1; m <= energy_bins; ++m)
      log_z[static_cast<std::size_t>(m - 1)] = s.log_omega_m(m) - beta * s.u_m(m);
    return logsumexp(log_z);
  };
  const double log_z1 = log_partition(beta_l(1));
  for (std::int32_t g = 1; g <= G; ++g) {
    const double beta = grid_beta(g);
    const std::vector<double> w_m = bin_weights(s, beta);
    double u = 0.0;
    double uu = 0.0;
    for (std::int32_t m = 1; m <= energy_bins; ++m) {
      double pooled = 0.0;
      double pooled_u = 0.0;
      double pooled_uu = 0.0;
      for (std::int32_t l = 1; l <= L; ++l) {
        pooled += s.p_lm(l, m);
        pooled_u += s.pu_lm(l, m);
        pooled_uu += s.puu_lm(l, m);
      }
      if (!(pooled > 0.0)) continue;  // a bin no sample reaches carries no weight either
      u += w_m[static_cast<std::size_t>(m - 1)] * (pooled_u / pooled);
      uu += w_m[static_cast<std::size_t>(m - 1)] * (pooled_uu / pooled);
    }
    t.energy(g) = u;
    t.heat_capacity(g) = beta * beta * (uu - u * u);
    t.free_energy(g) = -(log_partition(beta) - log_z1);
  }
  shift_origin(model, grid_beta, beta_l(1), t.free_energy, &t.energy);
  return t;
}

Thermodynamics exact_thermodynamics(const Array1<double>& grid_beta, double beta_1, const Model& model,
                                    std::int32_t panels) {
  const std::vector<Node> nodes = psi_nodes(panels);
  const auto log_z_psi = [&](double beta) {
    double z = 0.0;
    for (const Node& node : nodes) z += node.weight * std::exp(-beta * model.potential(node.psi));
    return std::log(z);
  };
  const double log_z1 = log_z_psi(beta_1);
  const double d = model.bath_dimension;
  const std::int32_t G = grid_beta.extent();
  Thermodynamics t{Array1<double>(G), Array1<double>(G), Array1<double>(G)};
  for (std::int32_t g = 1; g <= G; ++g) {
    const double beta = grid_beta(g);
    double z = 0.0;
    double zv = 0.0;
    double zvv = 0.0;
    for (const Node& node : nodes) {
      const double v = model.potential(node.psi);
      const double w = node.weight * std::exp(-beta * v);
      z += w;
      zv += w * v;
      zvv += w * v * v;
    }
    const double mean_v = zv / z;
    t.energy(g) = mean_v + 0.5 * d / beta;
    t.heat_capacity(g) = beta * beta * (zvv / z - mean_v * mean_v) + 0.5 * d;
    t.free_energy(g) = -(log_z_psi(beta) - log_z1) + 0.5 * d * std::log(beta / beta_1);
  }
  shift_origin(model, grid_beta, beta_1, t.free_energy, &t.energy);
  return t;
}

double thermodynamics_difference_check(const Array1<double>& grid_beta, double beta_1, const Model& model,
                                       std::int32_t panels) {
  // The check is of the quadrature: in the model's own origin, where no large constant cancels.
  const Model own = without_offset(model);
  const Thermodynamics t = exact_thermodynamics(grid_beta, beta_1, own, panels);
  const std::int32_t G = grid_beta.extent();
  Array1<double> lo(G), hi(G);
  for (std::int32_t g = 1; g <= G; ++g) {
    lo(g) = grid_beta(g) * (1.0 - 1e-4);
    hi(g) = grid_beta(g) * (1.0 + 1e-4);
  }
  const Thermodynamics a = exact_thermodynamics(lo, beta_1, own, panels);
  const Thermodynamics b = exact_thermodynamics(hi, beta_1, own, panels);
  double worst = 0.0;
  for (std::int32_t g = 1; g <= G; ++g) {
    const double h = hi(g) - lo(g);
    const double beta = grid_beta(g);
    worst = std::max(worst, std::fabs((b.free_energy(g) - a.free_energy(g)) / h - t.energy(g)));
    worst = std::max(worst, std::fabs(-beta * beta * (b.energy(g) - a.energy(g)) / h - t.heat_capacity(g)));
  }
  return worst;
}

double quadrature_change(const Array1<double>& beta_l, const Model& model, double target, std::int32_t panels) {
  const Model own = without_offset(model);
  const Answers coarse = exact_answers(beta_l, own, target, panels);
  const Answers fine = exact_answers(beta_l, own, target, 2 * panels);
  double change = std::fabs(coarse.A - fine.A);
  for (std::int32_t l = 1; l <= beta_l.extent(); ++l) change = std::max(change, std::fabs(coarse.f_l(l) - fine.f_l(l)));
  for (std::int32_t i = 1; i <= state_bins; ++i) change = std::max(change, std::fabs(coarse.pmf_i(i) - fine.pmf_i(i)));
  return change;
}

}  // namespace vorpel::sim
