// A constant added to every energy moves f_l by (beta_l - beta_1) c, f - f_1 by (beta - beta_1) c and
// <U> by c, and nothing else: no error, C_v, its peak, the potential of mean force, the run's health,
// the bootstrap. An observable shifted moves A alone; one scaled scales A and dA. Checked over every
// number of a whole study (bootstrap and heat-capacity peak included) of the bundled run, a wide ladder
// and a run with an outlier the estimate leaves out, against 1e-9 relative or 1e-12 absolute.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <regex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bundled_data.hpp"
#include "exchange.hpp"
#include "vorpel/analysis.hpp"
#include "vorpel/study.hpp"
#include "vorpel/thermodynamics.hpp"

namespace {

namespace sim = vorpel::sim;
using vorpel::Array1;
using vorpel::Array2;
using vorpel::study::Results;

// What a shift of the energies by c, or a change a -> scale a + shift of the observable, does to a number.
enum class Moves { no, energy, free_energy, observable, observable_error };

struct Number {
  std::string name;
  double value = 0.0;
  Moves moves = Moves::no;
  double beta = 0.0;  // of a free energy
};

struct Change {
  double energy = 0.0;
  double scale = 1.0;
  double shift = 0.0;
};

double changed(const Number& x, double beta_1, const Change& c) {
  switch (x.moves) {
    case Moves::energy: return x.value + c.energy;
    case Moves::free_energy: return x.value + (x.beta - beta_1) * c.energy;
    case Moves::observable: return x.value * c.scale + c.shift;
    case Moves::observable_error: return x.value * std::fabs(c.scale);
    case Moves::no: break;
  }
  return x.value;
}

class Numbers {
 public:
  void add(const std::string& name, double value, Moves moves = Moves::no, double beta = 0.0) {
    all.push_back({name, value, moves, beta});
  }
  template <class T>
  void add(const std::string& name, std::span<const T> values) {
    for (std::size_t j = 0; j < values.size(); ++j) add(name + "[" + std::to_string(j) + "]", values[j]);
  }
  void add(const std::string& name, const vorpel::Peak& p) {
    add(name + " location", p.location);
    add(name + " height", p.height);
    add(name + " fwhm", p.fwhm);
    add(name + " inside", p.inside);
  }
  std::vector<Number> all;
};

void add_target(const vorpel::study::TargetResult& t, const std::string& at, Numbers& out) {
  out.add(at + "A", t.expectation->value, Moves::observable);
  out.add(at + "dA", t.expectation->error, Moves::observable_error);
  out.add<double>(at + "F_i", t.f_i);
  out.add<double>(at + "dF_i", t.df_i);
  out.add<double>(at + "dF_i lowest", t.df_i_lowest);
  out.add<double>(at + "dF_i floor", t.df_i_floor);
  out.add<double>(at + "effective visits", t.effective_visits);
  out.add<double>(at + "dF_i walkers", t.df_i_walkers);
  out.add<double>(at + "dF_i estimated", t.df_i_estimated);
  out.add(at + "<U>", t.thermo.energy.value, Moves::energy);
  out.add(at + "d<U>", t.thermo.energy.error);
  out.add(at + "Cv", t.thermo.heat_capacity.value);
  out.add(at + "dCv", t.thermo.heat_capacity.error);
  out.add(at + "f", t.thermo.free_energy.value, Moves::free_energy, t.target.beta);
  out.add(at + "df", t.thermo.free_energy.error);
  const vorpel::study::TargetBootstrap& b = *t.bootstrap;
  out.add(at + "bootstrap dA", b.expectation, Moves::observable_error);
  out.add(at + "bootstrap d<U>", b.energy);
  out.add(at + "bootstrap dCv", b.heat_capacity);
  out.add(at + "bootstrap df", b.free_energy);
  out.add<double>(at + "bootstrap dF_i", b.df_i);
  out.add<double>(at + "bootstrap dF_i lowest", b.df_i_lowest);
  for (std::size_t i = 0; i < b.df_i_lower_bound.size(); ++i) {
    out.add(at + "bootstrap lower bound " + std::to_string(i), b.df_i_lower_bound[i]);
  }
}

void add_health(const vorpel::RunHealth& h, Numbers& out) {
  out.add<std::int32_t>("transitions", h.transitions_ll.elements());
  out.add<double>("swap fraction", h.swap_fraction.elements());
  out.add<std::int32_t>("round trips", h.round_trips_k.elements());
  out.add("round-trip time", h.mean_round_trip_time);
  out.add<double>("energy inefficiency", h.energy_inefficiency_k.elements());
  out.add<double>("overlap", h.overlap.elements());
  for (std::int32_t l = 1; l <= h.energy_mean_l.extent(); ++l) {
    out.add("mean energy " + std::to_string(l), h.energy_mean_l(l), Moves::energy);
  }
  out.add<double>("energy variance", h.energy_variance_l.elements());
  out.add("suggested discard", h.suggested_discard);
  out.add("effective samples", h.effective_samples);
  out.add("effective samples, all", h.effective_samples_all);
}

// Every number of a study's results, with how an origin moves it.
std::vector<Number> numbers_of(const Results& r) {
  Numbers out;
  for (std::size_t l = 0; l < r.f_l.size(); ++l) {
    out.add("f_l " + std::to_string(l), r.f_l[l], Moves::free_energy, r.beta_l[l]);
  }
  out.add<double>("df_l", r.df_l);
  out.add<double>("bootstrap df_l", r.bootstrap->df_l);
  out.add<std::int32_t>("block length", r.bootstrap->block_k);
  out.add("converged", r.convergence.converged);
  for (std::size_t t = 0; t < r.targets.size(); ++t) add_target(r.targets[t], "T" + std::to_string(t) + " ", out);
  for (const vorpel::study::RangeResult& range : r.ranges) {
    out.add("Cv peak", range.peak);
    out.add("bootstrap Cv peak", *range.peak_error);
  }
  add_health(r.health, out);
  out.add<double>("bin visits", r.bin_visits);
  out.add<double>("bin entries", r.bin_entries);
  out.add("discarded", r.discarded);
  out.add("outliers found", r.outliers_found);
  out.add("outliers left out", r.outliers_left_out);
  return out.all;
}

// One run's arrays, as the study takes them, with its energies and observable changed.
struct RunArrays {
  Array1<double> beta_l;
  Array2<double> u_kn, a_kn;
  Array2<std::int32_t> l_kn, psi_kn;
  std::vector<double> temperatures;  // of the targets, one range
};

template <class T>
vorpel::study::InputArray<T> input(const T* data, std::size_t size, const char* source) {
  return {std::span<const T>(data, size), source, nullptr, std::nullopt};
}

Results analyse(const RunArrays& run, const Change& c) {
  Array2<double> u_kn(run.u_kn.extent(1), run.u_kn.extent(2));
  Array2<double> a_kn(run.a_kn.extent(1), run.a_kn.extent(2));
  for (std::size_t j = 0; j < u_kn.size(); ++j) {
    u_kn.data()[j] = run.u_kn.data()[j] + c.energy;
    a_kn.data()[j] = run.a_kn.data()[j] * c.scale + c.shift;
  }
  vorpel::study::Settings settings;
  for (const double t : run.temperatures) settings.targets.push_back({1.0 / (settings.boltzmann_constant() * t), t, 1});
  settings.replicas = run.u_kn.extent(1);
  settings.state_bins = 36;
  settings.discard = vorpel::study::Discard{true, 0};  // the suggestion, which must not move either
  settings.bootstrap = 8;
  settings.seed = 5;
  const vorpel::study::RunData data{input(run.beta_l.data(), static_cast<std::size_t>(run.beta_l.extent()), "beta"),
                                    input(u_kn.data(), u_kn.size(), "u_kn"),
                                    input(run.l_kn.data(), run.l_kn.size(), "l_kn"),
                                    input(run.psi_kn.data(), run.psi_kn.size(), "psi_kn"),
                                    input(a_kn.data(), a_kn.size(), "a_kn"),
                                    std::nullopt};
  return vorpel::study::analyse(settings, data);
}

RunArrays bundled() {
  vorpel_test::BundledData d = vorpel_test::read_bundled_data();
  return {std::move(d.beta), std::move(d.u_kn),   std::move(d.a_kn),
          std::move(d.l_kn), std::move(d.psi_kn), {300.0, 350.0, 450.0, 600.0, 800.0}};
}

// The bundled run's model with one stored energy of 1000 (the others below 45), which the binless
// estimate leaves out.
RunArrays one_outlier() {
  sim::Settings s;
  s.seed = 13;
  s.snapshots = 4000;
  s.outlier_energy = 1000.0;
  s.outlier_replica = 3;
  s.outlier_snapshot = 2000;
  sim::Run d = sim::simulate(s);
  return {std::move(d.beta_l), std::move(d.u_kn),   std::move(d.a_kn),
          std::move(d.l_kn),   std::move(d.psi_kn), {300.0, 400.0, 600.0}};
}

// The simulator's wide ladder, shorter: C_v peaks inside the range near 160 K.
RunArrays wide_ladder() {
  sim::Settings s;
  sim::apply_shape("wide-ladder", s);
  s.seed = 11;
  s.snapshots = 4000;
  sim::Run d = sim::simulate(s);
  return {std::move(d.beta_l), std::move(d.u_kn),   std::move(d.a_kn),
          std::move(d.l_kn),   std::move(d.psi_kn), {100.0, 120.0, 140.0, 160.0, 180.0, 220.0, 300.0}};
}

void expect_changed_by(const Results& base, const Results& r, const Change& c, const std::string& what) {
  const std::vector<Number> before = numbers_of(base);
  const std::vector<Number> after = numbers_of(r);
  ASSERT_EQ(before.size(), after.size()) << what;
  for (std::size_t j = 0; j < before.size(); ++j) {
    const double want = changed(before[j], base.beta_l[0], c);
    const double got = after[j].value;
    if (std::isnan(want) || std::isinf(want)) {
      EXPECT_EQ(std::isnan(got), std::isnan(want)) << what << ", " << before[j].name << ": " << got;
      if (std::isinf(want)) {
        EXPECT_EQ(got, want) << what << ", " << before[j].name;
      }
      continue;
    }
    EXPECT_NEAR(got, want, std::max(1e-12, 1e-9 * std::fabs(want))) << what << ", " << before[j].name;
  }
  // The same warnings, up to the numbers they quote (an outlier's energy moves with the origin).
  const auto masked = [](const std::vector<std::string>& warnings) {
    std::vector<std::string> out;
    const std::regex number("[-+]?[0-9]+\\.?[0-9]*([eE][-+]?[0-9]+)?");
    for (const std::string& w : warnings) out.push_back(std::regex_replace(w, number, "#"));
    return out;
  };
  EXPECT_EQ(masked(r.warnings), masked(base.warnings)) << what;
}

TEST(OriginInvariance, EveryResultMovesOnlyByTheShiftItCarries) {
  const Change changes[] = {{1000.0, 1.0, 0.0}, {-1000.0, 1.0, 0.0}, {-5e5, 1.0, 0.0},
                            {0.0, 1.0, 10.0},   {0.0, 3.0, 0.0},     {-5e5, -2.0, 1e4}};
  const std::pair<std::string, RunArrays> runs[] = {
      {"bundled", bundled()}, {"wide ladder", wide_ladder()}, {"one outlier", one_outlier()}};
  for (const auto& [name, run] : runs) {
    const Results base = analyse(run, {});
    ASSERT_TRUE(base.convergence.converged) << name;
    ASSERT_FALSE(base.ranges.empty());
    if (name == "wide ladder") {
      EXPECT_TRUE(base.ranges[0].peak.inside);
    }
    if (name == "one outlier") {
      EXPECT_EQ(base.outliers_left_out, 1);
    }
    for (const Change& c : changes) {
      const std::string what = name + ", U + " + std::to_string(c.energy) + ", " + std::to_string(c.scale) + " a + " +
                               std::to_string(c.shift);
      expect_changed_by(base, analyse(run, c), c, what);
    }
  }
}

}  // namespace

// The binned estimator's free energies stop on a relative change of 1e-5, so its results move with the
// origin by that much and what follows from it (0.3% in the errors of the bundled run at +-1000). Its
// <U> error, of the histogram ratio over the energies less the lowest bin's centre, stays within that;
// taken from U itself it moved by 16% (and 50 times at -1000 on the wide ladder).
TEST(OriginInvariance, TheBinnedEnergyErrorMovesOnlyAsItsFreeEnergiesDo) {
  const RunArrays run = bundled();
  vorpel::Options options;
  options.progress = vorpel::Progress::none();
  options.estimator = vorpel::Estimator::binned;
  const auto energy_error = [&](double shift) {
    Array2<double> u_kn(run.u_kn.extent(1), run.u_kn.extent(2));
    for (std::size_t j = 0; j < u_kn.size(); ++j) u_kn.data()[j] = run.u_kn.data()[j] + shift;
    const vorpel::Analysis analysis(u_kn, run.beta_l, run.l_kn, options);
    return vorpel::compute_thermodynamics(analysis, run.beta_l(1), u_kn, run.l_kn).energy.error;
  };
  const double base = energy_error(0.0);
  for (const double shift : {1000.0, -1000.0}) EXPECT_NEAR(energy_error(shift), base, 0.01 * base) << shift;
}
