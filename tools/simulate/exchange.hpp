#pragma once
// A replica-exchange Monte Carlo run of the model in model.hpp: K replicas at K temperatures of a
// geometric ladder, Metropolis moves of psi and of every bath coordinate, neighbour swaps of
// temperatures between snapshots.

#include <cstdint>
#include <vector>

#include "vorpel/array.hpp"

namespace vorpel::sim {

struct Settings {
  std::uint64_t seed = 1;
  std::int32_t replicas = 10;        // K = L: one replica per temperature
  std::int32_t snapshots = 10000;    // N stored snapshots per replica
  double tmin = 300.0;               // K; T_1, the analysis target
  double tmax = 800.0;               // K; T_L
  std::int32_t bath_dimension = 20;  // d, even (the bath's energy is then Gamma with integer shape)
  std::int32_t sweeps = 5;           // Metropolis sweeps (psi, then x_1..x_d) between snapshots
  double psi_step_deg = 30.0;        // psi proposals are uniform in +-psi_step
  double bath_step = 0.8;            // bath proposals are uniform in +-bath_step
  std::int32_t burn_in = 100;        // snapshot intervals run and discarded before snapshot 1
};

struct Run {
  Array1<double> temperature_l;             // K
  Array1<double> beta_l;                    // mol/kcal
  Array2<double> u_kn;                      // potential energy of snapshot n of replica k, kcal/mol
  Array2<std::int32_t> l_kn;                // 1-based temperature index of snapshot n of replica k
  Array2<std::int32_t> psi_kn;              // 1-based 10-degree bin of psi
  Array2<double> a_kn;                      // end-to-end distance, Angstrom
  std::vector<std::int64_t> swap_attempts;  // pair (l, l + 1) at index l - 1
  std::vector<std::int64_t> swap_accepts;
  std::int64_t psi_attempts = 0, psi_accepts = 0;
  std::int64_t bath_attempts = 0, bath_accepts = 0;
};

// The inverse temperatures of the ladder: T_l = tmin (tmax / tmin)^((l - 1) / (L - 1)) and
// beta_l = target_beta (300 K / T_l), so T_l = 300 K gives the target bit for bit.
void temperature_ladder(const Settings& settings, Array1<double>& temperature_l, Array1<double>& beta_l);

// Runs the whole simulation; deterministic in settings (seed included). Throws textio::RunTimeError
// for settings it cannot run.
Run simulate(const Settings& settings);

}  // namespace vorpel::sim
