// The analysis object: its report sink, copies, the arguments it refuses, the memory of a potential of
// mean force over many bins and its results where a replica visits more than a byte's worth of bins,
// and the guard of the vorpel_* entries that share one default analysis.

#include <sys/resource.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bundled_data.hpp"
#include "engine.hpp"
#include "engine_expect.hpp"
#include "test_files.hpp"
#include "textio/error.hpp"
#include "textio/output.hpp"
#include "textio/render.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using vorpel::Array1;
using vorpel::Array2;
using vorpel::View1;
using vorpel::View2;

constexpr double target_beta = 1.6769721375692996;

const vorpel_test::BundledData& bundled() {
  static const vorpel_test::BundledData data = vorpel_test::read_bundled_data();
  return data;
}

// What the driver prints from "Constructing histogram counts..." (exclusive) to "Reading observable".
std::string drivers_engine_lines() {
  const std::string report = vorpel_test::read_text(std::string(VORPEL_TESTDATA_DIR) + "/golden/vorpel-driver.stdout");
  const std::size_t from = report.find(" K =");
  return report.substr(from, report.find(" Reading observable") - from);
}

using vorpel_test::bits_of;
using vorpel_test::expect_error;

TEST(Analysis, ReportsItsLinesToItsSinkAndNowhereElse) {
  const vorpel_test::BundledData& d = bundled();
  std::string lines;
  std::vector<std::pair<std::string, double>> fractions;
  vorpel::Options options;
  options.threads = 3;
  options.estimator = vorpel::Estimator::binned;
  options.progress.line = [&](std::string_view line) { lines += line; };
  options.progress.fraction = [&](std::string_view stage, double done) { fractions.emplace_back(stage, done); };
  textio::ScopedCapture stream;
  const vorpel::Analysis analysis(d.u_kn, d.beta, d.l_kn, options);
  EXPECT_EQ(lines, drivers_engine_lines());
  // The bin inefficiencies report 0, then one step per replica up to 1.
  ASSERT_EQ(fractions.size(), 11u);
  for (std::size_t j = 0; j < fractions.size(); ++j) {
    EXPECT_EQ(fractions[j].first, "energy bin statistical inefficiencies");
    EXPECT_EQ(fractions[j].second, static_cast<double>(j) / 10.0);
  }
  fractions.clear();
  analysis.compute_pmf(target_beta, d.psi_kn, 36);
  ASSERT_EQ(fractions.size(), 11u);
  EXPECT_EQ(fractions.front(), (std::pair<std::string, double>{"potential of mean force", 0.0}));
  EXPECT_EQ(fractions.back(), (std::pair<std::string, double>{"potential of mean force", 1.0}));
  EXPECT_EQ(stream.text(), "");  // nothing went to the report stream

  // The default sink is the report stream; an empty one reports nothing.
  {
    textio::ScopedCapture capture;
    vorpel::Options binned;
    binned.estimator = vorpel::Estimator::binned;
    const vorpel::Analysis reporting(d.u_kn, d.beta, d.l_kn, binned);
    EXPECT_EQ(capture.text(), drivers_engine_lines());
  }
  textio::ScopedCapture capture;
  vorpel::Options quiet;
  quiet.progress = vorpel::Progress::none();
  quiet.estimator = vorpel::Estimator::binned;
  const vorpel::Analysis silent(d.u_kn, d.beta, d.l_kn, quiet);
  silent.compute_expectation(target_beta, d.a_kn);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(bits_of(silent.free_energies().view()), bits_of(analysis.free_energies().view()));
}

TEST(Analysis, CopiesAndMovesKeepTheResults) {
  const vorpel_test::BundledData& d = bundled();
  vorpel::Options options;
  options.progress = vorpel::Progress::none();
  vorpel::Analysis original(d.u_kn, d.beta, d.l_kn, options);
  const vorpel::Estimate expected = original.compute_expectation(target_beta, d.a_kn);
  vorpel::Analysis copy = original;
  copy.set_threads(2);
  const vorpel::Analysis moved = std::move(original);
  for (const vorpel::Analysis* a : {static_cast<const vorpel::Analysis*>(&copy), &moved}) {
    const vorpel::Estimate e = a->compute_expectation(target_beta, d.a_kn);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(e.value), std::bit_cast<std::uint64_t>(expected.value));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(e.error), std::bit_cast<std::uint64_t>(expected.error));
    EXPECT_EQ(a->dimensions().k, 10);
    EXPECT_TRUE(a->convergence().converged);
  }
  EXPECT_EQ(copy.threads(), 2);
}

// Every result an analysis gives at the target, as bits.
std::vector<std::uint64_t> results_of(const vorpel::Analysis& a, const vorpel_test::BundledData& d) {
  std::vector<std::uint64_t> bits = bits_of(a.free_energies().view());
  const vorpel::Estimate e = a.compute_expectation(target_beta, d.a_kn);
  const vorpel::Pmf pmf = a.compute_pmf(target_beta, d.psi_kn, 36);
  const vorpel::Thermodynamics t = vorpel::compute_thermodynamics(a, target_beta, d.u_kn, d.l_kn);
  Array1<double> df_l(d.L);
  vorpel::compute_free_energy_errors(a, d.l_kn, df_l);
  const Array2<double> w_kn = a.compute_weights(target_beta);
  for (const double x : {e.value, e.error, t.energy.value, t.energy.error, t.heat_capacity.value, t.heat_capacity.error,
                         t.free_energy.value, t.free_energy.error}) {
    bits.push_back(std::bit_cast<std::uint64_t>(x));
  }
  for (const View1<const double> v :
       std::initializer_list<View1<const double>>{pmf.f_i.view(), pmf.df_i.view(), df_l.view(), w_kn.view().flat()}) {
    const std::vector<std::uint64_t> more = bits_of(v);
    bits.insert(bits.end(), more.begin(), more.end());
  }
  return bits;
}

// Storage handed over is worked in rather than copied: every result keeps its bits, and the analysis
// (and its copies) keep the storage alive after the caller has let it go.
TEST(Analysis, HandedOverStorageGivesTheSameBits) {
  const vorpel_test::BundledData& d = bundled();
  for (const vorpel::Estimator estimator : {vorpel::Estimator::binless, vorpel::Estimator::binned}) {
    vorpel::Options options;
    options.progress = vorpel::Progress::none();
    options.estimator = estimator;
    const std::vector<std::uint64_t> expected = results_of(vorpel::Analysis(d.u_kn, d.beta, d.l_kn, options), d);

    auto u_kn = std::make_shared<Array2<double>>(d.u_kn);
    auto l_kn = std::make_shared<Array2<std::int32_t>>(d.l_kn);
    options.storage = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(u_kn, l_kn);
    auto handed = std::make_unique<vorpel::Analysis>(u_kn->view(), d.beta, l_kn->view(), options);
    options.storage.reset();
    u_kn.reset();
    l_kn.reset();
    EXPECT_EQ(results_of(*handed, d), expected) << vorpel::estimator_name(estimator);
    const vorpel::Analysis copy = *handed;
    handed.reset();
    EXPECT_EQ(results_of(copy, d), expected) << vorpel::estimator_name(estimator);
  }
}

TEST(Analysis, RefusesTargetsOutsideTheEstimatorsDomain) {
  const vorpel_test::BundledData& d = bundled();
  vorpel::Options options;
  options.progress = vorpel::Progress::none();
  const vorpel::Analysis analysis(d.u_kn, d.beta, d.l_kn, options);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double beta;
    const char* text;
    bool pmf_only;  // zero: the weights and the expectation are those of infinite temperature
  };
  for (const Case c : {Case{-1.0, "-1.", false}, Case{std::nan(""), "NaN", false}, Case{inf, "+Inf", false},
                       Case{-inf, "-Inf", false}, Case{0.0, "0.", true}, Case{-0.0, "-0.", true}}) {
    SCOPED_TRACE(c.text);
    const std::string any = std::string("Target inverse temperature ") + c.text + " must be finite and not negative";
    const std::string pmf = std::string("Target inverse temperature ") + c.text +
                            " must be finite and positive for a potential of mean force";
    expect_error([&] { analysis.compute_pmf(c.beta, d.psi_kn, 36); }, pmf);
    if (c.pmf_only) {
      EXPECT_TRUE(std::isfinite(analysis.compute_expectation(c.beta, d.a_kn).value));
      continue;
    }
    expect_error([&] { analysis.compute_expectation(c.beta, d.a_kn); }, any);
    expect_error([&] { analysis.compute_weights(c.beta); }, any);
  }
  // The entries refuse them too.
  {
    textio::ScopedCapture quiet;
    vorpel::vorpel_initialize(d.u_kn, d.beta, d.l_kn);
  }
  double A = 0.0;
  double dA = 0.0;
  expect_error([&] { vorpel::vorpel_computeexpectation(-1.0, d.a_kn, A, dA); },
               "Target inverse temperature -1. must be finite and not negative");
  vorpel::vorpel_finalize();
  vorpel::Options negative;
  negative.threads = -1;
  EXPECT_THROW(vorpel::Analysis(d.u_kn, d.beta, d.l_kn, negative), textio::RunTimeError);
}

TEST(Analysis, RefusesRunsOfTwoToThe31SnapshotsOrMore) {
  // Refused from the extents alone: the views are never read.
  const double u = 0.0;
  const std::int32_t l = 1;
  const double beta = 1.0;
  struct Case {
    std::int32_t k;
    std::int32_t n;
    std::string product;
  };
  for (const Case& c : {Case{65536, 32768, "65536*32768 = 2147483648"},
                        Case{std::numeric_limits<std::int32_t>::max(), 2, "2147483647*2 = 4294967294"}}) {
    expect_error(
        [&] {
          vorpel::Analysis(View2<const double>(&u, c.k, c.n), View1<const double>(&beta, 1),
                           View2<const std::int32_t>(&l, c.k, c.n));
        },
        "K*N = " + c.product + " snapshots, more than the 2147483647 one analysis holds");
  }
  // A flat view of so many values is refused instead of wrapping (to a view of 0 values here, over
  // which every index check would pass).
  expect_error([&] { View2<const std::int32_t>(&l, 65536, 32768).flat(); },
               "An array of 65536 by 32768 = 2147483648 values is more than the 2147483647 of a flat view");
}

// The bundled run set up on four threads, without report lines.
vorpel::Analysis bundled_analysis() {
  const vorpel_test::BundledData& d = bundled();
  vorpel::Options options;
  options.threads = 4;
  options.progress = vorpel::Progress::none();
  options.estimator = vorpel::Estimator::binned;
  return vorpel::Analysis(d.u_kn, d.beta, d.l_kn, options);
}

// A potential of mean force over millions of bins of a small run: the bins the snapshots visit get the
// same bits as over just those bins, the others +Inf and NaN, and the memory stays that of the run and
// the result arrays (lags x bins once took gigabytes).
TEST(Analysis, PmfMemoryGrowsWithTheVisitedBins) {
  const vorpel_test::BundledData& d = bundled();
  const vorpel::Analysis analysis = bundled_analysis();
  // States 1..36 spread to 1, 1 + stride, ...: a table-free renumbering above 65536 bins.
  constexpr std::int32_t stride = 50000;
  constexpr std::int32_t nbins = 35 * stride + 1;
  Array2<std::int32_t> spread_kn(10, 10000);
  for (std::size_t j = 0; j < spread_kn.size(); ++j) spread_kn.data()[j] = 1 + (d.psi_kn.data()[j] - 1) * stride;
  const vorpel::Pmf dense = analysis.compute_pmf(target_beta, d.psi_kn, 36);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const vorpel::Pmf sparse = analysis.compute_pmf(target_beta, spread_kn, nbins);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  for (std::int32_t i = 1; i <= nbins; ++i) {
    if ((i - 1) % stride == 0) {
      const std::int32_t state = 1 + (i - 1) / stride;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(sparse.f_i(i)), std::bit_cast<std::uint64_t>(dense.f_i(state))) << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(sparse.df_i(i)), std::bit_cast<std::uint64_t>(dense.df_i(state))) << i;
    } else {
      ASSERT_EQ(sparse.f_i(i), std::numeric_limits<double>::infinity()) << i;
      ASSERT_TRUE(std::isnan(sparse.df_i(i))) << i;
    }
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The results and the accumulators over nbins take 5 x 14 MB; lags x bins would take gigabytes.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024)
      << "peak grew by " << after.ru_maxrss - before.ru_maxrss << " kB";
#endif
}

// A replica that visits more than 255 state bins has its bins read as integers, one that visits fewer
// as bytes. A bin's result depends only on its own indicator series (and the lowest bin, which sets
// the zero): the bundled states 1..19 kept, the others dealt over 400 labels in one run (every replica
// then visits over 255 bins) and over 200 in the other, bins 1..19 come out with the same bits.
TEST(Analysis, PmfOfMoreThan255VisitedBinsMatchesTheByteKernelBinByBin) {
  const vorpel_test::BundledData& d = bundled();
  const vorpel::Analysis analysis = bundled_analysis();
  constexpr std::int32_t kept = 19;
  const auto dealt = [&](std::int32_t labels) {
    Array2<std::int32_t> psi_kn(10, 10000);
    for (std::int32_t n = 1; n <= 10000; ++n) {
      for (std::int32_t k = 1; k <= 10; ++k) {
        const std::int32_t state = d.psi_kn(k, n);
        psi_kn(k, n) = state <= kept ? state : kept + 1 + (7 * n + k) % labels;
      }
    }
    return psi_kn;
  };
  const Array2<std::int32_t> wide = dealt(400);
  const Array2<std::int32_t> narrow = dealt(200);
  for (std::int32_t k = 1; k <= 10; ++k) {
    std::vector<bool> seen(kept + 401, false);
    std::int32_t visited = 0;
    for (std::int32_t n = 1; n <= 10000; ++n) {
      if (!seen[static_cast<std::size_t>(wide(k, n))]) ++visited;
      seen[static_cast<std::size_t>(wide(k, n))] = true;
    }
    ASSERT_GT(visited, 255) << "replica " << k;
  }
  const vorpel::Pmf many = analysis.compute_pmf(target_beta, wide, kept + 400);
  const vorpel::Pmf few = analysis.compute_pmf(target_beta, narrow, kept + 200);
  ASSERT_EQ(few.f_i(1), 0.0);  // the same zero in both
  for (std::int32_t i = 1; i <= kept; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(many.f_i(i)), std::bit_cast<std::uint64_t>(few.f_i(i)));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(many.df_i(i)), std::bit_cast<std::uint64_t>(few.df_i(i)));
  }
}

// ---- the vorpel_* entries ----

class Entries : public ::testing::Test {
 protected:
  void TearDown() override {
    if (vorpel::vorpel_islive()) vorpel::vorpel_finalize();
  }
};

TEST_F(Entries, ACallWhileAnotherRunsIsRefused) {
  const vorpel_test::BundledData& d = bundled();
  {
    textio::ScopedCapture quiet;
    vorpel::vorpel_initialize(d.u_kn, d.beta, d.l_kn);
  }
  double A = 0.0;
  double dA = 0.0;
  Array1<double> f_l(10);
  Array1<double> f_i(36);
  Array1<double> df_i(36);
  Array2<double> w(10, 10000);
  const std::pair<const char*, std::function<void()>> entries[] = {
      {"vorpel_initialize", [&] { vorpel::vorpel_initialize(d.u_kn, d.beta, d.l_kn); }},
      {"vorpel_finalize", [&] { vorpel::vorpel_finalize(); }},
      {"vorpel_islive", [&] { vorpel::vorpel_islive(); }},
      {"vorpel_dimensions", [&] { vorpel::vorpel_dimensions(); }},
      {"vorpel_convergence", [&] { vorpel::vorpel_convergence(); }},
      {"vorpel_getdimensionlessfreeenergies", [&] { vorpel::vorpel_getdimensionlessfreeenergies(f_l); }},
      {"vorpel_computeweights", [&] { vorpel::vorpel_computeweights(target_beta, w); }},
      {"vorpel_computeexpectation", [&] { vorpel::vorpel_computeexpectation(target_beta, d.a_kn, A, dA); }},
      {"vorpel_computepmf", [&] { vorpel::vorpel_computepmf(target_beta, d.psi_kn, 36, f_i, df_i); }},
  };
  {
    // As if an entry ran in another thread.
    const vorpel::detail::EntryGuard running("vorpel_computepmf");
    for (const auto& [name, call] : entries) {
      SCOPED_TRACE(name);
      std::thread other([&] {
        expect_error(call, std::string(name) +
                               " was called while another vorpel_* call runs in another thread: these entries "
                               "share one analysis and must not overlap (use a vorpel::Analysis per thread)");
      });
      other.join();
    }
  }
  // The refusals changed nothing.
  EXPECT_TRUE(vorpel::vorpel_islive());
  vorpel::vorpel_computeexpectation(target_beta, d.a_kn, A, dA);
  EXPECT_EQ((textio::ListLine() << A << dA).str(), " 3.552204440279835 0.018052462602818897\n");
}

// Two threads calling the entries at once get results or the refusal, never a crash (this once freed
// the arrays under the other call; the sanitizer builds run this test).
TEST_F(Entries, OverlappingCallsFailCleanly) {
  const vorpel_test::BundledData& d = bundled();
  const std::string refused = "was called while another vorpel_* call runs in another thread";
  std::atomic<std::int32_t> refusals{0};
  const auto calls = [&](bool set_up) {
    for (int round = 0; round < 20; ++round) {
      try {
        if (set_up) {
          textio::ScopedCapture quiet;
          vorpel::vorpel_initialize(d.u_kn, d.beta, d.l_kn);
        } else {
          double A = 0.0;
          double dA = 0.0;
          vorpel::vorpel_computeexpectation(target_beta, d.a_kn, A, dA);
        }
      } catch (const textio::RunTimeError& error) {
        if (error.message().find(refused) != std::string::npos) {
          ++refusals;
        } else {
          EXPECT_EQ(error.message(), "The engine has no live set-up: call vorpel_initialize first");
        }
      }
    }
  };
  std::thread set_ups(calls, true);
  calls(false);
  set_ups.join();
  (void)refusals.load();
}

}  // namespace
