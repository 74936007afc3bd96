// Every result of the bundled run at full precision, through the library API. The report prints the
// potential of mean force with four decimals only; this golden file pins all of its bits, and those of
// the free energies, the weights' sum and the expectation.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "bundled_data.hpp"
#include "test_files.hpp"

#include "textio/output.hpp"
#include "textio/reader.hpp"
#include "textio/render.hpp"
#include "vorpel/vorpel.hpp"

namespace fs = std::filesystem;

namespace {

using vorpel_test::read_text;

using vorpel::Array1;
using vorpel::Array2;

const fs::path golden = fs::path(VORPEL_TESTDATA_DIR) / "golden" / "bundled-full-precision.txt";
constexpr double target_beta = 1.6769721375692996;

std::string weights_line(const Array2<double>& w_kn) {
  double total = 0.0;
  for (std::size_t j = 0; j < w_kn.size(); ++j) total = total + w_kn.data()[j];
  return (textio::ListLine() << "sum w =" << total << "w(1,1) =" << w_kn(1, 1) << "w(10,10000) =" << w_kn(10, 10000))
      .str();
}

// Every result through the vorpel_* entries, as the driver calls them.
std::string report_of_the_entries(const vorpel_test::BundledData& data) {
  const auto& [beta, u_kn, l_kn, psi_kn, a_kn] = data;
  std::string report;
  {
    textio::ScopedCapture capture;
    vorpel::vorpel_initialize(u_kn, beta, l_kn);
  }
  Array1<double> f_l(10);
  vorpel::vorpel_getdimensionlessfreeenergies(f_l);
  report += (textio::ListLine() << "f_l =" << f_l.elements()).str();

  double A = 0.0;
  double dA = 0.0;
  vorpel::vorpel_computeexpectation(target_beta, a_kn, A, dA);
  report += (textio::ListLine() << "A =" << A << "dA =" << dA).str();

  Array1<double> f_i(36);
  Array1<double> df_i(36);
  vorpel::vorpel_computepmf(target_beta, psi_kn, 36, f_i, df_i);
  for (std::int32_t i = 1; i <= 36; ++i) {
    report += (textio::ListLine() << "bin" << i << f_i(i) << df_i(i)).str();
  }

  // The weights: their sum in storage order and the two extreme snapshots.
  Array2<double> w_kn(10, 10000);
  vorpel::vorpel_computeweights(target_beta, w_kn);
  report += weights_line(w_kn);
  vorpel::vorpel_finalize();
  return report;
}

// The same through an analysis object, with several threads.
std::string report_of_an_analysis(const vorpel_test::BundledData& data) {
  const auto& [beta, u_kn, l_kn, psi_kn, a_kn] = data;
  vorpel::Options options;
  options.threads = 4;
  options.progress = vorpel::Progress::none();
  options.estimator = vorpel::Estimator::binned;
  const vorpel::Analysis analysis(u_kn, beta, l_kn, options);
  std::string report = (textio::ListLine() << "f_l =" << analysis.free_energies().elements()).str();
  const vorpel::Estimate e = analysis.compute_expectation(target_beta, a_kn);
  report += (textio::ListLine() << "A =" << e.value << "dA =" << e.error).str();
  const vorpel::Pmf pmf = analysis.compute_pmf(target_beta, psi_kn, 36);
  for (std::int32_t i = 1; i <= 36; ++i) {
    report += (textio::ListLine() << "bin" << i << pmf.f_i(i) << pmf.df_i(i)).str();
  }
  report += weights_line(analysis.compute_weights(target_beta));
  return report;
}

TEST(EngineGolden, BundledResultsAtFullPrecision) {
  const vorpel_test::BundledData data = vorpel_test::read_bundled_data();
  const std::string report = report_of_the_entries(data);
  if (std::getenv("VORPEL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << report;
    GTEST_SKIP() << "golden file rewritten: " << golden;
  }
  ASSERT_TRUE(fs::exists(golden)) << "no golden file; run with VORPEL_UPDATE_GOLDEN=1 to create it";
  EXPECT_EQ(report, read_text(golden));
  EXPECT_EQ(report_of_an_analysis(data), read_text(golden));
}

}  // namespace
