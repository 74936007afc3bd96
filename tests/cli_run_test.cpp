// Runs of `vorpel` on data of many shapes: sizes, targets, discards, bootstraps, warnings, threads,
// and a simulated run against its exact answers.

#include "cli_fixture.hpp"

namespace {

using namespace cli_test;
using cli_test::vorpel;  // the program, where a bare `vorpel` names it rather than the namespace

// Two temperatures whose energies do not overlap: the run's health warns in the report, on standard
// error and in the JSON, with the overlap 0.
TEST(CliRun, PoorOverlapOfNeighbouringTemperaturesIsAWarning) {
  Scratch scratch("overlap");
  write_small(scratch / "data");
  const std::vector<std::string> temps = lines_of(read_text(scratch / "data" / "temp_index.dat"));
  const std::vector<std::string> energies = lines_of(read_text(scratch / "data" / "energies.dat"));
  std::string apart;
  for (std::size_t j = 0; j < energies.size(); ++j) {
    apart += std::to_string(report_real(energies[j]) + (temps[j] == "2" ? 100.0 : 0.0)) + "\n";
  }
  write_text(scratch / "data" / "energies.dat", apart);
  const ProgramRun json_run = vorpel({"--data", (scratch / "data").string(), "--target-beta", "1", "--format", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const std::string message =
      "the energy distributions of temperatures 1 and 2 overlap by 0, below 0.25: exchanges between them are rare "
      "and their free-energy difference rests on few samples (a temperature between them would help)";
  EXPECT_NE(json_run.err.find("vorpel: warning: " + message + "\n"), std::string::npos) << json_run.err;
  const Json json = parse_json(json_run.out);
  EXPECT_EQ(json["diagnostics"]["overlap"].array()[0].number(), 0.0);
  bool listed = false;
  for (const Json& w : json["warnings"].array()) listed = listed || w.string() == message;
  EXPECT_TRUE(listed);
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
  for (int j = 0; j < 100; ++j) states += (j == 37 ? "3" : std::to_string(1 + (j / 6) % 2)) + "\n";
  write_text(scratch / "data" / "psi_state.dat", states);
  const ProgramRun json_run =
      vorpel({"--data", (scratch / "data").string(), "--target-beta", "1,0.7", "--format", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const Json json = parse_json(json_run.out);
  const JsonArray& visits = json["pmf_bins"]["effective_visits"].array();
  ASSERT_EQ(visits.size(), 3u);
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
  ASSERT_EQ(json["warnings"].array().size(), 1u);
  EXPECT_EQ(json["warnings"][0].string(),
            "state bins 1 2 3 were entered fewer than 50 times over all walkers (separate visits: 18 16 1" +
                std::string(few_visits_tail));
  const Json& pmf = json["targets"].array()[0]["pmf"];
  const JsonArray& f = pmf["F_i"].array();
  const JsonArray& df = pmf["dF_i"].array();
  const JsonArray& rel = pmf["dF_i_lowest"].array();
  const JsonArray& floor = pmf["dF_i_floor"].array();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(df[i].number(), floor[i].number());  // few visits: never below what they allow
    if (f[i].number() == 0.0) {
      EXPECT_EQ(rel[i].number(), 0.0);
      EXPECT_GT(df[i].number(), 0.0);  // the lowest bin: 0 +- something on the normalised scale
    } else {
      EXPECT_GT(rel[i].number(), df[i].number());
    }
  }
  // The one visit of bin 3 at beta = 1 has weight alone: dF_3 is at least 1/(beta sqrt(1)), its count's own spread.
  EXPECT_GE(df[2].number(), 1.0);
  // A fourth bin never entered is not flagged: its F is +Inf, with no error to distrust.
  const ProgramRun four =
      vorpel({"--data", (scratch / "data").string(), "--target-beta", "1", "--state-bins", "4", "--format", "json"});
  ASSERT_EQ(four.status, 0) << four.err;
  const Json four_json = parse_json(four.out);
  EXPECT_EQ(four_json["pmf_bins"]["separate_visits"][3].number(), 0.0);
  EXPECT_EQ(four_json["pmf_bins"]["flagged"].array().size(), 3u);

  // Bootstrap replicates that leave bin 3 empty put it infinitely high: the spread of those that visit
  // it is reported, as a lower bound, not NaN.
  const ProgramRun boot =
      vorpel({"--data", (scratch / "data").string(), "--target-beta", "1", "--bootstrap", "20", "--format", "json"});
  ASSERT_EQ(boot.status, 0) << boot.err;
  const Json boot_json = parse_json(boot.out);
  const Json& replicates = boot_json["targets"][0]["bootstrap"]["pmf"];
  EXPECT_FALSE(replicates["dF_i_lower_bound"][0].boolean());
  EXPECT_TRUE(replicates["dF_i_lower_bound"][2].boolean());
  EXPECT_FALSE(replicates["dF_i"][2].is_null());
  // ... and, the bin being flagged, raised to the floor of its one visit like the analytic error.
  EXPECT_GE(replicates["dF_i"][2].number(), boot_json["targets"][0]["pmf"]["dF_i_floor"][2].number());
  // The report's health section names the flagged bins alone: not bin 4, never entered.
  const ProgramRun text =
      vorpel({"--data", (scratch / "data").string(), "--target-beta", "1,0.7", "--state-bins", "4"});
  EXPECT_NE(text.out.find(" WARNING: state bins entered fewer than 50 times (separate visits): 1 2 3\n"),
            std::string::npos)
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
    const std::size_t drop = std::string(name) == "beta.dat" ? 0 : 2 * 10;  // K = 2 values per snapshot
    for (std::size_t i = drop; i < lines.size(); ++i) kept += lines[i] + "\n";
    write_text(scratch / "tail" / name, kept);
  }
  const std::vector<std::string> common = {"--target-beta", "1.0,0.7", "--format", "json"};
  std::vector<std::string> args = {"--data", (scratch / "data").string(), "--discard", "10"};
  args.insert(args.end(), common.begin(), common.end());
  std::vector<std::string> tail_args = {"--data", (scratch / "tail").string()};
  tail_args.insert(tail_args.end(), common.begin(), common.end());
  const ProgramRun dropped = vorpel(args);
  const ProgramRun tail = vorpel(tail_args);
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  ASSERT_EQ(tail.status, 0) << tail.err;
  const Json a = parse_json(dropped.out);
  const Json b = parse_json(tail.out);
  EXPECT_EQ(a["sizes"]["N"].number(), 40.0);
  EXPECT_EQ(a["diagnostics"]["discarded"].number(), 10.0);
  for (std::size_t l = 0; l < 2; ++l) {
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
  const double suggested = chosen["diagnostics"]["suggested_discard"].number();
  EXPECT_EQ(chosen["diagnostics"]["discarded"].number(), suggested);
  EXPECT_EQ(chosen["sizes"]["N"].number(), 50.0 - suggested);
  const ProgramRun automatic_text = vorpel({"--data", (scratch / "data").string(), "--discard", "auto"});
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
    const ProgramRun run = vorpel({"--data", (scratch / "data").string(), "--discard=" + r.value});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, r.message);
    EXPECT_EQ(run.out, "");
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
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = args;
    all.insert(all.end(), extra.begin(), extra.end());
    return vorpel(all);
  };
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
    EXPECT_NE(svg.find(title), std::string::npos) << title;
  }

  // Without --bootstrap: the peak without errors, and null bootstrap objects.
  const ProgramRun plain =
      vorpel({"--data", (scratch / "data").string(), "--target-beta", "0.5:1:0.25", "--format", "json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Json p = parse_json(plain.out);
  EXPECT_TRUE(p["bootstrap"].is_null());
  EXPECT_TRUE(p["targets"].array()[0]["bootstrap"].is_null());
  EXPECT_TRUE(p["ranges"].array()[0]["bootstrap"].is_null());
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
  EXPECT_EQ(text.out.find("Computing expectation"), std::string::npos);
  EXPECT_EQ(text.out.find("mean force..."), std::string::npos);

  const ProgramRun json_run = vorpel({"--data", (scratch / "data").string(), "--format", "json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const Json json = parse_json(json_run.out);
  EXPECT_TRUE(json["inputs"]["state_index"].is_null());
  EXPECT_TRUE(json["sizes"]["state_bins"].is_null());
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
  EXPECT_EQ(read_text(tables / "pmf.csv"),
            "target,target_beta,temperature,bin,coordinate,F_i,dF_i,dF_i_lowest,visits,few_visits,dF_i_bootstrap,"
            "dF_i_lowest_bootstrap\n");
  EXPECT_EQ(parse_csv(read_text(tables / "heat_capacity_peaks.csv")).rows.size(), 0u);
  const CsvTableRead targets = parse_csv(read_text(tables / "targets.csv"));
  ASSERT_EQ(targets.rows.size(), 2u);
  for (const auto& row : targets.rows) {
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
  const auto block = [&](const std::string& report) {
    const std::size_t from = report.find(head);
    return report.substr(from, report.find(tail) - from);
  };
  // One target given as a beta is the driver's report; two also state the units, first.
  const std::string units = " Energies in kcal/mol, kB =  0.0019872042586408316 kcal/(mol K)\n";
  const std::string both_out = without_thermo(both.out);
  EXPECT_EQ(both_out.substr(0, both_out.find(" Target beta")), units + first.out.substr(0, first.out.find(head)));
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
    std::vector<std::string> warnings;
    std::vector<bool> extrapolated;
  } cases[] = {
      {"walker data inside the sampled range", {"--target-beta", "0.5,1"}, false, {}, {false, false}},
      // A tenth of the spacing (0.5) past either end is flagged but not worth a warning.
      {"targets just beyond the ends", {"--target-beta", "1.04,0.46"}, false, {}, {true, true}},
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
    write_small(scratch / "data");
    write_well_visited_states(scratch / "data");
    if (c.sorted_data) {
      std::string temps;
      for (int n = 0; n < 50; ++n) temps += "1\n2\n";
      write_text(scratch / "data" / "temp_index.dat", temps);
    }
    std::vector<std::string> args = {"--data", data, "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = vorpel(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string err;
    for (const std::string& warning : c.warnings) err += "vorpel: warning: " + warning + "\n";
    EXPECT_EQ(run.err, err);
    const Json json = parse_json(run.out);
    ASSERT_EQ(json["warnings"].array().size(), c.warnings.size());
    for (std::size_t w = 0; w < c.warnings.size(); ++w) EXPECT_EQ(json["warnings"][w].string(), c.warnings[w]);
    ASSERT_EQ(json["targets"].array().size(), c.extrapolated.size());
    for (std::size_t t = 0; t < c.extrapolated.size(); ++t) {
      EXPECT_EQ(json["targets"][t]["extrapolated"].boolean(), c.extrapolated[t]) << "target " << t;
    }
    if (c.sorted_data) {  // no walker goes round the ladder: the report says why it has no round-trip time
      const ProgramRun text = vorpel({"--data", data, "--target-beta", "0.75,0.8"});
      EXPECT_NE(text.out.find(" Mean round-trip time (snapshots between completed trips) =  NaN (no walker "
                              "completed two round trips)\n"),
                std::string::npos)
          << text.out;
    }
  }
}

// A copy of the bundled run in `dir` whose energies `change(line, field, value)` rewrites (line: the
// 1-based snapshot, field: the 1-based walker).
void write_bundled_changed(const fs::path& dir, const std::function<double(int, int, double)>& change) {
  fs::create_directories(dir);
  for (const char* name : {"beta.dat", "temp_index.dat", "psi_state.dat", "end-to-end-dist.dat"}) {
    fs::copy_file(bundled / name, dir / name, fs::copy_options::overwrite_existing);
  }
  const std::vector<std::string> lines = lines_of(read_text(bundled / "energies.dat"));
  std::string out;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::vector<std::string> values = words_of(lines[n]);
    for (std::size_t k = 0; k < values.size(); ++k) {
      const double value = change(static_cast<int>(n + 1), static_cast<int>(k + 1), report_real(values[k]));
      char buffer[32];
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
  write_bundled_changed(data, [](int n, int k, double u) { return n == 5000 && k == 3 ? 1000.0 : u; });
  const std::string named =
      "energy 1000 of walker 3 at snapshot 5000 (item 49993 of " + (data / "energies.dat").string();
  const ProgramRun clean = vorpel({"--data", bundled.string(), "--target-beta", "1.6", "--format", "json"});
  const ProgramRun run = vorpel({"--data", data.string(), "--target-beta", "1.6", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json with = parse_json(run.out);
  const Json without = parse_json(clean.out);
  EXPECT_EQ(with["estimator"].string(), "binless");
  EXPECT_NE(run.err.find("vorpel: warning: 1 energy lies far outside the distribution of its temperature"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
  const JsonArray& df_l = without["free_energies"]["df_l"].array();
  ASSERT_EQ(df_l.size(), 10u);
  for (std::size_t l = 1; l < df_l.size(); ++l) {
    EXPECT_NEAR(with["free_energies"]["f_l"][l].number(), without["free_energies"]["f_l"][l].number(),
                0.2 * df_l[l].number())
        << "f_l " << l + 1;
  }

  const ProgramRun binned = vorpel({"--data", data.string(), "--target-beta", "1.6", "--estimator", "binned"});
  EXPECT_EQ(binned.status, 2);
  EXPECT_NE(binned.err.find("has 1 energy far outside the distribution of its temperature: " + named.substr(0, 45)),
            std::string::npos)
      << binned.err;
  EXPECT_NE(binned.err.find("use the binless estimator (the default, which leaves them out), or give --allow-outliers"),
            std::string::npos);
  // What each run did with it, in the warning and in the JSON's count.
  const ProgramRun kept =
      vorpel({"--data", data.string(), "--target-beta", "1.6", "--format", "json", "--keep-outliers"});
  const ProgramRun allowed = vorpel({"--data", data.string(), "--target-beta", "1.6", "--estimator", "binned",
                                     "--allow-outliers", "--format", "json"});
  const struct {
    const ProgramRun& run;
    const char* says;
    double left_out;
  } uses[] = {
      {run, ". It is left out of the binless estimate (weight 0 in every result", 1},
      {kept, ". It is kept (--keep-outliers): the binless equations give an energy below every other, whatever", 0},
      {allowed, ". It is kept (--allow-outliers): the binned estimator squeezes", 0}};
  for (const auto& use : uses) {
    SCOPED_TRACE(use.says);
    ASSERT_EQ(use.run.status, 0) << use.run.err;
    EXPECT_NE(use.run.err.find(named), std::string::npos) << use.run.err;
    EXPECT_NE(use.run.err.find(use.says), std::string::npos) << use.run.err;
    const Json doc = parse_json(use.run.out);
    EXPECT_EQ(doc["outliers"]["found"].number(), 1.0);
    EXPECT_EQ(doc["outliers"]["left_out"].number(), use.left_out);
    EXPECT_NE(doc["warnings"][0].string().find(use.says), std::string::npos);
  }
  EXPECT_EQ(without["outliers"]["found"].number(), 0.0);
  EXPECT_EQ(without["outliers"]["left_out"].number(), 0.0);
}

// The outlier check looks at the run as given, the analysis at what the discard leaves: an energy far
// below the rest after the discard is still left out (it would move <U> at the coldest temperature by
// 1/N_1 of its distance), and one inside the discarded snapshots is gone with them, leaving the clean
// run's numbers exactly.
TEST(CliRun, AnOutlierIsLeftOutOnEitherSideOfTheDiscard) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  Scratch scratch("outlier-discard");
  const std::vector<std::string> args{"--target-beta", "1.6769721375692996", "--discard", "100", "--format", "json"};
  const auto run_on = [&](const fs::path& data) {
    std::vector<std::string> all{"--data", data.string()};
    all.insert(all.end(), args.begin(), args.end());
    const ProgramRun run = vorpel(all);
    EXPECT_EQ(run.status, 0) << run.err;
    return parse_json(run.out);
  };
  const Json clean = run_on(bundled);
  for (const int snapshot : {5000, 50}) {
    SCOPED_TRACE(snapshot);
    const fs::path data = scratch / std::to_string(snapshot);
    write_bundled_changed(data, [snapshot](int n, int k, double u) { return n == snapshot && k == 3 ? -1000.0 : u; });
    const Json with = run_on(data);
    EXPECT_EQ(with["outliers"]["left_out"].number(), 1.0);
    const Json at = with["targets"][0];
    const Json at_clean = clean["targets"][0];
    for (const char* what : {"energy", "heat_capacity"}) {
      const char* value = std::string(what) == "energy" ? "mean" : "value";
      const double error = at_clean[what]["error"].number();
      if (snapshot > 100) {
        EXPECT_NEAR(at[what][value].number(), at_clean[what][value].number(), 0.05 * error) << what;
      } else {
        EXPECT_EQ(at[what][value].number(), at_clean[what][value].number()) << what;
        EXPECT_EQ(at[what]["error"].number(), error) << what;
      }
    }
  }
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
    const fs::path data = scratch / c.file;
    fs::create_directories(data);
    for (const char* name : {"beta.dat", "energies.dat", "temp_index.dat", "psi_state.dat", "end-to-end-dist.dat"}) {
      fs::copy_file(bundled / name, data / name, fs::copy_options::overwrite_existing);
    }
    // Snapshot n's line holds its K walkers; one row per replica holds walker k's N snapshots.
    const std::vector<std::string> lines = lines_of(read_text(bundled / c.file));
    std::vector<std::vector<std::string>> rows(words_of(lines[0]).size());
    for (const std::string& line : lines) {
      const std::vector<std::string> words = words_of(line);
      for (std::size_t k = 0; k < rows.size(); ++k) rows[k].push_back(words[k]);
    }
    std::string text;
    for (const std::vector<std::string>& row : rows) {
      for (std::size_t n = 0; n < row.size(); ++n) text += (n == 0 ? "" : " ") + row[n];
      text += "\n";
    }
    write_text(data / c.file, text);
    const ProgramRun run =
        vorpel({"--data", data.string(), "--target-beta", "1.6", "--state-bins", "36", "--format", "json"});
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
  const auto kilojoules = [](int, int, double u) { return u * 4.184; };
  const fs::path kj = scratch / "kj";  // energies and inverse temperatures in kJ/mol and mol/kJ
  write_bundled_changed(kj, kilojoules);
  std::string beta_kj;
  for (const std::string& line : lines_of(read_text(bundled / "beta.dat"))) {
    char buffer[32];
    beta_kj.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, report_real(line) / 4.184).ptr);
    beta_kj += "\n";
  }
  write_text(kj / "beta.dat", beta_kj);
  const fs::path mixed = scratch / "mixed";  // kJ/mol energies, the ladder still in mol/kcal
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
        "1255.519088 to 3348.0509 K (betas 0.1503022350832905 to 0.4008059602221079): its results "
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
    EXPECT_EQ(parse_json(run.out)["warnings"].array().size(), c.warnings.size());
  }

  // --temperatures: the kelvin ladder converted with kB; here the bundled betas to the last bit.
  Scratch small("temperatures");
  write_small(small / "data");
  write_text(small / "T.dat", "1\n2\n");
  const ProgramRun betas = vorpel({"--data", (small / "data").string(), "--target-beta", "0.75", "--format", "json"});
  const ProgramRun kelvin = vorpel({"--data", (small / "data").string(), "--temperatures", (small / "T.dat").string(),
                                    "--units", "kT", "--target-beta", "0.75", "--format", "json"});
  ASSERT_EQ(kelvin.status, 0) << kelvin.err;
  const Json a = parse_json(betas.out);
  const Json b = parse_json(kelvin.out);
  for (std::size_t l = 0; l < 2; ++l) {
    EXPECT_EQ(bits(a["beta_l"][l].number()), bits(b["beta_l"][l].number()));
    EXPECT_EQ(bits(a["free_energies"]["f_l"][l].number()), bits(b["free_energies"]["f_l"][l].number()));
  }
  const ProgramRun text = vorpel({"--data", (small / "data").string(), "--temperatures", (small / "T.dat").string(),
                                  "--units", "kT", "--target-beta", "0.75"});
  EXPECT_NE(text.out.find(" Reading temperatures from " + (small / "T.dat").string() + "...\n"), std::string::npos);
  // Meant as inverse temperatures: accepted.
  write_text(small / "data" / "beta.dat", "300\n600\n");
  const ProgramRun accepted =
      vorpel({"--data", (small / "data").string(), "--accept-betas", "--target-beta", "400", "--format", "json"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
}

// A run of `temps.size() / K` snapshots of K replicas at the inverse temperatures `beta`, its other files
// made up around the temperature indices.
void write_run(const fs::path& dir, const std::string& beta, const std::vector<int>& temps) {
  fs::create_directories(dir);
  std::string energies, states, observable;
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
  EXPECT_EQ(json_run.err, few_visits("2 1 1") + warning);
  const Json json = parse_json(json_run.out);
  EXPECT_TRUE(json["targets"][0]["expectation"]["dA"].is_null());
  EXPECT_FALSE(json["targets"][0]["expectation"]["A"].is_null());
  for (const Json& df : json["targets"][0]["pmf"]["dF_i"].array()) EXPECT_TRUE(df.is_null());
  for (const char* result : {"energy", "heat_capacity", "free_energy"}) {
    EXPECT_TRUE(json["targets"][0][result]["error"].is_null()) << result;
  }
  EXPECT_EQ(json["free_energies"]["df_l"][0].number(), 0.0);
  EXPECT_TRUE(json["free_energies"]["df_l"][1].is_null());
  const ProgramRun text = vorpel({"--data", (scratch / "two").string(), "--target-beta", "0.75"});
  EXPECT_EQ(text.err, few_visits("2 1 1") + warning);
  EXPECT_NE(text.out.find(", dA =  NaN\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("0.0000\n"), std::string::npos) << text.out;

  // L = 1: f_1 = 0 by definition, reported as converged rather than as 1000 iterations that did not converge.
  std::vector<int> one(50, 1);
  write_run(scratch / "one", "1.0\n", one);
  const ProgramRun single = vorpel({"--data", (scratch / "one").string(), "--target-beta", "1", "--format", "json"});
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(single.err, few_visits("17 17 16"));
  const Json free_energies = parse_json(single.out)["free_energies"];
  EXPECT_TRUE(free_energies["converged"].boolean());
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
  write_text(scratch / "f.dat", "0.0, -0.75\n");
  const ProgramRun run = vorpel({"--data", (scratch / "data").string(), "--free-energies", (scratch / "f.dat").string(),
                                 "--target-beta", "1", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json json = parse_json(run.out);
  EXPECT_TRUE(json["free_energies"]["provided"].boolean());
  EXPECT_EQ(json["free_energies"]["iterations"].number(), 0.0);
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
  write_text(scratch / "out.json", std::string(100000, 'x'));
  const ProgramRun run =
      vorpel({"--data", (scratch / "data").string(), "--format", "json", "--output", (scratch / "out.json").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string written = read_text(scratch / "out.json");
  EXPECT_NO_THROW(parse_json(written));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.root())) ++entries;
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
  const ProgramRun simulated =
      run_program(VORPEL_SIMULATE_PATH,
                  {"--seed", "3", "--replicas", "4", "--snapshots", "60000", "--out", data.string()}, scratch.root());
  ASSERT_EQ(simulated.status, 0) << simulated.err;
  const std::vector<std::string> args = {"--data",      data.string(), "--target-beta", "1.4:1.8:0.2",
                                         "--bootstrap", "8",           "--format",      "json"};
  const auto on = [&](const char* threads) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--threads", threads});
    return vorpel(all);
  };
  const ProgramRun one = on("1");
  ASSERT_EQ(one.status, 0) << one.err;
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
  for (std::size_t l = 0; l < report.f_l.size(); ++l) {
    expect_same_value(json["free_energies"]["f_l"][l], report.f_l[l], "f_l " + std::to_string(l + 1));
  }

  // Statistical estimates against exact values: within five standard errors (plus the binning bias
  // of the energies, which exact.json states as the binned answer).
  EXPECT_EQ(bits(target["target_beta"].number()), bits(exact["target_beta"].number()));
  const double A = target["expectation"]["A"].number();
  const double dA = target["expectation"]["dA"].number();
  EXPECT_GT(dA, 0.0);
  EXPECT_LT(std::abs(A - exact["A_binned"].number()), 5.0 * dA) << "A = " << A << " +- " << dA;
  const JsonArray& f_l = json["free_energies"]["f_l"].array();
  for (std::size_t l = 0; l < f_l.size(); ++l) {
    EXPECT_LT(std::abs(f_l[l].number() - exact["f_l_binned"][l].number()), 0.05) << "l = " << l + 1;
  }
  const JsonArray& f_i = target["pmf"]["F_i"].array();
  const JsonArray& df_i = target["pmf"]["dF_i"].array();
  int compared = 0;
  for (std::size_t i = 0; i < f_i.size(); ++i) {
    if (f_i[i].is_null() || df_i[i].is_null()) continue;
    ++compared;
    EXPECT_LT(std::abs(f_i[i].number() - exact["pmf_binned"][i].number()), 5.0 * df_i[i].number())
        << "bin " << i + 1 << ": " << f_i[i].number() << " +- " << df_i[i].number();
  }
  EXPECT_GE(compared, 30);
}

}  // namespace
