// The `vorpel` program through its real binary: the driver's report byte for byte, every user error
// with its one-line message and exit status, the JSON/CSV/SVG outputs and their agreement with the
// text report, and a simulated K = L = 8, N = 5000 run checked against the model's exact answers.

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "closed_pipe.hpp"
#include "program_run.hpp"
#include "test_files.hpp"

#include "textio/error.hpp"
#include "textio/render.hpp"
#include "vorpel/cli/options.hpp"
#include "vorpel/cli/progress.hpp"
#include "vorpel/diagnostics.hpp"
#include "vorpel/report.hpp"
#include "vorpel/report/plot.hpp"

namespace fs = std::filesystem;

namespace {

using vorpel_test::ProgramRun;
using vorpel_test::read_text;
using vorpel_test::run_program;
using vorpel_test::Scratch;
using vorpel_test::write_text;

// The larger tests read this run of K = 10 walkers and N = 10000 snapshots. Those that depend on
// it look for energies.dat here first and skip themselves when it is absent, so a checkout without
// the data still passes.
const fs::path bundled = fs::path(VORPEL_TESTDATA_DIR) / "by-replica";

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ here although
// they compare equal with ==, and a NaN equals another NaN of the same payload. The tests use it
// wherever two outputs must carry the identical double and not merely a close one.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// The child's standard output comes back in run.out when stdout_to is empty; otherwise it goes
// into that file, opened with stdout_flags. The default folder is the shared temporary one, so a
// test that passes relative file names must also pass its own scratch folder as cwd, or the names
// would resolve outside it.
ProgramRun vorpel(const std::vector<std::string>& args, const fs::path& cwd = fs::temp_directory_path(),
                  const std::vector<std::string>& env = {}, const std::string& stdout_to = {},
                  int stdout_flags = O_WRONLY) {
  return run_program(VORPEL_CLI_PATH, args, cwd, env, stdout_to, stdout_flags);
}

// A small valid run in `dir`: L = 2 temperatures, K = 2 replicas, N = 50 snapshots, 3 state bins, one
// value per line so that a test can spoil exactly one item.
void write_small(const fs::path& dir) {
  // Creating the folder here lets callers pass a path that does not exist yet. Files that are
  // already in it are overwritten, which the tests use to restore a folder between their cases.
  fs::create_directories(dir);
  std::ostringstream energies, temps, states, observable;
  // Item j belongs to replica j % 2 of snapshot j / 2, so the K values of one snapshot stand
  // together and the replica index runs fastest. This is the order the program reads; a file in
  // any other order describes a different run.
  for (int j = 0; j < 100; ++j) {
    const int k = j % 2;
    const int n = j / 2;
    // The two replicas trade temperatures every five snapshots. In snapshots n = 0 to 4 replica 0
    // is at temperature 1 and replica 1 at 2; in n = 5 to 9 it is the other way round. Both
    // indices therefore occur once in every snapshot, which the replica-exchange check requires,
    // and neither walker stays at one temperature for the whole run.
    const bool swapped = (n / 5) % 2 == 1;
    const int l = (k == 0) != swapped ? 1 : 2;
    // Because 37 and 100 share no factor, j * 37 % 100 takes each value from 0 to 99 once, which
    // spreads the energies without a random generator. Temperature 1 gets values within 3 to 7.95
    // and temperature 2 within 5 to 9.95, so the two distributions overlap.
    energies << 1.0 + (j * 37 % 100) * 0.05 + 2.0 * l << '\n';
    temps << l << '\n';
    // As 7 % 3 is 1, the bins simply run 1, 2, 3, 1, 2, 3 over the items. The error cases count on
    // this: item 3 is the first one with index 3, which is the item named when --state-bins 2
    // makes that index too large. A walker changes bin at every snapshot, so each bin is entered
    // only 33 or 34 times and is reported as having few visits.
    states << (j * 7 % 3) + 1 << '\n';
    observable << (j % 7) * 0.5 << '\n';
  }
  // The ladder starts at the larger inverse temperature, so temperature 1 is the colder one. This
  // agrees with the lower energies given to index 1 above, and it sets 0.5 to 1 as the range
  // outside which a target counts as extrapolated.
  write_text(dir / "beta.dat", "1.0\n0.5\n");
  write_text(dir / "energies.dat", energies.str());
  write_text(dir / "temp_index.dat", temps.str());
  write_text(dir / "psi_state.dat", states.str());
  write_text(dir / "end-to-end-dist.dat", observable.str());
}

// The end of the warning that names bins of few separate visits, after their counts.
constexpr const char* few_visits_tail =
    "): their dF_i rest on a handful of crossings and may be several times too small; each is given at least "
    "1/(beta sqrt(v)), the spread that v visits allow, v their effective number at the target (the driver's report "
    "prints the estimator's own). Sample them more: a longer run, or temperatures at which walkers cross them more "
    "often";

// write_small's state indices replaced by two bins that every walker leaves at every snapshot: 50
// separate visits each, enough not to be flagged, for tests whose subject is not the few-visit bins.
void write_well_visited_states(const fs::path& dir) {
  std::string states;
  // Here j / 2 is the snapshot, so both walkers sit in bin 1 at even snapshots and in bin 2 at odd
  // ones. Each bin is entered 25 times by each of 2 walkers, 50 in all, and the warning is for
  // fewer than 50. Shortening the run or adding a bin would bring the warning back into tests that
  // expect an empty standard error.
  for (int j = 0; j < 100; ++j) states += std::to_string((j / 2) % 2 + 1) + "\n";
  write_text(dir / "psi_state.dat", states);
}

// ---- the program's JSON read by nlohmann-json, strictly: a repeated key is an error too ----

// A node of a parsed document, which it keeps alive: the small interface the tests read values by.
struct Json;
using JsonArray = std::vector<Json>;
struct Json {
  // Children copy this shared pointer, so a node stays valid after the handle it was taken from is
  // gone. An expression such as parse_json(text)["free_energies"] relies on that: the temporary
  // root dies at the end of the statement while the returned child keeps the document.
  std::shared_ptr<const nlohmann::json> document;
  // This points into the document above and owns nothing, so the two must be set together. The
  // accessors dereference it unchecked, which means a default-made Json has to be assigned before
  // it is read.
  const nlohmann::json* node = nullptr;
  bool is_null() const { return node->is_null(); }
  // Integers convert to double as well, so counts and reals are read the same way. A null or a
  // string makes nlohmann-json throw, which fails the test instead of yielding a number; code that
  // may meet a null asks is_null() first.
  double number() const { return node->get<double>(); }
  const std::string& string() const { return node->get_ref<const std::string&>(); }
  bool boolean() const { return node->get<bool>(); }
  // The result is a fresh vector of handles, not a view. Callers often bind it to a const
  // reference, which extends the life of the returned temporary to the end of their scope.
  JsonArray array() const {
    // Without this check a range loop over an object would go through its values, and one over
    // null would give no items at all, so a wrong document shape could pass for an array.
    if (!node->is_array()) throw std::runtime_error("not an array: " + node->dump());
    JsonArray items;
    for (const nlohmann::json& item : *node) items.push_back({document, &item});
    return items;
  }
  // Lookup goes through find because the const operator[] of nlohmann-json requires the key to
  // exist. A missing key becomes an exception that names it, and so does a lookup in a node that
  // is not an object, for which find returns end().
  Json operator[](const std::string& key) const {
    const auto it = node->find(key);
    if (it == node->end()) throw std::runtime_error("no key " + key);
    return {document, &*it};
  }
  // The checked at() throws for an index past the end and for a node that is not an array, so a
  // list that is too short fails the test at the place where it is read.
  Json operator[](std::size_t i) const { return {document, &node->at(i)}; }
};

// The parser on its own accepts a repeated key and keeps one of the values, which would hide a
// writer that emits a field twice. The callback sees each key as it is read and throws on a
// repeat. Text that is not JSON, such as a bare nan or words after the document, is rejected by
// the parse itself.
Json parse_json(const std::string& text) {
  // This is a stack with one set of names per object that is currently open. Keys are compared
  // only within their own object, so "error" may stand under both "energy" and "heat_capacity".
  std::vector<std::set<std::string>> keys;
  const nlohmann::json::parser_callback_t distinct = [&](int, nlohmann::json::parse_event_t event,
                                                         nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::object_start) keys.emplace_back();
    if (event == nlohmann::json::parse_event_t::object_end) keys.pop_back();
    // The key event arrives between the start and end events of its object, so the stack is not
    // empty here. The insertion does two jobs at once: it records the name, and its second member
    // is false when the name was already there.
    if (event == nlohmann::json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second) {
      throw std::runtime_error("JSON: duplicate key " + parsed.dump());
    }
    // Returning true keeps the value that was just read; false would make the parser drop it from
    // the document.
    return true;
  };
  auto document = std::make_shared<const nlohmann::json>(nlohmann::json::parse(text, distinct));
  return {document, document.get()};
}

// A double as the free-format report prints it ("12.5", "123.", "1.E+7", "+Inf", "NaN").
double report_real(std::string_view text) {
  // The infinities and NaN are matched in the report's own spelling first. The one with a plus
  // sign could not be left to from_chars, which accepts a minus but no leading plus.
  if (text == "+Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12.5x" is an error and not 12.5. A number outside the
  // range of double also fails, through the error code.
  if (ec != std::errc() || ptr != text.data() + text.size())
    throw std::runtime_error("not a report real: " + std::string(text));
  return value;
}

// A newline ends a line and does not start another: "a\nb\n" gives two lines, and so does "a\nb".
// Empty text gives none, while an empty line in the middle is kept. A carriage return stays part
// of its line, which the terminal test has to deal with itself.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Words are split at any run of blanks, so the varying field widths of the report do not matter. A
// comma standing between blanks counts as a word of its own, and the fixed positions used on the
// report's lines include it.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A JSON real against a report real: the same bits, with JSON null standing for a non-finite value.
void expect_same_value(const Json& json, double reported, const std::string& what) {
  SCOPED_TRACE(what);
  // JSON has no spelling for infinity or NaN, so null stands for all of them. This check therefore
  // cannot tell an infinite value from a NaN; tests that care about the difference look at the
  // text report.
  if (!std::isfinite(reported)) {
    EXPECT_TRUE(json.is_null());
    return;
  }
  // This has to stop the function, because reading a number from null would throw and hide which
  // value was at fault.
  ASSERT_FALSE(json.is_null());
  EXPECT_EQ(bits(json.number()), bits(reported));
}

// The report's numbers per target block: A and dA, and the F_i and dF_i fields of the table.
struct ReportBlock {
  // A and dA hold full doubles, as the report prints them with every digit needed to restore the
  // bits.
  double A = 0.0;
  double dA = 0.0;
  // The table is kept as text, eight characters a field, because it shows four decimals only.
  // Tests render the JSON value in the same format and compare the strings, which also covers the
  // padding and the way non-finite values are written.
  std::vector<std::string> f_fields, df_fields;
};
struct ReportNumbers {
  // One value per temperature of the ladder, in order, taken from the single line that follows the
  // f_l heading.
  std::vector<double> f_l;
  std::vector<ReportBlock> blocks;
};

// The report is scanned line by line for three exact headings, and what follows each of them is
// read by position. A change to a heading's wording makes the corresponding list come back empty,
// which the callers catch by asserting the sizes before they index.
ReportNumbers numbers_of(const std::string& report) {
  ReportNumbers numbers;
  const std::vector<std::string> lines = lines_of(report);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == " f_l = " && i + 1 < lines.size()) {
      for (const std::string& word : words_of(lines[i + 1])) numbers.f_l.push_back(report_real(word));
    }
    if (lines[i] == " Computing expectation and uncertainty of an observable...") {
      // Split at blanks the line reads: A, =, value, comma, dA, =, error, so the numbers are words
      // 2 and 6. The checked at() turns a report that breaks off after the heading into an
      // exception.
      const std::vector<std::string> w = words_of(lines.at(i + 1));  // A = <A> , dA = <dA>
      numbers.blocks.emplace_back();
      numbers.blocks.back().A = report_real(w.at(2));
      numbers.blocks.back().dA = report_real(w.at(6));
    }
    // The table is added to the block opened last, so the expectation lines of a target must come
    // before its table, as they do in the report. A report with a table but without an expectation
    // has no block to add to and must not be given to this function.
    if (lines[i] == "     bin     F_i    dF_i") {
      // A row is exactly 24 characters: bin, F_i and dF_i at widths of 8 each. The first line of
      // another length, or one that does not begin with a blank, ends the table, so the number of
      // bins need not be known in advance.
      for (std::size_t r = i + 1; r < lines.size() && lines[r].size() == 24 && lines[r][0] == ' '; ++r) {
        numbers.blocks.back().f_fields.push_back(lines[r].substr(8, 8));
        numbers.blocks.back().df_fields.push_back(lines[r].substr(16, 8));
      }
    }
  }
  return numbers;
}

// ---- options ----

std::vector<vorpel::cli::Target> targets_of(std::vector<std::string_view> args) {
  // Only the command line is parsed here, so none of these tests needs files or a child process.
  return vorpel::cli::parse_options(args).targets;
}

// Values from repeated and mixed options form one list in the order they were given: 300 and 400
// from the first option, then the two betas. A later target must not be sorted or merged into an
// earlier one, since the report and the tables number them by position.
TEST(CliOptions, TargetsKeepTheirOrderAndExactBits) {
  const auto targets =
      targets_of({"--target-temperature", "300,400", "--target-beta=1.6769721375692996", "--target-beta", "0.5"});
  ASSERT_EQ(targets.size(), 4u);
  // The expected value repeats the program's formula with the same grouping, 1 / (kB * T).
  // Dividing in another order could round differently and change the last bit, and bits are what
  // is compared.
  EXPECT_EQ(bits(targets[0].beta), bits(1.0 / (0.0019872042586408316 * 300.0)));
  EXPECT_EQ(targets[0].temperature, 300.0);
  EXPECT_EQ(bits(targets[1].beta), bits(1.0 / (0.0019872042586408316 * 400.0)));
  // This is the bit pattern of the double nearest to the decimal text given above, so the check
  // proves correct rounding of the input and not just a small difference.
  EXPECT_EQ(bits(targets[2].beta), 0x3FFAD4E0BC729D1Au);
  EXPECT_FALSE(targets[2].temperature.has_value());
  EXPECT_EQ(targets[3].beta, 0.5);
}

TEST(CliOptions, RangesIncludeTheirEndWhenAStepLandsOnIt) {
  // Every value is FIRST + j * STEP (no running sum); the last is LAST exactly when a step lands on it.
  const struct {
    // For "300:400:25" the steps give 300, 325, 350, 375 and 400, so count is 5 and last is LAST
    // itself. For "300:410:25" the next step would be 425, past the end, and the range stops at
    // 400.
    std::string_view text;
    double first, step;
    std::size_t count;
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
    // The loop leaves out the final value, which is compared separately because it may be LAST
    // itself and not the computed sum. Writing the bound as j + 1 < size also keeps the unsigned
    // arithmetic from wrapping for an empty list.
    for (std::size_t j = 0; j + 1 < values.size(); ++j) {
      EXPECT_EQ(bits(values[j]), bits(c.first + static_cast<double>(j) * c.step)) << j;
    }
    EXPECT_EQ(bits(values.back()), bits(c.last));
  }
  // Ranges mix with values; each range is numbered, in command-line order.
  const auto targets = targets_of({"--target-temperature", "310,300:350:25", "--target-beta", "1:1.2:0.1,2"});
  ASSERT_EQ(targets.size(), 8u);
  // Single values carry range 0 and the ranges count from 1 across both options: 310 is single,
  // 300, 325 and 350 belong to range 1, 1, 1.1 and 1.2 to range 2, and the final 2 is single
  // again. The heat-capacity peaks are reported per range, so this number decides which targets
  // are searched together.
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
  // The error carries the option in path() and the reason in message(); the program joins them as
  // "vorpel: PATH: MESSAGE". Testing them apart pins down that the message does not repeat the
  // option.
  for (const auto& e : errors) {
    SCOPED_TRACE(e.text);
    try {
      targets_of({"--target-temperature", e.text});
      // Reaching this line means the text was accepted. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.message(), e.message);
      EXPECT_EQ(error.path(), "--target-temperature");
    }
  }
}

TEST(CliOptions, UnitsAndKbDecideWhatATemperatureMeans) {
  // R = N_A k_B exactly; kcal with the thermochemical calorie. The digits are the shortest of each double.
  EXPECT_EQ(textio::free_real(vorpel::cli::kb_kj_per_mol), "0.00831446261815324");
  // The shortest decimal that restores a double identifies it uniquely, so comparing these strings
  // fixes the constants to the last bit.
  EXPECT_EQ(textio::free_real(vorpel::cli::kb_kcal_per_mol), "0.0019872042586408316");
  // Doubles near 0.00199 lie 2^-61, about 4.3e-19, apart. The tolerance is smaller than one such
  // step, so this in effect requires the kJ constant divided by 4.184 to be the very same double
  // as the kcal constant.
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
  // The units may stand before or after the temperature they convert, so the conversion has to
  // wait until the whole command line is read. An explicit --kb takes precedence over --units
  // wherever either stands; with kT the constant is 1 and a temperature of 250 becomes beta 0.004.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args[0]) + " " + std::string(c.args[1]) + " ...");
    const vorpel::cli::Options options = vorpel::cli::parse_options(c.args);
    EXPECT_EQ(bits(vorpel::cli::boltzmann_constant(options)), bits(c.kb));
    ASSERT_EQ(options.targets.size(), 1u);
    EXPECT_EQ(bits(options.targets[0].beta), bits(1.0 / (c.kb * 250.0)));
  }
  // Units recorded after parsing (a run's own record of them) take effect through resolve_targets.
  vorpel::cli::Options options = vorpel::cli::parse_options(std::vector<std::string_view>{"--target-temperature", "2"});
  // Changing the units after parsing leaves the stored betas stale until resolve_targets computes
  // them again from the stored temperatures. With kT the constant is 1, so temperature 2 gives
  // exactly 0.5.
  options.units = vorpel::cli::Units::kT;
  vorpel::cli::resolve_targets(options);
  EXPECT_EQ(options.targets[0].beta, 0.5);
}

// This decision selects between the short report that matches the driver byte for byte and the
// longer one with units, run health and thermodynamics. A second target, a target given as a
// temperature, or merely naming an option the driver lacks selects the longer one, even when
// --units names the default.
TEST(CliOptions, OnlyTheDriversOwnCommandLineIsADriverInvocation) {
  const struct {
    std::vector<std::string_view> args;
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
    // The cases have no names, so the trace shows the position of the failing one in the table,
    // counted from 0.
    SCOPED_TRACE(std::to_string(&c - cases));
    EXPECT_EQ(vorpel::cli::driver_invocation(vorpel::cli::parse_options(c.args)), c.driver);
  }
}

TEST(CliOptions, HelpStatesTheUnitsAndTheirConstants) {
  // The help is wrapped text: any run of blanks and line ends is one space.
  std::string help;
  std::istringstream words(vorpel::cli::help_text());
  for (std::string word; words >> word;) help += (help.empty() ? "" : " ") + word;
  // The strings are searched in the text with its line breaks removed, so the help may be wrapped
  // anew without breaking this test, but the wording and the digits of the constants may not
  // change.
  for (const char* text : {"--units U", "kcal/mol (default), kJ/mol, or kT", "0.0019872042586408316 kcal/(mol K)",
                           "0.00831446261815324 kJ/(mol K)", "R = 8.31446261815324 J/(mol K)"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

TEST(CliOptions, FlagsShortFormsAndSettings) {
  using vorpel::cli::Format;
  using vorpel::cli::Options;
  using vorpel::cli::parse_options;
  // Each case brings its own predicate because the options have different types. It tests only the
  // fields the case is about, so a new option does not disturb the others.
  struct Case {
    std::vector<std::string_view> args;
    std::function<bool(const Options&)> holds;
    const char* what;
  };
  // The thread count is an optional value: unset by default, and distinct from a set 0, which asks
  // for every core. Comparing an empty optional with 0 yields false, so the "0 threads" case would
  // fail if the option were dropped. The value "-180:180" starts with one dash and is still taken
  // as an argument; only something starting with two dashes counts as a missing value.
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
         return o.state_range && bits(o.state_range->lo) == bits(0.1) && o.state_range->hi == 25.0;
       },
       "exact bits of the ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.holds(parse_options(c.args)));
  }
}

// ---- the bad-input matrix, through the binary ----

struct BadInput {
  const char* name;
  std::vector<std::string> args;  // "{D}" is the data folder, "{S}" the scratch folder
  // Called on a freshly written data folder just before the run. It may also put files beside that
  // folder through data.parent_path(), where {S} points.
  std::function<void(const fs::path& data)> spoil;
  std::string message;  // the whole of standard error, placeholders as in args
  // The default keeps this last member out of the cases that set no variable; they simply end
  // after the message.
  std::vector<std::string> env = {};
};

// {D} is the data folder inside the scratch folder and {S} the scratch folder itself. Both
// arguments and expected messages go through this function, so the paths the program echoes match
// although the scratch folder differs from run to run.
std::string substitute(std::string text, const fs::path& scratch) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{D}", (scratch / "data").string()},
                                   std::pair<std::string, std::string>{"{S}", scratch.string()}}) {
    // The search starts again from the front after each replacement, so it ends only if the
    // inserted path does not contain the placeholder itself.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// The text is captured by value because the returned function runs long after the call. The name
// is captured as a pointer and must be a string literal or something else that lives as long.
auto replace_file(const char* name, std::string text) {
  return [name, text](const fs::path& data) { write_text(data / name, text); };
}
// Adding values in front shifts everything behind them, which imitates a file from another run:
// one extra energy makes 101 values, and two make a whole extra snapshot that no longer fits the
// other files.
auto prepend(const char* name, std::string text) {
  return [name, text](const fs::path& data) { write_text(data / name, text + read_text(data / name)); };
}
// Overwrites the first values of a one-value-per-line file, keeping its length.
auto overwrite_head(const char* name, std::vector<std::string> values) {
  return [name, values](const fs::path& data) {
    // The file is split into lines, the first values.size() of them are replaced, and the rest is
    // written back unchanged. With one value per line, the entry at position i of the list is item
    // i + 1 in the program's message.
    std::vector<std::string> lines = lines_of(read_text(data / name));
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i < values.size() ? values[i] : lines[i]) + "\n";
    write_text(data / name, text);
  };
}
// Removing a file that is not there is no error for fs::remove, so a misspelt name would leave the
// data intact; the expected message of the case is what reveals it.
auto remove_file(const char* name) {
  return [name](const fs::path& data) { fs::remove(data / name); };
}
// For cases whose fault lies in the command line or the environment alone. It is an object and not
// a lambda written in place so that the table can name it repeatedly.
const std::function<void(const fs::path&)> untouched = [](const fs::path&) {};
// Every index of a one-value-per-line file one less, as indices counted from 0 are.
auto counted_from_zero(const char* name) {
  return [name](const fs::path& data) {
    std::string text;
    // Each line must hold one integer, since stoi reads only the first on a line. The indices 1
    // and 2 become 0 and 1, the pattern for which the program suggests adding 1 to every one.
    for (const std::string& line : lines_of(read_text(data / name))) text += std::to_string(std::stoi(line) - 1) + "\n";
    write_text(data / name, text);
  };
}

// This is a complete and valid command line for the small run. Cases that spoil a file use it as
// it stands, so the one thing wrong is in the data.
const std::vector<std::string> run_args = {"--data", "{D}", "--target-beta", "1.0"};

// What the layout errors say makes data fail, and the options for runs laid out differently.
const std::string layout_causes =
    ". A file with one row per replica (as numpy.savetxt writes a [K, N] array; the K replicas of snapshot 1 come "
    "first), a wrong --replicas, or files from different runs give this";
// Some layout messages end differently, for instance when --walkers-per-temperature is already
// given, so this part is kept apart from the causes.
const std::string layout_options =
    "; for several walkers per temperature give --walkers-per-temperature W; for independent runs or simulated "
    "tempering give --not-replica-exchange";

// write_small's temperature indices with one row per replica: replica 1's 50 values, then replica 2's.
void transpose_temperatures(const fs::path& data) {
  const std::vector<std::string> lines = lines_of(read_text(data / "temp_index.dat"));
  std::string text;
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t n = 0; n < 50; ++n) text += lines[2 * n + k] + "\n";
  }
  write_text(data / "temp_index.dat", text);
}

// The extra arguments follow the valid ones. A target option given here adds another target to the
// 1.0 already present, since target options may be repeated, whereas an option like --data may be
// given only once.
std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> args = run_args;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(CliErrors, EveryBadInputGivesOneLineStatusTwoAndNoOutput) {
  // The message is compared with the whole of standard error, so a case must contain one fault or
  // have the intended one found first. Some numbers follow from write_small: read as K = 4, the
  // first items 1 2 1 2 repeat temperature 1 at replica 3, and with W = 2 the spoiled head 1 1 1 2
  // exceeds two walkers at item 3.
  const BadInput cases[] = {
      // The command line.
      {"unknown option", {"--frobnicate"}, untouched, "vorpel: --frobnicate: unknown option (see vorpel --help)"},
      {"unknown option with a value",
       {"--target=3"},
       untouched,
       "vorpel: --target: unknown option (see vorpel --help)"},
      {"misspelt option",
       {"--target-temprature", "300"},
       untouched,
       "vorpel: --target-temprature: unknown option; did you mean --target-temperature? (see vorpel --help)"},
      {"prefix of one option",
       {"--walkers", "2"},
       untouched,
       "vorpel: --walkers: unknown option; did you mean --walkers-per-temperature? (see vorpel --help)"},
      {"value missing at the end", {"--data"}, untouched, "vorpel: --data: missing value"},
      {"value missing before an option", {"--beta", "--data", "{D}"}, untouched, "vorpel: --beta: missing value"},
      {"empty inline value", {"--energies="}, untouched, "vorpel: --energies: missing value"},
      {"stray argument",
       {"{D}"},
       untouched,
       "vorpel: {D}: unexpected argument (options start with --; see vorpel --help)"},
      {"option given twice", {"--data", "{D}", "--data", "{D}"}, untouched, "vorpel: --data: given more than once"},
      {"flag with a value", {"--help=yes"}, untouched, "vorpel: --help: takes no value"},
      {"plot temperature that is no target",
       {"--data", "{D}", "--target-temperature", "300:400:50", "--plot", "{D}/p.svg", "--plot-temperatures", "375"},
       untouched,
       "vorpel: --plot-temperatures: 375 is not the temperature of a target (--target-temperature or --target-beta)"},
      {"plot option without a plot", with({"--state-label", "psi"}), untouched,
       "vorpel: --state-label: shapes the plot only: give --plot FILE (or --report FILE)"},
      {"negative target beta", with({"--target-beta", "-1"}), untouched,
       "vorpel: --target-beta: \"-1\" is not a positive finite number"},
      {"zero target beta", with({"--target-beta", "0"}), untouched,
       "vorpel: --target-beta: \"0\" is not a positive finite number"},
      {"infinite target beta", with({"--target-beta", "inf"}), untouched,
       "vorpel: --target-beta: \"inf\" is not a positive finite number"},
      {"NaN target beta", with({"--target-beta=nan"}), untouched,
       "vorpel: --target-beta: \"nan\" is not a positive finite number"},
      {"overflowing target beta", with({"--target-beta", "1e400"}), untouched,
       "vorpel: --target-beta: \"1e400\" is not a positive finite number"},
      {"target beta with trailing text", with({"--target-beta", "1.5x"}), untouched,
       "vorpel: --target-beta: \"1.5x\" is not a positive finite number"},
      {"empty list item", with({"--target-beta", "1.0,,2.0"}), untouched,
       "vorpel: --target-beta: empty item in the list \"1.0,,2.0\""},
      {"target temperature below zero", with({"--target-temperature", "-300"}), untouched,
       "vorpel: --target-temperature: \"-300\" is not a positive finite number"},
      {"target temperature too small for a finite beta", with({"--target-temperature", "1e-320"}), untouched,
       "vorpel: --target-temperature: \"1e-320\" with kB = 0.0019872042586408316 gives a target beta that is not a "
       "positive finite number"},
      {"kB with only target betas", with({"--kb", "0.002"}), untouched,
       "vorpel: --kb: only converts --target-temperature and --temperatures values, and none is given (a "
       "--target-beta is already in the inverse units of the energies)"},
      {"kB without any target",
       {"--data", "{D}", "--kb", "0.002"},
       untouched,
       "vorpel: --kb: only converts --target-temperature and --temperatures values, and none is given (a "
       "--target-beta is already in the inverse units of the energies)"},
      {"unknown units", with({"--units", "eV"}), untouched,
       "vorpel: --units: \"eV\" is not one of kcal/mol, kJ/mol, kT"},
      {"units given twice", with({"--units", "kT", "--units", "kT"}), untouched,
       "vorpel: --units: given more than once"},
      {"zero kB", with({"--kb", "0", "--target-temperature", "300"}), untouched,
       "vorpel: --kb: \"0\" is not a positive finite number"},
      {"zero replicas", with({"--replicas", "0"}), untouched, "vorpel: --replicas: \"0\" is not a positive integer"},
      {"fractional replicas", with({"--replicas", "2.5"}), untouched,
       "vorpel: --replicas: \"2.5\" is not a positive integer"},
      {"negative state bins", with({"--state-bins", "-3"}), untouched,
       "vorpel: --state-bins: \"-3\" is not a positive integer"},
      {"unknown format", with({"--format", "xml"}), untouched,
       "vorpel: --format: \"xml\" is not one of text, json, csv"},
      {"unknown format in capitals", with({"--format", "XML"}), untouched,
       "vorpel: --format: \"XML\" is not one of text, json, csv"},
      {"unknown short option", {"-x"}, untouched, "vorpel: -x: unknown option (see vorpel --help)"},
      {"plot of an unknown kind", with({"--plot", "{S}/pmf.jpg"}), untouched,
       "vorpel: --plot: \"{S}/pmf.jpg\" does not end in .svg, .png or .pdf"},
      {"plot without an extension", with({"--plot", "{S}/plot.d/pmf"}), untouched,
       "vorpel: --plot: \"{S}/plot.d/pmf\" does not end in .svg, .png or .pdf"},
      {"short flag with a value", {"-q=1"}, untouched, "vorpel: -q=1: unknown option (see vorpel --help)"},
      {"quiet with a value", {"--quiet=yes"}, untouched, "vorpel: --quiet: takes no value"},
      {"negative threads", with({"--threads", "-2"}), untouched,
       "vorpel: --threads: \"-2\" is not a number of threads (0 for every core)"},
      {"threads not a number", with({"--threads", "many"}), untouched,
       "vorpel: --threads: \"many\" is not a number of threads (0 for every core)"},
      {"threads given twice", with({"--threads", "1", "--threads", "2"}), untouched,
       "vorpel: --threads: given more than once"},
      {"state range without a colon", with({"--state-range", "180"}), untouched,
       "vorpel: --state-range: \"180\" is not a range LO:HI of two finite numbers with LO < HI"},
      {"state range reversed", with({"--state-range", "180:-180"}), untouched,
       "vorpel: --state-range: \"180:-180\" is not a range LO:HI of two finite numbers with LO < HI"},
      {"state range empty", with({"--state-range", "1:1"}), untouched,
       "vorpel: --state-range: \"1:1\" is not a range LO:HI of two finite numbers with LO < HI"},
      {"state range infinite", with({"--state-range", "0:inf"}), untouched,
       "vorpel: --state-range: \"0:inf\" is not a range LO:HI of two finite numbers with LO < HI"},
      {"state range with a third part", with({"--state-range", "0:1:2"}), untouched,
       "vorpel: --state-range: \"0:1:2\" is not a range LO:HI of two finite numbers with LO < HI"},
      {"state index named and refused", with({"--no-state-index", "--state-index", "{D}/psi_state.dat"}), untouched,
       "vorpel: --no-state-index: contradicts --state-index"},
      {"state bins for refused state indices", with({"--no-state-index", "--state-bins", "3"}), untouched,
       "vorpel: --state-bins: has no use with --no-state-index"},
      {"state range for refused state indices", with({"--state-range", "0:1", "--no-state-index"}), untouched,
       "vorpel: --state-range: has no use with --no-state-index"},
      {"observable named and refused", with({"--observable", "{D}/end-to-end-dist.dat", "--no-observable"}), untouched,
       "vorpel: --no-observable: contradicts --observable"},
      {"malformed VORPEL_THREADS",
       run_args,
       untouched,
       "vorpel: VORPEL_THREADS is 'lots': expected 0 (every core) or a positive number of threads",
       {"VORPEL_THREADS=lots"}},
      // Where the files are.
      {"no data folder", {"--data", "{S}/nowhere"}, untouched, "vorpel: --data: \"{S}/nowhere\" is not a folder"},
      {"no energies named",
       {"--beta", "{D}/beta.dat"},
       untouched,
       "vorpel: --energies: no file given (use --data DIR or --energies FILE)"},
      {"missing conventional file", run_args, remove_file("temp_index.dat"),
       "vorpel: {D}/temp_index.dat: No such file or directory"},
      {"a LAMMPS run's folder", run_args,
       [](const fs::path& data) {
         // The hint about a simulation log is for a folder without beta.dat, so the file has to go
         // before the log is added. The first line of the log is all that is written here.
         fs::remove(data / "beta.dat");
         write_text(data / "log.lammps", "LAMMPS (2 Aug 2023)\n");
       },
       "vorpel: --data: \"{D}\" holds no beta.dat but a LAMMPS log (log.lammps): make a data folder of the run "
       "with vorpel import lammps --log {D}/log.lammps --out NEWDIR (see vorpel import --help), then give --data "
       "NEWDIR"},
      {"a GROMACS run's folder", run_args,
       [](const fs::path& data) {
         // As above, beta.dat must be missing. The log lies one folder down, in r0, so this also
         // shows that the search looks into subfolders and that the message names the log relative
         // to the data folder.
         fs::remove(data / "beta.dat");
         fs::create_directory(data / "r0");
         write_text(data / "r0" / "md.log", "GROMACS\n");
       },
       "vorpel: --data: \"{D}\" holds no beta.dat but a GROMACS log (r0/md.log): make a data folder of the run "
       "with vorpel import gromacs --log {D}/r0/md.log --energies ... --out NEWDIR (see vorpel import --help), then "
       "give --data NEWDIR"},
      {"missing named optional file", with({"--observable", "{S}/a.dat"}), untouched,
       "vorpel: {S}/a.dat: No such file or directory"},
      {"missing free energies", with({"--free-energies", "{S}/f.dat"}), untouched,
       "vorpel: {S}/f.dat: No such file or directory"},
      // What the files hold.
      {"malformed real", run_args, overwrite_head("energies.dat", {"1.0", "2.0x"}),
       "vorpel: {D}/energies.dat:2:1 (item 2): Bad real number"},
      {"real in an integer file", run_args, overwrite_head("temp_index.dat", {"1", "2", "3.0"}),
       "vorpel: {D}/temp_index.dat:3:1 (item 3): Bad integer"},
      {"no inverse temperatures", run_args, replace_file("beta.dat", "\n"),
       "vorpel: {D}/beta.dat: holds no inverse temperatures"},
      {"inverse temperature not positive", run_args, replace_file("beta.dat", "1.0 -0.5\n"),
       "vorpel: {D}/beta.dat: inverse temperature of item 2 is not a positive finite number: -0.5"},
      // Temperatures where inverse temperatures belong, and the ladder's other form.
      {"temperatures in beta.dat", run_args, replace_file("beta.dat", "300\n600\n"),
       "vorpel: {D}/beta.dat: inverse temperature 300 of item 1 is that of T = 1.68 K: these look like "
       "temperatures, not inverse temperatures (mol/kcal). Give the temperatures with --temperatures FILE (each "
       "beta = 1/(kB T)), or write 1/(kB T) into this file; if they are inverse temperatures, give --accept-betas"},
      {"reduced temperatures in beta.dat", with({"--units", "kT"}), replace_file("beta.dat", "0.5\n25\n"),
       "vorpel: {D}/beta.dat: inverse temperature 25 of item 2 is that of T = 0.04 (reduced): these look like "
       "temperatures, not inverse temperatures (reduced). Give the temperatures with --temperatures FILE (each "
       "beta = 1/(kB T)), or write 1/(kB T) into this file; if they are inverse temperatures, give --accept-betas"},
      {"a temperature as the target beta",
       {"--data", "{D}", "--target-beta", "300"},
       untouched,
       "vorpel: --target-beta: 300 is the inverse temperature of T = 1.68 K: a temperature? give "
       "--target-temperature 300; if it is an inverse temperature, give --accept-betas"},
      {"temperatures and inverse temperatures", with({"--temperatures", "{D}/beta.dat", "--beta", "{D}/beta.dat"}),
       untouched, "vorpel: --temperatures: contradicts --beta"},
      {"a temperature of zero", with({"--temperatures", "{S}/T.dat"}),
       [](const fs::path& data) { write_text(data.parent_path() / "T.dat", "300 0\n"); },
       "vorpel: {S}/T.dat: temperature of item 2 (0) with kB = 0.0019872042586408316 gives no positive finite "
       "inverse temperature"},
      {"a state range without the number of bins", with({"--state-range", "-180:180"}), untouched,
       "vorpel: --state-range: needs --state-bins NBINS, the number of bins the range was divided into (the "
       "largest state index present, 3, need not be that number)"},
      {"no energies", run_args, replace_file("energies.dat", ""), "vorpel: {D}/energies.dat: holds no energies"},
      {"energies not a whole number of snapshots", run_args, prepend("energies.dat", "1.0\n"),
       "vorpel: {D}/energies.dat: holds 101 values, not a whole number of snapshots of K = 2 replicas"},
      {"energy not finite", run_args, replace_file("energies.dat", "1 2 Inf 4\n"),
       "vorpel: {D}/energies.dat: Energy of item 3 is not finite: +Inf"},
      {"surplus temperature indices", run_args, prepend("temp_index.dat", "1 2\n"),
       "vorpel: {D}/temp_index.dat: holds 102 values, expected K*N = 100 (K = 2, N = 50 from the energies)"},
      {"short state indices", run_args, replace_file("psi_state.dat", "1 2 3\n"),
       "vorpel: {D}/psi_state.dat: holds 3 values, expected K*N = 100 (K = 2, N = 50 from the energies)"},
      {"surplus observable values", run_args, prepend("end-to-end-dist.dat", "1.5\n"),
       "vorpel: {D}/end-to-end-dist.dat: holds 101 values, expected K*N = 100 (K = 2, N = 50 from the energies)"},
      {"replicas that do not divide the energies", with({"--replicas", "3"}), untouched,
       "vorpel: {D}/energies.dat: holds 100 values, not a whole number of snapshots of K = 3 replicas"},
      {"energies of another run", run_args, prepend("energies.dat", "1.0 2.0\n"),
       "vorpel: {D}/temp_index.dat: holds 100 values, expected K*N = 102 (K = 2, N = 51 from the energies)"},
      {"free energies of the wrong length", with({"--free-energies", "{S}/f.dat"}),
       [](const fs::path& data) { write_text(data.parent_path() / "f.dat", "0 1 2\n"); },
       "vorpel: {S}/f.dat: holds 3 values, expected L = 2"},
      // Indices out of range.
      {"temperature index above L", run_args, overwrite_head("temp_index.dat", {"1", "2", "1", "3"}),
       "vorpel: {D}/temp_index.dat: Temperature index 3 of item 4 lies outside 1..2"},
      {"temperature index zero", run_args, overwrite_head("temp_index.dat", {"0"}),
       "vorpel: {D}/temp_index.dat: Temperature index 0 of item 1 lies outside 1..2"},
      {"state index zero", run_args, overwrite_head("psi_state.dat", {"1", "0"}),
       "vorpel: {D}/psi_state.dat: State index 0 of item 2 lies outside 1..3: indices count from 1 (these run "
       "from 0 to 3: if they count from 0, add 1 to every one)"},
      {"temperature indices counted from 0", run_args, counted_from_zero("temp_index.dat"),
       "vorpel: {D}/temp_index.dat: Temperature index 0 of item 1 lies outside 1..2: indices count from 1 (these "
       "run from 0 to 1: if they count from 0, add 1 to every one)"},
      {"state indices counted from 0", run_args, counted_from_zero("psi_state.dat"),
       "vorpel: {D}/psi_state.dat: State index 0 of item 1 lies outside 1..2: indices count from 1 (these run "
       "from 0 to 2: if they count from 0, add 1 to every one)"},
      {"state indices counted from 0 with too few bins", with({"--state-bins", "2"}),
       counted_from_zero("psi_state.dat"), "vorpel: {D}/psi_state.dat: State index 0 of item 1 lies outside 1..2"},
      {"state index above --state-bins", with({"--state-bins", "2"}), untouched,
       "vorpel: {D}/psi_state.dat: State index 3 of item 3 lies outside 1..2"},
      // Not one walker per temperature in every snapshot.
      {"one row per replica", run_args, transpose_temperatures,
       "vorpel: {D}/temp_index.dat: snapshot 1 holds temperature index 1 twice, at replica 1 and at replica 2 (item "
       "2): a replica-exchange run has one walker at each temperature, so every snapshot is a permutation of 1..2" +
           layout_causes + layout_options},
      {"one snapshot of another run", run_args,
       [](const fs::path& data) {
         // Positions 12 and 13 are the two replicas of snapshot 7. Snapshots 6 to 10 are swapped
         // in the small run, so replica 1 is at temperature 2 there, and copying its line onto
         // replica 2 makes temperature 2 occur twice, at item 14. The number of values stays
         // right, so only the permutation check can notice.
         std::vector<std::string> lines = lines_of(read_text(data / "temp_index.dat"));
         lines[13] = lines[12];  // snapshot 7
         std::string text;
         for (const std::string& line : lines) text += line + "\n";
         write_text(data / "temp_index.dat", text);
       },
       "vorpel: {D}/temp_index.dat: snapshot 7 holds temperature index 2 twice, at replica 1 and at replica 2 (item "
       "14): a replica-exchange run has one walker at each temperature, so every snapshot is a permutation of 1..2" +
           layout_causes + layout_options},
      {"more replicas than temperatures", with({"--replicas", "4"}), untouched,
       "vorpel: {D}/temp_index.dat: snapshot 1 holds temperature index 1 twice, at replica 1 and at replica 3 (item "
       "3): a replica-exchange run has one walker at each temperature, so no snapshot repeats one" +
           layout_causes + layout_options},
      {"fewer replicas than the files hold", with({"--replicas", "1"}), untouched,
       "vorpel: {D}/temp_index.dat: read as K = 1 replicas no snapshot repeats a temperature, but read as L = 2 "
       "replicas every snapshot is a permutation of 1..2: the files hold 2 replicas (leave out --replicas, or give "
       "--replicas 2); for independent runs or simulated tempering give --not-replica-exchange"},
      {"walkers that do not make the replicas", with({"--replicas", "4", "--walkers-per-temperature", "3"}), untouched,
       "vorpel: --walkers-per-temperature: W = 3 walkers at each of L = 2 temperatures make 6 replicas, not K = 4"},
      {"a temperature with too many walkers", with({"--walkers-per-temperature", "2"}),
       overwrite_head("temp_index.dat", {"1", "1", "1", "2"}),
       "vorpel: {D}/temp_index.dat: snapshot 1 holds temperature index 1 more than W = 2 times, the last at replica 3 "
       "(item 3): with --walkers-per-temperature every snapshot holds each temperature W times" +
           layout_causes + "; for independent runs or simulated tempering give --not-replica-exchange"},
      {"both layouts", with({"--walkers-per-temperature", "2", "--not-replica-exchange"}), untouched,
       "vorpel: --walkers-per-temperature: contradicts --not-replica-exchange"},
      // Values the estimators cannot use.
      {"stray state index far above the others", run_args, overwrite_head("psi_state.dat", {"1", "2147483647"}),
       "vorpel: {D}/psi_state.dat: State index 2147483647 of item 2 would make 2147483647 state bins (without "
       "--state-bins, the largest index), far above the other indices (the next largest is 3): a stray value? "
       "--state-bins NBINS sets the number of bins"},
      {"state index above the number of snapshots", run_args, overwrite_head("psi_state.dat", {"1", "200"}),
       "vorpel: {D}/psi_state.dat: State index 200 of item 2 would make 200 state bins (without --state-bins, the "
       "largest index), more than the K*N = 100 snapshots: a stray value? --state-bins NBINS sets the number of "
       "bins"},
      {"observable not finite", run_args, overwrite_head("end-to-end-dist.dat", {"1.0", "NaN"}),
       "vorpel: {D}/end-to-end-dist.dat: Observable of item 2 is not finite: NaN"},
      {"free energy not finite", with({"--free-energies", "{S}/f.dat"}),
       [](const fs::path& data) { write_text(data.parent_path() / "f.dat", "0 -Inf\n"); },
       "vorpel: {S}/f.dat: Free energy of item 2 is not finite: -Inf"},
      // Where the output goes.
      {"output over an input",
       {"--data", "{D}", "--output", "{D}/energies.dat"},
       untouched,
       "vorpel: --output: \"{D}/energies.dat\" is an input file (--data); choose another name"},
      {"output over an input under another spelling",
       {"--energies", "{D}/energies.dat", "--data", "{D}", "--output", "{D}/../data/./energies.dat"},
       untouched,
       "vorpel: --output: \"{D}/../data/./energies.dat\" is an input file (--energies); choose another name"},
      {"plot over an input",
       {"--data", "{D}", "--observable", "{D}/a.svg", "--plot", "{D}/a.svg"},
       [](const fs::path& data) { fs::copy_file(data / "end-to-end-dist.dat", data / "a.svg"); },
       "vorpel: --plot: \"{D}/a.svg\" is an input file (--observable); choose another name"},
      {"plot over the output",
       {"--data", "{D}", "--output", "{S}/same.svg", "--plot", "{S}/same.svg"},
       untouched,
       "vorpel: --plot: \"{S}/same.svg\" is also the --output file"},
      {"output in a missing folder",
       {"--data", "{D}", "--no-state-index", "--output", "{S}/nowhere/out.txt"},
       untouched,
       "vorpel: --output: cannot create a file in \"{S}/nowhere\": No such file or directory"},
      {"output through a link to an input",
       {"--data", "{D}", "--output", "{S}/link"},
       [](const fs::path& data) { fs::create_symlink(data / "temp_index.dat", data.parent_path() / "link"); },
       "vorpel: --output: \"{S}/link\" is an input file (--data); choose another name"},
      {"output into a folder",
       {"--data", "{D}", "--no-state-index", "--output", "{D}"},
       untouched,
       "vorpel: --output: \"{D}\" is a folder"},
      {"plot beside the report on standard output", with({"--plot", "-", "--output", "-"}), untouched,
       "vorpel: --plot: standard output already carries the report (give --output FILE)"},
      {"csv without state indices", with({"--format", "csv"}), remove_file("psi_state.dat"),
       "vorpel: --format: csv is the potential-of-mean-force table, which needs a state-index file (--state-index); "
       "--csv-dir DIR writes the other tables"},
      {"csv without a target",
       {"--data", "{D}", "--format", "csv"},
       untouched,
       "vorpel: --format: csv is the potential-of-mean-force table, which needs a target (--target-beta or "
       "--target-temperature); --csv-dir DIR writes the other tables"},
      {"csv folder that is a file", with({"--csv-dir", "{D}/beta.dat"}), untouched,
       "vorpel: --csv-dir: \"{D}/beta.dat\" is not a folder"},
      {"csv folder in a missing folder", with({"--no-state-index", "--csv-dir", "{S}/nowhere/tables"}), untouched,
       "vorpel: --csv-dir: cannot create the folder \"{S}/nowhere/tables\": No such file or directory"},
      {"csv table over an input", with({"--csv-dir", "{D}", "--observable", "{D}/pmf.csv"}),
       [](const fs::path& data) { fs::copy_file(data / "end-to-end-dist.dat", data / "pmf.csv"); },
       "vorpel: --csv-dir: \"{D}/pmf.csv\" is an input file (--observable); choose another name"},
      {"output over a csv table", with({"--csv-dir", "{S}/tables", "--output", "{S}/tables/./targets.csv"}), untouched,
       "vorpel: --csv-dir: \"{S}/tables/targets.csv\" is also the --output file"},
      {"plot over the output, neither existing", with({"--output", "{S}/a/../same.svg", "--plot", "{S}/same.svg"}),
       untouched, "vorpel: --plot: \"{S}/same.svg\" is also the --output file"},
  };
  // One scratch folder serves all cases, so what a case may leave in it has to be cleared before
  // the next one.
  Scratch scratch("errors");
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    // The data folder is rebuilt from nothing, because a case may have added logs, links or copies
    // to it that would change the outcome of later ones. The files beside it that the cases create
    // and reuse are removed one by one.
    fs::remove_all(scratch / "data");
    fs::remove(scratch / "f.dat");
    fs::remove(scratch / "out.txt");
    fs::remove(scratch / "link");
    write_small(scratch / "data");
    // The spoiling comes after write_small and before the run, so it always starts from the same
    // valid files.
    c.spoil(scratch / "data");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(substitute(a, scratch.root()));
    // Every case also asks for an output file (a later --output only makes some cases fail earlier).
    const bool names_output = std::find(args.begin(), args.end(), "--output") != args.end();
    // The option goes in front of the others because some cases end with an option whose value is
    // missing, and anything appended would become that value. Cases that name --output themselves
    // are left alone, as giving it twice would be an error of its own.
    if (!names_output) args.insert(args.begin(), {"--output", (scratch / "out.txt").string()});
    const ProgramRun run = vorpel(args, scratch.root(), c.env);
    // Status 2 is the program's answer to a user error; a crash or a failed start would show
    // another value.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, substitute(c.message, scratch.root()) + "\n");
    EXPECT_EQ(run.out, "");
    // The output must not exist even when the fault is found late, after the files have been read.
    // The following two checks cover the other names that the cases ask for.
    EXPECT_FALSE(fs::exists(scratch / "out.txt"));
    EXPECT_FALSE(fs::exists(scratch / "same.svg"));
    EXPECT_FALSE(fs::exists(scratch / "tables"));
    // No temporary file is left behind either.
    for (const auto& entry : fs::directory_iterator(scratch.root())) {
      // Finished files are put in place from temporaries whose names contain ".tmp-", so one of
      // these left over would mean that the error path skipped its clean-up. This loop looks at
      // the scratch folder itself and does not descend.
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
  }
}

TEST(CliErrors, AFailedRunLeavesAnEarlierOutputUntouched) {
  Scratch scratch("keep");
  write_small(scratch / "data");
  write_text(scratch / "out.txt", "earlier\n");
  // The third item is not a number, so the run fails while reading, with the output already named
  // on the command line. If the program opened the output for writing first, the earlier text
  // would be gone.
  write_text(scratch / "data" / "psi_state.dat", "1 2 x\n");
  const ProgramRun run =
      vorpel({"--data", (scratch / "data").string(), "--target-beta", "1", "--output", (scratch / "out.txt").string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(read_text(scratch / "out.txt"), "earlier\n");
}

// ---- where the outputs go ----

void expect_no_temporary(const fs::path& folder) {
  // Unlike the loop in the error matrix, this one descends into subfolders, since a temporary may
  // be created next to an output anywhere in the tree.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST(CliOutputs, WriteErrorsAreFailuresAndReplaceNothing) {
  Scratch scratch("write-errors");
  write_small(scratch / "data");
  const std::string data = (scratch / "data").string();
  const std::string plot = (scratch / "plot.svg").string();
  const std::string out = (scratch / "out.txt").string();
  // Devices are reached through links in the scratch folder, never named: a program that replaced what
  // it was given would replace a link, not the machine's /dev/full.
  const std::string full = (scratch / "full").string();
  // Writes to this device fail with "No space left on device", which makes the failure repeatable
  // without filling a disk.
  fs::create_symlink("/dev/full", full);
  const struct {
    const char* name;
    std::vector<std::string> args;
    // An empty string lets standard output be captured; otherwise it names the file or device that
    // the child's standard output is opened on.
    std::string stdout_to;
    std::string err;
  } cases[] = {
      {"the report into a full standard output",
       {"--data", data, "--no-state-index", "--target-beta", "1", "--plot", plot},
       "/dev/full",
       "vorpel: standard output: No space left on device\n"},
      {"--output a full device",
       {"--data", data, "--no-state-index", "--target-beta", "1", "--plot", plot, "--output", full},
       "",
       "vorpel: --output: cannot write \"" + full + "\": No space left on device\n"},
      {"a later output that cannot be made",
       {"--data", data, "--no-state-index", "--target-beta", "1", "--output", out, "--plot",
        (scratch / "nowhere" / "p.svg").string()},
       "",
       "vorpel: --plot: cannot create a file in \"" + (scratch / "nowhere").string() +
           "\": No such file or directory\n"},
      {"help into a full standard output",
       {"--help"},
       "/dev/full",
       "vorpel: standard output: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs get known text before each case, and both must still hold it afterwards,
    // whichever of them failed. This checks that no output replaces its file unless all of them
    // can be written: with a full standard output the plot could have been finished, yet the
    // earlier plot has to stay.
    write_text(plot, "earlier plot\n");
    write_text(out, "earlier report\n");
    const ProgramRun run = vorpel(c.args, scratch.root(), {}, c.stdout_to);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_text(plot), "earlier plot\n");
    EXPECT_EQ(read_text(out), "earlier report\n");
    expect_no_temporary(scratch.root());
  }
}

TEST(CliOutputs, AClosedPipeEndsTheRunQuietlyAndReplacesNothing) {
  Scratch scratch("closed-pipe");
  write_small(scratch / "data");
  // A program started with SIGPIPE ignored sees the closed pipe as a failed write, while one with
  // the default action is killed by the signal. Both occur in practice, depending on the parent
  // process, so both endings are pinned down.
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE at its default");
    const vorpel_test::ClosedPipeRun run = vorpel_test::run_into_closed_pipe(
        VORPEL_CLI_PATH,
        {"--data", (scratch / "data").string(), "--no-state-index", "--target-beta", "1", "--plot", "plot.svg"},
        scratch.root(), ignored);
    // With the signal ignored the program must notice the failed write and exit with 2; with the
    // default action the wait status must show death by SIGPIPE and no exit code. In both cases
    // standard error stays empty, since a reader that went away is not something to report.
    if (ignored) {
      EXPECT_TRUE(WIFEXITED(run.raw_status) && WEXITSTATUS(run.raw_status) == 2) << run.raw_status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(run.raw_status) && WTERMSIG(run.raw_status) == SIGPIPE) << run.raw_status;
    }
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(scratch / "plot.svg"));
    expect_no_temporary(scratch.root());
  }
}

TEST(CliOutputs, LinksAreWrittenThroughAndSpecialFilesInto) {
  Scratch scratch("links");
  write_small(scratch / "data");
  const std::vector<std::string> run = {"--data", (scratch / "data").string(), "--target-beta", "1"};
  // The shared arguments are copied for each call, so the runs differ in their --output only and
  // their reports can be compared with the plain one.
  const auto with_output = [&](const std::string& output) {
    std::vector<std::string> args = run;
    args.insert(args.end(), {"--output", output});
    return args;
  };
  // This run writes to captured standard output and gives the reference text. Every way of writing
  // the output below must deliver the same bytes.
  const ProgramRun plain = vorpel(run);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string report = plain.out;

  // A link to a file: the file gets the report and keeps its permissions; the link stays.
  const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
  write_text(scratch / "real.txt", "earlier\n");
  // Readable and writable by the owner alone is narrower than a newly created file usually gets,
  // so a replacement that does not carry the permissions over would show.
  fs::permissions(scratch / "real.txt", owner_only);
  // The link's target is relative and is resolved from the folder of the link. The run below uses
  // the scratch folder as its working folder, so the name link.txt finds it.
  fs::create_symlink("real.txt", scratch / "link.txt");
  EXPECT_EQ(vorpel(with_output("link.txt"), scratch.root()).status, 0);
  EXPECT_TRUE(fs::is_symlink(scratch / "link.txt"));
  EXPECT_EQ(read_text(scratch / "real.txt"), report);
  EXPECT_EQ(fs::status(scratch / "real.txt").permissions(), owner_only);

  // A link whose target does not exist yet: the target is created.
  fs::create_directories(scratch / "sub");
  // The link is valid although its target does not exist. Writing through it has to create
  // sub/new.txt and not replace the link by a file.
  fs::create_symlink("sub/new.txt", scratch / "dangling");
  EXPECT_EQ(vorpel(with_output("dangling"), scratch.root()).status, 0);
  EXPECT_TRUE(fs::is_symlink(scratch / "dangling"));
  EXPECT_EQ(read_text(scratch / "sub" / "new.txt"), report);

  // "-" is standard output; a link to /proc/self/fd/1 (what /dev/stdout is; the machine's own is not
  // named, see below) writes into whatever standard output is, here a file opened for appending, which
  // keeps its earlier line.
  EXPECT_EQ(vorpel(with_output("-")).out, report);
  fs::create_symlink("/proc/self/fd/1", scratch / "stdout");
  // The earlier line shows that the program neither truncates nor replaces the file behind its
  // standard output: with O_APPEND the report has to land after it.
  write_text(scratch / "appended.txt", "first\n");
  const ProgramRun appended =
      vorpel(with_output("stdout"), scratch.root(), {}, (scratch / "appended.txt").string(), O_WRONLY | O_APPEND);
  EXPECT_EQ(appended.status, 0) << appended.err;
  EXPECT_EQ(read_text(scratch / "appended.txt"), "first\n" + report);

  // A device and a FIFO are written into and stay what they are.
  EXPECT_TRUE(fs::is_symlink(scratch / "stdout"));
  // Devices through links in the scratch folder: a program that replaced what it was given would
  // replace the link, not the machine's /dev/null.
  fs::create_symlink("/dev/null", scratch / "null");
  EXPECT_EQ(vorpel(with_output("null"), scratch.root()).status, 0);
  EXPECT_TRUE(fs::is_symlink(scratch / "null"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // The FIFO's read end is open before the run, so the report (far less than a pipe holds) waits in it;
  // a run that replaced the FIFO would leave it empty rather than hang the test.
  const fs::path fifo = scratch / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened without blocking, the read end succeeds at once although no writer exists yet. With a
  // reader present the program's own open for writing does not block either, which is why this
  // must come before the run.
  const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(read_end, 0);
  const ProgramRun into_fifo = vorpel(with_output(fifo.string()));
  std::string from_fifo;
  char buffer[4096];
  // The program has ended by now, so its write end is closed and read returns 0 once the buffered
  // report is drained. An error also ends the loop, and the comparison below then shows what is
  // missing.
  for (ssize_t got; (got = ::read(read_end, buffer, sizeof buffer)) > 0;)
    from_fifo.append(buffer, static_cast<std::size_t>(got));
  ::close(read_end);
  EXPECT_EQ(into_fifo.status, 0) << into_fifo.err;
  EXPECT_EQ(from_fifo, report);
  EXPECT_TRUE(fs::is_fifo(fifo));
  expect_no_temporary(scratch.root());
}

// ---- help, version ----

TEST(CliProgram, HelpAndVersionGoToStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const ProgramRun help = vorpel({flag});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, vorpel::cli::help_text());
    EXPECT_EQ(help.err, "");
    // Searching backwards from position 0 can only match at the start, so this tests a prefix.
    EXPECT_EQ(help.out.rfind("Usage: vorpel [options]\n", 0), 0u);
  }
  const ProgramRun version = vorpel({"--version"});
  EXPECT_EQ(version.status, 0);
  // The program's output is compared with the library function it is built on, and the next line
  // checks the fixed start of the text separately.
  EXPECT_EQ(version.out, vorpel::cli::version_text());
  EXPECT_EQ(version.out.rfind("vorpel ", 0), 0u);
}

// The options --help lists, each as written there ("--threads", "-q").
std::vector<std::string> options_in_help() {
  std::vector<std::string> names;
  for (const std::string& line : lines_of(vorpel::cli::help_text())) {
    // A line that lists an option starts with two blanks and a dash. Continuation lines of a
    // description are indented differently or start with a word, and are passed over.
    if (line.rfind("  -", 0) != 0) continue;
    std::istringstream words(line);
    // The words are taken while they start with a dash, so "-q, --quiet" gives both forms, and the
    // value name or the description ends the loop. The extraction never yields an empty word,
    // which makes word[0] valid.
    for (std::string word; words >> word && word[0] == '-';) {
      if (word.back() == ',') word.pop_back();
      names.push_back(word);
    }
  }
  return names;
}

TEST(CliProgram, HelpListsOptionsTheParserKnowsAndTheReadmeDocuments) {
  const std::vector<std::string> names = options_in_help();
  // The loop below would pass trivially if the layout of the help changed and no option were
  // recognised, so a minimum number is required first.
  ASSERT_GE(names.size(), 20u);
  const std::string readme = read_text(fs::path(VORPEL_TESTDATA_DIR).parent_path() / "README.md");
  // The search for each option starts at this heading, so an option mentioned only in an earlier
  // section of the README, about something else, does not count.
  const std::size_t cli_section = readme.find("## Your own data: `vorpel`");
  ASSERT_NE(cli_section, std::string::npos);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Known to the parser: at most its value is missing, or it needs another option.
    try {
      // parse_options takes a span of string views, and one view serves as a command line of a
      // single argument. It refers to name, which outlives the call.
      const std::string_view arg = name;
      vorpel::cli::parse_options(std::span(&arg, 1));
    } catch (const textio::RunTimeError& error) {
      // An option given alone may well be incomplete, and such an error is accepted. Only a
      // complaint that the option is unknown means that the help lists something the parser does
      // not have.
      EXPECT_EQ(error.message().find("unknown option"), std::string::npos) << error.message();
    }
    // Only the opening backtick is part of the searched text, so an option documented together
    // with its value, such as one followed by N, is found too.
    EXPECT_NE(readme.find("`" + name, cli_section), std::string::npos) << "not in the README's section on vorpel";
  }
  // Every variable the program reads is named.
  EXPECT_NE(vorpel::cli::help_text().find("VORPEL_THREADS"), std::string::npos);
  EXPECT_NE(vorpel::cli::help_text().find("VORPEL_PROGRESS_DELAY"), std::string::npos);
}

// ---- the driver's report ----

// A working folder beside testdata/by-replica/ holding the bundled files, as the driver expects.
class DriverLayout : public Scratch {
 public:
  DriverLayout() : Scratch("driver") {
    // The program under test runs in work and reaches the data through ../testdata/by-replica, the
    // relative path that the driver uses. The data folder sits beside work and not in it, so
    // reports written to work do not mix with the inputs.
    fs::create_directories(*this / "work");
    fs::create_directories(*this / "testdata" / "by-replica");
    for (const char* name : {"beta.dat", "energies.dat", "temp_index.dat", "psi_state.dat", "end-to-end-dist.dat"}) {
      // The files are copied into the scratch folder, so no run can alter the bundled ones.
      // Copying throws when one is missing, which is why the tests look for the data and skip
      // before they create this object.
      fs::copy_file(bundled / name, *this / "testdata" / "by-replica" / name);
    }
  }
  // The working folder to pass to each run; the relative paths in driver_settings resolve only
  // from here.
  fs::path work() const { return *this / "work"; }
};

// With these options the command line is one the driver itself could have had, so the report is
// the short one without units or thermodynamics. The estimator has to be named because the default
// is the binless one, whose numbers and headings differ from the driver's histogram method.
const std::vector<std::string> driver_settings = {
    "--data", "../testdata/by-replica", "--target-beta", "1.6769721375692996", "--state-bins", "36", "--estimator",
    "binned"};

// A report without the lines that only a command line the driver could not have made prints (the run's
// health, the errors of the free energies, the thermodynamics of each target): what remains is the
// driver's.
std::string without_thermo(const std::string& report) {
  // The filter works line by line with two pieces of state: a flag for the single value line after
  // a dropped heading, and a flag for the multi-line health section. Lines outside both are copied
  // unchanged, so any other difference from the driver's report still shows.
  std::string out;
  bool skip_next = false;
  bool in_health = false;
  for (const std::string& line : lines_of(report)) {
    if (line == " Run health, from the temperature indices and energies:") in_health = true;
    if (in_health) {
      // The section ends with the line on the suggested discard. The flag is cleared on that line
      // but the line itself is dropped as well, because the continue follows in either case.
      in_health = !line.starts_with(" Suggested discard: ");
      continue;
    }
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (line == " df_l = " || line == " Effective independent visits per state bin:" ||
        line == " Separate visits (entries over all walkers) per state bin:" ||
        line == " dF_i relative to the lowest bin = ") {
      // These headings are followed by exactly one line of values. The heading is dropped now and
      // the values on the next turn of the loop.
      skip_next = true;
      continue;
    }
    if (line.starts_with(" <U> = ") || line.starts_with(" Cv/kB = ") || line.starts_with(" f - f_1 = ") ||
        line.starts_with(" WARNING: state bins with fewer than ") || line.starts_with(" their dF_i rest on ")) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

TEST(CliReport, EqualsTheDriversReportByteForByte) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  DriverLayout layout;
  // The driver takes no arguments and finds its data relative to the working folder. Its output is
  // the reference for everything below, so the test stops here if it fails.
  const ProgramRun driver = run_program(VORPEL_DRIVER_PATH, {}, layout.work());
  ASSERT_EQ(driver.status, 0) << driver.err;
  const ProgramRun cli = vorpel(driver_settings, layout.work());
  EXPECT_EQ(cli.status, 0);
  // The driver's bytes on standard output; standard error says what the driver does not: its relative
  // convergence test stopped with f_10 still moving by 7e-5 per iteration.
  EXPECT_EQ(cli.err,
            "vorpel: warning: the histogram iteration stopped on its relative test with an f_l still moving by "
            "6.99e-05 per iteration, so the binned f_l are converged only to about that (the test is relative, and "
            "energies far from 0 make f_l large); the binless estimator (the default) converges to 1e-12\n");
  EXPECT_EQ(cli.out, driver.out);

  // The driver's report (computed for itself alone) and the JSON (every result) are the same bytes
  // for every thread count.
  std::vector<std::string> json_args = driver_settings;
  json_args.insert(json_args.end(), {"--format", "json"});
  // The JSON reference comes from a run with no --threads, and the loop then requires the same
  // bytes from explicit counts. The default number of threads is covered by this as well.
  const ProgramRun json = vorpel(json_args, layout.work());
  ASSERT_EQ(json.status, 0) << json.err;
  for (const char* threads : {"1", "2", "7", "15"}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> counted = driver_settings;
    // The list is extended a second time after the first run, so the second command line is the
    // same one with --format json added.
    counted.insert(counted.end(), {"--threads", threads});
    EXPECT_EQ(vorpel(counted, layout.work()).out, driver.out);
    counted.insert(counted.end(), {"--format", "json"});
    EXPECT_EQ(vorpel(counted, layout.work()).out, json.out);
  }

  // The same bytes through --output, with nothing on standard output.
  std::vector<std::string> args = driver_settings;
  args.insert(args.end(), {"--output", "report.txt"});
  const ProgramRun to_file = vorpel(args, layout.work());
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(read_text(layout.work() / "report.txt"), driver.out);

  // The bundled target is 300.07626377630896 K under the physical kB (and 300 K under the simulator's
  // own kB): the same target bits, so only the units line and the line naming the temperature are added.
  const std::string marker = " Computing expectation and uncertainty of an observable...\n";
  // The report is cut here into the part before the first target's block and the rest. The
  // temperature runs insert one line at this place and put their unit lines at the very top;
  // nothing else may differ once the thermodynamics are filtered out.
  const std::size_t at = driver.out.find(marker);
  ASSERT_NE(at, std::string::npos);
  const struct {
    std::vector<std::string> args;
    std::string units_line;
    std::string target_line;
  } by_temperature[] = {
      {{"--target-temperature", "300.07626377630896"},
       " Energies in kcal/mol, kB =  0.0019872042586408316 kcal/(mol K)\n Estimator: binned (the weighted "
       "histogram over 100 energy bins)\n",
       " Target temperature =  300.07626377630896 , beta =  1.6769721375692996\n"},
      {{"--target-temperature", "300", "--kb", "0.001987709430977702"},
       " Energies in the units of kB =  0.001987709430977702 per kelvin (--kb; no --units names them)\n Estimator: "
       "binned (the weighted histogram over 100 energy bins)\n",
       " Target temperature =  300. , beta =  1.6769721375692996\n"},
  };
  for (const auto& c : by_temperature) {
    SCOPED_TRACE(c.target_line);
    // The number of state bins is left to the data here, so the largest index present has to give
    // the same table that --state-bins 36 gives the driver.
    std::vector<std::string> args_at = {"--data", "../testdata/by-replica", "--estimator", "binned"};
    args_at.insert(args_at.end(), c.args.begin(), c.args.end());
    const ProgramRun run = vorpel(args_at, layout.work());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(without_thermo(run.out), c.units_line + driver.out.substr(0, at) + c.target_line + driver.out.substr(at));
    // These are the lines that the filter above removes, checked here with their full digits. Any
    // change in the order of summation or in the error estimate moves the last ones, so this fails
    // on changes that a tolerance would let through.
    EXPECT_NE(run.out.find(" <U> =  6.8689300263022375 , d<U> =  0.02328635288778248\n"
                           " Cv/kB =  11.084697877317488 , d(Cv/kB) =  0.0788723854279061\n"
                           " f - f_1 =  0. , df =  0.\n Cleaning up...\n"),
              std::string::npos);
  }
}

TEST(CliReport, JsonCarriesTheReportsNumbersToTheLastBit) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  DriverLayout layout;
  // The text and the JSON come from two separate runs of the same settings. That their numbers can
  // be compared bit for bit depends on the computation being repeatable.
  const ProgramRun text = vorpel(driver_settings, layout.work());
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> args = driver_settings;
  args.insert(args.end(), {"--format", "json"});
  const ProgramRun json_run = vorpel(args, layout.work());
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const Json json = parse_json(json_run.out);

  EXPECT_EQ(json["sizes"]["K"].number(), 10.0);
  EXPECT_EQ(json["sizes"]["N"].number(), 10000.0);
  EXPECT_EQ(json["sizes"]["L"].number(), 10.0);
  EXPECT_EQ(json["sizes"]["state_bins"].number(), 36.0);
  EXPECT_EQ(json["inputs"]["energies"].string(), "../testdata/by-replica/energies.dat");
  EXPECT_FALSE(json["free_energies"]["provided"].boolean());
  // Nothing is skipped because the run has a target, state indices and an observable; each of
  // them, when absent, adds an entry to this list.
  EXPECT_TRUE(json["skipped"].array().empty());
  EXPECT_EQ(json["units"].string(), "kcal/mol");
  EXPECT_EQ(bits(json["kb"].number()), bits(0.0019872042586408316));

  const ReportNumbers report = numbers_of(text.out);
  const JsonArray& f_l = json["free_energies"]["f_l"].array();
  ASSERT_EQ(report.f_l.size(), 10u);
  ASSERT_EQ(f_l.size(), 10u);
  // Sizes were asserted first, so both lists can be indexed together. The text report prints
  // enough digits for the value read back to have the same bits as the JSON's.
  for (std::size_t l = 0; l < f_l.size(); ++l) expect_same_value(f_l[l], report.f_l[l], "f_l " + std::to_string(l + 1));

  // The convergence line of the report states the iteration count of the JSON.
  const bool converged = json["free_energies"]["converged"].boolean();
  const std::string iterations = std::to_string(static_cast<int>(json["free_energies"]["iterations"].number()));
  if (converged) {
    // The count is right-aligned in a field of eight characters: 123 is preceded by five blanks.
    // The line with this wording is printed only for a converged solve, hence the condition.
    EXPECT_NE(text.out.find(" in " + std::string(8 - iterations.size(), ' ') + iterations + " iterations.\n"),
              std::string::npos);
  }

  ASSERT_EQ(report.blocks.size(), 1u);
  const Json& target = json["targets"][0];
  EXPECT_EQ(bits(target["target_beta"].number()), 0x3FFAD4E0BC729D1Au);
  // The target was given as a beta, so no temperature is claimed for it, although one could be
  // computed from kB.
  EXPECT_TRUE(target["temperature"].is_null());
  expect_same_value(target["expectation"]["A"], report.blocks[0].A, "A");
  expect_same_value(target["expectation"]["dA"], report.blocks[0].dA, "dA");
  // The table shows four decimals: the JSON values render to exactly its fields.
  const JsonArray& f_i = target["pmf"]["F_i"].array();
  const JsonArray& df_i = target["pmf"]["dF_i"].array();
  ASSERT_EQ(f_i.size(), 36u);
  ASSERT_EQ(report.blocks[0].f_fields.size(), 36u);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < 36; ++i) {
    SCOPED_TRACE("bin " + std::to_string(i + 1));
    // A null in the JSON does not say which non-finite value it stands for. A free energy that is
    // null belongs to a bin without samples and is infinite, while its error is NaN; each is
    // rendered as such in the table's format of width 8 with four decimals.
    EXPECT_EQ(textio::edit_f(f_i[i].is_null() ? inf : f_i[i].number(), 8, 4), report.blocks[0].f_fields[i]);
    EXPECT_EQ(textio::edit_f(df_i[i].is_null() ? nan : df_i[i].number(), 8, 4), report.blocks[0].df_fields[i]);
  }
}

// The thermodynamics of every target and the errors of the free energies: in the text report of any
// command line the driver could not have made, and in the JSON under their documented names, the
// same bits in both.
TEST(CliReport, ThermodynamicsInTheReportAndTheJson) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  DriverLayout layout;
  // The range gives three targets, 300, 350 and 400 K. A target given as a temperature also makes
  // this a command line the driver could not have had, without which the text report would hold
  // none of the lines read below.
  const std::vector<std::string> args = {"--data", "../testdata/by-replica", "--target-temperature", "300:400:50"};
  const ProgramRun text = vorpel(args, layout.work());
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> json_args = args;
  json_args.insert(json_args.end(), {"--format", "json"});
  const ProgramRun json_run = vorpel(json_args, layout.work());
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const Json json = parse_json(json_run.out);

  const std::vector<std::string> lines = lines_of(text.out);
  std::vector<double> df_l;
  std::vector<std::vector<double>> thermo;  // <U>, d<U>, Cv, dCv, f, df per target
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == " df_l = ") {
      // The values stand on the one line after the heading, in the order of the temperatures.
      for (const std::string& word : words_of(lines.at(i + 1))) df_l.push_back(report_real(word));
    }
    if (lines[i].starts_with(" <U> = ")) {
      std::vector<double> t;
      // Three consecutive lines hold the mean energy, the heat capacity and the free energy, each
      // with its error, so t ends up with six numbers in the order stated where thermo is
      // declared.
      for (std::size_t j = 0; j < 3; ++j) {
        const std::vector<std::string> w = words_of(lines.at(i + j));  // name = v , dname = dv
        // The value is the word after the first equals sign and not a word at a fixed position,
        // because the name "f - f_1" is itself three words. The error is the last word of the line
        // in all three cases.
        t.push_back(report_real(*(std::find(w.begin(), w.end(), "=") + 1)));
        t.push_back(report_real(w.at(w.size() - 1)));
      }
      thermo.push_back(t);
    }
  }
  const JsonArray& json_df = json["free_energies"]["df_l"].array();
  ASSERT_EQ(df_l.size(), 10u);
  ASSERT_EQ(json_df.size(), 10u);
  // f_1 is the reference that the other free energies are measured from, so its error is exactly
  // zero and not just small.
  EXPECT_EQ(bits(json_df[0].number()), bits(0.0));
  for (std::size_t l = 0; l < 10; ++l) expect_same_value(json_df[l], df_l[l], "df_l " + std::to_string(l + 1));
  // The free energies are differences from temperature 1, and for this run the uncertainty grows
  // with every step up the ladder. A change that measured the errors from some other reference
  // would break this order.
  for (std::size_t l = 1; l < 10; ++l) EXPECT_GT(df_l[l], df_l[l - 1]);

  const JsonArray& targets = json["targets"].array();
  ASSERT_EQ(thermo.size(), 3u);
  ASSERT_EQ(targets.size(), 3u);
  for (std::size_t t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    const Json& r = targets[t];
    expect_same_value(r["energy"]["mean"], thermo[t][0], "<U>");
    expect_same_value(r["energy"]["error"], thermo[t][1], "d<U>");
    expect_same_value(r["heat_capacity"]["value"], thermo[t][2], "Cv");
    expect_same_value(r["heat_capacity"]["error"], thermo[t][3], "dCv");
    expect_same_value(r["free_energy"]["f"], thermo[t][4], "f");
    expect_same_value(r["free_energy"]["error"], thermo[t][5], "df");
    // The bundled model: 20 bath coordinates and the torsion, C_v/k_B about 11, <U> rising with T.
    EXPECT_NEAR(thermo[t][2], 11.0, 0.5);
    EXPECT_GT(thermo[t][1], 0.0);
    EXPECT_GT(thermo[t][3], 0.0);
  }
  // The targets are in rising temperature, so the mean energy has to rise and the reduced free
  // energy has to fall along them.
  EXPECT_LT(thermo[0][0], thermo[1][0]);
  EXPECT_LT(thermo[1][0], thermo[2][0]);
  EXPECT_GT(thermo[0][4], thermo[2][4]);

  // The run's health: L lists of L move counts that add up to K (N - 1), L - 1 overlaps in [0, 1],
  // K round-trip counts and K energy inefficiencies; the same numbers as the report's section.
  const Json& d = json["diagnostics"];
  const JsonArray& moves = d["transitions"].array();
  ASSERT_EQ(moves.size(), 10u);
  double total = 0.0;
  for (const Json& row : moves) {
    ASSERT_EQ(row.array().size(), 10u);
    for (const Json& count : row.array()) total += count.number();
  }
  // Every one of the 10 walkers makes N - 1 = 9999 moves between consecutive snapshots, staying in
  // place included, so the counts must add up to that product.
  EXPECT_EQ(total, 10.0 * 9999.0);
  // The second entry of the first row counts the moves from temperature 1 to 2. One walker is at
  // temperature 1 in each snapshot, so the row adds up to N - 1, and 6050 + 3949 = 9999 shows that
  // no walker jumped further than one step from there.
  EXPECT_EQ(moves[0].array()[1].number(), 3949.0);  // the report's first row: 6050 3949 0 ...
  ASSERT_EQ(d["overlap"].array().size(), 9u);
  for (const Json& o : d["overlap"].array()) {
    // Staying above the library's threshold is what keeps the bundled run free of the overlap
    // warning, which the last check of this test looks for.
    EXPECT_GT(o.number(), vorpel::poor_overlap);
    EXPECT_LE(o.number(), 1.0);
  }
  ASSERT_EQ(d["round_trips"].array().size(), 10u);
  ASSERT_EQ(d["energy_inefficiency"].array().size(), 10u);
  EXPECT_EQ(d["discarded"].number(), 0.0);
  EXPECT_NE(text.out.find(" Round trips 1 -> L -> 1 per walker:\n 121 135 128 144 130 125 141 128 135 133\n"),
            std::string::npos);
  EXPECT_EQ(text.out.find("WARNING"), std::string::npos);
}

// Two temperatures whose energies do not overlap: the run's health warns in the report, on standard
// error and in the JSON, with the overlap 0.
TEST(CliRun, PoorOverlapOfNeighbouringTemperaturesIsAWarning) {
  Scratch scratch("overlap");
  write_small(scratch / "data");
  // The two files have one value per line in the same item order, so line j of one is the
  // temperature belonging to line j of the other.
  const std::vector<std::string> temps = lines_of(read_text(scratch / "data" / "temp_index.dat"));
  const std::vector<std::string> energies = lines_of(read_text(scratch / "data" / "energies.dat"));
  std::string apart;
  for (std::size_t j = 0; j < energies.size(); ++j) {
    // The shift puts the energies of temperature 2 above 105 while those of temperature 1 stay
    // below 8, so the histograms share nothing. std::to_string writes six decimals, which is
    // enough for these energies with two.
    apart += std::to_string(report_real(energies[j]) + (temps[j] == "2" ? 100.0 : 0.0)) + "\n";
  }
  write_text(scratch / "data" / "energies.dat", apart);
  const ProgramRun json_run = vorpel({"--data", (scratch / "data").string(), "--target-beta", "1", "--format", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const std::string message =
      "the energy distributions of temperatures 1 and 2 overlap by 0, below 0.25: exchanges between them are rare "
      "and their free-energy difference rests on few samples (a temperature between them would help)";
  // A search is used and not equality because the small run also draws the warning about bins with
  // few separate visits.
  EXPECT_NE(json_run.err.find("vorpel: warning: " + message + "\n"), std::string::npos) << json_run.err;
  const Json json = parse_json(json_run.out);
  EXPECT_EQ(json["diagnostics"]["overlap"].array()[0].number(), 0.0);
  bool listed = false;
  for (const Json& w : json["warnings"].array()) listed = listed || w.string() == message;
  EXPECT_TRUE(listed);
  // The target is given as a temperature here for the report's sake: with a single --target-beta
  // the command line could be the driver's, and the health section with its warnings would be left
  // out.
  const ProgramRun text = vorpel({"--data", (scratch / "data").string(), "--target-temperature", "300"});
  EXPECT_NE(
      text.out.find(" WARNING: the energy distributions of temperatures  1  and  2  overlap by  0. , below  0.25"),
      std::string::npos)
      << text.out;
}

// A state bin that one snapshot visits: flagged in the JSON and the report, with the visits of every
// bin; dF_i is of the normalised bin, dF_i_lowest of the difference from the lowest bin (0 there).
TEST(CliRun, BinsWithFewVisitsAreFlagged) {
  Scratch scratch("visits");
  write_small(scratch / "data");
  std::string states;
  // Blocks of six items are three snapshots of both walkers. Items 0 to 99 make blocks 0 to 16;
  // the nine even ones are bin 1 and the eight odd ones bin 2, entered once by each walker, so 18
  // and 16 times. Item 37 is the second walker's first snapshot of block 6, so its stay in bin 1
  // just begins one snapshot later.
  for (int j = 0; j < 100; ++j) states += (j == 37 ? "3" : std::to_string(1 + (j / 6) % 2)) + "\n";
  write_text(scratch / "data" / "psi_state.dat", states);
  const ProgramRun json_run =
      vorpel({"--data", (scratch / "data").string(), "--target-beta", "1,0.7", "--format", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const Json json = parse_json(json_run.out);
  const JsonArray& visits = json["pmf_bins"]["effective_visits"].array();
  ASSERT_EQ(visits.size(), 3u);
  // Effective visits are weights at the target and need not be whole numbers, unlike the separate
  // visits below, which are counted along the walkers. A bin with a single snapshot cannot have
  // more than one.
  EXPECT_GT(visits[0].number(), 5.0);
  EXPECT_LE(visits[2].number(), 1.0);
  // Walkers change bins every 3 snapshots: bins 1 and 2 are entered 18 and 16 times over both walkers,
  // bin 3 once; all three lie below 50 separate visits and are named.
  const JsonArray& entries = json["pmf_bins"]["separate_visits"].array();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].number(), 18.0);  // bin 3's one snapshot splits a visit of bin 1
  EXPECT_EQ(entries[1].number(), 16.0);
  EXPECT_EQ(entries[2].number(), 1.0);
  ASSERT_EQ(json["pmf_bins"]["flagged"].array().size(), 3u);
  EXPECT_EQ(json["pmf_bins"]["flagged"].array()[2].number(), 3.0);
  EXPECT_EQ(json["pmf_bins"]["few_visits_below"].number(), vorpel::few_visits);
  // Exactly one warning is expected, so the fixture must not trigger any other: both targets lie
  // within the sampled betas 0.5 to 1 and the energies of the two temperatures overlap.
  ASSERT_EQ(json["warnings"].array().size(), 1u);
  EXPECT_EQ(json["warnings"][0].string(),
            "state bins 1 2 3 were entered fewer than 50 times over all walkers (separate visits: 18 16 1" +
                std::string(few_visits_tail));
  // The first target is beta = 1, so the floor 1 / (beta sqrt(v)) is simply 1 / sqrt(v) in what
  // follows.
  const Json& pmf = json["targets"].array()[0]["pmf"];
  const JsonArray& f = pmf["F_i"].array();
  const JsonArray& df = pmf["dF_i"].array();
  const JsonArray& rel = pmf["dF_i_lowest"].array();
  const JsonArray& floor = pmf["dF_i_floor"].array();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(df[i].number(), floor[i].number());  // few visits: never below what they allow
    // The lowest bin is recognised by its F_i of exactly 0, since the free energies are shifted to
    // put the minimum there. Measured from itself it has no error, but on the normalised scale it
    // has one.
    if (f[i].number() == 0.0) {
      EXPECT_EQ(rel[i].number(), 0.0);
      EXPECT_GT(df[i].number(), 0.0);  // the lowest bin: 0 +- something on the normalised scale
    } else {
      // Away from the minimum the error relative to the lowest bin also contains the uncertainty
      // of that bin, so in this run it exceeds the error of the bin alone.
      EXPECT_GT(rel[i].number(), df[i].number());
    }
  }
  // The one visit of bin 3 at beta = 1 has weight alone: dF_3 = 1/(beta sqrt(1)) at least.
  EXPECT_GE(df[2].number(), 1.0);

  // Bootstrap replicates that leave bin 3 empty put it infinitely high: the spread of those that visit
  // it is reported, as a lower bound, not NaN.
  const ProgramRun boot =
      vorpel({"--data", (scratch / "data").string(), "--target-beta", "1", "--bootstrap", "20", "--format", "json"});
  ASSERT_EQ(boot.status, 0) << boot.err;
  const Json boot_json = parse_json(boot.out);
  const Json& replicates = boot_json["targets"][0]["bootstrap"]["pmf"];
  // Bin 1 is visited often enough that no replicate loses it, so its spread is an ordinary
  // estimate. Bin 3 rests on one snapshot, which many resamplings leave out, and is therefore
  // marked as a lower bound.
  EXPECT_FALSE(replicates["dF_i_lower_bound"][0].boolean());
  EXPECT_TRUE(replicates["dF_i_lower_bound"][2].boolean());
  EXPECT_FALSE(replicates["dF_i"][2].is_null());
  EXPECT_GT(replicates["dF_i"][2].number(), 0.0);
  // Two targets take the report out of the driver's form; with only one beta these warning lines
  // would not be printed.
  const ProgramRun text = vorpel({"--data", (scratch / "data").string(), "--target-beta", "1,0.7"});
  EXPECT_NE(text.out.find(" WARNING: state bins with fewer than  50.  separate visits: 1 2 3\n"), std::string::npos)
      << text.out;
}

// --discard N analyses what remains after the first N snapshots of every walker: the same bits as the
// run whose files start there; auto takes the suggestion; more than the run holds is refused.
TEST(CliRun, DiscardDropsTheFirstSnapshotsOfEveryWalker) {
  Scratch scratch("discard");
  write_small(scratch / "data");
  fs::create_directories(scratch / "tail");
  for (const char* name : {"beta.dat", "energies.dat", "temp_index.dat", "psi_state.dat", "end-to-end-dist.dat"}) {
    const std::vector<std::string> lines = lines_of(read_text(scratch / "data" / name));
    std::string kept;
    // Ten snapshots of two replicas are 20 lines in each per-snapshot file. The ladder has one
    // value per temperature, not per snapshot, and is copied whole.
    const std::size_t drop = std::string(name) == "beta.dat" ? 0 : 2 * 10;  // K = 2 values per snapshot
    for (std::size_t i = drop; i < lines.size(); ++i) kept += lines[i] + "\n";
    write_text(scratch / "tail" / name, kept);
  }
  const std::vector<std::string> common = {"--target-beta", "1.0,0.7", "--format", "json"};
  std::vector<std::string> args = {"--data", (scratch / "data").string(), "--discard", "10"};
  args.insert(args.end(), common.begin(), common.end());
  std::vector<std::string> tail_args = {"--data", (scratch / "tail").string()};
  tail_args.insert(tail_args.end(), common.begin(), common.end());
  // The two documents cannot be compared as text: they name different input folders, and only one
  // of them records a discard. The numbers are therefore compared field by field.
  const ProgramRun dropped = vorpel(args);
  const ProgramRun tail = vorpel(tail_args);
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  ASSERT_EQ(tail.status, 0) << tail.err;
  const Json a = parse_json(dropped.out);
  const Json b = parse_json(tail.out);
  // 50 snapshots less the 10 discarded leave 40. The sizes describe what was analysed and not what
  // the files hold.
  EXPECT_EQ(a["sizes"]["N"].number(), 40.0);
  EXPECT_EQ(a["diagnostics"]["discarded"].number(), 10.0);
  for (std::size_t l = 0; l < 2; ++l) {
    // Bit equality requires that the discarded snapshots influence nothing, neither the range of
    // the energies nor the correlation times that enter the errors. A tolerance would hide such a
    // leak.
    EXPECT_EQ(bits(a["free_energies"]["f_l"].array()[l].number()), bits(b["free_energies"]["f_l"].array()[l].number()));
    EXPECT_EQ(bits(a["free_energies"]["df_l"].array()[l].number()),
              bits(b["free_energies"]["df_l"].array()[l].number()));
  }
  for (std::size_t t = 0; t < 2; ++t) {
    const Json x = a["targets"].array()[t];
    const Json y = b["targets"].array()[t];
    EXPECT_EQ(bits(x["expectation"]["dA"].number()), bits(y["expectation"]["dA"].number()));
    EXPECT_EQ(bits(x["energy"]["error"].number()), bits(y["energy"]["error"].number()));
    EXPECT_EQ(bits(x["pmf"]["dF_i"].array()[0].number()), bits(y["pmf"]["dF_i"].array()[0].number()));
  }

  const ProgramRun automatic = vorpel({"--data", (scratch / "data").string(), "--discard", "auto", "--format", "json"});
  ASSERT_EQ(automatic.status, 0) << automatic.err;
  const Json chosen = parse_json(automatic.out);
  // The suggested number is read from the run itself, so this test does not depend on its value,
  // only on the discard, the remaining size and the report line agreeing with it.
  const double suggested = chosen["diagnostics"]["suggested_discard"].number();
  EXPECT_EQ(chosen["diagnostics"]["discarded"].number(), suggested);
  EXPECT_EQ(chosen["sizes"]["N"].number(), 50.0 - suggested);
  const ProgramRun automatic_text = vorpel({"--data", (scratch / "data").string(), "--discard", "auto"});
  // The report writes integers in free format with a blank on either side of its own, which gives
  // the double blanks around the number.
  EXPECT_NE(automatic_text.out.find(" Discarding the first  " + std::to_string(static_cast<int>(suggested)) +
                                    "  snapshots of every walker (--discard auto)\n"),
            std::string::npos)
      << automatic_text.out;

  const struct {
    std::string value, message;
  } refused[] = {
      {"50", "vorpel: --discard: discards 50 snapshots of every walker, leaving none of N = 50\n"},
      {"-1", "vorpel: --discard: \"-1\" is neither a number of snapshots nor auto\n"},
      {"some", "vorpel: --discard: \"some\" is neither a number of snapshots nor auto\n"},
  };
  for (const auto& r : refused) {
    // The value is attached with an equals sign, so "-1" reaches the option as its value whatever
    // the rule for arguments that begin with a dash. Discarding 50 of 50 snapshots is refused
    // because nothing would remain to analyse.
    const ProgramRun run = vorpel({"--data", (scratch / "data").string(), "--discard=" + r.value});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, r.message);
    EXPECT_EQ(run.out, "");
  }
}

// A CSV table: its header and rows of exactly as many cells, each row keyed by the header.
struct CsvTableRead {
  std::vector<std::string> header;
  // Rows are maps from column name to cell, so the tests name the columns they read and do not
  // depend on their position; the header vector is kept for the tests that check the order.
  std::vector<std::map<std::string, std::string>> rows;
};

CsvTableRead parse_csv(const std::string& text) {
  CsvTableRead table;
  // Cells are split at every comma and no quoting is understood, which suits tables of numbers and
  // plain words. Two adjacent commas give an empty cell, and so does a comma at the end of the
  // line.
  const auto cells_of = [](const std::string& line) {
    std::vector<std::string> cells;
    std::size_t from = 0;
    while (true) {
      const std::size_t comma = line.find(',', from);
      // For the last cell comma is npos; the difference is then a huge count, which substr cuts at
      // the end of the line.
      cells.push_back(line.substr(from, comma - from));
      if (comma == std::string::npos) return cells;
      from = comma + 1;
    }
  };
  const std::vector<std::string> lines = lines_of(text);
  if (lines.empty()) throw std::runtime_error("CSV: no header");
  table.header = cells_of(lines[0]);
  for (std::size_t r = 1; r < lines.size(); ++r) {
    const std::vector<std::string> cells = cells_of(lines[r]);
    // A row that is too short or too long would shift its values under the wrong names, so it is
    // an error and not padded.
    if (cells.size() != table.header.size()) throw std::runtime_error("CSV: ragged row " + lines[r]);
    std::map<std::string, std::string>& row = table.rows.emplace_back();
    for (std::size_t c = 0; c < cells.size(); ++c) row[table.header[c]] = cells[c];
  }
  return table;
}

// A CSV cell against a JSON value: the same bits; JSON null is a non-finite cell (inf, nan).
void expect_same_cell(const std::string& cell, const Json& json, const std::string& what) {
  SCOPED_TRACE(what);
  if (json.is_null()) {
    // An empty cell does not pass for null here. Empty means that the result was not computed at
    // all, whereas these words mean that it was computed and is not finite.
    EXPECT_TRUE(cell == "inf" || cell == "-inf" || cell == "nan") << cell;
    return;
  }
  EXPECT_EQ(bits(report_real(cell)), bits(json.number()));
}

TEST(CliReport, CsvTablesCarryTheJsonsNumbers) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  DriverLayout layout;
  // A range of two targets (so a heat-capacity peak) with bootstrap errors, beside the analytic ones.
  const std::vector<std::string> settings = {"--data",
                                             "../testdata/by-replica",
                                             "--target-temperature",
                                             "310:410:100",
                                             "--state-bins",
                                             "36",
                                             "--state-range",
                                             "-180:180",
                                             "--bootstrap",
                                             "4",
                                             "--seed",
                                             "1"};
  // The two runs below share the seed and all other settings, so their bootstrap draws the same
  // replicates and the CSV of one can be compared with the JSON of the other to the last bit.
  std::vector<std::string> args = settings;
  args.insert(args.end(), {"--format", "json", "--output", "run.json"});
  ASSERT_EQ(vorpel(args, layout.work()).status, 0);
  args = settings;
  args.insert(args.end(), {"--format", "Csv", "--plot", "pmf.svg", "--csv-dir", "tables"});
  const ProgramRun csv = vorpel(args, layout.work());
  ASSERT_EQ(csv.status, 0) << csv.err;
  const Json json = parse_json(read_text(layout.work() / "run.json"));

  // --format csv is the table pmf.csv, with a row per target and bin.
  EXPECT_EQ(csv.out, read_text(layout.work() / "tables" / "pmf.csv"));
  const CsvTableRead pmf = parse_csv(csv.out);
  EXPECT_EQ(pmf.header, (std::vector<std::string>{"target", "target_beta", "temperature", "bin", "coordinate", "F_i",
                                                  "dF_i", "dF_i_lowest", "visits", "few_visits", "dF_i_bootstrap",
                                                  "dF_i_lowest_bootstrap"}));
  ASSERT_EQ(pmf.rows.size(), 2u * 36u);
  for (std::size_t r = 0; r < pmf.rows.size(); ++r) {
    // The rows go through all bins of one target before the next target starts: row 40 is target
    // 2, bin 5 when both are counted from 1.
    const std::size_t t = r / 36;
    const std::size_t i = r % 36;
    const auto& row = pmf.rows[r];
    const Json& target = json["targets"][t];
    SCOPED_TRACE("target " + std::to_string(t + 1) + ", bin " + std::to_string(i + 1));
    EXPECT_EQ(row.at("target"), std::to_string(t + 1));
    expect_same_cell(row.at("target_beta"), target["target_beta"], "beta");
    // The temperature column repeats the number given on the command line and not one recomputed
    // from beta, which could come out with a different last digit.
    EXPECT_EQ(row.at("temperature"), t == 0 ? "310" : "410");
    EXPECT_EQ(row.at("bin"), std::to_string(i + 1));
    // Bin centres of 36 parts of [-180, 180]: -175, -165, ..., 175.
    EXPECT_EQ(report_real(row.at("coordinate")), -175.0 + 10.0 * static_cast<double>(i));
    expect_same_cell(row.at("F_i"), target["pmf"]["F_i"][i], "F_i");
    expect_same_cell(row.at("dF_i"), target["pmf"]["dF_i"][i], "dF_i");
    expect_same_cell(row.at("dF_i_lowest"), target["pmf"]["dF_i_lowest"][i], "dF_i_lowest");
    const Json& visits = json["pmf_bins"]["effective_visits"][i];
    expect_same_cell(row.at("visits"), visits, "visits");
    // The expected flag is derived from the JSON's effective visits and the threshold stated in
    // the same document, so the test follows a change of the threshold without being edited.
    EXPECT_EQ(row.at("few_visits"), visits.number() < json["pmf_bins"]["few_visits_below"].number() ? "true" : "false");
    expect_same_cell(row.at("dF_i_bootstrap"), target["bootstrap"]["pmf"]["dF_i"][i], "bootstrap dF_i");
    expect_same_cell(row.at("dF_i_lowest_bootstrap"), target["bootstrap"]["pmf"]["dF_i_lowest"][i],
                     "bootstrap dF_i_lowest");
  }

  const CsvTableRead f = parse_csv(read_text(layout.work() / "tables" / "free_energies.csv"));
  EXPECT_EQ(f.header, (std::vector<std::string>{"l", "beta", "temperature", "f_l", "df_l", "df_l_bootstrap"}));
  ASSERT_EQ(f.rows.size(), 10u);
  for (std::size_t l = 0; l < 10; ++l) {
    SCOPED_TRACE("l = " + std::to_string(l + 1));
    EXPECT_EQ(f.rows[l].at("l"), std::to_string(l + 1));
    expect_same_cell(f.rows[l].at("beta"), json["beta_l"][l], "beta");
    // A ladder given as betas has its temperatures computed for the table. The expression repeats
    // the formula 1 / (kB * beta) with the same grouping, as the comparison is by bits.
    EXPECT_EQ(bits(report_real(f.rows[l].at("temperature"))),
              bits(1.0 / (json["kb"].number() * json["beta_l"][l].number())));
    expect_same_cell(f.rows[l].at("f_l"), json["free_energies"]["f_l"][l], "f_l");
    expect_same_cell(f.rows[l].at("df_l"), json["free_energies"]["df_l"][l], "df_l");
    expect_same_cell(f.rows[l].at("df_l_bootstrap"), json["free_energies"]["bootstrap"]["df_l"][l], "bootstrap df_l");
  }

  const CsvTableRead targets = parse_csv(read_text(layout.work() / "tables" / "targets.csv"));
  ASSERT_EQ(targets.rows.size(), 2u);
  for (std::size_t t = 0; t < 2; ++t) {
    const auto& row = targets.rows[t];
    const Json& target = json["targets"][t];
    SCOPED_TRACE("target " + std::to_string(t + 1));
    EXPECT_EQ(row.at("target"), std::to_string(t + 1));
    // Names differ between the formats, for instance energy_error in the table and error under
    // energy in the JSON; these lines fix which column belongs to which field.
    expect_same_cell(row.at("A"), target["expectation"]["A"], "A");
    expect_same_cell(row.at("dA"), target["expectation"]["dA"], "dA");
    expect_same_cell(row.at("energy"), target["energy"]["mean"], "<U>");
    expect_same_cell(row.at("energy_error"), target["energy"]["error"], "d<U>");
    expect_same_cell(row.at("heat_capacity"), target["heat_capacity"]["value"], "Cv");
    expect_same_cell(row.at("heat_capacity_error"), target["heat_capacity"]["error"], "dCv");
    expect_same_cell(row.at("free_energy"), target["free_energy"]["f"], "f");
    expect_same_cell(row.at("free_energy_error"), target["free_energy"]["error"], "df");
    EXPECT_EQ(row.at("extrapolated"), target["extrapolated"].boolean() ? "true" : "false");
    const Json& b = target["bootstrap"];
    expect_same_cell(row.at("dA_bootstrap"), b["expectation"]["dA"], "bootstrap dA");
    expect_same_cell(row.at("energy_error_bootstrap"), b["energy"]["error"], "bootstrap d<U>");
    expect_same_cell(row.at("heat_capacity_error_bootstrap"), b["heat_capacity"]["error"], "bootstrap dCv");
    expect_same_cell(row.at("free_energy_error_bootstrap"), b["free_energy"]["error"], "bootstrap df");
  }

  const CsvTableRead peaks = parse_csv(read_text(layout.work() / "tables" / "heat_capacity_peaks.csv"));
  // Only a range of targets is searched for a peak, and the settings have one range, so there is
  // one row.
  ASSERT_EQ(peaks.rows.size(), 1u);
  const auto& peak = peaks.rows[0];
  const Json& range = json["ranges"][0];
  EXPECT_EQ(peak.at("range"), "1");
  EXPECT_EQ(peak.at("variable"), "temperature");
  EXPECT_EQ(peak.at("first_target"), "1");
  EXPECT_EQ(peak.at("last_target"), "2");
  for (const char* field : {"location", "height", "fwhm"}) {
    // The three properties of the peak use the same names in both outputs. In the table the
    // bootstrap error has the suffix _error, while the JSON keeps the errors in a bootstrap object
    // of the range under the plain names.
    expect_same_cell(peak.at(field), range["heat_capacity_peak"][field], field);
    expect_same_cell(peak.at(std::string(field) + "_error"), range["bootstrap"][field], field);
  }
  EXPECT_EQ(peak.at("inside"), range["inside"].boolean() ? "true" : "false");

  // A standalone SVG: one curve of error bars for the target, one histogram per temperature.
  const std::string svg = read_text(layout.work() / "pmf.svg");
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  std::size_t histograms = 0;
  // Each energy histogram carries a title element that starts with this text, and stepping one
  // character past a match finds the next. The count must equal the number of temperatures.
  for (std::size_t at = 0; (at = svg.find("<title>temperature ", at)) != std::string::npos; ++at) ++histograms;
  EXPECT_EQ(histograms, 10u);
  EXPECT_NE(svg.find("<line "), std::string::npos);
  // A coordinate computed from a non-finite free energy would be written as nan or inf and make
  // the drawing invalid. The search covers the whole file, so a label containing either sequence
  // of letters would fail these two checks as well.
  EXPECT_EQ(svg.find("nan"), std::string::npos);
  EXPECT_EQ(svg.find("inf"), std::string::npos);
}

// ---- plots ----

// True when every value is an integer multiple of one step of 1, 2 or 5 times a power of ten, and
// consecutive values differ by exactly that step.
::testing::AssertionResult round_ticks(const std::vector<double>& values) {
  // A single tick has no step to judge, so it counts as a failure; callers that allow one tick
  // have to test the size before calling.
  if (values.size() < 2) return ::testing::AssertionFailure() << "fewer than two ticks";
  const double step = values[1] - values[0];
  // The small addend protects steps that rounding has left just below a power of ten. 0.3 - 0.2 is
  // 0.09999999999999998, whose logarithm can fall a hair under -1; floor would then give -2 and a
  // leading factor of 10 in place of 1.
  const double decade = std::pow(10.0, std::floor(std::log10(step) + 1e-9));
  const double mantissa = step / decade;
  // Only 1, 2 and 5 pass, within rounding. A step of 25 has the factor 2.5 and is refused.
  if (std::abs(mantissa - 1) > 1e-9 && std::abs(mantissa - 2) > 1e-9 && std::abs(mantissa - 5) > 1e-9) {
    return ::testing::AssertionFailure() << "step " << step << " is not 1, 2 or 5 times a power of ten";
  }
  for (std::size_t j = 0; j < values.size(); ++j) {
    // Even spacing is not enough: the ticks 0.5, 1.5, 2.5 have step 1 but are not multiples of it.
    // Such a scale is rejected here.
    const double multiple = values[j] / step;
    if (std::abs(multiple - std::round(multiple)) > 1e-6) {
      return ::testing::AssertionFailure() << values[j] << " is not a multiple of " << step;
    }
    if (j > 0 && std::abs(values[j] - values[j - 1] - step) > 1e-9 * std::abs(step)) {
      return ::testing::AssertionFailure() << "uneven ticks at " << values[j];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(CliPlot, TicksAreRoundNumbersThatCoverTheRange) {
  // With extend the axis grows outward to the nearest ticks, so 0 to 4.771 becomes 0 to 5. Without
  // it the axis keeps the ends of the data and the ticks lie inside: 1 to 36 is marked at 5, 10 up
  // to 35. min_step of 1 keeps bin numbers whole, and 0 sets no lower limit.
  struct Case {
    double lo, hi;
    int at_most;
    bool extend;
    double min_step;
    std::vector<std::string> labels;  // the tick labels as drawn
    double axis_lo, axis_hi;
  };
  const Case cases[] = {
      // The issue's odd ticks (4.771, 3.578, 9.976, 27.25) came from a range split in four.
      {0.0, 4.771, 8, true, 0.0, {"0", "1", "2", "3", "4", "5"}, 0.0, 5.0},
      {3.578, 27.25, 8, true, 0.0, {"0", "5", "10", "15", "20", "25", "30"}, 0.0, 30.0},
      {-180.0, 180.0, 9, false, 0.0, {"-150", "-100", "-50", "0", "50", "100", "150"}, -180.0, 180.0},
      // Nine ticks a hundredth apart are too many: a step of 0.02 from -0.04 to 0.06.
      {-0.0213, 0.0468, 8, true, 0.0, {"-0.04", "-0.02", "0.00", "0.02", "0.04", "0.06"}, -0.04, 0.06},
      {0.1, 0.7, 8, true, 0.0, {"0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7"}, 0.1, 0.7},
      {1.0, 3.0, 9, false, 1.0, {"1", "2", "3"}, 1.0, 3.0},  // bin numbers stay whole
      {1.0, 36.0, 9, false, 1.0, {"5", "10", "15", "20", "25", "30", "35"}, 1.0, 36.0},
      {-51234.0,
       -48000.0,
       8,
       true,
       0.0,
       {"-51500", "-51000", "-50500", "-50000", "-49500", "-49000", "-48500", "-48000"},
       -51500.0,
       -48000.0},
      {2.0, 2.0, 8, true, 0.0, {"1.8", "1.9", "2.0", "2.1", "2.2"}, 1.8, 2.2},  // one value: a range around it
      {0.0, 0.0, 8, true, 0.0, {"-0.6", "-0.4", "-0.2", "0.0", "0.2", "0.4", "0.6"}, -0.6, 0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + " to " + std::to_string(c.hi));
    const vorpel::report::plot::Ticks ticks =
        vorpel::report::plot::nice_ticks(c.lo, c.hi, c.at_most, c.extend, c.min_step);
    std::vector<std::string> labels;
    // All labels of an axis share the number of decimals that the tick computation chose, which is
    // why 0 is written "0.00" on the axis with steps of 0.02.
    for (const double v : ticks.values) labels.push_back(vorpel::report::plot::tick_label(v, ticks.decimals));
    EXPECT_LE(static_cast<int>(ticks.values.size()), c.at_most);
    EXPECT_EQ(labels, c.labels);
    // These are exact comparisons of doubles, so the axis ends must be the doubles nearest to the
    // decimals in the table. An end computed as 7 * 0.1 would be 0.7000000000000001 and fail
    // against 0.7.
    EXPECT_EQ(ticks.lo, c.axis_lo);
    EXPECT_EQ(ticks.hi, c.axis_hi);
  }
  // A seeded sweep of ranges: always round, never too many, the data inside the axis.
  std::uint64_t state = 12345;
  const auto uniform = [&] {
    // A linear congruential step; the unsigned product wraps modulo 2^64, which the language
    // defines. The sweep therefore goes through the same 2000 ranges on every platform, and a
    // failing trial can be repeated from its number.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Shifting by 11 keeps the upper 53 bits, and the divisor is 2^53, so the result is an exact
    // double from 0 up to but not including 1.
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (int trial = 0; trial < 2000; ++trial) {
    // The exponent runs from -6 to 5, so the ranges cover twelve orders of magnitude. The term
    // scale * 1e-3 added to hi keeps the range from being empty.
    const double scale = std::pow(10.0, std::floor(uniform() * 12.0) - 6.0);
    const double lo = (uniform() - 0.5) * 10.0 * scale;
    const double hi = lo + uniform() * 10.0 * scale + scale * 1e-3;
    // The limit lies between 5 and 10 ticks, and the parity of the trial below alternates between
    // an extended and a fixed axis.
    const int at_most = 5 + static_cast<int>(uniform() * 6.0);
    const bool extend = trial % 2 == 0;
    const vorpel::report::plot::Ticks ticks = vorpel::report::plot::nice_ticks(lo, hi, at_most, extend);
    SCOPED_TRACE("seed 12345, trial " + std::to_string(trial) + ": " + std::to_string(lo) + " to " +
                 std::to_string(hi));
    ASSERT_LE(static_cast<int>(ticks.values.size()), at_most);
    ASSERT_FALSE(ticks.values.empty());
    // An axis that keeps the ends of its data may have room for one round number only, and one
    // tick has no step to check.
    if (ticks.values.size() >= 2) {
      ASSERT_TRUE(round_ticks(ticks.values));
    }
    ASSERT_LE(ticks.lo, lo);
    ASSERT_GE(ticks.hi, hi);
  }
  EXPECT_EQ(vorpel::report::plot::tick_label(-0.0001, 2), "0.00");  // never "-0.00"
}

// The texts of <text class="CLASS" ...>TEXT</text> elements, in document order.
std::vector<std::string> texts_of_class(const std::string& svg, const std::string& cls) {
  std::vector<std::string> texts;
  // The closing quote of the class is part of the search text, so "tick-x" does not also match a
  // longer class that begins with it. The class must be the first attribute of the element.
  const std::string open = "<text class=\"" + cls + "\"";
  for (std::size_t at = 0; (at = svg.find(open, at)) != std::string::npos; ++at) {
    // The text runs from the end of the opening tag to the closing one and is returned raw: a
    // less-than sign appears as its entity, and nested tspan elements stay in the string.
    const std::size_t from = svg.find('>', at) + 1;
    texts.push_back(svg.substr(from, svg.find("</text>", from) - from));
  }
  return texts;
}

// stod throws on a label without a leading number, so the callers pass the texts of tick classes
// only.
std::vector<double> numbers_in(const std::vector<std::string>& texts) {
  std::vector<double> values;
  for (const std::string& t : texts) values.push_back(std::stod(t));
  return values;
}

// A match counts when it starts before to, even if it ends behind it. Passing the position where
// the next panel begins therefore restricts the count to one panel.
std::size_t count_of(const std::string& text, const std::string& what, std::size_t from = 0,
                     std::size_t to = std::string::npos) {
  std::size_t n = 0;
  for (std::size_t at = from; (at = text.find(what, at)) != std::string::npos && at < to; ++at) ++n;
  return n;
}

// The small run with state bin 2 never visited: its potential of mean force has a hole.
void write_small_with_empty_bin(const fs::path& dir) {
  write_small(dir);
  std::string states;
  // Items 0, 3, 6 and so on are in bin 1 and the rest in bin 3. The largest index is still 3, so
  // three bins exist and the middle one has no samples. Bins 1 and 3 are each entered 34 times,
  // below 50, so both are also drawn as bins of few visits.
  for (int j = 0; j < 100; ++j) states += (j % 3 == 0 ? "1\n" : "3\n");
  write_text(dir / "psi_state.dat", states);
}

TEST(CliPlot, SvgHasRoundTicksUnitsLegendCapsAndGaps) {
  Scratch scratch("plot");
  write_small_with_empty_bin(scratch / "data");
  const fs::path svg_path = scratch / "pmf.svg";
  const ProgramRun run =
      vorpel({"--data", (scratch / "data").string(), "--target-temperature", "300,450", "--target-beta", "0.9",
              "--state-range", "-180:180", "--state-bins", "3", "--plot", svg_path.string(), "--format", "json",
              "--output", (scratch / "report.json").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string svg = read_text(svg_path);
  const Json json = parse_json(read_text(scratch / "report.json"));

  // Two panels, each with round ticks on both axes; the colour scale of the temperatures too. The
  // run's move matrix follows them (no range of targets, so no heat-capacity panels).
  const std::size_t moves_at = svg.find("Temperature moves between consecutive snapshots");
  ASSERT_NE(moves_at, std::string::npos);
  EXPECT_EQ(svg.find("Heat capacity C"), std::string::npos);
  // The move matrix has ticks of the same classes, in whole temperature indices. Cutting the text
  // before it leaves just the free-energy and histogram panels for the checks on round ticks.
  const std::string two_panels = svg.substr(0, moves_at);
  const std::vector<std::string> x_ticks = texts_of_class(two_panels, "tick-x");
  const std::vector<std::string> y_ticks = texts_of_class(two_panels, "tick-y");
  const std::size_t pmf_end = svg.find("Energy histograms of the temperatures");
  ASSERT_NE(pmf_end, std::string::npos);
  const std::vector<std::string> pmf_x = texts_of_class(svg.substr(0, pmf_end), "tick-x");
  const std::vector<std::string> pmf_y = texts_of_class(svg.substr(0, pmf_end), "tick-y");
  EXPECT_TRUE(round_ticks(numbers_in(pmf_x)));
  EXPECT_TRUE(round_ticks(numbers_in(pmf_y)));
  // The document lists the free-energy panel first, so what follows its ticks in the combined list
  // belongs to the histogram panel. The panels have different scales and have to be judged apart.
  EXPECT_TRUE(round_ticks(numbers_in({x_ticks.begin() + static_cast<std::ptrdiff_t>(pmf_x.size()), x_ticks.end()})));
  EXPECT_TRUE(round_ticks(numbers_in({y_ticks.begin() + static_cast<std::ptrdiff_t>(pmf_y.size()), y_ticks.end()})));
  // The state range is the x axis: coordinates, not bin numbers.
  EXPECT_EQ(pmf_x, (std::vector<std::string>{"-150", "-100", "-50", "0", "50", "100", "150"}));
  // With the physical kB in kcal/(mol K), beta 1.0 and 0.5 are about 503 K and 1006 K; the cold end
  // lies so close to 500 that the scale starts there.
  const std::vector<std::string> colour_ticks = texts_of_class(two_panels, "tick-colour");
  EXPECT_TRUE(round_ticks(numbers_in(colour_ticks)));
  EXPECT_EQ(colour_ticks.front(), "500");
  EXPECT_EQ(colour_ticks.back(), "1000");

  // Labels carry units.
  EXPECT_EQ(texts_of_class(svg, "axis-x"),
            (std::vector<std::string>{"state coordinate", "potential energy U (kcal/mol)", "to temperature index"}));
  EXPECT_EQ(texts_of_class(svg, "axis-y"), (std::vector<std::string>{"free energy F (kcal/mol)", "snapshots",
                                                                     "from temperature index (1 at the top)"}));
  EXPECT_EQ(texts_of_class(svg, "axis-colour"),
            (std::vector<std::string>{"temperature (K)", "fraction of the row's moves"}));
  // A legend entry for every curve.
  // A legend entry for every curve, and one for the hollow dots of bins with few separate visits.
  EXPECT_EQ(texts_of_class(svg, "legend"),
            (std::vector<std::string>{"T = 300 K", "T = 450 K", "\xCE\xB2 = 0.9 (kcal/mol)\xE2\x81\xBB\xC2\xB9",
                                      "&lt; 50 separate visits"}));
  std::size_t few = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // A hollow dot needs a bin that is drawn at all, hence the test for null, and that has few
    // separate visits. The next check then expects one such dot for each of the three targets.
    if (!json["targets"][0]["pmf"]["F_i"][i].is_null() && json["pmf_bins"]["separate_visits"][i].number() < 50.0) ++few;
  }
  ASSERT_GT(few, 0u) << "the fixture should have a bin of few visits";
  EXPECT_EQ(count_of(svg, "class=\"open\"", 0, pmf_end), 3u * few);

  // Per target: two visited bins (1 and 3) with capped error bars, and no line across the empty bin.
  std::size_t curves = 0;
  for (std::size_t at = 0; (at = svg.find("<g class=\"curve\"", at)) != std::string::npos && at < pmf_end; ++at) {
    ++curves;
    const std::size_t end = svg.find("</g>", at);
    // The visited bins 1 and 3 are not neighbours, so no two points may be joined. A polyline here
    // would suggest a free energy for a bin that no walker entered.
    EXPECT_EQ(count_of(svg, "<polyline", at, end), 0u) << "a line across the empty bin";
    EXPECT_EQ(count_of(svg, "<circle", at, end), 2u);
  }
  EXPECT_EQ(curves, 3u);
  // Three targets with two visited bins each, and a cap at both ends of every error bar, make 12
  // caps.
  EXPECT_EQ(count_of(svg, "<line class=\"cap\"", 0, pmf_end), 3u * 2u * 2u);
  // Fonts that are installed with the system, never fetched.
  EXPECT_NE(svg.find("font-family=\"DejaVu Sans, "), std::string::npos);
  // These two constructs would fetch something from elsewhere when the file is opened; without
  // them the drawing stands on its own.
  EXPECT_EQ(svg.find("@import"), std::string::npos);
  EXPECT_EQ(svg.find("url("), std::string::npos);

  // Without --state-range the axis is the bin number, in whole numbers; energies in kT have reduced
  // temperatures.
  const ProgramRun by_bin = vorpel({"--data", (scratch / "data").string(), "--target-beta", "0.9", "--units", "kT",
                                    "--plot", svg_path.string(), "--output", (scratch / "report.txt").string()});
  ASSERT_EQ(by_bin.status, 0) << by_bin.err;
  // The text is read into memory now because every later run in this test writes to the same path.
  // The legend of this plot is checked at the very end from this copy.
  const std::string bins_svg = read_text(svg_path);
  const std::vector<std::string> bin_ticks =
      texts_of_class(bins_svg.substr(0, bins_svg.find("Energy histograms")), "tick-x");
  EXPECT_EQ(bin_ticks, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(texts_of_class(bins_svg, "axis-x").front(), "state bin");
  EXPECT_EQ(texts_of_class(bins_svg, "axis-y").front(), "free energy F (kT)");
  EXPECT_EQ(texts_of_class(bins_svg, "axis-colour"),
            (std::vector<std::string>{"reduced temperature", "fraction of the row's moves"}));

  // Many targets: six of them spread from the first to the last by default, the ones named by
  // --plot-temperatures, or all of them with their colours on a scale of target temperature instead
  // of a legend line each.
  const auto pmf_of_many = [&](const std::vector<std::string>& chosen) {
    // From 520 to 1000 in steps of 20 there are 25 targets, the total that the legend's "of 25
    // targets drawn" refers to.
    std::vector<std::string> args = {"--data",
                                     (scratch / "data").string(),
                                     "--target-temperature",
                                     "520:1000:20",
                                     "--plot",
                                     svg_path.string(),
                                     "--output",
                                     (scratch / "report.txt").string()};
    args.insert(args.end(), chosen.begin(), chosen.end());
    const ProgramRun many = vorpel(args);
    // The lambda returns a string, and the ASSERT macros can only be used in functions returning
    // void, so a failure is recorded and the run goes on.
    EXPECT_EQ(many.status, 0) << many.err;
    const std::string many_svg = read_text(svg_path);
    return many_svg.substr(0, many_svg.find("Energy histograms"));
  };
  // Six places spread evenly over positions 0 to 24 are 0, 4.8, 9.6, 14.4, 19.2 and 24. Rounded
  // they are 0, 5, 10, 14, 19 and 24, which are the temperatures 520, 620, 720, 800, 900 and 1000.
  EXPECT_EQ(texts_of_class(pmf_of_many({}), "legend"),
            (std::vector<std::string>{"T = 520 K", "T = 620 K", "T = 720 K", "T = 800 K", "T = 900 K", "T = 1000 K",
                                      "&lt; 50 separate visits", "6 of 25 targets drawn"}));
  EXPECT_EQ(texts_of_class(pmf_of_many({"--plot-temperatures", "600,980"}), "legend"),
            (std::vector<std::string>{"T = 600 K", "T = 980 K", "&lt; 50 separate visits", "2 of 25 targets drawn"}));
  const std::string many_pmf = pmf_of_many({"--plot-temperatures", "all"});
  // With all targets drawn there is neither a line per curve nor a count of those left out. The
  // colour scale checked next takes over the naming of the curves.
  EXPECT_EQ(texts_of_class(many_pmf, "legend"), std::vector<std::string>{"&lt; 50 separate visits"});
  EXPECT_EQ(texts_of_class(many_pmf, "axis-colour"), std::vector<std::string>{"target temperature (K)"});
  const std::vector<std::string> target_ticks = texts_of_class(many_pmf, "tick-colour");
  EXPECT_TRUE(round_ticks(numbers_in(target_ticks)));
  ASSERT_FALSE(target_ticks.empty());
  EXPECT_EQ(target_ticks.front(), "600");
  EXPECT_EQ(target_ticks.back(), "1000");

  // The panel of a result not computed says why.
  for (const auto& [extra, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "not computed: no target (--target-beta or --target-temperature)"},
           {{"--target-beta", "0.9", "--no-state-index"}, "not computed: no state-index file"}}) {
    std::vector<std::string> args = {"--data",   (scratch / "data").string(),      "--plot", svg_path.string(),
                                     "--output", (scratch / "report.txt").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramRun run_without = vorpel(args);
    ASSERT_EQ(run_without.status, 0) << run_without.err;
    // The reason must be the complete end of a text element, so a message with further words after
    // it would not match.
    EXPECT_NE(read_text(svg_path).find(">" + why + "</text>"), std::string::npos) << why;
  }
  EXPECT_EQ(texts_of_class(bins_svg, "legend"),
            (std::vector<std::string>{"\xCE\xB2 = 0.9", "&lt; 50 separate visits"}));
}

TEST(CliPlot, SubscriptsAreTspansBelowTheBaseline) {
  using vorpel::report::plot::rich_text;
  // At font size 10 a subscript drops by 3 and is set at 7.5, that is 0.3 and 0.75 of the size.
  // The text behind it has to come up again by the same amount, because a dy in SVG shifts
  // everything that follows.
  EXPECT_EQ(rich_text("C_{v}/k_{B}", 10),
            "C<tspan dy=\"3.00\" font-size=\"7.50\">v</tspan><tspan dy=\"-3.00\">/k</tspan>"
            "<tspan dy=\"3.00\" font-size=\"7.50\">B</tspan>");
  // A blank after a subscript is an offset (librsvg drops a tspan's leading blank); text is escaped.
  EXPECT_EQ(rich_text("k_{B} (a<b)", 10),
            "k<tspan dy=\"3.00\" font-size=\"7.50\">B</tspan><tspan dy=\"-3.00\" dx=\"3.00\">(a&lt;b)</tspan>");
  // Between two subscripts in a row there is no return to the baseline, so the second one has a
  // shift of 0 and stays at the lowered height.
  EXPECT_EQ(rich_text("x_{1}_{2}", 10),
            "x<tspan dy=\"3.00\" font-size=\"7.50\">1</tspan><tspan dy=\"0\" font-size=\"7.50\">2</tspan>");
  // Only an underscore followed by a closed pair of braces makes a subscript. Names like psi_1 in
  // a user's label must come through unchanged.
  EXPECT_EQ(rich_text("psi_1 and _{ unclosed", 10), "psi_1 and _{ unclosed");
}

// The x, y of every error-bar cap and dot of the SVG text `panel`, and its frame (the first rect).
struct PanelMarks {
  // The frame is stored by its edges, although the SVG gives width and height, so that the
  // containment checks read directly. In SVG the vertical axis points down, so top is the smaller
  // number.
  double left = 0, top = 0, right = 0, bottom = 0;
  std::vector<std::pair<double, double>> points;
};
PanelMarks marks_of(const std::string& panel) {
  // The key must occur after from: a failed search would not be noticed and would read from an
  // unrelated place. stod stops at the closing quote of the attribute.
  const auto number_after = [&](const std::string& key, std::size_t from) {
    const std::size_t at = panel.find(key, from) + key.size();
    return std::stod(panel.substr(at));
  };
  PanelMarks m;
  const std::size_t frame = panel.find("<rect ");
  m.left = number_after("x=\"", frame);
  m.top = number_after("y=\"", frame);
  m.right = m.left + number_after("width=\"", frame);
  m.bottom = m.top + number_after("height=\"", frame);
  for (std::size_t at = 0; (at = panel.find("<line class=\"cap\"", at)) != std::string::npos; ++at) {
    m.points.emplace_back(number_after("x1=\"", at), number_after("y1=\"", at));
    // A cap is a horizontal line, so both of its ends use y1. Taking both ends, and not the
    // centre, is what shows a cap that sticks out of the side of the frame.
    m.points.emplace_back(number_after("x2=\"", at), number_after("y1=\"", at));
  }
  for (std::size_t at = 0; (at = panel.find("<circle cx=\"", at)) != std::string::npos; ++at) {
    m.points.emplace_back(number_after("cx=\"", at), number_after("cy=\"", at));
  }
  return m;
}

TEST(CliPlot, RangePanelsNameTheirRangeMarkThePeakAndCutNothing) {
  Scratch scratch("plot-range");
  write_small_with_empty_bin(scratch / "data");
  const fs::path svg_path = scratch / "plot.svg";
  const ProgramRun run =
      vorpel({"--data", (scratch / "data").string(), "--target-temperature", "500:1000:25", "--plot", svg_path.string(),
              "--output", (scratch / "report.txt").string(), "--state-label", "torsion psi (degrees)"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string svg = read_text(svg_path);
  EXPECT_EQ(texts_of_class(svg, "axis-x").front(), "torsion psi (degrees)");
  // A panel opens its axes group before its title text. The first such group after the histogram
  // title is therefore that of the next panel, the heat capacity.
  const std::size_t heat = svg.find("<g class=\"axes\">", svg.find("Energy histograms"));
  const std::size_t energy = svg.find("Mean potential energy");
  const std::size_t moves = svg.find("Temperature moves");
  ASSERT_LT(heat, energy);
  // The heat-capacity panel reaches up to the group that opens the energy panel, found by
  // searching backwards from the energy panel's title.
  const std::string heat_panel = svg.substr(heat, svg.rfind("<g class=\"axes\">", energy) - heat);
  // The legend says what the curve is; the title which errors it shows.
  const std::vector<std::string> legend = texts_of_class(heat_panel, "legend");
  // The first two entries are always there: the range, and its number of targets, 21 from 500 to
  // 1000 in steps of 25. A third appears only when a peak was found, and the line marking it must
  // then be drawn as well.
  ASSERT_GE(legend.size(), 2u);
  EXPECT_EQ(legend[0], "T = 500 to 1000 K");
  EXPECT_EQ(legend[1], "21 targets");
  EXPECT_NE(heat_panel.find(", one standard error (analytic)</tspan>"), std::string::npos);
  if (legend.size() > 2) {
    EXPECT_EQ(legend[2].rfind("peak at ", 0), 0u);
    EXPECT_EQ(count_of(heat_panel, "<line class=\"peak\"", 0, heat_panel.size()), 1u);
  }
  // Every cap and dot of both range panels lies inside its frame, the first and last ones too (the
  // ends of the range are round numbers, where the axis would otherwise end).
  for (const std::string& panel : {heat_panel, svg.substr(svg.rfind("<g class=\"axes\">", energy), moves - energy)}) {
    const PanelMarks m = marks_of(panel);
    // The 21 dots of a panel would not be enough to pass, so the caps must have been found too.
    // Without this the loop below could succeed on an empty list.
    ASSERT_GT(m.points.size(), 40u);
    for (const auto& [x, y] : m.points) {
      // Sideways a margin of one unit is required, since the first and last targets are where the
      // caps come closest to the frame. Vertically the marks may touch it.
      EXPECT_GE(x, m.left + 1.0);
      EXPECT_LE(x, m.right - 1.0);
      EXPECT_GE(y, m.top);
      EXPECT_LE(y, m.bottom);
    }
  }
}

TEST(CliPlot, BigMoveMatrixNumbersOnlyRoundRows) {
  // The results are filled in by hand with the move matrix, histograms and betas of 40
  // temperatures, so the plot can be tested at a size that a small run would not reach. Everything
  // else keeps its default state.
  vorpel::study::Results a;
  a.health.transitions_ll = vorpel::Array2<std::int32_t>(40, 40);
  // The indices of this array start at 1, as the loop shows. With one move on each diagonal
  // element no row is empty, so each has a fraction to draw.
  for (std::int32_t i = 1; i <= 40; ++i) a.health.transitions_ll(i, i) = 1;
  a.histograms.count_lm = vorpel::Array2<double>(40, 10);
  a.beta_l.assign(40, 1.0);
  const std::string svg = vorpel::report::write_svg(a);
  const std::string matrix = svg.substr(svg.find("Temperature moves"));
  // Rows numbered where the columns are (round numbers far enough apart), not all 40 over each other.
  std::vector<std::string> rows;
  // Row numbers are written right-aligned beside the matrix, and this attribute at the end of the
  // tag picks them out. The number is then the text between the tag's closing bracket and the next
  // opening one.
  for (std::size_t at = 0; (at = matrix.find("text-anchor=\"end\">", at)) != std::string::npos; ++at) {
    const std::size_t start = matrix.find('>', at) + 1;
    rows.push_back(matrix.substr(start, matrix.find('<', start) - start));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"5", "10", "15", "20", "25", "30", "35", "40"}));
  EXPECT_EQ(texts_of_class(matrix, "tick-x"), rows);
}

TEST(CliPlot, PngAndPdfAreWrittenForReal) {
  // The function returns the reason why images cannot be made, or an empty text when they can, so
  // the reason doubles as the skip message.
  if (!vorpel::report::images_unavailable().empty()) GTEST_SKIP() << vorpel::report::images_unavailable();
  Scratch scratch("image");
  write_small(scratch / "data");
  const std::string data = (scratch / "data").string();
  std::vector<std::string> args = {"--data", data, "--target-beta", "0.9", "--output", (scratch / "r.txt").string()};
  // The capitals in pmf.PNG check that the kind is taken from the ending regardless of case. All
  // three files show the same plot, and the SVG serves as the reference for the image size.
  for (const char* name : {"pmf.svg", "pmf.PNG", "pmf.pdf"}) {
    std::vector<std::string> with_plot = args;
    with_plot.insert(with_plot.end(), {"--plot", (scratch / name).string()});
    const ProgramRun run = vorpel(with_plot);
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
  }
  const std::string svg = read_text(scratch / "pmf.svg");
  const std::string png = read_text(scratch / "pmf.PNG");
  const std::string pdf = read_text(scratch / "pmf.pdf");
  ASSERT_GT(png.size(), 24u);
  // These eight bytes open every PNG file. The length is given explicitly so that the string is
  // built from exactly that many bytes.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The image is twice the SVG's pixel size: width and height from the IHDR chunk, big-endian.
  const auto be32 = [&](std::size_t at) {
    // The conversion to unsigned char comes first because char may be signed: a byte of 0x80 or
    // more would otherwise be extended with ones and spoil the upper bits.
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // After the signature come a length of 4 bytes, the chunk type at 12, the width at 16 and the
  // height at 20. The SVG is 900 wide, so the image must be 1800 pixels.
  EXPECT_EQ(be32(16), 2u * 900u);
  // The first height attribute in the file is that of the svg element, and 8 is the length of the
  // searched text.
  const std::size_t height_at = svg.find("height=\"") + 8;
  EXPECT_EQ(be32(20), 2u * static_cast<std::uint32_t>(std::stod(svg.substr(height_at))));
  EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
  EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
}

// librsvg is loaded only for a PNG or PDF plot: where it cannot be (here a file of its name that is no
// library, found first on LD_LIBRARY_PATH), vorpel still runs, and refuses such a plot with the reason.
TEST(CliPlot, WithoutAUsableLibrsvgOnlyPngAndPdfAreRefused) {
  if (std::string(vorpel::report::image_library()).empty()) GTEST_SKIP() << "built without librsvg and cairo";
  Scratch scratch("no-rsvg");
  write_small(scratch / "data");
  fs::create_directories(scratch / "lib");
  // A text file under the library's name is found by the loader and then rejected, which gives the
  // same situation as a broken installation without touching the system.
  write_text(scratch / "lib" / vorpel::report::image_library(), "not a library\n");
  // The variable is set for the child process only, and the dynamic loader looks in this folder
  // before the system's own.
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + (scratch / "lib").string()};
  const std::vector<std::string> args = {"--data",   (scratch / "data").string(), "--target-beta", "0.9",
                                         "--output", (scratch / "r.txt").string()};
  std::vector<std::string> svg = args;
  svg.insert(svg.end(), {"--plot", (scratch / "pmf.svg").string()});
  const ProgramRun with_svg = vorpel(svg, fs::temp_directory_path(), env);
  EXPECT_EQ(with_svg.status, 0) << with_svg.err;
  EXPECT_TRUE(fs::exists(scratch / "pmf.svg"));

  std::vector<std::string> png = args;
  png.insert(png.end(), {"--plot", (scratch / "pmf.png").string()});
  const ProgramRun with_png = vorpel(png, fs::temp_directory_path(), env);
  EXPECT_NE(with_png.status, 0);
  const std::string reason = "--plot: \"" + (scratch / "pmf.png").string() +
                             "\": PNG and PDF plots need librsvg, and " + vorpel::report::image_library() +
                             " cannot be loaded: ";
  // Only the beginning of the message is compared, because it goes on with the loader's own
  // explanation, whose wording is not the program's. The advice to use SVG is searched for
  // separately.
  EXPECT_EQ(with_png.err.rfind("vorpel: " + reason, 0), 0u) << with_png.err;
  EXPECT_NE(with_png.err.find("; .svg works"), std::string::npos) << with_png.err;
  EXPECT_FALSE(fs::exists(scratch / "pmf.png"));
}

// ---- live progress on standard error ----

// A clock the test moves by hand.
struct FakeClock {
  // The start is not 0, so a display that printed the clock's value and not the time since its
  // start would show a wrong number at once.
  double now = 100.0;
  vorpel::cli::ProgressDisplay::Clock clock() {
    // The function refers to this object and does not copy the time, so advancing now is seen by
    // the display. The clock must outlive every display that was given it.
    return [this] { return now; };
  }
};

TEST(CliProgress, StagesAppearOnlyAfterTheDelayWithTheirTimesAndBars) {
  FakeClock t;
  std::ostringstream out;
  {
    // The delay is one second. All the steps in this block are multiples of a quarter, which
    // doubles hold exactly, so the printed tenths do not depend on rounding errors in the clock.
    vorpel::cli::ProgressDisplay display(out, 1.0, false, t.clock());
    display.stage("reading a.dat");
    t.now += 0.25;
    display.stage("solving");
    t.now += 0.5;
    display.redraw();
    // Three quarters of a second have passed, still short of the delay, although one stage is
    // already finished. Its line has to be kept until the display appears.
    EXPECT_EQ(out.str(), "") << "nothing before the delay";
    t.now += 0.5;  // 1.25 s in: the finished stage appears with its time, the current one in place
    display.redraw();
    // The first stage took 0.25 s, a tie that is printed as 0.2. The second began then and has run
    // for 1.0 s. The finished stage ends with a newline and stays on the screen; the current one
    // starts with a carriage return and clears to the end of the line, so it can be redrawn.
    EXPECT_EQ(out.str(), "vorpel: reading a.dat  0.2 s\n\rvorpel: solving  1.0 s\x1b[K");
    // The stream is emptied after each check, so every expected string is the output of the calls
    // since then and nothing earlier.
    out.str("");
    display.fraction(0.5);
    // The bar has 24 cells, of which half are filled.
    EXPECT_EQ(out.str(), "\rvorpel: solving [############............]  50%  1.0 s\x1b[K");
    out.str("");
    // A warning takes a line of its own, and the stage is drawn again below it.
    display.note("warning: something");
    EXPECT_EQ(out.str(), "\r\x1b[Kvorpel: warning: something\nvorpel: solving [############............]  50%  1.0 s");
    out.str("");
    // 0.501 still fills 12 cells and rounds to 50 per cent, and the clock has not moved, so the
    // line would look the same. Without this suppression a fast loop would flood the terminal with
    // equal lines.
    display.fraction(0.501);
    EXPECT_EQ(out.str(), "") << "no change to draw";
    t.now += 2.0;
    display.fraction(1.0, "expectation");
    display.stage("target 1 of 1: T = 300 K");
    // Starting a new stage first redraws the old one without its bar and label, with its final
    // time, and ends that line. Then the new stage begins at 0.0 s on the next one.
    EXPECT_EQ(out.str(),
              "\rvorpel: solving: expectation [########################] 100%  3.0 s\x1b[K"
              "\rvorpel: solving  3.0 s\x1b[K\n"
              "\rvorpel: target 1 of 1: T = 300 K  0.0 s\x1b[K");
    out.str("");
    t.now += 0.5;
    display.finish();
    // The total is counted from the creation of the display: 0.25 + 0.5 + 0.5 + 2 + 0.5 = 3.75 s,
    // printed as 3.8.
    EXPECT_EQ(out.str(), "\rvorpel: target 1 of 1: T = 300 K  0.5 s\x1b[K\nvorpel: done in 3.8 s\n");
    out.str("");
    display.stage("after the end");
    display.finish();
    EXPECT_EQ(out.str(), "") << "a finished display stays silent";
  }
  // The destructor ran at the end of the block. After finish() it must add nothing, while without
  // finish() it has a line to end, as the failed run below shows.
  EXPECT_EQ(out.str(), "");

  // A run shorter than the delay shows nothing at all.
  std::ostringstream short_run;
  {
    vorpel::cli::ProgressDisplay display(short_run, 1.0, false, t.clock());
    display.stage("reading a.dat");
    // A note is not held back by the delay, since a warning must be seen even in a short run. No
    // line is on the screen yet, so it is written without the codes that clear one.
    display.note("warning: before the display appears");
    display.fraction(0.9);
    t.now += 0.9;
    display.finish();
  }
  EXPECT_EQ(short_run.str(), "vorpel: warning: before the display appears\n");

  // A failed run ends the line of its stage (so that the error starts a line) but claims no total.
  std::ostringstream failed;
  {
    // With a delay of 0 the stage is drawn at once. Leaving the block without finish() stands for
    // a run that ended in an exception: the destructor redraws the stage with its time and ends
    // the line, but prints no "done".
    vorpel::cli::ProgressDisplay display(failed, 0.0, false, t.clock());
    display.stage("reading a.dat");
    t.now += 0.3;
  }
  EXPECT_EQ(failed.str(), "\rvorpel: reading a.dat  0.0 s\x1b[K\rvorpel: reading a.dat  0.3 s\x1b[K\n");
}

// Runs vorpel with standard error on a pseudo-terminal and standard output into a file: `err` is what
// the terminal showed.
ProgramRun vorpel_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The process number keeps test programs that run side by side apart, and the counter keeps
  // calls within one program apart.
  static int serial = 0;
  const std::string out_path =
      (fs::temp_directory_path() / ("vorpel-cli-pty-" + std::to_string(::getpid()) + "-" + std::to_string(++serial)))
          .string();
  // The strings must all be in place before their addresses are taken: adding another could move
  // them and leave the pointers in argv dangling. execv needs the list to end with a null pointer.
  std::vector<std::string> argv_text = {VORPEL_CLI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  int slave = -1;
  // The terminal has two ends. The child gets the slave as its standard error, so its check for a
  // terminal succeeds, and this process reads what would be on the screen from the master.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("no pseudo-terminal");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    // Standard output goes to a file and not to the terminal, so the report and the progress lines
    // can be told apart. The child leaves through _exit when something fails, which skips the exit
    // handlers it inherited from the test program.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) ::_exit(126);
    // putenv stores the pointer itself and no copy. The strings live until execv replaces the
    // process, and since this is the child, the test program's own environment stays as it was.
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
  // The terminal is drained while the child runs, because its buffer is small and a child that
  // filled it would block forever if this process were waiting for it to end. The parent has
  // closed its own slave end by now; otherwise the read would never report that the last user is
  // gone.
  while (true) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      run.err.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      // A signal interrupted the call before any data arrived, which says nothing about the child,
      // so the read is simply repeated.
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  ::close(master);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  // A child that was killed by a signal has no exit code and is reported as -1, which no expected
  // status equals.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = read_text(out_path);
  fs::remove(out_path);
  return run;
}

TEST(CliProgress, ATerminalShowsTheStagesAndNothingElseDoes) {
  Scratch scratch("progress");
  write_small(scratch / "data");
  // The few-visit warning would otherwise appear on standard error, where this test expects
  // nothing but progress. The two targets also lie inside the sampled range, about 503 to 1006 K
  // for betas 1 and 0.5, so no extrapolation warning is printed either.
  write_well_visited_states(scratch / "data");
  const std::string data = (scratch / "data").string();
  const std::vector<std::string> args = {"--data", data, "--target-temperature", "550,600"};
  // Whatever terminal the tests run under (CI's may be "dumb"), the program sees one that can redraw.
  const std::vector<std::string> at_once = {"VORPEL_PROGRESS_DELAY=0", "TERM=xterm"};

  // The delay is 0 and the terminal type can redraw, so the one thing that keeps the progress away
  // here is that standard error is not a terminal.
  const ProgramRun plain = vorpel(args, scratch.root(), at_once);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "") << "standard error is no terminal: no progress";

  const ProgramRun shown = vorpel_on_terminal(args, at_once);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, plain.out) << "the report is the same with a terminal";
  // The terminal turns "\n" into "\r\n"; the lines a user sees are what the last "\r" leaves.
  std::vector<std::string> seen;
  for (const std::string& line : lines_of(shown.err)) {
    // The search starts at the second last character so as to skip the carriage return that the
    // terminal put before the newline. What it finds is the start of the last redraw, and the text
    // from there on is what stays visible. Very short lines start the search at 0, which keeps the
    // subtraction from wrapping.
    const std::size_t last = line.find_last_of('\r', line.size() >= 2 ? line.size() - 2 : 0);
    std::string text = last == std::string::npos ? line : line.substr(last + 1);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Anything from the code that clears the rest of the line onward is invisible and is cut off.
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
  // The bootstrap must be drawn up to its full bar. The position is compared with the first line
  // of the last target below, to show that it runs after the targets.
  const std::size_t bootstrap_bar =
      bootstrap.err.find("vorpel: bootstrap: 4 replicates [########################] 100%");
  EXPECT_NE(bootstrap_bar, std::string::npos) << bootstrap.err;
  EXPECT_LT(bootstrap.err.find("vorpel: target 2 of 2"), bootstrap_bar);

  // --quiet and -q silence the terminal; a malformed delay is an error only where it would be used.
  for (const char* quiet : {"--quiet", "-q"}) {
    // Both spellings of the option must suppress the display even with a delay of 0 on a real
    // terminal, and must leave the report unchanged.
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
  // The terminal turns the newline into a carriage return and a newline, so the expected text ends
  // differently from the same error sent through a pipe.
  EXPECT_EQ(bad.err, "vorpel: VORPEL_PROGRESS_DELAY is 'soon': expected a number of seconds, 0 or more\r\n");
  // Refused in a pipe too (and with --quiet): the outcome does not depend on where standard error goes.
  for (const char* delay : {"VORPEL_PROGRESS_DELAY=soon", "VORPEL_PROGRESS_DELAY=-1"}) {
    for (const bool quiet : {false, true}) {
      std::vector<std::string> piped = args;
      if (quiet) piped.push_back("-q");
      const ProgramRun refused = vorpel(piped, scratch.root(), {delay});
      EXPECT_EQ(refused.status, 2) << delay;
      // The variable's name and the equals sign are 22 characters, so the substring is the value
      // that the message quotes.
      EXPECT_EQ(refused.err, "vorpel: VORPEL_PROGRESS_DELAY is '" + std::string(delay).substr(22) +
                                 "': expected a number of seconds, 0 or more\n");
    }
  }
}

// ---- sizes from the data, optional files, several targets ----

// --bootstrap B --seed S: the same document for every thread count, another for another seed; the
// range's heat-capacity peak with the bootstrap's errors; refusals of what cannot be meant.
TEST(CliRun, BootstrapIsTheSameBitsForEveryThreadCount) {
  Scratch scratch("bootstrap");
  write_small(scratch / "data");
  const std::vector<std::string> args = {
      "--data", (scratch / "data").string(), "--target-beta", "0.5:1:0.25", "--bootstrap", "5", "--format", "json"};
  // Within this test the name refers to a lambda that runs the program on the shared arguments
  // with the extra ones appended, and not to the function of the same name above, which only
  // returns a list.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = args;
    all.insert(all.end(), extra.begin(), extra.end());
    return vorpel(all);
  };
  // The run with one thread is the reference. Replicates finish in a different order when several
  // threads work on them, so equal bytes mean that the random numbers and the sums depend on the
  // replicate and not on the thread.
  const ProgramRun one = with({"--seed", "9", "--threads", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  for (const char* threads : {"2", "7", "15"}) {
    const ProgramRun many = with({"--seed", "9", "--threads", threads});
    EXPECT_EQ(many.out, one.out) << threads;
  }
  const ProgramRun other = with({"--seed", "10"});
  EXPECT_NE(other.out, one.out);

  const Json json = parse_json(one.out);
  EXPECT_EQ(json["bootstrap"]["replicates"].number(), 5.0);
  EXPECT_EQ(json["bootstrap"]["seed"].number(), 9.0);
  EXPECT_EQ(json["bootstrap"]["block_lengths"].array().size(), 2u);
  EXPECT_EQ(json["free_energies"]["bootstrap"]["df_l"].array().size(), 2u);
  const JsonArray& targets = json["targets"].array();
  ASSERT_EQ(targets.size(), 3u);
  for (const Json& t : targets) {
    EXPECT_GT(t["bootstrap"]["energy"]["error"].number(), 0.0);
    EXPECT_GT(t["bootstrap"]["heat_capacity"]["error"].number(), 0.0);
    // Zero is allowed for this error, unlike the others. The target at beta 1 coincides with the
    // first temperature of the ladder, and the free energy is measured from there, so it need not
    // vary between replicates.
    EXPECT_GE(t["bootstrap"]["free_energy"]["error"].number(), 0.0);
    EXPECT_GT(t["bootstrap"]["expectation"]["dA"].number(), 0.0);
    EXPECT_EQ(t["bootstrap"]["pmf"]["dF_i"].array().size(), 3u);
  }
  const ProgramRun text = vorpel({"--data", (scratch / "data").string(), "--target-beta", "0.5", "--bootstrap", "5"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find(" Bootstrap at beta  0.5 : d<U> =  "), std::string::npos) << text.out;

  const JsonArray& ranges = json["ranges"].array();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0]["targets"].number(), 3.0);
  EXPECT_EQ(ranges[0]["first_target"].number(), 1.0);  // numbered from 1, as in the CSV tables
  EXPECT_EQ(ranges[0]["variable"].string(), "beta");
  EXPECT_FALSE(ranges[0]["bootstrap"].is_null());

  // The range's tables and plot panels: the targets' and the peak's rows, the same numbers as the
  // JSON; C_v/k_B and <U> against beta, and the move matrix.
  const ProgramRun tables =
      with({"--seed", "9", "--csv-dir", (scratch / "tables").string(), "--plot", (scratch / "plot.svg").string()});
  // The tables and the plot are written beside the JSON on standard output, so one run has to
  // serve three kinds of output at once.
  ASSERT_EQ(tables.status, 0) << tables.err;
  const CsvTableRead target_rows = parse_csv(read_text(scratch / "tables" / "targets.csv"));
  ASSERT_EQ(target_rows.rows.size(), 3u);
  for (std::size_t t = 0; t < 3; ++t) {
    expect_same_cell(target_rows.rows[t].at("heat_capacity"), targets[t]["heat_capacity"]["value"], "Cv");
    expect_same_cell(target_rows.rows[t].at("heat_capacity_error_bootstrap"),
                     targets[t]["bootstrap"]["heat_capacity"]["error"], "bootstrap dCv");
  }
  const CsvTableRead peak_rows = parse_csv(read_text(scratch / "tables" / "heat_capacity_peaks.csv"));
  ASSERT_EQ(peak_rows.rows.size(), 1u);
  EXPECT_EQ(peak_rows.rows[0].at("variable"), "beta");
  expect_same_cell(peak_rows.rows[0].at("height"), ranges[0]["heat_capacity_peak"]["height"], "peak height");
  expect_same_cell(peak_rows.rows[0].at("height_error"), ranges[0]["bootstrap"]["height"], "peak height error");
  const std::string svg = read_text(scratch / "plot.svg");
  // The heat capacity with real subscripts, and the errors drawn named: the bootstrap's here.
  for (const char* title :
       {"Heat capacity C<tspan dy=\"4.80\" font-size=\"12.00\">v</tspan><tspan dy=\"-4.80\">/k</tspan>"
        "<tspan dy=\"4.80\" font-size=\"12.00\">B</tspan><tspan dy=\"-4.80\">, one standard error "
        "(bootstrap, ",
        "Mean potential energy, one standard error (bootstrap, ", "Temperature moves between consecutive snapshots"}) {
    // The titles name the kind of error that is drawn. Without a bootstrap the same panels say
    // "analytic", which another test checks.
    EXPECT_NE(svg.find(title), std::string::npos) << title;
  }

  // Without --bootstrap: the peak without errors, and null bootstrap objects.
  const ProgramRun plain =
      vorpel({"--data", (scratch / "data").string(), "--target-beta", "0.5:1:0.25", "--format", "json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Json p = parse_json(plain.out);
  // The keys exist even without a bootstrap and hold null, so a reader of the document can look
  // them up without testing for their presence first.
  EXPECT_TRUE(p["bootstrap"].is_null());
  EXPECT_TRUE(p["targets"].array()[0]["bootstrap"].is_null());
  EXPECT_TRUE(p["ranges"].array()[0]["bootstrap"].is_null());
  // The position and height of the peak come from the main analysis; the bootstrap only supplies
  // their errors.
  EXPECT_FALSE(p["ranges"].array()[0]["heat_capacity_peak"]["height"].is_null());

  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"--bootstrap", "1"}, "vorpel: --bootstrap: needs at least 2 replicates\n"},
      {{"--bootstrap", "x"}, "vorpel: --bootstrap: \"x\" is not a positive integer\n"},
      {{"--seed", "3"}, "vorpel: --seed: seeds the bootstrap only: give --bootstrap B\n"},
      {{"--bootstrap", "4", "--seed", "-3"},
       "vorpel: --seed: \"-3\" is not a seed (an integer from 0 to 18446744073709551615)\n"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> all = {"--data", (scratch / "data").string()};
    all.insert(all.end(), r.args.begin(), r.args.end());
    const ProgramRun run = vorpel(all);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, r.message);
  }
}

TEST(CliRun, MissingOptionalFilesAreSkippedAndSaid) {
  Scratch scratch("skip");
  write_small(scratch / "data");
  // These are the two files that may be absent from a data folder. Because they are merely the
  // conventional names, their absence is stated in the report and is no error; the same files
  // named by --state-index or --observable would have to exist.
  fs::remove(scratch / "data" / "psi_state.dat");
  fs::remove(scratch / "data" / "end-to-end-dist.dat");
  const ProgramRun text = vorpel({"--data", (scratch / "data").string(), "--target-beta", "0.75"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_NE(text.out.find(" Skipping the potential of mean force: no state-index file (--state-index FILE, or "
                          "psi_state.dat in --data DIR).\n K =  2 , N =  50 , L =  2\n"),
            std::string::npos);
  EXPECT_NE(text.out.find(" Skipping the expectation: no observable file (--observable FILE, or "
                          "end-to-end-dist.dat in --data DIR).\n Cleaning up...\n Done.\n"),
            std::string::npos);
  // A skipped result must leave no heading behind, since a heading without numbers would break the
  // reading of the report by position.
  EXPECT_EQ(text.out.find("Computing expectation"), std::string::npos);
  EXPECT_EQ(text.out.find("mean force..."), std::string::npos);

  const ProgramRun json_run = vorpel({"--data", (scratch / "data").string(), "--format", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const Json json = parse_json(json_run.out);
  EXPECT_TRUE(json["inputs"]["state_index"].is_null());
  EXPECT_TRUE(json["sizes"]["state_bins"].is_null());
  // Leaving out the target as well means that the free energies of the ladder are all that is
  // computed; they need neither a target nor the optional files.
  EXPECT_EQ(json["skipped"].array().size(), 3u);  // no state indices, no observable, no target
  EXPECT_TRUE(json["targets"].array().empty());
  EXPECT_EQ(json["free_energies"]["f_l"].array().size(), 2u);
}

TEST(CliRun, NoStateIndexAndNoObservableIgnoreTheConventionalFiles) {
  Scratch scratch("ignore");
  write_small(scratch / "data");
  const std::string data = (scratch / "data").string();
  const ProgramRun text = vorpel({"--data", data, "--target-beta", "0.75", "--no-state-index", "--no-observable"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find("Reading state indices"), std::string::npos);
  EXPECT_NE(text.out.find(" Skipping the potential of mean force: --no-state-index.\n"), std::string::npos);
  EXPECT_NE(text.out.find(" Skipping the expectation: --no-observable.\n"), std::string::npos);

  // Each alone leaves the other result in place, and the results that remain are those of the full run.
  const ProgramRun full = vorpel({"--data", data, "--target-beta", "0.75", "--format", "json"});
  const ProgramRun no_pmf = vorpel({"--data", data, "--target-beta", "0.75", "--format", "json", "--no-state-index"});
  const ProgramRun no_a = vorpel({"--data", data, "--target-beta", "0.75", "--format", "json", "--no-observable"});
  ASSERT_EQ(full.status, 0) << full.err;
  ASSERT_EQ(no_pmf.status, 0) << no_pmf.err;
  ASSERT_EQ(no_a.status, 0) << no_a.err;
  const Json all = parse_json(full.out);
  const Json without_pmf = parse_json(no_pmf.out);
  const Json without_a = parse_json(no_a.out);
  EXPECT_TRUE(without_pmf["inputs"]["state_index"].is_null());
  EXPECT_FALSE(without_pmf["inputs"]["observable"].is_null());
  EXPECT_TRUE(without_pmf["targets"][0]["pmf"].is_null());
  // Dropping one result must not disturb the other, down to the last bit. The expectation does not
  // use the state indices, and the potential of mean force does not use the observable.
  EXPECT_EQ(bits(without_pmf["targets"][0]["expectation"]["A"].number()),
            bits(all["targets"][0]["expectation"]["A"].number()));
  EXPECT_TRUE(without_a["inputs"]["observable"].is_null());
  EXPECT_TRUE(without_a["targets"][0]["expectation"].is_null());
  EXPECT_EQ(bits(without_a["targets"][0]["pmf"]["dF_i"][0].number()),
            bits(all["targets"][0]["pmf"]["dF_i"][0].number()));
}

TEST(CliRun, CsvTablesOfResultsNotComputedKeepTheirShape) {
  Scratch scratch("csv-absent");
  write_small(scratch / "data");
  const fs::path tables = scratch / "tables";
  const ProgramRun run = vorpel({"--data", (scratch / "data").string(), "--target-beta", "0.75,1", "--no-state-index",
                                 "--no-observable", "--csv-dir", tables.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // The table of a result that was not computed consists of its header line alone, with all
  // columns named, so a program that reads it finds the columns it expects and no rows.
  EXPECT_EQ(read_text(tables / "pmf.csv"),
            "target,target_beta,temperature,bin,coordinate,F_i,dF_i,dF_i_lowest,visits,few_visits,dF_i_bootstrap,"
            "dF_i_lowest_bootstrap\n");
  // Two single targets are not a range, and only ranges are searched for a peak.
  EXPECT_EQ(parse_csv(read_text(tables / "heat_capacity_peaks.csv")).rows.size(), 0u);
  const CsvTableRead targets = parse_csv(read_text(tables / "targets.csv"));
  ASSERT_EQ(targets.rows.size(), 2u);
  for (const auto& row : targets.rows) {
    // A result that was not computed leaves its cells empty, which differs from nan, the mark of a
    // computed value that is not finite.
    EXPECT_EQ(row.at("A"), "");
    EXPECT_EQ(row.at("dA"), "");
    EXPECT_NE(row.at("energy"), "");  // from the energies alone
  }
  EXPECT_EQ(parse_csv(read_text(tables / "free_energies.csv")).rows.size(), 2u);
  // The text report still goes to standard output.
  EXPECT_NE(run.out.find(" Done.\n"), std::string::npos);
}

TEST(CliRun, ThreadsOptionWinsOverTheVariableAndChangesNoByte) {
  Scratch scratch("threads");
  write_small(scratch / "data");
  const std::vector<std::string> args = {"--data", (scratch / "data").string(), "--target-beta", "0.75,1.0", "--format",
                                         "json"};
  const ProgramRun one = vorpel(args, scratch.root(), {"VORPEL_THREADS=1"});
  ASSERT_EQ(one.status, 0) << one.err;
  // A malformed variable is never read when --threads is given.
  for (const char* threads : {"1", "3", "0"}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> with_threads = args;
    with_threads.insert(with_threads.end(), {"--threads", threads});
    const ProgramRun run = vorpel(with_threads, scratch.root(), {"VORPEL_THREADS=lots"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, one.out);
  }
}

TEST(CliRun, SizesComeFromTheDataAndReplicasMayDifferFromL) {
  // The same 100 values read as K = 4 replicas of N = 25 snapshots: two walkers at each temperature.
  Scratch scratch("replicas");
  write_small(scratch / "data");
  // The three option lists describe the same run: K given together with W, K worked out as W * L =
  // 4, and K given with the layout check switched off. Four consecutive items are two snapshots of
  // the original run, and each of those holds both temperatures, so every new snapshot has each
  // temperature twice even where a swap falls inside it.
  for (const std::vector<std::string>& sizes :
       {std::vector<std::string>{"--replicas", "4", "--walkers-per-temperature", "2"},
        std::vector<std::string>{"--walkers-per-temperature", "2"},
        std::vector<std::string>{"--replicas", "4", "--not-replica-exchange"}}) {
    SCOPED_TRACE(sizes[0] + " " + sizes[1]);
    std::vector<std::string> args = {"--data", (scratch / "data").string(), "--format", "json"};
    args.insert(args.end(), sizes.begin(), sizes.end());
    const ProgramRun run = vorpel(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const Json json = parse_json(run.out);
    EXPECT_EQ(json["sizes"]["K"].number(), 4.0);
    EXPECT_EQ(json["sizes"]["N"].number(), 25.0);
    EXPECT_EQ(json["sizes"]["L"].number(), 2.0);
    EXPECT_EQ(json["sizes"]["state_bins"].number(), 3.0);  // the largest state index
  }
}

TEST(CliRun, SeveralTargetsRepeatTheBlockAndOneTargetMatchesItsOwnRun) {
  Scratch scratch("targets");
  write_small(scratch / "data");
  // Bins with enough visits keep the warnings out of the reports, so the blocks can be compared as
  // plain text.
  write_well_visited_states(scratch / "data");
  const std::string data = (scratch / "data").string();
  const ProgramRun both = vorpel({"--data", data, "--target-beta", "1.0,0.5"});
  const ProgramRun first = vorpel({"--data", data, "--target-beta", "1.0"});
  const ProgramRun second = vorpel({"--data", data, "--target-beta", "0.5"});
  ASSERT_EQ(both.status, 0) << both.err;
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string head = " Computing expectation and uncertainty of an observable...\n";
  const std::string tail = " Cleaning up...\n";
  // A block reaches from the heading of the expectation to the closing lines. For a run with a
  // single target that is everything which belongs to the target.
  const auto block = [&](const std::string& report) {
    const std::size_t from = report.find(head);
    return report.substr(from, report.find(tail) - from);
  };
  // One target given as a beta is the driver's report; two also state the units, first.
  const std::string units = " Energies in kcal/mol, kB =  0.0019872042586408316 kcal/(mol K)\n";
  // Two targets lead to the longer report with its health and thermodynamics lines. They are
  // filtered out here so that what is left can be assembled from the two short reports.
  const std::string both_out = without_thermo(both.out);
  EXPECT_EQ(both_out.substr(0, both_out.find(" Target beta")), units + first.out.substr(0, first.out.find(head)));
  // The report of two targets must be exactly the two separate blocks one after the other, each
  // under its own target line. This shows that the result for one target does not depend on the
  // others in the list.
  EXPECT_NE(
      both_out.find(" Target beta =  1.\n" + block(first.out) + " Target beta =  0.5\n" + block(second.out) + tail),
      std::string::npos)
      << both.out;
}

// Doubtful results are computed and said on standard error and in the JSON, never silently.
TEST(CliRun, WarningsForDoubtfulResults) {
  Scratch scratch("warnings");
  write_small(scratch / "data");
  const std::string data = (scratch / "data").string();
  const std::string sorted =
      data +
      "/temp_index.dat: every replica keeps one temperature for the whole run, as in temperature-sorted series "
      "(one per temperature, as exchange runs that swap coordinates store them). The time correlation of such a "
      "series is not that of a walker, so the uncertainties are wrong unless these are independent runs at fixed "
      "temperatures (then say so with --not-replica-exchange). For a replica-exchange run give each walker's own "
      "series: its energies, observable and state indices, and the index of the temperature it had at every "
      "snapshot";
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool sorted_data;
    // The expected warnings stand in the order in which they are printed. An empty list is a
    // statement too: standard error must then be empty.
    std::vector<std::string> warnings;
    // One entry per target in the order given. A target exactly at an end of the ladder counts as
    // inside, as the betas 0.5 and 1 of the first case show.
    std::vector<bool> extrapolated;
  } cases[] = {
      {"walker data inside the sampled range", {"--target-beta", "0.5,1"}, false, {}, {false, false}},
      {"temperature-sorted data", {"--target-beta", "0.75"}, true, {sorted}, {false}},
      {"independent runs at fixed temperatures",
       {"--target-beta", "0.75", "--not-replica-exchange"},
       true,
       {},
       {false}},
      {"target betas outside the range",
       {"--target-beta", "2,0.75,0.25"},
       false,
       {"target beta = 2 lies outside the sampled inverse temperatures 0.5 to 1: its results are extrapolated and may "
        "be far off (add a temperature near it to the run, or choose a target inside the range)",
        "target beta = 0.25 lies outside the sampled inverse temperatures 0.5 to 1: its results are extrapolated and "
        "may be far off (add a temperature near it to the run, or choose a target inside the range)"},
       {true, false, true}},
      {"a target temperature outside the range",
       {"--units", "kT", "--target-temperature", "4"},
       false,
       {"target temperature 4 (beta = 0.25) lies outside the sampled temperatures 1 to 2 (betas 0.5 to 1): its "
        "results are extrapolated and may be far off (add a temperature near it to the run, or choose a target "
        "inside the range)"},
       {true}},
      {"a target temperature in kelvin outside the range",
       {"--target-temperature", "100,25", "--kb", "0.02"},
       false,
       {"target temperature 25 K (beta = 2) lies outside the sampled temperatures 50 to 100 K (betas 0.5 to 1): its "
        "results are extrapolated and may be far off (add a temperature near it to the run, or choose a target "
        "inside the range)"},
       {false, true}},  // the end of the range is inside it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The files are written afresh because a case with sorted data replaces the temperature
    // indices, and the next case would inherit them.
    write_small(scratch / "data");
    write_well_visited_states(scratch / "data");
    if (c.sorted_data) {
      std::string temps;
      // Replica 1 stays at temperature 1 and replica 2 at temperature 2 throughout. Every snapshot
      // is still a permutation, so the layout check passes and only the missing movement of the
      // walkers gives the data away.
      for (int n = 0; n < 50; ++n) temps += "1\n2\n";
      write_text(scratch / "data" / "temp_index.dat", temps);
    }
    std::vector<std::string> args = {"--data", data, "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = vorpel(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string err;
    // The warnings on standard error are the JSON's texts with a fixed prefix, one a line.
    // Comparing the whole stream also catches a warning that should not be there.
    for (const std::string& warning : c.warnings) err += "vorpel: warning: " + warning + "\n";
    EXPECT_EQ(run.err, err);
    const Json json = parse_json(run.out);
    ASSERT_EQ(json["warnings"].array().size(), c.warnings.size());
    for (std::size_t w = 0; w < c.warnings.size(); ++w) EXPECT_EQ(json["warnings"][w].string(), c.warnings[w]);
    ASSERT_EQ(json["targets"].array().size(), c.extrapolated.size());
    for (std::size_t t = 0; t < c.extrapolated.size(); ++t) {
      EXPECT_EQ(json["targets"][t]["extrapolated"].boolean(), c.extrapolated[t]) << "target " << t;
    }
  }
}

// A copy of the bundled run in `dir` whose energies `change(line, field, value)` rewrites (line: the
// 1-based snapshot, field: the 1-based walker).
void write_bundled_changed(const fs::path& dir, const std::function<double(int, int, double)>& change) {
  fs::create_directories(dir);
  // Everything except the energies is copied as it is, so a difference in the results can only
  // come from what the callback changed.
  for (const char* name : {"beta.dat", "temp_index.dat", "psi_state.dat", "end-to-end-dist.dat"}) {
    fs::copy_file(bundled / name, dir / name, fs::copy_options::overwrite_existing);
  }
  const std::vector<std::string> lines = lines_of(read_text(bundled / "energies.dat"));
  std::string out;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    // The bundled file has one line per snapshot with a value for each walker, so the position in
    // the line is the walker and the line number the snapshot.
    const std::vector<std::string> values = words_of(lines[n]);
    for (std::size_t k = 0; k < values.size(); ++k) {
      const double value = change(static_cast<int>(n + 1), static_cast<int>(k + 1), report_real(values[k]));
      char buffer[32];
      // to_chars writes the shortest text that reads back as the same double. Values that the
      // callback returns unchanged therefore keep their bits, and 32 characters are more than any
      // double needs.
      out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
      out += k + 1 < values.size() ? " " : "\n";
    }
  }
  write_text(dir / "energies.dat", out);
}

// The run's own problems are warnings that say what to do, on standard error and in the JSON alike.
TEST(CliRun, RunProblemsAreWarningsThatNameWhatToDo) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  Scratch scratch("run-problems");
  const fs::path stuck = scratch / "stuck";
  // Walker 4 sits 3.5 kcal/mol high from snapshot 3001 to 9000, as a walker trapped in a state of its own.
  write_bundled_changed(stuck, [](int n, int k, double u) { return k == 4 && n > 3000 && n <= 9000 ? u + 3.5 : u; });
  const fs::path equal = scratch / "equal";
  write_small(equal);
  write_well_visited_states(equal);
  // No measurable change: the histogram iteration runs out of iterations (the binless solve has two equal
  // temperatures to weigh, which it does at once).
  write_text(equal / "beta.dat", "0.5\n0.5\n");
  // The table ends with the unmodified bundled run, which must give no warning. For the stuck
  // walker, the snapshots named in the message, 2965 to 9048, are what the program infers from the
  // energies, and so they differ slightly from the 3001 to 9000 that were shifted.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> warnings;
  } cases[] = {
      {"a stuck walker",
       {"--data", stuck.string(), "--target-beta", "1.6"},
       {"walker 4 looks stuck: the statistical inefficiency of its energy is 247 (median over the walkers 15.5) and "
        "it made 144 round trips (median 132); from snapshot 2965 to 9048 its energy stayed above the mean energy of "
        "the temperature it was at, by 3.26 kcal/mol on average. A trapped walker carries few independent samples "
        "and can bias every result: look at its configurations there (a state it cannot leave, a bad start), "
        "discard a bad start with --discard, or rerun with more temperatures or longer"}},
      {"a solve that does not converge",
       {"--data", equal.string(), "--target-beta", "0.5", "--estimator", "binned"},
       {"the free energies did not converge: the iteration stopped after 1000 iterations with a last change of "
        "1.8e+308, so f_l and every result from them may be off. Poorly overlapping or unvisited temperatures "
        "usually cause this (see the overlap of neighbouring temperatures); add temperatures between them, or give "
        "converged free energies with --free-energies FILE"}},
      {"the bundled run", {"--data", bundled.string(), "--target-temperature", "300.1,450"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "json"});
    const ProgramRun run = vorpel(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string err;
    for (const std::string& warning : c.warnings) err += "vorpel: warning: " + warning + "\n";
    EXPECT_EQ(run.err, err);
    const Json json = parse_json(run.out);
    ASSERT_EQ(json["warnings"].array().size(), c.warnings.size());
    for (std::size_t w = 0; w < c.warnings.size(); ++w) EXPECT_EQ(json["warnings"][w].string(), c.warnings[w]);
  }
}

// One per-snapshot file of the bundled run written one row per replica (numpy.savetxt of a [K, N] array)
// while the temperature indices are right: named with the fix, from what links the values to the
// temperature index and to the walkers' own past under either reading.
// One energy of the bundled run set to 1000 (the rest lie below 43): named in a warning by walker, snapshot
// and item; the binless estimate barely moves; the histogram estimator refuses the run unless told to
// go on, since its 100 bins would then hold the data in a handful.
TEST(CliRun, AnOutlierIsNamedAndRefusedByTheBinnedEstimator) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  Scratch scratch("outlier");
  const fs::path data = scratch / "outlier";
  // One of the 100000 energies is replaced and everything else keeps its bits, so the comparison
  // with the unmodified run isolates the effect of this single value.
  write_bundled_changed(data, [](int n, int k, double u) { return n == 5000 && k == 3 ? 1000.0 : u; });
  // The item number counts along the file: 4999 full snapshots of 10 walkers and then 3 more give
  // 49993. The text breaks off after the path because the message may go on with further details.
  const std::string named =
      "energy 1000 of walker 3 at snapshot 5000 (item 49993 of " + (data / "energies.dat").string();
  const ProgramRun clean = vorpel({"--data", bundled.string(), "--target-beta", "1.6", "--format", "json"});
  const ProgramRun run = vorpel({"--data", data.string(), "--target-beta", "1.6", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json with = parse_json(run.out);
  const Json without = parse_json(clean.out);
  // The estimator is not named on the command line, so this confirms the default whose tolerance
  // of outliers is measured below.
  EXPECT_EQ(with["estimator"].string(), "binless");
  EXPECT_NE(run.err.find("vorpel: warning: 1 energy lies far outside the distribution of its temperature"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
  const JsonArray& df_l = without["free_energies"]["df_l"].array();
  ASSERT_EQ(df_l.size(), 10u);
  // The loop starts at the second temperature because f_1 is fixed at 0 with no error. The shift
  // caused by the outlier has to stay within a fifth of the statistical error, small enough to be
  // lost in the noise.
  for (std::size_t l = 1; l < df_l.size(); ++l) {
    EXPECT_NEAR(with["free_energies"]["f_l"][l].number(), without["free_energies"]["f_l"][l].number(),
                0.2 * df_l[l].number())
        << "f_l " << l + 1;
  }

  const ProgramRun binned = vorpel({"--data", data.string(), "--target-beta", "1.6", "--estimator", "binned"});
  EXPECT_EQ(binned.status, 2);
  // The first 45 characters of the description end just inside the bracket with the item number.
  // They cover the value, the walker and the snapshot, while the item and the path may be worded
  // differently in the refusal.
  EXPECT_NE(binned.err.find("has 1 energy far outside the distribution of its temperature: " + named.substr(0, 45)),
            std::string::npos)
      << binned.err;
  EXPECT_NE(binned.err.find("use the binless estimator (the default), or give --allow-outliers"), std::string::npos);
  const ProgramRun allowed =
      vorpel({"--data", data.string(), "--target-beta", "1.6", "--estimator", "binned", "--allow-outliers"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  // Permitting the outlier turns the refusal into a warning; it must still be named.
  EXPECT_NE(allowed.err.find(named), std::string::npos) << allowed.err;
}

TEST(CliRun, AFileWrittenOneRowPerReplicaIsNamed) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  Scratch scratch("rows");
  const std::string fix =
      ": the file looks written one row per replica, as numpy.savetxt writes a [K, N] array, while the temperature "
      "indices are not. Write the transpose instead (numpy.savetxt(name, a.T): one line per snapshot, its K walkers "
      "in order) or save the array with numpy.save as .npy; as read, every result from this file is wrong";
  const std::string unrelated =
      "its values and the temperature indices are unrelated in the run's layout (the K "
      "walkers of a snapshot together; eta^2 ";
  // Only one file is transposed per case, while the temperature indices stay right. The numbers
  // quoted in the reasons are measured on the bundled data, so replacing that data means updating
  // them. The state indices give one reason only, as no statement about their autocorrelation is
  // expected.
  const struct {
    const char* file;
    std::string why;
  } cases[] = {
      {"energies.dat", unrelated +
                           "9.4e-05 of the variance explained), but related read as one row per replica (0.48); and "
                           "each walker's series hardly follows itself from one snapshot to the next in the run's "
                           "layout (mean lag-1 autocorrelation 0.18), but does read as one row per replica (0.75)"},
      {"psi_state.dat", unrelated + "0.00027 of the variance explained), but related read as one row per replica "
                                    "(0.061)"},
      {"end-to-end-dist.dat",
       unrelated + "1.4e-05 of the variance explained), but related read as one row per replica (0.013); and each "
                   "walker's series hardly follows itself from one snapshot to the next in the run's layout (mean "
                   "lag-1 autocorrelation 0.59), but does read as one row per replica (0.91)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The folder is named after the file it spoils, so each case has its own and starts from fresh
    // copies.
    const fs::path data = scratch / c.file;
    fs::create_directories(data);
    for (const char* name : {"beta.dat", "energies.dat", "temp_index.dat", "psi_state.dat", "end-to-end-dist.dat"}) {
      fs::copy_file(bundled / name, data / name, fs::copy_options::overwrite_existing);
    }
    // Snapshot n's line holds its K walkers; one row per replica holds walker k's N snapshots.
    const std::vector<std::string> lines = lines_of(read_text(bundled / c.file));
    // The number of walkers is taken from the first line. Each line is then dealt out over the
    // rows, so that row k collects the whole series of walker k.
    std::vector<std::vector<std::string>> rows(words_of(lines[0]).size());
    for (const std::string& line : lines) {
      const std::vector<std::string> words = words_of(line);
      for (std::size_t k = 0; k < rows.size(); ++k) rows[k].push_back(words[k]);
    }
    // The new file has 10 lines of 10000 values where there were 10000 lines of 10. The total is
    // the same, so the check on the number of values cannot notice the change, and the contents
    // have to be judged.
    std::string text;
    for (const std::vector<std::string>& row : rows) {
      for (std::size_t n = 0; n < row.size(); ++n) text += (n == 0 ? "" : " ") + row[n];
      text += "\n";
    }
    write_text(data / c.file, text);
    const ProgramRun run =
        vorpel({"--data", data.string(), "--target-beta", "1.6", "--state-bins", "36", "--format", "json"});
    // The run succeeds although the file is read wrongly: the evidence is statistical, so the
    // program warns and leaves the decision to the user.
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string warning = (data / c.file).string() + ": " + c.why + fix;
    EXPECT_EQ(run.err, "vorpel: warning: " + warning + "\n");
    const Json json = parse_json(run.out);
    ASSERT_EQ(json["warnings"].array().size(), 1u);
    EXPECT_EQ(json["warnings"][0].string(), warning);
  }
}

// Energies in kJ/mol read as kcal/mol: a target temperature then lies outside the ladder by the factor
// 4.184, and a ladder in mol/kcal against kJ/mol energies shows in the energies' spread; each warning
// names --units. The ladder given as temperatures is the same run.
TEST(CliRun, UnitsThatDoNotMatchGetTheUnitsHint) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  Scratch scratch("units");
  // One kilocalorie is 4.184 kJ. Multiplying the energies and dividing the betas by this factor
  // leaves every product beta * U as it was, apart from rounding, so the first folder holds the
  // same physical run in other units.
  const auto kilojoules = [](int, int, double u) { return u * 4.184; };
  const fs::path kj = scratch / "kj";  // energies and inverse temperatures in kJ/mol and mol/kJ
  write_bundled_changed(kj, kilojoules);
  std::string beta_kj;
  for (const std::string& line : lines_of(read_text(bundled / "beta.dat"))) {
    char buffer[32];
    // Again the shortest text that restores the double, so the file adds no rounding beyond that
    // of the division.
    beta_kj.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, report_real(line) / 4.184).ptr);
    beta_kj += "\n";
  }
  write_text(kj / "beta.dat", beta_kj);
  const fs::path mixed = scratch / "mixed";  // kJ/mol energies, the ladder still in mol/kcal
  // beta.dat keeps the copy made here in mol/kcal, so energies and ladder disagree. The spread of
  // the energies then looks 4.24 times too large for the ladder, close to the factor 4.184 by
  // which it really is off.
  write_bundled_changed(mixed, kilojoules);
  const std::string fluctuation =
      "the energies fluctuate 4.24 times as much as the ladder's inverse temperatures imply (at equilibrium Var(U) = "
      "-d<U>/dbeta, here the median over neighbouring temperatures): the energies look to be in kJ/mol and the "
      "inverse temperatures in mol/kcal. Give the ladder in the energies' units (with --temperatures FILE, --units "
      "kJ/mol does it), or convert the energies";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> warnings;
  } cases[] = {
      {"kJ/mol without --units",
       {"--data", kj.string(), "--target-temperature", "300.1"},
       {"target temperature 300.1 K (beta = 1.6768394984963872) lies outside the sampled temperatures "
        "1255.5190876400766 to 3348.050900373537 K (betas 0.1503022350832905 to 0.4008059602221079): its results "
        "are extrapolated and may be far off (add a temperature near it to the run, or choose a target inside the "
        "range); divided by 4.184 (kcal/kJ) its beta lies inside: the energies and inverse temperatures may be in "
        "kJ/mol, not kcal/mol: give --units kJ/mol"}},
      {"kJ/mol with --units", {"--data", kj.string(), "--units", "kJ/mol", "--target-temperature", "300.1"}, {}},
      {"a ladder in mol/kcal for kJ/mol energies", {"--data", mixed.string(), "--target-beta", "1.6"}, {fluctuation}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "json"});
    const ProgramRun run = vorpel(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string err;
    for (const std::string& warning : c.warnings) err += "vorpel: warning: " + warning + "\n";
    EXPECT_EQ(run.err, err);
    // The texts were already compared through standard error, so counting the entries in the JSON
    // is enough here.
    EXPECT_EQ(parse_json(run.out)["warnings"].array().size(), c.warnings.size());
  }

  // --temperatures: the kelvin ladder converted with kB; here the bundled betas to the last bit.
  Scratch small("temperatures");
  write_small(small / "data");
  // With --units kT the constant is 1, so the temperatures 1 and 2 become the betas 1 and 0.5,
  // exactly those in the small run's beta.dat. That file is still in the data folder;
  // --temperatures takes its place, and only naming it with --beta as well would be a
  // contradiction.
  write_text(small / "T.dat", "1\n2\n");
  const ProgramRun betas = vorpel({"--data", (small / "data").string(), "--target-beta", "0.75", "--format", "json"});
  const ProgramRun kelvin = vorpel({"--data", (small / "data").string(), "--temperatures", (small / "T.dat").string(),
                                    "--units", "kT", "--target-beta", "0.75", "--format", "json"});
  ASSERT_EQ(kelvin.status, 0) << kelvin.err;
  const Json a = parse_json(betas.out);
  const Json b = parse_json(kelvin.out);
  for (std::size_t l = 0; l < 2; ++l) {
    EXPECT_EQ(bits(a["beta_l"][l].number()), bits(b["beta_l"][l].number()));
    // Equal betas must lead to equal free energies, so the form in which the ladder was given has
    // no influence beyond the conversion.
    EXPECT_EQ(bits(a["free_energies"]["f_l"][l].number()), bits(b["free_energies"]["f_l"][l].number()));
  }
  const ProgramRun text = vorpel({"--data", (small / "data").string(), "--temperatures", (small / "T.dat").string(),
                                  "--units", "kT", "--target-beta", "0.75"});
  EXPECT_NE(text.out.find(" Reading temperatures from " + (small / "T.dat").string() + "...\n"), std::string::npos);
  // Meant as inverse temperatures: accepted.
  write_text(small / "data" / "beta.dat", "300\n600\n");
  // Without --accept-betas these values would be refused as temperatures, as would the target 400.
  // The option covers both the file and the command line.
  const ProgramRun accepted =
      vorpel({"--data", (small / "data").string(), "--accept-betas", "--target-beta", "400", "--format", "json"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
}

// A run of `temps.size() / K` snapshots of K replicas at the inverse temperatures `beta`, its other files
// made up around the temperature indices.
void write_run(const fs::path& dir, const std::string& beta, const std::vector<int>& temps) {
  fs::create_directories(dir);
  std::string energies, states, observable;
  // The number of replicas is not written anywhere: the program takes it from the length of the
  // ladder, so the list of temperature indices has to be a whole number of snapshots of that many
  // walkers. Energies, states and observable follow the same formulas as in write_small.
  for (std::size_t j = 0; j < temps.size(); ++j) {
    energies += std::to_string(1.0 + static_cast<double>(j * 37 % 100) * 0.05 + 2.0 * temps[j]) + "\n";
    states += std::to_string(j * 7 % 3 + 1) + "\n";
    observable += std::to_string(static_cast<double>(j % 7) * 0.5) + "\n";
  }
  std::string temp_text;
  for (const int l : temps) temp_text += std::to_string(l) + "\n";
  write_text(dir / "beta.dat", beta);
  write_text(dir / "energies.dat", energies);
  write_text(dir / "temp_index.dat", temp_text);
  write_text(dir / "psi_state.dat", states);
  write_text(dir / "end-to-end-dist.dat", observable);
}

TEST(CliRun, TooFewSnapshotsGiveNoUncertaintyAndOneTemperatureNoIteration) {
  Scratch scratch("small");
  // N = 2: no lag of a time correlation can be formed, so no uncertainty is claimed (it was 0.0000).
  write_run(scratch / "two", "1.0 0.5\n", {1, 2, 2, 1});
  const ProgramRun json_run =
      vorpel({"--data", (scratch / "two").string(), "--target-beta", "0.75", "--format", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const auto few_visits = [](const std::string& counts) {
    return "vorpel: warning: state bins 1 2 3 were entered fewer than 50 times over all walkers (separate visits: " +
           counts + few_visits_tail + "\n";
  };
  const std::string warning =
      "vorpel: warning: N = 2 snapshots per replica are too few to estimate a time correlation (that needs N >= 3): "
      "the uncertainties are NaN\n";
  // Both warnings are expected, in this order. The estimates themselves are still given; only the
  // errors are withheld.
  EXPECT_EQ(json_run.err, few_visits("2 1 1") + warning);
  const Json json = parse_json(json_run.out);
  EXPECT_TRUE(json["targets"][0]["expectation"]["dA"].is_null());
  EXPECT_FALSE(json["targets"][0]["expectation"]["A"].is_null());
  for (const Json& df : json["targets"][0]["pmf"]["dF_i"].array()) EXPECT_TRUE(df.is_null());
  for (const char* result : {"energy", "heat_capacity", "free_energy"}) {
    EXPECT_TRUE(json["targets"][0][result]["error"].is_null()) << result;
  }
  // The error of f_1 is zero by definition and needs no correlation time, so it alone stays a
  // number while the one of f_2 is null.
  EXPECT_EQ(json["free_energies"]["df_l"][0].number(), 0.0);
  EXPECT_TRUE(json["free_energies"]["df_l"][1].is_null());
  const ProgramRun text = vorpel({"--data", (scratch / "two").string(), "--target-beta", "0.75"});
  EXPECT_EQ(text.err, few_visits("2 1 1") + warning);
  EXPECT_NE(text.out.find(", dA =  NaN\n"), std::string::npos) << text.out;
  // A row ending in 0.0000 would claim a vanishing error, so no line of the report may end like
  // that.
  EXPECT_EQ(text.out.find("0.0000\n"), std::string::npos) << text.out;

  // L = 1: f_1 = 0 by definition, reported as converged rather than as 1000 iterations that did not converge.
  std::vector<int> one(50, 1);
  write_run(scratch / "one", "1.0\n", one);
  const ProgramRun single = vorpel({"--data", (scratch / "one").string(), "--target-beta", "1", "--format", "json"});
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(single.err, few_visits("17 17 16"));
  const Json free_energies = parse_json(single.out)["free_energies"];
  EXPECT_TRUE(free_energies["converged"].boolean());
  // No iteration is made at all, and the solve still counts as converged, because there is nothing
  // to determine.
  EXPECT_EQ(free_energies["iterations"].number(), 0.0);
  EXPECT_EQ(bits(free_energies["f_l"][0].number()), bits(0.0));
  const ProgramRun report =
      vorpel({"--data", (scratch / "one").string(), "--target-beta", "1", "--estimator", "binned"});
  EXPECT_NE(report.out.find(" K =  1 , N =  50 , L =  1\n Computing energy bin statistical inefficiencies...\n "
                            "Computing dimensionless free energies...\n Converged: a single temperature has f_1 = 0 "
                            "exactly.\n f_l = \n 0.\n"),
            std::string::npos)
      << report.out;
  EXPECT_EQ(report.out.find("WARNING"), std::string::npos);
  // The binless solve has nothing to do either.
  const ProgramRun binless = vorpel({"--data", (scratch / "one").string(), "--target-beta", "1"});
  EXPECT_NE(binless.out.find(" K =  1 , N =  50 , L =  1\n Solving the binless multistate equations...\n Converged "
                             "(binless): the next Newton step changes no f_l by more than 0. after 0 iterations.\n "
                             "f_l = \n 0.\n"),
            std::string::npos)
      << binless.out;
  EXPECT_EQ(binless.out.find("WARNING"), std::string::npos);
}

TEST(CliRun, ProvidedFreeEnergiesBypassTheIteration) {
  Scratch scratch("provided");
  write_small(scratch / "data");
  // The values are separated by a comma here, which the reader accepts as well as blanks or line
  // ends.
  write_text(scratch / "f.dat", "0.0, -0.75\n");
  const ProgramRun run = vorpel({"--data", (scratch / "data").string(), "--free-energies", (scratch / "f.dat").string(),
                                 "--target-beta", "1", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json json = parse_json(run.out);
  EXPECT_TRUE(json["free_energies"]["provided"].boolean());
  EXPECT_EQ(json["free_energies"]["iterations"].number(), 0.0);
  // The free energy comes out with the bits that went in: a provided value is neither refined nor
  // shifted.
  EXPECT_EQ(bits(json["free_energies"]["f_l"][1].number()), bits(-0.75));
  const ProgramRun text =
      vorpel({"--data", (scratch / "data").string(), "--free-energies", (scratch / "f.dat").string()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find(" Reading free energies from " + (scratch / "f.dat").string() + "...\n"), std::string::npos);
  EXPECT_NE(text.out.find(" Bypassing computation of dimensionless free energies to use provided f_l.\n 0. -0.75\n"),
            std::string::npos);
}

TEST(CliRun, OutputReplacesAWholeFileAndLeavesNoTemporary) {
  Scratch scratch("replace");
  write_small(scratch / "data");
  // The old file is far longer than the new document. Overwriting it in place without cutting it
  // would leave a tail of x characters, and the strict parse below would fail on them.
  write_text(scratch / "out.json", std::string(100000, 'x'));
  const ProgramRun run =
      vorpel({"--data", (scratch / "data").string(), "--format", "json", "--output", (scratch / "out.json").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string written = read_text(scratch / "out.json");
  EXPECT_NO_THROW(parse_json(written));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.root())) ++entries;
  // Any further entry would be a temporary file that was not removed.
  EXPECT_EQ(entries, 2u);  // data/ and out.json
}

// ---- the full-results run on series long enough for the threads to share every stage's passes ----

// Every result (JSON: the run health with its discard search, a range of targets) and a bootstrap, on
// 60000 snapshots a walker: long enough that the inefficiencies' lag jobs share the threads pass by
// pass, and that replicates run several at once. The same bytes on 1 and 15 threads.
TEST(CliRun, FullResultsOfALongRunAreTheSameBytesOnOneAndFifteenThreads) {
  Scratch scratch("long");
  const fs::path data = scratch / "data";
  fs::create_directories(data);
  // The simulator creates the run in the test's own folder, with a fixed seed so that a failure
  // can be repeated. Four walkers with 60000 snapshots each give 240000 items.
  const ProgramRun simulated =
      run_program(VORPEL_SIMULATE_PATH,
                  {"--seed", "3", "--replicas", "4", "--snapshots", "60000", "--out", data.string()}, scratch.root());
  ASSERT_EQ(simulated.status, 0) << simulated.err;
  // The range gives the targets 1.4, 1.6 and 1.8, so the search for a heat-capacity peak is part
  // of the work, and eight replicates leave several for the threads to do at once.
  const std::vector<std::string> args = {"--data",      data.string(), "--target-beta", "1.4:1.8:0.2",
                                         "--bootstrap", "8",           "--format",      "json"};
  const auto on = [&](const char* threads) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--threads", threads});
    return vorpel(all);
  };
  const ProgramRun one = on("1");
  ASSERT_EQ(one.status, 0) << one.err;
  // Whole documents are compared as text, so every number in them has to be the same double
  // whichever way the work was divided.
  EXPECT_EQ(on("15").out, one.out);
}

// ---- a simulated K = L = 8, N = 5000 run, against the model's exact answers ----

TEST(CliRun, SimulatedRunEndToEndAgreesWithTheExactAnswers) {
  Scratch scratch("simulated");
  const fs::path data = scratch / "data";
  fs::create_directories(data);
  const ProgramRun simulated =
      run_program(VORPEL_SIMULATE_PATH,
                  {"--seed", "7", "--replicas", "8", "--snapshots", "5000", "--out", data.string()}, scratch.root());
  ASSERT_EQ(simulated.status, 0) << simulated.err;
  // The simulator writes the answers that follow from its model next to the data. They are
  // independent of the estimators, unlike the other tests, which compare the program with itself
  // or with the driver.
  const Json exact = parse_json(read_text(data / "exact.json"));

  // 300 K under the simulator's own kB.
  const std::string kb = textio::free_real(exact["boltzmann_kcal_per_mol_K"].number());
  const ProgramRun text = vorpel({"--data", data.string(), "--target-temperature", "300", "--kb", kb});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find(" K =  8 , N =  5000 , L =  8\n"), std::string::npos);
  const ProgramRun run =
      vorpel({"--data", data.string(), "--target-temperature", "300", "--kb", kb, "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json json = parse_json(run.out);
  EXPECT_EQ(json["sizes"]["K"].number(), 8.0);
  EXPECT_EQ(json["sizes"]["N"].number(), 5000.0);
  EXPECT_EQ(json["sizes"]["L"].number(), 8.0);
  EXPECT_EQ(json["sizes"]["state_bins"].number(), 36.0);
  EXPECT_TRUE(json["free_energies"]["converged"].boolean());

  // The text and the JSON of the same run carry the same numbers.
  const ReportNumbers report = numbers_of(text.out);
  ASSERT_EQ(report.blocks.size(), 1u);
  const Json& target = json["targets"][0];
  expect_same_value(target["expectation"]["A"], report.blocks[0].A, "A");
  expect_same_value(target["expectation"]["dA"], report.blocks[0].dA, "dA");
  // The loop runs over the values found in the report, and the same index in the JSON must exist,
  // or the checked access throws.
  for (std::size_t l = 0; l < report.f_l.size(); ++l) {
    expect_same_value(json["free_energies"]["f_l"][l], report.f_l[l], "f_l " + std::to_string(l + 1));
  }

  // Statistical estimates against exact values: within five standard errors (plus the binning bias
  // of the energies, which exact.json states as the binned answer).
  EXPECT_EQ(bits(target["target_beta"].number()), bits(exact["target_beta"].number()));
  const double A = target["expectation"]["A"].number();
  const double dA = target["expectation"]["dA"].number();
  EXPECT_GT(dA, 0.0);
  // The binned answer is the right reference where the energies are treated as binned; the
  // distance allowed is five of the program's own standard errors. An error estimate that came out
  // far too small would therefore fail here as readily as a wrong mean.
  EXPECT_LT(std::abs(A - exact["A_binned"].number()), 5.0 * dA) << "A = " << A << " +- " << dA;
  const JsonArray& f_l = json["free_energies"]["f_l"].array();
  for (std::size_t l = 0; l < f_l.size(); ++l) {
    // For the free energies of the ladder a fixed tolerance of 0.05 is used and not a multiple of
    // the estimated error, so the check also holds at the first temperature, where that error is
    // zero.
    EXPECT_LT(std::abs(f_l[l].number() - exact["f_l_binned"][l].number()), 0.05) << "l = " << l + 1;
  }
  const JsonArray& f_i = target["pmf"]["F_i"].array();
  const JsonArray& df_i = target["pmf"]["dF_i"].array();
  int compared = 0;
  for (std::size_t i = 0; i < f_i.size(); ++i) {
    // A bin without samples has no finite free energy, and one without an error has no scale to
    // judge the difference by, so both are passed over.
    if (f_i[i].is_null() || df_i[i].is_null()) continue;
    ++compared;
    EXPECT_LT(std::abs(f_i[i].number() - exact["pmf_binned"][i].number()), 5.0 * df_i[i].number())
        << "bin " << i + 1 << ": " << f_i[i].number() << " +- " << df_i[i].number();
  }
  // Skipping bins must not empty the comparison: at least 30 of the 36 have to be checked for the
  // test to mean something.
  EXPECT_GE(compared, 30);
}

}  // namespace
