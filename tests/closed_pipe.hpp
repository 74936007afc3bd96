#pragma once
// Runs a program whose standard output is a pipe that nobody reads any more: the read end is closed
// before the program starts, so its first write fails however fast it runs.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.hpp"

namespace vorpel_test {

struct ClosedPipeRun {
  int raw_status = -1;  // as waitpid reports it
  std::string err;
};

// `ignore_sigpipe`: start the program with SIGPIPE ignored, as some parents do, so that its writes
// fail with EPIPE instead of the signal ending it.
inline ClosedPipeRun run_into_closed_pipe(const std::string& program, const std::vector<std::string>& args,
                                          const std::filesystem::path& cwd, bool ignore_sigpipe) {
  const std::string err_path =
      (std::filesystem::temp_directory_path() / ("vorpel-closed-pipe-" + std::to_string(::getpid()) + ".err")).string();
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int ends[2];
  if (::pipe(ends) != 0) return {};
  ::close(ends[0]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(ends[1], 1);
    ::dup2(err, 2);
    ::signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  ClosedPipeRun run;
  ::waitpid(pid, &run.raw_status, 0);
  run.err = read_text(err_path);
  std::filesystem::remove(err_path);
  return run;
}

}  // namespace vorpel_test
