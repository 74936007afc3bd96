// A cancellation flag set while an analysis runs stops each of its long passes with vorpel::Cancelled:
// the solve of either estimator, the free energies' errors and the run's health; unset, each runs.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundled_data.hpp"
#include "vorpel/analysis.hpp"
#include "vorpel/diagnostics.hpp"
#include "vorpel/thermodynamics.hpp"

namespace {

using vorpel::Analysis;
using vorpel::Estimator;

// Runs the library's long passes over one data set, read on first use and then shared by both
// tests, and steers them through a Stop, whose flag travels inside the Options or Progress handed
// over. The first test gives each case two fresh Stops, one clear and one set before the pass
// begins. The second sets its flag only once the analysis is built.
const vorpel_test::BundledData& bundled() {
  static const vorpel_test::BundledData d = vorpel_test::read_bundled_data();
  return d;
}

// Each Progress copies the shared pointer, not the flag, so a later store through the Stop is seen
// by whatever holds that Progress.
struct Stop {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  vorpel::Progress progress() const {
    vorpel::Progress p;
    p.cancel = flag;
    return p;
  }
};

vorpel::Options options(Estimator estimator, const Stop& stop) {
  vorpel::Options o;
  o.threads = 2;
  o.estimator = estimator;
  o.progress = stop.progress();
  return o;
}

struct Case {
  std::string pass;
  std::function<void(const Stop&)> run;  // runs the pass under the flag
};

TEST(Cancel, EveryLongPassStopsWhenTheFlagIsSet) {
  const vorpel_test::BundledData& d = bundled();
  const auto set_up = [&](Estimator estimator, const Stop& stop) {
    return Analysis(d.u_kn, d.beta, d.l_kn, options(estimator, stop));
  };
  const std::vector<Case> cases = {
      {"binless solve", [&](const Stop& stop) { set_up(Estimator::binless, stop); }},
      {"binned solve", [&](const Stop& stop) { set_up(Estimator::binned, stop); }},
      {"run health",
       [&](const Stop& stop) { vorpel::compute_run_health(d.u_kn, d.l_kn, d.L, 2, true, stop.progress()); }},
      {"run health without the discard search",
       [&](const Stop& stop) { vorpel::compute_run_health(d.u_kn, d.l_kn, d.L, 2, false, stop.progress()); }},
  };
  for (const Case& c : cases) {
    // The clear run comes first to show that the pass does not throw on this data by itself.
    const Stop running;
    EXPECT_NO_THROW(c.run(running)) << c.pass;
    const Stop stopped;
    // The const covers the pointer, not the atomic it points to, so the store compiles.
    stopped.flag->store(true);
    EXPECT_THROW(c.run(stopped), vorpel::Cancelled) << c.pass;
  }
}

TEST(Cancel, FreeEnergyErrorsOfASetUpAnalysisStopWhenTheFlagIsSetAfterwards) {
  const vorpel_test::BundledData& d = bundled();
  const Stop stop;
  // The flag must still be clear here, or the constructor's solve would throw first.
  const Analysis analysis(d.u_kn, d.beta, d.l_kn, options(Estimator::binless, stop));
  vorpel::Array1<double> df_l(d.L);
  vorpel::compute_free_energy_errors(analysis, d.l_kn, df_l);
  stop.flag->store(true);
  EXPECT_THROW(vorpel::compute_free_energy_errors(analysis, d.l_kn, df_l), vorpel::Cancelled);
}

}  // namespace
