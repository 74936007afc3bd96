// End-to-end runs of vorpel-driver in scratch folders laid out like the bundled data: the whole report
// byte for byte, and the failure paths with their standard error and exit status.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "closed_pipe.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;

namespace {

using vorpel_test::read_text;
using vorpel_test::write_text;

// Tests read the originals through absolute paths fixed at build time and copy them into a scratch
// folder, so nothing they spoil or delete touches the bundled data.
const fs::path bundled = fs::path(VORPEL_TESTDATA_DIR) / "by-replica";
const fs::path golden = fs::path(VORPEL_TESTDATA_DIR) / "golden" / "vorpel-driver.stdout";

struct DriverRun {
  std::string out;
  std::string err;
  // The exit status as the shell passes it on; -1 when the shell itself did not exit normally.
  int status = -1;
};

// A scratch folder with work/ (the working directory) beside testdata/by-replica/.
class Scratch {
 public:
  // The process id keeps concurrent test processes apart. Within one process, two live objects
  // need different names, because the constructor wipes whatever already stands at its path.
  explicit Scratch(const std::string& name)
      : root_(fs::temp_directory_path() / ("vorpel-driver-test-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    fs::create_directories(data());
  }
  // The folder belongs to this object, so helpers take a Scratch by reference: the destructor of a
  // copy would delete the folder while the original still uses it.
  ~Scratch() { fs::remove_all(root_); }
  fs::path data() const { return root_ / "testdata" / "by-replica"; }

  fs::path work() const { return root_ / "work"; }

  // Standard output into `stdout_to` instead of a file that is read back.
  DriverRun run(const std::string& stdout_to = {}) const {
    // Absolute paths are needed here because the shell opens the redirections after it has changed
    // directory.
    const fs::path out = stdout_to.empty() ? root_ / "stdout" : fs::path(stdout_to);
    const fs::path err = root_ / "stderr";
    // Starting in work/ is what makes the driver's relative ../testdata/by-replica resolve to
    // data(). The redirections bind to the driver alone, not to cd. Paths are wrapped in single
    // quotes, so none may contain one.
    const std::string command = "cd '" + (root_ / "work").string() + "' && '" VORPEL_DRIVER_PATH "' > '" +
                                out.string() + "' 2> '" + err.string() + "'";
    const int raw = std::system(command.c_str());
    DriverRun result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // A caller's own target is not read back, so `out` stays empty then; /dev/full, for one, would
    // yield zero bytes without end.
    if (stdout_to.empty()) result.out = read_text(out);
    result.err = read_text(err);
    return result;
  }

 private:
  fs::path root_;
};

void copy_bundled(const Scratch& scratch) {
  for (const char* name : {"beta.dat", "energies.dat", "temp_index.dat", "psi_state.dat", "end-to-end-dist.dat"}) {
    fs::copy_file(bundled / name, scratch.data() / name, fs::copy_options::overwrite_existing);
  }
}

TEST(Driver, BundledReportMatchesTheGoldenFileByteForByte) {
  Scratch scratch("golden");
  copy_bundled(scratch);
  const DriverRun run = scratch.run();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Updating comes after the status and standard error checks, so a failed run can't replace the
  // golden file. The skip leaves the test before the comparison, which would only compare the
  // output with itself.
  if (std::getenv("VORPEL_UPDATE_GOLDEN") != nullptr) {
    fs::create_directories(golden.parent_path());
    write_text(golden, run.out);
    GTEST_SKIP() << "golden file rewritten: " << golden;
  }
  ASSERT_TRUE(fs::exists(golden)) << "no golden file; run with VORPEL_UPDATE_GOLDEN=1 to create it";
  EXPECT_EQ(run.out, read_text(golden));
}

TEST(Driver, ReportHasEveryLineInOrder) {
  Scratch scratch("layout");
  copy_bundled(scratch);
  const DriverRun run = scratch.run();
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  // Reading starts at the first byte of the output, so these must be the first eight lines with
  // nothing before or between them.
  for (const char* expected :
       {" Reading inverse temperatures from ../testdata/by-replica/beta.dat...",
        " Reading energies from ../testdata/by-replica/energies.dat...",
        " Reading temperature indices from ../testdata/by-replica/temp_index.dat...",
        " Reading state indices from ../testdata/by-replica/psi_state.dat...", " Constructing histogram counts...",
        " K =  10 , N =  10000 , L =  10", " Computing energy bin statistical inefficiencies...",
        " Computing dimensionless free energies..."}) {
    std::getline(lines, line);
    EXPECT_EQ(line, expected);
  }
  const std::string tail_head = "     bin     F_i    dF_i\n";
  const std::size_t head = run.out.find(tail_head);
  ASSERT_NE(head, std::string::npos);
  // One search string spans the line breaks, which proves that the three lines follow each other
  // directly. Only the start of the result line is fixed; its numbers are left to the golden
  // comparison.
  const std::size_t observable = run.out.find(
      " Reading observable from ../testdata/by-replica/end-to-end-dist.dat...\n"
      " Computing expectation and uncertainty of an observable...\n A =  ");
  ASSERT_NE(observable, std::string::npos);
  EXPECT_NE(run.out.find(" Computing potential of mean force...\n" + tail_head), std::string::npos);
  // 36 rows of 24 characters, then the closing lines.
  std::istringstream rows(run.out.substr(head + tail_head.size()));
  // The header has three right-aligned columns of 8 characters, and the rows keep that width: 3 *
  // 8 = 24, the newline already removed by getline. The first column counts the bins from 1.
  for (int i = 1; i <= 36; ++i) {
    std::getline(rows, line);
    EXPECT_EQ(line.size(), 24u) << line;
    EXPECT_EQ(std::stoi(line.substr(0, 8)), i);
  }
  // Whatever the 36 rows left over must be exactly the closing lines, so a 37th row or any later
  // output fails here.
  std::string rest((std::istreambuf_iterator<char>(rows)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, " Cleaning up...\n Done.\n");
}

// Valid files of the driver's sizes (K = 10, N = 10000, L = 10), written one value per line, so that a
// test can spoil exactly one of them.
void write_synthetic(const Scratch& scratch) {
  std::ostringstream beta, energies, temps, states, observable;
  for (int l = 1; l <= 10; ++l) beta << 1.7 - 0.1 * l << '\n';
  // K * N = 100000 values per file, with k running fastest through 1..10.
  for (int j = 0; j < 100000; ++j) {
    const int k = j % 10 + 1;
    // 7919 shares no factor with 1000, so the remainders scatter over 0..999 and the energies lie
    // between k and k + 9.99; j = 1 gives 919 * 0.01 + 2 = 11.19. The largest product, about
    // 7.9e8, still fits an int.
    energies << (j * 7919 % 1000) * 0.01 + k << '\n';
    // Each group of ten is a permutation of 1..10, shifted by one from group to group: j = 0..9
    // gives 2, 3, ..., 10, 1 and j = 10 starts at 3.
    temps << (k + j / 10) % 10 + 1 << '\n';
    // 31 and 36 share no factor, so any 36 consecutive values visit every state 1..36 once; the
    // first ones are 1, 32, 27.
    states << j * 31 % 36 + 1 << '\n';
    observable << (j % 13) * 0.5 << '\n';
  }
  write_text(scratch.data() / "beta.dat", beta.str());
  write_text(scratch.data() / "energies.dat", energies.str());
  write_text(scratch.data() / "temp_index.dat", temps.str());
  write_text(scratch.data() / "psi_state.dat", states.str());
  write_text(scratch.data() / "end-to-end-dist.dat", observable.str());
}

// In the order in which the driver reads the files; a failure case expects the first
// `lines_before` of them.
const char* const reading_lines[] = {
    " Reading inverse temperatures from ../testdata/by-replica/beta.dat...\n",
    " Reading energies from ../testdata/by-replica/energies.dat...\n",
    " Reading temperature indices from ../testdata/by-replica/temp_index.dat...\n",
    " Reading state indices from ../testdata/by-replica/psi_state.dat...\n",
};

TEST(Driver, FailuresStopRightAfterTheirReadingLine) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> spoil;
    int lines_before;  // "Reading" lines printed, the failing file's included
    std::string message;
  };
  // Bad values are put in front of a complete valid file, so the count never falls short and the
  // bad value itself is what fails. Items are counted by value, not by line: in "1 11" the 11 is
  // item 2.
  const Case cases[] = {
      {"missing beta", "beta.dat", [](const fs::path& p) { fs::remove(p); }, 1, "No such file or directory"},
      {"missing energies", "energies.dat", [](const fs::path& p) { fs::remove(p); }, 2, "No such file or directory"},
      {"short temperature indices", "temp_index.dat",
       [](const fs::path& p) {
         // Drops the last value. Searching from size - 2 passes over the final newline, and + 1
         // keeps the one before it: "1\n2\n" becomes "1\n".
         std::string text = read_text(p);
         write_text(p, text.substr(0, text.rfind('\n', text.size() - 2) + 1));
       },
       3, "End of file"},
      {"real in the state indices", "psi_state.dat",
       [](const fs::path& p) { write_text(p, "1\n2\n3.0\n" + read_text(p)); }, 4,
       "Bad integer for item 3 in list input"},
      {"temperature index above L", "temp_index.dat", [](const fs::path& p) { write_text(p, "1 11\n" + read_text(p)); },
       3, "Temperature index 11 of item 2 lies outside 1..10"},
      {"state index above nbins", "psi_state.dat", [](const fs::path& p) { write_text(p, "37\n" + read_text(p)); }, 4,
       "State index 37 of item 1 lies outside 1..36"},
      {"energy not finite", "energies.dat", [](const fs::path& p) { write_text(p, "1 2 nan\n" + read_text(p)); }, 2,
       "Energy of item 3 is not finite: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch("failure");
    write_synthetic(scratch);
    c.spoil(scratch.data() / c.file);
    const DriverRun run = scratch.run();
    EXPECT_EQ(run.status, 2);
    std::string expected;
    for (int i = 0; i < c.lines_before; ++i) expected += reading_lines[i];
    EXPECT_EQ(run.out, expected);
    const std::string suffix = ": ../testdata/by-replica/" + std::string(c.file) + ": " + c.message + "\n";
    // Without this guard a shorter message would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(run.err.size(), suffix.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - suffix.size()), suffix) << run.err;
    // Only the start and the end of the message are pinned; what stands between them, such as a
    // position in the source, may change freely.
    EXPECT_EQ(run.err.rfind("driver/main.cpp:", 0), 0u) << run.err;  // names the failing statement
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;    // one line
  }
}

TEST(Driver, MissingObservableIsNoticedAfterTheSetUp) {
  Scratch scratch("observable");
  write_synthetic(scratch);
  fs::remove(scratch.data() / "end-to-end-dist.dat");
  const DriverRun run = scratch.run();
  EXPECT_EQ(run.status, 2);
  const std::string last = " Reading observable from ../testdata/by-replica/end-to-end-dist.dat...\n";
  ASSERT_GE(run.out.size(), last.size());
  EXPECT_EQ(run.out.substr(run.out.size() - last.size()), last);
  // The counts line shows that the first four inputs were accepted before the run failed.
  EXPECT_NE(run.out.find(" K =  10 , N =  10000 , L =  10\n"), std::string::npos);
  EXPECT_NE(run.err.find("end-to-end-dist.dat: No such file or directory\n"), std::string::npos) << run.err;
}

TEST(Driver, SurplusValuesAndOtherLayoutsGiveTheSameReport) {
  Scratch plain("plain");
  write_synthetic(plain);
  // Synthetic data has no golden file, so an untouched run of the same values serves as the
  // reference.
  const DriverRun reference = plain.run();
  ASSERT_EQ(reference.status, 0) << reference.err;

  Scratch other("layouts");
  write_synthetic(other);
  // Ten values per line with commas and CRLF, and a surplus value at the end.
  const fs::path energies = other.data() / "energies.dat";
  std::istringstream values(read_text(energies));
  std::ostringstream rewritten;
  std::string value;
  // Values are copied as text, so no digit changes. The last one, j = 99999, ends its line, which
  // puts the surplus value on a line of its own.
  for (int j = 0; values >> value; ++j) rewritten << value << (j % 10 == 9 ? "\r\n" : ", ");
  rewritten << "123.0\n";
  write_text(energies, rewritten.str());
  const DriverRun run = other.run();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, reference.out);
}

// Inputs are read ahead of their turn only when they are regular files: a pipe is opened at its turn,
// so a run that fails before it never waits for its writer, and one that gets there reads it whole.
TEST(Driver, APipeAmongTheInputsIsReadAtItsTurn) {
  Scratch scratch("pipe");
  copy_bundled(scratch);
  const fs::path states = scratch.data() / "psi_state.dat";
  const std::string content = read_text(states);
  fs::remove(states);
  ASSERT_EQ(::mkfifo(states.c_str(), 0600), 0);
  {
    // Opening a FIFO for writing blocks until a reader opens it, and run() blocks until the driver
    // ends, so the two need separate threads.
    std::thread writer([&] { write_text(states, content); });  // waits until the driver opens it
    const DriverRun run = scratch.run();
    // Joined before the assertions, since a failing ASSERT returns at once and destroying a
    // joinable thread terminates the process.
    writer.join();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, read_text(golden));
  }
  // The FIFO stays in place. Energies come second and states fourth, so the run must fail before
  // it reaches the pipe.
  fs::remove(scratch.data() / "energies.dat");
  const DriverRun failed = scratch.run();  // no writer: opening the pipe would never return
  EXPECT_EQ(failed.status, 2);
  EXPECT_TRUE(failed.err.ends_with("energies.dat: No such file or directory\n")) << failed.err;
}

// Write failures are the only failures the driver reports beyond its input: its report on standard
// output is the whole of its result.
TEST(Driver, AFailedWriteOfTheReportIsAnError) {
  Scratch scratch("full");
  copy_bundled(scratch);
  // Every write to /dev/full fails with ENOSPC, which stands in for a full disk.
  const DriverRun full = scratch.run("/dev/full");
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err.rfind("textio/src/output.cpp:", 0), 0u) << full.err;
  EXPECT_TRUE(full.err.ends_with(": run-time error: standard output: No space left on device\n")) << full.err;
  EXPECT_EQ(std::count(full.err.begin(), full.err.end(), '\n'), 1);

  // A reader that went away: quietly, by the signal or (with SIGPIPE ignored) with status 2.
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE at its default");
    // Started without a shell in between, so the raw status tells death by signal from an ordinary
    // exit.
    const vorpel_test::ClosedPipeRun run =
        vorpel_test::run_into_closed_pipe(VORPEL_DRIVER_PATH, {}, scratch.work(), ignored);
    if (ignored) {
      EXPECT_TRUE(WIFEXITED(run.raw_status) && WEXITSTATUS(run.raw_status) == 2) << run.raw_status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(run.raw_status) && WTERMSIG(run.raw_status) == SIGPIPE) << run.raw_status;
    }
    // Holds for both ways of ending: unlike the full device above, a vanished reader gets no
    // message, even when the status is 2.
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
