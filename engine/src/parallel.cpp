#include "parallel.hpp"

#include "engine.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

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
#if defined(__linux__)
  // The cores this process may run on: a batch job's share of a node, or what taskset allows, not the
  // whole machine. A mask too small for the machine fails, and the machine's count is taken.
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int cores = CPU_COUNT(&allowed);
    if (cores > 0) return std::min(cores, 1024);
  }
#endif
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<std::int32_t>(std::min(cores, 1024u));
}

std::int32_t max_threads() { return 4 * machine_cores(); }

std::int32_t resolved_threads(std::int32_t count) {
  return std::clamp(count == 0 ? machine_cores() : count, 1, max_threads());
}

std::int32_t worker_slot() { return this_slot; }

bool in_parallel() { return this_in_task; }

std::int32_t blocks(std::int64_t count, std::int64_t grain) {
  return count <= 0 ? 0 : static_cast<std::int32_t>((count + grain - 1) / grain);
}

// Helper threads wait for a job, take task indices from a shared counter until none is left, and
// report back. The calling thread works as slot 1; helpers take slots 2, 3, ... in the order in which
// they come up. They are started by a thread of their own, and a pool's first job after a start
// waits until every helper that could start is up. A job begun at once on the caller and the helpers
// already up ran slower: on a VM the busy caller's core was not free for the starter, the helpers
// came up late, and the mappings of their stacks stalled the job's page faults. Waiting took the
// bundled driver from about 8.3 to 6.1 ms.
class Pool::Helpers {
 public:
  ~Helpers() { stop(); }

  // The count the helpers were last started for, and the threads that run (the caller's included),
  // once every start has been tried.
  std::int32_t wanted() const { return wanted_; }
  std::int32_t running() {
    std::unique_lock<std::mutex> lock(mutex_);
    started_.wait(lock, [this] { return !starting_ && up_ == made_; });
    return 1 + up_;
  }

  // Restarts with threads - 1 helpers, or as many as the system lets start. A job counts only the
  // helpers that have joined it.
  void start(std::int32_t threads, std::atomic<std::int32_t>& fail_after) {
    stop();
    wanted_ = threads;
    helpers_.reserve(static_cast<std::size_t>(threads - 1));
    starting_ = true;
    // Detached: it ends once every start is done, and nothing waits for that but starting_.
    try {
      std::thread([this, threads, &fail_after] { start_helpers(threads - 1, fail_after); }).detach();
    } catch (const std::system_error&) {
      starting_ = false;  // no thread to start the others either: the caller runs alone
    } catch (const std::bad_alloc&) {
      starting_ = false;
    }
  }

  void run(std::int32_t tasks, const std::function<void(std::int32_t)>& task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = &task;
      tasks_ = tasks;
      next_.store(1, std::memory_order_relaxed);
      failed_index_ = 0;
      failure_ = nullptr;
      open_ = true;
      ++generation_;
    }
    if (up_count_.load(std::memory_order_relaxed) > 0) wake_.notify_all();
    work(1);
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = false;  // every index is taken: no helper joins any more
    done_.wait(lock, [this] { return busy_helpers_ == 0; });
    task_ = nullptr;
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Threads are made outside the mutex.
  void start_helpers(std::int32_t count, std::atomic<std::int32_t>& fail_after) {
    for (std::int32_t h = 0; h < count; ++h) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
      }
      if (fail_after.load() == 0) break;
      std::thread helper;
      try {
        helper = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        break;  // out of threads or memory for their stacks: run on those that started
      } catch (const std::bad_alloc&) {
        break;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      helpers_.push_back(std::move(helper));  // reserved: cannot throw
      ++made_;
      if (fail_after.load() > 0) fail_after.fetch_sub(1);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    starting_ = false;
    started_.notify_all();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      started_.wait(lock, [this] { return !starting_; });  // every helper it made is in helpers_ now
    }
    for (std::thread& helper : helpers_) helper.join();
    helpers_.clear();
    made_ = 0;
    up_ = 0;
    up_count_.store(0, std::memory_order_relaxed);
    starting_ = false;
    stopping_ = false;
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::int32_t slot = 2 + up_++;
    up_count_.store(up_, std::memory_order_relaxed);
    started_.notify_all();
    std::uint64_t seen = 0;  // a job open now is joined at once
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || (open_ && generation_ != seen); });
      if (stopping_) return;
      seen = generation_;
      if (slot > tasks_) continue;  // this job has fewer tasks than threads
      ++busy_helpers_;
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
  std::vector<std::thread> helpers_;  // grown by the starter under the mutex
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::condition_variable started_;
  bool stopping_ = false;
  bool starting_ = false;
  std::int32_t made_ = 0;                  // helper threads created
  std::int32_t up_ = 0;                    // of them, those waiting for jobs (slots 2..up_ + 1)
  std::atomic<std::int32_t> up_count_{0};  // up_, read without the mutex to skip a useless wake-up
  std::uint64_t generation_ = 0;
  // The current job; written under the mutex while no helper works, read by the helpers that join it.
  // tasks_ does not change while a helper works on it.
  const std::function<void(std::int32_t)>* task_ = nullptr;
  std::int32_t tasks_ = 0;
  bool open_ = false;
  std::atomic<std::int32_t> next_{1};
  std::int32_t busy_helpers_ = 0;
  std::int32_t failed_index_ = 0;
  std::exception_ptr failure_;
};

Pool::Pool(std::int32_t count) { set_threads(count); }

Pool::~Pool() = default;

void Pool::set_threads(std::int32_t count) { threads_ = resolved_threads(count); }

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
  if (helpers_->wanted() != threads_) {
    helpers_->start(threads_, fail_after_);
    helpers_->running();
  }
  helpers_->run(tasks, task);
}

namespace {

// Pools nobody holds, kept with their helpers for the next borrower. Never destroyed: at exit the
// helpers end with the process instead of being woken, joined and their stacks released one by one.
struct IdlePools {
  std::mutex mutex;
  std::vector<Pool*> pools;
};

IdlePools& idle_pools() {
  static IdlePools* idle = new IdlePools;
  return *idle;
}

}  // namespace

std::shared_ptr<Pool> borrow_pool(std::int32_t threads) {
  IdlePools& idle = idle_pools();
  Pool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(idle.mutex);
    if (!idle.pools.empty()) {
      pool = idle.pools.back();
      idle.pools.pop_back();
    }
  }
  std::unique_ptr<Pool> made;
  if (pool == nullptr) {
    made = std::make_unique<Pool>(threads);
    pool = made.get();
  } else {
    pool->set_threads(threads);
  }
  made.release();  // from here the deleter owns it, even if the holder cannot be made
  return std::shared_ptr<Pool>(pool, [](Pool* returned) {
    returned->fail_starts_after(-1);
    IdlePools& back = idle_pools();
    std::lock_guard<std::mutex> lock(back.mutex);
    try {
      back.pools.push_back(returned);
    } catch (const std::bad_alloc&) {
      delete returned;
    }
  });
}

void Pool::parallel_blocks(std::int64_t count, std::int64_t grain,
                           const std::function<void(std::int32_t block, std::int64_t first, std::int64_t last)>& body) {
  parallel_for(blocks(count, grain), [&](std::int32_t block) {
    const std::int64_t first = static_cast<std::int64_t>(block - 1) * grain + 1;
    body(block, first, std::min(count, first + grain - 1));
  });
}

}  // namespace vorpel::detail

namespace vorpel {

Workers::Workers(std::int32_t threads) : pool_(detail::borrow_pool(detail::checked_threads(threads))) {}

std::int32_t Workers::threads() const { return pool_->threads(); }

void Workers::set_threads(std::int32_t threads) { pool_->set_threads(detail::checked_threads(threads)); }

void Workers::parallel_for(std::int32_t tasks, const std::function<void(std::int32_t index)>& task) const {
  pool_->parallel_for(tasks, task);
}

const std::shared_ptr<detail::Pool>& detail::pool_of(const Workers& workers) { return workers.pool_; }

}  // namespace vorpel
