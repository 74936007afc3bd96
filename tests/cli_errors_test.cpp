// Every user error of `vorpel` gives one line, exit status 2 and no output; outputs appear whole or
// not at all.

#include "cli_fixture.hpp"

namespace {

using namespace cli_test;
using cli_test::vorpel;  // the program, where a bare `vorpel` names it rather than the namespace

// ---- the bad-input matrix, through the binary ----

struct BadInput {
  // Shown by SCOPED_TRACE when a check fails. The cases share one loop, so the line number of a
  // failed check would not tell which of them broke.
  const char* name;
  std::vector<std::string> args;  // "{D}" is the data folder, "{S}" the scratch folder
  // Runs on freshly written data just before the program starts. It receives the data folder, and
  // a case that needs a file beside that folder reaches the scratch folder through
  // `data.parent_path()`.
  std::function<void(const fs::path& data)> spoil;
  // Compared for equality and not searched for a fragment, so a changed word or a second line
  // fails the case. The closing newline is left out here and added by the loop.
  std::string message;  // the whole of standard error, placeholders as in args
  // Extra environment entries in the form NAME=value. The empty default lets a case end after its
  // message, and it must stay the last field for that to work.
  std::vector<std::string> env = {};
};

// Fills the placeholders in arguments and expected messages alike, so both name the same real
// paths. With a scratch folder /tmp/x, "{D}/p.svg" becomes /tmp/x/data/p.svg and "{S}/link"
// becomes /tmp/x/link. Text without a placeholder comes back unchanged. The parameter is taken by
// value because it is edited in place.
std::string substitute(std::string text, const fs::path& scratch) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{D}", (scratch / "data").string()},
                                   std::pair<std::string, std::string>{"{S}", scratch.string()}}) {
    // The search starts again from the beginning after each replacement, so a text may hold a
    // placeholder several times, as the message about a LAMMPS log does. The loop ends because the
    // inserted path does not itself contain the placeholder.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// The helpers from here on do not touch a file when called. They return a closure that the loop
// runs later on the data folder of its case. The text is captured by value because the closure
// outlives the call; `name` is captured as a bare pointer, so it must be a string literal or
// something that lives as long.
auto replace_file(const char* name, std::string text) {
  return [name, text](const fs::path& data) { write_text(data / name, text); };
}
// Adds values without disturbing the later ones, which makes the count wrong but leaves each
// number readable. One extra energy turns 100 values into 101, which two replicas cannot share
// evenly. Two extra energies make 102, a valid 51 snapshots, so the error then falls on the
// temperature indices, which still number 100.
auto prepend(const char* name, std::string text) {
  // The old content is read in full while the argument is built, before the write starts, so
  // reading and writing the same file here is in order.
  return [name, text](const fs::path& data) { write_text(data / name, text + read_text(data / name)); };
}
// Overwrites the first values of a one-value-per-line file, keeping its length.
auto overwrite_head(const char* name, std::vector<std::string> values) {
  // The values stand for items counted from 1 in the messages: {"1", "2", "1", "3"} puts the 3 at
  // item 4. Because the number of values stays right, the length checks pass and the run gets as
  // far as judging the value itself.
  return [name, values](const fs::path& data) {
    std::vector<std::string> lines = lines_of(read_text(data / name));
    std::string text;
    // Lines past the end of `values` are copied as they were. The loop is bounded by the file's
    // own lines, so a list longer than the file would not lengthen it. The newline is put back
    // because the lines are held without it.
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i < values.size() ? values[i] : lines[i]) + "\n";
    write_text(data / name, text);
  };
}
auto remove_file(const char* name) {
  // A file that is already absent is no error for `fs::remove`; it returns false.
  return [name](const fs::path& data) { fs::remove(data / name); };
}
// For cases whose fault lies in the command line or in the paths, or where sound data only becomes
// wrong through an option, such as --replicas 3 for 100 energies.
const std::function<void(const fs::path&)> untouched = [](const fs::path&) {};
// Every index of a one-value-per-line file one less, as indices counted from 0 are.
auto counted_from_zero(const char* name) {
  // Temperature indices 1..2 become 0..1 and state indices 1..3 become 0..2. Both then hold a 0,
  // which the program refuses, and the expected message gives the range found as a hint. With
  // --state-bins 2 the hint is not expected: adding 1 to 0..2 would give 1..3, which does not fit
  // two bins.
  return [name](const fs::path& data) {
    std::string text;
    // `std::stoi` throws on a line that does not begin with a number, so this only suits integer
    // files with one value per line.
    for (const std::string& line : lines_of(read_text(data / name))) text += std::to_string(std::stoi(line) - 1) + "\n";
    write_text(data / name, text);
  };
}

// A complete command that succeeds on the data of write_small. A case that spoils a file and uses
// it unchanged therefore fails because of that file and not because of the options.
const std::vector<std::string> run_args = {"--data", "{D}", "--target-beta", "1.0"};

// What the layout errors say makes data fail, and the options for runs laid out differently.
const std::string layout_causes =
    ". A file with one row per replica (as numpy.savetxt writes a [K, N] array; the K replicas of snapshot 1 come "
    "first), a wrong --replicas, or files from different runs give this";
// Kept apart from the causes because one case ends differently: a run that already gives
// --walkers-per-temperature is not told to give it, only to consider --not-replica-exchange.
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

// Appends to a copy, so `run_args` stays the same for the other cases. It already names --data and
// --target-beta: a second --data would be refused as given twice, while a second --target-beta is
// accepted as an option and judged by its value, which the cases with bad target betas rely on.
std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> args = run_args;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Runs the program once for each row and holds it to the same contract: status 2, exactly the
// expected line on standard error, nothing on standard output and no output file. A new kind of
// user error needs only a new row, plus a line in the clean-up below if it leaves something in the
// scratch folder that could affect later cases.
TEST(CliErrors, EveryBadInputGivesOneLineStatusTwoAndNoOutput) {
  // Some rows depend on arithmetic. 1e400 is beyond the largest double, about 1.8e308. A
  // temperature of 1e-320 is a valid double, but 1/(kB T) is then about 5e322 and overflows. An
  // inverse temperature of 300 gives T = 1/(0.0019872 * 300) = 1.68 K, the number quoted in the
  // message. With --replicas 4 the 100 energies still divide, into 25 snapshots, so that run gets
  // past the count and fails on the repeated temperature.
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
         // The expected message begins with the folder holding no beta.dat, so the file has to go.
         // The log is then what turns a plain missing-file error into advice to import the run.
         fs::remove(data / "beta.dat");
         write_text(data / "log.lammps", "LAMMPS (2 Aug 2023)\n");
       },
       "vorpel: --data: \"{D}\" holds no beta.dat but a LAMMPS log (log.lammps): make a data folder of the run "
       "with vorpel import lammps --log {D}/log.lammps --out NEWDIR (see vorpel import --help), then give --data "
       "NEWDIR"},
      {"a GROMACS run's folder", run_args,
       [](const fs::path& data) {
         // As in the LAMMPS case, beta.dat must be missing. Here the log sits one folder down, so
         // the case also checks that subfolders are looked at and that the message gives the path
         // relative to the data folder, r0/md.log.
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
  // One scratch folder serves the whole table, so the loop has to undo what the case before it
  // did.
  Scratch scratch("errors");
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    // The data folder is rebuilt from nothing because the cases add files and folders to it as
    // well as change them. A leftover log.lammps or a.svg would otherwise be there for the next
    // case. Removing a path that does not exist is no error, so the first round needs no
    // exception.
    fs::remove_all(scratch / "data");
    fs::remove(scratch / "f.dat");
    fs::remove(scratch / "out.txt");
    fs::remove(scratch / "link");
    write_small(scratch / "data");
    // Must come after write_small, since most of the helpers edit or delete files that it writes,
    // and before the program is started.
    c.spoil(scratch / "data");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(substitute(a, scratch.root()));
    // Every case also asks for an output file (a later --output only makes some cases fail earlier).
    const bool names_output = std::find(args.begin(), args.end(), "--output") != args.end();
    // The option goes in front because the end of the line matters to some cases: with {"--data"}
    // the value must be missing at the very end. A case that names --output itself is left alone,
    // as its own output is what it tests.
    if (!names_output) args.insert(args.begin(), {"--output", (scratch / "out.txt").string()});
    // The second argument is the folder the program runs in, the third the environment entries of
    // the case.
    const ProgramRun run = vorpel(args, scratch.root(), c.env);
    EXPECT_EQ(run.status, 2);
    // Equality with one added newline is what proves the single line: a usage text, a warning or a
    // second error after the message would make the strings differ.
    EXPECT_EQ(run.err, substitute(c.message, scratch.root()) + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(scratch / "out.txt"));
    // This file and the tables folder below are outputs named by a few cases only. They are not
    // cleared between cases because no case may create them, so one that did would also fail the
    // cases after it.
    EXPECT_FALSE(fs::exists(scratch / "same.svg"));
    EXPECT_FALSE(fs::exists(scratch / "tables"));
    // No temporary file is left behind either.
    for (const auto& entry : fs::directory_iterator(scratch.root())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
  }
}

// The matrix shows that a failed run creates no output; this shows that it does not damage one
// that is already there. A program that emptied its output file on opening it would still return
// status 2 but fail the last check.
TEST(CliErrors, AFailedRunLeavesAnEarlierOutputUntouched) {
  Scratch scratch("keep");
  write_small(scratch / "data");
  write_text(scratch / "out.txt", "earlier\n");
  // This content is wrong twice over, with an x that is no integer and 3 values where 100 are
  // expected. Either is an error with status 2, so the test does not depend on which is found
  // first and does not look at the message.
  write_text(scratch / "data" / "psi_state.dat", "1 2 x\n");
  const ProgramRun run =
      vorpel({"--data", (scratch / "data").string(), "--target-beta", "1", "--output", (scratch / "out.txt").string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(read_text(scratch / "out.txt"), "earlier\n");
}

// ---- where the outputs go ----

void expect_no_temporary(const fs::path& folder) {
  // Walks the subfolders too, because outputs may be written below the scratch folder, as in the
  // test of links. It belongs after the program has ended, since a run in progress may well have a
  // temporary file.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// Outputs stand or fall together: if one of them cannot be written, the others must keep their
// earlier content even though they could have been written. Each case breaks one destination and
// then looks at both ordinary files.
TEST(CliOutputs, WriteErrorsAreFailuresAndReplaceNothing) {
  Scratch scratch("write-errors");
  write_small(scratch / "data");
  const std::string data = (scratch / "data").string();
  const std::string plot = (scratch / "plot.svg").string();
  const std::string out = (scratch / "out.txt").string();
  // Devices are reached through links in the scratch folder, never named: a program that replaced what
  // it was given would replace a link, not the machine's /dev/full.
  const std::string full = (scratch / "full").string();
  // /dev/full accepts being opened but refuses data with "No space left on device". The failure
  // therefore comes at the writing stage, later than a missing folder would show.
  fs::create_symlink("/dev/full", full);
  const struct {
    const char* name;
    std::vector<std::string> args;
    // The path that the program's standard output is connected to. It is empty in the cases where
    // standard output is not what fails.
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
  // The first case fails on the report while the plot is writable, the third fails on the plot
  // while the report is writable. Together they show that neither order of writing lets a
  // half-finished set of outputs through.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written again for each case, so a case that replaced one does not make the
    // next one fail as well.
    write_text(plot, "earlier plot\n");
    write_text(out, "earlier report\n");
    const ProgramRun run = vorpel(c.args, scratch.root(), {}, c.stdout_to);
    // A failed write gives the same status as a user error, and so does a failed --help.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_text(plot), "earlier plot\n");
    EXPECT_EQ(read_text(out), "earlier report\n");
    expect_no_temporary(scratch.root());
  }
}

// The reader of standard output has gone away, as when a report is piped into a program that stops
// early. How the run ends depends on SIGPIPE, which a child process inherits as ignored if its
// parent ignored it, so both settings are tried.
TEST(CliOutputs, AClosedPipeEndsTheRunQuietlyAndReplacesNothing) {
  Scratch scratch("closed-pipe");
  write_small(scratch / "data");
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE at its default");
    // This helper is used because the result must be the raw wait status: a plain exit code could
    // not tell a program killed by a signal from one that returned a number.
    const vorpel_test::ClosedPipeRun run = vorpel_test::run_into_closed_pipe(
        VORPEL_CLI_PATH,
        {"--data", (scratch / "data").string(), "--no-state-index", "--target-beta", "1", "--plot", "plot.svg"},
        scratch.root(), ignored);
    // With SIGPIPE ignored the write fails with an error that the program sees, and it exits with
    // status 2. At the default setting the signal ends the process during the write, so there is
    // no exit status at all, only the signal number.
    if (ignored) {
      EXPECT_TRUE(WIFEXITED(run.raw_status) && WEXITSTATUS(run.raw_status) == 2) << run.raw_status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(run.raw_status) && WTERMSIG(run.raw_status) == SIGPIPE) << run.raw_status;
    }
    // Unlike a full device, a closed pipe gives no message in either setting.
    EXPECT_EQ(run.err, "");
    // The plot could have been written without trouble, so its absence shows that it is not put in
    // place before the report has gone out. The name is relative and lands in the scratch folder,
    // which is where the program was started.
    EXPECT_FALSE(fs::exists(scratch / "plot.svg"));
    expect_no_temporary(scratch.root());
  }
}

// Replacing a file by renaming a new one over it keeps outputs whole, but would turn a link,
// device or FIFO into an ordinary file. Each part gives the program one such path and checks two
// things: the report arrived at the far end, and the path is still what it was.
TEST(CliOutputs, LinksAreWrittenThroughAndSpecialFilesInto) {
  Scratch scratch("links");
  write_small(scratch / "data");
  const std::vector<std::string> run = {"--data", (scratch / "data").string(), "--target-beta", "1"};
  // Copies the base command on each call, so the runs below differ only in where the report goes.
  const auto with_output = [&](const std::string& output) {
    std::vector<std::string> args = run;
    args.insert(args.end(), {"--output", output});
    return args;
  };
  // The report on standard output is the reference that the other destinations are compared with.
  // This needs the same data to give the same report each time, wherever it is sent. A failure
  // here stops the test, because the later comparisons would then mean nothing.
  const ProgramRun plain = vorpel(run);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string report = plain.out;

  // A link to a file: the file gets the report and keeps its permissions; the link stays.
  const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
  write_text(scratch / "real.txt", "earlier\n");
  fs::permissions(scratch / "real.txt", owner_only);
  // A relative link target is resolved from the folder of the link, so this points to real.txt in
  // the scratch folder. The program is also started there, since it is given just "link.txt".
  fs::create_symlink("real.txt", scratch / "link.txt");
  EXPECT_EQ(vorpel(with_output("link.txt"), scratch.root()).status, 0);
  // The next three checks separate the possible mistakes: the link itself was replaced, the report
  // went elsewhere, or the file was replaced by one with fresh permissions.
  EXPECT_TRUE(fs::is_symlink(scratch / "link.txt"));
  EXPECT_EQ(read_text(scratch / "real.txt"), report);
  EXPECT_EQ(fs::status(scratch / "real.txt").permissions(), owner_only);

  // A link whose target does not exist yet: the target is created.
  fs::create_directories(scratch / "sub");
  // Only the file is missing; its folder has just been made. The new file must appear in sub, so
  // its place has to be worked out from the link's target and not from the link's own name.
  fs::create_symlink("sub/new.txt", scratch / "dangling");
  EXPECT_EQ(vorpel(with_output("dangling"), scratch.root()).status, 0);
  EXPECT_TRUE(fs::is_symlink(scratch / "dangling"));
  EXPECT_EQ(read_text(scratch / "sub" / "new.txt"), report);

  // "-" is standard output; a link to /proc/self/fd/1 (what /dev/stdout is; the machine's own is not
  // named, see below) writes into whatever standard output is, here a file opened for appending, which
  // keeps its earlier line.
  EXPECT_EQ(vorpel(with_output("-")).out, report);
  // /proc/self refers to whichever process looks at it, so when the program opens this link it
  // reaches its own standard output and not that of the test.
  fs::create_symlink("/proc/self/fd/1", scratch / "stdout");
  // Written beforehand so that there is an earlier line to lose. The run gets O_APPEND without
  // O_TRUNC, so the expected content is that line followed by the report; a replaced or emptied
  // file would hold the report alone.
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
  // What is written to /dev/null cannot be read back, so the status and the surviving link are
  // what can be checked here.
  EXPECT_EQ(vorpel(with_output("null"), scratch.root()).status, 0);
  EXPECT_TRUE(fs::is_symlink(scratch / "null"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // The FIFO's read end is open before the run, so the report (far less than a pipe holds) waits in it;
  // a run that replaced the FIFO would leave it empty rather than hang the test.
  const fs::path fifo = scratch / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer, and the program that is to write has not
  // been started yet. With it the call returns at once, and the program then finds a reader and
  // can open the other end without waiting.
  const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(read_end, 0);
  // The full path is given because this call does not name a folder to run in.
  const ProgramRun into_fifo = vorpel(with_output(fifo.string()));
  std::string from_fifo;
  char buffer[4096];
  // The program has ended by now, so its end of the FIFO is closed: once the waiting data is used
  // up, `read` returns 0 and the loop stops. An error, which gives -1, stops it too. A report
  // longer than the buffer is put together from several reads.
  for (ssize_t got; (got = ::read(read_end, buffer, sizeof buffer)) > 0;)
    from_fifo.append(buffer, static_cast<std::size_t>(got));
  ::close(read_end);
  // The status is checked only after the descriptor is closed, and the program's error text is
  // printed with a failure to explain an empty FIFO.
  EXPECT_EQ(into_fifo.status, 0) << into_fifo.err;
  EXPECT_EQ(from_fifo, report);
  EXPECT_TRUE(fs::is_fifo(fifo));
  // One scan at the end covers all the runs above, including the one that wrote into the sub
  // folder.
  expect_no_temporary(scratch.root());
}

}  // namespace
