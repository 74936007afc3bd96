// Set-up, teardown and copy-out of the engine state, and the input checks that guard the pipeline.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <source_location>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.hpp"
#include "engine.hpp"
#include "engine_expect.hpp"
#include "textio/error.hpp"
#include "textio/output.hpp"
#include "vorpel/vorpel.hpp"

namespace {

using vorpel::Array1;
using vorpel::Array2;
using vorpel::View1;

// A small run: K = 2 replicas, N = 4 snapshots, L = 2 temperatures.
struct Tiny {
  // The first index runs fastest in storage, so item j of a 2 by 4 array is element (k, n) with j
  // = k + 2*(n - 1). The element (2, 3) is item 6, which is how the error messages of the input
  // checks count.
  Array2<double> u_kn{2, 4};
  Array1<double> beta{2};
  Array2<std::int32_t> l_kn{2, 4};
  Tiny() {
    const double energies[] = {1.0, 2.0, 1.5, 2.5, 1.25, 2.25, 1.75, 3.0};
    // Filled in storage order, so the two replicas alternate: replica 1 gets 1.0, 1.5, 1.25, 1.75
    // and replica 2 gets 2.0, 2.5, 2.25, 3.0. The lowest energy is item 1 and the highest item 8.
    for (int j = 0; j < 8; ++j) u_kn.data()[j] = energies[j];
    beta(1) = 1.0;
    beta(2) = 0.5;
    const std::int32_t temps[] = {1, 2, 2, 1, 1, 2, 2, 1};
    // By the same alternation replica 1 visits temperatures 1, 2, 1, 2 and replica 2 visits 2, 1,
    // 2, 1, so each replica holds two snapshots at each temperature.
    for (int j = 0; j < 8; ++j) l_kn.data()[j] = temps[j];
  }
};

// Leaves no set-up live, whatever a test did.
class EngineLifecycle : public ::testing::Test {
 protected:
  void TearDown() override {
    // Finalizing with no live set-up raises an error, so a test that finalized by itself, or whose
    // set-up was refused, must not be finalized again here.
    if (vorpel::vorpel_islive()) vorpel::vorpel_finalize();
  }
};

// Keeps the line break. For text without one, find gives npos, npos + 1 wraps to 0 and the result
// is empty, so a missing line end fails the comparison.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// The state of the vorpel_* entries' live set-up.
const vorpel::detail::State& live() { return vorpel::detail::state_of(*vorpel::detail::default_analysis_of_entries()); }

TEST_F(EngineLifecycle, DimensionLineComesFirst) {
  Array2<double> u_kn(10, 10000);
  // Any finite energies of modest range pass the checks; these repeat 0 to 96. Passing f_l to the
  // set-up below skips the free energy iteration, which keeps this large case short.
  for (std::size_t j = 0; j < u_kn.size(); ++j) u_kn.data()[j] = static_cast<double>(j % 97);
  Array1<double> beta(10, 1.0);
  Array2<std::int32_t> l_kn(10, 10000, 1);
  Array1<double> f_l(10, 0.0);
  textio::ScopedCapture capture;
  vorpel::vorpel_initialize(u_kn, beta, l_kn, f_l.view());
  EXPECT_EQ(first_line(capture.text()), " K =  10 , N =  10000 , L =  10\n");
  const vorpel::Dimensions d = vorpel::vorpel_dimensions();
  EXPECT_EQ(d.k, 10);
  EXPECT_EQ(d.n, 10000);
  EXPECT_EQ(d.l, 10);
}

TEST_F(EngineLifecycle, ProvidedFreeEnergiesBypassTheIteration) {
  Tiny t;
  // Longer than L: only the first L values are used.
  Array1<double> provided(3);
  provided(1) = 0.0;
  provided(2) = -1.5;
  provided(3) = 99.0;
  textio::ScopedCapture capture;
  vorpel::vorpel_initialize(t.u_kn, t.beta, t.l_kn, provided.view());
  // The whole output is compared, so the ignored third value, 99, must not be printed either.
  EXPECT_EQ(capture.text(),
            " K =  2 , N =  4 , L =  2\n"
            " Computing energy bin statistical inefficiencies...\n"
            " Bypassing computation of dimensionless free energies to use provided f_l.\n"
            " 0. -1.5\n");
  Array1<double> f_l(2);
  vorpel::vorpel_getdimensionlessfreeenergies(f_l);
  EXPECT_EQ(f_l(1), 0.0);
  EXPECT_EQ(f_l(2), -1.5);
  // No iteration ran, so a bypassed set-up reports zero iterations and does not claim convergence.
  EXPECT_FALSE(vorpel::vorpel_convergence().converged);
  EXPECT_EQ(vorpel::vorpel_convergence().iterations, 0);
}

TEST_F(EngineLifecycle, BetaIsCopiedFromItsFirstElementWhateverTheCallersBounds) {
  Tiny t;
  // The caller's array runs over "0:L" with a guard value in front; the view starts at its second value.
  std::vector<double> storage = {-7.0, 0.75, 0.25};
  const View1<const double> beta(storage.data() + 1, 2);
  Array1<double> provided(2, 0.0);
  textio::ScopedCapture capture;
  vorpel::vorpel_initialize(t.u_kn, beta, t.l_kn, provided.view());
  // A copy that began one element too early would give -7 here, and 0.75 in the second place.
  EXPECT_EQ(live().beta_l(1), 0.75);
  EXPECT_EQ(live().beta_l(2), 0.25);
}

TEST_F(EngineLifecycle, ASecondSetUpReplacesTheFirst) {
  Tiny t;
  Array1<double> provided(2, 0.0);
  textio::ScopedCapture capture;
  vorpel::vorpel_initialize(t.u_kn, t.beta, t.l_kn, provided.view());

  Array2<double> u_kn(3, 5, 1.0);
  Array1<double> beta(1, 1.0);
  Array2<std::int32_t> l_kn(3, 5, 1);
  Array1<double> other(1, 4.0);
  // No finalize comes between the two set-ups. K, N and L all differ from those of the first, so
  // an array kept from it would show in the extents below.
  vorpel::vorpel_initialize(u_kn, beta, l_kn, other.view());
  const std::string text = capture.text();
  EXPECT_NE(text.find(" K =  3 , N =  5 , L =  1\n"), std::string::npos);
  const vorpel::detail::State& s = live();
  EXPECT_EQ(s.m_kn.extent(1), 3);
  EXPECT_EQ(s.m_kn.extent(2), 5);
  EXPECT_EQ(s.f_l.extent(), 1);
  // The provided value is stored as given: a first free energy of 4 is not shifted to zero.
  EXPECT_EQ(s.f_l(1), 4.0);
}

TEST_F(EngineLifecycle, ArraysTakeTheShapesOfTheSetUp) {
  Tiny t;
  Array1<double> provided(2, 0.0);
  textio::ScopedCapture capture;
  vorpel::vorpel_initialize(t.u_kn, t.beta, t.l_kn, provided.view());
  const vorpel::detail::State& s = live();
  EXPECT_EQ(s.beta_l.extent(), 2);
  // 100 is the number of energy bins; it does not depend on the input, unlike the extents taken
  // from K and L.
  EXPECT_EQ(s.u_m.extent(), 100);
  EXPECT_EQ(s.h_km.extent(1), 2);
  EXPECT_EQ(s.h_km.extent(2), 100);
  EXPECT_EQ(s.g_km.extent(2), 100);
  EXPECT_EQ(s.n_kl.extent(1), 2);
  EXPECT_EQ(s.n_kl.extent(2), 2);
  EXPECT_EQ(s.log_heff_m.extent(), 100);
  EXPECT_EQ(s.log_neff_lm.extent(1), 2);
  EXPECT_EQ(s.log_neff_lm.extent(2), 100);
  EXPECT_EQ(s.log_omega_m.extent(), 100);
}

TEST_F(EngineLifecycle, EmptyDimensionsAreZero) {
  Array2<double> u_kn(0, 0);
  Array1<double> beta(0);
  Array2<std::int32_t> l_kn(0, 0);
  Array1<double> provided(0);
  textio::ScopedCapture capture;
  // With K*N = 0 there is no lowest or highest energy to find, yet the set-up must succeed and
  // stay live, since live() below dereferences its analysis.
  vorpel::vorpel_initialize(u_kn, beta, l_kn, provided.view());
  EXPECT_EQ(first_line(capture.text()), " K =  0 , N =  0 , L =  0\n");
  EXPECT_EQ(live().m_kn.size(), 0u);
}

TEST_F(EngineLifecycle, FinalizeReleasesAndKeepsTheDimensions) {
  Tiny t;
  Array1<double> provided(2, 0.0);
  textio::ScopedCapture capture;
  vorpel::vorpel_initialize(t.u_kn, t.beta, t.l_kn, provided.view());
  vorpel::vorpel_finalize();
  EXPECT_FALSE(vorpel::vorpel_islive());
  // The dimensions outlive the set-up, so a non-zero K does not show that one is live;
  // vorpel_islive() does.
  EXPECT_EQ(vorpel::vorpel_dimensions().k, 2);
  EXPECT_EQ(vorpel::detail::default_analysis_of_entries(), nullptr);
  EXPECT_EQ(capture.text().find("Cleaning"), std::string::npos);  // teardown prints nothing
}

using vorpel_test::expect_error;

TEST_F(EngineLifecycle, FinalizeWithoutSetUpIsABadRelease) {
  expect_error([] { vorpel::vorpel_finalize(); }, "Deallocated a bad pointer", "");
}

TEST_F(EngineLifecycle, EntriesNeedALiveSetUp) {
  // Sized to fit a two-temperature set-up, although the call is refused for want of any set-up.
  Array1<double> f_l(2);
  expect_error([&] { vorpel::vorpel_getdimensionlessfreeenergies(f_l); },
               "The engine has no live set-up: call vorpel_initialize first", "");
}

TEST_F(EngineLifecycle, RejectsInputThatWouldLeaveItsArrays) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each one changes a
    // single element of the Tiny it is given.
    void (*spoil)(Tiny&);
    std::string message;
    // The name of the offending array, which the error carries apart from its message.
    std::string path;
  };
  // Items in the messages are 1-based storage positions: u_kn(1, 4) is 1 + 2*3 = 7 and u_kn(2, 2)
  // is 2 + 2*1 = 4.
  const Case cases[] = {
      {"temperature index above L", [](Tiny& t) { t.l_kn(2, 3) = 3; },
       "Temperature index 3 of item 6 lies outside 1..2", "l_kn"},
      {"temperature index zero", [](Tiny& t) { t.l_kn(1, 1) = 0; }, "Temperature index 0 of item 1 lies outside 1..2",
       "l_kn"},
      {"energy not a number", [](Tiny& t) { t.u_kn(1, 4) = std::numeric_limits<double>::quiet_NaN(); },
       "Energy of item 7 is not finite: NaN", "u_kn"},
      {"infinite energy", [](Tiny& t) { t.u_kn(2, 1) = -std::numeric_limits<double>::infinity(); },
       "Energy of item 2 is not finite: -Inf", "u_kn"},
      {"range too wide for the bins", [](Tiny& t) { t.u_kn(2, 2) = 1.0e14; },
       "Energy range 1. to 1.E+14 is too wide for 100 energy bins (highest energy at item 4)", "u_kn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh input for each case, so that one case's fault cannot be the one reported in the
    // next.
    Tiny t;
    c.spoil(t);
    textio::ScopedCapture capture;
    expect_error([&] { vorpel::vorpel_initialize(t.u_kn, t.beta, t.l_kn); }, c.message, c.path);
    EXPECT_EQ(capture.text(), "");  // refused before anything is printed
    EXPECT_FALSE(vorpel::vorpel_islive());
  }
}

TEST_F(EngineLifecycle, RejectsShortProvidedFreeEnergiesAndShortTemperatureIndices) {
  Tiny t;
  // One value for L = 2 is refused, whereas a longer array is accepted and its tail ignored.
  Array1<double> provided(1, 0.0);
  expect_error([&] { vorpel::vorpel_initialize(t.u_kn, t.beta, t.l_kn, provided.view()); },
               "provided_f_l holds 1 values, fewer than L = 2", "");
  // Its indices are all valid, so only the count, 2*3 = 6 against 8 energies, can cause the
  // refusal.
  Array2<std::int32_t> short_l_kn(2, 3, 1);
  expect_error([&] { vorpel::vorpel_initialize(t.u_kn, t.beta, short_l_kn); },
               "l_kn holds 6 values, fewer than K*N = 8", "");
}

TEST_F(EngineLifecycle, ARejectedSetUpLeavesTheLiveOneInPlace) {
  Tiny t;
  Array1<double> provided(2, 0.0);
  textio::ScopedCapture capture;
  vorpel::vorpel_initialize(t.u_kn, t.beta, t.l_kn, provided.view());
  Tiny bad;
  bad.l_kn(1, 1) = 9;
  // The new input has to be checked before the old set-up is given up; releasing first would leave
  // nothing live after the throw.
  EXPECT_THROW(vorpel::vorpel_initialize(bad.u_kn, bad.beta, bad.l_kn), textio::RunTimeError);
  EXPECT_TRUE(vorpel::vorpel_islive());
  EXPECT_EQ(live().k, 2);
}

// The literal scans of the input checks: the first value outside the range, the first value that is not
// finite, and the first items of the lowest and the highest energy by strict comparisons.
std::string literal_index_check(const std::vector<std::int32_t>& v, std::int32_t lowest, std::int32_t highest) {
  for (std::size_t j = 0; j < v.size(); ++j) {
    // Returns at the first offender with its 1-based item; the empty string at the end stands for
    // no fault.
    if (v[j] < lowest || v[j] > highest) return "index " + std::to_string(v[j]) + " of item " + std::to_string(j + 1);
  }
  return "";
}

std::string literal_energy_check(const std::vector<double>& u) {
  std::size_t lowest = 0;
  std::size_t highest = 0;
  // Strict comparisons keep the first item among equal values, and +0.0 and -0.0 count as equal.
  // The input must hold at least one value, because u[lowest] is read after the loop.
  for (std::size_t j = 0; j < u.size(); ++j) {
    if (!std::isfinite(u[j])) return "not finite at item " + std::to_string(j + 1);
    if (u[j] < u[lowest]) lowest = j;
    if (u[j] > u[highest]) highest = j;
  }
  return "highest at item " + std::to_string(highest + 1) + ", lowest " + std::to_string(u[lowest]);
}

// The checks scan several values at a time and blocks apart: the first fault and the first item of each
// extreme are those of the literal loops wherever they fall (in a vector lane, a tail, a later block).
TEST(InputChecks, FindTheFirstFaultAndTheFirstExtremesOfTheLiteralLoops) {
  // The seed is fixed and values are drawn with % instead of a library distribution, so each run
  // checks the same inputs.
  std::mt19937_64 random(812);
  vorpel::detail::Pool one(1);
  vorpel::detail::Pool seven(7);
  // The short sizes leave partial vectors, 4095 and 4097 lie on either side of a power of two, and
  // 300001 gives the seven threads a long scan to share.
  const std::int32_t sizes[] = {1, 2, 3, 5, 8, 9, 4095, 4097, 300001};
  for (const std::int32_t n : sizes) {
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE("n " + std::to_string(n) + " round " + std::to_string(round));
      std::vector<std::int32_t> indices(static_cast<std::size_t>(n));
      for (std::int32_t& v : indices) v = static_cast<std::int32_t>(1 + random() % 5);
      // The range's ends are 1 and 5; faults just outside, at random places, sometimes two.
      const int faults = round % 3;
      // Two faults may fall on the same item, and then the later write stands. The expected result
      // is scanned from the finished data, so this does no harm.
      for (int f = 0; f < faults; ++f) indices[random() % indices.size()] = random() % 2 ? 0 : 6;
      // Energies on a grid so that extremes repeat, signed zeros among them; here and there a huge
      // value (too wide a range, so the check reports the highest item) or a value that is not finite.
      std::vector<double> u(static_cast<std::size_t>(n));
      // The conversion to int comes before the subtraction: random() is unsigned, and a remainder
      // of 0 minus 3 would wrap to a huge number. The grid runs from -1.5 to 1.5 in steps of 0.5.
      for (double& x : u) x = static_cast<double>(static_cast<int>(random() % 7) - 3) * 0.5;
      if (round % 4 == 1) u[random() % u.size()] = -0.0;
      if (round % 4 == 2) {
        const double huge = 1.0e16;
        u[random() % u.size()] = huge;
        u[random() % u.size()] = huge;
      }
      if (round % 4 == 3) {
        // Rounds 3 and 11 plant an infinity, round 7 a NaN.
        u[random() % u.size()] =
            round % 8 == 3 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      }
      const std::string index_fault = literal_index_check(indices, 1, 5);
      const std::string energy_scan = literal_energy_check(u);
      for (const std::int32_t threads : {1, 7}) {
        // check_finite takes no pool argument, so its thread count is set through the library-wide
        // entry and put back to 1 after the loop.
        vorpel::vorpel_setthreads(threads);
        std::string got;
        try {
          vorpel::check_finite(View1<const double>(u.data(), n), "Value", "s");
        } catch (const textio::RunTimeError& error) {
          // Skips the nine characters of "Value of " and stops before " is", so "Value of item 7
          // is not finite" becomes "not finite at item 7", the wording of the literal scan. A
          // label of another length would need another offset.
          got = "not finite at " + error.message().substr(9, error.message().find(" is") - 9);
        }
        // rfind with position 0 tests for a prefix. For finite data the expected text is empty,
        // meaning that nothing was thrown.
        EXPECT_EQ(got, energy_scan.rfind("not finite", 0) == 0 ? energy_scan : "") << threads << " threads";
      }
      vorpel::vorpel_setthreads(1);
      for (vorpel::detail::Pool* pool : {&one, &seven}) {
        SCOPED_TRACE(std::to_string(pool->threads()) + " threads");
        std::string got;
        try {
          vorpel::detail::check_index_range(*pool, View1<const std::int32_t>(indices.data(), n), 1, 5, "index", "s",
                                            std::source_location::current());
        } catch (const textio::RunTimeError& error) {
          // Cut before " lies", the message has the form of literal_index_check, for example
          // "index 6 of item 3"; without a throw both strings are empty.
          got = error.message().substr(0, error.message().find(" lies"));
        }
        EXPECT_EQ(got, index_fault);
        try {
          // Seen as one replica of n snapshots, so the item number is simply the snapshot number.
          vorpel::detail::check_energies(*pool, vorpel::View2<const double>(u.data(), 1, n), "u",
                                         std::source_location::current());
          // Reached only when the check accepts the data, which is right only if the literal scan
          // met no value that is not finite.
          EXPECT_EQ(energy_scan.rfind("highest", 0), 0u);
          EXPECT_EQ(energy_scan.find("item 0"), std::string::npos);
        } catch (const textio::RunTimeError& error) {
          const std::string& m = error.message();
          if (energy_scan.rfind("not finite", 0) == 0) {
            const std::string item = energy_scan.substr(energy_scan.find("item"));
            EXPECT_EQ(m.rfind("Energy of " + item + " is not finite", 0), 0u) << m;
          } else {
            // From "highest at item 12, lowest ..." this keeps "12, lowest ...", and the cut at
            // the comma below leaves "12". The closing bracket in the searched text stops item 1
            // from matching item 12.
            const std::string item = energy_scan.substr(energy_scan.find("item") + 5);
            EXPECT_NE(m.find("(highest energy at item " + item.substr(0, item.find(',')) + ")"), std::string::npos)
                << m << " / " << energy_scan;
          }
        }
      }
    }
  }
}

}  // namespace
