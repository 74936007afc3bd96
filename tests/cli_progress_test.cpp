// The progress display of `vorpel` on a terminal, and nothing on anything else.

#include "cli_fixture.hpp"

namespace {

using namespace cli_test;
using cli_test::vorpel;  // the program, where a bare `vorpel` names it rather than the namespace

// ---- live progress on standard error ----

// A clock the test moves by hand.
struct FakeClock {
  double now = 100.0;
  vorpel::cli::ProgressDisplay::Clock clock() {
    return [this] { return now; };
  }
};

TEST(CliProgress, StagesAppearOnlyAfterTheDelayWithTheirTimesAndBars) {
  FakeClock t;
  std::ostringstream out;
  {
    vorpel::cli::ProgressDisplay display(out, 1.0, false, t.clock());
    display.stage("reading a.dat");
    t.now += 0.25;
    display.stage("solving");
    t.now += 0.5;
    display.redraw();
    EXPECT_EQ(out.str(), "") << "nothing before the delay";
    t.now += 0.5;  // 1.25 s in: the finished stage appears with its time, the current one in place
    display.redraw();
    EXPECT_EQ(out.str(), "vorpel: reading a.dat  0.2 s\n\rvorpel: solving  1.0 s\x1b[K");
    out.str("");
    display.fraction(0.5);
    EXPECT_EQ(out.str(), "\rvorpel: solving [############............]  50%  1.0 s\x1b[K");
    out.str("");
    // A warning takes a line of its own, and the stage is drawn again below it.
    display.note("warning: something");
    EXPECT_EQ(out.str(), "\r\x1b[Kvorpel: warning: something\nvorpel: solving [############............]  50%  1.0 s");
    out.str("");
    display.fraction(0.501);
    EXPECT_EQ(out.str(), "") << "no change to draw";
    t.now += 2.0;
    display.fraction(1.0, "expectation");
    display.stage("target 1 of 1: T = 300 K");
    EXPECT_EQ(out.str(),
              "\rvorpel: solving: expectation [########################] 100%  3.0 s\x1b[K"
              "\rvorpel: solving  3.0 s\x1b[K\n"
              "\rvorpel: target 1 of 1: T = 300 K  0.0 s\x1b[K");
    out.str("");
    t.now += 0.5;
    display.finish();
    EXPECT_EQ(out.str(), "\rvorpel: target 1 of 1: T = 300 K  0.5 s\x1b[K\nvorpel: done in 3.8 s\n");
    out.str("");
    display.stage("after the end");
    display.finish();
    EXPECT_EQ(out.str(), "") << "a finished display stays silent";
  }
  EXPECT_EQ(out.str(), "");

  // A run shorter than the delay shows nothing at all.
  std::ostringstream short_run;
  {
    vorpel::cli::ProgressDisplay display(short_run, 1.0, false, t.clock());
    display.stage("reading a.dat");
    display.note("warning: before the display appears");
    display.fraction(0.9);
    t.now += 0.9;
    display.finish();
  }
  EXPECT_EQ(short_run.str(), "vorpel: warning: before the display appears\n");

  // A failed run ends the line of its stage (so that the error starts a line) but claims no total.
  std::ostringstream failed;
  {
    vorpel::cli::ProgressDisplay display(failed, 0.0, false, t.clock());
    display.stage("reading a.dat");
    t.now += 0.3;
  }
  EXPECT_EQ(failed.str(), "\rvorpel: reading a.dat  0.0 s\x1b[K\rvorpel: reading a.dat  0.3 s\x1b[K\n");
}

// Runs vorpel with standard error on a pseudo-terminal and standard output into a file: `err` is what
// the terminal showed.
ProgramRun vorpel_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  static int serial = 0;
  const std::string out_path =
      (fs::temp_directory_path() / ("vorpel-cli-pty-" + std::to_string(::getpid()) + "-" + std::to_string(++serial)))
          .string();
  std::vector<std::string> argv_text = {VORPEL_CLI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("no pseudo-terminal");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) ::_exit(126);
    for (const std::string& setting : env) ::putenv(const_cast<char*>(setting.c_str()));
    ::dup2(out, 1);
    ::dup2(slave, 2);
    ::close(slave);
    ::execv(VORPEL_CLI_PATH, argv.data());
    ::_exit(127);
  }
  ::close(slave);
  ProgramRun run;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      run.err.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  ::close(master);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = read_text(out_path);
  fs::remove(out_path);
  return run;
}

TEST(CliProgress, ATerminalShowsTheStagesAndNothingElseDoes) {
  Scratch scratch("progress");
  write_small(scratch / "data");
  write_well_visited_states(scratch / "data");
  const std::string data = (scratch / "data").string();
  const std::vector<std::string> args = {"--data", data, "--target-temperature", "550,600"};
  // Whatever terminal the tests run under (CI's may be "dumb"), the program sees one that can redraw.
  const std::vector<std::string> at_once = {"VORPEL_PROGRESS_DELAY=0", "TERM=xterm"};

  const ProgramRun plain = vorpel(args, scratch.root(), at_once);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "") << "standard error is no terminal: no progress";

  const ProgramRun shown = vorpel_on_terminal(args, at_once);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, plain.out) << "the report is the same with a terminal";
  // The terminal turns "\n" into "\r\n"; the lines a user sees are what the last "\r" leaves.
  std::vector<std::string> seen;
  for (const std::string& line : lines_of(shown.err)) {
    const std::size_t last = line.find_last_of('\r', line.size() >= 2 ? line.size() - 2 : 0);
    std::string text = last == std::string::npos ? line : line.substr(last + 1);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (const std::size_t clear = text.find("\x1b[K"); clear != std::string::npos) text.erase(clear);
    // The times vary: keep the stage's name.
    if (const std::size_t time = text.rfind("  "); time != std::string::npos && text.rfind("vorpel: done", 0) != 0) {
      text.erase(time);
    }
    if (text.rfind("vorpel: done in ", 0) == 0) text = "vorpel: done in";
    seen.push_back(text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "vorpel: reading " + data + "/beta.dat",
                      "vorpel: reading " + data + "/energies.dat",
                      "vorpel: reading " + data + "/temp_index.dat",
                      "vorpel: reading " + data + "/psi_state.dat",
                      "vorpel: reading " + data + "/end-to-end-dist.dat",
                      "vorpel: checking the inputs",
                      "vorpel: solving the free energies (K = 2, N = 50, L = 2)",
                      "vorpel: target 1 of 2: T = 550 K",
                      "vorpel: target 2 of 2: T = 600 K",
                      "vorpel: done in",
                  }))
      << shown.err;

  // The engine's long loops draw bars on the line of their stage.
  for (const std::string& bar :
       std::vector<std::string>{"vorpel: reading " + data + "/energies.dat [########################] 100%",
                                "vorpel: target 1 of 2: T = 550 K: expectation [............",
                                "vorpel: target 2 of 2: T = 600 K: potential of mean force [############"}) {
    EXPECT_NE(shown.err.find(bar), std::string::npos) << bar;
  }

  // The bootstrap is a stage of its own, after the targets, with a bar over its replicates.
  std::vector<std::string> bootstrap_args = args;
  bootstrap_args.insert(bootstrap_args.end(), {"--bootstrap", "4"});
  const ProgramRun bootstrap = vorpel_on_terminal(bootstrap_args, at_once);
  ASSERT_EQ(bootstrap.status, 0) << bootstrap.err;
  const std::size_t bootstrap_bar =
      bootstrap.err.find("vorpel: bootstrap: 4 replicates [########################] 100%");
  EXPECT_NE(bootstrap_bar, std::string::npos) << bootstrap.err;
  EXPECT_LT(bootstrap.err.find("vorpel: target 2 of 2"), bootstrap_bar);

  // --quiet and -q silence the terminal; a malformed delay is an error only where it would be used.
  for (const char* quiet : {"--quiet", "-q"}) {
    std::vector<std::string> quiet_args = args;
    quiet_args.push_back(quiet);
    const ProgramRun silent = vorpel_on_terminal(quiet_args, at_once);
    EXPECT_EQ(silent.status, 0) << quiet;
    EXPECT_EQ(silent.err, "") << quiet;
    EXPECT_EQ(silent.out, plain.out) << quiet;
  }
  const ProgramRun dumb = vorpel_on_terminal(args, {"VORPEL_PROGRESS_DELAY=0", "TERM=dumb"});
  EXPECT_EQ(dumb.status, 0);
  EXPECT_EQ(dumb.err, "") << "a dumb terminal cannot redraw a line";
  const ProgramRun bad = vorpel_on_terminal(args, {"VORPEL_PROGRESS_DELAY=soon", "TERM=xterm"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "vorpel: VORPEL_PROGRESS_DELAY is 'soon': expected a number of seconds, 0 or more\r\n");
  // Refused in a pipe too (and with --quiet): the outcome does not depend on where standard error goes.
  for (const char* delay : {"VORPEL_PROGRESS_DELAY=soon", "VORPEL_PROGRESS_DELAY=-1"}) {
    for (const bool quiet : {false, true}) {
      std::vector<std::string> piped = args;
      if (quiet) piped.push_back("-q");
      const ProgramRun refused = vorpel(piped, scratch.root(), {delay});
      EXPECT_EQ(refused.status, 2) << delay;
      EXPECT_EQ(refused.err, "vorpel: VORPEL_PROGRESS_DELAY is '" + std::string(delay).substr(22) +
                                 "': expected a number of seconds, 0 or more\n");
    }
  }
}

}  // namespace
