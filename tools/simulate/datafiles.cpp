/*
 * Turns a simulated run and its reference answers into text files. Each writer builds a file's
 * whole text in memory, with numbers converted by to_text and JSON values by json_number and
 * array_text, and passes it to write_text, the one place that touches the disk. A conversion
 * failure therefore throws before the file concerned is truncated, though files already written by
 * the same call stay. Arrays are indexed from 1 throughout, while the std::vector counters of
 * swaps are indexed from 0.
 */
#include "datafiles.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "model.hpp"
#include "textio/error.hpp"

namespace vorpel::sim {
namespace {

// Integers come out in decimal and reals in the shortest round-trip form, independent of the
// locale: 0.25 gives "0.25" and 1.0 gives "1".
template <class T>
std::string to_text(T value) {
  // Ample room: the longest double takes 24 characters, as in -1.7976931348623157e+308. to_chars
  // adds no terminating zero, so the string is built from the range up to end.
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) throw textio::RunTimeError("number conversion failed");
  return std::string(buffer, end);
}

// Written in binary mode: "\n" line ends on every platform, so the bytes do not depend on it.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw textio::RunTimeError("cannot open for writing", path);
  out << text;
  // Closing flushes the buffer, so a full disk shows in the stream state tested next; left to the
  // destructor, that failure would go unreported.
  out.close();
  if (!out) throw textio::RunTimeError("write failed", path);
}

// The first index runs along a line and the second down the lines, so values(k, n) lands in column
// k of line n.
template <class T>
void write_table(const std::string& path, const Array2<T>& values) {
  std::string text;
  // An estimate of 20 characters per value to limit reallocation; longer text still fits, as the
  // string grows.
  text.reserve(values.size() * 20);
  for (std::int32_t n = 1; n <= values.extent(2); ++n) {
    for (std::int32_t k = 1; k <= values.extent(1); ++k) {
      if (k > 1) text += ' ';
      text += to_text(values(k, n));
    }
    text += '\n';
  }
  write_text(path, text);
}

// A number of exact.json: null where there is none (a state bin that a short run's energy range
// leaves out has no 100-bin limit).
std::string json_number(double value) { return std::isfinite(value) ? shortest(value) : "null"; }

// An empty array gives "[]"; the values 1 and infinity give "[1, null]".
std::string array_text(const Array1<double>& values) {
  std::string text = "[";
  for (std::int32_t i = 1; i <= values.extent(); ++i) {
    if (i > 1) text += ", ";
    text += json_number(values(i));
  }
  return text + "]";
}

}  // namespace

// Unlike json_number, this writes infinities and NaN as inf and nan, which JSON does not accept.
std::string shortest(double value) { return to_text(value); }

// The directory must already exist, since opening a file does not create it.
void write_data_files(const std::string& dir, const Run& run) {
  std::string beta_text;
  for (std::int32_t l = 1; l <= run.beta_l.extent(); ++l) beta_text += shortest(run.beta_l(l)) + "\n";
  write_text(dir + "/beta.dat", beta_text);
  write_table(dir + "/energies.dat", run.u_kn);
  write_table(dir + "/temp_index.dat", run.l_kn);
  write_table(dir + "/psi_state.dat", run.psi_kn);
  write_table(dir + "/end-to-end-dist.dat", run.a_kn);
}

void write_surface_files(const std::string& dir, const Run& run, const Surface& surface) {
  write_table(dir + "/psi-degrees.dat", run.psi_deg_kn);
  write_table(dir + "/bath-x1.dat", run.bath_kn);
  std::string rows;
  // Rows are counted from F itself but bins_x is written from state_bins, so the first extent of F
  // must equal state_bins.
  for (std::int32_t i = 1; i <= surface.F.extent(1); ++i) {
    Array1<double> row(surface.bins_y);
    for (std::int32_t j = 1; j <= surface.bins_y; ++j) row(j) = surface.F(i, j);
    rows += (i > 1 ? ",\n    " : "\n    ") + array_text(row);
  }
  // The lower bound is this text with a minus sign in front, so half_range must not be negative:
  // 2.5 gives [-2.5, 2.5].
  const std::string h = shortest(surface.half_range);
  write_text(dir + "/exact-surface.json",
             "{\n  \"target_beta\": " + shortest(target_beta) + ",\n  \"bins_x\": " + to_text(state_bins) +
                 ",\n  \"range_x\": [-180, 180],\n  \"bins_y\": " + to_text(surface.bins_y) + ",\n  \"range_y\": [-" +
                 h + ", " + h + "],\n  \"F\": [" + rows + "\n  ]\n}\n");
}

void write_exact_json(const std::string& path, const Summary& s) {
  const Settings& set = s.settings;
  Array1<double> acceptance(static_cast<std::int32_t>(s.run.swap_attempts.size()));
  for (std::int32_t l = 1; l <= acceptance.extent(); ++l) {
    const auto i = static_cast<std::size_t>(l - 1);
    // The casts keep the fraction: 30 accepted of 120 gives 0.25. A pair with no attempts gives
    // 0/0, which array_text writes as null.
    acceptance(l) = static_cast<double>(s.run.swap_accepts[i]) / static_cast<double>(s.run.swap_attempts[i]);
  }
  std::string t = "{\n";
  // Key and value are inserted unescaped, so the value must already be valid JSON text.
  auto field = [&t](const char* key, const std::string& value, bool last = false) {
    t += "  \"";
    t += key;
    t += "\": " + value + (last ? "\n" : ",\n");
  };
  field("seed", to_text(set.seed));
  field("replicas", to_text(set.replicas));
  field("snapshots", to_text(set.snapshots));
  field("bath_dimension", to_text(set.bath_dimension));
  field("sweeps_per_snapshot", to_text(set.sweeps));
  field("psi_step_deg", shortest(set.psi_step_deg));
  field("bath_step", shortest(set.bath_step));
  field("burn_in", to_text(set.burn_in));
  // The keys of the other shapes appear only when they are used, so that the bundled data set's
  // exact.json keeps its bytes.
  if (set.barrier_scale != 1.0) {
    field("barrier_scale", shortest(set.barrier_scale));
    field("barrier_crossings", to_text(s.run.barrier_crossings));
  }
  if (set.energy_offset != 0.0) field("energy_offset", shortest(set.energy_offset));
  if (s.run.outlier) {
    field("outlier_replica", to_text(s.run.outlier->replica));
    field("outlier_snapshot", to_text(s.run.outlier->snapshot));
    field("outlier_item", to_text(s.run.outlier->item));
    field("outlier_energy", shortest(s.run.outlier->energy));
    field("outlier_replaced_energy", shortest(s.run.outlier->replaced));
  }
  field("boltzmann_kcal_per_mol_K", shortest(boltzmann));
  field("target_beta", shortest(target_beta));
  field("temperatures_K", array_text(s.run.temperature_l));
  field("beta", array_text(s.run.beta_l));
  field("swap_acceptance", array_text(acceptance));
  field("quadrature_change", json_number(s.quadrature_change));
  field("f_l_exact", array_text(s.exact.f_l));
  field("A_exact", json_number(s.exact.A));
  field("p_i_exact", array_text(s.exact.p_i));
  field("pmf_exact", array_text(s.exact.pmf_i));
  // Written without the null fallback, so both energy limits must be finite.
  field("min_u", shortest(s.min_u));
  field("max_u", shortest(s.max_u));
  field("f_l_binned", array_text(s.binned.f_l));
  field("A_binned", json_number(s.binned.A));
  field("p_i_binned", array_text(s.binned.p_i));
  // A state bin with p_i = 0 stands as 0 in p_i_binned but as null here, because -ln 0 is
  // infinite.
  field("pmf_binned", array_text(s.binned.pmf_i));
  // Entry g of this array, of thermo_beta and of the six U, Cv and f arrays below belongs to the
  // same temperature.
  field("thermo_temperatures_K", array_text(s.grid_temperature));
  field("thermo_beta", array_text(s.grid_beta));
  field("thermo_difference_check", json_number(s.thermo_difference_check));
  field("U_exact", array_text(s.thermo_exact.energy));
  field("Cv_exact", array_text(s.thermo_exact.heat_capacity));
  field("f_exact", array_text(s.thermo_exact.free_energy));
  field("U_binned", array_text(s.thermo_binned.energy));
  field("Cv_binned", array_text(s.thermo_binned.heat_capacity));
  // The last key takes no comma; a key added after it must take over the true argument, or the
  // JSON breaks.
  field("f_binned", array_text(s.thermo_binned.free_energy), true);
  t += "}\n";
  write_text(path, t);
}

}  // namespace vorpel::sim
