// The JSON document of a small hand-made result: its text laid out as users' scripts and diffs read
// it (one member per line where the document has always had it, the rest on one line), every value
// as its tree holds it.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "textio/render.hpp"
#include "vorpel/report.hpp"
#include "vorpel/report/document.hpp"
#include "vorpel/study.hpp"

namespace {

using vorpel::study::Results;

// JSON has no token for an infinity or a NaN, so each of these set below has to come out as null
// in the document.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Two temperatures, one target with every result (a PMF with an empty bin, a bootstrap), one range,
// a 2 by 1 surface, a source path that is not UTF-8, and a warning that needs escapes.
Results small_results() {
  // Fields left unset keep their defaults, and the expected text shows some of them: 100 energy
  // bins, the binless estimator, no outliers, nothing discarded. Changing such a default therefore
  // changes the layout test too.
  Results r;
  r.settings.units = vorpel::study::Units::kT;
  // The x axis has a range, so its centres are coordinates: two bins over 0 to 2 give 0.5 and 1.5.
  // The y axis has none, so its one centre is the bin number, 1.
  r.settings.surface = vorpel::study::SurfaceGrid{{2, vorpel::study::StateRange{0.0, 2.0}, "x"}, {1, {}, "y"}};
  // The byte 0xff cannot occur in UTF-8; the written text carries the replacement character U+FFFD
  // in its place, the three bytes EF BF BD.
  r.sources = {"beta.dat", "u_\xff.dat", "l.dat", "psi.dat", std::nullopt, std::nullopt};
  r.k = 2;
  r.n = 3;
  r.l = 2;
  // Must equal the surface's 2 times 1 bins, and each per-bin list below needs this many entries.
  // The surface part nests the same lists by x and then y, so F_i becomes [[0], [null]].
  r.nbins = 2;
  r.units = vorpel::study::Units::kT;
  r.kb = 1.0;
  r.beta_l = {1.0, 0.5};
  r.f_l = {0.0, -1.25};
  r.df_l = {0.0, 0.125};
  r.convergence = {true, 3, 1e-13, 1e-13};
  vorpel::study::TargetResult t;
  t.target = {0.75, std::nullopt, 1};
  t.expectation = vorpel::Estimate{2.5, nan};
  // The second bin is the empty one: infinite free energy, NaN errors and zero visits.
  t.f_i = {0.0, inf};
  t.df_i = {0.5, nan};
  t.df_i_lowest = {0.0, nan};
  t.df_i_floor = {0.25, nan};
  t.df_i_walkers = {0.375, nan};
  t.effective_visits = {12.5, 0.0};
  t.df_i_estimated = {0.5, nan};
  // Value and error of the energy, the heat capacity and the free energy, in that order. The six
  // numbers differ, so a mix-up between members shows in the text.
  t.thermo = {{-3.0, 0.5}, {1.5, 0.25}, {-0.625, 0.0625}};
  // The scalars are the errors of the expectation, the energy, the heat capacity and the free
  // energy; the lists are dF_i, its lowest-bin variant and the lower-bound flags.
  t.bootstrap = vorpel::study::TargetBootstrap{0.5, 0.25, 0.125, 0.0625, {0.5, nan}, {0.0, nan}, {false, true}};
  r.targets = {t};
  vorpel::study::RangeResult range;
  range.range = 1;
  range.count = 1;
  // Location, height and width; the peak's inside flag stays false. No peak error is set, so the
  // range's own bootstrap member is null although the run has a bootstrap.
  range.peak = {0.75, 1.5, nan};
  r.ranges = {range};
  // Replicates, seed, one block length per replica, and the df_l errors, which the document puts
  // under free_energies instead of with the other three.
  r.bootstrap = vorpel::study::BootstrapSettings{4, 7, {1, 2}, {0.0, 0.25}};
  r.health.transitions_ll = vorpel::Array2<std::int32_t>(2, 2, 1);
  r.health.swap_fraction = vorpel::Array1<double>(1, 0.5);
  r.health.round_trips_k = vorpel::Array1<std::int32_t>(2, 0);
  r.health.mean_round_trip_time = nan;
  r.health.energy_inefficiency_k = vorpel::Array1<double>(2, 1.0);
  r.health.overlap = vorpel::Array1<double>(1, 0.25);
  r.health.effective_samples = 6.0;
  r.health.effective_samples_all = 6.0;
  // The expected text flags the first bin, as number 1 counted from 1 and as true in the surface;
  // the empty bin is not flagged.
  r.bin_visits = {2.5, 0.0};
  r.bin_entries = {3.0, 0.0};
  r.skipped = {"the expectation: no observable"};
  r.warnings = {"a \"quoted\" word\tand a tab"};
  return r;
}

TEST(ReportJson, LayoutOfEveryPartOfTheDocument) {
  // Raw literals take no escapes, so the replacement character sits in an ordinary literal between
  // them. The two thresholds and the round-trip definition come from the library's constants, so
  // changing those leaves this test passing.
  const std::string expected = R"({
  "program": "vorpel",
  "inputs": {
    "beta": "beta.dat",
    "energies": "u_)"
                               "\xEF\xBF\xBD"
                               R"(.dat",
    "temp_index": "l.dat",
    "state_index": "psi.dat",
    "observable": null,
    "free_energies": null
  },
  "sizes": {"K": 2, "N": 3, "L": 2, "energy_bins": 100, "state_bins": 2},
  "units": "kT",
  "kb": 1,
  "estimator": "binless",
  "outliers": {"found": 0, "left_out": 0},
  "beta_l": [1, 0.5],
  "free_energies": {
    "provided": false,
    "converged": true,
    "iterations": 3,
    "max_delta": 1e-13,
    "f_l": [0, -1.25],
    "df_l": [0, 0.125],
    "bootstrap": {"df_l": [0, 0.25]}
  },
  "targets": [
    {
      "target_beta": 0.75,
      "temperature": null,
      "extrapolated": false,
      "expectation": {"A": 2.5, "dA": null},
      "energy": {"mean": -3, "error": 0.5},
      "heat_capacity": {"value": 1.5, "error": 0.25},
      "free_energy": {"f": -0.625, "error": 0.0625},
      "bootstrap": {"energy": {"error": 0.25}, "heat_capacity": {"error": 0.125}, "free_energy": {"error": 0.0625}, "expectation": {"dA": 0.5}, "pmf": {"dF_i": [0.5, null], "dF_i_lowest": [0, null], "dF_i_lower_bound": [false, true]}},
      "pmf": {
        "F_i": [0, null],
        "dF_i": [0.5, null],
        "dF_i_lowest": [0, null],
        "dF_i_floor": [0.25, null],
        "dF_i_walkers": [0.375, null],
        "effective_visits_at_target": [12.5, 0],
        "dF_i_estimated": [0.5, null]
      },
      "surface": {"F": [[0], [null]], "dF": [[0.5], [null]], "dF_bootstrap": [[0.5], [null]]}
    }
  ],
  "ranges": [
    {"range": 1, "first_target": 1, "targets": 1, "variable": "beta",
     "heat_capacity_peak": {"location": 0.75, "height": 1.5, "fwhm": null}, "inside": false,
     "bootstrap": null}
  ],
  "pmf_bins": {"bins": 2, "range": null, "centres": [1, 2], "coordinate": false, "periodic": false,
    "effective_visits": [2.5, 0], "separate_visits": [3, 0], "few_visits_below": )" +
                               textio::shortest(vorpel::few_visits) + R"(, "flagged": [1]},
  "surface": {"coordinates": true, "periodic": false,
    "x": {"bins": 2, "range": [0, 2], "centres": [0.5, 1.5], "label": "x"},
    "y": {"bins": 1, "range": null, "centres": [1], "label": "y"},
    "effective_visits": [[2.5], [0]],
    "flagged": [[true], [false]]},
  "bootstrap": {"replicates": 4, "seed": 7, "block_lengths": [1, 2]},
  "diagnostics": {
    "transitions": [[1, 1], [1, 1]],
    "swap_fraction": [0.5],
    "round_trips": [0, 0],
    "mean_round_trip_time": null,
    "round_trip_time_definition": ")" +
                               std::string(vorpel::round_trip_definition) + R"(",
    "energy_inefficiency": [1, 1],
    "overlap": [0.25],
    "poor_overlap_below": )" + textio::shortest(vorpel::poor_overlap) +
                               R"(,
    "suggested_discard": 0,
    "effective_samples": 6,
    "effective_samples_all": 6,
    "discarded": 0
  },
  "skipped": ["the expectation: no observable"],
  "warnings": ["a \"quoted\" word\tand a tab"]
}
)";
  const Results r = small_results();
  EXPECT_EQ(vorpel::report::write_json(r), expected);
}

TEST(ReportJson, TextParsesToItsTreeAndEmptyListsStayOnTheirLine) {
  Results r = small_results();
  r.sources.u_kn = "u.dat";  // the tree holds the bytes given, the text their UTF-8 replacement
  const vorpel::report::Document tree = vorpel::report::json_document(r);
  // Parsing drops the layout, so this compares values only. A NaN kept in the tree would fail
  // here, since the text gives null for it.
  EXPECT_EQ(vorpel::report::Document::parse(vorpel::report::write_json(r)), tree);
  r.targets.clear();
  r.ranges.clear();
  const std::string text = vorpel::report::write_json(r);
  // The searched text includes the neighbouring line feeds and indents, so it also fixes the order
  // of the two members and rules out a list opened over several lines.
  EXPECT_NE(text.find("\n  \"targets\": [],\n  \"ranges\": [],\n"), std::string::npos) << text;
}

}  // namespace
