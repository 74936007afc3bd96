// vorpel as an installed tool: the man page says what --help says, the bash completion completes,
// `cmake --install` puts the program, page and completion in place, and vorpel-driver --help answers
// without running the analysis.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.hpp"
#include "test_files.hpp"

#include "vorpel/cli/import.hpp"
#include "vorpel/cli/options.hpp"

namespace fs = std::filesystem;

namespace {

using vorpel_test::ProgramRun;
using vorpel_test::read_text;
using vorpel_test::run_program;
using vorpel_test::Scratch;

// The words of a text, lower case, a trailing colon dropped: what a reader of either form reads.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word.size() > 1 && word.back() == ':') word.pop_back();
    words.push_back(word);
  }
  return words;
}

// The text a man page shows: request lines dropped, font changes and escapes resolved.
std::string roff_text(const std::string& page) {
  std::string out;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".SH ", 0) == 0) {
      out += line.substr(4) + "\n";
      continue;
    }
    if (!line.empty() && line[0] == '.') continue;
    for (std::size_t j = 0; j < line.size(); ++j) {
      if (line[j] != '\\') {
        out += line[j];
      } else if (line.compare(j, 2, "\\f") == 0) {
        j += 2;  // \fB, \fI, \fR
      } else if (line.compare(j, 2, "\\&") == 0) {
        j += 1;
      } else {
        out += line[j + 1] == 'e' ? '\\' : line[j + 1];  // \- and \e
        j += 1;
      }
    }
    out += "\n";
  }
  return out;
}

// The part of `text` from after the first `from` to before `to` (the end when empty).
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t start = text.find(from);
  EXPECT_NE(start, std::string::npos) << from;
  const std::size_t stop = to.empty() ? text.size() : text.find(to, start);
  EXPECT_NE(stop, std::string::npos) << to;
  return text.substr(start + from.size(), stop - start - from.size());
}

TEST(Manual, ManPageSaysWordForWordWhatHelpSays) {
  const std::string page = read_text(VORPEL_MAN_PAGE);
  const std::string shown = roff_text(page);
  // After the usage lines (the page's synopsis), to the end of --help.
  const std::string help = vorpel::cli::help_text();
  EXPECT_EQ(
      words_of(between(shown, "DESCRIPTION\n", "EXIT STATUS\n") + between(shown, "EXIT STATUS\n", "VORPEL IMPORT\n")),
      words_of(help.substr(help.find("\n\n"))));
  EXPECT_EQ(words_of(between(shown, "VORPEL IMPORT\n", "")), words_of(vorpel::cli::import_help_text()));
  // Every option in bold as a tagged paragraph.
  EXPECT_NE(page.find(".TP\n\\fB\\-\\-target\\-temperature\\fR \\fIT\\fR\n"), std::string::npos);
}

TEST(Manual, GroffReadsThePageWithoutAWarning) {
  if (!fs::exists("/usr/bin/groff")) GTEST_SKIP() << "groff is not installed";
  Scratch scratch("manual-groff");
  const ProgramRun run = run_program("/usr/bin/groff", {"-man", "-Tutf8", "-ww", VORPEL_MAN_PAGE}, scratch.root());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("--target-temperature T"), std::string::npos);
}

// What the completion offers for the words typed so far (the last one being completed).
std::string complete(const std::vector<std::string>& words, const fs::path& cwd) {
  std::string line = "source '" + std::string(VORPEL_COMPLETION) + "'; COMP_WORDS=(";
  for (const std::string& w : words) line += "'" + w + "' ";
  line += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _vorpel; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const ProgramRun run = run_program("/bin/bash", {"--norc", "-c", line}, cwd);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return run.out;
}

TEST(Manual, BashCompletionOffersOptionsValuesAndFiles) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  Scratch scratch("manual-completion");
  fs::create_directory(scratch / "runs");
  vorpel_test::write_text(scratch / "rough.dat", "1\n");
  const struct {
    std::vector<std::string> words;
    std::string offered;
  } cases[] = {
      {{"vorpel", "--target-t"}, "--target-temperature\n"},
      {{"vorpel", "--units", "k"}, "kcal/mol\nkJ/mol\nkT\n"},
      {{"vorpel", "--format", "j"}, "json\n"},
      {{"vorpel", "--data", "r"}, "runs\n"},                 // folders only
      {{"vorpel", "--energies", "r"}, "rough.dat\nruns\n"},  // files (and the folders leading to them)
      {{"vorpel", "--bootstrap", ""}, "\n"},                 // a number: nothing to offer
      {{"vorpel", "im"}, "import\n"},
      {{"vorpel", "import", "l"}, "lammps\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    EXPECT_EQ(complete(c.words, scratch.root()), c.offered);
  }
  // Every option of --help is offered after "--".
  const std::string all = complete({"vorpel", "--"}, scratch.root());
  for (const char* name : {"--data", "--quiet", "--help", "--csv-dir", "--walkers-per-temperature"}) {
    EXPECT_NE(all.find(std::string(name) + "\n"), std::string::npos) << name;
  }
}

TEST(Install, CmakeInstallPutsTheProgramItsPageAndItsCompletionInPlace) {
  Scratch scratch("install");
  const fs::path prefix = scratch / "prefix";
  const ProgramRun install =
      run_program(VORPEL_CMAKE, {"--install", VORPEL_BUILD_DIR, "--prefix", prefix.string()}, scratch.root());
  ASSERT_EQ(install.status, 0) << install.err;
  const fs::path program = prefix / "bin" / "vorpel";
  ASSERT_TRUE(fs::exists(program));
  EXPECT_EQ(read_text(prefix / "share" / "man" / "man1" / "vorpel.1"), read_text(VORPEL_MAN_PAGE));
  EXPECT_EQ(read_text(prefix / "share" / "bash-completion" / "completions" / "vorpel"), read_text(VORPEL_COMPLETION));
  const ProgramRun version = run_program(program.string(), {"--version"}, scratch.root());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, vorpel::cli::version_text());
}

TEST(Driver, HelpPrintsUsageAndOtherArgumentsAreRefused) {
  Scratch scratch("driver-help");  // no data here: an analysis would fail
  for (const char* flag : {"--help", "-h"}) {
    const ProgramRun help = run_program(VORPEL_DRIVER_PATH, {flag}, scratch.root());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: vorpel-driver\n", 0), 0u);
    EXPECT_NE(help.out.find("takes no other arguments"), std::string::npos);
    EXPECT_EQ(help.err, "");
  }
  const ProgramRun stray = run_program(VORPEL_DRIVER_PATH, {"--data", "x"}, scratch.root());
  EXPECT_EQ(stray.status, 2);
  EXPECT_EQ(stray.out, "");
  EXPECT_EQ(stray.err, "vorpel-driver: --data: takes no arguments (see vorpel-driver --help)\n");
}

}  // namespace
