#pragma once
// The readers' per-file work on several threads: every task fills its own slot and the caller takes
// the slots in order, so what is read, and which refusal is reported, is the same for every thread
// count.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vorpel::import::detail {

// Runs task(i) for i = 0..count-1 on up to `threads` threads (0: every core). When tasks throw, the
// exception of the lowest index is rethrown after all have ended: the refusal a run in order would
// have met first.
void for_each_index(std::size_t count, std::int32_t threads, const std::function<void(std::size_t)>& task);

}  // namespace vorpel::import::detail
