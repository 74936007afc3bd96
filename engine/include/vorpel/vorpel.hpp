#pragma once
// The vorpel library: vorpel::Analysis (vorpel/analysis.hpp), the input checks (vorpel/checks.hpp) and
// the life-cycle entries below, which keep an older call sequence working.
//
// The vorpel_* entries work on one default analysis per process, live between vorpel_initialize and
// vorpel_finalize. They must not overlap: a call made while another runs in another thread fails with
// a run-time error (an analysis object per thread has no such limit). Progress and result lines go to
// textio::report_stream(). Errors are those of vorpel::Analysis.

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string_view>

#include "textio/reader.hpp"
#include "vorpel/analysis.hpp"
#include "vorpel/array.hpp"
#include "vorpel/checks.hpp"
#include "vorpel/thermodynamics.hpp"

namespace vorpel {

// Sets up the default analysis and solves the dimensionless free energies, as the Analysis
// constructor does, with vorpel_threads() threads. A second call while a set-up is live replaces the
// first once the new one is complete; a rejected one leaves the live one in place.
void vorpel_initialize(View2<const double> u_kn, View1<const double> beta, View2<const std::int32_t> l_kn,
                       std::optional<View1<const double>> provided_f_l = std::nullopt);

// The estimator of the next vorpel_initialize: binned (the default, the driver's numbers) or binless.
void vorpel_setestimator(Estimator estimator);
Estimator vorpel_estimator();

// Releases the default analysis; with no set-up live it fails with "Deallocated a bad pointer".
void vorpel_finalize();

// True between vorpel_initialize and vorpel_finalize.
bool vorpel_islive();

// The dimensions of the latest set-up (kept after vorpel_finalize).
Dimensions vorpel_dimensions();

// How the latest free-energy iteration ended (iterations = 0 when the free energies were provided).
Convergence vorpel_convergence();

// Copies f_l(1..L) into f_l_out(1..L); f_l_out must hold at least L values.
void vorpel_getdimensionlessfreeenergies(View1<double> f_l_out);

// Analysis::compute_weights into w (exactly K by N).
void vorpel_computeweights(double target_beta, View2<double> w);

// Analysis::compute_expectation.
void vorpel_computeexpectation(double target_beta, View2<const double> a_kn, double& A, double& dA);

// Analysis::compute_pmf into f_i and df_i (exactly nbins values each).
void vorpel_computepmf(double target_beta, View2<const std::int32_t> psi_kn, std::int32_t nbins, View1<double> f_i,
                       View1<double> df_i);

// Threads of the default analysis and of the input checks: count >= 1, or 0 for every core, at most
// four per core (larger counts are lowered to that); a negative count fails. Default 1; takes effect
// at the next call. Results are the same bits for every count.
void vorpel_setthreads(std::int32_t count);
std::int32_t vorpel_threads();

// Sets the thread count from the environment variable VORPEL_THREADS: unset or empty means every
// core, otherwise a decimal count as for vorpel_setthreads. A malformed value fails with a
// run-time error naming the variable, with the calling statement as the place.
void vorpel_setthreadsfromenvironment(std::source_location where = std::source_location::current());

// Settings for textio's reads that parse on the threads of the entries and input checks
// (vorpel_threads() of them), so that a read before vorpel_initialize leaves those threads running for
// it instead of the reader's own. The values read and the errors are the same as with any settings.
textio::ReadSettings vorpel_readsettings();
// The same with `threads` threads (as for vorpel_setthreads).
textio::ReadSettings vorpel_readsettings(std::int32_t threads);

// The thermodynamics of vorpel/thermodynamics.hpp on the default analysis.
Thermodynamics compute_thermodynamics(double target_beta, View2<const double> u_kn, View2<const std::int32_t> l_kn);
Estimate compute_relative_free_energy(double target_beta, View2<const std::int32_t> l_kn);
void compute_free_energy_errors(View2<const std::int32_t> l_kn, View1<double> df_l_out);

// How far the long loops of the entries have come (Progress::fraction of the analysis the entries
// share): taken by the next vorpel_initialize and kept by its set-up; empty (the default) reports
// nothing. Must not be changed while an entry runs.
void vorpel_setprogressfraction(std::function<void(std::string_view stage, double done)> fraction);

}  // namespace vorpel
