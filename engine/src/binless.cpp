#include "binless.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "binless_passes.hpp"
#include "outliers.hpp"
#include "textio/render.hpp"

namespace vorpel::detail {
namespace {

// A trial point of the solve: the objective, its gradient and its Hessian there.
struct Point {
  Array1<double> f_s;  // f'_j of every sampled temperature, the first 0
  Sums sums;
};

// Cholesky factor (lower) of the Hessian over the sampled temperatures but the first, H_jm =
// delta_jm (G_j + shift) - Q_jm; false if it is not positive definite (temperatures the data do not
// tie together).
bool factor_hessian(const Sums& sums, Array2<double>& chol, double shift = 0.0) {
  const std::int32_t G = sums.g_s.extent() - 1;
  chol = Array2<double>(G, G);
  for (std::int32_t i = 1; i <= G; ++i) {
    for (std::int32_t j = 1; j <= i; ++j) {
      double sum = (i == j ? sums.g_s(i + 1) + shift : 0.0) - sums.q_ss(i + 1, j + 1);
      for (std::int32_t q = 1; q < j; ++q) sum = sum - chol(i, q) * chol(j, q);
      if (i == j) {
        if (!(sum > 0.0) || !std::isfinite(sum)) return false;
        chol(i, i) = std::sqrt(sum);
      } else {
        chol(i, j) = sum / chol(j, j);
      }
    }
  }
  return true;
}

// Solves C C^T y = b in place (b indexed 1..G).
void cholesky_solve(const Array2<double>& chol, Array1<double>& b) {
  const std::int32_t G = chol.extent(1);
  for (std::int32_t i = 1; i <= G; ++i) {
    double c = b(i);
    for (std::int32_t q = 1; q < i; ++q) c = c - chol(i, q) * b(q);
    b(i) = c / chol(i, i);
  }
  for (std::int32_t i = G; i >= 1; --i) {
    double y = b(i);
    for (std::int32_t q = i + 1; q <= G; ++q) y = y - chol(q, i) * b(q);
    b(i) = y / chol(i, i);
  }
}

// A step -(H + shift I)^-1 g over the sampled temperatures (the first stays), shift = damping times
// the largest N_j: the Newton step with damping 0 where H is positive definite (`newton`), else with
// the smallest shift of 10^-12 times 10^(2i) of the largest N_j (at least the damping's) that makes it
// so, a descent direction still, tending to the gradient's as the shift grows. Empty if none does (a
// gradient not finite).
struct Step {
  Array1<double> f_s;
  bool newton = true;
};
std::optional<Step> newton_step(const BinlessState& b, const Sums& sums, double damping) {
  const std::int32_t S = sums.g_s.extent();
  double largest = 0.0;
  for (std::int32_t j = 1; j <= S; ++j) largest = std::max(largest, b.n_s(j));
  Array2<double> chol;
  double shift = damping * largest;
  for (double scale = 1e-12; !factor_hessian(sums, chol, shift); scale *= 100.0) {
    if (scale > 1e12 || !(largest > 0.0)) return std::nullopt;
    shift = std::max(shift, scale * largest);
  }
  Array1<double> step(S - 1);
  for (std::int32_t j = 2; j <= S; ++j) step(j - 1) = -(sums.g_s(j) - b.n_s(j));
  cholesky_solve(chol, step);
  Step full{Array1<double>(S), shift == 0.0};
  full.f_s(1) = 0.0;
  for (std::int32_t j = 2; j <= S; ++j) full.f_s(j) = step(j - 1);
  for (std::int32_t j = 1; j <= S; ++j) {
    if (!std::isfinite(full.f_s(j))) return std::nullopt;
  }
  return full;
}

double largest_magnitude(const Array1<double>& v) {
  double m = 0.0;
  for (std::int32_t j = 1; j <= v.extent(); ++j) m = std::max(m, std::fabs(v(j)));
  return std::isfinite(m) ? m : std::numeric_limits<double>::infinity();
}

// Steps longer than the trusted length, at first this, are shortened to it: far from the solution the
// quadratic model of the objective (convex, but far from quadratic there) is not to be trusted. A
// shortened step taken whole doubles the length; a halved one sets it to its own (not below this).
constexpr double longest_step = 10.0;
// Whole Newton steps this short are in the quadratic regime and are taken as they are (the objective's
// rounding would hide their decrease); every other step must lower the objective by a tenth of the
// model's decrease, or is halved, down to this fraction of it.
constexpr double sure_step = 1.0e-3;
constexpr double shortest_fraction = 1.0 / 1099511627776.0;  // 2^-40

void set_log_c(BinlessState& b, const Array1<double>& f_s) {
  for (std::int32_t j = 1; j <= f_s.extent(); ++j) b.log_c_s(j) = f_s(j) + std::log(b.n_s(j));
}

// How the solve evaluates a point: over the fine bins alone (the start), or over every snapshot (its
// log denominators into b.log_d_kn). The Hessian comes from the fine bins either way: it only steers
// the steps, whose convergence the snapshots' gradient decides, and scales the uncertainties, and the
// fine bins give it within about 10^-7 at a cost that does not grow with the snapshots.
struct Problem {
  Pool* pool;
  BinlessState* b;
  const FinePoints* fine;
  bool snapshots;
  const Progress* progress = nullptr;  // whose cancellation the snapshots' pass honours

  Point evaluate(const Array1<double>& f_s) const {
    Point p{f_s, {}};
    set_log_c(*b, p.f_s);
    const Sums bins = point_sums(*pool, *b, *fine);
    if (!snapshots) {
      p.sums = bins;
      return p;
    }
    p.sums = objective_sums(*pool, *b, progress ? *progress : Progress::none());
    p.sums.q_ss = bins.q_ss;
    return p;
  }
};

// Moves `at` along the step, halved until the objective falls by a tenth of the model's decrease
// (a short whole Newton step taken as it is), within the trusted length; false, `at` unchanged, if no
// fraction down to 2^-40 does.
bool lower_point(const Problem& problem, Point& at, const Step& step, double& trusted, const Progress& progress) {
  const BinlessState& b = *problem.b;
  const double length = largest_magnitude(step.f_s);
  double t = std::min(1.0, trusted / length);
  const bool shortened = t < 1.0;
  const bool sure = step.newton && !shortened && length <= sure_step;
  double decrease = 0.0;  // the model's decrease g . step, negative
  for (std::int32_t j = 2; j <= step.f_s.extent(); ++j) decrease += (at.sums.g_s(j) - b.n_s(j)) * step.f_s(j);
  for (bool halved = false; t >= shortest_fraction; halved = true) {
    Array1<double> f_s(at.f_s.extent());
    for (std::int32_t j = 1; j <= f_s.extent(); ++j) f_s(j) = at.f_s(j) + t * step.f_s(j);
    check_cancelled(progress);
    Point trial = problem.evaluate(f_s);
    if (sure || trial.sums.objective <= at.sums.objective + 0.1 * t * decrease) {
      at = std::move(trial);
      if (shortened && !halved) trusted = 2.0 * trusted;
      return true;
    }
    t = t * 0.5;
    trusted = std::max(longest_step, t * length);
  }
  return false;
}

// Safeguarded Newton from `at`: each iteration takes the step from the gradient and Hessian at the
// current point (shifted where the Hessian is not positive definite, or by the damping), halved until
// the objective falls enough, and evaluates the next point in one pass per trial. Where no fraction of
// the step lowers the objective (a Hessian far from the objective's curvature there), the damping
// grows a hundredfold and the iteration is retried, towards a short gradient step, which must; each
// step taken lowers it a hundredfold again, to 0 below 10^-10. The objective is convex, so this
// converges from any start. Returns the outcome; `at` is the final point. A cancellation is honoured
// before every pass.
Convergence newton(const Problem& problem, Point& at, const Progress& progress) {
  const BinlessState& b = *problem.b;
  Convergence c;
  double trusted = longest_step;
  double damping = 0.0;
  for (std::int32_t it = 0;; ++it) {
    const std::optional<Step> step = newton_step(b, at.sums, damping);
    c.max_delta = step ? largest_magnitude(step->f_s) : std::numeric_limits<double>::infinity();
    c.max_change = c.max_delta;
    c.iterations = it;
    if (step && step->newton && c.max_delta < binless_tolerance) {
      c.converged = true;
      return c;
    }
    if (!step || it == binless_max_iterations) return c;
    if (!lower_point(problem, at, *step, trusted, progress)) {
      damping = damping == 0.0 ? 1e-8 : 100.0 * damping;
      if (damping > 1e8) return c;
      continue;
    }
    damping = damping < 1e-10 ? 0.0 : 0.01 * damping;
  }
}

// f'_j - f'_1 by the trapezoid rule over the sampled temperatures' median energies (df'/dbeta = <x>):
// a start near the solution. From zeros, wherever the energies lie far from the origin (above an
// outlier below them all) the hottest temperature's terms would outweigh every other's by
// exp((beta_j - beta_hottest) x), and the Hessian would be singular in every other direction.
Array1<double> integrated_start(const BinlessState& b) {
  const std::vector<std::pair<double, double>> centre_l = energy_centres(b.x_kn.view(), b.l_kn.view(), 0);
  const std::int32_t S = b.n_s.extent();
  std::vector<std::int32_t> order(static_cast<std::size_t>(S));
  for (std::int32_t j = 1; j <= S; ++j) order[static_cast<std::size_t>(j - 1)] = j;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int32_t i, std::int32_t j) { return b.beta_s(i) < b.beta_s(j); });
  Array1<double> f_s(S);
  double integral = 0.0;
  double last_median = 0.0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::int32_t j = order[i];
    const auto l = static_cast<std::size_t>(b.sampled[static_cast<std::size_t>(j - 1)]);
    const double median = l < centre_l.size() && std::isfinite(centre_l[l].first) ? centre_l[l].first : last_median;
    if (i > 0) integral = integral + (b.beta_s(j) - b.beta_s(order[i - 1])) * (0.5 * (median + last_median));
    f_s(j) = integral;
    last_median = median;
  }
  const double first = f_s(1);
  for (std::int32_t j = 1; j <= S; ++j) f_s(j) = f_s(j) - first;
  return f_s;
}

// The solution over coarse bins from the integrated start, then over the fine bins from it, as the
// start of the snapshots' solve: the fine bins' solution lies within about 10^-7 of the snapshots'.
Point starting_point(Pool& pool, BinlessState& b, const FinePoints& fine, const Progress& progress) {
  const Array1<double> f_s = integrated_start(b);
  const FinePoints coarse = coarsened(fine, 16);
  const Problem coarse_problem{&pool, &b, &coarse, false};
  Point p = coarse_problem.evaluate(f_s);
  newton(coarse_problem, p, progress);
  const Problem fine_problem{&pool, &b, &fine, false};
  p = fine_problem.evaluate(p.f_s);
  newton(fine_problem, p, progress);
  check_cancelled(progress);
  return Problem{&pool, &b, &fine, true, &progress}.evaluate(p.f_s);
}

void keep_inverse_hessian(BinlessState& b) {
  const std::int32_t G = b.n_s.extent() - 1;
  b.hinv_ss = Array2<double>(G, G);
  Array2<double> chol;
  Sums final{0.0, Array1<double>(G + 1), b.q_ss};
  for (std::int32_t j = 1; j <= G + 1; ++j) final.g_s(j) = b.n_s(j);  // G_j = N_j at the solution
  if (!factor_hessian(final, chol)) {
    b.hinv_ss.fill(std::numeric_limits<double>::infinity());
    return;
  }
  for (std::int32_t i = 1; i <= G; ++i) {
    Array1<double> e(G);
    e.fill(0.0);
    e(i) = 1.0;
    cholesky_solve(chol, e);
    for (std::int32_t j = 1; j <= G; ++j) b.hinv_ss(j, i) = e(j);
  }
}

std::string iterations(const Convergence& c) { return c.iterations == 1 ? "iteration" : "iterations"; }

void report(const Progress& progress, const Convergence& c, const Array1<double>& f_l) {
  if (c.converged) {
    report_line(progress, (textio::ListLine() << "Converged (binless): the next Newton step changes no f_l by more than"
                                              << c.max_delta << "after" << c.iterations << iterations(c) + ".")
                              .str());
  } else {
    report_line(progress, (textio::ListLine() << "WARNING: the binless free energies did not converge: the next "
                                                 "Newton step would change an f_l by"
                                              << c.max_delta << "after" << c.iterations << iterations(c) + ".")
                              .str());
  }
  report_line(progress, (textio::ListLine() << "f_l = ").str());
  report_line(progress, textio::ListLine().reals(f_l.elements()).str());
}

// The sampled temperatures, their counts and inverse temperatures; the count of every temperature.
Array1<double> set_up_sampled(Pool& pool, State& s) {
  BinlessState& b = s.binless;
  b.sampled.clear();
  // Counted in blocks on the run's threads: sums of whole numbers, exact in any order.
  const View1<const std::int32_t> l_flat = b.l_kn.view().flat();
  constexpr std::int64_t grain = std::int64_t{1} << 18;
  const auto width = static_cast<std::size_t>(s.l) + 1;
  std::vector<double> partial(width * static_cast<std::size_t>(blocks(l_flat.extent(), grain)), 0.0);
  pool.parallel_blocks(l_flat.extent(), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
    std::vector<double> count(width, 0.0);  // the thread's own: blocks' counts side by side share cache lines
    for (auto j = static_cast<std::int32_t>(first); j <= last; ++j) {
      count[static_cast<std::size_t>(l_flat(j))] += b.count(j);
    }
    std::copy(count.begin(), count.end(), partial.begin() + static_cast<std::ptrdiff_t>(width) * (block - 1));
  });
  Array1<double> count_l(s.l);
  count_l.fill(0.0);
  for (std::size_t at = 0; at < partial.size(); ++at) {
    if (at % width != 0) count_l(static_cast<std::int32_t>(at % width)) += partial[at];
  }
  for (std::int32_t l = 1; l <= s.l; ++l) {
    if (count_l(l) > 0.0) b.sampled.push_back(l);
  }
  const auto S = static_cast<std::int32_t>(b.sampled.size());
  b.beta_s = Array1<double>(S);
  b.n_s = Array1<double>(S);
  b.log_c_s = Array1<double>(S);
  for (std::int32_t j = 1; j <= S; ++j) {
    b.beta_s(j) = s.beta_l(b.sampled[static_cast<std::size_t>(j - 1)]);
    b.n_s(j) = count_l(b.sampled[static_cast<std::size_t>(j - 1)]);
  }
  b.log_d_kn = Array2<double>(s.k, s.n);
  return count_l;
}

// Keeps the final point's sums and the reported f_l: f'_l - f'_1 on the energies as given, with
// f(beta) = f'(beta) + beta origin. A temperature without snapshots gets the free energy of its
// inverse temperature.
void keep_solution(Pool& pool, State& s, const Point& at, const Array1<double>& count_l) {
  BinlessState& b = s.binless;
  set_log_c(b, at.f_s);
  b.q_ss = at.sums.q_ss;
  keep_inverse_hessian(b);
  Array1<double> f_x(s.l);
  for (std::int32_t l = 1; l <= s.l; ++l) {
    if (count_l(l) == 0.0) f_x(l) = -log_partition(pool, b, s.beta_l(l)).log_total;
  }
  for (std::size_t j = 0; j < b.sampled.size(); ++j) f_x(b.sampled[j]) = at.f_s(static_cast<std::int32_t>(j) + 1);
  b.f_x_1 = f_x(1);
  for (std::int32_t l = 1; l <= s.l; ++l) {
    s.f_l(l) = (f_x(l) - f_x(1)) + (s.beta_l(l) - s.beta_l(1)) * b.origin;
  }
}

}  // namespace

void solve_binless(Pool& pool, State& s, const Progress& progress) {
  const Array1<double> count_l = set_up_sampled(pool, s);
  const Span span = bulk_span(pool, s.binless);
  s.binless.bulk = {span.lo, span.hi};
  report_line(progress, (textio::ListLine() << "Solving the binless multistate equations...").str());
  if (s.binless.sampled.empty()) return;
  const FinePoints fine = fine_points(pool, s.binless);
  Point at = starting_point(pool, s.binless, fine, progress);
  s.convergence = newton(Problem{&pool, &s.binless, &fine, true, &progress}, at, progress);
  check_cancelled(progress);
  keep_solution(pool, s, at, count_l);
  report(progress, s.convergence, s.f_l);
}

void provide_binless(Pool& pool, State& s) {
  const Array1<double> count_l = set_up_sampled(pool, s);
  const Span span = bulk_span(pool, s.binless);
  s.binless.bulk = {span.lo, span.hi};
  s.convergence = {};
  if (s.binless.sampled.empty()) return;
  const std::int32_t S = static_cast<std::int32_t>(s.binless.sampled.size());
  Array1<double> f_s(S);
  for (std::int32_t j = 1; j <= S; ++j) f_s(j) = s.f_l(s.binless.sampled[static_cast<std::size_t>(j - 1)]);
  const FinePoints fine = fine_points(pool, s.binless);
  const Point at = Problem{&pool, &s.binless, &fine, true}.evaluate(f_s);
  keep_solution(pool, s, at, count_l);
}

}  // namespace vorpel::detail
