#pragma once
// Jobs whose middle is a run of lag sums: one job per replica in the inefficiency estimators. The sums
// of a lag are ordered sums over the snapshots that give the same bits whoever computes them and
// whenever, and a series consumes its lags strictly in order up to the lag at which it ends. So lags
// may be computed ahead of need, spread over every thread, and discarded past the end: the results are
// the same bits for every thread count, and no thread waits for a replica that happens to run long.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "parallel.hpp"
#include "vorpel/analysis.hpp"

namespace vorpel::detail {

// One lag of the sparse sequence t = 1, 2, 4, 7, ...; dt is the gap to the next lag.
struct Lag {
  std::int32_t t;
  std::int32_t dt;
};

// The lags below N - 1 of a series of N values, in increasing t.
std::vector<Lag> sparse_lags(std::int32_t N);

// Lags whose sums one pass over a series computes side by side. Each lag keeps its own sums, added to
// in the order a loop over that lag alone would add them, so interleaving them changes no bit but hides
// the latency of each chain of additions.
inline constexpr std::int32_t lags_per_pass = 4;

// A sequence of lags, numbered 0..lags() - 1 in the order in which they are consumed, each with its
// own place for its sums.
class LagSeries {
 public:
  // Lags the series may run (0: it has ended before its first lag).
  virtual std::int32_t lags() const = 0;
  // Lags one pass over the data computes together.
  virtual std::int32_t grain() const = 0;
  // Computes the sums of lags first..first + count - 1 (count <= grain()). Runs concurrently with other
  // calls for other lags, and with consume() of earlier lags unless that call is exclusive.
  virtual void compute(std::int32_t first, std::int32_t count) = 0;
  // Takes lag `lag`, whose sums have been computed; false when the series ends with it (no later lag
  // is consumed). Lags are consumed one call at a time, in order. Exclusive: no compute() of the
  // series runs at the same time.
  virtual bool consume(std::int32_t lag, bool exclusive) = 0;

 protected:
  ~LagSeries() = default;
};

// One job: a set-up, independent lag series, and a conclusion that writes the job's own results.
class LagJob {
 public:
  // Copies values first..last (1-based) of the job's rows out of the caller's arrays, for prepare().
  // The calls cover 1..length once before prepare(); the jobs of a gang copy the same blocks in turn.
  virtual void copy(std::int64_t first, std::int64_t last) {
    (void)first;
    (void)last;
  }
  virtual void prepare() = 0;
  // The series, available after prepare().
  virtual std::int32_t series_count() const = 0;
  virtual LagSeries& series(std::int32_t s) = 0;  // s = 1..series_count()
  // Called once every series has ended or run out of lags.
  virtual void finish() = 0;

 protected:
  ~LagJob() = default;
};

// Reports the fraction of a run of jobs that has finished through progress.fraction under the name
// `stage`: 0 when made, then after each job, one call at a time and never decreasing.
class JobProgress {
 public:
  JobProgress(const Progress& progress, std::string_view stage, std::int32_t jobs);
  void finished();  // one more job has finished (the last reports 1)
  // With no jobs, reports 1.
  void end();

 private:
  const Progress& progress_;
  std::string_view stage_;
  std::int32_t jobs_;
  std::int32_t finished_ = 0;
  std::mutex mutex_;
};

// Places (job objects alive at once) a run of `jobs` jobs over series of `length` values on `pool`
// uses. A job that holds bytes_per_value bytes per value of its series (0: not counted) is given fewer
// places than threads where the live jobs' copies would otherwise hold more than place_budget bytes
// per value of all the jobs' series together, but never fewer than a gang.
std::int32_t lag_places(const Pool& pool, std::int32_t jobs, std::int64_t length, std::int32_t bytes_per_value = 0);

// The bytes per value of every job's series (so per replica-snapshot) that the live jobs' copies may
// hold together. At K = 32 walkers of N = 10^6 snapshots on 15 threads, sixteen live expectation jobs
// (9 bytes a value) hold 144 MB beside inputs of 768 MB; ten run their loops as fast (they are bound by
// memory, not by threads) and hold 90 MB.
inline constexpr std::int32_t place_budget = 3;

// The bytes a job object of type Job holds per value of its series: its bytes_per_value, or 0.
template <class Job>
constexpr std::int32_t bytes_per_value_of() {
  if constexpr (requires { Job::bytes_per_value; }) {
    return Job::bytes_per_value;
  } else {
    return 0;
  }
}

// Runs jobs 1..jobs, each over series of `length` values, on the pool. start(job, place) returns the
// object of job `job`, held in place `place` (1..lag_places(...)); a place is handed out
// again only after its last job has finished and no computation of it is left running. Jobs are taken
// in gangs of neighbours that copy their rows together. With one thread, or inside a parallel task, a
// gang is copied and then each of its jobs runs to its end in turn, computing a pass of lags at a
// time; when the series are short (a pass then costs less than handing it out), each job runs so on a
// thread of its own. Long series share the threads pass by pass: each thread picks one piece of work
// at a time (a copy block, a set-up, a pass, the consumption of computed lags, a conclusion) in the
// order stated in lag_jobs.cpp, runs it outside the scheduler's lock and records it inside. Each
// finished job is reported to `progress` if given. bytes_per_value is that of lag_places.
void schedule_lag_jobs(Pool& pool, std::int32_t jobs, std::int64_t length,
                       const std::function<LagJob&(std::int32_t job, std::int32_t place)>& start,
                       JobProgress* progress = nullptr, std::int32_t bytes_per_value = 0);

// schedule_lag_jobs with the job objects made by make() when a place is first used. A job object has
// start(job), which binds it to job `job` before prepare(), and may declare
// `static constexpr std::int32_t bytes_per_value`, the bytes it holds per value of its series.
template <class Make>
void run_lag_jobs(Pool& pool, std::int32_t jobs, std::int64_t length, Make make, JobProgress* progress = nullptr) {
  using Job = decltype(make());
  // Built in place from make()'s result, so a job object need not be movable.
  struct Holder {
    explicit Holder(Make& made) : job(made()) {}
    Job job;
  };
  constexpr std::int32_t bytes = bytes_per_value_of<Job>();
  std::vector<std::optional<Holder>> places(static_cast<std::size_t>(lag_places(pool, jobs, length, bytes)));
  schedule_lag_jobs(
      pool, jobs, length,
      [&](std::int32_t job, std::int32_t place) -> LagJob& {
        std::optional<Holder>& slot = places[static_cast<std::size_t>(place - 1)];
        if (!slot) slot.emplace(make);
        slot->job.start(job);
        return slot->job;
      },
      progress, bytes);
}

}  // namespace vorpel::detail
