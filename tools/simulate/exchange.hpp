#pragma once
// A replica-exchange Monte Carlo run of the model in model.hpp: K replicas at K temperatures of a
// geometric ladder, Metropolis moves of psi and of every bath coordinate, neighbour swaps of
// temperatures between snapshots.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model.hpp"
#include "vorpel/array.hpp"

namespace vorpel::sim {

struct Settings {
  std::uint64_t seed = 1;
  std::int32_t replicas = 10;        // K = L: one replica per temperature
  std::int32_t snapshots = 10000;    // N stored snapshots per replica
  double tmin = 300.0;               // K; T_1, the analysis target
  double tmax = 800.0;               // K; T_L
  std::int32_t bath_dimension = 20;  // d, 0 or even (the bath's energy is then Gamma with integer shape)
  std::int32_t sweeps = 5;           // Metropolis sweeps (psi, then x_1..x_d) between snapshots
  double psi_step_deg = 30.0;        // psi proposals are uniform in +-psi_step
  double bath_step = 0.8;            // bath proposals are uniform in +-bath_step
  std::int32_t burn_in = 100;        // snapshot intervals run and discarded before snapshot 1
  double barrier_scale = 1.0;        // factor on V(psi)
  double energy_offset = 0.0;        // kcal/mol added to every stored energy (not seen by the dynamics)
  // One stored energy replaced by this value after the run (a corrupted record): replica
  // outlier_replica at snapshot outlier_snapshot (0: snapshot N/2 rounded up).
  std::optional<double> outlier_energy;
  std::int32_t outlier_replica = 1;
  std::int32_t outlier_snapshot = 0;
  // Above 0: psi (degrees) and the first bath coordinate are stored too, for a free-energy surface of
  // 36 x surface_bins bins (surface.hpp).
  std::int32_t surface_bins = 0;

  Model model() const { return Model{bath_dimension, barrier_scale, energy_offset}; }
};

// Where the outlier went: the 1-based replica and snapshot, its item in the energy file ((n - 1) K + k)
// and the energy the run had stored there.
struct Outlier {
  std::int32_t replica = 0, snapshot = 0;
  std::int64_t item = 0;
  double energy = 0.0, replaced = 0.0;
};

struct Run {
  Array1<double> temperature_l;             // K
  Array1<double> beta_l;                    // mol/kcal
  Array2<double> u_kn;                      // potential energy of snapshot n of replica k, kcal/mol
  Array2<std::int32_t> l_kn;                // 1-based temperature index of snapshot n of replica k
  Array2<std::int32_t> psi_kn;              // 1-based 10-degree bin of psi
  Array2<double> a_kn;                      // end-to-end distance, Angstrom
  Array2<double> psi_deg_kn, bath_kn;       // psi in degrees and x_1; empty unless surface_bins > 0
  std::vector<std::int64_t> swap_attempts;  // pair (l, l + 1) at index l - 1
  std::vector<std::int64_t> swap_accepts;
  std::int64_t psi_attempts = 0, psi_accepts = 0;
  std::int64_t bath_attempts = 0, bath_accepts = 0;
  // Changes of basin (the three wells of V between its maxima) of a replica from one stored snapshot
  // to the next, summed over the replicas: how often the stored data cross a barrier.
  std::int64_t barrier_crossings = 0;
  std::optional<Outlier> outlier;
};

// Sets the options of a named shape of the run (vorpel-simulate --shape): wide-ladder (16
// temperatures, 60-700 K, no bath), offset (energies 5e5 lower), outlier (one stored energy 1000),
// high-barrier (V 3.5 times deeper). Throws textio::RunTimeError for another name.
void apply_shape(std::string_view shape, Settings& settings);

// The inverse temperatures of the ladder: T_l = tmin (tmax / tmin)^((l - 1) / (L - 1)) and
// beta_l = target_beta (300 K / T_l), so T_l = 300 K gives the target bit for bit.
void temperature_ladder(const Settings& settings, Array1<double>& temperature_l, Array1<double>& beta_l);

// Runs the whole simulation; deterministic in settings (seed included). Throws textio::RunTimeError
// for settings it cannot run.
Run simulate(const Settings& settings);

}  // namespace vorpel::sim
