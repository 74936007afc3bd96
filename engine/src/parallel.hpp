#pragma once
// The engine's worker pool. Threads never share a sum: a parallel loop runs independent tasks (one per
// replica, or one per lag), each writing its own result slot, and the caller combines the slots in
// index order afterwards. Results are therefore the same bits for every thread count.

#include <cstdint>
#include <functional>
#include <vector>

namespace vorpel::detail {

// Threads an engine call may use (at least 1); set by vorpel_setthreads.
std::int32_t threadcount();

// Number of distinct worker slots a parallelfor over `tasks` tasks can occupy: the size for an array
// of per-worker workspaces.
std::int32_t workerslots(std::int32_t tasks);

// The 1-based worker slot of the calling thread inside a parallelfor task (1 outside any), below
// workerslots(tasks) of that loop: the index of its per-worker workspace.
std::int32_t workerslot();

// True while the calling thread runs a parallelfor task.
bool inparallel();

// Runs task(index) for index = 1..tasks and returns when all have finished. Tasks run on up to
// threadcount() threads (the caller's among them) in no fixed order; a call made from inside a task
// runs its tasks in order on that thread. If tasks throw, the exception of the lowest index is
// rethrown after every task has ended.
void parallelfor(std::int32_t tasks, const std::function<void(std::int32_t index)>& task);

// Splits the indices 1..count into consecutive blocks of `grain` indices (the last may be shorter) and
// runs body(block, first, last) for each, block = 1..blocks(count, grain), on the pool. For element-wise
// work, or for per-block partial results that the caller combines in block order afterwards.
std::int32_t blocks(std::int64_t count, std::int64_t grain);
void parallelblocks(std::int64_t count, std::int64_t grain,
                    const std::function<void(std::int32_t block, std::int64_t first, std::int64_t last)>& body);

// The first index j in 1..count with found(j), or 0 if none: blocks of `grain` indices are searched
// apart on the pool, each in increasing order, and the lowest block with a find gives the answer.
template <class Found>
std::int64_t firstwhere(std::int64_t count, std::int64_t grain, const Found& found) {
  std::vector<std::int64_t> first_in(static_cast<std::size_t>(blocks(count, grain)), 0);
  parallelblocks(count, grain, [&](std::int32_t block, std::int64_t first, std::int64_t last) {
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

}  // namespace vorpel::detail
