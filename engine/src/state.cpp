#include <string>

#include "state.hpp"
#include "textio/error.hpp"
#include "textio/output.hpp"
#include "textio/render.hpp"
#include "textio/report.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel {
namespace detail {

State& state() {
  static State the_state;
  return the_state;
}

State& live_state() {
  State& s = state();
  if (!s.live) throw textio::RunTimeError("The engine has no live set-up: call vorpel_initialize first");
  return s;
}

}  // namespace detail

using detail::M;
using detail::state;

void vorpel_initialize(View2<const double> u_kn, View1<const double> beta, View2<const std::int32_t> l_kn,
                       std::optional<View1<const double>> provided_f_l) {
  // 1. Dimensions from the extents (views clamp them at zero).
  const std::int32_t K = u_kn.extent(1);
  const std::int32_t N = u_kn.extent(2);
  const std::int32_t L = beta.extent();

  // Inputs that would make the pipeline read or write outside its arrays are refused before anything
  // is printed or replaced, so a live set-up survives a rejected one.
  const std::size_t snapshots = static_cast<std::size_t>(K) * static_cast<std::size_t>(N);
  if (l_kn.size() < snapshots) {
    throw textio::RunTimeError("l_kn holds " + std::to_string(l_kn.size()) + " values, fewer than K*N = " +
                               std::to_string(snapshots));
  }
  const View1<const std::int32_t> l_flat(l_kn.data(), static_cast<std::int32_t>(snapshots));
  check_index_range(l_flat, 1, L, "Temperature index", "l_kn");
  check_energies(u_kn, "u_kn");
  if (provided_f_l && provided_f_l->extent() < L) {
    throw textio::RunTimeError("provided_f_l holds " + std::to_string(provided_f_l->extent()) +
                               " values, fewer than L = " + std::to_string(L));
  }

  // 2. The dimension line precedes any acquisition and any pipeline output.
  textio::emit((textio::ListLine() << "K = " << K << ", N = " << N << ", L = " << L).str());

  // 3. A fresh set of arrays replaces any previous set-up's.
  detail::State& s = state();
  s = detail::State{};
  s.k = K;
  s.n = N;
  s.l = L;
  s.beta_l = Array1<double>(L);
  s.u_m = Array1<double>(M);
  s.m_kn = Array2<std::int32_t>(K, N);
  s.h_km = Array2<double>(K, M);
  s.g_km = Array2<double>(K, M);
  s.n_kl = Array2<std::int32_t>(K, L);
  s.log_heff_m = Array1<double>(M);
  s.log_neff_lm = Array2<double>(L, M);
  s.log_omega_m = Array1<double>(M);
  s.f_l = Array1<double>(L);
  s.w_kn = Array2<double>(K, N);
  s.live = true;

  // 4. Copy the inverse temperatures, whatever bounds the caller's array had.
  for (std::int32_t i = 1; i <= L; ++i) s.beta_l(i) = beta(i);

  // 5.-7. Binning, bin inefficiencies, effective counts. The temperature indices go over as one
  // contiguous K-by-N block in storage order.
  detail::constructhistograms(u_kn);
  detail::computebinstatinefficiencies(s.m_kn.view(), M, s.g_km.view());
  detail::computeeffectivecounts(View2<const std::int32_t>(l_kn.data(), K, N));

  // 8. Free energies: solved, or taken from the caller.
  if (!provided_f_l) {
    detail::computefreeenergies();
    return;
  }
  textio::print_text("Bypassing computation of dimensionless free energies to use provided f_l.");
  for (std::int32_t i = 1; i <= L; ++i) s.f_l(i) = (*provided_f_l)(i);
  textio::emit(textio::ListLine().reals(s.f_l.elements()).str());
  detail::computelogdensityofstates();
}

void vorpel_finalize() {
  detail::State& s = state();
  if (!s.live) throw textio::RunTimeError("Deallocated a bad pointer");
  // Released in acquisition order; the dimensions keep their last values.
  s.beta_l = {};
  s.u_m = {};
  s.m_kn = {};
  s.h_km = {};
  s.g_km = {};
  s.n_kl = {};
  s.log_heff_m = {};
  s.log_neff_lm = {};
  s.log_omega_m = {};
  s.f_l = {};
  s.w_kn = {};
  s.weights_valid = false;
  s.w_m = {};
  s.live = false;
}

bool vorpel_islive() { return state().live; }

Dimensions vorpel_dimensions() {
  const detail::State& s = state();
  return {s.k, s.n, s.l};
}

Convergence vorpel_convergence() {
  const detail::State& s = detail::live_state();
  return {s.converged, s.iterations, s.max_delta};
}

void vorpel_getdimensionlessfreeenergies(View1<double> f_l_out) {
  const detail::State& s = detail::live_state();
  if (f_l_out.extent() < s.l) {
    throw textio::RunTimeError("The free-energy array holds " + std::to_string(f_l_out.extent()) +
                               " values, fewer than L = " + std::to_string(s.l));
  }
  for (std::int32_t i = 1; i <= s.l; ++i) f_l_out(i) = s.f_l(i);
}

}  // namespace vorpel
