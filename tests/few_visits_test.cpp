// Bins entered a handful of times: the least error their visits support, on runs made by hand, and
// on simulated runs whose barrier bins are crossed a few times, against the model's exact answers.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_run.hpp"
#include "test_files.hpp"
#include "vorpel/diagnostics.hpp"

namespace {

using vorpel::Array2;
using vorpel_test::ProgramRun;
using vorpel_test::read_text;
using vorpel_test::run_program;
using vorpel_test::Scratch;

Array2<double> exp_of(const std::vector<double>& log_w) {
  Array2<double> w(1, static_cast<std::int32_t>(log_w.size()));
  for (std::int32_t n = 1; n <= w.extent(2); ++n) w(1, n) = std::exp(log_w[static_cast<std::size_t>(n - 1)]);
  return w;
}

Array2<std::int32_t> row_of(const std::vector<std::int32_t>& values) {
  Array2<std::int32_t> a(1, static_cast<std::int32_t>(values.size()));
  for (std::int32_t n = 1; n <= a.extent(2); ++n) a(1, n) = values[static_cast<std::size_t>(n - 1)];
  return a;
}

// Walker 1 visits bins 1, 2, 1 (2, 2 and 1 snapshots), walker 2 bins 2, 1, 2 (1, 3, 1), the two
// interleaved in storage order: three entries into each bin, and under unit weights visits of 2, 1, 3
// snapshots in bin 1 (effective number 6^2/14) and of 2, 1, 1 in bin 2 (4^2/6). Bin 3 has none.
TEST(VisitFloor, SeparateVisitsAreEachWalkersOwn) {
  Array2<std::int32_t> psi_kn(2, 5);
  const std::int32_t rows[2][5] = {{1, 1, 2, 2, 1}, {2, 1, 1, 1, 2}};
  for (std::int32_t n = 1; n <= 5; ++n) {
    for (std::int32_t k = 1; k <= 2; ++k) psi_kn(k, n) = rows[k - 1][n - 1];
  }
  EXPECT_EQ(vorpel::compute_bin_entries(psi_kn, 3), (std::vector<double>{3.0, 3.0, 0.0}));
  Array2<double> w_kn(2, 5);
  for (std::int32_t n = 1; n <= 5; ++n) w_kn(1, n) = w_kn(2, n) = 1.0;
  const std::vector<double> weighted = vorpel::compute_bin_entries(psi_kn, 3, w_kn);
  EXPECT_DOUBLE_EQ(weighted[0], 36.0 / 14.0);
  EXPECT_DOUBLE_EQ(weighted[1], 16.0 / 6.0);
  EXPECT_EQ(weighted[2], 0.0);
}

// The unweighted count runs in blocks of snapshots on the threads: every entry counted once, including
// the visits that span a block's edge (which must not count again at the next block's first snapshot)
// and the walkers' first snapshots, against the definition counted walker by walker.
TEST(VisitFloor, SeparateVisitsAreTheSameOnEveryThreadCount) {
  constexpr std::int32_t K = 3, N = 3 * 8192 + 17, bins = 4;
  std::mt19937_64 rng(11);
  Array2<std::int32_t> psi_kn(K, N);
  for (std::int32_t k = 1; k <= K; ++k) {
    std::int32_t bin = k;
    for (std::int32_t n = 1; n <= N; ++n) {
      if (rng() % 500 == 0) bin = 1 + static_cast<std::int32_t>(rng() % bins);  // long stays across blocks
      psi_kn(k, n) = bin;
    }
  }
  std::vector<double> expected(bins, 0.0);
  for (std::int32_t k = 1; k <= K; ++k) {
    for (std::int32_t n = 1; n <= N; ++n) {
      if (n == 1 || psi_kn(k, n) != psi_kn(k, n - 1)) expected[static_cast<std::size_t>(psi_kn(k, n) - 1)] += 1.0;
    }
  }
  for (const std::int32_t threads : {1, 2, 7}) {
    EXPECT_EQ(vorpel::compute_bin_entries(psi_kn, bins, {}, threads), expected) << threads << " threads";
  }
}

// Each temperature's spread of ln w pools the snapshots of every walker (merged walker by walker, as
// one two-pass deviation of them all), leaves weights of 0 out, is 0 for a temperature seen once, and
// is the same bits for every thread count.
TEST(VisitFloor, LogWeightSpreadPoolsEachTemperatureOverTheWalkers) {
  constexpr std::int32_t K = 5, N = 300, L = 3;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(-12.0, 1.0);
  Array2<double> w_kn(K, N);
  Array2<std::int32_t> l_kn(K, N);
  for (std::int32_t k = 1; k <= K; ++k) {
    for (std::int32_t n = 1; n <= N; ++n) {
      l_kn(k, n) = 1 + static_cast<std::int32_t>((k + n) % 2);  // temperatures 1 and 2
      w_kn(k, n) = std::exp(static_cast<double>(l_kn(k, n)) * normal(rng));
    }
  }
  l_kn(3, 17) = 3;  // seen once
  w_kn(2, 40) = 0.0;
  std::vector<std::vector<double>> logs(L);
  for (std::int32_t k = 1; k <= K; ++k) {
    for (std::int32_t n = 1; n <= N; ++n) {
      if (w_kn(k, n) > 0.0) logs[static_cast<std::size_t>(l_kn(k, n) - 1)].push_back(std::log(w_kn(k, n)));
    }
  }
  const std::vector<double> spread = vorpel::compute_log_weight_spread(l_kn, L, w_kn, 1);
  ASSERT_EQ(spread.size(), 3u);
  for (std::size_t l = 0; l < 2; ++l) {
    double mean = 0.0, squares = 0.0;
    for (double x : logs[l]) mean += x;
    mean /= static_cast<double>(logs[l].size());
    for (double x : logs[l]) squares += (x - mean) * (x - mean);
    EXPECT_NEAR(spread[l], std::sqrt(squares / static_cast<double>(logs[l].size())), 1e-13 * spread[l]);
  }
  EXPECT_GT(spread[1], 1.5 * spread[0]);  // the fixture's temperature 2 spreads twice as far
  EXPECT_EQ(spread[2], 0.0);
  EXPECT_EQ(vorpel::compute_log_weight_spread(l_kn, L, w_kn, 4), spread);
}

// One walker: temperature 1 holds ln w = 0 and 2 (spread 1), temperature 2 four snapshots of ln w = 1
// (spread 0). Bin 2 is one visit of one snapshot at temperature 1: R = (1 + 1^2)/1 = 2 and the floor is
// sqrt(R + R^2/4)/beta = sqrt(3)/beta. Bin 1's two visits weigh 1 + e and 3e, its snapshots' spread
// averages to 1/(1 + 4e). Bin 3, never entered, has none; a common factor on the weights (another
// energy origin) changes nothing.
TEST(VisitFloor, CompoundPoissonFloorOfAHandMadeRun) {
  const Array2<std::int32_t> psi_kn = row_of({1, 1, 2, 1, 1, 1});
  const Array2<std::int32_t> l_kn = row_of({1, 2, 1, 2, 2, 2});
  const double beta = 0.8;
  const std::vector<double> floor = vorpel::compute_visit_floor(psi_kn, l_kn, 2, 3, exp_of({0, 1, 2, 1, 1, 1}), beta);
  ASSERT_EQ(floor.size(), 3u);
  EXPECT_NEAR(floor[1], std::sqrt(3.0) / beta, 1e-15);
  const double e = std::exp(1.0);
  const double v = (1.0 + 4.0 * e) * (1.0 + 4.0 * e) / ((1.0 + e) * (1.0 + e) + 9.0 * e * e);
  const double s = 1.0 / (1.0 + 4.0 * e);
  const double r = (1.0 + s * s) / v;
  EXPECT_NEAR(floor[0], std::sqrt(r + r * r / 4.0) / beta, 1e-15);
  EXPECT_TRUE(std::isnan(floor[2]));
  const std::vector<double> shifted =
      vorpel::compute_visit_floor(psi_kn, l_kn, 2, 3, exp_of({-40, -39, -38, -39, -39, -39}), beta);
  EXPECT_NEAR(shifted[0], floor[0], 1e-13);
  EXPECT_NEAR(shifted[1], floor[1], 1e-13);
}

// Three walkers under unit weights: walker 1 stays in bin 1 (4 snapshots), walker 2 in bin 2, walker 3
// splits 2 and 2. P = (6/12, 6/12, 0): walker deviations X_ki - P_i Y_k of bin 1 are 2, -2, 0, so
// Var(X_1) = (3/2) 8 = 12 and dF_1 = sqrt(12)/(6 beta). A lag sum sees no fluctuation in walkers 1
// and 2 at all. Bin 3 has no weight; one walker gives no spread; a factor on the weights (another
// energy origin) changes nothing, and neither does the thread count, nor a grid of so many bins that
// the walkers' sums are kept bin by bin instead of whole.
TEST(WalkerSpread, WalkersThatDisagreeOnABinGiveItsError) {
  Array2<std::int32_t> psi_kn(3, 4);
  const std::int32_t rows[3][4] = {{1, 1, 1, 1}, {2, 2, 2, 2}, {1, 2, 2, 1}};
  Array2<double> w_kn(3, 4);
  for (std::int32_t n = 1; n <= 4; ++n) {
    for (std::int32_t k = 1; k <= 3; ++k) {
      psi_kn(k, n) = rows[k - 1][n - 1];
      w_kn(k, n) = 1.0;
    }
  }
  const double beta = 0.5;
  const std::vector<double> spread = vorpel::compute_walker_spread(psi_kn, 3, w_kn, beta);
  ASSERT_EQ(spread.size(), 3u);
  EXPECT_NEAR(spread[0], std::sqrt(12.0) / 6.0 / beta, 1e-15);
  EXPECT_NEAR(spread[1], spread[0], 1e-15);
  EXPECT_TRUE(std::isnan(spread[2]));
  Array2<double> scaled(3, 4);
  for (std::int32_t j = 1; j <= 12; ++j) scaled.data()[j - 1] = 1e-300 * w_kn.data()[j - 1];
  EXPECT_NEAR(vorpel::compute_walker_spread(psi_kn, 3, scaled, beta)[0], spread[0], 1e-14);
  const std::vector<double> threads = vorpel::compute_walker_spread(psi_kn, 3, w_kn, beta, 3);
  EXPECT_EQ(threads[0], spread[0]);
  EXPECT_EQ(threads[1], spread[1]);
  const std::vector<double> sparse = vorpel::compute_walker_spread(psi_kn, 1 << 20, w_kn, beta);
  EXPECT_NEAR(sparse[0], spread[0], 1e-15);
  EXPECT_NEAR(sparse[1], spread[1], 1e-15);
  EXPECT_TRUE(std::isnan(sparse[2]) && std::isnan(sparse[(1 << 20) - 1]));
  const std::vector<double> alone = vorpel::compute_walker_spread(row_of({1, 2, 2, 1}), 3, exp_of({0, 0, 0, 0}), beta);
  EXPECT_TRUE(std::isnan(alone[0]) && std::isnan(alone[1]));
}

struct BinError {
  double visits, error, reported, own, walkers, floor, at_target, bootstrap;
};

// The simulator's high-barrier shape (every barrier 3.5 times higher; K = 10, N = 10^4), at 300 K:
// every bin's error against the exact answer, on the normalised scale that dF_i refers to; with
// `replicates`, the bootstrap's dF_i too (NaN without).
std::vector<BinError> high_barrier_bins(std::int32_t seeds, std::int32_t replicates = 0) {
  constexpr double beta = 1.6769721375692996;
  const Scratch scratch("few-visits");
  std::vector<BinError> out;
  for (std::int32_t seed = 1; seed <= seeds; ++seed) {
    const std::filesystem::path folder = scratch / std::to_string(seed);
    const ProgramRun simulated = run_program(
        VORPEL_SIMULATE_PATH, {"--shape", "high-barrier", "--seed", std::to_string(seed), "--out", folder.string()},
        scratch.root());
    EXPECT_EQ(simulated.status, 0) << simulated.err;
    std::vector<std::string> args{"--data", folder.string(), "--target-beta", "1.6769721375692996", "--format", "json"};
    if (replicates > 0) args.insert(args.end(), {"--bootstrap", std::to_string(replicates)});
    const ProgramRun run = run_program(VORPEL_CLI_PATH, args, scratch.root());
    EXPECT_EQ(run.status, 0) << run.err;
    const nlohmann::json json = nlohmann::json::parse(run.out);
    const nlohmann::json exact = nlohmann::json::parse(read_text(folder / "exact.json"));
    const nlohmann::json& pmf = json["targets"][0]["pmf"];
    double norm = 0.0;
    for (const nlohmann::json& f : pmf["F_i"]) norm += f.is_null() ? 0.0 : std::exp(-beta * f.get<double>());
    for (std::size_t i = 0; i < pmf["F_i"].size(); ++i) {
      if (pmf["F_i"][i].is_null() || pmf["dF_i"][i].is_null()) continue;
      const double error =
          pmf["F_i"][i].get<double>() + std::log(norm) / beta + std::log(exact["p_i_exact"][i].get<double>()) / beta;
      const nlohmann::json& boot = json["targets"][0]["bootstrap"];
      out.push_back({json["pmf_bins"]["separate_visits"][i].get<double>(), error, pmf["dF_i"][i].get<double>(),
                     pmf["dF_i_estimated"][i].get<double>(), pmf["dF_i_walkers"][i].get<double>(),
                     pmf["dF_i_floor"][i].get<double>(), pmf["effective_visits_at_target"][i].get<double>(),
                     replicates > 0 ? boot["pmf"]["dF_i"][i].get<double>() : std::nan("")});
    }
  }
  return out;
}

// Barrier bins entered a handful of times: the estimator's own errors are several times too small
// (walkers re-enter in bursts, and a visit far from the target weighs what its energy happens to be);
// raised to their floor, they are honest or conservative in each group of visit counts, and so are
// bins entered more often, nearly always at far temperatures (weighing as fewer than 10 visits at the
// target). The wells' bins rest on some 40 crossings a run, which the lag sums do not see: raised to
// the walkers' spread, they are honest too. Each reported error is the largest that applies.
TEST(FewVisits, BinsOfAHighBarrierRunAreHonestOrConservative) {
  const std::vector<BinError> bins = high_barrier_bins(8);
  struct Group {
    double lo, hi, reported_below, own_above;
  };
  for (const Group& g : {Group{1, 10, 1.15, 2.0}, Group{10, 50, 1.15, 2.0}, Group{50, 1e9, 1.3, 1.5}}) {
    double reported = 0.0, own = 0.0;
    std::size_t count = 0;
    for (const BinError& b : bins) {
      if (b.visits < g.lo || b.visits >= g.hi) continue;
      reported += (b.error / b.reported) * (b.error / b.reported);
      own += (b.error / b.own) * (b.error / b.own);
      ++count;
    }
    ASSERT_GE(count, 30u) << "visits " << g.lo << " to " << g.hi;
    EXPECT_LT(std::sqrt(reported / static_cast<double>(count)), g.reported_below) << "visits " << g.lo;
    EXPECT_GT(std::sqrt(own / static_cast<double>(count)), g.own_above) << "visits " << g.lo;
  }
  for (const BinError& b : bins) {
    if (b.visits >= vorpel::few_visits) {
      EXPECT_EQ(b.reported, std::max({b.own, b.walkers, b.at_target < 10.0 ? b.floor : 0.0}));
    }
  }
}

// The bootstrap redraws the same few visits: its spread of a flagged bin is raised to the same floor,
// and is honest or conservative too (the replicates' own spread gave rms z 2 to 28 on this shape).
TEST(FewVisits, FlaggedBinsBootstrapErrorsAreRaisedToTheirFloor) {
  const std::vector<BinError> bins = high_barrier_bins(6, 10);
  double squares = 0.0;
  std::size_t count = 0;
  for (const BinError& b : bins) {
    if (b.visits >= vorpel::few_visits) continue;
    squares += (b.error / b.bootstrap) * (b.error / b.bootstrap);
    ++count;
  }
  ASSERT_GE(count, 50u);
  EXPECT_LT(std::sqrt(squares / static_cast<double>(count)), 1.15);
}

// The binned estimator keeps its errors: where the walkers' spread exceeds one beyond chance, the bins
// are named in the report's warnings and the JSON's, and each named bin's spread does exceed its dF_i
// by the factor the warning gives. The binless estimator raises its errors instead and says nothing.
TEST(FewVisits, BinnedErrorsBelowTheWalkersSpreadAreWarnedOf) {
  const Scratch scratch("slow-crossings");
  const std::filesystem::path folder = scratch / "1";
  ASSERT_EQ(run_program(VORPEL_SIMULATE_PATH, {"--shape", "high-barrier", "--seed", "1", "--out", folder.string()},
                        scratch.root())
                .status,
            0);
  const auto analysed = [&](const std::string& estimator) {
    return run_program(
        VORPEL_CLI_PATH,
        {"--data", folder.string(), "--target-temperature", "300", "--estimator", estimator, "--format", "json"},
        scratch.root());
  };
  const ProgramRun binned = analysed("binned");
  ASSERT_EQ(binned.status, 0) << binned.err;
  const nlohmann::json json = nlohmann::json::parse(binned.out);
  std::string warning;
  for (const nlohmann::json& w : json["warnings"]) {
    if (w.get<std::string>().find("walkers disagree") != std::string::npos) warning = w.get<std::string>();
  }
  ASSERT_FALSE(warning.empty()) << binned.err;
  EXPECT_NE(binned.err.find(warning), std::string::npos);
  EXPECT_EQ(warning.rfind("at T = 300 K, the 10 walkers disagree on the weight of state bins ", 0), 0u) << warning;
  const nlohmann::json& pmf = json["targets"][0]["pmf"];
  std::istringstream named(warning.substr(warning.find("state bins ") + 11));
  std::size_t bin = 0;
  std::size_t count = 0;
  while (named >> bin) {
    EXPECT_GT(pmf["dF_i_walkers"][bin - 1].get<double>(), 1.95 * pmf["dF_i"][bin - 1].get<double>()) << bin;
    ++count;
  }
  EXPECT_GE(count, 1u);
  const ProgramRun binless = analysed("binless");
  ASSERT_EQ(binless.status, 0) << binless.err;
  EXPECT_EQ(binless.err.find("walkers disagree"), std::string::npos);
}

}  // namespace
