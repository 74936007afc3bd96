// analyse() for callers that hold their arrays: the same report as reading the files, and the same
// checks and messages with the caller's own source names.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "textio/error.hpp"
#include "vorpel/cli/analysis.hpp"

namespace {

using vorpel::cli::analyse;
using vorpel::cli::InputArray;
using vorpel::cli::Options;
using vorpel::cli::RunData;

const std::string bundled = std::string(VORPEL_TESTDATA_DIR) + "/by-replica/";

template <class T>
InputArray<T> held(const std::vector<T>& values, const char* source) {
  return {values, source, nullptr};
}

TEST(Analyse, ArraysGiveTheReportOfTheirFiles) {
  Options options;
  options.targets.push_back({1.6769721375692996, std::nullopt});
  vorpel::cli::Inputs inputs{{bundled + "beta.dat", "--data"},
                             {bundled + "energies.dat", "--data"},
                             {bundled + "temp_index.dat", "--data"},
                             vorpel::cli::InputFile{bundled + "psi_state.dat", "--data"},
                             vorpel::cli::InputFile{bundled + "end-to-end-dist.dat", "--data"},
                             std::nullopt};
  const vorpel::cli::Analysis from_files = vorpel::cli::run_analysis(options, inputs);

  // The same values copied into the caller's own arrays, under the caller's names.
  const RunData read = vorpel::cli::read_run_data(inputs);
  const std::vector<double> beta(read.beta_l.values.begin(), read.beta_l.values.end());
  const std::vector<double> u(read.u_kn.values.begin(), read.u_kn.values.end());
  const std::vector<std::int32_t> l(read.l_kn.values.begin(), read.l_kn.values.end());
  const std::vector<std::int32_t> psi(read.psi_kn->values.begin(), read.psi_kn->values.end());
  const std::vector<double> a(read.a_kn->values.begin(), read.a_kn->values.end());
  RunData data{held(beta, "beta"), held(u, "u_kn"), held(l, "l_kn"), held(psi, "psi_kn"), held(a, "a_kn"),
               std::nullopt};
  const vorpel::cli::Analysis from_arrays = analyse(options, data);

  // The reports differ only in the names of the sources.
  std::string got = from_arrays.report;
  const std::pair<const char*, const char*> names[] = {
      {"beta", "beta"}, {"u_kn", "energies"}, {"l_kn", "temp_index"}, {"psi_kn", "psi_state"},
      {"a_kn", "end-to-end-dist"}};
  for (const auto& [name, file] : names) {
    const std::string mention = std::string(" from ") + name + "...";
    got.replace(got.find(mention), mention.size(), " from " + bundled + file + ".dat...");
  }
  EXPECT_EQ(got, from_files.report);
  ASSERT_EQ(from_arrays.targets.size(), 1u);
  EXPECT_EQ(from_arrays.targets[0].A, from_files.targets[0].A);
  EXPECT_EQ(from_arrays.targets[0].f_i, from_files.targets[0].f_i);
}

// Every check of the arrays names the caller's source and the item, before any engine set-up.
TEST(Analyse, ChecksNameTheCallersSource) {
  const std::vector<double> beta = {1.0, 0.5};
  const std::vector<double> u = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};  // K = 2, N = 3
  const std::vector<std::int32_t> l = {1, 2, 2, 1, 1, 2};
  struct Case {
    const char* name;
    std::vector<double> beta;
    std::vector<double> u;
    std::vector<std::int32_t> l;
    std::vector<std::int32_t> psi;
    std::vector<double> f;
    const char* source;
    std::string message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"no betas", {}, u, l, {}, {}, "beta", "holds no inverse temperatures"},
      {"negative beta", {1.0, -0.5}, u, l, {}, {}, "beta",
       "inverse temperature of item 2 is not a positive finite number: -0.5"},
      {"no energies", beta, {}, l, {}, {}, "u_kn", "holds no energies"},
      {"odd energies", beta, {1.0, 2.0, 3.0}, l, {}, {}, "u_kn",
       "holds 3 values, not a whole number of snapshots of K = 2 replicas"},
      {"NaN energy", beta, {1.0, 2.0, 3.0, nan, 5.0, 6.0}, l, {}, {}, "u_kn", "Energy of item 4 is not finite: NaN"},
      {"short l_kn", beta, u, {1, 2, 1}, {}, {}, "l_kn", "holds 3 values, expected K*N = 6 (K = 2, N = 3)"},
      {"l out of range", beta, u, {1, 2, 2, 3, 1, 2}, {}, {}, "l_kn",
       "Temperature index 3 of item 4 lies outside 1..2"},
      {"psi zero", beta, u, l, {1, 1, 0, 2, 2, 2}, {}, "psi_kn", "State index 0 of item 3 lies outside 1..2"},
      {"f_l too long", beta, u, l, {}, {0.0, 1.0, 2.0}, "f_l", "holds 3 values, expected L = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunData data{held(c.beta, "beta"), held(c.u, "u_kn"), held(c.l, "l_kn"), std::nullopt, std::nullopt,
                 std::nullopt};
    if (!c.psi.empty()) data.psi_kn = held(c.psi, "psi_kn");
    if (!c.f.empty()) data.f_l = held(c.f, "f_l");
    try {
      analyse(Options{}, data);
      ADD_FAILURE() << "no error";
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.path(), c.source);
      EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_FALSE(vorpel::vorpel_islive());
  }
}

}  // namespace
