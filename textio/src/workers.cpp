#include "workers.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace textio::detail {
namespace {

// One run: its tasks, the next index to hand out, and its first failure.
struct Job {
  const std::function<void(std::int32_t, std::size_t)>* task = nullptr;
  std::size_t tasks = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::exception_ptr failure;

  void work(std::int32_t slot) {
    for (;;) {
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= tasks || failed.load(std::memory_order_relaxed)) return;
      try {
        (*task)(slot, index);
      } catch (...) {
        const std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  }
};

class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [this] { return !starting_; });  // every helper it started is in helpers_ now
    }
    wake_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
  }

  // Serialises runs: a second caller at the same time gets false and works alone.
  std::unique_lock<std::mutex> claim() { return std::unique_lock(run_mutex_, std::try_to_lock); }

  // Runs `job` on the caller and up to `helpers` helper threads. Helpers still being started join the
  // run when they come up, if it still has tasks.
  void run(Job& job, std::size_t helpers) {
    start_helpers(helpers);
    {
      const std::lock_guard lock(mutex_);
      job_ = &job;
      wanted_ = std::min(helpers, target_);
      joined_ = 0;
      left_ = 0;
      ++generation_;
    }
    if (helpers != 0) wake_.notify_all();
    job.work(0);
    std::unique_lock lock(mutex_);
    // Every helper that joined this run has left it before `job` goes out of scope.
    done_.wait(lock, [&] { return left_ == joined_ && (joined_ >= wanted_ || job.next.load() >= job.tasks); });
    wanted_ = 0;
    job_ = nullptr;
  }

 private:
  // Helpers are started by a thread of their own, one after another, so that the caller starts on
  // its tasks at once instead of waiting for every start (a few hundred microseconds each on a busy
  // machine).
  void start_helpers(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (count <= target_) return;
    target_ = count;
    if (starting_) return;  // the running starter sees the new target
    starting_ = true;
    // Detached: it ends once every start is done, and nothing waits for that but starting_.
    try {
      std::thread([this] { start_loop(); }).detach();
    } catch (const std::system_error&) {
      starting_ = false;
      target_ = helpers_.size();  // no more threads now: those that started, and the caller, do the work
    }
  }

  void start_loop() {
    std::unique_lock lock(mutex_);
    while (helpers_.size() < target_ && !stopping_) {
      const auto slot = static_cast<std::int32_t>(helpers_.size() + 1);
      lock.unlock();
      std::thread helper;
      try {
        helper = std::thread([this, slot] { serve(slot); });
      } catch (const std::system_error&) {
        lock.lock();
        target_ = helpers_.size();
        break;
      }
      lock.lock();
      helpers_.push_back(std::move(helper));
    }
    starting_ = false;
    if (wanted_ > target_) wanted_ = target_;  // helpers that will not come
    done_.notify_all();
  }

  void serve(std::int32_t slot) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && joined_ < wanted_); });
      if (stopping_) return;
      seen = generation_;
      if (static_cast<std::size_t>(slot) > wanted_) continue;  // not needed in this run
      Job* job = job_;
      ++joined_;
      lock.unlock();
      job->work(slot);
      lock.lock();
      ++left_;
      done_.notify_one();
    }
  }

  std::mutex run_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> helpers_;
  std::size_t target_ = 0;  // helpers wanted so far
  bool starting_ = false;   // the starter thread is starting helpers
  Job* job_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t wanted_ = 0;
  std::size_t joined_ = 0;
  std::size_t left_ = 0;
  bool stopping_ = false;
};

// Never destroyed: at exit the helpers end with the process instead of being woken and joined one by
// one, each releasing its stack on the way (milliseconds of a short run).
Workers& workers() {
  static Workers* instance = new Workers;
  return *instance;
}

}  // namespace

void run_tasks(std::int32_t threads, std::size_t tasks,
               const std::function<void(std::int32_t slot, std::size_t index)>& task) {
  if (tasks == 0) return;
  Job job;
  job.task = &task;
  job.tasks = tasks;
  const std::size_t helpers = std::min(static_cast<std::size_t>(std::max(threads, 1) - 1), tasks - 1);
  Workers& set = workers();
  std::unique_lock claim = helpers == 0 ? std::unique_lock<std::mutex>() : set.claim();
  if (claim.owns_lock()) {
    set.run(job, helpers);
  } else {
    job.work(0);
  }
  if (job.failure) std::rethrow_exception(job.failure);
}

void run_tasks(const ReadSettings& settings, std::size_t tasks,
               const std::function<void(std::int32_t slot, std::size_t index)>& task) {
  if (tasks == 0) return;
  if (settings.runner) {
    settings.runner(tasks, task);
  } else {
    run_tasks(settings.threads, tasks, task);
  }
}

}  // namespace textio::detail
