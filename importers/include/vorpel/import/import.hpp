#pragma once
// Replica-exchange output of simulation engines turned into vorpel's input layout: one series per
// walker (the configuration that travels through the temperatures), the temperature index of every
// snapshot, energies in the run's own units with the Boltzmann constant that goes with them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorpel/array.hpp"
#include "vorpel/coordinate.hpp"

namespace vorpel::import {

// Boltzmann's constant from the exact SI values (R = k_B N_A in J/(mol K); the thermochemical calorie
// of 4.184 J), and the molar energy of one electronvolt in kJ/mol.
inline constexpr double gas_constant = 1.380649e-23 * 6.02214076e23;
inline constexpr double kb_kj_per_mol = gas_constant / 1000.0;
inline constexpr double kb_kcal_per_mol = gas_constant / 4184.0;
inline constexpr double kj_per_mol_per_ev = 1.602176634e-19 * 6.02214076e23 / 1000.0;
// Pressure times volume, one bar nm^3, in kJ/mol.
inline constexpr double kj_per_mol_per_bar_nm3 = 1e5 * 1e-27 * 6.02214076e23 / 1000.0;

// A column of per-replica series files, "FILE[:COLUMN]". One file per replica in the engine's order;
// a single name holding "%p" stands for all of them, %p replaced by the replica number 0..K-1. COLUMN
// is a 1-based column number (1 is the time or step) or a column name (an .xvg legend, a LAMMPS
// thermo keyword, a name in the header comment of a plain-column file); empty means column 2.
struct SeriesSource {
  std::vector<std::string> files;
  std::string column;
};

// Parses the values of --observable or --state ("FILE[:COLUMN]" each; a column named on one applies to
// all, and two different ones are an error). Throws textio::RunTimeError naming `option`.
SeriesSource parse_series_source(const std::vector<std::string>& values, const std::string& option);

// Equal-width bins of a coordinate over [lo, hi], numbered 1..bins. Periodic coordinates (angles) are
// wrapped into [lo, hi) first; others outside the range are an error.
using StateBinning = CoordinateBins;

// 1-based bin of x, or 0 when x lies outside a non-periodic range (or is not finite).
inline std::int32_t state_bin(const StateBinning& binning, double x) { return coordinate_bin(binning, x); }

struct Request {
  // LAMMPS: the master logs of a run or of the parts of a restart chain, in order; GROMACS: md.log of
  // one replica or of every replica, with the part files of -noappend continuations (one name with
  // %p stands for every replica's).
  std::vector<std::string> logs;
  // LAMMPS: the partitions' logs of each master log, a name with %p each; empty: log + ".%p".
  std::vector<std::string> partition_logs;
  std::string units;                  // LAMMPS: the units style of logs without a units line
  std::vector<std::string> energies;  // GROMACS: the energy .xvg of every replica, in replica order
                                      // (or one name with %p for the replica number)
  std::string energy_column;          // empty: PotEng (LAMMPS), Potential (GROMACS)
  std::optional<SeriesSource> observable;
  std::optional<SeriesSource> state;
  std::optional<StateBinning> binning;  // with `state`
  std::vector<double> temperatures;     // GROMACS: the exact ladder, which md.log's ladder line rounds
  std::vector<std::string> tprs;        // GROMACS: every replica's run input (or a name with %p), for ref-t
  std::optional<double> from;           // snapshots before this time (step, ps) left out: equilibration
  std::int32_t threads = 0;             // that read the per-replica files (0: every core); the run is
                                        // the same for every count
};

// One imported run: K walkers, N snapshots, L = K temperatures. Arrays are K by N, walker index first.
struct Run {
  std::string engine;                // "lammps", "gromacs"
  std::string units;                 // of u_kn: "kT" (reduced, kB = 1), "kcal/mol", "kJ/mol"
  double kb = 1.0;                   // in units per kelvin (1 for reduced units)
  std::string time_unit;             // of time_n: "step" or "ps"
  std::vector<double> temperatures;  // the ladder, temperature indices 1..L in the engine's order
  Array2<double> u_kn;
  Array2<std::int32_t> l_kn;                   // 1-based temperature index of every snapshot
  std::vector<double> time_n;                  // engine time of snapshot n
  std::optional<Array2<double>> a_kn;          // the observable
  std::optional<Array2<double>> x_kn;          // the state coordinate as read
  std::optional<Array2<std::int32_t>> psi_kn;  // its 1-based bins
  std::optional<StateBinning> binning;         // how psi_kn was made
  std::string state_column;                    // the name of the state's column, as its file heads it
  // What was read (role, path), what was done to the engine's numbers, and which side of the exchange
  // a snapshot is, in words.
  std::vector<std::pair<std::string, std::string>> sources;
  std::vector<std::string> undone;
  std::string snapshot;
  std::int32_t attempts = 0;             // exchange attempts in the run
  std::vector<std::int32_t> accepted_l;  // accepted swaps between temperatures l and l+1, l = 1..L-1
  // NPT: the target pressure (in pressure_unit) of the exchanges' pV term; u_kn is then U + pV.
  std::optional<double> pressure;
  std::string pressure_unit;
  std::int64_t atoms = 0;                    // LAMMPS: the atom count
  std::vector<std::string> per_atom_scaled;  // series printed per atom, multiplied by the atom count
};

// Reads a LAMMPS `temper` or `temper/npt` run: the master log's temperature table and every
// partition's log (`<log>.P`, P = 0..K-1, unless request.partition_logs names them). Several master
// logs, or several temper runs in one, are the parts of a restart chain joined into one run. Every
// failure throws textio::RunTimeError naming the file.
Run import_lammps(const Request& request);

// Reads a GROMACS `mdrun -multidir -replex` run: the ladder and every exchange from md.log (one
// replica's, or every replica's for their exact ref-t; continuations appended to it or in part files
// joined; -nex exchanges), the energies of every replica from `gmx energy` output, demultiplexed
// into walkers; under pressure coupling the energies are U + pV.
Run import_gromacs(const Request& request);

enum class FileFormat { text, npy };

// The files of vorpel's layout (beta, energies, temp_index, and when present end-to-end-dist, state,
// psi_state) and run.json, as name and content, in writing order. Text (NAME.dat): free-format, one
// line per snapshot with its K walkers, reals in shortest round-trip digits. NumPy (NAME.npy): float64
// or int32 arrays, [K, N] in Fortran order (the walkers of snapshot 1 first), beta one-dimensional.
// `threads` (0: every core) format the text files, the same bytes for every count.
std::vector<std::pair<std::string, std::string>> render_files(const Run& run, FileFormat format = FileFormat::text,
                                                              std::int32_t threads = 0);

// Every name render_files can write: a folder of an earlier import may hold any of them.
const std::vector<std::string>& layout_names();

// A summary for the terminal: sizes, ladder, units and the accepted moves per neighbouring pair.
std::string summary(const Run& run);

}  // namespace vorpel::import
