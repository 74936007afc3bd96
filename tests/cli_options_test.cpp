// The command line of `vorpel`: options, targets and ranges, units, --help.

#include "cli_fixture.hpp"

namespace {

using namespace cli_test;
using cli_test::vorpel;  // the program, where a bare `vorpel` names it rather than the namespace

TEST(CliOptions, TargetsKeepTheirOrderAndExactBits) {
  // The targets come from one list and two single values, in both the spaced and the "=" form; the
  // expected order is that of the command line, not sorted and not grouped by option.
  const auto targets =
      targets_of({"--target-temperature", "300,400", "--target-beta=1.6769721375692996", "--target-beta", "0.5"});
  ASSERT_EQ(targets.size(), 4u);
  // A temperature T becomes beta = 1 / (kb * T), with the kcal/mol constant when no units are
  // given. Comparing bits also catches an expression rearranged so that it rounds differently.
  EXPECT_EQ(bits(targets[0].beta), bits(1.0 / (0.0019872042586408316 * 300.0)));
  EXPECT_EQ(targets[0].temperature, 300.0);
  EXPECT_EQ(bits(targets[1].beta), bits(1.0 / (0.0019872042586408316 * 400.0)));
  EXPECT_EQ(bits(targets[2].beta), 0x3FFAD4E0BC729D1Au);
  // A target given as a beta has no temperature, even though one could be computed from kb.
  EXPECT_FALSE(targets[2].temperature.has_value());
  EXPECT_EQ(targets[3].beta, 0.5);
}

TEST(CliOptions, RangesIncludeTheirEndWhenAStepLandsOnIt) {
  // Every value is FIRST + j * STEP (no running sum); the last is LAST exactly when a step lands on it.
  const struct {
    std::string_view text;
    double first, step;
    std::size_t count;
    // Kept apart from first and step because the end is LAST itself where a step lands on it:
    // 1:1.3:0.1 must end at the double 1.3, while 1 + 3 * 0.1 would miss it by its last bits.
    double last;
  } cases[] = {
      {"300:400:25", 300.0, 25.0, 5, 400.0}, {"0.5:1:0.1", 0.5, 0.1, 6, 1.0},
      {"300:410:25", 300.0, 25.0, 5, 400.0},                                   // 410 is not reached
      {"2:2:1", 2.0, 1.0, 1, 2.0},           {"1:1.3:0.1", 1.0, 0.1, 4, 1.3},  // 1 + 3 * 0.1 is 1.3000000000000003
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<double> values = vorpel::cli::target_range("--target-beta", c.text);
    ASSERT_EQ(values.size(), c.count);
    // The last value is left to the check after the loop. A range of one value, 2:2:1, skips the
    // loop altogether.
    for (std::size_t j = 0; j + 1 < values.size(); ++j) {
      EXPECT_EQ(bits(values[j]), bits(c.first + static_cast<double>(j) * c.step)) << j;
    }
    EXPECT_EQ(bits(values.back()), bits(c.last));
  }
  // Ranges mix with values; each range is numbered, in command-line order.
  const auto targets = targets_of({"--target-temperature", "310,300:350:25", "--target-beta", "1:1.2:0.1,2"});
  // 310 alone, then 300, 325, 350, then 1, 1.1, 1.2, then 2 alone: 1 + 3 + 3 + 1 targets.
  ASSERT_EQ(targets.size(), 8u);
  // 0 marks a value given singly. The numbering of ranges runs on from one option to the next, so
  // the range of --target-beta is 2, not 1 again.
  const std::vector<std::int32_t> ranges = {0, 1, 1, 1, 2, 2, 2, 0};
  for (std::size_t t = 0; t < targets.size(); ++t) EXPECT_EQ(targets[t].range, ranges[t]) << t;
  EXPECT_EQ(targets[3].temperature, 350.0);
  EXPECT_EQ(targets[6].beta, 1.2);

  const struct {
    std::string_view text;
    std::string message;
  } errors[] = {
      {"400:300:25", "the range \"400:300:25\" ends below its start"},
      {"300:400", "\"300:400\" is not a range FIRST:LAST:STEP"},
      {"300:400:25:1", "\"300:400:25:1\" is not a range FIRST:LAST:STEP"},
      {"300:400:0", "\"0\" is not a positive finite number"},
      {"300::25", "\"\" is not a positive finite number"},
      {"1:1e9:1", "the range \"1:1e9:1\" gives more than 100000 targets"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.text);
    try {
      // Parsing has to throw; the failure after it is reached only when the text was accepted.
      targets_of({"--target-temperature", e.text});
      ADD_FAILURE() << "no error";
    } catch (const textio::RunTimeError& error) {
      // The error keeps its two parts separate: the message quotes the offending text, and the
      // path names the option it was given to.
      EXPECT_EQ(error.message(), e.message);
      EXPECT_EQ(error.path(), "--target-temperature");
    }
  }
}

TEST(CliOptions, UnitsAndKbDecideWhatATemperatureMeans) {
  // R = N_A k_B exactly; kcal with the thermochemical calorie. The digits are the shortest of each double.
  EXPECT_EQ(textio::free_real(vorpel::cli::kb_kj_per_mol), "0.00831446261815324");
  EXPECT_EQ(textio::free_real(vorpel::cli::kb_kcal_per_mol), "0.0019872042586408316");
  // Doubles of this size lie 2^-61, about 4.3e-19, apart, so a bound of 4e-19 lets through no
  // difference at all: the quotient must be the very same double.
  EXPECT_LE(std::abs(vorpel::cli::kb_kj_per_mol / 4.184 - vorpel::cli::kb_kcal_per_mol), 4e-19);
  const struct {
    std::vector<std::string_view> args;
    double kb;
  } cases[] = {
      {{"--target-temperature", "250"}, 0.0019872042586408316},
      {{"--units", "kcal/mol", "--target-temperature", "250"}, 0.0019872042586408316},
      {{"--target-temperature", "250", "--units", "kJ/mol"}, 0.00831446261815324},  // wherever it stands
      {{"--units=KJ/MOL", "--target-temperature", "250"}, 0.00831446261815324},
      {{"--units", "kT", "--target-temperature", "250"}, 1.0},
      {{"--target-temperature", "250", "--kb", "0.008314462618"}, 0.008314462618},
      {{"--kb", "0.5", "--units", "kJ/mol", "--target-temperature", "250"}, 0.5},  // --kb wins
  };
  for (const auto& c : cases) {
    // The trace reads the first two arguments, so every case here needs at least two.
    SCOPED_TRACE(std::string(c.args[0]) + " " + std::string(c.args[1]) + " ...");
    const vorpel::cli::Options options = vorpel::cli::parse_options(c.args);
    EXPECT_EQ(bits(vorpel::cli::boltzmann_constant(options)), bits(c.kb));
    ASSERT_EQ(options.targets.size(), 1u);
    // Beta must use the constant that holds once all arguments are read, since --units and --kb
    // may follow the temperature: with --kb 0.5 it is 1 / (0.5 * 250) = 0.008.
    EXPECT_EQ(bits(options.targets[0].beta), bits(1.0 / (c.kb * 250.0)));
  }
  // Units recorded after parsing (a run's own record of them) take effect through resolve_targets.
  vorpel::cli::Options options = vorpel::cli::parse_options(std::vector<std::string_view>{"--target-temperature", "2"});
  // Parsing has already set beta with the kcal/mol constant, to about 251.6. Changing the units
  // alone leaves that value standing; resolve_targets works it out again from the kept
  // temperature, as 1 / (1 * 2).
  options.units = vorpel::cli::Units::kT;
  vorpel::cli::resolve_targets(options);
  EXPECT_EQ(options.targets[0].beta, 0.5);
}

TEST(CliOptions, OnlyTheDriversOwnCommandLineIsADriverInvocation) {
  const struct {
    std::vector<std::string_view> args;
    // True for a single beta target with plain input and output options. Naming the default units
    // or format json, a second target or a temperature is enough to make it false.
    bool driver;
  } cases[] = {
      {{"--data", "d", "--target-beta", "1.5", "--state-bins", "36"}, true},
      {{"--beta", "b", "--energies", "e", "--temp-index", "t", "--target-beta", "1.5", "--output", "o", "--plot",
        "p.svg"},
       true},
      {{"--data", "d"}, false},
      {{"--data", "d", "--target-beta", "1.5,2"}, false},
      {{"--data", "d", "--target-temperature", "300"}, false},
      {{"--data", "d", "--target-beta", "1.5", "--units", "kcal/mol"}, false},
      {{"--data", "d", "--target-beta", "1.5", "--replicas", "10"}, false},
      {{"--data", "d", "--target-beta", "1.5", "--free-energies", "f"}, false},
      {{"--data", "d", "--target-beta", "1.5", "--format", "json"}, false},
  };
  for (const auto& c : cases) {
    // The case's index, from the distance between addresses; this works only while c is a
    // reference into the array, not a copy.
    SCOPED_TRACE(std::to_string(&c - cases));
    EXPECT_EQ(vorpel::cli::driver_invocation(vorpel::cli::parse_options(c.args)), c.driver);
  }
}

TEST(CliOptions, HelpStatesTheUnitsAndTheirConstants) {
  // The help is wrapped text: any run of blanks and line ends is one space.
  std::string help;
  std::istringstream words(vorpel::cli::help_text());
  // Joining with single spaces lets a phrase be found even where the help wraps in the middle of
  // it. The first word gets no space before it.
  for (std::string word; words >> word;) help += (help.empty() ? "" : " ") + word;
  for (const char* text : {"--units U", "kcal/mol (default), kJ/mol, or kT", "0.0019872042586408316 kcal/(mol K)",
                           "0.00831446261815324 kJ/(mol K)", "R = 8.31446261815324 J/(mol K)"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

TEST(CliOptions, FlagsShortFormsAndSettings) {
  using vorpel::cli::Format;
  using vorpel::cli::Options;
  using vorpel::cli::parse_options;
  struct Case {
    std::vector<std::string_view> args;
    // Each case checks only the settings it is about, so a new option with its own default does
    // not disturb the others.
    std::function<bool(const Options&)> holds;
    const char* what;
  };
  const Case cases[] = {
      {{"-h"}, [](const Options& o) { return o.help; }, "-h is --help"},
      {{"-q"}, [](const Options& o) { return o.quiet && !o.help; }, "-q is --quiet"},
      {{"--quiet"}, [](const Options& o) { return o.quiet; }, "--quiet"},
      {{}, [](const Options& o) { return !o.quiet && !o.threads && !o.state_range; }, "defaults"},
      {{"--format", "JSON"}, [](const Options& o) { return o.format == Format::json; }, "JSON in capitals"},
      {{"--format=Csv"}, [](const Options& o) { return o.format == Format::csv; }, "Csv mixed case"},
      {{"--format", "TEXT"}, [](const Options& o) { return o.format == Format::text; }, "TEXT"},
      {{"--threads", "0"}, [](const Options& o) { return o.threads == 0; }, "0 threads: every core"},
      {{"--threads=7"}, [](const Options& o) { return o.threads == 7; }, "7 threads"},
      {{"--no-state-index", "--no-observable"},
       [](const Options& o) { return o.no_state_index && o.no_observable; },
       "both files refused"},
      {{"--state-range", "-180:180"},
       [](const Options& o) { return o.state_range && o.state_range->lo == -180.0 && o.state_range->hi == 180.0; },
       "a range starting below zero, as the next argument"},
      {{"--state-range=0.1:2.5e1"},
       [](const Options& o) {
         // 0.1 has no exact double, so its bits are compared; 2.5e1 is exactly 25.
         return o.state_range && bits(o.state_range->lo) == bits(0.1) && o.state_range->hi == 25.0;
       },
       "exact bits of the ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.holds(parse_options(c.args)));
  }
}

// ---- help, version ----

TEST(CliProgram, HelpAndVersionGoToStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const ProgramRun help = vorpel({flag});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, vorpel::cli::help_text());
    EXPECT_EQ(help.err, "");
    // rfind from position 0 can match only at the very start, so this tests a prefix.
    EXPECT_EQ(help.out.rfind("Usage: vorpel [options]\n", 0), 0u);
  }
  const ProgramRun version = vorpel({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, vorpel::cli::version_text());
  EXPECT_EQ(version.out.rfind("vorpel ", 0), 0u);
}

// The options --help lists, each as written there ("--threads", "-q").
std::vector<std::string> options_in_help() {
  std::vector<std::string> names;
  for (const std::string& line : lines_of(vorpel::cli::help_text())) {
    // Only lines indented by exactly two blanks before a dash count as option entries; wrapped
    // descriptions and headings are passed over.
    if (line.rfind("  -", 0) != 0) continue;
    std::istringstream words(line);
    // Reading stops at the first word without a dash, which is the value's placeholder or the
    // description. A line starting "-q, --quiet" therefore yields both names, the comma dropped.
    for (std::string word; words >> word && word[0] == '-';) {
      if (word.back() == ',') word.pop_back();
      names.push_back(word);
    }
  }
  return names;
}

TEST(CliProgram, HelpListsOptionsTheParserKnowsAndTheReadmeDocuments) {
  const std::vector<std::string> names = options_in_help();
  // Without a lower bound, a change in the help's layout that left the list empty would let the
  // loop below pass with nothing checked.
  ASSERT_GE(names.size(), 20u);
  const std::string readme = read_text(fs::path(VORPEL_TESTDATA_DIR).parent_path() / "README.md");
  const std::size_t cli_section = readme.find("## Your own data: `vorpel`");
  // Fatal, because a search starting from npos finds nothing and would report every option as
  // undocumented.
  ASSERT_NE(cli_section, std::string::npos);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Known to the parser: at most its value is missing, or it needs another option.
    try {
      const std::string_view arg = name;
      // The span covers one argument and borrows from name, which outlives the call. The parsed
      // options are dropped: what matters is whether an error comes, and which.
      vorpel::cli::parse_options(std::span(&arg, 1));
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.message().find("unknown option"), std::string::npos) << error.message();
    }
    // The opening backquote has no closing one in the search, so an option written together with
    // its value is found too. Mentions ahead of the section do not count.
    EXPECT_NE(readme.find("`" + name, cli_section), std::string::npos) << "not in the README's section on vorpel";
  }
  // Every variable the program reads is named.
  EXPECT_NE(vorpel::cli::help_text().find("VORPEL_THREADS"), std::string::npos);
  EXPECT_NE(vorpel::cli::help_text().find("VORPEL_PROGRESS_DELAY"), std::string::npos);
}

}  // namespace
