#include "vorpel/cli/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "textio/error.hpp"
#include "textio/output.hpp"

namespace vorpel::cli {
namespace {

namespace fs = std::filesystem;
using textio::RunTimeError;

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// Where one output goes, decided before anything is written.
struct Destination {
  enum Kind { standard_output, direct, replace } kind = replace;
  std::string path;     // direct: the path to open; replace: the file to replace (links followed)
  bool append = false;  // direct: a regular file reached through a descriptor link, opened by the caller
  mode_t mode = 0;      // replace: the permissions of the new file
  const OutputFile* file = nullptr;
  std::string temporary;  // replace: the complete new content, until renamed
};

[[noreturn]] void fail(const OutputFile& file, const std::string& what, int error) {
  throw RunTimeError(what + ": " + std::strerror(error), file.option);
}

// Follows symbolic links to the path that is finally written, so a link stays a link. A chain through
// /proc (/dev/stdout -> /proc/self/fd/1 -> ...) names a descriptor someone opened: `through_proc`.
std::string link_target(const OutputFile& file, bool& through_proc) {
  std::string path = file.path;
  for (int hop = 0; hop < 40; ++hop) {
    if (path.rfind("/proc/", 0) == 0) through_proc = true;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    if (error) fail(file, "cannot follow " + in_quotes(path), error.value());
    path = target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  }
  fail(file, "cannot follow " + in_quotes(file.path), ELOOP);
}

// Renaming a new file over an old one asks the folder, not the file, so a file the user may not
// write would be replaced; like cp without --force, vorpel leaves it. The superuser, whom the system
// lets write any file, is held to the permission bits: a file without any write bit is write-protected
// on purpose (as rm asks before removing one).
bool may_replace(const std::string& path, const struct stat& st) {
  if (::geteuid() == 0) return (st.st_mode & 0222) != 0;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

Destination classify(const OutputFile& file, mode_t new_mode) {
  Destination d;
  d.file = &file;
  if (file.path == "-") {
    d.kind = Destination::standard_output;
    return d;
  }
  bool through_proc = false;
  d.path = link_target(file, through_proc);
  struct stat st {};
  if (::stat(d.path.c_str(), &st) != 0) {
    if (errno != ENOENT) fail(file, "cannot write " + in_quotes(file.path), errno);
    d.mode = new_mode;  // a new file (or the missing target of a link)
    return d;
  }
  if (S_ISDIR(st.st_mode)) throw RunTimeError(in_quotes(file.path) + " is a folder", file.option);
  if (!S_ISREG(st.st_mode) || through_proc) {
    d.kind = Destination::direct;
    d.append = S_ISREG(st.st_mode);
    return d;
  }
  if (!may_replace(d.path, st)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    fail(file, "cannot replace " + in_quotes(file.path) + " (mode " + mode + ", write-protected)", EACCES);
  }
  d.mode = st.st_mode & 07777;  // replacing a file keeps its permissions
  return d;
}

// A new file next to the destination (rename is atomic only within one file system), holding the
// whole content.
void write_temporary(Destination& d) {
  const fs::path destination(d.path);
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  std::string name = (folder / ("." + destination.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) fail(*d.file, "cannot create a file in " + in_quotes(folder.string()), errno);
  d.temporary = name;
  int error = textio::write_fully(fd, d.file->content);
  if (error == 0 && ::fchmod(fd, d.mode) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) fail(*d.file, "cannot write " + in_quotes(d.file->path), error);
}

// SIGPIPE ignored while this lives, so a reader that went away shows as EPIPE and the temporary
// files can still be removed.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous_);
  }
  ~SigpipeHeld() { ::sigaction(SIGPIPE, &previous_, nullptr); }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  struct sigaction previous_ {};
};

struct BrokenPipeSeen {};

void write_direct(const Destination& d) {
  if (d.kind == Destination::standard_output) {
    std::cout.flush();  // nothing of the report may overtake what was printed before
    const int error = textio::write_fully(STDOUT_FILENO, d.file->content);
    if (error == EPIPE) throw BrokenPipeSeen();
    if (error != 0) {
      throw RunTimeError(std::strerror(error), "standard output");
    }
    return;
  }
  // Never created, never truncated: a device or FIFO is only written into; a file behind a descriptor
  // link was opened (and truncated or not) by whoever made the descriptor.
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (d.append ? O_APPEND : 0);
  const int fd = ::open(d.path.c_str(), flags);
  if (fd < 0) fail(*d.file, "cannot open " + in_quotes(d.file->path), errno);
  int error = textio::write_fully(fd, d.file->content);
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error == EPIPE) throw BrokenPipeSeen();
  if (error != 0) fail(*d.file, "cannot write " + in_quotes(d.file->path), error);
}

// The folders of the files to replace, each locked (flock) until this ends, in the order of their
// device and inode numbers so that two runs never wait for each other in a circle. Two runs that write
// the same files thus rename them one set after the other, never mixed. A file system without flock
// leaves the folder unlocked.
class FoldersLocked {
 public:
  explicit FoldersLocked(const std::vector<Destination>& destinations) {
    std::vector<std::pair<std::pair<dev_t, ino_t>, int>> folders;
    for (const Destination& d : destinations) {
      if (d.kind != Destination::replace) continue;
      const fs::path destination(d.path);
      const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0) continue;
      if (::fstat(fd, &st) != 0) {
        ::close(fd);
        continue;
      }
      folders.push_back({{st.st_dev, st.st_ino}, fd});
    }
    std::sort(folders.begin(), folders.end());
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (i > 0 && folders[i].first == folders[i - 1].first) {
        ::close(folders[i].second);
        continue;
      }
      while (::flock(folders[i].second, LOCK_EX) != 0 && errno == EINTR) {
      }
      held_.push_back(folders[i].second);
    }
  }
  ~FoldersLocked() {
    for (const int fd : held_) ::close(fd);  // closing releases the lock
  }
  FoldersLocked(const FoldersLocked&) = delete;
  FoldersLocked& operator=(const FoldersLocked&) = delete;

 private:
  std::vector<int> held_;
};

void remove_temporaries(const std::vector<Destination>& destinations) {
  for (const Destination& d : destinations) {
    if (!d.temporary.empty()) ::unlink(d.temporary.c_str());
  }
}

}  // namespace

void write_outputs(const std::vector<OutputFile>& files) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const auto new_mode = static_cast<mode_t>(0666 & ~mask);

  std::vector<Destination> destinations;
  destinations.reserve(files.size());
  for (const OutputFile& file : files) destinations.push_back(classify(file, new_mode));

  try {
    for (Destination& d : destinations) {
      if (d.kind == Destination::replace) write_temporary(d);
    }
    const SigpipeHeld held;
    for (const Destination& d : destinations) {
      if (d.kind != Destination::replace) write_direct(d);
    }
  } catch (const BrokenPipeSeen&) {
    remove_temporaries(destinations);
    // End as the default SIGPIPE ends a filter; if the signal is ignored, the caller ends quietly.
    std::raise(SIGPIPE);
    throw textio::BrokenPipe();
  } catch (...) {
    remove_temporaries(destinations);
    throw;
  }
  const FoldersLocked locked(destinations);
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    Destination& d = destinations[i];
    if (d.kind != Destination::replace) continue;
    if (std::rename(d.temporary.c_str(), d.path.c_str()) != 0) {
      const int error = errno;
      remove_temporaries({destinations.begin() + static_cast<std::ptrdiff_t>(i), destinations.end()});
      fail(*d.file, "cannot replace " + in_quotes(d.file->path), error);
    }
    d.temporary.clear();
  }
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code error;
  if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
  const fs::path pa = fs::weakly_canonical(fs::absolute(a, error), error);
  const fs::path pb = fs::weakly_canonical(fs::absolute(b, error), error);
  return pa == pb;
}

bool is_special_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace vorpel::cli
