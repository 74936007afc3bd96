// Threads change no bit: the worker pool's contract, the thread setting, the driver's whole report for
// several VORPEL_THREADS values, and every engine result on simulated data for thread counts that do
// not divide K. The replica and lag loops that the threads run are also checked against literal
// one-lag-at-a-time loops, so a reorganised loop cannot drift while staying self-consistent.

#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bin_inefficiencies.hpp"
#include "binless.hpp"
#include "engine.hpp"
#include "engine_expect.hpp"
#include "exchange.hpp"
#include "histograms.hpp"
#include "kernel_choice.hpp"
#include "lag_jobs.hpp"
#include "parallel.hpp"
#include "series_inefficiency.hpp"
#include "series_lanes.hpp"
#include "test_files.hpp"
#include "textio/error.hpp"
#include "textio/output.hpp"
#include "vorpel/diagnostics.hpp"
#include "vorpel/thermodynamics.hpp"
#include "vorpel/vorpel.hpp"

namespace fs = std::filesystem;

namespace {

using vorpel::Array1;
using vorpel::Array2;
using vorpel::View1;
using vorpel::View2;

constexpr double target_beta = 1.6769721375692996;

// Every test leaves the engine single-threaded and without a set-up.
class Threads : public ::testing::Test {
 protected:
  void TearDown() override {
    vorpel::vorpel_setthreads(1);
    if (vorpel::vorpel_islive()) vorpel::vorpel_finalize();
    ::unsetenv("VORPEL_THREADS");
  }
};

using vorpel_test::bits_of;

// ---- the pool ----

TEST_F(Threads, EveryIndexRunsOnceOnAValidWorkerSlot) {
  for (const std::int32_t threads : {1, 2, 7, 15}) {
    vorpel::detail::Pool pool(threads);
    for (const std::int32_t tasks : {0, 1, 3, 7, 13, 100}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(tasks) + " tasks");
      std::vector<std::atomic<std::int32_t>> runs(static_cast<std::size_t>(tasks) + 1);
      std::atomic<bool> slots_ok{true};
      const std::int32_t slots = pool.worker_slots(tasks);
      pool.parallel_for(tasks, [&](std::int32_t index) {
        const std::int32_t slot = vorpel::detail::worker_slot();
        if (slot < 1 || slot > slots) slots_ok = false;
        ++runs[static_cast<std::size_t>(index)];
      });
      EXPECT_TRUE(slots_ok);
      EXPECT_EQ(runs[0], 0);
      for (std::int32_t index = 1; index <= tasks; ++index) EXPECT_EQ(runs[static_cast<std::size_t>(index)], 1);
    }
  }
}

// New helpers after a change of the thread count once took the previous job's generation for a new
// job, ran into the next one uncounted and let parallel_for return early or never (seen as a hang under
// the sanitizers). Many short jobs across changes of the count exercise that window: every task must
// have ended when parallel_for returns.
TEST_F(Threads, EveryJobHasEndedWhenItsLoopReturnsAcrossChangesOfTheCount) {
  std::int32_t counts[] = {3, 7, 2, 15, 5, 1, 9};
  vorpel::detail::Pool pool;
  for (int round = 0; round < 70; ++round) {
    pool.set_threads(counts[round % 7]);
    for (int job = 0; job < 20; ++job) {
      const std::int32_t tasks = 1 + (round * 7 + job) % 23;
      std::atomic<std::int32_t> ended{0};
      pool.parallel_for(tasks, [&](std::int32_t) {
        std::this_thread::yield();
        ++ended;
      });
      ASSERT_EQ(ended.load(), tasks) << "round " << round << ", job " << job;
    }
  }
}

TEST_F(Threads, ANestedLoopRunsInOrderOnTheTasksThread) {
  vorpel::detail::Pool pool(4);
  std::vector<std::vector<std::int32_t>> order(6);
  std::atomic<bool> same_slot{true};
  pool.parallel_for(6, [&](std::int32_t outer) {
    const std::int32_t slot = vorpel::detail::worker_slot();
    EXPECT_TRUE(vorpel::detail::in_parallel());
    pool.parallel_for(5, [&](std::int32_t inner) {
      if (vorpel::detail::worker_slot() != slot) same_slot = false;
      order[static_cast<std::size_t>(outer - 1)].push_back(inner);
    });
  });
  EXPECT_FALSE(vorpel::detail::in_parallel());
  EXPECT_TRUE(same_slot);
  for (const auto& inner : order) EXPECT_EQ(inner, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
}

// Row histograms are counted by snapshot blocks, one set of counts per worker; they must equal the
// literal count of each strided row, for rows spread over several blocks, with any number of threads and
// when called from inside a task (where the blocks run under the task's slot, not slot 1).
TEST_F(Threads, RowHistogramsEqualEachRowsHistogram) {
  constexpr std::int32_t K = 5;
  constexpr std::int32_t N = 70001;  // several blocks, the last one short
  constexpr std::int32_t bins = 7;
  Array2<std::int32_t> idx_kn(K, N);
  std::mt19937 random(11);
  for (std::int32_t n = 1; n <= N; ++n) {
    for (std::int32_t k = 1; k <= K; ++k) idx_kn(k, n) = 1 + static_cast<std::int32_t>(random() % (k + 2));
  }
  const auto expect_rows = [&](const Array2<std::int32_t>& counts, const std::string& where) {
    ASSERT_EQ(counts.extent(1), K) << where;
    ASSERT_EQ(counts.extent(2), bins) << where;
    for (std::int32_t k = 1; k <= K; ++k) {
      std::vector<std::int32_t> row(static_cast<std::size_t>(bins) + 1);
      for (std::int32_t n = 1; n <= N; ++n) ++row[static_cast<std::size_t>(idx_kn(k, n))];
      for (std::int32_t b = 1; b <= bins; ++b) {
        EXPECT_EQ(counts(k, b), row[static_cast<std::size_t>(b)]) << where << " k " << k << " bin " << b;
      }
    }
  };
  for (const std::int32_t threads : {1, 2, 15}) {
    vorpel::detail::Pool pool(threads);
    expect_rows(vorpel::detail::row_histograms(pool, idx_kn.view(), bins), std::to_string(threads) + " threads");
  }
  vorpel::detail::Pool pool(8);  // more slots than the 5 blocks
  std::vector<Array2<std::int32_t>> nested(8);
  pool.parallel_for(8, [&](std::int32_t task) {
    nested[static_cast<std::size_t>(task - 1)] = vorpel::detail::row_histograms(pool, idx_kn.view(), bins);
  });
  for (std::size_t task = 0; task < nested.size(); ++task)
    expect_rows(nested[task], "nested in task " + std::to_string(task + 1));
}

TEST_F(Threads, TheLowestFailingIndexIsRethrownAfterEveryTaskEnded) {
  vorpel::detail::Pool pool(5);
  std::atomic<std::int32_t> finished{0};
  try {
    pool.parallel_for(40, [&](std::int32_t index) {
      ++finished;
      if (index % 9 == 0) throw std::runtime_error("task " + std::to_string(index));
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "task 9");
  }
  EXPECT_EQ(finished, 40);
  // The pool is usable afterwards.
  std::atomic<std::int32_t> again{0};
  pool.parallel_for(10, [&](std::int32_t) { ++again; });
  EXPECT_EQ(again, 10);
}

// ---- the lag jobs ----

// A job of two or three series with known lengths and ends, which checks the scheduler's contract as
// it goes: every lag computed at most once and consumed exactly once, in order, after its computation
// and never past its series' end; an exclusive consumption overlaps no computation of its series; a
// job finishes once, after all of its series, with none of its computations still running (its
// object is then reused for another job); every value of a job is copied once before its set-up; and
// the run's progress counts every job once.
struct FakeSeries final : vorpel::detail::LagSeries {
  std::int32_t length = 0;
  std::int32_t end = 0;  // consume(end) returns false; end == length: the lags run out first
  std::int32_t pass = 1;
  std::vector<std::atomic<std::int32_t>> computed = std::vector<std::atomic<std::int32_t>>(64);
  std::atomic<std::int32_t> in_flight{0};
  std::int32_t consumed = 0;
  std::int64_t sum = 0;
  std::atomic<bool>* ok = nullptr;

  std::int32_t lags() const override { return length; }
  std::int32_t grain() const override { return pass; }
  void compute(std::int32_t first, std::int32_t count) override {
    ++in_flight;
    if (count < 1 || count > pass || first < 0 || first + count > length) *ok = false;
    // Long enough that passes computed ahead are still running when their series ends.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    for (std::int32_t lag = first; lag < first + count; ++lag) {
      if (++computed[static_cast<std::size_t>(lag)] != 1) *ok = false;
    }
    --in_flight;
  }
  bool consume(std::int32_t lag, bool exclusive) override {
    if (exclusive && in_flight != 0) *ok = false;
    if (lag != consumed || lag > end || computed[static_cast<std::size_t>(lag)] != 1) *ok = false;
    std::this_thread::yield();
    if (exclusive && in_flight != 0) *ok = false;
    ++consumed;
    sum += lag;
    return lag != end;
  }
};

struct FakeJob : vorpel::detail::LagJob {
  FakeJob(std::vector<std::int64_t>* r, std::vector<std::atomic<std::int32_t>>* f, std::atomic<bool>* o,
          std::int64_t length)
      : results(r), finishes(f), ok(o), copied(static_cast<std::size_t>(length)) {}
  std::vector<std::int64_t>* results;
  std::vector<std::atomic<std::int32_t>>* finishes;
  std::atomic<bool>* ok;
  std::vector<std::atomic<std::uint8_t>> copied;  // times each value was copied
  std::int32_t job = 0;
  FakeSeries series_[3];

  static std::int32_t length(std::int32_t job, std::int32_t s) { return (job * 7 + s * 3) % 50; }
  static std::int32_t end(std::int32_t job, std::int32_t s) { return (job * 5 + s) % (length(job, s) + 1); }
  static std::int32_t count(std::int32_t job) { return 2 + job % 2; }
  // Sum of the lags consumed: 0..end (or 0..length - 1 when the lags run out first).
  static std::int64_t expected(std::int32_t job) {
    std::int64_t total = 0;
    for (std::int32_t s = 1; s <= count(job); ++s) {
      const std::int64_t last = std::min(end(job, s), length(job, s) - 1);
      total += last * (last + 1) / 2;
    }
    return total;
  }

  void start(std::int32_t j) {
    job = j;
    for (auto& c : copied) c = 0;
  }
  void copy(std::int64_t first, std::int64_t last) override {
    if (first < 1 || last > static_cast<std::int64_t>(copied.size()) || first > last) *ok = false;
    for (std::int64_t n = std::max<std::int64_t>(first, 1); n <= std::min<std::int64_t>(last, copied.size()); ++n) {
      ++copied[static_cast<std::size_t>(n - 1)];
    }
  }
  void prepare() override {
    // Every value copied exactly once before the set-up.
    for (const auto& c : copied) {
      if (c != 1) *ok = false;
    }
    for (std::int32_t s = 1; s <= count(job); ++s) {
      FakeSeries& f = series_[s - 1];
      f.length = length(job, s);
      f.end = end(job, s);
      f.pass = s;  // passes of 1, 2 and 3 lags
      for (auto& c : f.computed) c = 0;
      f.consumed = 0;
      f.sum = 0;
      f.ok = ok;
    }
  }
  std::int32_t series_count() const override { return count(job); }
  vorpel::detail::LagSeries& series(std::int32_t s) override { return series_[s - 1]; }
  void finish() override {
    std::int64_t total = 0;
    for (std::int32_t s = 1; s <= count(job); ++s) {
      const FakeSeries& f = series_[s - 1];
      if (f.in_flight != 0 || f.consumed != std::min(f.end + 1, f.length)) *ok = false;
      total += f.sum;
    }
    (*results)[static_cast<std::size_t>(job - 1)] = total;
    ++(*finishes)[static_cast<std::size_t>(job - 1)];
  }
};

// A job holding as much per value as the estimators' jobs, counting the objects made: with many
// threads and long series it is given fewer places than threads.
struct LargeFakeJob final : FakeJob {
  LargeFakeJob(std::vector<std::int64_t>* r, std::vector<std::atomic<std::int32_t>>* f, std::atomic<bool>* o,
               std::int64_t length, std::atomic<std::int32_t>* made)
      : FakeJob(r, f, o, length) {
    ++*made;
  }
  static constexpr std::int32_t bytes_per_value = 64;
};

TEST_F(Threads, LagJobsConsumeEveryLagOnceInOrderAndFinishOnce) {
  // Short series run a job per thread, long ones share the threads pass by pass.
  for (const std::int64_t length : {4097, 60000}) {  // 4097: a last copy block of one value
    for (const std::int32_t threads : {1, 2, 5, 15}) {
      vorpel::detail::Pool pool(threads);
      for (const auto& [jobs, large] : std::vector<std::pair<std::int32_t, bool>>{
               {0, false}, {1, false}, {3, false}, {13, false}, {40, false}, {13, true}, {40, true}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(jobs) + (large ? " large" : "") +
                     " jobs of length " + std::to_string(length));
        std::vector<std::int64_t> results(static_cast<std::size_t>(jobs), -1);
        std::vector<std::atomic<std::int32_t>> finishes(static_cast<std::size_t>(jobs));
        std::atomic<bool> ok{true};
        // Progress reports: 0 first, then one per finished job, never decreasing, ending at 1.
        std::vector<double> fractions;
        vorpel::Progress progress;
        progress.fraction = [&](std::string_view stage, double done) {
          if (stage != "fake") ok = false;
          fractions.push_back(done);
        };
        vorpel::detail::JobProgress done(progress, "fake", jobs);
        std::atomic<std::int32_t> made{0};
        if (large) {
          vorpel::detail::run_lag_jobs(
              pool, jobs, length, [&] { return LargeFakeJob(&results, &finishes, &ok, length, &made); }, &done);
          // Long series: a gang of 8 places (3 bytes a value of 40 jobs fit 1.9 of them) whatever the
          // threads; short ones: at most a place for every thread.
          if (length < 50000) {
            EXPECT_LE(made, std::max(threads, 8));
          } else {
            EXPECT_EQ(made, 8);
          }
        } else {
          vorpel::detail::run_lag_jobs(
              pool, jobs, length, [&] { return FakeJob(&results, &finishes, &ok, length); }, &done);
        }
        done.end();
        EXPECT_TRUE(ok);
        ASSERT_EQ(fractions.size(), static_cast<std::size_t>(std::max(jobs, 1)) + 1);
        EXPECT_EQ(fractions.front(), 0.0);
        EXPECT_EQ(fractions.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
        for (std::int32_t job = 1; job <= jobs; ++job) {
          EXPECT_EQ(finishes[static_cast<std::size_t>(job - 1)], 1) << "job " << job;
          EXPECT_EQ(results[static_cast<std::size_t>(job - 1)], FakeJob::expected(job)) << "job " << job;
        }
      }
    }
  }
}

TEST_F(Threads, AFailingLagJobIsRethrownAndThePoolStaysUsable) {
  struct Failing final : vorpel::detail::LagJob {
    explicit Failing(std::atomic<bool>* o) : ok(o) {}
    std::int32_t job = 0;
    FakeSeries one;
    std::atomic<bool>* ok;
    void start(std::int32_t j) { job = j; }
    void prepare() override {
      if (job == 4) throw std::runtime_error("job 4");
      one.length = 20;
      one.end = 20;
      one.ok = ok;
      for (auto& c : one.computed) c = 0;
      one.consumed = 0;
    }
    std::int32_t series_count() const override { return 1; }
    vorpel::detail::LagSeries& series(std::int32_t) override { return one; }
    void finish() override {}
  };
  for (const std::int64_t length : {100, 1000000}) {
    for (const std::int32_t threads : {1, 6}) {
      vorpel::detail::Pool pool(threads);
      std::atomic<bool> ok{true};
      try {
        vorpel::detail::run_lag_jobs(pool, 9, length, [&] { return Failing(&ok); });
        FAIL() << "no exception with " << threads << " threads, length " << length;
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "job 4");
      }
      std::atomic<std::int32_t> again{0};
      pool.parallel_for(10, [&](std::int32_t) { ++again; });
      EXPECT_EQ(again, 10);
    }
  }
}

// ---- the setting ----

// "Every core" is every core the process may run on: under an affinity mask of one or two cores (a
// batch job's share of a node, taskset), 0 means that many threads and the most is four per core.
TEST_F(Threads, EveryCoreMeansTheCoresTheProcessMayRunOn) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  for (std::size_t count = 1; count <= cpus.size(); ++count) {
    SCOPED_TRACE(std::to_string(count) + " cores allowed");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (std::size_t c = 0; c < count; ++c) CPU_SET(cpus[c], &mask);
      const auto n = static_cast<std::int32_t>(count);
      const bool right = ::sched_setaffinity(0, sizeof mask, &mask) == 0 && vorpel::detail::machine_cores() == n &&
                         vorpel::detail::resolved_threads(0) == n && vorpel::detail::resolved_threads(1000) == 4 * n;
      ::_exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(Threads, TheSettingAndItsEnvironmentVariable) {
  const std::int32_t cores = vorpel::detail::machine_cores();
  vorpel::vorpel_setthreads(0);
  EXPECT_EQ(vorpel::vorpel_threads(), cores);
  vorpel::vorpel_setthreads(3);
  EXPECT_EQ(vorpel::vorpel_threads(), 3);
  EXPECT_THROW(vorpel::vorpel_setthreads(-1), textio::RunTimeError);
  EXPECT_EQ(vorpel::vorpel_threads(), 3);

  struct Case {
    const char* value;  // nullptr: unset
    std::int32_t threads;
  };
  // Above four threads per core the count is lowered to that.
  const std::int32_t most = 4 * cores;
  for (const Case& c : {Case{nullptr, cores}, Case{"", cores}, Case{"0", cores}, Case{"1", 1},
                        Case{"15", std::min(15, most)}, Case{"1000", most}, Case{"2147483647", most}}) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv("VORPEL_THREADS");
    } else {
      ::setenv("VORPEL_THREADS", c.value, 1);
    }
    vorpel::vorpel_setthreads(2);
    vorpel::vorpel_setthreadsfromenvironment();
    EXPECT_EQ(vorpel::vorpel_threads(), c.threads);
  }
  for (const char* bad : {"-1", "x", "4x", " 4", "4 ", "1.5", "99999999999"}) {
    SCOPED_TRACE(bad);
    ::setenv("VORPEL_THREADS", bad, 1);
    try {
      vorpel::vorpel_setthreadsfromenvironment();
      ADD_FAILURE() << "accepted";
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.message(), "VORPEL_THREADS is '" + std::string(bad) +
                                     "': expected 0 (every core) or a positive number of threads");
      EXPECT_NE(std::string(error.where().file_name()).find("threads_test.cpp"), std::string::npos);
    }
  }
}

// ---- the driver's whole report ----

struct DriverRun {
  std::string out;
  int status = -1;
};

// Runs vorpel-driver from a folder beside the bundled testdata (its input paths are "../testdata/...").
DriverRun run_driver(const std::string& threads, const std::string& prefix = "") {
  const fs::path work = fs::path(VORPEL_TESTDATA_DIR).parent_path() / "tests";
  const fs::path out =
      fs::temp_directory_path() / ("vorpel-threads-test-" + threads + "-" + std::to_string(::getpid()) + ".stdout");
  const std::string command = "cd '" + work.string() + "' && " + prefix + "VORPEL_THREADS=" + threads + " '" +
                              VORPEL_DRIVER_PATH + "' > '" + out.string() + "'";
  const int raw = std::system(command.c_str());
  DriverRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = vorpel_test::read_text(out);
  fs::remove(out);
  return run;
}

TEST_F(Threads, TheDriverReportIsByteIdenticalForEveryThreadCount) {
  const DriverRun one = run_driver("1");
  ASSERT_EQ(one.status, 0);
  EXPECT_EQ(one.out, vorpel_test::read_text(fs::path(VORPEL_TESTDATA_DIR) / "golden" / "vorpel-driver.stdout"));
  for (const char* threads : {"2", "7", "15", "0"}) {
    SCOPED_TRACE(threads);
    const DriverRun many = run_driver(threads);
    EXPECT_EQ(many.status, 0);
    EXPECT_EQ(many.out, one.out);
  }
}

// Under an address-space limit that leaves room for only a few thread stacks, a thousand threads
// asked for are lowered to four per core and the driver runs on those that start: the same report, no
// abort.
TEST_F(Threads, TheDriverRunsOnTheThreadsThatStartUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
  const DriverRun limited = run_driver("1000", "ulimit -v 400000 && ");
  EXPECT_EQ(limited.status, 0);
  EXPECT_EQ(limited.out, vorpel_test::read_text(fs::path(VORPEL_TESTDATA_DIR) / "golden" / "vorpel-driver.stdout"));
#endif
}

// ---- engine results on simulated data ----

struct Results {
  std::vector<std::uint64_t> g_km, f_l, w_kn, f_i, df_i, df_l, thermo;
  std::uint64_t A = 0, dA = 0;
  std::int32_t unvisited_bins = 0;  // (k, m) with h_km(k, m) = 0
  bool operator==(const Results&) const = default;
};

Results analyse(const vorpel::sim::Run& data, std::int32_t threads,
                vorpel::Estimator estimator = vorpel::Estimator::binless) {
  vorpel::Options options;
  options.threads = threads;
  options.progress = vorpel::Progress::none();
  options.estimator = estimator;
  const vorpel::Analysis analysis(data.u_kn, data.beta_l, data.l_kn, options);
  Results r;
  const vorpel::detail::State& s = vorpel::detail::state_of(analysis);
  r.g_km = bits_of(s.g_km.view().flat());
  for (std::size_t j = 0; j < s.h_km.size(); ++j) r.unvisited_bins += s.h_km.data()[j] == 0.0 ? 1 : 0;
  r.f_l = bits_of(analysis.free_energies().view());
  const vorpel::Estimate e = analysis.compute_expectation(target_beta, data.a_kn);
  r.A = std::bit_cast<std::uint64_t>(e.value);
  r.dA = std::bit_cast<std::uint64_t>(e.error);
  r.w_kn = bits_of(analysis.compute_weights(target_beta).view().flat());
  const vorpel::Pmf pmf = analysis.compute_pmf(target_beta, data.psi_kn, 36);
  r.f_i = bits_of(pmf.f_i.view());
  r.df_i = bits_of(pmf.df_i.view());
  const auto L = static_cast<std::int32_t>(data.beta_l.extent());
  Array1<double> df_l(L);
  vorpel::compute_free_energy_errors(analysis, data.l_kn, df_l.view());
  r.df_l = bits_of(df_l.view());
  const vorpel::Thermodynamics t = vorpel::compute_thermodynamics(analysis, target_beta, data.u_kn, data.l_kn);
  for (const vorpel::Estimate& est : {t.energy, t.heat_capacity, t.free_energy}) {
    r.thermo.push_back(std::bit_cast<std::uint64_t>(est.value));
    r.thermo.push_back(std::bit_cast<std::uint64_t>(est.error));
  }
  return r;
}

// Every engine result in the bits of one thread: for short series (one replica per thread, with thread
// counts that do not divide K) and for series long enough that the replicas share the threads pass by
// pass (passes computed ahead of need and discarded, the bin loop's snapshot list cut down only between
// passes).
TEST_F(Threads, EngineResultsAreBitIdenticalForEveryThreadCount) {
  struct Case {
    std::uint64_t seed;
    std::int32_t replicas;
    std::int32_t snapshots;
    std::vector<std::int32_t> threads;
  };
  const Case cases[] = {{7, 13, 3000, {2, 3, 4, 5, 6, 7, 15, 20}}, {3, 6, 60000, {2, 5, 15}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("K = " + std::to_string(c.replicas) + ", N = " + std::to_string(c.snapshots));
    vorpel::sim::Settings settings;
    settings.seed = c.seed;
    settings.replicas = c.replicas;
    settings.snapshots = c.snapshots;
    settings.sweeps = 1;
    const vorpel::sim::Run data = vorpel::sim::simulate(settings);
    for (const vorpel::Estimator estimator : {vorpel::Estimator::binned, vorpel::Estimator::binless}) {
      SCOPED_TRACE(std::string(vorpel::estimator_name(estimator)));
      const Results one = analyse(data, 1, estimator);
      // The data must exercise the bin inefficiencies' case of a bin that a replica never visits.
      if (estimator == vorpel::Estimator::binned) {
        EXPECT_GT(one.unvisited_bins, 0);
      }
      for (const std::int32_t threads : c.threads) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(analyse(data, threads, estimator) == one);
      }
      // The same bits from every variant of the kernels.
      for (const vorpel::detail::KernelChoice& choice : vorpel_test::kernel_variants()) {
        SCOPED_TRACE(vorpel_test::describe(choice));
        const vorpel_test::ScopedKernelChoice variant(choice);
        EXPECT_TRUE(analyse(data, 5, estimator) == one);
      }
    }
  }
}

// Two analyses of different runs, each on several threads of its own, at the same time from two
// threads: each gives the bits it gives alone on one thread (the thread sanitizer runs this test).
TEST_F(Threads, TwoAnalysesInTwoThreadsGiveEachItsOwnBits) {
  std::vector<vorpel::sim::Run> runs;
  for (const std::uint64_t seed : {5, 9}) {
    vorpel::sim::Settings settings;
    settings.seed = seed;
    settings.replicas = 5 + static_cast<std::int32_t>(seed % 3);
    settings.snapshots = 4000;
    settings.sweeps = 1;
    runs.push_back(vorpel::sim::simulate(settings));
  }
  const Results alone[] = {analyse(runs[0], 1), analyse(runs[1], 1)};
  ASSERT_FALSE(alone[0] == alone[1]);
  Results together[2];
  std::thread other([&] { together[1] = analyse(runs[1], 3); });
  together[0] = analyse(runs[0], 4);
  other.join();
  EXPECT_TRUE(together[0] == alone[0]);
  EXPECT_TRUE(together[1] == alone[1]);
}

// Helper threads that the system refuses to start: the loops run on those that did start, every task
// once, the results in the same bits, and the pool stays usable; a new count tries again.
TEST_F(Threads, APoolRunsOnTheThreadsThatStarted) {
  for (const std::int32_t started : {0, 2}) {
    SCOPED_TRACE(std::to_string(started) + " helpers start");
    vorpel::detail::Pool pool(8);
    pool.fail_starts_after(started);
    for (int round = 0; round < 3; ++round) {
      std::vector<std::atomic<std::int32_t>> runs(30);
      pool.parallel_for(30, [&](std::int32_t index) { ++runs[static_cast<std::size_t>(index - 1)]; });
      for (const auto& r : runs) ASSERT_EQ(r, 1);
      EXPECT_EQ(pool.running_threads(), started + 1);
    }
    pool.fail_starts_after(-1);
    pool.set_threads(6);
    std::atomic<std::int32_t> ran{0};
    pool.parallel_for(12, [&](std::int32_t) { ++ran; });
    EXPECT_EQ(ran, 12);
    EXPECT_EQ(pool.running_threads(), 6);
  }
  // Lag jobs of long series share the threads that started.
  vorpel::sim::Settings settings;
  settings.seed = 3;
  settings.replicas = 4;
  settings.snapshots = 60000;
  settings.sweeps = 1;
  const vorpel::sim::Run data = vorpel::sim::simulate(settings);
  const Results one = analyse(data, 1, vorpel::Estimator::binless);
  vorpel::Options options;
  options.threads = 8;
  options.progress = vorpel::Progress::none();
  const vorpel::Analysis analysis(data.u_kn, data.beta_l, data.l_kn, options);
  vorpel::detail::pool_of(analysis).set_threads(7);  // started again at the next loop
  vorpel::detail::pool_of(analysis).fail_starts_after(1);
  const vorpel::Pmf pmf = analysis.compute_pmf(target_beta, data.psi_kn, 36);
  EXPECT_EQ(vorpel::detail::pool_of(analysis).running_threads(), 2);
  EXPECT_EQ(bits_of(pmf.f_i.view()), one.f_i);
  EXPECT_EQ(bits_of(pmf.df_i.view()), one.df_i);
}

// One Workers for every stage: an analysis given it runs its loops on that pool (not on threads of its
// own) with the bits of one thread, a count change reaches every holder, a stage called from inside a
// task of the same workers runs inline instead of waiting for the pool it is running on, and a
// negative count is refused.
TEST_F(Threads, StagesGivenOneWorkersShareItsPool) {
  vorpel::sim::Settings settings;
  settings.seed = 11;
  settings.replicas = 5;
  settings.snapshots = 3000;
  settings.sweeps = 1;
  const vorpel::sim::Run data = vorpel::sim::simulate(settings);
  const vorpel::Workers workers(4);
  vorpel::Options options;
  options.workers = workers;
  options.threads = 1;  // not used
  options.progress = vorpel::Progress::none();
  const vorpel::Analysis analysis(data.u_kn, data.beta_l, data.l_kn, options);
  EXPECT_EQ(&vorpel::detail::pool_of(analysis), vorpel::detail::pool_of(workers).get());
  EXPECT_EQ(analysis.threads(), 4);
  EXPECT_EQ(bits_of(analysis.free_energies().view()), analyse(data, 1).f_l);
  vorpel::Workers copy = workers;
  copy.set_threads(3);
  EXPECT_EQ(analysis.threads(), 3);

  const vorpel::RunHealth alone = vorpel::compute_run_health(data.u_kn, data.l_kn, 5, workers);
  std::vector<vorpel::RunHealth> nested(2);
  workers.parallel_for(2, [&](std::int32_t index) {
    nested[static_cast<std::size_t>(index - 1)] = vorpel::compute_run_health(data.u_kn, data.l_kn, 5, workers);
  });
  for (const vorpel::RunHealth& h : nested) {
    EXPECT_EQ(bits_of(h.energy_inefficiency_k.view()), bits_of(alone.energy_inefficiency_k.view()));
    EXPECT_EQ(h.suggested_discard, alone.suggested_discard);
  }
  EXPECT_THROW(vorpel::Workers(-1), textio::RunTimeError);
}

// ---- the reorganised loops against the literal ones ----

// The series inefficiency exactly as written: one lag at a time, stopping at the first correlation that
// is not positive.
double literal_statistical_inefficiency(const std::vector<double>& a, const std::vector<double>& b) {
  const auto N = static_cast<std::int32_t>(a.size());
  const double dN = static_cast<double>(N);
  double sum_a = 0.0;
  double sum_b = 0.0;
  for (std::int32_t i = 0; i < N; ++i) sum_a = sum_a + a[i];
  for (std::int32_t i = 0; i < N; ++i) sum_b = sum_b + b[i];
  const double mean_a = sum_a / dN;
  const double mean_b = sum_b / dN;
  double sum_ab = 0.0;
  for (std::int32_t i = 0; i < N; ++i) sum_ab = sum_ab + (a[i] - mean_a) * (b[i] - mean_b);
  const double sigma2 = sum_ab / static_cast<double>(static_cast<float>(N) - 1.0f);
  if (sigma2 == 0.0 || N - 1 <= 1) return 1.0;
  double g = 1.0;
  const double P = mean_a * mean_b;
  for (std::int32_t t = 1, dt = 1;;) {
    double s = 0.0;
    for (std::int32_t i = 0; i < N - t; ++i) s = s + (b[i] * a[i + t] + a[i] * b[i + t]);
    const double c = (s / static_cast<double>(static_cast<float>(N - t) * 2.0f) - P) / sigma2;
    if (!(c > 0.0)) return g;
    g = g + (2.0 * static_cast<double>(dt)) * (c * (1.0 - static_cast<double>(t) / dN));
    t = t + dt;
    dt = dt + 1;
    if (t >= N - 1) return g;
  }
}

// A correlated series: x(i) = phi x(i - 1) + noise, plus an offset.
std::vector<double> ar1(std::int32_t N, double phi, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::vector<double> x(static_cast<std::size_t>(N));
  double v = 0.0;
  for (double& e : x) {
    const double noise = static_cast<double>(engine() >> 11) * 0x1p-53 - 0.5;
    v = phi * v + noise;
    e = 3.0 + v;
  }
  return x;
}

TEST_F(Threads, SeriesInefficiencyEqualsTheLiteralLoopForEveryThreadCount) {
  // Lengths around the batch sizes and the threshold for spreading lags over threads; correlations
  // from none to very long, so the stop falls at every position within a batch and, for the ramp and
  // the slow series, only at the last lag below N - 1.
  struct Case {
    std::int32_t N;
    double phi;
  };
  const std::vector<Case> cases = {{3, 0.5},       {4, 0.9},        {5, 0.9},        {11, 0.99},    {40, 0.95},
                                   {1000, 0.0},    {1000, 0.9},     {1000, 0.999},   {20000, 0.99}, {100000, 0.5},
                                   {100000, 0.99}, {130001, 0.999}, {130001, 0.9999}};
  for (const Case& c : cases) {
    const std::vector<double> a = ar1(c.N, c.phi, 11);
    std::vector<double> b = ar1(c.N, c.phi, 12);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.5 * b[i] + a[i];  // a cross pair
    std::vector<double> ramp(static_cast<std::size_t>(c.N));
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i * i % 97) + static_cast<double>(i);
    using Pair = std::pair<const std::vector<double>*, const std::vector<double>*>;
    for (const auto& [x, y] : {Pair{&a, &a}, Pair{&a, &b}, Pair{&ramp, &ramp}}) {
      const double expected = literal_statistical_inefficiency(*x, *y);
      for (const std::int32_t threads : {1, 3, 15}) {
        SCOPED_TRACE("N = " + std::to_string(c.N) + ", phi = " + std::to_string(c.phi) + ", " +
                     std::to_string(threads) + " threads");
        vorpel::detail::Pool pool(threads);
        const double g = vorpel::detail::statistical_inefficiency(pool, View1<const double>(x->data(), c.N),
                                                                  View1<const double>(y->data(), c.N));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(g), std::bit_cast<std::uint64_t>(expected)) << g << " vs " << expected;
      }
    }
  }
}

// The bins' effective visits count pairs of visits a word at a time: each walker's term must be the
// literal loop's over its indicator series of doubles, added per bin in walker order. Lengths around a
// word, and lags past 64 snapshots (slow walks), so the shifted words straddle their boundaries.
TEST_F(Threads, BinVisitsEqualTheLiteralLoopOverEachIndicator) {
  struct Case {
    std::int32_t N;
    double phi;
  };
  const Case cases[] = {{3, 0.5}, {63, 0.9}, {64, 0.9}, {65, 0.99}, {200, 0.999}, {5000, 0.999}, {70001, 0.9999}};
  constexpr std::int32_t K = 3;
  constexpr std::int32_t nbins = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE("N = " + std::to_string(c.N) + ", phi = " + std::to_string(c.phi));
    Array2<std::int32_t> psi_kn(K, c.N);
    for (std::int32_t k = 1; k <= K; ++k) {
      const std::vector<double> walk = ar1(c.N, c.phi, 30 + static_cast<std::uint64_t>(k));
      // Walker 3 never leaves bin 4 (no fluctuation: inefficiency 1).
      for (std::int32_t n = 1; n <= c.N; ++n) {
        const double v = (walk[static_cast<std::size_t>(n - 1)] - 3.0) * 8.0 + 2.5;
        psi_kn(k, n) = k == K ? 4 : std::clamp(static_cast<std::int32_t>(std::floor(v)) + 1, 1, nbins);
      }
    }
    std::vector<double> expected(nbins, 0.0);
    for (std::int32_t k = 1; k <= K; ++k) {
      for (std::int32_t bin = 1; bin <= nbins; ++bin) {
        std::vector<double> x(static_cast<std::size_t>(c.N));
        std::int32_t count = 0;
        for (std::int32_t n = 1; n <= c.N; ++n) {
          x[static_cast<std::size_t>(n - 1)] = psi_kn(k, n) == bin ? 1.0 : 0.0;
          count += psi_kn(k, n) == bin ? 1 : 0;
        }
        if (count == 0) continue;
        double& e = expected[static_cast<std::size_t>(bin - 1)];
        e = e + static_cast<double>(count) / literal_statistical_inefficiency(x, x);
      }
    }
    for (const std::int32_t threads : {1, 4, 15}) {
      SCOPED_TRACE(threads);
      const std::vector<double> visits = vorpel::compute_bin_visits(psi_kn, nbins, threads);
      ASSERT_EQ(visits.size(), expected.size());
      EXPECT_EQ(bits_of(View1<const double>(visits.data(), nbins)),
                bits_of(View1<const double>(expected.data(), nbins)));
    }
  }
}

// The overlap of neighbouring temperatures counts blocks of snapshots apart: it must be the literal
// loop's (extremes, then 1.0 added per snapshot to its temperature's bin, in storage order), for runs
// shorter than a block, a few blocks, and energies all equal (one bin). Run health gives the same.
TEST_F(Threads, NeighbourOverlapEqualsTheLiteralHistogramLoop) {
  struct Case {
    std::int32_t N;
    bool flat;
  };
  const Case cases[] = {{5, false}, {9000, false}, {40000, false}, {300, true}};
  constexpr std::int32_t K = 4;
  constexpr std::int32_t L = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE("N = " + std::to_string(c.N));
    Array2<double> u_kn(K, c.N);
    Array2<std::int32_t> l_kn(K, c.N);
    for (std::int32_t k = 1; k <= K; ++k) {
      const std::vector<double> walk = ar1(c.N, 0.9, 50 + static_cast<std::uint64_t>(k));
      for (std::int32_t n = 1; n <= c.N; ++n) {
        l_kn(k, n) = (k + n / 7) % L + 1;
        u_kn(k, n) = c.flat ? 2.0 : walk[static_cast<std::size_t>(n - 1)] + 0.8 * l_kn(k, n);
      }
    }
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    std::vector<std::int64_t> held(L + 1, 0);
    for (std::int32_t n = 1; n <= c.N; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) {
        lowest = std::min(lowest, u_kn(k, n));
        highest = std::max(highest, u_kn(k, n));
        ++held[static_cast<std::size_t>(l_kn(k, n))];
      }
    }
    const std::int64_t fewest = *std::min_element(held.begin() + 1, held.end());
    const auto bins = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::sqrt(static_cast<double>(fewest))), 1, 100));
    const double width = (highest - lowest) / bins;
    Array2<double> count_lm(L, bins);
    Array1<double> total_l(L);
    for (std::int32_t n = 1; n <= c.N; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) {
        std::int32_t m = 1;
        if (width > 0.0) m = std::clamp(static_cast<std::int32_t>((u_kn(k, n) - lowest) / width) + 1, 1, bins);
        count_lm(l_kn(k, n), m) += 1.0;
        total_l(l_kn(k, n)) += 1.0;
      }
    }
    Array1<double> expected(L - 1);
    for (std::int32_t l = 1; l < L; ++l) {
      for (std::int32_t m = 1; m <= bins; ++m) {
        expected(l) = expected(l) + std::min(count_lm(l, m) / total_l(l), count_lm(l + 1, m) / total_l(l + 1));
      }
    }
    // The same passes give each temperature's mean and sample variance (by blocks: to rounding).
    Array1<double> mean_l(L), variance_l(L);
    for (std::int32_t n = 1; n <= c.N; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) mean_l(l_kn(k, n)) += u_kn(k, n) / total_l(l_kn(k, n));
    }
    for (std::int32_t n = 1; n <= c.N; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) {
        const double d = u_kn(k, n) - mean_l(l_kn(k, n));
        variance_l(l_kn(k, n)) += d * d / (total_l(l_kn(k, n)) - 1.0);
      }
    }
    const vorpel::RunHealth first = vorpel::compute_run_health(u_kn, l_kn, L, 1);
    for (std::int32_t l = 1; l <= L; ++l) {
      EXPECT_NEAR(first.energy_mean_l(l), mean_l(l), 1e-12 * (1.0 + std::fabs(mean_l(l))));
      EXPECT_NEAR(first.energy_variance_l(l), variance_l(l), 1e-12 * (1.0 + variance_l(l)));
    }
    for (const std::int32_t threads : {1, 2, 7, 15}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(bits_of(vorpel::neighbour_overlap(u_kn, l_kn, L, threads).view()), bits_of(expected.view()));
      const vorpel::RunHealth h = vorpel::compute_run_health(u_kn, l_kn, L, threads);
      EXPECT_EQ(bits_of(h.overlap.view()), bits_of(expected.view()));
      EXPECT_EQ(bits_of(h.energy_mean_l.view()), bits_of(first.energy_mean_l.view()));
      EXPECT_EQ(bits_of(h.energy_variance_l.view()), bits_of(first.energy_variance_l.view()));
    }
  }
}

// The run health's energy inefficiencies (walkers as lag jobs, every candidate start's suffix from one
// pass of sums run from the end of the row back) are each walker's own series inefficiency, to rounding
// (the sums' order differs), and the same bits for every thread count, on series that run a job per
// thread and on series long enough to share passes; so is the count at the suggested discard, whose
// suffix starts inside the row.
TEST_F(Threads, RunHealthInefficienciesAreEachWalkersOwn) {
  for (const std::int32_t N : {3000, 60000}) {
    SCOPED_TRACE(N);
    vorpel::sim::Settings settings;
    settings.seed = 5;
    settings.replicas = 6;
    settings.snapshots = N;
    settings.sweeps = 1;
    vorpel::sim::Run data = vorpel::sim::simulate(settings);
    const std::int32_t K = data.u_kn.extent(1);
    const std::int32_t L = data.beta_l.extent();
    // A hot start (the first eighth far above the rest), so that the discard cuts into the row.
    for (std::int32_t n = 1; n <= N / 8; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) data.u_kn(k, n) += 1000.0;
    }
    vorpel::detail::Pool one(1);
    // Of the walker's energies from snapshot `from` on, less their mean (so that no origin matters).
    const auto literal = [&](std::int32_t k, std::int32_t from) {
      const std::int32_t M = N - from;
      double sum = 0.0;
      for (std::int32_t n = from + 1; n <= N; ++n) sum = sum + data.u_kn(k, n);
      Array1<double> u_n(M);
      for (std::int32_t n = 1; n <= M; ++n) u_n(n) = data.u_kn(k, from + n) - sum / static_cast<double>(M);
      return vorpel::detail::statistical_inefficiency(one, u_n.view(), u_n.view());
    };
    const vorpel::RunHealth first = vorpel::compute_run_health(data.u_kn, data.l_kn, L, 1);
    double effective = 0.0;
    for (std::int32_t k = 1; k <= K; ++k) {
      EXPECT_NEAR(first.energy_inefficiency_k(k), literal(k, 0), 1e-9 * literal(k, 0));
      effective = effective + static_cast<double>(N - first.suggested_discard) / literal(k, first.suggested_discard);
    }
    EXPECT_NEAR(first.effective_samples, effective, 1e-9 * effective);
    EXPECT_GE(first.suggested_discard, N / 8);
    for (const std::int32_t threads : {2, 7, 15}) {
      SCOPED_TRACE(threads);
      const vorpel::RunHealth h = vorpel::compute_run_health(data.u_kn, data.l_kn, L, threads);
      EXPECT_EQ(bits_of(h.energy_inefficiency_k.view()), bits_of(first.energy_inefficiency_k.view()));
      EXPECT_EQ(h.suggested_discard, first.suggested_discard);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(h.effective_samples),
                std::bit_cast<std::uint64_t>(first.effective_samples));
    }
  }
}

// The run health's moves, swaps and round trips, counted by blocks of snapshots and joined in order,
// equal the literal loop over every snapshot and walker for every thread count: on a simulated run
// whose trips span many blocks, and on a fixture whose one trip starts, reaches the top and ends in
// three different blocks (the joins carry a walker's state across the blocks between), and on a ladder
// of more pairs than a word of the swap count's bits.
TEST_F(Threads, RunHealthMovesEqualTheLiteralSnapshotLoop) {
  struct Moves {
    std::vector<std::int32_t> transitions, round_trips;
    std::vector<std::uint64_t> swap_fraction;
    std::uint64_t round_trip_time = 0;
    bool operator==(const Moves&) const = default;
  };
  const auto literal = [](View2<const std::int32_t> l_kn, std::int32_t L) {
    const std::int32_t K = l_kn.extent(1);
    const std::int32_t N = l_kn.extent(2);
    Moves m;
    m.transitions.assign(static_cast<std::size_t>(L) * L, 0);
    m.round_trips.assign(static_cast<std::size_t>(K), 0);
    std::vector<std::int32_t> swaps(static_cast<std::size_t>(L), 0), counted(static_cast<std::size_t>(L), 0);
    std::vector<std::int32_t> left(static_cast<std::size_t>(K), 0), top(left), end(left);
    std::int64_t time = 0, intervals = 0;
    for (std::int32_t n = 1; n <= N; ++n) {
      for (std::int32_t k = 1; k <= K; ++k) {
        const std::int32_t l = l_kn(k, n);
        const auto w = static_cast<std::size_t>(k - 1);
        if (n < N) {
          const std::int32_t next = l_kn(k, n + 1);
          ++m.transitions[static_cast<std::size_t>(next - 1) * L + static_cast<std::size_t>(l - 1)];
          const auto pair = static_cast<std::size_t>(std::min(l, next));
          if (std::abs(next - l) == 1 && counted[pair] != n) {
            counted[pair] = n;
            ++swaps[pair];
          }
        }
        if (l == L && left[w] != 0) top[w] = 1;
        if (l != 1) continue;
        if (top[w] != 0) {
          ++m.round_trips[w];
          if (end[w] != 0) time += n - end[w], ++intervals;
          end[w] = n;
          top[w] = 0;
        }
        left[w] = 1;
      }
    }
    for (std::int32_t l = 1; l < L; ++l) {
      m.swap_fraction.push_back(std::bit_cast<std::uint64_t>(static_cast<double>(swaps[static_cast<std::size_t>(l)]) /
                                                             static_cast<double>(N - 1)));
    }
    m.round_trip_time =
        std::bit_cast<std::uint64_t>(intervals == 0 ? std::numeric_limits<double>::quiet_NaN()
                                                    : static_cast<double>(time) / static_cast<double>(intervals));
    return m;
  };
  const auto counted = [](const vorpel::RunHealth& h) {
    Moves m;
    m.transitions.assign(h.transitions_ll.data(), h.transitions_ll.data() + h.transitions_ll.size());
    m.round_trips.assign(h.round_trips_k.data(), h.round_trips_k.data() + h.round_trips_k.extent());
    for (std::int32_t l = 1; l <= h.swap_fraction.extent(); ++l) {
      m.swap_fraction.push_back(std::bit_cast<std::uint64_t>(h.swap_fraction(l)));
    }
    m.round_trip_time = std::bit_cast<std::uint64_t>(h.mean_round_trip_time);
    return m;
  };

  vorpel::sim::Settings settings;
  settings.seed = 8;
  settings.replicas = 5;
  settings.snapshots = 50000;
  settings.sweeps = 1;
  const vorpel::sim::Run data = vorpel::sim::simulate(settings);
  // Two walkers of three temperatures over 40000 snapshots: walker 1 at 1 from snapshot 5000, at 3 from
  // 20000 and back at 1 from 35000 (one trip, its parts blocks apart); walker 2 where walker 1 is not.
  constexpr std::int32_t N = 40000;
  Array2<std::int32_t> trip(2, N);
  for (std::int32_t n = 1; n <= N; ++n) {
    trip(1, n) = n < 5000 ? 2 : n < 20000 ? 1 : n < 35000 ? 3 : 1;
    trip(2, n) = trip(1, n) == 2 ? 1 : 2;
  }
  // A ladder of 70 temperatures, more pairs than a word has bits: neighbours swapped at random, odd and
  // even pairs in turn, below and above pair 64.
  constexpr std::int32_t wide = 70, swapped = 3000;
  Array2<std::int32_t> ladder(wide, swapped);
  std::mt19937_64 coin(5);
  std::vector<std::int32_t> holder(wide);  // the walker at each temperature
  std::iota(holder.begin(), holder.end(), 1);
  for (std::int32_t n = 1; n <= swapped; ++n) {
    for (std::int32_t l = 1; l <= wide; ++l) ladder(holder[static_cast<std::size_t>(l - 1)], n) = l;
    for (auto t = static_cast<std::size_t>(n % 2); t + 1 < holder.size(); t += 2) {
      if (coin() % 3 == 0) std::swap(holder[t], holder[t + 1]);
    }
  }
  for (const auto& [l_kn, u_kn, L] :
       {std::tuple{data.l_kn.view(), data.u_kn.view(), data.beta_l.extent()},
        std::tuple{View2<const std::int32_t>(trip.view()), View2<const double>(data.u_kn.data(), 2, N), 3},
        std::tuple{View2<const std::int32_t>(ladder.view()), View2<const double>(data.u_kn.data(), wide, swapped),
                   wide}}) {
    const Moves expected = literal(l_kn, L);
    for (const std::int32_t threads : {1, 2, 7, 15}) {
      SCOPED_TRACE(threads);
      EXPECT_TRUE(counted(vorpel::compute_run_health(u_kn, l_kn, L, threads, false)) == expected);
    }
  }
}

// The three pairs of the expectation computed side by side (y read through bytes, as the weights are)
// must each give the bits of the literal loop over that pair alone, also when the pairs end at different lags (so later
// passes compute only the pairs still running) and when a pair has no fluctuation and runs no lag at all.
TEST_F(Threads, CrossInefficienciesEqualTheLiteralLoopOfEachPair) {
  struct Case {
    std::int32_t N;
    double phi_x;
    double phi_y;
    bool constant_y;
  };
  const Case cases[] = {{3, 0.5, 0.5, false},         {9, 0.9, 0.2, false},       {1000, 0.999, 0.3, false},
                        {1000, 0.2, 0.99, false},     {1000, 0.9, 0.0, true},     {100000, 0.999, 0.5, false},
                        {100000, 0.5, 0.9999, false}, {130001, 0.99, 0.99, false}};
  // y is read through bytes, as the weights are: a table of 256 values and a correlated byte series.
  std::array<double, 256> table{};
  for (std::size_t b = 0; b < table.size(); ++b) table[b] = 1e-3 * std::pow(static_cast<double>(b) + 1.0, 1.5);
  for (const Case& c : cases) {
    const std::vector<double> x = ar1(c.N, c.phi_x, 21);
    std::vector<std::uint8_t> bins(static_cast<std::size_t>(c.N));
    const std::vector<double> walk = ar1(c.N, c.phi_y, 22);
    for (std::size_t i = 0; i < bins.size(); ++i) {
      const double level = c.constant_y ? 0.0 : std::clamp((walk[i] - 3.0) * 40.0, -120.0, 120.0);
      bins[i] = static_cast<std::uint8_t>(128 + static_cast<std::int32_t>(std::lround(level)));
    }
    std::vector<double> y(bins.size());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = table[bins[i]];
    const View1<const double> xv(x.data(), c.N);
    const vorpel::detail::BinnedSeries yv{bins.data(), table.data()};
    // The pairs' sums as the expectation forms them.
    const double dN = static_cast<double>(c.N);
    double sum_x = 0.0;
    double sum_y = 0.0;
    for (std::int32_t i = 0; i < c.N; ++i) sum_x = sum_x + x[i];
    for (std::int32_t i = 0; i < c.N; ++i) sum_y = sum_y + y[i];
    double sxx = 0.0;
    double sxy = 0.0;
    double syy = 0.0;
    for (std::int32_t i = 0; i < c.N; ++i) {
      sxx = sxx + (x[i] - sum_x / dN) * (x[i] - sum_x / dN);
      sxy = sxy + (x[i] - sum_x / dN) * (y[i] - sum_y / dN);
      syy = syy + (y[i] - sum_y / dN) * (y[i] - sum_y / dN);
    }
    const double expected[] = {literal_statistical_inefficiency(x, x), literal_statistical_inefficiency(x, y),
                               literal_statistical_inefficiency(y, y)};
    for (const vorpel::detail::KernelChoice& choice : vorpel_test::kernel_variants()) {
      const vorpel_test::ScopedKernelChoice variant(choice);
      for (const std::int32_t threads : {1, 3, 15}) {
        SCOPED_TRACE("N = " + std::to_string(c.N) + ", phi = " + std::to_string(c.phi_x) + " and " +
                     std::to_string(c.phi_y) + ", " + std::to_string(threads) + " threads, " +
                     vorpel_test::describe(choice));
        vorpel::detail::Pool pool(threads);
        struct One final : vorpel::detail::LagJob {
          vorpel::detail::CrossInefficiencies g;
          void prepare() override {}
          std::int32_t series_count() const override { return 1; }
          vorpel::detail::LagSeries& series(std::int32_t) override { return g; }
          void finish() override {}
        } job;
        job.g.start(xv, yv, {sum_x, sum_x, sxx}, {sum_x, sum_y, sxy}, {sum_y, sum_y, syy});
        vorpel::detail::schedule_lag_jobs(pool, 1, c.N,
                                          [&](std::int32_t, std::int32_t) -> vorpel::detail::LagJob& { return job; });
        const double g[] = {job.g.g_xx(), job.g.g_xy(), job.g.g_yy()};
        for (int p = 0; p < 3; ++p) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(g[p]), std::bit_cast<std::uint64_t>(expected[p]))
              << "pair " << p << ": " << g[p] << " vs " << expected[p];
        }
      }
    }
  }
}

// The bin inefficiencies exactly as written: one joint lag loop over every replica and bin, adding 1.0
// per joint pair, running while any (k, m) has not stopped (so to the last lag below N - 1 whenever a
// replica misses a bin). A bin holding every snapshot of a replica is stopped from the start, the
// engine's treatment of a constant indicator series.
Array2<double> literal_bin_inefficiencies(const Array2<std::uint8_t>& m_kn, std::int32_t B) {
  const std::int32_t K = m_kn.extent(1);
  const std::int32_t N = m_kn.extent(2);
  Array2<double> mu(K, B);
  Array2<double> g(K, B, 1.0);
  Array2<std::uint8_t> stopped(K, B);
  const double inv_n = 1.0 / static_cast<double>(N);
  for (std::int32_t k = 1; k <= K; ++k) {
    std::vector<std::int32_t> counts(static_cast<std::size_t>(B) + 1);
    for (std::int32_t n = 1; n <= N; ++n) ++counts[static_cast<std::size_t>(m_kn(k, n))];
    for (std::int32_t m = 1; m <= B; ++m) {
      mu(k, m) = static_cast<double>(counts[static_cast<std::size_t>(m)]) * inv_n;
      if (counts[static_cast<std::size_t>(m)] == N) stopped(k, m) = 1;
    }
  }
  if (N - 1 <= 1) return g;
  Array2<double> C(K, B);
  for (std::int32_t t = 1, dt = 1;;) {
    C.fill(0.0);
    for (std::int32_t k = 1; k <= K; ++k) {
      for (std::int32_t n = 1; n <= N - t; ++n) {
        if (m_kn(k, n) == m_kn(k, n + t)) C(k, m_kn(k, n)) = C(k, m_kn(k, n)) + 1.0;
      }
    }
    const double inv_pairs = 1.0 / static_cast<double>(N - t);
    bool all = true;
    for (std::int32_t m = 1; m <= B; ++m) {
      for (std::int32_t k = 1; k <= K; ++k) {
        C(k, m) = C(k, m) * inv_pairs;
        const double u = mu(k, m);
        if (u != 0.0) C(k, m) = (C(k, m) - u * u) / (u - u * u);
        if (C(k, m) < 0.0) stopped(k, m) = 1;
        if (stopped(k, m) == 0) {
          g(k, m) = g(k, m) + ((C(k, m) * (1.0 - static_cast<double>(t) / static_cast<double>(N))) * 2.0) *
                                  static_cast<double>(dt);
        }
        all = all && stopped(k, m) != 0;
      }
    }
    if (all) return g;
    t = t + dt;
    dt = dt + 1;
    if (t >= N - 1) return g;
  }
}

TEST_F(Threads, BinInefficienciesEqualTheLiteralJointLoopForEveryThreadCount) {
  // Simulated energies binned by the engine: replicas that wander over the ladder, with bins at the
  // ends of the energy range that most replicas never visit, plus a replica stuck in one bin.
  vorpel::sim::Settings settings;
  settings.seed = 3;
  settings.replicas = 6;
  settings.snapshots = 2500;
  settings.sweeps = 1;
  const vorpel::sim::Run data = vorpel::sim::simulate(settings);
  vorpel::Options options;
  options.progress = vorpel::Progress::none();
  options.estimator = vorpel::Estimator::binned;
  const vorpel::Analysis analysis(data.u_kn, data.beta_l, data.l_kn, options);
  const std::int32_t K = settings.replicas + 1;
  const std::int32_t N = settings.snapshots;
  Array2<std::uint8_t> m_kn(K, N);
  for (std::int32_t n = 1; n <= N; ++n) {
    for (std::int32_t k = 1; k < K; ++k) m_kn(k, n) = vorpel::detail::state_of(analysis).m_kn(k, n);
    m_kn(K, n) = 50;
  }
  const Array2<double> expected = literal_bin_inefficiencies(m_kn, vorpel::detail::M);
  for (const std::int32_t threads : {1, 2, 4, 15}) {
    SCOPED_TRACE(threads);
    vorpel::detail::Pool pool(threads);
    Array2<double> g_km(K, vorpel::detail::M);
    vorpel::detail::bin_inefficiencies(pool, vorpel::Progress::none(), m_kn.view(), vorpel::detail::M, g_km.view());
    EXPECT_EQ(bits_of(g_km.view().flat()), bits_of(expected.view().flat()));
  }
}

}  // namespace

// Series carried side by side in vector lanes: each lane's term must be the bits series_terms gives
// for that series alone (its own mean formed first), whatever the lane count, the kernel, the thread
// count and wherever its correlation ends (within the first batch of lags, in a later one, only at the
// last lag, or at once). With a centre from elsewhere, the terms follow it: the series' own mean gives
// the same bits, and a mean off by rounding changes them only by rounding.
TEST_F(Threads, LaneSeriesEqualEachSeriesAlone) {
  namespace detail = vorpel::detail;
  struct Case {
    std::int32_t N;
    std::int32_t lanes;
  };
  // Lengths around one and two chunks of rows and below any lag; one long slow case, whose lags reach
  // past a chunk.
  const Case cases[] = {{1, 4}, {2, 4}, {3, 8}, {17, 12}, {1023, 8}, {1025, 16}, {5000, 4}, {5000, 16}, {70001, 8}};
  const double phis[] = {0.0, 0.5, 0.9, 0.99, 0.999, 0.9999};
  detail::KernelChoice& choice = detail::kernel_choice();
  const detail::KernelChoice saved = choice;
  for (const Case& c : cases) {
    // Lane g of job j: an AR(1) series of its own correlation, one lane of zeros and one constant.
    const std::int32_t jobs = 2;
    std::vector<std::vector<double>> series(static_cast<std::size_t>(jobs * c.lanes));
    for (std::size_t s = 0; s < series.size(); ++s) {
      const std::size_t g = s % static_cast<std::size_t>(c.lanes);
      if (g == 1) {
        series[s].assign(static_cast<std::size_t>(c.N), 0.0);
      } else if (g == 2) {
        series[s].assign(static_cast<std::size_t>(c.N), 2.5);
      } else {
        series[s] = ar1(c.N, phis[s % std::size(phis)], 40 + s);
      }
    }
    const detail::SeriesFill one = [&](std::int32_t s, std::int64_t first, std::int64_t last, double* out) {
      for (std::int64_t n = first; n <= last; ++n) out[n - 1] = series[static_cast<std::size_t>(s - 1)][n - 1];
    };
    const detail::LaneFill rows = [&](std::int32_t job, std::int64_t first, std::int64_t last, double* out) {
      for (std::int64_t n = first; n <= last; ++n) {
        for (std::int32_t g = 0; g < c.lanes; ++g) {
          out[(n - first) * c.lanes + g] = series[static_cast<std::size_t>((job - 1) * c.lanes + g)][n - 1];
        }
      }
    };
    // The mean each series' own pass forms, and the same off by a few units in the last place.
    const auto mean_of = [&](std::size_t s) {
      double sum = 0.0;
      for (const double v : series[s]) sum = sum + v;
      return sum / static_cast<double>(c.N);
    };
    const detail::LaneCentre own = [&](std::int32_t job, double* centre) {
      for (std::int32_t g = 0; g < c.lanes; ++g) centre[g] = mean_of(static_cast<std::size_t>((job - 1) * c.lanes + g));
    };
    const detail::LaneCentre rounded = [&](std::int32_t job, double* centre) {
      own(job, centre);
      for (std::int32_t g = 0; g < c.lanes; ++g) centre[g] = centre[g] * (1.0 + 4e-16 * (g % 2 == 0 ? 1.0 : -1.0));
    };
    detail::Pool one_thread(1);
    const std::vector<double> expected =
        detail::series_terms(one_thread, vorpel::Progress::none(), "test", jobs * c.lanes, c.N, one);
    for (const bool avx2 : {false, saved.avx2}) {
      choice.avx2 = avx2;
      for (const std::int32_t threads : {1, 3}) {
        SCOPED_TRACE("N = " + std::to_string(c.N) + ", " + std::to_string(c.lanes) + " lanes, avx2 " +
                     std::to_string(avx2) + ", " + std::to_string(threads) + " threads");
        detail::Pool pool(threads);
        const auto terms = [&](const detail::LaneCentre& centre) {
          return detail::lane_series_terms(pool, vorpel::Progress::none(), "test", jobs, c.lanes, c.N, rows, centre);
        };
        const View1<const double> want(expected.data(), jobs * c.lanes);
        EXPECT_EQ(bits_of(View1<const double>(terms({}).data(), jobs * c.lanes)), bits_of(want));
        EXPECT_EQ(bits_of(View1<const double>(terms(own).data(), jobs * c.lanes)), bits_of(want));
        const std::vector<double> near = terms(rounded);
        // A constant series' term is 0 only about its exact mean; a single value's has no spread at all.
        for (std::size_t s = 0; s < near.size(); ++s) {
          if (std::isfinite(expected[s])) {
            EXPECT_NEAR(near[s], expected[s], 1e-12 * std::fabs(expected[s]) + 1e-20);
          }
        }
      }
    }
  }
  choice = saved;
}
