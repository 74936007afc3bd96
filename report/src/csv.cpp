/*
 * Turns a finished study's results into CSV text held in memory; nothing here writes to disk. The
 * small helpers render one value each as a string, empty where a result is absent, and row joins
 * those strings into a line. Each table builder starts with its header row and then appends data
 * rows, so the order of cells must be kept in step with the header by hand. csv_tables pairs the
 * finished texts with file names, and write_csv is both one of those tables and a public function
 * of its own.
 */
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "textio/render.hpp"
#include "vorpel/report.hpp"

namespace vorpel::report {
namespace {

using study::RangeResult;
using study::Target;
using study::TargetResult;

// The spellings that spreadsheet and data-frame readers take as infinities and NaN; an absent result
// is an empty cell (read as NaN by pandas, as blank by a spreadsheet).
std::string cell(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return textio::shortest(value);
}
// A value or error of a result that may be absent (an empty cell then).
std::string cell(const std::optional<Estimate>& estimate, double Estimate::*part) {
  // The pointer to member picks the column, so one overload serves both the value and the error of
  // an estimate.
  return estimate ? cell((*estimate).*part) : "";
}

// One row: cells joined by commas, ended by a line feed.
std::string row(const std::vector<std::string>& cells) {
  std::string out;
  // Cells are joined without quoting, which holds because the builders pass only numbers, flags,
  // fixed words and empty strings; a comma inside a cell would shift the columns after it.
  for (std::size_t c = 0; c < cells.size(); ++c) out += (c == 0 ? "" : ",") + cells[c];
  return out + "\n";
}

// The temperature of a target: as given, else 1/(kB beta) in the run's units.
double temperature_of(const Target& target, double kb) {
  // With kb = 1 and beta = 0.5, a target without a given temperature gets 1 / (1 * 0.5) = 2.
  return target.temperature ? *target.temperature : 1.0 / (kb * target.beta);
}

// The value at `j`, or an empty cell when the result has no such entry (not computed).
std::string cell_at(const std::vector<double>& values, std::size_t j) {
  // The bounds test is what lets an empty vector stand for a result that was not computed.
  return j < values.size() ? cell(values[j]) : "";
}
std::string flag(bool value) { return value ? "true" : "false"; }  // read as booleans by pandas

std::string free_energy_table(const Results& a) {
  static const std::vector<double> none;
  // Both branches are const vectors, so the reference binds without a copy; cell_at turns the
  // empty one into empty cells.
  const std::vector<double>& bootstrap = a.bootstrap ? a.bootstrap->df_l : none;
  std::string out = row({"l", "beta", "temperature", "f_l", "df_l", "df_l_bootstrap"});
  for (std::size_t l = 0; l < a.f_l.size(); ++l) {
    const double beta = a.beta_l[l];
    // beta_l is indexed directly and must be at least as long as f_l, while df_l and the bootstrap
    // may be shorter.
    out += row({std::to_string(l + 1), cell(beta), cell(1.0 / (a.kb * beta)), cell(a.f_l[l]), cell_at(a.df_l, l),
                cell_at(bootstrap, l)});
  }
  return out;
}

std::string target_table(const Results& a) {
  std::string out = row({"target", "target_beta", "temperature", "extrapolated", "A", "dA", "energy", "energy_error",
                         "heat_capacity", "heat_capacity_error", "free_energy", "free_energy_error", "dA_bootstrap",
                         "energy_error_bootstrap", "heat_capacity_error_bootstrap", "free_energy_error_bootstrap"});
  for (std::size_t t = 0; t < a.targets.size(); ++t) {
    const TargetResult& r = a.targets[t];
    const Thermodynamics& th = r.thermo;
    std::vector<std::string> cells = {std::to_string(t + 1),
                                      cell(r.target.beta),
                                      cell(temperature_of(r.target, a.kb)),
                                      flag(r.extrapolated),
                                      cell(r.expectation, &Estimate::value),
                                      cell(r.expectation, &Estimate::error),
                                      cell(th.energy.value),
                                      cell(th.energy.error),
                                      cell(th.heat_capacity.value),
                                      cell(th.heat_capacity.error),
                                      cell(th.free_energy.value),
                                      cell(th.free_energy.error)};
    if (r.bootstrap) {
      // Without an observable the bootstrap has no dA either.
      cells.insert(cells.end(), {r.expectation ? cell(r.bootstrap->expectation) : "", cell(r.bootstrap->energy),
                                 cell(r.bootstrap->heat_capacity), cell(r.bootstrap->free_energy)});
    } else {
      // Four blanks keep the row at the header's 16 columns, 12 of them filled above.
      cells.insert(cells.end(), 4, "");
    }
    out += row(cells);
  }
  return out;
}

// The heat-capacity maximum of every FIRST:LAST:STEP range of targets.
std::string peak_table(const Results& a) {
  std::string out = row({"range", "variable", "first_target", "last_target", "location", "height", "fwhm", "inside",
                         "location_error", "height_error", "fwhm_error"});
  for (const RangeResult& r : a.ranges) {
    const auto error = [&](double Peak::*field) { return r.peak_error ? cell((*r.peak_error).*field) : ""; };
    // first counts from 0 and the table from 1: with first = 2 and count = 5 the range covers
    // targets 3 to 7, so first + count is already the 1-based last one.
    out += row({std::to_string(r.range), r.temperature ? "temperature" : "beta", std::to_string(r.first + 1),
                std::to_string(r.first + r.count), cell(r.peak.location), cell(r.peak.height), cell(r.peak.fwhm),
                flag(r.peak.inside), error(&Peak::location), error(&Peak::height), error(&Peak::fwhm)});
  }
  return out;
}

// The free-energy surface in long form, one row per target and (x bin, y bin), x fastest.
std::string surface_table(const Results& a) {
  static const std::vector<double> none;
  std::string out = row({"target", "target_beta", "temperature", "x_bin", "y_bin", "x", "y", "F", "dF", "visits",
                         "few_visits", "dF_bootstrap"});
  if (!a.settings.surface) return out;
  const study::SurfaceGrid& g = *a.settings.surface;
  const std::vector<double> x = study::axis_centres(g.x);
  const std::vector<double> y = study::axis_centres(g.y);
  for (std::size_t t = 0; t < a.targets.size(); ++t) {
    const TargetResult& r = a.targets[t];
    const std::vector<double>& bootstrap = r.bootstrap ? r.bootstrap->df_i : none;
    for (std::size_t i = 0; i < r.f_i.size(); ++i) {
      // Inverts i = ix + x.size() * iy: with 10 x bins, i = 23 gives ix = 3 and iy = 2, written as
      // bins 4 and 3. f_i must not hold more entries than the grid has bins, or y[iy] would run
      // past its end.
      const std::size_t ix = i % x.size();
      const std::size_t iy = i / x.size();
      // The flag is asked for only where bin_entries has the bin; otherwise the cell is empty
      // rather than false.
      const std::string few = i < a.bin_entries.size() ? flag(a.flagged_bin(i)) : "";
      out += row({std::to_string(t + 1), cell(r.target.beta), cell(temperature_of(r.target, a.kb)),
                  std::to_string(ix + 1), std::to_string(iy + 1), cell(x[ix]), cell(y[iy]), cell(r.f_i[i]),
                  cell(r.df_i[i]), cell_at(a.bin_visits, i), few, cell_at(bootstrap, i)});
    }
  }
  return out;
}

}  // namespace

std::string write_csv(const Results& a) {
  static const std::vector<double> none;
  std::string out = row({"target", "target_beta", "temperature", "bin", "coordinate", "F_i", "dF_i", "dF_i_lowest",
                         "visits", "few_visits", "dF_i_bootstrap", "dF_i_lowest_bootstrap"});
  for (std::size_t t = 0; t < a.targets.size(); ++t) {
    const TargetResult& r = a.targets[t];
    const std::string target = std::to_string(t + 1);
    const std::string beta = cell(r.target.beta);
    const std::string temperature = cell(temperature_of(r.target, a.kb));
    const std::vector<double>& bootstrap = r.bootstrap ? r.bootstrap->df_i : none;
    const std::vector<double>& bootstrap_lowest = r.bootstrap ? r.bootstrap->df_i_lowest : none;
    const std::vector<double> centres =
        study::axis_centres({static_cast<std::int32_t>(r.f_i.size()), a.settings.state_range, ""});
    // A target with an empty f_i adds no rows.
    for (std::size_t i = 0; i < r.f_i.size(); ++i) {
      const std::string coordinate = a.settings.state_range ? cell(centres[i]) : "";
      const std::string few = i < a.bin_entries.size() ? flag(a.flagged_bin(i)) : "";
      out += row({target, beta, temperature, std::to_string(i + 1), coordinate, cell(r.f_i[i]), cell(r.df_i[i]),
                  cell_at(r.df_i_lowest, i), cell_at(a.bin_visits, i), few, cell_at(bootstrap, i),
                  cell_at(bootstrap_lowest, i)});
    }
  }
  return out;
}

std::vector<CsvTable> csv_tables(const Results& analysis) {
  std::vector<CsvTable> tables = {
      {"free_energies.csv", free_energy_table(analysis)},
      {"targets.csv", target_table(analysis)},
      {"pmf.csv", write_csv(analysis)},
      {"heat_capacity_peaks.csv", peak_table(analysis)},
  };
  // Without a surface this file is left out altogether, unlike the other four, which are returned
  // even if they hold just a header.
  if (analysis.settings.surface) tables.push_back({"surface.csv", surface_table(analysis)});
  return tables;
}

}  // namespace vorpel::report
