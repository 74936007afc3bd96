#pragma once
// Live progress of a run on a terminal: a line per stage with its elapsed time, and a bar for stages
// that say how far they have come. Separate from the report, which goes to standard output untouched.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "vorpel/cli/options.hpp"
#include "vorpel/study.hpp"

namespace vorpel::cli {

class ProgressDisplay {
 public:
  using Clock = std::function<double()>;  // seconds from any fixed origin

  // Draws on `out`. Nothing appears until `delay` seconds after construction (a short run stays
  // silent); the stages finished by then appear at that moment. With `live`, a helper thread redraws
  // the current stage ten times a second, so that its time runs while the stage reports nothing.
  ProgressDisplay(std::ostream& out, double delay, bool live, Clock clock);
  ~ProgressDisplay();  // ends the current stage's line (a failed run: no total)
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Ends the current stage (its line keeps its time) and starts the next.
  void stage(const std::string& name);
  // How far the current stage (or its `part`, named beside it) has come, 0 to 1: drawn as a bar. Any
  // thread may call it.
  void fraction(double done, const std::string& part = {});
  // Writes "vorpel: <text>" as a line of its own above the current stage (a warning), at once,
  // whether or not the display has appeared yet.
  void note(const std::string& text);
  // Ends the current stage and, if anything was shown, ends with the total time. Idempotent.
  void finish();
  // Draws the current state now (the helper thread's work; tests call it with a fake clock).
  void redraw();

 private:
  struct Stage {
    std::string name;
    double start = 0.0;
    double end = 0.0;
    double done = -1.0;  // no fraction reported
    std::string part;
  };
  void close(bool completed);
  void end_stage_locked(double now);
  void draw_locked(double now);
  std::string current_line(double now) const;

  std::ostream& out_;
  const double delay_;
  const Clock clock_;
  const double start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Stage> finished_;
  std::unique_ptr<Stage> current_;
  bool visible_ = false;
  bool done_ = false;
  std::thread ticker_;
};

// The display a run of `vorpel` shows: on standard error when it is a terminal (not TERM=dumb) and not
// --quiet, after
// VORPEL_PROGRESS_DELAY seconds (default 1); otherwise none (null).
std::unique_ptr<ProgressDisplay> progress_for(const Options& options);

// A study's progress drawn on `display` (which must outlive it); nothing for a null display.
study::Progress progress_on(ProgressDisplay* display);

}  // namespace vorpel::cli
