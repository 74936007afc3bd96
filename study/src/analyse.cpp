#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "health.hpp"
#include "ladder.hpp"
#include "layout.hpp"
#include "numbers.hpp"
#include "run_problems.hpp"
#include "textio/error.hpp"
#include "textio/npy.hpp"
#include "textio/output.hpp"
#include "textio/reader.hpp"
#include "textio/render.hpp"
#include "textio/report.hpp"
#include "vorpel/cli/analysis.hpp"

namespace vorpel::cli {
namespace {

using textio::RunTimeError;

constexpr std::int32_t plot_energy_bins = 60;

const char* const skip_pmf =
    "the potential of mean force: no state-index file (--state-index FILE, or psi_state.dat in --data DIR)";
const char* const skip_expectation =
    "the expectation: no observable file (--observable FILE, or end-to-end-dist.dat in --data DIR)";
const char* const skip_pmf_asked = "the potential of mean force: --no-state-index";
const char* const skip_expectation_asked = "the expectation: --no-observable";
const char* const skip_targets =
    "the expectation and the potential of mean force: no target (--target-beta or --target-temperature)";

void skip(Analysis& result, const char* what) {
  textio::print_text(std::string("Skipping ") + what + ".");
  result.skipped.emplace_back(what);
}

// Whole files whose size comes from the data: every value up to the end of the file is read, straight
// into the storage the analysis uses.
// A .npy file (known by its first bytes, whatever its name) brings its shape; text may be gzip-compressed.
template <class T>
InputArray<T> read_whole(const InputFile& file, const textio::ReadSettings& settings) {
  if (textio::is_npy_file(file.path)) {
    textio::NpyArray<T> array = textio::read_npy_file<T>(file.path, settings);
    auto values = std::make_shared<textio::Values<T>>(std::move(array.values));
    return {values->span(), file.path, values, array.rows};
  }
  auto values = std::make_shared<textio::Values<T>>(textio::read_all_file<T>(file.path, settings));
  return {values->span(), file.path, values, std::nullopt};
}

template <class T>
std::int32_t count_of(const InputArray<T>& input) {
  if (input.values.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw RunTimeError("holds " + std::to_string(input.values.size()) + " values, more than 2147483647", input.source);
  }
  return static_cast<std::int32_t>(input.values.size());
}

// Inverse temperatures and free energies are one value per temperature.
template <class T>
void expect_one_dimensional(const InputArray<T>& input) {
  if (input.rows) {
    throw RunTimeError("is a two-dimensional array with " + std::to_string(*input.rows) +
                           " rows: give one value per temperature as a one-dimensional array",
                       input.source);
  }
}

// An array whose rows are replicas must have K of them, or its values would be taken in the wrong places.
template <class T>
void expect_rows(const InputArray<T>& input, std::int32_t K) {
  if (input.rows && *input.rows != K) {
    const std::size_t columns = *input.rows == 0 ? 0 : input.values.size() / static_cast<std::size_t>(*input.rows);
    const std::string hint = columns == static_cast<std::size_t>(K) ? " (transposed? save it as [K, N])" : "";
    throw RunTimeError("is a [" + std::to_string(*input.rows) + ", " + std::to_string(columns) +
                           "] array (replica, snapshot), but the run has K = " + std::to_string(K) + " replicas" + hint,
                       input.source);
  }
}

// The index range check, with a word for indices counted from 0 (as NumPy counts): when the only fault
// is a 0 and one more in every index stays within `top`, adding 1 may be all that is wrong.
void check_counted_from_one(View1<const std::int32_t> indices, std::int32_t highest, std::int32_t top, const char* what,
                            const std::string& source) {
  try {
    check_index_range(indices, 1, highest, what, source);
  } catch (const RunTimeError& error) {
    std::int32_t low = indices(1), high = indices(1);
    for (std::int32_t i = 1; i <= indices.extent(); ++i) {
      low = std::min(low, indices(i));
      high = std::max(high, indices(i));
    }
    if (low != 0 || high >= top) throw;
    throw RunTimeError(error.message() + ": indices count from 1 (these run from 0 to " + std::to_string(high) +
                           ": if they count from 0, add 1 to every one)",
                       error.path(), error.where());
  }
}

// Per-snapshot arrays must match the energies exactly: a surplus means a file of another run.
template <class T>
View2<const T> as_kn(const InputArray<T>& input, std::int32_t K, std::int32_t N) {
  expect_rows(input, K);
  const std::size_t expected = static_cast<std::size_t>(K) * static_cast<std::size_t>(N);
  if (input.values.size() != expected) {
    throw RunTimeError("holds " + std::to_string(input.values.size()) +
                           " values, expected K*N = " + std::to_string(expected) + " (K = " + std::to_string(K) +
                           ", N = " + std::to_string(N) + " from the energies)",
                       input.source);
  }
  return View2<const T>(input.values.data(), K, N);  // storage order is the arrays' order
}

EnergyHistograms energy_histograms(View2<const double> u_kn, View2<const std::int32_t> l_kn, std::int32_t L) {
  EnergyHistograms h;
  h.count_lm = Array2<double>(L, plot_energy_bins);
  const auto [lowest, highest] = std::minmax_element(u_kn.data(), u_kn.data() + u_kn.size());
  if (lowest == u_kn.data() + u_kn.size()) return h;
  h.lowest = *lowest;
  h.width = (*highest - *lowest) / plot_energy_bins;
  for (std::size_t j = 0; j < u_kn.size(); ++j) {
    std::int32_t m = 1;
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

// --threads, else VORPEL_THREADS (default every core); no result depends on the count.
void use_threads(const Options& options) {
  if (options.threads) {
    vorpel_setthreads(*options.threads);
  } else {
    vorpel_setthreadsfromenvironment();
  }
}

void check_finite(const InputArray<double>& input, const char* what) {
  vorpel::check_finite(View1<const double>(input.values.data(), static_cast<std::int32_t>(input.values.size())), what,
                       input.source);
}

// The largest index, the item of its first occurrence, and the largest index below it (0 if none),
// from blocks scanned apart.
struct Largest {
  std::int32_t value = std::numeric_limits<std::int32_t>::min();
  std::size_t item = 0;  // 1-based
  std::int32_t next = 0;
};

Largest largest_index(std::span<const std::int32_t> states) {
  constexpr std::int64_t grain = 1 << 18;
  std::vector<Largest> block_largest(states.size() / grain + 1);
  const std::int32_t blocks = scan_blocks(
      static_cast<std::int64_t>(states.size()), grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
        Largest b;
        for (auto j = static_cast<std::size_t>(first); j <= static_cast<std::size_t>(last); ++j) {
          const std::int32_t state = states[j - 1];
          if (state > b.value) {
            if (b.item != 0) b.next = std::max(b.next, b.value);
            b.value = state;
            b.item = j;
          } else if (state < b.value && state > b.next) {
            b.next = state;
          }
        }
        block_largest[static_cast<std::size_t>(block - 1)] = b;
      });
  Largest all;
  for (std::int32_t block = 0; block < blocks; ++block) {
    const Largest& b = block_largest[static_cast<std::size_t>(block)];
    if (b.value > all.value) {
      if (all.item != 0) all.next = std::max(all.next, all.value);
      all.value = b.value;
      all.item = b.item;
      all.next = std::max(all.next, b.next);
    } else {
      all.next = std::max(all.next, b.value < all.value ? b.value : b.next);
    }
  }
  return all;
}

// Without --state-bins the largest state index is the number of bins. A stray value far above the
// others (or above the number of snapshots, which cannot fill that many bins) would make millions of
// empty bins, so it is refused with the item that carries it.
void check_default_state_bins(const Largest& top, std::int64_t snapshots, const std::string& source) {
  const std::int64_t largest = top.value;
  const std::int64_t next = top.next;
  const bool far_above = largest > 1000 && largest > 10 * next;
  if (largest <= snapshots && !far_above) return;
  const std::string why = far_above ? "far above the other indices (the next largest is " + std::to_string(next) + ")"
                                    : "more than the K*N = " + std::to_string(snapshots) + " snapshots";
  throw RunTimeError("State index " + std::to_string(largest) + " of item " + std::to_string(top.item) +
                         " would make " + std::to_string(largest) +
                         " state bins (without --state-bins, the largest index), " + why +
                         ": a stray value? --state-bins NBINS sets the number of bins",
                     source);
}

// The engine's lines for a single temperature, whose f_1 = 0 needs no iteration (the iteration
// would run to its limit and report that it did not converge).
void initialize_one_temperature(View2<const double> u_kn, View1<const double> beta, View2<const std::int32_t> l_kn) {
  const double zero = 0.0;
  std::string lines;
  {
    textio::ScopedCapture engine;
    vorpel_initialize(u_kn, beta, l_kn, View1<const double>(&zero, 1));
    lines = engine.text();
  }
  const std::string bypass = " Bypassing computation of dimensionless free energies to use provided f_l.\n 0.\n";
  if (const std::size_t at = lines.find(bypass); at != std::string::npos) {
    lines.replace(at, bypass.size(),
                  " Computing dimensionless free energies...\n Converged: a single temperature has f_1 = 0 "
                  "exactly.\n f_l = \n 0.\n");
  }
  textio::emit(lines);
}

// The first bin with the smallest finite F_i (F_i is shifted so that it is 0), or nbins if none.
std::size_t lowest_bin(const std::vector<double>& f_i) {
  std::size_t lowest = f_i.size();
  for (std::size_t i = 0; i < f_i.size(); ++i) {
    if (std::isfinite(f_i[i]) && (lowest == f_i.size() || f_i[i] < f_i[lowest])) lowest = i;
  }
  return lowest;
}

// The uncertainty of F_i - F_lowest to first order, the two bins' errors taken as independent:
// sqrt(dF_i^2 + dF_lowest^2), 0 for the lowest bin. (The normalised probabilities of two bins are
// slightly anticorrelated, so this is a slight underestimate; the bootstrap gives the full spread.)
std::vector<double> relative_to_lowest(const std::vector<double>& f_i, const std::vector<double>& df_i) {
  const std::size_t low = lowest_bin(f_i);
  std::vector<double> out(f_i.size(), std::numeric_limits<double>::quiet_NaN());
  if (low == f_i.size()) return out;
  for (std::size_t i = 0; i < f_i.size(); ++i) {
    out[i] = i == low ? 0.0 : std::sqrt(df_i[i] * df_i[i] + df_i[low] * df_i[low]);
  }
  return out;
}

// The bootstrap of every result (--bootstrap), printed after the targets.
void run_bootstrap_of(const Options& options, Analysis& result, View2<const double> u_kn, View1<const double> beta,
                      View2<const std::int32_t> l_kn, std::optional<View1<const double>> provided_f_l,
                      std::optional<View2<const std::int32_t>> psi_kn, std::optional<View2<const double>> a_kn,
                      bool uncertain, ProgressDisplay* progress) {
  BootstrapInput input{u_kn, beta, l_kn, provided_f_l, psi_kn, result.nbins, a_kn, {}, vorpel_estimator()};
  for (const TargetResult& t : result.targets) input.target_beta.push_back(t.target.beta);
  // A stage of its own on the display, with a bar over the replicates.
  std::function<void(double)> done;
  if (progress) {
    progress->stage("bootstrap: " + std::to_string(*options.bootstrap) + " replicates");
    done = [progress](double fraction) { progress->fraction(fraction); };
  }
  const std::uint64_t seed = options.seed.value_or(1);
  const Bootstrap b = run_bootstrap(input, *options.bootstrap, seed, vorpel_threads(), done);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto error = [&](const auto& value) { return uncertain ? nan : bootstrap_error(b, value); };

  BootstrapSettings& settings = result.bootstrap.emplace();
  settings.replicates = *options.bootstrap;
  settings.seed = seed;
  settings.block_k = b.block_k;
  for (std::size_t l = 0; l < result.f_l.size(); ++l) {
    // f_1 is 0 in every replicate, so its error is 0 whatever else is uncertain.
    settings.df_l.push_back(l == 0 ? 0.0 : error([l](const BootstrapReplicate& r) { return r.f_l[l]; }));
  }
  textio::emit((textio::ListLine() << "Bootstrap of " << settings.replicates << " replicates, seed "
                                   << std::to_string(seed) + ", walkers' block lengths:")
                   .str());
  textio::ListLine blocks;
  for (const std::int32_t block : b.block_k) blocks << block;
  textio::emit(blocks.str());
  textio::print_text("Bootstrap df_l = ");
  textio::emit(textio::ListLine().reals(settings.df_l).str());
  for (std::size_t t = 0; t < result.targets.size(); ++t) {
    TargetResult& at = result.targets[t];
    TargetBootstrap& e = at.bootstrap.emplace();
    e.dA = a_kn ? error([t](const BootstrapReplicate& r) { return r.targets[t].A; }) : nan;
    e.energy = error([t](const BootstrapReplicate& r) { return r.targets[t].energy; });
    e.heat_capacity = error([t](const BootstrapReplicate& r) { return r.targets[t].heat_capacity; });
    e.free_energy = error([t](const BootstrapReplicate& r) { return r.targets[t].free_energy; });
    const std::size_t low = lowest_bin(at.f_i);
    for (std::int32_t i = 0; psi_kn && i < result.nbins; ++i) {
      const auto j = static_cast<std::size_t>(i);
      e.df_i.push_back(error([t, j](const BootstrapReplicate& r) { return r.targets[t].f_i[j]; }));
      e.df_i_lowest.push_back(low == at.f_i.size() ? nan : error([t, j, low](const BootstrapReplicate& r) {
        return r.targets[t].f_i[j] - r.targets[t].f_i[low];
      }));
    }
    textio::ListLine head;
    if (at.target.temperature)
      head << "Bootstrap at temperature " << *at.target.temperature;
    else
      head << "Bootstrap at beta " << at.target.beta;
    head << ": d<U> = " << e.energy << ", d(Cv/kB) = " << e.heat_capacity << ", df = " << e.free_energy;
    if (a_kn) head << ", dA = " << e.dA;
    textio::emit(head.str());
    if (psi_kn) {
      textio::print_text("Bootstrap dF_i = ");
      textio::emit(textio::ListLine().reals(e.df_i).str());
      textio::print_text("Bootstrap dF_i relative to the lowest bin = ");
      textio::emit(textio::ListLine().reals(e.df_i_lowest).str());
    }
  }

  // The heat-capacity peak of every replicate's range, for its errors.
  for (std::int32_t range = 1;; ++range) {
    std::vector<std::size_t> members;
    for (std::size_t t = 0; t < result.targets.size(); ++t) {
      if (result.targets[t].target.range == range) members.push_back(t);
    }
    if (members.empty()) break;
    std::vector<Peak> peaks;
    for (const BootstrapReplicate& r : b.replicates) {
      std::vector<double> x, y;
      for (const std::size_t t : members) {
        const Target& target = result.targets[t].target;
        x.push_back(target.temperature ? *target.temperature : target.beta);
        y.push_back(r.targets[t].heat_capacity);
      }
      peaks.push_back(find_peak(x, y));
    }
    const auto sd = [&](double Peak::*field) {
      const auto count = static_cast<double>(peaks.size());
      double sum = 0.0;
      for (const Peak& p : peaks) sum = sum + p.*field;
      const double mean = sum / count;
      double ss = 0.0;
      for (const Peak& p : peaks) ss = ss + (p.*field - mean) * (p.*field - mean);
      return uncertain ? nan : std::sqrt(ss / (count - 1.0));
    };
    Peak spread;
    spread.location = sd(&Peak::location);
    spread.height = sd(&Peak::height);
    spread.fwhm = sd(&Peak::fwhm);
    result.ranges.push_back({range, members.front(), members.size(), false, {}, spread});
  }
}

// The maximum of C_v/k_B over every range of targets, with the bootstrap's errors where it ran.
void heat_capacity_peaks(const Options& options, Analysis& result) {
  for (std::int32_t range = 1;; ++range) {
    std::vector<double> x, y;
    std::size_t first = result.targets.size();
    bool temperature = false;
    for (std::size_t t = 0; t < result.targets.size(); ++t) {
      const Target& target = result.targets[t].target;
      if (target.range != range) continue;
      first = std::min(first, t);
      temperature = target.temperature.has_value();
      x.push_back(temperature ? *target.temperature : target.beta);
      y.push_back(result.targets[t].thermo.heat_capacity.value);
    }
    if (x.empty()) break;
    RangeResult* r = nullptr;
    for (RangeResult& existing : result.ranges) {
      if (existing.range == range) r = &existing;
    }
    if (r == nullptr) r = &result.ranges.emplace_back(RangeResult{range, first, x.size(), temperature, {}, {}});
    r->temperature = temperature;
    r->peak = find_peak(x, y);
    (void)options;
    const Peak& p = r->peak;
    textio::ListLine line;
    line << "Heat capacity over range " << range << ": Cv/kB is largest at " << (temperature ? "T = " : "beta = ")
         << p.location << ", height " << p.height << ", FWHM " << p.fwhm;
    textio::emit(line.str());
    if (r->peak_error) {
      textio::emit((textio::ListLine() << "Bootstrap errors of the peak: location " << r->peak_error->location
                                       << ", height " << r->peak_error->height << ", FWHM " << r->peak_error->fwhm)
                       .str());
    }
    if (!p.inside) {
      textio::print_text("The largest Cv/kB lies at an end of the range: no peak inside it (widen the range).");
    } else if (std::isnan(p.fwhm)) {
      textio::print_text("Cv/kB stays above half its height on one side: the peak is wider than the range.");
    }
  }
}

// The number of state bins (--state-bins, else the largest index) of the state indices psi_kn (of
// `input`, as_kn), checked.
std::int32_t check_state_indices(const InputArray<std::int32_t>& input, View2<const std::int32_t> psi_kn,
                                 const Options& options) {
  std::int32_t nbins = 0;
  if (options.state_bins) {
    nbins = *options.state_bins;
  } else {
    const Largest top = largest_index(input.values);
    if (options.state_range) {
      // The range is divided into the bins the indices were made with, which the largest index present
      // need not be: an empty last bin would shift every bin's coordinate.
      throw RunTimeError(
          "needs --state-bins NBINS, the number of bins the range was divided into (the largest "
          "state index present, " +
              std::to_string(top.value) + ", need not be that number)",
          "--state-range");
    }
    check_default_state_bins(top, static_cast<std::int64_t>(psi_kn.size()), input.source);
    nbins = std::max(1, top.value);
  }
  // Without --state-bins the bins grow with the indices: 1..36 is as good as 0..35.
  const std::int32_t top = options.state_bins ? nbins : std::numeric_limits<std::int32_t>::max();
  check_counted_from_one(psi_kn.flat(), nbins, top, "State index", input.source);
  return nbins;
}

View2<const double> check_observable(const InputArray<double>& input, std::int32_t K, std::int32_t N) {
  const View2<const double> a_kn = as_kn(input, K, N);
  check_finite(input, "Observable");
  return a_kn;
}

// The settings of every input read: on the engine's threads, which so are up when the checks and the
// set-up start.
textio::ReadSettings input_settings(std::int32_t threads) {
  textio::ReadSettings settings = vorpel_readsettings(threads);
  settings.annotated = true;  // '#' comments, a header line of names, faults with their line and field
  return settings;
}

// The inputs of a run that needs the state indices and the observable only from the engine's set-up
// on, and the energies and temperature indices only up to it (the driver's report). The first two are
// read on a thread of their own while the others are checked and the engine sets up; wait() gives
// them, or the failure of the first of the two reads that failed: the failure reading them in turn,
// before any check, would have given. Each array is freed on a thread of its own once nothing needs
// it, rather than at exit: unmapping 10^7 values takes milliseconds the estimators need not wait for.
class ReportInputs {
 public:
  // `first` holds the other inputs, read already.
  ReportInputs(const Inputs& inputs, const textio::ReadSettings& settings, RunData& first)
      : state_index_(inputs.state_index), observable_(inputs.observable), settings_(settings), first_(first) {
    frees_.reserve(3);
    try {
      thread_ = std::thread([this] { read(); });
    } catch (const std::system_error&) {
      read();  // no thread to be had: read them now
    }
  }
  ReportInputs(const ReportInputs&) = delete;
  ReportInputs& operator=(const ReportInputs&) = delete;
  ~ReportInputs() {
    if (thread_.joinable()) thread_.join();
    for (std::thread& free : frees_) free.join();
  }

  // Nothing reads the energies and the temperature indices any more.
  void release_energies() {
    free_aside(first_.u_kn);
    free_aside(first_.l_kn);
  }
  // Nothing reads the observable any more.
  void release_observable() {
    if (a_kn) free_aside(*a_kn);
  }

  void wait() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
  }

  const std::optional<InputFile>& state_index() const { return state_index_; }
  const std::optional<InputFile>& observable() const { return observable_; }

  // The analysis has reached the place of the two arrays' checks, with K replicas of N snapshots: a
  // failure of what follows comes after theirs.
  void checks_due(std::int32_t K, std::int32_t N) {
    K_ = K;
    N_ = N;
  }

  struct Checked {
    View2<const std::int32_t> psi_kn;
    std::int32_t nbins = 0;
    View2<const double> a_kn;
  };
  // Waits for the reads and checks the arrays, in the order of the reads.
  Checked check(const Options& options) {
    wait();
    checked_ = true;
    Checked arrays;
    if (psi_kn) {
      arrays.psi_kn = as_kn(*psi_kn, K_, N_);
      arrays.nbins = check_state_indices(*psi_kn, arrays.psi_kn, options);
    }
    if (a_kn) arrays.a_kn = check_observable(*a_kn, K_, N_);
    return arrays;
  }

  // After a failure of the analysis: the reads' own failure comes first, then that of their checks if
  // the analysis had passed their place.
  void settle(const Options& options) {
    wait();
    if (K_ != 0 && !checked_) check(options);
  }

  std::optional<InputArray<std::int32_t>> psi_kn;
  std::optional<InputArray<double>> a_kn;

 private:
  void read() {
    try {
      if (state_index_) psi_kn = read_whole<std::int32_t>(*state_index_, settings_);
      if (observable_) a_kn = read_whole<double>(*observable_, settings_);
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  template <class T>
  void free_aside(InputArray<T>& input) {
    input.values = {};
    std::shared_ptr<const void> owner = std::move(input.owner);
    try {
      frees_.emplace_back([owner = std::move(owner)]() mutable { owner.reset(); });
    } catch (const std::system_error&) {  // no thread: the array was freed here, with the task that held it
    }
  }

  std::optional<InputFile> state_index_;
  std::optional<InputFile> observable_;
  textio::ReadSettings settings_;
  RunData& first_;
  std::vector<std::thread> frees_;
  std::exception_ptr error_;
  std::int32_t K_ = 0;  // set by checks_due
  std::int32_t N_ = 0;
  bool checked_ = false;
  std::thread thread_;
};

// Only the driver's report prints so little; a range also prints its heat-capacity peak.
bool computes_everything(const Options& options, Extent extent) {
  return extent == Extent::everything || !driver_invocation(options) ||
         std::any_of(options.targets.begin(), options.targets.end(),
                     [](const Target& target) { return target.range != 0; });
}

}  // namespace

RunData read_run_data(const Inputs& inputs, std::int32_t threads, ProgressDisplay* progress) {
  const textio::ReadSettings settings = input_settings(threads);
  RunData data;
  // Each file is a stage of the display, with a bar as its chunks are parsed.
  const auto reading = [&](const InputFile& file) {
    textio::ReadSettings each = settings;
    if (progress) {
      progress->stage("reading " + file.path);
      each.progress = [progress](double done) { progress->fraction(done); };
    }
    return each;
  };
  data.beta_l = read_whole<double>(inputs.beta, reading(inputs.beta));
  data.u_kn = read_whole<double>(inputs.energies, reading(inputs.energies));
  data.l_kn = read_whole<std::int32_t>(inputs.temp_index, reading(inputs.temp_index));
  if (inputs.state_index) data.psi_kn = read_whole<std::int32_t>(*inputs.state_index, reading(*inputs.state_index));
  if (inputs.free_energies) data.f_l = read_whole<double>(*inputs.free_energies, reading(*inputs.free_energies));
  if (inputs.observable) data.a_kn = read_whole<double>(*inputs.observable, reading(*inputs.observable));
  return data;
}

namespace {

// analyse, with the state indices and the observable from `late` when given (their reads still running).
Analysis analyse_run(const Options& options, const RunData& data, ReportInputs* late, ProgressDisplay* progress,
                     const std::function<void(std::string_view line)>& echo, Extent extent) {
  use_threads(options);  // the checks take the same count
  const bool everything = computes_everything(options, extent);
  const std::optional<InputArray<std::int32_t>>& psi_input = late ? late->psi_kn : data.psi_kn;
  const std::optional<InputArray<double>>& a_input = late ? late->a_kn : data.a_kn;
  const bool has_psi = late ? late->state_index().has_value() : data.psi_kn.has_value();
  const bool has_a = late ? late->observable().has_value() : data.a_kn.has_value();
  const auto at_stage = [progress](const std::string& name) {
    if (progress) progress->stage(name);
  };
  at_stage("checking the inputs");
  // The engine's long loops (bin inefficiencies, expectations, potentials of mean force) draw a bar;
  // the hook is gone again before the display may be.
  struct FractionHook {
    explicit FractionHook(ProgressDisplay* progress) {
      if (!progress) return;
      vorpel_setprogressfraction(
          [progress](std::string_view part, double done) { progress->fraction(done, std::string(part)); });
    }
    ~FractionHook() {
      try {
        vorpel_setprogressfraction({});
      } catch (...) {  // only an overlapping entry refuses, and none runs here
      }
    }
  } fraction_hook(progress);
  Analysis result;
  textio::ScopedCapture capture(echo);
  SetUpGuard guard;

  result.units = units_of(options);
  result.kb = boltzmann_constant(options);
  // A run the driver could have made prints its bytes; every other one says what its numbers mean.
  if (!driver_invocation(options)) {
    const std::string units = units_name(result.units);
    textio::ListLine line;
    if (result.units == Units::kT) {
      line << "Energies in kT (reduced, as are the temperatures), kB = " << result.kb;
    } else {
      line << "Energies in " + units + ", kB = " << result.kb << units.substr(0, units.find('/')) + "/(mol K)";
    }
    if (options.kb) line << " (--kb)";
    textio::emit(line.str());
  }

  // Every array is checked before the engine starts, so bad data cost no engine time; the lines still
  // come in the driver's order (the observable's after the set-up).
  detail::check_targets_are_not_temperatures(options);
  const bool given_as_temperatures = options.temperature_file.has_value();
  textio::print_reading(given_as_temperatures ? "Reading temperatures from " : "Reading inverse temperatures from ",
                        data.beta_l.source);
  expect_one_dimensional(data.beta_l);
  std::vector<double> converted;  // the inverse temperatures of --temperatures
  if (given_as_temperatures) {
    converted = detail::betas_of_temperatures(data.beta_l.values, result.kb, data.beta_l.source);
  }
  const std::span<const double> beta_values =
      given_as_temperatures ? std::span<const double>(converted) : data.beta_l.values;
  if (beta_values.empty()) {
    throw RunTimeError(given_as_temperatures ? "holds no temperatures" : "holds no inverse temperatures",
                       data.beta_l.source);
  }
  for (std::size_t j = 0; j < beta_values.size(); ++j) {
    if (!std::isfinite(beta_values[j]) || !(beta_values[j] > 0.0)) {
      throw RunTimeError("inverse temperature of item " + std::to_string(j + 1) +
                             " is not a positive finite number: " + textio::free_real(beta_values[j]),
                         data.beta_l.source);
    }
  }
  if (!given_as_temperatures) detail::check_betas_are_not_temperatures(beta_values, options, data.beta_l.source);
  const std::int32_t L = count_of(data.beta_l);
  const std::int32_t K = options.replicas.value_or(L * options.walkers_per_temperature.value_or(1));
  if (K < 1) throw RunTimeError("\"" + std::to_string(K) + "\" is not a positive integer", "--replicas");
  const View1<const double> beta(beta_values.data(), L);

  textio::print_reading("Reading energies from ", data.u_kn.source);
  const std::int32_t count = count_of(data.u_kn);
  if (count == 0) throw RunTimeError("holds no energies", data.u_kn.source);
  expect_rows(data.u_kn, K);
  if (count % K != 0) {
    throw RunTimeError("holds " + std::to_string(count) +
                           " values, not a whole number of snapshots of K = " + std::to_string(K) + " replicas",
                       data.u_kn.source);
  }
  const std::int32_t N = count / K;
  View2<const double> u_kn = as_kn(data.u_kn, K, N);
  check_energies(u_kn, data.u_kn.source);

  textio::print_reading("Reading temperature indices from ", data.l_kn.source);
  View2<const std::int32_t> l_kn = as_kn(data.l_kn, K, N);
  check_counted_from_one(l_kn.flat(), L, L, "Temperature index", data.l_kn.source);
  if (!options.not_replica_exchange) {
    detail::check_replica_exchange(l_kn, L, options.walkers_per_temperature, data.l_kn.source);
    if (L >= 2 && detail::temperature_sorted(l_kn)) {
      result.warnings.emplace_back(
          data.l_kn.source +
          ": every replica keeps one temperature for the whole run, as in temperature-sorted series (one per "
          "temperature, as exchange runs that swap coordinates store them). The time correlation of such a "
          "series is not that of a walker, so the uncertainties are wrong unless these are independent runs at "
          "fixed temperatures (then say so with --not-replica-exchange). For a replica-exchange run give each "
          "walker's own series: its energies, observable and state indices, and the index of the temperature it "
          "had at every snapshot");
    }
  }

  View2<const std::int32_t> psi_kn;
  View2<const double> a_kn;
  if (has_psi) {
    textio::print_reading("Reading state indices from ", late ? late->state_index()->path : psi_input->source);
    if (!late) {
      psi_kn = as_kn(*psi_input, K, N);
      result.nbins = check_state_indices(*psi_input, psi_kn, options);
    }
  } else {
    skip(result, options.no_state_index ? skip_pmf_asked : skip_pmf);
  }
  if (late) late->checks_due(K, N);

  std::optional<View1<const double>> provided_f_l;
  if (data.f_l) {
    textio::print_reading("Reading free energies from ", data.f_l->source);
    expect_one_dimensional(*data.f_l);
    if (data.f_l->values.size() != static_cast<std::size_t>(L)) {
      throw RunTimeError(
          "holds " + std::to_string(data.f_l->values.size()) + " values, expected L = " + std::to_string(L),
          data.f_l->source);
    }
    check_finite(*data.f_l, "Free energy");
    provided_f_l.emplace(data.f_l->values.data(), L);
  }

  if (has_a && !late) a_kn = check_observable(*a_input, K, N);

  // The run's health, of the whole run as given; then the discard, the first snapshots of every walker
  // (the first K values of each array per snapshot, in storage order).
  // The report alone needs no discard search, only what its warnings come from.
  result.health = compute_run_health(u_kn, l_kn, L, vorpel_threads(), everything);
  for (std::int32_t l = 1; l <= result.health.overlap.extent(); ++l) {
    if (result.health.overlap(l) >= poor_overlap) continue;  // NaN (an unvisited temperature) warns too
    result.warnings.push_back("the energy distributions of temperatures " + std::to_string(l) + " and " +
                              std::to_string(l + 1) + " overlap by " + detail::shortest(result.health.overlap(l)) +
                              ", below " + detail::shortest(poor_overlap) +
                              ": exchanges between them are rare and their free-energy difference rests on few "
                              "samples (a temperature between them would help)");
  }
  if (std::string warning = detail::ladder_units_warning(u_kn, l_kn, beta, options); !warning.empty()) {
    result.warnings.push_back(std::move(warning));
  }
  for (std::string& warning : detail::stuck_walker_warnings(result.health, u_kn, l_kn, L, units_name(result.units))) {
    result.warnings.push_back(std::move(warning));
  }
  if (options.discard) {
    result.discarded = options.discard->automatic ? result.health.suggested_discard : options.discard->snapshots;
    if (result.discarded >= N) {
      throw RunTimeError("discards " + std::to_string(result.discarded) +
                             " snapshots of every walker, leaving none of N = " + std::to_string(N),
                         "--discard");
    }
  }
  const std::int32_t drop = result.discarded;
  const auto tail = [&](auto view) {
    return decltype(view)(view.data() + static_cast<std::ptrdiff_t>(K) * drop, K, N - drop);
  };
  if (drop > 0) {
    u_kn = tail(u_kn);
    l_kn = tail(l_kn);
    if (has_psi) psi_kn = tail(psi_kn);
    if (has_a) a_kn = tail(a_kn);
  }
  const bool driver_report = driver_invocation(options);
  if (!driver_report) detail::print_health(result.health, drop, options.discard && options.discard->automatic);
  if (has_psi && everything) {
    result.bin_visits = compute_bin_visits(psi_kn, result.nbins, vorpel_threads());
    if (!driver_report) detail::print_bin_visits(result.bin_visits);
  }

  if (everything) result.histograms = energy_histograms(u_kn, l_kn, L);
  result.k = K;
  result.n = N - drop;
  result.l = L;
  result.beta_l.assign(beta_values.begin(), beta_values.end());

  at_stage("solving the free energies (K = " + std::to_string(K) + ", N = " + std::to_string(N) +
           ", L = " + std::to_string(L) + ")");
  textio::print_text("Constructing histogram counts...");
  guard.arm();
  if (provided_f_l) {
    vorpel_initialize(u_kn, beta, l_kn, *provided_f_l);
  } else if (L == 1) {
    initialize_one_temperature(u_kn, beta, l_kn);
  } else {
    vorpel_initialize(u_kn, beta, l_kn);
  }
  if (late) {
    const ReportInputs::Checked checked = late->check(options);
    psi_kn = checked.psi_kn;
    result.nbins = checked.nbins;
    a_kn = checked.a_kn;
    late->release_energies();  // the engine holds their bins; the report computes nothing else from them
    u_kn = {};
    l_kn = {};
  }
  result.provided_f_l = provided_f_l.has_value();
  result.convergence = vorpel_convergence();
  if (L == 1 && !provided_f_l) result.convergence = {true, 0, 0.0};
  if (!provided_f_l) {
    if (std::string warning = detail::convergence_warning(result.convergence); !warning.empty()) {
      result.warnings.push_back(std::move(warning));
    }
  }
  result.f_l.assign(static_cast<std::size_t>(L), 0.0);
  vorpel_getdimensionlessfreeenergies(View1<double>(result.f_l.data(), L));
  if (everything) {
    result.df_l.assign(static_cast<std::size_t>(L), 0.0);
    compute_free_energy_errors(l_kn, View1<double>(result.df_l.data(), L));
  }

  // The lag sums of a time correlation need N >= 3; with fewer snapshots an uncertainty would claim
  // uncorrelated samples (or none at all), so none is given.
  const bool uncertain = N - drop <= 2;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (uncertain) {
    result.warnings.emplace_back("N = " + std::to_string(N - drop) +
                                 " snapshots per replica are too few to estimate a time correlation (that needs "
                                 "N >= 3): the uncertainties are NaN");
    if (everything) std::fill(result.df_l.begin() + 1, result.df_l.end(), nan);  // f_1 = 0 by definition
  }
  if (!driver_report) {
    textio::print_text("df_l = ");
    textio::emit(textio::ListLine().reals(result.df_l).str());
  }

  if (has_a) {
    textio::print_reading("Reading observable from ", a_input->source);
  } else {
    skip(result, options.no_observable ? skip_expectation_asked : skip_expectation);
  }
  if (options.targets.empty()) skip(result, skip_targets);

  const auto [lowest_beta, highest_beta] = std::minmax_element(beta_values.begin(), beta_values.end());

  for (const Target& target : options.targets) {
    at_stage("target " + std::to_string(result.targets.size() + 1) + " of " + std::to_string(options.targets.size()) +
             (target.temperature
                  ? ": T = " + detail::shortest(*target.temperature) + (result.units == Units::kT ? "" : " K")
                  : ": beta = " + detail::shortest(target.beta)));
    // One target prints exactly the driver's block; several are told apart by a line naming each.
    if (options.targets.size() > 1 || target.temperature) {
      textio::ListLine line;
      if (target.temperature)
        line << "Target temperature = " << *target.temperature << ", beta = " << target.beta;
      else
        line << "Target beta = " << target.beta;
      textio::emit(line.str());
    }
    TargetResult& at = result.targets.emplace_back();
    at.target = target;
    at.extrapolated = target.beta < *lowest_beta || target.beta > *highest_beta;
    if (at.extrapolated) {
      std::string what = "target beta = " + detail::shortest(target.beta);
      std::string range = detail::shortest(*lowest_beta) + " to " + detail::shortest(*highest_beta);
      if (target.temperature) {
        const char* kelvin = result.units == Units::kT ? "" : " K";
        what = "target temperature " + detail::shortest(*target.temperature) + kelvin +
               " (beta = " + detail::shortest(target.beta) + ")";
        range = "temperatures " + detail::shortest(1.0 / (result.kb * *highest_beta)) + " to " +
                detail::shortest(1.0 / (result.kb * *lowest_beta)) + kelvin + " (betas " + range + ")";
      } else {
        range = "inverse temperatures " + range;
      }
      result.warnings.push_back(what + " lies outside the sampled " + range +
                                ": its results are extrapolated and may be far off (add a temperature near it "
                                "to the run, or choose a target inside the range)" +
                                detail::units_hint(target, *lowest_beta, *highest_beta, options));
    }
    if (has_a) {
      textio::print_text("Computing expectation and uncertainty of an observable...");
      double A = 0.0;
      double dA = 0.0;
      vorpel_computeexpectation(target.beta, a_kn, A, dA);
      if (late && &target == &options.targets.back()) {
        late->release_observable();
        a_kn = {};
      }
      if (uncertain) dA = nan;
      textio::print_expectation(A, dA);
      at.A = A;
      at.dA = dA;
    }
    if (has_psi) {
      textio::print_text("Computing potential of mean force...");
      Array1<double> f_i(result.nbins);
      Array1<double> df_i(result.nbins);
      vorpel_computepmf(target.beta, psi_kn, result.nbins, f_i, df_i);
      if (uncertain) std::fill(df_i.elements().begin(), df_i.elements().end(), nan);
      const auto bins = static_cast<std::size_t>(result.nbins);
      textio::print_pmf_table({f_i.data(), bins}, {df_i.data(), bins});
      at.f_i.assign(f_i.data(), f_i.data() + bins);
      at.df_i.assign(df_i.data(), df_i.data() + bins);
      at.df_i_lowest = relative_to_lowest(at.f_i, at.df_i);
      if (!driver_report) {
        textio::print_text("dF_i relative to the lowest bin = ");
        textio::emit(textio::ListLine().reals(at.df_i_lowest).str());
      }
    }
    if (!everything) continue;
    at.thermo = compute_thermodynamics(target.beta, u_kn, l_kn);
    if (uncertain) at.thermo.energy.error = at.thermo.heat_capacity.error = at.thermo.free_energy.error = nan;
    if (!driver_report) {
      const Thermodynamics& t = at.thermo;
      textio::emit((textio::ListLine() << "<U> = " << t.energy.value << ", d<U> = " << t.energy.error).str());
      textio::emit(
          (textio::ListLine() << "Cv/kB = " << t.heat_capacity.value << ", d(Cv/kB) = " << t.heat_capacity.error)
              .str());
      textio::emit(
          (textio::ListLine() << "f - f_1 = " << t.free_energy.value << ", df = " << t.free_energy.error).str());
    }
  }

  if (options.bootstrap)
    run_bootstrap_of(options, result, u_kn, beta, l_kn, provided_f_l, has_psi ? std::optional(psi_kn) : std::nullopt,
                     has_a ? std::optional(a_kn) : std::nullopt, uncertain, progress);
  if (everything) heat_capacity_peaks(options, result);

  textio::print_text("Cleaning up...");
  guard.disarm();
  vorpel_finalize();
  textio::print_text("Done.");
  result.report = capture.text();
  return result;
}

}  // namespace

Analysis analyse(const Options& options, const RunData& data, ProgressDisplay* progress,
                 const std::function<void(std::string_view line)>& echo, Extent extent) {
  return analyse_run(options, data, nullptr, progress, echo, extent);
}

Analysis run_analysis(const Options& options, const Inputs& inputs, ProgressDisplay* progress, Extent extent,
                      RunData* read) {
  use_threads(options);  // the reading takes the same count
  RunData data;
  Analysis result;
  // Where nothing before the set-up needs the state indices or the observable (the driver's report,
  // without a display of the stages; a driver-like run has no --free-energies, --discard or bootstrap),
  // they are read while the engine sets up, with the outcome, failures included, of reading them first;
  // and the arrays nothing needs any more are freed on the way.
  if (progress == nullptr && !computes_everything(options, extent) && (inputs.state_index || inputs.observable)) {
    Inputs first = inputs;
    first.state_index.reset();
    first.observable.reset();
    data = read_run_data(first, vorpel_threads());
    ReportInputs late(inputs, input_settings(vorpel_threads()), data);
    try {
      result = analyse_run(options, data, &late, nullptr, {}, extent);
    } catch (...) {
      late.settle(options);
      throw;
    }
    data.psi_kn = std::move(late.psi_kn);
    data.a_kn = std::move(late.a_kn);
  } else {
    data = read_run_data(inputs, vorpel_threads(), progress);
    result = analyse_run(options, data, nullptr, progress, {}, extent);
  }
  if (read) *read = std::move(data);
  result.inputs = inputs;
  return result;
}

}  // namespace vorpel::cli
