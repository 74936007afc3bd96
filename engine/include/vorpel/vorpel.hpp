#pragma once
// The reweighting engine: one process-wide analysis state between vorpel_initialize and
// vorpel_finalize. Engine calls must not overlap (they share the one weight array w_kn).
//
// Conventions: every index is 1-based; two-dimensional arrays are column-major with the replica index
// first (K by N for per-snapshot arrays); reals are doubles, integers 32-bit. Progress and result lines
// go to textio::report_stream(). Contract violations that would read or write outside an array, or
// spread garbage through every result, throw textio::RunTimeError naming the argument and the 1-based
// item; nothing else is checked.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>

#include "vorpel/array.hpp"

namespace vorpel {

// Sets up the engine and solves the dimensionless free energies. K and N are the extents of u_kn, L
// the extent of beta. l_kn holds the 1-based temperature index (1..L) of every snapshot and at least
// K*N values, taken in storage order. With provided_f_l (at least L values) the free-energy iteration
// is bypassed. Prints the dimension line, the pipeline's progress lines and the free energies.
// A second call while a set-up is live replaces the first.
void vorpel_initialize(View2<const double> u_kn, View1<const double> beta, View2<const std::int32_t> l_kn,
                       std::optional<View1<const double>> provided_f_l = std::nullopt);

// Releases the engine arrays; with no set-up live it fails with "Deallocated a bad pointer".
void vorpel_finalize();

// True between vorpel_initialize and vorpel_finalize.
bool vorpel_islive();

// The dimensions of the latest set-up (kept after vorpel_finalize).
struct Dimensions {
  std::int32_t k = 0;  // replicas
  std::int32_t n = 0;  // snapshots per replica
  std::int32_t l = 0;  // temperatures
};
Dimensions vorpel_dimensions();

// How the latest free-energy iteration ended (iterations = 0 when the free energies were provided).
struct Convergence {
  bool converged = false;
  std::int32_t iterations = 0;  // iterations run, counting the converging one
  double max_delta = 0.0;       // convergence measure of the last iteration run
};
Convergence vorpel_convergence();

// Copies f_l(1..L) into f_l_out(1..L); f_l_out must hold at least L values.
void vorpel_getdimensionlessfreeenergies(View1<double> f_l_out);

// Normalised weight of every snapshot at target_beta, summing to 1 over all K*N snapshots; w must be
// exactly K by N.
void vorpel_computeweights(double target_beta, View2<double> w);

// Expectation A of the observable a_kn (at least K by N; rows 1..K, columns 1..N are read) at
// target_beta, and its uncertainty dA. Overwrites the engine's weights.
void vorpel_computeexpectation(double target_beta, View2<const double> a_kn, double& A, double& dA);

// Potential of mean force over nbins state bins at target_beta: f_i (in energy units, smallest value 0)
// and its uncertainty df_i. psi_kn (at least K by N) holds 1-based state bins in 1..nbins; f_i and df_i
// hold exactly nbins values. An empty bin gives f_i = +Inf and df_i = NaN. Overwrites the weights.
void vorpel_computepmf(double target_beta, View2<const std::int32_t> psi_kn, std::int32_t nbins,
                       View1<double> f_i, View1<double> df_i);

// Threads the engine's estimators use: count >= 1, or 0 for every core of the machine; a negative
// count fails. Replicas (and the lags of long series) are computed apart and combined in index order,
// so every result is the same bits for every count. Default 1; takes effect at the next engine call,
// and must not be changed while one runs.
void vorpel_setthreads(std::int32_t count);
std::int32_t vorpel_threads();

// Sets the thread count from the environment variable VORPEL_THREADS: unset or empty means every
// core, otherwise a decimal count as for vorpel_setthreads. A malformed value fails with a
// run-time error naming the variable, with the calling statement as the place.
void vorpel_setthreadsfromenvironment(std::source_location where = std::source_location::current());

// Input checks for callers that know where their data came from: each throws textio::RunTimeError with
// `source` as the path, the 1-based item of the first offending value and the calling statement as the
// place. The entries above run the same checks with the argument's name as the source.
void check_index_range(View1<const std::int32_t> indices, std::int32_t lowest, std::int32_t highest,
                       std::string_view what, std::string_view source,
                       std::source_location where = std::source_location::current());
void check_energies(View2<const double> u_kn, std::string_view source,
                    std::source_location where = std::source_location::current());

}  // namespace vorpel
