#pragma once
// Where report lines go. Everything the engine and the driver print passes through report_stream(),
// standard output by default; tests capture it with ScopedCapture.

#include <exception>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace textio {

std::ostream& report_stream();

// Writes one finished line (it must already end in '\n') to the report stream. A failed write to
// standard output throws as finish_standard_output does, so a run stops at the line that was lost.
void emit(std::string_view line);

// Redirects the report stream of the calling thread into a string for the lifetime of the object, so
// that analyses on different threads each collect their own lines. With `echo`, emit also hands every
// line to it as the line is written (a live view of the report); an exception from echo propagates
// out of emit.
class ScopedCapture {
 public:
  ScopedCapture();
  explicit ScopedCapture(std::function<void(std::string_view line)> echo);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  friend std::ostream& report_stream();
  friend void emit(std::string_view line);
  std::ostringstream buffer_;
  std::function<void(std::string_view line)> echo_;
  ScopedCapture* previous_;
};

// The reader of standard output (or of a pipe) went away. Programs end quietly with a non-zero status,
// as filters do; with SIGPIPE at its default the signal has ended the process before this is thrown.
class BrokenPipe : public std::exception {
 public:
  const char* what() const noexcept override { return "Broken pipe"; }
};

// Writes all of `text` to the descriptor, through short writes and interruptions. Returns 0, or the
// errno of the failure.
int write_fully(int fd, std::string_view text);

// Throws for a failed write of standard output with error number `error`: BrokenPipe for EPIPE, else
// RunTimeError with the operating system's description and the path "standard output".
[[noreturn]] void standard_output_failed(int error);

// Flushes standard output and checks that everything written to it arrived, including what a file
// system reports only when the file is closed: the last step of a program's run.
void finish_standard_output();

}  // namespace textio
