#pragma once
// The reader's own small worker set: helper threads started on first need (beside the work, by a
// thread of their own) and kept for later reads (starting a thread costs a few hundred microseconds
// on a busy machine, as much as parsing 100 KB), so that reading needs nothing from the engine's pool
// and its thread count comes from the caller.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "textio/reader.hpp"

namespace textio::detail {

// Runs task(slot, index) once for every index in [0, tasks), on at most `threads` threads counting the
// calling one; `slot` in [0, threads) names the thread, so a task may reuse that thread's buffers.
// Indices are handed out in increasing order. Helpers that cannot be started leave their share to
// the others. An exception from a task is rethrown here once every thread has stopped; the indices
// not yet started are then skipped. Runs from several threads at once do not share helpers: the
// later ones run on their calling thread alone.
void run_tasks(std::int32_t threads, std::size_t tasks,
               const std::function<void(std::int32_t slot, std::size_t index)>& task);

// run_tasks on settings.runner, if there is one, otherwise on settings.threads of the reader's own.
void run_tasks(const ReadSettings& settings, std::size_t tasks,
               const std::function<void(std::int32_t slot, std::size_t index)>& task);

}  // namespace textio::detail
