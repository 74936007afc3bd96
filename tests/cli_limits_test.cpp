// Sizes that decide what a run allocates are bounded before anything is allocated, with the figures:
// state bins (from the command line or run.json) against K*N and the memory they need, targets
// counted after their ranges are expanded, bootstrap replicates, walkers per temperature times L.
// And the smaller hostile inputs: a path that is no UTF-8 in the JSON, a run of one snapshot.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program_run.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using vorpel_test::ProgramRun;
using vorpel_test::run_program;
using vorpel_test::Scratch;

const std::string bundled = VORPEL_TESTDATA_DIR "/by-replica";

ProgramRun vorpel(std::vector<std::string> args, const fs::path& cwd = fs::temp_directory_path()) {
  return run_program(VORPEL_CLI_PATH, args, cwd);
}

TEST(CliLimits, SizesAreBoundedBeforeAnythingIsAllocated) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--state-bins", "2000000000"},
       "vorpel: --state-bins: 2000000000 state bins are more than the K*N = 100000 snapshots can fill: every bin "
       "beyond them stays empty\n"},
      {{"--walkers-per-temperature", "2147483647", "--replicas", "10"}, ""},  // K given: W only checks the layout
      {{"--walkers-per-temperature", "2147483647"},
       "vorpel: --walkers-per-temperature: 2147483647 walkers at each of the L = 10 temperatures make K = "
       "21474836470 replicas, more than 2147483647\n"},
      {{"--target-beta", "1:2:0.00002,1:2:0.00002,1:2:0.00002"},
       "vorpel: --target-beta: gives 150004 targets (every list and range counted together), more than 100000\n"},
      // Beyond the memory of any machine the tests run on.
      {{"--bootstrap", "2000000000", "--state-bins", "100000", "--target-beta", "1:2:0.0001"},
       "vorpel: --bootstrap: the results would need about 1.6e+10 GB (100000 state bins, 10002 targets, 2000000000 "
       "bootstrap replicates), more than the machine's "},
      {{"--state-bins", "100000", "--target-beta", "1:2:0.0000125"},
       "vorpel: --state-bins: the results would need about 1.54e+03 GB (100000 state bins, 80002 targets, 0 bootstrap "
       "replicates), more than the machine's "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--data", bundled, "--target-beta", "1.6", "-q", "--output", "/dev/null"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = vorpel(args);
    SCOPED_TRACE(args.back());
    if (c.err.empty()) {
      // Only the layout check can refuse it, and does: the bundled run has one walker per temperature.
      EXPECT_EQ(run.status, 2);
      EXPECT_NE(run.err.find("--walkers-per-temperature"), std::string::npos) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
  }
}

// The same bound holds for the bins of an import's run.json, and one that says how many snapshots
// the import had is refused as it is read, naming it.
TEST(CliLimits, RunRecordStateBinsAreBounded) {
  Scratch scratch("limits-record");
  fs::copy(bundled, scratch / "run");
  vorpel_test::write_text(scratch / "run" / "run.json", R"({"units": "kcal/mol", "kb": 0.0019872042586408316,
  "state_bins": 2147483647})");
  const ProgramRun run = vorpel({"--data", (scratch / "run").string(), "--target-beta", "1.6", "-q"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "vorpel: --state-bins: 2147483647 state bins are more than the K*N = 100000 snapshots can fill: every bin "
            "beyond them stays empty\n");
  vorpel_test::write_text(scratch / "run" / "run.json", R"({"units": "kcal/mol", "kb": 0.0019872042586408316,
  "walkers": 10, "snapshots": 10000, "state_bins": 2147483647})");
  const ProgramRun named = vorpel({"--data", (scratch / "run").string(), "--target-beta", "1.6", "-q"});
  EXPECT_EQ(named.status, 2);
  EXPECT_EQ(named.err,
            "vorpel: " + (scratch / "run" / "run.json").string() +
                ": has \"state_bins\": 2147483647, more than the 10 walkers' 10000 snapshots each can fill\n");
}

// A folder name that is no UTF-8 reaches the JSON as U+FFFD, and the document parses.
TEST(CliLimits, APathThatIsNoUtf8KeepsTheJsonValid) {
  Scratch scratch("limits-utf8");
  const fs::path folder = scratch / "caf\xe9 \xff\xfe";
  fs::create_directory(folder);
  for (const char* name : {"beta.dat", "energies.dat", "temp_index.dat"}) fs::copy(bundled + "/" + name, folder);
  const ProgramRun run = vorpel({"--data", folder.string(), "--target-beta", "1.6", "--format", "json", "-q"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json document = nlohmann::json::parse(run.out);
  EXPECT_EQ(document["inputs"]["energies"], (scratch / "caf\uFFFD \uFFFD\uFFFD/energies.dat").string());
}

// With one snapshot per replica every uncertainty is NaN, but F_lowest - F_lowest is 0 exactly, in
// the estimate and in the bootstrap alike.
TEST(CliLimits, OneSnapshotKeepsTheLowestBinExact) {
  Scratch scratch("limits-one-snapshot");
  vorpel_test::write_text(scratch / "beta.dat", "1\n0.5\n");
  vorpel_test::write_text(scratch / "energies.dat", "1 2\n");
  vorpel_test::write_text(scratch / "temp_index.dat", "1 2\n");
  vorpel_test::write_text(scratch / "psi_state.dat", "1 2\n");
  const ProgramRun run =
      vorpel({"--data", scratch.root().string(), "--target-beta", "1", "--bootstrap", "10", "--format", "json", "-q"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json target = nlohmann::json::parse(run.out)["targets"][0];
  EXPECT_EQ(target["pmf"]["dF_i_lowest"], nlohmann::json::parse("[0, null]")) << target.dump();
  EXPECT_EQ(target["bootstrap"]["pmf"]["dF_i_lowest"], nlohmann::json::parse("[0, null]")) << target.dump();
}

}  // namespace
