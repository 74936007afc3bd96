// Free-energy surfaces over two coordinates through the vorpel binary: on a separable model the surface
// is its exact F(x, y) and the sum of the two one-dimensional potentials of mean force, within their
// errors; the JSON grid, the long CSV table and the heat map hold it; bad surface input is refused.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_run.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;

namespace {

using vorpel_test::ProgramRun;
using vorpel_test::read_text;
using vorpel_test::run_program;
using vorpel_test::Scratch;
using vorpel_test::write_text;

// Two independent discrete coordinates, x in 6 states and y in 5, with energy e_x + e_y (in kT):
// snapshots drawn independently from the Boltzmann distribution of each of 4 temperatures, one walker
// each. Each coordinate's value is its state's centre plus a jitter inside the state's unit interval.
constexpr double e_x[] = {0.0, 0.5, 1.2, 0.3, 2.0, 0.8};
constexpr double e_y[] = {0.0, 1.0, 0.4, 1.5, 0.7};
// These factors must match beta.dat as SetUpTestSuite writes it, in the same order: walker k
// samples at beta_l[k] and is recorded with temperature index k + 1.
constexpr double beta_l[] = {1.0, 0.8, 0.6, 0.45};
constexpr int K = 4;
// Snapshots per walker, so N * K = 80000 in all. The refusal test spells out that 80000 in an
// expected message, so the two change together.
constexpr int N = 20000;

template <std::size_t M>
int draw(std::mt19937_64& random, const double (&energy)[M], double beta) {
  double total = 0.0;
  for (const double e : energy) total += std::exp(-beta * e);
  double u = std::uniform_real_distribution<double>(0.0, total)(random);
  for (std::size_t i = 0; i < M; ++i) {
    u -= std::exp(-beta * energy[i]);
    if (u < 0.0) return static_cast<int>(i);
  }
  // Reached only if rounding in the subtractions leaves u at or just above zero after the last
  // weight; the draw then belongs to the last state.
  return static_cast<int>(M) - 1;
}

// The input files are built once for the suite and then only read by the tests, which add their
// own options to one shared command line. Tests that write files do so in a Scratch of their own.
class SeparableSurface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixed seed makes the sample repeatable. The order of the draws below is part of that:
    // adding or moving one changes every later snapshot, and with it the estimates that the
    // tolerances are tested against.
    std::mt19937_64 random(11);
    // Staying 0.45 from the centre keeps each value at least 0.05 from a bin edge: state index 2
    // gives 2.05 to 2.95. Rounding to six decimals in std::to_string therefore cannot move a
    // snapshot to another bin, and binning the coordinate gives the same state as the index file.
    std::uniform_real_distribution<double> jitter(-0.45, 0.45);
    std::string energies, temperatures, x, y, x_index, y_index;
    for (int n = 0; n < N; ++n) {
      for (int k = 0; k < K; ++k) {
        const int ix = draw(random, e_x, beta_l[k]);
        const int iy = draw(random, e_y, beta_l[k]);
        // Written without beta: the same energy scale serves all four walkers, and only the draw
        // above depends on the temperature.
        energies += std::to_string(e_x[ix] + e_y[iy]) + " ";
        temperatures += std::to_string(k + 1) + " ";
        x += std::to_string(ix + 0.5 + jitter(random)) + " ";
        y += std::to_string(iy + 0.5 + jitter(random)) + " ";
        // State indices in the files count from 1, while ix and iy count from 0.
        x_index += std::to_string(ix + 1) + " ";
        y_index += std::to_string(iy + 1) + " ";
      }
      // Each string ends in the space after its last column here, so overwriting that character
      // ends the row of K columns without a trailing blank.
      for (std::string* line : {&energies, &temperatures, &x, &y, &x_index, &y_index}) line->back() = '\n';
    }
    fs::create_directories(folder());
    write_text(folder() / "beta.dat", "1.0\n0.8\n0.6\n0.45\n");
    write_text(folder() / "energies.dat", energies);
    write_text(folder() / "temp_index.dat", temperatures);
    write_text(folder() / "x.dat", x);
    write_text(folder() / "y.dat", y);
    write_text(folder() / "x_state.dat", x_index);
    write_text(folder() / "y_state.dat", y_index);
  }
  static void TearDownTestSuite() { fs::remove_all(folder()); }
  // The process id keeps test processes that run side by side from overwriting or removing each
  // other's data. The path is the same on every call within one process.
  static fs::path folder() { return fs::temp_directory_path() / ("vorpel-surface-" + std::to_string(::getpid())); }

  // The extra options follow the common ones. A further --target-beta adds a second target beside
  // beta 1 instead of replacing it, which the CSV test relies on.
  static ProgramRun vorpel(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--beta",
                                     (folder() / "beta.dat").string(),
                                     "--energies",
                                     (folder() / "energies.dat").string(),
                                     "--temp-index",
                                     (folder() / "temp_index.dat").string(),
                                     "--not-replica-exchange",
                                     "--units",
                                     "kT",
                                     "--target-beta",
                                     "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(VORPEL_CLI_PATH, args, folder());
  }
  static nlohmann::json json_of(std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--format", "json"});
    const ProgramRun run = vorpel(extra);
    // A failed run is recorded but does not stop here; if its output is not JSON, parse throws and
    // the test ends with the program's error text already reported.
    EXPECT_EQ(run.status, 0) << run.err;
    return nlohmann::json::parse(run.out);
  }
  static std::string file(const char* name) { return (folder() / name).string(); }
  // The positions matter: the CSV test overwrites element 3, the x range, and element 7, the
  // number of x bins.
  static std::vector<std::string> surface_args() {
    return {"--coordinates", file("x.dat") + "," + file("y.dat"),
            "--range-x",     "0:6",
            "--range-y",     "0:5",
            "--bins-x",      "6",
            "--bins-y",      "5"};
  }
};

// JSON has no infinity or NaN, so a non-finite result arrives as null, on which get<double>()
// would throw. As NaN it fails the caller's finite check instead.
double number(const nlohmann::json& value) {
  return value.is_null() ? std::numeric_limits<double>::quiet_NaN() : value.get<double>();
}

TEST_F(SeparableSurface, IsTheExactSurfaceAndTheSumOfTheTwoPotentialsOfMeanForce) {
  const nlohmann::json surface = json_of(surface_args());
  // A reference into surface, which has to outlive it.
  const nlohmann::json& grid = surface["targets"][0]["surface"];
  // Taken by value because the document returned by json_of is a temporary; a reference to this
  // inner element would dangle after the statement.
  const nlohmann::json along_x = json_of({"--state-index", file("x_state.dat")})["targets"][0]["pmf"];
  const nlohmann::json along_y = json_of({"--state-index", file("y_state.dat")})["targets"][0]["pmf"];
  // The sizes are asserted before the loops because indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(grid["F"].size(), 6u);
  ASSERT_EQ(grid["F"][0].size(), 5u);
  for (int ix = 0; ix < 6; ++ix) {
    for (int iy = 0; iy < 5; ++iy) {
      SCOPED_TRACE(std::to_string(ix + 1) + ", " + std::to_string(iy + 1));
      const double F = number(grid["F"][ix][iy]);
      const double dF = number(grid["dF"][ix][iy]);
      // A null dF becomes NaN and fails the comparison too. Zero is refused because the tolerances
      // below are multiples of dF.
      ASSERT_TRUE(std::isfinite(F) && dF > 0.0);
      // The lowest states of x and y are both of energy 0, so every F is relative to the same bin.
      EXPECT_NEAR(F, e_x[ix] + e_y[iy], 4.0 * dF) << "the exact surface (kT at beta = 1)";
      // The Boltzmann weight of a separable energy factorises, so its free energies add. Both
      // one-dimensional curves are zero at their first state, so no offset is left: for ix = 2, iy
      // = 3 both this sum and F should be near 1.2 + 1.5 = 2.7.
      const double sum = number(along_x["F_i"][ix]) + number(along_y["F_i"][iy]);
      const double d_sum = std::hypot(number(along_x["dF_i"][ix]), number(along_y["dF_i"][iy]));
      EXPECT_NEAR(F, sum, 4.0 * std::hypot(dF, d_sum)) << "the sum of the one-dimensional potentials";
      // The grid is the potential of mean force over the combined bin ix + 6 * iy (1-based).
      EXPECT_EQ(grid["F"][ix][iy], surface["targets"][0]["pmf"]["F_i"][ix + 6 * iy]);
    }
  }
  EXPECT_EQ(surface["surface"]["x"]["centres"], nlohmann::json({0.5, 1.5, 2.5, 3.5, 4.5, 5.5}));
  EXPECT_EQ(surface["surface"]["y"]["label"], "y");
  EXPECT_EQ(surface["surface"]["flagged"][0][0], false);
  EXPECT_EQ(surface["sizes"]["state_bins"], 30);
  // Two state-index files of the same bins give the same bits.
  const nlohmann::json indexed =
      json_of({"--state-indices", file("x_state.dat") + "," + file("y_state.dat"), "--bins-x", "6", "--bins-y", "5"});
  // Compared exactly, without a tolerance, since both routes put every snapshot in the same
  // combined bin.
  EXPECT_EQ(indexed["targets"][0]["surface"], grid);
}

TEST_F(SeparableSurface, CsvIsLongAndTheHeatMapShowsEveryBin) {
  Scratch scratch("surface-outputs");
  std::vector<std::string> args = surface_args();
  // A seventh x bin that no snapshot visits, and labels of the axes.
  args[3] = "0:7";
  // Range and count grow together, so the bins stay one unit wide and the first six keep their
  // snapshots.
  args[7] = "7";
  args.insert(args.end(), {"--csv-dir", (scratch / "tables").string(), "--plot", (scratch / "map.svg").string(),
                           "--label-x", "phi (degrees)", "--label-y", "psi (degrees)", "--target-beta", "0.8"});
  const ProgramRun run = vorpel(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> rows = [&] {
    std::vector<std::string> lines;
    std::istringstream in(read_text(scratch / "tables" / "surface.csv"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }();
  ASSERT_EQ(rows.size(), 1u + 2u * 35u);  // a header, then two targets of 7 x 5 bins
  EXPECT_EQ(rows[0], "target,target_beta,temperature,x_bin,y_bin,x,y,F,dF,visits,few_visits,dF_bootstrap");
  // The prefix stops before dF, which depends on the sample; F is exactly 0 because this is the
  // reference bin.
  EXPECT_EQ(rows[1].substr(0, 20), "1,1,1,1,1,0.5,0.5,0,");
  EXPECT_EQ(rows[7].substr(0, 25), "1,1,1,7,1,6.5,0.5,inf,nan");  // the empty bin
  EXPECT_EQ(rows[8].substr(0, 14), "1,1,1,1,2,0.5,");             // x fastest

  const std::string svg = read_text(scratch / "map.svg");
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<g class=\"surface\">"), 2u);       // one heat map per target
  // The pattern id ends in 1, so this counts one map's five empty bins, whereas the next check
  // counts those of both maps.
  EXPECT_EQ(count("fill=\"url(#empty-bin-1)\""), 5u);  // the empty column, hatched
  EXPECT_EQ(count("never visited</title>"), 10u);
  EXPECT_EQ(count(" independent visits</title>"), 2u * 30u);  // every visited bin says its F and error
  EXPECT_GE(count("<g class=\"contour\""), 2u);
  EXPECT_NE(svg.find(">phi (degrees)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">psi (degrees)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">free energy F (kT)</text>"), std::string::npos);
  EXPECT_NE(svg.find("#440154"), std::string::npos) << "the lowest bin in viridis' darkest colour";
}

TEST_F(SeparableSurface, BadSurfaceInputIsRefused) {
  Scratch scratch("surface-errors");
  write_text(scratch / "short.dat", "0.5\n1.5\n");
  std::string wide;
  // One value for each of the 80000 snapshots, so the count agrees with y.dat and only the value
  // is at fault. Index 7 is the item that the message, counting from 1, calls item 8.
  for (int j = 0; j < N * K; ++j) wide += j == 7 ? "6.5\n" : "0.5\n";
  write_text(scratch / "wide.dat", wide);
  const std::string xy = file("x.dat") + "," + file("y.dat");
  // The error is compared as a prefix. The last case stops after "of item" because which snapshot
  // first holds index 6 depends on the random draw.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--coordinates", xy, "--bins-x", "6", "--bins-y", "5"},
       "vorpel: --coordinates: needs --range-x LO:HI and --range-y LO:HI, the ranges that the bins divide\n"},
      {{"--coordinates", xy, "--range-x", "0:6", "--range-y", "0:5"},
       "vorpel: --coordinates: needs --bins-x NX and --bins-y NY\n"},
      {{"--coordinates", file("x.dat")}, "vorpel: --coordinates: takes two files, X,Y\n"},
      {{"--bins-x", "6"}, "vorpel: --bins-x: has no use without --coordinates X,Y or --state-indices X,Y\n"},
      {{"--coordinates", xy, "--range-x", "0:6", "--range-y", "0:5", "--bins-x", "6", "--bins-y", "5", "--state-index",
        file("x_state.dat")},
       "vorpel: --state-index: contradicts --coordinates (the surface's bins are the state bins)\n"},
      {{"--state-indices", file("x_state.dat") + "," + file("y_state.dat"), "--bins-x", "6", "--bins-y", "5",
        "--periodic"},
       "vorpel: --periodic: wraps coordinates, not state indices\n"},
      {{"--coordinates", (scratch / "wide.dat").string() + "," + file("y.dat"), "--range-x", "0:6", "--range-y", "0:5",
        "--bins-x", "6", "--bins-y", "5"},
       "vorpel: " + (scratch / "wide.dat").string() +
           ": value 6.5 of item 8 lies outside the range 0:6 (give a wider range, or --periodic for an angle)\n"},
      {{"--coordinates", file("x.dat") + "," + (scratch / "short.dat").string(), "--range-x", "0:6", "--range-y", "0:5",
        "--bins-x", "6", "--bins-y", "5"},
       "vorpel: " + (scratch / "short.dat").string() + ": holds 2 values, and " + file("x.dat") +
           " holds 80000: both coordinates have one value per snapshot\n"},
      {{"--state-indices", file("x_state.dat") + "," + file("y_state.dat"), "--bins-x", "5", "--bins-y", "5"},
       "vorpel: " + file("x_state.dat") + ": State index 6 of item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const ProgramRun run = vorpel(c.args);
    // These are EXPECT checks, so one wrong message does not hide the cases after it.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.substr(0, c.error.size()), c.error);
    // A refused run prints nothing on standard output, so a reader of it never gets a partial
    // result.
    EXPECT_EQ(run.out, "");
  }
  // --periodic wraps an angle into its range: 6.5 of a 0:6 range is 0.5, the first bin.
  const nlohmann::json wrapped =
      json_of({"--coordinates", (scratch / "wide.dat").string() + "," + file("y.dat"), "--range-x", "0:6", "--range-y",
               "0:5", "--bins-x", "6", "--bins-y", "5", "--periodic"});
  EXPECT_TRUE(wrapped["surface"]["periodic"].get<bool>());
  // All x values are 0.5 or wrap to it, so the last x bin has no visits and its infinite F is null
  // in JSON.
  EXPECT_TRUE(wrapped["targets"][0]["surface"]["F"][5][0].is_null()) << "nothing in the last x bin";
}

}  // namespace
