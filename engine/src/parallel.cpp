#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "textio/error.hpp"
#include "vorpel/vorpel.hpp"

namespace vorpel::detail {
namespace {

thread_local std::int32_t this_slot = 1;
thread_local bool this_in_task = false;

// Helper threads wait for a job, take task indices from a shared counter until none is left, and
// report back. The calling thread works as slot 1; helper h is slot h + 1.
class Pool {
 public:
  ~Pool() { resize(1); }

  std::int32_t threads() const { return threads_; }

  // Not called while a job runs (engine calls never overlap).
  void resize(std::int32_t threads) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
    helpers_.clear();
    stopping_ = false;
    threads_ = threads;
    // A new helper must not take the last job's generation for a new one: it would run (and count
    // itself out of) a job it was never counted into.
    const std::uint64_t current = generation_;
    for (std::int32_t h = 1; h < threads; ++h) {
      helpers_.emplace_back([this, h, current] { helper_loop(h + 1, current); });
    }
  }

  void run(std::int32_t tasks, const std::function<void(std::int32_t)>& task) {
    const std::int32_t engaged = std::min(threads_, tasks);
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
  void helper_loop(std::int32_t slot, std::uint64_t seen) {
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

  std::int32_t threads_ = 1;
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

// Never destroyed: at exit the helpers are idle, and letting the process end them is cheaper than
// waking and joining each one (and a static destructor could run while another static's is still
// using the pool).
Pool& pool() {
  static Pool* const the_pool = new Pool;
  return *the_pool;
}

// The setting, applied to the pool when the next parallel loop starts.
std::int32_t requested_threads = 1;

std::int32_t machine_cores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<std::int32_t>(std::min(cores, 1024u));
}

}  // namespace

std::int32_t threadcount() { return requested_threads; }

std::int32_t workerslots(std::int32_t tasks) { return std::max(1, std::min(requested_threads, tasks)); }

std::int32_t workerslot() { return this_slot; }

bool inparallel() { return this_in_task; }

void parallelfor(std::int32_t tasks, const std::function<void(std::int32_t index)>& task) {
  if (tasks <= 0) return;
  if (tasks == 1 || requested_threads == 1 || this_in_task) {
    // In order on this thread: a nested loop keeps the enclosing task's worker slot.
    for (std::int32_t index = 1; index <= tasks; ++index) task(index);
    return;
  }
  Pool& p = pool();
  if (p.threads() != requested_threads) p.resize(requested_threads);
  p.run(tasks, task);
}

std::int32_t blocks(std::int64_t count, std::int64_t grain) {
  return count <= 0 ? 0 : static_cast<std::int32_t>((count + grain - 1) / grain);
}

void parallelblocks(std::int64_t count, std::int64_t grain,
                    const std::function<void(std::int32_t block, std::int64_t first, std::int64_t last)>& body) {
  parallelfor(blocks(count, grain), [&](std::int32_t block) {
    const std::int64_t first = static_cast<std::int64_t>(block - 1) * grain + 1;
    body(block, first, std::min(count, first + grain - 1));
  });
}

}  // namespace vorpel::detail

namespace vorpel {

void vorpel_setthreads(std::int32_t count) {
  if (count < 0) {
    throw textio::RunTimeError("The thread count is " + std::to_string(count) +
                               ": expected 0 (every core) or a positive number");
  }
  detail::requested_threads = count == 0 ? detail::machine_cores() : count;
}

std::int32_t vorpel_threads() { return detail::requested_threads; }

void vorpel_setthreadsfromenvironment(std::source_location where) {
  const char* value = std::getenv("VORPEL_THREADS");
  const std::string_view text = value == nullptr ? std::string_view() : std::string_view(value);
  if (text.empty()) {
    vorpel_setthreads(0);
    return;
  }
  std::int32_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || count < 0) {
    throw textio::RunTimeError("VORPEL_THREADS is '" + std::string(text) +
                               "': expected 0 (every core) or a positive number of threads",
                               {}, where);
  }
  vorpel_setthreads(count);
}

}  // namespace vorpel
