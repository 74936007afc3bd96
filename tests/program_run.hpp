#pragma once
// Programs run through their real binaries, and scratch folders, for the tests of whole programs.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_files.hpp"

namespace vorpel_test {

namespace fs = std::filesystem;

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program with `args` in the working folder `cwd`, standard output and error into files, with
// the variables `env` ("NAME=value") added to the environment; or standard output into `stdout_to`,
// opened with `stdout_flags` (it is then not read back).
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                              const std::vector<std::string>& env = {}, const std::string& stdout_to = {},
                              int stdout_flags = O_WRONLY) {
  static int serial = 0;
  const fs::path base =
      fs::temp_directory_path() / ("vorpel-test-run-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  const std::string out_path = base.string() + ".out";
  const std::string err_path = base.string() + ".err";
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = stdout_to.empty() ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                      : ::open(stdout_to.c_str(), stdout_flags);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const std::string& setting : env) ::putenv(const_cast<char*>(setting.c_str()));
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ProgramRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = read_text(out_path);
  run.err = read_text(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return run;
}

// A scratch folder, removed at the end of the test.
class Scratch {
 public:
  explicit Scratch(const std::string& name)
      : root_(fs::temp_directory_path() / ("vorpel-test-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Scratch() { fs::remove_all(root_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& root() const { return root_; }
  fs::path operator/(const std::string& name) const { return root_ / name; }

 private:
  fs::path root_;
};

}  // namespace vorpel_test
