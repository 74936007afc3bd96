// The simulator's two-coordinate case: psi (degrees) and the first bath coordinate of a simulated
// replica-exchange run, analysed as a free-energy surface by the vorpel binary at 300 K, against the
// simulator's exact, bin-integrated surface; and what the simulator writes for it.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_run.hpp"
#include "test_files.hpp"
#include "textio/reader.hpp"

namespace {

using vorpel_test::ProgramRun;
using vorpel_test::read_text;
using vorpel_test::run_program;
using vorpel_test::Scratch;

constexpr int bath_bins = 12;

class SimulatedSurface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch("simulated-surface");
    const ProgramRun simulated = run_program(VORPEL_SIMULATE_PATH,
                                             {"--seed", "3", "--replicas", "8", "--snapshots", "20000", "--surface",
                                              std::to_string(bath_bins), "--out", scratch_->root().string()},
                                             scratch_->root());
    ASSERT_EQ(simulated.status, 0) << simulated.err;
    exact_ = nlohmann::json::parse(read_text(*scratch_ / "exact-surface.json"));
  }
  static void TearDownTestSuite() { delete scratch_; }
  static std::string file(const char* name) { return (*scratch_ / name).string(); }
  static std::vector<std::string> surface_args() {
    const std::string h = exact_["range_y"][1].dump();
    return {"--data",        scratch_->root().string(),
            "--target-beta", "1.6769721375692996",
            "--coordinates", file("psi-degrees.dat") + "," + file("bath-x1.dat"),
            "--range-x",     "-180:180",
            "--bins-x",      "36",
            "--range-y",     "-" + h + ":" + h,
            "--bins-y",      std::to_string(bath_bins)};
  }
  static inline Scratch* scratch_ = nullptr;
  static inline nlohmann::json exact_;
};

// Every bin that the report does not flag for few independent visits is within 4.5 of its reported
// errors of the exact surface, after aligning the two surfaces' weighted means (each is shifted to its
// own lowest bin); the z-scores spread as standard normal ones do.
TEST_F(SimulatedSurface, EveryWellVisitedBinIsTheExactSurfaceWithinItsErrors) {
  std::vector<std::string> args = surface_args();
  args.insert(args.end(), {"--format", "json"});
  const ProgramRun run = run_program(VORPEL_CLI_PATH, args, scratch_->root());
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json json = nlohmann::json::parse(run.out);
  const nlohmann::json& grid = json["targets"][0]["surface"];
  const nlohmann::json& flagged = json["surface"]["flagged"];
  struct Bin {
    int ix, iy;
    double F, dF, exact;
  };
  std::vector<Bin> bins;
  double weights = 0.0;
  double shift = 0.0;
  for (int ix = 0; ix < 36; ++ix) {
    for (int iy = 0; iy < bath_bins; ++iy) {
      if (flagged[ix][iy].get<bool>() || grid["F"][ix][iy].is_null()) continue;
      const Bin bin{ix + 1, iy + 1, grid["F"][ix][iy].get<double>(), grid["dF"][ix][iy].get<double>(),
                    exact_["F"][ix][iy].get<double>()};
      ASSERT_GT(bin.dF, 0.0);
      bins.push_back(bin);
      weights += 1.0 / (bin.dF * bin.dF);
      shift += (bin.F - bin.exact) / (bin.dF * bin.dF);
    }
  }
  shift /= weights;
  ASSERT_GE(bins.size(), 150u) << "the run visits most of the surface's bins well";
  double squares = 0.0;
  for (const Bin& bin : bins) {
    const double z = (bin.F - bin.exact - shift) / bin.dF;
    squares += z * z;
    EXPECT_LT(std::abs(z), 4.5) << "bin (" << bin.ix << ", " << bin.iy << "): F = " << bin.F << " +- " << bin.dF
                                << ", exact " << bin.exact + shift;
  }
  const double rms = std::sqrt(squares / static_cast<double>(bins.size()));
  EXPECT_GT(rms, 0.75);
  EXPECT_LT(rms, 1.35);
}

// The files are the run's torsion: psi in degrees falls in the state bin that psi_state.dat holds,
// and the exact surface's psi profile at every x_1 bin is exact.json's potential of mean force.
TEST_F(SimulatedSurface, TheFilesAreTheTorsionAndTheExactSurfaceIsSeparable) {
  std::vector<double> degrees(8 * 20000);
  std::vector<std::int32_t> states(8 * 20000);
  textio::read_file(file("psi-degrees.dat"), degrees);
  textio::read_file(file("psi_state.dat"), states);
  std::size_t disagree = 0;
  for (std::size_t j = 0; j < degrees.size(); ++j) {
    const auto bin = static_cast<std::int32_t>(std::floor((degrees[j] + 180.0) / 10.0)) + 1;
    disagree += bin != states[j] && std::abs(std::remainder(degrees[j], 10.0)) > 1e-9 ? 1 : 0;
  }
  EXPECT_EQ(disagree, 0u);
  const nlohmann::json exact = nlohmann::json::parse(read_text(*scratch_ / "exact.json"));
  ASSERT_EQ(exact_["F"].size(), 36u);
  for (int ix = 0; ix < 36; ++ix) {
    for (int iy = 0; iy < bath_bins; ++iy) {
      const double profile = exact_["F"][ix][iy].get<double>() - exact_["F"][0][iy].get<double>();
      const double pmf = exact["pmf_exact"][ix].get<double>() - exact["pmf_exact"][0].get<double>();
      EXPECT_NEAR(profile, pmf, 1e-12) << ix + 1 << ", " << iy + 1;
    }
  }
  // The bath's profile is symmetric about x_1 = 0, lowest in the two middle bins.
  EXPECT_NEAR(exact_["F"][5][0].get<double>(), exact_["F"][5][bath_bins - 1].get<double>(), 1e-12);
  EXPECT_LT(exact_["F"][5][bath_bins / 2].get<double>(), exact_["F"][5][bath_bins / 2 + 2].get<double>());
}

TEST(SimulatedSurfaceOptions, AreRefusedWithoutABathOrWithANegativeCount) {
  Scratch scratch("simulated-surface-errors");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--surface", "12", "--bath", "0"}, "--surface needs a bath (--bath D with D >= 2)"},
      {{"--surface", "-1"}, "--surface takes a positive number of bins"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--snapshots", "10", "--out", scratch.root().string()});
    const ProgramRun run = run_program(VORPEL_SIMULATE_PATH, args, scratch.root());
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  const ProgramRun plain =
      run_program(VORPEL_SIMULATE_PATH, {"--snapshots", "10", "--out", scratch.root().string()}, scratch.root());
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(std::filesystem::exists(scratch / "psi-degrees.dat")) << "written only when asked for";
}

}  // namespace
