#pragma once
// Writing the data set: the five input files of the analysis driver and exact.json. Reals are written
// in the shortest form that reads back to the same double (std::to_chars), so the files are exact.

#include <string>

#include "exact.hpp"
#include "exchange.hpp"
#include "surface.hpp"

namespace vorpel::sim {

std::string shortest(double value);

// beta.dat (one value per line) and energies.dat, temp_index.dat, psi_state.dat, end-to-end-dist.dat
// (one line per snapshot, one column per replica: value j belongs to replica (j mod K) + 1 and
// snapshot (j div K) + 1).
void write_data_files(const std::string& dir, const Run& run);

// psi-degrees.dat and bath-x1.dat (laid out as energies.dat), and exact-surface.json: the grid of the
// surface (x: psi in degrees, y: x_1) and its exact F as F[ix][iy], as the analysis's JSON holds one.
void write_surface_files(const std::string& dir, const Run& run, const Surface& surface);

struct Summary {
  const Settings& settings;
  const Run& run;
  const Answers& exact;
  const Answers& binned;
  double min_u, max_u;
  double quadrature_change;
  const Array1<double>& grid_temperature;  // K, the grid of the thermodynamics
  const Array1<double>& grid_beta;
  const Thermodynamics& thermo_exact;
  const Thermodynamics& thermo_binned;
  double thermo_difference_check;
};

// exact.json: one flat object of numbers and arrays of numbers (no nesting, so that a reader can find
// every key by name).
void write_exact_json(const std::string& path, const Summary& summary);

}  // namespace vorpel::sim
