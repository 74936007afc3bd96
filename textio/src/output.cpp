#include "textio/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

#include "textio/error.hpp"

namespace textio {
namespace {
// Per thread: the engine and the report write their lines on the thread that made the call.
thread_local ScopedCapture* current_capture = nullptr;
}  // namespace

std::ostream& report_stream() { return current_capture != nullptr ? current_capture->buffer_ : std::cout; }

void emit(std::string_view line) {
  if (current_capture != nullptr) {  // captures never fail
    current_capture->buffer_ << line;
    if (current_capture->echo_) current_capture->echo_(line);
    return;
  }
  // Standard output fails when its buffer could not be written out just now, so errno still holds
  // the reason.
  std::cout << line;
  if (!std::cout) standard_output_failed(errno != 0 ? errno : EIO);
}

ScopedCapture::ScopedCapture() : previous_(current_capture) { current_capture = this; }

ScopedCapture::ScopedCapture(std::function<void(std::string_view line)> echo)
    : echo_(std::move(echo)), previous_(current_capture) {
  current_capture = this;
}

ScopedCapture::~ScopedCapture() { current_capture = previous_; }

int write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

void standard_output_failed(int error) {
  if (error == EPIPE) throw BrokenPipe();
  throw RunTimeError(std::strerror(error), "standard output");
}

void finish_standard_output() {
  errno = 0;
  std::cout.flush();
  if (!std::cout || std::ferror(stdout) != 0) standard_output_failed(errno != 0 ? errno : EIO);
  // Some file systems (NFS) report a failed write only at close. Closing a duplicate shows it and
  // leaves standard output itself open for whatever runs at exit; a closed standard output that
  // nothing was written to is no failure.
  const int copy = ::dup(STDOUT_FILENO);
  if (copy >= 0 && ::close(copy) != 0 && errno != EINTR) standard_output_failed(errno);
}

}  // namespace textio
