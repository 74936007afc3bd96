/*
 * Keeps a one-line progress display for a run made of named stages, redrawing the line in place
 * with a carriage return. Stage, fraction and note calls update the shared state under one mutex,
 * and an optional helper thread redraws ten times a second so the elapsed time keeps moving
 * between calls. No stage line appears until the delay has passed; stages that ended earlier are
 * listed at the first draw. Closing, by finish or by the destructor, ends the open stage and joins
 * the helper.
 */
#include "vorpel/cli/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "textio/error.hpp"

namespace vorpel::cli {
namespace {

constexpr int bar_width = 24;
constexpr const char* prefix = "vorpel: ";
constexpr const char* clear_to_end = "\x1b[K";  // erase what a longer earlier drawing left

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// start_ reads the member clock_, since the parameter has been moved from; clock_ must therefore
// be declared before start_ in the class.
ProgressDisplay::ProgressDisplay(std::ostream& out, double delay, bool live, Clock clock)
    : out_(out), delay_(delay), clock_(std::move(clock)), start_(clock_()) {
  if (live) {
    ticker_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!done_) {
        // The wait releases the mutex, so the other calls get in between redraws. An early wake-up
        // costs one extra redraw at most.
        wake_.wait_for(lock, std::chrono::milliseconds(100));
        if (!done_) draw_locked(clock_());
      }
    });
  }
}

ProgressDisplay::~ProgressDisplay() { close(false); }

void ProgressDisplay::stage(const std::string& name) {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  end_stage_locked(now);
  // A done value of -1.0 means that no fraction has been reported, so the line has no bar; 0.0
  // would draw an empty one.
  current_ = std::make_unique<Stage>(Stage{name, now, now, -1.0, {}});
  draw_locked(now);
}

void ProgressDisplay::fraction(double done, const std::string& part) {
  std::lock_guard lock(mutex_);
  if (!current_) return;
  // NaN would pass through clamp and make the integer casts below undefined, so every non-finite
  // value counts as 0.
  const double clamped = std::clamp(std::isfinite(done) ? done : 0.0, 0.0, 1.0);
  // Drawn when the bar or the percentage changes; the helper thread keeps the time running.
  const bool changed = part != current_->part || current_->done < 0.0 ||
                       static_cast<int>(clamped * 100.0) != static_cast<int>(current_->done * 100.0);
  current_->done = clamped;
  current_->part = part;
  // Going from 0.421 to 0.428 stays at 42% and draws nothing here, but the stored value is used by
  // the next redraw.
  if (changed) draw_locked(clock_());
}

void ProgressDisplay::note(const std::string& text) {
  std::lock_guard lock(mutex_);
  const bool drawn = visible_ && current_ && !done_;
  if (drawn) out_ << '\r' << clear_to_end;
  out_ << prefix << text << '\n';
  if (drawn) out_ << current_line(clock_());
  out_.flush();
}

void ProgressDisplay::finish() { close(true); }

void ProgressDisplay::close(bool completed) {
  {
    std::lock_guard lock(mutex_);
    // The destructor's call after finish() returns here, so the totals are printed once.
    if (done_) return;
    done_ = true;
    const double now = clock_();
    end_stage_locked(now);
    if (visible_ && completed) out_ << prefix << "done in " << seconds(now - start_) << '\n';
    out_.flush();
  }
  wake_.notify_all();
  // Joined after the lock is released: the helper must take the mutex again to leave its wait, and
  // would otherwise block forever.
  if (ticker_.joinable()) ticker_.join();
}

void ProgressDisplay::redraw() {
  std::lock_guard lock(mutex_);
  if (!done_) draw_locked(clock_());
}

std::string ProgressDisplay::current_line(double now) const {
  std::string line = prefix + current_->name;
  if (!current_->part.empty()) line += ": " + current_->part;
  if (current_->done >= 0.0) {
    // Rounds down, so 0.99 gives 23 of 24 marks and only 1.0 fills the bar.
    const int filled = static_cast<int>(current_->done * bar_width);
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(current_->done * 100.0));
    line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(bar_width - filled), '.') + "] " + percent;
  }
  return line + "  " + seconds(now - current_->start);
}

void ProgressDisplay::end_stage_locked(double now) {
  if (!current_) return;
  current_->end = now;
  if (visible_) {
    // The in-place line becomes the stage's final line, without its bar.
    out_ << '\r' << prefix << current_->name << "  " << seconds(now - current_->start) << clear_to_end << '\n';
    out_.flush();
  }
  finished_.push_back(*current_);
  current_.reset();
}

void ProgressDisplay::draw_locked(double now) {
  if (done_) return;
  if (!visible_) {
    // Measured from the start of the whole display, not of the stage.
    if (now - start_ < delay_) return;
    visible_ = true;
    for (const Stage& s : finished_) out_ << prefix << s.name << "  " << seconds(s.end - s.start) << '\n';
  }
  if (current_) out_ << '\r' << current_line(now) << clear_to_end;
  out_.flush();
}

std::unique_ptr<ProgressDisplay> progress_for(const Options& options) {
  // The setting is checked whether or not a display follows: the same environment is refused on a
  // terminal and in a pipe alike.
  double delay = 1.0;
  if (const char* text = std::getenv("VORPEL_PROGRESS_DELAY"); text != nullptr && *text != '\0') {
    const std::string_view value(text);
    double parsed = 0.0;
    // The whole text must be a number: "2s" leaves a character over and is refused.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (error != std::errc() || end != value.data() + value.size() || !std::isfinite(parsed) || parsed < 0.0) {
      throw textio::RunTimeError("VORPEL_PROGRESS_DELAY is '" + std::string(value) +
                                 "': expected a number of seconds, 0 or more");
    }
    delay = parsed;
  }
  if (options.quiet || ::isatty(STDERR_FILENO) != 1) return nullptr;
  // A terminal that cannot return to the start of a line or erase it would show every redraw.
  if (const char* term = std::getenv("TERM"); term != nullptr && std::string_view(term) == "dumb") return nullptr;
  return std::make_unique<ProgressDisplay>(std::cerr, delay, true, steady_seconds);
}

study::Progress progress_on(ProgressDisplay* display) {
  if (display == nullptr) return {};
  // The callbacks keep the bare pointer, so the display must outlive the returned object.
  return {[display](const std::string& name) { display->stage(name); },
          [display](double done, std::string_view part) { display->fraction(done, std::string(part)); }};
}

}  // namespace vorpel::cli
