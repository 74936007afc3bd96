#pragma once
// Opening input files: read-only and never created.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <source_location>
#include <string>
#include <utility>

#include "textio/error.hpp"

namespace textio::detail {

// Closes the descriptor on every path out of a read.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

inline std::string os_error() { return std::strerror(errno); }

// Opens an existing file read-only and without O_CREAT: a missing file fails here and is never created.
inline FileDescriptor open_existing(const std::string& path, struct stat& status, std::source_location where) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw RunTimeError(os_error(), path, where);
  if (::fstat(file.get(), &status) != 0) throw RunTimeError(os_error(), path, where);
  return file;
}

// Reads up to `size` bytes at `offset` (fewer only at the end of the file).
inline std::size_t read_at(int fd, char* data, std::size_t size, std::size_t offset, const std::string& path,
                           std::source_location where) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RunTimeError(os_error(), path, where);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace textio::detail
