#pragma once
// The study's checks of its input arrays and the overlapped reading of a driver report's inputs.

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "textio/error.hpp"
#include "textio/npy.hpp"
#include "textio/reader.hpp"
#include "vorpel/study.hpp"

namespace vorpel::study::detail {

using textio::RunTimeError;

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

// The index range check (on `workers`), with a word for indices counted from 0 (as NumPy
// counts): when the only fault is a 0 and one more in every index stays within `top`, adding 1 may be
// all that is wrong.
void check_counted_from_one(View1<const std::int32_t> indices, std::int32_t highest, std::int32_t top, const char* what,
                            const std::string& source, const Workers& workers);

// The number of state bins (settings.state_bins, else the largest index) of the state indices psi_kn
// (of `input`, as_kn), checked.
std::int32_t check_state_indices(const InputArray<std::int32_t>& input, View2<const std::int32_t> psi_kn,
                                 const Settings& settings, const Workers& workers);

// The observable as a K by N view, its values checked finite.
View2<const double> check_observable(const InputArray<double>& input, std::int32_t K, std::int32_t N,
                                     const Workers& workers);

// Every value of `input` is finite.
void check_finite(const InputArray<double>& input, const char* what, const Workers& workers);

// The settings of every input read: on the pool that the checks and the set-up then borrow.
textio::ReadSettings input_settings(std::int32_t threads);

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

// The inputs of a run that needs the state indices and the observable only from the engine's set-up
// on, and the energies and temperature indices only up to it (the driver's report). The first two are
// read on a thread of their own while the others are checked and the engine sets up; wait() gives
// them, or the failure of the first of the two reads that failed: the failure reading them in turn,
// before any check, would have given. Each array is freed on a thread of its own once nothing needs
// it, rather than at exit: unmapping 10^7 values takes milliseconds the estimators need not wait for.
class ReportInputs {
 public:
  // `first` holds the other inputs, read already; the checks run on `workers`.
  ReportInputs(const Inputs& inputs, const Workers& workers, RunData& first)
      : state_index_(inputs.state_index),
        observable_(inputs.observable),
        settings_(input_settings(workers.threads())),
        workers_(workers),
        first_(first) {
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
  Checked check(const Settings& settings) {
    wait();
    checked_ = true;
    Checked arrays;
    if (psi_kn) {
      arrays.psi_kn = as_kn(*psi_kn, K_, N_);
      arrays.nbins = check_state_indices(*psi_kn, arrays.psi_kn, settings, workers_);
    }
    if (a_kn) arrays.a_kn = check_observable(*a_kn, K_, N_, workers_);
    return arrays;
  }

  // After a failure of the analysis: the reads' own failure comes first, then that of their checks if
  // the analysis had passed their place.
  void settle(const Settings& settings) {
    wait();
    if (K_ != 0 && !checked_) check(settings);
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
  Workers workers_;
  RunData& first_;
  std::vector<std::thread> frees_;
  std::exception_ptr error_;
  std::int32_t K_ = 0;  // set by checks_due
  std::int32_t N_ = 0;
  bool checked_ = false;
  std::thread thread_;
};

}  // namespace vorpel::study::detail
