#pragma once
// A worker pool, one per analysis. Threads never share a sum: a parallel loop runs independent tasks
// (one per replica, or one per block of snapshots), each writing its own result slot, and the caller
// combines the slots in index order afterwards. Results are therefore the same bits for every thread
// count, including the count the system actually lets the pool start.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vorpel/workers.hpp"

namespace vorpel::detail {

// The largest thread count a pool takes: four per core. More threads than cores cannot run at once; the
// allowance lets tests exercise more threads than a small machine has cores.
std::int32_t max_threads();

// The cores the process may run on (its CPU affinity; at least 1).
std::int32_t machine_cores();

// The threads a count asks for: every core for 0, otherwise the count, within 1..max_threads().
std::int32_t resolved_threads(std::int32_t count);

// The 1-based worker slot of the calling thread inside a parallel task (1 outside any): the index of
// its per-worker workspace, below Pool::worker_slots(tasks) of that loop.
std::int32_t worker_slot();

// True while the calling thread runs a parallel task (of any pool). A loop started there runs inline.
bool in_parallel();

// Blocks of `grain` indices that cover 1..count.
std::int32_t blocks(std::int64_t count, std::int64_t grain);

class Pool {
 public:
  // count >= 1, or 0 for every core; clamped to max_threads(). Helper threads start when a loop first
  // needs them.
  explicit Pool(std::int32_t count = 1);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The thread count asked for (after the clamp). Takes effect at the next loop; not while one runs.
  void set_threads(std::int32_t count);
  std::int32_t threads() const { return threads_; }
  // The threads loops run on: threads(), or fewer if the system could not start them all.
  std::int32_t running_threads();

  // Number of distinct worker slots a parallel_for over `tasks` tasks can occupy: the size for an array
  // of per-worker workspaces (with worker_slot() of the caller, for a loop that runs inline).
  std::int32_t worker_slots(std::int32_t tasks) const;

  // Runs task(index) for index = 1..tasks and returns when all have finished. Tasks run on up to
  // threads() threads (the caller's among them) in no fixed order; inside a task, or with one thread,
  // they run in order on the calling thread. Loops of one pool started from several threads run one
  // after the other. If helper threads cannot be started, the loop runs on those that did start. If
  // tasks throw, the exception of the lowest index is rethrown after every task has ended.
  void parallel_for(std::int32_t tasks, const std::function<void(std::int32_t index)>& task);

  // Splits 1..count into consecutive blocks of `grain` indices (the last may be shorter) and runs
  // body(block, first, last) for block = 1..blocks(count, grain): for element-wise work, or per-block
  // partial results that the caller combines in block order afterwards.
  void parallel_blocks(std::int64_t count, std::int64_t grain,
                       const std::function<void(std::int32_t block, std::int64_t first, std::int64_t last)>& body);

  // The first index j in 1..count with found(j), or 0 if none: blocks of `grain` indices are searched
  // apart, each in increasing order, and the lowest block with a find gives the answer.
  template <class Found>
  std::int64_t first_where(std::int64_t count, std::int64_t grain, const Found& found) {
    std::vector<std::int64_t> first_in(static_cast<std::size_t>(blocks(count, grain)), 0);
    parallel_blocks(count, grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
      for (std::int64_t j = first; j <= last; ++j) {
        if (found(j)) {
          first_in[static_cast<std::size_t>(block - 1)] = j;
          return;
        }
      }
    });
    for (const std::int64_t j : first_in) {
      if (j != 0) return j;
    }
    return 0;
  }

  // Test hook: the next helper starts fail as a system without resources would, after `started` more
  // have started (negative: never).
  void fail_starts_after(std::int32_t started) { fail_after_.store(started); }

 private:
  class Helpers;
  std::int32_t threads_ = 1;
  std::atomic<std::int32_t> fail_after_{-1};
  std::mutex run_mutex_;  // one loop at a time
  std::unique_ptr<Helpers> helpers_;
};

// A pool of `threads` threads (as Pool's count) from the process's idle pools, or a new one; it goes
// back to them when its last holder lets go. Successive analyses and diagnostics so reuse helper
// threads that are already up instead of starting their own.
std::shared_ptr<Pool> borrow_pool(std::int32_t threads);

}  // namespace vorpel::detail
