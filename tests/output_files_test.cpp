// Where outputs may not go and how they land: a write-protected file is left as it was (as cp leaves
// it), a --csv-dir the failed run made is taken away, and two runs writing the same files leave the
// set of one of them.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_run.hpp"
#include "test_files.hpp"
#include "textio/error.hpp"
#include "vorpel/cli/files.hpp"

namespace {

namespace fs = std::filesystem;
using vorpel_test::read_text;
using vorpel_test::Scratch;
using vorpel_test::write_text;

const std::string bundled = VORPEL_TESTDATA_DIR "/by-replica";

// The message write_outputs refuses with, or "" when it wrote.
std::string refusal(const fs::path& path, const std::string& content) {
  try {
    vorpel::cli::write_outputs({{path.string(), "--output", content}});
    return "";
  } catch (const textio::RunTimeError& error) {
    return error.path() + ": " + error.message();
  }
}

TEST(OutputFiles, AWriteProtectedFileIsNotReplaced) {
  Scratch scratch("write-protected");
  const fs::path file = scratch / "out.txt";
  write_text(file, "earlier\n");
  ::chmod(file.c_str(), 0444);
  EXPECT_EQ(refusal(file, "new\n"),
            "--output: cannot replace \"" + file.string() + "\" (mode 0444, write-protected): Permission denied");
  EXPECT_EQ(read_text(file), "earlier\n");
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(refusal(file, "new\n"), "");
  EXPECT_EQ(read_text(file), "new\n");
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0644));  // kept

  // Someone else's file in a folder anyone may write: the folder would let a rename replace it, the
  // file's permissions do not. Run as another user where the tests run as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(scratch.root().c_str(), 0777);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string message = refusal(file, "theirs\n");
    ::_exit(message ==
                    "--output: cannot replace \"" + file.string() + "\" (mode 0644, write-protected): Permission denied"
                ? 0
                : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_text(file), "new\n");
}

TEST(OutputFiles, AFailedRunTakesAwayTheCsvFolderItMade) {
  Scratch scratch("csv-dir");
  const std::vector<std::string> run = {"--data",    bundled,  "--target-beta", "1",
                                        "--csv-dir", "tables", "--plot",        "missing/plot.svg"};
  const vorpel_test::ProgramRun failed = vorpel_test::run_program(VORPEL_CLI_PATH, run, scratch.root());
  EXPECT_EQ(failed.status, 2) << failed.err;
  EXPECT_FALSE(fs::exists(scratch / "tables"));
  // A folder that was there stays, empty as it was.
  fs::create_directory(scratch / "tables");
  EXPECT_EQ(vorpel_test::run_program(VORPEL_CLI_PATH, run, scratch.root()).status, 2);
  EXPECT_TRUE(fs::is_directory(scratch / "tables"));
  EXPECT_TRUE(fs::is_empty(scratch / "tables"));
}

pid_t start(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> text = {VORPEL_CLI_PATH};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int finish(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The runs rename their files with the folders locked: while another holds a folder's lock, none of
// them lands; runs at the same time leave the report and the tables of one run.
TEST(OutputFiles, TwoRunsLeaveTheSetOfOne) {
  Scratch scratch("one-set");
  fs::create_directory(scratch / "tables");
  const auto run = [&](const char* beta) {
    return start({"--data", bundled, "--target-beta", beta, "--output", "report.txt", "--csv-dir", "tables"},
                 scratch.root());
  };
  const int lock = ::open((scratch / "tables").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // not the runs'
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const pid_t held = run("1");
  // Its temporary files appear, then it waits for the lock with nothing renamed.
  for (bool ready = false; !ready;) {
    for (const auto& entry : fs::directory_iterator(scratch / "tables")) {
      ready = ready || entry.path().filename().string().starts_with(".targets.csv.tmp-");
    }
  }
  EXPECT_FALSE(fs::exists(scratch / "report.txt"));
  EXPECT_FALSE(fs::exists(scratch / "tables" / "targets.csv"));
  ::close(lock);
  EXPECT_EQ(finish(held), 0);
  EXPECT_TRUE(fs::exists(scratch / "report.txt"));

  for (int round = 0; round < 20; ++round) {
    const pid_t a = run("1.5");
    const pid_t b = run("1.25");
    EXPECT_EQ(finish(a), 0);
    EXPECT_EQ(finish(b), 0);
    const std::string report = read_text(scratch / "report.txt");
    const std::string targets = read_text(scratch / "tables" / "targets.csv");
    // " A =  3.52... , dA = ..." in the report; the same digits in the table's A column.
    const std::size_t at = report.find(" A =  ");
    ASSERT_NE(at, std::string::npos) << report;
    const std::string a_digits = report.substr(at + 6, report.find(' ', at + 6) - at - 6);
    EXPECT_NE(targets.find("," + a_digits + ","), std::string::npos) << round << ": " << a_digits << "\n" << targets;
  }
}

}  // namespace
