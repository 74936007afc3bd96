#pragma once
// vorpel::Workers: threads that every stage of a run shares. A run makes one and hands it to the
// checks, the run health, the bin visits, the analysis (Options::workers) and the bootstrap, so its
// helper threads start once and no stage starts threads of its own beside another's.
//
// Functions that take `const Workers&` accept a thread count as well (0: every core): the call then
// runs on a pool of that many threads borrowed from the process's idle pools for the call alone.
//
// Copies share the threads. Loops started on one Workers from several threads at once run one after
// the other; a loop started inside a task of any pool runs inline on that task's thread. No result
// depends on the thread count.

#include <cstdint>
#include <functional>
#include <memory>

namespace vorpel {
class Workers;
namespace detail {
class Pool;
// The pool behind the workers, for the engine's own loops.
const std::shared_ptr<Pool>& pool_of(const Workers& workers);
}  // namespace detail

class Workers {
 public:
  // `threads` threads (0: every core the process may run on; at most four per core), the caller's
  // among them; a negative count throws textio::RunTimeError. Not explicit, so that a count can stand
  // for a Workers of its own.
  Workers(std::int32_t threads = 0);

  // The thread count (after the clamp), and a change of it for the loops that start afterwards (not
  // while one runs): every holder of a copy sees it.
  std::int32_t threads() const;
  void set_threads(std::int32_t threads);

  // Runs task(index) for index = 1..tasks on the threads, in no fixed order, and returns when all have
  // ended; the exception of the lowest failing index is rethrown. For work split into independent
  // pieces, each writing its own slot, that the caller combines in index order.
  void parallel_for(std::int32_t tasks, const std::function<void(std::int32_t index)>& task) const;

 private:
  friend const std::shared_ptr<detail::Pool>& detail::pool_of(const Workers& workers);
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace vorpel
