/*
 * Runs indexed tasks inline in ascending order, or over a borrowed pool when count and threads
 * both allow it.
 */
#include "tasks.hpp"

#include <memory>

#include "parallel.hpp"

namespace vorpel::import::detail {

void for_each_index(std::size_t count, std::int32_t threads, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  if (count == 1 || threads == 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  const std::shared_ptr<vorpel::detail::Pool> pool = vorpel::detail::borrow_pool(threads);
  // The pool counts from 1, so its index 1 runs task(0).
  pool->parallel_for(static_cast<std::int32_t>(count),
                     [&](std::int32_t index) { task(static_cast<std::size_t>(index) - 1); });
}

}  // namespace vorpel::import::detail
