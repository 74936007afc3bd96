/*
 * Turns the input files and options of one run into an Analysis holding the numbers and the
 * captured text report. The helpers read whole files, check their sizes against K and N, and shape
 * them into replica-by-snapshot arrays. The engine is driven through vorpel_ calls that share one
 * live set-up: initialise, read the free energies, compute per target, finalise. A scope guard
 * ends that set-up when a failure leaves the function early. Results that lack an input are
 * skipped, and each skip is both printed and recorded.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "textio/error.hpp"
#include "textio/output.hpp"
#include "textio/reader.hpp"
#include "textio/render.hpp"
#include "textio/report.hpp"
#include "vorpel/cli/analysis.hpp"

namespace vorpel::cli {
namespace {

using textio::RunTimeError;

// Serves as the column count of the histogram, the divisor of the energy range and the upper
// clamp, so the three cannot disagree.
constexpr std::int32_t plot_energy_bins = 60;

// The skip texts are sentence fragments: skip() puts "Skipping " before them and a full stop
// after, and stores them without either.
const char* const skip_pmf =
    "the potential of mean force: no state-index file (--state-index FILE, or psi_state.dat in --data DIR)";
const char* const skip_expectation =
    "the expectation: no observable file (--observable FILE, or end-to-end-dist.dat in --data DIR)";
const char* const skip_targets =
    "the expectation and the potential of mean force: no target (--target-beta or --target-temperature)";

void skip(Analysis& result, const char* what) {
  textio::print_text(std::string("Skipping ") + what + ".");
  result.skipped.emplace_back(what);
}

// Whole files whose size comes from the data: every value up to the end of the file is read.
std::vector<double> read_reals(const InputFile& file) {
  return textio::read_all_reals(textio::slurp_file(file.path), file.path);
}
std::vector<std::int32_t> read_integers(const InputFile& file) {
  return textio::read_all_integers(textio::slurp_file(file.path), file.path);
}

// The size is compared while still a size_t, since narrowing first could turn an oversized file
// into a plausible small count.
std::int32_t count_of(std::size_t size, const InputFile& file) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw RunTimeError("holds " + std::to_string(size) + " values, more than 2147483647", file.path);
  }
  return static_cast<std::int32_t>(size);
}

// Per-snapshot files must match the energies exactly: a surplus means a file of another run.
void expect_snapshots(std::size_t size, std::int32_t K, std::int32_t N, const InputFile& file) {
  // Both factors are widened before multiplying, so K*N cannot overflow 32 bits.
  const std::size_t expected = static_cast<std::size_t>(K) * static_cast<std::size_t>(N);
  if (size != expected) {
    throw RunTimeError("holds " + std::to_string(size) + " values, expected K*N = " + std::to_string(expected) +
                           " (K = " + std::to_string(K) + ", N = " + std::to_string(N) + ")",
                       file.path);
  }
}

// Copies every value without a bounds check, so the caller must first make sure that there are
// exactly K*N of them.
template <class T>
Array2<T> as_kn(const std::vector<T>& values, std::int32_t K, std::int32_t N) {
  Array2<T> a_kn(K, N);
  std::copy(values.begin(), values.end(), a_kn.data());  // file order is storage order
  return a_kn;
}

// Bins every energy into equal parts of the overall range, one row per temperature index. Energies
// from -120 to 0 give a width of 2: -117 lies 1.5 widths up and falls in bin 2, while the highest,
// 0, computes as bin 61 and is clamped to 60. The indices in l_kn pick the row, so they must
// already be known to lie in 1..L.
EnergyHistograms energy_histograms(const Array2<double>& u_kn, const Array2<std::int32_t>& l_kn, std::int32_t L) {
  EnergyHistograms h;
  h.count_lm = Array2<double>(L, plot_energy_bins);
  const auto [lowest, highest] = std::minmax_element(u_kn.data(), u_kn.data() + u_kn.size());
  // With no energies minmax_element returns the end pointer, which must not be dereferenced; the
  // counts stay as constructed.
  if (lowest == u_kn.data() + u_kn.size()) return h;
  h.lowest = *lowest;
  h.width = (*highest - *lowest) / plot_energy_bins;
  for (std::size_t j = 0; j < u_kn.size(); ++j) {
    std::int32_t m = 1;
    // When all energies are equal the width is zero; skipping the division avoids 0/0 and puts
    // every snapshot in bin 1.
    if (h.width > 0.0) {
      m = static_cast<std::int32_t>((u_kn.data()[j] - h.lowest) / h.width) + 1;
      m = std::clamp(m, 1, plot_energy_bins);
    }
    h.count_lm(l_kn.data()[j], m) += 1.0;
  }
  return h;
}

// Finalises a set-up left live by a failure, so that a caller who catches the error finds the engine
// free. The normal path finalises on its own, between "Cleaning up..." and "Done.".
class SetUpGuard {
 public:
  SetUpGuard() = default;
  SetUpGuard(const SetUpGuard&) = delete;
  SetUpGuard& operator=(const SetUpGuard&) = delete;
  ~SetUpGuard() {
    if (armed_ && vorpel_islive()) {
      // A destructor that lets an exception out during unwinding would terminate the program.
      try {
        vorpel_finalize();
      } catch (...) {  // nothing to report while another error unwinds
      }
    }
  }
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

 private:
  bool armed_ = false;
};

}  // namespace

Analysis run_analysis(const Options& options, const Inputs& inputs) {
  Analysis result;
  result.inputs = inputs;
  textio::ScopedCapture capture;
  // Declared after the capture and therefore destroyed before it, so a clean-up after a failure
  // runs while the capture still exists.
  SetUpGuard guard;

  // Every file is read and checked before the engine starts, so a bad file costs no engine time; the
  // lines still come in the driver's order (the observable's after the set-up).
  textio::print_reading("Reading inverse temperatures from ", inputs.beta.path);
  const std::vector<double> beta_values = read_reals(inputs.beta);
  if (beta_values.empty()) throw RunTimeError("holds no inverse temperatures", inputs.beta.path);
  for (std::size_t j = 0; j < beta_values.size(); ++j) {
    if (!std::isfinite(beta_values[j]) || !(beta_values[j] > 0.0)) {
      throw RunTimeError("inverse temperature of item " + std::to_string(j + 1) +
                             " is not a positive finite number: " + textio::free_real(beta_values[j]),
                         inputs.beta.path);
    }
  }
  const std::int32_t L = count_of(beta_values.size(), inputs.beta);
  // K divides the energy count below, so it must not be zero.
  const std::int32_t K = options.replicas.value_or(L);
  Array1<double> beta(L);
  std::copy(beta_values.begin(), beta_values.end(), beta.data());

  textio::print_reading("Reading energies from ", inputs.energies.path);
  const std::vector<double> energies = read_reals(inputs.energies);
  const std::int32_t count = count_of(energies.size(), inputs.energies);
  if (count == 0) throw RunTimeError("holds no energies", inputs.energies.path);
  // With K = 8, 8000 energies make N = 1000 snapshots, while 8001 leave a remainder and are
  // refused.
  if (count % K != 0) {
    throw RunTimeError("holds " + std::to_string(count) + " values, not a whole number of snapshots of K = " +
                           std::to_string(K) + " replicas",
                       inputs.energies.path);
  }
  const std::int32_t N = count / K;
  const Array2<double> u_kn = as_kn(energies, K, N);
  check_energies(u_kn, inputs.energies.path);

  textio::print_reading("Reading temperature indices from ", inputs.temp_index.path);
  const std::vector<std::int32_t> temp_indices = read_integers(inputs.temp_index);
  expect_snapshots(temp_indices.size(), K, N, inputs.temp_index);
  const Array2<std::int32_t> l_kn = as_kn(temp_indices, K, N);
  check_index_range(l_kn.view().flat(), 1, L, "Temperature index", inputs.temp_index.path);

  Array2<std::int32_t> psi_kn;
  if (inputs.state_index) {
    textio::print_reading("Reading state indices from ", inputs.state_index->path);
    const std::vector<std::int32_t> states = read_integers(*inputs.state_index);
    expect_snapshots(states.size(), K, N, *inputs.state_index);
    psi_kn = as_kn(states, K, N);
    // The file cannot be empty here, because its size matched K*N and that is above zero, so
    // max_element has a value to return. The floor of 1 keeps a file of zeros or negative indices
    // from asking for no bins; the range check below then rejects it. A given bin count is used as
    // it is, and any index above it is refused.
    result.nbins = options.state_bins.value_or(std::max(1, *std::max_element(states.begin(), states.end())));
    check_index_range(psi_kn.view().flat(), 1, result.nbins, "State index", inputs.state_index->path);
  } else {
    skip(result, skip_pmf);
  }

  std::optional<Array1<double>> provided_f_l;
  if (inputs.free_energies) {
    textio::print_reading("Reading free energies from ", inputs.free_energies->path);
    const std::vector<double> values = read_reals(*inputs.free_energies);
    if (values.size() != static_cast<std::size_t>(L)) {
      throw RunTimeError("holds " + std::to_string(values.size()) + " values, expected L = " + std::to_string(L),
                         inputs.free_energies->path);
    }
    provided_f_l.emplace(L);
    std::copy(values.begin(), values.end(), provided_f_l->data());
  }

  // Stays empty without an observable file; the loop over targets uses it only under the same
  // condition.
  Array2<double> a_kn;
  if (inputs.observable) {
    const std::vector<double> observable = read_reals(*inputs.observable);
    expect_snapshots(observable.size(), K, N, *inputs.observable);
    a_kn = as_kn(observable, K, N);
  }

  result.histograms = energy_histograms(u_kn, l_kn, L);
  result.k = K;
  result.n = N;
  result.l = L;
  result.beta_l = beta_values;
  vorpel_setthreadsfromenvironment();  // VORPEL_THREADS (default every core); no result depends on it

  textio::print_text("Constructing histogram counts...");
  // Armed before the initialise call, so that a failure inside it is covered too; the guard
  // finalises only if the engine reports itself live.
  guard.arm();
  if (provided_f_l) {
    vorpel_initialize(u_kn, beta, l_kn, provided_f_l->view());
  } else {
    vorpel_initialize(u_kn, beta, l_kn);
  }
  result.provided_f_l = provided_f_l.has_value();
  result.convergence = vorpel_convergence();
  // Sized first, because the view on the next line refers to this storage and does not allocate.
  result.f_l.assign(static_cast<std::size_t>(L), 0.0);
  vorpel_getdimensionlessfreeenergies(View1<double>(result.f_l.data(), L));

  if (inputs.observable) {
    textio::print_reading("Reading observable from ", inputs.observable->path);
  } else {
    skip(result, skip_expectation);
  }
  if (options.targets.empty()) skip(result, skip_targets);

  for (const Target& target : options.targets) {
    // One target prints exactly the driver's block; several are told apart by a line naming each.
    if (options.targets.size() > 1 || target.temperature) {
      textio::ListLine line;
      if (target.temperature) line << "Target temperature = " << *target.temperature << ", beta = " << target.beta;
      else line << "Target beta = " << target.beta;
      textio::emit(line.str());
    }
    // This reference holds for the current pass only: the next emplace_back may move the vector's
    // elements.
    TargetResult& at = result.targets.emplace_back();
    at.target = target;
    if (inputs.observable) {
      textio::print_text("Computing expectation and uncertainty of an observable...");
      double A = 0.0;
      double dA = 0.0;
      vorpel_computeexpectation(target.beta, a_kn, A, dA);
      textio::print_expectation(A, dA);
      at.A = A;
      at.dA = dA;
    }
    if (inputs.state_index) {
      textio::print_text("Computing potential of mean force...");
      Array1<double> f_i(result.nbins);
      Array1<double> df_i(result.nbins);
      vorpel_computepmf(target.beta, psi_kn, result.nbins, f_i, df_i);
      const auto bins = static_cast<std::size_t>(result.nbins);
      textio::print_pmf_table({f_i.data(), bins}, {df_i.data(), bins});
      // Copied out because f_i and df_i are local to this pass.
      at.f_i.assign(f_i.data(), f_i.data() + bins);
      at.df_i.assign(df_i.data(), df_i.data() + bins);
    }
  }

  textio::print_text("Cleaning up...");
  // Disarmed before finalising, so that an error thrown by the call below does not make the guard
  // finalise a second time.
  guard.disarm();
  vorpel_finalize();
  textio::print_text("Done.");
  // Taken last, so that the report includes the closing lines.
  result.report = capture.text();
  return result;
}

}  // namespace vorpel::cli
