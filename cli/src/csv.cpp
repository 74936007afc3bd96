#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "numbers.hpp"
#include "vorpel/cli/writers.hpp"

namespace vorpel::cli {
namespace {

// The spellings that spreadsheet and data-frame readers take as infinities and NaN; an absent result
// is an empty cell (read as NaN by pandas, as blank by a spreadsheet).
std::string cell(double value) {
  // Both tests come before detail::shortest, which therefore sees finite values only.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return detail::shortest(value);
}
// The test is for presence, not for the value: an optional holding 0.0 prints a number, and only
// an absent one gives an empty cell.
std::string cell(const std::optional<double>& value) { return value ? cell(*value) : ""; }

// One row: cells joined by commas, ended by a line feed.
std::string row(const std::vector<std::string>& cells) {
  // Cells are joined as they stand, without quoting, so none may hold a comma, a quote or a line
  // feed.
  std::string out;
  // The comma goes before each cell but the first, so empty cells at the end keep theirs: {"1",
  // "", ""} becomes "1,,".
  for (std::size_t c = 0; c < cells.size(); ++c) out += (c == 0 ? "" : ",") + cells[c];
  return out + "\n";
}

// The temperature of a target: as given, else 1/(kB beta) in the run's units.
double temperature_of(const Target& target, double kb) {
  // A given temperature is returned untouched, free of the rounding of a trip through beta.
  // Otherwise kb = 0.002 and beta = 1.25 give 1 / 0.0025 = 400.
  return target.temperature ? *target.temperature : 1.0 / (kb * target.beta);
}

std::string free_energy_table(const Analysis& a) {
  std::string out = row({"l", "beta", "temperature", "f_l", "df_l"});
  for (std::size_t l = 0; l < a.f_l.size(); ++l) {
    const double beta = a.beta_l[l];
    out += row({std::to_string(l + 1), cell(beta), cell(1.0 / (a.kb * beta)), cell(a.f_l[l]),
                l < a.df_l.size() ? cell(a.df_l[l]) : ""});
  }
  return out;
}

std::string target_table(const Analysis& a) {
  std::string out = row({"target", "target_beta", "temperature", "A", "dA", "energy", "energy_error", "heat_capacity",
                         "heat_capacity_error", "free_energy", "free_energy_error"});
  for (std::size_t t = 0; t < a.targets.size(); ++t) {
    const TargetResult& r = a.targets[t];
    const Thermodynamics& th = r.thermo;
    out += row({std::to_string(t + 1), cell(r.target.beta), cell(temperature_of(r.target, a.kb)), cell(r.A), cell(r.dA),
                cell(th.energy.value), cell(th.energy.error), cell(th.heat_capacity.value),
                cell(th.heat_capacity.error), cell(th.free_energy.value), cell(th.free_energy.error)});
  }
  return out;
}

}  // namespace

std::string write_csv(const Analysis& a, const Options& options) {
  std::string out = row({"target", "target_beta", "temperature", "bin", "coordinate", "F_i", "dF_i"});
  for (std::size_t t = 0; t < a.targets.size(); ++t) {
    const TargetResult& r = a.targets[t];
    const std::string target = std::to_string(t + 1);
    const std::string beta = cell(r.target.beta);
    const std::string temperature = cell(temperature_of(r.target, a.kb));
    for (std::size_t i = 0; i < r.f_i.size(); ++i) {
      std::string coordinate;
      if (options.state_range) {
        // The centre of bin i + 1 of nbins equal parts of [lo, hi].
        const double lo = options.state_range->lo;
        const double width = (options.state_range->hi - lo) / static_cast<double>(r.f_i.size());
        coordinate = cell(lo + (static_cast<double>(i) + 0.5) * width);
      }
      out += row({target, beta, temperature, std::to_string(i + 1), coordinate, cell(r.f_i[i]), cell(r.df_i[i])});
    }
  }
  return out;
}

std::vector<CsvTable> csv_tables(const Analysis& analysis, const Options& options) {
  return {
      {"free_energies.csv", free_energy_table(analysis)},
      {"targets.csv", target_table(analysis)},
      {"pmf.csv", write_csv(analysis, options)},
  };
}

}  // namespace vorpel::cli
