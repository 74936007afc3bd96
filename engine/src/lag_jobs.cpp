#include "lag_jobs.hpp"
#include "engine.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace vorpel::detail {
namespace {

// How far a series may be computed ahead of its consumption, in lags, by threads that have nothing
// else to do. Most series end within 20 lags, so lags computed far ahead are mostly thrown away: 64
// cost the PMF and the expectation 15 to 20 % more CPU than 8 for the same wall time.
constexpr std::int32_t most_ahead = 8;

// Series at least this long share the threads pass by pass; shorter ones run a job per thread.
constexpr std::int64_t shared_length = 50000;

// Neighbouring jobs whose set-ups copy their rows together. The K by N arrays hold the replicas of one
// snapshot side by side, so one cache line holds several replicas' values: copied one replica at a
// time, each line would be read from memory once per replica; copied as a gang, block by block, once.
constexpr std::int32_t gang = 8;

// Snapshots a gang copies in one block: the block's lines stay in the core's cache while every job of
// the gang copies from them.
constexpr std::int64_t copy_block = 2048;

bool spread(const Pool& pool) { return pool.threads() > 1 && !in_parallel(); }

// A job's series end in turn, computing one pass of lags at a time.
void run_serially(LagSeries& series) {
  const std::int32_t lags = series.lags();
  const std::int32_t grain = series.grain();
  for (std::int32_t first = 0; first < lags; first += grain) {
    const std::int32_t count = std::min(grain, lags - first);
    series.compute(first, count);
    for (std::int32_t j = 0; j < count; ++j) {
      if (!series.consume(first + j, true)) return;
    }
  }
}

// The schedule of one series. Every field is guarded by the scheduler's mutex.
struct Run {
  LagSeries* series = nullptr;
  std::int32_t lags = 0;
  std::int32_t issued = 0;     // lags handed out for computing: 0..issued - 1
  std::int32_t consumed = 0;   // lags consumed: 0..consumed - 1
  std::int32_t computing = 0;  // passes being computed
  bool consuming = false;      // a thread is consuming; no pass is handed out meanwhile
  bool ended = false;
  std::vector<std::uint8_t> done;  // lag computed

  // Lags computed and not yet consumed, from the next one on.
  std::int32_t ready() const {
    std::int32_t upto = consumed;
    while (upto < lags && done[static_cast<std::size_t>(upto)] != 0) ++upto;
    return upto - consumed;
  }
};

struct Place {
  LagJob* job = nullptr;
  enum Stage { empty, copying, copied, preparing, prepared, finishing } stage = empty;
  std::vector<Run> runs;
};

// The places of one gang slot, and the copying of the gang that holds them.
struct Slot {
  std::size_t first = 0;  // its places: first..last - 1
  std::size_t last = 0;
  std::int32_t issued = 0;     // copy blocks handed out
  std::int32_t remaining = 0;  // copy blocks not yet done
};

// One piece of work: picked and marked under the lock, run without it, completed under it.
struct Work {
  enum Kind { none, copy, prepare, compute, consume, finish } kind = none;
  Place* place = nullptr;
  Slot* slot = nullptr;
  Run* run = nullptr;
  std::int64_t first = 0;  // copy: first snapshot; compute, consume: first lag
  std::int64_t count = 0;  // snapshots or lags
  bool exclusive = false;  // consume: no pass of the series is being computed
  std::int32_t taken = 0;  // consume: lags taken, set when run
  bool open = true;        // consume: the series goes on after them
};

class Scheduler {
 public:
  Scheduler(Pool& pool, std::int32_t jobs, std::int64_t length,
            const std::function<LagJob&(std::int32_t, std::int32_t)>& start, JobProgress* progress,
            std::int32_t bytes_per_value)
      : pool_(pool),
        jobs_(jobs),
        length_(length),
        blocks_(blocks(length, copy_block)),
        start_(start),
        progress_(progress),
        places_(static_cast<std::size_t>(lag_places(pool, jobs, length, bytes_per_value))) {
    for (std::size_t p = 0; p < places_.size(); p += gang) {
      slots_.push_back({p, std::min(places_.size(), p + gang)});
    }
  }

  void run() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Slot& slot : slots_) admit(slot);
    }
    pool_.parallel_for(pool_.threads(), [&](std::int32_t) { work(); });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Under the lock: the next gang into a slot whose places are all empty.
  void admit(Slot& slot) {
    for (std::size_t p = slot.first; p < slot.last; ++p) {
      if (places_[p].stage != Place::empty) return;
    }
    for (std::size_t p = slot.first; p < slot.last && admitted_ < jobs_; ++p) {
      Place& place = places_[p];
      place.runs.clear();
      place.job = &start_(++admitted_, static_cast<std::int32_t>(p + 1));
      place.stage = blocks_ > 0 ? Place::copying : Place::copied;
    }
    slot.issued = 0;
    slot.remaining = blocks_;
  }

  // Under the lock: the next piece of work, marked as taken. A thread takes, in this order:
  //   1. the consumption of lags computed in order, for a series that no thread consumes (it lets
  //      the series take its next pass, or end);
  //   2. the conclusion of a job whose series have all ended (it frees the place for the next gang);
  //   3. a block of a gang's copying;
  //   4. the set-up of a job whose rows are copied;
  //   5. the next pass of a series with no pass being computed;
  //   6. a pass ahead of need, for the series least ahead (at most most_ahead lags).
  // Within each kind, jobs earlier in the order of places come first.
  Work next() {
    for (Place& place : places_) {
      if (place.stage != Place::prepared) continue;
      for (Run& run : place.runs) {
        if (run.ended || run.consuming) continue;
        const std::int32_t ready = run.ready();
        if (ready == 0) continue;
        run.consuming = true;
        Work w{Work::consume, &place, nullptr, &run, run.consumed, ready};
        w.exclusive = run.computing == 0;
        return w;
      }
    }
    for (Place& place : places_) {
      if (place.stage != Place::prepared) continue;
      const bool over = std::all_of(place.runs.begin(), place.runs.end(),
                                    [](const Run& run) { return run.ended && run.computing == 0; });
      if (over) {
        place.stage = Place::finishing;
        return {Work::finish, &place};
      }
    }
    for (Slot& slot : slots_) {
      if (places_[slot.first].stage == Place::copying && slot.issued < blocks_) {
        const std::int64_t from = static_cast<std::int64_t>(slot.issued) * copy_block + 1;
        ++slot.issued;
        return {Work::copy, nullptr, &slot, nullptr, from, std::min(copy_block, length_ - from + 1)};
      }
    }
    for (Place& place : places_) {
      if (place.stage == Place::copied) {
        place.stage = Place::preparing;
        return {Work::prepare, &place};
      }
    }
    Run* ahead = nullptr;
    Place* ahead_place = nullptr;
    for (Place& place : places_) {
      if (place.stage != Place::prepared) continue;
      for (Run& run : place.runs) {
        if (run.ended || run.consuming || run.issued >= run.lags) continue;
        if (run.computing == 0) return issue(place, run);
        if (run.issued - run.consumed < most_ahead &&
            (ahead == nullptr || run.issued - run.consumed < ahead->issued - ahead->consumed)) {
          ahead = &run;
          ahead_place = &place;
        }
      }
    }
    if (ahead != nullptr) return issue(*ahead_place, *ahead);
    return {};
  }

  Work issue(Place& place, Run& run) {
    const std::int32_t count = std::min(run.series->grain(), run.lags - run.issued);
    const Work w{Work::compute, &place, nullptr, &run, run.issued, count};
    run.issued += count;
    ++run.computing;
    return w;
  }

  // Without the lock: the work itself, touching nothing of the schedule.
  void perform(Work& w) {
    switch (w.kind) {
      case Work::copy:
        for (std::size_t p = w.slot->first; p < w.slot->last; ++p) {
          if (places_[p].job != nullptr) places_[p].job->copy(w.first, w.first + w.count - 1);
        }
        return;
      case Work::prepare: w.place->job->prepare(); return;
      case Work::compute:
        w.run->series->compute(static_cast<std::int32_t>(w.first), static_cast<std::int32_t>(w.count));
        return;
      case Work::consume:
        while (w.taken < w.count && w.open) {
          w.open = w.run->series->consume(static_cast<std::int32_t>(w.first) + w.taken, w.exclusive);
          ++w.taken;
        }
        return;
      case Work::finish:
        w.place->job->finish();
        if (progress_ != nullptr) progress_->finished();
        return;
      case Work::none: return;
    }
  }

  // Under the lock: what the work changed in the schedule.
  void complete(const Work& w) {
    switch (w.kind) {
      case Work::copy:
        if (--w.slot->remaining == 0) {
          for (std::size_t p = w.slot->first; p < w.slot->last; ++p) {
            if (places_[p].job != nullptr) places_[p].stage = Place::copied;
          }
        }
        return;
      case Work::prepare: {
        Place& place = *w.place;
        for (std::int32_t s = 1; s <= place.job->series_count(); ++s) {
          Run& run = place.runs.emplace_back();
          run.series = &place.job->series(s);
          run.lags = run.series->lags();
          run.ended = run.lags == 0;
          run.done.assign(static_cast<std::size_t>(run.lags), 0);
        }
        place.stage = Place::prepared;
        return;
      }
      case Work::compute:
        --w.run->computing;
        for (std::int64_t j = 0; j < w.count; ++j) w.run->done[static_cast<std::size_t>(w.first + j)] = 1;
        return;
      case Work::consume:
        w.run->consumed += w.taken;
        w.run->consuming = false;
        if (!w.open || w.run->consumed >= w.run->lags) w.run->ended = true;
        return;
      case Work::finish:
        ++finished_;
        w.place->job = nullptr;
        w.place->stage = Place::empty;
        admit(slots_[static_cast<std::size_t>(w.place - places_.data()) / gang]);
        return;
      case Work::none: return;
    }
  }

  bool finished() const { return finished_ == jobs_ || failure_ != nullptr; }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished()) {
      Work w = next();
      if (w.kind == Work::none) {
        ++waiting_;
        wake_.wait(lock);
        --waiting_;
        continue;
      }
      // Threads are woken one at a time, each passing the turn on when it has found work: waking all of
      // them for every pass would cost more than a short pass.
      if (waiting_ > 0) wake_.notify_one();
      lock.unlock();
      try {
        perform(w);
      } catch (...) {
        lock.lock();
        if (!failure_) failure_ = std::current_exception();
        wake_.notify_all();
        return;
      }
      lock.lock();
      complete(w);
      if (waiting_ > 0) wake_.notify_one();
    }
    wake_.notify_all();
  }

  Pool& pool_;
  const std::int32_t jobs_;
  const std::int64_t length_;
  const std::int32_t blocks_;  // copy blocks of a gang
  const std::function<LagJob&(std::int32_t, std::int32_t)>& start_;
  JobProgress* progress_;
  std::vector<Place> places_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::int32_t admitted_ = 0;
  std::int32_t finished_ = 0;
  std::int32_t waiting_ = 0;  // threads waiting for work
  std::exception_ptr failure_;
};

}  // namespace

std::vector<Lag> sparse_lags(std::int32_t N) {
  std::vector<Lag> lags;
  for (std::int32_t t = 1, dt = 1; t < N - 1; t = t + dt, dt = dt + 1) lags.push_back({t, dt});
  return lags;
}

std::int32_t lag_places(const Pool& pool, std::int32_t jobs, std::int64_t length, std::int32_t bytes_per_value) {
  // Whole gangs, enough for every thread to have a job of its own.
  std::int32_t places = spread(pool) ? gang * blocks(pool.threads(), gang) : gang;
  // Short series run a job per worker slot, and their copies are small.
  if (bytes_per_value > 0 && length >= shared_length) {
    const std::int64_t fit = static_cast<std::int64_t>(place_budget) * jobs / bytes_per_value;
    places = static_cast<std::int32_t>(std::min<std::int64_t>(places, std::max<std::int64_t>(gang, fit)));
  }
  return std::max(1, std::min(jobs, places));
}

JobProgress::JobProgress(const Progress& progress, std::string_view stage, std::int32_t jobs)
    : progress_(progress), stage_(stage), jobs_(jobs) {
  if (progress_.fraction) progress_.fraction(stage_, 0.0);
}

void JobProgress::finished() {
  check_cancelled(progress_);
  if (!progress_.fraction) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ++finished_;
  progress_.fraction(stage_, static_cast<double>(finished_) / static_cast<double>(jobs_));
}

void JobProgress::end() {
  if (progress_.fraction && jobs_ == 0) progress_.fraction(stage_, 1.0);
}

void schedule_lag_jobs(Pool& pool, std::int32_t jobs, std::int64_t length,
                       const std::function<LagJob&(std::int32_t job, std::int32_t place)>& start, JobProgress* progress,
                       std::int32_t bytes_per_value) {
  if (jobs <= 0) return;
  const auto conclude = [&](LagJob& j) {
    j.prepare();
    for (std::int32_t s = 1; s <= j.series_count(); ++s) run_serially(j.series(s));
    j.finish();
    if (progress != nullptr) progress->finished();
  };
  if (!spread(pool)) {
    // A gang at a time: copied block by block, then each job to its end.
    std::vector<LagJob*> members;
    for (std::int32_t first = 1; first <= jobs; first += gang) {
      members.clear();
      for (std::int32_t job = first; job <= std::min(jobs, first + gang - 1); ++job) {
        members.push_back(&start(job, job - first + 1));
      }
      for (std::int64_t from = 1; from <= length; from += copy_block) {
        const std::int64_t to = std::min(length, from + copy_block - 1);
        for (LagJob* j : members) j->copy(from, to);
      }
      for (LagJob* j : members) conclude(*j);
    }
  } else if (length < shared_length) {
    // Worker slots number 1..min(threads, jobs), within the places.
    pool.parallel_for(jobs, [&](std::int32_t job) {
      LagJob& j = start(job, worker_slot());
      if (length > 0) j.copy(1, length);
      conclude(j);
    });
  } else {
    Scheduler(pool, jobs, length, start, progress, bytes_per_value).run();
  }
}

}  // namespace vorpel::detail
