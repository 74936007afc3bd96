#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace vorpel::detail {
namespace {

thread_local std::int32_t this_slot = 1;
thread_local bool this_in_task = false;

}  // namespace

std::int32_t machine_cores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<std::int32_t>(std::min(cores, 1024u));
}

std::int32_t max_threads() { return 4 * machine_cores(); }

std::int32_t worker_slot() { return this_slot; }

bool in_parallel() { return this_in_task; }

std::int32_t blocks(std::int64_t count, std::int64_t grain) {
  return count <= 0 ? 0 : static_cast<std::int32_t>((count + grain - 1) / grain);
}

// Helper threads wait for a job, take task indices from a shared counter until none is left, and
// report back. The calling thread works as slot 1; helper h is slot h + 1.
class Pool::Helpers {
 public:
  ~Helpers() { stop(); }

  // The count the helpers were last started for, and the threads that run (the caller's included).
  std::int32_t wanted() const { return wanted_; }
  std::int32_t running() const { return 1 + static_cast<std::int32_t>(helpers_.size()); }

  // Restarts with threads - 1 helpers, or as many as the system lets start: the count that runs is
  // the count of helpers that exist, so no job ever waits for one that never started.
  void start(std::int32_t threads, std::int32_t& fail_after) {
    stop();
    wanted_ = threads;
    // A new helper must not take the last job's generation for a new one: it would run (and count
    // itself out of) a job it was never counted into.
    const std::uint64_t current = generation_;
    helpers_.reserve(static_cast<std::size_t>(threads - 1));
    for (std::int32_t h = 1; h < threads; ++h) {
      if (fail_after == 0) break;
      try {
        helpers_.emplace_back([this, h, current] { loop(h + 1, current); });
      } catch (const std::system_error&) {
        break;  // out of threads or memory for their stacks: run on those that started
      } catch (const std::bad_alloc&) {
        break;
      }
      if (fail_after > 0) --fail_after;
    }
  }

  void run(std::int32_t tasks, const std::function<void(std::int32_t)>& task) {
    const std::int32_t engaged = std::min(running(), tasks);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = &task;
      tasks_ = tasks;
      engaged_ = engaged;
      next_.store(1, std::memory_order_relaxed);
      busy_helpers_ = engaged - 1;
      failed_index_ = 0;
      failure_ = nullptr;
      ++generation_;
    }
    wake_.notify_all();
    work(1);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_helpers_ == 0; });
    task_ = nullptr;
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
    helpers_.clear();
    stopping_ = false;
  }

  void loop(std::int32_t slot, std::uint64_t seen) {
    this_slot = slot;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      if (slot > engaged_) continue;  // this job has fewer tasks than threads
      lock.unlock();
      work(slot);
      lock.lock();
      if (--busy_helpers_ == 0) done_.notify_one();
    }
  }

  void work(std::int32_t slot) {
    this_slot = slot;
    this_in_task = true;
    while (true) {
      const std::int32_t index = next_.fetch_add(1, std::memory_order_relaxed);
      if (index > tasks_) break;
      try {
        (*task_)(index);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_index_ == 0 || index < failed_index_) {
          failed_index_ = index;
          failure_ = std::current_exception();
        }
      }
    }
    this_in_task = false;
    this_slot = 1;
  }

  std::int32_t wanted_ = 1;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;
  // The current job; written under the mutex before the generation changes, read by the helpers after
  // they have seen the change.
  const std::function<void(std::int32_t)>* task_ = nullptr;
  std::int32_t tasks_ = 0;
  std::int32_t engaged_ = 1;
  std::atomic<std::int32_t> next_{1};
  std::int32_t busy_helpers_ = 0;
  std::int32_t failed_index_ = 0;
  std::exception_ptr failure_;
};

Pool::Pool(std::int32_t count) { set_threads(count); }

Pool::~Pool() = default;

void Pool::set_threads(std::int32_t count) {
  threads_ = std::clamp(count == 0 ? machine_cores() : count, 1, max_threads());
}

std::int32_t Pool::worker_slots(std::int32_t tasks) const { return std::max(1, std::min(threads_, tasks)); }

std::int32_t Pool::running_threads() {
  std::lock_guard<std::mutex> lock(run_mutex_);
  return helpers_ && helpers_->wanted() == threads_ ? helpers_->running() : threads_;
}

void Pool::parallel_for(std::int32_t tasks, const std::function<void(std::int32_t index)>& task) {
  if (tasks <= 0) return;
  if (tasks == 1 || threads_ == 1 || this_in_task) {
    // In order on this thread: a nested loop keeps the enclosing task's worker slot.
    for (std::int32_t index = 1; index <= tasks; ++index) task(index);
    return;
  }
  std::lock_guard<std::mutex> lock(run_mutex_);
  if (!helpers_) helpers_ = std::make_unique<Helpers>();
  if (helpers_->wanted() != threads_) helpers_->start(threads_, fail_after_);
  helpers_->run(tasks, task);
}

void Pool::parallel_blocks(std::int64_t count, std::int64_t grain,
                           const std::function<void(std::int32_t block, std::int64_t first, std::int64_t last)>& body) {
  parallel_for(blocks(count, grain), [&](std::int32_t block) {
    const std::int64_t first = static_cast<std::int64_t>(block - 1) * grain + 1;
    body(block, first, std::min(count, first + grain - 1));
  });
}

}  // namespace vorpel::detail
