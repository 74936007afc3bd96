#include "vorpel/cli/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "textio/error.hpp"

namespace vorpel::cli {
namespace {

namespace fs = std::filesystem;
using textio::RunTimeError;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

struct Temporary {
  std::string path;
  const OutputFile* file;
};

void remove_all(const std::vector<Temporary>& temporaries) {
  for (const Temporary& t : temporaries) ::unlink(t.path.c_str());
}

// A new file next to the destination (rename is atomic only within one file system), holding the
// whole content, with the permissions a plain new file would get.
Temporary write_temporary(const OutputFile& file, mode_t mode) {
  const fs::path destination(file.path);
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  std::string name = (folder / ("." + destination.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    throw RunTimeError("cannot create a file in " + quoted(folder.string()) + ": " + std::strerror(errno),
                       file.option);
  }
  const char* data = file.content.data();
  std::size_t left = file.content.size();
  int error = 0;
  while (left > 0 && error == 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (error == 0 && ::fchmod(fd, mode) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(name.c_str());
    throw RunTimeError("cannot write " + quoted(file.path) + ": " + std::strerror(error), file.option);
  }
  return {name, &file};
}

}  // namespace

void write_atomically(const std::vector<OutputFile>& files) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const mode_t mode = static_cast<mode_t>(0666 & ~mask);

  std::vector<Temporary> temporaries;
  try {
    for (const OutputFile& file : files) temporaries.push_back(write_temporary(file, mode));
  } catch (...) {
    remove_all(temporaries);
    throw;
  }
  for (std::size_t i = 0; i < temporaries.size(); ++i) {
    if (std::rename(temporaries[i].path.c_str(), temporaries[i].file->path.c_str()) != 0) {
      const int error = errno;
      remove_all({temporaries.begin() + static_cast<std::ptrdiff_t>(i), temporaries.end()});
      throw RunTimeError("cannot replace " + quoted(temporaries[i].file->path) + ": " + std::strerror(error),
                         temporaries[i].file->option);
    }
  }
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code error;
  if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
  const fs::path pa = fs::weakly_canonical(fs::absolute(a, error), error);
  const fs::path pb = fs::weakly_canonical(fs::absolute(b, error), error);
  return pa == pb;
}

}  // namespace vorpel::cli
