#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "density_of_states.hpp"
#include "free_energies.hpp"
#include "textio/render.hpp"

namespace vorpel::detail {
namespace {

constexpr std::int32_t MAXITS = 1000;
// The single-precision 1.0e-5 widened to double: compared against and printed as 9.999999747378752e-06.
constexpr double TOLERANCE = static_cast<double>(1.0e-5F);

}  // namespace

void solve_free_energies(State& s, const Progress& progress) {
  const std::int32_t L = s.l;

  // 1.-2. Always start from zero, whatever f_l held.
  s.f_l.fill(0.0);
  report_line(progress, (textio::ListLine() << "Computing dimensionless free energies...").str());

  Array1<double> previous_l(L);
  Array1<double> d_l(L);
  Array1<double> t_m(M);
  double max_delta = most_positive;
  std::int32_t i = 1;
  for (; i <= MAXITS; ++i) {
    check_cancelled(progress);
    for (std::int32_t l = 1; l <= L; ++l) previous_l(l) = s.f_l(l);

    // All L updates use the density of states of this iteration's starting f_l.
    log_density_of_states(s);
    for (std::int32_t l = 1; l <= L; ++l) {
      for (std::int32_t m = 1; m <= M; ++m) t_m(m) = s.log_omega_m(m) - s.beta_l(l) * s.u_m(m);
      s.f_l(l) = -log_sum(t_m);
    }

    // Pin f_l(1) to zero: the subtrahend is taken once, so f_l(1) itself becomes exactly 0.0.
    if (L >= 1) {
      const double shift = s.f_l(1);
      for (std::int32_t l = 1; l <= L; ++l) s.f_l(l) = s.f_l(l) - shift;
    }
    for (std::int32_t l = 1; l <= L; ++l) d_l(l) = s.f_l(l) - previous_l(l);

    // The absolute value of the largest signed relative change over l >= 2 (not the largest absolute
    // change). A NaN ratio (0/0) never wins, since the comparison is then false.
    if (L >= 2) {
      double running = most_negative;
      for (std::int32_t l = 2; l <= L; ++l) {
        const double r = d_l(l) / s.f_l(l);
        if ((r - running) >= 0.0) running = r;
      }
      max_delta = std::fabs(running);
    } else {
      max_delta = most_positive;
    }
    if (max_delta < TOLERANCE) break;
  }

  const bool converged = i <= MAXITS;
  // How far an f_l still moved in the last iteration: the relative test passes an f_l near 10^5 that
  // moves by 1 (reported beside the test, not part of it).
  double max_change = 0.0;
  for (std::int32_t l = 1; l <= L; ++l) max_change = std::max(max_change, std::fabs(d_l(l)));
  s.convergence = {converged, converged ? i : MAXITS, max_delta, max_change};

  if (converged) {
    report_line(progress, textio::edit_a("Converged to tolerance of ") + textio::edit_es(max_delta, 9, 2) +
                              textio::edit_a(" in ") + textio::edit_i(i, 8) + textio::edit_a(" iterations.") + "\n");
  } else {
    report_line(progress, (textio::ListLine() << "WARNING: Did not converge to within specified tolerance.").str());
    report_line(progress, textio::edit_a("max_delta = ") + textio::edit_es(max_delta, 9, 2) +
                              textio::edit_a(", TOLERANCE = ") + textio::edit_es(TOLERANCE, 9, 2) +
                              textio::edit_a(", MAXITS = ") + textio::edit_i(MAXITS, 8) + "\n");
  }
  report_line(progress, (textio::ListLine() << "f_l = ").str());
  report_line(progress, textio::ListLine().reals(s.f_l.elements()).str());
}

}  // namespace vorpel::detail
