/*
 * Moves a ready State into a new Engine that the returned Analysis then owns, and reaches back
 * through that Analysis for the state, pool and progress. Long loops use the progress to stop
 * early or to report lines.
 */
#include "engine.hpp"

#include <memory>
#include <string>
#include <utility>

#include "textio/error.hpp"
#include "textio/output.hpp"

namespace vorpel {
namespace detail {

Analysis Engine::analysis(State state, const Options& options) {
  // The count is checked before the constructor borrows a pool, so -1 throws here and 0 passes
  // through unchanged.
  auto engine = std::make_unique<Engine>(checked_threads(options.threads));
  engine->state = std::move(state);
  engine->progress = options.progress;
  return Analysis(std::move(engine));
}

Analysis Engine::analysis(State state, std::shared_ptr<Pool> pool, Progress progress) {
  auto engine = std::make_unique<Engine>(std::move(pool));
  engine->state = std::move(state);
  engine->progress = std::move(progress);
  return Analysis(std::move(engine));
}

// The reference lasts no longer than the engine the analysis holds.
const Engine& Engine::of(const Analysis& analysis) { return *analysis.engine_; }
Engine& Engine::of(Analysis& analysis) { return *analysis.engine_; }

const State& state_of(const Analysis& analysis) { return Engine::of(analysis).state; }
Pool& pool_of(const Analysis& analysis) { return *Engine::of(analysis).pool; }
const Progress& progress_of(const Analysis& analysis) { return Engine::of(analysis).progress; }

std::int32_t checked_threads(std::int32_t count) {
  if (count < 0) {
    throw textio::RunTimeError("The thread count is " + std::to_string(count) +
                               ": expected 0 (every core) or a positive number");
  }
  return count;
}

void check_cancelled(const Progress& progress) {
  // Relaxed order suffices because the flag publishes no other data; a loop stops at its next
  // check, not at once.
  if (progress.cancel && progress.cancel->load(std::memory_order_relaxed)) throw Cancelled();
}

void report_line(const Progress& progress, std::string_view line) {
  if (progress.line) progress.line(line);
}

}  // namespace detail

Progress Progress::report() {
  Progress p;
  p.line = [](std::string_view text) { textio::emit(text); };
  return p;
}

}  // namespace vorpel
